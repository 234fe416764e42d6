/*
 * Compiles formulas through compile_particle_monitor, feeds the resulting monitors packed samples
 * and checks verdicts, last probabilities, refusals and thrown allocation failures. The small
 * helpers build settings, compile and update, recording a test failure when a step that should
 * succeed does not. Most tests pick a noise model whose effect can be worked out by hand or
 * replayed from the generators. The closing random test instead runs each monitor in lockstep with
 * a simpler ensemble of separate trees, which must share its seeds, slot order and draw order for
 * the exact comparisons to hold.
 */
#include "stats/particle_monitor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "semantics/stream_test_util.h"
#include "stats/rng.h"
#include "test_helpers.h"

namespace korvel::stats {
namespace {

using semantics::StreamMonitor;
using semantics::StreamVerdict;
using test_helpers::ok;
using test_helpers::parse;

constexpr double kInf = std::numeric_limits<double>::infinity();

// Confidence keeps the default of SmcConfig, so only tests that set it themselves exercise that
// check. The fixed default seed makes the random draws repeat from run to run.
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

// ASSERT macros need a void function, so a failed update is recorded with EXPECT and a NaN verdict
// is returned to let the test carry on. Tests that expect an error call stream_update_packed
// directly instead.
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
    // Rows with two faults show which check wins: zero samples beats both a bad confidence and a
    // misplaced P. The NaN row has no P at all, so it shows that settings are checked even when
    // the ordinary monitor would be built.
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
    // Noise this wide would swamp x, which runs only from -1 to 1 below, so the verdicts could
    // hardly match the plain monitor's if the registry were consulted.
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
    // With no entry for x each particle copies the slot unchanged, so all seven agree and the
    // share can only be 7/7 or 0/7.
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
        // The reported probability is the lower share even when the verdict is pending. With 200
        // draws at one half the standard deviation is about 0.035, so this band leaves more than
        // five deviations on either side.
        EXPECT_GT(p, 0.3);
        EXPECT_LT(p, 0.7);
    }
}

TEST(ParticleMonitor, ProbabilityCountsDrawsFromSeedPlusI) {
    // Recomputed from the generators: particle i sees 0 + its first draw.
    LiftingRegistry reg;
    const NoiseModel g = ok(NoiseModel::gaussian(0, 1));
    reg.register_model("x", g);
    // Slots exist only for names the formula monitors, so this model must take no draw. If it did,
    // the later draws for x would shift and the second step would no longer match.
    reg.register_model("unused", ok(NoiseModel::gaussian(0, 1)));
    // The last seed is three below the largest 64-bit value: particles 0 to 3 reach the top and
    // particle 4 wraps to seed 0.
    for (std::uint64_t seed : {0ull, 7ull, ~0ull - 3}) {
        StreamMonitor m = compile("P >= 0.5 (x > 0)", reg, samples(9, seed));
        std::vector<double> expected(2, 0.0);
        for (std::uint64_t i = 0; i < 9; ++i) {
            SeededRng rng = rng_from_seed(seed + i);  // wraps past the top
            // One generator serves both steps, because a particle's generator carries on between
            // updates: step 0 uses its first draw and step 1 its second.
            for (int step = 0; step < 2; ++step) {
                if (g.sample(rng) > 0) expected[step] += 1.0 / 9.0;
            }
        }
        for (int step = 0; step < 2; ++step) {
            update(m, step, {0});
            // Adding 1/9 repeatedly gathers rounding error. Rounding the sum times 9 recovers the
            // whole count, and dividing that by 9 repeats the monitor's own division, so exact
            // equality is fair.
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
    // Besides clearing the trees and the probability, the reset must let time start over: the last
    // update was at 5, and the next one at 0 would otherwise be refused as non-increasing.
    semantics::reset(a);
    EXPECT_EQ(semantics::last_probability(a), std::nullopt);
    std::vector<std::pair<StreamVerdict, double>> again;
    for (int t = 0; t < 6; ++t) {
        again.emplace_back(update(a, t, {0.1 * t, 0.2}), *semantics::last_probability(a));
    }
    // The generators continue from where the first six updates left them. Whole sequences are
    // compared because single steps may well coincide.
    EXPECT_NE(first, again);
}

TEST(ParticleMonitor, MultiplicativeZeroStaysZero) {
    LiftingRegistry reg;
    // Draws around 1 with this spread are often negative, giving -0.0 for x = 0. That still
    // compares as >= 0, so the sign of the factor does not matter.
    reg.register_model("x", ok(NoiseModel::gaussian(1, 3)), NoiseInteraction::Multiplicative);
    // x * d >= 0 and -(x * d) >= 0 both hold only when every lifted x is 0.
    StreamMonitor m = compile("P >= 1 (x >= 0 and x <= 0)", reg, samples(40));
    // A threshold of 1 needs all 40 particles to satisfy the body; a single nonzero lift would
    // turn the verdict to -kInf.
    EXPECT_EQ(update(m, 0, {0}), StreamVerdict::Exact(kInf));
    EXPECT_EQ(semantics::last_probability(m), 1.0);
}

TEST(ParticleMonitor, NonFiniteLiftsReachTheTrees) {
    LiftingRegistry reg;
    // The exponential of 710 exceeds the largest double, whose logarithm is about 709.78, and a
    // zero spread keeps each draw there.
    reg.register_model("x", ok(NoiseModel::log_normal(710, 0)));  // every draw is +inf
    StreamMonitor m = compile("P >= 0.5 (x > 0)", reg, samples(3));
    EXPECT_EQ(update(m, 0, {1}), StreamVerdict::Exact(kInf));
    EXPECT_EQ(semantics::last_probability(m), 1.0);
}

TEST(ParticleMonitor, ErrorsKeepTheLastProbability) {
    LiftingRegistry reg;
    StreamMonitor m = compile("P >= 0.5 (x / y > 0)", reg, samples(4));
    update(m, 0, {1, 1});
    // Dividing by y = 0 makes the particle's tree fail, and the update returns before it stores a
    // new probability, so the 1.0 from the first sample remains.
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
    // Were this entry seen, x = 1 would be lifted to -9 and the verdict below would be -kInf.
    reg.register_model("x", ok(NoiseModel::dirac(-10)));
    EXPECT_EQ(update(m, 0, {1}), StreamVerdict::Exact(kInf));
}

TEST(ParticleMonitor, SampleCountsBeyondMemoryFailAsAllocationFailures) {
    LiftingRegistry reg;
    // The second count overflows 64 bits when multiplied by any block size of two bytes or more,
    // so the memory check must not be fooled by a wrapped product. The failure arrives as an
    // exception, not as an error Result.
    for (std::uint64_t n : {std::uint64_t{1} << 40, ~std::uint64_t{0}}) {
        EXPECT_THROW((void)compile_particle_monitor(parse("P >= 0.5 (x > 0)"), reg, samples(n)),
                     std::bad_alloc)
            << n;
    }
}

/// The ensemble as separate plain trees, one per particle, lifted and
/// counted as the monitor does: the reference the compact particles must
/// match to the bit.
class PlainParticles {
public:
    // `names` must be in the monitor's slot order, since slot k is looked up as names[k] and the
    // trees are built against the same list.
    PlainParticles(const formula::Probabilistic& p, const std::vector<std::string>& names,
                   const LiftingRegistry& reg, const SmcConfig& c)
        : names_(names), reg_(reg), threshold_(p.threshold), op_(p.op) {
        for (std::uint64_t i = 0; i < c.samples; ++i) {
            // Each particle gets a whole tree of its own, so no state layout is shared and a
            // mix-up between particle blocks in the monitor would show as a difference.
            trees_.push_back(std::move(semantics::build_stream_node(*p.body, names)).value());
            rngs_.push_back(rng_from_seed(c.seed + i));
        }
    }

    Result<StreamVerdict> update(double t, const std::vector<double>& slots) {
        std::size_t high = 0, low = 0;
        std::vector<double> lifted(slots.size());
        for (std::size_t i = 0; i < trees_.size(); ++i) {
            for (std::size_t k = 0; k < slots.size(); ++k) {
                const LiftingEntry* e = reg_.find(names_[k]);
                // Draws go particle by particle and, within one, slot by slot. A slot without a
                // model takes no draw, which keeps each generator in step with the monitor's.
                lifted[k] = e ? apply_noise(slots[k], e->model.sample(rngs_[i]), e->interaction) : slots[k];
            }
            auto v = trees_[i]->update(t, lifted);
            // Stopping here leaves the old probability in place and the later particles without
            // draws for this sample. The monitor stops at the same point, so both ensembles still
            // agree after a failure.
            if (!v.ok()) return v;
            // A comparison adds 0 or 1, and a NaN bound adds 0. A pending verdict with lower -1
            // and upper 2 counts towards high only.
            high += v->upper >= 0.0;
            low += v->lower >= 0.0;
        }
        const double n = static_cast<double>(trees_.size());
        probability_ = static_cast<double>(low) / n;
        const bool h = formula::probability_holds(op_, static_cast<double>(high) / n, threshold_);
        const bool l = formula::probability_holds(op_, *probability_, threshold_);
        if (h != l) return StreamVerdict::Pending(-kInf, kInf);
        return StreamVerdict::Exact(l ? kInf : -kInf);
    }

    // The generators are left alone, as in the monitor; re-seeding them here would make the draws
    // part ways after the first reset.
    void reset() {
        for (auto& tree : trees_) tree->reset();
        probability_.reset();
    }

    std::optional<double> probability() const { return probability_; }

private:
    std::vector<std::string> names_;
    LiftingRegistry reg_;
    std::vector<std::unique_ptr<semantics::StreamNode>> trees_;
    std::vector<SeededRng> rngs_;
    // Empty until an update succeeds, and again after a reset.
    std::optional<double> probability_;
    double threshold_;
    formula::ProbComparison op_;
};

TEST(ParticleMonitor, CompactParticlesMatchPlainTreesPerParticle) {
    // Random streamable bodies under random P comparisons, fed random samples
    // with resets and division-by-zero failures along the way: verdicts and
    // probabilities equal those of one plain tree per particle.
    using formula::ProbComparison;
    const ProbComparison ops[] = {ProbComparison::GreaterEqual, ProbComparison::Greater,
                                  ProbComparison::LessEqual, ProbComparison::Less};
    // The ends 0 and 1 matter because shares can equal them exactly, which is where strict and
    // non-strict comparisons differ.
    const double thresholds[] = {0, 0.25, 0.5, 0.9, 1};
    test_helpers::RandomStreamFormula gen(20261216);
    for (int round = 0; round < 120; ++round) {
        LiftingRegistry reg;
        reg.register_model("x", ok(NoiseModel::gaussian(0, 0.5)));
        // In every third round y has no model, so lifted and unlifted slots meet in the same body.
        if (round % 3 != 0) {
            reg.register_model("y", ok(NoiseModel::uniform(0.5, 1.5)), NoiseInteraction::Multiplicative);
        }
        const formula::Formula f = formula::Formula::probabilistic(
            ops[gen.pick(4)], thresholds[gen.pick(5)], gen.next());
        SCOPED_TRACE(formula::format_formula(f));
        // The count runs from 1 to 12, as zero samples would be refused. Few particles make shares
        // that land exactly on a threshold more likely, such as 1 of 4 on 0.25.
        const SmcConfig c = samples(1 + gen.pick(12), gen.pick(1000));
        StreamMonitor m = std::move(compile_particle_monitor(f, reg, c)).value();
        PlainParticles want(std::get<formula::Probabilistic>(f.node), m.variables(), reg, c);
        double t = 0;
        for (int step = 0; step < 30; ++step) {
            if (gen.pick(20) == 0) {
                semantics::reset(m);
                want.reset();
                t = 0;
            }
            std::vector<double> slots(m.variable_count());
            for (double& v : slots) v = gen.value();
            auto expected = want.update(t, slots);
            auto got = semantics::stream_update_packed(m, slots, t);
            ASSERT_EQ(got.ok(), expected.ok()) << "step " << step;
            if (expected.ok()) {
                ASSERT_EQ(*got, *expected) << "step " << step;
            } else {
                // Equal messages, not just equal failure, show that both sides stopped for the
                // same reason.
                ASSERT_EQ(got.error().message(), expected.error().message());
            }
            // Checked after failed steps too, where both sides must still hold the value from
            // before the failure.
            ASSERT_EQ(semantics::last_probability(m), want.probability()) << "step " << step;
            t += gen.step();
        }
    }
}

}  // namespace
}  // namespace korvel::stats
