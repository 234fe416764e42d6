// The form in which a noise model reaches a kernel: a family code and up to
// four parameters (GpuNoiseSlot, eight floats per source in `noise_params`),
// and the converter noise_model_to_gpu_slot.
#pragma once

#include <array>
#include <cstdint>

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

}  // namespace korvel::gpu
