// The fixed WGSL texts pasted into every generated kernel: the sampling
// estimate's Params header with its bindings, the counter-based generator
// (mul_hi, Philox2x32-10, xorshift32, rand_f32, rand_normal) with the gamma
// sampler, the noise sampler draw_residual, the guards of the 32-bit
// evaluation, and the counting reduction reduce_count_kernel.
#pragma once

#include <cstdint>
#include <string_view>

namespace korvel::gpu {

/// The fixed key mask rng_from_counter XORs into the seed, in every kernel.
inline constexpr std::uint32_t kPhiloxKeyMask = 0x6A09E667u;

/// `struct Params` (n_samples, seed, threshold, tile_index; 16 bytes) and
/// the declarations of bindings 0 to 4 of the sampling-estimate kernels:
/// params, results, reduction_buffer, base_state, noise_params.
std::string_view wgsl_params_header();

/// mul_hi, philox2x32_round, philox2x32, rng_from_counter, init_rng,
/// init_rng_tiled, xorshift32, rand_f32, rand_normal and sample_gamma.
/// Needs nothing declared before it.
std::string_view wgsl_rng_library();

/// draw_residual(slot, rng): one draw of the noise slot `slot` of the
/// global `noise_params`. Needs the generator library and a declaration of
/// `noise_params` (an array of f32). Written once from the GPU noise table
/// (draw_residual_source in noise_slot.h).
std::string_view wgsl_draw_residual();

/// The guards every kernel that lowers formulas or model expressions holds:
/// the private flag guard_fired, divisor_vanishes(divisor) (|divisor| <
/// 1e-9), sqrt_argument(x) (x < 0), log_argument(x) (x below the smallest
/// normal float), exp_argument(x) (|x| > 87), power(a, b) (a power the
/// device does not evaluate as the CPU does), each setting the flag when
/// it fires, the private flag verdict_uncertain, and
/// sample_result(robustness), the bits a sampling kernel writes for its
/// sample: the quiet NaN 0x7fc00000 when a guard fired, 0x7fc00001 or
/// 0x7fc00002 when the verdict is uncertain and the robustness does or does
/// not reach 0, -inf for a NaN robustness, else the robustness. Needs nothing declared before it.
std::string_view wgsl_sample_guards();

/// The bounds on 32-bit rounding error the sampling kernels carry beside
/// each value of a predicate (bound_load, bound_sum, ... one per operation)
/// and check_verdict(r, e), which marks the sample in the private flag
/// verdict_uncertain (declared with the guards) when r's sign is not sure.
/// Needs the guards.
std::string_view wgsl_rounding_bounds();

/// The entry point reduce_count_kernel and its workgroup array
/// shared_count. Needs the Params header. A workgroup writes minus the number
/// of its guarded samples when it holds any; else 512 times the number of
/// samples whose verdict is uncertain plus the number whose result reaches
/// the threshold (uncertain ones by their device verdict).
std::string_view wgsl_reduce_count_kernel();

}  // namespace korvel::gpu
