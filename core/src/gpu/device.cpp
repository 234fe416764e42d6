/*
 * Obtains a WebGPU device through Dawn's C API and wraps the work done on it: creating objects,
 * error scopes, uploads, submission and readback. `GpuDevice::request` goes from instance to
 * adapter to device, then fetches the queue and limits that the other methods rely on.
 * Asynchronous answers become blocking ones: a callback fills a reply struct on the caller's stack
 * while `wait_on` waits for the future. Errors caught by no scope collect in a heap-held
 * `Callbacks`, and two process-wide atomics decide whether a CPU adapter will do.
 */
#include "gpu/device.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdarg>
#include <cstring>
#include <mutex>
#include <vector>

namespace korvel::gpu {
namespace {

// Either of these can admit a CPU adapter. They are atomic so that a setter may run while another
// thread is requesting a device.
std::atomic<bool> g_accept_cpu_adapters{false};
std::atomic<bool (*)()> g_accept_cpu_adapters_source{nullptr};

void ignore_log(wgpu::LoggingType, wgpu::StringView, void*, void*) {}
void ignore_device_lost(const wgpu::Device*, wgpu::DeviceLostReason, wgpu::StringView, void*, void*) {}
void ignore_wayland_log(const char*, va_list) {}

// Mesa's Vulkan drivers load libwayland-client, whose default logger writes
// to stderr when no Wayland session exists. Loading it first and giving it
// a silent handler keeps the library quiet; it stays loaded, so the drivers
// get this very copy.
void mute_wayland() {
    // Concurrent first requests block here until one has finished, so none goes on to load a
    // driver before the handler is set. A failed `dlopen` also counts as done and is not retried.
    static std::once_flag once;
    std::call_once(once, [] {
        void* wayland = dlopen("libwayland-client.so.0", RTLD_NOW | RTLD_LOCAL);
        if (!wayland) return;
        using SetHandler = void (*)(void (*)(const char*, va_list));
        if (void* set = dlsym(wayland, "wl_log_set_handler_client"))
            reinterpret_cast<SetHandler>(set)(&ignore_wayland_log);
    });
}

// `dawn` extends `desc` through the chain pointer, and its `s_type` tells Dawn which struct it is.
// Both need to live only until the create call returns. The result can be null, which `request`
// checks.
OwnedInstance make_instance(const wgpu::Api& a) {
    wgpu::DawnInstanceDescriptor dawn{};
    dawn.s_type = static_cast<std::uint32_t>(wgpu::SType::DawnInstanceDescriptor);
    dawn.backend_validation_level = 2;  // the drivers' own validation layers off
    dawn.logging_callback_info = {nullptr, &ignore_log, nullptr, nullptr};
    wgpu::InstanceDescriptor desc{};
    desc.next_in_chain = reinterpret_cast<wgpu::ChainedStruct*>(&dawn);
    desc.capabilities.timed_wait_any_enable = 1;  // waits without a time-out
    return OwnedInstance(a.wgpuCreateInstance(&desc));
}

// True means the future completed, not that the operation succeeded, so callers still read the
// status in their reply. Callbacks registered as WaitAnyOnly run inside this call, so their reply
// is filled when it returns true. A timeout other than zero needs the instance's
// `timed_wait_any_enable`.
bool wait_on(wgpu::Instance instance, wgpu::Future future) {
    wgpu::FutureWaitInfo info{future, 0};
    return api().wgpuInstanceWaitAny(instance, 1, &info, UINT64_MAX) == wgpu::WaitStatus::Success &&
           info.completed;
}

// Starts out as a failure, so a callback that never ran cannot pass for a granted adapter.
struct AdapterReply {
    wgpu::RequestAdapterStatus status = wgpu::RequestAdapterStatus::Error;
    wgpu::Adapter adapter = nullptr;
};
struct DeviceReply {
    wgpu::RequestDeviceStatus status = wgpu::RequestDeviceStatus::Error;
    wgpu::Device device = nullptr;
    // An owned copy, because the view handed to the callback is valid only while the callback
    // runs.
    std::string message;
};

}  // namespace

namespace testing {
void set_accept_cpu_adapters(bool accept) { g_accept_cpu_adapters.store(accept); }
void set_accept_cpu_adapters_source(bool (*source)()) { g_accept_cpu_adapters_source.store(source); }
// The flag wins, and the source is asked only while the flag is false. It is asked anew on each
// call, so its answer may change between requests. The pointer is loaded once, so the null test
// and the call use the same value.
bool accept_cpu_adapters() {
    if (g_accept_cpu_adapters.load()) return true;
    bool (*source)() = g_accept_cpu_adapters_source.load();
    return source != nullptr && source();
}
}  // namespace testing

// Requires `webgpu_api()` to be non-null. `request` tests that before it builds a device, so the
// methods below can use this without a check.
const wgpu::Api& api() { return *webgpu_api(); }

// A length of `kStrlen` marks a null-terminated string; any other length is taken literally, so
// "buffer" with length 3 gives "buf". Null data gives an empty string whatever the length.
std::string to_string(wgpu::StringView s) {
    if (!s.data) return {};
    return s.length == wgpu::kStrlen ? std::string(s.data) : std::string(s.data, s.length);
}

// Lives on the heap because the device keeps its address as callback data, and that address must
// stay the same when the `GpuDevice` is moved, as it is on return from `request`.
struct GpuDevice::Callbacks {
    mutable std::mutex lock;
    std::optional<std::string> uncaptured;
};

// Defaulted here rather than in the header because destroying the `unique_ptr` to `Callbacks`
// needs the complete type.
GpuDevice::GpuDevice(GpuDevice&&) noexcept = default;
GpuDevice& GpuDevice::operator=(GpuDevice&&) noexcept = default;
GpuDevice::~GpuDevice() = default;

// Everything that fails before an adapter is accepted yields `NoAdapter`; everything after it
// yields `DeviceRequest` with a text.
GpuResult<GpuDevice> GpuDevice::request(std::string_view label, AdapterChoice choice) {
    const wgpu::Api* a = webgpu_api();
    if (!a) return gpu_err::NoAdapter{};
    // Must precede `make_instance`, since a driver may load the Wayland library from then on.
    if (choice == AdapterChoice::Default) mute_wayland();

    GpuDevice d;
    d.callbacks_ = std::make_unique<Callbacks>();
    d.instance_ = make_instance(*a);
    if (!d.instance_) return gpu_err::NoAdapter{};

    // The adapter: the platform's default choice, accepted only when it can
    // run kernels at a GPU's pace. Dawn hands out its Null backend (which
    // executes nothing) when it refuses every driver, and a CPU rasteriser
    // is slower than the library's own CPU paths.
    wgpu::RequestAdapterOptions options{};
    if (choice == AdapterChoice::Null) options.backend_type = wgpu::BackendType::Null;
    AdapterReply reply;
    // The lambda captures nothing, so that it converts to a C function pointer; the reply travels
    // through the user-data pointer instead.
    wgpu::RequestAdapterCallbackInfo on_adapter{
        nullptr, wgpu::CallbackMode::WaitAnyOnly,
        [](wgpu::RequestAdapterStatus status, wgpu::Adapter adapter, wgpu::StringView, void* out, void*) {
            auto* r = static_cast<AdapterReply*>(out);
            r->status = status;
            r->adapter = adapter;
        },
        &reply, nullptr};
    // The wait comes first: the reply's fields mean something only once the callback has run.
    if (!wait_on(d.instance(), a->wgpuInstanceRequestAdapter(d.instance(), &options, on_adapter)) ||
        reply.status != wgpu::RequestAdapterStatus::Success || !reply.adapter)
        return gpu_err::NoAdapter{};
    OwnedAdapter adapter(reply.adapter);

    wgpu::AdapterInfo info{};
    if (a->wgpuAdapterGetInfo(adapter.get(), &info) != wgpu::Status::Success) return gpu_err::NoAdapter{};
    d.backend_ = info.backend_type;
    d.adapter_type_ = info.adapter_type;
    d.adapter_name_ = to_string(info.description);
    // Frees the strings inside `info`, so the description has to be copied before this.
    a->wgpuAdapterInfoFreeMembers(info);
    // A Vulkan adapter of type CPU is refused while `accept_cpu_adapters()` is false and kept
    // while it is true. The Null backend is refused here in both cases.
    if (choice == AdapterChoice::Default &&
        (d.backend_ == wgpu::BackendType::Null ||
         (d.adapter_type_ == wgpu::AdapterType::CPU && !testing::accept_cpu_adapters())))
        return gpu_err::NoAdapter{};
    // Keeps a caller that asked for the backend that executes nothing from ending up on real
    // hardware.
    if (choice == AdapterChoice::Null && d.backend_ != wgpu::BackendType::Null) return gpu_err::NoAdapter{};

    wgpu::DeviceDescriptor desc{};
    // Null data with `kStrlen` is WebGPU's way of saying that no label is given, as opposed to an
    // empty one.
    desc.label = label.empty() ? wgpu::StringView{nullptr, wgpu::kStrlen} : text(label);
    desc.device_lost_callback_info = {nullptr, wgpu::CallbackMode::AllowSpontaneous, &ignore_device_lost,
                                      nullptr, nullptr};
    desc.uncaptured_error_callback_info = {
        nullptr,
        [](const wgpu::Device*, wgpu::ErrorType, wgpu::StringView message, void* out, void*) {
            // Keeps the first error until it is taken: if A and then B arrive, A stays and B is
            // dropped. The lock guards against a simultaneous `take_uncaptured_error`.
            auto* c = static_cast<Callbacks*>(out);
            std::lock_guard<std::mutex> guard(c->lock);
            if (!c->uncaptured) c->uncaptured = to_string(message);
        },
        d.callbacks_.get(), nullptr};
    DeviceReply dev;
    wgpu::RequestDeviceCallbackInfo on_device{
        nullptr, wgpu::CallbackMode::WaitAnyOnly,
        [](wgpu::RequestDeviceStatus status, wgpu::Device device, wgpu::StringView message, void* out, void*) {
            auto* r = static_cast<DeviceReply*>(out);
            r->status = status;
            r->device = device;
            r->message = to_string(message);
        },
        &dev, nullptr};
    if (!wait_on(d.instance(), a->wgpuAdapterRequestDevice(adapter.get(), &desc, on_device)))
        return gpu_err::DeviceRequest{"the device request was not answered"};
    if (dev.status != wgpu::RequestDeviceStatus::Success || !dev.device) {
        // Nothing owns the handle yet, so one that arrives with a failed status must be released
        // by hand.
        if (dev.device) a->wgpuDeviceRelease(dev.device);
        return gpu_err::DeviceRequest{dev.message.empty() ? "the device request failed" : dev.message};
    }
    d.device_ = OwnedDevice(dev.device);
    // Dawn logs per device as well as per instance, so the silent handler from `make_instance`
    // does not cover this.
    a->wgpuDeviceSetLoggingCallback(d.device(), {nullptr, &ignore_log, nullptr, nullptr});
    d.queue_ = OwnedQueue(a->wgpuDeviceGetQueue(d.device()));
    // `create_buffer` compares sizes with these limits, so a device that cannot report them is not
    // handed out.
    d.limits_ = std::make_unique<wgpu::Limits>();
    if (a->wgpuDeviceGetLimits(d.device(), d.limits_.get()) != wgpu::Status::Success)
        return gpu_err::DeviceRequest{"the device did not report its limits"};
    return d;
}

// A WGSL error does not show in the returned handle. It goes to the open error scope, or else to
// the uncaptured slot, so bracket the call with `push_validation_scope` and `pop_error_scope` to
// see it.
OwnedShaderModule GpuDevice::create_shader_module(std::string_view label, std::string_view wgsl) const {
    wgpu::ShaderSourceWGSL source{{nullptr, static_cast<std::uint32_t>(wgpu::SType::ShaderSourceWGSL)}, text(wgsl)};
    wgpu::ShaderModuleDescriptor desc{&source.chain, text(label)};
    return OwnedShaderModule(api().wgpuDeviceCreateShaderModule(device(), &desc));
}

// An entry's position is its binding number: {Uniform, Storage} makes binding 0 uniform and
// binding 1 storage. `create_bind_group` numbers its buffers the same way, so both spans must use
// one order, which the shader's `@binding` numbers must match.
OwnedBindGroupLayout GpuDevice::create_bind_group_layout(std::string_view label,
                                                         std::span<const wgpu::BufferBindingType> entries) const {
    std::vector<wgpu::BindGroupLayoutEntry> list(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        list[i].binding = static_cast<std::uint32_t>(i);
        list[i].visibility = wgpu::kShaderStageCompute;
        list[i].buffer.type = entries[i];
    }
    wgpu::BindGroupLayoutDescriptor desc{nullptr, text(label), list.size(), list.data()};
    return OwnedBindGroupLayout(api().wgpuDeviceCreateBindGroupLayout(device(), &desc));
}

OwnedPipelineLayout GpuDevice::create_pipeline_layout(std::string_view label, wgpu::BindGroupLayout layout) const {
    // One layout only, so the shaders' bindings all belong to group 0.
    wgpu::PipelineLayoutDescriptor desc{nullptr, text(label), 1, &layout, 0};
    return OwnedPipelineLayout(api().wgpuDeviceCreatePipelineLayout(device(), &desc));
}

OwnedComputePipeline GpuDevice::create_compute_pipeline(std::string_view label, wgpu::PipelineLayout layout,
                                                        wgpu::ShaderModule module,
                                                        std::string_view entry_point) const {
    wgpu::ComputePipelineDescriptor desc{};
    desc.label = text(label);
    desc.layout = layout;
    desc.compute.module = module;
    desc.compute.entry_point = text(entry_point);
    return OwnedComputePipeline(api().wgpuDeviceCreateComputePipeline(device(), &desc));
}

OwnedBindGroup GpuDevice::create_bind_group(std::string_view label, wgpu::BindGroupLayout layout,
                                            std::span<const wgpu::Buffer> buffers) const {
    std::vector<wgpu::BindGroupEntry> list(buffers.size());
    for (std::size_t i = 0; i < buffers.size(); ++i) {
        list[i].binding = static_cast<std::uint32_t>(i);
        list[i].buffer = buffers[i];
        // Binds the buffer from offset 0 to its end.
        list[i].size = wgpu::kWholeSize;
    }
    wgpu::BindGroupDescriptor desc{nullptr, text(label), layout, list.size(), list.data()};
    return OwnedBindGroup(api().wgpuDeviceCreateBindGroup(device(), &desc));
}

bool GpuDevice::wait(wgpu::Future future) const { return wait_on(instance(), future); }

// Scopes form a stack, so each push needs its own pop. Only validation errors are caught; an
// out-of-memory error passes through to an outer scope or the uncaptured slot.
void GpuDevice::push_validation_scope() const {
    api().wgpuDevicePushErrorScope(device(), wgpu::ErrorFilter::Validation);
}

// Empty only when the scope was closed and held no error. A failure to get the answer is itself
// reported as an error text, so a caller cannot mistake it for success.
std::optional<std::string> GpuDevice::pop_error_scope() const {
    struct Reply {
        bool answered = false;
        wgpu::PopErrorScopeStatus status = wgpu::PopErrorScopeStatus::Error;
        wgpu::ErrorType type = wgpu::ErrorType::Unknown;
        std::string message;
    } reply;
    wgpu::PopErrorScopeCallbackInfo info{
        nullptr, wgpu::CallbackMode::WaitAnyOnly,
        [](wgpu::PopErrorScopeStatus status, wgpu::ErrorType type, wgpu::StringView message, void* out, void*) {
            auto* r = static_cast<Reply*>(out);
            r->answered = true;
            r->status = status;
            r->type = type;
            r->message = to_string(message);
        },
        &reply, nullptr};
    if (!wait(api().wgpuDevicePopErrorScope(device(), info)) || !reply.answered)
        return std::string("the error scope was not answered");
    if (reply.status != wgpu::PopErrorScopeStatus::Success)
        return "the error scope could not be closed" + (reply.message.empty() ? "" : ": " + reply.message);
    if (reply.type == wgpu::ErrorType::NoError) return std::nullopt;
    // The fallback keeps the returned text from being empty.
    return reply.message.empty() ? std::string("an unnamed device error") : reply.message;
}

// Taking clears the slot, so an error is reported once and the next one can be stored.
std::optional<std::string> GpuDevice::take_uncaptured_error() const {
    std::lock_guard<std::mutex> guard(callbacks_->lock);
    return std::exchange(callbacks_->uncaptured, std::nullopt);
}

// Sizes are checked first so that the error names the buffer and the limit it broke. A size equal
// to a limit passes: with a buffer limit of 1000 and a uniform limit of 100, a uniform buffer of
// 100 bytes passes, while 101 is refused by the uniform check.
Result<OwnedBuffer> GpuDevice::create_buffer(std::string_view label, wgpu::Flags usage,
                                             std::uint64_t size) const {
    auto refuse = [&](const char* what, std::uint64_t limit) -> CoreError {
        return err::GpuFailed{"the \"" + std::string(label) + "\" buffer of " + std::to_string(size) +
                              " bytes exceeds the device's " + what + " of " + std::to_string(limit) +
                              " bytes"};
    };
    const wgpu::Limits& l = limits();
    if (size > l.max_buffer_size) return refuse("buffer size limit", l.max_buffer_size);
    if ((usage & wgpu::buffer_usage::Storage) && size > l.max_storage_buffer_binding_size)
        return refuse("storage binding limit", l.max_storage_buffer_binding_size);
    if ((usage & wgpu::buffer_usage::Uniform) && size > l.max_uniform_buffer_binding_size)
        return refuse("uniform binding limit", l.max_uniform_buffer_binding_size);
    wgpu::BufferDescriptor desc{};
    desc.label = text(label);
    desc.usage = usage;
    desc.size = size;
    OwnedBuffer buffer(api().wgpuDeviceCreateBuffer(device(), &desc));
    if (!buffer) return err::GpuFailed{"the \"" + std::string(label) + "\" buffer could not be created"};
    return buffer;
}

Result<OwnedBuffer> GpuDevice::create_buffer_with(std::string_view label, wgpu::Flags usage, const void* data,
                                                  std::uint64_t size) const {
    // Queue writes require `CopyDst`, so it is added here and callers need not ask for it. With
    // size 0 the write is skipped and `data` is not read.
    Result<OwnedBuffer> buffer = create_buffer(label, usage | wgpu::buffer_usage::CopyDst, size);
    if (buffer.ok() && size > 0) write_buffer(buffer->get(), 0, data, static_cast<std::size_t>(size));
    return buffer;
}

// The queue copies `data` before returning, so the caller may reuse it at once, and the write
// takes effect before any later submit. WebGPU wants `offset` and `size` to be multiples of 4.
void GpuDevice::write_buffer(wgpu::Buffer buffer, std::uint64_t offset, const void* data, std::size_t size) const {
    api().wgpuQueueWriteBuffer(queue(), buffer, offset, data, size);
}

// Returns without waiting for the work to finish; `read_back` is where the wait happens.
void GpuDevice::submit(wgpu::CommandBuffer commands) const { api().wgpuQueueSubmit(queue(), 1, &commands); }

// The buffer needs `MapRead` usage. Mapping completes only after work already submitted on that
// buffer, so no separate wait is needed. `out` is written only on success. The failure kind tells
// a failed wait (Poll) from a dropped request (Channel) and a refused or unreadable mapping (Map).
std::optional<ReadbackFailure> GpuDevice::read_back(wgpu::Buffer buffer, void* out, std::size_t size) const {
    struct Reply {
        bool answered = false;
        wgpu::MapAsyncStatus status = wgpu::MapAsyncStatus::Error;
        std::string message;
    } reply;
    wgpu::BufferMapCallbackInfo info{
        nullptr, wgpu::CallbackMode::WaitAnyOnly,
        [](wgpu::MapAsyncStatus status, wgpu::StringView message, void* o, void*) {
            auto* r = static_cast<Reply*>(o);
            r->answered = true;
            r->status = status;
            r->message = to_string(message);
        },
        &reply, nullptr};
    if (!wait(api().wgpuBufferMapAsync(buffer, wgpu::kMapModeRead, 0, size, info)))
        return ReadbackFailure{ReadbackFailure::Kind::Poll, "waiting for the device failed"};
    if (!reply.answered || reply.status == wgpu::MapAsyncStatus::CallbackCancelled ||
        reply.status == wgpu::MapAsyncStatus::Aborted)
        return ReadbackFailure{ReadbackFailure::Kind::Channel,
                               reply.message.empty() ? "the map request was dropped" : reply.message};
    if (reply.status != wgpu::MapAsyncStatus::Success)
        return ReadbackFailure{ReadbackFailure::Kind::Map, reply.message};
    const void* mapped = api().wgpuBufferGetConstMappedRange(buffer, 0, size);
    if (!mapped) {
        // Mapping itself succeeded, so it must be undone here too; a buffer left mapped cannot be
        // used in a later submit.
        api().wgpuBufferUnmap(buffer);
        return ReadbackFailure{ReadbackFailure::Kind::Map, "the mapped range is not readable"};
    }
    // The copy must come before the unmap, which invalidates `mapped`.
    if (size > 0) std::memcpy(out, mapped, size);
    api().wgpuBufferUnmap(buffer);
    return std::nullopt;
}

// Makes a full device and drops it, so true means that a device was granted and reported its
// limits, not merely that an adapter exists.
bool probe_gpu_device() { return GpuDevice::request("").ok(); }

}  // namespace korvel::gpu
