/*
 * Gives GPU tests a device and takes one compute shader on it from source text to result words.
 * kernel_device accepts CPU adapters only while it requests the device. run_kernel then builds the
 * pipeline and buffers, dispatches once, copies the output to a mappable buffer and reads it back.
 * It reports trouble as non-fatal test failures, so callers get a vector even then.
 */
#include "gpu/gpu_test_util.h"

#include <cstring>

namespace korvel::gpu::test {

std::optional<GpuDevice> kernel_device(std::string& why) {
    if (!webgpu_api()) {
        why = webgpu_missing_reason();
        return std::nullopt;
    }
    // The switch outlasts the request, so it is turned off again before the result is looked at,
    // and both exits leave it off.
    testing::set_accept_cpu_adapters(true);
    GpuResult<GpuDevice> d = GpuDevice::request("korvel test");
    testing::set_accept_cpu_adapters(false);
    if (!d.ok()) {
        why = "no adapter runs kernels here (" + d.error().message() + ")";
        return std::nullopt;
    }
    return std::move(d).value();
}

std::vector<std::uint32_t> run_kernel(const GpuDevice& device, const std::string& source, const char* entry,
                                      std::uint32_t invocations, std::size_t out_words,
                                      const std::vector<std::uint32_t>& input) {
    const wgpu::Api& a = api();
    // One vector serves twice: its zeros fill the storage buffer, then the read-back overwrites
    // them. The early exits return it still zeroed.
    std::vector<std::uint32_t> words(out_words, 0);
    device.push_validation_scope();
    wgpu::ShaderSourceWGSL wgsl{{nullptr, static_cast<std::uint32_t>(wgpu::SType::ShaderSourceWGSL)}, text(source)};
    wgpu::ShaderModuleDescriptor module_desc{&wgsl.chain, text("test shader")};
    OwnedShaderModule module(a.wgpuDeviceCreateShaderModule(device.device(), &module_desc));
    wgpu::ComputePipelineDescriptor pipe_desc{};
    pipe_desc.label = text("test pipeline");
    pipe_desc.compute.module = module.get();
    pipe_desc.compute.entry_point = text(entry);
    OwnedComputePipeline pipeline(a.wgpuDeviceCreateComputePipeline(device.device(), &pipe_desc));
    if (auto e = device.pop_error_scope()) {
        ADD_FAILURE() << *e;
        return words;
    }
    std::size_t bytes = out_words * 4;
    Result<OwnedBuffer> out = device.create_buffer_with(
        "out", wgpu::buffer_usage::Storage | wgpu::buffer_usage::CopySrc, words.data(), bytes);
    Result<OwnedBuffer> readback =
        device.create_buffer("readback", wgpu::buffer_usage::MapRead | wgpu::buffer_usage::CopyDst, bytes);
    std::vector<std::uint32_t> in_words = input.empty() ? std::vector<std::uint32_t>{0} : input;
    Result<OwnedBuffer> in =
        device.create_buffer_with("in", wgpu::buffer_usage::Storage, in_words.data(), in_words.size() * 4);
    if (!out.ok() || !readback.ok() || !in.ok()) {
        ADD_FAILURE() << "buffers";
        return words;
    }
    // The pipeline names no layout, so WebGPU derives one from the bindings the entry point uses.
    // The group must match it: a shader given input has to use binding 1, and one without input
    // must not.
    OwnedBindGroupLayout layout(a.wgpuComputePipelineGetBindGroupLayout(pipeline.get(), 0));
    wgpu::BindGroupEntry entries[2] = {};
    entries[0].binding = 0;
    entries[0].buffer = out->get();
    entries[0].size = bytes;
    entries[1].binding = 1;
    entries[1].buffer = in->get();
    entries[1].size = in_words.size() * 4;
    wgpu::BindGroupDescriptor group_desc{nullptr, text("test group"), layout.get(),
                                         static_cast<std::size_t>(input.empty() ? 1 : 2), entries};
    OwnedBindGroup group(a.wgpuDeviceCreateBindGroup(device.device(), &group_desc));
    OwnedCommandEncoder encoder(a.wgpuDeviceCreateCommandEncoder(device.device(), nullptr));
    OwnedComputePass pass(a.wgpuCommandEncoderBeginComputePass(encoder.get(), nullptr));
    a.wgpuComputePassEncoderSetPipeline(pass.get(), pipeline.get());
    a.wgpuComputePassEncoderSetBindGroup(pass.get(), 0, group.get(), 0, nullptr);
    // Rounds up to whole workgroups: 256 invocations give 1, 257 give 2 and so run 512. A shader
    // that writes by invocation index has to allow for the surplus.
    a.wgpuComputePassEncoderDispatchWorkgroups(pass.get(), (invocations + 255) / 256, 1, 1);
    a.wgpuComputePassEncoderEnd(pass.get());
    a.wgpuCommandEncoderCopyBufferToBuffer(encoder.get(), out->get(), 0, readback->get(), 0, bytes);
    OwnedCommandBuffer commands(a.wgpuCommandEncoderFinish(encoder.get(), nullptr));
    device.submit(commands.get());
    if (auto failure = device.read_back(readback->get(), words.data(), bytes))
        ADD_FAILURE() << failure->message;
    if (auto e = device.take_uncaptured_error()) ADD_FAILURE() << *e;
    return words;
}

}  // namespace korvel::gpu::test
