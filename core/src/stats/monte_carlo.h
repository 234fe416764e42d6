// The sampling estimate of a probabilistic formula P op theta (phi): draw
// noisy realizations of a recorded trace, score phi on each, and report the
// satisfying fraction with a binomial confidence interval.
//
// Sample i (from 0) is the base trace lifted through the registry with a
// generator seeded with seed + i (wrapping), and it satisfies phi when the
// discrete robustness of phi at the trace's first sample is at least 0 (a NaN
// robustness does not). Results are pure functions of the arguments: the
// CPU loops split the sample range over the worker pool, but every sample's
// generator depends only on its index, counts are summed as integers and
// per-sample values land at their index, so neither the number of workers nor
// the split changes a bit of the result. Nor do they change a failure: a
// failing call reports the error of the lowest failing sample index.
//
// Runs of at least `kGpuMinSamples` samples first ask the GPU seam for the
// count (gpu_seam.h); when it declines, the CPU counts, without a message.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "error.h"
#include "formula/formula.h"
#include "signal/trace.h"
#include "stats/intervals.h"
#include "stats/lifting.h"
#include "stats/settings.h"

namespace korvel::stats {

/// The outcome of one sampling estimate.
struct SmcResult {
    double probability = 0.0;          ///< satisfactions / samples
    ConfidenceInterval interval;       ///< at the configured confidence
    std::uint64_t satisfactions = 0;   ///< samples whose robustness was at least 0
    std::uint64_t samples = 0;         ///< the configured sample count
    bool holds = false;                ///< probability against P's threshold by P's comparison

    /// "SmcResult(probability={}, holds={})".
    std::string repr() const;
};

/// Summary of per-sample robustness values.
struct RobustnessDistribution {
    std::uint64_t count = 0;
    double mean = 0.0;      ///< sum in sample order / count
    double variance = 0.0;  ///< population variance, summed in sample order
    double min = 0.0;       ///< NaN values skipped; +inf when all are NaN
    double max = 0.0;       ///< NaN values skipped; -inf when all are NaN

    double std_dev() const;
    /// "RobustnessDistribution(count={}, mean={}, std_dev={})".
    std::string repr() const;
};

/// The estimate with its robustness distribution (`check_distribution`).
struct SmcDistribution {
    SmcResult result;
    RobustnessDistribution distribution;
};

/// The estimate of `formula`'s operand; `formula`'s root must be P. Checks,
/// in order: NotProbabilistic, then the settings (`check_smc_config`), then
/// EmptyTrace; then lifting and evaluation errors of the samples.
Result<SmcResult> monte_carlo_check(const formula::Formula& formula, const signal::Trace& trace,
                                    const LiftingRegistry& registry, const SmcConfig& config);

/// `monte_carlo_check` with the interval replaced by the Clopper-Pearson
/// interval at the configured confidence, whatever the configured method.
Result<SmcResult> check_conservative(const formula::Formula& formula, const signal::Trace& trace,
                                     const LiftingRegistry& registry, const SmcConfig& config);

/// The estimate from every sample's robustness, always on the CPU, with the
/// summary of those values. The checks are those of `monte_carlo_check`.
/// Throws std::bad_alloc when one value per sample cannot be held.
Result<SmcDistribution> check_distribution(const formula::Formula& formula, const signal::Trace& trace,
                                           const LiftingRegistry& registry, const SmcConfig& config);

/// The number of samples 0 ... config.samples - 1 of `inner` (the operand of
/// P, not P itself) with robustness at least 0, counted on the worker pool.
/// On failure, the error of the lowest-indexed failing sample (a failure
/// stops the samples above it, never those below); no partial count.
Result<std::uint64_t> cpu_count_satisfying(const formula::Formula& inner, const signal::Trace& trace,
                                           const LiftingRegistry& registry, const SmcConfig& config);

/// The robustness of every sample of `inner`, in sample order, computed on
/// the worker pool; failures as for `cpu_count_satisfying`. Throws
/// std::bad_alloc when one value per sample cannot be held.
Result<std::vector<double>> cpu_robustness_samples(const formula::Formula& inner,
                                                   const signal::Trace& trace,
                                                   const LiftingRegistry& registry,
                                                   const SmcConfig& config);

/// count, mean, variance, min and max of `values` (all 0 for none).
RobustnessDistribution summarize_robustness(std::span<const double> values);

}  // namespace korvel::stats
