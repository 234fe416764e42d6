// GPU multilevel splitting: the probability that a trajectory of a
// declarative stochastic model violates a safety requirement
// P ~ p (always[0, b] psi), psi free of temporal operators, estimated by
// fixed-effort splitting on a device of the call's own. Each particle is a
// simulated window of Q states; its score is the largest -psi along it. At
// every level the better-scoring half survives and the rest restart from a
// random survivor where it first reached the level.
//
// There is no CPU fall-back: every failure is returned. The checks run in a
// fixed order, so the formula's shape is reported before the particle count
// and both before any device is requested:
//   NotProbabilistic; the always shape, its lower bound, an atemporal psi
//   (TranspileFailed); at least 16 particles (InvalidConfig "gpu
//   splitting"); noise sources with a GPU sampler (GpuFailed); the lowering
//   and the validation of the kernels; then "no compatible GPU adapter for
//   the splitting path", the device, the pipelines, the 32-bit index space
//   and the workgroup count (GpuFailed).
//
// The window length counts states 0 .. Q-1 at times k*dt with Q the first j
// whose sum of j copies of dt exceeds b (no tolerance); the kernels compute
// in 32 bits with their own generator, so the estimate is not the CPU
// splitter's.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "error.h"
#include "formula/formula.h"
#include "stats/settings.h"
#include "stats/sim_model.h"

namespace korvel::gpu {

struct GpuSplittingEstimate {
    double violation_probability = 0.0;
    std::uint64_t particles = 0;  ///< P
    std::uint32_t levels = 0;     ///< resampling rounds run, at most 64

    /// "GpuSplittingEstimate(violation_probability=0.001, particles=4096, levels=9)".
    std::string repr() const;
};

/// The validated kernels of one run and what the host needs to run them.
struct SplittingRun {
    std::string source;
    std::uint64_t particles = 0;     ///< P
    std::uint64_t window = 0;        ///< Q
    std::uint64_t variables = 0;     ///< D
    std::vector<float> noise_params; ///< one GpuNoiseSlot per noise source (one empty slot without any)
    float margin = 0.0f;
    std::uint32_t seed32 = 0;
};

/// The checks and the kernel source before any device work, in their order.
Result<SplittingRun> prepare_gpu_splitting(const formula::Formula& formula, const stats::SimModel& model,
                                           const stats::RareEventConfig& config);

/// The whole estimate (`Formula.check_rare_event_gpu`).
Result<GpuSplittingEstimate> check_rare_event_gpu(const formula::Formula& formula, const stats::SimModel& model,
                                                  const stats::RareEventConfig& config);

}  // namespace korvel::gpu
