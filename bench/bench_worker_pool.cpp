// The worker pool against oneTBB's work-stealing scheduler, which ran these
// loops before the pool: the same sample loops on both, side by side in one
// run, nothing limited. Each pair runs the same samples with the same
// per-thread state (a working trace per thread for the sampling estimate,
// evaluation scratch for the validation) and counts the same satisfied
// samples; only the spreading over threads differs. Both keep their workers
// between calls, so the small runs show the cost of waking them and of
// handing out the work.
//
// arg 0 = samples, arg 1 = threads.
#include <benchmark/benchmark.h>
#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/enumerable_thread_specific.h>
#include <oneapi/tbb/parallel_reduce.h>
#include <oneapi/tbb/task_arena.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "formula/formula.h"
#include "semantics/discrete.h"
#include "signal/trace.h"
#include "stats/lifting.h"
#include "stats/monte_carlo.h"
#include "stats/noise.h"
#include "stats/rng.h"
#include "stats/sample_scorer.h"
#include "stats/sim_model.h"
#include "synthesis/chance.h"
#include "worker_pool.h"

using namespace korvel;

namespace {

// The sampling estimate: P >= 0.9 (always[0, 10](x > 0)) over 1000 points
// with Gaussian noise on x (as bench_smc).
struct Sampling {
    signal::Trace base;
    stats::LiftingRegistry registry;
    formula::Formula formula;

    Sampling() : formula(std::move(formula::parse_formula("P >= 0.9 (always[0,10](x > 0))")).value()) {
        std::vector<double> times(1000), x(1000);
        for (std::size_t i = 0; i < times.size(); ++i) {
            times[i] = 0.1 * static_cast<double>(i);
            x[i] = 2.0 + 0.5 * std::sin(0.05 * static_cast<double>(i));
        }
        base = std::move(signal::Trace::create(std::move(times))).value();
        (void)base.add_signal("x", std::move(x));
        registry.register_model("x", std::move(stats::NoiseModel::gaussian(0.0, 0.7)).value());
    }
    const formula::Formula& inner() const { return *std::get<formula::Probabilistic>(formula.node).body; }
};

// The chance validation: a 100-step random walk scored by
// always[0, 100](x < 1.5) (as bench_chance).
struct Validation {
    stats::StochasticSystem system;
    formula::Formula spec;

    Validation() : system(walk()), spec(*formula::parse_formula("always[0, 100](x < 1.5)")) {}

    static stats::StochasticSystem walk() {
        using stats::NoiseModel;
        using stats::SimExpr;
        using stats::SimExprKind;
        const SimExpr advance = SimExpr::binary(
            SimExprKind::Add, SimExpr::binary(SimExprKind::Mul, SimExpr::prev(0), SimExpr::constant(0.98)),
            SimExpr::noise(1));
        auto model = stats::SimModel::create({"x"}, 1.0, 100, {SimExpr::noise(0)}, {advance},
                                             {*NoiseModel::uniform(-1.0, 1.0), *NoiseModel::gaussian(0.0, 0.1)});
        return *stats::to_stochastic_system(*model);
    }
};

void finish(benchmark::State& state) {
    state.SetItemsProcessed(state.iterations() * state.range(0));
    state.SetLabel("items = samples");
}

void BM_Sampling_Pool(benchmark::State& state) {
    const Sampling s;
    stats::SmcConfig config;
    config.samples = static_cast<std::uint64_t>(state.range(0));
    const ScopedPoolWidth width(static_cast<unsigned>(state.range(1)));
    for (auto _ : state) benchmark::DoNotOptimize(stats::cpu_count_satisfying(s.inner(), s.base, s.registry, config));
    finish(state);
}

// The loop as oneTBB ran it: a scorer per thread, ranges of 16 samples.
void BM_Sampling_OneTbb(benchmark::State& state) {
    const Sampling s;
    const auto samples = static_cast<std::uint64_t>(state.range(0));
    const semantics::PreparedFormula prepared(s.inner());
    oneapi::tbb::task_arena arena(static_cast<int>(state.range(1)));
    for (auto _ : state) {
        arena.execute([&] {
            oneapi::tbb::enumerable_thread_specific<stats::detail::SampleScorer> scorers(
                [&] { return stats::detail::SampleScorer(prepared, s.base, s.registry); });
            const std::uint64_t count = oneapi::tbb::parallel_reduce(
                oneapi::tbb::blocked_range<std::uint64_t>(0, samples, 16), std::uint64_t{0},
                [&](const oneapi::tbb::blocked_range<std::uint64_t>& r, std::uint64_t partial) {
                    stats::detail::SampleScorer& scorer = scorers.local();
                    for (std::uint64_t i = r.begin(); i != r.end(); ++i) {
                        Result<double> v = scorer.score(42 + i);
                        partial += v.ok() && stats::detail::satisfies(*v) ? 1 : 0;
                    }
                    return partial;
                },
                std::plus<std::uint64_t>());
            benchmark::DoNotOptimize(count);
        });
    }
    finish(state);
}

void BM_Validation_Pool(benchmark::State& state) {
    const Validation v;
    const ScopedPoolWidth width(static_cast<unsigned>(state.range(1)));
    for (auto _ : state)
        benchmark::DoNotOptimize(
            synthesis::validate_chance_samples(v.system, v.spec, 42, static_cast<std::uint64_t>(state.range(0))));
    finish(state);
}

// The loop as oneTBB ran it: ranges split by its partitioner, scratch per range.
void BM_Validation_OneTbb(benchmark::State& state) {
    const Validation v;
    const auto samples = static_cast<std::uint64_t>(state.range(0));
    const semantics::PreparedFormula prepared(v.spec);
    oneapi::tbb::task_arena arena(static_cast<int>(state.range(1)));
    for (auto _ : state) {
        arena.execute([&] {
            using Range = oneapi::tbb::blocked_range<std::uint64_t>;
            const std::uint64_t count = oneapi::tbb::parallel_reduce(
                Range(0, samples), std::uint64_t{0},
                [&](const Range& r, std::uint64_t satisfied) {
                    semantics::EvalScratch scratch;
                    for (std::uint64_t i = r.begin(); i != r.end(); ++i) {
                        stats::SeededRng rng = stats::rng_from_seed(42 + i);
                        Result<signal::Trace> trace = stats::simulate(v.system, rng);
                        Result<double> x = semantics::robustness_at_start(prepared, *trace, scratch);
                        satisfied += x.ok() && *x >= 0.0 ? 1 : 0;
                    }
                    return satisfied;
                },
                std::plus<std::uint64_t>());
            benchmark::DoNotOptimize(count);
        });
    }
    finish(state);
}

// Registered pair by pair, so that each pool run directly follows its
// oneTBB baseline with the same arguments.
const bool registered = [] {
    const std::pair<const char*, void (*)(benchmark::State&)> pairs[][2] = {
        {{"BM_Sampling_OneTbb", BM_Sampling_OneTbb}, {"BM_Sampling_Pool", BM_Sampling_Pool}},
        {{"BM_Validation_OneTbb", BM_Validation_OneTbb}, {"BM_Validation_Pool", BM_Validation_Pool}},
    };
    for (const auto& pair : pairs)
        for (std::int64_t samples : {1000, 20000})
            for (std::int64_t threads : {1, 2, 4, 8})
                for (const auto& [name, run] : pair)
                    benchmark::RegisterBenchmark(name, run)
                        ->Args({samples, threads})
                        ->Unit(benchmark::kMillisecond)
                        ->UseRealTime();
    return true;
}();

}  // namespace
