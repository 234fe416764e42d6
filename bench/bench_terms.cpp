// Cost per sample of predicates whose terms do real arithmetic, in the two
// program runners: the offline block runner (through discrete robustness of
// the bare predicate) and the streaming one-sample runner.
#include <benchmark/benchmark.h>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "expr/program.h"
#include "formula/formula.h"
#include "semantics/discrete.h"

using korvel::formula::Formula;

namespace {

// 0: two loads and the comparison; 1 and 2: arithmetic and functions.
Formula make_predicate(int which) {
    static const char* const kTexts[] = {
        "x > y",
        "abs(x - y) * 2 + max(x, y) / 3 >= sin(x) % 0.5",
        "sqrt(abs(x)) ^ 1.5 == floor(exp(y)) - min(x, 0.25)",
    };
    // value() is called on an rvalue so that the formula is moved out of the result. The index is
    // not checked, so each registered argument must lie in 0 to 2.
    return std::move(korvel::formula::parse_formula(kTexts[which])).value();
}

// Two sampled waves with different steps, so their phase drifts and x > y changes over the run. At
// i = 0 they give x = 0.2 and y = 1.0; x stays within -0.8 to 1.2 and y within -1 to 1.
std::pair<std::vector<double>, std::vector<double>> columns(std::size_t n) {
    std::vector<double> xs(n), ys(n);
    for (std::size_t i = 0; i < n; ++i) {
        xs[i] = std::sin(0.01 * static_cast<double>(i)) + 0.2;
        ys[i] = std::cos(0.013 * static_cast<double>(i));
    }
    return {std::move(xs), std::move(ys)};
}

void per_sample(benchmark::State& state, std::size_t n) {
    // A rate divides the value by the elapsed time and the inversion turns that into time per
    // unit. For 1,000,000 samples, 10 iterations and 0.05 s, the value is 0.01, the rate 0.2 and
    // the counter 5 ns. Call this after the timing loop, when the iteration count is final.
    state.counters["ns_per_sample"] = benchmark::Counter(
        static_cast<double>(n) * static_cast<double>(state.iterations()) / 1e9,
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_BlockRunner(benchmark::State& state) {
    const Formula f = make_predicate(static_cast<int>(state.range(0)));
    constexpr std::size_t n = 1'000'000;
    std::vector<double> times(n);
    // Sample indices serve as times because a trace needs strictly increasing ones.
    for (std::size_t i = 0; i < n; ++i) times[i] = static_cast<double>(i);
    auto [xs, ys] = columns(n);
    korvel::signal::Trace t = std::move(korvel::signal::Trace::create(std::move(times))).value();
    (void)t.add_signal("x", std::move(xs));
    (void)t.add_signal("y", std::move(ys));
    const korvel::semantics::PreparedFormula prepared(f);
    // The scratch is shared by all calls, and one call runs before the loop so that its first-use
    // cost is not timed.
    korvel::semantics::EvalScratch scratch;
    std::vector<double> out(n);
    (void)prepared.evaluate(t, n, out, scratch);
    for (auto _ : state) {
        auto r = prepared.evaluate(t, n, out, scratch);
        benchmark::DoNotOptimize(r);
        benchmark::DoNotOptimize(out.data());
    }
    per_sample(state, n);
}

void BM_OneSampleRunner(benchmark::State& state) {
    const Formula f = make_predicate(static_cast<int>(state.range(0)));
    // The order fixes the slots: x is read from slot 0 and y from slot 1, as the loop below fills
    // them.
    const std::vector<std::string> names = {"x", "y"};
    auto program = std::move(korvel::expr::compile_atomic_formula(f, names)).value();
    constexpr std::size_t n = 4096;
    auto [xs, ys] = columns(n);
    std::vector<double> slots(2);
    for (auto _ : state) {
        double sum = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            slots[0] = xs[i];
            slots[1] = ys[i];
            // Summing uses each result, so one DoNotOptimize per pass is enough to keep the calls
            // alive.
            sum += *korvel::expr::run_expr_program(program, slots);
        }
        benchmark::DoNotOptimize(sum);
    }
    per_sample(state, n);
}

}  // namespace

// DenseRange includes both ends, so it runs the three predicates 0, 1 and 2.
BENCHMARK(BM_BlockRunner)->DenseRange(0, 2)->ArgName("predicate")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OneSampleRunner)->DenseRange(0, 2)->ArgName("predicate")->Unit(benchmark::kMicrosecond);
