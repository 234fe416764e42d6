// Noise fitting and the JSON form: expectation-maximisation iterations of a
// three-component mixture on 10^6 samples (zero iterations, the sorted-chunk
// start alone, is the baseline), the reservoir bootstrap over 10^7 values
// against the plain bootstrap copy, and a JSON round trip of a
// 1000-component mixture. Peak resident memory is reported as a counter: the
// mixture fit keeps one log-normaliser per sample, never an n x K table.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdint>
#include <vector>

#include "stats/noise.h"
#include "stats/noise_fit.h"
#include "stats/noise_json.h"
#include "stats/rng.h"

using namespace korvel::stats;

namespace {

std::vector<double> clusters(std::size_t n) {
    SeededRng rng = rng_from_seed(42);
    std::vector<double> xs(n);
    for (std::size_t i = 0; i < n; ++i) xs[i] = static_cast<double>(i % 3) * 5.0 + rng.standard_normal();
    return xs;
}

double peak_rss_mib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_MixtureFit(benchmark::State& state) {
    static const std::vector<double> xs = clusters(1000000);
    const auto iters = static_cast<std::uint64_t>(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(fit_gaussian_mixture(xs, 3, iters));
    state.counters["peak_rss_MiB"] = peak_rss_mib();
    state.SetLabel(iters == 0 ? "baseline: start only" : "fixed iterations");
}
BENCHMARK(BM_MixtureFit)->Arg(0)->Arg(1)->Arg(5)->Unit(benchmark::kMillisecond);

void BM_Bootstrap(benchmark::State& state) {
    static const std::vector<double> xs = clusters(10000000);
    const bool reservoir = state.range(0) != 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(reservoir ? fit_bootstrap_reservoir(xs, 1000) : fit_bootstrap(xs));
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(xs.size()));
    state.SetLabel(reservoir ? "reservoir of 1000" : "baseline: plain copy");
}
BENCHMARK(BM_Bootstrap)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_JsonRoundTrip(benchmark::State& state) {
    std::vector<double> weights;
    std::vector<NoiseModel> components;
    for (int i = 0; i < 1000; ++i) {
        weights.push_back(1.0 + i);
        components.push_back(std::move(NoiseModel::gaussian(0.125 * i, 1.5)).value());
    }
    const NoiseModel model = std::move(NoiseModel::mixture(weights, components)).value();
    for (auto _ : state) benchmark::DoNotOptimize(noise_model_from_json(noise_model_to_json(model)));
}
BENCHMARK(BM_JsonRoundTrip)->Unit(benchmark::kMicrosecond);

}  // namespace
