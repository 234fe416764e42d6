#include "synthesis/gradient_search.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "synthesis/smooth.h"
#include "test_helpers.h"

namespace korvel::synthesis {
namespace {

using namespace test_helpers;

constexpr double kInf = std::numeric_limits<double>::infinity();

// x_{k+1} = x_k + u_k from x0 = 0 over three steps of 0.5.
LinearModel integrator(std::uint64_t horizon = 3, std::vector<double> x0 = {0.0}) {
    return LinearModel::create({{1.0}}, {{1.0}}, std::move(x0), {"x"}, 0.5, horizon).value();
}

// Two states driven by a two-wide input: position and velocity.
LinearModel double_integrator() {
    return LinearModel::create({{1.0, 0.5}, {0.0, 1.0}}, {{0.0, 0.0}, {0.5, 0.25}}, {0.0, 0.0}, {"p", "v"},
                               0.5, 4)
        .value();
}

TEST(RolloutSmoothObjective, EqualsTheSmoothRobustnessOfTheRollout) {
    const LinearModel model = double_integrator();
    const Formula f = parse("eventually[0, 2](p > 1) and always[0, 2](abs(v) < 2)");
    for (SoftKind kind : {SoftKind::LogSumExp, SoftKind::ArithmeticGeometricMean}) {
        RolloutSmoothObjective objective(f, model, model.initial_state(), {10.0, kind});
        RolloutSmoothObjective negated(f, model, model.initial_state(), {10.0, kind},
                                       ObjectiveSense::NegatedRobustness);
        // Several inputs in a row: later evaluations reuse the trace in place.
        const std::vector<std::vector<double>> inputs = {
            {0, 0, 0, 0, 0, 0, 0, 0}, {1, -1, 2, 0.5, 0, 3, -2, 1}, {0.25, 0.5, 0.75, 1, 1.25, 1.5, 1.75, 2}};
        for (const std::vector<double>& u : inputs) {
            const signal::Trace trace = model.rollout(model.x0(), u).value();
            const double want = smooth_robustness(f, trace, kind, 10.0).value();
            EXPECT_TRUE(same_bits(objective(u).value(), want));
            EXPECT_TRUE(same_bits(negated(u).value(), -want));
        }
        EXPECT_EQ(objective.evaluations(), inputs.size());
    }
}

TEST(RolloutSmoothObjective, StartsFromTheGivenState) {
    const LinearModel model = integrator();
    const Formula f = parse("x > 0");
    const std::vector<double> state = {2.5};
    RolloutSmoothObjective objective(f, model, state, {});
    EXPECT_EQ(objective(std::vector<double>{0, 0, 0}).value(), 2.5);
}

TEST(RolloutSmoothObjective, ErrorsOfTheRolloutAndTheFormula) {
    const LinearModel model = integrator();
    struct Case {
        const char* formula;
        std::vector<double> input;
        ErrorKind kind;
    };
    const Case cases[] = {
        {"x > 0", {1.0, 2.0}, ErrorKind::PackedLengthMismatch},
        {"y > 0", {0, 0, 0}, ErrorKind::UnknownVariable},
        {"x > 0", {1e308, 1e308, 0}, ErrorKind::NonFinite},
        {"P >= 0.5 (x > 0)", {0, 0, 0}, ErrorKind::NeedsStatistics},
    };
    for (const Case& c : cases) {
        const Formula f = parse(c.formula);
        RolloutSmoothObjective objective(f, model, model.initial_state(), {});
        Result<double> r = objective(c.input);
        ASSERT_FALSE(r.ok()) << c.formula;
        EXPECT_EQ(r.error().kind(), c.kind) << c.formula;
    }
}

TEST(FiniteDifferenceGradient, CentralDifferencesInCoordinateOrder) {
    const LinearModel model = integrator();
    const Formula f = parse("eventually[0, 1.5](x > 1)");
    const SmoothConfig settings{4.0, SoftKind::LogSumExp};
    RolloutSmoothObjective objective(f, model, model.initial_state(), settings);
    RolloutSmoothObjective reference(f, model, model.initial_state(), settings);
    const std::vector<double> x = {0.5, -0.25, 1.0};
    std::vector<double> gradient = {99.0};  // resized
    const double value = finite_difference_value_and_gradient(objective, x, gradient).value();
    EXPECT_EQ(objective.evaluations(), 7u);
    EXPECT_TRUE(same_bits(value, reference(x).value()));
    ASSERT_EQ(gradient.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        std::vector<double> plus = x, minus = x;
        plus[i] = x[i] + 1e-6;
        minus[i] = x[i] - 1e-6;
        const double want = (reference(plus).value() - reference(minus).value()) / 2e-6;
        EXPECT_TRUE(same_bits(gradient[i], want)) << i;
    }
    // The later inputs reach the final state through fewer steps, so they
    // weigh less; every one raises the soft maximum.
    EXPECT_GT(gradient[0], 0.0);
    EXPECT_GT(gradient[2], 0.0);
}

TEST(FiniteDifferenceGradient, TheFirstErrorEndsIt) {
    const LinearModel model = integrator();
    const Formula f = parse("x > 0");
    RolloutSmoothObjective objective(f, model, model.initial_state(), {});
    std::vector<double> gradient;
    // The value itself overflows the state: no probe is evaluated.
    const std::vector<double> x = {1.7976931348623157e308, 1.7976931348623157e308, 0.0};
    Result<double> r = finite_difference_value_and_gradient(objective, x, gradient);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::NonFinite);
    EXPECT_EQ(objective.evaluations(), 1u);
}

TEST(ProjectedGradientAscent, ZeroIterationsGiveTheProjectedStart) {
    const LinearModel model = integrator();
    const Formula f = parse("always[0.5, 1.5](x > 1)");
    RolloutSmoothObjective objective(f, model, model.initial_state(), {});
    const optim::Bounds box = optim::validate_bounds({-1.0, 0.0, -1.0}, {1.0, 0.5, 1.0}).value();
    const std::vector<double> start = {5.0, kNaN, -0.5};
    const GradientAscentResult r = projected_gradient_ascent(objective, start, box, 0).value();
    EXPECT_EQ(r.point, (std::vector<double>{1.0, 0.0, -0.5}));
    RolloutSmoothObjective reference(f, model, model.initial_state(), {});
    EXPECT_TRUE(same_bits(r.value, reference(r.point).value()));
    EXPECT_EQ(objective.evaluations(), 7u);  // 2n + 1
}

TEST(ProjectedGradientAscent, ClimbsIntoTheBandAndStaysInTheBox) {
    const LinearModel model = integrator();
    const Formula f = parse("always[0.5, 1.5](x > 1 and x < 3)");
    const optim::Bounds box = optim::validate_bounds({-2.0, -2.0, -2.0}, {2.0, 2.0, 2.0}).value();
    RolloutSmoothObjective objective(f, model, model.initial_state(), {});
    const std::vector<double> zero(3, 0.0);
    const GradientAscentResult r = projected_gradient_ascent(objective, zero, box, 200).value();
    for (double u : r.point) {
        EXPECT_GE(u, -2.0);
        EXPECT_LE(u, 2.0);
    }
    const signal::Trace trace = model.rollout(model.x0(), r.point).value();
    for (std::size_t k = 1; k <= 3; ++k) {
        EXPECT_GT((*trace.get("x"))[k], 1.0) << k;
        EXPECT_LT((*trace.get("x"))[k], 3.0) << k;
    }
    RolloutSmoothObjective reference(f, model, model.initial_state(), {});
    EXPECT_TRUE(same_bits(r.value, reference(r.point).value()));
}

TEST(ProjectedGradientAscent, ANegatedObjectiveDescends) {
    const LinearModel model = integrator();
    const Formula f = parse("always[0, 1.5](x < 1)");
    const optim::Bounds box = optim::Bounds::unbounded(3);
    RolloutSmoothObjective objective(f, model, model.initial_state(), {}, ObjectiveSense::NegatedRobustness);
    const std::vector<double> zero(3, 0.0);
    const GradientAscentResult r = projected_gradient_ascent(objective, zero, box, 50).value();
    RolloutSmoothObjective plain(f, model, model.initial_state(), {});
    EXPECT_LT(plain(r.point).value(), plain(zero).value());
    EXPECT_GT(r.value, 0.0);  // the negated robustness: a violation was reached
}

TEST(ProjectedGradientAscent, StalledSearchesStopAfterFortyRejections) {
    const LinearModel model = integrator();
    struct Case {
        const char* label;
        const char* formula;
        std::uint64_t iterations;
        std::uint64_t stop_after;  // iterations actually run
    };
    // x at time 0 is the initial state: no input moves it, so the gradient
    // is 0 and the current point is proposed again. sqrt of a negative
    // state is NaN, which never compares greater.
    const Case cases[] = {
        {"flat", "x < 5", 1000, 40},
        {"flat, few iterations", "x < 5", 7, 7},
        {"NaN", "sqrt(x - 1) > 0", 1000, 40},
    };
    for (const Case& c : cases) {
        const Formula f = parse(c.formula);
        RolloutSmoothObjective objective(f, model, model.initial_state(), {});
        // A NaN gradient proposes NaN coordinates, which the box turns into
        // its lower bounds: still the same time-0 value.
        const optim::Bounds box = optim::validate_bounds({-1.0, -1.0, -1.0}, {1.0, 1.0, 1.0}).value();
        const std::vector<double> start = {0.5, 0.25, -1.0};
        const GradientAscentResult r = projected_gradient_ascent(objective, start, box, c.iterations).value();
        EXPECT_EQ(r.point, start) << c.label;
        EXPECT_EQ(objective.evaluations(), 7 * (1 + c.stop_after)) << c.label;
    }
}

// A NaN objective gives a NaN gradient, so every candidate has NaN
// coordinates before the box projects them. Where the box has a lower side
// the candidate becomes that side and is evaluated (NaN again, rejected);
// where it is open the candidate would be -inf, which no rollout takes, and
// it is rejected unevaluated. Either way the search ends after 40 rejections
// with the projected start.
TEST(ProjectedGradientAscent, ANanObjectiveEndsWithTheProjectedStartOnEveryBox) {
    const LinearModel model = integrator();
    const Formula f = parse("sqrt(x - 100) >= 0");
    struct Case {
        const char* label;
        std::vector<double> lower, upper;
        std::uint64_t evaluations;  // 7 per evaluated point
    };
    const Case cases[] = {
        {"finite box", {-1, -1, -1}, {1, 1, 1}, 7 * 41},
        {"lower sides only", {-1, -1, -1}, {kInf, kInf, kInf}, 7 * 41},
        {"open box", {-kInf, -kInf, -kInf}, {kInf, kInf, kInf}, 7},
        {"upper sides only", {-kInf, -kInf, -kInf}, {1, 1, 1}, 7},
        {"one open lower side", {-1, -kInf, -1}, {1, 1, 1}, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const optim::Bounds box = optim::validate_bounds(c.lower, c.upper).value();
        RolloutSmoothObjective objective(f, model, model.initial_state(), {});
        Result<GradientAscentResult> r = projected_gradient_ascent(objective, std::vector<double>(3, 0.0), box, 200);
        ASSERT_TRUE(r.ok()) << r.error().message();
        EXPECT_EQ(r->point, std::vector<double>(3, 0.0));
        EXPECT_TRUE(std::isnan(r->value));
        EXPECT_EQ(objective.evaluations(), c.evaluations);
    }
}

TEST(ProjectedGradientAscent, ObjectiveErrorsEndTheSearch) {
    const LinearModel model = integrator();
    const Formula f = parse("always(z > 0)");
    RolloutSmoothObjective objective(f, model, model.initial_state(), {});
    Result<GradientAscentResult> r =
        projected_gradient_ascent(objective, std::vector<double>(3, 0.0), optim::Bounds::unbounded(3), 10);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::UnknownVariable);

    RolloutSmoothObjective short_input(parse("x > 0"), model, model.initial_state(), {});
    r = projected_gradient_ascent(short_input, std::vector<double>(2, 0.0), optim::Bounds::unbounded(2), 10);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::PackedLengthMismatch);
}

TEST(ProjectedGradientAscent, ProbesMayLeaveTheBoxButCandidatesNever) {
    const LinearModel model = integrator();
    const Formula f = parse("eventually[1.5, 1.5](x > 10)");
    // Every coordinate pinned: the probes around the start still see the
    // slope, but each candidate is projected back onto the pinned point.
    const optim::Bounds pinned = optim::validate_bounds({0.5, 0.5, 0.5}, {0.5, 0.5, 0.5}).value();
    RolloutSmoothObjective objective(f, model, model.initial_state(), {});
    std::vector<double> gradient;
    ASSERT_TRUE(finite_difference_value_and_gradient(objective, std::vector<double>{0.5, 0.5, 0.5}, gradient).ok());
    for (double g : gradient) EXPECT_NEAR(g, 1.0, 1e-6);
    const GradientAscentResult r =
        projected_gradient_ascent(objective, std::vector<double>(3, 0.0), pinned, 100).value();
    EXPECT_EQ(r.point, (std::vector<double>{0.5, 0.5, 0.5}));
    EXPECT_EQ(r.value, -8.5);
}

TEST(ProjectedGradientAscent, AShortBoxLimitsOnlyItsCoordinates) {
    const LinearModel model = integrator();
    // Every input raises x at the end; only the first is boxed.
    const Formula f = parse("eventually[1.5, 1.5](x > 10)");
    RolloutSmoothObjective objective(f, model, model.initial_state(), {});
    const optim::Bounds box = optim::validate_bounds({-0.5}, {0.5}).value();
    const GradientAscentResult r =
        projected_gradient_ascent(objective, std::vector<double>(3, 0.0), box, 100).value();
    EXPECT_LE(r.point[0], 0.5);
    EXPECT_GT(r.point[1] + r.point[2], 9.0);
}

}  // namespace
}  // namespace korvel::synthesis
