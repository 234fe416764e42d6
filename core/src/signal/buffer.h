// A fixed-capacity window over the most recent timestamped samples of one
// scalar stream, with rolling statistics.
//
// Pushing into a full buffer evicts the oldest sample. Mean and the sum of
// squared deviations are kept up to date on every push and pop (Welford), so
// mean, variance and standard deviation cost O(1); recompute_statistics()
// replaces them by exact two-pass values when rounding drift matters. Time
// lookups tolerate 1e-9 of jitter and run in logarithmic time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "error.h"
#include "time_tolerance.h"

namespace korvel::signal {

struct Sample {
    double time;
    double value;
    friend bool operator==(const Sample&, const Sample&) = default;
};

class RingBuffer {
public:
    /// Times may step back by less than this, and lookups match within it.
    static constexpr double time_tolerance = kTimeTolerance;

    /// An empty buffer of `capacity` slots. Capacity 0 is an InvalidConfig
    /// error; a capacity whose storage cannot be had throws std::bad_alloc
    /// (the slots are obtained zeroed from the system, so a large buffer
    /// costs physical memory only as it fills).
    static Result<RingBuffer> create(std::uint64_t capacity);

    std::uint64_t capacity() const { return capacity_; }
    std::uint64_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    bool full() const { return count_ == capacity_; }

    /// Appends a sample; returns the evicted oldest sample when the buffer
    /// was full. Fails (changing nothing) on a non-finite time, then a
    /// non-finite value, then a time more than the tolerance below the
    /// newest held time.
    Result<std::optional<Sample>> push(double time, double value);

    /// Forgets every sample; the storage is kept.
    void clear();

    /// Sample at logical index (0 = oldest), or nothing when index >= size.
    std::optional<Sample> get(std::uint64_t index) const;
    std::optional<Sample> front() const;
    std::optional<Sample> back() const;
    std::optional<Sample> pop_front();
    std::optional<Sample> pop_back();

    std::optional<double> mean() const;
    /// Sample variance m2 / (n - 1) for n >= 2, never negative.
    std::optional<double> variance() const;
    std::optional<double> std_dev() const;
    std::optional<double> min() const;
    std::optional<double> max() const;
    /// The running mean and sum of squared deviations as held (0 when empty).
    double running_mean() const { return mean_; }
    double running_m2() const { return m2_; }

    /// Replaces the running statistics by two-pass sums over the held values.
    void recompute_statistics();

    /// (oldest time, newest time).
    std::optional<std::pair<double, double>> time_range() const;
    /// Value of a sample within the tolerance of `time`.
    std::optional<double> at_time(double time) const;
    /// The sample nearest to `time`; ties go to the earlier sample.
    std::optional<Sample> closest_to_time(double time) const;
    /// Samples with start - tol <= time <= end + tol, oldest first.
    std::vector<Sample> between(double start, double end) const;

private:
    struct FreeSlots {
        void operator()(Sample* p) const { std::free(p); }
    };

    RingBuffer(Sample* slots, std::uint64_t capacity) : slots_(slots), capacity_(capacity) {}

    std::uint64_t slot(std::uint64_t index) const {
        // head_ < capacity_ and index < capacity_, so one subtraction wraps.
        const std::uint64_t s = head_ + index;
        return s >= capacity_ ? s - capacity_ : s;
    }
    const Sample& at(std::uint64_t index) const { return slots_[slot(index)]; }
    /// The smallest (`minimum`) or largest held value, oldest first; NaN
    /// compares false, so a NaN oldest value stays and later NaNs are passed over.
    std::optional<double> extreme(bool minimum) const;
    /// First logical index whose time is not below t - tol (size() if none).
    std::uint64_t lower_bound(double t) const;
    /// Takes `v` out of the running statistics; count_ is already reduced.
    void remove_value(double v);

    std::unique_ptr<Sample[], FreeSlots> slots_;
    std::uint64_t capacity_;
    std::uint64_t head_ = 0;
    std::uint64_t count_ = 0;
    double mean_ = 0.0;
    double m2_ = 0.0;
};

}  // namespace korvel::signal
