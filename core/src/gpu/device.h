// Devices of the GPU paths: instances made with a logging callback and
// devices with logging, uncaptured-error and lost callbacks, so the runtime
// prints nothing; adapter acceptance (never Dawn's Null backend, never a CPU
// adapter unless the test-only switch allows it); blocking waits, error
// scopes, buffers checked against the device limits, submission and
// read-back. Also the probe behind the availability flag.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "error.h"
#include "gpu/gpu_error.h"
#include "gpu/runtime.h"
#include "gpu/webgpu.h"

namespace korvel::gpu {

namespace testing {
/// Test-only: lets adapter requests accept CPU adapters (software Vulkan
/// drivers such as Mesa's lavapipe), so the kernels can run on machines
/// without a GPU. The library never sets it; it must be set before the
/// availability flag is first read to change that flag.
void set_accept_cpu_adapters(bool accept);
/// A second source of the same switch, asked on every adapter request while
/// the flag above is off: a module whose switch lives elsewhere installs it
/// once (nullptr removes it). Must not throw.
void set_accept_cpu_adapters_source(bool (*source)());
/// The flag, else the installed source's answer.
bool accept_cpu_adapters();
}  // namespace testing

/// The loaded runtime's function table; only valid once webgpu_api() is not
/// nullptr, which holds wherever a GPU object exists.
const wgpu::Api& api();

/// A runtime object released through the function table when dropped.
template <class H, auto Release>
class Owned {
public:
    Owned() = default;
    explicit Owned(H h) : h_(h) {}
    Owned(Owned&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
    Owned& operator=(Owned&& o) noexcept {
        if (this != &o) {
            reset();
            h_ = std::exchange(o.h_, nullptr);
        }
        return *this;
    }
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    ~Owned() { reset(); }

    H get() const { return h_; }
    explicit operator bool() const { return h_ != nullptr; }
    void reset() {
        if (h_) (api().*Release)(std::exchange(h_, nullptr));
    }

private:
    H h_ = nullptr;
};

using OwnedInstance = Owned<wgpu::Instance, &wgpu::Api::wgpuInstanceRelease>;
using OwnedAdapter = Owned<wgpu::Adapter, &wgpu::Api::wgpuAdapterRelease>;
using OwnedDevice = Owned<wgpu::Device, &wgpu::Api::wgpuDeviceRelease>;
using OwnedQueue = Owned<wgpu::Queue, &wgpu::Api::wgpuQueueRelease>;
using OwnedShaderModule = Owned<wgpu::ShaderModule, &wgpu::Api::wgpuShaderModuleRelease>;
using OwnedBindGroupLayout = Owned<wgpu::BindGroupLayout, &wgpu::Api::wgpuBindGroupLayoutRelease>;
using OwnedPipelineLayout = Owned<wgpu::PipelineLayout, &wgpu::Api::wgpuPipelineLayoutRelease>;
using OwnedComputePipeline = Owned<wgpu::ComputePipeline, &wgpu::Api::wgpuComputePipelineRelease>;
using OwnedBindGroup = Owned<wgpu::BindGroup, &wgpu::Api::wgpuBindGroupRelease>;
using OwnedCommandEncoder = Owned<wgpu::CommandEncoder, &wgpu::Api::wgpuCommandEncoderRelease>;
using OwnedComputePass = Owned<wgpu::ComputePassEncoder, &wgpu::Api::wgpuComputePassEncoderRelease>;
using OwnedCommandBuffer = Owned<wgpu::CommandBuffer, &wgpu::Api::wgpuCommandBufferRelease>;
using OwnedBuffer = Owned<wgpu::Buffer, &wgpu::Api::wgpuBufferRelease>;

/// A text for the runtime (labels, WGSL), not copied.
inline wgpu::StringView text(std::string_view s) { return {s.data(), s.size()}; }
/// A runtime text as a string ("" for none).
std::string to_string(wgpu::StringView s);

/// Which adapter a device is requested from.
enum class AdapterChoice : std::uint8_t {
    Default,  ///< the platform's default request; only a real (or allowed CPU) adapter
    Null,     ///< Dawn's Null backend: full WGSL validation, executes nothing
};

/// Why a read-back failed, and the runtime's text.
struct ReadbackFailure {
    enum class Kind : std::uint8_t { Poll, Map, Channel } kind;
    std::string message;
};

/// One instance, device and queue, released together.
class GpuDevice {
public:
    /// Requests an adapter and from it a device labelled `label` (none when
    /// empty) with no optional features and the default limits. No accepted
    /// adapter: GpuError::NoAdapter; a refused device request:
    /// GpuError::DeviceRequest with the runtime's text. Without the runtime:
    /// NoAdapter.
    static GpuResult<GpuDevice> request(std::string_view label,
                                        AdapterChoice choice = AdapterChoice::Default);
    GpuDevice(GpuDevice&&) noexcept;
    GpuDevice& operator=(GpuDevice&&) noexcept;
    ~GpuDevice();  ///< releases the queue, the device, then the instance

    wgpu::Instance instance() const { return instance_.get(); }
    wgpu::Device device() const { return device_.get(); }
    wgpu::Queue queue() const { return queue_.get(); }
    const wgpu::Limits& limits() const { return *limits_; }
    wgpu::BackendType backend() const { return backend_; }
    wgpu::AdapterType adapter_type() const { return adapter_type_; }
    /// The adapter's description ("llvmpipe (LLVM 19.1.7, 256 bits)", ...).
    const std::string& adapter_name() const { return adapter_name_; }

    /// Objects made under whatever error scope is open; a failure shows as
    /// a captured (or uncaptured) validation error, never as a crash.
    OwnedShaderModule create_shader_module(std::string_view label, std::string_view wgsl) const;
    /// Entry i is binding i: a buffer of the given type, visible to compute
    /// only, without dynamic offset.
    OwnedBindGroupLayout create_bind_group_layout(std::string_view label,
                                                  std::span<const wgpu::BufferBindingType> entries) const;
    OwnedPipelineLayout create_pipeline_layout(std::string_view label, wgpu::BindGroupLayout layout) const;
    OwnedComputePipeline create_compute_pipeline(std::string_view label, wgpu::PipelineLayout layout,
                                                 wgpu::ShaderModule module, std::string_view entry_point) const;
    /// Binding i is the whole of buffers[i].
    OwnedBindGroup create_bind_group(std::string_view label, wgpu::BindGroupLayout layout,
                                     std::span<const wgpu::Buffer> buffers) const;

    /// Blocks until `future` completes, without a time-out; false when the
    /// wait itself fails.
    bool wait(wgpu::Future future) const;

    /// Opens an error scope that captures validation errors.
    void push_validation_scope() const;
    /// Closes the innermost error scope: the captured error's text, or
    /// nothing when none was captured.
    std::optional<std::string> pop_error_scope() const;
    /// The first error no scope captured since the last call, if any.
    std::optional<std::string> take_uncaptured_error() const;

    /// A buffer of `size` bytes, checked first against the device's limits
    /// for its usage (a larger one is CoreError::GpuFailed naming the label,
    /// the size and the limit). Uniform and storage buffers are bound whole.
    Result<OwnedBuffer> create_buffer(std::string_view label, wgpu::Flags usage, std::uint64_t size) const;
    /// The same with `size` bytes of initial contents written through the
    /// queue (copy-destination usage is added).
    Result<OwnedBuffer> create_buffer_with(std::string_view label, wgpu::Flags usage, const void* data,
                                           std::uint64_t size) const;
    void write_buffer(wgpu::Buffer buffer, std::uint64_t offset, const void* data, std::size_t size) const;
    /// Submits one command buffer to the queue.
    void submit(wgpu::CommandBuffer commands) const;
    /// Maps the first `size` bytes of a map-read buffer once the submitted
    /// work is done (blocking without a time-out), copies them to `out`
    /// and unmaps.
    std::optional<ReadbackFailure> read_back(wgpu::Buffer buffer, void* out, std::size_t size) const;

private:
    struct Callbacks;  // what the device's callbacks write to; fixed address
    GpuDevice() = default;
    std::unique_ptr<Callbacks> callbacks_;
    std::unique_ptr<wgpu::Limits> limits_;
    OwnedInstance instance_;
    OwnedDevice device_;
    OwnedQueue queue_;
    wgpu::BackendType backend_ = wgpu::BackendType::Undefined;
    wgpu::AdapterType adapter_type_ = wgpu::AdapterType::Unknown;
    std::string adapter_name_;
};

/// The probe behind the availability flag (stats::gpu_available, which
/// runs it once through the installed backend, see backend.h): an accepted
/// adapter yields a device. Nothing is kept.
bool probe_gpu_device();

}  // namespace korvel::gpu
