#include "semantics/window.h"

#include <algorithm>
#include <cmath>

#include "semantics/time_window.h"

namespace korvel::semantics {

namespace {

template <Extremum kind>
void window_pass(std::span<const double> times, const double* v, double a, double b,
                 std::span<double> out, std::vector<double>& scratch) {
    SlidingExtremum<kind> extremum(v, scratch);
    const std::size_t n = times.size();
    const double* t = times.data();
    // The window of sample i is [l, e): l the first sample at or after the
    // lower edge, e the first one beyond the upper edge.
    std::size_t l = 0, e = 0;
    for (std::size_t i = 0; i < out.size(); ++i) {
        const double ti = t[i];
        const double hi = upper_edge(ti, b);
        while (e < n && t[e] <= hi) ++e;
        const double lo = lower_edge(ti, a);
        while (l < n && lo > t[l]) ++l;
        out[i] = extremum.over(l, e);
    }
}

}  // namespace

void sliding_window_extremum(std::span<const double> times, std::span<const double> values,
                             double a, double b, Extremum kind, std::span<double> out,
                             std::vector<double>& scratch) {
    if (kind == Extremum::Max) {
        window_pass<Extremum::Max>(times, values.data(), a, b, out, scratch);
    } else {
        window_pass<Extremum::Min>(times, values.data(), a, b, out, scratch);
    }
}

std::size_t samples_up_to(std::span<const double> times, double t, double b) {
    const double edge = upper_edge(t, b);
    return static_cast<std::size_t>(
        std::upper_bound(times.begin(), times.end(), edge) - times.begin());
}

}  // namespace korvel::semantics
