// The one door from the sampling estimate to the GPU. The GPU library links
// this one, so the estimate cannot call it directly: the GPU library installs
// its entry points here instead, and the estimate reaches them through this
// header only.
//
// Installing a backend: the GPU library calls `install_gpu_backend` once,
// from the Python module's initialisation (and from its own tests), before
// anything asks for the GPU:
//   korvel::stats::install_gpu_backend({&probe_device, &monte_carlo_count});
// Nothing is installed by static initialisation. Without a backend the probe
// reports no device, so every estimate counts on the CPU, without a message.
//
// The availability flag is settled once per process, by the first reader
// (`gpu_available`), and never recomputed: install the backend before the
// first reader, or the flag stays false for the life of the process.
#pragma once

#include <cstdint>
#include <optional>

#include "formula/formula.h"
#include "signal/trace.h"
#include "stats/lifting.h"

namespace korvel::stats {

/// The entry points a GPU library provides. Either pointer may be null, which
/// means "no device" and "declined" respectively.
struct GpuBackend {
    /// Whether a compatible device can be obtained right now. Called at most
    /// once per process, through `gpu_available`. Must not throw.
    bool (*probe_device)() = nullptr;
    /// The number of samples 0 ... samples - 1 of `inner` (the operand of P)
    /// over lifted realizations of `trace` whose robustness at the first
    /// sample is at least 0, or nothing when the attempt declines for any
    /// reason (a formula, noise model or size it cannot handle, a device or
    /// read-back failure). Runs on the calling thread.
    std::optional<std::uint64_t> (*monte_carlo_count)(const formula::Formula& inner,
                                                      const signal::Trace& trace,
                                                      const LiftingRegistry& registry,
                                                      std::uint64_t samples, std::uint64_t seed) = nullptr;
};

/// Installs `backend`, replacing any earlier one. Thread-safe; it does not
/// unsettle an availability flag that was read already.
void install_gpu_backend(const GpuBackend& backend);

/// The probe behind the availability flag: the installed backend's
/// `probe_device`, false without one. Call it only through `gpu_available`.
bool probe_gpu_device();

/// The process-wide availability flag: settled by `probe_gpu_device` on the
/// first call (concurrent first callers wait for that one probe), then the
/// stored value. The sampling estimate reads it only for runs of at least
/// `kGpuMinSamples` samples.
bool gpu_available();

/// Runs of fewer samples never probe the device nor run on it.
inline constexpr std::uint64_t kGpuMinSamples = 100000;

/// The installed backend's count, or nothing when no backend is installed, the
/// attempt declines or throws, or the count exceeds `samples`. Does not read
/// the availability flag.
std::optional<std::uint64_t> gpu_monte_carlo_count(const formula::Formula& inner,
                                                   const signal::Trace& trace,
                                                   const LiftingRegistry& registry,
                                                   std::uint64_t samples, std::uint64_t seed);

}  // namespace korvel::stats
