// The fixed WGSL texts pasted into every generated kernel: the sampling
// estimate's Params header with its bindings, the counter-based generator
// (mul_hi, Philox2x32-10, xorshift32, rand_f32, rand_f32_mixed,
// rand_normal) with the gamma sampler, the noise sampler draw_residual, the guards of the
// 32-bit evaluation, and the counting reduction reduce_count_kernel.
//
// The device's numeric contract: every number that a kernel's WGSL and the
// C++ mirroring it (the rounding rules, the lowering, the tally of the
// counts) must read alike is one constant here. The block of WGSL that reads
// it declares it once, as the line "const {name} = {value};", and the texts
// and the mirrors name it; nothing writes the number again.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace korvel::gpu {

/// The fixed key mask rng_from_counter XORs into the seed, in every kernel.
inline constexpr std::uint32_t kPhiloxKeyMask = 0x6A09E667u;

/// The block of WGSL that declares a number of the contract.
enum class DeviceBlock : std::uint8_t {
    SampleGuards,    ///< wgsl_sample_guards
    RoundingBounds,  ///< wgsl_rounding_bounds
};

/// A number of the contract, which kernels read as f32: `value` is written
/// into the const line in the library's number form, and WGSL rounds it to
/// f32 as f32() does.
struct DeviceNumber {
    std::string_view name;  ///< its name in WGSL
    double value;
    DeviceBlock block;  ///< the block that declares it

    constexpr float f32() const { return static_cast<float>(value); }
};

/// A count of the contract, which kernels read as u32.
struct DeviceCount {
    std::string_view name;  ///< its name in WGSL
    std::uint32_t value;
};

// Declared with the guards (wgsl_sample_guards), read by the guards, the
// rounding bounds and the lowering's texts:
/// A divisor below this in magnitude meets divisor_vanishes.
inline constexpr DeviceNumber kDivisorFloor{"divisor_floor", 1e-9, DeviceBlock::SampleGuards};
/// What ln and log read of an argument below the smallest normal float.
inline constexpr DeviceNumber kLogFloor{"log_floor", 1e-38, DeviceBlock::SampleGuards};
/// The smallest and largest normal 32-bit floats (2^-126 and 2^128 -
/// 2^104); a device may flush smaller values to 0.
inline constexpr DeviceNumber kSmallestNormal{"smallest_normal", 1.17549435e-38, DeviceBlock::SampleGuards};
inline constexpr DeviceNumber kLargestNormal{"largest_normal", 3.4028234e38, DeviceBlock::SampleGuards};
/// exp_argument clamps its argument to [-exp_limit, exp_limit].
inline constexpr DeviceNumber kExpLimit{"exp_limit", 87.0, DeviceBlock::SampleGuards};
/// log divides ln by it.
inline constexpr DeviceNumber kLn10{"ln_10", 2.302585093, DeviceBlock::SampleGuards};
/// Until and since widen their windows by it (the CPU's tolerance of
/// window edges, read in 32 bits).
inline constexpr DeviceNumber kWindowTolerance{"window_tolerance", 1e-9, DeviceBlock::SampleGuards};

// Declared with the rounding bounds (wgsl_rounding_bounds):
/// 2^-23: a step of a value is at most this share of it.
inline constexpr DeviceNumber kWholeStep{"whole_step", 1.1920929e-7, DeviceBlock::RoundingBounds};
/// 2^-125: the least bound of an inexact value, more than a flush moves it.
inline constexpr DeviceNumber kFlushAllowance{"flush_allowance", 2.3509887e-38, DeviceBlock::RoundingBounds};
/// 2^-20: the absolute accuracy the bounds take for sin and cos, times 1 + |x|.
inline constexpr DeviceNumber kTrigBoundAccuracy{"trig_accuracy", 9.5367432e-7, DeviceBlock::RoundingBounds};
/// check_verdict widens each bound, computed in 32 bits, by this factor
/// (1 + 2^-15).
inline constexpr DeviceNumber kVerdictMargin{"verdict_margin", 1.0000305, DeviceBlock::RoundingBounds};

// Declared with the counting reduction (wgsl_reduce_count_kernel), read by
// it and by the tally of its counts (tally_workgroups in sampling_kernel.h):
/// Samples per workgroup of the sampling kernels.
inline constexpr DeviceCount kWorkgroupSamples{"workgroup_samples", 256};
/// A workgroup's count adds this per sample whose verdict rounding may
/// have turned (with 1 more when its device verdict holds), and kGuardedWeight
/// per sample a guard met; 1 per other satisfying sample.
inline constexpr DeviceCount kUncertainWeight{"uncertain_weight", 512};
inline constexpr DeviceCount kGuardedWeight{"guarded_weight", 262144};
static_assert(kWorkgroupSamples.value < kUncertainWeight.value &&
                  kWorkgroupSamples.value * (kUncertainWeight.value + 1) < kGuardedWeight.value &&
                  kGuardedWeight.value <= (1u << 24),
              "a workgroup's satisfying, uncertain and guarded samples are told apart, and the count it writes, "
              "below kGuardedWeight, is exact in f32");

/// Every number and count of the contract; each block declares the numbers
/// that name it, in this order.
inline constexpr std::array<DeviceNumber, 11> kDeviceNumbers{
    kDivisorFloor, kLogFloor, kSmallestNormal, kLargestNormal, kExpLimit, kLn10, kWindowTolerance,
    kWholeStep, kFlushAllowance, kTrigBoundAccuracy, kVerdictMargin};
inline constexpr std::array<DeviceCount, 3> kDeviceCounts{kWorkgroupSamples, kUncertainWeight, kGuardedWeight};

/// "const {name} = {value};" and a newline: the value in the library's
/// number form ("1e-9", "87.0"), a count with the suffix u.
std::string wgsl_const_line(const DeviceNumber& number);
std::string wgsl_const_line(const DeviceCount& count);

/// `struct Params` (n_samples, seed, threshold, tile_index; 16 bytes) and
/// the declarations of bindings 0 to 4 of the sampling-estimate kernels:
/// params, results, reduction_buffer, base_state, noise_params.
std::string_view wgsl_params_header();

/// mul_hi, philox2x32_round, philox2x32, rng_from_counter, init_rng,
/// init_rng_tiled, xorshift32, rand_f32, rand_f32_mixed (rand_f32 of the
/// output passed through MurmurHash3's 32-bit finaliser), rand_normal and
/// sample_gamma.
/// Needs nothing declared before it.
std::string_view wgsl_rng_library();

/// draw_residual(slot, rng): one draw of the noise slot `slot` of the
/// global `noise_params`. Needs the generator library and a declaration of
/// `noise_params` (an array of f32). Written once from the GPU noise table
/// (draw_residual_source in noise_slot.h).
std::string_view wgsl_draw_residual();

/// The guards every kernel that lowers formulas or model expressions holds,
/// after the const lines of the contract's numbers that they and the
/// lowering's texts read (divisor_floor to window_tolerance above): the
/// private flag guard_fired, divisor_vanishes(divisor) (|divisor| <
/// divisor_floor), sqrt_argument(x) (x < 0), log_argument(x) (x below the
/// smallest normal float), exp_argument(x) (|x| > exp_limit), power(a, b)
/// (a power the device does not evaluate as the CPU does), each setting the
/// flag when it fires, the private flag verdict_uncertain, and
/// sample_result(robustness), the bits a sampling kernel writes for its
/// sample: the quiet NaN 0x7fc00000 when a guard fired, 0x7fc00001 or
/// 0x7fc00002 when the verdict is uncertain and the robustness does or does
/// not reach 0, -inf for a NaN robustness, else the robustness. Needs nothing declared before it.
std::string_view wgsl_sample_guards();

/// The bounds on 32-bit rounding error the sampling kernels carry beside
/// each value of a predicate (bound_load, bound_sum, ... one per operation)
/// and check_verdict(r, e), which marks the sample in the private flag
/// verdict_uncertain (declared with the guards) when r's sign is not sure;
/// after the const lines of whole_step to verdict_margin. Needs the guards.
std::string_view wgsl_rounding_bounds();

/// The entry point reduce_count_kernel and its workgroup array
/// shared_count, after the const lines of the counts above. Needs the
/// Params header. A workgroup writes minus the number of its guarded
/// samples when it holds any; else kUncertainWeight times the number of
/// samples whose verdict is uncertain plus the number whose result reaches
/// the threshold (uncertain ones by their device verdict).
std::string_view wgsl_reduce_count_kernel();

}  // namespace korvel::gpu
