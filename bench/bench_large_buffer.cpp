// Fresh memory against reused memory for large result buffers.
//
// BM_FillBuffer: a buffer of n doubles made, written whole and freed, as an
// evaluation's result is. BM_SignalInto: the full discrete signal of a
// formula written into such a buffer, made and freed on every call. The
// allocator (third argument):
//   0 `LargeAllocator`: 2 MiB-aligned blocks advised for huge pages, freed
//     blocks kept for reuse within a bound;
//   1 the global allocator (glibc's malloc as the process has it, with no
//     setting changed) with the same advice on blocks of 2 MiB and up,
//     elements left unset on resize: results made without the cache;
//   2 one buffer made before the loop and written again on every call: the
//     floor, where no page is ever fresh;
//   3 as 0, with `FaultAhead` on the block while it is written (what the
//     Python results do): a reused block, where the helper finds every page
//     present;
//   4 as 0 with the cache emptied before each call (untimed): a fresh block,
//     as when no freed block fits;
//   5 as 4, with `FaultAhead`.
// Formulas: 0 always[0,100](x > 0), 1 eventually[0,100](always[0,10](x > y)),
// 2 always[0,1000](x > 0), over normally distributed x and y at times
// 0, 1, 2, ...
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include "bench_traces.h"
#include "formula/formula.h"
#include "large_buffer.h"
#include "semantics/discrete.h"
#include "signal/trace.h"

using korvel::formula::Formula;
using korvel::bench::random_trace_of;
using korvel::signal::Trace;

namespace {

// The global allocator, an element added by `resize` left unset.
template <class T>
struct GlobalUninit : std::allocator<T> {
    GlobalUninit() noexcept = default;
    template <class U>
    GlobalUninit(const GlobalUninit<U>&) noexcept {}
    template <class U>
    struct rebind {
        using other = GlobalUninit<U>;
    };
    template <class U>
    void construct(U* p) {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

Formula formula_of(int which) {
    static const char* const texts[] = {"always[0,100](x > 0)", "eventually[0,100](always[0,10](x > y))",
                                        "always[0,1000](x > 0)"};
    return std::move(korvel::formula::parse_formula(texts[which])).value();
}

void per_sample(benchmark::State& state, std::size_t n) {
    state.counters["ns_per_sample"] = benchmark::Counter(
        static_cast<double>(n) * static_cast<double>(state.iterations()) / 1e9,
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Runs `use(data, n)` on a buffer of n doubles made by allocator `which`.
template <class Use>
void with_buffer(benchmark::State& state, int which, std::size_t n,
                 std::vector<double, GlobalUninit<double>>& kept, Use use) {
    if (which >= 4) {
        state.PauseTiming();
        korvel::release_large_cache();
        state.ResumeTiming();
    }
    if (which == 0 || which == 4) {
        korvel::UninitVector<double> out;
        korvel::resize_large(out, n);
        use(out.data(), n);
    } else if (which == 3 || which == 5) {
        korvel::UninitVector<double> out;
        korvel::resize_large(out, n);
        const korvel::FaultAhead ahead(out.data(), n * sizeof(double));
        use(out.data(), n);
    } else if (which == 1) {
        std::vector<double, GlobalUninit<double>> out;
        korvel::resize_large(out, n);
        use(out.data(), n);
    } else {
        use(kept.data(), n);
    }
}

void BM_FillBuffer(benchmark::State& state) {
    const std::size_t n = static_cast<std::size_t>(state.range(0));
    const int which = static_cast<int>(state.range(1));
    std::vector<double, GlobalUninit<double>> kept(n, 0.0);
    for (auto _ : state) {
        with_buffer(state, which, n, kept, [](double* data, std::size_t len) {
            for (std::size_t i = 0; i < len; ++i) data[i] = static_cast<double>(i);
            benchmark::DoNotOptimize(data);
            benchmark::ClobberMemory();
        });
    }
    per_sample(state, n);
}

void BM_SignalInto(benchmark::State& state) {
    const Formula f = formula_of(static_cast<int>(state.range(0)));
    const std::size_t n = static_cast<std::size_t>(state.range(1));
    const int which = static_cast<int>(state.range(2));
    const Trace& t = random_trace_of(n);
    std::vector<double, GlobalUninit<double>> kept(n, 0.0);
    // Steady state: the evaluation's scratch has grown on an earlier call.
    (void)korvel::semantics::robustness_signal_into(f, t, kept);
    for (auto _ : state) {
        with_buffer(state, which, n, kept, [&](double* data, std::size_t len) {
            auto r = korvel::semantics::robustness_signal_into(f, t, std::span<double>(data, len));
            benchmark::DoNotOptimize(r);
            benchmark::ClobberMemory();
        });
    }
    per_sample(state, n);
}

// On a shared machine the fastest repetition says most about the code.
void with_min(benchmark::internal::Benchmark* b) {
    b->Unit(benchmark::kMillisecond)->ComputeStatistics("min", [](const std::vector<double>& v) {
        return *std::min_element(v.begin(), v.end());
    });
}

}  // namespace

BENCHMARK(BM_FillBuffer)
    ->ArgsProduct({{100'000L, 1'000'000L, 10'000'000L}, {0, 1, 2, 3, 4, 5}})
    ->ArgNames({"n", "alloc"})
    ->Apply(with_min);
BENCHMARK(BM_SignalInto)
    ->ArgsProduct({{0, 1, 2}, {100'000L, 1'000'000L, 10'000'000L}, {0, 1, 2, 3, 4, 5}})
    ->ArgNames({"formula", "n", "alloc"})
    ->Apply(with_min);
