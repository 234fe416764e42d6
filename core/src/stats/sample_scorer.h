// One sample of the sampling checks: the base trace lifted with the sample's
// generator into a working copy, and the operand of P scored at its first
// sample. Shared by the sampling estimate and the sequential tests, so that
// sample i of the one and draw i + 1 of the other see the same realization.
// Private to the statistical checks.
#pragma once

#include <cstdint>

#include "error.h"
#include "semantics/discrete.h"
#include "signal/trace.h"
#include "stats/lifting.h"
#include "stats/rng.h"

namespace korvel::stats::detail {

/// A worker's state for scoring samples one after the other: a working copy
/// of the base trace, overwritten in place by every lift, and the evaluation
/// scratch. One per thread; the prepared formula, the base trace and the
/// registry are shared and only read.
class SampleScorer {
public:
    SampleScorer(const semantics::PreparedFormula& inner, const signal::Trace& base,
                 const LiftingRegistry& registry)
        : inner_(inner), base_(base), registry_(registry), working_(base) {}

    /// The robustness of the sample whose generator is seeded with
    /// `sample_seed`. After a failure the working copy is refreshed from the
    /// base before the next sample, since a failed lift leaves it part-written.
    Result<double> score(std::uint64_t sample_seed) {
        if (stale_) {
            working_ = base_;
            stale_ = false;
        }
        SeededRng rng = rng_from_seed(sample_seed);
        Result<void> lifted = lift_trace_in_place(registry_, base_, working_, rng);
        if (!lifted.ok()) {
            stale_ = true;
            return std::move(lifted).error();
        }
        return inner_.at_start(working_, scratch_);
    }

private:
    const semantics::PreparedFormula& inner_;
    const signal::Trace& base_;
    const LiftingRegistry& registry_;
    signal::Trace working_;
    semantics::EvalScratch scratch_;
    bool stale_ = false;
};

/// A draw satisfies the operand of P when its robustness is at least 0; NaN
/// does not.
inline bool satisfies(double robustness) { return robustness >= 0.0; }

}  // namespace korvel::stats::detail
