// Stochastic models and rare-event splitting: steps per second of a compiled
// model, particle steps per second of the splitter on its two scoring paths,
// and the relative error of the splitting estimate against plain Monte Carlo
// given the same number of simulated steps.
//
// The rare event: a standard Gaussian walk from 0 over 10 steps reaching 15,
// of probability about 1e-6 (computed here on a fine grid).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "formula/formula.h"
#include "stats/rng.h"
#include "stats/sim_model.h"
#include "stats/splitting.h"

using namespace korvel;
using stats::NoiseModel;
using stats::SimExpr;
using stats::SimExprKind;

namespace {

constexpr std::uint64_t kSteps = 10;
constexpr double kLevel = 15.0;

stats::SimModel walk_model(std::uint64_t horizon) {
    std::vector<NoiseModel> noise;
    noise.push_back(std::move(NoiseModel::gaussian(0.0, 1.0)).value());
    return std::move(stats::SimModel::create(
                         {"x"}, 1.0, horizon, {SimExpr::constant(0.0)},
                         {SimExpr::binary(SimExprKind::Add, SimExpr::prev(0), SimExpr::noise(0))}, std::move(noise)))
        .value();
}

stats::StochasticSystem walk_system() { return std::move(stats::to_stochastic_system(walk_model(kSteps))).value(); }

formula::Formula parse(const char* text) { return std::move(formula::parse_formula(text)).value(); }

/// P(max over steps 1..n of the walk >= level) on a grid of width h.
double exact_crossing(int steps, double level) {
    const double h = 0.005, lo = -10.0 * std::sqrt(static_cast<double>(steps));
    const double k = 1.0 / std::sqrt(2.0 * M_PI);
    const int cells = static_cast<int>((level - lo) / h);
    const int reach = static_cast<int>(8.0 / h);
    std::vector<double> density(static_cast<std::size_t>(cells)), kernel(static_cast<std::size_t>(2 * reach + 1));
    for (int i = 0; i < cells; ++i) {
        const double x = lo + (i + 0.5) * h;
        density[static_cast<std::size_t>(i)] = k * std::exp(-0.5 * x * x) * h;
    }
    for (int j = -reach; j <= reach; ++j) {
        kernel[static_cast<std::size_t>(j + reach)] = k * std::exp(-0.5 * (j * h) * (j * h)) * h;
    }
    for (int s = 1; s < steps; ++s) {
        std::vector<double> next(density.size(), 0.0);
        for (int i = 0; i < cells; ++i) {
            const double m = density[static_cast<std::size_t>(i)];
            const int a = std::max(0, i - reach), b = std::min(cells - 1, i + reach);
            for (int t = a; t <= b; ++t) next[static_cast<std::size_t>(t)] += m * kernel[static_cast<std::size_t>(t - i + reach)];
        }
        density = std::move(next);
    }
    double alive = 0.0;
    for (double m : density) alive += m;
    return 1.0 - alive;
}

double exact() {
    static const double p = exact_crossing(static_cast<int>(kSteps), kLevel);
    return p;
}

// Steps per second of the compiled step rule alone.
void BM_ModelStep(benchmark::State& state) {
    const stats::StochasticSystem system = walk_system();
    stats::SeededRng rng = stats::rng_from_seed(1);
    std::vector<double> s = system.init(rng);
    for (auto _ : state) {
        s = system.step(s, 0.0, rng);
        benchmark::DoNotOptimize(s.data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ModelStep);

// One whole simulation of a 1000-step walk into a trace.
void BM_ModelSimulate(benchmark::State& state) {
    const stats::StochasticSystem system = std::move(stats::to_stochastic_system(walk_model(1000))).value();
    std::uint64_t seed = 0;
    for (auto _ : state) {
        stats::SeededRng rng = stats::rng_from_seed(seed++);
        benchmark::DoNotOptimize(stats::simulate(system, rng));
    }
    state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_ModelSimulate)->Unit(benchmark::kMicrosecond);

struct Spread {
    double sum = 0.0, sum_sq = 0.0, steps = 0.0;
    int runs = 0;
    void add(double estimate, double cost) {
        sum += estimate;
        sum_sq += (estimate - exact()) * (estimate - exact());
        steps += cost;
        ++runs;
    }
    /// Root-mean-square error relative to the exact probability.
    double relative_error() const { return std::sqrt(sum_sq / runs) / exact(); }
};

/// Splitting at 4096 particles, one seed per iteration: particle steps per
/// second, and over the iterations the relative error and the mean cost.
void splitting(benchmark::State& state, const char* text) {
    const stats::StochasticSystem system = walk_system();
    const formula::Formula f = parse(text);
    stats::RareEventConfig config;
    config.particles = 4096;
    Spread spread;
    for (auto _ : state) {
        config.seed = static_cast<std::uint64_t>(spread.runs) + 1;
        const stats::RareEventResult r = std::move(stats::rare_event_check(f, system, config)).value();
        spread.add(r.violation_probability, static_cast<double>(r.simulations));
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(spread.steps));
    state.counters["exact_p"] = exact();
    state.counters["mean_p"] = spread.sum / spread.runs;
    state.counters["rel_error"] = spread.relative_error();
    state.counters["steps_per_run"] = spread.steps / spread.runs;
}

void BM_SplittingStatePath(benchmark::State& state) { splitting(state, "P >= 0.99 (always (x < 15))"); }
BENCHMARK(BM_SplittingStatePath)->Iterations(12)->Unit(benchmark::kMillisecond);

void BM_SplittingPrefixPath(benchmark::State& state) { splitting(state, "P >= 0.99 (always[0, 10] (x < 15))"); }
BENCHMARK(BM_SplittingPrefixPath)->Iterations(4)->Unit(benchmark::kMillisecond);

/// The baseline: plain Monte Carlo walks with the step budget of one
/// splitting run (measured once), one seed per iteration; its relative error
/// beside the splitter's, and the one its binomial variance predicts.
void BM_PlainMonteCarloSameCost(benchmark::State& state) {
    static const double budget = [] {
        const stats::StochasticSystem system = walk_system();
        stats::RareEventConfig config;
        config.particles = 4096;
        config.seed = 1;
        return static_cast<double>(
            std::move(stats::rare_event_check(parse("P >= 0.99 (always (x < 15))"), system, config)).value().simulations);
    }();
    const stats::StochasticSystem system = walk_system();
    const std::uint64_t walks = static_cast<std::uint64_t>(budget / kSteps);
    Spread spread;
    for (auto _ : state) {
        std::uint64_t hits = 0, steps = 0;
        for (std::uint64_t i = 0; i < walks; ++i) {
            stats::SeededRng rng = stats::rng_from_seed(1000003ull * static_cast<std::uint64_t>(spread.runs) + i);
            std::vector<double> s = system.init(rng);
            for (std::uint64_t k = 0; k < kSteps; ++k) {
                s = system.step(s, static_cast<double>(k), rng);
                ++steps;
                if (s[0] >= kLevel) {
                    ++hits;
                    break;
                }
            }
        }
        spread.add(static_cast<double>(hits) / static_cast<double>(walks), static_cast<double>(steps));
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(spread.steps));
    state.counters["exact_p"] = exact();
    state.counters["mean_p"] = spread.sum / spread.runs;
    state.counters["rel_error"] = spread.relative_error();
    state.counters["rel_error_binomial"] = std::sqrt((1.0 - exact()) / (static_cast<double>(walks) * exact()));
    state.counters["steps_per_run"] = spread.steps / spread.runs;
}
BENCHMARK(BM_PlainMonteCarloSameCost)->Iterations(12)->Unit(benchmark::kMillisecond);

}  // namespace
