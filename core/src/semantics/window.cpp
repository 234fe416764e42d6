#include "semantics/window.h"

#include <algorithm>
#include <cmath>
#include <cstring>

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

#if KORVEL_WINDOW_AVX2
bool has_avx2() {
    static const bool avx2 = (__builtin_cpu_init(), __builtin_cpu_supports("avx2"));
    return avx2;
}
#endif

// The short folds run on vectors of two doubles (SSE2, always there on
// x86-64) or of four (AVX2), written with the compiler's vector types so
// that one source serves both: the AVX2 form is this code inlined into a
// function compiled for AVX2. The helpers below are always inlined, so the
// calling convention GCC warns about for vectors of four never applies
// (the warning comes where the templates are instantiated, at the end of the
// file, so it stays off from here on).
#pragma GCC diagnostic ignored "-Wpsabi"
using Pair = double __attribute__((vector_size(16)));
using Quad = double __attribute__((vector_size(32)));

// `SlidingExtremum`'s pick, lane by lane or on one double: the earlier
// operand when strictly better, else the later one (minpd/maxpd).
template <Extremum kind, class V>
[[gnu::always_inline]] inline V pick(V earlier, V later) {
    if constexpr (kind == Extremum::Max) {
        return earlier > later ? earlier : later;
    } else {
        return earlier < later ? earlier : later;
    }
}

template <class V>
[[gnu::always_inline]] inline V load(const double* p) {
    V v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <class V>
[[gnu::always_inline]] inline void store(double* p, V v) {
    std::memcpy(p, &v, sizeof v);
}

// dst[i] = pick(src[i], src[i + d]) for i < count, in ascending order (so
// dst may be src: each step reads only places not yet written). With
// `clean`, a NaN operand reads as the fill first, which never displaces a
// value but the fill itself.
template <Extremum kind, class V, bool clean>
[[gnu::always_inline]] inline void pick_pairs(const double* src, std::size_t d, double* dst, std::size_t count,
                                              double fill) {
    constexpr std::size_t lanes = sizeof(V) / sizeof(double);
    const V fills = V{} + fill;
    std::size_t i = 0;
    for (; i + lanes <= count; i += lanes) {
        V x = load<V>(src + i), y = load<V>(src + i + d);
        if constexpr (clean) {
            x = pick<kind>(x, fills);
            y = pick<kind>(y, fills);
            // Seen through, the three picks are merged into compares and
            // blends: keep them one instruction each.
            asm("" : "+x"(x), "+x"(y));
        }
        store(dst + i, pick<kind>(x, y));
    }
    for (; i < count; ++i) {
        double x = src[i], y = src[i + d];
        if constexpr (clean) {
            x = pick<kind>(x, fill);
            y = pick<kind>(y, fill);
        }
        dst[i] = pick<kind>(x, y);
    }
}

// Outputs per round of the short folds: the round's partial folds stay in
// the first level of cache.
constexpr std::size_t kShortRound = 512;

// The folds of windows of w values, a round of outputs at a time: the
// folds of 2, 4, ..., s values (s the largest power of two up to w) at
// every start, each level from the one below, then out[k] = pick(fold of
// the s values from k, fold of the s values ending at k + w). pick is
// associative over values that are never NaN, and the two halves may
// overlap: when the extremum lies in the later half, that half's fold is
// the window's latest extremum and the earlier half's cannot be strictly
// better; when it lies only in the earlier half, that half's fold is
// strictly better and the latest extremum of the window. So every output
// has the bits of a value-by-value scan.
template <Extremum kind, class V>
[[gnu::always_inline]] inline void short_folds_with(const double* v, std::size_t w, double* out, std::size_t count,
                                                    double fill) {
    if (w == 1) {
        pick_pairs<kind, V, true>(v, 0, out, count, fill);
        return;
    }
    double folds[kShortRound + kShortWindow];
    for (std::size_t k = 0; k < count; k += kShortRound) {
        const std::size_t c = std::min(kShortRound, count - k);
        const std::size_t m = c + w - 1;  // the values this round reads
        double* o = out + k;
        // folds[i]: the fold of the s values from k + i, for i <= m - s.
        std::size_t s = 2;
        pick_pairs<kind, V, true>(v + k, 1, w == 2 ? o : folds, m - 1, fill);
        for (; 2 * s <= w; s *= 2) pick_pairs<kind, V, false>(folds, s, 2 * s == w ? o : folds, m + 1 - 2 * s, fill);
        if (s < w) pick_pairs<kind, V, false>(folds, w - s, o, c, fill);
    }
}

#if KORVEL_WINDOW_AVX2
template <Extremum kind>
__attribute__((target("avx2"))) void short_folds_avx2(const double* v, std::size_t w, double* out,
                                                      std::size_t count, double fill) {
    short_folds_with<kind, Quad>(v, w, out, count, fill);
}
#endif

bool offsets_hold(const double* t, std::size_t from, std::size_t to, std::size_t l, std::size_t e,
                  double a, double b) {
    const double* ti = t + from;
    const double* te = t + e;  // te[k]: the first sample past the upper edge of from + k
    const double* tl = t + l;  // tl[k]: the first sample admitted by the lower edge of from + k
#if KORVEL_WINDOW_AVX2
    if (has_avx2()) return offsets_hold_avx2(ti, te, tl, to - from, a, b);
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

template <Extremum kind>
void short_window_folds_in_pairs(const double* values, std::size_t w, double* out, std::size_t count) {
    short_folds_with<kind, Pair>(values, w, out, count, SlidingExtremum<kind>::fill_register());
}

template <Extremum kind>
void short_window_folds(const double* values, std::size_t w, double* out, std::size_t count) {
#if KORVEL_WINDOW_AVX2
    if (has_avx2()) {
        short_folds_avx2<kind>(values, w, out, count, SlidingExtremum<kind>::fill_register());
        return;
    }
#endif
    short_window_folds_in_pairs<kind>(values, w, out, count);
}

template void short_window_folds<Extremum::Min>(const double*, std::size_t, double*, std::size_t);
template void short_window_folds<Extremum::Max>(const double*, std::size_t, double*, std::size_t);
template void short_window_folds_in_pairs<Extremum::Min>(const double*, std::size_t, double*, std::size_t);
template void short_window_folds_in_pairs<Extremum::Max>(const double*, std::size_t, double*, std::size_t);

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
