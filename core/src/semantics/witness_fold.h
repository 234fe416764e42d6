// Until and Since over long windows in time independent of the window length.
//
// Every Until and Since evaluator scores a witness j given the running
// minimum e of the left operand carried to it, keeps the best score, and then
// folds the left operand at j into e:
//
//     best = max*(best, score_j(e));   e = min*(e, left_j);
//
// where score_j(e) is min*(e, q_j) in discrete time and min*(K_j, e) in dense
// time. Read from the e it starts with, a run of consecutive witnesses is the
// function G(e) = max* of its scores, and it hands on min*(e, left of the
// run). min* and max* select one of their operands (the first one on a tie),
// so they are associative to the bit; a NaN operand is ignored by both, which
// makes NaN their common identity (up to which NaN comes out). Runs therefore
// join associatively, and a sliding window of witnesses can keep its fold
// split in two (`WitnessWindow`) at constant amortised cost per witness,
// with results equal to the bit to the witness-by-witness scan (any two NaNs
// counted equal).
//
// G has a small exact form. For a number e (not NaN) every score is a number,
// and G(e) = min(e, C) with C = G(+inf): an e below C comes through, else the
// run's own C does. Bits can differ between equal values only for zeros: when
// C is 0 and e is above it, the zero comes from the run and not from e, so it
// is C's zero; when e itself is a zero, which zero wins depends on where it
// ties, so G(+0) and G(-0) are kept as they are. With G(NaN) that is four
// values; two runs join by evaluating the pair at those four points.
//
// In discrete time the score itself is min*(e, q_j), with e first, so the
// zero of e wins every tie it is in and G(e) = min*(e, C) for every e that
// is not NaN, zeros included (min* is associative, and a maximum of minima
// with e picks e's bits exactly where e is at or below C). The running
// minimum there never is NaN (it starts at +inf), so a run is the pair
// (C, left minimum), both numbers: `SampleWitnessRun`.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

#include "minmax.h"
#include "semantics/monotone_queue.h"

namespace korvel::semantics {

/// Runs of at most this many values are cheaper to scan one value at a time
/// than to fold in a WitnessWindow (the left operand between a discrete
/// sample and its first witness, the pieces of a dense window); both give
/// the same bits.
inline constexpr std::size_t kShortWitnessScan = 16;

/// A run of consecutive witnesses of Until or Since, folded in scan order.
struct WitnessRun {
    double left = std::numeric_limits<double>::quiet_NaN();  ///< min* of the left operand over the run
    double at_nan = std::numeric_limits<double>::quiet_NaN();   ///< G(NaN)
    double at_inf = std::numeric_limits<double>::quiet_NaN();   ///< G(+inf); C
    double at_plus_zero = std::numeric_limits<double>::quiet_NaN();   ///< G(+0)
    double at_minus_zero = std::numeric_limits<double>::quiet_NaN();  ///< G(-0)

    /// The best score of the run for the running left minimum e carried into
    /// it; NaN for the empty run, which changes nothing.
    double value(double e) const {
        if (std::isnan(e)) return at_nan;
        if (e == 0.0) return std::signbit(e) ? at_minus_zero : at_plus_zero;
        return e < at_inf ? e : at_inf;
    }

    /// One witness whose score is `score(e)` and whose left operand is `left`.
    template <class Score>
    static WitnessRun single(Score score, double left) {
        return {left, score(std::numeric_limits<double>::quiet_NaN()),
                score(std::numeric_limits<double>::infinity()), score(0.0), score(-0.0)};
    }

    /// The run of `first` followed by `second`.
    static WitnessRun join(const WitnessRun& first, const WitnessRun& second) {
        auto at = [&](double e) {
            return max_ignoring_nan(first.value(e), second.value(min_ignoring_nan(e, first.left)));
        };
        return {min_ignoring_nan(first.left, second.left), at(std::numeric_limits<double>::quiet_NaN()),
                at(std::numeric_limits<double>::infinity()), at(0.0), at(-0.0)};
    }
};

/// A run of consecutive witnesses of discrete Until or Since, folded in scan
/// order: `best` is C = G(+inf), `left` the min* of the left operand from
/// +inf. Neither is ever NaN (a NaN operand reads as +inf, which min*
/// ignores just the same), so min* and max* are single comparisons that
/// compile to minsd and maxsd.
struct SampleWitnessRun {
    double best = -std::numeric_limits<double>::infinity();
    double left = std::numeric_limits<double>::infinity();

    /// min*(a, b) and max*(a, b) of numbers: `a` on a tie.
    static double min_of(double a, double b) { return b < a ? b : a; }
    static double max_of(double a, double b) { return b > a ? b : a; }

    /// The witness j with left operand p_j and right operand q_j.
    static SampleWitnessRun single(double left, double right) {
        constexpr double inf = std::numeric_limits<double>::infinity();
        return {min_of(inf, right), min_of(inf, left)};
    }
    static SampleWitnessRun join(const SampleWitnessRun& first, const SampleWitnessRun& second) {
        return {max_of(first.best, min_of(first.left, second.best)), min_of(first.left, second.left)};
    }
    /// G(e) for a running minimum e that is not NaN.
    double value(double e) const { return min_of(e, best); }
};

/// The min* of the left operand alone from +inf, never NaN: what discrete
/// Until and Since carry over the samples between a sample and its first
/// witness, folded in a WitnessWindow as the witnesses are.
struct SampleLeftRun {
    double left = std::numeric_limits<double>::infinity();

    static SampleLeftRun single(double left) {
        return {SampleWitnessRun::min_of(std::numeric_limits<double>::infinity(), left)};
    }
    static SampleLeftRun join(const SampleLeftRun& first, const SampleLeftRun& second) {
        return {SampleWitnessRun::min_of(first.left, second.left)};
    }
};

/// The witnesses at positions [lo, hi) of a scan whose window only moves
/// forward (both bounds never decrease), folded in constant amortised time
/// per witness; `at(position)` builds a witness and `Run` is WitnessRun or
/// SampleWitnessRun. `fold()` is the run of the window in position order, or
/// in reverse position order (Since read backwards over a window that slides
/// forwards).
///
/// The window keeps a split point: the witnesses from its start up to the
/// split are folded backwards once into `store` (the fold of each suffix),
/// those from the split on forwards as the end passes them, and the fold of
/// a window is one join of the two. A window that starts at or after the
/// split moves it to its end. Each position is built at most twice, so a
/// scan costs a few joins per witness however long its windows are.
template <class Run>
class WitnessWindow {
public:
    /// `store` holds the suffix folds; it grows to about the longest window
    /// and may be kept between scans.
    WitnessWindow(std::vector<Run>& store, bool reverse = false) : store_(store), reverse_(reverse) {}

    template <class At>
    void slide(std::size_t lo, std::size_t hi, At at) {
        if (lo >= split_) {
            cut(lo, hi, at);
        } else {
            for (; split_end_ < hi; ++split_end_) prefix_ = combine(prefix_, at(split_end_));
        }
        lo_ = lo;
    }
    Run fold() const { return combine(store_[lo_ - base_], prefix_); }

private:
    // `older` comes before `newer` in position order.
    Run combine(const Run& older, const Run& newer) const {
        return reverse_ ? Run::join(newer, older) : Run::join(older, newer);
    }

    template <class At>
    void cut(std::size_t lo, std::size_t hi, At at) {
        const std::size_t len = hi > lo ? hi - lo : 0;
        if (store_.size() < len + 1) store_.resize(len + 1);
        Run* s = store_.data();
        Run acc{};
        s[len] = acc;
        for (std::size_t k = len; k-- > 0;) {
            acc = combine(at(lo + k), acc);
            s[k] = acc;
        }
        base_ = lo;
        split_ = split_end_ = std::max(lo, hi);
        prefix_ = Run{};
    }

    std::vector<Run>& store_;
    bool reverse_;
    std::size_t base_ = 0;       ///< store_[k - base_]: positions [k, split_) folded
    std::size_t split_ = 0;
    std::size_t split_end_ = 0;  ///< positions [split_, split_end_) are folded into prefix_
    std::size_t lo_ = 0;
    Run prefix_{};
};

/// The min* fold, in position order, of the values at positions [lo, hi) of
/// a window that only moves forward; NaN when it holds no number.
template <class ValueAt>
class LeftMinimum {
public:
    LeftMinimum(ValueAt value_at, std::vector<std::size_t>&& storage)
        : queue_(value_at, Ring<std::size_t>(std::move(storage))) {}

    void slide(std::size_t lo, std::size_t hi) {
        hi_ = std::max(hi_, lo);
        for (; hi_ < hi; ++hi_) queue_.push(hi_);
        queue_.expire([lo](std::size_t k) { return k < lo; });
    }
    double fold() const { return queue_.extremum_or(std::numeric_limits<double>::quiet_NaN()); }
    std::vector<std::size_t> release() { return queue_.release(); }

private:
    MonotoneQueue<Extremum::Min, Ties::KeepOlder, std::size_t, ValueAt> queue_;
    std::size_t hi_ = 0;
};

}  // namespace korvel::semantics
