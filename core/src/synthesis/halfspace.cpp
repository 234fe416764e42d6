/*
 * The code expresses each state of a linear model's rollout as an affine function of the packed
 * input, then turns a formula into half-spaces over that input. A half-space stands for form >= 0,
 * and the returned list is a conjunction: all of its entries must hold together.
 * build_affine_rollout has to run first, because the term, predicate and formula steps look states
 * up in its table by step. Anything that does not fit this shape gives nullopt, which differs from
 * an empty list, meaning no constraint. Shifting a warm start is a separate helper on the same
 * packed layout.
 */
#include "synthesis/halfspace.h"

#include <cmath>
#include <limits>
#include <utility>

#include "formula/term_walk.h"
#include "time_tolerance.h"

namespace korvel::synthesis {

using formula::BinaryOp;
using formula::Comparison;
using formula::Expr;
using formula::ExprKind;
using formula::Formula;
using formula::FormulaKind;

namespace {

// Exact zeros only; a NaN coefficient counts as nonzero.
bool all_zero(const AffineForm& f) {
    for (const double c : f.coefficients) {
        if (!(c == 0.0)) return false;
    }
    return true;
}

// The constant is passed in finished instead of being scaled here, so callers work it out before
// they move the form.
AffineForm scaled(AffineForm f, double factor, double constant) {
    for (double& c : f.coefficients) c *= factor;
    f.constant = constant;
    return f;
}

// Relies on all forms in a rollout having the same number of coefficients, and gives 0 when there
// are no steps or no states.
std::size_t packed_length(const AffineRollout& rollout) {
    return rollout.steps.empty() || rollout.steps[0].empty() ? 0 : rollout.steps[0][0].coefficients.size();
}

}  // namespace

// Applies x_{k+1} = A x_k + B u_k to whole affine forms instead of numbers. With A = B = 1, x0 = 2
// and horizon 3, the state at step 2 has coefficients 1, 1, 0 and constant 2: the first two inputs
// have acted and the third has not.
AffineRollout build_affine_rollout(const LinearModel& model, std::span<const double> x0) {
    const std::size_t n = model.x0().size();
    const std::size_t m = model.input_width();
    const std::uint64_t horizon = model.horizon();
    const std::size_t p = static_cast<std::size_t>(horizon) * m;
    AffineRollout rollout;
    rollout.variables = model.variables();
    rollout.dt = model.dt();
    rollout.horizon = horizon;
    rollout.steps.reserve(static_cast<std::size_t>(horizon) + 1);
    std::vector<AffineForm> first(n);
    for (std::size_t i = 0; i < n; ++i) {
        first[i].coefficients.assign(p, 0.0);
        // A short x0 is filled up with zeros, and entries beyond the state count are ignored.
        first[i].constant = i < x0.size() ? x0[i] : 0.0;
    }
    rollout.steps.push_back(std::move(first));
    for (std::uint64_t k = 0; k < horizon; ++k) {
        // This reference is used only until the push_back at the end of the iteration. The new row
        // is built in its own vector because each new state reads all the old ones.
        const std::vector<AffineForm>& now = rollout.steps.back();
        std::vector<AffineForm> next(n);
        for (std::size_t i = 0; i < n; ++i) {
            AffineForm& f = next[i];
            f.coefficients.assign(p, 0.0);
            for (std::size_t j = 0; j < n; ++j) {
                const double a = model.a()[i][j];
                for (std::size_t q = 0; q < p; ++q) f.coefficients[q] += a * now[j].coefficients[q];
                f.constant += a * now[j].constant;
            }
            for (std::size_t l = 0; l < m; ++l) {
                // The inputs of step k occupy indices k * m to k * m + m - 1, so m = 2, k = 3, l =
                // 1 gives index 7. These entries are still zero in the current state's forms, as
                // u_k first acts on the next state.
                f.coefficients[static_cast<std::size_t>(k) * m + l] += model.b()[i][l];
            }
        }
        rollout.steps.push_back(std::move(next));
    }
    return rollout;
}

// Evaluates the term on a stack of forms: leaves push one, and a binary operator replaces its two
// operands with one result. The step is not range-checked and must lie between 0 and the rollout's
// horizon.
std::optional<AffineForm> affine_term(const AffineRollout& rollout, const Expr& expr, std::uint64_t step) {
    const std::size_t p = packed_length(rollout);
    std::vector<AffineForm> values;
    // A function call is refused even when its arguments are constant; both callbacks return false
    // for it.
    auto enter = [](const Expr& e) { return e.kind() != ExprKind::Call; };
    auto leave = [&](const Expr& e) {
        switch (e.kind()) {
        case ExprKind::Literal:
            values.push_back(AffineForm{std::vector<double>(p, 0.0), std::get<formula::Literal>(e.node).value});
            return true;
        case ExprKind::Variable: {
            const std::string& name = std::get<formula::Variable>(e.node).name;
            for (std::size_t i = 0; i < rollout.variables.size(); ++i) {
                if (rollout.variables[i] == name) {
                    values.push_back(rollout.steps[step][i]);
                    return true;
                }
            }
            return false;
        }
        case ExprKind::Call: return false;
        case ExprKind::Binary: break;
        }
        // The right operand is on top of the stack. The left one is changed in place, so it
        // becomes the result without another push.
        AffineForm rhs = std::move(values.back());
        values.pop_back();
        AffineForm& lhs = values.back();
        switch (std::get<formula::Binary>(e.node).op) {
        case BinaryOp::Add:
            for (std::size_t q = 0; q < p; ++q) lhs.coefficients[q] += rhs.coefficients[q];
            lhs.constant += rhs.constant;
            return true;
        case BinaryOp::Sub:
            for (std::size_t q = 0; q < p; ++q) lhs.coefficients[q] -= rhs.coefficients[q];
            lhs.constant -= rhs.constant;
            return true;
        case BinaryOp::Mul: {
            // Both constants are read first because the moves below give the forms away.
            const double cl = lhs.constant;
            const double cr = rhs.constant;
            // A product stays affine only if one side has no input dependence. For 3 * (2u + 1),
            // cl = 3 and cr = 1 give coefficient 6 and constant 3.
            if (all_zero(lhs)) {
                lhs = scaled(std::move(rhs), cl, cl * cr);
                return true;
            }
            if (all_zero(rhs)) {
                lhs = scaled(std::move(lhs), cr, cr * cl);
                return true;
            }
            return false;
        }
        case BinaryOp::Div: {
            // Dividing by an input-dependent form is not affine, and a zero divisor has no usable
            // inverse. For (4u + 2) / 2 the inverse 0.5 gives 2u + 1.
            if (!all_zero(rhs) || rhs.constant == 0.0) return false;
            const double inverse = 1.0 / rhs.constant;
            const double constant = lhs.constant * inverse;
            lhs = scaled(std::move(lhs), inverse, constant);
            return true;
        }
        case BinaryOp::Mod:
        case BinaryOp::Pow: return false;
        }
        return false;
    };
    if (!formula::walk_term(expr, enter, leave)) return std::nullopt;
    return std::move(values.back());
}

// Flips to the opposite side of the same boundary. Points exactly on the boundary satisfy both
// forms.
HalfSpace negate_half_space(const HalfSpace& half_space) {
    HalfSpace out = half_space;
    for (double& c : out.form.coefficients) c = -c;
    out.form.constant = -out.form.constant;
    return out;
}

std::optional<std::vector<HalfSpace>> predicate_half_spaces(const AffineRollout& rollout,
                                                            const formula::Predicate& predicate,
                                                            std::uint64_t step) {
    std::optional<AffineForm> l = affine_term(rollout, predicate.lhs, step);
    if (!l) return std::nullopt;
    std::optional<AffineForm> r = affine_term(rollout, predicate.rhs, step);
    if (!r) return std::nullopt;
    // Moves everything to the left, so that d >= 0 means lhs >= rhs. For x < 3 with x = u + 2, d
    // is u - 1, and its negation 1 - u >= 0 says u <= 1.
    HalfSpace d{std::move(*l)};
    for (std::size_t q = 0; q < d.form.coefficients.size(); ++q) d.form.coefficients[q] -= r->coefficients[q];
    d.form.constant -= r->constant;
    switch (predicate.op) {
    // Strict and non-strict comparisons give the same half-space, so the boundary is included even
    // for a strict one.
    case Comparison::Greater:
    case Comparison::GreaterEqual: return std::vector<HalfSpace>{d};
    case Comparison::Less:
    case Comparison::LessEqual: return std::vector<HalfSpace>{negate_half_space(d)};
    // Equality holds where both opposite half-spaces do. Inequality would need either of two
    // sides, which a conjunction cannot express.
    case Comparison::Equal: return std::vector<HalfSpace>{negate_half_space(d), d};
    case Comparison::NotEqual: return std::nullopt;
    }
    return std::nullopt;
}

std::optional<std::vector<HalfSpace>> formula_to_half_spaces(const AffineRollout& rollout, const Formula& formula,
                                                             std::uint64_t step) {
    // Every accepted node contributes its children's lists in order, so a
    // depth-first visit that appends at the leaves gives the concatenation;
    // any refused node refuses the whole formula.
    struct Frame {
        // Points into the caller's formula tree, which must stay alive during the call.
        const Formula* formula;
        std::uint64_t step;
    };
    std::vector<Frame> stack{{&formula, step}};
    std::vector<HalfSpace> out;
    auto append = [&](std::optional<std::vector<HalfSpace>> spaces) {
        if (!spaces) return false;
        for (HalfSpace& h : *spaces) out.push_back(std::move(h));
        return true;
    };
    while (!stack.empty()) {
        // Copied before the pop, since later pushes may overwrite or move the stack's storage.
        const Frame frame = stack.back();
        stack.pop_back();
        const Formula& f = *frame.formula;
        switch (f.kind()) {
        case FormulaKind::Predicate:
            if (!append(predicate_half_spaces(rollout, std::get<formula::Predicate>(f.node), frame.step))) {
                return std::nullopt;
            }
            break;
        case FormulaKind::Not: {
            const auto* p = std::get_if<formula::Predicate>(&std::get<formula::Not>(f.node).child->node);
            // Negation is handled only directly above an ordering comparison, where flipping one
            // half-space is enough. Negating an equality would need a choice between two sides.
            if (p == nullptr || p->op == Comparison::Equal || p->op == Comparison::NotEqual) return std::nullopt;
            std::optional<std::vector<HalfSpace>> spaces = predicate_half_spaces(rollout, *p, frame.step);
            if (!spaces || spaces->size() != 1) return std::nullopt;
            out.push_back(negate_half_space((*spaces)[0]));
            break;
        }
        case FormulaKind::And: {
            const auto& n = std::get<formula::And>(f.node);
            // The right side goes on first so that the left side is popped first and its
            // half-spaces come first in the result.
            stack.push_back({n.rhs.get(), frame.step});
            stack.push_back({n.lhs.get(), frame.step});
            break;
        }
        case FormulaKind::Always: {
            const auto& n = std::get<formula::Always>(f.node);
            const double at = static_cast<double>(frame.step) * rollout.dt;
            // Counts down so that the earliest step is popped first, with k one above the step so
            // that the unsigned counter can end after step 0. With dt = 0.5, frame.step = 1,
            // interval [0.5, 1.0] and horizon 4, the window is 1.0 to 1.5 and steps 2 and 3 are
            // pushed. A window that contains no step pushes nothing, so its child is not examined
            // and cannot refuse the formula.
            for (std::uint64_t k = rollout.horizon + 1; k > 0; --k) {
                const double t = static_cast<double>(k - 1) * rollout.dt;
                if (!(t >= (n.interval.lower + at) - kTimeTolerance)) continue;
                // Without an upper bound, the window runs to the last step of the rollout.
                if (n.interval.upper && !(t <= (at + *n.interval.upper) + kTimeTolerance)) continue;
                stack.push_back({n.child.get(), k - 1});
            }
            break;
        }
        default: return std::nullopt;
        }
    }
    return out;
}

// Drops the first step's m inputs and repeats the last step's, keeping the length: 1, 2, 3, 4, 5,
// 6 with m = 2 becomes 3, 4, 5, 6, 5, 6. Requires m to be no larger than the length of u, as the
// iterators would otherwise leave the span.
std::vector<double> shift_warm_start(std::span<const double> u, std::size_t m) {
    std::vector<double> next(u.begin() + static_cast<std::ptrdiff_t>(m), u.end());
    next.insert(next.end(), u.end() - static_cast<std::ptrdiff_t>(m), u.end());
    return next;
}

}  // namespace korvel::synthesis
