/*
 * Checks the two sequential tests against decisions that can be worked out by arithmetic. On the
 * steady trace the draws of a formula all succeed or all fail, so the stopping draw follows from
 * the settings alone; one noisy trace is instead compared with a replay over the sampling
 * estimate's robustness values. SPRT cases go through a helper that validates the settings before
 * running, while the Bayesian entry point is called directly because it checks its own. Other
 * cases fix which error is reported when several apply, and the text of the results.
 */
#include "stats/sequential.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "stats/monte_carlo.h"
#include "test_helpers.h"

namespace korvel::stats {
namespace {

using formula::Formula;
using signal::Trace;
using test_helpers::kInf;
using test_helpers::kNaN;
using test_helpers::make_trace;
using test_helpers::error_text;
using test_helpers::parse;

// Arguments follow the field order of SprtConfig, which is filled by position: reordering that
// struct's fields would silently swap rates and error probabilities here. Values go in unchecked,
// so invalid settings can be built on purpose.
SprtConfig sprt(double p0, double p1, double alpha = 0.05, double beta = 0.05,
                std::uint64_t max_samples = 100000, std::uint64_t seed = 42) {
    return SprtConfig{p0, p1, alpha, beta, max_samples, seed};
}

// x is 1 at every sample: x > 0 holds on every draw and x > 2 on none.
const Trace& steady_trace() {
    // Being static, the trace outlives each test, so case tables may keep a pointer to it.
    static const Trace t = make_trace({0, 1, 2}, {{"x", {1, 1, 1}}});
    return t;
}

// Runs the two steps in the order sprt_check needs: it takes only settings that
// validate_sprt_config returned. A settings error therefore comes back before the formula or the
// trace is looked at.
Result<SprtResult> run_sprt(const Formula& f, const Trace& t, const LiftingRegistry& reg, const SprtConfig& c) {
    Result<SprtConfig> s = validate_sprt_config(c);
    if (!s.ok()) return std::move(s).error();
    return sprt_check(f, t, reg, *s);
}

// Rows with several faults fix the order of the checks, since only the first failure is reported.
// With p0 = 1 and p1 = 0 both rates are out of range and also in the wrong order, yet the message
// names p0.
TEST(SprtConfig, ChecksInOrderWithTheirMessages) {
    const double tiny = std::numeric_limits<double>::denorm_min();
    struct Case {
        SprtConfig config;
        const char* message;  // after "invalid SPRT configuration: "; nullptr: accepted
    };
    // The two nextafter rows sit on either side of a rounding edge. For alpha 0.5 and beta 0.5 -
    // 2^-54, 1 - beta is a tie that rounds to 0.5, equal to alpha. For alpha 0.25 and beta 0.75 -
    // 2^-53, 1 - beta is 0.25 + 2^-53, which a double holds exactly and which stays above alpha,
    // so the row is accepted.
    const Case cases[] = {
        {sprt(0.5, 0.5), "p0 (0.5) must be below p1 (0.5)"},
        {sprt(0.9, 0.5), "p0 (0.9) must be below p1 (0.5)"},
        {sprt(0, 0.5), "p0 must be in (0, 1), got 0"},
        {sprt(1, 0), "p0 must be in (0, 1), got 1"},
        {sprt(kNaN, 0.5), "p0 must be in (0, 1), got NaN"},
        {sprt(0.5, kInf), "p1 must be in (0, 1), got inf"},
        {sprt(0.5, -0.5, 7, 7, 0), "p1 must be in (0, 1), got -0.5"},
        {sprt(0.5, 0.9, 1), "alpha must be in (0, 1), got 1"},
        {sprt(0.5, 0.9, -0.0, 2), "alpha must be in (0, 1), got -0"},
        {sprt(0.5, 0.9, 0.05, 1.5, 0), "beta must be in (0, 1), got 1.5"},
        {sprt(0.5, 0.9, 0.9, 0.9, 0), "alpha (0.9) and beta (0.9) must add up to less than 1"},
        {sprt(0.5, 0.9, 0.5, 0.5), "alpha (0.5) and beta (0.5) must add up to less than 1"},
        {sprt(0.5, 0.9, 0.05, 0.05, 0), "max_samples must be positive"},
        // Below 1 by one rounding step, yet 1 - beta rounds to alpha: refused.
        {sprt(0.5, 0.9, 0.5, std::nextafter(0.5, 0.0), 1),
         "alpha (0.5) and beta (0.49999999999999994) must add up to less than 1"},
        {sprt(0.5, 0.9, 0.25, std::nextafter(0.75, 0.0), 1), nullptr},
        {sprt(tiny, 0.5, tiny, tiny, 1), nullptr},
    };
    for (const Case& c : cases) {
        Result<SprtConfig> s = validate_sprt_config(c.config);
        // Accepted settings must come back with their values unchanged, including a rate as small
        // as the least positive double.
        if (c.message == nullptr) {
            ASSERT_TRUE(s.ok()) << error_text(s);
            EXPECT_EQ(s->p0, c.config.p0);
            EXPECT_EQ(s->max_samples, c.config.max_samples);
            EXPECT_EQ(s->seed, c.config.seed);
            continue;
        }
        EXPECT_EQ(error_text(s), std::string("invalid SPRT configuration: ") + c.message);
    }
}

// Five successes reach 5 * 0.5878 = 2.939, just short of ln 19 = 2.944, so a sixth is needed. One
// failure gives -1.609 and two give -3.219, past the lower bound.
TEST(Sprt, DecidesAsSoonAsTheRatioCrossesABound) {
    // p0 0.5, p1 0.9: a success adds ln 1.8, a failure ln 0.2; the bounds are
    // +-ln 19, crossed by six successes or two failures.
    const double s = std::log(0.9) - std::log(0.5);
    // Written as 1.0 - 0.9 rather than 0.1 because the two differ in the last bits, and the ratio
    // is compared for exact equality below.
    const double f = std::log(1.0 - 0.9) - std::log(1.0 - 0.5);
    struct Case {
        const char* formula;
        std::uint64_t max_samples;
        SprtVerdict verdict;
        std::uint64_t samples;
        double log_likelihood;
    };
    // The five-draw ratio is summed one term at a time, as a running total would be; 5 * s could
    // round differently and fail the exact comparison. Decided rows expect 0, since the ratio is
    // kept only for Inconclusive.
    const Case cases[] = {
        {"P >= 0.7 (x > 0)", 100000, SprtVerdict::AcceptH1, 6, 0.0},
        {"P >= 0.7 (x > 2)", 100000, SprtVerdict::AcceptH0, 2, 0.0},
        {"P >= 0.7 (x >= 1)", 100000, SprtVerdict::AcceptH1, 6, 0.0},  // robustness 0 is a success
        {"P >= 0.7 (x > 0)", 5, SprtVerdict::Inconclusive, 5, (((s + s) + s) + s) + s},
        {"P >= 0.7 (x > 2)", 1, SprtVerdict::Inconclusive, 1, f},
        {"P < 0.01 (x > 0)", 100000, SprtVerdict::AcceptH1, 6, 0.0},  // P's own bound is not read
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.formula);
        Result<SprtResult> r =
            run_sprt(parse(c.formula), steady_trace(), LiftingRegistry{}, sprt(0.5, 0.9, 0.05, 0.05, c.max_samples));
        ASSERT_TRUE(r.ok()) << error_text(r);
        EXPECT_EQ(r->verdict, c.verdict);
        EXPECT_EQ(r->samples, c.samples);
        EXPECT_EQ(r->log_likelihood, c.log_likelihood);
    }
}

// With rates 0.4 and 0.6 each draw moves the ratio by ln 1.5 = 0.405 up or down, and the bounds
// are +-ln 99 = +-4.595. A decision thus needs a lead of 12 (4.866), as 11 gives only 4.460.
TEST(Sprt, DrawNIsSampleNMinusOneOfTheEstimate) {
    // A noisy case with mixed outcomes: replaying Wald's rule over the
    // estimate's per-sample robustness gives the same decision and count.
    const Trace trace = make_trace({0, 1}, {{"x", {0.2, 0.2}}});
    LiftingRegistry reg;
    reg.register_model("x", NoiseModel::gaussian(0.0, 1.0).value());
    const Formula inner = parse("x > 0");
    const SprtConfig c = sprt(0.4, 0.6, 0.01, 0.01, 100000, 1234);
    SmcConfig smc;
    smc.samples = 5000;
    // Sharing the seed is what lines the two up: sample i and draw i + 1 both use seed + i.
    smc.seed = c.seed;
    Result<std::vector<double>> values = cpu_robustness_samples(inner, trace, reg, smc);
    ASSERT_TRUE(values.ok());
    const double s = std::log(0.6) - std::log(0.4), f = std::log(0.4) - std::log(0.6);
    double ratio = 0.0;
    std::uint64_t expected = 0;
    for (std::size_t i = 0; i < values->size(); ++i) {
        // Uses the same success rule as the test itself: robustness 0 counts as a success, and NaN
        // fails the comparison and counts as a failure.
        ratio += (*values)[i] >= 0.0 ? s : f;
        if (ratio >= std::log(0.99 / 0.01) || ratio <= std::log(0.01 / 0.99)) {
            expected = i + 1;
            break;
        }
    }
    // Also catches a replay that never crossed a bound within its 5000 samples, because expected
    // would still be 0.
    ASSERT_GT(expected, 10u);
    Result<SprtResult> r = run_sprt(parse("P >= 0.5 (x > 0)"), trace, reg, c);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->samples, expected);
    EXPECT_EQ(r->verdict, ratio > 0 ? SprtVerdict::AcceptH1 : SprtVerdict::AcceptH0);
    // A second run with the same inputs must repeat the decision, as each draw's generator is
    // seeded afresh from the settings.
    Result<SprtResult> again = run_sprt(parse("P >= 0.5 (x > 0)"), trace, reg, c);
    EXPECT_EQ(again->samples, r->samples);
    EXPECT_EQ(again->verdict, r->verdict);
}

TEST(Sprt, FormulaAndTraceAfterTheSettingsThenDrawErrors) {
    const Trace empty = make_trace({}, {{"x", {}}});
    struct Case {
        const char* formula;
        const Trace* trace;
        SprtConfig config;
        ErrorKind kind;
    };
    // Each of the first three rows mends the fault reported by the row before it, so together they
    // show the order: settings, then the root operator, then the trace. The last two pass all of
    // those and fail only when a draw is evaluated.
    const Case cases[] = {
        {"x > 0", &empty, sprt(0.5, 0.5), ErrorKind::InvalidConfig},
        {"x > 0", &empty, sprt(0.5, 0.9), ErrorKind::NotProbabilistic},
        {"P >= 0.5 (x > 0)", &empty, sprt(0.5, 0.9), ErrorKind::EmptyTrace},
        {"P >= 0.5 (z > 0)", &steady_trace(), sprt(0.5, 0.9), ErrorKind::UnknownVariable},
        {"P >= 0.5 (P >= 0.5 (x > 0))", &steady_trace(), sprt(0.5, 0.9), ErrorKind::NeedsStatistics},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.formula);
        Result<SprtResult> r = run_sprt(parse(c.formula), *c.trace, LiftingRegistry{}, c.config);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind(), c.kind) << r.error().message();
    }
}

TEST(Bayes, ChecksInOrderWithTheirMessages) {
    struct Case {
        BayesConfig config;
        const char* message;  // after "invalid Bayesian SMC configuration: "
    };
    // The first row is wrong in all three checked fields and must name the threshold; the fourth
    // has a bad factor and zero samples and must name the factor.
    const Case cases[] = {
        {{1.0, 1.0, 0, 42}, "threshold must be in (0, 1), got 1"},
        {{0.0, 100, 1, 42}, "threshold must be in (0, 1), got 0"},
        {{kNaN, 100, 1, 42}, "threshold must be in (0, 1), got NaN"},
        {{0.5, 1.0, 0, 42}, "bayes_factor must exceed 1, got 1"},
        {{0.5, kInf, 1, 42}, "bayes_factor must exceed 1, got inf"},
        {{0.5, kNaN, 1, 42}, "bayes_factor must exceed 1, got NaN"},
        {{0.5, 100, 0, 42}, "max_samples must be positive"},
    };
    const Trace empty = make_trace({}, {{"x", {}}});
    for (const Case& c : cases) {
        // The settings come first, before the formula and the trace.
        Result<BayesResult> r = bayes_check(parse("x > 0"), empty, LiftingRegistry{}, c.config);
        EXPECT_EQ(error_text(r), std::string("invalid Bayesian SMC configuration: ") + c.message);
    }
    // BayesConfig{0.5} sets only the threshold; the factor, sample limit and seed keep their valid
    // defaults, so the error must come from the formula.
    Result<BayesResult> not_p = bayes_check(parse("x > 0"), empty, LiftingRegistry{}, BayesConfig{0.5});
    EXPECT_EQ(not_p.error().kind(), ErrorKind::NotProbabilistic);
    Result<BayesResult> no_times = bayes_check(parse("P >= 0.5 (x > 0)"), empty, LiftingRegistry{}, BayesConfig{0.5});
    EXPECT_EQ(no_times.error().kind(), ErrorKind::EmptyTrace);
    Result<BayesResult> missing =
        bayes_check(parse("P >= 0.5 (z > 0)"), steady_trace(), LiftingRegistry{}, BayesConfig{0.5});
    EXPECT_EQ(missing.error().kind(), ErrorKind::UnknownVariable);
}

// At threshold 0.5 the prior odds are 1, so the factor equals the posterior odds. Five successes
// give 63 to 1 and six give 127 to 1, the first to reach 100.
TEST(Bayes, DecidesWhenTheBayesFactorReachesTheBound) {
    // Threshold 0.5, factor 100: after n equal outcomes the posterior mass on
    // the other side is 2^-(n+1), below 1/101 first at n = 6.
    const double p7 = std::ldexp(1.0, -7);
    struct Case {
        const char* formula;
        BayesConfig config;
        BayesVerdict verdict;
        std::uint64_t samples;
        double posterior;
    };
    // With a factor of 1.5 one success is enough: the posterior is 0.75, odds of 3. With a limit
    // of three draws the odds are only 15, so the result stays Inconclusive but still carries its
    // posterior, 0.9375.
    const Case cases[] = {
        {"P >= 0.5 (x > 0)", {0.5}, BayesVerdict::Holds, 6, 1.0 - p7},
        {"P >= 0.5 (x > 2)", {0.5}, BayesVerdict::Fails, 6, p7},
        {"P >= 0.5 (x >= 1)", {0.5}, BayesVerdict::Holds, 6, 1.0 - p7},  // robustness 0 is a success
        {"P >= 0.5 (x > 0)", {0.5, 100.0, 3}, BayesVerdict::Inconclusive, 3, 1.0 - std::ldexp(1.0, -4)},
        {"P >= 0.5 (x > 0)", {0.5, 1.5, 100}, BayesVerdict::Holds, 1, 0.75},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.formula);
        Result<BayesResult> r = bayes_check(parse(c.formula), steady_trace(), LiftingRegistry{}, c.config);
        ASSERT_TRUE(r.ok()) << error_text(r);
        EXPECT_EQ(r->verdict, c.verdict);
        EXPECT_EQ(r->samples, c.samples);
        EXPECT_NEAR(r->posterior, c.posterior, 1e-15);
    }
}

// The parentheses around each braced value are needed: without them the preprocessor would split
// the macro's arguments at the commas inside the braces.
TEST(Reprs, VerdictsByMemberName) {
    EXPECT_EQ((SprtResult{SprtVerdict::AcceptH0, 2, 0.0}).repr(), "SprtResult(verdict=SprtVerdict.AcceptH0, samples=2)");
    EXPECT_EQ((SprtResult{SprtVerdict::Inconclusive, 100000, -1.5}).repr(),
              "SprtResult(verdict=SprtVerdict.Inconclusive, samples=100000)");
    EXPECT_EQ((BayesResult{BayesVerdict::Holds, 6, 0.99}).repr(), "BayesResult(verdict=BayesVerdict.Holds, samples=6)");
    EXPECT_EQ((BayesResult{BayesVerdict::Fails, 1, 0.0}).repr(), "BayesResult(verdict=BayesVerdict.Fails, samples=1)");
}

}  // namespace
}  // namespace korvel::stats
