// The failure of a loop over samples on the worker pool. Shared by every CPU
// loop that spreads seeded samples over the pool (the sampling estimate, its
// robustness samples and the chance-constraint validation), so that a failing
// call reports one error however many workers there are and however the pool
// splits the range: that of the lowest failing sample index.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>

#include "error.h"

namespace korvel::stats {

/// Shared by the runs of one loop. A failure at sample i makes the samples
/// above i pointless, since only a lower index could now be reported: they
/// stop at their next test. The samples below i still run, and a failure
/// among them takes i's place. The loop thus ends with the error a single
/// worker taking the samples in order would have met first. A loop that does
/// not fail never takes the lock and pays one relaxed load per sample.
class LowestFailure {
public:
    /// Whether sample i can still change the outcome: no sample at or below
    /// it has failed.
    bool open(std::uint64_t i) const { return i < bound_.load(std::memory_order_relaxed); }

    /// Keeps the error when it is the lowest-indexed failure so far. A run
    /// may have started i before a lower sample failed, so a later record can
    /// be the higher one.
    void record(std::uint64_t i, CoreError error) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (i < bound_.load(std::memory_order_relaxed)) {
            error_ = std::move(error);
            bound_.store(i, std::memory_order_relaxed);
        }
    }

    /// Runs samples [begin, end) in increasing order: `score(i)` gives sample
    /// i's `Result<double>`, and `take(i, value)` receives each success. Ends
    /// at the first failure, which it records, or at the first sample that a
    /// lower failure has made pointless.
    template <class Score, class Take>
    void run(std::uint64_t begin, std::uint64_t end, Score&& score, Take&& take) {
        for (std::uint64_t i = begin; i != end && open(i); ++i) {
            Result<double> r = score(i);
            if (!r.ok()) {
                record(i, std::move(r).error());
                return;
            }
            take(i, *r);
        }
    }

    /// After the loop has ended: the lowest failing sample's error, if any
    /// sample failed.
    std::optional<CoreError> take() { return std::move(error_); }

private:
    std::atomic<std::uint64_t> bound_{std::numeric_limits<std::uint64_t>::max()};
    std::mutex mutex_;
    std::optional<CoreError> error_;
};

}  // namespace korvel::stats
