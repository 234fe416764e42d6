/*
 * Both searches start from an all-zero input and maximize a negated robustness, so a higher score
 * means the formula is closer to failing. Whatever point a search ends on goes through
 * make_witness, which rolls the model out once more and measures the exact robustness. The
 * reported number therefore comes from that rollout and not from the score that guided the search.
 * An error at any stage is returned at once and no partial witness is built.
 */
#include "synthesis/falsify.h"

#include <utility>

#include "semantics/discrete.h"
#include "synthesis/cma_search.h"
#include "synthesis/gradient_search.h"

namespace korvel::synthesis {

Result<Witness> make_witness(const SynthesisModel& model, const formula::Formula& formula,
                             std::vector<double> input) {
    Result<signal::Trace> trace = model.rollout(model.initial_state(), input);
    if (!trace.ok()) return std::move(trace).error();
    Result<double> robustness = semantics::robustness_at_start(formula, *trace);
    if (!robustness.ok()) return std::move(robustness).error();
    return Witness{std::move(input), *robustness, std::move(trace).value()};
}

Result<Witness> falsify(const SynthesisModel& model, const formula::Formula& formula, const optim::Bounds& box,
                        const optim::CmaConfig& config, std::uint64_t restarts) {
    const std::uint64_t n64 = model.input_dimension();
    // Checked before the cast to size_t, which could otherwise cut a huge dimension down to a
    // small one where size_t is narrower than 64 bits.
    if (n64 > std::vector<double>().max_size()) throw std::bad_alloc();
    const std::size_t n = static_cast<std::size_t>(n64);
    const std::vector<double> zero(n, 0.0);
    ExactRobustnessScores scores(formula, model);

    Result<CmaOutcome> first = cma_es_batched(scores, zero, n, box, config);
    if (!first.ok()) return std::move(first).error();
    CmaOutcome best = std::move(first).value();
    // With restarts = 3 the seeds are seed, seed + 1 and seed + 2. Values 0 and 1 both give the
    // first run alone, since it happens before this loop.
    for (std::uint64_t k = 1; k < restarts; ++k) {
        // A NaN best continues as well: only a positive score is a violation.
        if (best.score > 0.0) break;
        optim::CmaConfig again = config;
        again.seed = config.seed + k;
        Result<CmaOutcome> run = cma_es_batched(scores, zero, n, box, again);
        if (!run.ok()) return std::move(run).error();
        if (run->score > best.score) best = std::move(run).value();
    }
    return make_witness(model, formula, std::move(best.point));
}

Result<Witness> find_counterexample(const SynthesisModel& model, const formula::Formula& formula,
                                    const optim::Bounds& box, std::uint64_t max_iters,
                                    const std::optional<SmoothConfig>& smooth) {
    const SmoothConfig settings = smooth.value_or(SmoothConfig{});
    if (smooth) {
        Result<void> checked = check_smooth_settings(settings);
        if (!checked.ok()) return std::move(checked).error();
    }
    const std::uint64_t n64 = model.input_dimension();
    if (n64 > std::vector<double>().max_size()) throw std::bad_alloc();
    const std::vector<double> zero(static_cast<std::size_t>(n64), 0.0);
    // The ascent below raises its objective, so the negated sense makes it lower the smooth
    // robustness.
    RolloutSmoothObjective objective(formula, model, model.initial_state(), settings,
                                     ObjectiveSense::NegatedRobustness);
    Result<GradientAscentResult> found = projected_gradient_ascent(objective, zero, box, max_iters);
    if (!found.ok()) return std::move(found).error();
    return make_witness(model, formula, std::move(found->point));
}

}  // namespace korvel::synthesis
