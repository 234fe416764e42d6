// Traces shared by the benchmark programs.
#pragma once

#include <cstddef>
#include <random>
#include <utility>
#include <vector>

#include "signal/trace.h"

namespace korvel::bench {

// x and y drawn from a standard normal distribution (seeded), times 0, 1,
// 2, ...: every window's extremum and every crossing is a coin toss. Built
// once per length and kept for the program's life, so that timed loops read
// memory that is already resident.
inline const signal::Trace& random_trace_of(std::size_t n) {
    static std::vector<std::pair<std::size_t, signal::Trace>> cache;
    for (const auto& [len, t] : cache) {
        if (len == n) return t;
    }
    std::mt19937_64 rng(12345);
    std::normal_distribution<double> normal;
    std::vector<double> times(n), x(n), y(n);
    for (std::size_t i = 0; i < n; ++i) {
        times[i] = static_cast<double>(i);
        x[i] = normal(rng);
        y[i] = normal(rng);
    }
    signal::Trace t = std::move(signal::Trace::create(std::move(times))).value();
    (void)t.add_signal("x", std::move(x));
    (void)t.add_signal("y", std::move(y));
    cache.emplace_back(n, std::move(t));
    return cache.back().second;
}

}  // namespace korvel::bench
