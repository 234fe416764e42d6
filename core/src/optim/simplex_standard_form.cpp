#include "optim/simplex_standard_form.h"

#include <algorithm>
#include <cmath>

namespace korvel::optim::simplex {

double program_rhs(const MilpRow& source, const std::vector<ColumnKind>& kinds, std::span<const double> lower,
                   std::span<const double> upper) {
    double rhs = source.rhs;
    for (const auto& [v, c] : source.terms) {
        switch (kinds[v]) {
        case ColumnKind::ShiftedLower: rhs -= c * lower[v]; break;
        case ColumnKind::ReflectedUpper: rhs -= c * upper[v]; break;
        case ColumnKind::SplitFree: break;
        }
    }
    return rhs;
}

void set_row_rhs(Tableau& t, std::vector<double>& sign, std::size_t r, double rhs, std::size_t artificial_start) {
    const double s = rhs < 0.0 ? -1.0 : 1.0;
    if (s != sign[r]) {
        for (std::size_t q = 0; q < artificial_start; ++q) t.at(r, q) = -t.at(r, q);
        // The row's artificial entry keeps its sign, so it becomes the
        // other multiple of its slack column.
        const std::size_t artificial = artificial_start + r;
        if (t.source[artificial] != artificial) t.sign[artificial] = -t.sign[artificial];
        sign[r] = s;
    }
    t.rhs[r] = s * rhs;
}

namespace {

// Each variable's kind, first column and column costs: a reflected
// variable's column costs minus its cost, a split one's second column too.
void lay_out_columns(StandardForm& f, const MilpProblem& problem, std::span<const double> lower,
                     std::span<const double> upper) {
    const std::size_t n = problem.variable_count();
    f.kinds.resize(n);
    f.first_column.resize(n);
    f.column_cost.clear();
    f.structural = 0;
    for (std::size_t v = 0; v < n; ++v) {
        const double c = problem.cost[v];
        f.kinds[v] = kind_of(lower[v], upper[v]);
        f.first_column[v] = f.structural;
        switch (f.kinds[v]) {
        case ColumnKind::ShiftedLower:
            f.column_cost.push_back(c);
            f.structural += 1;
            break;
        case ColumnKind::ReflectedUpper:
            f.column_cost.push_back(-c);
            f.structural += 1;
            break;
        case ColumnKind::SplitFree:
            f.column_cost.push_back(c);
            f.column_cost.push_back(-c);
            f.structural += 2;
            break;
        }
    }
    f.bound_row_of.assign(n, kNoRow);
    f.bound_rows = 0;
    for (std::size_t v = 0; v < n; ++v) {
        if (has_bound_row(f.kinds[v], upper[v])) f.bound_row_of[v] = static_cast<std::uint32_t>(f.bound_rows++);
    }
}

// Column links of the initial tableau where every coefficient is finite: a
// split variable's second column is minus its first, and the artificial
// column of a row with a slack is that slack's column times its entry.
void link_columns(StandardForm& f) {
    Tableau& t = f.initial;
    for (std::size_t v = 0; v < f.kinds.size(); ++v) {
        if (f.kinds[v] == ColumnKind::SplitFree) t.link(f.first_column[v] + 1, f.first_column[v], -1.0);
    }
    for (std::size_t r = 0; r < t.m; ++r) {
        if (f.slack_of_row[r] != kNoRow) t.link(f.artificial_start + r, f.slack_of_row[r], t.at(r, f.slack_of_row[r]));
    }
}

}  // namespace

void build_standard_form(StandardForm& f, const MilpProblem& problem, std::span<const double> lower,
                         std::span<const double> upper) {
    lay_out_columns(f, problem, lower, upper);
    f.finite = true;
    const std::size_t m = f.bound_rows + problem.rows.size();
    std::size_t slacks = 0;
    for (const MilpRow& row : problem.rows) slacks += row.sense != RowSense::Equal;
    slacks += f.bound_rows;
    f.artificial_start = f.structural + slacks;
    Tableau& t = f.initial;
    t.reshape(m, f.artificial_start + m);
    std::fill(t.entries.begin(), t.entries.end(), 0.0);
    t.finite = true;
    f.sign.assign(m, 1.0);
    f.slack_of_row.assign(m, kNoRow);
    // Entries with sign +1, right-hand sides, then each row's sign.
    std::size_t slack = f.structural;
    for (std::size_t v = 0; v < problem.variable_count(); ++v) {
        const std::uint32_t r = f.bound_row_of[v];
        if (r == kNoRow) continue;
        t.at(r, f.first_column[v]) = 1.0;
        f.slack_of_row[r] = static_cast<std::uint32_t>(slack);
        t.at(r, slack++) = 1.0;
        t.at(r, f.artificial_start + r) = 1.0;
        t.basis[r] = f.artificial_start + r;
        set_row_rhs(t, f.sign, r, upper[v] - lower[v], f.artificial_start);
    }
    for (std::size_t k = 0; k < problem.rows.size(); ++k) {
        const MilpRow& source = problem.rows[k];
        const std::size_t r = f.bound_rows + k;
        if (source.sense != RowSense::Equal) f.slack_of_row[r] = static_cast<std::uint32_t>(slack++);
        for_each_entry(f, source, r, [&](std::size_t col, double c) {
            t.at(r, col) += c;
            // Repeated terms of one variable may overflow where each
            // coefficient is finite; once an entry is not finite it stays so.
            f.finite &= is_finite(t.at(r, col));
        });
        t.at(r, f.artificial_start + r) = 1.0;
        t.basis[r] = f.artificial_start + r;
        set_row_rhs(t, f.sign, r, program_rhs(source, f.kinds, lower, upper), f.artificial_start);
    }
    t.finite = f.finite;
    if (t.finite) link_columns(f);
    t.mark_nonzeros();
}

void read_point(const StandardForm& f, const Tableau& t, const MilpProblem& program, std::span<const double> lower,
                std::span<const double> upper, LpSolution& solution) {
    const std::vector<double>& cost = program.cost;
    const std::size_t n = cost.size();
    std::vector<double> column_value(f.structural, 0.0);
    for (std::size_t r = 0; r < t.m; ++r) {
        if (t.basis[r] < f.structural) column_value[t.basis[r]] = t.rhs[r];
    }
    solution.values.resize(n);
    // The objective is summed in order and its loops are kept rolled: an
    // unrolled copy may add with its two operands swapped, which is the same
    // sum except where both are NaN (costs of -inf, +inf or NaN), where it
    // returns the other one's sign.
    double objective = 0.0;
#pragma GCC unroll 1
    for (std::size_t v = 0; v < n; ++v) {
        const double y = column_value[f.first_column[v]];
        switch (f.kinds[v]) {
        case ColumnKind::ShiftedLower:
            objective += cost[v] * lower[v];
            solution.values[v] = lower[v] + y;
            break;
        case ColumnKind::ReflectedUpper:
            objective += cost[v] * upper[v];
            solution.values[v] = upper[v] - y;
            break;
        case ColumnKind::SplitFree: solution.values[v] = y - column_value[f.first_column[v] + 1]; break;
        }
    }
#pragma GCC unroll 1
    for (std::size_t q = 0; q < f.structural; ++q) objective += f.column_cost[q] * column_value[q];
    solution.objective = objective;
}

std::vector<double> phase_two_prices(const StandardForm& f, const Tableau& t) {
    const std::size_t m = t.m;
    std::vector<double> price(m, 0.0);
    for (std::size_t i = 0; i < m; ++i) {
        const double c = t.basis[i] < f.structural ? f.column_cost[t.basis[i]] : 0.0;
        if (c == 0.0) continue;
        for (std::size_t r = 0; r < m; ++r) price[r] += c * t.entry(i, f.artificial_start + r);
    }
    return price;
}

std::vector<double> program_multipliers(const StandardForm& f, const MilpProblem& program,
                                        std::span<const double> lower, std::span<const double> upper,
                                        const std::vector<double>& price) {
    std::vector<double> y(program.rows.size());
    for (std::size_t k = 0; k < program.rows.size(); ++k) {
        const double yr = price[f.bound_rows + k];
        y[k] = program_rhs(program.rows[k], f.kinds, lower, upper) < 0.0 ? -yr : yr;
    }
    return y;
}

}  // namespace korvel::optim::simplex
