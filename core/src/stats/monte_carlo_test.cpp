/*
 * Exercises the sampling estimate from the bottom up: the per-sample robustness values and counts,
 * then the verdict and its interval, then the distribution summary and the printed forms. The
 * recurring technique is an independent recomputation: a test lifts the trace itself with seed +
 * index, scores it with the discrete semantics, and demands the same bits, count or error message
 * from the pooled code. Small helpers build the trace, the noise registry and the settings, and
 * another pins the pool to a given width while one callable runs. Many expectations rest on fixed
 * seeds, so a change in how noise is drawn can invalidate the numbers written here.
 */
#include "stats/monte_carlo.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "semantics/discrete.h"
#include "stats/lifting.h"
#include "test_helpers.h"
#include "worker_pool.h"

namespace korvel::stats {
namespace {

using formula::Formula;
using signal::Trace;
using test_helpers::kNaN;
using test_helpers::make_trace;
using test_helpers::same_bits;
using test_helpers::error_text;
using test_helpers::ok;
using test_helpers::parse;

// x over 200 samples at times 0, 0.1, ...: 1 + sin, positive throughout.
Trace wavy_trace(std::size_t n = 200) {
    std::vector<double> times(n), x(n), y(n);
    for (std::size_t i = 0; i < n; ++i) {
        times[i] = 0.1 * static_cast<double>(i);
        // The first value is exactly 1 + sin(0) = 1, and the noiseless threshold cases further
        // down depend on it.
        x[i] = 1.0 + std::sin(0.3 * static_cast<double>(i));
        y[i] = 2.0;
    }
    return make_trace(times, {{"x", x}, {"y", y}});
}

// Puts zero-mean noise on one signal only; signals without a registered model keep their recorded
// values, which lets a test control where randomness enters.
LiftingRegistry gaussian_on(const char* name, double std_dev) {
    LiftingRegistry reg;
    reg.register_model(name, ok(NoiseModel::gaussian(0.0, std_dev)));
    return reg;
}

// The confidence is left at its default of 0.95; tests that need another level assign it on the
// returned value.
SmcConfig config(std::uint64_t samples, std::uint64_t seed = 42,
                 IntervalMethod method = IntervalMethod::Wilson) {
    SmcConfig c;
    c.samples = samples;
    c.seed = seed;
    c.method = method;
    return c;
}

// Runs f while the pool is held at the given width. The result is returned by value and is
// complete before the guard is destroyed, so callers may keep it after the width has been
// released.
template <class F>
auto with_threads(int threads, F&& f) {
    // The guard needs a name: an unnamed temporary would be destroyed at the end of this
    // statement, before f starts.
    const ScopedPoolWidth width(static_cast<unsigned>(threads));
    return f();
}

// ---------------------------------------------------------------------------
// Samples: seeds, order and independence of the pool.

TEST(CpuSamples, EachSampleIsTheTraceLiftedFromSeedPlusIndex) {
    // Two noisy signals with different interactions and two temporal operators make the values
    // depend on many draws, so a generator that is shared or seeded differently would show up as a
    // mismatch.
    const Trace trace = wavy_trace();
    LiftingRegistry reg = gaussian_on("x", 0.8);
    reg.register_model("y", ok(NoiseModel::uniform(-1, 1)), NoiseInteraction::Multiplicative);
    const Formula inner = parse("always[0, 10](x > 0) and eventually[0, 2](y < 1.5 * x)");
    const std::uint64_t seed = 7;
    Result<std::vector<double>> values = cpu_robustness_samples(inner, trace, reg, config(300, seed));
    ASSERT_TRUE(values.ok()) << error_text(values);
    ASSERT_EQ(values->size(), 300u);
    for (std::size_t i = 0; i < values->size(); ++i) {
        // Sample i must use seed 7 + i, so sample 299 is the trace lifted with seed 306, whichever
        // worker computed it.
        Result<Trace> lifted = lift_trace(reg, trace, seed + i);
        ASSERT_TRUE(lifted.ok());
        Result<double> r = semantics::robustness_at_start(inner, *lifted);
        ASSERT_TRUE(r.ok());
        // Bits are compared instead of using a tolerance, because any difference means that the
        // sample was not computed from the same draws by the same steps.
        ASSERT_TRUE(same_bits((*values)[i], *r)) << "sample " << i;
    }
}

TEST(CpuSamples, BitIdenticalWhateverTheNumberOfWorkers) {
    const Trace trace = wavy_trace();
    const LiftingRegistry reg = gaussian_on("x", 1.0);
    const Formula inner = parse("always[0, 1](x > -0.5)");  // holds in about half the samples
    const SmcConfig c = config(5000, 99);
    // Both lambdas repeat the whole computation on each call with the same arguments, so the pool
    // width is the only thing that changes between calls.
    auto values = [&] { return cpu_robustness_samples(inner, trace, reg, c); };
    auto count = [&] { return cpu_count_satisfying(inner, trace, reg, c); };

    const Result<std::vector<double>> one = with_threads(1, values);
    const Result<std::uint64_t> one_count = with_threads(1, count);
    ASSERT_TRUE(one.ok() && one_count.ok());
    std::uint64_t satisfied = 0;
    // The comparison is false for NaN, which matches the counting rule that a NaN robustness does
    // not satisfy.
    for (double v : *one) satisfied += v >= 0.0 ? 1 : 0;
    EXPECT_EQ(*one_count, satisfied);
    // Both outcomes must occur. With a count of 0 or 5000, the agreement checks would also pass
    // for a counter that ignored the values.
    EXPECT_GT(satisfied, 0u);
    EXPECT_LT(satisfied, c.samples);

    // 3 does not divide 5000, so this width also covers a range that cannot be shared out equally.
    for (int threads : {2, 3, 8}) {
        SCOPED_TRACE(threads);
        const Result<std::vector<double>> many = with_threads(threads, values);
        ASSERT_TRUE(many.ok());
        ASSERT_EQ(many->size(), one->size());
        // Comparing position by position catches values that are right but stored at the wrong
        // index, which a matching count alone would not reveal.
        for (std::size_t i = 0; i < one->size(); ++i) ASSERT_TRUE(same_bits((*many)[i], (*one)[i])) << i;
        EXPECT_EQ(*with_threads(threads, count), *one_count);
    }
}

TEST(CpuSamples, SeedsWrapAroundTheTopOfTheRange) {
    const Trace trace = wavy_trace(20);
    const LiftingRegistry reg = gaussian_on("x", 1.0);
    const Formula inner = parse("x > 1");
    // Sample 0 uses seed 2^64 - 1, and sample 1 adds one and wraps to 0. It must therefore equal
    // sample 0 of a run seeded with 0, which the next call computes.
    Result<std::vector<double>> top = cpu_robustness_samples(inner, trace, reg, config(2, UINT64_MAX));
    Result<std::vector<double>> zero = cpu_robustness_samples(inner, trace, reg, config(1, 0));
    ASSERT_TRUE(top.ok() && zero.ok());
    EXPECT_TRUE(same_bits((*top)[1], (*zero)[0]));
}

// ---------------------------------------------------------------------------
// Failures: the lowest failing sample's error ends the call, and no partial
// result escapes.

// y / (y - 2) divides by zero wherever the Poisson draw added to y is 0,
// which happens in roughly a third of the samples.
TEST(CpuSamples, ASampleThatFailsEndsTheRunWithItsError) {
    // With y = 2, the divisor y - 2 is the Poisson draw itself, so a draw of 0 fails while a draw
    // of 3 gives 5 / 3.
    const Trace trace = make_trace({0, 1}, {{"y", {2, 2}}});
    LiftingRegistry reg;
    reg.register_model("y", ok(NoiseModel::poisson(1.0)));
    const Formula inner = parse("y / (y - 2) > 0");

    // Takes the generator's seed, not a sample index, so callers must add the index to the run's
    // seed themselves.
    auto fails = [&](std::uint64_t sample_seed) {
        Result<Trace> lifted = lift_trace(reg, trace, sample_seed);
        // Lifting has to succeed here, so that a true result can only come from evaluating the
        // formula.
        EXPECT_TRUE(lifted.ok());
        return !semantics::robustness_at_start(inner, *lifted).ok();
    };
    // A seed whose first sample succeeds, and the lowest failing sample after it.
    std::uint64_t seed = 5;
    while (fails(seed)) ++seed;
    // This is an index relative to the final seed, and it starts at 1 because sample 0 is known to
    // succeed. A run of first_failure samples covers indices 0 to first_failure - 1 and so stops
    // just short of the failure.
    std::uint64_t first_failure = 1;
    while (!fails(seed + first_failure)) ++first_failure;

    for (int threads : {1, 8}) {
        SCOPED_TRACE(threads);
        Result<std::uint64_t> count =
            with_threads(threads, [&] { return cpu_count_satisfying(inner, trace, reg, config(4000, seed)); });
        ASSERT_FALSE(count.ok());
        EXPECT_EQ(count.error().kind(), ErrorKind::DivisionByZero);
        Result<std::vector<double>> values =
            with_threads(threads, [&] { return cpu_robustness_samples(inner, trace, reg, config(4000, seed)); });
        ASSERT_FALSE(values.ok());
        EXPECT_EQ(values.error().kind(), ErrorKind::DivisionByZero);
    }
    // Samples before the first failure succeed on their own.
    EXPECT_TRUE(cpu_count_satisfying(inner, trace, reg, config(first_failure, seed)).ok());
}

// The lowest failing sample of a run and its error, found by scoring the
// samples one after another as a single worker would: what every number of
// workers and every split of the range must report. {samples, ""} when none
// fails.
std::pair<std::uint64_t, std::string> first_failure(const Formula& inner, const Trace& trace,
                                                    const LiftingRegistry& reg, const SmcConfig& c) {
    // Going upwards and returning at the first error is what makes the result the lowest failing
    // index.
    for (std::uint64_t i = 0; i < c.samples; ++i) {
        Result<Trace> lifted = lift_trace(reg, trace, c.seed + i);
        // Overflowed draws are reported here, by lifting, before the formula is evaluated;
        // division by zero appears only in the scoring step below.
        if (!lifted.ok()) return {i, lifted.error().message()};
        Result<double> r = semantics::robustness_at_start(inner, *lifted);
        if (!r.ok()) return {i, r.error().message()};
    }
    // The sample count is one past the last index, so it cannot be confused with a real failing
    // sample.
    return {c.samples, ""};
}

// A failing run reports the error of its lowest failing sample on any number
// of workers, while other workers meet the failures above it first. Cauchy
// noise of scale 1e305 on x = 0 overflows a draw to +inf or -inf about once
// in 2800 draws (1e304: once in 28000); Poisson(3) noise on y = z = -10 makes
// 1 / y or 1 / z divide by zero about once in 1200 draws.
TEST(CpuSamples, AFailingRunReportsTheLowestFailingSampleOnAnyNumberOfWorkers) {
    struct Case {
        const char* label;
        const char* formula;
        std::size_t points;  // at times 0, 1, ...
        double scale;        // of the Cauchy noise on x; 0 for the Poisson noise on y and z
        std::uint64_t seed;
        // Must stay below kSamples, otherwise the run would end without reaching the failure.
        std::uint64_t first;  // the lowest failing sample, out of kSamples
        const char* message;
    };
    constexpr std::uint64_t kSamples = 40000;
    // In each row the samples above the first failure also fail, but with a different message. If
    // a worker's later error won, for example +inf from beyond sample 9238 in the second row, the
    // text would differ from the expected -inf.
    const Case cases[] = {
        {"+inf at sample 5, -inf above", "x > 0", 1, 1e305, 79111, 5, "a trace value was not finite: inf"},
        {"-inf at sample 9238, +inf above", "x > 0", 1, 1e305, 21242, 9238, "a trace value was not finite: -inf"},
        {"+inf at sample 29994, -inf above", "x > 0", 1, 1e304, 617289, 29994, "a trace value was not finite: inf"},
        {"-inf at sample 28899, +inf above", "x > 0", 1, 1e304, 146344, 28899, "a trace value was not finite: -inf"},
        {"temporal, -inf at sample 2775, +inf above", "always[0, 4](x > -1)", 5, 1e305, 4498, 2775,
         "a trace value was not finite: -inf"},
        {"temporal, +inf at sample 15507, -inf above", "always[0, 4](x > -1)", 5, 1e304, 1240429, 15507,
         "a trace value was not finite: inf"},
        {"1 / y at sample 4227, 1 / z above", "1 / y < 1 and 1 / z < 1", 1, 0, 53015, 4227,
         "division by zero while evaluating `1 / y`"},
        {"temporal, 1 / z at sample 973, 1 / y above", "always[0, 2](1 / y < 1 and 1 / z < 1)", 3, 0, 11301, 973,
         "division by zero while evaluating `1 / z`"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Zeros make x equal to its noise, while -10 becomes a zero divisor exactly when the
        // Poisson draw is 10.
        std::vector<double> times(c.points), zeros(c.points, 0.0), tens(c.points, -10.0);
        // Whole-number times make always[0, 4] cover all five points and always[0, 2] all three,
        // so a failing draw at any of them can decide the sample.
        for (std::size_t k = 0; k < c.points; ++k) times[k] = static_cast<double>(k);
        const Trace trace = make_trace(times, {{"x", zeros}, {"y", tens}, {"z", tens}});
        LiftingRegistry reg;
        // Only one family of noise is registered per case, so the Cauchy rows can fail only on a
        // non-finite x and the Poisson rows only on a division.
        if (c.scale > 0) {
            reg.register_model("x", ok(NoiseModel::cauchy(0.0, c.scale)));
        } else {
            reg.register_model("y", ok(NoiseModel::poisson(3.0)));
            reg.register_model("z", ok(NoiseModel::poisson(3.0)));
        }
        const Formula inner = parse(c.formula);
        const SmcConfig conf = config(kSamples, c.seed);
        // Confirms that the seed still yields the index and message in the table before the pool
        // is tested. If the noise generation changes, this assertion fails first and the rows need
        // newly searched seeds.
        ASSERT_EQ(first_failure(inner, trace, reg, conf), std::make_pair(c.first, std::string(c.message)));

        auto count = [&] { return cpu_count_satisfying(inner, trace, reg, conf); };
        auto values = [&] { return cpu_robustness_samples(inner, trace, reg, conf); };
        // 0: the pool as the library finds it, one worker per available CPU.
        for (int workers : {1, 2, 0}) {
            SCOPED_TRACE(workers);
            // Thread timing differs from run to run, so one correct answer could be luck;
            // repeating gives a wrong choice of error more chances to appear.
            for (int run = 0; run < 10; ++run) {
                EXPECT_EQ(error_text(workers ? with_threads(workers, count) : count()), c.message);
                EXPECT_EQ(error_text(workers ? with_threads(workers, values) : values()), c.message);
            }
        }
    }
}

TEST(CpuSamples, AFailureAtTheFirstSampleEndsAnEndlessRun) {
    // Every sample fails, so sample 0 fails and every sample above it is
    // skipped; if a failure did not stop the samples above it, this run of
    // 2^50 samples would not end.
    const Trace trace = wavy_trace(10);
    const LiftingRegistry reg = gaussian_on("x", 1.0);
    // The trace has only x and y, so looking up z fails whatever noise is drawn.
    const Formula inner = parse("z > 0");
    // The 64-bit literal is required, since shifting a plain int by 50 is undefined. Only the
    // counting call is used, because keeping 2^50 doubles would take 2^53 bytes.
    const SmcConfig c = config(std::uint64_t{1} << 50);
    Result<std::uint64_t> count = cpu_count_satisfying(inner, trace, reg, c);
    ASSERT_FALSE(count.ok());
    EXPECT_EQ(count.error().kind(), ErrorKind::UnknownVariable);
}

TEST(CpuSamples, StorageThatCannotBeHadIsRefusedBeforeAnyWork) {
    const Trace trace = wavy_trace(10);
    const Formula f = parse("P >= 0.5 (x > 0)");
    // The expected type matters: std::vector reports an excessive length with std::length_error,
    // which is not a std::bad_alloc and would fail this check.
    EXPECT_THROW((void)check_distribution(f, trace, LiftingRegistry{}, config(UINT64_MAX)), std::bad_alloc);
    // 2^61 values of 8 bytes make 2^64 bytes, which wraps to 0 in 64-bit arithmetic, so a plain
    // multiplication would ask for no storage at all.
    EXPECT_THROW((void)check_distribution(f, trace, LiftingRegistry{}, config(std::uint64_t{1} << 61)),
                 std::bad_alloc);
}

// ---------------------------------------------------------------------------
// The estimate.

struct CheckCase {
    const char* name;
    const char* formula;
    std::uint64_t samples;
    double confidence;
    // Selects a trace that has the signal x but no samples, so the failure is about missing
    // samples and not about an unknown variable.
    bool empty_trace;
};

TEST(MonteCarloCheck, ChecksInOrderWithTheirMessages) {
    const char* smc = "invalid statistical model checking configuration: ";
    const std::string samples_msg =
        std::string(smc) + "samples must be at least 1; a verdict from zero draws has no evidence behind it";
    // Takes the value as text because the message uses the display form, such as NaN or -0.25.
    auto confidence_msg = [&](const char* v) {
        return std::string(smc) + "confidence " + v +
               " must lie between 0 and 1, exclusive; for a 95% interval use 0.95";
    };
    const std::string not_p = "statistical checking needs a formula wrapped in the probabilistic operator `P`";
    const std::string empty = "cannot evaluate robustness over an empty trace; add at least one timed sample first";
    // The first three rows contain several faults at once, and the expected message shows which
    // check wins. In the first, the formula lacks P, samples is 0, confidence is NaN and the trace
    // is empty, yet only the missing P is reported. An empty expected text means that the error
    // kind is checked instead.
    const std::vector<std::pair<CheckCase, std::string>> cases = {
        {{"not P before everything", "x > 0", 0, kNaN, true}, not_p},
        {{"samples before confidence", "P >= 0.5 (x > 0)", 0, 2.0, true}, samples_msg},
        {{"confidence 1", "P >= 0.5 (x > 0)", 10, 1.0, true}, confidence_msg("1")},
        {{"confidence 0", "P >= 0.5 (x > 0)", 10, 0.0, false}, confidence_msg("0")},
        {{"confidence negative", "P >= 0.5 (x > 0)", 10, -0.25, false}, confidence_msg("-0.25")},
        {{"confidence NaN", "P >= 0.5 (x > 0)", 10, kNaN, false}, confidence_msg("NaN")},
        {{"confidence inf", "P >= 0.5 (x > 0)", 10, test_helpers::kInf, false}, confidence_msg("inf")},
        {{"empty trace", "P >= 0.5 (x > 0)", 10, 0.95, true}, empty},
        {{"missing variable", "P >= 0.5 (z > 0)", 10, 0.95, false},
         "no value available for variable `z`; add a signal named `z` to the trace, or include it in the "
         "streaming update"},
        {{"P inside", "P >= 0.5 (P >= 0.5 (x > 0))", 10, 0.95, false}, ""},
    };
    const Trace full = wavy_trace(10);
    const Trace empty_trace = make_trace({}, {{"x", {}}});
    for (const auto& [c, expected] : cases) {
        SCOPED_TRACE(c.name);
        SmcConfig cfg = config(c.samples);
        cfg.confidence = c.confidence;
        const Formula f = parse(c.formula);
        const Trace& t = c.empty_trace ? empty_trace : full;
        // All three entry points get identical arguments, because they must reject a bad call with
        // the same message.
        Result<SmcResult> r = monte_carlo_check(f, t, LiftingRegistry{}, cfg);
        Result<SmcResult> conservative = check_conservative(f, t, LiftingRegistry{}, cfg);
        Result<SmcDistribution> d = check_distribution(f, t, LiftingRegistry{}, cfg);
        ASSERT_FALSE(r.ok());
        if (expected.empty()) {
            EXPECT_EQ(r.error().kind(), ErrorKind::NeedsStatistics);
        } else {
            EXPECT_EQ(r.error().message(), expected);
        }
        // This also holds the nested P row to one shared message, although its wording is not
        // spelled out in the table.
        EXPECT_EQ(error_text(conservative), r.error().message());
        EXPECT_EQ(error_text(d), r.error().message());
    }
}

TEST(MonteCarloCheck, WithoutNoiseEverySampleIsTheTrace) {
    const Trace trace = wavy_trace(50);
    // x is 1 at time 0, so x > 0.5 holds on every sample and x > 1.5 on none.
    struct Case {
        const char* formula;
        double probability;
        bool holds;
    };
    // Thresholds equal to the estimate separate the strict comparisons from the others: at
    // probability 1, P >= 1 holds and P > 1 does not. In the last row x - 1 is exactly 0 at time
    // 0, which still counts as satisfied.
    const Case cases[] = {
        {"P >= 1 (x > 0.5)", 1.0, true},   {"P > 1 (x > 0.5)", 1.0, false},
        {"P <= 1 (x > 0.5)", 1.0, true},   {"P < 1 (x > 0.5)", 1.0, false},
        {"P >= 0 (x > 1.5)", 0.0, true},   {"P > 0 (x > 1.5)", 0.0, false},
        {"P <= 0 (x > 1.5)", 0.0, true},   {"P < 0.01 (x > 1.5)", 0.0, true},
        {"P >= 0.5 (x >= 1)", 1.0, true},  // a robustness of exactly 0 satisfies
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.formula);
        Result<SmcResult> r = monte_carlo_check(parse(c.formula), trace, LiftingRegistry{}, config(37));
        ASSERT_TRUE(r.ok()) << error_text(r);
        // Exact equality is fine here, as 37 / 37 and 0 / 37 have no rounding error.
        EXPECT_EQ(r->probability, c.probability);
        EXPECT_EQ(r->satisfactions, c.probability == 1.0 ? 37u : 0u);
        EXPECT_EQ(r->samples, 37u);
        EXPECT_EQ(r->holds, c.holds);
        const ConfidenceInterval expected = wilson_bounds(r->satisfactions, 37, 0.95);
        EXPECT_EQ(r->interval.lower, expected.lower);
        EXPECT_EQ(r->interval.upper, expected.upper);
        EXPECT_EQ(r->interval.level, 0.95);
    }
}

TEST(MonteCarloCheck, ConservativeAndDistributionAgreeWithTheEstimate) {
    const Trace trace = wavy_trace();
    const LiftingRegistry reg = gaussian_on("x", 1.0);
    const Formula f = parse("P >= 0.3 (always[0, 3](x > 0.2))");
    for (IntervalMethod m : {IntervalMethod::Wilson, IntervalMethod::ClopperPearson, IntervalMethod::Jeffreys,
                             IntervalMethod::AgrestiCoull}) {
        SCOPED_TRACE(static_cast<int>(m));
        SmcConfig c = config(3000, 3, m);
        // A level other than the default exposes code that ignores the configured confidence and
        // falls back to 0.95.
        c.confidence = 0.9;
        Result<SmcResult> plain = monte_carlo_check(f, trace, reg, c);
        Result<SmcResult> conservative = check_conservative(f, trace, reg, c);
        Result<SmcDistribution> d = check_distribution(f, trace, reg, c);
        ASSERT_TRUE(plain.ok() && conservative.ok() && d.ok());
        const ConfidenceInterval by_method = binomial_interval(m, plain->satisfactions, 3000, 0.9);
        EXPECT_EQ(plain->interval.lower, by_method.lower);
        EXPECT_EQ(plain->interval.upper, by_method.upper);
        // The conservative interval must be this one for each m in the loop; only when m is
        // ClopperPearson does it coincide with the plain interval.
        const ConfidenceInterval cp = clopper_pearson_bounds(plain->satisfactions, 3000, 0.9);
        EXPECT_EQ(conservative->interval.lower, cp.lower);
        EXPECT_EQ(conservative->interval.upper, cp.upper);
        EXPECT_EQ(conservative->interval.level, 0.9);
        // The interval is left out of the shared comparison because the conservative call is meant
        // to differ there.
        for (const SmcResult* r : {&*conservative, &d->result}) {
            EXPECT_EQ(r->probability, plain->probability);
            EXPECT_EQ(r->satisfactions, plain->satisfactions);
            EXPECT_EQ(r->samples, plain->samples);
            EXPECT_EQ(r->holds, plain->holds);
        }
        // Unlike the conservative call, the distribution call keeps the interval of the configured
        // method.
        EXPECT_EQ(d->result.interval.lower, plain->interval.lower);
        EXPECT_EQ(d->result.interval.upper, plain->interval.upper);
        EXPECT_EQ(d->distribution.count, 3000u);
    }
}

// x ~ N(0, 1) at the first sample, so x > 0.5 holds with probability
// 1 - Phi(0.5). Disjoint seed ranges give independent estimates; at a fixed
// seed the share of intervals that cover the truth is fixed too, and close
// to the level for every method.
TEST(MonteCarloCheck, IntervalsCoverAKnownProbability) {
    // Phi(z) = 1 - erfc(z / sqrt(2)) / 2, so this is 1 - Phi(0.5), about 0.3085.
    const double truth = 0.5 * std::erfc(0.5 / std::sqrt(2.0));
    const Trace trace = make_trace({0}, {{"x", {0}}});
    const LiftingRegistry reg = gaussian_on("x", 1.0);
    const Formula f = parse("P >= 0.3 (x > 0.5)");
    constexpr int kRepeats = 400;
    constexpr std::uint64_t kSamples = 200;
    for (IntervalMethod m : {IntervalMethod::Wilson, IntervalMethod::ClopperPearson, IntervalMethod::Jeffreys,
                             IntervalMethod::AgrestiCoull}) {
        SCOPED_TRACE(static_cast<int>(m));
        int covered = 0;
        double mean = 0.0;
        for (int k = 0; k < kRepeats; ++k) {
            // Run k uses seeds 1000 + 200k to 1199 + 200k, so run 0 ends at 1199 and run 1 starts
            // at 1200. A smaller stride would reuse samples between runs and make them dependent.
            Result<SmcResult> r = monte_carlo_check(f, trace, reg, config(kSamples, 1000 + k * kSamples, m));
            ASSERT_TRUE(r.ok());
            covered += (r->interval.lower <= truth && truth <= r->interval.upper) ? 1 : 0;
            mean += r->probability / kRepeats;
        }
        // The bounds are 368 and 396 of 400 around the nominal 380. The upper one matters as well,
        // since intervals that are far too wide would cover the truth nearly every time.
        EXPECT_GE(covered, kRepeats * 92 / 100);
        EXPECT_LE(covered, kRepeats * 99 / 100);
        // The mean pools 80000 draws and has a standard error of about 0.0016, so the tolerance is
        // roughly six standard errors.
        EXPECT_NEAR(mean, truth, 0.01);
    }
}

// ---------------------------------------------------------------------------
// The robustness distribution.

TEST(RobustnessDistribution, SummaryInSampleOrderSkippingNaNInTheExtrema) {
    struct Case {
        std::vector<double> values;
        double mean, variance, min, max;
    };
    const double inf = test_helpers::kInf;
    // For 1, 2, 3, 4 the squared deviations sum to 5, and 5 / 4 = 1.25 shows division by the
    // count, not by count - 1. With -inf the mean is -inf, and subtracting it from itself makes
    // the variance NaN. No values at all must give zeros, not 0 / 0.
    const Case cases[] = {
        {{}, 0, 0, 0, 0},
        {{2.0}, 2.0, 0.0, 2.0, 2.0},
        {{1.0, 2.0, 3.0, 4.0}, 2.5, 1.25, 1.0, 4.0},
        {{1.0, kNaN, -3.0}, kNaN, kNaN, -3.0, 1.0},
        {{kNaN, kNaN}, kNaN, kNaN, inf, -inf},
        {{-inf, 1.0}, -inf, kNaN, -inf, 1.0},
    };
    for (const Case& c : cases) {
        const RobustnessDistribution d = summarize_robustness(c.values);
        EXPECT_EQ(d.count, c.values.size());
        // Several expected values are NaN, which == would reject even when the result is right.
        EXPECT_TRUE(same_bits(d.mean, c.mean)) << d.mean;
        EXPECT_TRUE(same_bits(d.variance, c.variance)) << d.variance;
        EXPECT_TRUE(same_bits(d.min, c.min)) << d.min;
        EXPECT_TRUE(same_bits(d.max, c.max)) << d.max;
    }
    // Added in sample order: 1e16 + 1 + 1 loses both ones, then / 3.
    const RobustnessDistribution d = summarize_robustness(std::vector<double>{1e16, 1.0, 1.0});
    // Doubles near 1e16 are 2 apart, so each added 1 is rounded away. Summing the ones first, or
    // compensating for rounding, would give 1e16 + 2 and a different mean.
    EXPECT_EQ(d.mean, ((1e16 + 1.0) + 1.0) / 3.0);
}

TEST(RobustnessDistribution, NaNRobustnessIsNoSatisfactionAndNoError) {
    // sqrt of a negative draw is NaN: such samples neither satisfy nor fail.
    const Trace trace = make_trace({0}, {{"x", {0}}});
    const LiftingRegistry reg = gaussian_on("x", 1.0);
    Result<SmcDistribution> d = check_distribution(parse("P >= 0.4 (sqrt(x) >= 0)"), trace, reg, config(1000));
    ASSERT_TRUE(d.ok()) << error_text(d);
    // About half of the 1000 draws are negative, so the count should be near 500. The limits lie
    // over six standard deviations away, and counting NaN as satisfied would give 1000.
    EXPECT_GT(d->result.satisfactions, 400u);
    EXPECT_LT(d->result.satisfactions, 600u);
    // A single NaN value is enough to make the sums NaN, and the square root passes it on to the
    // standard deviation.
    EXPECT_TRUE(std::isnan(d->distribution.mean));
    EXPECT_TRUE(std::isnan(d->distribution.variance));
    EXPECT_TRUE(std::isnan(d->distribution.std_dev()));
    // The extrema skip NaN and so describe only the non-negative draws; a maximum above 1 needs
    // one draw above 1.
    EXPECT_GE(d->distribution.min, 0.0);
    EXPECT_GT(d->distribution.max, 1.0);
}

TEST(Reprs, NumbersByTheDisplayForm) {
    SmcResult r;
    r.probability = 0.5;
    r.holds = true;
    EXPECT_EQ(r.repr(), "SmcResult(probability=0.5, holds=true)");
    // Whole numbers are printed without a decimal part, so 1.0 appears as 1.
    r.probability = 1.0;
    r.holds = false;
    EXPECT_EQ(r.repr(), "SmcResult(probability=1, holds=false)");
    RobustnessDistribution d;
    d.count = 4;
    d.mean = -0.25;
    // The standard deviation is derived from the variance when printing, so 4 must appear as 2.
    d.variance = 4.0;
    EXPECT_EQ(d.repr(), "RobustnessDistribution(count=4, mean=-0.25, std_dev=2)");
    d.mean = kNaN;
    d.variance = kNaN;
    EXPECT_EQ(d.repr(), "RobustnessDistribution(count=4, mean=NaN, std_dev=NaN)");
    EXPECT_EQ(SmcConfig{}.repr(), "SmcConfig(samples=10000, confidence=0.95, seed=42)");
}

}  // namespace
}  // namespace korvel::stats
