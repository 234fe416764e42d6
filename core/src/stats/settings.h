// Plain settings values of the statistical checks. They are copied into each
// call and accept any values when built; every operation that uses them checks
// the fields it reads.
#pragma once

#include <cstdint>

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

// Settings of adaptive multilevel splitting for rare-event estimation.
struct RareEventConfig {
    std::uint64_t particles = 4096;
    double margin = 0.0;
    std::uint64_t seed = 42;
};

}  // namespace korvel::stats
