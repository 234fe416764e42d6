// The receding-horizon controller: each call plans a whole packed input
// vector over the model's horizon from the measured state, returns the
// inputs of the first step and keeps the rest of the plan, shifted by one
// step, as the next call's warm start.
//
// A plan comes from one of two paths. For an affine model whose requirement
// reads as a conjunction of affine inequalities in the inputs, a quadratic
// program maximises the smallest margin of those inequalities while keeping
// the inputs small (`convex_control_step`, not timed). Otherwise gradient
// ascent on the smooth robustness runs from the warm start in batches of
// 1 to 8 iterations until the time budget is spent or a batch gains less
// than 1e-9 (the first iteration always runs, so a call can overrun its
// budget by at most one batch).
//
// The dual ascent of the quadratic program returns a point without a
// status. It is used only when it meets the program's rows within 1e-3 of
// the program's scale; a point the ascent left short of that (large input
// gains converge slowly) is replaced by the program's exact minimiser.
// Near a tight requirement a point within that scale can still miss the
// requirement: its plan is kept when the requirement's predicted rows hold
// on it, and otherwise replaced by the exact minimiser's plan when that one
// meets them. The plan maximises the smallest margin, so a requirement that
// cannot be met at all still yields a plan, projected into the input box.
//
// Example:
//   Result<Controller> c = Controller::create(model, spec, 2, 5'000'000, box, std::nullopt);
//   Result<std::vector<double>> u = c->control(measured_state);  // 2 values
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "error.h"
#include "formula/formula.h"
#include "optim/bounds.h"
#include "synthesis/model.h"
#include "synthesis/soft.h"

namespace korvel::synthesis {

class Controller {
public:
    /// `bounds` none means the open box over the model's input dimension; a
    /// given box is kept whatever its dimension. `smooth` none means
    /// temperature 10 and LogSumExp; a given one must pass
    /// `check_smooth_settings`. `input_width` is checked by `control`.
    static Result<Controller> create(std::shared_ptr<const SynthesisModel> model, formula::Formula spec,
                                     std::uint64_t input_width, std::uint64_t budget_ns,
                                     std::optional<optim::Bounds> bounds, std::optional<SmoothConfig> smooth);

    /// The next `input_width` inputs for the measured `state`. Fails with
    /// InvalidConfig "controller": "input width {} must be in 1..={}" unless
    /// 1 <= input_width <= the model's input dimension, and with the errors
    /// of the gradient path's rollouts and smooth evaluations; a failed call
    /// leaves the warm start as it was.
    Result<std::vector<double>> control(std::span<const double> state);

    /// The plan the next gradient path starts from.
    const std::vector<double>& warm_start() const { return warm_start_; }
    const optim::Bounds& bounds() const { return bounds_; }

private:
    Controller(std::shared_ptr<const SynthesisModel> model, formula::Formula spec, std::uint64_t input_width,
               std::uint64_t budget_ns, optim::Bounds bounds, SmoothConfig smooth)
        : model_(std::move(model)), spec_(std::move(spec)), input_width_(input_width), budget_ns_(budget_ns),
          bounds_(std::move(bounds)), smooth_(smooth) {}

    /// The plan of the gradient path: ascent from the warm start until the
    /// deadline, best point kept.
    Result<std::vector<double>> deadline_gradient_loop(std::span<const double> state) const;

    std::shared_ptr<const SynthesisModel> model_;  ///< shared, never changed
    formula::Formula spec_;                        ///< owned copy of the requirement
    std::uint64_t input_width_;                    ///< inputs per step; length of every result
    std::uint64_t budget_ns_;                      ///< time budget of one gradient path
    optim::Bounds bounds_;                                ///< box over the packed input vector
    SmoothConfig smooth_;                          ///< checked settings of the objective
    std::vector<double> warm_start_;               ///< input-dimension values; zeros at first
};

/// The convex plan for the measured `state`, or none when the model is not
/// affine, the box's dimension is not the packed input length S, the requirement
/// has no half-space form at step 0, or the quadratic program fails. Over
/// z = (u, t): minimise 1/2 |z|^2 - w t subject to the box rows and
/// a . u + c >= t for every half-space (a, c), w = max(100, twice the
/// largest margin a box input can give); the S inputs come back projected
/// into the box. The dual ascent's point (4000 steps) is taken when every
/// row G_k . z <= h_k holds within 1e-3 (|terms of G_k . z| + |h_k| + w);
/// otherwise the active-set solve's point, under the same test, and none
/// when that fails too. A dual-ascent plan that meets the rows but not the
/// requirement (some a . u + c < 0 on the plan in the box) gives way to the
/// active-set solve's plan when that one meets the requirement.
std::optional<std::vector<double>> convex_control_step(const SynthesisModel& model,
                                                       const formula::Formula& spec, const optim::Bounds& box,
                                                       std::span<const double> state);

}  // namespace korvel::synthesis
