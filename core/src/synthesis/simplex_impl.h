// Template bodies of simplex.h.
#pragma once

#include <cmath>
#include <limits>

namespace korvel::synthesis {

namespace simplex_detail {

// Maximises a linear objective over bounded or free variables with a two-phase simplex method on a
// dense tableau. The variables are first rewritten as non-negative columns, and their finite
// ranges join the program's rows in the tableau. Phase one drives one artificial column per row to
// zero; phase two then maximises the real cost from the basis phase one left. Both phases run the
// same iteration, which changes tableau, right-hand sides and basis in place, so their order
// matters. The final basis is mapped back to the original variables.
inline constexpr double kPivotTolerance = 1e-9;
inline constexpr double kInfeasibilityTolerance = 1e-6;
// Replaces minus infinity while such a column is still basic. Pricing multiplies this cost by
// tableau entries, and minus infinity times zero is NaN, which would fail the comparison and keep
// an improving column out.
inline constexpr double kForbiddenBasicCost = -1e18;

enum class ColumnKind : std::uint8_t { ShiftedLower, ReflectedUpper, SplitFree };

}  // namespace simplex_detail

// Needs a feasible start: non-negative rhs, and rows already reduced so that basis[r] is the basic
// column of row r. Returns true at an optimum and false both when the objective is unbounded and
// when should_stop ends the run.
template <class Stop>
bool simplex_iterate(Matrix& rows, std::vector<double>& rhs, std::vector<std::size_t>& basis,
                     const std::vector<double>& cost, Stop&& should_stop) {
    using namespace simplex_detail;
    const double minus_inf = -std::numeric_limits<double>::infinity();
    const std::size_t m = rows.size();
    const std::size_t columns = cost.size();
    std::vector<double> basic_cost(m);
    for (;;) {
        for (std::size_t r = 0; r < m; ++r) {
            const double c = cost[basis[r]];
            basic_cost[r] = c == minus_inf ? kForbiddenBasicCost : c;
        }
        std::size_t entering = columns;
        // The first improving column enters, not the best one. Together with the smallest basis
        // index on ratio ties this is Bland's rule, which in exact arithmetic prevents cycling. A
        // column of cost 3 with entry 1 in a row of basic cost 2 gains 3 - 2 = 1.
        for (std::size_t q = 0; q < columns; ++q) {
            if (cost[q] == minus_inf) continue;
            double weighted = -0.0;
            for (std::size_t r = 0; r < m; ++r) weighted += basic_cost[r] * rows[r][q];
            if (cost[q] - weighted > kPivotTolerance) {
                entering = q;
                break;
            }
        }
        if (entering == columns) return true;
        std::size_t leaving = m;
        double best = std::numeric_limits<double>::infinity();
        // The basic variable that reaches zero first leaves, which keeps rhs non-negative. With
        // rhs 6 and 4 and entries 2 and 1 the ratios are 3 and 4, so the first row leaves.
        for (std::size_t r = 0; r < m; ++r) {
            const double entry = rows[r][entering];
            if (!(entry > kPivotTolerance)) continue;
            const double ratio = rhs[r] / entry;
            if (ratio < best - kPivotTolerance) {
                leaving = r;
                best = ratio;
            } else if (ratio < best + kPivotTolerance && leaving != m && basis[r] < basis[leaving]) {
                leaving = r;
                best = ratio;
            }
        }
        // No row limits the entering column, so the objective can grow without end.
        if (leaving == m) return false;
        if (should_stop()) return false;
        simplex_pivot(rows, rhs, basis, leaving, entering);
    }
}

template <class Stop>
LpOutcome solve_lp_relaxation(const MilpProblem& problem, Stop&& should_stop) {
    using namespace simplex_detail;
    const std::size_t n = problem.variable_count();
    std::vector<ColumnKind> kinds(n);
    std::vector<std::size_t> first_column(n);
    std::size_t structural = 0;
    double objective_constant = 0.0;
    std::vector<double> column_cost;
    for (std::size_t v = 0; v < n; ++v) {
        const double lo = problem.lower[v];
        const double hi = problem.upper[v];
        const double c = problem.cost[v];
        first_column[v] = structural;
        // A variable in [2, 5] with cost 3 becomes y = x - 2, adding 6 to the constant. With only
        // an upper bound of 4 it becomes y = 4 - x, with constant 12 and cost -3.
        if (std::isfinite(lo)) {
            kinds[v] = ColumnKind::ShiftedLower;
            objective_constant += c * lo;
            column_cost.push_back(c);
            structural += 1;
        } else if (std::isfinite(hi)) {
            kinds[v] = ColumnKind::ReflectedUpper;
            objective_constant += c * hi;
            column_cost.push_back(-c);
            structural += 1;
        } else {
            kinds[v] = ColumnKind::SplitFree;
            column_cost.push_back(c);
            column_cost.push_back(-c);
            structural += 2;
        }
    }

    // Dense rows: the upper bounds of shifted variables, then the program's rows.
    struct DenseRow {
        std::vector<double> entries;
        double rhs;
        RowSense sense;
    };
    std::vector<DenseRow> dense;
    for (std::size_t v = 0; v < n; ++v) {
        if (kinds[v] != ColumnKind::ShiftedLower || !std::isfinite(problem.upper[v])) continue;
        // The range [2, 5] gives y <= 3. An inverted range gives a negative right-hand side, which
        // phase one finds infeasible.
        DenseRow row{std::vector<double>(structural, 0.0), problem.upper[v] - problem.lower[v], RowSense::LessEqual};
        row.entries[first_column[v]] = 1.0;
        dense.push_back(std::move(row));
    }
    for (const MilpRow& source : problem.rows) {
        DenseRow row{std::vector<double>(structural, 0.0), source.rhs, source.sense};
        for (const auto& [v, c] : source.terms) {
            const std::size_t col = first_column[v];
            switch (kinds[v]) {
            case ColumnKind::ShiftedLower:
                // Adding lets a variable occur in several terms of one row.
                row.entries[col] += c;
                row.rhs -= c * problem.lower[v];
                break;
            case ColumnKind::ReflectedUpper:
                row.entries[col] += -c;
                row.rhs -= c * problem.upper[v];
                break;
            case ColumnKind::SplitFree:
                row.entries[col] += c;
                row.entries[col + 1] += -c;
                break;
            }
        }
        dense.push_back(std::move(row));
    }

    // Tableau: structural, slack, artificial columns.
    const std::size_t m = dense.size();
    std::size_t slacks = 0;
    for (const DenseRow& row : dense) slacks += row.sense != RowSense::Equal;
    const std::size_t artificial_start = structural + slacks;
    const std::size_t width = artificial_start + m;
    Matrix rows(m, std::vector<double>(width, 0.0));
    std::vector<double> rhs(m);
    std::vector<std::size_t> basis(m);
    std::size_t slack = structural;
    for (std::size_t r = 0; r < m; ++r) {
        // Negating a row with a negative right-hand side makes the artificial basis feasible. For
        // example, 2y <= -4 becomes -2y - slack = 4, so the slack coefficient takes the sign too.
        const double s = dense[r].rhs < 0.0 ? -1.0 : 1.0;
        for (std::size_t q = 0; q < structural; ++q) rows[r][q] = s * dense[r].entries[q];
        rhs[r] = s * dense[r].rhs;
        if (dense[r].sense == RowSense::LessEqual) rows[r][slack++] = s;
        else if (dense[r].sense == RowSense::GreaterEqual) rows[r][slack++] = -s;
        rows[r][artificial_start + r] = 1.0;
        basis[r] = artificial_start + r;
    }

    LpOutcome outcome;
    std::vector<double> phase1(width, 0.0);
    for (std::size_t q = artificial_start; q < width; ++q) phase1[q] = -1.0;
    if (!simplex_iterate(rows, rhs, basis, phase1, should_stop)) {
        outcome.status = should_stop() ? LpStatus::NoSolution : LpStatus::Infeasible;
        return outcome;
    }
    double residual = 0.0;
    for (std::size_t r = 0; r < m; ++r) {
        if (basis[r] >= artificial_start) residual += rhs[r];
    }
    if (residual > kInfeasibilityTolerance) {
        outcome.status = LpStatus::Infeasible;
        return outcome;
    }
    // Artificials still basic here are zero within tolerance, so a pivot on an entry of either
    // sign barely moves rhs. A row without a usable entry is redundant and keeps its artificial.
    for (std::size_t r = 0; r < m; ++r) {
        if (basis[r] < artificial_start) continue;
        for (std::size_t q = 0; q < artificial_start; ++q) {
            if (std::fabs(rows[r][q]) > kPivotTolerance) {
                simplex_pivot(rows, rhs, basis, r, q);
                break;
            }
        }
    }
    std::vector<double> phase2(width, 0.0);
    for (std::size_t q = 0; q < structural; ++q) phase2[q] = column_cost[q];
    // Minus infinity bars the artificials from entering again.
    for (std::size_t q = artificial_start; q < width; ++q) phase2[q] = -std::numeric_limits<double>::infinity();
    if (!simplex_iterate(rows, rhs, basis, phase2, should_stop)) {
        outcome.status = LpStatus::NoSolution;
        return outcome;
    }

    // Columns outside the basis are zero.
    std::vector<double> column_value(structural, 0.0);
    for (std::size_t r = 0; r < m; ++r) {
        if (basis[r] < structural) column_value[basis[r]] = rhs[r];
    }
    outcome.status = LpStatus::Optimal;
    outcome.solution.values.resize(n);
    for (std::size_t v = 0; v < n; ++v) {
        const double y = column_value[first_column[v]];
        switch (kinds[v]) {
        case ColumnKind::ShiftedLower: outcome.solution.values[v] = problem.lower[v] + y; break;
        case ColumnKind::ReflectedUpper: outcome.solution.values[v] = problem.upper[v] - y; break;
        case ColumnKind::SplitFree: outcome.solution.values[v] = y - column_value[first_column[v] + 1]; break;
        }
    }
    double objective = objective_constant;
    for (std::size_t q = 0; q < structural; ++q) objective += column_cost[q] * column_value[q];
    outcome.solution.objective = objective;
    return outcome;
}

}  // namespace korvel::synthesis
