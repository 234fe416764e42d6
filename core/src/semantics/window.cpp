#include "semantics/window.h"

#include <algorithm>
#include <cmath>

// The edge checks also come in an AVX2 form, chosen at run time.
#if defined(__GNUC__) && defined(__x86_64__)
#define KORVEL_WINDOW_AVX2 1
#include <immintrin.h>
#else
#define KORVEL_WINDOW_AVX2 0
#endif

#include "semantics/time_window.h"

namespace korvel::semantics {

namespace {

// Samples whose windows are checked at a time for constant offsets, and
// the most samples taken one at a time before the next check.
constexpr std::size_t kEdgeBlock = 64;
constexpr std::size_t kMaxSlowRun = 4096;

// Whether the window of sample from + k is [l + k, e + k) for every
// k < to - from, decided with the comparisons of the edge loops below: the
// sample before e + k is admitted by the upper edge and the one at e + k is
// not, the one at l + k is admitted by the lower edge and the one before it
// is not (times ascend, so that settles every sample). Every index read lies
// inside the trace (the caller makes sure). The AVX2 form computes the sums
// of upper_edge and lower_edge lane by lane, so it decides exactly as the
// scalar one, with one verdict per block and no branch per sample.
bool offsets_hold_scalar(const double* ti, const double* te, const double* tl, std::size_t len, double a,
                         double b) {
    for (std::size_t k = 0; k < len; ++k) {
        const double hi = upper_edge(ti[k], b);
        const double lo = lower_edge(ti[k], a);
        if (!(*(te + k - 1) <= hi) || te[k] <= hi || !(lo > *(tl + k - 1)) || lo > tl[k]) return false;
    }
    return true;
}

#if KORVEL_WINDOW_AVX2
__attribute__((target("avx2"))) bool offsets_hold_avx2(const double* ti, const double* te, const double* tl,
                                                        std::size_t len, double a, double b) {
    const __m256d va = _mm256_set1_pd(a);
    const __m256d vb = _mm256_set1_pd(b);
    const __m256d tol = _mm256_set1_pd(kTimeTolerance);
    __m256d bad = _mm256_setzero_pd();
    std::size_t k = 0;
    for (; k + 4 <= len; k += 4) {
        const __m256d tk = _mm256_loadu_pd(ti + k);
        const __m256d hi = _mm256_add_pd(_mm256_add_pd(tk, vb), tol);
        const __m256d lo = _mm256_sub_pd(_mm256_add_pd(tk, va), tol);
        const __m256d upper = _mm256_or_pd(_mm256_cmp_pd(_mm256_loadu_pd(te + k - 1), hi, _CMP_NLE_UQ),
                                           _mm256_cmp_pd(_mm256_loadu_pd(te + k), hi, _CMP_LE_OQ));
        const __m256d lower = _mm256_or_pd(_mm256_cmp_pd(lo, _mm256_loadu_pd(tl + k - 1), _CMP_NGT_UQ),
                                           _mm256_cmp_pd(lo, _mm256_loadu_pd(tl + k), _CMP_GT_OQ));
        bad = _mm256_or_pd(bad, _mm256_or_pd(upper, lower));
    }
    return _mm256_movemask_pd(bad) == 0 && offsets_hold_scalar(ti + k, te + k, tl + k, len - k, a, b);
}
#endif

bool offsets_hold(const double* t, std::size_t from, std::size_t to, std::size_t l, std::size_t e,
                  double a, double b) {
    const double* ti = t + from;
    const double* te = t + e;  // te[k]: the first sample past the upper edge of from + k
    const double* tl = t + l;  // tl[k]: the first sample admitted by the lower edge of from + k
#if KORVEL_WINDOW_AVX2
    static const bool avx2 = (__builtin_cpu_init(), __builtin_cpu_supports("avx2"));
    if (avx2) return offsets_hold_avx2(ti, te, tl, to - from, a, b);
#endif
    return offsets_hold_scalar(ti, te, tl, to - from, a, b);
}

template <Extremum kind>
void window_pass(std::span<const double> times, const double* v, double a, double b,
                 std::span<double> out, std::vector<double>& scratch, std::size_t first) {
    const std::size_t n = times.size();
    const std::size_t count = out.size();
    const double* t = times.data();
    if (count == 0) return;
    SlidingExtremum<kind> extremum(v, scratch);
    // The window of sample first + i is [l, e): l the first sample at or
    // after the lower edge, e the first one beyond the upper edge. Both only
    // grow, from where the first window starts: no window ends before that,
    // and an empty window reads the same whichever empty range it is given.
    std::size_t l = 0;
    if (first > 0) {
        l = static_cast<std::size_t>(
            std::lower_bound(times.begin(), times.end(), lower_edge(t[first], a)) - times.begin());
    }
    std::size_t e = l;
    auto advance = [&](std::size_t i) {
        const double ti = t[first + i];
        const double hi = upper_edge(ti, b);
        while (e < n && t[e] <= hi) ++e;
        const double lo = lower_edge(ti, a);
        while (l < n && lo > t[l]) ++l;
    };
    // Samples to take one at a time after a failed check: doubles while
    // checks keep failing, so uneven spacing costs few checks.
    std::size_t slow = kEdgeBlock;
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
                if (!offsets_hold(t, first + j, first + to, l + (j - i), e + (j - i), a, b)) break;
                j = to;
            }
        }
        if (j > i) {
            extremum.over_shifted(l, e, out.subspan(i, j - i));
            l += j - 1 - i;
            e += j - 1 - i;
            i = j;
            slow = kEdgeBlock;
            continue;
        }
        const std::size_t to = std::min(i + slow, count);
        slow = std::min(2 * slow, kMaxSlowRun);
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
                             std::vector<double>& scratch, std::size_t first) {
    if (kind == Extremum::Max) {
        window_pass<Extremum::Max>(times, values.data(), a, b, out, scratch, first);
    } else {
        window_pass<Extremum::Min>(times, values.data(), a, b, out, scratch, first);
    }
}

std::size_t samples_up_to(std::span<const double> times, double t, double b) {
    const double edge = upper_edge(t, b);
    return static_cast<std::size_t>(
        std::upper_bound(times.begin(), times.end(), edge) - times.begin());
}

}  // namespace korvel::semantics
