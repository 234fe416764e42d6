// Stages of a GPU run on whatever adapter is here, CPU adapters allowed:
// the probe, the device request, WGSL validation, the estimate's context
// (device and pipelines), and one tile's dispatch with read-back, beside the
// same per-sample work on one CPU core. On a machine without a GPU the
// adapter is a CPU Vulkan driver (Mesa's lavapipe): the figures then show
// what each stage costs functionally, not a GPU's speed; the label names
// the adapter.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "gpu/device.h"
#include "gpu/monte_carlo_context.h"
#include "gpu/sampling_kernel.h"
#include "gpu/validate.h"
#include "gpu/wgsl_library.h"

namespace gpu = korvel::gpu;
namespace wgpu = korvel::gpu::wgpu;

namespace {

// Each sample: seed its generator, draw one normal, keep it; the reduction
// counts the non-negative ones.
std::string normal_count_kernel() {
    std::string s(gpu::wgsl_params_header());
    s += gpu::wgsl_rng_library();
    s += gpu::wgsl_draw_residual();
    s += '\n';
    // The head leaves the kernel's entry function open: the text appended next supplies its one
    // statement and the closing brace, so the reduction kernel can only follow after that.
    s += gpu::simulation_kernel_head("i");
    s += "    results[i] = base_state[0] + draw_residual(0u, &rng);\n}\n";
    s += gpu::wgsl_reduce_count_kernel();
    return s;
}

// Sets the switch first, then asks for the API table. False means there is no table to call
// through, so the GPU benchmarks below call this before anything else and skip with the reason.
bool allow_cpu_adapters() {
    gpu::testing::set_accept_cpu_adapters(true);
    return gpu::webgpu_api() != nullptr;
}

std::string adapter_label(const gpu::GpuDevice& d) {
    std::string label = d.adapter_name();
    if (d.adapter_type() == wgpu::AdapterType::CPU) label += " (CPU driver: functional figures, not a GPU's speed)";
    return label;
}

void BM_GpuProbe(benchmark::State& state) {
    if (!allow_cpu_adapters()) return state.SkipWithError(gpu::webgpu_missing_reason().c_str());
    bool found = false;
    for (auto _ : state) found = gpu::probe_gpu_device();
    state.SetLabel(found ? "an adapter was accepted" : "no adapter");
}
// The count is fixed at five because each pass is slow, and wall time is used because waiting on a
// driver does not show up in this thread's CPU time.
BENCHMARK(BM_GpuProbe)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_GpuDeviceRequest(benchmark::State& state) {
    if (!allow_cpu_adapters()) return state.SkipWithError(gpu::webgpu_missing_reason().c_str());
    std::string label;
    for (auto _ : state) {
        // The device is destroyed at the end of each iteration, so the time covers its release as
        // well as the request.
        auto d = gpu::GpuDevice::request("bench");
        if (!d.ok()) return state.SkipWithError(d.error().message().c_str());
        label = adapter_label(*d);
    }
    state.SetLabel(label);
}
BENCHMARK(BM_GpuDeviceRequest)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_ValidateWgsl(benchmark::State& state) {
    if (!allow_cpu_adapters()) return state.SkipWithError(gpu::webgpu_missing_reason().c_str());
    const std::string source = normal_count_kernel();
    for (auto _ : state)
        if (!gpu::validate_wgsl(source).ok()) return state.SkipWithError("the kernel did not validate");
    state.SetLabel(std::to_string(source.size()) + " bytes of WGSL on the Null backend");
}
BENCHMARK(BM_ValidateWgsl)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MonteCarloContext(benchmark::State& state) {
    if (!allow_cpu_adapters()) return state.SkipWithError(gpu::webgpu_missing_reason().c_str());
    const std::string source = normal_count_kernel();
    std::string label;
    for (auto _ : state) {
        // The second argument says whether the kernel is temporal; this one reads a single base
        // state, so it is false.
        auto ctx = gpu::create_monte_carlo_context(source, false);
        if (!ctx.ok()) return state.SkipWithError(ctx.error().message().c_str());
        label = adapter_label(ctx->device);
    }
    state.SetLabel("device and both pipelines; " + label);
}
BENCHMARK(BM_MonteCarloContext)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// One tile of `n` samples: buffers, both passes, read-back of the counts.
void BM_GpuTileDispatchReadback(benchmark::State& state) {
    if (!allow_cpu_adapters()) return state.SkipWithError(gpu::webgpu_missing_reason().c_str());
    auto ctx = gpu::create_monte_carlo_context(normal_count_kernel(), false);
    if (!ctx.ok()) return state.SkipWithError(ctx.error().message().c_str());
    const gpu::GpuDevice& d = ctx->device;
    const wgpu::Api& a = gpu::api();
    const auto n = static_cast<std::uint32_t>(state.range(0));
    // One workgroup covers 256 samples, rounded up: 65536 samples give 256 groups, 257 would give
    // 2. The reduction leaves one 4-byte count per group, which sizes the two buffers below.
    const std::uint32_t groups = (n + 255) / 256;
    using namespace wgpu::buffer_usage;
    // Copied to the uniform buffer byte for byte, so the order of these four 4-byte fields has to
    // match the shader's parameters. The zero threshold makes the count one of non-negative
    // results.
    struct { std::uint32_t n_samples, seed; float threshold; std::uint32_t tile_index; } params{n, 42, 0.0f, 0};
    const float base[1] = {0.25f};
    const float noise[8] = {1.0f, 0.0f, 0.0f, 1.0f, 0, 0, 0, 0};  // standard normal, added
    std::uint64_t total = 0;
    for (auto _ : state) {
        auto p = d.create_buffer_with("params", Uniform, &params, sizeof params);
        auto results = d.create_buffer("results", Storage, 4ull * n);
        auto reduction = d.create_buffer("reduction", Storage | CopySrc, 4ull * groups);
        auto base_state = d.create_buffer_with("base state", Storage, base, sizeof base);
        auto noise_params = d.create_buffer_with("noise params", Storage, noise, sizeof noise);
        // WebGPU lets a MapRead buffer be combined with CopyDst only, so the shader cannot write
        // to it directly and the counts are copied here from the storage buffer.
        auto readback = d.create_buffer("readback", MapRead | CopyDst, 4ull * groups);
        // The handles carry no binding numbers, so their position in this array is what ties them
        // to the layout.
        const wgpu::Buffer buffers[] = {p->get(), results->get(), reduction->get(), base_state->get(),
                                        noise_params->get()};
        gpu::OwnedBindGroup group = d.create_bind_group("count bind group", ctx->layout.get(), buffers);
        gpu::OwnedCommandEncoder encoder(a.wgpuDeviceCreateCommandEncoder(d.device(), nullptr));
        // The simulation goes first because the reduction reads the results it writes. Both
        // pipelines take the same bind group.
        for (wgpu::ComputePipeline pipeline : {ctx->simulation.get(), ctx->reduce.get()}) {
            gpu::OwnedComputePass pass(a.wgpuCommandEncoderBeginComputePass(encoder.get(), nullptr));
            a.wgpuComputePassEncoderSetPipeline(pass.get(), pipeline);
            a.wgpuComputePassEncoderSetBindGroup(pass.get(), 0, group.get(), 0, nullptr);
            a.wgpuComputePassEncoderDispatchWorkgroups(pass.get(), groups, 1, 1);
            // An open pass locks the encoder: it must end before the next pass, the copy or the
            // finish can be recorded.
            a.wgpuComputePassEncoderEnd(pass.get());
        }
        a.wgpuCommandEncoderCopyBufferToBuffer(encoder.get(), reduction->get(), 0, readback->get(), 0, 4ull * groups);
        gpu::OwnedCommandBuffer commands(a.wgpuCommandEncoderFinish(encoder.get(), nullptr));
        d.submit(commands.get());
        std::vector<float> counts(groups);
        // A result that tests true means failure. Waiting for the data here brings the GPU's work
        // into the timed iteration, which would otherwise stop at the submit.
        if (d.read_back(readback->get(), counts.data(), 4ull * groups)) return state.SkipWithError("read-back failed");
        total = 0;
        // A group counts at most 256 samples, which a float holds exactly, so the cast loses
        // nothing.
        for (float c : counts) total += static_cast<std::uint64_t>(c);
    }
    state.SetItemsProcessed(state.iterations() * n);
    // The total is that of the last tile. With base 0.25 and standard normal noise the fraction
    // should be near 0.599, here and in the CPU benchmark, which makes a quick check that both do
    // the same work.
    state.SetLabel(adapter_label(d) + "; fraction " + std::to_string(static_cast<double>(total) / n));
}
BENCHMARK(BM_GpuTileDispatchReadback)->Arg(1 << 16)->Arg(1 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same per-sample work on one core: Philox seeding, one normal from two
// xorshift32 uniforms, the comparison.
std::uint32_t philox_state(std::uint32_t x, std::uint32_t y, std::uint32_t seed) {
    std::uint32_t key = seed ^ gpu::kPhiloxKeyMask;
    for (int round = 0; round < 10; ++round) {
        std::uint64_t product = std::uint64_t{x} * 0xD256D193u;
        // Uses the old y, so it is computed before y takes the low half of the product.
        std::uint32_t next = static_cast<std::uint32_t>(product >> 32) ^ key ^ y;
        y = static_cast<std::uint32_t>(product);
        x = next;
        key += 0x9E3779B9u;
    }
    // Zero is a fixed point of xorshift: a generator seeded with it would return zero forever, so
    // it is replaced by 1.
    return (x ^ y) == 0 ? 1u : (x ^ y);
}
// Advances the caller's state and scales it by 2^-32. A nonzero state stays nonzero, so the result
// is above 0, but it can be exactly 1: states from 4294967168 up round to 2^32 as floats.
float uniform(std::uint32_t& s) {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    return static_cast<float>(s) * (1.0f / 4294967296.0f);
}

void BM_CpuOneCoreSameWork(benchmark::State& state) {
    const auto n = static_cast<std::uint32_t>(state.range(0));
    std::uint64_t total = 0;
    for (auto _ : state) {
        total = 0;
        for (std::uint32_t i = 0; i < n; ++i) {
            std::uint32_t s = philox_state(i, 0u ^ 42u, 42u);
            // The two draws happen in this order, each advancing s. The floor keeps the logarithm
            // finite, and u1 = 1 just gives a radius of zero in the Box-Muller step below.
            float u1 = std::max(uniform(s), 1e-10f), u2 = uniform(s);
            float x = 0.25f + std::sqrt(-2.0f * std::log(u1)) * std::cos(6.2831855f * u2);
            total += x >= 0.0f;
        }
        benchmark::DoNotOptimize(total);
    }
    state.SetItemsProcessed(state.iterations() * n);
    state.SetLabel("fraction " + std::to_string(static_cast<double>(total) / n));
}
BENCHMARK(BM_CpuOneCoreSameWork)->Arg(1 << 16)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

}  // namespace
