// Sequential tests of a probabilistic formula P op theta (phi): lifted
// realizations of a recorded trace are drawn one at a time, and the test
// stops at the first draw whose evidence decides. Wald's sequential
// probability ratio test weighs the success rates p0 < p1 against each other;
// the Bayesian test weighs a success rate above a threshold against one at or
// below it under a uniform prior. Both take their hypotheses from their
// settings: only P's operand phi is evaluated, never its threshold.
//
// Draw n (from 1) is lifted with a generator seeded with seed + n - 1
// (wrapping), so it is exactly sample n - 1 of the sampling estimate, and a
// draw succeeds when phi's robustness at the first sample is at least 0 (NaN
// is a failure). The draws run on the calling thread, one after the other.
#pragma once

#include <cstdint>
#include <string>

#include "error.h"
#include "formula/formula.h"
#include "signal/trace.h"
#include "stats/lifting.h"
#include "stats/settings.h"

namespace korvel::stats {

enum class SprtVerdict : std::uint8_t { AcceptH0 = 0, AcceptH1 = 1, Inconclusive = 2 };
enum class BayesVerdict : std::uint8_t { Holds = 0, Fails = 1, Inconclusive = 2 };

struct SprtResult {
    SprtVerdict verdict = SprtVerdict::Inconclusive;
    std::uint64_t samples = 0;    ///< draws used
    double log_likelihood = 0.0;  ///< the ratio after the last draw when Inconclusive, else 0

    /// "SprtResult(verdict=SprtVerdict.{}, samples={})".
    std::string repr() const;
};

struct BayesResult {
    BayesVerdict verdict = BayesVerdict::Inconclusive;
    std::uint64_t samples = 0;  ///< draws used
    double posterior = 0.0;     ///< P(rate > threshold | draws), uniform prior

    /// "BayesResult(verdict=BayesVerdict.{}, samples={})".
    std::string repr() const;
};

/// "AcceptH0", "AcceptH1", "Inconclusive".
const char* verdict_name(SprtVerdict v);
/// "Holds", "Fails", "Inconclusive".
const char* verdict_name(BayesVerdict v);

/// Checks, in order, stopping at the first failure (InvalidConfig "SPRT"):
/// p0, then p1, in (0, 1) and finite; p0 < p1; alpha, then beta, in (0, 1);
/// max_samples at least 1. The seed is taken as it is. The settings
/// returned are the ones `sprt_check` takes.
Result<SprtConfig> validate_sprt_config(const SprtConfig& config);

/// Wald's test of `formula`'s operand; the root must be P (else
/// NotProbabilistic) and the trace not empty (else EmptyTrace). A lifting or
/// evaluation error of any draw ends the test with that error.
Result<SprtResult> sprt_check(const formula::Formula& formula, const signal::Trace& trace,
                              const LiftingRegistry& registry, const SprtConfig& settings);

/// The Bayesian test: the settings are checked first (InvalidConfig
/// "Bayesian SMC": threshold in (0, 1), then bayes_factor finite and above 1,
/// then max_samples at least 1), then the formula and the trace as for
/// `sprt_check`.
Result<BayesResult> bayes_check(const formula::Formula& formula, const signal::Trace& trace,
                                const LiftingRegistry& registry, const BayesConfig& config);

}  // namespace korvel::stats
