// Gradient search: projected gradient ascent with a self-adjusting step on
// the smooth robustness of a model's rollout, the gradient taken by central
// finite differences over the packed input vector.
//
// The objective is compiled once (`RolloutSmoothObjective`) and then
// evaluated once per point with reused buffers: a rollout from the given
// initial state, then the smooth robustness at time 0. Every gradient costs
// 2n + 1 evaluations (the value, then f(x + h e_i) and f(x - h e_i) per
// coordinate, h = 1e-6), so an iteration of the search costs 2n + 1
// rollouts whether its candidate is accepted or not.
//
// Entry point for callers that drive a model towards a requirement (the
// synthesis backend, the receding-horizon controller, counterexample search):
//
//   RolloutSmoothObjective objective(formula, model, state, settings);
//   Result<GradientAscentResult> r =
//       projected_gradient_ascent(objective, warm_start, box, iterations);
//   // r->point: best packed input found (inside the box), r->value: its
//   // objective value. Errors of the rollout or of the smooth evaluation end
//   // the search and are returned unchanged.
//
// The search runs on the caller's thread. An objective holds mutable buffers
// and evaluates in the scratch of the thread that made it: use it on that
// thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "error.h"
#include "formula/formula.h"
#include "optim/bounds.h"
#include "synthesis/model.h"
#include "synthesis/smooth_program.h"
#include "synthesis/soft.h"

namespace korvel::synthesis {

/// Which way the objective points: the smooth robustness itself, or its
/// negation (a search towards violation). Negating each value is the same,
/// bit for bit, as negating the value and gradient of the unnegated
/// objective.
enum class ObjectiveSense : std::uint8_t { Robustness, NegatedRobustness };

/// The smooth robustness at time 0 of the rollout of `model` from
/// `initial_state` under a packed input, with the given settings (used as
/// given: callers check them with `check_smooth_settings`). The formula, the
/// model and the state must outlive the objective.
class RolloutSmoothObjective {
public:
    RolloutSmoothObjective(const formula::Formula& formula, const SynthesisModel& model,
                           std::span<const double> initial_state, const SmoothConfig& settings,
                           ObjectiveSense sense = ObjectiveSense::Robustness);
    ~RolloutSmoothObjective();
    RolloutSmoothObjective(const RolloutSmoothObjective&) = delete;
    RolloutSmoothObjective& operator=(const RolloutSmoothObjective&) = delete;

    /// Rolls out under `packed` and evaluates. Errors: the rollout's
    /// (PackedLengthMismatch for a wrong length, NonFinite for a state that
    /// leaves the finite numbers), then the smooth robustness's
    /// (UnknownVariable, NeedsStatistics, ...), then EmptyTrace.
    Result<double> operator()(std::span<const double> packed);

    /// `finite_difference_value_and_gradient` at x (below).
    Result<double> value_and_gradient(std::span<const double> x, std::vector<double>& gradient);

    /// How many evaluations were made so far.
    std::uint64_t evaluations() const { return evaluations_; }

private:
    const SynthesisModel& model_;
    std::span<const double> initial_state_;
    SmoothConfig settings_;
    ObjectiveSense sense_;
    detail::SmoothProgram program_;
    detail::SmoothScratch& scratch_;
    RolloutScratch rollout_;
    std::vector<double> probe_;  ///< the perturbed copy of x
    std::uint64_t evaluations_ = 0;
};

/// The value at x and the central-difference gradient, gradient_i =
/// (f(x + 1e-6 e_i) - f(x - 1e-6 e_i)) / 2e-6, written to `gradient`
/// (resized to len(x)). Evaluation order: the value, then per coordinate
/// from 0 the plus and the minus point; the perturbed points are not
/// projected anywhere. The first error ends it.
Result<double> finite_difference_value_and_gradient(RolloutSmoothObjective& objective,
                                                    std::span<const double> x,
                                                    std::vector<double>& gradient);

struct GradientAscentResult {
    std::vector<double> point;  ///< the best point, inside the box
    double value;               ///< its objective value
};

/// Projected gradient ascent from `start` (projected into `box` first, a
/// NaN coordinate becoming its lower bound) for at most `iterations`
/// iterations. With step s from 1.0, each iteration proposes the current
/// point plus s times its gradient, projected into the box; a strictly
/// higher value is accepted (s grows by 1.2), anything else, NaN included,
/// is rejected (s halves; below 1e-12 the search stops). A candidate with a
/// coordinate that is still not finite after the projection (a NaN or
/// infinite step where the box is open) is rejected without being
/// evaluated. The best point is always the current one. With 0 iterations
/// the result is the projected start and its value.
Result<GradientAscentResult> projected_gradient_ascent(RolloutSmoothObjective& objective,
                                                       std::span<const double> start, const optim::Bounds& box,
                                                       std::uint64_t iterations);

struct ValueAndGradient {
    double value;                  ///< the objective at the point
    std::vector<double> gradient;  ///< one central difference per input coordinate
};

/// One value-and-gradient evaluation from an arbitrary initial state: the
/// settings check (`check_smooth_settings`, when settings are given; none
/// means temperature 10 and LogSumExp), then
/// `finite_difference_value_and_gradient` at `input`, which is not projected
/// anywhere; its length must be the model's input dimension
/// (PackedLengthMismatch otherwise).
Result<ValueAndGradient> rollout_smooth_gradient(const formula::Formula& formula, const SynthesisModel& model,
                                                 std::span<const double> initial_state,
                                                 std::span<const double> input,
                                                 const std::optional<SmoothConfig>& smooth);

}  // namespace korvel::synthesis
