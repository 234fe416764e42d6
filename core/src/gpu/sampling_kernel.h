// The generated parts of the sampling estimate's kernels: the formula
// fragment (`evaluate_formula` or `evaluate_temporal`), the simulation entry
// point that lifts the recorded values with noise and scores one sample per
// invocation, and the arithmetic of tiles.
//
// A temporal sample keeps its lifted trace and every node array in
// invocation-private memory, so the temporal kernel is held to at most 512
// times, V*T <= 8192 and nodes*T <= 8192 floats.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "error.h"
#include "formula/formula.h"
#include "gpu/wgsl_library.h"
#include "gpu/wgsl_lowering.h"

namespace korvel::gpu {

/// Samples per tile: 65,535 workgroups of 256 invocations.
inline constexpr std::uint64_t kTileSamples = std::uint64_t{65535} * kWorkgroupSamples.value;
/// The most samples one estimate runs on the GPU: 4,294,967,295 tiles.
inline constexpr std::uint64_t kMaxGpuSamples = kTileSamples * 4294967295u;
/// Limits of the temporal kernel.
inline constexpr std::uint64_t kMaxTemporalTimes = 512;
inline constexpr std::uint64_t kMaxTemporalCells = 8192;

/// "fn evaluate_formula(state: array<f32, {V}>) -> f32 {" with the lines of
/// `formula` (no temporal operator) reading "state[{k}u]", returning its value.
/// With `loads` (one per variable, see ErrorTracking in wgsl_lowering.h)
/// the lines carry rounding bounds and each comparison checks its verdict;
/// without, they do not.
Result<std::string> atemporal_fragment(const formula::Formula& formula, std::span<const std::string> names,
                                       std::span<const LoadRounding> loads = {});

/// The node functions of `formula` over T = `times` samples followed by
/// `evaluate_temporal(trace, times)`, which returns the root's value at the
/// first sample; and the number of nodes. Refuses (TranspileFailed) a
/// lowering whose nodes*T exceeds kMaxTemporalCells. `loads` as for
/// atemporal_fragment.
struct TemporalFragment {
    std::string text;
    std::uint64_t nodes = 0;
};
Result<TemporalFragment> temporal_fragment(const formula::Formula& formula, std::span<const std::string> names,
                                           std::uint64_t times, std::span<const LoadRounding> loads = {});

/// The opening of the entry point `simulation_kernel`, one sample per
/// invocation: up to and including the seeding of `rng` for the sample
/// whose index is named `index` (a WGSL name: "i", "t"). The body that
/// follows closes the function.
std::string simulation_kernel_head(std::string_view index);
/// The entry point `simulation_kernel` of the atemporal kernel over V
/// variables. Both kernels write each sample's value through sample_result
/// of the guards (wgsl_library.h).
std::string atemporal_simulation_kernel(std::uint64_t variables);
/// The entry point `simulation_kernel` of the temporal kernel over T times and V variables.
std::string temporal_simulation_kernel(std::uint64_t times, std::uint64_t variables);

/// One tile of a run: its index and its number of samples.
struct Tile {
    std::uint32_t index;
    std::uint32_t samples;
};
/// The number of tiles of a run of `samples` (at most kMaxGpuSamples).
std::uint64_t tile_count(std::uint64_t samples);
/// Tile `index` of a run of `samples`: full tiles, then the rest.
Tile tile_at(std::uint64_t samples, std::uint64_t index);
/// Workgroups of a tile: ceil(samples / kWorkgroupSamples).
std::uint32_t tile_workgroups(std::uint32_t samples);

/// What the workgroups of a tile counted.
struct TileCount {
    std::uint64_t satisfying = 0;  ///< samples whose robustness reaches the threshold
    std::uint64_t uncertain = 0;   ///< samples whose verdict 32-bit rounding may have changed
    std::uint64_t guarded = 0;     ///< samples a guard of the 32-bit evaluation met
};

/// The tally of per-workgroup counts read back as floats
/// (reduce_count_kernel): a negative count is minus the workgroup's guarded
/// samples, any other kUncertainWeight times its uncertain samples plus its
/// satisfying ones; NaN, and counts past what a workgroup of
/// kWorkgroupSamples can write, count nothing.
TileCount tally_workgroups(std::span<const float> counts);

/// Samples per sample of uncertain verdict a count may hold at most: 2^-12
/// of them, the share the resolution rule allows draws.
inline constexpr std::uint64_t kUncertainShare = 4096;

/// The most samples of uncertain verdict a count of `samples` with
/// `satisfying` ones may hold and still stand for a count of the CPU's law:
/// each may count otherwise than on the CPU, so together they move the
/// count by at most themselves, which must stay within the square root of
/// the rarer verdict's count over 4 (at most 0.36 of the count's standard
/// error) and within samples / kUncertainShare.
std::uint64_t uncertain_allowance(std::uint64_t satisfying, std::uint64_t samples);

}  // namespace korvel::gpu
