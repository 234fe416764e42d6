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

#include <cmath>
#include <cstddef>
#include <limits>
#include <span>
#include <vector>

#include "large_buffer.h"
#include "semantics/monotone_queue.h"

namespace korvel::semantics {

/// The extremum of values[l..e) for windows whose two ends never move back,
/// in constant amortised time per value and without a branch on the data
/// (van Herk and Gil-Werman's two folds, cut where the windows need them
/// rather than at a fixed block length). The windows share a split point s:
/// the values from the window's start up to s are folded backwards once
/// (`suffix`), those from s on forwards as the end passes them (`prefix`),
/// and a window that starts at or after s moves the split to its end.
/// min and max select one operand, so every grouping gives the same bits as
/// a value-by-value scan: NaN values are skipped, an empty window gives the
/// fill (+inf for a minimum, -inf for a maximum) and among equal values the
/// later one is the result.
template <Extremum kind>
class SlidingExtremum {
public:
    static constexpr double kFill =
        kind == Extremum::Max ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();

    /// `scratch` holds the backward fold; it grows to the longest window
    /// (plus one) and may be reused between passes.
    SlidingExtremum(const double* values, std::vector<double>& scratch) : v_(values), suffix_(scratch) {}

    /// The extremum of values[l..e); l and e never decrease from one call
    /// to the next.
    double over(std::size_t l, std::size_t e) {
        if (l >= e) return kFill;
        if (l >= split_) cut(l, e);
        double p = prefix_;
        for (; folded_ < e; ++folded_) p = fold_later(p, v_[folded_]);
        prefix_ = p;
        return fold_later(suffix_[l - base_], p);
    }

private:
    // The extremum of an earlier operand and a later one that is never NaN:
    // the later one on a tie or when the earlier one is NaN.
    static double fold_earlier(double earlier, double later) {
        if constexpr (kind == Extremum::Max) {
            return earlier > later ? earlier : later;
        } else {
            return earlier < later ? earlier : later;
        }
    }
    // The extremum of an earlier operand that is never NaN and a later one:
    // the later one on a tie, the earlier one when the later one is NaN.
    static double fold_later(double earlier, double later) {
        if constexpr (kind == Extremum::Max) {
            return later >= earlier ? later : earlier;
        } else {
            return later <= earlier ? later : earlier;
        }
    }

    // Moves the split to e and folds values[l..e) backwards.
    void cut(std::size_t l, std::size_t e) {
        const std::size_t len = e - l;
        if (suffix_.size() < len + 1) resize_large(suffix_, len + 1);
        double* s = suffix_.data();
        double acc = kFill;
        s[len] = acc;
        for (std::size_t k = len; k-- > 0;) {
            acc = fold_earlier(v_[l + k], acc);
            s[k] = acc;
        }
        base_ = l;
        split_ = e;
        folded_ = e;
        prefix_ = kFill;
    }

    const double* v_;
    std::vector<double>& suffix_;  ///< suffix_[k - base_]: values[k..split_) folded; suffix_[split_ - base_] is the fill
    std::size_t base_ = 0;
    std::size_t split_ = 0;
    std::size_t folded_ = 0;  ///< values[split_..folded_) are folded into prefix_
    double prefix_ = kFill;
};

/// Computes out[i] for every i < out.size() (at most times.size()): the
/// extremum of values[j] over the window of sample i, where j ranges over
/// the evaluated samples j < times.size() (values holds at least that many).
/// `scratch` is reusable; it grows to about the samples of the longest
/// window, not to the trace (to the trace for an unbounded window).
void sliding_window_extremum(std::span<const double> times, std::span<const double> values,
                             double a, double b, Extremum kind, std::span<double> out,
                             std::vector<double>& scratch);

/// The number of leading samples with t_j <= (t + b) + 1e-9 (all of them when
/// b is +inf): the samples a window at time t can reach.
std::size_t samples_up_to(std::span<const double> times, double t, double b);

}  // namespace korvel::semantics
