// Violation spans: maximal runs of samples whose robustness is below 0.
#pragma once

#include <span>
#include <vector>

namespace korvel::semantics {

/// One run of violating samples: the times of its first and of its last
/// sample, both inclusive (start <= end).
struct ViolationSpan {
    double start;
    double end;
};

/// Scans the first min(times, values) samples in order. A sample violates
/// when its value is below 0 (NaN, 0 and -0 do not), so a NaN ends a run.
/// The spans come out in time order and never overlap or touch.
std::vector<ViolationSpan> violation_spans(std::span<const double> times,
                                           std::span<const double> values);

}  // namespace korvel::semantics
