/*
 * Checks chance constraints against small systems whose outcome is known in advance: x is a
 * constant, a uniform draw that keeps its value, or such a draw altered in chosen realizations.
 * Counts from the worker pool are compared with a plain sequential loop over the same seeds, under
 * several pool widths. Error cases are arranged so that the message tells which realization or
 * which check produced it. Seeds are fixed throughout, so the statistical expectations give the
 * same result on each run.
 */
#include "synthesis/chance.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "number_format.h"
#include "semantics/discrete.h"
#include "stats/intervals.h"
#include "stats/rng.h"
#include "test_helpers.h"
#include "worker_pool.h"

namespace korvel::synthesis {
namespace {

using formula::Formula;
using stats::SeededRng;
using stats::StochasticSystem;
using test_helpers::parse;

// Adding 1 to this seed wraps to 0, which the seed tests rely on.
constexpr std::uint64_t kMaxSeed = std::numeric_limits<std::uint64_t>::max();

// x starts uniform on [0, 1) and then stays: P(x < p at time 0) = p.
StochasticSystem uniform_system() {
    // The only randomness is the first draw; the step function copies the previous state. A
    // formula over later times therefore sees the same x as one read at time 0.
    Result<StochasticSystem> s = StochasticSystem::create(
        {"x"}, [](SeededRng& rng) { return StochasticSystem::State{rng.unit_uniform()}; },
        [](std::span<const double> prev, double, SeededRng&) { return StochasticSystem::State(prev.begin(), prev.end()); },
        1.0, 2);
    EXPECT_TRUE(s.ok());
    return std::move(s).value();
}

// x is the constant `value` throughout.
StochasticSystem constant_system(double value, std::size_t width = 1) {
    // There is one variable, so a width other than 1 makes the system emit a state of the wrong
    // size. That is how the error test provokes a failure inside the simulation.
    Result<StochasticSystem> s = StochasticSystem::create(
        {"x"}, [value, width](SeededRng&) { return StochasticSystem::State(width, value); },
        [](std::span<const double> prev, double, SeededRng&) { return StochasticSystem::State(prev.begin(), prev.end()); },
        1.0, 1);
    EXPECT_TRUE(s.ok());
    return std::move(s).value();
}

// The default confidence of 0.0 is not positive, so create replaces it with 0.95. Tests that leave
// it out run at that level.
ChanceConstraint constraint(const char* spec, double probability, double confidence = 0.0, double tightening = 0.0) {
    Result<ChanceConstraint> c = ChanceConstraint::create(parse(spec), probability, confidence, tightening);
    EXPECT_TRUE(c.ok());
    return std::move(c).value();
}

// x starts uniform on [0, 1) and keeps its start, except in the realizations
// `marks` lists by index from `seed`: there it takes the listed value from
// time 1 on. A realization is known by its first draw, the start of x.
StochasticSystem marked_system(std::uint64_t seed, const std::vector<std::pair<std::uint64_t, double>>& marks) {
    std::map<double, double> later;  // start of x -> its value from time 1
    // Repeats the draw that the initial function below makes from the same seed, so the key equals
    // the start of x bit for bit and an exact lookup on doubles is enough. The seed given here
    // must be the one later passed to the validation, or the marks match no realization.
    for (const auto& [i, value] : marks) later[stats::rng_from_seed(seed + i).unit_uniform()] = value;
    Result<StochasticSystem> s = StochasticSystem::create(
        {"x"}, [](SeededRng& rng) { return StochasticSystem::State{rng.unit_uniform()}; },
        [later](std::span<const double> prev, double, SeededRng&) {
            // A start without a mark is carried on unchanged. A marked value is carried on in the
            // same way at later steps, unless it happens to be a key itself.
            const auto it = later.find(prev[0]);
            return StochasticSystem::State{it == later.end() ? prev[0] : it->second};
        },
        1.0, 2);
    EXPECT_TRUE(s.ok());
    return std::move(s).value();
}

// The samples one after another in index order: the count any split must give.
std::uint64_t sequential_count(const StochasticSystem& system, const Formula& spec, std::uint64_t seed,
                               std::uint64_t n) {
    std::uint64_t k = 0;
    for (std::uint64_t i = 0; i < n; ++i) {
        SeededRng rng = stats::rng_from_seed(seed + i);
        Result<signal::Trace> trace = stats::simulate(system, rng);
        EXPECT_TRUE(trace.ok());
        // Takes the formula itself rather than a prepared one with scratch, so the reference count
        // shares neither the pool nor the reused evaluation state with the code under test.
        Result<double> r = semantics::robustness_at_start(spec, *trace);
        EXPECT_TRUE(r.ok());
        if (*r >= 0.0) ++k;
    }
    return k;
}

std::uint64_t count(const StochasticSystem& system, const Formula& spec, std::uint64_t seed, std::uint64_t n) {
    // The message is streamed only when the expectation fails, so error() is read only when there
    // is an error.
    Result<std::uint64_t> k = validate_chance_samples(system, spec, seed, n);
    EXPECT_TRUE(k.ok()) << k.error().message();
    return *k;
}

TEST(ChanceConstraint, ConstructionChecksTheTargetProbability) {
    struct Case {
        double probability;
        const char* message;  // nullptr: accepted
    };
    // Both ends of the range are accepted. NaN and infinity are listed because they take different
    // paths through the comparisons: NaN fails both, infinity only the upper one.
    const Case cases[] = {
        {0.0, nullptr},
        {1.0, nullptr},
        {0.9, nullptr},
        {-0.1, "target probability -0.1 must be in [0, 1]"},
        {1.5, "target probability 1.5 must be in [0, 1]"},
        {std::nan(""), "target probability NaN must be in [0, 1]"},
        {std::numeric_limits<double>::infinity(), "target probability inf must be in [0, 1]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.probability);
        Result<ChanceConstraint> r = ChanceConstraint::create(parse("x > 0"), c.probability, 0.0, 0.0);
        ASSERT_EQ(r.ok(), c.message == nullptr);
        if (!r.ok()) {
            // The prefix comes from the invalid_config error with its subject filled in; the table
            // holds just the part that varies.
            EXPECT_EQ(r.error().message(), std::string("invalid chance constraint configuration: ") + c.message);
        }
    }
}

TEST(ChanceConstraint, ConfidenceDefaultsTo95PercentWhenNotPositive) {
    // Negative zero compares equal to zero and so is not above it, and any comparison with NaN is
    // false. All four values thus reach the default by the same test.
    for (const double given : {0.0, -1.0, -0.0, std::nan("")}) {
        SCOPED_TRACE(given);
        EXPECT_EQ(constraint("x > 0", 0.5, given).confidence(), 0.95);
    }
    EXPECT_EQ(constraint("x > 0", 0.5, 0.99).confidence(), 0.99);
    EXPECT_EQ(constraint("x > 0", 0.5, 1.0).confidence(), 1.0);  // refused only by validate
}

TEST(ChanceConstraint, ValidateRefusals) {
    struct Case {
        const char* label;
        double confidence;
        std::uint64_t samples;
        const char* message;
    };
    // The second row breaks both rules at once and pins their order: the sample count is reported
    // first. The levels of 1 and above get past create, which replaces only those that are not
    // positive.
    const Case cases[] = {
        {"no samples", 0.9, 0, "samples must be positive"},
        {"no samples before a bad level", 1.0, 0, "samples must be positive"},
        {"level 1", 1.0, 10, "confidence level 1 must be in (0, 1)"},
        {"level above 1", 2.5, 10, "confidence level 2.5 must be in (0, 1)"},
        {"infinite level", std::numeric_limits<double>::infinity(), 10, "confidence level inf must be in (0, 1)"},
    };
    const StochasticSystem system = uniform_system();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The helper expects construction to succeed, so the refusal checked here comes from
        // validate.
        Result<ChanceReport> r = constraint("x > 0", 0.5, c.confidence).validate(system, c.samples, 42);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(), std::string("invalid chance constraint configuration: ") + c.message);
    }
}

TEST(ChanceConstraint, KnownViolationProbabilityAtAFixedSeed) {
    // P(x < 0.3) = 0.3: with 20000 samples the estimate's standard deviation
    // is about 0.0032, and the lower bound sits below the estimate.
    const StochasticSystem system = uniform_system();
    Result<ChanceReport> r = constraint("x < 0.3", 0.25).validate(system, 20000, 42);
    ASSERT_TRUE(r.ok()) << r.error().message();
    // The tolerance is between four and five standard deviations wide.
    EXPECT_NEAR(r->estimate, 0.3, 0.015);
    EXPECT_LT(r->lower_bound, r->estimate);
    // At level 0.95 the bound lies about 1.96 standard deviations, or 0.0064, under the estimate,
    // well inside the 0.02 allowed. That puts it near 0.294, above the target of 0.25.
    EXPECT_GT(r->lower_bound, r->estimate - 0.02);
    EXPECT_EQ(r->samples, 20000u);
    EXPECT_TRUE(r->holds);
    const std::uint64_t k = sequential_count(system, parse("x < 0.3"), 42, 20000);
    // Exact equality is sound here because both sides divide the same two integers converted to
    // double.
    EXPECT_EQ(r->estimate, static_cast<double>(k) / 20000.0);
    EXPECT_EQ(r->lower_bound, stats::wilson_bounds(k, 20000, 0.95).lower);

    // The same realizations cannot support a target of 0.35.
    Result<ChanceReport> strict = constraint("x < 0.3", 0.35).validate(system, 20000, 42);
    ASSERT_TRUE(strict.ok());
    // A bound near 0.294 falls short of 0.35, although the estimate and the bound are the same as
    // before.
    EXPECT_FALSE(strict->holds);
    // Tightening adds to the target in the verdict only.
    Result<ChanceReport> tightened = constraint("x < 0.3", 0.25, 0.0, 0.1).validate(system, 20000, 42);
    ASSERT_TRUE(tightened.ok());
    EXPECT_EQ(tightened->estimate, r->estimate);
    // The verdict compares 0.25 + 0.1 = 0.35 with the bound, the same threshold as in the strict
    // case.
    EXPECT_FALSE(tightened->holds);
}

TEST(ChanceConstraint, AllSatisfiedAndNoneSatisfied) {
    const StochasticSystem system = constant_system(1.0);
    Result<ChanceReport> all = constraint("x > 0", 0.99).validate(system, 1000, 42);
    ASSERT_TRUE(all.ok());
    EXPECT_EQ(all->estimate, 1.0);
    // A two-sided level of 0.95 leaves 0.025 in each tail, hence the quantile at 0.975, about
    // 1.96. When all n samples are satisfied, the Wilson lower bound reduces to 1 / (1 + z * z /
    // n), here about 0.9962.
    const double z = stats::normal_quantile(0.975);
    EXPECT_NEAR(all->lower_bound, 1.0 / (1.0 + z * z / 1000.0), 1e-15);
    EXPECT_TRUE(all->holds);
    EXPECT_EQ(all->repr(), "ChanceReport(estimate=1, lower_bound=" + display_number(all->lower_bound) + ", holds=true)");

    // None satisfied: the bound is 0, and only a target of 0 holds.
    Result<ChanceReport> none = constraint("x < 0", 0.0).validate(system, 50, 7);
    ASSERT_TRUE(none.ok());
    EXPECT_EQ(none->estimate, 0.0);
    EXPECT_EQ(none->lower_bound, 0.0);
    // The target and tightening are both 0, so the verdict is 0 <= 0 and depends on the comparison
    // being inclusive.
    EXPECT_TRUE(none->holds);
    EXPECT_EQ(none->repr(), "ChanceReport(estimate=0, lower_bound=0, holds=true)");
    Result<ChanceReport> some = constraint("x < 0", 0.01).validate(system, 50, 7);
    ASSERT_TRUE(some.ok());
    EXPECT_FALSE(some->holds);
}

TEST(ValidateChanceSamples, ZeroRobustnessCountsAndNaNDoesNot) {
    struct Case {
        const char* spec;
        double x;
        std::uint64_t expected;
    };
    // All five realizations of a constant system are identical, so a count can only be 0 or 5. The
    // last row is the plain negative case beside the NaN one.
    const Case cases[] = {
        {"x > 0", 0.0, 5},         // robustness exactly 0
        {"x >= 1", 1.0, 5},        // the same at the boundary of >=
        {"sqrt(x) > 0", -1.0, 0},  // NaN robustness
        {"x > 0", -0.5, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.spec);
        EXPECT_EQ(count(constant_system(c.x), parse(c.spec), 42, 5), c.expected);
    }
}

TEST(ValidateChanceSamples, SampleIUsesSeedPlusI) {
    const StochasticSystem system = uniform_system();
    // Seeds 100 to 400 are split below into seed 100 alone and seeds 101 to 400. The sums match if
    // sample i is seeded with the base seed plus i.
    const Formula spec = parse("x < 0.5");
    // Consecutive base seeds share all but one realization.
    EXPECT_EQ(count(system, spec, 100, 301), count(system, spec, 100, 1) + count(system, spec, 101, 300));
    // The seed wraps: sample 1 of the largest seed is seeded with 0.
    EXPECT_EQ(count(system, spec, kMaxSeed, 2), count(system, spec, kMaxSeed, 1) + count(system, spec, 0, 1));
    // The sum above could still match if both sides went wrong in the same way; the sequential
    // loop gives an independent count.
    EXPECT_EQ(count(system, spec, kMaxSeed, 2), sequential_count(system, spec, kMaxSeed, 2));
}

TEST(ValidateChanceSamples, CountIndependentOfTheThreadCount) {
    const StochasticSystem system = uniform_system();
    // Because x keeps its start, this is satisfied just when x < 0.7 at time 0, yet it makes each
    // worker evaluate a temporal formula with its own reused scratch.
    const Formula spec = parse("always[0, 2](x < 0.7)");
    const std::uint64_t n = 5000;
    const std::uint64_t expected = sequential_count(system, spec, 9, n);
    // hardware_concurrency may return 0 when the count is unknown; the floor of 4 keeps this case
    // running with several workers.
    const int many = static_cast<int>(std::max(4u, std::thread::hardware_concurrency()));
    for (const int threads : {1, 2, many}) {
        SCOPED_TRACE(threads);
        // Must be in place before the call, since validate_chance_samples reads the pool width on
        // entry to size its per-thread state.
        const ScopedPoolWidth width(static_cast<unsigned>(threads));
        EXPECT_EQ(count(system, spec, 9, n), expected);
    }
}

TEST(ValidateChanceSamples, TheFirstErrorStopsTheRun) {
    struct Case {
        const char* label;
        StochasticSystem system;
        const char* spec;
        // A null message means that only the error kind is compared.
        const char* message;
    };
    // In each row every realization fails alike, so the expected error is the same whichever index
    // is reported. The rows differ in where the failure arises: evaluating the formula, or
    // simulating the system.
    const Case cases[] = {
        {"missing variable", uniform_system(), "y > 0",
         "no value available for variable `y`; add a signal named `y` to the trace, or include it in the "
         "streaming update"},
        {"P inside", uniform_system(), "P >= 0.5 (x > 0)", nullptr},
        {"system emitting the wrong width", constant_system(1.0, 2), "x > 0",
         "invalid stochastic system configuration: the system emitted 2 values but has 1 variables"},
    };
    const int many = static_cast<int>(std::max(4u, std::thread::hardware_concurrency()));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        for (const int threads : {1, many}) {
            const ScopedPoolWidth width(static_cast<unsigned>(threads));
            Result<std::uint64_t> r = validate_chance_samples(c.system, parse(c.spec), 42, 2000);
            // Has to stop the test on success, as the lines below read the error.
            ASSERT_FALSE(r.ok());
            if (c.message) {
                EXPECT_EQ(r.error().message(), c.message);
            } else {
                EXPECT_EQ(r.error().kind(), ErrorKind::NeedsStatistics);
            }
        }
    }
}

// A failing validation reports the error of its lowest failing realization on
// any number of workers, while other workers meet the failures above it
// first: an overflow to either sign, or a division by zero where the formula
// reads time 1.
TEST(ValidateChanceSamples, TheLowestFailingRealizationIsReportedOnAnyNumberOfWorkers) {
    constexpr double kInf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* label;
        const char* spec;
        std::vector<std::pair<std::uint64_t, double>> marks;  // realization -> x from time 1
        const char* message;
    };
    // The lowest failing index in each row carries a different error from those above it, so
    // reporting a later one changes the message. In the first row index 5 gives inf and index 6
    // gives -inf, and inf is expected. In the last row index 700 does not fail, because without a
    // temporal operator the formula reads x only at time 0; the lowest failure is then 2900.
    const Case cases[] = {
        {"+inf at 5, -inf above", "x < 2", {{5, kInf}, {6, -kInf}, {3000, -kInf}},
         "a trace value was not finite: inf"},
        {"-inf at 1800, +inf above", "x < 2", {{1800, -kInf}, {2500, kInf}, {3999, kInf}},
         "a trace value was not finite: -inf"},
        {"temporal, +inf at 3100, -inf above", "always[0, 2](x < 2)", {{3100, kInf}, {3500, -kInf}, {3999, -kInf}},
         "a trace value was not finite: inf"},
        {"temporal, a zero divisor at 1200, overflows above", "always[0, 2](1 / x > 0)",
         {{1200, 0.0}, {2000, -kInf}, {3000, kInf}}, "division by zero while evaluating `1 / x`"},
        {"temporal, -inf at 1200, zero divisors above", "always[0, 2](1 / x > 0)",
         {{1200, -kInf}, {1201, 0.0}, {2500, 0.0}}, "a trace value was not finite: -inf"},
        {"a zero divisor at time 1 the formula does not read, +inf above", "1 / x > 0",
         {{700, 0.0}, {2900, kInf}, {3500, -kInf}}, "a trace value was not finite: inf"},
    };
    // The count must exceed the largest mark, 3999, for every marked realization to be run.
    const std::uint64_t seed = 42, n = 4000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Uses the same seed as the validation below, since marks are recognized by the first draw
        // from seed + i.
        const StochasticSystem system = marked_system(seed, c.marks);
        const Formula spec = parse(c.spec);
        // 0: the pool as the library finds it, one worker per available CPU.
        for (const int threads : {1, 2, 0}) {
            SCOPED_TRACE(threads);
            // Thread timing varies from run to run, so an error that depends on which worker fails
            // first could slip through a single pass.
            for (int run = 0; run < 10; ++run) {
                // Left empty for 0, so the pool keeps its own width. Otherwise the override ends
                // with each run, before the next one sets it again.
                std::optional<ScopedPoolWidth> width;
                if (threads != 0) width.emplace(static_cast<unsigned>(threads));
                Result<std::uint64_t> r = validate_chance_samples(system, spec, seed, n);
                ASSERT_FALSE(r.ok());
                EXPECT_EQ(r.error().message(), c.message);
            }
        }
    }
}

}  // namespace
}  // namespace korvel::synthesis
