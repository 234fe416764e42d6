#include "synthesis/controller.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "synthesis/gradient_search.h"
#include "synthesis/halfspace.h"
#include "test_helpers.h"

namespace korvel::synthesis {
namespace {

using formula::Formula;
using test_helpers::parse;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kDt = 0.2;
constexpr std::uint64_t kHorizon = 10;

optim::Bounds box(std::size_t n, double low, double high) {
    Result<optim::Bounds> b = optim::validate_bounds(std::vector<double>(n, low), std::vector<double>(n, high));
    EXPECT_TRUE(b.ok());
    return std::move(b).value();
}

// Position p and velocity v under an acceleration input.
LinearModel double_integrator_model() {
    Result<LinearModel> m = LinearModel::create({{1, kDt}, {0, 1}}, {{0.5 * kDt * kDt}, {kDt}}, {0, 0}, {"p", "v"},
                                                kDt, kHorizon);
    EXPECT_TRUE(m.ok());
    return std::move(m).value();
}
std::shared_ptr<const SynthesisModel> double_integrator() {
    return std::make_shared<const LinearModel>(double_integrator_model());
}

// The band |p| <= 1 over the whole horizon.
const char* const kBand = "always[0, 2](p <= 1 and p >= -1)";
// Outside the convex fragment: the gradient path.
const char* const kReach = "eventually[0, 2](p >= 0.5)";

Controller make(const char* spec, std::uint64_t width, std::uint64_t budget_ns, std::optional<optim::Bounds> bounds,
                std::optional<SmoothConfig> smooth = std::nullopt) {
    Result<Controller> c = Controller::create(double_integrator(), parse(spec), width, budget_ns,
                                              std::move(bounds), smooth);
    EXPECT_TRUE(c.ok()) << c.error().message();
    return std::move(c).value();
}

void expect_in_box(const optim::Bounds& b, const std::vector<double>& u) {
    for (std::size_t j = 0; j < u.size() && j < b.dimension(); ++j) {
        EXPECT_GE(u[j], b.lower()[j]) << j;
        EXPECT_LE(u[j], b.upper()[j]) << j;
    }
}

// One gradient iteration from `start`: the whole gradient path of a call
// whose budget is 0.
std::vector<double> one_gradient_iteration(const char* spec, std::vector<double> state, std::vector<double> start,
                                           const optim::Bounds& b) {
    const Formula f = parse(spec);
    const LinearModel model = double_integrator_model();
    RolloutSmoothObjective objective(f, model, state, SmoothConfig{});
    Result<GradientAscentResult> r = projected_gradient_ascent(objective, start, b, 1);
    EXPECT_TRUE(r.ok());
    return r->point;
}

TEST(Controller, KeepsADoubleIntegratorInABandOverAClosedLoop) {
    const optim::Bounds limits = box(kHorizon, -2, 2);
    Controller c = make(kBand, 1, 0, limits);
    double p = 0.8, v = 0.5;  // heading out of the band
    double largest = 0.0;
    for (int step = 0; step < 60; ++step) {
        Result<std::vector<double>> u = c.control(std::vector<double>{p, v});
        ASSERT_TRUE(u.ok()) << u.error().message();
        ASSERT_EQ(u->size(), 1u);
        ASSERT_GE((*u)[0], -2.0);
        ASSERT_LE((*u)[0], 2.0);
        const double a = (*u)[0];
        p = p + kDt * v + 0.5 * kDt * kDt * a;
        v = v + kDt * a;
        largest = std::max(largest, std::fabs(p));
        ASSERT_LE(std::fabs(p), 1.0) << "step " << step;
    }
    // The largest margin lies at the centre of the band.
    EXPECT_LT(std::fabs(p), 0.1);
    EXPECT_LT(std::fabs(v), 0.1);
}

TEST(Controller, ConvexPathReturnsTheFirstStepOfTheQuadraticProgramsPlan) {
    const optim::Bounds limits = box(kHorizon, -2, 2);
    const std::vector<double> state = {0.8, 0.5};
    std::optional<std::vector<double>> plan =
        convex_control_step(*double_integrator(), parse(kBand), limits, state);
    ASSERT_TRUE(plan.has_value());
    ASSERT_EQ(plan->size(), kHorizon);
    expect_in_box(limits, *plan);

    Controller c = make(kBand, 1, 0, limits);
    Result<std::vector<double>> u = c.control(state);
    ASSERT_TRUE(u.ok());
    EXPECT_EQ(*u, std::vector<double>{(*plan)[0]});
    EXPECT_EQ(c.warm_start(), shift_warm_start(*plan, 1));

    // A measured state shorter than the model's counts the missing
    // components as 0; a longer one's extra entries are ignored.
    EXPECT_EQ(convex_control_step(*double_integrator(), parse(kBand), limits, std::vector<double>{0.8}),
              convex_control_step(*double_integrator(), parse(kBand), limits, std::vector<double>{0.8, 0.0}));
    EXPECT_EQ(convex_control_step(*double_integrator(), parse(kBand), limits, std::vector<double>{0.8, 0.5, 9.0}),
              plan);
}

TEST(Controller, ConvexStepApplicability) {
    struct Case {
        const char* label;
        const char* spec;
        optim::Bounds bounds;
        bool convex;
    };
    const Case cases[] = {
        {"conjunction under always", kBand, box(kHorizon, -2, 2), true},
        {"open box", kBand, box(kHorizon, -kInf, kInf), true},
        {"negated inequality", "always[0, 2](not (p > 1))", box(kHorizon, -2, 2), true},
        {"eventually", kReach, box(kHorizon, -2, 2), false},
        {"disjunction", "p > 1 or p < -1", box(kHorizon, -2, 2), false},
        {"box of another dimension", kBand, box(3, -2, 2), false},
        {"name that is not a state", "always(q < 1)", box(kHorizon, -2, 2), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(convex_control_step(*double_integrator(), parse(c.spec), c.bounds, std::vector<double>{0, 0})
                      .has_value(),
                  c.convex);
    }
}

// The quadratic program has no feasibility status: a requirement no input
// in the box can meet still yields a plan, projected into the box, and the
// controller returns its first step without complaint. Here p >= 5 from
// rest with |u| <= 1: the plan raises the smallest margin (the earliest
// step of the window) by accelerating as hard as the box allows.
TEST(Controller, ImpossibleRequirementStillYieldsInputsInTheBox) {
    const optim::Bounds limits = box(kHorizon, -1, 1);
    const Formula spec = parse("always[0.4, 2](p >= 5)");
    std::optional<std::vector<double>> plan =
        convex_control_step(*double_integrator(), spec, limits, std::vector<double>{0, 0});
    ASSERT_TRUE(plan.has_value());
    expect_in_box(limits, *plan);
    EXPECT_NEAR((*plan)[0], 1.0, 1e-6);
    EXPECT_NEAR((*plan)[1], 1.0, 1e-6);
    Controller c = make("always[0.4, 2](p >= 5)", 1, 0, limits);
    Result<std::vector<double>> u = c.control(std::vector<double>{0, 0});
    ASSERT_TRUE(u.ok());
    EXPECT_EQ(*u, std::vector<double>{(*plan)[0]});
}

// x_{k+1} = x_k + gain u_k must reach [1, 1.2] at step 1 and stay there,
// with |u| <= 2. The band is reachable at every gain; the larger the gain,
// the narrower the inputs that meet it and the slower the dual ascent of the
// quadratic program converges: at gain 100 its point after 4000 steps lies
// far outside the box and the requirement, and the plan projected into the
// box drives x to 200. Such a point is not used: the program is solved
// exactly instead, and the plan meets the requirement at every gain.
TEST(Controller, ConvexPlansMeetAReachableRequirementWhateverTheInputGain) {
    const Formula spec = parse("always[1, 3](x >= 1) and always(x <= 1.2)");
    const optim::Bounds limits = box(3, -2, 2);
    for (const double gain : {1.0, 10.0, 100.0, 1000.0}) {
        SCOPED_TRACE(gain);
        Result<LinearModel> m = LinearModel::create({{1}}, {{gain}}, {0}, {"x"}, 1.0, 3);
        ASSERT_TRUE(m.ok());
        std::optional<std::vector<double>> plan = convex_control_step(*m, spec, limits, std::vector<double>{0});
        ASSERT_TRUE(plan.has_value());
        expect_in_box(limits, *plan);
        double x = 0.0;
        for (const double u : *plan) {
            x = x + gain * u;
            EXPECT_GE(x, 1.0);
            EXPECT_LE(x, 1.2);
        }
    }
}

// A tight requirement: |x| < 1.29 over steps 1..5 leaves a margin of about
// 0.04 to the best plan in the box. The dual ascent's point meets the
// program's rows within their scale, yet its plan drives x to -1.305; the
// exact minimiser's plan meets the requirement and is the one returned.
TEST(Controller, ConvexPlanMeetsATightRequirementTheAscentsPlanMisses) {
    const std::vector<double> x0{0.557, 0.657, 0.384};
    Result<LinearModel> m = LinearModel::create(
        {{1.185, -1.549, -1.237}, {0.254, 0.258, 0.478}, {0.692, 0.580, -0.849}}, {{-0.764}, {-0.361}, {-0.920}},
        x0, {"x", "y", "z"}, 1.0, 5);
    ASSERT_TRUE(m.ok());
    const Formula spec = parse("always[1, inf](x < 1.29 and x > -1.29)");
    const optim::Bounds limits = box(5, -0.807, 0.807);
    std::optional<std::vector<double>> plan = convex_control_step(*m, spec, limits, x0);
    ASSERT_TRUE(plan.has_value());
    expect_in_box(limits, *plan);
    Result<signal::Trace> trace = m->rollout(x0, *plan);
    ASSERT_TRUE(trace.ok());
    const std::vector<double>& x = *trace->get("x");
    for (std::size_t k = 1; k < x.size(); ++k) {
        EXPECT_LT(x[k], 1.29) << k;
        EXPECT_GT(x[k], -1.29) << k;
    }
}

TEST(Controller, GradientPathWithoutBudgetRunsOneIterationFromTheWarmStart) {
    const optim::Bounds limits = box(kHorizon, -1, 1);
    Controller c = make(kReach, 2, 0, limits);
    EXPECT_EQ(c.warm_start(), std::vector<double>(kHorizon, 0.0));

    const std::vector<double> first_state = {0, 0};
    const std::vector<double> plan = one_gradient_iteration(kReach, first_state, c.warm_start(), limits);
    Result<std::vector<double>> u = c.control(first_state);
    ASSERT_TRUE(u.ok()) << u.error().message();
    EXPECT_EQ(*u, std::vector<double>(plan.begin(), plan.begin() + 2));
    EXPECT_EQ(c.warm_start(), shift_warm_start(plan, 2));

    // The second call starts from the first plan shifted by one step.
    const std::vector<double> second_state = {0.1, 0.2};
    const std::vector<double> second = one_gradient_iteration(kReach, second_state, shift_warm_start(plan, 2), limits);
    u = c.control(second_state);
    ASSERT_TRUE(u.ok());
    EXPECT_EQ(*u, std::vector<double>(second.begin(), second.begin() + 2));
    EXPECT_EQ(c.warm_start(), shift_warm_start(second, 2));
}

TEST(Controller, WholePlanWhenTheWidthIsTheInputDimension) {
    for (const char* spec : {kBand, kReach}) {
        SCOPED_TRACE(spec);
        Controller c = make(spec, kHorizon, 0, box(kHorizon, -1, 1));
        Result<std::vector<double>> u = c.control(std::vector<double>{0.5, 0});
        ASSERT_TRUE(u.ok());
        EXPECT_EQ(u->size(), kHorizon);
        EXPECT_EQ(c.warm_start(), *u);
    }
}

TEST(Controller, ABoxOfAnotherDimensionLimitsOnlyItsCoordinates) {
    const optim::Bounds short_box = box(3, 0.25, 0.5);
    Controller c = make(kBand, kHorizon, 0, short_box);
    Result<std::vector<double>> u = c.control(std::vector<double>{0, 0});
    ASSERT_TRUE(u.ok());
    ASSERT_EQ(u->size(), kHorizon);
    expect_in_box(short_box, *u);
    EXPECT_EQ(*u, one_gradient_iteration(kBand, {0, 0}, std::vector<double>(kHorizon, 0.0), short_box));
}

// Whatever the budget buys on this machine, the result has the input width,
// lies in the box, and the warm start keeps the plan's length.
TEST(Controller, ABudgetedGradientPathKeepsItsShapes) {
    const optim::Bounds limits = box(kHorizon, -0.5, 0.5);
    for (const std::uint64_t budget : {std::uint64_t{1'000'000}, std::uint64_t{20'000'000}}) {
        SCOPED_TRACE(budget);
        Controller c = make(kReach, 1, budget, limits);
        std::vector<double> state = {0, 0};
        for (int step = 0; step < 3; ++step) {
            Result<std::vector<double>> u = c.control(state);
            ASSERT_TRUE(u.ok());
            ASSERT_EQ(u->size(), 1u);
            expect_in_box(limits, *u);
            ASSERT_EQ(c.warm_start().size(), kHorizon);
            expect_in_box(limits, c.warm_start());
            state = {state[0] + kDt * state[1], state[1] + kDt * (*u)[0]};
        }
    }
}

// A budget beyond what the clock can hold still ends: the loop stops once a
// batch gains nothing, here at once, since the inputs cannot change p at
// time 0.
TEST(Controller, HugeBudgetEndsWhenABatchGainsNothing) {
    Controller c = make("eventually[0, 0](p >= 0.5)", 1, std::numeric_limits<std::uint64_t>::max(),
                        box(kHorizon, -1, 1));
    Result<std::vector<double>> u = c.control(std::vector<double>{0, 0});
    ASSERT_TRUE(u.ok());
    EXPECT_EQ(*u, std::vector<double>{0.0});
}

TEST(Controller, Refusals) {
    struct Case {
        const char* label;
        std::uint64_t width;
        const char* spec;
        const char* message;
    };
    const Case cases[] = {
        {"width 0", 0, kBand, "invalid controller configuration: input width 0 must be in 1..=10"},
        {"width above the dimension", 11, kBand, "invalid controller configuration: input width 11 must be in 1..=10"},
        {"missing signal on the gradient path", 1, "eventually(q > 0)",
         "no value available for variable `q`; add a signal named `q` to the trace, or include it in the streaming "
         "update"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.label);
        Controller c = make(k.spec, k.width, 0, std::nullopt);
        Result<std::vector<double>> u = c.control(std::vector<double>{0, 0});
        ASSERT_FALSE(u.ok());
        EXPECT_EQ(u.error().message(), k.message);
        EXPECT_EQ(c.warm_start(), std::vector<double>(kHorizon, 0.0));  // unchanged
    }
}

TEST(Controller, SmoothSettingsAreCheckedAtConstruction) {
    for (const double t : {0.0, -1.0, kInf, std::nan("")}) {
        SCOPED_TRACE(t);
        Result<Controller> c = Controller::create(double_integrator(), parse(kBand), 1, 0, std::nullopt,
                                                  SmoothConfig{t, SoftKind::LogSumExp});
        ASSERT_FALSE(c.ok());
        EXPECT_EQ(c.error().message().rfind("invalid smooth robustness configuration: temperature must be finite "
                                            "and positive, got ",
                                            0),
                  0u);
    }
    EXPECT_TRUE(Controller::create(double_integrator(), parse(kBand), 1, 0, std::nullopt,
                                   SmoothConfig{5e-324, SoftKind::ArithmeticGeometricMean})
                    .ok());
    // The open box follows the model's input dimension.
    Controller c = make(kBand, 1, 0, std::nullopt);
    EXPECT_EQ(c.bounds().dimension(), kHorizon);
}

}  // namespace
}  // namespace korvel::synthesis
