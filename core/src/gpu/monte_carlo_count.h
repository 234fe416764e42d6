// The GPU sampling estimate: the satisfying samples of P's operand over
// lifted realizations of a trace, counted by one generated kernel run in
// tiles. The attempt is all or nothing: whenever it cannot take the
// formula, the noise, the trace or the sizes, or the device fails, it
// declines, and the estimate counts on the CPU pool without a message.
//
// The kernel computes in 32-bit floats with its own generator, so its count
// is not the CPU's; the GPU-specific behaviours are those of the lowering
// (wgsl_lowering.h) and of the noise sampler (wgsl_library.h), and windows
// compare 32-bit times without tolerance.
//
// A count is returned only where it estimates what the CPU answers; where
// it would not, the attempt declines, which is always safe since the CPU
// pool then gives its own answer (an error included):
// - a noise model the kernel draws only approximately (a Poisson mean of 30
//   or more, a truncated-normal window with less than 1/8 of the normal's
//   mass, a binomial of more than 2^18 trials or with p within the 32-bit
//   uniform's resolution of 0 or 1, a log-normal that may leave the 32-bit
//   range or whose 32-bit exponent does not resolve its spread, a gamma or
//   beta shape above 2048, a Student t df below 0.61 or above 4096;
//   inexact_device_sampler in noise_slot.h), and a run whose binomial
//   draws count more than 2^26 trials over all its samples, past which the
//   sums of the generator's consecutive uniforms follow a law a count can
//   tell from the binomial's (kBinomialRunTrials in noise_slot.h);
// - a formula and models under which 32-bit rounding could change verdicts
//   (noise narrower than 2^12 32-bit steps of its value, divisors and
//   arguments of sqrt, ln, log and powers whose sign or zero rounding may
//   change; rounding_rule.h);
// - a run in which a guard of the 32-bit evaluation met some sample
//   (gpu_err::GuardFired): a divisor within 1e-9 of zero (the CPU raises
//   for an exact zero, and no 32-bit quotient agrees with its quotient by a
//   near-zero divisor), a root or logarithm outside its domain, an
//   exponential outside [-87, 87], a power the device evaluates otherwise
//   (wgsl_library.h);
// - a run with more samples of a verdict 32-bit rounding may have changed
//   than uncertain_allowance (sampling_kernel.h) lets a count hold
//   (gpu_err::UncertainVerdicts): the kernel carries beside each value of a
//   predicate a bound on its rounding error, from the recorded values, the
//   literals and each operation, and marks a sample where some
//   comparison's robustness lies within its bound of 0. Each such sample
//   may count otherwise than on the CPU, so the count is one of the CPU's
//   law within them: at most the square root of the rarer verdict's count
//   over 4 (at most 0.36 of its standard error), and at most 2^-12 of the
//   samples (the share the resolution rule allows draws). Past that (a
//   threshold at 1e8 + 0.5 met by noise of spread 1, 1 - cos(x) for a
//   small x, 9 ^ 0.5 <= 3, 3 * 0.1 <= 0.3 with a Poisson 3 of probability
//   1e-4) the estimate goes to the CPU.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "error.h"
#include "formula/formula.h"
#include "gpu/gpu_error.h"
#include "gpu/monte_carlo_context.h"
#include "gpu/sampling_kernel.h"
#include "signal/trace.h"
#include "stats/lifting.h"

namespace korvel::gpu {

/// A validated kernel for one formula and trace, and the data it reads.
struct SamplingKernel {
    std::string source;
    bool temporal = false;
    std::vector<float> base_state;    ///< V values, or V*T variable-major for a temporal kernel
    std::vector<float> noise_params;  ///< one GpuNoiseSlot per variable
    std::vector<float> times;         ///< the trace's times (temporal kernels only)
};

/// Everything of the attempt at a run of `samples` before any device work,
/// in its order: the formula's variables (none declines), the noise slots
/// (Bootstrap, Mixture and the approximately drawn models decline), the
/// binomial trials of the run (more than kBinomialRunTrials decline), the
/// limits of the temporal kernel, the lowering, validation of the fragment
/// and of the whole source, the recorded values and, for a temporal kernel,
/// the times (each exact in 32 bits), and last the rounding rules
/// (rounding_rule.h). A refusal is the error that would decline the attempt.
Result<SamplingKernel> prepare_sampling_kernel(const formula::Formula& inner, const signal::Trace& trace,
                                               const stats::LiftingRegistry& registry, std::uint64_t samples);

/// The kernel's count of samples whose robustness is at least 0, run on
/// `context` in tiles of kTileSamples. More than kMaxGpuSamples samples is
/// SampleLimit; a failed read-back is Readback; the first tile in which a
/// guard met some sample gives GuardFired with that tile's number of such
/// samples; more samples of uncertain verdict than uncertain_allowance, or
/// than 2^-12 of the samples after any tile, gives UncertainVerdicts.

GpuResult<std::uint64_t> gpu_count_satisfying(const GpuMonteCarloContext& context, const SamplingKernel& kernel,
                                              std::uint64_t samples, std::uint64_t seed);

/// The whole attempt: the count, or nothing when it declines. Installed
/// into the sampling estimate's seam by install_backend.
std::optional<std::uint64_t> gpu_monte_carlo_count(const formula::Formula& inner, const signal::Trace& trace,
                                                   const stats::LiftingRegistry& registry, std::uint64_t samples,
                                                   std::uint64_t seed);

namespace detail {

/// The value each sample of `tile` (at most kTileSamples) reports: its
/// robustness, NaN where a guard fired, -inf for a NaN robustness.
/// For tests.
GpuResult<std::vector<float>> gpu_sample_robustness(const GpuMonteCarloContext& context,
                                                    const SamplingKernel& kernel, Tile tile, std::uint64_t seed);

}  // namespace detail

}  // namespace korvel::gpu
