// The sampling estimate on the worker pool: samples per second of
// P >= 0.9 (always[0, 10](x > 0)) over a 1000-sample trace with Gaussian
// noise on x, on 1, 2, 4 and 8 threads, beside its baseline in the same run:
// one in-place lift plus one prepared evaluation at the first sample, the
// work of one sample measured alone on one thread.
//
// Per-sample overhead of the pool = (baseline time per item) / (1-thread
// time per item); parallel efficiency at n threads = rate(n) / (n * rate(1)).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "formula/formula.h"
#include "semantics/discrete.h"
#include "signal/trace.h"
#include "stats/lifting.h"
#include "stats/monte_carlo.h"
#include "stats/noise.h"
#include "stats/rng.h"
#include "worker_pool.h"

using namespace korvel;

namespace {

constexpr std::size_t kTraceLen = 1000;
constexpr std::uint64_t kSamples = 20000;
const char* kFormula = "P >= 0.9 (always[0,10](x > 0))";

signal::Trace noisy_base() {
    std::vector<double> times(kTraceLen), x(kTraceLen);
    for (std::size_t i = 0; i < kTraceLen; ++i) {
        times[i] = 0.1 * static_cast<double>(i);  // the window spans 101 samples
        x[i] = 2.0 + 0.5 * std::sin(0.05 * static_cast<double>(i));
    }
    signal::Trace t = std::move(signal::Trace::create(std::move(times))).value();
    (void)t.add_signal("x", std::move(x));
    return t;
}

stats::LiftingRegistry gaussian_registry() {
    stats::LiftingRegistry reg;
    reg.register_model("x", std::move(stats::NoiseModel::gaussian(0.0, 0.7)).value());
    return reg;
}

// Baseline: the work of one sample, on the calling thread.
void BM_LiftPlusPreparedEvaluation(benchmark::State& state) {
    const signal::Trace base = noisy_base();
    const stats::LiftingRegistry reg = gaussian_registry();
    const formula::Formula f = std::move(formula::parse_formula(kFormula)).value();
    const auto& p = std::get<formula::Probabilistic>(f.node);
    const semantics::PreparedFormula prepared(*p.body);
    semantics::EvalScratch scratch;
    signal::Trace working = base.copy();
    std::uint64_t seed = 42;
    for (auto _ : state) {
        stats::SeededRng rng = stats::rng_from_seed(seed++);
        auto lifted = stats::lift_trace_in_place(reg, base, working, rng);
        benchmark::DoNotOptimize(lifted);
        auto r = prepared.at_start(working, scratch);
        benchmark::DoNotOptimize(r);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetLabel("items = samples");
}
BENCHMARK(BM_LiftPlusPreparedEvaluation)->Unit(benchmark::kMicrosecond);

// The whole estimate (CPU count) on a pool of the given number of threads.
void BM_MonteCarloCheck(benchmark::State& state) {
    const signal::Trace base = noisy_base();
    const stats::LiftingRegistry reg = gaussian_registry();
    const formula::Formula f = std::move(formula::parse_formula(kFormula)).value();
    stats::SmcConfig config;
    config.samples = kSamples;
    const ScopedPoolWidth width(static_cast<unsigned>(state.range(0)));
    for (auto _ : state) {
        auto r = stats::monte_carlo_check(f, base, reg, config);
        benchmark::DoNotOptimize(r);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kSamples));
    state.SetLabel("items = samples; arg = threads");
}
BENCHMARK(BM_MonteCarloCheck)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
