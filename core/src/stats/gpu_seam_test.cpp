// The GPU seam holds a process-wide, once-only flag, so these tests live in a
// suite of their own: the flag's first reader here is a test that chose the
// backend.
#include "stats/gpu_seam.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "stats/monte_carlo.h"
#include "test_helpers.h"

namespace korvel::stats {
namespace {

using namespace test_helpers;

std::atomic<int> g_probes{0};
std::atomic<int> g_counts{0};

bool probe_finds_device() {
    ++g_probes;
    return true;
}
std::optional<std::uint64_t> count_seven(const formula::Formula&, const signal::Trace&,
                                         const LiftingRegistry&, std::uint64_t, std::uint64_t) {
    ++g_counts;
    return 7;
}
std::optional<std::uint64_t> count_throws(const formula::Formula&, const signal::Trace&,
                                          const LiftingRegistry&, std::uint64_t, std::uint64_t) {
    throw std::runtime_error("device lost");
}
std::optional<std::uint64_t> count_declines(const formula::Formula&, const signal::Trace&,
                                            const LiftingRegistry&, std::uint64_t, std::uint64_t) {
    ++g_counts;
    return std::nullopt;
}
bool probe_throws() { throw std::runtime_error("no adapter"); }

// One test walks the seam through its life in order, since the flag cannot be
// unsettled: nothing installed, a backend installed, the flag read twice.
TEST(GpuSeam, NoBackendThenInstalledBackendProbedOnce) {
    Formula phi = gt0("x");
    signal::Trace trace = make_trace({0.0}, {{"x", {1.0}}});
    LiftingRegistry registry;

    EXPECT_FALSE(probe_gpu_device());
    EXPECT_FALSE(gpu_monte_carlo_count(phi, trace, registry, 100000, 42).has_value());

    install_gpu_backend({&probe_throws, &count_throws});
    EXPECT_FALSE(probe_gpu_device());
    EXPECT_FALSE(gpu_monte_carlo_count(phi, trace, registry, 100000, 42).has_value());

    install_gpu_backend({&probe_finds_device, &count_seven});
    EXPECT_EQ(g_probes.load(), 0);
    EXPECT_TRUE(gpu_available());
    EXPECT_TRUE(gpu_available());
    EXPECT_EQ(g_probes.load(), 1);
    EXPECT_EQ(gpu_monte_carlo_count(phi, trace, registry, 100000, 42), std::optional<std::uint64_t>(7));
    EXPECT_EQ(g_counts.load(), 1);
    EXPECT_FALSE(gpu_monte_carlo_count(phi, trace, registry, 6, 42).has_value());  // 7 of 6 samples

    // A later installation does not unsettle the flag.
    install_gpu_backend({});
    EXPECT_TRUE(gpu_available());
    EXPECT_EQ(g_probes.load(), 1);
    EXPECT_FALSE(gpu_monte_carlo_count(phi, trace, registry, 100000, 42).has_value());
}

// The sampling estimate asks the seam only for runs of at least 100000
// samples, probes once, and counts on the CPU whenever the attempt declines;
// the robustness distribution never asks.
TEST(GpuSeam, TheEstimateUsesTheBackendOnlyForLargeRuns) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            Result<formula::Formula> f = formula::parse_formula("P >= 0.5 (x > 0)");
            signal::Trace trace = make_trace({0.0}, {{"x", {0.0}}});
            LiftingRegistry registry;
            registry.register_model("x", NoiseModel::gaussian(0.0, 1.0).value());
            SmcConfig config;
            auto fail = [](const char* what) {
                std::fputs(what, stderr);
                std::exit(1);
            };
            install_gpu_backend({&probe_finds_device, &count_seven});

            config.samples = kGpuMinSamples - 1;
            Result<SmcResult> small = monte_carlo_check(*f, trace, registry, config);
            if (!small.ok() || g_probes != 0 || g_counts != 0) fail("a small run reached the GPU");

            config.samples = kGpuMinSamples;
            Result<SmcResult> large = monte_carlo_check(*f, trace, registry, config);
            if (!large.ok() || g_probes != 1 || g_counts != 1) fail("a large run did not ask the GPU");
            if (large->satisfactions != 7 || large->probability != 7.0 / 100000.0) fail("the GPU count was not used");

            const formula::Formula& inner = *std::get<formula::Probabilistic>(f->node).body;
            Result<std::uint64_t> cpu = cpu_count_satisfying(inner, trace, registry, config);
            Result<SmcDistribution> d = check_distribution(*f, trace, registry, config);
            if (!d.ok() || g_counts != 1 || d->result.satisfactions != *cpu) fail("the distribution asked the GPU");

            install_gpu_backend({&probe_finds_device, &count_declines});
            Result<SmcResult> declined = monte_carlo_check(*f, trace, registry, config);
            if (!declined.ok() || g_probes != 1 || g_counts != 2) fail("a declined attempt was not asked once");
            if (declined->satisfactions != *cpu) fail("a declined attempt did not count on the CPU");
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(GpuSeam, FlagWithoutBackendIsFalse) {
    // In a fresh process of its own (re-executed, not forked from this one,
    // whose flag may be settled already).
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            install_gpu_backend({});
            std::exit(gpu_available() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace korvel::stats
