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
/// approximate for some parameters:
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
///   A trial succeeds when the 32-bit uniform is below p read in 32 bits;
///   that uniform takes steps of 2^-32 near 0 and 2^-24 near 1 and is
///   exactly 1.0 with probability 2^-25, so a trial's probability is off by
///   up to those steps: for p = 1 every trial fails with probability 2^-25,
///   and p = 1 - 1e-9 reads as 1. A p other than 0 below 2^-22, or one
///   with 1 - p below 2^-14 (1 itself included), where that error exceeds
///   2^-10 of the smaller of p and 1 - p, is declined; p = 0 draws exactly.
///   How many trials a whole run may count is kBinomialRunTrials' business.
/// - Log-normal: exp(mu + sigma N) leaves the 32-bit range beyond 88 and
///   underflows below -87 while the CPU's draws stay finite and positive;
///   a model with |mu| + 7 sigma above 87 is declined. Its exponent must
///   resolve its spread as any draw must its own: the 32-bit exponent may
///   miss by a step of up to 2^-23 |x| for mu's conversion and for the sum,
///   x = mu + sigma N, and exp by WGSL's 3 + 2 |x| steps, 2^-23 (3 + 4 |x|)
///   in all with |x| up to |mu| + 7 sigma, which must be at most 2^-12 of
///   sigma. Measured on lavapipe against the same normal draws exponentiated
///   exactly, the draws of mu = 80 differ at their median for 3.1e-3 of the
///   samples at sigma = 4.9e-4, halving with each doubling of sigma (1.3e-5
///   at 0.125): half a 32-bit step of the exponent, 2^-17 at 80, over sigma.
/// - Gamma, Beta and StudentT: sample_gamma draws a shape s below 1 as a
///   gamma of shape s + 1 times U^(1/s), below the smallest normal 32-bit
///   float with probability exp(-87.3 s) (a Beta of two such draws falls to
///   0.5); a shape below 0.0953, where this passes 2^-12, is declined. Its
///   acceptance test multiplies the device's log near 1 (WGSL: within
///   2^-21) by the shape, which moves the law by more than 2^-12 past a
///   shape of 2048 (a StudentT df of 4096). A StudentT divides by the root
///   of such a draw, and where a device flushes it to 0 the kernel's floor
///   of 1e-38 moves the t draw from near 10^19 to 10^38. Since the 32-bit
///   uniform is at least 2^-32, its boost U^(2/df) is at least 2^(-64/df),
///   and a flush needs the uniform at one of its smallest values as well as
///   a small gamma: below a df of 0.61 this happens with a probability above
///   2^-60 (at 0.96, 2^-121), which a run of the most samples the device
///   takes could meet.
/// The splitter has no CPU count to fall back to and keeps these samplers.
std::optional<std::string> inexact_device_sampler(const stats::NoiseModel& model);

/// The most binomial trials a sampling run may count on the device: each
/// sample's trials (every binomial variable's n, at every time the kernel
/// draws it) times the samples.
///
/// A binomial draw counts the uniforms below p among `n` consecutive
/// outputs of one xorshift32 stream, so its law is that of the sums of n
/// consecutive outputs along the generator's one cycle of 2^32 - 1 states,
/// not the binomial's: for binomial(262144, 0.5), P(x < 130234.5) is
/// 2.6e-4 against 5.35e-4; for n = 64 the tails near 1e-4 are 1% off.
/// Counted exactly over the whole cycle for n from 8 to 671 (the most one
/// draw may count within this limit, at the 10^5 samples a device run takes
/// at least) and 14 values of p from 1e-6 to 0.9999, every tail probability
/// q down to 1e-7 is within 2.8e-5 sqrt(n) sqrt(q (1 - q)) of the
/// binomial's, at most 0.87 of that (two adjacent draws of n, jointly,
/// within that for 2n). It does not hold for every larger n: at n = 65536
/// a tail at p = 1e-6 is off by 1.45 times the envelope. A count of N samples is then
/// off by at most 2.8e-5 sqrt(n N) of its standard error, 0.23 of it at
/// 2^26 trials: less than the uncertain-verdict allowance lets a count
/// move, a quarter of a standard error at the least (sampling_kernel.h).
inline constexpr double kBinomialRunTrials = 0x1p26;

/// The trials one draw of `model` counts on the device: a binomial's n (0
/// for p = 0, whose draws are 0 whatever the uniforms), 0 for the other
/// families.
std::uint64_t binomial_trials(const stats::NoiseModel& model);

}  // namespace korvel::gpu
