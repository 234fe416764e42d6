/*
 * Pins the results and failure texts of residual computation and of the four noise fits. A fit
 * expected to succeed is unwrapped by ok and inspected through get_if or repr; one expected to
 * fail goes through error_of, which yields its message. Small inputs have hand-worked results,
 * while fits of random data are compared within tolerances.
 */
#include "stats/noise_fit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "stats/rng.h"
#include "test_helpers.h"

namespace korvel::stats {
namespace {

using test_helpers::ok;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Turns a success into "<ok>", so an unexpected one shows up as a text mismatch instead of reading
// an error that is not there.
template <class T>
std::string error_of(const Result<T>& r) {
    if (r.ok()) return "<ok>";
    return r.error().message();
}

TEST(Residuals, WorkedExamples) {
    // The pair with truth 0 is dropped, leaving 3 / 2 = 1.5. In the NaN row, 1e-9 sits exactly on
    // the cut-off and is kept, giving 3 / 1e-9 = 3e9. An infinite additive result, 1 - inf = -inf,
    // is passed on and not refused.
    const struct {
        std::vector<double> truth, sensor;
        NoiseInteraction interaction;
        std::vector<double> expected;
    } cases[] = {
        {{1, 2}, {1.5, 2.5}, NoiseInteraction::Additive, {0.5, 0.5}},
        {{1, 2}, {1.5, 2.5}, NoiseInteraction::Multiplicative, {1.5, 1.25}},
        {{0, 2}, {5, 3}, NoiseInteraction::Multiplicative, {1.5}},
        {{kNaN, 1e-9, -2}, {1, 3, 1}, NoiseInteraction::Multiplicative, {3e9, -0.5}},
        {{0, kInf}, {1, 1}, NoiseInteraction::Additive, {1, -kInf}},
    };
    for (const auto& c : cases) {
        const auto r = residuals(c.truth, c.sensor, c.interaction);
        ASSERT_TRUE(r.ok()) << r.error().message();
        EXPECT_EQ(r.value(), c.expected);
    }
}

TEST(Residuals, Failures) {
    const std::string prefix = "could not fit a residual computation model: ";
    for (auto interaction : {NoiseInteraction::Additive, NoiseInteraction::Multiplicative}) {
        EXPECT_EQ(error_of(residuals({}, {}, interaction)), prefix + "need at least one calibration pair");
        EXPECT_EQ(error_of(residuals(std::vector<double>{1, 2, 3}, std::vector<double>{1, 2}, interaction)),
                  prefix + "ground truth has 3 points but the sensor has 2");
    }
    // 1e-10 is below the 1e-9 cut-off, so it counts as zero and no pair is left to divide.
    EXPECT_EQ(error_of(residuals(std::vector<double>{1e-10, 0}, std::vector<double>{1, 1},
                                 NoiseInteraction::Multiplicative)),
              prefix + "every ground-truth value is zero, so no multiplicative residual is defined");
    const auto r = residuals(std::vector<double>{0}, std::vector<double>{1}, NoiseInteraction::Multiplicative);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::FitFailed);
}

TEST(FitGaussian, WorkedExamples) {
    // The squared deviations 1 + 0 + 1 = 2 over n - 1 = 2 give a standard deviation of 1. The
    // model stays in a local because g points into it.
    const NoiseModel fit = ok(fit_gaussian(std::vector<double>{1, 2, 3}));
    const auto* g = fit.get_if<noise::Gaussian>();
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->mean, 2.0);
    EXPECT_EQ(g->std_dev, 1.0);
    const NoiseModel flat = ok(fit_gaussian(std::vector<double>{4, 4}));
    EXPECT_EQ(flat.get_if<noise::Gaussian>()->std_dev, 0.0);

    const std::string prefix = "could not fit a Gaussian MLE model: ";
    // The first bad index is reported: -inf at 2, not inf at 3. In the last row both samples are
    // finite but their sum, 3.4e308, exceeds the double range, so the mean becomes inf and the
    // Gaussian constructor refuses it in its own words, without the fitting prefix.
    const struct {
        std::vector<double> samples;
        std::string message;
    } failures[] = {
        {{5}, prefix + "need at least 2 samples, got 1"},
        {{}, prefix + "need at least 2 samples, got 0"},
        {{1, kNaN, 3}, prefix + "sample 1 is not finite: NaN"},
        {{1, 2, -kInf, kInf}, prefix + "sample 2 is not finite: -inf"},
        {{1.7e308, 1.7e308}, "invalid Gaussian noise model: mean must be finite, got inf"},
    };
    for (const auto& c : failures) EXPECT_EQ(error_of(fit_gaussian(c.samples)), c.message);
}

TEST(FitGaussian, RecoversKnownParameters) {
    // The fixed seed makes the draw repeatable. For 20000 samples the standard error of the mean
    // is about 0.5 / sqrt(20000) = 0.0035 and that of the deviation about 0.0025, well inside the
    // tolerances below.
    SeededRng rng = rng_from_seed(7);
    std::vector<double> xs(20000);
    for (double& x : xs) x = 3.0 + 0.5 * rng.standard_normal();
    const NoiseModel fit = ok(fit_gaussian(xs));
    const auto* g = fit.get_if<noise::Gaussian>();
    EXPECT_NEAR(g->mean, 3.0, 0.02);
    EXPECT_NEAR(g->std_dev, 0.5, 0.01);
}

TEST(FitBootstrap, KeepsTheSamples) {
    const std::vector<double> xs = {0.5, -1, 2};
    EXPECT_EQ(ok(fit_bootstrap(xs)).get_if<noise::Bootstrap>()->residuals, xs);
    // rfind from position 0 can match at the start alone, so this is a prefix test.
    EXPECT_EQ(error_of(fit_bootstrap({})).rfind("invalid Bootstrap noise model: ", 0), 0u);
}

TEST(FitBootstrapReservoir, SmallInputsAreKeptWhole) {
    const std::vector<double> xs = {0.5, -1, 2};
    for (std::uint64_t k : {3u, 4u, 100u}) {
        EXPECT_EQ(ok(fit_bootstrap_reservoir(xs, k)).repr(), ok(fit_bootstrap(xs)).repr());
    }
}

TEST(FitBootstrapReservoir, CapsAndRepeats) {
    std::vector<double> xs(1000);
    // Each value equals its index, so slot i still holding i means that it was not replaced.
    for (std::size_t i = 0; i < xs.size(); ++i) xs[i] = static_cast<double>(i);
    const auto first = ok(fit_bootstrap_reservoir(xs, 10)).get_if<noise::Bootstrap>()->residuals;
    const auto again = ok(fit_bootstrap_reservoir(xs, 10)).get_if<noise::Bootstrap>()->residuals;
    ASSERT_EQ(first.size(), 10u);
    EXPECT_EQ(first, again);
    std::size_t moved = 0;
    for (std::size_t i = 0; i < first.size(); ++i) {
        EXPECT_EQ(first[i], std::floor(first[i]));
        EXPECT_GE(first[i], 0.0);
        EXPECT_LT(first[i], 1000.0);
        if (first[i] != static_cast<double>(i)) ++moved;
    }
    EXPECT_GT(moved, 5u);  // with 990 later candidates almost every slot is replaced
}

TEST(FitBootstrapReservoir, Failures) {
    const std::string prefix = "could not fit a bootstrap reservoir model: ";
    EXPECT_EQ(error_of(fit_bootstrap_reservoir({}, 5)), prefix + "need at least one sample");
    EXPECT_EQ(error_of(fit_bootstrap_reservoir(std::vector<double>{1}, 0)), prefix + "max_samples must be positive");
    // With both arguments wrong, the empty sample list is reported before the zero limit.
    EXPECT_EQ(error_of(fit_bootstrap_reservoir({}, 0)), prefix + "need at least one sample");
    // Only retained values are checked: a NaN that the reservoir drops is no error.
    std::vector<double> xs(200, 1.0);
    const std::vector<double> kept = ok(fit_bootstrap_reservoir(xs, 1)).get_if<noise::Bootstrap>()->residuals;
    ASSERT_EQ(kept.size(), 1u);
    std::size_t dropped_at = xs.size();
    // One slot holds one of the 200 values, so a NaN at another position is dropped and the fit
    // succeeds. The search stops at the first such position; dropped_at stays at xs.size() while
    // none is found.
    for (std::size_t i = 1; i < xs.size() && dropped_at == xs.size(); ++i) {
        std::vector<double> ys(200, 1.0);
        ys[i] = kNaN;
        if (fit_bootstrap_reservoir(ys, 1).ok()) dropped_at = i;
    }
    EXPECT_LT(dropped_at, xs.size());
    std::vector<double> small = {1.0, kNaN};
    EXPECT_EQ(error_of(fit_bootstrap_reservoir(small, 5)).rfind("invalid Bootstrap noise model: ", 0), 0u);
}

TEST(FitGaussianMixture, Failures) {
    const std::string prefix = "could not fit a Gaussian mixture model: ";
    EXPECT_EQ(error_of(fit_gaussian_mixture({}, 0, 10)), prefix + "need at least one component");
    EXPECT_EQ(error_of(fit_gaussian_mixture(std::vector<double>{1, 2}, 3, 10)),
              prefix + "need at least 3 samples for 3 components, got 2");
    EXPECT_EQ(error_of(fit_gaussian_mixture(std::vector<double>{1, kInf}, 1, 10)),
              prefix + "sample 1 is not finite: inf");
}

TEST(FitGaussianMixture, OneComponentIsThePopulationFit) {
    // The mean is 12 / 4 = 3, and the squared deviations 4 + 1 + 0 + 9 = 14 over n = 4 give 3.5,
    // where fit_gaussian would divide by 3. A single component owns each sample in full, so
    // iterating changes nothing.
    const std::vector<double> xs = {1, 2, 3, 6};
    for (std::uint64_t iters : {0u, 1u, 50u}) {
        const NoiseModel fit = ok(fit_gaussian_mixture(xs, 1, iters));
        const auto* m = fit.get_if<noise::Mixture>();
        ASSERT_EQ(m->components.size(), 1u);
        EXPECT_EQ(m->weights[0], 1.0);
        const auto* g = m->components[0].get_if<noise::Gaussian>();
        EXPECT_EQ(g->mean, 3.0);
        EXPECT_DOUBLE_EQ(g->std_dev, std::sqrt(3.5));
    }
    // Equal samples get a deviation of 0.001 here, where fit_gaussian gives 0: a Gaussian of zero
    // width has no finite density.
    const NoiseModel flat_fit = ok(fit_gaussian_mixture(std::vector<double>{2, 2}, 1, 5));
    const auto* flat = flat_fit.get_if<noise::Mixture>();
    EXPECT_EQ(flat->components[0].get_if<noise::Gaussian>()->std_dev, 0.001);
}

TEST(FitGaussianMixture, NoIterationsKeepTheChunks) {
    // Sorted: -1, -0.0, 0.0, 2, 4, 9; chunks of 2 with the last taking the rest.
    const std::vector<double> xs = {9, 0.0, 2, -1, -0.0, 4};
    // Without iterations the starting values come back. Each chunk holds three values, with means
    // -1 / 3 and 15 / 3 = 5; the upper variance is (9 + 1 + 16) / 3 = 26 / 3.
    const NoiseModel fit = ok(fit_gaussian_mixture(xs, 2, 0));
    const auto* m = fit.get_if<noise::Mixture>();
    ASSERT_EQ(m->components.size(), 2u);
    EXPECT_EQ(m->weights, (std::vector<double>{0.5, 0.5}));
    const auto* a = m->components[0].get_if<noise::Gaussian>();
    const auto* b = m->components[1].get_if<noise::Gaussian>();
    EXPECT_EQ(a->mean, -1.0 / 3.0);
    EXPECT_EQ(b->mean, 5.0);
    EXPECT_DOUBLE_EQ(b->std_dev * b->std_dev, 26.0 / 3.0);

    // One component per sample passes the count check, since n equals K, yet none is left when the
    // mixture is built, so the text is that of the Mixture constructor.
    std::vector<double> many(1000000);
    for (std::size_t i = 0; i < many.size(); ++i) many[i] = static_cast<double>(i);
    EXPECT_EQ(error_of(fit_gaussian_mixture(many, many.size(), 0)),
              "invalid Mixture noise model: a mixture needs at least one component");
}

TEST(FitGaussianMixture, RecoversSeparatedClustersInAnyOrder) {
    SeededRng rng = rng_from_seed(42);
    std::vector<double> xs;
    // 3000 and 1000 draws make the weights 0.75 and 0.25. Sorted halves of 2000 do not match these
    // clusters, so the iterations have to move the starting values; sorting also puts the low
    // cluster first for either input order.
    for (int i = 0; i < 3000; ++i) xs.push_back(-5.0 + 1.0 * rng.standard_normal());
    for (int i = 0; i < 1000; ++i) xs.push_back(10.0 + 0.5 * rng.standard_normal());
    std::vector<double> reversed(xs.rbegin(), xs.rend());
    for (const auto& input : {xs, reversed}) {
        const NoiseModel fit = ok(fit_gaussian_mixture(input, 2, 200));
        const auto* m = fit.get_if<noise::Mixture>();
        ASSERT_EQ(m->components.size(), 2u);
        const auto* low = m->components[0].get_if<noise::Gaussian>();
        const auto* high = m->components[1].get_if<noise::Gaussian>();
        EXPECT_NEAR(low->mean, -5.0, 0.1);
        EXPECT_NEAR(low->std_dev, 1.0, 0.05);
        EXPECT_NEAR(high->mean, 10.0, 0.1);
        EXPECT_NEAR(high->std_dev, 0.5, 0.05);
        EXPECT_NEAR(m->weights[0], 0.75, 0.01);
        EXPECT_NEAR(m->weights[1], 0.25, 0.01);
    }
}

}  // namespace
}  // namespace korvel::stats
