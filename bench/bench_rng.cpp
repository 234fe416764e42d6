// Draws per second of the seeded generator, its samplers and one noise draw
// per family.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "stats/intervals.h"
#include "stats/noise.h"
#include "stats/rng.h"

using korvel::stats::NoiseModel;
using korvel::stats::SeededRng;
using korvel::stats::rng_from_seed;

namespace {

/// One draw per iteration from a generator seeded with 42, summed into an
/// accumulator of type T so that no draw is optimised away.
template <class T, class Draw>
void run_draws(benchmark::State& state, Draw draw) {
    SeededRng rng = rng_from_seed(42);
    // With T = std::uint64_t the sum wraps modulo 2^64, which is well defined and harmless here,
    // as its value is not used otherwise.
    T acc = 0;
    for (auto _ : state) acc += draw(rng);
    benchmark::DoNotOptimize(acc);
    state.SetItemsProcessed(state.iterations());
}

void BM_Draw64(benchmark::State& state) {
    run_draws<std::uint64_t>(state, [](SeededRng& rng) { return rng.draw64(); });
}
BENCHMARK(BM_Draw64);

void BM_UnitUniform(benchmark::State& state) {
    run_draws<double>(state, [](SeededRng& rng) { return rng.unit_uniform(); });
}
BENCHMARK(BM_UnitUniform);

void BM_StandardNormal(benchmark::State& state) {
    run_draws<double>(state, [](SeededRng& rng) { return rng.standard_normal(); });
}
BENCHMARK(BM_StandardNormal);

void BM_StandardExponential(benchmark::State& state) {
    run_draws<double>(state, [](SeededRng& rng) { return rng.standard_exponential(); });
}
BENCHMARK(BM_StandardExponential);

void BM_Gamma(benchmark::State& state) {
    // Benchmark arguments are integers, so the shape is passed in tenths: 5 means 0.5 and 30 means
    // 3.0.
    const double shape = static_cast<double>(state.range(0)) / 10.0;
    run_draws<double>(state, [shape](SeededRng& rng) { return rng.sample_gamma(shape, 1.0); });
    state.SetLabel("shape " + std::to_string(shape));
}
BENCHMARK(BM_Gamma)->Arg(5)->Arg(30);

// A fresh generator per sample, as the sampling loops seed sample i with seed + i.
void BM_SeedAndFirstDraw(benchmark::State& state) {
    std::uint64_t seed = 0, acc = 0;
    for (auto _ : state) {
        // Construction belongs inside the loop, since seeding is part of the measured cost; the
        // changing seed gives each iteration a different generator.
        SeededRng rng = rng_from_seed(seed++);
        acc += rng.draw64();
    }
    benchmark::DoNotOptimize(acc);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SeedAndFirstDraw);

// Builds the table of named models that kFamilies holds. Each name becomes the tail of a benchmark
// name, so entries of the same family carry their parameter to stay distinct, as the two Poisson
// ones do.
std::vector<std::pair<std::string, NoiseModel>> families() {
    using M = NoiseModel;
    std::vector<std::pair<std::string, NoiseModel>> out;
    // Takes the Result itself, so each entry below can pass its factory call directly and is
    // unwrapped here.
    auto put = [&](const char* name, korvel::Result<NoiseModel> r) { out.emplace_back(name, std::move(r).value()); };
    put("Dirac", M::dirac(1.0));
    put("Gaussian", M::gaussian(0.0, 1.0));
    put("Uniform", M::uniform(-1.0, 1.0));
    put("LogNormal", M::log_normal(0.0, 0.5));
    put("Exponential", M::exponential(2.0));
    put("Gamma", M::gamma(3.0, 0.5));
    put("Beta", M::beta(2.0, 5.0));
    put("Weibull", M::weibull(1.5, 2.0));
    put("Rayleigh", M::rayleigh(1.0));
    put("Gumbel", M::gumbel(0.0, 1.0));
    put("Cauchy", M::cauchy(0.0, 1.0));
    put("StudentT", M::student_t(5.0, 0.0, 1.0));
    put("TruncatedNormal", M::truncated_normal(0.0, 1.0, -1.0, 2.0));
    put("Poisson(3.5)", M::poisson(3.5));
    put("Poisson(100)", M::poisson(100.0));
    put("Binomial(10)", M::binomial(10, 0.3));
    put("Bootstrap(1000)", M::bootstrap(std::vector<double>(1000, 0.5)));
    std::vector<NoiseModel> parts;
    parts.push_back(M::gaussian(0.0, 1.0).value());
    parts.push_back(M::exponential(2.0).value());
    put("Mixture", M::mixture({1.0, 3.0}, std::move(parts)));
    return out;
}

// The model is borrowed by pointer and must outlive the benchmark run; it points into kFamilies.
void BM_NoiseSample(benchmark::State& state, const NoiseModel* model) {
    SeededRng rng = rng_from_seed(42);
    double acc = 0;
    for (auto _ : state) acc += model->sample(rng);
    benchmark::DoNotOptimize(acc);
    state.SetItemsProcessed(state.iterations());
}

// Interval cost per method (the beta-quantile methods bisect 100 times).
void BM_Interval(benchmark::State& state) {
    // The argument is cast straight to the enum, so the values 0 to 3 registered below depend on
    // the order of IntervalMethod.
    const auto method = static_cast<korvel::stats::IntervalMethod>(state.range(0));
    std::uint64_t k = 0;
    double acc = 0;
    for (auto _ : state) {
        // The count cycles through 1 to 998 out of 1000 (k = 997 gives 998, k = 998 gives 1
        // again), so the time averages over many proportions and the extremes 0 and 1000 never
        // occur.
        acc += korvel::stats::binomial_interval(method, 1 + (k++ % 998), 1000, 0.95).lower;
    }
    benchmark::DoNotOptimize(acc);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Interval)->Arg(0)->Arg(1)->Arg(2)->Arg(3);

// Must stay above kRegistered: namespace-scope objects in one source file are initialised in order
// of definition, and the registration reads this table. Being const, the vector never reallocates,
// so the element addresses handed out there stay valid.
const auto kFamilies = families();

// The bool exists only for its initialiser, which registers one benchmark per table entry during
// static initialisation, such as BM_NoiseSample/Gamma. Binding by reference matters: &model is
// then the address of the element in kFamilies, not of a loop-local copy.
const bool kRegistered = [] {
    for (const auto& [name, model] : kFamilies) {
        benchmark::RegisterBenchmark(("BM_NoiseSample/" + name).c_str(), BM_NoiseSample, &model);
    }
    return true;
}();

}  // namespace
