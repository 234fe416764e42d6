// The CMA-ES generation loop over a batch objective, and the two batch
// objectives of synthesis: the negated exact robustness of a rollout (the
// falsifier) and the smooth robustness of a rollout (the black-box backend).
//
// The loop maximises: higher scores are better. It asks the objective for the
// scores of a whole generation at once and draws its normal deviates from its
// own SplitMix64 stream seeded with the configured seed, so a run is a pure
// function of its arguments. Everything runs on the caller's thread.
//
// Example:
//   ExactRobustnessScores scores(formula, model);  // score = -robustness
//   Result<CmaOutcome> r = cma_es_batched(scores, zeros, n, box, CmaConfig{});
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "error.h"
#include "formula/formula.h"
#include "semantics/discrete.h"
#include "optim/bounds.h"
#include "optim/cmaes.h"
#include "synthesis/gradient_search.h"
#include "synthesis/model.h"
#include "synthesis/soft.h"

namespace korvel::synthesis {

/// The published SplitMix64 generator: each draw adds 0x9E3779B97F4A7C15 to
/// the state and returns a mix of the new state.
class SplitMix64 {
public:
    explicit SplitMix64(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next();
    /// (next() >> 11) * 2^-53, in [0, 1).
    double uniform();
    /// One standard normal deviate from two uniforms u1, u2 (in that order):
    /// sqrt(-2 ln max(u1, 2^-1022)) cos(2 pi u2), the cosine branch only.
    double normal();

private:
    std::uint64_t state_;
};

/// Scores the candidates of one batch: exactly one score per candidate in
/// candidate order is appended to `scores` (which the caller clears), or an
/// error ends the batch. Higher scores are better.
class BatchObjective {
public:
    virtual ~BatchObjective() = default;
    virtual Result<void> score(std::span<const std::vector<double>> candidates, std::vector<double>& scores) = 0;
};

/// The best point met and its score.
struct CmaOutcome {
    std::vector<double> point;
    double score;
};

/// Maximises the objective by CMA-ES from `start` (n values; projected into
/// `box`) with Hansen's standard parameters and the configured population,
/// generations, initial step, step tolerance and seed. Errors: the
/// objective's, the eigendecomposition's, and InvalidConfig
/// "cma_es_batched": "the batch objective returned no score for the start
/// point", "the objective is not finite at the start point", "the batch
/// objective returned {} scores for {} candidates".
Result<CmaOutcome> cma_es_batched(BatchObjective& objective, std::span<const double> start, std::size_t n,
                                  const optim::Bounds& box, const optim::CmaConfig& config);

/// The falsifier's objective: the negated exact (discrete) robustness at the
/// first sample of the rollout from the model's initial state, so a positive
/// score is a violation. The formula is prepared once; the formula and the
/// model must outlive the scorer.
class ExactRobustnessScores final : public BatchObjective {
public:
    ExactRobustnessScores(const formula::Formula& formula, const SynthesisModel& model);
    Result<void> score(std::span<const std::vector<double>> candidates, std::vector<double>& scores) override;
    /// The score of one candidate.
    Result<double> operator()(std::span<const double> packed);

private:
    const SynthesisModel& model_;
    semantics::PreparedFormula prepared_;
    semantics::EvalScratch scratch_;
    RolloutScratch rollout_;
};

/// The black-box backend's objective: the smooth robustness at time 0 of the
/// rollout from the model's initial state (not negated), with settings used
/// as given.
class SmoothRobustnessScores final : public BatchObjective {
public:
    SmoothRobustnessScores(const formula::Formula& formula, const SynthesisModel& model,
                           const SmoothConfig& settings);
    Result<void> score(std::span<const std::vector<double>> candidates, std::vector<double>& scores) override;

private:
    RolloutSmoothObjective objective_;
};

}  // namespace korvel::synthesis
