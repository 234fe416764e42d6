/*
 * Runs one synthesis request from start to finish. Box, smoothing settings and iteration count are
 * settled first, then the chosen backend leaves its result in `input`, and a common tail rolls
 * that input out and scores it exactly. The backends' own scores are not returned, so results from
 * different backends can be compared. A failing step ends the call with its error.
 */
#include "synthesis/synthesize.h"

#include <cmath>
#include <utility>

#include "optim/vectors.h"
#include "semantics/discrete.h"
#include "synthesis/branch_bound.h"
#include "synthesis/cma_search.h"
#include "synthesis/gradient_search.h"
#include "synthesis/milp_encoding.h"

namespace korvel::synthesis {

namespace {

constexpr std::uint64_t kDefaultIterations = 200;

}  // namespace

Backend resolve_backend(Backend backend, const SynthesisModel& model, const formula::Formula& spec,
                        const optim::Bounds& box) {
    // An explicit choice is returned without checking that it can run, which is why the Milp
    // branch below tests for an affine form again.
    if (backend != Backend::Auto) return backend;
    if (optim::all_finite(box.lower()) && optim::all_finite(box.upper()) && model.as_linear().has_value() &&
        formula_is_affine(spec))
        return Backend::Milp;
    return Backend::Gradient;
}

Result<SynthesisOutcome> synthesize_with_backend(const SynthesisModel& model, const formula::Formula& spec,
                                                 std::optional<optim::Bounds> bounds,
                                                 const std::optional<SmoothConfig>& smooth, Backend backend,
                                                 std::uint64_t max_iters, std::uint64_t population) {
    const std::uint64_t n64 = model.input_dimension();
    // Tested before the cast, which would cut the value where size_t is narrower than 64 bits.
    // This case throws; it is not reported through the Result.
    if (n64 > std::vector<double>().max_size()) throw std::bad_alloc();
    const std::size_t n = static_cast<std::size_t>(n64);
    const optim::Bounds box = bounds ? std::move(*bounds) : optim::Bounds::unbounded(n);
    const SmoothConfig settings = smooth.value_or(SmoothConfig{});
    // Given settings are checked before a backend is chosen, so a bad temperature is refused even
    // for Milp, which takes no settings.
    if (smooth) {
        Result<void> checked = check_smooth_settings(settings);
        if (!checked.ok()) return std::move(checked).error();
    }
    const std::uint64_t iterations = max_iters == 0 ? kDefaultIterations : max_iters;
    const std::vector<double> start(n, 0.0);

    const Backend chosen = resolve_backend(backend, model, spec, box);
    std::vector<double> input;
    switch (chosen) {
        case Backend::Auto:  // resolved above
        case Backend::Gradient: {
            RolloutSmoothObjective objective(spec, model, model.initial_state(), settings);
            Result<GradientAscentResult> found = projected_gradient_ascent(objective, start, box, iterations);
            if (!found.ok()) return std::move(found).error();
            input = std::move(found->point);
            break;
        }
        case Backend::CmaEs: {
            SmoothRobustnessScores scores(spec, model, settings);
            optim::CmaConfig config;
            config.population = population;
            config.max_generations = iterations;
            Result<CmaOutcome> found = cma_es_batched(scores, start, n, box, config);
            if (!found.ok()) return std::move(found).error();
            input = std::move(found->point);
            break;
        }
        case Backend::Milp: {
            const std::optional<LinearModel> linear = model.as_linear();
            if (!linear) return err::Unsupported{"the MILP backend needs an affine model; use Gradient or CmaEs"};
            Result<std::vector<double>> found = milp_synthesize(*linear, spec, box);
            if (!found.ok()) return std::move(found).error();
            input = std::move(found).value();
            break;
        }
    }

    Result<signal::Trace> trace = model.rollout(model.initial_state(), input);
    if (!trace.ok()) return std::move(trace).error();
    // The smooth score can fall short of the exact one: two tied operands of an `and` under
    // LogSumExp at temperature 10 lose ln(2)/10, about 0.069. The verdict therefore rests on the
    // exact robustness.
    Result<double> robustness = semantics::robustness_at_start(spec, *trace);
    if (!robustness.ok()) return std::move(robustness).error();
    const double r = *robustness;
    return SynthesisOutcome{r, std::move(input), chosen == Backend::Auto ? Backend::Gradient : chosen, r >= 0.0};
}

}  // namespace korvel::synthesis
