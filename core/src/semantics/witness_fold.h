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
// join associatively, and a sliding window of witnesses can keep its fold in
// a two-stack queue at constant amortised cost per witness, with results
// equal to the bit to the witness-by-witness scan (any two NaNs counted
// equal).
//
// G has a small exact form. For a number e (not NaN) every score is a number,
// and G(e) = min(e, C) with C = G(+inf): an e below C comes through, else the
// run's own C does. Bits can differ between equal values only for zeros: when
// C is 0 and e is above it, the zero comes from the run and not from e, so it
// is C's zero; when e itself is a zero, which zero wins depends on where it
// ties, so G(+0) and G(-0) are kept as they are. With G(NaN) that is four
// values; two runs join by evaluating the pair at those four points.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

#include "minmax.h"
#include "semantics/monotone_queue.h"

namespace korvel::semantics {

/// Windows of at most this many witnesses are cheaper to scan one witness
/// at a time than to fold in the queue; both give the same bits.
inline constexpr std::size_t kShortWitnessScan = 32;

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

/// Witnesses enter at the back and leave at the front; `fold()` is the run
/// of those queued, in arrival order or in reverse arrival order (Since read
/// backwards over a window that slides forwards). Amortised constant time:
/// the back keeps its running fold, the front keeps the fold of each suffix,
/// and the front is refilled from the back when it runs out.
class WitnessQueue {
public:
    WitnessQueue() = default;
    explicit WitnessQueue(bool reverse) : reverse_(reverse) {}

    /// Empties the queue and sets the order of the folds that follow.
    void restart(bool reverse) {
        clear();
        reverse_ = reverse;
    }

    std::size_t size() const { return front_.size() + back_.size(); }
    /// Witnesses the storage holds room for.
    std::size_t capacity() const { return front_.capacity() + back_.capacity(); }
    bool empty() const { return size() == 0; }

    void push(const WitnessRun& w) {
        back_.push_back(w);
        back_fold_ = combine(back_fold_, w);
    }

    /// Drops the oldest witness (the queue must not be empty).
    void pop() {
        if (front_.empty()) refill();
        front_.pop_back();
    }

    void clear() {
        front_.clear();
        back_.clear();
        back_fold_ = WitnessRun{};
    }

    WitnessRun fold() const {
        if (front_.empty()) return back_fold_;
        return combine(front_.back(), back_fold_);
    }

private:
    // `older` arrived before `newer`.
    WitnessRun combine(const WitnessRun& older, const WitnessRun& newer) const {
        return reverse_ ? WitnessRun::join(newer, older) : WitnessRun::join(older, newer);
    }

    // Moves the back into the front: the top of the front becomes the fold
    // of everything from the oldest witness on.
    void refill() {
        const std::size_t n = back_.size();
        front_.resize(n);
        WitnessRun acc;
        for (std::size_t k = n; k-- > 0;) {
            acc = combine(back_[k], acc);
            front_[n - 1 - k] = acc;
        }
        back_.clear();
        back_fold_ = WitnessRun{};
    }

    bool reverse_ = false;
    std::vector<WitnessRun> front_;  ///< suffix folds; back() is the oldest witness's
    std::vector<WitnessRun> back_;   ///< witnesses in arrival order
    WitnessRun back_fold_;
};

/// The witnesses at positions [lo, hi) of a scan whose window only moves
/// forward (both bounds never decrease); `at(position)` builds a witness.
class WitnessWindow {
public:
    explicit WitnessWindow(WitnessQueue& queue) : queue_(queue) {}

    template <class At>
    void slide(std::size_t lo, std::size_t hi, At at) {
        if (lo >= hi_) {
            queue_.clear();
            lo_ = hi_ = lo;
        }
        for (; hi_ < hi; ++hi_) queue_.push(at(hi_));
        for (; lo_ < lo; ++lo_) queue_.pop();
    }
    WitnessRun fold() const { return queue_.fold(); }

private:
    WitnessQueue& queue_;
    std::size_t lo_ = 0, hi_ = 0;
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
