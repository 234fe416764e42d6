/*
 * Checks the noise registry and the lifting of traces against values worked out by hand or
 * recomputed from an identically seeded generator. The lifting tests build a small trace, register
 * models and compare results exactly, which works because equal seeds give equal draws as long as
 * signals and samples are visited in the same order. Failures are provoked with overflowing draws
 * and with working traces that do not fit the base.
 */
#include "stats/lifting.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "test_helpers.h"

namespace korvel::stats {
namespace {

using signal::Trace;
using test_helpers::make_trace;
using test_helpers::same_bits;
using test_helpers::ok;

constexpr double kInf = std::numeric_limits<double>::infinity();

// A fatal assertion here returns from this helper only, and the calling test goes on. Times and
// names are compared first, so that index s means the same signal in both traces, and sizes before
// elements, so that no read runs past the shorter one.
void expect_same_trace(const Trace& a, const Trace& b) {
    ASSERT_EQ(a.times(), b.times());
    ASSERT_EQ(a.names(), b.names());
    for (std::size_t s = 0; s < a.signal_count(); ++s) {
        ASSERT_EQ(a.values_at(s).size(), b.values_at(s).size());
        for (std::size_t i = 0; i < a.values_at(s).size(); ++i) {
            EXPECT_TRUE(same_bits(a.values_at(s)[i], b.values_at(s)[i]))
                << a.name_at(s) << "[" << i << "]: " << a.values_at(s)[i] << " vs " << b.values_at(s)[i];
        }
    }
}

// The names are listed out of byte order, so a walk in listing order would differ from one in name
// order. Signal a starts with -1 and 0, which the failure test multiplies by infinity.
Trace three_signals() {
    return make_trace({0, 1, 2, 3},
                      {{"b", {1, 2, 3, 4}}, {"a", {-1, 0, 0.5, 2}}, {"c", {10, 20, 30, 40}}});
}

TEST(LiftingRegistry, NamesInByteOrderAndReplacement) {
    LiftingRegistry reg;
    EXPECT_TRUE(reg.is_empty());
    EXPECT_EQ(reg.variables(), std::vector<std::string>{});
    EXPECT_EQ(reg.repr(), "LiftingRegistry(variables=[])");

    reg.register_model("y", ok(NoiseModel::gaussian(0, 1)));
    reg.register_model("x", ok(NoiseModel::dirac(1)));
    reg.register_model("\xc3\xa9", ok(NoiseModel::dirac(1)));  // above every ASCII byte
    reg.register_model("X", ok(NoiseModel::dirac(1)));
    // Bytes decide: X is 0x58, x 0x78, y 0x79, and the last name starts with 0xC3, which sorts
    // last only when bytes compare as unsigned.
    EXPECT_EQ(reg.variables(), (std::vector<std::string>{"X", "x", "y", "\xc3\xa9"}));

    reg.register_model("x", ok(NoiseModel::dirac(2)), NoiseInteraction::Multiplicative);
    EXPECT_EQ(reg.size(), 4u);
    ASSERT_NE(reg.find("x"), nullptr);
    EXPECT_EQ(reg.find("x")->interaction, NoiseInteraction::Multiplicative);
    EXPECT_EQ(reg.find("x")->model.get_if<noise::Dirac>()->value, 2.0);
    EXPECT_EQ(reg.find("z"), nullptr);
}

TEST(LiftingRegistry, ReprQuotesEveryName) {
    LiftingRegistry reg;
    reg.register_model("y", ok(NoiseModel::dirac(0)));
    reg.register_model("a\"b\\c\n", ok(NoiseModel::dirac(0)));
    EXPECT_EQ(reg.repr(), "LiftingRegistry(variables=[\"a\\\"b\\\\c\\n\", \"y\"])");
}

TEST(LiftingRegistry, KeepsItsOwnCopyOfTheModel) {
    LiftingRegistry reg;
    {
        // The model and its nested component are gone before the sampling below, so the registry
        // has to own a deep copy. With a single component of fixed value 3, the expected draw does
        // not depend on the seed.
        NoiseModel m = ok(NoiseModel::mixture({1.0}, {ok(NoiseModel::dirac(3))}));
        reg.register_model("x", m);
    }
    SeededRng rng = rng_from_seed(1);
    EXPECT_EQ(reg.find("x")->model.sample(rng), 3.0);
}

// The lifted values recomputed straight from the generator: signals in name
// order, samples in time order, one shared generator.
TEST(LiftTrace, MatchesARecomputationFromTheGenerator) {
    struct Case {
        const char* what;
        NoiseModel a;
        NoiseModel c;
        NoiseInteraction ia;
        NoiseInteraction ic;
    };
    std::vector<Case> cases;
    cases.push_back({"gaussian", ok(NoiseModel::gaussian(0.5, 2)), ok(NoiseModel::gaussian(0, 1)),
                     NoiseInteraction::Additive, NoiseInteraction::Additive});
    cases.push_back({"uniform times", ok(NoiseModel::uniform(0.9, 1.1)), ok(NoiseModel::uniform(-1, 1)),
                     NoiseInteraction::Multiplicative, NoiseInteraction::Additive});
    cases.push_back({"mixture and poisson",
                     ok(NoiseModel::mixture({1, 2}, {ok(NoiseModel::gaussian(0, 1)), ok(NoiseModel::exponential(2))})),
                     ok(NoiseModel::poisson(3)), NoiseInteraction::Additive,
                     NoiseInteraction::Multiplicative});
    const Trace base = three_signals();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LiftingRegistry reg;
        // Registered in reverse name order: the draws must follow the names and not the order of
        // registration.
        reg.register_model("c", c.c, c.ic);
        reg.register_model("a", c.a, c.ia);
        const Trace lifted = ok(lift_trace(reg, base, 7));

        // This one generator serves both loops, a before c, as in the lift; swapping the loops or
        // reseeding between them would change the expected numbers.
        SeededRng rng = rng_from_seed(7);
        std::vector<double> a, cc;
        for (double v : *base.get("a")) {
            const double d = c.a.sample(rng);
            a.push_back(c.ia == NoiseInteraction::Additive ? v + d : v * d);
        }
        for (double v : *base.get("c")) {
            const double d = c.c.sample(rng);
            cc.push_back(c.ic == NoiseInteraction::Additive ? v + d : v * d);
        }
        EXPECT_EQ(*lifted.get("a"), a);
        EXPECT_EQ(*lifted.get("b"), *base.get("b"));
        EXPECT_EQ(*lifted.get("c"), cc);
        EXPECT_EQ(lifted.times(), base.times());
    }
}

TEST(LiftTrace, InPlaceGivesTheSameNumbersOnAReusedCopy) {
    LiftingRegistry reg;
    reg.register_model("a", ok(NoiseModel::gaussian(0, 1)));
    reg.register_model("c", ok(NoiseModel::student_t(3, 0, 1)), NoiseInteraction::Multiplicative);
    const Trace base = three_signals();
    // Not reset between seeds, so the comparison holds only if each lift starts from the readings
    // in base and not from the previous result.
    Trace working = base.copy();
    for (std::uint64_t seed : {0ull, 42ull, ~0ull}) {
        SeededRng rng = rng_from_seed(seed);
        ASSERT_TRUE(lift_trace_in_place(reg, base, working, rng).ok());
        expect_same_trace(working, ok(lift_trace(reg, base, seed)));
    }
    // Same seed, same trace; another seed, another one.
    expect_same_trace(ok(lift_trace(reg, base, 42)), ok(lift_trace(reg, base, 42)));
    EXPECT_NE(*ok(lift_trace(reg, base, 42)).get("a"), *ok(lift_trace(reg, base, 43)).get("a"));
}

TEST(LiftTrace, WhatDrawsNothing) {
    const Trace base = three_signals();
    struct Case {
        const char* what;
        LiftingRegistry reg;
    };
    std::vector<Case> cases(3);
    cases[0].what = "empty registry";
    cases[1].what = "model of a variable the trace lacks";
    cases[1].reg.register_model("zz", ok(NoiseModel::gaussian(0, 1)));
    cases[2].what = "dirac";
    cases[2].reg.register_model("a", ok(NoiseModel::dirac(0.5)));
    cases[2].reg.register_model("b", ok(NoiseModel::dirac(0.5)), NoiseInteraction::Multiplicative);
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A later Gaussian signal sees the draws it would see alone.
        LiftingRegistry alone;
        alone.register_model("c", ok(NoiseModel::gaussian(0, 1)));
        // Signals a and b come before c in name order, so in the dirac case a single consumed word
        // would shift the draws of c and break the equality.
        c.reg.register_model("c", ok(NoiseModel::gaussian(0, 1)));
        const Trace with = ok(lift_trace(c.reg, base, 5));
        EXPECT_EQ(*with.get("c"), *ok(lift_trace(alone, base, 5)).get("c"));
    }
    // The loop has added a model for c to this registry, which does not affect a and b. Additive
    // 0.5 turns -1 into -0.5, and multiplicative 0.5 turns 1 into 0.5.
    const Trace dirac = ok(lift_trace(cases[2].reg, base, 5));
    EXPECT_EQ(*dirac.get("a"), (std::vector<double>{-0.5, 0.5, 1.0, 2.5}));
    EXPECT_EQ(*dirac.get("b"), (std::vector<double>{0.5, 1.0, 1.5, 2.0}));

    LiftingRegistry none;
    expect_same_trace(ok(lift_trace(none, base, 1)), base);
    const Trace empty = ok(lift_trace(cases[2].reg, Trace(), 1));
    EXPECT_TRUE(empty.is_empty());
}

TEST(LiftTrace, MultiplicativeZeroStaysZero) {
    LiftingRegistry reg;
    reg.register_model("a", ok(NoiseModel::gaussian(1, 5)), NoiseInteraction::Multiplicative);
    const Trace lifted = ok(lift_trace(reg, make_trace({0, 1}, {{"a", {0, 0}}}), 3));
    // A negative draw gives -0.0, which still compares equal to 0.
    EXPECT_EQ(*lifted.get("a"), (std::vector<double>{0, 0}));
}

TEST(LiftTrace, Failures) {
    const Trace base = three_signals();
    LiftingRegistry overflow;
    // With zero spread each draw is exp(710), above the largest double, whose logarithm is about
    // 709.78, so the very first value is infinite.
    overflow.register_model("b", ok(NoiseModel::log_normal(710, 0)));
    auto r = lift_trace(overflow, base, 42);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::NonFinite);
    EXPECT_EQ(r.error().message(), "a trace value was not finite: inf");

    // The first bad value in time order is the one reported: -1 * inf at the
    // first sample, before the NaN of 0 * inf at the second.
    LiftingRegistry times;
    times.register_model("a", ok(NoiseModel::log_normal(710, 0)), NoiseInteraction::Multiplicative);
    auto first = lift_trace(times, base, 42);
    ASSERT_FALSE(first.ok());
    EXPECT_EQ(first.error().message(), "a trace value was not finite: -inf");

    LiftingRegistry reg;
    reg.register_model("b", ok(NoiseModel::gaussian(0, 1)));
    SeededRng rng = rng_from_seed(1);
    // Base has b and the registry has a model for it, but this working trace holds only a.
    Trace missing = make_trace({0, 1, 2, 3}, {{"a", {0, 0, 0, 0}}});
    auto unknown = lift_trace_in_place(reg, base, missing, rng);
    ASSERT_FALSE(unknown.ok());
    EXPECT_EQ(unknown.error().kind(), ErrorKind::UnknownVariable);

    // One working trace is shorter than the 4 base samples and one is longer, and both must be
    // refused. trace_len reports the working length, 3 or 5, and samples the base length.
    for (std::vector<double> times_of_working : {std::vector<double>{0, 1, 2}, {0, 1, 2, 3, 4}}) {
        Trace other = make_trace(times_of_working, {{"b", std::vector<double>(times_of_working.size(), 0.0)}});
        auto mismatch = lift_trace_in_place(reg, base, other, rng);
        ASSERT_FALSE(mismatch.ok());
        ASSERT_EQ(mismatch.error().kind(), ErrorKind::SignalLengthMismatch);
        const auto& e = *mismatch.error().get_if<err::SignalLengthMismatch>();
        EXPECT_EQ(e.name, "b");
        EXPECT_EQ(e.trace_len, times_of_working.size());
        EXPECT_EQ(e.samples, 4u);
    }
}

}  // namespace
}  // namespace korvel::stats
