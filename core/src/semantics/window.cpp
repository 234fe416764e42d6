#include "semantics/window.h"

#include <algorithm>
#include <cmath>

#include "semantics/time_window.h"

namespace korvel::semantics {

namespace {

template <bool Max>
void window_pass(std::span<const double> times, const double* v, double a, double b,
                 std::span<double> out, std::size_t* q) {
    constexpr double fill = Max ? -INFINITY : INFINITY;
    const std::size_t n = times.size();
    const double* t = times.data();
    std::size_t j = 0, head = 0, tail = 0;
    for (std::size_t i = 0; i < out.size(); ++i) {
        const double ti = t[i];
        const double hi = upper_edge(ti, b);
        while (j < n && t[j] <= hi) {
            const double vj = v[j];
            if (!std::isnan(vj)) {
                if constexpr (Max) {
                    while (tail > head && vj >= v[q[tail - 1]]) --tail;
                } else {
                    while (tail > head && vj <= v[q[tail - 1]]) --tail;
                }
                q[tail++] = j;
            }
            ++j;
        }
        const double lo = lower_edge(ti, a);
        while (head < tail && lo > t[q[head]]) ++head;
        out[i] = head < tail ? v[q[head]] : fill;
    }
}

}  // namespace

void sliding_window_extremum(std::span<const double> times, std::span<const double> values,
                             double a, double b, Extremum kind, std::span<double> out,
                             std::span<std::size_t> queue) {
    if (kind == Extremum::Max) {
        window_pass<true>(times, values.data(), a, b, out, queue.data());
    } else {
        window_pass<false>(times, values.data(), a, b, out, queue.data());
    }
}

std::size_t samples_up_to(std::span<const double> times, double t, double b) {
    const double edge = upper_edge(t, b);
    return static_cast<std::size_t>(
        std::upper_bound(times.begin(), times.end(), edge) - times.begin());
}

}  // namespace korvel::semantics
