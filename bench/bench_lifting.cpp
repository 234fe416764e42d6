// Trace lifting throughput (samples per second on a 10^6-sample, 3-signal
// trace, lifted in place into a reused working copy) and the per-update cost
// of a probabilistic streaming monitor beside its baseline in the same run:
// as many plain tree updates plus one Gaussian draw each. Both report heap
// bytes per particle after construction and while running, over windows of
// 10 and 100 time units.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "formula/formula.h"
#include "semantics/stream.h"
#include "signal/trace.h"
#include "stats/lifting.h"
#include "stats/noise.h"
#include "stats/particle_monitor.h"
#include "stats/rng.h"

using namespace korvel;
using stats::LiftingRegistry;
using stats::NoiseModel;

namespace {

constexpr std::size_t kTraceLen = 1000000;

signal::Trace three_signal_trace() {
    std::vector<double> times(kTraceLen);
    for (std::size_t i = 0; i < kTraceLen; ++i) times[i] = static_cast<double>(i);
    signal::Trace t = std::move(signal::Trace::create(std::move(times))).value();
    for (const char* name : {"a", "b", "c"}) {
        std::vector<double> v(kTraceLen);
        for (std::size_t i = 0; i < kTraceLen; ++i) v[i] = static_cast<double>(i % 100) * 0.01;
        (void)t.add_signal(name, std::move(v));
    }
    return t;
}

void lift_in_place(benchmark::State& state, const NoiseModel& model) {
    const signal::Trace base = three_signal_trace();
    signal::Trace working = base.copy();
    LiftingRegistry reg;
    for (const char* name : {"a", "b", "c"}) reg.register_model(name, model);
    std::uint64_t seed = 0;
    for (auto _ : state) {
        stats::SeededRng rng = stats::rng_from_seed(seed++);
        auto r = stats::lift_trace_in_place(reg, base, working, rng);
        benchmark::DoNotOptimize(r);
        benchmark::DoNotOptimize(working.values_at(0).data());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(3 * kTraceLen));
    state.SetLabel("items = lifted values");
}

void BM_LiftInPlaceGaussian(benchmark::State& state) {
    lift_in_place(state, std::move(NoiseModel::gaussian(0, 0.1)).value());
}
BENCHMARK(BM_LiftInPlaceGaussian)->Unit(benchmark::kMillisecond);

void BM_LiftInPlaceUniform(benchmark::State& state) {
    lift_in_place(state, std::move(NoiseModel::uniform(-0.1, 0.1)).value());
}
BENCHMARK(BM_LiftInPlaceUniform)->Unit(benchmark::kMillisecond);

// Updates before the timing starts: past the longest window.
constexpr int kWarmUp = 128;

// The bodies measured: always over a window of 10 and of 100 time units,
// fed one sample per time unit.
const char* body_text(std::int64_t window) {
    return window == 10 ? "always[0,10] (x > 0)" : "always[0,100] (x > 0)";
}

// Heap bytes in use, the chunks malloc maps on its own (large blocks) included.
double heap_in_use() {
    const struct mallinfo2 info = mallinfo2();
    return static_cast<double>(info.uordblks + info.hblkhd);
}

// Reports heap bytes per particle after construction and after the timed
// updates, counted from `before`, taken just before construction.
void report_memory(benchmark::State& state, double before, double built) {
    const auto n = static_cast<double>(state.range(0));
    state.counters["bytes_per_particle_built"] = (built - before) / n;
    state.counters["bytes_per_particle_running"] = (heap_in_use() - before) / n;
    state.SetItemsProcessed(state.iterations() * state.range(0));
    state.SetLabel(std::string("items = particle updates; ") + body_text(state.range(1)));
}

// One update of the particle monitor per iteration: P >= 0.9 over the body,
// Gaussian noise on x.
void BM_ParticleUpdate(benchmark::State& state) {
    LiftingRegistry reg;
    reg.register_model("x", std::move(NoiseModel::gaussian(0, 0.5)).value());
    stats::SmcConfig config;
    config.samples = static_cast<std::uint64_t>(state.range(0));
    const std::string text = std::string("P >= 0.9 (") + body_text(state.range(1)) + ")";
    auto formula = std::move(formula::parse_formula(text)).value();
    const double before = heap_in_use();
    double built = 0.0;
    {
        auto m = std::move(stats::compile_particle_monitor(formula, reg, config)).value();
        built = heap_in_use();
        double t = 0.0;
        // Past the first window, so the timed updates see full windows.
        for (int i = 0; i < kWarmUp; ++i, t += 1.0) {
            const double x = 1.0;
            benchmark::DoNotOptimize(semantics::stream_update_packed(m, std::span<const double>(&x, 1), t));
        }
        for (auto _ : state) {
            const double x = 1.0;
            auto v = semantics::stream_update_packed(m, std::span<const double>(&x, 1), t);
            t += 1.0;
            benchmark::DoNotOptimize(v);
        }
        report_memory(state, before, built);
    }
}

// The baseline: as many separate plain trees of the body, each fed one
// Gaussian draw from its own generator: particles built without a shared
// layout.
void BM_PlainTreesPlusDraws(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    auto body = std::move(formula::parse_formula(body_text(state.range(1)))).value();
    const auto names = semantics::monitored_names(body);
    const double before = heap_in_use();
    std::vector<std::unique_ptr<semantics::StreamNode>> trees;
    std::vector<stats::SeededRng> rngs;
    trees.reserve(n);
    rngs.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        trees.push_back(std::move(semantics::build_stream_node(body, *names)).value());
        rngs.push_back(stats::rng_from_seed(42 + i));
    }
    const double built = heap_in_use();
    const NoiseModel g = std::move(NoiseModel::gaussian(0, 0.5)).value();
    double t = 0.0;
    std::size_t count = 0;
    auto update_all = [&] {
        for (std::size_t i = 0; i < n; ++i) {
            const double x = 1.0 + g.sample(rngs[i]);
            auto v = trees[i]->update(t, std::span<const double>(&x, 1));
            count += v->lower >= 0.0;
        }
        t += 1.0;
    };
    for (int i = 0; i < kWarmUp; ++i) update_all();
    for (auto _ : state) update_all();
    benchmark::DoNotOptimize(count);
    report_memory(state, before, built);
}

// The other baseline, read literally: one plain tree of the body (hot in
// cache) updated as many times as there are particles, one Gaussian draw
// each. Its samples are one time unit apart, so its window holds what a
// particle's holds.
void BM_OneTreeTimesParticles(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    auto body = std::move(formula::parse_formula(body_text(state.range(1)))).value();
    const auto names = semantics::monitored_names(body);
    auto tree = std::move(semantics::build_stream_node(body, *names)).value();
    stats::SeededRng rng = stats::rng_from_seed(42);
    const NoiseModel g = std::move(NoiseModel::gaussian(0, 0.5)).value();
    double t = 0.0;
    std::size_t count = 0;
    auto update_n = [&] {
        for (std::size_t i = 0; i < n; ++i) {
            const double x = 1.0 + g.sample(rng);
            auto v = tree->update(t, std::span<const double>(&x, 1));
            count += v->lower >= 0.0;
            t += 1.0;
        }
    };
    for (int i = 0; i < kWarmUp; ++i) update_n();
    for (auto _ : state) update_n();
    benchmark::DoNotOptimize(count);
    state.SetItemsProcessed(state.iterations() * state.range(0));
    state.SetLabel(std::string("items = tree updates; ") + body_text(state.range(1)));
}

// Side by side, in the same run: the particles, then their baselines, for
// each particle count and body.
const bool kParticleBenchmarks = [] {
    for (std::int64_t window : {10, 100}) {
        for (std::int64_t n : {1000, 10000}) {
            benchmark::RegisterBenchmark("BM_ParticleUpdate", BM_ParticleUpdate)
                ->Args({n, window})
                ->Unit(benchmark::kMicrosecond);
            benchmark::RegisterBenchmark("BM_PlainTreesPlusDraws", BM_PlainTreesPlusDraws)
                ->Args({n, window})
                ->Unit(benchmark::kMicrosecond);
            benchmark::RegisterBenchmark("BM_OneTreeTimesParticles", BM_OneTreeTimesParticles)
                ->Args({n, window})
                ->Unit(benchmark::kMicrosecond);
        }
    }
    return true;
}();

}  // namespace
