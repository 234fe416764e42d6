#include "semantics/window.h"

#include <algorithm>
#include <cmath>

#include "semantics/time_window.h"

namespace korvel::semantics {

namespace {

template <Extremum kind>
void window_pass(std::span<const double> times, const double* v, double a, double b,
                 std::span<double> out, std::vector<std::size_t>& storage) {
    constexpr double fill = kind == Extremum::Max ? -INFINITY : INFINITY;
    auto value_at = [v](std::size_t j) { return v[j]; };
    MonotoneQueue<kind, Ties::KeepNewer, std::size_t, decltype(value_at)> queue(
        value_at, Ring<std::size_t>(std::move(storage)));
    const std::size_t n = times.size();
    const double* t = times.data();
    std::size_t j = 0;
    for (std::size_t i = 0; i < out.size(); ++i) {
        const double ti = t[i];
        const double hi = upper_edge(ti, b);
        for (; j < n && t[j] <= hi; ++j) queue.push(j);
        const double lo = lower_edge(ti, a);
        queue.expire([lo, t](std::size_t k) { return lo > t[k]; });
        out[i] = queue.extremum_or(fill);
    }
    storage = queue.release();
}

}  // namespace

void sliding_window_extremum(std::span<const double> times, std::span<const double> values,
                             double a, double b, Extremum kind, std::span<double> out,
                             std::vector<std::size_t>& queue) {
    if (kind == Extremum::Max) {
        window_pass<Extremum::Max>(times, values.data(), a, b, out, queue);
    } else {
        window_pass<Extremum::Min>(times, values.data(), a, b, out, queue);
    }
}

std::size_t samples_up_to(std::span<const double> times, double t, double b) {
    const double edge = upper_edge(t, b);
    return static_cast<std::size_t>(
        std::upper_bound(times.begin(), times.end(), edge) - times.begin());
}

}  // namespace korvel::semantics
