// Reading a piecewise-linear signal (`pwl_value_at`, `pwl_values_at`,
// `pwl_segment_value`), putting its points in order (`normalize_pwl`,
// `sort_and_thin`, `merge_times`), and the crossing of two straight pieces
// with its forms for operands near the top of the double range.
#include "semantics/pwl.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>

#include "large_buffer.h"
#include "semantics/pwl_internal.h"

namespace korvel::semantics {

using namespace pwl_internal;

using detail::take_buffer;

namespace {

bool strictly_increasing(const std::vector<double>& t) {
    for (std::size_t i = 1; i < t.size(); ++i) {
        if (!(t[i - 1] < t[i])) return false;
    }
    return true;
}

// Drops every time that compares equal to the one kept before it.
void thin_sorted(std::vector<double>& t) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < t.size(); ++i) {
        if (kept == 0 || !(t[i] == t[kept - 1])) t[kept++] = t[i];
    }
    resize_large(t, kept);
}

// The value of the aligned list (t, v) at an arbitrary time.
double value_at(const std::vector<double>& t, const std::vector<double>& v, double x) {
    if (x <= t.front()) return v.front();
    if (x >= t.back()) return v.back();
    const std::size_t k = static_cast<std::size_t>(std::upper_bound(t.begin(), t.end(), x) - t.begin()) - 1;
    return segment_value(t.data(), v.data(), k, x);
}

}  // namespace

namespace pwl_internal {

// Merges two sorted lists of times into one sorted, thinned list.
std::vector<double> merge_times(const std::vector<double>& a, const std::vector<double>& b) {
    std::vector<double> out = take_buffer();
    resize_large(out, a.size() + b.size());
    std::merge(a.begin(), a.end(), b.begin(), b.end(), out.begin(), total_less);
    thin_sorted(out);
    return out;
}

// The value of a segment whose plain form overflows: ends of opposite sign
// near the top of the double range, or times that far apart. Halved operands
// keep every step finite.
[[gnu::cold, gnu::noinline]] double scaled_segment_value(double t0, double t1, double v0, double v1,
                                                         double x) {
    const double run = t1 - t0;
    const double along = std::isfinite(run) ? (x - t0) / run : (x * 0.5 - t0 * 0.5) / (t1 * 0.5 - t0 * 0.5);
    const double half = (v1 * 0.5 - v0 * 0.5) * along + v0 * 0.5;
    // The value lies between the two ends, whatever the rounding.
    return std::clamp(half * 2.0, std::min(v0, v1), std::max(v0, v1));
}

// The forms used when the plain arithmetic of a crossing overflows for
// finite operands near the top of the double range: halved operands keep
// every step finite. Out of line, so that the plain forms stay small in the
// hot loops.

// The crossing of finite differences of opposite sign: its share of the run,
// from halved differences, lies in (0, 1].
[[gnu::cold, gnu::noinline]] double scaled_crossing(double u, double du, double w, double dw) {
    const double share = (du * 0.5) / (du * 0.5 - dw * 0.5);
    const double run = w - u;
    return std::isfinite(run) ? run * share + u : ((w * 0.5 - u * 0.5) * share + u * 0.5) * 2.0;
}

// A difference of finite operands overflowed: halved operands cross at the
// same time. Infinite or NaN operands keep their plain differences.
[[gnu::cold, gnu::noinline]] bool halved_cross_pieces(double u, double au, double bu, double w, double aw,
                                                       double bw, double& x) {
    if (std::isfinite(au) && std::isfinite(bu) && std::isfinite(aw) && std::isfinite(bw)) {
        return crossing_point(u, au * 0.5 - bu * 0.5, w, aw * 0.5 - bw * 0.5, x);
    }
    return crossing_point(u, au - bu, w, aw - bw, x);
}

}  // namespace pwl_internal

double pwl_segment_value(std::span<const double> times, std::span<const double> values,
                         std::size_t k, double x) {
    return segment_value(times.data(), values.data(), k, x);
}

double pwl_value_at(const PwlSignal& s, double x) { return value_at(s.times, s.values, x); }

void pwl_values_at(const PwlSignal& s, std::span<const double> xs, std::span<double> out) {
    pwl_values_at(s.times, s.values, xs, out);
}

void pwl_values_at(std::span<const double> times, std::span<const double> values, std::span<const double> xs,
                   std::span<double> out) {
    Cursor c(times, values);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = c.at(xs[i]);
}

void sort_and_thin(std::vector<double>& times) {
    if (strictly_increasing(times)) return;
    std::stable_sort(times.begin(), times.end(), total_less);
    thin_sorted(times);
}

void normalize_pwl(PwlSignal& s) {
    if (strictly_increasing(s.times)) return;
    std::vector<std::size_t> order(s.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t i, std::size_t j) { return total_less(s.times[i], s.times[j]); });
    PwlSignal out;
    for (std::size_t i : order) {
        if (!out.times.empty() && s.times[i] == out.times.back()) continue;
        out.times.push_back(s.times[i]);
        out.values.push_back(s.values[i]);
    }
    s = std::move(out);
}

bool crossing_point(double u, double du, double w, double dw, double& x) { return cross(u, du, w, dw, x); }

bool has_negative_zero_value(const double* from, const double* to) {
    std::uint64_t found = 0;
    for (const double* x = from; x < to; ++x) found |= zero_sign(*x);
    return found != 0;
}

}  // namespace korvel::semantics
