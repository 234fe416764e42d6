// Smooth robustness and its reverse-mode gradient per sample, for
// eventually[0, 10](always[0, 5](x > y)) on 10^3 and 10^5 samples, beside
// discrete-time robustness of the same formula on the same trace.
//
//   BM_Discrete      baseline: the discrete robustness signal
//   BM_SmoothValue   Formula.smooth_robustness (the whole signal, LogSumExp)
//   BM_SmoothGradient Formula.smooth_value_and_gradient: value plus the
//                    gradient of the first sample's value
//   BM_FullAdjoint   the gradient of the sum of the whole signal (every
//                    sample's adjoint 1: the backward pass's worst case)
//   BM_Ratio         value and gradient timed alternately in one loop; the
//                    counter `ratio` is gradient time over value time
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <vector>

#include "formula/formula.h"
#include "semantics/discrete.h"
#include "synthesis/smooth.h"
#include "synthesis/smooth_gradient.h"

using korvel::formula::Comparison;
using korvel::formula::Expr;
using korvel::formula::Formula;
using korvel::signal::Trace;
namespace synthesis = korvel::synthesis;

namespace {

const Formula& formula() {
    static const Formula f = Formula::eventually(
        {0, 10.0}, Formula::always({0, 5.0}, Formula::predicate(Expr::variable("x"), Comparison::Greater,
                                                                Expr::variable("y"))));
    return f;
}

Trace make_trace(std::size_t n) {
    std::vector<double> times(n), x(n), y(n);
    for (std::size_t i = 0; i < n; ++i) {
        times[i] = static_cast<double>(i);
        x[i] = std::sin(0.01 * static_cast<double>(i)) + 0.2;
        y[i] = std::cos(0.013 * static_cast<double>(i));
    }
    Trace t = std::move(Trace::create(std::move(times))).value();
    (void)t.add_signal("x", std::move(x));
    (void)t.add_signal("y", std::move(y));
    return t;
}

void per_sample(benchmark::State& state, std::size_t n) {
    state.counters["ns_per_sample"] = benchmark::Counter(
        static_cast<double>(n) * static_cast<double>(state.iterations()) / 1e9,
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_Discrete(benchmark::State& state) {
    const std::size_t n = static_cast<std::size_t>(state.range(0));
    const Trace trace = make_trace(n);
    for (auto _ : state) benchmark::DoNotOptimize(korvel::semantics::robustness_signal(formula(), trace));
    per_sample(state, n);
}

void BM_SmoothValue(benchmark::State& state) {
    const std::size_t n = static_cast<std::size_t>(state.range(0));
    const Trace trace = make_trace(n);
    for (auto _ : state)
        benchmark::DoNotOptimize(synthesis::smooth_robustness(formula(), trace, synthesis::SoftKind::LogSumExp, 10.0));
    per_sample(state, n);
}

void BM_SmoothGradient(benchmark::State& state) {
    const std::size_t n = static_cast<std::size_t>(state.range(0));
    const Trace trace = make_trace(n);
    for (auto _ : state) benchmark::DoNotOptimize(synthesis::smooth_value_and_gradient(formula(), trace, {}));
    per_sample(state, n);
}

void BM_FullAdjoint(benchmark::State& state) {
    const std::size_t n = static_cast<std::size_t>(state.range(0));
    const Trace trace = make_trace(n);
    const std::vector<double> adjoint(n, 1.0);
    std::vector<std::vector<double>> gradients(2, std::vector<double>(n));
    for (auto _ : state) {
        for (auto& g : gradients) std::fill(g.begin(), g.end(), 0.0);
        benchmark::DoNotOptimize(synthesis::reverse_mode_gradient(formula(), trace, adjoint, 10.0, gradients));
    }
    per_sample(state, n);
}

void BM_Ratio(benchmark::State& state) {
    using clock = std::chrono::steady_clock;
    const std::size_t n = static_cast<std::size_t>(state.range(0));
    const Trace trace = make_trace(n);
    double value_ns = 0.0, gradient_ns = 0.0;
    for (auto _ : state) {
        const auto t0 = clock::now();
        benchmark::DoNotOptimize(synthesis::smooth_robustness(formula(), trace, synthesis::SoftKind::LogSumExp, 10.0));
        const auto t1 = clock::now();
        benchmark::DoNotOptimize(synthesis::smooth_value_and_gradient(formula(), trace, {}));
        const auto t2 = clock::now();
        value_ns += std::chrono::duration<double, std::nano>(t1 - t0).count();
        gradient_ns += std::chrono::duration<double, std::nano>(t2 - t1).count();
    }
    const double count = static_cast<double>(state.iterations()) * static_cast<double>(n);
    state.counters["value_ns_per_sample"] = value_ns / count;
    state.counters["gradient_ns_per_sample"] = gradient_ns / count;
    state.counters["ratio"] = gradient_ns / value_ns;
}

}  // namespace

BENCHMARK(BM_Discrete)->Arg(1000)->Arg(100000);
BENCHMARK(BM_SmoothValue)->Arg(1000)->Arg(100000);
BENCHMARK(BM_SmoothGradient)->Arg(1000)->Arg(100000);
BENCHMARK(BM_FullAdjoint)->Arg(1000)->Arg(100000);
BENCHMARK(BM_Ratio)->Arg(1000)->Arg(100000);
