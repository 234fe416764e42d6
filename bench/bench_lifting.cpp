// Trace lifting throughput (samples per second on a 10^6-sample, 3-signal
// trace, lifted in place into a reused working copy) and the per-update cost
// of a probabilistic streaming monitor beside its baseline in the same run:
// as many plain tree updates plus one Gaussian draw each.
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

const char* kFormula = "P >= 0.9 (always[0,10] (x > 0))";

// One update of the particle monitor per iteration.
void BM_ParticleUpdate(benchmark::State& state) {
    LiftingRegistry reg;
    reg.register_model("x", std::move(NoiseModel::gaussian(0, 0.5)).value());
    stats::SmcConfig config;
    config.samples = static_cast<std::uint64_t>(state.range(0));
    auto formula = std::move(formula::parse_formula(kFormula)).value();
    const std::size_t before = mallinfo2().uordblks;
    auto m = std::move(stats::compile_particle_monitor(formula, reg, config)).value();
    const std::size_t built = mallinfo2().uordblks;
    double t = 0.0;
    for (auto _ : state) {
        const double x = 1.0;
        auto v = semantics::stream_update_packed(m, std::span<const double>(&x, 1), t);
        t += 1.0;
        benchmark::DoNotOptimize(v);
    }
    // Heap in use per particle after construction and after the updates
    // (window storage is taken on first use).
    state.counters["bytes_per_particle_built"] =
        static_cast<double>(built - before) / static_cast<double>(state.range(0));
    state.counters["bytes_per_particle_running"] =
        static_cast<double>(mallinfo2().uordblks - before) / static_cast<double>(state.range(0));
    state.SetItemsProcessed(state.iterations() * state.range(0));
    state.SetLabel("items = particle updates");
}
BENCHMARK(BM_ParticleUpdate)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

// The baseline: as many separate plain trees of the body, each fed one
// Gaussian draw from its own generator.
void BM_PlainTreesPlusDraws(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    auto body = std::move(formula::parse_formula("always[0,10] (x > 0)")).value();
    const auto names = semantics::monitored_names(body);
    std::vector<std::unique_ptr<semantics::StreamNode>> trees;
    std::vector<stats::SeededRng> rngs;
    for (std::size_t i = 0; i < n; ++i) {
        trees.push_back(std::move(semantics::build_stream_node(body, *names)).value());
        rngs.push_back(stats::rng_from_seed(42 + i));
    }
    const NoiseModel g = std::move(NoiseModel::gaussian(0, 0.5)).value();
    double t = 0.0;
    std::size_t count = 0;
    for (auto _ : state) {
        for (std::size_t i = 0; i < n; ++i) {
            const double x = 1.0 + g.sample(rngs[i]);
            auto v = trees[i]->update(t, std::span<const double>(&x, 1));
            count += v->lower >= 0.0;
        }
        t += 1.0;
    }
    benchmark::DoNotOptimize(count);
    state.SetItemsProcessed(state.iterations() * state.range(0));
    state.SetLabel("items = particle updates");
}
BENCHMARK(BM_PlainTreesPlusDraws)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace
