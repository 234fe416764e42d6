#include "optim/reduced_lp.h"
#include "optim/linear_algebra.h"
#include "optim/lp_bound.h"
#include "optim/simplex.h"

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
// A variable on a bound whose reduced cost improves the objective by more
// than this times the size of the sum it comes from is turned to its other
// bound.
constexpr double kImprovingTolerance = 1e-9;

// The system a refinement solves: the variables of a point inside their
// bounds (`columns`; `inside` gives each variable's place among them, -1
// for one set on a bound), the rows within the check's tolerance of being
// tight there (every equality among them), those rows' entries over the
// columns (`dense`) and their normal matrix.
struct TightSystem {
    std::vector<int> inside;
    std::vector<std::size_t> columns;
    std::vector<std::size_t> tight;
    Matrix dense;
    Matrix normal;
};

// Sets every variable of `point` within the check's tolerance of a bound on
// it, and finds the rows tight at the point so set.
TightSystem snap_and_find_tight(const MilpProblem& p, std::vector<double>& point) {
    const std::size_t n = p.variable_count();
    TightSystem s;
    s.inside.assign(n, -1);
    for (std::size_t j = 0; j < n; ++j) {
        const double below = kFeasibilityTolerance * std::max(1.0, std::fabs(p.lower[j]));
        const double above = kFeasibilityTolerance * std::max(1.0, std::fabs(p.upper[j]));
        if (std::isfinite(p.lower[j]) && point[j] - p.lower[j] <= below) {
            point[j] = p.lower[j];
        } else if (std::isfinite(p.upper[j]) && p.upper[j] - point[j] <= above) {
            point[j] = p.upper[j];
        } else {
            s.inside[j] = static_cast<int>(s.columns.size());
            s.columns.push_back(j);
        }
    }
    for (std::size_t i = 0; i < p.rows.size(); ++i) {
        const MilpRow& row = p.rows[i];
        double lhs = 0.0;
        double size = std::max(1.0, std::fabs(row.rhs));
        for (const auto& [v, a] : row.terms) {
            lhs += a * point[v];
            size += std::fabs(a * point[v]);
        }
        if (row.sense == RowSense::Equal || std::fabs(lhs - row.rhs) <= kFeasibilityTolerance * size) {
            s.tight.push_back(i);
        }
    }
    return s;
}

void build_normal_equations(const MilpProblem& p, TightSystem& s) {
    const std::size_t k = s.columns.size();
    s.dense.assign(s.tight.size(), std::vector<double>(k, 0.0));
    for (std::size_t r = 0; r < s.tight.size(); ++r) {
        for (const auto& [v, a] : p.rows[s.tight[r]].terms) {
            if (s.inside[v] >= 0) s.dense[r][static_cast<std::size_t>(s.inside[v])] += a;
        }
    }
    s.normal.assign(k, std::vector<double>(k, 0.0));
    for (std::size_t r = 0; r < s.tight.size(); ++r) {
        for (std::size_t a = 0; a < k; ++a) {
            if (s.dense[r][a] == 0.0) continue;
            for (std::size_t b = 0; b < k; ++b) s.normal[a][b] += s.dense[r][a] * s.dense[r][b];
        }
    }
}

// The tight rows (as places in `s.tight`) whose multipliers are refined: the
// equalities and the tight inequalities whose multiplier has its sign (a
// LessEqual row's above 0, a GreaterEqual row's below 0). A tight inequality
// without one is degenerate: its multiplier stays 0, for any other the bound
// would clamp.
std::vector<std::size_t> priced_rows(const MilpProblem& p, const std::vector<double>& y, const TightSystem& s) {
    std::vector<std::size_t> priced;
    for (std::size_t r = 0; r < s.tight.size(); ++r) {
        const RowSense sense = p.rows[s.tight[r]].sense;
        const double yr = y[s.tight[r]];
        if (sense == RowSense::Equal || (sense == RowSense::LessEqual && yr > 0.0) ||
            (sense == RowSense::GreaterEqual && yr < 0.0)) {
            priced.push_back(r);
        }
    }
    return priced;
}

// The normal matrix of the priced rows over the columns.
Matrix priced_normal_of(const TightSystem& s, const std::vector<std::size_t>& priced) {
    Matrix normal(priced.size(), std::vector<double>(priced.size(), 0.0));
    for (std::size_t a = 0; a < priced.size(); ++a) {
        for (std::size_t b = 0; b < priced.size(); ++b) {
            double sum = 0.0;
            for (std::size_t c = 0; c < s.columns.size(); ++c) sum += s.dense[priced[a]][c] * s.dense[priced[b]][c];
            normal[a][b] = sum;
        }
    }
    return normal;
}

// The least change of the variables inside their bounds that makes the
// tight rows hold; false where the normal equations are singular.
bool pull_onto_rows(const MilpProblem& p, const TightSystem& s, std::vector<double>& point) {
    const std::size_t k = s.columns.size();
    std::vector<double> pull(k, 0.0);
    for (std::size_t r = 0; r < s.tight.size(); ++r) {
        const MilpRow& row = p.rows[s.tight[r]];
        double residual = row.rhs;
        for (const auto& [v, a] : row.terms) residual -= a * point[v];
        for (std::size_t c = 0; c < k; ++c) pull[c] += s.dense[r][c] * residual;
    }
    Result<std::vector<double>> step = cholesky_solve(s.normal, pull);
    if (!step.ok()) return false;
    for (std::size_t c = 0; c < k; ++c) point[s.columns[c]] += (*step)[c];
    return true;
}

// The change, in the least-squares sense, of the priced rows' multipliers
// that zeroes the reduced costs of the variables inside their bounds; false
// where the normal equations are singular.
bool reprice(const MilpProblem& p, const TightSystem& s, const std::vector<std::size_t>& priced,
             const Matrix& priced_normal, std::vector<double>& prices) {
    if (priced.empty()) return true;
    const std::size_t k = s.columns.size();
    std::vector<double> reduced(k, 0.0);
    for (std::size_t c = 0; c < k; ++c) reduced[c] = p.cost[s.columns[c]];
    for (const std::size_t r : priced) {
        for (std::size_t c = 0; c < k; ++c) reduced[c] -= prices[s.tight[r]] * s.dense[r][c];
    }
    std::vector<double> pull(priced.size(), 0.0);
    for (std::size_t a = 0; a < priced.size(); ++a) {
        for (std::size_t c = 0; c < k; ++c) pull[a] += s.dense[priced[a]][c] * reduced[c];
    }
    Result<std::vector<double>> change = cholesky_solve(priced_normal, pull);
    if (!change.ok()) return false;
    for (std::size_t a = 0; a < priced.size(); ++a) prices[s.tight[priced[a]]] += (*change)[a];
    return true;
}

// The refined point with every variable on a bound whose refined reduced
// cost still improves the objective turned to its other bound, and the
// variables inside theirs pulled onto the tight rows; empty when there is
// none or the pull fails. Such a variable stands where the pivots' rounding
// hid that improvement (the point needs checking all the same).
std::vector<double> turned_point(const MilpProblem& p, const TightSystem& s, const std::vector<double>& point,
                                 const std::vector<double>& prices) {
    std::vector<double> turned = point;
    bool any = false;
    for (std::size_t j = 0; j < p.variable_count(); ++j) {
        if (s.inside[j] >= 0) continue;
        double reduced = p.cost[j];
        double size = std::fabs(p.cost[j]);
        for (std::size_t r = 0; r < s.tight.size(); ++r) {
            for (const auto& [v, a] : p.rows[s.tight[r]].terms) {
                if (v != j) continue;
                reduced -= prices[s.tight[r]] * a;
                size += std::fabs(prices[s.tight[r]] * a);
            }
        }
        const double least = kImprovingTolerance * std::max(1.0, size);
        if (point[j] == p.lower[j] && reduced > least && std::isfinite(p.upper[j])) {
            turned[j] = p.upper[j];
            any = true;
        } else if (point[j] == p.upper[j] && reduced < -least && std::isfinite(p.lower[j])) {
            turned[j] = p.lower[j];
            any = true;
        }
    }
    if (!any) return {};
    for (int round = 0; round < kRefinements; ++round) {
        if (!pull_onto_rows(p, s, turned)) return {};
    }
    return turned;
}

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
    std::vector<double> fresh = x;
    TightSystem s = snap_and_find_tight(p, fresh);
    if (s.columns.empty() || s.tight.empty()) return;
    build_normal_equations(p, s);
    const std::vector<std::size_t> priced = priced_rows(p, y, s);
    const Matrix priced_normal = priced_normal_of(s, priced);
    std::vector<double> prices(p.rows.size(), 0.0);
    for (const std::size_t r : priced) prices[s.tight[r]] = y[s.tight[r]];
    for (int round = 0; round < kRefinements; ++round) {
        if (!pull_onto_rows(p, s, fresh)) return;
        if (!reprice(p, s, priced, priced_normal, prices)) return;
    }
    turned = turned_point(p, s, fresh, prices);
    x = std::move(fresh);
    y = std::move(prices);
}

// How a relaxation maps onto its reduced program: the constants, the rows
// kept with their right-hand sides less the constants, the columns and the
// powers of two rows and columns are scaled by.
struct Reduction {
    std::vector<char> fixed;                 ///< per variable: a constant of the reduced program
    std::vector<double> value;               ///< per variable: its value where it is a constant
    std::vector<std::uint32_t> kept_rows;
    std::vector<double> kept_rhs;
    std::vector<std::uint32_t> column_of;    ///< per variable: its column, kLeftOut for none
    std::vector<std::uint32_t> variable_of;  ///< per column: its variable
    std::vector<int> row_exp;
    std::vector<int> column_exp;
};

// Every variable whose bounds are equal, or whose range is a single value,
// becomes a constant.
void fix_constants(Reduction& d, std::span<const double> lower, std::span<const double> upper,
                   std::span<const double> range_lower, std::span<const double> range_upper) {
    const std::size_t n = lower.size();
    d.fixed.assign(n, 0);
    d.value.assign(n, 0.0);
    for (std::size_t v = 0; v < n; ++v) {
        if (lower[v] == upper[v]) {
            d.fixed[v] = 1;
            d.value[v] = lower[v];
        } else if (range_lower[v] == range_upper[v]) {
            d.fixed[v] = 1;
            d.value[v] = range_lower[v];
        }
    }
}

// The rows that may bind, each with its right-hand side less its constants,
// and the columns: every variable that is no constant and lies in a row
// kept or has a cost. Every other one takes the value within its range
// nearest 0.
void keep_rows_and_columns(Reduction& d, const MilpProblem& program, std::span<const double> range_lower,
                           std::span<const double> range_upper) {
    const std::size_t n = program.variable_count();
    std::vector<char> in_row(n, 0);
    for (std::size_t k = 0; k < program.rows.size(); ++k) {
        const MilpRow& row = program.rows[k];
        double rhs = row.rhs;
        double least = 0.0;
        double most = 0.0;
        bool any = false;
        for (const auto& [v, a] : row.terms) {
            if (d.fixed[v]) {
                rhs -= a * d.value[v];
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
        d.kept_rows.push_back(static_cast<std::uint32_t>(k));
        d.kept_rhs.push_back(rhs);
        for (const auto& [v, a] : row.terms) {
            if (!d.fixed[v] && a != 0.0) in_row[v] = 1;
        }
    }
    d.column_of.assign(n, kLeftOut);
    for (std::size_t v = 0; v < n; ++v) {
        if (d.fixed[v]) continue;
        if (in_row[v] || program.cost[v] != 0.0) {
            d.column_of[v] = static_cast<std::uint32_t>(d.variable_of.size());
            d.variable_of.push_back(static_cast<std::uint32_t>(v));
        } else {
            d.value[v] = std::clamp(0.0, range_lower[v], range_upper[v]);
        }
    }
}

// Powers of two for rows and columns: each column starts from the one that
// brings its range to about 1 (its reach where that is above 1; a state's
// values grow with the plant, its coefficients do not), then rows and
// columns are balanced in turn by the geometric mean of their largest and
// smallest entries.
void choose_scaling(Reduction& d, const MilpProblem& program, std::span<const double> range_lower,
                    std::span<const double> range_upper) {
    const std::size_t columns = d.variable_of.size();
    const std::size_t rows = d.kept_rows.size();
    d.row_exp.assign(rows, 0);
    d.column_exp.assign(columns, 0);
    for (std::size_t j = 0; j < columns; ++j) {
        const std::uint32_t v = d.variable_of[j];
        const double reach = std::max(std::fabs(range_lower[v]), std::fabs(range_upper[v]));
        if (std::isfinite(reach) && reach > 1.0) d.column_exp[j] = balancing_exponent(-std::log2(reach), -std::log2(reach));
    }
    std::vector<double> column_least(columns);
    std::vector<double> column_most(columns);
    for (int pass = 0; pass < kScalingPasses; ++pass) {
        for (std::size_t i = 0; i < rows; ++i) {
            double least = kInf;
            double most = -kInf;
            for (const auto& [v, a] : program.rows[d.kept_rows[i]].terms) {
                if (d.column_of[v] == kLeftOut || a == 0.0) continue;
                const double m = std::log2(std::fabs(a)) + d.column_exp[d.column_of[v]];
                least = std::min(least, m);
                most = std::max(most, m);
            }
            d.row_exp[i] = balancing_exponent(least, most);
        }
        std::fill(column_least.begin(), column_least.end(), kInf);
        std::fill(column_most.begin(), column_most.end(), -kInf);
        for (std::size_t i = 0; i < rows; ++i) {
            for (const auto& [v, a] : program.rows[d.kept_rows[i]].terms) {
                if (d.column_of[v] == kLeftOut || a == 0.0) continue;
                const std::uint32_t j = d.column_of[v];
                const double m = std::log2(std::fabs(a)) + d.row_exp[i];
                column_least[j] = std::min(column_least[j], m);
                column_most[j] = std::max(column_most[j], m);
            }
        }
        for (std::size_t j = 0; j < columns; ++j) d.column_exp[j] = balancing_exponent(column_least[j], column_most[j]);
    }
}

// The reduced program, scaled.
MilpProblem reduced_program(const Reduction& d, const MilpProblem& program, std::span<const double> lower,
                            std::span<const double> upper) {
    MilpProblem reduced;
    for (std::size_t j = 0; j < d.variable_of.size(); ++j) {
        const std::uint32_t v = d.variable_of[j];
        const std::uint32_t c = reduced.add_variable(std::ldexp(lower[v], -d.column_exp[j]),
                                                     std::ldexp(upper[v], -d.column_exp[j]));
        reduced.cost[c] = std::ldexp(program.cost[v], d.column_exp[j]);
    }
    reduced.rows.reserve(d.kept_rows.size());
    for (std::size_t i = 0; i < d.kept_rows.size(); ++i) {
        const MilpRow& row = program.rows[d.kept_rows[i]];
        MilpRow scaled{{}, std::ldexp(d.kept_rhs[i], d.row_exp[i]), row.sense};
        for (const auto& [v, a] : row.terms) {
            if (d.column_of[v] == kLeftOut || a == 0.0) continue;
            scaled.terms.emplace_back(d.column_of[v], std::ldexp(a, d.row_exp[i] + d.column_exp[d.column_of[v]]));
        }
        reduced.rows.push_back(std::move(scaled));
    }
    return reduced;
}

// The program's point of a reduced one, when it keeps the program's bounds
// and rows.
std::optional<LpSolution> program_point(const Reduction& d, const MilpProblem& program, std::span<const double> lower,
                                        std::span<const double> upper, const std::vector<double>& scaled) {
    LpSolution point;
    point.values = d.value;
    for (std::size_t j = 0; j < d.variable_of.size(); ++j) {
        point.values[d.variable_of[j]] = std::ldexp(scaled[j], d.column_exp[j]);
    }
    if (!keeps_bounds_and_rows(program, lower, upper, point.values)) return std::nullopt;
    double objective = 0.0;
    for (std::size_t v = 0; v < program.variable_count(); ++v) objective += program.cost[v] * point.values[v];
    point.objective = objective;
    return point;
}

}  // namespace

LpOutcome solve_reduced(const MilpProblem& program, std::span<const double> lower, std::span<const double> upper,
                        std::span<const double> range_lower, std::span<const double> range_upper,
                        StopTest should_stop) {
    Reduction d;
    fix_constants(d, lower, upper, range_lower, range_upper);
    keep_rows_and_columns(d, program, range_lower, range_upper);
    choose_scaling(d, program, range_lower, range_upper);
    const MilpProblem reduced = reduced_program(d, program, lower, upper);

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
    const std::size_t rows = d.kept_rows.size();
    std::vector<double> scaled_point = solved.solution.values;
    std::vector<double> scaled_prices = solved.multipliers;
    scaled_prices.resize(rows, 0.0);
    std::vector<double> turned;
    refine(reduced, scaled_point, scaled_prices, turned);
    std::optional<LpSolution> point = program_point(d, program, lower, upper, scaled_point);
    if (!turned.empty()) {
        std::optional<LpSolution> better = program_point(d, program, lower, upper, turned);
        if (better && (!point || better->objective > point->objective)) point = std::move(better);
    }
    if (!point) return outcome;
    outcome.status = LpStatus::Optimal;
    outcome.solution = std::move(*point);
    outcome.multipliers.assign(program.rows.size(), 0.0);
    for (std::size_t i = 0; i < rows; ++i) {
        outcome.multipliers[d.kept_rows[i]] = std::ldexp(scaled_prices[i], d.row_exp[i]);
    }
    return outcome;
}

}  // namespace korvel::optim
