// Offline robustness cost per sample, discrete and dense time, on traces of
// 10^4, 10^6 and 10^7 samples. The counter ns_per_sample should stay flat
// from 10^4 to 10^7 for the bounded windows (linear in n).
//
// Until and Since also run with windows that cover the whole trace and with
// unbounded windows (formulas 4 to 7, on 10^4 to 10^6 samples), beside the
// same operators over [0, 10] (formulas 2 and 3): their cost per sample
// should not depend on the window length.
//
// Formulas 8 and 9 are bare predicates whose terms do real arithmetic: they
// measure the block runner of predicate programs (discrete time only).
//
// The *Random benchmarks run formulas 0 and 1 over normally distributed
// samples (seeded), where every window's extremum and every crossing is a
// coin toss: the branchy worst case of the smooth signals above. Their
// ns_per_sample should stay flat from 10^5 to 10^7, and dense time should
// stay a bounded multiple of discrete time. BM_DiscreteRandom also runs the
// nested windows of 100/10 and 1000/100 samples (formulas 10 and 11), and
// BM_DiscreteRandomWhole the same shapes with every node over the whole
// trace at once (the evaluation before blocks), side by side. Formula 12, a
// window of 1000 samples over a predicate, runs in both *Random ones, and so
// do the connectives and equality of formulas 13 to 16: read at the samples
// (13, 14), whose dense signal at a sample is the connective of the
// operands' values there, and under a window (15, 16), where the crossings
// between samples count. Formulas 23 to 25 run in both too: a window over a
// connective of the other kind, whose crossings can decide its values; a
// window off 0 over a window; past windows over past windows.
//
// Until and Since run over the random data too (formulas 2 and 3, and 17 to
// 21: windows of 100 samples, windows that start two samples on, an Until
// inside a window), beside formula 22, a plain window over the same 11
// samples as formulas 2 and 3: a witness is a coin toss there, and their
// ns_per_sample should stay a small multiple of the plain window's.
#include <benchmark/benchmark.h>

#include <cmath>
#include <optional>
#include <random>
#include <vector>

#include "bench_traces.h"
#include "formula/formula.h"
#include "semantics/dense.h"
#include "semantics/discrete.h"
#include "semantics/window.h"

using korvel::formula::Comparison;
using korvel::formula::Expr;
using korvel::formula::Formula;
using korvel::formula::TemporalInterval;
using korvel::bench::random_trace_of;
using korvel::signal::Trace;

namespace {

Formula gt(Expr l, Expr r) { return Formula::predicate(std::move(l), Comparison::Greater, std::move(r)); }

// 0: always[0, 100](x > 0)
// 1: eventually[0, 10](always[0, 5](x > y))
// 2: (x > 0 until[0, 10] y > 0)
// 3: (x > 0 since[0, 10] y > 0)
// 4: (x > 0 until[0, 1e6] y > 0)
// 5: (x > 0 since[0, 1e6] y > 0)
// 6: (x > 0 until[1, inf] y > 0)
// 7: (x > 0 since[0, inf] y > 0)
// 8: abs(x - y) * 2 + max(x, y) / 3 >= sin(x) % 0.5
// 9: sqrt(abs(x)) ^ 1.5 == floor(exp(y)) - min(x, 0.25)
// 10: eventually[0, 100](always[0, 10](x > y))
// 11: eventually[0, 1000](always[0, 100](x > y))
// 12: always[0, 1000](x > 0)
// 13: x > 0 and y > 0
// 14: not (x > 0 or y > 0)
// 15: always[0, 10](x > y and y > 0)
// 16: always[0, 10](x == 0)
// 17: (x > 0 until[0, 100] y > 0)
// 18: (x > 0 since[0, 100] y > 0)
// 19: (x > 0 until[2, 10] y > 0)
// 20: (x > 0 since[2, 10] y > 0)
// 21: eventually[0, 10](x > 0 until[0, 5] y > 0)
// 22: always[0, 10](x > 0)
// 23: eventually[0, 10](x > y and y > 0)
// 24: eventually[2, 5](always[0, 3](x > 0))
// 25: historically[0, 5](once[0, 3](x > 0))
Formula make_formula(int which) {
    auto x = [] { return gt(Expr::variable("x"), Expr::literal(0)); };
    auto y = [] { return gt(Expr::variable("y"), Expr::literal(0)); };
    switch (which) {
    case 0: return Formula::always({0, 100.0}, gt(Expr::variable("x"), Expr::literal(0)));
    case 1:
        return Formula::eventually(
            {0, 10.0}, Formula::always({0, 5.0}, gt(Expr::variable("x"), Expr::variable("y"))));
    case 2:
        return Formula::until({0, 10.0}, gt(Expr::variable("x"), Expr::literal(0)),
                              gt(Expr::variable("y"), Expr::literal(0)));
    case 3:
        return Formula::since({0, 10.0}, gt(Expr::variable("x"), Expr::literal(0)),
                              gt(Expr::variable("y"), Expr::literal(0)));
    case 4: return Formula::until({0, 1e6}, x(), y());
    case 5: return Formula::since({0, 1e6}, x(), y());
    case 6: return Formula::until({1, std::nullopt}, x(), y());
    case 7: return Formula::since({0, std::nullopt}, x(), y());
    case 8: return std::move(korvel::formula::parse_formula("abs(x - y) * 2 + max(x, y) / 3 >= sin(x) % 0.5")).value();
    case 12: return Formula::always({0, 1000.0}, gt(Expr::variable("x"), Expr::literal(0)));
    case 13: return Formula::conjunction(x(), y());
    case 14: return Formula::negation(Formula::disjunction(x(), y()));
    case 15: return Formula::always({0, 10.0}, Formula::conjunction(gt(Expr::variable("x"), Expr::variable("y")), y()));
    case 16:
        return Formula::always({0, 10.0},
                               Formula::predicate(Expr::variable("x"), Comparison::Equal, Expr::literal(0)));
    case 17: return Formula::until({0, 100.0}, x(), y());
    case 18: return Formula::since({0, 100.0}, x(), y());
    case 19: return Formula::until({2, 10.0}, x(), y());
    case 20: return Formula::since({2, 10.0}, x(), y());
    case 21: return Formula::eventually({0, 10.0}, Formula::until({0, 5.0}, x(), y()));
    case 22: return Formula::always({0, 10.0}, x());
    case 23:
        return Formula::eventually({0, 10.0},
                                   Formula::conjunction(gt(Expr::variable("x"), Expr::variable("y")), y()));
    case 24: return Formula::eventually({2, 5.0}, Formula::always({0, 3.0}, x()));
    case 25: return Formula::historically({0, 5.0}, Formula::once({0, 3.0}, x()));
    case 10:
    case 11: {
        const double outer = which == 10 ? 100.0 : 1000.0;
        return Formula::eventually(
            {0, outer}, Formula::always({0, outer / 10}, gt(Expr::variable("x"), Expr::variable("y"))));
    }
    default:
        return std::move(korvel::formula::parse_formula("sqrt(abs(x)) ^ 1.5 == floor(exp(y)) - min(x, 0.25)")).value();
    }
}

const Trace& trace_of(std::size_t n) {
    static std::vector<std::pair<std::size_t, Trace>> cache;
    for (const auto& [len, t] : cache) {
        if (len == n) return t;
    }
    std::vector<double> times(n), x(n), y(n);
    for (std::size_t i = 0; i < n; ++i) {
        times[i] = static_cast<double>(i);
        x[i] = std::sin(0.01 * static_cast<double>(i)) + 0.2;
        y[i] = std::cos(0.013 * static_cast<double>(i));
    }
    Trace t = std::move(Trace::create(std::move(times))).value();
    (void)t.add_signal("x", std::move(x));
    (void)t.add_signal("y", std::move(y));
    cache.emplace_back(n, std::move(t));
    return cache.back().second;
}

void per_sample(benchmark::State& state, std::size_t n) {
    state.counters["ns_per_sample"] = benchmark::Counter(
        static_cast<double>(n) * static_cast<double>(state.iterations()) / 1e9,
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The full discrete signal of formula range(0) over the first range(1)
// samples of `t`, in blocks of `block` samples (0: the whole-trace pass,
// `kDefaultBlock`: what `evaluate` chooses).
constexpr std::size_t kDefaultBlock = static_cast<std::size_t>(-1);

void run_discrete(benchmark::State& state, const Trace& t, std::size_t block) {
    const Formula f = make_formula(static_cast<int>(state.range(0)));
    const std::size_t n = static_cast<std::size_t>(state.range(1));
    const korvel::semantics::PreparedFormula prepared(f);
    korvel::semantics::EvalScratch scratch;
    std::vector<double> out(n);
    auto once = [&] {
        return block == kDefaultBlock ? prepared.evaluate(t, n, out, scratch)
                                      : prepared.evaluate_in_blocks(t, out, scratch, block);
    };
    // Steady state: the scratch has grown on an earlier call.
    (void)once();
    for (auto _ : state) {
        auto r = once();
        benchmark::DoNotOptimize(r);
        benchmark::DoNotOptimize(out.data());
    }
    per_sample(state, n);
}

void BM_Discrete(benchmark::State& state) {
    run_discrete(state, trace_of(static_cast<std::size_t>(state.range(1))), kDefaultBlock);
}

void BM_Dense(benchmark::State& state) {
    const Formula f = make_formula(static_cast<int>(state.range(0)));
    const std::size_t n = static_cast<std::size_t>(state.range(1));
    const Trace& t = trace_of(n);
    for (auto _ : state) {
        auto r = korvel::semantics::dense_robustness_samples(f, t);
        benchmark::DoNotOptimize(r);
    }
    per_sample(state, n);
}

void BM_DiscreteRandom(benchmark::State& state) {
    run_discrete(state, random_trace_of(static_cast<std::size_t>(state.range(1))), kDefaultBlock);
}

void BM_DiscreteRandomWhole(benchmark::State& state) {
    run_discrete(state, random_trace_of(static_cast<std::size_t>(state.range(1))), 0);
}

void BM_DenseRandom(benchmark::State& state) {
    const Formula f = make_formula(static_cast<int>(state.range(0)));
    const std::size_t n = static_cast<std::size_t>(state.range(1));
    const Trace& t = random_trace_of(n);
    for (auto _ : state) {
        auto r = korvel::semantics::dense_robustness_samples(f, t);
        benchmark::DoNotOptimize(r);
    }
    per_sample(state, n);
}

void BM_AtStart(benchmark::State& state) {
    const Formula f = make_formula(static_cast<int>(state.range(0)));
    const std::size_t n = static_cast<std::size_t>(state.range(1));
    const Trace& t = trace_of(n);
    const korvel::semantics::PreparedFormula prepared(f);
    korvel::semantics::EvalScratch scratch;
    (void)prepared.at_start(t, scratch);
    for (auto _ : state) {
        auto r = prepared.at_start(t, scratch);
        benchmark::DoNotOptimize(r);
    }
}

// The plain entry compiles the formula on every call.
void BM_AtStartPlain(benchmark::State& state) {
    const Formula f = make_formula(static_cast<int>(state.range(0)));
    const Trace& t = trace_of(static_cast<std::size_t>(state.range(1)));
    for (auto _ : state) {
        auto r = korvel::semantics::robustness_at_start(f, t);
        benchmark::DoNotOptimize(r);
    }
}

// The sliding-window kernel alone: the minimum over [t, t + w] of normally
// distributed values at times 0, 1, 2, ... (jitter 0), or at times moved by
// up to a quarter step (jitter 1), where the window length changes from
// sample to sample. Windows of up to 16 samples (w = 0, 1, 3, 10, 15) are
// folded value by value, longer ones (16 on) by the two folds.
void BM_Window(benchmark::State& state) {
    const double w = static_cast<double>(state.range(0));
    const bool jitter = state.range(1) != 0;
    const std::size_t n = static_cast<std::size_t>(state.range(2));
    std::mt19937_64 rng(99);
    std::normal_distribution<double> normal;
    std::uniform_real_distribution<double> unit(-0.25, 0.25);
    std::vector<double> times(n), values(n), out(n), scratch;
    for (std::size_t i = 0; i < n; ++i) {
        times[i] = static_cast<double>(i) + (jitter ? unit(rng) : 0.0);
        values[i] = normal(rng);
    }
    for (auto _ : state) {
        korvel::semantics::sliding_window_extremum(times, values, 0.0, w, korvel::semantics::Extremum::Min, out,
                                                   scratch);
        benchmark::DoNotOptimize(out.data());
    }
    per_sample(state, n);
}

void sizes(benchmark::internal::Benchmark* b) {
    for (int f = 0; f < 4; ++f) {
        for (long n : {10'000L, 1'000'000L, 10'000'000L}) b->Args({f, n});
    }
    b->ArgNames({"formula", "n"})->Unit(benchmark::kMillisecond);
}

// The short windows beside the long and unbounded ones.
void long_windows(benchmark::internal::Benchmark* b) {
    for (int f = 2; f < 8; ++f) {
        for (long n : {10'000L, 100'000L, 1'000'000L}) b->Args({f, n});
    }
    b->ArgNames({"formula", "n"})->Unit(benchmark::kMillisecond);
}

}  // namespace

BENCHMARK(BM_Discrete)->Apply(sizes);
BENCHMARK(BM_Dense)->Apply(sizes);
BENCHMARK(BM_Window)
    ->ArgsProduct({{0, 1, 3, 10, 15, 16, 100, 1000}, {0, 1}, {100'000L}})
    ->ArgNames({"w", "jitter", "n"})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DiscreteRandom)
    ->ArgsProduct({{0, 1, 10, 11, 12, 13, 14, 15, 16, 22, 23, 24, 25, 2, 3, 17, 18, 19, 20, 21},
                    {100'000L, 1'000'000L, 10'000'000L}})
    ->ArgNames({"formula", "n"})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DiscreteRandomWhole)
    ->ArgsProduct({{0, 1, 10, 11}, {100'000L, 1'000'000L, 10'000'000L}})
    ->ArgNames({"formula", "n"})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DenseRandom)
    ->ArgsProduct({{0, 1, 10, 11, 12, 13, 14, 15, 16, 22, 23, 24, 25, 2, 3, 17, 18, 19, 20, 21},
                    {100'000L, 1'000'000L, 10'000'000L}})
    ->ArgNames({"formula", "n"})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Discrete)->Name("BM_DiscreteLongWindows")->Apply(long_windows);
BENCHMARK(BM_Dense)->Name("BM_DenseLongWindows")->Apply(long_windows);
BENCHMARK(BM_Discrete)
    ->Name("BM_DiscreteTerms")
    ->ArgsProduct({{8, 9}, {1'000'000L}})
    ->ArgNames({"formula", "n"})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AtStart)
    ->ArgsProduct({{0, 1, 2, 3}, {10'000'000L}})
    ->ArgNames({"formula", "n"})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AtStartPlain)
    ->ArgsProduct({{0, 1, 2, 3}, {10'000'000L}})
    ->ArgNames({"formula", "n"})
    ->Unit(benchmark::kMicrosecond);
