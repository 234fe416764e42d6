#include "stats/intervals.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace korvel::stats {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// A few ulps, relative (3.6e-15).
constexpr double kUlpTolerance = 16 * 0x1p-52;

TEST(NormalQuantile, ValuesAndRegions) {
    // Reference values from an independent inverse normal (scipy's ndtri).
    // Close to 1 the refinement step works on p itself, whose spacing there
    // limits the accuracy.
    struct Case { double p, z, tolerance; };
    const Case cases[] = {
        {0.5, 0.0, 0},
        {0.975, 1.959963984540054, 1e-14},
        {0.3, -0.5244005127080409, 1e-14},
        {0.02425, -1.972961051311885, 1e-14},  // both region edges use the central formula
        {0.97575, 1.972961051311885, 1e-13},
        {1e-300, -37.0470962993612, 1e-12},
        {1e-10, -6.361340902404056, 1e-13},
        {1 - 1e-10, 6.361340889697422, 1e-8},
    };
    for (const auto& c : cases) EXPECT_NEAR(normal_quantile(c.p), c.z, c.tolerance) << c.p;
    EXPECT_EQ(normal_quantile(0.5), 0.0);
    EXPECT_EQ(normal_quantile(0.0), -kInf);
    EXPECT_EQ(normal_quantile(-1.0), -kInf);
    EXPECT_EQ(normal_quantile(1.0), kInf);
    EXPECT_EQ(normal_quantile(2.0), kInf);
    EXPECT_TRUE(std::isnan(normal_quantile(kNaN)));
    // Symmetric about one half.
    for (double p : {0.001, 0.02, 0.1, 0.25, 0.4}) EXPECT_NEAR(normal_quantile(p), -normal_quantile(1 - p), 1e-12);
}

TEST(BinomialInterval, OutOfRangeRequestsGiveTheWholeUnitInterval) {
    const IntervalMethod methods[] = {IntervalMethod::Wilson, IntervalMethod::ClopperPearson,
                                      IntervalMethod::Jeffreys, IntervalMethod::AgrestiCoull};
    const std::pair<std::uint64_t, double> requests[] = {{0, 0.95}, {10, 0.0}, {10, 1.0}, {10, kNaN}, {10, -2.0}, {10, 7.0}};
    for (auto method : methods) {
        for (const auto& [trials, level] : requests) {
            const ConfidenceInterval ci = binomial_interval(method, 3, trials, level);
            EXPECT_EQ(ci.lower, 0.0);
            EXPECT_EQ(ci.upper, 1.0);
            EXPECT_EQ(ci.width(), 1.0);
            if (std::isnan(level)) {
                EXPECT_TRUE(std::isnan(ci.level));
            } else {
                EXPECT_EQ(ci.level, level);
            }
        }
    }
}

struct IntervalCase {
    IntervalMethod method;
    std::uint64_t successes, trials;
    double level, lower, upper;
};

TEST(BinomialInterval, KnownBounds) {
    using enum IntervalMethod;
    const IntervalCase cases[] = {
        {ClopperPearson, 0, 10, 0.95, 0.0, 0.3084971078187608},
        {ClopperPearson, 10, 10, 0.95, 0.6915028921812392, 1.0},
        {ClopperPearson, 12, 10, 0.95, 0.6915028921812392, 1.0},  // successes above trials count as trials
        {Jeffreys, 0, 10, 0.95, 0.0, 0.21719626750921053},
        {Wilson, 50, 100, 0.95, 0.40383153, 0.59616847},
        {AgrestiCoull, 50, 100, 0.95, 0.40383153, 0.59616847},
        {ClopperPearson, 50, 100, 0.95, 0.39832112, 0.60167888},
        {Jeffreys, 50, 100, 0.95, 0.40317, 0.59683},
    };
    for (const auto& c : cases) {
        const ConfidenceInterval ci = binomial_interval(c.method, c.successes, c.trials, c.level);
        SCOPED_TRACE(ci.repr());
        EXPECT_NEAR(ci.lower, c.lower, 1e-5);
        EXPECT_NEAR(ci.upper, c.upper, 1e-5);
        EXPECT_EQ(ci.level, c.level);
    }
    // Exact ends where the method fixes them.
    EXPECT_EQ(clopper_pearson_bounds(0, 10, 0.95).lower, 0.0);
    EXPECT_EQ(clopper_pearson_bounds(10, 10, 0.95).upper, 1.0);
    EXPECT_EQ(jeffreys_bounds(0, 10, 0.95).lower, 0.0);
    EXPECT_EQ(jeffreys_bounds(10, 10, 0.95).upper, 1.0);
    // Wilson has no special case at 0 and n; the clamps keep it in [0, 1].
    const ConfidenceInterval none = wilson_bounds(0, 10, 0.95);
    EXPECT_GE(none.lower, 0.0);
    EXPECT_LT(none.lower, 1e-15);
    const ConfidenceInterval all = wilson_bounds(12, 10, 0.95);
    EXPECT_EQ(all.upper, wilson_bounds(10, 10, 0.95).upper);
}

// At a level so close to 1 that z is infinite (1 - 2^-53 is the largest
// level below 1), Wilson and Agresti-Coull give the whole of [0, 1] instead
// of NaN bounds.
TEST(BinomialInterval, LevelJustBelowOneGivesTheWholeUnitInterval) {
    const double level = 1.0 - 0x1p-53;
    ASSERT_LT(level, 1.0);
    const std::pair<std::uint64_t, std::uint64_t> counts[] = {{0, 10}, {3, 10}, {10, 10}, {1, ~std::uint64_t{0}}};
    for (const auto method : {IntervalMethod::Wilson, IntervalMethod::AgrestiCoull}) {
        for (const auto& [k, n] : counts) {
            const ConfidenceInterval ci = binomial_interval(method, k, n, level);
            SCOPED_TRACE(ci.repr());
            EXPECT_EQ(ci.lower, 0.0);
            EXPECT_EQ(ci.upper, 1.0);
            EXPECT_EQ(ci.level, level);
        }
    }
}

// Every interval is ordered, within [0, 1] and holds k / n, from one trial
// to 2^64 - 1 and at levels from the smallest double to the largest below 1;
// Wilson at k = 0 and k = n keeps its formula's residue of an ulp or so.
TEST(BinomialInterval, ExtremeCountsAndLevelsHoldTheRate) {
    constexpr std::uint64_t kMax = ~std::uint64_t{0};
    const std::uint64_t trials[] = {1, 2, 10, 1000, 1u << 24, (1u << 24) + 1, std::uint64_t{1} << 40,
                                    (std::uint64_t{1} << 53) + 1, std::uint64_t{1} << 63, kMax};
    const double levels[] = {0.95, 0.5, 1e-300, 5e-324, 0.999999, 1.0 - 0x1p-53};
    for (const auto method : {IntervalMethod::Wilson, IntervalMethod::ClopperPearson, IntervalMethod::Jeffreys,
                              IntervalMethod::AgrestiCoull}) {
        for (const std::uint64_t n : trials) {
            for (const std::uint64_t k : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{99}, std::uint64_t{100},
                                          n / 3, n / 2, n - 1, n}) {
                if (k > n) continue;
                for (const double level : levels) {
                    const ConfidenceInterval ci = binomial_interval(method, k, n, level);
                    const double rate = static_cast<double>(k) / static_cast<double>(n);
                    SCOPED_TRACE(std::to_string(static_cast<int>(method)) + " " + std::to_string(k) + " of " +
                                 std::to_string(n) + ": " + ci.repr());
                    const bool residue = method == IntervalMethod::Wilson && (k == 0 || k == n);
                    EXPECT_GE(ci.lower, 0.0);
                    EXPECT_LE(ci.lower, residue ? rate + 1e-15 : rate);
                    EXPECT_GE(ci.upper, residue ? rate - 1e-15 : rate);
                    EXPECT_LE(ci.upper, 1.0);
                }
            }
        }
    }
}

// Above 2^24 trials the beta quantiles come from the gamma limit (one shape
// parameter below 100) or from integrating the distribution (both above):
// against closed forms and the normal limit.
TEST(BinomialInterval, LargeCountsAgainstClosedForms) {
    constexpr std::uint64_t kMax = ~std::uint64_t{0};
    for (const std::uint64_t n : {(std::uint64_t{1} << 24) + 1, std::uint64_t{1} << 40, kMax}) {
        SCOPED_TRACE(n);
        const double nd = static_cast<double>(n);
        // Beta(1, n): its distribution function is 1 - (1 - x)^n.
        auto beta_1_n = [&](double q) { return -std::expm1(std::log1p(-q) / nd); };
        const ConfidenceInterval one = clopper_pearson_bounds(1, n, 0.95);
        EXPECT_NEAR(one.lower, beta_1_n(0.025), 1e-9 * beta_1_n(0.025));
        const ConfidenceInterval none = clopper_pearson_bounds(0, n, 0.95);
        EXPECT_EQ(none.lower, 0.0);
        EXPECT_NEAR(none.upper, beta_1_n(0.975), 1e-9 * beta_1_n(0.975));
        // Half of the trials: the normal limit, off by terms of order 1 / n.
        const double half_width = 1.959963984540054 * 0.5 / std::sqrt(nd);
        for (const auto& ci : {clopper_pearson_bounds(n / 2, n, 0.95), jeffreys_bounds(n / 2, n, 0.95)}) {
            SCOPED_TRACE(ci.repr());
            EXPECT_NEAR(0.5 - ci.lower, half_width, 1e-6 * half_width + 2.0 / nd);
            EXPECT_NEAR(ci.upper - 0.5, half_width, 1e-6 * half_width + 2.0 / nd);
        }
    }
}

// Above 2^24 trials every bound holds to a few ulps, however small: a
// bisection that stops at an absolute step of 2^-101 would give 3.9e-31 for
// bounds near 1e-36. References: the closed form 1 - (1 - q)^(1/n) for
// Clopper-Pearson at k = 1, otherwise the gamma limit of the beta
// distribution (exact to (a / b)^2, below 1e-26 here) solved in 60 digits;
// both agree with scipy's beta quantiles to 2e-15.
TEST(BinomialInterval, LargeCountBoundsHoldToAFewUlpsAtAnySize) {
    using enum IntervalMethod;
    constexpr std::uint64_t kMax = ~std::uint64_t{0};
    constexpr double kNearOne = 1.0 - 0x1p-53;
    const IntervalCase cases[] = {
        {ClopperPearson, 1, kMax, kNearOne, 3.0092655381050561e-36, 2.2319221698953777e-18},
        {ClopperPearson, 1, kMax, 1 - 1e-12, 2.7104454701719016e-32, 1.7246988635317164e-18},
        {ClopperPearson, 2, kMax, 1 - 1e-12, 5.420952708017846e-26, 1.8858066553199764e-18},
        {Jeffreys, 1, kMax, kNearOne, 9.5372807404752655e-31, 2.1358821256782071e-18},
        {Jeffreys, 1, kMax, 1 - 1e-12, 4.1286811385296298e-28, 1.6352201357368272e-18},
        {Jeffreys, 1, kMax, 0.95, 5.849142855823841e-21, 2.5338898743165104e-19},
        {ClopperPearson, 0, kMax, 0.95, 0.0, 1.9997455590937352e-19},
        {Jeffreys, 0, kMax, 0.95, 0.0, 1.3617270796516797e-19},
        {ClopperPearson, 1000, kMax, 0.95, 5.0901829323144736e-17, 5.7676960864473375e-17},
        {Jeffreys, 1000, kMax, 1 - 1e-12, 4.2895759431592997e-17, 6.7378957339874043e-17},
        {ClopperPearson, 3, std::uint64_t{1} << 40, kNearOne, 6.3044144273266684e-18, 4.2991740387654699e-11},
        {ClopperPearson, 1, std::uint64_t{1} << 40, kNearOne, 5.0487097934144757e-29, 3.7445440338839397e-11},
    };
    for (const auto& c : cases) {
        const ConfidenceInterval ci = binomial_interval(c.method, c.successes, c.trials, c.level);
        SCOPED_TRACE(ci.repr());
        EXPECT_NEAR(ci.lower, c.lower, kUlpTolerance * c.lower);
        EXPECT_NEAR(ci.upper, c.upper, kUlpTolerance * c.upper);
    }
}

// Above 2^24 trials, bounds above 2^-48, which 100 halvings of [0, 1]
// already resolved to the ulp, keep their bits.
TEST(BinomialInterval, LargeCountBoundsAbove2ToMinus48KeepTheirBits) {
    using enum IntervalMethod;
    constexpr std::uint64_t kMax = ~std::uint64_t{0};
    const IntervalCase cases[] = {
        {ClopperPearson, 5, 100000000, 0.95, 1.623486409409608e-08, 1.1668331690281101e-07},
        {Jeffreys, 50, (std::uint64_t{1} << 40) + 7, 0.5, 4.142087443009667e-11, 5.0108147933566656e-11},
        {ClopperPearson, std::uint64_t{1} << 63, kMax, 0.95, 0.4999999997718302, 0.5000000002281699},
        {Jeffreys, 1000000, std::uint64_t{1} << 40, 1 - 1e-12, 9.03025099947296e-07, 9.159954350249488e-07},
    };
    for (const auto& c : cases) {
        const ConfidenceInterval ci = binomial_interval(c.method, c.successes, c.trials, c.level);
        SCOPED_TRACE(ci.repr());
        EXPECT_EQ(ci.lower, c.lower);
        EXPECT_EQ(ci.upper, c.upper);
    }
}

// Up to 2^24 trials the bounds keep their bits.
TEST(BinomialInterval, CountsUpTo2To24KeepTheirBounds) {
    using enum IntervalMethod;
    const IntervalCase cases[] = {
        {ClopperPearson, 1, 1u << 24, 0.95, 1.5090589719242036e-09, 3.32095777932917e-07},
        {Jeffreys, 1, 1u << 24, 0.95, 6.431200832145338e-09, 2.7860410073410335e-07},
        {ClopperPearson, 5000000, 1u << 24, 0.95, 0.29780436482301464, 0.2982421526314428},
        {Jeffreys, 5000000, 1u << 24, 0.95, 0.2978043946191473, 0.2982421228223727},
        {ClopperPearson, 7, 1u << 24, 0.9, 1.9582009180368257e-07, 7.836885038137176e-07},
        {Jeffreys, 7, 1u << 24, 0.9, 2.1639300927959594e-07, 7.449324651020994e-07},
    };
    for (const auto& c : cases) {
        const ConfidenceInterval ci = binomial_interval(c.method, c.successes, c.trials, c.level);
        SCOPED_TRACE(ci.repr());
        EXPECT_EQ(ci.lower, c.lower);
        EXPECT_EQ(ci.upper, c.upper);
    }
}

TEST(BinomialInterval, Repr) {
    EXPECT_EQ(binomial_interval(IntervalMethod::Wilson, 1, 0, 0.9).repr(),
              "ConfidenceInterval(lower=0, upper=1, level=0.9)");
}

TEST(IncompleteBeta, Values) {
    EXPECT_NEAR(regularized_incomplete_beta(2, 3, 0.4), 0.5248, 1e-13);
    EXPECT_EQ(regularized_incomplete_beta(2, 3, 0.0), 0.0);
    EXPECT_EQ(regularized_incomplete_beta(2, 3, -1.0), 0.0);
    EXPECT_EQ(regularized_incomplete_beta(2, 3, 1.0), 1.0);
    EXPECT_EQ(regularized_incomplete_beta(2, 3, 5.0), 1.0);
    // Symmetry I_x(a, b) = 1 - I_{1-x}(b, a), across the switch of the two branches.
    for (double x : {0.1, 0.3, 0.5, 0.7, 0.9}) {
        EXPECT_NEAR(regularized_incomplete_beta(2.5, 7, x), 1 - regularized_incomplete_beta(7, 2.5, 1 - x), 1e-14);
    }
    EXPECT_NEAR(ln_gamma(5.0), std::log(24.0), 1e-13);
    EXPECT_NEAR(ln_gamma(0.5), 0.5 * std::log(3.141592653589793), 1e-13);
    EXPECT_NEAR(beta_quantile(2, 3, regularized_incomplete_beta(2, 3, 0.4)), 0.4, 1e-15);
    EXPECT_EQ(beta_quantile(2, 3, 0.0), 0.0);
    EXPECT_EQ(beta_quantile(2, 3, 1.0), 1.0);
}

TEST(SampleSizes, Values) {
    EXPECT_EQ(*wilson_samples(0.01, 0.95), 9604u);
    EXPECT_EQ(*chernoff_hoeffding_samples(0.01, 0.05), 18445u);
    // Saturation at the top of the unsigned range.
    EXPECT_EQ(*wilson_samples(1e-300, 0.95), ~std::uint64_t{0});
    EXPECT_EQ(*chernoff_hoeffding_samples(1e-300, 0.5), ~std::uint64_t{0});
    EXPECT_EQ(*chernoff_hoeffding_samples(1e100, 0.5), 1u);
}

TEST(SampleSizes, Messages) {
    const std::pair<Result<std::uint64_t>, const char*> cases[] = {
        {wilson_samples(0, 0.95), "invalid Wilson sample sizing configuration: epsilon must be finite and positive, got 0"},
        {wilson_samples(kNaN, 2), "invalid Wilson sample sizing configuration: epsilon must be finite and positive, got NaN"},
        {wilson_samples(-0.5, 0.95), "invalid Wilson sample sizing configuration: epsilon must be finite and positive, got -0.5"},
        {wilson_samples(0.01, 1), "invalid Wilson sample sizing configuration: level must be in (0, 1), got 1"},
        {wilson_samples(0.01, 0), "invalid Wilson sample sizing configuration: level must be in (0, 1), got 0"},
        {wilson_samples(0.01, kInf), "invalid Wilson sample sizing configuration: level must be in (0, 1), got inf"},
        {chernoff_hoeffding_samples(kInf, 0.05), "invalid Chernoff-Hoeffding configuration: epsilon must be finite and positive, got inf"},
        {chernoff_hoeffding_samples(0.01, 0), "invalid Chernoff-Hoeffding configuration: delta must be in (0, 1), got 0"},
        {chernoff_hoeffding_samples(0.01, 1.5), "invalid Chernoff-Hoeffding configuration: delta must be in (0, 1), got 1.5"},
        {chernoff_hoeffding_samples(0.01, kNaN), "invalid Chernoff-Hoeffding configuration: delta must be in (0, 1), got NaN"},
    };
    for (const auto& [result, message] : cases) {
        ASSERT_FALSE(result.ok()) << message;
        EXPECT_EQ(result.error().kind(), ErrorKind::InvalidConfig);
        EXPECT_EQ(result.error().message(), message);
    }
}

}  // namespace
}  // namespace korvel::stats
