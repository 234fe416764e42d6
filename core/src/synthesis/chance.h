// Chance constraints: a requirement that must hold with at least a given
// probability, validated by simulating a stochastic system.
//
// Realization i of a validation is simulated from a generator seeded with
// seed + i (wrapping), so a report is a pure function of the system, the
// formula, the sample count and the seed, whatever the number of workers
// the samples are spread over.
#pragma once

#include <cstdint>
#include <string>

#include "error.h"
#include "formula/formula.h"
#include "stats/sim_model.h"

namespace korvel::synthesis {

/// The outcome of a validation.
struct ChanceReport {
    double estimate = 0.0;     ///< satisfied samples / samples
    double lower_bound = 0.0;  ///< Wilson lower confidence bound, never below 0
    std::uint64_t samples = 0; ///< simulated realizations
    bool holds = false;        ///< probability + tightening <= lower_bound

    /// "ChanceReport(estimate={}, lower_bound={}, holds={})".
    std::string repr() const;
};

class ChanceConstraint {
public:
    /// InvalidConfig "chance constraint": "target probability {} must be in
    /// [0, 1]" unless 0 <= probability <= 1 (NaN fails). A confidence that is
    /// not above 0 (NaN included) becomes 0.95; the level is otherwise
    /// checked only by `validate`.
    static Result<ChanceConstraint> create(formula::Formula spec, double probability, double confidence,
                                           double tightening);

    const formula::Formula& spec() const { return spec_; }
    double probability() const { return probability_; }
    double confidence() const { return confidence_; }
    double tightening() const { return tightening_; }

    /// Simulates `samples` realizations on the worker pool and reports.
    /// InvalidConfig "chance constraint": "samples must be positive", then
    /// "confidence level {} must be in (0, 1)"; a failing simulation or
    /// robustness evaluation returns its error as it is (that of the lowest
    /// failing realization).
    Result<ChanceReport> validate(const stats::StochasticSystem& system, std::uint64_t samples,
                                  std::uint64_t seed) const;

private:
    ChanceConstraint(formula::Formula spec, double probability, double confidence, double tightening)
        : spec_(std::move(spec)), probability_(probability), confidence_(confidence), tightening_(tightening) {}

    formula::Formula spec_;  ///< evaluated at the first sample of each realization
    double probability_;     ///< the target, in [0, 1]
    double confidence_;      ///< level of the lower bound, > 0 (or NaN-free 0.95)
    double tightening_;      ///< margin added to the target in the verdict
};

/// The number of realizations i < n (simulated from seed + i, wrapping)
/// whose robustness at the first sample is at least 0; NaN counts as not
/// satisfied. The range runs on the worker pool; each piece runs its indices
/// in order. A failure at realization i stops the realizations above i,
/// those below still run, and the result is the error of the lowest failing
/// one. Neither the count nor the error depends on the number of workers or
/// on how the range is split.
Result<std::uint64_t> validate_chance_samples(const stats::StochasticSystem& system,
                                              const formula::Formula& spec, std::uint64_t seed,
                                              std::uint64_t n);

}  // namespace korvel::synthesis
