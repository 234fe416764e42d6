/*
 * Checks input synthesis and its counterpart, the search for violating inputs, on small linear
 * models whose reachable states can be worked out by hand. Results are compared with a separate
 * rollout scored by the exact evaluator, or with the same search run by hand from a known seed.
 * Other tests pin how Auto resolves, what an iteration count of 0 means and which error a bad
 * request gives. Comparing whole input vectors relies on the searches being deterministic for a
 * fixed seed and configuration.
 */
#include "synthesis/synthesize.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "semantics/discrete.h"
#include "synthesis/cma_search.h"
#include "synthesis/falsify.h"
#include "test_helpers.h"

namespace korvel::synthesis {
namespace {

using namespace test_helpers;

// x_{k+1} = x_k + u_k from x0 = 0, steps of 1.
LinearModel integrator(std::uint64_t horizon) {
    // After k steps x is the sum of the first k inputs, so inputs of 1 give 0, 1, 2, 3. A horizon
    // of h takes h inputs and yields h + 1 samples; the expected values below are derived from
    // this.
    return LinearModel::create({{1.0}}, {{1.0}}, {0.0}, {"x"}, 1.0, horizon).value();
}

// A 2-state plant with a 2-wide input: a lightly coupled pair of integrators.
LinearModel plant() {
    // Per step, x gains 0.1 y + 0.5 u0 and y becomes 0.9 y + 0.1 u0 + u1. Six steps of two inputs
    // make a packed vector of 12, the length of the boxes used with this model.
    return LinearModel::create({{1.0, 0.1}, {0.0, 0.9}}, {{0.5, 0.0}, {0.1, 1.0}}, {0.0, 0.0}, {"x", "y"}, 1.0, 6)
        .value();
}

optim::Bounds box_of(std::size_t n, double lo, double hi) {
    return optim::validate_bounds(std::vector<double>(n, lo), std::vector<double>(n, hi)).value();
}

// The model kind without an affine form.
class Opaque final : public SynthesisModel {
public:
    explicit Opaque(LinearModel inner) : inner_(std::move(inner)) {}
    std::uint64_t input_dimension() const override { return inner_.input_dimension(); }
    std::span<const double> initial_state() const override { return inner_.initial_state(); }
    Result<signal::Trace> rollout(std::span<const double> s, std::span<const double> u) const override {
        return inner_.rollout(s, u);
    }
    // The one answer that differs from the wrapped model: trajectories are the same, so a changed
    // outcome comes from the lack of an affine form alone.
    std::optional<LinearModel> as_linear() const override { return std::nullopt; }

private:
    LinearModel inner_;
};

// Unwraps a run that should succeed. It uses EXPECT because googletest's ASSERT macros need a
// function returning void; after a failure the caller gets NaN and Auto, a backend no successful
// run reports.
SynthesisOutcome synthesize_ok(const SynthesisModel& model, const Formula& spec, std::optional<optim::Bounds> box,
                               Backend backend, std::uint64_t max_iters = 0, std::uint64_t population = 0,
                               std::optional<SmoothConfig> smooth = std::nullopt) {
    Result<SynthesisOutcome> r =
        synthesize_with_backend(model, spec, std::move(box), smooth, backend, max_iters, population);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
    return r.ok() ? std::move(r).value() : SynthesisOutcome{kNaN, {}, Backend::Auto, false};
}

// The result's robustness is the offline evaluator's on the rollout of its input.
void expect_checked(const SynthesisModel& model, const Formula& spec, const SynthesisOutcome& r,
                    const std::string& label) {
    const signal::Trace trace = model.rollout(model.initial_state(), r.input).value();
    EXPECT_TRUE(same_bits(r.robustness, semantics::robustness_at_start(spec, trace).value())) << label;
    EXPECT_EQ(r.holds, r.robustness >= 0.0) << label;
}

TEST(Synthesize, EveryBackendReachesTheTargetBand) {
    const LinearModel model = plant();
    const Formula spec = parse("eventually[0, 3](always[0, 2](x > 1 and x < 2)) and always(abs(y) < 3)");
    // abs(y) < 3 is written as two inequalities, because an abs term would make the formula
    // non-affine. The window starts at 2: with inputs up to 2, x reaches at most 0.5 * 2 = 1 at
    // sample 1, so including that sample would cap the robustness at 0.
    const Formula affine = parse("always[2, 6](x > 1 and x < 2) and always(y < 3 and y > -3)");
    struct Case {
        const char* label;
        const Formula* spec;
        std::optional<optim::Bounds> box;
        Backend backend;
        Backend ran;
    };
    const Case cases[] = {
        {"open box, auto", &spec, std::nullopt, Backend::Auto, Backend::Gradient},
        {"gradient", &spec, box_of(12, -2, 2), Backend::Gradient, Backend::Gradient},
        {"cma-es", &spec, box_of(12, -2, 2), Backend::CmaEs, Backend::CmaEs},
        {"milp", &affine, box_of(12, -2, 2), Backend::Milp, Backend::Milp},
        {"finite box and affine formula, auto", &affine, box_of(12, -2, 2), Backend::Auto, Backend::Milp},
    };
    for (const Case& c : cases) {
        const SynthesisOutcome r = synthesize_ok(model, *c.spec, c.box, c.backend);
        EXPECT_EQ(r.backend, c.ran) << c.label;
        EXPECT_EQ(r.input.size(), 12u) << c.label;
        EXPECT_GE(r.robustness, 0.0) << c.label;
        EXPECT_TRUE(r.holds) << c.label;
        expect_checked(model, *c.spec, r, c.label);
        if (c.box)
            for (double u : r.input) {
                // The slack admits round-off at the edge of the box.
                EXPECT_GE(u, -2.0 - 1e-9) << c.label;
                EXPECT_LE(u, 2.0 + 1e-9) << c.label;
            }
    }
}

TEST(Synthesize, AutoChoosesMilpOnlyForFiniteBoxesAffineModelsAndAffineFormulas) {
    const LinearModel model = integrator(3);
    const Opaque opaque(integrator(3));
    const Formula affine = parse("always(x > 0.5)");
    const Formula with_abs = parse("always(abs(x) > 0.5)");
    const Formula past = parse("historically(x > 0.5)");
    const optim::Bounds finite = box_of(3, -1, 1);
    // One infinite bound on one coordinate is enough to rule out Milp.
    const optim::Bounds half_open = optim::validate_bounds({-1, -1, -1}, {1, kInf, 1}).value();
    const optim::Bounds low_open = optim::validate_bounds({-1, -kInf, -1}, {1, 1, 1}).value();
    struct Case {
        const char* label;
        const SynthesisModel* model;
        const Formula* spec;
        const optim::Bounds* box;
        Backend resolved;
    };
    // Rows after the first change one condition each, so a wrong resolution points at the
    // condition that was missed.
    const Case cases[] = {
        {"finite, linear, affine", &model, &affine, &finite, Backend::Milp},
        {"an infinite upper bound", &model, &affine, &half_open, Backend::Gradient},
        {"an infinite lower bound", &model, &affine, &low_open, Backend::Gradient},
        {"a non-affine term", &model, &with_abs, &finite, Backend::Gradient},
        {"a past operator", &model, &past, &finite, Backend::Gradient},
        {"no affine form", &opaque, &affine, &finite, Backend::Gradient},
    };
    for (const Case& c : cases)
        EXPECT_EQ(resolve_backend(Backend::Auto, *c.model, *c.spec, *c.box), c.resolved) << c.label;
    // Explicit choices pass through even where Milp could not run: no affine form, an abs term and
    // an open bound at once.
    for (Backend b : {Backend::Gradient, Backend::CmaEs, Backend::Milp})
        EXPECT_EQ(resolve_backend(b, opaque, with_abs, half_open), b);
    // The empty box is finite everywhere.
    EXPECT_EQ(resolve_backend(Backend::Auto, model, affine, optim::Bounds::unbounded(0)), Backend::Milp);
}

TEST(Synthesize, ZeroIterationsMeanTwoHundred) {
    const LinearModel model = integrator(4);
    // x starts at 0, so a good input jumps by about 1.25 and then stays; the middle of the band
    // gives the best robustness, 0.25.
    const Formula spec = parse("always[1, 4](x > 1 and x < 1.5)");
    const optim::Bounds box = box_of(4, -3, 3);
    for (Backend b : {Backend::Gradient, Backend::CmaEs}) {
        const SynthesisOutcome zero = synthesize_ok(model, spec, box, b, 0);
        const SynthesisOutcome two_hundred = synthesize_ok(model, spec, box, b, 200);
        // The short run shows that the count reaches the backend; without it, a count that was
        // ignored would pass the equality check.
        const SynthesisOutcome few = synthesize_ok(model, spec, box, b, 2);
        EXPECT_EQ(zero.input, two_hundred.input) << int(b);
        EXPECT_NE(zero.input, few.input) << int(b);
    }
}

TEST(Synthesize, CmaEsIsSeededWith42AndTakesThePopulation) {
    const LinearModel model = integrator(10);
    const Formula spec = parse("eventually[0, 10](x > 3)");
    const SynthesisOutcome a = synthesize_ok(model, spec, std::nullopt, Backend::CmaEs, 20);
    const SynthesisOutcome b = synthesize_ok(model, spec, std::nullopt, Backend::CmaEs, 20);
    EXPECT_EQ(a.backend, Backend::CmaEs);
    EXPECT_EQ(a.input, b.input);

    // The same run by hand: default population (10 for n = 10), seed 42.
    SmoothRobustnessScores scores(spec, model, SmoothConfig{});
    // The seed is left at the configuration's default, so this also ties that default to the one
    // synthesis uses.
    optim::CmaConfig config;
    config.max_generations = 20;
    const CmaOutcome by_hand =
        cma_es_batched(scores, std::vector<double>(10, 0.0), 10, optim::Bounds::unbounded(10), config).value();
    EXPECT_EQ(a.input, by_hand.point);

    config.population = 3;
    SmoothRobustnessScores again(spec, model, SmoothConfig{});
    const CmaOutcome three =
        cma_es_batched(again, std::vector<double>(10, 0.0), 10, optim::Bounds::unbounded(10), config).value();
    EXPECT_EQ(synthesize_ok(model, spec, std::nullopt, Backend::CmaEs, 20, 3).input, three.point);
}

TEST(Synthesize, HoldsAtZeroButNotAtNaN) {
    const LinearModel model = integrator(2);
    // The formula has no temporal operator, so it is judged at the first sample, where x = 0
    // whatever the input. The robustness is exactly 0, the smallest value that holds.
    const SynthesisOutcome zero = synthesize_ok(model, parse("x >= 0"), std::nullopt, Backend::Gradient, 1);
    EXPECT_EQ(zero.robustness, 0.0);
    EXPECT_TRUE(zero.holds);
    // At the first sample x is 0, so sqrt(0 - 1) is NaN. The run still succeeds; the NaN goes into
    // the result, and NaN >= 0 is false.
    const SynthesisOutcome nan = synthesize_ok(model, parse("sqrt(x - 1) > 0"), box_of(2, -1, 1), Backend::Gradient, 1);
    EXPECT_TRUE(std::isnan(nan.robustness));
    EXPECT_FALSE(nan.holds);
}

TEST(Synthesize, Refusals) {
    const LinearModel model = integrator(3);
    const Opaque opaque(integrator(3));
    const Formula spec = parse("always(x < 1)");
    const Formula unknown = parse("always(z < 1)");
    const Formula prob = parse("P >= 0.9 (always(x < 1))");
    struct Case {
        const char* label;
        const SynthesisModel* model;
        const Formula* spec;
        std::optional<optim::Bounds> box;
        std::optional<SmoothConfig> smooth;
        Backend backend;
        const char* message;
    };
    const char* temperature = "invalid smooth robustness configuration: temperature must be finite and positive, got ";
    // These strings have to outlive the table, whose rows keep only the pointers from c_str().
    const std::string got0 = std::string(temperature) + "0";
    const std::string got_neg = std::string(temperature) + "-1";
    const std::string got_inf = std::string(temperature) + "inf";
    const std::string got_nan = std::string(temperature) + "NaN";
    // A bad temperature is refused whichever backend is asked for. The Milp row has an open box as
    // well, so its message shows that the settings are checked first.
    const Case cases[] = {
        {"temperature 0", &model, &spec, std::nullopt, SmoothConfig{0.0}, Backend::Gradient, got0.c_str()},
        {"temperature -1", &model, &spec, std::nullopt, SmoothConfig{-1.0}, Backend::CmaEs, got_neg.c_str()},
        {"temperature inf", &model, &spec, std::nullopt, SmoothConfig{kInf}, Backend::Milp, got_inf.c_str()},
        {"temperature NaN", &model, &spec, std::nullopt, SmoothConfig{kNaN}, Backend::Auto, got_nan.c_str()},
        {"milp without an affine form", &opaque, &spec, box_of(3, -1, 1), std::nullopt, Backend::Milp,
         "unsupported: the MILP backend needs an affine model; use Gradient or CmaEs"},
    };
    for (const Case& c : cases) {
        Result<SynthesisOutcome> r = synthesize_with_backend(*c.model, *c.spec, c.box, c.smooth, c.backend, 0, 0);
        ASSERT_FALSE(r.ok()) << c.label;
        EXPECT_EQ(r.error().message(), c.message) << c.label;
    }
    struct KindCase {
        const char* label;
        const Formula* spec;
        std::optional<optim::Bounds> box;
        Backend backend;
        ErrorKind kind;
    };
    // The model here is affine, so the Milp rows get past that refusal and fail on the box: one is
    // infinite, the other covers 2 of the 3 inputs.
    const KindCase kinds[] = {
        {"unknown variable, gradient", &unknown, std::nullopt, Backend::Gradient, ErrorKind::UnknownVariable},
        {"unknown variable, cma-es", &unknown, std::nullopt, Backend::CmaEs, ErrorKind::UnknownVariable},
        {"P, gradient", &prob, std::nullopt, Backend::Gradient, ErrorKind::NeedsStatistics},
        {"P, cma-es", &prob, std::nullopt, Backend::CmaEs, ErrorKind::NeedsStatistics},
        // The open box reaches the mixed-integer backend unchanged.
        {"milp over the open box", &spec, std::nullopt, Backend::Milp, ErrorKind::InvalidConfig},
        {"milp over a short box", &spec, box_of(2, -1, 1), Backend::Milp, ErrorKind::InvalidConfig},
    };
    for (const KindCase& c : kinds) {
        Result<SynthesisOutcome> r =
            synthesize_with_backend(model, *c.spec, c.box, std::nullopt, c.backend, 5, 0);
        ASSERT_FALSE(r.ok()) << c.label;
        EXPECT_EQ(r.error().kind(), c.kind) << c.label << ": " << r.error().message();
    }
    // The smallest subnormal temperature is finite and positive (its huge
    // gradients are kept finite by the box).
    synthesize_ok(model, spec, box_of(3, -1, 1), Backend::Gradient, 1, 0, SmoothConfig{5e-324});
}

TEST(Synthesize, AShortBoxLeavesTheOtherInputsFree) {
    const LinearModel model = integrator(3);
    // The window holds sample 3 alone, where x = u0 + u1 + u2. With u0 at most 0.5, the two inputs
    // the box does not cover must add more than 4.5.
    const Formula spec = parse("eventually[3, 3](x > 5)");
    const optim::Bounds box = box_of(1, -0.5, 0.5);
    for (Backend b : {Backend::Gradient, Backend::CmaEs}) {
        const SynthesisOutcome r = synthesize_ok(model, spec, box, b);
        EXPECT_LE(std::fabs(r.input[0]), 0.5) << int(b);
        EXPECT_TRUE(r.holds) << int(b);
    }
}

// ------------------------------------------------------------ falsification

TEST(Falsify, FindsAKnownViolation) {
    // Pushing the integrator at full input for three steps passes 2.
    const LinearModel model = integrator(5);
    const Formula spec = parse("always(x < 2)");
    const optim::Bounds box = box_of(5, -1, 1);
    // The last argument allows a single run. Full input gives x = 5 at the end, so the robustness
    // can go down to 2 - 5 = -3.
    const Witness w = falsify(model, spec, box, optim::CmaConfig{}, 1).value();
    EXPECT_LT(w.robustness, 0.0);
    EXPECT_EQ(w.trace.len(), 6u);
    EXPECT_EQ(w.input.size(), 5u);
    const signal::Trace rolled = model.rollout(model.x0(), w.input).value();
    EXPECT_EQ(*w.trace.get("x"), *rolled.get("x"));
    EXPECT_TRUE(same_bits(w.robustness, semantics::robustness_at_start(spec, rolled).value()));

    const Witness again = falsify(model, spec, box, optim::CmaConfig{}, 1).value();
    EXPECT_EQ(again.input, w.input);
}

TEST(Falsify, RestartsWithTheNextSeedsWhileNothingIsViolated) {
    const LinearModel model = integrator(4);
    const optim::Bounds box = box_of(4, -1, 1);
    optim::CmaConfig config;
    config.max_generations = 15;
    config.seed = 9;
    // One CMA-ES run with the seed given and all else as in `config`, so that the restarts of
    // falsify can be replayed one at a time.
    auto run = [&](const Formula& spec, std::uint64_t seed) {
        ExactRobustnessScores scores(spec, model);
        optim::CmaConfig c = config;
        c.seed = seed;
        return cma_es_batched(scores, std::vector<double>(4, 0.0), 4, box, c).value();
    };

    // Out of reach: three runs with seeds 9, 10, 11; the best score wins.
    const Formula safe = parse("always(x < 10)");
    // Four inputs of at most 1 keep x at or below 4, so the robustness is at least 10 - 4 = 6 and
    // no run finds a violation.
    const Witness w = falsify(model, safe, box, config, 3).value();
    CmaOutcome best = run(safe, 9);
    for (std::uint64_t s : {10u, 11u}) {
        CmaOutcome r = run(safe, s);
        // The strict comparison keeps the earlier seed on a tie.
        if (r.score > best.score) best = r;
    }
    EXPECT_EQ(w.input, best.point);
    EXPECT_GE(w.robustness, 0.0);
    // The score is the negated robustness, so the highest score marks the input nearest to a
    // violation.
    EXPECT_TRUE(same_bits(w.robustness, -best.score));

    // Found at once: no further run.
    const Formula reachable = parse("always(x < 1.5)");
    // Two inputs of 1 already bring x to 2, past 1.5, so the run with seed 9 finds a violation and
    // the other two allowed runs are not needed.
    const Witness once = falsify(model, reachable, box, config, 3).value();
    EXPECT_EQ(once.input, run(reachable, 9).point);
    EXPECT_LT(once.robustness, 0.0);

    // 0 and 1 both mean one run.
    EXPECT_EQ(falsify(model, safe, box, config, 0).value().input, run(safe, 9).point);
    EXPECT_EQ(falsify(model, safe, box, config, 1).value().input, run(safe, 9).point);
}

TEST(Falsify, NoGenerationsGiveTheProjectedZeroInput) {
    const LinearModel model = integrator(3);
    const optim::Bounds box = optim::validate_bounds({0.5, -1, -1}, {1, 1, 1}).value();
    optim::CmaConfig config;
    // Zero is taken literally here, so the result is the starting point itself.
    config.max_generations = 0;
    const Witness w = falsify(model, parse("always(x < 2)"), box, config, 1).value();
    // The zero start lies outside [0.5, 1] in the first coordinate and is moved to 0.5. x is then
    // 0, 0.5, 0.5, 0.5, and the worst margin is 2 - 0.5 = 1.5.
    EXPECT_EQ(w.input, (std::vector<double>{0.5, 0.0, 0.0}));
    EXPECT_EQ(w.robustness, 1.5);
}

TEST(Falsify, ErrorsEndTheCall) {
    const LinearModel model = integrator(3);
    const optim::Bounds box = box_of(3, -1, 1);
    // With two runs allowed, an error is returned and not treated as a run without a violation.
    EXPECT_EQ(falsify(model, parse("always(q < 2)"), box, optim::CmaConfig{}, 2).error().kind(),
              ErrorKind::UnknownVariable);
    EXPECT_EQ(falsify(model, parse("P >= 0.5 (x < 2)"), box, optim::CmaConfig{}, 2).error().kind(),
              ErrorKind::NeedsStatistics);
}

TEST(FindCounterexample, DescendsToAViolation) {
    const LinearModel model = integrator(5);
    const Formula spec = parse("always(x < 2)");
    const Witness w = find_counterexample(model, spec, box_of(5, -1, 1), 200, std::nullopt).value();
    EXPECT_LT(w.robustness, 0.0);
    EXPECT_EQ(w.trace.len(), 6u);
    for (double u : w.input) EXPECT_LE(std::fabs(u), 1.0);

    // No iteration: the witness of the projected zero input.
    const optim::Bounds box = optim::validate_bounds({-1, 0.25, -1, -1, -1}, {1, 1, 1, 1, 1}).value();
    // A count of 0 means no iteration here, unlike in synthesize_with_backend, where it stands for
    // 200. The second input, 0.25, holds x at 0.25 from sample 2 on, and 2 - 0.25 = 1.75.
    const Witness none = find_counterexample(model, spec, box, 0, std::nullopt).value();
    EXPECT_EQ(none.input, (std::vector<double>{0, 0.25, 0, 0, 0}));
    EXPECT_EQ(none.robustness, 1.75);
}

TEST(FindCounterexample, Refusals) {
    const LinearModel model = integrator(3);
    const optim::Bounds box = box_of(3, -1, 1);
    Result<Witness> hot = find_counterexample(model, parse("always(x < 2)"), box, 5, SmoothConfig{0.0});
    ASSERT_FALSE(hot.ok());
    EXPECT_EQ(hot.error().message(),
              "invalid smooth robustness configuration: temperature must be finite and positive, got 0");
    EXPECT_EQ(find_counterexample(model, parse("always(q < 2)"), box, 5, std::nullopt).error().kind(),
              ErrorKind::UnknownVariable);
    // Settings are used as given: the other kind runs too.
    EXPECT_TRUE(find_counterexample(model, parse("always(x < 2)"), box, 5,
                                    SmoothConfig{10.0, SoftKind::ArithmeticGeometricMean})
                    .ok());
}

}  // namespace
}  // namespace korvel::synthesis
