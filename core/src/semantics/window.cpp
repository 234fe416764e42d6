#include "semantics/window.h"

#include <algorithm>
#include <cmath>

#include "semantics/time_window.h"

namespace korvel::semantics {

namespace {

// The queue lives in a ring whose capacity is a power of two; head and tail
// count pushes and pops without wrapping, the mask finds the slot.
void grow(std::vector<std::size_t>& ring, std::size_t head, std::size_t tail) {
    const std::size_t cap = ring.size();
    std::vector<std::size_t> bigger(cap * 2);
    for (std::size_t k = head; k < tail; ++k) bigger[k - head] = ring[k & (cap - 1)];
    ring.swap(bigger);
}

template <bool Max>
void window_pass(std::span<const double> times, const double* v, double a, double b,
                 std::span<double> out, std::vector<std::size_t>& ring) {
    constexpr double fill = Max ? -INFINITY : INFINITY;
    if (ring.size() < 64 || (ring.size() & (ring.size() - 1)) != 0) ring.assign(64, 0);
    const std::size_t n = times.size();
    const double* t = times.data();
    std::size_t* q = ring.data();
    std::size_t mask = ring.size() - 1;
    std::size_t j = 0, head = 0, tail = 0;
    for (std::size_t i = 0; i < out.size(); ++i) {
        const double ti = t[i];
        const double hi = upper_edge(ti, b);
        while (j < n && t[j] <= hi) {
            const double vj = v[j];
            if (!std::isnan(vj)) {
                if constexpr (Max) {
                    while (tail > head && vj >= v[q[(tail - 1) & mask]]) --tail;
                } else {
                    while (tail > head && vj <= v[q[(tail - 1) & mask]]) --tail;
                }
                if (tail - head == ring.size()) {
                    grow(ring, head, tail);
                    tail -= head;
                    head = 0;
                    q = ring.data();
                    mask = ring.size() - 1;
                }
                q[tail++ & mask] = j;
            }
            ++j;
        }
        const double lo = lower_edge(ti, a);
        while (head < tail && lo > t[q[head & mask]]) ++head;
        out[i] = head < tail ? v[q[head & mask]] : fill;
    }
}

}  // namespace

void sliding_window_extremum(std::span<const double> times, std::span<const double> values,
                             double a, double b, Extremum kind, std::span<double> out,
                             std::vector<std::size_t>& queue) {
    if (kind == Extremum::Max) {
        window_pass<true>(times, values.data(), a, b, out, queue);
    } else {
        window_pass<false>(times, values.data(), a, b, out, queue);
    }
}

std::size_t samples_up_to(std::span<const double> times, double t, double b) {
    const double edge = upper_edge(t, b);
    return static_cast<std::size_t>(
        std::upper_bound(times.begin(), times.end(), edge) - times.begin());
}

}  // namespace korvel::semantics
