// Streaming cost per sample: one update of a compiled monitor (3 and 10
// temporal and Boolean operators, and a bare predicate whose terms do real
// arithmetic, run by the one-sample program runner), the same on jittered
// sample times, one clock tick of 100 monitors, and whole streams of 1,000
// to 1,000,000 samples through windows over the whole history, whose cost
// per sample must not grow with the stream.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "semantics/multi_monitor.h"
#include "semantics/stream.h"

using namespace korvel;
using formula::Comparison;
using formula::Expr;
using formula::Formula;

namespace {

Formula cmp(const char* name, Comparison op, double c) {
    return Formula::predicate(Expr::variable(name), op, Expr::literal(c));
}

/// always[0,1](x > 0 and eventually[0,0.5](y < 2)): three operators.
Formula three_operators() {
    return Formula::always({0, 1}, Formula::conjunction(cmp("x", Comparison::Greater, 0),
                                                        Formula::eventually({0, 0.5}, cmp("y", Comparison::Less, 2))));
}

/// ((always[0,1] x > 0 and eventually[0,2] y < 1) or (historically[0,1] z > -1
/// and once[0,0.5] x < 5)) and not(x > 0 since[0,1] y > 0): ten operators.
Formula ten_operators() {
    Formula left = Formula::disjunction(
        Formula::conjunction(Formula::always({0, 1}, cmp("x", Comparison::Greater, 0)),
                             Formula::eventually({0, 2}, cmp("y", Comparison::Less, 1))),
        Formula::conjunction(Formula::historically({0, 1}, cmp("z", Comparison::Greater, -1)),
                             Formula::once({0, 0.5}, cmp("x", Comparison::Less, 5))));
    Formula right = Formula::negation(
        Formula::since({0, 1}, cmp("x", Comparison::Greater, 0), cmp("y", Comparison::Greater, 0)));
    return Formula::conjunction(std::move(left), std::move(right));
}

/// Sample values of x, y, z at step i on a 0.01 grid.
void sample(std::size_t i, double* out) {
    const double t = 0.01 * static_cast<double>(i);
    out[0] = std::sin(t * 3.1);
    out[1] = std::cos(t * 1.7) * 2;
    out[2] = std::sin(t * 0.3 + 1);
}

constexpr std::size_t kTable = 4096;

std::vector<double> value_table() {
    std::vector<double> v(kTable * 3);
    for (std::size_t i = 0; i < kTable; ++i) sample(i, &v[i * 3]);
    return v;
}

/// Updates of one monitor at sample spacings of 0.01, or (`jittered`) of
/// spacings drawn between 0.005 and 0.015, so that the lags fall between
/// samples and windows finalise unevenly.
void run_packed(benchmark::State& state, const Formula& f, bool jittered = false) {
    auto m = semantics::compile_stream_monitor(f);
    if (!m) {
        state.SkipWithError("compile failed");
        return;
    }
    const std::vector<double> values = value_table();
    std::vector<double> steps(kTable, 0.01);
    if (jittered) {
        std::mt19937 rng(17);
        std::uniform_real_distribution<double> spacing(0.005, 0.015);
        for (double& d : steps) d = spacing(rng);
    }
    std::size_t i = 0;
    double t = 0;
    for (auto _ : state) {
        auto r = semantics::stream_update_packed(*m, std::span<const double>(&values[(i % kTable) * 3], 3), t);
        benchmark::DoNotOptimize(r);
        t += steps[i % kTable];
        ++i;
    }
    state.SetItemsProcessed(state.iterations());
}

/// One clock tick per iteration: x, y, z by name, handed to `update(pairs, t)`.
template <class Update>
void run_by_name(benchmark::State& state, Update update) {
    const std::vector<double> values = value_table();
    std::size_t i = 0;
    double t = 0;
    for (auto _ : state) {
        const double* v = &values[(i % kTable) * 3];
        const std::pair<std::string_view, double> pairs[] = {{"x", v[0]}, {"y", v[1]}, {"z", v[2]}};
        auto r = update(pairs, t);
        benchmark::DoNotOptimize(r);
        ++i;
        t += 0.01;
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_UpdatePacked3(benchmark::State& state) { run_packed(state, three_operators()); }
void BM_UpdatePacked10(benchmark::State& state) { run_packed(state, ten_operators()); }
void BM_UpdatePackedTerms(benchmark::State& state) {
    run_packed(state, std::move(formula::parse_formula("abs(x - y) * 2 + max(x, z) / 3 >= sin(x) % 0.5")).value());
}

void BM_UpdateJittered3(benchmark::State& state) { run_packed(state, three_operators(), true); }
void BM_UpdateJittered10(benchmark::State& state) { run_packed(state, ten_operators(), true); }

/// (x > 0 since y > 0) and once(y > 0) and historically[0.5, inf)(y < 2e6)
/// over a right operand y that falls for good under a larger x: three
/// windows over the whole history fed the streams that made them keep, and
/// scan, every sample (each older candidate or value stays better than the
/// newer ones).
Formula unbounded_past() {
    return Formula::conjunction(
        Formula::conjunction(Formula::since({0, {}}, cmp("x", Comparison::Greater, 0), cmp("y", Comparison::Greater, 0)),
                             Formula::once({0, {}}, cmp("y", Comparison::Greater, 0))),
        Formula::historically({0.5, {}}, cmp("y", Comparison::Less, 2e6)));
}

/// One whole stream of `state.range(0)` samples per iteration, from a fresh
/// monitor: items are samples, so a flat cost per item across lengths is a
/// constant cost per sample.
void BM_UnboundedPastStream(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    auto m = semantics::compile_stream_monitor(unbounded_past());
    if (!m) {
        state.SkipWithError("compile failed");
        return;
    }
    for (auto _ : state) {
        semantics::reset(*m);
        for (std::size_t i = 0; i < n; ++i) {
            const double row[2] = {1e7, 1e6 - static_cast<double>(i)};
            auto r = semantics::stream_update_packed(*m, row, 0.01 * static_cast<double>(i));
            benchmark::DoNotOptimize(r);
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(n));
}

void BM_Update3ByName(benchmark::State& state) {
    auto m = semantics::compile_stream_monitor(three_operators());
    run_by_name(state, [&](const auto& pairs, double t) { return semantics::stream_update(*m, pairs, t); });
}

void BM_Multi100(benchmark::State& state) {
    semantics::MultiMonitor mm;
    for (int k = 0; k < 100; ++k) {
        Formula f = (k % 2 == 0) ? three_operators() : ten_operators();
        std::string id = "f";
        id += std::to_string(k);
        mm.add(std::move(id), std::move(semantics::compile_stream_monitor(f)).value());
    }
    run_by_name(state, [&](const auto& pairs, double t) { return mm.update(pairs, t); });
    state.counters["ns_per_formula"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * 100, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

}  // namespace

BENCHMARK(BM_UpdatePacked3);
BENCHMARK(BM_UpdatePacked10);
BENCHMARK(BM_UpdatePackedTerms);
BENCHMARK(BM_UpdateJittered3);
BENCHMARK(BM_UpdateJittered10);
BENCHMARK(BM_UnboundedPastStream)->Arg(1000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Update3ByName);
BENCHMARK(BM_Multi100);
