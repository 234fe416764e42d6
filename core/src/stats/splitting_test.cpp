/*
 * Checks the splitting estimator and its formula-shape predicates from outside, mostly through
 * rare_event_check on one-variable systems built from small lambdas. Constant systems give scores
 * that can be worked out by hand, so estimates and step counts are compared exactly. Where donors
 * matter, a second generator with the run's seed is advanced in the same order as the run: one
 * seed per particle first, then a donor index and a seed for each re-branching. A change in that
 * draw order therefore breaks the replaying tests even if the estimator stays statistically
 * correct. The Gaussian walk is instead compared with a probability computed numerically on a
 * grid.
 */
#include "stats/splitting.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "stats/rng.h"
#include "test_helpers.h"

namespace korvel::stats {
namespace {

using formula::Formula;
using State = StochasticSystem::State;
using test_helpers::parse;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

/// A system over x whose rules are given; horizon and dt as given.
StochasticSystem system_of(StochasticSystem::InitRule init, StochasticSystem::StepRule step,
                           std::uint64_t horizon, double dt = 1.0, std::vector<std::string> names = {"x"}) {
    // The ASSERT macros return void, so a function that returns a value can only use EXPECT; a
    // failed create is recorded and value() is still reached.
    Result<StochasticSystem> s = StochasticSystem::create(std::move(names), std::move(init), std::move(step), dt, horizon);
    EXPECT_TRUE(s.ok());
    return std::move(s).value();
}

/// x0 = 0, x' = x + N(0, 1).
StochasticSystem gaussian_walk(std::uint64_t horizon) {
    return system_of([](SeededRng&) { return State{0.0}; },
                     [](std::span<const double> s, double, SeededRng& rng) {
                         // All randomness comes from the generator passed in and the lambda keeps
                         // nothing between calls, so one walk can serve several runs without one
                         // affecting the next.
                         return State{s[0] + rng.standard_normal()};
                     },
                     horizon);
}

/// Initial values taken in turn from `values` (a test-only counter), kept
/// unchanged by every step.
StochasticSystem listed_constants(std::vector<double> values, std::uint64_t horizon) {
    // The counter sits behind a shared pointer because the init lambda is not mutable and its
    // copies must advance one common position. The run draws one initial state per particle in
    // index order, so particle i gets values[i % size] on a fresh system. A second run would
    // continue where the first stopped, so the tests build a new system for each run.
    auto next = std::make_shared<std::size_t>(0);
    return system_of([values, next](SeededRng&) { return State{values[(*next)++ % values.size()]}; },
                     [](std::span<const double> s, double, SeededRng&) { return State(s.begin(), s.end()); },
                     horizon);
}

// An unexpected success becomes text that matches no expected message, so the comparison fails
// with the result printed instead of reading an error that is not there.
std::string error_of(const Result<RareEventResult>& r) {
    if (r.ok()) return "<ok: " + r->repr() + ">";
    return r.error().message();
}

// The expected message is this head, the bare keyword, then the tail; the backtick that opens the
// keyword ends the head and the one that closes it starts the tail. The wording is spelled out
// here again, so an edit to the message in the estimator needs the same edit here.
const std::string kShapeHead =
    "invalid rare-event splitting configuration: the inner formula must be safety shaped, so its robustness can "
    "only fall as a trajectory grows and a violated prefix settles the run, but `";
const std::string kShapeTail =
    "` does not qualify; write a shape like `always[0, 10](x < 8)`, or score trajectories from "
    "`StochasticSystem::simulate` directly to estimate a liveness formula";

TEST(Splitting, SafetyShape) {
    struct Case {
        const char* formula;
        const char* keyword;  // nullptr: safety shaped
    };
    // The operand of a not and the antecedent of an implication must be state predicates as a
    // whole, so an always inside them is reported as "not" or "implies", though always alone
    // qualifies. The last two rows fix the walk order: the left operand's eventually is reported
    // before the right operand's next, and a next nested under or and and is still found.
    const Case cases[] = {
        {"x < 3", nullptr},
        {"always[0, 10](x < 8)", nullptr},
        {"x > 0 -> always[0, 10](x < 3)", nullptr},
        {"historically[0, 2](x < 1) and once[0, 1](x > 0)", nullptr},
        {"(x < 1) since[0, 3] (x > 0)", nullptr},
        {"not (x > 0 and x < 1)", nullptr},
        {"eventually[0, 5](x > 1)", "eventually"},
        {"not (always (x > 0))", "not"},
        {"always(x > 0) -> x < 3", "implies"},
        {"(x > 0) until[0, 2] (x > 1)", "until"},
        {"always (next (x > 0))", "next"},
        {"always (P >= 0.5 (x > 0))", "P"},
        {"eventually (x > 0) and next (x > 0)", "eventually"},
        {"x > 0 or (x < 0 and next (x > 1))", "next"},
    };
    for (const Case& k : cases) {
        const char* got = safety_shape_violation(parse(k.formula));
        if (k.keyword == nullptr) {
            // The streamed text is evaluated only when the comparison fails, and then got is not
            // null, so it can be printed.
            EXPECT_EQ(got, nullptr) << k.formula << " reported " << got;
        } else {
            ASSERT_NE(got, nullptr) << k.formula;
            EXPECT_STREQ(got, k.keyword) << k.formula;
        }
    }
    EXPECT_TRUE(is_state_predicate(parse("x > 0 -> (x < 1 or not (x == 3))")));
    EXPECT_FALSE(is_state_predicate(parse("x > 0 and always (x < 1)")));
}

TEST(Splitting, DeepFormulasAreWalkedWithoutRecursion) {
    // Long chains built the way the builders build them; the walks use stacks.
    Formula f = parse("x < 1");
    // Moving f into its own wrapper keeps the build linear. The shape check does not descend this
    // chain itself: at the outermost not it hands the whole operand to is_state_predicate and then
    // skips it, so the nested nots are not checked again from each level.
    for (int i = 0; i < 200000; ++i) f = Formula::negation(std::move(f));
    EXPECT_TRUE(is_state_predicate(f));
    EXPECT_EQ(safety_shape_violation(f), nullptr);
    Formula g = parse("x < 1");
    // Here the shape walk itself enters each always in turn, which covers depth in
    // safety_shape_violation rather than in is_state_predicate.
    for (int i = 0; i < 200000; ++i) g = Formula::always({}, std::move(g));
    EXPECT_EQ(safety_shape_violation(g), nullptr);
}

TEST(Splitting, ErrorsInOrder) {
    const StochasticSystem walk = gaussian_walk(5);
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    const std::string kNanMargin = "invalid adaptive splitting configuration: margin must be a number, got NaN";
    struct Case {
        const char* formula;
        std::uint64_t particles;
        std::string message;
        double margin = 0.0;
    };
    // The checks run in the order root operator, shape, particle count, NaN margin. Rows with two
    // faults pin this: eventually with one particle reports the shape, and one particle with a NaN
    // margin reports the count. The NaN margin is tried with an unbounded and a bounded always
    // because the two are scored by different code.
    const Case cases[] = {
        {"always (x < 3)", 4096, "statistical checking needs a formula wrapped in the probabilistic operator `P`"},
        {"P >= 0.9 (eventually[0, 5](x > 1))", 4096, kShapeHead + "eventually" + kShapeTail},
        {"P >= 0.9 (not (always (x > 0)))", 4096, kShapeHead + "not" + kShapeTail},
        {"P >= 0.9 (eventually (x > 1))", 1, kShapeHead + "eventually" + kShapeTail},
        {"P >= 0.9 (always (x < 3))", 0,
         "invalid adaptive splitting configuration: particle count must be at least two, since a level branches a "
         "survivor"},
        {"P >= 0.9 (always[0, 2] (x < 3))", 1,
         "invalid adaptive splitting configuration: particle count must be at least two, since a level branches a "
         "survivor"},
        // No score reaches a NaN margin: it would end the run with no survivor
        // and a violation probability of 0, a pass. Refused after the
        // checks above.
        {"P >= 0.9 (always (x < 3))", 8, kNanMargin, nan},
        {"P >= 0.9 (always[0, 3] (x < 3))", 8, kNanMargin, nan},
        {"P >= 0.9 (always (x < 3))", 1,
         "invalid adaptive splitting configuration: particle count must be at least two, since a level branches a "
         "survivor",
         nan},
        {"P >= 0.9 (eventually (x > 1))", 8, kShapeHead + "eventually" + kShapeTail, nan},
    };
    for (const Case& k : cases) {
        RareEventConfig config;
        config.particles = k.particles;
        config.margin = k.margin;
        EXPECT_EQ(error_of(rare_event_check(parse(k.formula), walk, config)), k.message) << k.formula;
    }
    RareEventConfig c;
    // The table compares only message text; this also fixes the error kind.
    Result<RareEventResult> r = rare_event_check(parse("always (x < 3)"), walk, c);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::NotProbabilistic);
}

TEST(Splitting, NonFiniteScoresNameParticleAndStep) {
    struct Case {
        StochasticSystem system;
        const char* formula;
        const char* message;
    };
    auto short_step = [](std::span<const double>, double, SeededRng&) { return State{}; };
    // The rule receives the time of the state it steps from. With dt 1 the records have times 0,
    // 1, 2, so t >= 2 first holds when stepping from record 2, and the NaN lands in record 3, the
    // level named in the message.
    auto nan_at_three = [](std::span<const double> s, double t, SeededRng&) {
        return State{t >= 2.0 ? kNaN : s[0]};
    };
    // This rule needs the bounded always below. The per-state path clamps an infinite score to a
    // finite bound and would carry on, while the whole-prefix path does not clamp and reports it.
    auto inf_step = [](std::span<const double>, double, SeededRng&) {
        return State{std::numeric_limits<double>::infinity()};
    };
    // The level in these messages is the step index of the bad record, 0 being the initial state.
    // A particle is run to its end before the next is initialised, so with {0, 1, NaN} particles 0
    // and 1 finish normally and particle 2 fails at level 0.
    const Case cases[] = {
        {system_of([](SeededRng&) { return State{0.0}; }, short_step, 4), "P >= 0.5 (always (x < 3))",
         "adaptive splitting failed at particle 0, level 1: score is not finite"},
        {system_of([](SeededRng&) { return State{0.0}; }, nan_at_three, 4), "P >= 0.5 (always (x < 3))",
         "adaptive splitting failed at particle 0, level 3: score is not finite"},
        {system_of([](SeededRng&) { return State{0.0}; }, inf_step, 4), "P >= 0.5 (always[0, 2] (x < 3))",
         "adaptive splitting failed at particle 0, level 1: score is not finite"},
        {listed_constants({0.0, 1.0, kNaN}, 4), "P >= 0.5 (always (x < 3))",
         "adaptive splitting failed at particle 2, level 0: score is not finite"},
        {listed_constants({0.0, kNaN}, 4), "P >= 0.5 (historically (x < 3))",
         "adaptive splitting failed at particle 1, level 0: score is not finite"},
        // a state shorter than the variable list
        {system_of([](SeededRng&) { return State{0.0}; },
                   [](std::span<const double>, double, SeededRng&) { return State{1.0}; }, 3, 1.0, {"x", "y"}),
         "P >= 0.5 (always (x < 3))", "adaptive splitting failed at particle 0, level 0: score is not finite"},
    };
    for (const Case& k : cases) {
        RareEventConfig config;
        config.particles = 4;
        EXPECT_EQ(error_of(rare_event_check(parse(k.formula), k.system, config)), k.message) << k.formula;
    }
}

TEST(Splitting, EveryInitialStateReachedTheMargin) {
    RareEventConfig config;
    config.particles = 8;
    // The values 3 and 5 score 0 and 2 against x < 3, which already reaches the margin. No
    // particle takes a step, and the first level is not below the margin, so the estimate keeps
    // its starting value of 1. The two formulas cover per-state and whole-prefix scoring.
    for (const char* f : {"P >= 0.5 (always (x < 3))", "P >= 0.5 (always[0, 4] (x < 3))"}) {
        Result<RareEventResult> r = rare_event_check(parse(f), listed_constants({3.0, 5.0}, 10), config);
        ASSERT_TRUE(r.ok()) << error_of(r);
        EXPECT_EQ(r->violation_probability, 1.0);
        EXPECT_EQ(r->probability, 0.0);
        EXPECT_EQ(r->simulations, 0u);
        EXPECT_FALSE(r->holds);
        EXPECT_EQ(r->repr(), "RareEventResult(probability=0, holds=false)");
    }
}

TEST(Splitting, DeterministicSystemBelowTheMarginNeverViolates) {
    RareEventConfig config;
    config.particles = 16;
    for (const char* f : {"P >= 0.99 (always (x < 3))", "P >= 0.99 (always[0, 3] (x < 3))"}) {
        Result<RareEventResult> r = rare_event_check(parse(f), listed_constants({1.0}, 5), config);
        ASSERT_TRUE(r.ok()) << error_of(r);
        EXPECT_EQ(r->violation_probability, 0.0);
        EXPECT_EQ(r->probability, 1.0);
        // All 16 particles tie at score -2, so the first level leaves no survivor and the estimate
        // becomes 0 without any re-branching. Each particle has taken 5 steps, also under
        // always[0, 3], because the horizon and not the interval ends a trajectory.
        EXPECT_EQ(r->simulations, 16u * 5u);
        EXPECT_TRUE(r->holds);
        EXPECT_EQ(r->repr(), "RareEventResult(probability=1, holds=true)");
    }
}

TEST(Splitting, ParticlesTiedWithTheLevelDieAndDonorsComeFromTheMaster) {
    // Scores x - 0 over {1, 1, 2, 3} with margin 3: the first level is 1, two
    // survivors (factor 2/4) and two re-branchings whose donors and seeds the
    // master generator gives after the four particle seeds.
    RareEventConfig config;
    config.particles = 4;
    config.margin = 3.0;
    config.seed = 5;
    Result<RareEventResult> r =
        rare_event_check(parse("P >= 0.5 (always (x < 0))"), listed_constants({1.0, 1.0, 2.0, 3.0}, 1), config);
    ASSERT_TRUE(r.ok()) << error_of(r);
    SeededRng master = rng_from_seed(5);
    for (int i = 0; i < 4; ++i) (void)master.draw64();
    int from_three = 0;
    for (int d = 0; d < 2; ++d) {
        // The donor index is drawn before the branch's seed, and it counts survivors only. With
        // particles 0 and 1 dead, a draw of 1 starts at index 1 and is moved past both dead to
        // particle 3.
        from_three += master.uniform_index_below(2) == 1 ? 1 : 0;  // survivors are particles 2 and 3
        (void)master.draw64();
    }
    // Branches of particle 3 start at the margin and stop; those of particle
    // 2 take one step. The next level (2) keeps the particles at 3.
    EXPECT_EQ(r->violation_probability, 0.5 * ((1.0 + from_three) / 4.0));
    // Particles 0, 1 and 2 take one step each at the start and particle 3 none, which gives the 3.
    // Re-branching at level 2 adds nothing, since its donors all start at the margin; that is also
    // why its draws need no replay.
    EXPECT_EQ(r->simulations, 3u + static_cast<std::uint64_t>(2 - from_three));
}

TEST(Splitting, DonorsAreTheSurvivorsInIndexOrderWhateverTheNumberOfDead) {
    // 40 particles, 34 tied at 1 and six survivors at scattered indices
    // (scores 2 and 3, margin 3). The first level re-branches 34 particles,
    // the second those left at 2; the donors the master generator picks are
    // replayed here against the survivors listed by ascending index.
    std::vector<double> values(40, 1.0);
    // With 34 dead the run passes the limit of 32 above which it lists the survivors, whereas the
    // four-particle test finds them by stepping over the dead. Both ways must map a draw to the
    // same particle. Indices 3, 17 and 31 get score 2; 10, 25 and 39 get score 3.
    const std::size_t survivors[] = {3, 10, 17, 25, 31, 39};
    for (std::size_t k = 0; k < 6; ++k) values[survivors[k]] = k % 2 == 0 ? 2.0 : 3.0;
    RareEventConfig config;
    config.particles = 40;
    config.margin = 3.0;
    config.seed = 77;
    Result<RareEventResult> r =
        rare_event_check(parse("P >= 0.5 (always (x < 0))"), listed_constants(values, 1), config);
    ASSERT_TRUE(r.ok()) << error_of(r);
    SeededRng master = rng_from_seed(77);
    for (int i = 0; i < 40; ++i) (void)master.draw64();
    std::uint64_t at_three = 3, from_two = 0;
    for (int d = 0; d < 34; ++d) {
        const std::size_t donor = survivors[master.uniform_index_below(6)];
        (void)master.draw64();
        if (values[donor] == 3.0) {
            ++at_three;
        } else {
            ++from_two;  // a branch of a particle at 2 takes one step
        }
    }
    EXPECT_EQ(r->violation_probability, (6.0 / 40.0) * (static_cast<double>(at_three) / 40.0));
    // The 34 particles at 1 and the three at 2 take one step each, which makes 37.
    EXPECT_EQ(r->simulations, 37u + from_two);
}

TEST(Splitting, SeedDeterminesTheResult) {
    const StochasticSystem walk = gaussian_walk(10);
    const Formula f = parse("P >= 0.9 (always (x < 5))");
    RareEventConfig config;
    config.particles = 64;
    Result<RareEventResult> a = rare_event_check(f, walk, config);
    Result<RareEventResult> b = rare_event_check(f, walk, config);
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(a->violation_probability, b->violation_probability);
    EXPECT_EQ(a->simulations, b->simulations);
    config.seed = 43;
    Result<RareEventResult> c = rare_event_check(f, walk, config);
    ASSERT_TRUE(c.ok());
    // The estimate is a product of fractions k/64, so two seeds could give the same value by
    // chance; the inequality is a property of these particular seeds.
    EXPECT_NE(a->violation_probability, c->violation_probability);
}

TEST(Splitting, CapStopsTheRunWithTheFactorsSoFar) {
    EXPECT_EQ(detail::rebranch_cap(2), 56u);
    EXPECT_EQ(detail::rebranch_cap(4096), 28u * 4096u);
    // 28 times 2^60 exceeds the 64-bit range, so the cap must saturate here instead of wrapping
    // round.
    EXPECT_EQ(detail::rebranch_cap(std::uint64_t{1} << 60), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(detail::rebranch_cap(std::numeric_limits<std::uint64_t>::max()),
              std::numeric_limits<std::uint64_t>::max());
    // The tie example above, stopped after one and after two re-branchings:
    // the run ends inside the first level (or at its end) with only its
    // factor 2/4, and the dead particle not yet re-branched keeps its path.
    RareEventConfig config;
    config.particles = 4;
    config.margin = 3.0;
    config.seed = 5;
    SeededRng master = rng_from_seed(5);
    for (int i = 0; i < 4; ++i) (void)master.draw64();
    std::uint64_t from_two[2];
    for (auto& f : from_two) {
        // Index 0 is particle 2, whose branch takes one step; index 1 is particle 3, whose branch
        // takes none.
        f = master.uniform_index_below(2) == 0 ? 1 : 0;
        (void)master.draw64();
    }
    for (std::uint64_t cap : {1u, 2u}) {
        Result<RareEventResult> r = detail::rare_event_check_capped(
            parse("P >= 0.5 (always (x < 0))"), listed_constants({1.0, 1.0, 2.0, 3.0}, 1), config, cap);
        ASSERT_TRUE(r.ok()) << error_of(r);
        // The factor is applied before the level's re-branchings start, so it is complete even
        // when only particle 0 has been replaced. With a cap of 2 the level finishes, but the loop
        // ends before level 2 can add its own factor.
        EXPECT_EQ(r->violation_probability, 0.5) << cap;
        EXPECT_EQ(r->simulations, 3u + from_two[0] + (cap == 2 ? from_two[1] : 0u)) << cap;
    }
}

/// P(max over steps 0..n of a Gaussian walk from 0 >= c), by a fine grid
/// convolution of the step density, killing mass at or above c.
double walk_crossing_probability(int steps, double c) {
    // After n steps the walk has standard deviation sqrt(n), so the grid starts 12 deviations
    // down. For 10 steps and c = 12 that is about -37.95, giving 4994 cells. The cell count is
    // rounded down, so the grid does not extend past c.
    const double lo = -12.0 * std::sqrt(static_cast<double>(steps));
    const double h = 0.01;
    const int cells = static_cast<int>((c - lo) / h);
    std::vector<double> density(static_cast<std::size_t>(cells), 0.0);
    // Start: the first step from 0 exactly.
    const double k = 1.0 / std::sqrt(2.0 * M_PI);
    // Each cell holds its probability mass, the density at its midpoint times h. A first step
    // landing at or above c has no cell, which is how it is removed. The start at 0 is taken to be
    // below c, so c must be positive.
    for (int i = 0; i < cells; ++i) {
        const double x = lo + (i + 0.5) * h;
        density[static_cast<std::size_t>(i)] = k * std::exp(-0.5 * x * x) * h;
    }
    // The kernel covers 8 standard deviations to each side, 800 cells, with the zero step stored
    // at index reach.
    const int reach = static_cast<int>(8.0 / h);
    std::vector<double> kernel(static_cast<std::size_t>(2 * reach + 1));
    for (int j = -reach; j <= reach; ++j) kernel[static_cast<std::size_t>(j + reach)] = k * std::exp(-0.5 * (j * h) * (j * h)) * h;
    // The first step is already in the density, so 10 steps need 9 convolutions.
    for (int s = 1; s < steps; ++s) {
        std::vector<double> next(density.size(), 0.0);
        for (int i = 0; i < cells; ++i) {
            const double m = density[static_cast<std::size_t>(i)];
            if (m == 0.0) continue;
            // Clipping at the top cell drops the mass that crosses c in this step, so it cannot
            // walk back down and be counted as alive.
            const int a = std::max(0, i - reach), b = std::min(cells - 1, i + reach);
            for (int t = a; t <= b; ++t) next[static_cast<std::size_t>(t)] += m * kernel[static_cast<std::size_t>(t - i + reach)];
        }
        density = std::move(next);
    }
    double alive = 0.0;
    for (double m : density) alive += m;
    // Whatever left the grid counts as crossed, including mass lost below lo or beyond the
    // kernel's reach. Both cut-offs must therefore lose far less than the probability being
    // measured.
    return 1.0 - alive;
}

TEST(Splitting, GaussianWalkCrossingWithinTheEstimatorsError) {
    // 10 steps, level 12: about 9e-5. Eight seeds at 1000 particles; the
    // mean must lie within four standard errors of the exact value, the
    // standard error taken from the spread of the runs themselves.
    const double exact = walk_crossing_probability(10, 12.0);
    // These bounds catch a broken reference value before the estimator is judged against it.
    ASSERT_GT(exact, 1e-5);
    ASSERT_LT(exact, 1e-3);
    const StochasticSystem walk = gaussian_walk(10);
    const Formula per_state = parse("P >= 0.99 (always (x < 12))");
    const Formula per_prefix = parse("P >= 0.99 (always[0, 10] (x < 12))");
    RareEventConfig config;
    config.particles = 1000;
    constexpr int kRuns = 8;
    double sum = 0.0, sum_sq = 0.0;
    for (int i = 0; i < kRuns; ++i) {
        config.seed = static_cast<std::uint64_t>(i) + 1;
        Result<RareEventResult> r = rare_event_check(per_state, walk, config);
        ASSERT_TRUE(r.ok()) << error_of(r);
        EXPECT_EQ(r->probability, 1.0 - r->violation_probability);
        EXPECT_TRUE(r->holds);
        sum += r->violation_probability;
        sum_sq += r->violation_probability * r->violation_probability;
        if (i < 2) {
            // The prefix scores of a bounded always covering the horizon are
            // the per-state running maxima: the same run, draw for draw.
            Result<RareEventResult> q = rare_event_check(per_prefix, walk, config);
            ASSERT_TRUE(q.ok()) << error_of(q);
            EXPECT_EQ(q->violation_probability, r->violation_probability);
            EXPECT_EQ(q->simulations, r->simulations);
        }
    }
    const double mean = sum / kRuns;
    // Sample deviation from the running sums, with n - 1 = 7 in the divisor because the mean comes
    // from the same eight runs.
    const double sd = std::sqrt((sum_sq - kRuns * mean * mean) / (kRuns - 1));
    EXPECT_NEAR(mean, exact, 4.0 * sd / std::sqrt(static_cast<double>(kRuns)));
    // The tolerance above grows with the spread, so very noisy runs would pass it easily; this
    // bound stops that.
    EXPECT_LT(sd, exact);  // one run at 1000 particles is good to better than 100%
}

TEST(Splitting, HugeParticleCountIsAnAllocationFailure) {
    RareEventConfig config;
    config.particles = std::numeric_limits<std::uint64_t>::max();
    // The count passes the at-least-two check, so the run gets as far as its memory check. That
    // check must throw before the vector is reserved, because reserving more than max_size throws
    // std::length_error, which is not a std::bad_alloc.
    EXPECT_THROW((void)rare_event_check(parse("P >= 0.5 (always (x < 3))"), gaussian_walk(2), config),
                 std::bad_alloc);
}

}  // namespace
}  // namespace korvel::stats
