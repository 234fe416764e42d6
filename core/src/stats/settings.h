// Plain settings values of the statistical checks. They are copied into each
// call and accept any values when built; every operation that uses them checks
// the fields it reads.
#pragma once

#include <cstdint>
#include <string>

#include "error.h"

namespace korvel::stats {

// The estimator a confidence interval for a binomial proportion is built with.
enum class IntervalMethod : std::uint8_t {
    Wilson = 0,
    ClopperPearson = 1,
    Jeffreys = 2,
    AgrestiCoull = 3,
};

// Settings of one estimate by sampling.
struct SmcConfig {
    std::uint64_t samples = 10000;
    double confidence = 0.95;
    std::uint64_t seed = 42;  // sample i uses seed + i (wrapping)
    IntervalMethod method = IntervalMethod::Wilson;

    /// "SmcConfig(samples={}, confidence={}, seed={})"; the method is not shown.
    std::string repr() const;
};

/// The checks every use of an `SmcConfig` makes first, in this order: at
/// least one sample, then a confidence strictly between 0 and 1 (NaN fails).
/// A failure is InvalidConfig with the subject "statistical model checking".
Result<void> check_smc_config(const SmcConfig& config);

// Settings of adaptive multilevel splitting for rare-event estimation.
struct RareEventConfig {
    std::uint64_t particles = 4096;
    double margin = 0.0;
    std::uint64_t seed = 42;
};

// Settings of Wald's sequential probability ratio test between the success
// rates p0 < p1: those of the Python class, of `sprt_check` once
// `validate_sprt_config` accepted them, and of a template's verification
// section (which sets all but the seed). p0 and p1 have no defaults; the
// Python constructor requires them.
struct SprtConfig {
    double p0 = 0.0;
    double p1 = 0.0;
    double alpha = 0.05;  // the probability of accepting H1 when p0 holds
    double beta = 0.05;   // the probability of accepting H0 when p1 holds
    std::uint64_t max_samples = 100000;
    std::uint64_t seed = 42;  // draw n (from 1) uses seed + n - 1 (wrapping)
    bool operator==(const SprtConfig&) const = default;
};

// Settings of the Bayesian sequential test against a success-rate threshold
// under a uniform prior. The threshold has no default; the Python constructor
// requires it.
struct BayesConfig {
    double threshold = 0.0;
    double bayes_factor = 100.0;  // the posterior-to-prior odds that decide
    std::uint64_t max_samples = 100000;
    std::uint64_t seed = 42;  // draw n (from 1) uses seed + n - 1 (wrapping)
};

}  // namespace korvel::stats
