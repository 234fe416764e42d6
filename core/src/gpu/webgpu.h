// The part of the WebGPU C API (webgpu.h) that compute needs, declared here
// for the one build of Dawn the GPU paths load at run time
// (libwebgpu_wrapper.so, Dawn's API generation of late June 2025): handles,
// enums, descriptor structs, callback types and the table of functions,
// which runtime.h fills with dlsym. No header shipped anywhere matches that
// build, so these declarations are the library's own; the assertions at the
// end pin the layouts the calls depend on.
#pragma once

#include <cstddef>
#include <cstdint>

namespace korvel::gpu::wgpu {

using Flags = std::uint64_t;
using Bool = std::uint32_t;

// Each handle points to its own struct type that is never defined, so passing a `Buffer` where a
// `Queue` is expected does not compile, while the call still passes a plain pointer.
#define KORVEL_WGPU_HANDLE(Name) using Name = struct Name##Impl*;
KORVEL_WGPU_HANDLE(Instance)
KORVEL_WGPU_HANDLE(Adapter)
KORVEL_WGPU_HANDLE(Device)
KORVEL_WGPU_HANDLE(Queue)
KORVEL_WGPU_HANDLE(ShaderModule)
KORVEL_WGPU_HANDLE(BindGroupLayout)
KORVEL_WGPU_HANDLE(PipelineLayout)
KORVEL_WGPU_HANDLE(ComputePipeline)
KORVEL_WGPU_HANDLE(Buffer)
KORVEL_WGPU_HANDLE(BindGroup)
KORVEL_WGPU_HANDLE(CommandEncoder)
KORVEL_WGPU_HANDLE(ComputePassEncoder)
KORVEL_WGPU_HANDLE(CommandBuffer)
KORVEL_WGPU_HANDLE(Surface)
KORVEL_WGPU_HANDLE(Sampler)
KORVEL_WGPU_HANDLE(TextureView)
#undef KORVEL_WGPU_HANDLE

/// A text that need not end in NUL; length kStrlen means it does.
struct StringView {
    const char* data;
    // Counted in bytes. Unless it is `kStrlen`, `data` must not be handed to code that looks for a
    // NUL.
    std::size_t length;
};
inline constexpr std::size_t kStrlen = SIZE_MAX;
// As a binding size, this means from the offset to the end of the buffer.
inline constexpr std::uint64_t kWholeSize = UINT64_MAX;
// The same idea for mapping calls, whose sizes are `size_t` rather than 64-bit integers.
inline constexpr std::size_t kWholeMapSize = SIZE_MAX;

// The header at the start of each extension struct. The library follows `next` and reads `s_type`
// to learn which struct it has reached, so a wrong tag makes it read the memory as another type.
struct ChainedStruct {
    ChainedStruct* next;
    // Ends at byte 12 of 16; the four bytes after it are padding.
    std::uint32_t s_type;
};
// Names one pending asynchronous call. The call's result arrives through its callback, not through
// this value.
struct Future {
    std::uint64_t id;
};
struct FutureWaitInfo {
    Future future;
    // Written by `wgpuInstanceWaitAny` for the futures that have finished.
    Bool completed;
};

// ---- enums ----------------------------------------------------------------
enum class SType : std::uint32_t {
    // Goes into `chain.s_type` of the `ShaderSourceWGSL` struct below. The numbers in these enums
    // are part of the binary interface and must not be renumbered.
    ShaderSourceWGSL = 0x00000002,
    DawnInstanceDescriptor = 0x00050006,
};
enum class BackendType : std::uint32_t {
    // `Undefined` leaves the choice to the library, whereas `Null` is a real backend that has to
    // be asked for by its own value.
    Undefined = 0, Null = 1, WebGPU = 2, D3D11 = 3, D3D12 = 4, Metal = 5,
    Vulkan = 6, OpenGL = 7, OpenGLES = 8,
};
enum class AdapterType : std::uint32_t { DiscreteGPU = 1, IntegratedGPU = 2, CPU = 3, Unknown = 4 };
enum class FeatureLevel : std::uint32_t { Undefined = 0, Compatibility = 1, Core = 2 };
enum class PowerPreference : std::uint32_t { Undefined = 0, LowPower = 1, HighPerformance = 2 };
// With `WaitAnyOnly` the callback runs only inside `wgpuInstanceWaitAny`, so it may write to a
// local of the function that waits, as `validate_wgsl` does. `AllowSpontaneous` gives no such
// guarantee: the callback may run at any time and on another thread.
enum class CallbackMode : std::uint32_t { WaitAnyOnly = 1, AllowProcessEvents = 2, AllowSpontaneous = 3 };
enum class RequestAdapterStatus : std::uint32_t { Success = 1, CallbackCancelled = 2, Unavailable = 3, Error = 4 };
// Here 3 is `Error`, while in `RequestAdapterStatus` 3 is `Unavailable`, so the status enums
// cannot stand in for one another.
enum class RequestDeviceStatus : std::uint32_t { Success = 1, CallbackCancelled = 2, Error = 3 };
enum class ErrorFilter : std::uint32_t { Validation = 1, OutOfMemory = 2, Internal = 3 };
// Shifted by one against `ErrorFilter`, because `NoError` takes 1: a scope pushed with
// `Validation` (1) reports `Validation` (2).
enum class ErrorType : std::uint32_t { NoError = 1, Validation = 2, OutOfMemory = 3, Internal = 4, Unknown = 5 };
// Tells whether the pop itself worked. Whether the scope caught anything is in the `ErrorType`
// passed beside it, `NoError` for an empty scope.
enum class PopErrorScopeStatus : std::uint32_t { Success = 1, CallbackCancelled = 2, Error = 3 };
enum class BufferBindingType : std::uint32_t {
    // Zero means the entry holds no buffer, so a zero-filled layout does not fall back to a
    // default type; `Undefined` is a separate value.
    BindingNotUsed = 0, Undefined = 1, Uniform = 2, Storage = 3, ReadOnlyStorage = 4,
};
// The mapped range may be read only after `Success`.
enum class MapAsyncStatus : std::uint32_t { Success = 1, CallbackCancelled = 2, Error = 3, Aborted = 4 };
enum class WaitStatus : std::uint32_t { Success = 1, TimedOut = 2, Error = 3 };
// Only `Error` makes a shader invalid; a valid module can still carry warnings and infos.
enum class CompilationMessageType : std::uint32_t { Error = 1, Warning = 2, Info = 3 };
enum class CompilationInfoRequestStatus : std::uint32_t { Success = 1, CallbackCancelled = 2 };
// `Destroyed` follows from an ordinary `wgpuDeviceDestroy`, so a lost device is not by itself a
// failure.
enum class DeviceLostReason : std::uint32_t { Unknown = 1, Destroyed = 2, CallbackCancelled = 3, FailedCreation = 4 };
enum class Status : std::uint32_t { Success = 1, Error = 2 };
enum class LoggingType : std::uint32_t { Verbose = 1, Info = 2, Warning = 3, Error = 4 };

namespace buffer_usage {
// WebGPU lets `MapRead` be combined only with `CopyDst`. Results in a storage buffer therefore
// have to be copied into a second buffer before the CPU can read them.
inline constexpr Flags MapRead = 0x1;
// Likewise, this may be combined only with `CopySrc`.
inline constexpr Flags MapWrite = 0x2;
inline constexpr Flags CopySrc = 0x4;
inline constexpr Flags CopyDst = 0x8;
// The bits skipped before this one belong to usages that compute does not need.
inline constexpr Flags Uniform = 0x40;
inline constexpr Flags Storage = 0x80;
}  // namespace buffer_usage
// Requires a buffer created with `buffer_usage::MapRead`.
inline constexpr Flags kMapModeRead = 0x1;
inline constexpr Flags kShaderStageCompute = 0x4;

// ---- callbacks ------------------------------------------------------------
struct CompilationInfo;
using RequestAdapterCallback = void (*)(RequestAdapterStatus, Adapter, StringView, void*, void*);
using RequestDeviceCallback = void (*)(RequestDeviceStatus, Device, StringView, void*, void*);
using DeviceLostCallback = void (*)(const Device*, DeviceLostReason, StringView, void*, void*);
using UncapturedErrorCallback = void (*)(const Device*, ErrorType, StringView, void*, void*);
using PopErrorScopeCallback = void (*)(PopErrorScopeStatus, ErrorType, StringView, void*, void*);
using CompilationInfoCallback = void (*)(CompilationInfoRequestStatus, const CompilationInfo*, void*, void*);
using BufferMapCallback = void (*)(MapAsyncStatus, StringView, void*, void*);
using LoggingCallback = void (*)(LoggingType, StringView, void*, void*);

/// The callback-info structs passed by value to the asynchronous calls.
template <class Callback>
struct CallbackInfo {
    ChainedStruct* next_in_chain;
    // Four bytes of padding follow on a 64-bit target, which puts `callback` at offset 16.
    CallbackMode mode;
    Callback callback;
    // Both pointers come back unchanged as the last two arguments of the callback. What they point
    // to must live until the callback has run.
    void* userdata1;
    void* userdata2;
};
using RequestAdapterCallbackInfo = CallbackInfo<RequestAdapterCallback>;
using RequestDeviceCallbackInfo = CallbackInfo<RequestDeviceCallback>;
using DeviceLostCallbackInfo = CallbackInfo<DeviceLostCallback>;
using PopErrorScopeCallbackInfo = CallbackInfo<PopErrorScopeCallback>;
using CompilationInfoCallbackInfo = CallbackInfo<CompilationInfoCallback>;
using BufferMapCallbackInfo = CallbackInfo<BufferMapCallback>;

/// The two callback-info structs without a mode.
template <class Callback>
struct ModelessCallbackInfo {
    // With no mode and no future to wait on, these callbacks can come during any call into the
    // library, so their user data must outlive the object they are set on.
    ChainedStruct* next_in_chain;
    Callback callback;
    void* userdata1;
    void* userdata2;
};
using UncapturedErrorCallbackInfo = ModelessCallbackInfo<UncapturedErrorCallback>;
using LoggingCallbackInfo = ModelessCallbackInfo<LoggingCallback>;

// ---- descriptors ----------------------------------------------------------
struct InstanceCapabilities {
    ChainedStruct* next_in_chain;
    // `wgpuInstanceWaitAny` accepts a timeout other than zero only on an instance created with
    // this set.
    Bool timed_wait_any_enable;
    std::size_t timed_wait_any_max_count;
};
struct InstanceDescriptor {
    ChainedStruct* next_in_chain;
    // Held by value, not through a pointer, so its 24 bytes are part of this struct.
    InstanceCapabilities capabilities;
};
/// Dawn's own extension of the instance descriptor, which carries the
/// instance's logging callback. It is a C++ struct deriving from the chain
/// header, so its first member sits in the header's tail padding (offset 12).
struct DawnInstanceDescriptor {
    // The header's two fields are repeated here instead of using a `ChainedStruct` member, which
    // would occupy 16 bytes and push the next field from offset 12 to 16.
    ChainedStruct* next;
    std::uint32_t s_type;
    std::uint32_t additional_runtime_search_paths_count;
    const char* const* additional_runtime_search_paths;
    void* platform;
    std::int32_t backend_validation_level;  ///< 0 full, 1 partial, 2 disabled
    // A one-byte C++ `bool`, unlike the four-byte `Bool` used elsewhere; three bytes of padding
    // follow it.
    bool begin_capture_on_startup;
    LoggingCallbackInfo logging_callback_info;
};
struct RequestAdapterOptions {
    ChainedStruct* next_in_chain;
    FeatureLevel feature_level;
    PowerPreference power_preference;
    Bool force_fallback_adapter;
    // Restricts the search to one backend; `Undefined` leaves all of them open.
    BackendType backend_type;
    // Null for compute, which presents nothing on screen.
    Surface compatible_surface;
};
struct AdapterInfo {
    ChainedStruct* next_in_chain;
    // The four strings belong to the library once `wgpuAdapterGetInfo` has filled them. Copy what
    // is needed before `wgpuAdapterInfoFreeMembers` releases them.
    StringView vendor;
    StringView architecture;
    StringView device;
    StringView description;
    BackendType backend_type;
    AdapterType adapter_type;
    std::uint32_t vendor_id;
    std::uint32_t device_id;
    std::uint32_t subgroup_min_size;
    std::uint32_t subgroup_max_size;
};
struct Limits {
    ChainedStruct* next_in_chain;
    // The order and width of these fields are the contract: inserting or dropping one shifts every
    // limit after it, and the library would fill the wrong fields.
    std::uint32_t max_texture_dimension_1d;
    std::uint32_t max_texture_dimension_2d;
    std::uint32_t max_texture_dimension_3d;
    std::uint32_t max_texture_array_layers;
    std::uint32_t max_bind_groups;
    std::uint32_t max_bind_groups_plus_vertex_buffers;
    std::uint32_t max_bindings_per_bind_group;
    std::uint32_t max_dynamic_uniform_buffers_per_pipeline_layout;
    std::uint32_t max_dynamic_storage_buffers_per_pipeline_layout;
    std::uint32_t max_sampled_textures_per_shader_stage;
    std::uint32_t max_samplers_per_shader_stage;
    std::uint32_t max_storage_buffers_per_shader_stage;
    std::uint32_t max_storage_textures_per_shader_stage;
    std::uint32_t max_uniform_buffers_per_shader_stage;
    // Fourteen 32-bit limits after the 8-byte pointer put this at 8 + 56 = 64, with no padding.
    std::uint64_t max_uniform_buffer_binding_size;
    // Bounds the trajectory buffer of the splitting kernels, which takes 4*P*Q*D bytes: 1000
    // particles with 100 states of 2 variables need 800000.
    std::uint64_t max_storage_buffer_binding_size;
    // The offset of a uniform buffer binding must be a multiple of this.
    std::uint32_t min_uniform_buffer_offset_alignment;
    std::uint32_t min_storage_buffer_offset_alignment;
    std::uint32_t max_vertex_buffers;
    // Preceded by four bytes of padding, since `max_vertex_buffers` ends at 92 and this needs an
    // offset divisible by 8.
    std::uint64_t max_buffer_size;
    std::uint32_t max_vertex_attributes;
    std::uint32_t max_vertex_buffer_array_stride;
    std::uint32_t max_inter_stage_shader_variables;
    std::uint32_t max_color_attachments;
    std::uint32_t max_color_attachment_bytes_per_sample;
    std::uint32_t max_compute_workgroup_storage_size;
    // The splitting kernels declare a workgroup size of 256, so both this and the x limit below
    // must be at least that.
    std::uint32_t max_compute_invocations_per_workgroup;
    std::uint32_t max_compute_workgroup_size_x;
    std::uint32_t max_compute_workgroup_size_y;
    std::uint32_t max_compute_workgroup_size_z;
    // Bounds each dimension of one dispatch. At 256 invocations per workgroup, a limit of 65535
    // allows 16776960 particles along x.
    std::uint32_t max_compute_workgroups_per_dimension;
    std::uint32_t max_immediate_size;
};
struct QueueDescriptor {
    ChainedStruct* next_in_chain;
    StringView label;
};
struct DeviceDescriptor {
    ChainedStruct* next_in_chain;
    StringView label;
    std::size_t required_feature_count;
    const std::uint32_t* required_features;
    // Null asks for WebGPU's default limits, not for the best the adapter has. Larger buffers must
    // be requested here, and asking for more than the adapter supports makes the device request
    // fail.
    const Limits* required_limits;
    QueueDescriptor default_queue;
    DeviceLostCallbackInfo device_lost_callback_info;
    // Receives the errors that no error scope catches.
    UncapturedErrorCallbackInfo uncaptured_error_callback_info;
};
struct ShaderModuleDescriptor {
    // Must lead to the source, as the descriptor has no field for it: `validate_wgsl` points this
    // at the `chain` of a `ShaderSourceWGSL`.
    ChainedStruct* next_in_chain;
    StringView label;
};
struct ShaderSourceWGSL {
    // Has to stay first, because the library gets the address of this member and treats it as the
    // address of the whole struct.
    ChainedStruct chain;
    StringView code;
};
struct CompilationMessage {
    ChainedStruct* next_in_chain;
    StringView message;
    CompilationMessageType type;
    // Line and position count from 1.
    std::uint64_t line_num;
    std::uint64_t line_pos;
    std::uint64_t offset;
    std::uint64_t length;
};
struct CompilationInfo {
    ChainedStruct* next_in_chain;
    std::size_t message_count;
    // An array of `message_count` elements that belongs to the library. Copy any text that is
    // needed after the callback returns.
    const CompilationMessage* messages;
};
struct BufferDescriptor {
    ChainedStruct* next_in_chain;
    StringView label;
    // A combination of `buffer_usage` bits, fixed when the buffer is created.
    Flags usage;
    std::uint64_t size;
    // When set, the buffer starts out mapped and must be unmapped before a queue may use it.
    Bool mapped_at_creation;
};
struct BufferBindingLayout {
    ChainedStruct* next_in_chain;
    BufferBindingType type;
    Bool has_dynamic_offset;
    // Zero puts off the size check from the creation of the bind group to the dispatch.
    std::uint64_t min_binding_size;
};
// The sampler, texture and storage-texture parts of a layout entry stay
// zero ("binding not used") in a buffer-only entry.
struct SamplerBindingLayout {
    ChainedStruct* next_in_chain;
    // A plain integer, as its enum is not declared here; the same goes for the texture fields
    // below.
    std::uint32_t type;
};
struct TextureBindingLayout {
    ChainedStruct* next_in_chain;
    std::uint32_t sample_type;
    std::uint32_t view_dimension;
    Bool multisampled;
};
struct StorageTextureBindingLayout {
    ChainedStruct* next_in_chain;
    std::uint32_t access;
    std::uint32_t format;
    std::uint32_t view_dimension;
};
struct BindGroupLayoutEntry {
    ChainedStruct* next_in_chain;
    // The number in the shader's `@binding(n)`, not the position in the entry array.
    std::uint32_t binding;
    // 64 bits wide, so padding follows `binding`.
    Flags visibility;
    std::uint32_t binding_array_size;
    BufferBindingLayout buffer;
    SamplerBindingLayout sampler;
    TextureBindingLayout texture;
    StorageTextureBindingLayout storage_texture;
};
struct BindGroupLayoutDescriptor {
    ChainedStruct* next_in_chain;
    StringView label;
    std::size_t entry_count;
    const BindGroupLayoutEntry* entries;
};
struct PipelineLayoutDescriptor {
    ChainedStruct* next_in_chain;
    StringView label;
    std::size_t bind_group_layout_count;
    // Here the position does count: element i serves `@group(i)`.
    const BindGroupLayout* bind_group_layouts;
    std::uint32_t immediate_size;
};
struct ConstantEntry {
    ChainedStruct* next_in_chain;
    StringView key;
    // A double whatever the type of the WGSL `override` it sets; the library converts it.
    double value;
};
struct ComputeState {
    ChainedStruct* next_in_chain;
    ShaderModule module;
    // Picks one function of the module, for example `roll_kernel`, so a module with two entry
    // points needs two pipelines.
    StringView entry_point;
    std::size_t constant_count;
    const ConstantEntry* constants;
};
struct ComputePipelineDescriptor {
    ChainedStruct* next_in_chain;
    StringView label;
    // Null lets the library derive the layout from the shader. Bind groups must then use the
    // layout returned by `wgpuComputePipelineGetBindGroupLayout`.
    PipelineLayout layout;
    ComputeState compute;
};
struct BindGroupEntry {
    ChainedStruct* next_in_chain;
    std::uint32_t binding;
    // An entry holds one kind of resource, so with a buffer set, `sampler` and `texture_view` stay
    // null.
    Buffer buffer;
    // Must respect the minimum offset alignment in `Limits`.
    std::uint64_t offset;
    std::uint64_t size;
    Sampler sampler;
    TextureView texture_view;
};
struct BindGroupDescriptor {
    ChainedStruct* next_in_chain;
    StringView label;
    BindGroupLayout layout;
    // Must equal the number of entries in the layout, each binding number appearing once.
    std::size_t entry_count;
    const BindGroupEntry* entries;
};
struct CommandEncoderDescriptor {
    ChainedStruct* next_in_chain;
    StringView label;
};
struct ComputePassDescriptor {
    ChainedStruct* next_in_chain;
    StringView label;
    // Untyped because its struct is not declared here; null records no timestamps.
    const void* timestamp_writes;
};
struct CommandBufferDescriptor {
    ChainedStruct* next_in_chain;
    StringView label;
};

// ---- functions ------------------------------------------------------------
// X(return type, name, parameter list): every function the GPU paths call.
// The loader resolves each by name; one missing means no runtime.
#define KORVEL_WGPU_FUNCTIONS(X)                                                                   \
    X(Instance, wgpuCreateInstance, (const InstanceDescriptor*))                                   \
    X(Future, wgpuInstanceRequestAdapter, (Instance, const RequestAdapterOptions*, RequestAdapterCallbackInfo)) \
    X(WaitStatus, wgpuInstanceWaitAny, (Instance, std::size_t, FutureWaitInfo*, std::uint64_t))    \
    X(void, wgpuInstanceRelease, (Instance))                                                       \
    X(Status, wgpuAdapterGetInfo, (Adapter, AdapterInfo*))                                         \
    X(void, wgpuAdapterInfoFreeMembers, (AdapterInfo))                                             \
    X(Future, wgpuAdapterRequestDevice, (Adapter, const DeviceDescriptor*, RequestDeviceCallbackInfo)) \
    X(void, wgpuAdapterRelease, (Adapter))                                                         \
    X(Status, wgpuDeviceGetLimits, (Device, Limits*))                                              \
    X(void, wgpuDeviceSetLoggingCallback, (Device, LoggingCallbackInfo))                           \
    X(Queue, wgpuDeviceGetQueue, (Device))                                                         \
    X(void, wgpuDevicePushErrorScope, (Device, ErrorFilter))                                       \
    X(Future, wgpuDevicePopErrorScope, (Device, PopErrorScopeCallbackInfo))                        \
    X(ShaderModule, wgpuDeviceCreateShaderModule, (Device, const ShaderModuleDescriptor*))         \
    X(Future, wgpuShaderModuleGetCompilationInfo, (ShaderModule, CompilationInfoCallbackInfo))     \
    X(BindGroupLayout, wgpuDeviceCreateBindGroupLayout, (Device, const BindGroupLayoutDescriptor*)) \
    X(PipelineLayout, wgpuDeviceCreatePipelineLayout, (Device, const PipelineLayoutDescriptor*))   \
    X(ComputePipeline, wgpuDeviceCreateComputePipeline, (Device, const ComputePipelineDescriptor*)) \
    X(BindGroupLayout, wgpuComputePipelineGetBindGroupLayout, (ComputePipeline, std::uint32_t))    \
    X(Buffer, wgpuDeviceCreateBuffer, (Device, const BufferDescriptor*))                           \
    X(BindGroup, wgpuDeviceCreateBindGroup, (Device, const BindGroupDescriptor*))                  \
    X(CommandEncoder, wgpuDeviceCreateCommandEncoder, (Device, const CommandEncoderDescriptor*))   \
    X(ComputePassEncoder, wgpuCommandEncoderBeginComputePass, (CommandEncoder, const ComputePassDescriptor*)) \
    X(void, wgpuComputePassEncoderSetPipeline, (ComputePassEncoder, ComputePipeline))              \
    X(void, wgpuComputePassEncoderSetBindGroup, (ComputePassEncoder, std::uint32_t, BindGroup, std::size_t, const std::uint32_t*)) \
    X(void, wgpuComputePassEncoderDispatchWorkgroups, (ComputePassEncoder, std::uint32_t, std::uint32_t, std::uint32_t)) \
    X(void, wgpuComputePassEncoderEnd, (ComputePassEncoder))                                       \
    X(void, wgpuCommandEncoderCopyBufferToBuffer, (CommandEncoder, Buffer, std::uint64_t, Buffer, std::uint64_t, std::uint64_t)) \
    X(CommandBuffer, wgpuCommandEncoderFinish, (CommandEncoder, const CommandBufferDescriptor*))    \
    X(void, wgpuQueueSubmit, (Queue, std::size_t, const CommandBuffer*))                           \
    X(void, wgpuQueueWriteBuffer, (Queue, Buffer, std::uint64_t, const void*, std::size_t))        \
    X(Future, wgpuBufferMapAsync, (Buffer, Flags, std::size_t, std::size_t, BufferMapCallbackInfo)) \
    X(const void*, wgpuBufferGetConstMappedRange, (Buffer, std::size_t, std::size_t))              \
    X(void, wgpuBufferUnmap, (Buffer))                                                             \
    X(void, wgpuBufferDestroy, (Buffer))                                                           \
    X(void, wgpuBufferRelease, (Buffer))                                                           \
    X(void, wgpuDeviceDestroy, (Device))                                                           \
    X(void, wgpuDeviceRelease, (Device))                                                           \
    X(void, wgpuQueueRelease, (Queue))                                                             \
    X(void, wgpuShaderModuleRelease, (ShaderModule))                                               \
    X(void, wgpuBindGroupLayoutRelease, (BindGroupLayout))                                         \
    X(void, wgpuPipelineLayoutRelease, (PipelineLayout))                                           \
    X(void, wgpuComputePipelineRelease, (ComputePipeline))                                         \
    X(void, wgpuBindGroupRelease, (BindGroup))                                                     \
    X(void, wgpuCommandEncoderRelease, (CommandEncoder))                                           \
    X(void, wgpuComputePassEncoderRelease, (ComputePassEncoder))                                   \
    X(void, wgpuCommandBufferRelease, (CommandBuffer))

/// The resolved functions, one pointer per row of KORVEL_WGPU_FUNCTIONS.
struct Api {
// Turns a row into a member, for example `Queue(*wgpuDeviceGetQueue)(Device) = nullptr;`. The
// member carries the exported name, so a new row in the table is enough to add a function.
#define KORVEL_WGPU_MEMBER(R, name, params) R(*name) params = nullptr;
    KORVEL_WGPU_FUNCTIONS(KORVEL_WGPU_MEMBER)
#undef KORVEL_WGPU_MEMBER
};

// ---- layout pins (x86-64) -------------------------------------------------
static_assert(sizeof(StringView) == 16);
// 8 for the chain, 4 for the mode, 4 of padding and three pointers of 8. The struct is passed by
// value, so a wrong size would corrupt the call itself.
static_assert(sizeof(RequestAdapterCallbackInfo) == 40);
static_assert(sizeof(UncapturedErrorCallbackInfo) == 32);
static_assert(offsetof(InstanceDescriptor, capabilities) == 8 && sizeof(InstanceDescriptor) == 32);
// Holds only while the count sits directly after the 4-byte `s_type`, in the space a
// `ChainedStruct` member would leave as padding.
static_assert(offsetof(DawnInstanceDescriptor, additional_runtime_search_paths_count) == 12);
static_assert(offsetof(DawnInstanceDescriptor, backend_validation_level) == 32);
// The level at 32, the one-byte flag at 36 and three bytes of padding lead to 40.
static_assert(offsetof(DawnInstanceDescriptor, logging_callback_info) == 40);
static_assert(sizeof(RequestAdapterOptions) == 32);
// The pointer and four 16-byte strings make 72; six 32-bit fields make up the rest.
static_assert(offsetof(AdapterInfo, backend_type) == 72 && sizeof(AdapterInfo) == 96);
static_assert(offsetof(Limits, max_uniform_buffer_binding_size) == 64);
static_assert(offsetof(Limits, max_buffer_size) == 96);
// With the offsets at 64 and 96, this pins all three runs of 32-bit limits, so a field added or
// lost in one of them fails the build.
static_assert(offsetof(Limits, max_compute_workgroups_per_dimension) == 144 && sizeof(Limits) == 152);
static_assert(offsetof(DeviceDescriptor, default_queue) == 48);
static_assert(offsetof(DeviceDescriptor, device_lost_callback_info) == 72);
static_assert(offsetof(DeviceDescriptor, uncaptured_error_callback_info) == 112 && sizeof(DeviceDescriptor) == 144);
// The library hands over an array of these, so a wrong size would misplace every message after the
// first.
static_assert(sizeof(CompilationMessage) == 64);
static_assert(offsetof(BufferDescriptor, usage) == 24 && sizeof(BufferDescriptor) == 48);
// The four layouts take 24, 16, 24 and 24 bytes, which with the first 32 gives 120. Entries are
// passed as an array, so the unused ones must keep their size too.
static_assert(offsetof(BindGroupLayoutEntry, buffer) == 32 && sizeof(BindGroupLayoutEntry) == 120);
static_assert(sizeof(PipelineLayoutDescriptor) == 48);
// `ComputeState` takes 48 bytes: three 8-byte fields, a 16-byte string and the constants pointer.
static_assert(offsetof(ComputePipelineDescriptor, compute) == 32 && sizeof(ComputePipelineDescriptor) == 80);
static_assert(sizeof(BindGroupEntry) == 56);

}  // namespace korvel::gpu::wgpu
