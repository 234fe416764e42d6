// The GPU noise table: one row per noise family, generated from the one
// family list (KORVEL_NOISE_FAMILIES in stats/noise.h), with the family's
// kernel code, the statements of draw_residual that draw it, the bound of
// its draws, how its draws spread, and the rule under which the sampling
// estimate declines it. A family added to the list has no row until it has
// a `GpuSampler` specialisation (noise_slot.cpp), so the build fails
// instead of the kernels drawing it from another family's branch.
//
// A model reaches a kernel as a GpuNoiseSlot: a family code and up to four
// parameters (eight floats per source in `noise_params`), through
// noise_model_to_gpu_slot.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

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

/// One family's row of the table.
struct GpuNoiseRow {
    stats::NoiseFamily family;
    std::uint32_t code;        ///< the kernel's family code; 0: no GPU sampler
    std::string_view word;     ///< the family word of UnsupportedNoise when code is 0
    std::string_view drawing;  ///< draw_residual's statements for the code (p0, p1, b and rng in scope)
};

/// The rows, in family order.
std::span<const GpuNoiseRow> gpu_noise_table();

/// The kernel code of `model`; Bootstrap and Mixture have no GPU sampler
/// (GpuError::UnsupportedNoise "bootstrap" / "mixture").
GpuResult<GpuNoiseCode> noise_model_to_gpu_slot(const stats::NoiseModel& model);

/// The slot of a converted model: parameters cut to 32 bits, the
/// interaction flag placed (1 multiplicative, 0 additive).
GpuNoiseSlot gpu_noise_slot(const GpuNoiseCode& code, bool multiplicative);

/// The body of WGSL's draw_residual(slot, rng), written from the table: the
/// family code is tested against 1.5, 2.5, ... in code order, the last code
/// taking what is left.
std::string draw_residual_source();

/// A bound on |draw| that holds for the CPU's draws and the kernel's
/// (the kernel's normals stay within about 7 units, its exponentials within
/// 88), infinite for the heavy-tailed families.
double gpu_draw_bound(const stats::NoiseModel& model);

/// How a family's draws spread, as the rounding rules read it.
struct DrawSpread {
    enum class Kind : std::uint8_t {
        Atoms,   ///< exact values (Dirac, Poisson, Binomial, a zero-width Gaussian or Uniform)
        Spread,  ///< a density of about 1 / scale around location at most
        Piled,   ///< draws that pile up on one value (Beta at 1 when beta < 1), or no scale
    };
    Kind kind = Kind::Piled;
    double scale = 0.0;     ///< Spread: the standard deviation, or the scale of Cauchy and StudentT
    double location = 0.0;  ///< Spread: the mean, or the location of Cauchy and StudentT
};
DrawSpread draw_spread(const stats::NoiseModel& model);

/// The share of a draw's scale that one 32-bit step of its values may take
/// (2^-11: at least 2^12 steps to a scale), above which the law of its 32-bit
/// values is another than the CPU's by more than about 2^-12.
inline constexpr double kResolution = 0x1p-11;

/// Why draw_residual would not draw `model` from its law, or nothing when
/// it does. The sampling estimate declines such a model, so its count is the
/// CPU pool's; declining is always safe, since the CPU answer is the one a
/// device count stands in for. The samplers of the kernel that are
/// approximate for some parameters (bench/README.md, "Device draws", holds
/// the measurements behind each limit):
/// - Poisson: a mean of 30 or more (read in 32 bits) takes the rounded
///   normal max(round(p0 + sqrt(p0) N), 0), whose probabilities are off by
///   several standard errors at 10^5 samples; below 30 the product of
///   uniforms is the exact method.
/// - Truncated normal: a window holding less than 1/8 of the normal's mass,
///   where all 256 tries may miss and the accepted draws carry the 32-bit
///   normal's error magnified by the inverse of that mass.
/// - Binomial: more than 2^18 trials, which the kernel counts one uniform
///   each from n read in 32 bits while the CPU's sampler does not grow with
///   n; a p other than 0 below 2^-22, or with 1 - p below 2^-14 (1 itself
///   included), where the 32-bit uniform's steps (2^-32 near 0, 2^-24 near
///   1, exactly 1.0 with probability 2^-25) pass 2^-10 of the smaller of p
///   and 1 - p. How many trials a whole run may count is
///   kBinomialRunTrials' business.
/// - Log-normal: |mu| + 7 sigma above 87, where exp(mu + sigma N) leaves the
///   32-bit range; or an exponent whose 32-bit rounding (a step of up to
///   2^-23 |x| for mu's conversion and for the sum) and exp's 3 + 2 |x|
///   steps, 2^-23 (3 + 4 |x|) with |x| up to |mu| + 7 sigma, pass 2^-12 of
///   sigma: it would not resolve its spread, as any draw must.
/// - Gamma, Beta and StudentT: a shape below 0.0953, whose draws (a gamma of
///   shape s + 1 times U^(1/s)) fall below the smallest normal 32-bit float
///   more than 2^-12 of the time; a shape above 2048 (a StudentT df above
///   4096), where the device's log near 1 in the acceptance test moves the
///   law by more than 2^-12; a StudentT df below 0.61, where a gamma draw a
///   device flushes to 0 meets the kernel's floor of 1e-38 with a
///   probability above 2^-60 and moves the t draw from near 10^19 to 10^38.
/// The splitter has no CPU count to fall back to and keeps these samplers.
std::optional<std::string> inexact_device_sampler(const stats::NoiseModel& model);

/// The most binomial trials a sampling run may count on the device: each
/// sample's trials (every binomial variable's n, at every time the kernel
/// draws it) times the samples. A draw counts the uniforms below p among n
/// consecutive outputs of one xorshift32 stream, whose sums along the
/// generator's one cycle are not binomial; within this many trials a count
/// moves by at most 0.23 of its standard error, less than the
/// uncertain-verdict allowance lets a count move (sampling_kernel.h). The
/// whole-cycle counts that bound it are in bench/README.md.
inline constexpr double kBinomialRunTrials = 0x1p26;

/// The trials one draw of `model` counts on the device: a binomial's n (0
/// for p = 0, whose draws are 0 whatever the uniforms), 0 for the other
/// families.
std::uint64_t binomial_trials(const stats::NoiseModel& model);

}  // namespace korvel::gpu
