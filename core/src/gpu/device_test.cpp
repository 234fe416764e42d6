/*
 * Exercises the device layer from loading the runtime's function table up to running a kernel and
 * reading its result. The first tests need no GPU: they check how a failed load is reported and
 * that the request, the probe and the availability flag agree on whether a device exists. The
 * later ones take a device and check size limits, a dispatch with read-back, and error scopes.
 * Runtime errors are observed in two places, the innermost open scope and the device's uncaptured
 * slot, so tests that expect no stray error end by reading the slot.
 */
#include "gpu/device.h"

#include <gtest/gtest.h>

#include <cstring>

#include "gpu/backend.h"
#include "gpu/gpu_test_util.h"
#include "stats/gpu_seam.h"

namespace korvel::gpu {
namespace {

TEST(WebGpuRuntime, LoadsOnlyALibraryWithEveryFunction) {
    wgpu::Api api{};
    std::string missing = load_webgpu_from("/nonexistent/libwebgpu_wrapper.so", api);
    // Only the stable part of the message is matched, since the rest may carry the system loader's
    // own wording.
    EXPECT_NE(missing.find("the WebGPU runtime could not be loaded"), std::string::npos) << missing;
    EXPECT_EQ(api.wgpuCreateInstance, nullptr);

    // A real library without the API: refused by its first missing function.
    std::string wrong = load_webgpu_from("libm.so.6", api);
    EXPECT_EQ(wrong, "the WebGPU runtime at libm.so.6 lacks wgpuCreateInstance");
    // A refused library leaves the table null, so a failed load cannot be mistaken for a usable
    // one.
    EXPECT_EQ(api.wgpuCreateInstance, nullptr);

    EXPECT_NE(default_webgpu_path().find("/libwebgpu_wrapper.so"), std::string::npos);
    // Exactly one of the two holds: a loaded table with an empty reason, or no table with a reason
    // to show.
    EXPECT_EQ(webgpu_api() == nullptr, !webgpu_missing_reason().empty());
}

TEST(GpuDevice, TheDefaultAdapterIsNeverNullNorCpuWithoutTheSwitch) {
    // With the switch on, a CPU adapter would be accepted and the adapter type check below would
    // no longer hold.
    ASSERT_FALSE(testing::accept_cpu_adapters());
    GpuResult<GpuDevice> d = GpuDevice::request("korvel test");
    if (d.ok()) {
        EXPECT_NE(d->backend(), wgpu::BackendType::Null);
        EXPECT_NE(d->adapter_type(), wgpu::AdapterType::CPU);
    } else {
        // A refused device request fails the test here; only the absence of an accepted adapter is
        // a valid outcome.
        EXPECT_NE(d.error().get_if<gpu_err::NoAdapter>(), nullptr) << d.error().message();
    }
    // The probe answers as the request does; the flag, once the backend is
    // installed, is the probe's answer.
    EXPECT_EQ(probe_gpu_device(), d.ok());
    // The flag is probed once through the installed backend, so installing has to come before the
    // first read of it.
    install_backend();
    EXPECT_EQ(stats::gpu_available(), d.ok());
}

TEST(GpuDevice, NullBackendOnRequest) {
    if (!webgpu_api()) GTEST_SKIP() << webgpu_missing_reason();
    GpuResult<GpuDevice> d = GpuDevice::request("korvel validation", AdapterChoice::Null);
    ASSERT_TRUE(d.ok()) << d.error().message();
    EXPECT_EQ(d->backend(), wgpu::BackendType::Null);
}

TEST(GpuDevice, BuffersAreCheckedAgainstTheDeviceLimits) {
    KORVEL_KERNEL_DEVICE(device);
    const wgpu::Limits& l = device.limits();
    // These are WebGPU's default limits, which a device requested without special limits must at
    // least meet: 256 MiB per buffer and 128 MiB per storage binding.
    EXPECT_GE(l.max_buffer_size, 268435456u);
    EXPECT_GE(l.max_storage_buffer_binding_size, 134217728u);
    EXPECT_GE(l.max_compute_workgroups_per_dimension, 65535u);
    EXPECT_GE(l.max_compute_invocations_per_workgroup, 256u);

    using namespace wgpu::buffer_usage;
    struct Case {
        const char* label;
        wgpu::Flags usage;
        std::uint64_t size;
        std::string refusal;  // empty: created
    };
    const std::string big = std::to_string(l.max_buffer_size + 1);
    const std::string storage = std::to_string(l.max_storage_buffer_binding_size + 1);
    const Case cases[] = {
        {"results", Storage | CopySrc, 1024, ""},
        {"readback", MapRead | CopyDst, l.max_buffer_size + 1,
         "the \"readback\" buffer of " + big + " bytes exceeds the device's buffer size limit of " +
             std::to_string(l.max_buffer_size) + " bytes"},
        {"trajectory", Storage, l.max_storage_buffer_binding_size + 1,
         "the \"trajectory\" buffer of " + storage + " bytes exceeds the device's storage binding limit of " +
             std::to_string(l.max_storage_buffer_binding_size) + " bytes"},
        {"params", Uniform | CopyDst, std::uint64_t{l.max_uniform_buffer_binding_size} + 4,
         "the \"params\" buffer of " + std::to_string(l.max_uniform_buffer_binding_size + 4) +
             " bytes exceeds the device's uniform binding limit of " +
             std::to_string(l.max_uniform_buffer_binding_size) + " bytes"},
    };
    for (const Case& c : cases) {
        Result<OwnedBuffer> b = device.create_buffer(c.label, c.usage, c.size);
        if (c.refusal.empty()) {
            EXPECT_TRUE(b.ok() && *b) << c.label;
        } else {
            ASSERT_FALSE(b.ok()) << c.label;
            EXPECT_EQ(b.error().kind(), ErrorKind::GpuFailed);
            EXPECT_EQ(b.error().message(), "GPU run failed: " + c.refusal);
        }
    }
    // Oversized requests are refused before they reach the runtime, so none of them leaves an
    // error behind.
    EXPECT_FALSE(device.take_uncaptured_error().has_value());
}

TEST(GpuDevice, KernelWritesReadBack) {
    KORVEL_KERNEL_DEVICE(device);
    // 300 invocations: two workgroups, the second one partly idle.
    const std::string source = R"(
@group(0) @binding(0) var<storage, read_write> out: array<u32>;
@group(0) @binding(1) var<storage, read> input: array<u32>;
@compute @workgroup_size(256)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
    if (gid.x >= 300u) { return; }
    out[gid.x] = input[gid.x % 3u] * gid.x + 7u;
}
)";
    std::vector<std::uint32_t> got = test::run_kernel(device, source, "main", 300, 301, {2, 3, 5});
    const std::uint32_t input[3] = {2, 3, 5};
    // For i = 4 the input is element 1, so the kernel writes 3 * 4 + 7 = 19.
    for (std::uint32_t i = 0; i < 300; ++i) ASSERT_EQ(got[i], input[i % 3] * i + 7) << i;
    // Slot 300 shows that the idle invocations return early: without the guard, invocation 300
    // would store 2 * 300 + 7 = 607 here.
    EXPECT_EQ(got[300], 0u);
}

TEST(GpuDevice, ErrorScopesCaptureValidationErrors) {
    KORVEL_KERNEL_DEVICE(device);
    device.push_validation_scope();
    wgpu::BufferDescriptor desc{};
    desc.label = text("mapped storage");
    desc.usage = wgpu::buffer_usage::MapRead | wgpu::buffer_usage::Storage;  // not allowed together
    desc.size = 16;
    // Calls the runtime directly so that its own validation raises the error; the scope must
    // already be open, or the error would count as uncaptured.
    OwnedBuffer b(api().wgpuDeviceCreateBuffer(device.device(), &desc));
    std::optional<std::string> e = device.pop_error_scope();
    ASSERT_TRUE(e.has_value());
    EXPECT_NE(e->find("mapped storage"), std::string::npos) << *e;
    // A fresh scope comes back empty, so the popped error does not carry over to the next one.
    device.push_validation_scope();
    EXPECT_FALSE(device.pop_error_scope().has_value());
    EXPECT_FALSE(device.take_uncaptured_error().has_value());
}

}  // namespace
}  // namespace korvel::gpu
