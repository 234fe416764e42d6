#include "semantics/window.h"

#include <algorithm>
#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "semantics/time_window.h"

namespace korvel::semantics {

namespace {

// Samples whose windows are checked at a time for constant offsets.
constexpr std::size_t kEdgeBlock = 256;

// Whether the window of sample from + k is [l + k, e + k) for every
// k < to - from, decided with the comparisons of the edge loops below: the
// sample before e + k is admitted by the upper edge and the one at e + k is
// not, the one at l + k is admitted by the lower edge and the one before it
// is not (times ascend, so that settles every sample). Every index read lies
// inside the trace (the caller makes sure). One verdict for the block,
// without a branch per sample.
bool offsets_hold(const double* t, std::size_t from, std::size_t to, std::size_t l, std::size_t e,
                  double a, double b) {
    const double* te = t + e;  // te[k]: the first sample past the upper edge of from + k
    const double* tl = t + l;  // tl[k]: the first sample admitted by the lower edge of from + k
    const double* ti = t + from;
    const std::size_t len = to - from;
    std::size_t k = 0;
#if defined(__SSE2__)
    // Two samples at a time, with the sums of upper_edge and lower_edge.
    const __m128d va = _mm_set1_pd(a);
    const __m128d vb = _mm_set1_pd(b);
    const __m128d tol = _mm_set1_pd(kTimeTolerance);
    __m128d bad = _mm_setzero_pd();
    for (; k + 2 <= len; k += 2) {
        const __m128d tk = _mm_loadu_pd(ti + k);
        const __m128d hi = _mm_add_pd(_mm_add_pd(tk, vb), tol);
        const __m128d lo = _mm_sub_pd(_mm_add_pd(tk, va), tol);
        bad = _mm_or_pd(bad, _mm_cmpnle_pd(_mm_loadu_pd(te + k - 1), hi));
        bad = _mm_or_pd(bad, _mm_cmple_pd(_mm_loadu_pd(te + k), hi));
        bad = _mm_or_pd(bad, _mm_cmpngt_pd(lo, _mm_loadu_pd(tl + k - 1)));
        bad = _mm_or_pd(bad, _mm_cmpgt_pd(lo, _mm_loadu_pd(tl + k)));
    }
    if (_mm_movemask_pd(bad) != 0) return false;
#endif
    for (; k < len; ++k) {
        const double hi = upper_edge(ti[k], b);
        const double lo = lower_edge(ti[k], a);
        if (!(*(te + k - 1) <= hi) || te[k] <= hi || !(lo > *(tl + k - 1)) || lo > tl[k]) return false;
    }
    return true;
}

template <Extremum kind>
void window_pass(std::span<const double> times, const double* v, double a, double b,
                 std::span<double> out, std::vector<double>& scratch) {
    SlidingExtremum<kind> extremum(v, scratch);
    const std::size_t n = times.size();
    const std::size_t count = out.size();
    const double* t = times.data();
    // The window of sample i is [l, e): l the first sample at or after the
    // lower edge, e the first one beyond the upper edge. Both only grow.
    std::size_t l = 0, e = 0;
    auto advance = [&](std::size_t i) {
        const double ti = t[i];
        const double hi = upper_edge(ti, b);
        while (e < n && t[e] <= hi) ++e;
        const double lo = lower_edge(ti, a);
        while (l < n && lo > t[l]) ++l;
    };
    std::size_t i = 0;
    while (i < count) {
        advance(i);
        // Where the samples are evenly spaced against the window, the
        // following samples keep the offsets of sample i: find how far, a
        // block at a time, among the samples whose checks stay inside the
        // trace, and take those windows in one run.
        std::size_t j = i;
        if (l >= 1 && e >= 1) {
            const std::size_t stop = std::min(count, i + (n - std::max(l, e)));
            while (j < stop) {
                const std::size_t to = std::min(j + kEdgeBlock, stop);
                if (!offsets_hold(t, j, to, l + (j - i), e + (j - i), a, b)) break;
                j = to;
            }
        }
        if (j > i) {
            extremum.over_shifted(l, e, out.subspan(i, j - i));
            l += j - 1 - i;
            e += j - 1 - i;
            i = j;
            continue;
        }
        // Otherwise a block of samples one at a time.
        const std::size_t to = std::min(i + kEdgeBlock, count);
        out[i] = extremum.over(l, e);
        for (++i; i < to; ++i) {
            advance(i);
            out[i] = extremum.over(l, e);
        }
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
