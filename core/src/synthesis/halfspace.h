// Convex half-space extraction for the receding-horizon controller's fast
// path, and the controller's warm start.
//
// Over a linear model every state is an affine function of the packed input
// vector u. When a requirement read at the first step is a conjunction of
// affine inequalities in u (predicates, negated inequalities, `and`,
// `always`), it becomes a list of half-spaces a . u + c >= 0 whose left side
// is the robustness of one predicate; the controller then solves a quadratic
// program over them. Any other shape gives none and the controller takes its
// gradient path instead. Extraction never fails.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "formula/formula.h"
#include "synthesis/model.h"

namespace korvel::synthesis {

/// a . u + constant over the packed input vector u.
struct AffineForm {
    std::vector<double> coefficients;
    double constant = 0.0;
};

/// The requirement a . u + c >= 0 (strict and non-strict comparisons give
/// the same closed half-space).
struct HalfSpace {
    AffineForm form;
};

/// The states of a linear model over its horizon as affine forms of u.
struct AffineRollout {
    std::vector<std::vector<AffineForm>> steps;  ///< H + 1 steps, one form per state
    std::vector<std::string> variables;          ///< state names in model order
    double dt = 1.0;
    std::uint64_t horizon = 0;
};

/// The rollout of `model` from the measured state `x0` (an entry missing
/// from a short measurement counts as 0).
AffineRollout build_affine_rollout(const LinearModel& model, std::span<const double> x0);

/// The half-spaces of `formula` read at `step`, or none when the formula is
/// not a conjunction of affine inequalities. An `always` whose window holds
/// no step gives an empty list.
std::optional<std::vector<HalfSpace>> formula_to_half_spaces(const AffineRollout& rollout,
                                                             const formula::Formula& formula,
                                                             std::uint64_t step);

/// `>`, `>=`: lhs - rhs; `<`, `<=`: rhs - lhs; `==`: rhs - lhs then
/// lhs - rhs; `!=` and non-affine sides: none.
std::optional<std::vector<HalfSpace>> predicate_half_spaces(const AffineRollout& rollout,
                                                            const formula::Predicate& predicate,
                                                            std::uint64_t step);

/// (a, c) to (-a, -c).
HalfSpace negate_half_space(const HalfSpace& half_space);

/// The affine form of a term at `step`, or none (function calls, names that
/// are not states, products of two input-dependent forms, division by a
/// non-constant or by zero, `%` and `^`).
std::optional<AffineForm> affine_term(const AffineRollout& rollout, const formula::Expr& expr,
                                      std::uint64_t step);

/// The next warm start: u without its first m values, then its last m values
/// again, so the length stays. Requires 1 <= m <= len(u).
std::vector<double> shift_warm_start(std::span<const double> u, std::size_t m);

}  // namespace korvel::synthesis
