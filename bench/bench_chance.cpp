// Chance-constraint validation: samples per second of validate_chance_samples
// on one worker and on every core, beside the same samples run one after
// another on the calling thread (simulate, then the robustness at the first
// sample with the formula compiled once), the cost the pool spreads out.
//
// The system: a 100-step random walk x' = 0.98 x + N(0, 0.1) from x0 ~ U(-1, 1),
// scored by always[0, 100](x < 1.5).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <thread>
#include <vector>

#include "semantics/discrete.h"
#include "stats/noise.h"
#include "stats/rng.h"
#include "stats/sim_model.h"
#include "synthesis/chance.h"
#include "worker_pool.h"

namespace {

using korvel::stats::SimExpr;
using korvel::stats::SimExprKind;

korvel::stats::StochasticSystem walk() {
    using korvel::stats::NoiseModel;
    const SimExpr advance = SimExpr::binary(
        SimExprKind::Add, SimExpr::binary(SimExprKind::Mul, SimExpr::prev(0), SimExpr::constant(0.98)),
        SimExpr::noise(1));
    auto model = korvel::stats::SimModel::create({"x"}, 1.0, 100, {SimExpr::noise(0)}, {advance},
                                                 {*NoiseModel::uniform(-1.0, 1.0), *NoiseModel::gaussian(0.0, 0.1)});
    return *korvel::stats::to_stochastic_system(*model);
}

korvel::formula::Formula spec() { return *korvel::formula::parse_formula("always[0, 100](x < 1.5)"); }

constexpr std::uint64_t kSamples = 20000;

// The baseline: every sample on the calling thread, in index order.
void BM_SequentialSamples(benchmark::State& state) {
    const auto system = walk();
    const auto f = spec();
    const korvel::semantics::PreparedFormula prepared(f);
    korvel::semantics::EvalScratch scratch;
    for (auto _ : state) {
        std::uint64_t k = 0;
        for (std::uint64_t i = 0; i < kSamples; ++i) {
            korvel::stats::SeededRng rng = korvel::stats::rng_from_seed(42 + i);
            auto trace = korvel::stats::simulate(system, rng);
            auto r = korvel::semantics::robustness_at_start(prepared, *trace, scratch);
            k += *r >= 0.0;
        }
        benchmark::DoNotOptimize(k);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kSamples));
}

// validate_chance_samples on a pool of range(0) threads (0: every core).
void BM_ValidateChanceSamples(benchmark::State& state) {
    const auto system = walk();
    const auto f = spec();
    const int threads = state.range(0) == 0 ? static_cast<int>(std::thread::hardware_concurrency())
                                            : static_cast<int>(state.range(0));
    const korvel::ScopedPoolWidth width(static_cast<unsigned>(threads));
    for (auto _ : state) {
        benchmark::DoNotOptimize(korvel::synthesis::validate_chance_samples(system, f, 42, kSamples));
    }
    state.counters["threads"] = threads;
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kSamples));
}

}  // namespace

BENCHMARK(BM_SequentialSamples)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ValidateChanceSamples)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
