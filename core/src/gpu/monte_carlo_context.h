// GpuMonteCarloContext, the device objects of one GPU sampling estimate
// (device and queue, the simulation and reduction pipelines, their shared
// bind group layout), and create_monte_carlo_context, which builds them from
// a validated kernel source.
#pragma once

#include <array>
#include <string_view>

#include "gpu/device.h"
#include "gpu/gpu_error.h"

namespace korvel::gpu {

/// Bindings of the sampling-estimate kernels: params (uniform), results and
/// reduction_buffer (read-write storage), base_state and noise_params
/// (read-only storage), and times_buf (read-only storage, temporal kernels).
inline constexpr std::array<wgpu::BufferBindingType, 6> kMonteCarloBindings = {
    wgpu::BufferBindingType::Uniform,         wgpu::BufferBindingType::Storage,
    wgpu::BufferBindingType::Storage,         wgpu::BufferBindingType::ReadOnlyStorage,
    wgpu::BufferBindingType::ReadOnlyStorage, wgpu::BufferBindingType::ReadOnlyStorage,
};

/// Owned by one estimate and released when it ends (every object of it,
/// whatever the order of release: the runtime counts references).
struct GpuMonteCarloContext {
    GpuDevice device;                 ///< the device and its queue
    OwnedComputePipeline simulation;  ///< "korvel simulation", entry simulation_kernel
    OwnedComputePipeline reduce;      ///< "korvel reduce count", entry reduce_count_kernel
    OwnedBindGroupLayout layout;      ///< "korvel count layout": bindings 0-4, and 5 with times
    bool has_times = false;
};

/// Requests a device "korvel gpu monte carlo" on the accepted default
/// adapter (none: NoAdapter; refused: DeviceRequest) and builds, inside one
/// validation error scope, the shader module "korvel count shader", the
/// layout, the pipeline layout "korvel count pipeline layout" and both
/// pipelines. A captured error is ShaderCompile with its text, everything
/// made so far released.
GpuResult<GpuMonteCarloContext> create_monte_carlo_context(std::string_view source, bool has_times);

}  // namespace korvel::gpu
