// The form in which a noise model reaches a kernel: a family code and up to
// four parameters (GpuNoiseSlot, eight floats per source in `noise_params`),
// and the converter noise_model_to_gpu_slot.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "gpu/gpu_error.h"
#include "stats/noise.h"

namespace korvel::gpu {

/// Floats per noise source in a kernel's `noise_params` array.
inline constexpr std::uint32_t kNoiseSlotFloats = 8;

/// One noise source as a kernel reads it: [0] family code (0 = no noise),
/// [1] interaction (1 multiplies the draw in, 0 adds it), [2..5] the
/// family's parameters, [6], [7] zero.
using GpuNoiseSlot = std::array<float, kNoiseSlotFloats>;

/// A family code and its parameters in 64 bits, unused ones 0.
struct GpuNoiseCode {
    std::uint32_t code;
    std::array<double, 4> params;
};

/// The kernel code of `model`; Bootstrap and Mixture have no GPU sampler
/// (GpuError::UnsupportedNoise "bootstrap" / "mixture").
GpuResult<GpuNoiseCode> noise_model_to_gpu_slot(const stats::NoiseModel& model);

/// The slot of a converted model: parameters cut to 32 bits, the
/// interaction flag placed (1 multiplicative, 0 additive).
GpuNoiseSlot gpu_noise_slot(const GpuNoiseCode& code, bool multiplicative);

/// Why draw_residual would not draw `slot` from its model, or nothing when
/// it does. The sampling estimate declines such a slot, so its count is the
/// CPU pool's; declining is always safe, since the CPU answer is the one a
/// device count stands in for. Three samplers of the kernel are approximate
/// or unbounded in cost for some parameters:
/// - Poisson: a mean of 30 or more (as the kernel reads it, in 32 bits)
///   takes the rounded normal max(round(p0 + sqrt(p0) N), 0), whose
///   probabilities are off by several standard errors at 10^5 samples (for
///   a mean of 30, P(x > 30.5) is 0.4663 against 0.4517). Below 30 the
///   product of uniforms is the exact method.
/// - Truncated normal: up to 256 normal draws, then the clamped mean. With
///   a window that holds the share m of the normal's mass, all 256 miss
///   with probability (1 - m)^256, and the accepted draws carry the error
///   of the 32-bit normal draws magnified by 1/m. For m >= 1/8 the miss has
///   probability below 1.4e-15 and the magnification is at most 8, so the
///   draws follow the truncated distribution; a window with less mass (one
///   in a tail, for (0, 1, 3, 4) the share is 0.0013) is declined.
/// - Binomial: the kernel counts n uniform draws, n read in 32 bits, so
///   past 2^24 trials n is rounded and past 2^32 the count saturates, and
///   the cost grows with n. Above 2^18 trials, where the CPU draws from an
///   exact sampler whose cost does not grow with n, the estimate declines.
/// The splitter has no CPU count to fall back to and keeps these samplers.
std::optional<std::string> inexact_device_sampler(const GpuNoiseSlot& slot);

}  // namespace korvel::gpu
