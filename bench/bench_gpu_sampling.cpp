// The sampling estimate through the GPU path beside the CPU worker pool in
// the same run: samples per second of the satisfying count for one
// atemporal and one temporal formula with Gaussian noise.
//
// GPU rows: the whole attempt as the estimate makes it (kernel generation
// and validation, device, pipelines, tiled run and read-back), and the tiled
// run alone on a context made once. The adapter is whatever the machine
// has; the label names it. CPU adapters (software Vulkan drivers such as
// Mesa's lavapipe) are allowed here so the path runs without a GPU, and then
// the figures say that the path works, not how fast a GPU is.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "formula/formula.h"
#include "gpu/device.h"
#include "gpu/monte_carlo_count.h"
#include "gpu/monte_carlo_context.h"
#include "gpu/runtime.h"
#include "signal/trace.h"
#include "stats/lifting.h"
#include "stats/monte_carlo.h"
#include "stats/noise.h"

using namespace korvel;

namespace {

struct Case {
    const char* formula;  ///< the operand of P
    std::size_t trace_len;
    std::uint64_t samples;
};
// 0: atemporal; 1: a window of 11 samples over a 32-sample trace.
constexpr Case kCases[] = {
    {"x > 0 and y < 3", 2, 1000000},
    {"always[0, 10] (x > 0)", 32, 200000},
};

signal::Trace base_trace(std::size_t n) {
    std::vector<double> times(n), x(n), y(n);
    for (std::size_t i = 0; i < n; ++i) {
        times[i] = static_cast<double>(i);  // exact in 32 bits
        x[i] = 2.0 + 0.5 * std::sin(0.3 * static_cast<double>(i));
        y[i] = 1.0;
    }
    signal::Trace t = std::move(signal::Trace::create(std::move(times))).value();
    (void)t.add_signal("x", std::move(x));
    (void)t.add_signal("y", std::move(y));
    return t;
}

stats::LiftingRegistry registry() {
    stats::LiftingRegistry reg;
    reg.register_model("x", std::move(stats::NoiseModel::gaussian(0.0, 0.7)).value());
    reg.register_model("y", std::move(stats::NoiseModel::gaussian(0.0, 1.0)).value());
    return reg;
}

std::string adapter_label() {
    gpu::testing::set_accept_cpu_adapters(true);
    gpu::GpuResult<gpu::GpuDevice> d = gpu::GpuDevice::request("korvel bench");
    if (!d.ok()) return "no adapter: " + d.error().message();
    const bool cpu = d->adapter_type() == gpu::wgpu::AdapterType::CPU;
    return d->adapter_name() + (cpu ? " (a CPU driver: functional figures, not a GPU's speed)" : "");
}

void BM_CpuPool(benchmark::State& state) {
    const Case& c = kCases[state.range(0)];
    const signal::Trace trace = base_trace(c.trace_len);
    const stats::LiftingRegistry reg = registry();
    const formula::Formula inner = std::move(formula::parse_formula(c.formula)).value();
    stats::SmcConfig config;
    config.samples = c.samples;
    for (auto _ : state) {
        auto n = stats::cpu_count_satisfying(inner, trace, reg, config);
        benchmark::DoNotOptimize(n);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(c.samples));
    state.SetLabel(std::string("items = samples; ") + c.formula);
}
BENCHMARK(BM_CpuPool)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GpuWholeAttempt(benchmark::State& state) {
    const Case& c = kCases[state.range(0)];
    const std::string adapter = adapter_label();
    const signal::Trace trace = base_trace(c.trace_len);
    const stats::LiftingRegistry reg = registry();
    const formula::Formula inner = std::move(formula::parse_formula(c.formula)).value();
    for (auto _ : state) {
        std::optional<std::uint64_t> n = gpu::gpu_monte_carlo_count(inner, trace, reg, c.samples, 42);
        if (!n) {
            state.SkipWithError("the GPU attempt declined");
            break;
        }
        benchmark::DoNotOptimize(n);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(c.samples));
    state.SetLabel(std::string("items = samples; ") + c.formula + "; " + adapter);
}
BENCHMARK(BM_GpuWholeAttempt)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GpuTiledRun(benchmark::State& state) {
    const Case& c = kCases[state.range(0)];
    const std::string adapter = adapter_label();
    const signal::Trace trace = base_trace(c.trace_len);
    const formula::Formula inner = std::move(formula::parse_formula(c.formula)).value();
    Result<gpu::SamplingKernel> kernel = gpu::prepare_sampling_kernel(inner, trace, registry(), c.samples);
    gpu::GpuResult<gpu::GpuMonteCarloContext> context =
        kernel.ok() ? gpu::create_monte_carlo_context(kernel->source, kernel->temporal)
                    : gpu::GpuResult<gpu::GpuMonteCarloContext>(gpu::gpu_err::NoAdapter{});
    if (!context.ok()) {
        state.SkipWithError("no context");
        return;
    }
    for (auto _ : state) {
        auto n = gpu::gpu_count_satisfying(*context, *kernel, c.samples, 42);
        benchmark::DoNotOptimize(n);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(c.samples));
    state.SetLabel(std::string("items = samples; ") + c.formula + "; " + adapter);
}
BENCHMARK(BM_GpuTiledRun)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
