#include "optim/lp_bound.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace korvel::optim {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr int kPasses = 4;
constexpr double kLoosen = 1e-9;

// The least and greatest of a row's activity, each as a finite part and a
// count of terms that are unbounded on that side.
struct Activity {
    double least = 0.0;
    double most = 0.0;
    int least_open = 0;
    int most_open = 0;
};

}  // namespace

bool imply_ranges(const MilpProblem& program, std::vector<double>& lower, std::vector<double>& upper) {
    for (int pass = 0; pass < kPasses; ++pass) {
        bool narrowed = false;
        for (const MilpRow& row : program.rows) {
            Activity act;
            // The row's size as the relaxations read it (a fixed variable's
            // term is a constant of the right-hand side), and the magnitudes
            // the activity sums, which bound its rounding.
            double size = std::fabs(row.rhs);
            double summed = std::fabs(row.rhs);
            std::size_t count = 1;
            for (const auto& [v, a] : row.terms) {
                if (a == 0.0) continue;
                const double l = low_term(a, lower[v], upper[v]);
                const double h = high_term(a, lower[v], upper[v]);
                if (std::isfinite(l)) act.least += l; else ++act.least_open;
                if (std::isfinite(h)) act.most += h; else ++act.most_open;
                const double magnitude =
                    std::max(std::isfinite(l) ? std::fabs(l) : 0.0, std::isfinite(h) ? std::fabs(h) : 0.0);
                summed += magnitude;
                ++count;
                if (lower[v] != upper[v]) size += magnitude;
            }
            if (!std::isfinite(act.least) || !std::isfinite(act.most)) continue;
            const double rounding = rounding_bound(count, summed);
            // No point within the ranges meets the row, by more than the
            // relaxations' own tolerance and the activity's rounding.
            const double missed = kFeasibilityTolerance * std::max(1.0, size) + rounding;
            if (row.sense != RowSense::GreaterEqual && act.least_open == 0 && act.least > row.rhs + missed) return false;
            if (row.sense != RowSense::LessEqual && act.most_open == 0 && act.most < row.rhs - missed) return false;
            for (const auto& [v, a] : row.terms) {
                if (a == 0.0) continue;
                const double l = low_term(a, lower[v], upper[v]);
                const double h = high_term(a, lower[v], upper[v]);
                // The activity of the other terms, least and most.
                const bool others_least_open = act.least_open - (std::isfinite(l) ? 0 : 1) > 0;
                const bool others_most_open = act.most_open - (std::isfinite(h) ? 0 : 1) > 0;
                const double others_least = act.least - (std::isfinite(l) ? l : 0.0);
                const double others_most = act.most - (std::isfinite(h) ? h : 0.0);
                bool crossed = false;
                auto tighten = [&](double limit_of_ax, bool at_most) {
                    // a x <= limit (at_most) or a x >= limit.
                    double x = limit_of_ax / a;
                    if (std::isnan(x)) return;
                    const double reach =
                        kFeasibilityTolerance * std::max({1.0, std::fabs(x), size / std::fabs(a)}) + rounding / std::fabs(a);
                    const double slack = kLoosen * (std::fabs(x) + summed / std::fabs(a)) + 1e-300;
                    const bool upper_side = (a > 0.0) == at_most;
                    if (upper_side) {
                        x += slack;
                        crossed |= x < lower[v] - reach;
                        if (x < upper[v]) {
                            upper[v] = std::max(x, lower[v]);
                            narrowed = true;
                        }
                    } else {
                        x -= slack;
                        crossed |= x > upper[v] + reach;
                        if (x > lower[v]) {
                            lower[v] = std::min(x, upper[v]);
                            narrowed = true;
                        }
                    }
                };
                if (row.sense != RowSense::GreaterEqual && !others_least_open) tighten(row.rhs - others_least, true);
                if (row.sense != RowSense::LessEqual && !others_most_open) tighten(row.rhs - others_most, false);
                if (crossed) return false;
            }
        }
        if (!narrowed) break;
    }
    return true;
}

double multiplier_bound(const MilpProblem& program, std::span<const double> lower, std::span<const double> upper,
                        std::span<const double> y, double* rounding) {
    const std::size_t n = program.variable_count();
    std::vector<double> reduced = program.cost;
    // Per variable: the sum of |y a| over its column and the count of its
    // terms, which bound the rounding of its reduced cost.
    std::vector<double> column_size(n, 0.0);
    std::vector<std::uint32_t> column_terms(n, 0);
    double bound = 0.0;
    double size = 0.0;
    std::size_t terms = 0;
    for (std::size_t r = 0; r < program.rows.size(); ++r) {
        const MilpRow& row = program.rows[r];
        double yr = y[r];
        if (row.sense == RowSense::LessEqual) yr = std::max(yr, 0.0);
        if (row.sense == RowSense::GreaterEqual) yr = std::min(yr, 0.0);
        if (yr == 0.0) continue;
        bound += yr * row.rhs;
        size += std::fabs(yr * row.rhs);
        ++terms;
        for (const auto& [v, a] : row.terms) {
            reduced[v] -= yr * a;
            column_size[v] += std::fabs(yr * a);
            ++column_terms[v];
        }
    }
    // Each sum's rounding is at most `rounding_bound`. A reduced cost further from 0
    // than its rounding has the sign computed, and its rounding counts at
    // the side it is taken at; one within it may have either sign, and its
    // rounding counts at the wider side.
    double drift = 0.0;
    for (std::size_t v = 0; v < n; ++v) {
        const double d = reduced[v];
        if (d != 0.0) {
            const double side = d > 0.0 ? upper[v] : lower[v];
            bound += d * side;
            size += std::fabs(d * side);
            ++terms;
        }
        if (column_terms[v] == 0) continue;
        const double rounding = rounding_bound(column_terms[v] + 1, column_size[v]);
        const double reach = std::fabs(d) > rounding ? std::fabs(d > 0.0 ? upper[v] : lower[v])
                                                     : std::max(std::fabs(lower[v]), std::fabs(upper[v]));
        drift += rounding * reach;
    }
    const double margin = rounding_bound(terms + 1, size) + drift;
    const double proven = bound + margin;
    if (rounding != nullptr) *rounding = margin;
    return std::isnan(proven) ? kInf : proven;
}

}  // namespace korvel::optim
