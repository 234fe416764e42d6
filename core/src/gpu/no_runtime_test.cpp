// Built into a folder of its own, with no WebGPU runtime beside it: every
// GPU entry declines as it should when the runtime is missing.
#include <gtest/gtest.h>

#include "gpu/backend.h"
#include "gpu/device.h"
#include "gpu/monte_carlo_context.h"
#include "gpu/validate.h"
#include "stats/gpu_seam.h"

namespace korvel::gpu {
namespace {

TEST(WithoutTheRuntime, EveryGpuEntryDeclines) {
    ASSERT_EQ(webgpu_api(), nullptr) << "a WebGPU runtime sits beside " << default_webgpu_path();
    EXPECT_NE(webgpu_missing_reason().find("the WebGPU runtime could not be loaded"), std::string::npos);

    testing::set_accept_cpu_adapters(true);  // changes nothing without a runtime
    EXPECT_FALSE(probe_gpu_device());
    GpuResult<GpuDevice> device = GpuDevice::request("korvel test");
    ASSERT_FALSE(device.ok());
    EXPECT_EQ(device.error().message(), "no compatible GPU adapter is present");
    GpuResult<GpuMonteCarloContext> ctx = create_monte_carlo_context("fn f() {}", false);
    ASSERT_FALSE(ctx.ok());
    EXPECT_EQ(ctx.error().message(), "no compatible GPU adapter is present");
    install_backend();
    EXPECT_FALSE(stats::gpu_available());

    // Validation never passes unchecked.
    Result<void> r = validate_wgsl("fn f() -> f32 { return 1.0; }");
    ASSERT_FALSE(r.ok());
    ASSERT_EQ(r.error().kind(), ErrorKind::TranspileFailed);
    EXPECT_EQ(r.error().get_if<err::TranspileFailed>()->message,
              "generated shader could not be validated: the WebGPU runtime is missing (" + webgpu_missing_reason() +
                  ")");
}

}  // namespace
}  // namespace korvel::gpu
