/*
 * A single forward pass turns each run of negative values into the times of its ends.
 */
#include "semantics/spans.h"

#include <algorithm>

namespace korvel::semantics {

std::vector<ViolationSpan> violation_spans(std::span<const double> times,
                                           std::span<const double> values) {
    std::vector<ViolationSpan> spans;
    const std::size_t k = std::min(times.size(), values.size());
    std::size_t i = 0;
    while (i < k) {
        // Written as a negation so that NaN is skipped too; values[i] >= 0.0 would let it open a
        // run.
        if (!(values[i] < 0.0)) {
            ++i;
            continue;
        }
        const std::size_t first = i;
        while (i + 1 < k && values[i + 1] < 0.0) ++i;
        spans.push_back({times[first], times[i]});
        ++i;
    }
    return spans;
}

}  // namespace korvel::semantics
