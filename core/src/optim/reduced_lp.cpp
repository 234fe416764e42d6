#include "optim/reduced_lp.h"
#include "optim/linear_algebra.h"
#include "optim/simplex_testing.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

namespace korvel::optim {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr std::uint32_t kLeftOut = std::numeric_limits<std::uint32_t>::max();
// Passes of the alternating scaling: each balances rows, then columns, by
// the geometric mean of their largest and smallest entries; a few passes
// settle programs whose magnitudes follow a geometric growth.
constexpr int kScalingPasses = 4;
// Exponents are kept well inside the range of doubles, so scaling a bound,
// a right-hand side or a value back never overflows or loses its digits to
// underflow.
constexpr int kLargestExponent = 400;

double low_term(double a, double lo, double hi) { return a > 0.0 ? a * lo : a * hi; }
double high_term(double a, double lo, double hi) { return a > 0.0 ? a * hi : a * lo; }

// The exponent of two that brings entries whose log2 magnitudes span
// [least, most] around 1.
int balancing_exponent(double least, double most) {
    if (!(least <= most)) return 0;
    const double mid = -std::round(0.5 * (least + most));
    return static_cast<int>(std::clamp(mid, -static_cast<double>(kLargestExponent),
                                       static_cast<double>(kLargestExponent)));
}

// Rounds of refinement of a point and its multipliers.
constexpr int kRefinements = 2;

// Refines an optimum `x` of `p` and its multipliers `y` (one per row, as
// written) towards the vertex and prices they stand for, which the
// simplex's pivots reach only up to their accumulated rounding: a variable
// within the check's tolerance of a bound is set on it, every other one is
// moved by the least change that makes the rows within the tolerance of
// being tight hold exactly, and the multipliers of the tight rows that have
// their sign by the least-squares change that zeroes the reduced cost of
// every variable left inside its bounds; every other row's multiplier is 0.
// Both changes solve normal equations of the tight rows over the variables
// inside their bounds; where those are singular (a solve fails) the point
// and multipliers are left as they are. `turned` receives the refined point
// with every variable on a bound whose refined reduced cost still improves
// the objective turned to its other bound and the variables inside theirs
// moved to follow, or nothing when there is none.
void refine(const MilpProblem& p, std::vector<double>& x, std::vector<double>& y, std::vector<double>& turned) {
    const std::size_t n = p.variable_count();
    const std::size_t m = p.rows.size();
    std::vector<double> fresh = x;
    std::vector<int> inside(n, -1);
    std::vector<std::size_t> columns;
    for (std::size_t j = 0; j < n; ++j) {
        const double below = kFeasibilityTolerance * std::max(1.0, std::fabs(p.lower[j]));
        const double above = kFeasibilityTolerance * std::max(1.0, std::fabs(p.upper[j]));
        if (std::isfinite(p.lower[j]) && fresh[j] - p.lower[j] <= below) {
            fresh[j] = p.lower[j];
        } else if (std::isfinite(p.upper[j]) && p.upper[j] - fresh[j] <= above) {
            fresh[j] = p.upper[j];
        } else {
            inside[j] = static_cast<int>(columns.size());
            columns.push_back(j);
        }
    }
    std::vector<std::size_t> tight;
    for (std::size_t i = 0; i < m; ++i) {
        const MilpRow& row = p.rows[i];
        double lhs = 0.0;
        double size = std::max(1.0, std::fabs(row.rhs));
        for (const auto& [v, a] : row.terms) {
            lhs += a * fresh[v];
            size += std::fabs(a * fresh[v]);
        }
        if (row.sense == RowSense::Equal || std::fabs(lhs - row.rhs) <= kFeasibilityTolerance * size) tight.push_back(i);
    }
    const std::size_t k = columns.size();
    if (k == 0 || tight.empty()) return;
    Matrix dense(tight.size(), std::vector<double>(k, 0.0));
    for (std::size_t r = 0; r < tight.size(); ++r) {
        for (const auto& [v, a] : p.rows[tight[r]].terms) {
            if (inside[v] >= 0) dense[r][static_cast<std::size_t>(inside[v])] += a;
        }
    }
    Matrix normal(k, std::vector<double>(k, 0.0));
    for (std::size_t r = 0; r < tight.size(); ++r) {
        for (std::size_t a = 0; a < k; ++a) {
            if (dense[r][a] == 0.0) continue;
            for (std::size_t b = 0; b < k; ++b) normal[a][b] += dense[r][a] * dense[r][b];
        }
    }
    // The rows whose multipliers are refined: the equalities and the tight
    // inequalities whose multiplier has its sign (a LessEqual row's above 0,
    // a GreaterEqual row's below 0). A tight inequality without one is
    // degenerate: its multiplier stays 0, for any other the bound would
    // clamp.
    std::vector<std::size_t> priced;
    for (std::size_t r = 0; r < tight.size(); ++r) {
        const RowSense sense = p.rows[tight[r]].sense;
        const double yr = y[tight[r]];
        if (sense == RowSense::Equal || (sense == RowSense::LessEqual && yr > 0.0) ||
            (sense == RowSense::GreaterEqual && yr < 0.0)) {
            priced.push_back(r);
        }
    }
    Matrix priced_normal(priced.size(), std::vector<double>(priced.size(), 0.0));
    for (std::size_t a = 0; a < priced.size(); ++a) {
        for (std::size_t b = 0; b < priced.size(); ++b) {
            double sum = 0.0;
            for (std::size_t c = 0; c < k; ++c) sum += dense[priced[a]][c] * dense[priced[b]][c];
            priced_normal[a][b] = sum;
        }
    }
    std::vector<double> prices(m, 0.0);
    for (const std::size_t r : priced) prices[tight[r]] = y[tight[r]];
    // The least change of the variables inside their bounds that makes the
    // tight rows hold.
    auto pull_onto_rows = [&](std::vector<double>& point) {
        std::vector<double> pull(k, 0.0);
        for (std::size_t r = 0; r < tight.size(); ++r) {
            const MilpRow& row = p.rows[tight[r]];
            double residual = row.rhs;
            for (const auto& [v, a] : row.terms) residual -= a * point[v];
            for (std::size_t c = 0; c < k; ++c) pull[c] += dense[r][c] * residual;
        }
        Result<std::vector<double>> step = cholesky_solve(normal, pull);
        if (!step.ok()) return false;
        for (std::size_t c = 0; c < k; ++c) point[columns[c]] += (*step)[c];
        return true;
    };
    for (int round = 0; round < kRefinements; ++round) {
        if (!pull_onto_rows(fresh)) return;
        // The multipliers: the change, in the least-squares sense, that
        // zeroes the reduced costs of the variables inside their bounds.
        std::vector<double> reduced(k, 0.0);
        for (std::size_t c = 0; c < k; ++c) reduced[c] = p.cost[columns[c]];
        for (const std::size_t r : priced) {
            for (std::size_t c = 0; c < k; ++c) reduced[c] -= prices[tight[r]] * dense[r][c];
        }
        std::vector<double> pull(priced.size(), 0.0);
        for (std::size_t a = 0; a < priced.size(); ++a) {
            for (std::size_t c = 0; c < k; ++c) pull[a] += dense[priced[a]][c] * reduced[c];
        }
        if (priced.empty()) continue;
        Result<std::vector<double>> change = cholesky_solve(priced_normal, pull);
        if (!change.ok()) return;
        for (std::size_t a = 0; a < priced.size(); ++a) prices[tight[priced[a]]] += (*change)[a];
    }
    // A variable on a bound whose refined reduced cost still improves the
    // objective away from it stands where the pivots' rounding hid that
    // improvement (the optimum's point needs checking all the same).
    turned = fresh;
    bool any = false;
    for (std::size_t j = 0; j < n; ++j) {
        if (inside[j] >= 0) continue;
        double reduced = p.cost[j];
        double size = std::fabs(p.cost[j]);
        for (std::size_t r = 0; r < tight.size(); ++r) {
            for (const auto& [v, a] : p.rows[tight[r]].terms) {
                if (v != j) continue;
                reduced -= prices[tight[r]] * a;
                size += std::fabs(prices[tight[r]] * a);
            }
        }
        const double least = 1e-9 * std::max(1.0, size);
        if (fresh[j] == p.lower[j] && reduced > least && std::isfinite(p.upper[j])) {
            turned[j] = p.upper[j];
            any = true;
        } else if (fresh[j] == p.upper[j] && reduced < -least && std::isfinite(p.lower[j])) {
            turned[j] = p.lower[j];
            any = true;
        }
    }
    if (!any) {
        turned.clear();
    } else {
        for (int round = 0; round < kRefinements; ++round) {
            if (!pull_onto_rows(turned)) {
                turned.clear();
                break;
            }
        }
    }
    x = std::move(fresh);
    y = std::move(prices);
}

}  // namespace

LpOutcome solve_reduced(const MilpProblem& program, std::span<const double> lower, std::span<const double> upper,
                        std::span<const double> range_lower, std::span<const double> range_upper,
                        StopTest should_stop) {
    const std::size_t n = program.variable_count();
    // The value of each variable that is a constant of the reduced program.
    std::vector<char> fixed(n, 0);
    std::vector<double> value(n, 0.0);
    for (std::size_t v = 0; v < n; ++v) {
        if (lower[v] == upper[v]) {
            fixed[v] = 1;
            value[v] = lower[v];
        } else if (range_lower[v] == range_upper[v]) {
            fixed[v] = 1;
            value[v] = range_lower[v];
        }
    }
    // The rows kept, each with its right-hand side less its constants.
    std::vector<std::uint32_t> kept_rows;
    std::vector<double> kept_rhs;
    std::vector<char> in_row(n, 0);
    for (std::size_t k = 0; k < program.rows.size(); ++k) {
        const MilpRow& row = program.rows[k];
        double rhs = row.rhs;
        double least = 0.0;
        double most = 0.0;
        bool any = false;
        for (const auto& [v, a] : row.terms) {
            if (fixed[v]) {
                rhs -= a * value[v];
                continue;
            }
            if (a == 0.0) continue;
            any = true;
            least += low_term(a, range_lower[v], range_upper[v]);
            most += high_term(a, range_lower[v], range_upper[v]);
        }
        // A row that can never bind within the ranges (an infinite or NaN
        // activity proves nothing), or one of constants alone: the final
        // check holds the point to each of them.
        const bool never_binds = !any || (row.sense == RowSense::LessEqual && most <= rhs) ||
                                 (row.sense == RowSense::GreaterEqual && least >= rhs);
        if (never_binds) continue;
        kept_rows.push_back(static_cast<std::uint32_t>(k));
        kept_rhs.push_back(rhs);
        for (const auto& [v, a] : row.terms) {
            if (!fixed[v] && a != 0.0) in_row[v] = 1;
        }
    }
    // The columns of the reduced program.
    std::vector<std::uint32_t> column_of(n, kLeftOut);
    std::vector<std::uint32_t> variable_of;
    for (std::size_t v = 0; v < n; ++v) {
        if (fixed[v]) continue;
        if (in_row[v] || program.cost[v] != 0.0) {
            column_of[v] = static_cast<std::uint32_t>(variable_of.size());
            variable_of.push_back(static_cast<std::uint32_t>(v));
        } else {
            value[v] = std::clamp(0.0, range_lower[v], range_upper[v]);
        }
    }
    const std::size_t columns = variable_of.size();
    const std::size_t rows = kept_rows.size();
    // Powers of two for rows and columns: each column starts from the one
    // that brings its range to about 1 (its reach where that is above 1;
    // a state's values grow with the plant, its coefficients do not), then
    // rows and columns are balanced in turn by the geometric mean of their
    // largest and smallest entries.
    std::vector<int> row_exp(rows, 0);
    std::vector<int> column_exp(columns, 0);
    for (std::size_t j = 0; j < columns; ++j) {
        const std::uint32_t v = variable_of[j];
        const double reach = std::max(std::fabs(range_lower[v]), std::fabs(range_upper[v]));
        if (std::isfinite(reach) && reach > 1.0) column_exp[j] = balancing_exponent(-std::log2(reach), -std::log2(reach));
    }
    std::vector<double> column_least(columns);
    std::vector<double> column_most(columns);
    for (int pass = 0; pass < kScalingPasses; ++pass) {
        for (std::size_t i = 0; i < rows; ++i) {
            double least = kInf;
            double most = -kInf;
            for (const auto& [v, a] : program.rows[kept_rows[i]].terms) {
                if (column_of[v] == kLeftOut || a == 0.0) continue;
                const double m = std::log2(std::fabs(a)) + column_exp[column_of[v]];
                least = std::min(least, m);
                most = std::max(most, m);
            }
            row_exp[i] = balancing_exponent(least, most);
        }
        std::fill(column_least.begin(), column_least.end(), kInf);
        std::fill(column_most.begin(), column_most.end(), -kInf);
        for (std::size_t i = 0; i < rows; ++i) {
            for (const auto& [v, a] : program.rows[kept_rows[i]].terms) {
                if (column_of[v] == kLeftOut || a == 0.0) continue;
                const std::uint32_t j = column_of[v];
                const double m = std::log2(std::fabs(a)) + row_exp[i];
                column_least[j] = std::min(column_least[j], m);
                column_most[j] = std::max(column_most[j], m);
            }
        }
        for (std::size_t j = 0; j < columns; ++j) column_exp[j] = balancing_exponent(column_least[j], column_most[j]);
    }
    MilpProblem reduced;
    for (std::size_t j = 0; j < columns; ++j) {
        const std::uint32_t v = variable_of[j];
        const std::uint32_t c = reduced.add_variable(std::ldexp(lower[v], -column_exp[j]),
                                                     std::ldexp(upper[v], -column_exp[j]));
        reduced.cost[c] = std::ldexp(program.cost[v], column_exp[j]);
    }
    reduced.rows.reserve(rows);
    for (std::size_t i = 0; i < rows; ++i) {
        const MilpRow& row = program.rows[kept_rows[i]];
        MilpRow scaled{{}, std::ldexp(kept_rhs[i], row_exp[i]), row.sense};
        for (const auto& [v, a] : row.terms) {
            if (column_of[v] == kLeftOut || a == 0.0) continue;
            scaled.terms.emplace_back(column_of[v], std::ldexp(a, row_exp[i] + column_exp[column_of[v]]));
        }
        reduced.rows.push_back(std::move(scaled));
    }

    const LpOutcome solved = solve_lp_relaxation(reduced, should_stop);
    LpOutcome outcome;
    outcome.pivots = solved.pivots;
    outcome.stopped = solved.stopped;
    outcome.rung = solved.rung;
    // Leaving rows out widens the program: its infeasibility is the
    // relaxation's, but a ray it is unbounded along may break a row left
    // out, so its unboundedness proves nothing.
    if (solved.status == LpStatus::Infeasible || solved.stopped) {
        outcome.status = solved.status;
        return outcome;
    }
    outcome.status = LpStatus::Undecided;
    if (solved.status != LpStatus::Optimal) return outcome;
    std::vector<double> scaled_point = solved.solution.values;
    std::vector<double> scaled_prices = solved.multipliers;
    scaled_prices.resize(rows, 0.0);
    std::vector<double> turned;
    refine(reduced, scaled_point, scaled_prices, turned);
    // The program's point of a reduced one, when it keeps the program's
    // bounds and rows.
    auto program_point = [&](const std::vector<double>& scaled) -> std::optional<LpSolution> {
        LpSolution point;
        point.values = value;
        for (std::size_t j = 0; j < columns; ++j) point.values[variable_of[j]] = std::ldexp(scaled[j], column_exp[j]);
        if (!keeps_bounds_and_rows(program, lower, upper, point.values)) return std::nullopt;
        double objective = 0.0;
        for (std::size_t v = 0; v < n; ++v) objective += program.cost[v] * point.values[v];
        point.objective = objective;
        return point;
    };
    std::optional<LpSolution> point = program_point(scaled_point);
    if (!turned.empty()) {
        std::optional<LpSolution> better = program_point(turned);
        if (better && (!point || better->objective > point->objective)) point = std::move(better);
    }
    if (!point) return outcome;
    outcome.status = LpStatus::Optimal;
    outcome.solution = std::move(*point);
    outcome.multipliers.assign(program.rows.size(), 0.0);
    for (std::size_t i = 0; i < rows; ++i) outcome.multipliers[kept_rows[i]] = std::ldexp(scaled_prices[i], row_exp[i]);
    return outcome;
}

}  // namespace korvel::optim
