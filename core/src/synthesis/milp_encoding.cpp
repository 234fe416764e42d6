/*
 * Encodes a temporal formula over affine predicates as variables and rows of a mixed-integer
 * linear program, so that the returned term stands for the formula's robustness at a step.
 * Predicate sides are first reduced to affine forms, keyed by problem variable for encoding or by
 * name for checks that need no builder. The encoder then works through an explicit task stack and
 * a value stack, appending to the shared builder as it goes. Minimum and maximum get one binary
 * selector per operand, while infinite constants are folded away without rows. The builder's state
 * variables must exist for the steps being read before anything is encoded.
 */
#include "synthesis/milp_encoding.h"

#include <cmath>
#include <limits>
#include <utility>

#include "formula/formula_walk.h"
#include "formula/term_walk.h"
#include "optim/simplex.h"
#include "time_tolerance.h"

namespace korvel::synthesis {

using formula::BinaryOp;
using formula::Comparison;
using formula::Expr;
using formula::ExprKind;
using formula::Formula;
using formula::FormulaKind;

namespace {

// Doubles as the bound of free variables and as the robustness of an empty minimum; its negative
// is that of an empty maximum.
constexpr double kInf = std::numeric_limits<double>::infinity();

constexpr const char* kPastText =
    "the MILP backend encodes only future-time STL; past operators (historically, once, since) are not yet encoded";
constexpr const char* kProbabilisticText = "the MILP backend does not encode the probabilistic operator";
constexpr const char* kCallText =
    "the MILP backend supports only affine predicate terms; a function call is not affine";
constexpr const char* kProductText =
    "the MILP backend supports only affine predicate terms; a product of two state-dependent terms is nonlinear";
constexpr const char* kDivisorText =
    "the MILP backend divides an affine term only by a nonzero constant; a variable divisor is nonlinear";
constexpr const char* kModPowText =
    "the MILP backend supports only affine predicate terms; modulo and power are nonlinear";
constexpr const char* kStateText =
    "the MILP backend's predicate names a signal the affine model does not carry as a state component";

// A missing upper bound means an unbounded window, which milp_window_steps recognises by its
// infinite end.
double upper_of(const formula::TemporalInterval& interval) {
    return interval.upper.has_value() ? *interval.upper : kInf;
}

// One term walk serves both key types: `leaf` turns a variable into its form
// (or an error), and the division rule is the only other difference.
template <class Key, class Leaf>
Result<AffineExpr<Key>> linearize(const Expr& expr, Leaf&& leaf, bool divide_by_name) {
    using Form = AffineExpr<Key>;
    // Operand forms wait here in postorder: a leaf pushes one and a binary operator folds two into
    // one, so a finished walk leaves exactly the result.
    std::vector<Form> values;
    std::optional<CoreError> failure;
    auto enter = [&](const Expr& e) {
        // Refusing a call before its arguments are visited means the call is reported, not some
        // problem inside an argument.
        if (e.kind() == ExprKind::Call) {
            failure = CoreError(err::Unsupported{kCallText});
            return false;
        }
        return true;
    };
    auto leave = [&](const Expr& e) {
        switch (e.kind()) {
        case ExprKind::Literal: {
            Form f;
            f.constant = std::get<formula::Literal>(e.node).value;
            values.push_back(std::move(f));
            return true;
        }
        case ExprKind::Variable: {
            Result<Form> f = leaf(std::get<formula::Variable>(e.node).name);
            if (!f.ok()) {
                failure = std::move(f).error();
                return false;
            }
            values.push_back(std::move(f).value());
            return true;
        }
        case ExprKind::Call: return false;  // refused on entry
        case ExprKind::Binary: break;
        }
        // The right operand was visited last, so it is on top. `lhs` refers to the slot below and
        // is overwritten in place, which is valid because nothing is pushed while the reference is
        // in use.
        Form rhs = std::move(values.back());
        values.pop_back();
        Form& lhs = values.back();
        switch (std::get<formula::Binary>(e.node).op) {
        case BinaryOp::Add: lhs = Form::add(lhs, rhs); return true;
        case BinaryOp::Sub: lhs = Form::subtract(lhs, rhs); return true;
        case BinaryOp::Mul: {
            std::optional<Form> p = Form::product(lhs, rhs);
            if (!p) {
                failure = CoreError(err::Unsupported{kProductText});
                return false;
            }
            lhs = std::move(*p);
            return true;
        }
        case BinaryOp::Div: {
            std::optional<Form> q;
            // By name, the division rule is left to Form::divide. By index, only a nonzero
            // constant divisor passes, so x / 4 scales x by 0.25 while 4 / x and x / 0 are
            // refused.
            if (divide_by_name) {
                q = Form::divide(lhs, rhs);
            } else if (rhs.is_constant() && rhs.constant != 0.0) {
                q = Form::scale(lhs, 1.0 / rhs.constant);
            }
            if (!q) {
                failure = CoreError(err::Unsupported{kDivisorText});
                return false;
            }
            lhs = std::move(*q);
            return true;
        }
        case BinaryOp::Mod:
        case BinaryOp::Pow: failure = CoreError(err::Unsupported{kModPowText}); return false;
        }
        return false;
    };
    // Dereferencing `failure` relies on each refusal above storing its error before returning
    // false; a new refusal has to do the same.
    if (!formula::walk_term(expr, enter, leave)) return std::move(*failure);
    return std::move(values.back());
}

bool predicate_is_affine(const formula::Predicate& p) {
    return linearize_term_by_name(p.lhs).has_value() && linearize_term_by_name(p.rhs).has_value();
}

// The encoder's work list. `Encode` expands a node into further tasks; the
// others combine the terms the tasks before them left on the value stack.
struct Task {
    // Negate rewrites the top value, Implies turns two values into one, and MinMax turns `count`
    // values into one. Each task thus leaves one net result for whichever task asked for it.
    enum class Kind : std::uint8_t { Encode, Negate, Implies, MinMax } kind;
    const Formula* formula = nullptr;
    std::uint64_t step = 0;
    std::size_t count = 0;  ///< MinMax: operands on the value stack
    MinMaxMode mode = MinMaxMode::Minimum;
};

// Gives lhs - rhs as one form, ignoring the comparison operator; callers choose the sign. An error
// on the left side is returned before the right side is looked at.
Result<IndexAffine> predicate_difference(const MilpBuilder& builder, const formula::Predicate& p,
                                         std::uint64_t step) {
    Result<IndexAffine> l = linearize_term(builder, p.lhs, step);
    if (!l.ok()) return std::move(l).error();
    Result<IndexAffine> r = linearize_term(builder, p.rhs, step);
    if (!r.ok()) return std::move(r).error();
    return IndexAffine::add(*l, IndexAffine::scale(*r, -1.0));
}

}  // namespace

// Returns the steps, in ascending order, whose time lies in [lower, upper] counted from the time
// of `step`. With dt 0.5, step 2 and window [0.5, 1], the absolute window is [1.5, 2], so steps 3
// and 4 qualify. Steps past the horizon are dropped, so the result can be empty.
std::vector<std::uint64_t> milp_window_steps(const MilpBuilder& builder, std::uint64_t step,
                                             double lower, double upper) {
    const double at = static_cast<double>(step) * builder.dt;
    const double end = at + upper;
    std::vector<std::uint64_t> steps;
    for (std::uint64_t j = 0; j <= builder.horizon; ++j) {
        const double t = static_cast<double>(j) * builder.dt;
        // The tolerance keeps boundary steps that rounding would lose: 3 * 0.1 comes out slightly
        // above 0.3 in doubles.
        if (!((lower + at) - kTimeTolerance <= t)) continue;
        if (!std::isinf(end) && !(t <= end + kTimeTolerance)) continue;
        steps.push_back(j);
    }
    return steps;
}

// Keys are problem variable indices taken from row `step` of state_vars, so `step` must be a valid
// row there. A name that is not among the builder's variables is an error.
Result<IndexAffine> linearize_term(const MilpBuilder& builder, const Expr& expr, std::uint64_t step) {
    auto leaf = [&](const std::string& name) -> Result<IndexAffine> {
        for (std::size_t i = 0; i < builder.variables.size(); ++i) {
            if (builder.variables[i] == name) {
                IndexAffine f;
                f.coefficients.emplace(builder.state_vars[step][i], 1.0);
                return f;
            }
        }
        return err::Unsupported{kStateText};
    };
    return linearize<std::uint32_t>(expr, leaf, false);
}

// The leaf accepts any name, so success says only that the term's shape is affine, not that a
// model carries its signals. The reason for a refusal is dropped.
std::optional<NameAffine> linearize_term_by_name(const Expr& expr) {
    auto leaf = [](const std::string& name) -> Result<NameAffine> {
        NameAffine f;
        f.coefficients.emplace(name, 1.0);
        return f;
    };
    Result<NameAffine> f = linearize<std::string>(expr, leaf, true);
    if (!f.ok()) return std::nullopt;
    return std::move(f).value();
}

namespace {

// True when the formula has no past or probabilistic operator (the encoding
// has none) and every predicate passes `encodes`. Any order of visit gives
// the same answer: every reached node must pass.
template <class PredicateTest>
bool every_node_encodes(const Formula& formula, PredicateTest encodes) {
    auto enter = [&](const Formula& f) {
        switch (f.kind()) {
        case FormulaKind::Predicate:
            // Stop ends the walk with a false result, so a single failing predicate rejects the
            // whole formula.
            return encodes(std::get<formula::Predicate>(f.node)) ? formula::Visit::Operands : formula::Visit::Stop;
        case FormulaKind::Not:
        case FormulaKind::Next:
        case FormulaKind::And:
        case FormulaKind::Or:
        case FormulaKind::Implies:
        case FormulaKind::Always:
        case FormulaKind::Eventually:
        case FormulaKind::Until: return formula::Visit::Operands;
        case FormulaKind::Since:
        case FormulaKind::Historically:
        case FormulaKind::Once:
        case FormulaKind::Probabilistic: return formula::Visit::Stop;
        }
        return formula::Visit::Stop;
    };
    return formula::walk_formula(formula, enter, [](const Formula&) { return true; });
}

}  // namespace

// Stricter than formula_is_affine: names must be states of this builder and divisors must be
// constant. The forms are built and thrown away, so the builder gains no rows.
bool formula_encodes(const MilpBuilder& builder, const Formula& formula) {
    // A predicate's form differs between steps only in its variables'
    // indices, so step 0 answers for every step.
    return every_node_encodes(formula, [&](const formula::Predicate& p) {
        return predicate_difference(builder, p, 0).ok();
    });
}

bool formula_is_affine(const Formula& formula) {
    return every_node_encodes(formula, [](const formula::Predicate& p) { return predicate_is_affine(p); });
}

// Appends lhs - rhs to `out` without clearing it and silently skips predicates that are not
// affine. The comparison plays no part, so `x > 3` and `x < 3` both add x - 3.
void collect_affine_predicates(const Formula& formula, std::vector<NameAffine>& out) {
    // Every predicate, the body of P included, left operand before right.
    auto enter = [&](const Formula& f) {
        if (const auto* p = std::get_if<formula::Predicate>(&f.node)) {
            std::optional<NameAffine> l = linearize_term_by_name(p->lhs);
            std::optional<NameAffine> r = l ? linearize_term_by_name(p->rhs) : std::nullopt;
            if (r) out.push_back(NameAffine::subtract(*l, *r));
        }
        return formula::Visit::Operands;
    };
    formula::walk_formula(formula, enter, [](const Formula&) { return true; });
}

void push_equality_row(MilpBuilder& builder, const std::vector<std::pair<std::uint32_t, double>>& terms,
                       double rhs) {
    builder.problem.rows.push_back(optim::MilpRow{terms, rhs, optim::RowSense::Equal});
}

// Ties a new free variable to the form by moving the form's variables to the left side: for x - 3
// the row is r - x = -3. A form without variables still yields a variable, fixed by its row, and
// not a constant term.
MilpTerm materialize_affine(MilpBuilder& builder, const IndexAffine& expr) {
    const std::uint32_t r = builder.problem.add_variable(-kInf, kInf);
    std::vector<std::pair<std::uint32_t, double>> terms{{r, 1.0}};
    for (const auto& [x, c] : expr.coefficients) terms.emplace_back(x, -c);
    push_equality_row(builder, terms, expr.constant);
    return MilpTerm::variable(r);
}

// Constants, infinities included, are negated without touching the problem. A variable t gets a
// partner n with n + t = 0.
MilpTerm milp_negate(MilpBuilder& builder, const MilpTerm& term) {
    if (!term.is_variable()) return MilpTerm::constant(-term.as_constant());
    const std::uint32_t n = builder.problem.add_variable(-kInf, kInf);
    push_equality_row(builder, {{n, 1.0}, {term.as_variable(), 1.0}}, 0.0);
    return MilpTerm::variable(n);
}

// Returns a term equal to the smallest or largest operand. Constants are folded first, so rows and
// binaries appear only when at least two operands remain.
MilpTerm milp_min_max(MilpBuilder& builder, const std::vector<MilpTerm>& terms, MinMaxMode mode) {
    const bool minimum = mode == MinMaxMode::Minimum;
    const double neutral = minimum ? kInf : -kInf;
    // An absorbing constant decides the result before anything is added.
    for (const MilpTerm& t : terms) {
        // Minus infinity decides a minimum and plus infinity a maximum, whatever the other
        // operands are. An `and` with one side at minus infinity therefore adds no selector rows.
        if (!t.is_variable() && t.as_constant() == -neutral) return MilpTerm::constant(-neutral);
    }
    std::vector<std::uint32_t> operands;
    for (const MilpTerm& t : terms) {
        if (t.is_variable()) {
            // An infinity that gets this far is the neutral one and can be left out. A finite
            // constant becomes a variable with equal bounds, because the rows below refer to
            // operands by index.
            operands.push_back(t.as_variable());
        } else if (!std::isinf(t.as_constant())) {
            operands.push_back(builder.problem.add_variable(t.as_constant(), t.as_constant()));
        }
    }
    // An empty window ends here: `always` becomes plus infinity and `eventually` minus infinity.
    if (operands.empty()) return MilpTerm::constant(neutral);
    if (operands.size() == 1) return MilpTerm::variable(operands[0]);
    optim::MilpProblem& p = builder.problem;
    // Must be at least the gap between the result and each operand; if smaller, the rows of
    // unselected operands would cut off valid solutions.
    const double m = builder.big_m;
    const std::uint32_t r = p.add_variable(-kInf, kInf);
    std::vector<std::pair<std::uint32_t, double>> selectors;
    for (const std::uint32_t y : operands) {
        const std::uint32_t z = p.add_variable(0.0, 1.0);
        // The bounds alone allow fractions; listing z here is what marks it as a binary.
        builder.binaries.push_back(z);
        selectors.emplace_back(z, 1.0);
        if (minimum) {
            // The first row keeps r at or below y; the second says r >= y - m (1 - z), which binds
            // only when z is 1. For operands 2 and 5 with m = 100, selecting the 2 forces r = 2
            // and leaves the loose r >= -95 for the 5. Selecting the 5 would need r >= 5 and r <=
            // 2, which is infeasible.
            p.rows.push_back(optim::MilpRow{{{r, 1.0}, {y, -1.0}}, 0.0, optim::RowSense::LessEqual});
            p.rows.push_back(optim::MilpRow{{{r, 1.0}, {y, -1.0}, {z, -m}}, -m, optim::RowSense::GreaterEqual});
        } else {
            // The mirror image for a maximum: r >= y, and r <= y + m (1 - z).
            p.rows.push_back(optim::MilpRow{{{r, 1.0}, {y, -1.0}}, 0.0, optim::RowSense::GreaterEqual});
            p.rows.push_back(optim::MilpRow{{{r, 1.0}, {y, -1.0}, {z, m}}, m, optim::RowSense::LessEqual});
        }
    }
    // Exactly one selector is 1, so r has to meet one operand; without this row r could drift away
    // from all of them.
    push_equality_row(builder, selectors, 1.0);
    return MilpTerm::variable(r);
}

// Returns the term for `formula` at `step`. The explicit stacks keep formula depth off the native
// stack. On an error, the rows and variables already appended stay in the builder.
Result<MilpTerm> encode_formula_milp(MilpBuilder& builder, const Formula& formula, std::uint64_t step) {
    using Kind = Task::Kind;
    std::vector<Task> tasks{{Kind::Encode, &formula, step}};
    std::vector<MilpTerm> values;
    auto encode = [&](const Formula* f, std::uint64_t at) { tasks.push_back({Kind::Encode, f, at}); };
    auto min_max = [&](std::size_t count, MinMaxMode mode) {
        tasks.push_back({Kind::MinMax, nullptr, 0, count, mode});
    };
    // Tasks run last-in first-out, so a node's operands are pushed in
    // reverse and its combining task first.
    auto windowed = [&](const formula::TemporalInterval& interval, const Formula* child, std::uint64_t at,
                        MinMaxMode mode) {
        // An empty window still pushes its MinMax task, with a count of 0, so the node leaves the
        // neutral constant as its value.
        const std::vector<std::uint64_t> steps = milp_window_steps(builder, at, interval.lower, upper_of(interval));
        min_max(steps.size(), mode);
        for (auto j = steps.rbegin(); j != steps.rend(); ++j) encode(child, *j);
    };
    while (!tasks.empty()) {
        Task task = tasks.back();
        tasks.pop_back();
        switch (task.kind) {
        case Kind::Negate: values.back() = milp_negate(builder, values.back()); continue;
        case Kind::Implies: {
            // The left side was encoded first, so the right side is on top. a -> b is then the
            // maximum of -a and b.
            MilpTerm r = values.back();
            values.pop_back();
            MilpTerm n = milp_negate(builder, values.back());
            values.back() = milp_min_max(builder, {n, r}, MinMaxMode::Maximum);
            continue;
        }
        case Kind::MinMax: {
            // Takes the last `count` values in the order they were encoded. Operands of enclosing
            // nodes lie deeper in the stack and are not touched.
            std::vector<MilpTerm> operands(values.end() - static_cast<std::ptrdiff_t>(task.count), values.end());
            values.resize(values.size() - task.count);
            values.push_back(milp_min_max(builder, operands, task.mode));
            continue;
        }
        case Kind::Encode: break;
        }
        // Rows and variables are only ever appended, so once their counts
        // alone put the relaxations over the bound, the finished program
        // would be refused too.
        if (builder.over_memory_bound != nullptr) {
            const std::uint64_t needed = optim::LpRelaxation::bytes_for(optim::tableau_size_at_least(builder.problem));
            if (needed > builder.memory_bound) return builder.over_memory_bound(needed, builder.memory_bound);
        }
        const Formula* f = task.formula;
        std::uint64_t at = task.step;
        bool past_end = false;
        // A chain of `next` is unwound in place, one step per operator. With horizon 2 and step 1,
        // next(next(p)) moves to step 2 and then runs past the end.
        while (f->kind() == FormulaKind::Next) {
            if (at >= builder.horizon) {
                past_end = true;
                break;
            }
            ++at;
            f = std::get<formula::Next>(f->node).child.get();
        }
        if (past_end) {
            // The child is not encoded in this case, so an unsupported operator below it raises no
            // error. An enclosing `not` turns the value into plus infinity.
            values.push_back(MilpTerm::constant(-kInf));
            continue;
        }
        switch (f->kind()) {
        case FormulaKind::Predicate: {
            const auto& p = std::get<formula::Predicate>(f->node);
            Result<IndexAffine> d = predicate_difference(builder, p, at);
            if (!d.ok()) return std::move(d).error();
            // Every branch makes the term positive when the comparison holds with margin: `x < 3`
            // has the difference x - 3, so it is scaled by -1 to 3 - x.
            switch (p.op) {
            case Comparison::Greater:
            case Comparison::GreaterEqual: values.push_back(materialize_affine(builder, *d)); break;
            case Comparison::Less:
            case Comparison::LessEqual:
                values.push_back(materialize_affine(builder, IndexAffine::scale(*d, -1.0)));
                break;
            case Comparison::Equal:
            case Comparison::NotEqual: {
                // The minimum of d and -d is -|d| and the maximum is |d|. With x = 5, `x == 3` has
                // d = 2 and gives -2, while `x != 3` gives 2.
                const MilpTerm pos = materialize_affine(builder, *d);
                const MilpTerm neg = materialize_affine(builder, IndexAffine::scale(*d, -1.0));
                values.push_back(milp_min_max(builder, {pos, neg},
                                              p.op == Comparison::Equal ? MinMaxMode::Minimum
                                                                        : MinMaxMode::Maximum));
                break;
            }
            }
            break;
        }
        case FormulaKind::Not:
            tasks.push_back({Kind::Negate});
            encode(std::get<formula::Not>(f->node).child.get(), at);
            break;
        case FormulaKind::And: {
            const auto& n = std::get<formula::And>(f->node);
            min_max(2, MinMaxMode::Minimum);
            // The right operand is pushed first so that the left one is popped, encoded and placed
            // on the value stack first.
            encode(n.rhs.get(), at);
            encode(n.lhs.get(), at);
            break;
        }
        case FormulaKind::Or: {
            const auto& n = std::get<formula::Or>(f->node);
            min_max(2, MinMaxMode::Maximum);
            encode(n.rhs.get(), at);
            encode(n.lhs.get(), at);
            break;
        }
        case FormulaKind::Implies: {
            const auto& n = std::get<formula::Implies>(f->node);
            tasks.push_back({Kind::Implies});
            encode(n.rhs.get(), at);
            encode(n.lhs.get(), at);
            break;
        }
        case FormulaKind::Always: {
            const auto& n = std::get<formula::Always>(f->node);
            windowed(n.interval, n.child.get(), at, MinMaxMode::Minimum);
            break;
        }
        case FormulaKind::Eventually: {
            const auto& n = std::get<formula::Eventually>(f->node);
            windowed(n.interval, n.child.get(), at, MinMaxMode::Maximum);
            break;
        }
        // The maximum, over the window's steps j, of the minimum of rhs at j and lhs at each step
        // before j. From step 0, the candidate j = 2 takes three operands: rhs at 2, lhs at 0 and
        // lhs at 1. Each candidate encodes lhs afresh, so the problem grows quadratically with the
        // window's reach.
        case FormulaKind::Until: {
            const auto& n = std::get<formula::Until>(f->node);
            const std::vector<std::uint64_t> steps =
                milp_window_steps(builder, at, n.interval.lower, upper_of(n.interval));
            min_max(steps.size(), MinMaxMode::Maximum);
            for (auto j = steps.rbegin(); j != steps.rend(); ++j) {
                // rhs at j, then lhs at at..j-1, under one minimum.
                const std::uint64_t lhs_count = *j > at ? *j - at : 0;
                min_max(lhs_count + 1, MinMaxMode::Minimum);
                // Counts down so that lhs at `at` is popped first; `k > 0` with `k - 1` avoids an
                // unsigned counter running below zero.
                for (std::uint64_t k = lhs_count; k > 0; --k) encode(n.lhs.get(), at + k - 1);
                encode(n.rhs.get(), *j);
            }
            break;
        }
        case FormulaKind::Next: break;  // unwound above
        case FormulaKind::Since:
        case FormulaKind::Historically:
        case FormulaKind::Once: return err::Unsupported{kPastText};
        case FormulaKind::Probabilistic: return err::Unsupported{kProbabilisticText};
        }
    }
    // Each completed node has left exactly one value, so the root's term is all that remains.
    return values.back();
}

// Encodes `child` at each step of the window and returns the terms uncombined, in ascending step
// order, leaving the minimum or maximum to the caller. An empty window gives an empty list; the
// first error ends the loop, and rows added for earlier steps stay.
Result<std::vector<MilpTerm>> milp_window_terms(MilpBuilder& builder, const Formula& child,
                                                std::uint64_t step, double lower, double upper) {
    std::vector<MilpTerm> terms;
    for (const std::uint64_t j : milp_window_steps(builder, step, lower, upper)) {
        Result<MilpTerm> t = encode_formula_milp(builder, child, j);
        if (!t.ok()) return std::move(t).error();
        terms.push_back(*t);
    }
    return terms;
}

}  // namespace korvel::synthesis
