// Plain settings values of the statistical checks. They are copied into each
// call and accept any values when built; every operation that uses them checks
// the fields it reads.
#pragma once

#include <cstdint>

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

}  // namespace korvel::stats
