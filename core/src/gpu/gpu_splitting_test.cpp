/*
 * Exercises GPU splitting in two stages: preparation and its refusals, which need no adapter, and
 * whole runs, which accept CPU adapters and skip when none is found. Models are one-variable
 * walks, so scores, window lengths and buffer sizes can be worked out by hand. The random case is
 * compared with plain CPU sampling. The switch that admits CPU adapters is shared state, so the
 * helpers turn it on for one call and off again.
 */
#include "gpu/gpu_splitting.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "gpu/device.h"
#include "gpu/runtime.h"
#include "stats/rng.h"
#include "test_helpers.h"

namespace korvel::gpu {
namespace {

using namespace test_helpers;
using formula::parse_formula;
using formula::ProbComparison;
using stats::NoiseModel;
using stats::RareEventConfig;
using stats::SimExpr;
using stats::SimExprKind;
using stats::SimModel;

// A macro because GTEST_SKIP returns from the function it is written in; inside a helper it would
// leave only the helper and the test would go on.
#define SKIP_WITHOUT_RUNTIME() \
    if (!webgpu_api()) GTEST_SKIP() << webgpu_missing_reason()

// The comparison and the bound 0.01 only complete the formula; the splitter reads the body and
// ignores both.
Formula p_of(Formula inner) { return Formula::probabilistic(ProbComparison::LessEqual, 0.01, std::move(inner)); }
Formula p_of(const char* inner) { return p_of(parse_formula(inner).value()); }

/// x' = x + step + noise 0 (or no noise), x0 = 0, over `horizon` steps of dt.
SimModel walk(double step, std::vector<NoiseModel> noise, std::uint64_t horizon = 10, double dt = 1.0) {
    // The noise term is added only when a source exists, so an empty list gives a model that never
    // refers to source 0.
    SimExpr next = SimExpr::binary(SimExprKind::Add, SimExpr::prev(0), SimExpr::constant(step));
    if (!noise.empty()) next = SimExpr::binary(SimExprKind::Add, next, SimExpr::noise(0));
    Result<SimModel> m = SimModel::create({"x"}, dt, horizon, {SimExpr::constant(0)}, {next}, std::move(noise));
    EXPECT_TRUE(m.ok()) << m.error().message();
    return std::move(m).value();
}

// A margin of 0 means a particle counts as violating once its score, the largest -psi, is at least
// 0. For x < 5 that is x reaching 5.
RareEventConfig particles(std::uint64_t p, double margin = 0.0, std::uint64_t seed = 42) {
    RareEventConfig c;
    c.particles = p;
    c.margin = margin;
    c.seed = seed;
    return c;
}

// Several rows carry two faults to show which is reported first: "eventually" with 15 particles
// gives the shape error, and bootstrap noise with 15 particles gives the count error. Each row
// fails during preparation, so the results don't depend on the machine's adapter.
TEST(GpuSplitting, ChecksComeInTheirOrder) {
    SKIP_WITHOUT_RUNTIME();
    const SimModel plain = walk(1.0, {});
    const SimModel bootstrap = walk(1.0, {NoiseModel::bootstrap({0.5, -0.5}).value()});
    const SimModel mixture =
        walk(1.0, {NoiseModel::mixture({1.0}, {NoiseModel::gaussian(0, 1).value()}).value()});
    const std::string transpile = "could not transpile to a GPU shader: ";
    // An empty message means that only the error kind is checked.
    const struct {
        const char* what;
        Formula formula;
        const SimModel* model;
        std::uint64_t particles;
        ErrorKind kind;
        std::string message;
    } cases[] = {
        {"not P", parse_formula("always (x < 5)").value(), &plain, 16, ErrorKind::NotProbabilistic, ""},
        {"not an always, before the particles", p_of("eventually (x < 5)"), &plain, 15, ErrorKind::TranspileFailed,
         transpile + "the GPU splitter needs an always-shaped inner formula; run check_rare_event on the CPU"},
        {"a window after 0", p_of("always[1, 5] (x < 5)"), &plain, 16, ErrorKind::TranspileFailed,
         transpile + "the GPU splitter needs an always window starting at 0, got lower bound 1; run "
                     "check_rare_event on the CPU"},
        {"a temporal psi", p_of("always (eventually (x < 5))"), &plain, 16, ErrorKind::TranspileFailed,
         transpile + "the GPU splitter needs an atemporal inner predicate; run check_rare_event on the CPU"},
        {"15 particles, before the noise", p_of("always (x < 5)"), &bootstrap, 15, ErrorKind::InvalidConfig,
         "invalid gpu splitting configuration: at least 16 particles are required, got 15"},
        {"bootstrap noise", p_of("always (x < 5)"), &bootstrap, 16, ErrorKind::GpuFailed,
         "GPU run failed: the bootstrap noise family has no GPU sampler; this runs on the CPU"},
        {"mixture noise", p_of("always (x < 5)"), &mixture, 16, ErrorKind::GpuFailed,
         "GPU run failed: the mixture noise family has no GPU sampler; this runs on the CPU"},
        {"P in psi", p_of(Formula::always({}, p_of("x < 5"))), &plain, 16, ErrorKind::TranspileFailed,
         transpile + "the GPU path cannot evaluate `P` here; run this formula on the CPU monitor"},
        {"a variable the model lacks", p_of("always (speed < 5)"), &plain, 16, ErrorKind::UnknownVariable, ""},
        {"a function outside the table", p_of(Formula::always({}, pred(Expr::call("atan", {var("x")}),
                                                                       Comparison::Less, lit(1)))),
         &plain, 16, ErrorKind::UnknownFunction, ""},
        {"a literal WGSL refuses", p_of(Formula::always({}, pred(var("x"), Comparison::Less, lit(kInf)))), &plain,
         16, ErrorKind::TranspileFailed, ""},
    };
    // The trace names the failing row, as the assertions are the same for each.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Result<GpuSplittingEstimate> r = check_rare_event_gpu(c.formula, *c.model, particles(c.particles));
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind(), c.kind) << r.error().message();
        if (!c.message.empty()) {
            EXPECT_EQ(r.error().message(), c.message);
        }
    }
    // A NaN margin, which no score reaches, is refused after the particle count.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The same NaN margin is used with 16 and with 15 particles: the first reports the margin, the
    // second the count, which fixes their order.
    EXPECT_EQ(check_rare_event_gpu(p_of("always (x < 5)"), plain, particles(16, nan)).error().message(),
              "invalid gpu splitting configuration: margin must be a number, got NaN");
    EXPECT_EQ(check_rare_event_gpu(p_of("always (x < 5)"), plain, particles(15, nan)).error().message(),
              "invalid gpu splitting configuration: at least 16 particles are required, got 15");
    // A refused literal is refused by validation, before any device.
    Result<GpuSplittingEstimate> literal = check_rare_event_gpu(
        p_of(Formula::always({}, pred(var("x"), Comparison::Less, lit(kInf)))), plain, particles(16));
    // The table checks only the kind for this literal, and other transpile errors share that kind.
    // The text shows that validation refused it.
    EXPECT_NE(literal.error().message().find("generated shader did not validate"), std::string::npos);
}

// Relies on CPU adapters being refused by default, so a helper that left the switch on would
// change what this test sees.
TEST(GpuSplitting, NoAdapterComesLast) {
    SKIP_WITHOUT_RUNTIME();
    // Only when the default request finds no adapter that runs kernels
    // (here: a machine whose only adapter is a CPU driver).
    if (GpuDevice::request("probe").ok()) GTEST_SKIP() << "this machine has a GPU";
    Result<GpuSplittingEstimate> r = check_rare_event_gpu(p_of("always (x < 5)"), walk(1.0, {}), particles(16));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "GPU run failed: no compatible GPU adapter for the splitting path");
}

TEST(GpuSplitting, WindowNoiseSlotsAndKernels) {
    SKIP_WITHOUT_RUNTIME();
    // The window counts the state at time 0. With dt 1 and a bound of 3 the sums are 1, 2, 3, 4;
    // the fourth is the first above 3, so the window is 4. The unbounded always over 100 steps has
    // 101 states.
    const struct {
        const char* inner;
        std::uint64_t horizon;
        double dt;
        std::uint64_t window;
    } cases[] = {
        {"always (x < 5)", 100, 1.0, 101},
        {"always[0, 0.3] (x < 5)", 100, 0.1, 3},  // 0.1 + 0.1 + 0.1 > 0.3
        {"always[0, 3] (x < 5)", 10, 1.0, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.inner);
        Result<SplittingRun> run = prepare_gpu_splitting(p_of(c.inner), walk(1.0, {}, c.horizon, c.dt), particles(16));
        ASSERT_TRUE(run.ok()) << run.error().message();
        EXPECT_EQ(run->window, c.window);
        EXPECT_EQ(run->variables, 1u);
        EXPECT_EQ(run->noise_params, std::vector<float>(8, 0.0f));  // no noise: one empty slot
    }
    // The seed is 7 * 2^32 + 9 to show that only its low half, 9, is kept. The slot reads as
    // family code 1, flag 0, then mean 0.5 and deviation 2. The values 0.5 and 0.25 are exact in
    // binary, so narrowing to float doesn't disturb the equality.
    Result<SplittingRun> noisy =
        prepare_gpu_splitting(p_of("always (x < 5)"), walk(1.0, {NoiseModel::gaussian(0.5, 2).value()}),
                              particles(32, 0.25, (std::uint64_t{7} << 32) + 9));
    ASSERT_TRUE(noisy.ok());
    EXPECT_EQ(noisy->noise_params, (std::vector<float>{1, 0, 0.5f, 2, 0, 0, 0, 0}));
    EXPECT_EQ(noisy->seed32, 9u);
    EXPECT_EQ(noisy->margin, 0.25f);
    // Checks that both entry points are in the source under the names create_pipelines asks for;
    // otherwise only a run on a device would notice a rename.
    EXPECT_NE(noisy->source.find("fn roll_kernel"), std::string::npos);
    EXPECT_NE(noisy->source.find("fn resample_kernel"), std::string::npos);
}

/// The estimate with CPU adapters allowed, or nothing (with a skip reason).
std::optional<GpuSplittingEstimate> run_on_device(const Formula& f, const SimModel& m, const RareEventConfig& c,
                                                  std::string& why) {
    // Switched off straight after the call, before the result is looked at, so both outcomes leave
    // the default in place for later tests.
    testing::set_accept_cpu_adapters(true);
    Result<GpuSplittingEstimate> r = check_rare_event_gpu(f, m, c);
    testing::set_accept_cpu_adapters(false);
    if (!r.ok()) {
        why = r.error().message();
        return std::nullopt;
    }
    return *r;
}

// Declares var and var_why in the test body, so each use needs a new name. Only a missing adapter
// skips; other failures fail the test, so a broken kernel isn't hidden as a skip. It is a macro
// because both the skip and the assertion must return from the test itself.
#define RUN_OR_SKIP(var, f, m, c)                                                   \
    std::string var##_why;                                                          \
    std::optional<GpuSplittingEstimate> var = run_on_device(f, m, c, var##_why);    \
    if (!var && var##_why.find("no compatible GPU adapter") != std::string::npos)   \
        GTEST_SKIP() << var##_why;                                                  \
    ASSERT_TRUE(var) << var##_why

// Without noise the particles share one path and one score, so the estimates are exactly 0 or 1
// and can be compared without a tolerance.
TEST(GpuSplittingOnDevice, DeterministicWindows) {
    SKIP_WITHOUT_RUNTIME();
    // x = 0, 1, 2, ...: over all 11 states the score is 10 - 5 = 5 for every
    // particle, at or above the margin: no round, estimate 1.
    RUN_OR_SKIP(all, p_of("always (x < 5)"), walk(1.0, {}), particles(16));
    EXPECT_EQ(all->violation_probability, 1.0);
    EXPECT_EQ(all->levels, 0u);
    EXPECT_EQ(all->particles, 16u);
    // Over states 0 .. 3 the score is 3 - 5 = -2 for all: every particle ties
    // with the level and survives, so the run stops with estimate 0.
    RUN_OR_SKIP(short_window, p_of("always[0, 3] (x < 5)"), walk(1.0, {}), particles(16));
    EXPECT_EQ(short_window->violation_probability, 0.0);
    EXPECT_EQ(short_window->levels, 0u);
    // A margin of -2 is reached exactly.
    RUN_OR_SKIP(at_margin, p_of("always[0, 3] (x < 5)"), walk(1.0, {}), particles(16, -2.0));
    EXPECT_EQ(at_margin->violation_probability, 1.0);
}

// The largest of ten partial sums reaches 6 with probability at most 2 * P(N(0, 10) >= 6), about
// 0.058. That is rare enough to need several halvings, yet common enough for 200000 plain runs to
// give a steady reference.
TEST(GpuSplittingOnDevice, RareExcursionOfARandomWalk) {
    SKIP_WITHOUT_RUNTIME();
    // x' = x + N(0, 1) over 10 steps; the probability that max x reaches 6.
    const SimModel m = walk(0.0, {NoiseModel::gaussian(0, 1).value()});
    const Formula f = p_of("always (x < 6)");
    // Plain CPU sampling of the same model, for reference.
    std::uint64_t hits = 0;
    const std::uint64_t runs = 200000;
    // The fixed seed makes the reference the same on each run, so only the device side can vary
    // between machines.
    stats::SeededRng rng = stats::rng_from_seed(5);
    for (std::uint64_t i = 0; i < runs; ++i) {
        double x = 0.0;
        bool hit = false;
        // Stops at the first crossing, since one state with x >= 6 already violates x < 6. The ten
        // steps match the default horizon of walk; the starting state 0 cannot be a hit.
        for (int k = 0; k < 10 && !hit; ++k) {
            x += NoiseModel::gaussian(0, 1).value().sample(rng);
            hit = x >= 6.0;
        }
        hits += hit;
    }
    const double reference = static_cast<double>(hits) / runs;
    RUN_OR_SKIP(estimate, f, m, particles(512));
    // Since a round keeps about half the particles, a probability near 0.05 takes about four
    // rounds; a result after one would mean the levels rise too fast.
    EXPECT_GT(estimate->levels, 1u);
    // The factor of two leaves room for the spread of an estimate from 512 particles. A tighter
    // bound could fail on a correct kernel.
    EXPECT_GT(estimate->violation_probability, reference / 2) << reference;
    EXPECT_LT(estimate->violation_probability, reference * 2) << reference;
    // The same settings give the same estimate; another seed another one.
    RUN_OR_SKIP(again, f, m, particles(512));
    // Exact equality holds because the random draws come from the seed, not from timing or the
    // order in which workgroups run.
    EXPECT_EQ(again->violation_probability, estimate->violation_probability);
    RUN_OR_SKIP(other, f, m, particles(512, 0.0, 43));
    EXPECT_NE(other->violation_probability, estimate->violation_probability);
}

// Returns an empty string on success, so a run that should have been refused fails the caller's
// text search.
std::string failure_on_device(const Formula& f, const SimModel& m, const RareEventConfig& c) {
    testing::set_accept_cpu_adapters(true);
    Result<GpuSplittingEstimate> r = check_rare_event_gpu(f, m, c);
    testing::set_accept_cpu_adapters(false);
    return r.ok() ? "" : r.error().message();
}

// Each row passes the checks before the one it targets. The first makes 1048576 * 4097 =
// 4296015872 entries, past 2^32 - 1. The second has only 16777216 * 2 entries but needs 65536
// workgroups. The third passes both and is stopped by the size of its trajectory buffer.
TEST(GpuSplittingOnDevice, SizesAreRefusedBeforeAnyBufferTheDeviceCannotHold) {
    SKIP_WITHOUT_RUNTIME();
    const Formula f = p_of("always (x < 5)");
    const struct {
        std::uint64_t particles;
        std::uint64_t horizon;
        const char* message;
    } cases[] = {
        {std::uint64_t{1} << 20, 4096,
         "GPU run failed: a splitting buffer of 1048576 particles by 4097 steps by 1 variables exceeds the u32 "
         "index space the kernel addresses; reduce particles or the window"},
        {65536u * 256u, 1,
         "GPU run failed: a splitting run of 16777216 particles needs 65536 workgroups, past the 65535 the device "
         "dispatches per dimension; reduce particles"},
        // Within both, but a trajectory buffer of 4 * 2^20 * 101 bytes is
        // past the device's default limits: refused before it is made.
        {std::uint64_t{1} << 20, 100, "\"trajectory\" buffer of 423624704 bytes exceeds the device's"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.particles);
        const std::string message = failure_on_device(f, walk(1.0, {}, c.horizon), particles(c.particles));
        // Ends the whole test, not just this row, as the other rows would find no adapter either.
        if (message.find("no compatible GPU adapter") != std::string::npos) GTEST_SKIP() << message;
        // Searches for a part of the text because the third row gives only the start of the buffer
        // message; what follows depends on the device's limits.
        EXPECT_NE(message.find(c.message), std::string::npos) << message;
    }
}

// The smallest count accepted, which fills only part of one workgroup. So few particles say little
// about accuracy, so only the ranges are checked.
TEST(GpuSplittingOnDevice, SixteenParticlesRun) {
    SKIP_WITHOUT_RUNTIME();
    RUN_OR_SKIP(estimate, p_of("always (x < 4)"), walk(0.0, {NoiseModel::gaussian(0, 1).value()}), particles(16));
    EXPECT_GE(estimate->violation_probability, 0.0);
    EXPECT_LE(estimate->violation_probability, 1.0);
    EXPECT_LE(estimate->levels, 64u);
}

// Whole probabilities print without a decimal point, so 1.0 shows as 1, while 0.00125 keeps its
// digits.
TEST(GpuSplitting, Repr) {
    EXPECT_EQ((GpuSplittingEstimate{0.00125, 4096, 9}).repr(),
              "GpuSplittingEstimate(violation_probability=0.00125, particles=4096, levels=9)");
    EXPECT_EQ((GpuSplittingEstimate{1.0, 16, 0}).repr(),
              "GpuSplittingEstimate(violation_probability=1, particles=16, levels=0)");
}

}  // namespace
}  // namespace korvel::gpu
