/*
 * Tests the random generator, the CMA-ES loop and the two rollout scorers. The loop is driven
 * through small fake objectives: one records the batches it is given, the other misbehaves on
 * demand. Since the start point is its own batch, index 0 of a recording is the start and index g
 * is generation g. Where a result should be exact, the tests recompute it independently and
 * compare bits instead of using a tolerance.
 */
#include "synthesis/cma_search.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "semantics/discrete.h"
#include "synthesis/smooth.h"
#include "test_helpers.h"

namespace korvel::synthesis {
namespace {

using namespace test_helpers;

// A batch objective over a function of one point, recording every batch.
class Recorder final : public BatchObjective {
public:
    explicit Recorder(std::function<double(const std::vector<double>&)> f) : f_(std::move(f)) {}
    Result<void> score(std::span<const std::vector<double>> candidates, std::vector<double>& scores) override {
        // A deep copy is needed because the loop overwrites the same candidate vectors in the next
        // generation.
        batches.emplace_back(candidates.begin(), candidates.end());
        for (const std::vector<double>& c : candidates) scores.push_back(f_(c));
        return {};
    }
    std::vector<std::vector<std::vector<double>>> batches;

private:
    std::function<double(const std::vector<double>&)> f_;
};

// The negated squared distance from the point whose coordinates all equal c, so the maximum is 0.
// Example: {0.25, -0.5} around 1 gives -(0.5625 + 2.25) = -2.8125.
double sphere_around(const std::vector<double>& x, double c) {
    double s = 0.0;
    for (double v : x) s += (v - c) * (v - c);
    return -s;
}

// Reports a failure with EXPECT, since ASSERT can't be used in a function that returns a value.
// The caller then gets an empty point and a NaN score, so tests that index the point check its
// size first or rely on success.
CmaOutcome run_ok(BatchObjective& objective, std::vector<double> start, const optim::Bounds& box,
                  const optim::CmaConfig& config) {
    Result<CmaOutcome> r = cma_es_batched(objective, start, start.size(), box, config);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
    return r.ok() ? std::move(r).value() : CmaOutcome{{}, kNaN};
}

TEST(SplitMix64, ThePublishedSequence) {
    SplitMix64 rng(0);
    EXPECT_EQ(rng.next(), 0xE220A8397B1DCDAFull);
    EXPECT_EQ(rng.next(), 0x6E789E6AA1B965F4ull);
    EXPECT_EQ(rng.next(), 0x06C45D188009454Full);

    // Two generators with one seed: b supplies the raw draws from which the deviate of a is
    // rebuilt by hand.
    SplitMix64 a(42), b(42);
    const double u1 = static_cast<double>(b.next() >> 11) * 0x1.0p-53;
    const double u2 = static_cast<double>(b.next() >> 11) * 0x1.0p-53;
    EXPECT_TRUE(same_bits(a.normal(), std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2)));
    // Equal next values prove that both streams have advanced equally, which code replaying the
    // sampling relies on.
    EXPECT_EQ(a.next(), b.next());  // one normal takes exactly two draws
    for (int i = 0; i < 1000; ++i) {
        const double u = a.uniform();
        ASSERT_GE(u, 0.0);
        ASSERT_LT(u, 1.0);
    }
}

TEST(CmaEsBatched, TheFirstGenerationSamplesAroundTheProjectedStart) {
    // With C = I the step of each candidate is its normal vector itself.
    Recorder rec([](const std::vector<double>& x) { return -x[0]; });
    // The lower bound 0.5 on the second coordinate makes projection visible both in the start and
    // in the samples.
    const optim::Bounds box = optim::validate_bounds({-10.0, 0.5, -10.0}, {10.0, 10.0, 10.0}).value();
    optim::CmaConfig config;
    config.max_generations = 1;
    config.seed = 7;
    const std::vector<double> start = {0.0, 0.0, 1.0};  // the second coordinate is projected to 0.5
    run_ok(rec, start, box, config);
    ASSERT_EQ(rec.batches.size(), 2u);
    EXPECT_EQ(rec.batches[0], (std::vector<std::vector<double>>{{0.0, 0.5, 1.0}}));
    const std::vector<std::vector<double>>& first = rec.batches[1];
    // ln 3 is about 1.0986, so 3 ln 3 is about 3.30 and the size is 4 + 3 = 7.
    ASSERT_EQ(first.size(), 7u);  // 4 + floor(3 ln 3)
    // The same seed replays the loop's draws, provided they are taken candidate by candidate and
    // coordinate by coordinate, as in the loops below.
    SplitMix64 rng(7);
    for (std::size_t k = 0; k < first.size(); ++k) {
        const double mean[3] = {0.0, 0.5, 1.0};
        for (std::size_t j = 0; j < 3; ++j) {
            // 0.3 is the initial step that the config leaves at its default. The fma matches the
            // single rounding of the loop; a separate multiply and add could differ in the last
            // bit.
            double want = std::fma(0.3, rng.normal(), mean[j]);
            want = std::fmin(10.0, std::fmax(box.lower()[j], want));
            EXPECT_TRUE(same_bits(first[k][j], want)) << k << " " << j;
        }
    }
}

TEST(CmaEsBatched, MaximisesASphere) {
    Recorder rec([](const std::vector<double>& x) { return sphere_around(x, 1.5); });
    const CmaOutcome r = run_ok(rec, std::vector<double>(5, 0.0), optim::Bounds::unbounded(5), optim::CmaConfig{});
    ASSERT_EQ(r.point.size(), 5u);
    for (double v : r.point) EXPECT_NEAR(v, 1.5, 1e-4);
    // The stored score and point must come from the same candidate, so scoring the point again has
    // to give identical bits.
    EXPECT_TRUE(same_bits(r.score, sphere_around(r.point, 1.5)));
    // Stricter than the per-coordinate check: a score above -1e-8 puts the whole point within 1e-4
    // of the optimum.
    EXPECT_GT(r.score, -1e-8);
}

TEST(CmaEsBatched, ReproducibleFromTheSeed) {
    auto run = [](std::uint64_t seed) {
        // The sine adds ripples along the first coordinate, so the runs compared follow a less
        // regular path than on a plain sphere.
        Recorder rec([](const std::vector<double>& x) { return sphere_around(x, -0.7) + std::sin(5 * x[0]); });
        optim::CmaConfig config;
        config.seed = seed;
        config.max_generations = 40;
        CmaOutcome r = run_ok(rec, std::vector<double>(4, 0.0), optim::Bounds::unbounded(4), config);
        return std::make_pair(r, rec.batches);
    };
    const auto [a, batches_a] = run(42);
    const auto [b, batches_b] = run(42);
    const auto [c, batches_c] = run(43);
    EXPECT_EQ(a.point, b.point);
    EXPECT_TRUE(same_bits(a.score, b.score));
    EXPECT_EQ(batches_a, batches_b);
    // Another seed differs from its very first candidate on.
    ASSERT_GE(batches_c.size(), 2u);
    // Index 1 is the first sampled generation; batch 0 holds the start, which doesn't depend on
    // the seed.
    EXPECT_NE(batches_a[1][0], batches_c[1][0]);
}

TEST(CmaEsBatched, GenerationLimitsAndTheStepStop) {
    struct Case {
        const char* label;
        std::uint64_t population;
        std::uint64_t generations;
        double initial_step;
        double tol_step;
        std::size_t batches;  // the start's batch included
        std::size_t lambda;
    };
    // Without an early stop the batch count is generations + 1. Population 0 selects the default
    // size, 4 + floor(3 ln 2) = 6 for two coordinates. A zero or negative step stays below 1e-11
    // after any positive factor, so the run ends after one generation with 2 batches. With
    // tol_step 0 or NaN the rule is off, and 3 generations give 4 batches.
    const Case cases[] = {
        {"no generation", 0, 0, 0.3, 1e-11, 1, 0},
        {"population 1", 1, 5, 0.3, 1e-11, 6, 1},
        {"population 2", 2, 5, 0.3, 1e-11, 6, 2},
        {"zero step stops after the first mean update", 0, 50, 0.0, 1e-11, 2, 6},
        {"negative step", 0, 50, -1.0, 1e-11, 2, 6},
        {"no stop rule with tol_step 0", 0, 3, 0.0, 0.0, 4, 6},
        {"no stop rule with tol_step NaN", 0, 3, 0.0, kNaN, 4, 6},
    };
    for (const Case& c : cases) {
        Recorder rec([](const std::vector<double>& x) { return sphere_around(x, 1.0); });
        optim::CmaConfig config;
        config.population = c.population;
        config.max_generations = c.generations;
        config.initial_step = c.initial_step;
        config.tol_step = c.tol_step;
        const std::vector<double> start = {0.25, -0.5};
        const CmaOutcome r = run_ok(rec, start, optim::Bounds::unbounded(2), config);
        ASSERT_EQ(rec.batches.size(), c.batches) << c.label;
        for (std::size_t g = 1; g < rec.batches.size(); ++g) {
            EXPECT_EQ(rec.batches[g].size(), c.lambda) << c.label;
            // With sigma 0 the sampled step is multiplied away, so each candidate equals the mean,
            // which is still the start.
            if (c.initial_step == 0.0 && g == 1) {
                for (const std::vector<double>& x : rec.batches[g]) EXPECT_EQ(x, start) << c.label;
            }
        }
        if (c.generations == 0) {
            EXPECT_EQ(r.point, start) << c.label;
            EXPECT_EQ(r.score, sphere_around(start, 1.0)) << c.label;
        }
    }
}

TEST(CmaEsBatched, AShortBoxLimitsOnlyItsCoordinates) {
    Recorder rec([](const std::vector<double>& x) { return x[0] + x[1]; });
    // One pair of bounds for a two-coordinate problem: the second coordinate has no limits.
    const optim::Bounds box = optim::validate_bounds({-0.1}, {0.1}).value();
    optim::CmaConfig config;
    config.max_generations = 30;
    config.initial_step = 1.0;
    const CmaOutcome r = run_ok(rec, std::vector<double>(2, 0.0), box, config);
    bool free_left = false;
    for (std::size_t g = 1; g < rec.batches.size(); ++g)
        for (const std::vector<double>& x : rec.batches[g]) {
            EXPECT_LE(std::fabs(x[0]), 0.1);
            free_left = free_left || std::fabs(x[1]) > 0.1;
        }
    EXPECT_TRUE(free_left);
    // Exact equality holds because clamping stores the bound itself. The score grows with x[0],
    // and a step of 1.0 is wide against the 0.1 limit, so many samples land on it.
    EXPECT_EQ(r.point[0], 0.1);
}

TEST(CmaEsBatched, NonFiniteScoresAfterTheStart) {
    // +inf can become the best; NaN never does, and neither stops the run.
    int calls = 0;
    // Call 1 is the start and must be finite. Call 2 is the first candidate and gives NaN, call 3
    // is the second and gives +inf; after that even calls give NaN and odd ones finite values.
    Recorder rec([&](const std::vector<double>& x) {
        ++calls;
        if (calls == 1) return 0.0;
        if (calls == 3) return kInf;
        return (calls % 2 == 0) ? kNaN : -x[0] * x[0];
    });
    optim::CmaConfig config;
    config.max_generations = 5;
    const CmaOutcome r = run_ok(rec, std::vector<double>(3, 0.0), optim::Bounds::unbounded(3), config);
    EXPECT_EQ(r.score, kInf);
    // Call 3 scored batch 1, candidate 1. No later score is strictly greater than +inf, so that
    // point stays the best.
    EXPECT_EQ(r.point, rec.batches[1][1]);
    // The start plus all five generations: neither the NaN scores nor the infinity ended the run.
    EXPECT_EQ(rec.batches.size(), 6u);
}

// Breaks the scoring contract in one chosen way. Faults of the start act on the first batch; the
// others return a normal 1.0 there and act from the second batch on, so the loop gets past its
// start checks.
class Faulty final : public BatchObjective {
public:
    enum class Fault { NoScoreForStart, ShortBatch, ErrorInGeneration, NaNStart, InfStart };
    explicit Faulty(Fault f) : fault_(f) {}
    Result<void> score(std::span<const std::vector<double>> candidates, std::vector<double>& scores) override {
        ++batches_;
        if (batches_ == 1) {
            if (fault_ == Fault::NoScoreForStart) return {};
            scores.push_back(fault_ == Fault::NaNStart ? kNaN : fault_ == Fault::InfStart ? -kInf : 1.0);
            return {};
        }
        if (fault_ == Fault::ErrorInGeneration) return err::UnknownVariable{"q"};
        // Leaves out exactly one score. Writing i + 1 < size avoids the unsigned wrap that size -
        // 1 would have on an empty batch.
        for (std::size_t i = 0; i + 1 < candidates.size(); ++i) scores.push_back(0.0);
        return {};
    }

private:
    Fault fault_;
    int batches_ = 0;
};

TEST(CmaEsBatched, Refusals) {
    struct Case {
        Faulty::Fault fault;
        const char* message;
    };
    const Case cases[] = {
        {Faulty::Fault::NoScoreForStart,
         "invalid cma_es_batched configuration: the batch objective returned no score for the start point"},
        {Faulty::Fault::NaNStart, "invalid cma_es_batched configuration: the objective is not finite at the start point"},
        {Faulty::Fault::InfStart, "invalid cma_es_batched configuration: the objective is not finite at the start point"},
        {Faulty::Fault::ShortBatch,
         "invalid cma_es_batched configuration: the batch objective returned 3 scores for 4 candidates"},
    };
    for (const Case& c : cases) {
        Faulty objective(c.fault);
        optim::CmaConfig config;
        // Fixes lambda at 4 so that the short batch yields the 3 and 4 in the expected message.
        config.population = 4;
        Result<CmaOutcome> r = cma_es_batched(objective, std::vector<double>(2, 0.0), 2, optim::Bounds::unbounded(2), config);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(), c.message);
    }
    Faulty failing(Faulty::Fault::ErrorInGeneration);
    Result<CmaOutcome> r = cma_es_batched(failing, std::vector<double>(2, 0.0), 2, optim::Bounds::unbounded(2), optim::CmaConfig{});
    ASSERT_FALSE(r.ok());
    // The objective's own error kind must come through, not be rewrapped as an invalid
    // configuration.
    EXPECT_EQ(r.error().kind(), ErrorKind::UnknownVariable);
}

TEST(RolloutScores, ExactAndSmoothScoresOfTheRollout) {
    // Position p gains half of v per step and v gains half of the input, starting from p = 0.25
    // and v = 0. A candidate packs four inputs, one per step.
    const LinearModel model =
        LinearModel::create({{1.0, 0.5}, {0.0, 1.0}}, {{0.0}, {0.5}}, {0.25, 0.0}, {"p", "v"}, 0.5, 4).value();
    const Formula f = formula::parse_formula("always[0, 2](p < 1) and eventually[0, 2](v > 0.5)").value();
    const std::vector<std::vector<double>> candidates = {{0, 0, 0, 0}, {1, 2, -1, 0.5}, {3, 3, 3, 3}};
    ExactRobustnessScores exact(f, model);
    const SmoothConfig settings{5.0, SoftKind::LogSumExp};
    SmoothRobustnessScores smooth(f, model, settings);
    std::vector<double> exact_scores, smooth_scores;
    ASSERT_TRUE(exact.score(candidates, exact_scores).ok());
    ASSERT_TRUE(smooth.score(candidates, smooth_scores).ok());
    ASSERT_EQ(exact_scores.size(), 3u);
    ASSERT_EQ(smooth_scores.size(), 3u);
    for (std::size_t k = 0; k < 3; ++k) {
        // The reference takes a separate route, a fresh rollout and the free robustness functions,
        // so agreement in bits shows that reused scratch carries nothing over between candidates.
        const signal::Trace trace = model.rollout(model.x0(), candidates[k]).value();
        EXPECT_TRUE(same_bits(exact_scores[k], -semantics::robustness_at_start(f, trace).value())) << k;
        EXPECT_TRUE(same_bits(smooth_scores[k], smooth_robustness(f, trace, settings.kind, 5.0).value())) << k;
    }
    // With inputs of 3, v runs 0, 1.5, 3, 4.5, 6 and p runs 0.25, 0.25, 1, 2.5, 4.75, which breaks
    // p < 1. Robustness is then negative and its negation positive.
    EXPECT_GT(exact_scores[2], 0.0);  // p leaves the band: a violation scores positive

    // The first failing candidate ends the batch.
    const std::vector<std::vector<double>> bad = {{0, 0, 0, 0}, {0, 0}, {1, 1, 1, 1}};
    std::vector<double> scores;
    Result<void> r = exact.score(bad, scores);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::PackedLengthMismatch);
    // The score of the first candidate remains, as the scorer doesn't roll back what it has
    // appended.
    EXPECT_EQ(scores.size(), 1u);
}

}  // namespace
}  // namespace korvel::synthesis
