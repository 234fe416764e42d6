// Sliding-window extrema over sampled signals in linear time.
//
// The window of sample i holds every sample j with
//   t_j <= (t_i + b) + 1e-9  and  t_j >= (t_i + a) - 1e-9,
// for offsets a <= b (either may be infinite). All outputs come from one
// forward pass with a double-ended queue of sample indices whose values are
// monotone from front to back: each index enters and leaves the queue at most
// once. A NaN value never enters the queue, so a window holding only NaN
// values gives the empty-window value (+inf for a minimum, -inf for a
// maximum), just as an empty window does.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "semantics/monotone_queue.h"

namespace korvel::semantics {

/// Computes out[i] for every i < out.size() (at most times.size()): the
/// extremum of values[j] over the window of sample i, where j ranges over
/// the evaluated samples j < times.size() (values holds at least that many).
/// `queue` is reusable scratch; it grows to the largest number of indices
/// queued at once (about the samples of one window), not to the trace.
/// Among equal values the later sample replaces the earlier one in the queue.
void sliding_window_extremum(std::span<const double> times, std::span<const double> values,
                             double a, double b, Extremum kind, std::span<double> out,
                             std::vector<std::size_t>& queue);

/// The number of leading samples with t_j <= (t + b) + 1e-9 (all of them when
/// b is +inf): the samples a window at time t can reach.
std::size_t samples_up_to(std::span<const double> times, double t, double b);

}  // namespace korvel::semantics
