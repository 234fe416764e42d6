#include "optim/lp_bound.h"

#include <algorithm>
#include <cmath>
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

double low_term(double a, double lo, double hi) { return a > 0.0 ? a * lo : a * hi; }
double high_term(double a, double lo, double hi) { return a > 0.0 ? a * hi : a * lo; }

}  // namespace

void imply_ranges(const MilpProblem& program, std::vector<double>& lower, std::vector<double>& upper) {
    for (int pass = 0; pass < kPasses; ++pass) {
        bool narrowed = false;
        for (const MilpRow& row : program.rows) {
            Activity act;
            for (const auto& [v, a] : row.terms) {
                if (a == 0.0) continue;
                const double l = low_term(a, lower[v], upper[v]);
                const double h = high_term(a, lower[v], upper[v]);
                if (std::isfinite(l)) act.least += l; else ++act.least_open;
                if (std::isfinite(h)) act.most += h; else ++act.most_open;
            }
            if (!std::isfinite(act.least) || !std::isfinite(act.most)) continue;
            const double size = std::fabs(row.rhs) + std::max(std::fabs(act.least), std::fabs(act.most));
            for (const auto& [v, a] : row.terms) {
                if (a == 0.0) continue;
                const double l = low_term(a, lower[v], upper[v]);
                const double h = high_term(a, lower[v], upper[v]);
                // The activity of the other terms, least and most.
                const bool others_least_open = act.least_open - (std::isfinite(l) ? 0 : 1) > 0;
                const bool others_most_open = act.most_open - (std::isfinite(h) ? 0 : 1) > 0;
                const double others_least = act.least - (std::isfinite(l) ? l : 0.0);
                const double others_most = act.most - (std::isfinite(h) ? h : 0.0);
                auto tighten = [&](double limit_of_ax, bool at_most) {
                    // a x <= limit (at_most) or a x >= limit.
                    double x = limit_of_ax / a;
                    if (std::isnan(x)) return;
                    const double slack = kLoosen * (std::fabs(x) + size / std::fabs(a)) + 1e-300;
                    const bool upper_side = (a > 0.0) == at_most;
                    if (upper_side) {
                        x += slack;
                        if (x < upper[v]) {
                            upper[v] = std::max(x, lower[v]);
                            narrowed = true;
                        }
                    } else {
                        x -= slack;
                        if (x > lower[v]) {
                            lower[v] = std::min(x, upper[v]);
                            narrowed = true;
                        }
                    }
                };
                if (row.sense != RowSense::GreaterEqual && !others_least_open) tighten(row.rhs - others_least, true);
                if (row.sense != RowSense::LessEqual && !others_most_open) tighten(row.rhs - others_most, false);
            }
        }
        if (!narrowed) break;
    }
}

double multiplier_bound(const MilpProblem& program, std::span<const double> lower, std::span<const double> upper,
                        std::span<const double> y) {
    std::vector<double> reduced = program.cost;
    double bound = 0.0;
    for (std::size_t r = 0; r < program.rows.size(); ++r) {
        const MilpRow& row = program.rows[r];
        double yr = y[r];
        if (row.sense == RowSense::LessEqual) yr = std::max(yr, 0.0);
        if (row.sense == RowSense::GreaterEqual) yr = std::min(yr, 0.0);
        if (yr == 0.0) continue;
        bound += yr * row.rhs;
        for (const auto& [v, a] : row.terms) reduced[v] -= yr * a;
    }
    for (std::size_t v = 0; v < reduced.size(); ++v) {
        const double d = reduced[v];
        if (d > 0.0) bound += d * upper[v];
        if (d < 0.0) bound += d * lower[v];
    }
    return std::isnan(bound) ? kInf : bound;
}

}  // namespace korvel::optim
