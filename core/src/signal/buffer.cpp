/*
 * Implements a bounded window of samples as a circular array: the head index marks the oldest
 * slot, and logical positions count forward from it with one wrap. Pushes and pops move the head
 * or the count and adjust the running mean and squared-deviation sum in the same call, so the
 * statistics describe the samples held. Time queries go through one binary search, which relies on
 * the near-sorted times that push enforces.
 */
#include "signal/buffer.h"

#include <cmath>
#include <limits>
#include <new>

namespace korvel::signal {

Result<RingBuffer> RingBuffer::create(std::uint64_t capacity) {
    if (capacity == 0) return CoreError::invalid_config("ring buffer", "capacity must be at least 1");
    // Dividing the limit, rather than multiplying the capacity, keeps the test itself from
    // overflowing and makes the later cast to size_t lossless.
    if (capacity > std::numeric_limits<std::size_t>::max() / sizeof(Sample)) throw std::bad_alloc();
    // calloc hands out fresh zero pages for large sizes without writing them,
    // so a huge capacity either fails here or costs memory only as it fills;
    // the process is never killed while zero-filling.
    void* p = std::calloc(static_cast<std::size_t>(capacity), sizeof(Sample));
    if (p == nullptr) throw std::bad_alloc();
    return RingBuffer(static_cast<Sample*>(p), capacity);
}

Result<std::optional<Sample>> RingBuffer::push(double time, double value) {
    if (!std::isfinite(time)) return err::NonFinite{"time", time};
    if (!std::isfinite(value)) return err::NonFinite{"value", value};
    // Only the newest held time is compared, so an empty or cleared buffer accepts any finite
    // time. With 1 as the newest, 1 - 5e-10 passes and 1 - 2e-9 is refused. All refusals come
    // before the first change of state.
    if (count_ > 0) {
        const double last = back()->time;
        if (time < last + -time_tolerance) return err::NonIncreasingTime{last, time};
    }
    std::optional<Sample> evicted;
    // Eviction must come first: it frees the slot that the write below reuses. With capacity 3 and
    // head 0, head becomes 1 and count 2, so the new sample lands at 1 + 2 - 3 = slot 0.
    if (count_ == capacity_) {
        evicted = slots_[head_];
        head_ = head_ + 1 == capacity_ ? 0 : head_ + 1;
        --count_;
        remove_value(evicted->value);
    }
    slots_[slot(count_)] = Sample{time, value};
    ++count_;
    const double n = static_cast<double>(count_);
    // The deviation is taken before the mean moves, and the squared sum multiplies it by the
    // deviation after. Pushing 2 onto a lone 1 gives delta 1, mean 1.5 and a sum of 0.5 * 1 = 0.5.
    const double delta = value - mean_;
    mean_ = delta / n + mean_;
    m2_ = (value - mean_) * delta + m2_;
    return evicted;
}

// Runs the push update backwards, dividing by the count that remains. Removing 1 from 1, 2, 3
// turns mean 2 into 2 - (1 - 2) / 2 = 2.5 and the sum 2 into 2 - (-1.5 * -1) = 0.5.
void RingBuffer::remove_value(double v) {
    if (count_ == 0) {
        mean_ = 0.0;
        m2_ = 0.0;
        return;
    }
    const double n = static_cast<double>(count_);
    const double old_mean = mean_;
    const double new_mean = old_mean - (v - old_mean) / n;
    mean_ = new_mean;
    m2_ = m2_ - (v - new_mean) * (v - old_mean);
    // Rounding in the subtraction can leave a tiny negative sum, which squared deviations cannot
    // have.
    if (m2_ < 0.0) m2_ = 0.0;  // a NaN stays NaN
}

void RingBuffer::clear() {
    head_ = 0;
    count_ = 0;
    mean_ = 0.0;
    m2_ = 0.0;
}

std::optional<Sample> RingBuffer::get(std::uint64_t index) const {
    if (index >= count_) return std::nullopt;
    return at(index);
}

std::optional<Sample> RingBuffer::front() const { return get(0); }

std::optional<Sample> RingBuffer::back() const {
    if (count_ == 0) return std::nullopt;
    return at(count_ - 1);
}

std::optional<Sample> RingBuffer::pop_front() {
    if (count_ == 0) return std::nullopt;
    const Sample s = slots_[head_];
    head_ = head_ + 1 == capacity_ ? 0 : head_ + 1;
    --count_;
    remove_value(s.value);
    return s;
}

std::optional<Sample> RingBuffer::pop_back() {
    if (count_ == 0) return std::nullopt;
    const Sample s = at(count_ - 1);
    --count_;
    remove_value(s.value);
    return s;
}

std::optional<double> RingBuffer::mean() const {
    if (count_ == 0) return std::nullopt;
    return mean_;
}

std::optional<double> RingBuffer::variance() const {
    if (count_ < 2) return std::nullopt;
    const double q = m2_ / (static_cast<double>(count_) - 1.0);
    // Sums that overflowed can be NaN or negative infinity; both read as 0, which also keeps
    // std_dev from taking the root of a negative number.
    if (q < 0.0 || std::isnan(q)) return 0.0;
    return q;
}

std::optional<double> RingBuffer::std_dev() const {
    const std::optional<double> var = variance();
    if (!var) return std::nullopt;
    return std::sqrt(*var);
}

std::optional<double> RingBuffer::extreme(bool minimum) const {
    if (count_ == 0) return std::nullopt;
    double best = at(0).value;
    for (std::uint64_t k = 1; k < count_; ++k) {
        const double v = at(k).value;
        if (minimum ? v < best : v > best) best = v;
    }
    return best;
}

std::optional<double> RingBuffer::min() const { return extreme(true); }

std::optional<double> RingBuffer::max() const { return extreme(false); }

void RingBuffer::recompute_statistics() {
    if (count_ == 0) {
        mean_ = 0.0;
        m2_ = 0.0;
        return;
    }
    // Both sums start from -0.0 so that a buffer of negative zeros keeps the
    // sign of its mean.
    double sum = -0.0;
    for (std::uint64_t k = 0; k < count_; ++k) sum += at(k).value;
    const double mean = sum / static_cast<double>(count_);
    double m2 = -0.0;
    for (std::uint64_t k = 0; k < count_; ++k) {
        const double d = at(k).value - mean;
        m2 += d * d;
    }
    mean_ = mean;
    m2_ = m2;
}

std::optional<std::pair<double, double>> RingBuffer::time_range() const {
    if (count_ == 0) return std::nullopt;
    return std::pair{at(0).time, at(count_ - 1).time};
}

std::uint64_t RingBuffer::lower_bound(double t) const {
    const double u = t + -time_tolerance;
    std::uint64_t lo = 0;
    std::uint64_t hi = count_;
    while (lo < hi) {
        // Halving the distance avoids overflow in lo + hi. For times 1, 2, 4 and t = 2, mid 1
        // pulls hi down to 1, then mid 0 pushes lo up to 1, the result.
        const std::uint64_t mid = lo + (hi - lo) / 2;
        // Moving right only while u is above the sample time sends a NaN
        // bound to index 0.
        if (u > at(mid).time) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return lo;
}

std::optional<double> RingBuffer::at_time(double time) const {
    if (count_ == 0) return std::nullopt;
    const std::uint64_t k0 = lower_bound(time);
    if (k0 < count_ && std::fabs(at(k0).time - time) < time_tolerance) return at(k0).value;
    if (k0 >= 1 && std::fabs(at(k0 - 1).time - time) < time_tolerance) return at(k0 - 1).value;
    return std::nullopt;
}

std::optional<Sample> RingBuffer::closest_to_time(double time) const {
    if (count_ == 0) return std::nullopt;
    const std::uint64_t k0 = lower_bound(time);
    // The two ends have a neighbour on one side only; past these checks both k0 - 1 and k0 are
    // valid indexes.
    if (k0 == 0) return at(0);
    if (k0 == count_) return at(count_ - 1);
    const Sample& earlier = at(k0 - 1);
    const Sample& later = at(k0);
    return std::fabs(time - later.time) < std::fabs(time - earlier.time) ? later : earlier;
}

std::vector<Sample> RingBuffer::between(double start, double end) const {
    std::vector<Sample> out;
    if (start > end || count_ == 0) return out;
    const double upper = end + time_tolerance;
    for (std::uint64_t k = lower_bound(start); k < count_; ++k) {
        const Sample& s = at(k);
        // The negated comparison also stops at once when the end is NaN, whereas a plain
        // greater-than test would let every sample through.
        if (!(s.time <= upper)) break;
        out.push_back(s);
    }
    return out;
}

}  // namespace korvel::signal
