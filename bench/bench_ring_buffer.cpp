// Ring buffer: push with eviction, and time lookups.
#include <benchmark/benchmark.h>

#include "signal/buffer.h"

using korvel::signal::RingBuffer;

namespace {

// The buffer starts empty, so the first range(0) pushes only fill it; times rise by 1 per push.
void BM_PushEvicting(benchmark::State& state) {
    RingBuffer rb = std::move(RingBuffer::create(static_cast<std::uint64_t>(state.range(0)))).value();
    double t = 0;
    for (auto _ : state) {
        auto r = rb.push(t, t * 0.5);
        benchmark::DoNotOptimize(r);
        t += 1;
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_AtTime(benchmark::State& state) {
    const auto cap = static_cast<std::uint64_t>(state.range(0));
    RingBuffer rb = std::move(RingBuffer::create(cap)).value();
    // Pushing half a capacity too many evicts the oldest half: capacity 1024 takes 1536 pushes and
    // keeps times 512 to 1535.
    for (std::uint64_t i = 0; i < cap + cap / 2; ++i) (void)rb.push(static_cast<double>(i), 1.0);
    double q = static_cast<double>(cap / 2);
    const double span = static_cast<double>(cap);
    for (auto _ : state) {
        benchmark::DoNotOptimize(rb.at_time(q));
        // Hops through the kept times instead of walking them: in spans, 0.5, 0.87, 1.24, then
        // 1.61 wraps to 0.61.
        q += 0.37 * span;
        if (q > 1.5 * span) q -= span;
    }
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_PushEvicting)->Arg(16)->Arg(1 << 20);
BENCHMARK(BM_AtTime)->Arg(1024)->Arg(1 << 20);
