#include "stats/gpu_seam.h"

#include <atomic>

namespace korvel::stats {

namespace {

// Written by `install_gpu_backend` (any thread), read by the probe and the
// count; each pointer is read once per use, so a concurrent installation is
// seen whole or not at all per entry point.
std::atomic<bool (*)()> g_probe{nullptr};
std::atomic<decltype(GpuBackend::monte_carlo_count)> g_count{nullptr};

}  // namespace

void install_gpu_backend(const GpuBackend& backend) {
    g_probe.store(backend.probe_device, std::memory_order_release);
    g_count.store(backend.monte_carlo_count, std::memory_order_release);
}

bool probe_gpu_device() {
    auto* probe = g_probe.load(std::memory_order_acquire);
    if (probe == nullptr) return false;
    try {
        return probe();
    } catch (...) {
        return false;  // a probe that fails in any way found no usable device
    }
}

bool gpu_available() {
    // A function-local static is a once-only cell: one caller runs the
    // probe, concurrent first callers wait for it, later callers read it.
    static const bool available = probe_gpu_device();
    return available;
}

std::optional<std::uint64_t> gpu_monte_carlo_count(const formula::Formula& inner,
                                                   const signal::Trace& trace,
                                                   const LiftingRegistry& registry,
                                                   std::uint64_t samples, std::uint64_t seed) {
    auto* count = g_count.load(std::memory_order_acquire);
    if (count == nullptr) return std::nullopt;
    try {
        std::optional<std::uint64_t> n = count(inner, trace, registry, samples, seed);
        // A count beyond the samples drawn is no count of them.
        if (n && *n > samples) return std::nullopt;
        return n;
    } catch (...) {
        // Any failure of the attempt hands the count back to the CPU.
        return std::nullopt;
    }
}

}  // namespace korvel::stats
