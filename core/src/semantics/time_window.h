// Time comparisons of window edges.
//
// Sample times are compared with window edges under a tolerance of 1e-9 (in
// the units of the trace times) that always widens the window, so that an
// edge computed as t + offset does not lose a sample to rounding. The sums are
// formed in a fixed order, (t + offset) first and the tolerance after, so
// every evaluator that shares these helpers admits exactly the same samples.
#pragma once

#include <limits>
#include <optional>

#include "time_tolerance.h"  // kTimeTolerance

namespace korvel::semantics {

/// A window's upper bound, infinity when the window is unbounded.
inline double upper_or_infinity(const std::optional<double>& upper) {
    return upper ? *upper : std::numeric_limits<double>::infinity();
}

/// The widened upper edge t + offset: a sample at time s lies at or before
/// it when s <= upper_edge(t, offset).
inline double upper_edge(double t, double offset) { return (t + offset) + kTimeTolerance; }

/// The widened lower edge t + offset: a sample at time s lies at or after it
/// when s >= lower_edge(t, offset).
inline double lower_edge(double t, double offset) { return (t + offset) - kTimeTolerance; }

/// Whether the sample time s is admitted by the upper edge t + offset.
inline bool admits_upper(double s, double t, double offset) { return s <= upper_edge(t, offset); }

/// Whether the sample time s is admitted by the lower edge t + offset.
inline bool admits_lower(double s, double t, double offset) { return s >= lower_edge(t, offset); }

}  // namespace korvel::semantics
