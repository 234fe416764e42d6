// The simplex and the search against the plain dense simplex they replaced,
// kept here as the reference: on random programs every relaxation must end
// with the same status, the same pivot count and the same values bit for
// bit, and every search must visit the same nodes and return the same
// solution.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "synthesis/branch_bound.h"
#include "optim/simplex.h"
#include "optim/simplex_testing.h"
#include "test_helpers.h"

namespace korvel::synthesis {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

namespace reference {

constexpr double kPivotTolerance = 1e-9;
constexpr double kInfeasibilityTolerance = 1e-6;
constexpr double kForbiddenBasicCost = -1e18;

enum class ColumnKind : std::uint8_t { ShiftedLower, ReflectedUpper, SplitFree };

void pivot(optim::Matrix& rows, std::vector<double>& rhs, std::vector<std::size_t>& basis, std::size_t row,
           std::size_t column, std::uint64_t& pivots) {
    ++pivots;
    const double p = rows[row][column];
    std::vector<double>& pivot_row = rows[row];
    for (double& entry : pivot_row) entry /= p;
    rhs[row] /= p;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (i == row) continue;
        const double f = rows[i][column];
        if (f == 0.0) continue;
        for (std::size_t q = 0; q < pivot_row.size(); ++q) rows[i][q] -= f * pivot_row[q];
        rhs[i] -= f * rhs[row];
    }
    basis[row] = column;
}

// What a run met on its way: a pivot that stepped backwards (its ratio
// below -1e-9, from a right-hand side below 0), and the column that found
// no row to leave when it ended unbounded.
struct Run {
    bool stepped_back = false;
    std::size_t unbounded_column = 0;
};

bool iterate(optim::Matrix& rows, std::vector<double>& rhs, std::vector<std::size_t>& basis, const std::vector<double>& cost,
             std::uint64_t& pivots, Run* run = nullptr) {
    const std::size_t m = rows.size();
    const std::size_t columns = cost.size();
    std::vector<double> basic_cost(m);
    for (;;) {
        for (std::size_t r = 0; r < m; ++r) {
            const double c = cost[basis[r]];
            basic_cost[r] = c == -kInf ? kForbiddenBasicCost : c;
        }
        std::size_t entering = columns;
        for (std::size_t q = 0; q < columns; ++q) {
            if (cost[q] == -kInf) continue;
            double weighted = -0.0;
            for (std::size_t r = 0; r < m; ++r) weighted += basic_cost[r] * rows[r][q];
            if (cost[q] - weighted > kPivotTolerance) {
                entering = q;
                break;
            }
        }
        if (entering == columns) return true;
        std::size_t leaving = m;
        double best = kInf;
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
        if (leaving == m) {
            if (run != nullptr) run->unbounded_column = entering;
            return false;
        }
        if (run != nullptr && rhs[leaving] / rows[leaving][entering] < -kPivotTolerance) run->stepped_back = true;
        pivot(rows, rhs, basis, leaving, entering, pivots);
    }
}

// With `size`, also the tableau's rows and columns and how many of its rows
// have a right-hand side other than 0.
// The initial tableau's size, and its rows whose right-hand side is not 0.
struct Built {
    optim::TableauSize size;
    std::size_t rows_starting_infeasible = 0;
};

// Whether phase 1's prices prove the program infeasible, by Farkas's lemma
// on the initial tableau: y, minus the sum of the artificial columns (the
// basis inverse) over the rows whose artificial is still basic, gives every
// column a sum of at least -1e-9 times its terms' magnitudes and the
// right-hand sides one below -1e-6 times theirs (at least 1e-6). Plainer
// than the library's proof, which also lets a column its bound row caps
// count at the cap: a verdict this proves, the library must accept.
bool proves_infeasible(const optim::Matrix& initial, const std::vector<double>& initial_rhs, const optim::Matrix& rows,
                       const std::vector<std::size_t>& basis, std::size_t artificial_start) {
    const std::size_t m = rows.size();
    std::vector<double> y(m, 0.0);
    for (std::size_t i = 0; i < m; ++i) {
        if (basis[i] < artificial_start) continue;
        for (std::size_t r = 0; r < m; ++r) y[r] -= rows[i][artificial_start + r];
    }
    // Next to a much larger one, a price is taken for rounding's residue of
    // 0: the sums below weigh each column within a tolerance relative to its
    // largest terms, so it could not show what such a price adds.
    double largest = 0.0;
    for (const double price : y) largest = std::max(largest, std::fabs(price));
    for (double& price : y) {
        if (std::fabs(price) <= kPivotTolerance * largest) price = 0.0;
    }
    for (std::size_t q = 0; q < artificial_start; ++q) {
        double sum = 0.0;
        double size = 0.0;
        for (std::size_t r = 0; r < m; ++r) {
            sum += y[r] * initial[r][q];
            size += std::fabs(y[r] * initial[r][q]);
        }
        // A sum of -inf is below 0 however large its terms.
        if (!(sum >= -kPivotTolerance * size) || sum == -kInf) return false;
    }
    double sum = 0.0;
    double size = 0.0;
    for (std::size_t r = 0; r < m; ++r) {
        sum += y[r] * initial_rhs[r];
        size += std::fabs(y[r] * initial_rhs[r]);
    }
    return sum < -kInfeasibilityTolerance * std::max(1.0, size);
}

// Whether the column that found no row to leave in phase 2 gives a ray:
// raising it by 1 and each basic column by minus its entry keeps every
// column at least 0 (no entry above 1e-9; none at all in a row whose
// artificial is basic), keeps every row of the initial tableau within 1e-9
// times its terms' magnitudes (at least 1e-9), and raises the objective by
// more than 1e-9.
bool proves_unbounded(const optim::Matrix& initial, const optim::Matrix& rows, const std::vector<std::size_t>& basis,
                      std::size_t artificial_start, const std::vector<double>& cost, std::size_t entering) {
    std::vector<double> ray(artificial_start, 0.0);
    ray[entering] = 1.0;
    for (std::size_t r = 0; r < rows.size(); ++r) {
        const double entry = rows[r][entering];
        if (!(entry <= kPivotTolerance)) return false;
        if (basis[r] >= artificial_start) {
            if (entry != 0.0) return false;
            continue;
        }
        ray[basis[r]] = -entry;
    }
    for (const std::vector<double>& row : initial) {
        double sum = 0.0;
        double size = 0.0;
        for (std::size_t q = 0; q < artificial_start; ++q) {
            sum += row[q] * ray[q];
            size += std::fabs(row[q] * ray[q]);
        }
        if (!(std::fabs(sum) <= kPivotTolerance * std::max(1.0, size))) return false;
    }
    double gain = 0.0;
    for (std::size_t q = 0; q < artificial_start; ++q) gain += cost[q] * ray[q];
    return gain > kPivotTolerance;
}

// What the checks that follow the library's standard run would find in the
// reference's run, which takes the same pivots: whether a pivot stepped
// backwards, and whether an infeasible or unbounded verdict comes with its
// certificate (phase 1 that found a column with no row to leave has left
// its rows behind and proves nothing).
struct Trail {
    bool stepped_back = false;
    bool proven = false;
};

optim::LpOutcome solve(const optim::MilpProblem& problem, Built* size = nullptr, Trail* trail = nullptr) {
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
    struct DenseRow {
        std::vector<double> entries;
        double rhs;
        optim::RowSense sense;
    };
    std::vector<DenseRow> dense;
    for (std::size_t v = 0; v < n; ++v) {
        if (kinds[v] != ColumnKind::ShiftedLower || !std::isfinite(problem.upper[v])) continue;
        DenseRow row{std::vector<double>(structural, 0.0), problem.upper[v] - problem.lower[v], optim::RowSense::LessEqual};
        row.entries[first_column[v]] = 1.0;
        dense.push_back(std::move(row));
    }
    for (const optim::MilpRow& source : problem.rows) {
        DenseRow row{std::vector<double>(structural, 0.0), source.rhs, source.sense};
        for (const auto& [v, c] : source.terms) {
            const std::size_t col = first_column[v];
            switch (kinds[v]) {
            case ColumnKind::ShiftedLower:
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
    const std::size_t m = dense.size();
    std::size_t slacks = 0;
    for (const DenseRow& row : dense) slacks += row.sense != optim::RowSense::Equal;
    const std::size_t artificial_start = structural + slacks;
    const std::size_t width = artificial_start + m;
    optim::Matrix rows(m, std::vector<double>(width, 0.0));
    std::vector<double> rhs(m);
    std::vector<std::size_t> basis(m);
    std::size_t slack = structural;
    for (std::size_t r = 0; r < m; ++r) {
        const double s = dense[r].rhs < 0.0 ? -1.0 : 1.0;
        for (std::size_t q = 0; q < structural; ++q) rows[r][q] = s * dense[r].entries[q];
        rhs[r] = s * dense[r].rhs;
        if (dense[r].sense == optim::RowSense::LessEqual) rows[r][slack++] = s;
        else if (dense[r].sense == optim::RowSense::GreaterEqual) rows[r][slack++] = -s;
        rows[r][artificial_start + r] = 1.0;
        basis[r] = artificial_start + r;
    }
    if (size != nullptr) {
        size->size = {m, width};
        size->rows_starting_infeasible = 0;
        for (std::size_t r = 0; r < m; ++r) size->rows_starting_infeasible += rhs[r] != 0.0;
    }

    const optim::Matrix initial = trail != nullptr ? rows : optim::Matrix{};
    const std::vector<double> initial_rhs = trail != nullptr ? rhs : std::vector<double>{};
    Run run;
    auto met = [&](auto proven) {
        if (trail != nullptr) *trail = {run.stepped_back, proven()};
    };

    optim::LpOutcome outcome;
    std::vector<double> phase1(width, 0.0);
    for (std::size_t q = artificial_start; q < width; ++q) phase1[q] = -1.0;
    if (!iterate(rows, rhs, basis, phase1, outcome.pivots, &run)) {
        met([] { return false; });
        outcome.status = optim::LpStatus::Infeasible;
        return outcome;
    }
    double residual = 0.0;
    for (std::size_t r = 0; r < m; ++r) {
        if (basis[r] >= artificial_start) residual += rhs[r];
    }
    if (residual > kInfeasibilityTolerance) {
        met([&] { return proves_infeasible(initial, initial_rhs, rows, basis, artificial_start); });
        outcome.status = optim::LpStatus::Infeasible;
        return outcome;
    }
    for (std::size_t r = 0; r < m; ++r) {
        if (basis[r] < artificial_start) continue;
        for (std::size_t q = 0; q < artificial_start; ++q) {
            if (std::fabs(rows[r][q]) > kPivotTolerance) {
                pivot(rows, rhs, basis, r, q, outcome.pivots);
                break;
            }
        }
    }
    std::vector<double> phase2(width, 0.0);
    for (std::size_t q = 0; q < structural; ++q) phase2[q] = column_cost[q];
    for (std::size_t q = artificial_start; q < width; ++q) phase2[q] = -kInf;
    if (!iterate(rows, rhs, basis, phase2, outcome.pivots, &run)) {
        met([&] { return proves_unbounded(initial, rows, basis, artificial_start, phase2, run.unbounded_column); });
        outcome.status = optim::LpStatus::NoSolution;
        return outcome;
    }
    std::vector<double> column_value(structural, 0.0);
    for (std::size_t r = 0; r < m; ++r) {
        if (basis[r] < structural) column_value[basis[r]] = rhs[r];
    }
    met([] { return false; });
    outcome.status = optim::LpStatus::Optimal;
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

// The depth-first search over full copies of the program, without limits
// but a node cap. Every node's relaxation is also solved by `relaxation` on
// the node's bounds, and `each_node` compares the two.
template <class EachNode>
BranchOutcome search(const optim::MilpProblem& root, const std::vector<std::uint32_t>& binaries, std::uint64_t node_cap,
                     EachNode&& each_node) {
    std::vector<optim::MilpProblem> stack{root};
    BranchOutcome out;
    std::optional<optim::LpSolution> incumbent;
    std::optional<optim::LpSolution> best_relaxation;
    while (!stack.empty()) {
        optim::MilpProblem node = std::move(stack.back());
        stack.pop_back();
        if (out.nodes >= node_cap) break;
        ++out.nodes;
        optim::LpOutcome lp = solve(node);
        out.pivots += lp.pivots;
        each_node(node, lp);
        if (lp.status != optim::LpStatus::Optimal) continue;
        const double z = lp.solution.objective;
        if (!best_relaxation || z > best_relaxation->objective) best_relaxation = lp.solution;
        if (incumbent && !(z > incumbent->objective + 1e-9)) continue;
        const std::uint32_t* fractional = nullptr;
        for (const std::uint32_t& b : binaries) {
            const double v = lp.solution.values[b];
            if (1e-9 < v && v < 1.0 - 1e-9) {
                fractional = &b;
                break;
            }
        }
        if (fractional != nullptr) {
            optim::MilpProblem zero = node;
            zero.lower[*fractional] = zero.upper[*fractional] = 0.0;
            node.lower[*fractional] = node.upper[*fractional] = 1.0;
            stack.push_back(std::move(zero));
            stack.push_back(std::move(node));
            continue;
        }
        if (!incumbent) out.nodes_to_first_incumbent = out.nodes;
        if (!incumbent || z > incumbent->objective) incumbent = std::move(lp.solution);
    }
    out.integral = incumbent.has_value();
    if (incumbent) out.solution = *incumbent;
    else if (best_relaxation) out.solution = *best_relaxation;
    return out;
}

}  // namespace reference

std::uint64_t bits(double x) { return std::bit_cast<std::uint64_t>(x); }

void expect_same(const optim::LpOutcome& expected, const optim::LpOutcome& got, const std::string& label);

// Whether a point breaks a bound of the program by more than 1e-6 times
// max(1, |bound|), or a row by more than 1e-6 times its size: max(1, |right-
// hand side|) plus its terms' magnitudes, where a variable whose bounds are
// equal is a constant at its bound (its term's size is its distance from
// there, so that a fixed big-M term does not hide the rest of the row). A
// value or a sum that is not finite breaks it too.
bool breaks_bounds_or_rows(const optim::MilpProblem& program, const std::vector<double>& x) {
    for (std::size_t v = 0; v < x.size(); ++v) {
        const double lo = program.lower[v];
        const double hi = program.upper[v];
        if (!std::isfinite(x[v]) || x[v] < lo - 1e-6 * std::max(1.0, std::fabs(lo)) ||
            x[v] > hi + 1e-6 * std::max(1.0, std::fabs(hi)))
            return true;
    }
    for (const optim::MilpRow& row : program.rows) {
        double rhs = row.rhs;
        for (const auto& [v, c] : row.terms) {
            if (program.lower[v] == program.upper[v]) rhs -= c * program.lower[v];
        }
        double lhs = 0.0;
        double size = std::max(1.0, std::fabs(rhs));
        for (const auto& [v, c] : row.terms) {
            const double from = program.lower[v] == program.upper[v] ? program.lower[v] : 0.0;
            lhs += c * (x[v] - from);
            size += std::fabs(c * (x[v] - from));
        }
        const double excess = row.sense == optim::RowSense::LessEqual      ? lhs - rhs
                              : row.sense == optim::RowSense::GreaterEqual ? rhs - lhs
                                                                           : std::fabs(lhs - rhs);
        if (!std::isfinite(rhs) || !std::isfinite(lhs) || !std::isfinite(size)) return true;
        if (!(excess <= 1e-6 * size)) return true;
    }
    return false;
}

// For programs whose coefficients reach 1e200 or overflow: the standard
// rule's result stands only where its optimum keeps the program's bounds and
// rows and its infeasibility or unboundedness is proven, which sums of such
// terms often do not allow (they overflow); there the solve goes on under a
// later rule, or is undecided. The results that stand are compared; one
// passed on must be one the checks refuse, found so by the reference's run
// of the same pivots: an optimum that breaks a bound or a row, a verdict
// without its certificate, or a run that stepped backwards (where the
// standard rule may give up as wandering). The count of those passed on is
// returned.
int expect_same_where_standing(const optim::MilpProblem& program, const optim::LpOutcome& expected,
                               const reference::Trail& trail, const optim::LpOutcome& got, const std::string& label) {
    if (got.rung == optim::LadderRung::Standard) {
        expect_same(expected, got, label);
        return 0;
    }
    const bool refused = trail.stepped_back ||
                         (expected.status == optim::LpStatus::Optimal
                              ? breaks_bounds_or_rows(program, expected.solution.values)
                              : !trail.proven);
    EXPECT_TRUE(refused) << label << ": the standard rule's result (status " << static_cast<int>(expected.status)
                         << ") keeps its checks but was passed on to rung " << static_cast<int>(got.rung);
    return 1;
}

// Same status and pivot count; for an optimum the same values and objective,
// bit for bit.
void expect_same(const optim::LpOutcome& expected, const optim::LpOutcome& got, const std::string& label) {
    ASSERT_EQ(got.status, expected.status) << label;
    EXPECT_EQ(got.pivots, expected.pivots) << label;
    if (expected.status != optim::LpStatus::Optimal) return;
    EXPECT_EQ(bits(got.solution.objective), bits(expected.solution.objective)) << label;
    ASSERT_EQ(got.solution.values.size(), expected.solution.values.size()) << label;
    for (std::size_t v = 0; v < expected.solution.values.size(); ++v) {
        EXPECT_EQ(bits(got.solution.values[v]), bits(expected.solution.values[v])) << label << " variable " << v;
    }
}

// Programs of every shape the standard form meets: each bound kind, fixed
// variables, every row sense, negative right-hand sides, repeated and zero
// terms; costs of -inf and +inf and, in some programs, coefficients near
// the top of the range, which send the simplex down its dense path.
optim::MilpProblem random_program(std::mt19937_64& rng, bool extreme) {
    std::uniform_int_distribution<int> small(0, 9);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    auto coefficient = [&] {
        const int pick = small(rng);
        if (pick == 0) return 0.0;
        if (pick == 1) return std::round(unit(rng) * 4.0);
        if (extreme && pick == 2) return unit(rng) * 1e200;
        return unit(rng) * 3.0;
    };
    optim::MilpProblem p;
    const int n = 2 + small(rng) % 7;
    for (int v = 0; v < n; ++v) {
        const double a = std::round(unit(rng) * 4.0) / 2.0;
        switch (small(rng) % 5) {
        case 0: p.add_variable(a, a + 1.0 + small(rng)); break;
        case 1: p.add_variable(a, kInf); break;
        case 2: p.add_variable(-kInf, a); break;
        case 3: p.add_variable(-kInf, kInf); break;
        default: p.add_variable(a, a); break;
        }
        const int c = small(rng);
        p.cost[v] = c < 4 ? 0.0 : c < 8 ? coefficient() : (extreme && c == 9 ? (small(rng) % 2 ? -kInf : kInf) : 1.0);
    }
    const int rows = 1 + small(rng) % 6;
    for (int r = 0; r < rows; ++r) {
        optim::MilpRow row;
        const int terms = 1 + small(rng) % 4;
        for (int k = 0; k < terms; ++k) row.terms.emplace_back(small(rng) % n, coefficient());
        row.rhs = coefficient() * 2.0;
        row.sense = static_cast<optim::RowSense>(small(rng) % 3);
        p.rows.push_back(std::move(row));
    }
    return p;
}

TEST(SimplexDifferential, RandomProgramsSolveBitForBit) {
    std::mt19937_64 rng(20261217);
    int optimal = 0;
    int passed_on = 0;
    for (int i = 0; i < 3000; ++i) {
        const optim::MilpProblem p = random_program(rng, i % 3 == 0);
        reference::Built size;
        reference::Trail trail;
        const optim::LpOutcome expected = reference::solve(p, &size, &trail);
        optimal += expected.status == optim::LpStatus::Optimal;
        const bool extreme = i % 3 == 0;
        auto compare = [&](const optim::LpOutcome& got, const std::string& label) {
            if (extreme) {
                passed_on += expect_same_where_standing(p, expected, trail, got, label);
            } else {
                expect_same(expected, got, label);
            }
        };
        compare(optim::solve_lp_relaxation(p), "program " + std::to_string(i));
        // The size measured without building agrees with the tableau built.
        const optim::TableauSize measured = optim::tableau_size(p);
        EXPECT_EQ(measured.rows, size.size.rows) << i;
        EXPECT_EQ(measured.columns, size.size.columns) << i;
        EXPECT_EQ(optim::rows_starting_infeasible(p), size.rows_starting_infeasible) << i;
        // The same program through a prepared relaxation of another one
        // with the same rows: bounds that change column kinds and bounds
        // that only move.
        optim::MilpProblem other = p;
        for (std::size_t v = 0; v < other.variable_count(); ++v) {
            if (std::isfinite(other.lower[v]) && std::isfinite(other.upper[v])) other.upper[v] += 1.0;
        }
        if (i % 2) other.lower[0] = -kInf;
        optim::LpRelaxation relaxation(other);
        compare(relaxation.solve(p.lower, p.upper), "prepared " + std::to_string(i));
        // Prepared with every finite bound moved, which keeps the column
        // kinds but changes the sign of some rows' right-hand sides.
        optim::MilpProblem moved = p;
        for (std::size_t v = 0; v < moved.variable_count(); ++v) {
            const double shift = v % 2 ? 2.5 : -3.0;
            moved.lower[v] += shift;
            moved.upper[v] += shift;
        }
        optim::LpRelaxation prepared_moved(moved);
        compare(prepared_moved.solve(p.lower, p.upper), "moved " + std::to_string(i));
    }
    EXPECT_GT(optimal, 400);  // the draw reaches the phase-2 paths
    EXPECT_LT(passed_on, 3 * 250);  // most of the 1000 extreme draws stand under the standard rule
}

// Repeated terms of one variable whose coefficients are finite but whose
// sum is not: the entry is infinite from the start, and the dense pass forms
// NaN wherever it multiplies by it.
TEST(SimplexDifferential, EntriesThatOverflowFromRepeatedTermsSolveBitForBit) {
    // y = 0 and 1e308 y + 1e308 y + z = 1. y enters with both ratios 0 and
    // row 0 leaves on the tie rule; the pivot turns every entry of row 1 and
    // its right-hand side into NaN, so z never enters and the standard rule
    // ends at y = z = 0, which breaks row 1: no rule's result stands, and
    // the relaxation is undecided.
    optim::MilpProblem tie;
    tie.add_variable(0.0, kInf);
    tie.add_variable(0.0, kInf);
    tie.rows.push_back({{{0, 1.0}}, 0.0, optim::RowSense::Equal});
    tie.rows.push_back({{{0, 1e308}, {0, 1e308}, {1, 1.0}}, 1.0, optim::RowSense::Equal});
    const optim::LpOutcome expected = reference::solve(tie);
    ASSERT_EQ(expected.status, optim::LpStatus::Optimal);
    EXPECT_EQ(expected.solution.values, (std::vector<double>{0.0, 0.0}));
    EXPECT_EQ(optim::solve_lp_relaxation(tie).status, optim::LpStatus::Undecided);

    // Random programs where some rows repeat a term near the top of the
    // range with the same sign, so that its entry overflows, also on both
    // columns of a split free variable.
    std::mt19937_64 rng(20261218);
    std::uniform_int_distribution<int> small(0, 9);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    int overflowing = 0;
    int passed_on = 0;
    for (int i = 0; i < 3000; ++i) {
        optim::MilpProblem p = random_program(rng, i % 2 == 0);
        for (optim::MilpRow& row : p.rows) {
            if (small(rng) >= 4) continue;
            auto& [v, c] = row.terms[small(rng) % row.terms.size()];
            c = (small(rng) % 2 ? 1.0 : -1.0) * (1.0 + 0.7 * std::fabs(unit(rng))) * 1e308;
            row.terms.emplace_back(v, c);
            ++overflowing;
        }
        const std::string label = "program " + std::to_string(i);
        reference::Trail trail;
        const optim::LpOutcome want = reference::solve(p, nullptr, &trail);
        passed_on += expect_same_where_standing(p, want, trail, optim::solve_lp_relaxation(p), label);
        optim::LpRelaxation relaxation(p);
        passed_on +=
            expect_same_where_standing(p, want, trail, relaxation.solve(p.lower, p.upper), "prepared " + label);
    }
    EXPECT_GT(overflowing, 2000);
    EXPECT_GT(2 * 3000 - passed_on, 2000);  // solves that stand and are compared
}

// Coefficients spread over the whole exponent range: entries grow or shrink
// with every pivot and some overflow only after several, where the tableau
// must notice that its entries are no longer all finite.
TEST(SimplexDifferential, EntriesThatOverflowThroughPivotsSolveBitForBit) {
    std::mt19937_64 rng(20261219);
    std::uniform_int_distribution<int> exponent(-1000, 1000);
    int optimal = 0;
    int passed_on = 0;
    for (int i = 0; i < 5000; ++i) {
        optim::MilpProblem p = random_program(rng, false);
        for (optim::MilpRow& row : p.rows) {
            for (auto& term : row.terms) term.second = std::ldexp(term.second, exponent(rng));
            row.rhs = std::ldexp(row.rhs, exponent(rng));
        }
        const std::string label = "program " + std::to_string(i);
        reference::Trail trail;
        const optim::LpOutcome want = reference::solve(p, nullptr, &trail);
        optimal += want.status == optim::LpStatus::Optimal;
        passed_on += expect_same_where_standing(p, want, trail, optim::solve_lp_relaxation(p), label);
        optim::LpRelaxation relaxation(p);
        passed_on +=
            expect_same_where_standing(p, want, trail, relaxation.solve(p.lower, p.upper), "prepared " + label);
    }
    EXPECT_GT(optimal, 300);
    EXPECT_GT(2 * 5000 - passed_on, 4000);  // solves that stand and are compared
}

// A cost of -inf on a variable held at 0 and a NaN cost make the objective
// NaN, two NaNs of opposite sign meeting in its sum. Summed in order, the
// first NaN term stays, here -inf x 0 of variable 0; that must hold however
// many columns there are, also where the sum's loops would be worth
// unrolling. (The reference sums its objective elsewhere and may return the
// other NaN, so only the NaN's bits are checked against the term.)
TEST(SimplexDifferential, NaNObjectivesAreTheFirstNaNTermOfTheSum) {
    struct Case {
        const char* name;
        std::size_t variables;
        double lower;
        double upper;
        std::uint32_t nan_cost;  ///< the variable whose cost is NaN; variable 0 costs -inf
    };
    const Case cases[] = {
        {"16 from 0", 16, 0.0, kInf, 3},
        {"16 fixed", 16, 0.0, 0.0, 15},
        {"33 from 0", 33, 0.0, kInf, 19},
        {"40 fixed", 40, 0.0, 0.0, 22},
    };
    for (const Case& c : cases) {
        optim::MilpProblem p;
        for (std::size_t v = 0; v < c.variables; ++v) p.add_variable(c.lower, c.upper);
        p.cost[0] = -kInf;
        p.cost[c.nan_cost] = std::numeric_limits<double>::quiet_NaN();
        p.rows.push_back({{{c.nan_cost, 1.0}}, 1.0, optim::RowSense::LessEqual});
        // Formed at run time, as the solve forms it.
        volatile double forbidden_cost = p.cost[0];
        volatile double held_at = p.lower[0];
        const double first_term = forbidden_cost * held_at;
        const optim::LpOutcome want = reference::solve(p);
        ASSERT_EQ(want.status, optim::LpStatus::Optimal) << c.name;
        optim::LpRelaxation relaxation(p);
        const std::pair<optim::LpOutcome, std::string> solves[] = {
            {optim::solve_lp_relaxation(p), c.name},
            {relaxation.solve(p.lower, p.upper), std::string("prepared ") + c.name},
        };
        for (auto [got, label] : solves) {
            EXPECT_EQ(bits(got.solution.objective), bits(first_term)) << label;
            got.solution.objective = want.solution.objective;
            expect_same(want, got, label);
        }
    }
}

TEST(SimplexDifferential, TableauIterationBitForBit) {
    // simplex_iterate on random tableaux with an identity basis: the rows,
    // right-hand sides and basis it leaves (a zero's sign aside).
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    for (int i = 0; i < 500; ++i) {
        const std::size_t m = 1 + i % 5;
        const std::size_t width = m + 1 + i % 6;
        optim::Matrix rows(m, std::vector<double>(width, 0.0));
        std::vector<double> rhs(m);
        std::vector<std::size_t> basis(m);
        std::vector<double> cost(width);
        for (std::size_t r = 0; r < m; ++r) {
            for (std::size_t q = 0; q + m < width; ++q) rows[r][q] = (i + q + r) % 3 ? std::round(unit(rng) * 8) / 4 : 0.0;
            rows[r][width - m + r] = 1.0;
            basis[r] = width - m + r;
            rhs[r] = std::fabs(unit(rng)) * 3.0;
        }
        for (double& c : cost) c = (i % 7 == 0 && unit(rng) > 0.6) ? -kInf : std::round(unit(rng) * 6) / 2;
        optim::Matrix expected_rows = rows;
        std::vector<double> expected_rhs = rhs;
        std::vector<std::size_t> expected_basis = basis;
        std::uint64_t pivots = 0;
        const bool expected = reference::iterate(expected_rows, expected_rhs, expected_basis, cost, pivots);
        ASSERT_EQ(optim::simplex_iterate(rows, rhs, basis, cost), expected) << i;
        EXPECT_EQ(basis, expected_basis) << i;
        for (std::size_t r = 0; r < m; ++r) {
            EXPECT_EQ(bits(rhs[r]), bits(expected_rhs[r])) << i;
            for (std::size_t q = 0; q < width; ++q) {
                if (rows[r][q] == 0.0 && expected_rows[r][q] == 0.0) continue;
                EXPECT_EQ(bits(rows[r][q]), bits(expected_rows[r][q])) << i << " " << r << " " << q;
            }
        }
    }
}

// Encoded programs of random linear models, boxes and formulas: the search
// visits the same nodes in the same order, each node's relaxation (solved by
// the prepared relaxation of the root) matches, and so does the result.
TEST(SimplexDifferential, SearchesOfEncodedProgramsMatchNodeForNode) {
    using test_helpers::parse;
    const char* const shapes[] = {
        "always(x > {0})",
        "eventually[0, 3](x > {0} and x < {1})",
        "always(x < {0} or x > {1})",
        "(x > {0}) until (x > {1})",
        "always[1, 3](x != {0}) and eventually(x == {1})",
        "not (eventually(x > {1})) or always(x >= {0})",
    };
    std::mt19937_64 rng(40);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    std::uint64_t total_nodes = 0;
    for (int i = 0; i < 36; ++i) {
        const std::uint64_t horizon = 2 + i % 2;
        const double a = 0.8 + 0.4 * unit(rng);
        Result<LinearModel> model = LinearModel::create({{a}}, {{1.0 + 0.5 * unit(rng)}}, {0.3 * unit(rng)}, {"x"}, 1.0,
                                                        horizon);
        ASSERT_TRUE(model.ok());
        std::vector<double> lower(horizon);
        std::vector<double> upper(horizon);
        for (std::size_t k = 0; k < horizon; ++k) {
            lower[k] = -1.0 + 0.5 * unit(rng);
            upper[k] = lower[k] + 0.5 + std::fabs(unit(rng));
        }
        Result<optim::Bounds> box = optim::validate_bounds(lower, upper);
        ASSERT_TRUE(box.ok());
        std::string text = shapes[i % std::size(shapes)];
        const double c0 = std::round(unit(rng) * 20.0) / 10.0;
        const double c1 = c0 + std::round(std::fabs(unit(rng)) * 10.0) / 10.0 + 0.1;
        text.replace(text.find("{0}"), 3, std::to_string(c0));
        if (text.find("{1}") != std::string::npos) text.replace(text.find("{1}"), 3, std::to_string(c1));
        Result<EncodedProgram> encoded = build_milp_program(*model, parse(text), *box);
        ASSERT_TRUE(encoded.ok()) << text;
        const MilpBuilder& b = encoded->builder;
        optim::LpRelaxation relaxation(b.problem);
        const std::string label = std::to_string(i) + " " + text;
        const BranchOutcome expected =
            reference::search(b.problem, b.binaries, 40, [&](const optim::MilpProblem& node, const optim::LpOutcome& lp) {
                expect_same(lp, relaxation.solve(node.lower, node.upper), label);
            });
        total_nodes += expected.nodes;
        BranchLimits limits;
        limits.node_cap = 40;
        limits.time_budget = std::chrono::hours(1);
        Result<BranchOutcome> got = branch_and_bound(b.problem, b.binaries, limits);
        ASSERT_TRUE(got.ok()) << label;
        EXPECT_EQ(got->nodes, expected.nodes) << label;
        // A node whose rows' ranges leave no point is dropped unsolved.
        EXPECT_LE(got->pivots, expected.pivots) << label;
        EXPECT_EQ(got->nodes_to_first_incumbent, expected.nodes_to_first_incumbent) << label;
        EXPECT_EQ(got->integral, expected.integral) << label;
        EXPECT_EQ(bits(got->solution.objective), bits(expected.solution.objective)) << label;
        ASSERT_EQ(got->solution.values.size(), expected.solution.values.size()) << label;
        for (std::size_t v = 0; v < expected.solution.values.size(); ++v) {
            EXPECT_EQ(bits(got->solution.values[v]), bits(expected.solution.values[v])) << label << " " << v;
        }
    }
    EXPECT_GT(total_nodes, 300u);  // the draw branches
}

// Larger tableaux: a position and speed model whose program has free
// states, equality rows, rows of both senses and a right-hand side of either
// sign, searched for some nodes against the reference.
TEST(SimplexDifferential, TwoStateProgramsMatchNodeForNode) {
    using test_helpers::parse;
    const char* const formulas[] = {
        "eventually[0, 4](p > 1.5 and p < 2) and always(v < 1.2 and v > -1.2)",
        "always(p < -0.5 or p > 0.25) and eventually(v > 0.5)",
        "always[1, 4](p != 0.75) and not (eventually(v < -0.9))",
    };
    for (std::size_t i = 0; i < std::size(formulas); ++i) {
        const std::uint64_t horizon = 4 + i;
        Result<LinearModel> model =
            LinearModel::create({{1.0, 1.0}, {0.0, 0.9}}, {{0.5}, {1.0}}, {0.1, -0.2}, {"p", "v"}, 1.0, horizon);
        ASSERT_TRUE(model.ok());
        Result<optim::Bounds> box = optim::validate_bounds(std::vector<double>(horizon, -1.0), std::vector<double>(horizon, 1.0));
        ASSERT_TRUE(box.ok());
        Result<EncodedProgram> encoded = build_milp_program(*model, parse(formulas[i]), *box);
        ASSERT_TRUE(encoded.ok()) << formulas[i];
        const MilpBuilder& b = encoded->builder;
        optim::LpRelaxation relaxation(b.problem);
        const BranchOutcome expected =
            reference::search(b.problem, b.binaries, 25, [&](const optim::MilpProblem& node, const optim::LpOutcome& lp) {
                expect_same(lp, relaxation.solve(node.lower, node.upper), formulas[i]);
            });
        BranchLimits limits;
        limits.node_cap = 25;
        limits.time_budget = std::chrono::hours(1);
        Result<BranchOutcome> got = branch_and_bound(b.problem, b.binaries, limits);
        ASSERT_TRUE(got.ok()) << formulas[i];
        EXPECT_EQ(got->nodes, expected.nodes) << formulas[i];
        // A node whose rows' ranges leave no point is dropped unsolved.
        EXPECT_LE(got->pivots, expected.pivots) << formulas[i];
        EXPECT_EQ(bits(got->solution.objective), bits(expected.solution.objective)) << formulas[i];
    }
}

}  // namespace
}  // namespace korvel::synthesis
