// For the GPU tests: a device on whatever adapter can run kernels here,
// allowing CPU adapters (a software Vulkan driver), or a skip with the
// reason; and small helpers to run a one-shot compute kernel.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "gpu/device.h"

namespace korvel::gpu::test {

/// A device on the default adapter with CPU adapters allowed, or nothing
/// with `why` filled in.
std::optional<GpuDevice> kernel_device(std::string& why);

#define KORVEL_KERNEL_DEVICE(name)                                        \
    std::string name##_why;                                               \
    std::optional<::korvel::gpu::GpuDevice> name##_opt =                  \
        ::korvel::gpu::test::kernel_device(name##_why);                   \
    if (!name##_opt) GTEST_SKIP() << name##_why;                          \
    const ::korvel::gpu::GpuDevice& name = *name##_opt

/// Runs `entry` of `source` once over `invocations` invocations (workgroups
/// of 256) with binding 0 a read-write storage array of `out_words` u32
/// words (zero-filled) and, when `input` is not empty, binding 1 a
/// read-only storage array holding `input`; returns binding 0's words.
/// Pipeline failures and read-back failures fail the calling test.
std::vector<std::uint32_t> run_kernel(const GpuDevice& device, const std::string& source, const char* entry,
                                      std::uint32_t invocations, std::size_t out_words,
                                      const std::vector<std::uint32_t>& input = {});

}  // namespace korvel::gpu::test
