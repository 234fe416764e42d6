// Resampling cost per kind, one-shot against prepared tables.
#include <benchmark/benchmark.h>

#include <cmath>
#include <string>
#include <vector>

#include "signal/prepared_trace.h"

using korvel::signal::Interpolation;
using korvel::signal::PreparedTrace;
using korvel::signal::Trace;

namespace {

// Samples lie 0.01 apart from 0, and column c holds sin((c + 1) t), so the eight columns used
// below differ in frequency: s0 is sin(t), s7 is sin(8t).
Trace source(std::size_t n, int columns) {
    std::vector<double> times(n);
    for (std::size_t i = 0; i < n; ++i) times[i] = 0.01 * static_cast<double>(i);
    Trace t = std::move(Trace::create(times)).value();
    for (int c = 0; c < columns; ++c) {
        std::vector<double> v(n);
        for (std::size_t i = 0; i < n; ++i) v[i] = std::sin(times[i] * (c + 1));
        std::string name = std::to_string(c);
        name.insert(name.begin(), 's');  // "s" + to_string trips a GCC 12 -Wrestrict false positive
        (void)t.add_signal(std::move(name), std::move(v));
    }
    return t;
}

// Midpoints of n equal slices of [0, end], in increasing order, so neither end is queried: n = 4
// and end = 8 give 1, 3, 5, 7.
std::vector<double> queries(std::size_t n, double end) {
    std::vector<double> q(n);
    for (std::size_t i = 0; i < n; ++i) q[i] = end * (static_cast<double>(i) + 0.5) / static_cast<double>(n);
    return q;
}

void BM_Resample(benchmark::State& state) {
    const auto kind = static_cast<Interpolation>(state.range(0));
    const std::size_t n = static_cast<std::size_t>(state.range(1));
    const Trace t = source(n, 8);
    const auto q = queries(n, t.times().back());
    for (auto _ : state) {
        auto r = korvel::signal::resample(t, q, kind);
        benchmark::DoNotOptimize(r);
    }
    // One item is one query on one column; the 8 must match the column count passed to source().
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(n) * 8);
}

void BM_PreparedResample(benchmark::State& state) {
    const auto kind = static_cast<Interpolation>(state.range(0));
    const std::size_t n = static_cast<std::size_t>(state.range(1));
    const Trace t = source(n, 8);
    // Prepared once, ahead of the loop, so the timing covers only the queries, whereas BM_Resample
    // starts from the bare trace in each iteration.
    const PreparedTrace p = PreparedTrace::prepare(t, kind);
    const auto q = queries(n, t.times().back());
    for (auto _ : state) {
        auto r = p.resample(q);
        benchmark::DoNotOptimize(r);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(n) * 8);
}

}  // namespace

// The first list is cast to Interpolation, the second is n, used for both samples and queries.
BENCHMARK(BM_Resample)->ArgsProduct({{0, 1, 2}, {1000, 100000}});
BENCHMARK(BM_PreparedResample)->ArgsProduct({{0, 1, 2}, {1000, 100000}});
