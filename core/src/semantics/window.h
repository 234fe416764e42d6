// Sliding-window extrema over sampled signals in linear time.
//
// The window of sample i holds every sample j with
//   t_j <= (t_i + b) + 1e-9  and  t_j >= (t_i + a) - 1e-9,
// for offsets a <= b (either may be infinite). Both ends of the window only
// move forward, so all outputs come from one forward pass: a NaN value never
// counts, so a window holding only NaN values gives the empty-window value
// (+inf for a minimum, -inf for a maximum), just as an empty window does; of
// equal values (0 and -0 are equal) the later sample's is the result.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <span>
#include <vector>

#include "large_buffer.h"
#include "semantics/monotone_queue.h"

namespace korvel::semantics {

/// Windows of at most this many values are folded value by value rather
/// than through the two folds of `SlidingExtremum`: `short_window_folds`.
inline constexpr std::size_t kShortWindow = 16;

/// out[k] = the extremum of values[k..k + w) for every k < count, for
/// 1 <= w <= kShortWindow, by the rules of `SlidingExtremum` below (NaN
/// values skipped, an all-NaN window gives the fill, the later of equal
/// values). Reads values[0..count + w - 1) only. Each output is the fold of
/// its own w values, grouped by doubling (pairs, then pairs of pairs, and
/// two overlapping halves for a w that is not a power of two), a few
/// vector instructions per output and no state carried between outputs.
template <Extremum kind>
void short_window_folds(const double* values, std::size_t w, double* out, std::size_t count);

/// `short_window_folds` on vectors of two doubles: the form it takes where
/// the processor has no AVX2, callable on any processor so that both forms
/// are tested.
template <Extremum kind>
void short_window_folds_in_pairs(const double* values, std::size_t w, double* out, std::size_t count);

/// The extremum of values[l..e) for windows whose two ends never move back,
/// in constant amortised time per value and without a branch on the data
/// (van Herk and Gil-Werman's two folds, cut where the windows need them
/// rather than at a fixed block length). The windows share a split point s:
/// the values from the window's start up to s are folded backwards once
/// (the suffix), those from s on forwards as the end passes them (the
/// prefix), and a window that starts at or after s moves the split to its
/// end.
///
/// Every step picks one of two operands with one comparison, `pick`, which
/// is the operand order of the SSE minsd/maxsd instructions (the second
/// operand on a tie or when the first is NaN), so the folds compile to one
/// instruction each. Read as "the earlier operand only when strictly
/// better", it is associative over values that are never NaN, so every
/// grouping gives the same bits as a value-by-value scan: NaN values are
/// skipped, an empty window gives the fill (+inf for a minimum, -inf for a
/// maximum) and among equal values (0 and -0 are equal) the later one is the
/// result.
template <Extremum kind>
class SlidingExtremum {
public:
    static constexpr double kFill =
        kind == Extremum::Max ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();

    /// `scratch` holds the backward folds; it grows to about twice the
    /// longest window and may be reused between passes.
    SlidingExtremum(const double* values, std::vector<double>& scratch) : v_(values), store_(scratch) {}

    /// The extremum of values[l..e); l and e never decrease from one call
    /// to the next (this one and `over_shifted`).
    double over(std::size_t l, std::size_t e) {
        if (l >= e) return kFill;
        if (l >= split_) cut(l, e);
        const double fill = fill_register();
        double p = prefix_;
        for (; folded_ < e; ++folded_) p = forward(p, v_[folded_], fill);
        prefix_ = p;
        return pick(store_[suffix_ + (l - base_)], p);
    }

    /// out[k] = over(l + k, e + k) for every k < out.size(): windows of one
    /// length that move one value per output. Once a window has been cut,
    /// each following run of as many outputs as the window is long folds
    /// the prefix it needs and, in the same loop, the suffix of the next
    /// cut, two independent chains of one instruction per value.
    void over_shifted(std::size_t l, std::size_t e, std::span<double> out) {
        const std::size_t count = out.size();
        double* o = out.data();
        if (l >= e) {
            std::fill(o, o + count, kFill);
            return;
        }
        const std::size_t w = e - l;
        if (w <= kShortWindow) {
            // Folding each window whole costs less than a cut every few
            // outputs. The state is left as it was: it only caches folds of
            // values, which stay valid for any later window.
            short_window_folds<kind>(v_ + l, w, o, count);
            return;
        }
        const double fill = fill_register();
        std::size_t k = 0;
        while (k < count) {
            const std::size_t lk = l + k, ek = e + k;
            if (lk >= split_) cut(lk, ek);
            const double* x = v_ + ek;  // x[j]: the value that window k + j + 1 adds
            double p = prefix_;
            if (folded_ == ek && split_ == ek && w < count - k) {
                // Windows k .. k + w - 1 all start before the split, and
                // window k + w cuts at (ek, ek + w): fold values[ek, ek + w)
                // forwards for the first and backwards for the second.
                const std::size_t next = next_region(w + 1);
                const double* s = store_.data() + suffix_ + (lk - base_);
                double* ns = store_.data() + next;
                double q = kFill;
                ns[w] = q;
#pragma GCC unroll 4
                for (std::size_t j = 0; j < w; ++j) {
                    o[k + j] = pick(s[j], p);
                    p = forward(p, x[j], fill);
                    q = pick(x[w - 1 - j], q);
                    ns[w - 1 - j] = q;
                }
                base_ = ek;
                split_ = ek + w;
                folded_ = split_;
                prefix_ = kFill;
                suffix_ = next;
                k += w;
                continue;
            }
            // The windows that start before the split, with the prefix
            // caught up to the first one's end.
            const std::size_t r = std::min(split_ - lk, count - k);
            for (; folded_ < ek; ++folded_) p = forward(p, v_[folded_], fill);
            const double* s = store_.data() + suffix_ + (lk - base_);
            o[k] = pick(s[0], p);
            for (std::size_t j = 1; j < r; ++j) {
                p = forward(p, x[j - 1], fill);
                o[k + j] = pick(s[j], p);
            }
            folded_ = ek + r - 1;
            prefix_ = p;
            k += r;
        }
    }

    /// kFill, in a register the compiler cannot see into: against the
    /// constant it rewrites pick(x, kFill) into a compare-and-blend.
    static double fill_register() {
        double fill = kFill;
#if defined(__GNUC__) && defined(__SSE2__)
        asm("" : "+x"(fill));
#endif
        return fill;
    }

private:
    /// The earlier operand when it is strictly better, else the later one:
    /// the later one on a tie or when the earlier one is NaN.
    static double pick(double earlier, double later) {
        if constexpr (kind == Extremum::Max) {
            return earlier > later ? earlier : later;
        } else {
            return earlier < later ? earlier : later;
        }
    }
    /// A fold that is never NaN extended by a later value: a NaN value reads
    /// as the fill (`fill` holds kFill), which never displaces the fold but
    /// the same fill.
    static double forward(double fold, double later, double fill) { return pick(fold, pick(later, fill)); }

    // Moves the split to e and folds values[l..e) backwards into the front
    // of the scratch.
    void cut(std::size_t l, std::size_t e) {
        const std::size_t len = e - l;
        if (store_.size() < len + 1) resize_large(store_, len + 1);
        double* s = store_.data();
        double acc = kFill;
        s[len] = acc;
        for (std::size_t k = len; k-- > 0;) {
            acc = pick(v_[l + k], acc);
            s[k] = acc;
        }
        suffix_ = 0;
        base_ = l;
        split_ = e;
        folded_ = e;
        prefix_ = kFill;
    }

    // Where `size` more values of the scratch can be written without
    // touching the current suffix: before it when there is room, else after.
    std::size_t next_region(std::size_t size) {
        const std::size_t at = suffix_ >= size ? 0 : suffix_ + (split_ - base_) + 1;
        if (store_.size() < at + size) resize_large(store_, at + size);
        return at;
    }

    const double* v_;
    std::vector<double>& store_;
    std::size_t suffix_ = 0;  ///< store_[suffix_ + k - base_]: values[k..split_) folded; at split_ the fill
    std::size_t base_ = 0;
    std::size_t split_ = 0;
    std::size_t folded_ = 0;  ///< values[split_..folded_) are folded into prefix_
    double prefix_ = kFill;
};

/// Computes out[k] for every k < out.size() (first + out.size() at most
/// times.size()): the extremum of values[j] over the window of sample
/// i = first + k, where j ranges over the evaluated samples j < times.size().
/// values[j] is read only for the j in those windows. `scratch` is reusable;
/// it grows to about the samples of the longest window, not to the trace (to
/// the trace for an unbounded window).
void sliding_window_extremum(std::span<const double> times, std::span<const double> values,
                             double a, double b, Extremum kind, std::span<double> out,
                             std::vector<double>& scratch, std::size_t first = 0);

/// The number of leading samples with t_j <= (t + b) + 1e-9 (all of them when
/// b is +inf): the samples a window at time t can reach.
std::size_t samples_up_to(std::span<const double> times, double t, double b);

}  // namespace korvel::semantics
