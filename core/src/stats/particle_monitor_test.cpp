#include "stats/particle_monitor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "stats/rng.h"

namespace korvel::stats {
namespace {

using semantics::StreamMonitor;
using semantics::StreamVerdict;

constexpr double kInf = std::numeric_limits<double>::infinity();

formula::Formula parse(const char* text) {
    auto f = formula::parse_formula(text);
    EXPECT_TRUE(f.ok()) << text;
    return std::move(f).value();
}

NoiseModel ok(Result<NoiseModel> r) {
    EXPECT_TRUE(r.ok());
    return std::move(r).value();
}

SmcConfig samples(std::uint64_t n, std::uint64_t seed = 42) {
    SmcConfig c;
    c.samples = n;
    c.seed = seed;
    return c;
}

StreamMonitor compile(const char* text, const LiftingRegistry& reg, const SmcConfig& c) {
    auto m = compile_particle_monitor(parse(text), reg, c);
    EXPECT_TRUE(m.ok()) << text << ": " << (m.ok() ? "" : m.error().message());
    return std::move(m).value();
}

StreamVerdict update(StreamMonitor& m, double t, std::vector<double> values) {
    auto v = semantics::stream_update_packed(m, values, t);
    EXPECT_TRUE(v.ok()) << (v.ok() ? "" : v.error().message());
    return v.ok() ? *v : StreamVerdict::Exact(std::nan(""));
}

TEST(CompileParticleMonitor, RefusalsInOrder) {
    struct Case {
        const char* what;
        const char* formula;
        std::uint64_t samples;
        double confidence;
        const char* message;  ///< nullptr: compiles
    };
    const char* kSamples =
        "invalid statistical model checking configuration: samples must be at least 1; a verdict from "
        "zero draws has no evidence behind it";
    const Case cases[] = {
        {"zero samples, before the confidence", "P >= 0.5 (x > 0)", 0, 1.0, kSamples},
        {"zero samples, before the formula", "(P >= 0.9 (x > 0)) and y > 0", 0, 0.95, kSamples},
        {"confidence one", "P >= 0.5 (x > 0)", 1, 1.0,
         "invalid statistical model checking configuration: confidence 1 must lie between 0 and 1, "
         "exclusive; for a 95% interval use 0.95"},
        {"confidence zero", "P >= 0.5 (x > 0)", 1, 0.0,
         "invalid statistical model checking configuration: confidence 0 must lie between 0 and 1, "
         "exclusive; for a 95% interval use 0.95"},
        {"confidence NaN", "x > 0", 1, std::nan(""),
         "invalid statistical model checking configuration: confidence NaN must lie between 0 and 1, "
         "exclusive; for a 95% interval use 0.95"},
        {"P not at the root", "(P >= 0.9 (x > 0)) and y > 0", 3, 0.95,
         "unsupported: probabilistic operators need the statistical monitor"},
        {"P inside the body", "P >= 0.9 (P >= 0.5 (x > 0))", 3, 0.95,
         "unsupported: probabilistic operators need the statistical monitor"},
        {"confidence just inside", "P >= 0.5 (x > 0)", 1, 0.95, nullptr},
    };
    LiftingRegistry reg;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SmcConfig config = samples(c.samples);
        config.confidence = c.confidence;
        auto m = compile_particle_monitor(parse(c.formula), reg, config);
        if (c.message == nullptr) {
            EXPECT_TRUE(m.ok());
        } else {
            ASSERT_FALSE(m.ok());
            EXPECT_EQ(m.error().message(), c.message);
        }
    }
}

TEST(ParticleMonitor, WithoutPAtTheRootIsTheOrdinaryMonitor) {
    LiftingRegistry reg;
    reg.register_model("x", ok(NoiseModel::gaussian(0, 100)));
    StreamMonitor particles = compile("always[0,1] (x > 0)", reg, samples(5));
    StreamMonitor plain = std::move(semantics::compile_stream_monitor(parse("always[0,1] (x > 0)"))).value();
    for (double t : {0.0, 0.5, 1.0, 1.5, 2.0}) {
        EXPECT_EQ(update(particles, t, {t - 1}), update(plain, t, {t - 1}));
        EXPECT_EQ(semantics::last_probability(particles), std::nullopt);
    }
}

TEST(ParticleMonitor, EmptyRegistryEveryParticleSeesTheSample) {
    LiftingRegistry reg;
    StreamMonitor m = compile("P >= 0.5 (x > 0)", reg, samples(7));
    EXPECT_EQ(semantics::last_probability(m), std::nullopt);
    EXPECT_EQ(update(m, 0, {1}), StreamVerdict::Exact(kInf));
    EXPECT_EQ(semantics::last_probability(m), 1.0);
    EXPECT_EQ(update(m, 1, {-1}), StreamVerdict::Exact(-kInf));
    EXPECT_EQ(semantics::last_probability(m), 0.0);
}

TEST(ParticleMonitor, VerdictFromBothEndsOfThePendingShare) {
    // Additive uniform noise on [-1, 1] around x = 0: the share with a
    // positive lower end is about a half.
    LiftingRegistry reg;
    reg.register_model("x", ok(NoiseModel::uniform(-1, 1)));
    struct Case {
        const char* formula;
        StreamVerdict expected;
    };
    const Case cases[] = {
        // p_high is 1 (every eventually may still see a positive value),
        // p_low about 0.5: the two comparisons disagree.
        {"P >= 0.9 (eventually[0,1] x > 0)", StreamVerdict::Pending(-kInf, kInf)},
        // Both shares are above 0.01.
        {"P >= 0.01 (eventually[0,1] x > 0)", StreamVerdict::Exact(kInf)},
        // Both shares are above the upper threshold, so `<` fails for both.
        {"P < 0.01 (eventually[0,1] x > 0)", StreamVerdict::Exact(-kInf)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.formula);
        StreamMonitor m = compile(c.formula, reg, samples(200));
        EXPECT_EQ(update(m, 0, {0}), c.expected);
        const double p = *semantics::last_probability(m);
        EXPECT_GT(p, 0.3);
        EXPECT_LT(p, 0.7);
    }
}

TEST(ParticleMonitor, ProbabilityCountsDrawsFromSeedPlusI) {
    // Recomputed from the generators: particle i sees 0 + its first draw.
    LiftingRegistry reg;
    const NoiseModel g = ok(NoiseModel::gaussian(0, 1));
    reg.register_model("x", g);
    reg.register_model("unused", ok(NoiseModel::gaussian(0, 1)));
    for (std::uint64_t seed : {0ull, 7ull, ~0ull - 3}) {
        StreamMonitor m = compile("P >= 0.5 (x > 0)", reg, samples(9, seed));
        std::vector<double> expected(2, 0.0);
        for (std::uint64_t i = 0; i < 9; ++i) {
            SeededRng rng = rng_from_seed(seed + i);  // wraps past the top
            for (int step = 0; step < 2; ++step) {
                if (g.sample(rng) > 0) expected[step] += 1.0 / 9.0;
            }
        }
        for (int step = 0; step < 2; ++step) {
            update(m, step, {0});
            EXPECT_EQ(*semantics::last_probability(m),
                      std::round(expected[step] * 9.0) / 9.0);
        }
    }
}

TEST(ParticleMonitor, SameSeedSameVerdictsResetGivesFreshDraws) {
    LiftingRegistry reg;
    reg.register_model("x", ok(NoiseModel::gaussian(0, 1)));
    reg.register_model("y", ok(NoiseModel::uniform(0.5, 1.5)), NoiseInteraction::Multiplicative);
    const char* text = "P >= 0.5 (always[0,2] (x + y > 0.1))";
    StreamMonitor a = compile(text, reg, samples(50));
    StreamMonitor b = compile(text, reg, samples(50));
    std::vector<std::pair<StreamVerdict, double>> first;
    for (int t = 0; t < 6; ++t) {
        const StreamVerdict va = update(a, t, {0.1 * t, 0.2});
        EXPECT_EQ(va, update(b, t, {0.1 * t, 0.2}));
        EXPECT_EQ(semantics::last_probability(a), semantics::last_probability(b));
        first.emplace_back(va, *semantics::last_probability(a));
    }
    semantics::reset(a);
    EXPECT_EQ(semantics::last_probability(a), std::nullopt);
    std::vector<std::pair<StreamVerdict, double>> again;
    for (int t = 0; t < 6; ++t) {
        again.emplace_back(update(a, t, {0.1 * t, 0.2}), *semantics::last_probability(a));
    }
    EXPECT_NE(first, again);
}

TEST(ParticleMonitor, MultiplicativeZeroStaysZero) {
    LiftingRegistry reg;
    reg.register_model("x", ok(NoiseModel::gaussian(1, 3)), NoiseInteraction::Multiplicative);
    // x * d >= 0 and -(x * d) >= 0 both hold only when every lifted x is 0.
    StreamMonitor m = compile("P >= 1 (x >= 0 and x <= 0)", reg, samples(40));
    EXPECT_EQ(update(m, 0, {0}), StreamVerdict::Exact(kInf));
    EXPECT_EQ(semantics::last_probability(m), 1.0);
}

TEST(ParticleMonitor, NonFiniteLiftsReachTheTrees) {
    LiftingRegistry reg;
    reg.register_model("x", ok(NoiseModel::log_normal(710, 0)));  // every draw is +inf
    StreamMonitor m = compile("P >= 0.5 (x > 0)", reg, samples(3));
    EXPECT_EQ(update(m, 0, {1}), StreamVerdict::Exact(kInf));
    EXPECT_EQ(semantics::last_probability(m), 1.0);
}

TEST(ParticleMonitor, ErrorsKeepTheLastProbability) {
    LiftingRegistry reg;
    StreamMonitor m = compile("P >= 0.5 (x / y > 0)", reg, samples(4));
    update(m, 0, {1, 1});
    auto bad = semantics::stream_update_packed(m, std::vector<double>{1, 0}, 1);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().kind(), ErrorKind::DivisionByZero);
    EXPECT_EQ(semantics::last_probability(m), 1.0);
    // The monitor's own time check comes before any particle.
    auto late = semantics::stream_update_packed(m, std::vector<double>{1, 1}, 0);
    ASSERT_FALSE(late.ok());
    EXPECT_EQ(late.error().kind(), ErrorKind::NonIncreasingTime);
}

TEST(ParticleMonitor, RegistryIsCopiedAtConstruction) {
    LiftingRegistry reg;
    StreamMonitor m = compile("P >= 0.5 (x > 0)", reg, samples(4));
    reg.register_model("x", ok(NoiseModel::dirac(-10)));
    EXPECT_EQ(update(m, 0, {1}), StreamVerdict::Exact(kInf));
}

TEST(ParticleMonitor, SampleCountsBeyondMemoryFailAsAllocationFailures) {
    LiftingRegistry reg;
    for (std::uint64_t n : {std::uint64_t{1} << 40, ~std::uint64_t{0}}) {
        EXPECT_THROW((void)compile_particle_monitor(parse("P >= 0.5 (x > 0)"), reg, samples(n)),
                     std::bad_alloc)
            << n;
    }
}

}  // namespace
}  // namespace korvel::stats
