// Input synthesis: search for a packed input vector under which a model
// satisfies a formula, by one of three backends, then score the rollout of
// the input found with the exact robustness at its first sample.
//
//   Gradient  projected gradient ascent on the smooth robustness
//   CmaEs     CMA-ES on the smooth robustness (seed 42)
//   Milp      the mixed-integer encoding over the model's affine form
//   Auto      Milp when the box is finite everywhere, the model affine and
//             the formula affine; Gradient otherwise
//
// Example:
//   Result<SynthesisOutcome> r =
//       synthesize_with_backend(model, spec, std::nullopt, std::nullopt, Backend::Auto, 0, 0);
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "error.h"
#include "formula/formula.h"
#include "synthesis/backend.h"
#include "optim/bounds.h"
#include "synthesis/model.h"
#include "synthesis/soft.h"

namespace korvel::synthesis {

struct SynthesisOutcome {
    double robustness;          ///< exact robustness of the rollout at its first sample
    std::vector<double> input;  ///< the packed input that was rolled out
    Backend backend;            ///< the backend that ran, never Auto
    bool holds;                 ///< robustness >= 0 (false for NaN)
};

/// The backend `Auto` resolves to: Milp when every bound of the box is
/// finite, the model has an affine form and `formula_is_affine(spec)`;
/// Gradient otherwise. Other backends are returned as they are.
Backend resolve_backend(Backend backend, const SynthesisModel& model, const formula::Formula& spec,
                        const optim::Bounds& box);

/// Runs synthesis on the caller's thread. No bounds means the open box over
/// the model's input dimension (a given box is used whatever its length);
/// no smoothing settings mean temperature 10 and LogSumExp, given ones must
/// pass `check_smooth_settings`. `max_iters` 0 means 200 (gradient
/// iterations or CMA-ES generations); `population` 0 is CMA-ES's default
/// rule. Errors: the settings check, the backend's (Milp without an affine
/// form: Unsupported "the MILP backend needs an affine model; use Gradient
/// or CmaEs"), then the final rollout's and the exact robustness's.
Result<SynthesisOutcome> synthesize_with_backend(const SynthesisModel& model, const formula::Formula& spec,
                                                 std::optional<optim::Bounds> bounds,
                                                 const std::optional<SmoothConfig>& smooth, Backend backend,
                                                 std::uint64_t max_iters, std::uint64_t population);

}  // namespace korvel::synthesis
