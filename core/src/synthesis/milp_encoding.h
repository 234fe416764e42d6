// The mixed-integer encoding of a future-time formula over the states of a
// linear model: one program variable ends up equal to the formula's
// discrete-time robustness at a chosen step.
//
// Predicates become affine difference variables; minima and maxima of
// variables become big-M disjunctions with one binary selector per operand.
// The encoder appends variables and rows to a `MilpBuilder` that the solver
// (milp_synthesize) created with its input and state variables; on an error
// the partly filled builder is simply discarded by the caller.
//
// Formulas and terms are walked over explicit stacks, so no tree depth can
// exhaust the call stack.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "error.h"
#include "formula/formula.h"
#include "optim/milp_problem.h"

namespace korvel::synthesis {

/// constant + sum of coefficient x key. Entries are never removed: a
/// coefficient that becomes 0 stays and is still listed in the rows built
/// from it. Keys are program variable indices (the encoder) or signal names
/// (the by-name reading of `formula_is_affine` and the big-M bound).
template <class Key>
struct AffineExpr {
    std::map<Key, double> coefficients;
    double constant = 0.0;

    bool is_constant() const { return coefficients.empty(); }

    static AffineExpr add(const AffineExpr& a, const AffineExpr& b) {
        AffineExpr out = a;
        for (const auto& [k, c] : b.coefficients) out.coefficients[k] += c;
        out.constant = a.constant + b.constant;
        return out;
    }
    static AffineExpr scale(const AffineExpr& a, double f) {
        AffineExpr out = a;
        for (auto& entry : out.coefficients) entry.second *= f;
        out.constant *= f;
        return out;
    }
    static AffineExpr subtract(const AffineExpr& a, const AffineExpr& b) {
        AffineExpr out = a;
        for (const auto& [k, c] : b.coefficients) out.coefficients[k] -= c;
        out.constant = a.constant - b.constant;
        return out;
    }
    /// None when both sides carry keys (the product is not affine).
    static std::optional<AffineExpr> product(const AffineExpr& a, const AffineExpr& b) {
        if (!a.is_constant() && !b.is_constant()) return std::nullopt;
        if (!a.is_constant()) return scale(a, b.constant);
        return scale(b, a.constant);
    }
    /// None for a divisor that carries keys or is 0.
    static std::optional<AffineExpr> divide(const AffineExpr& a, const AffineExpr& d) {
        if (!d.is_constant() || d.constant == 0.0) return std::nullopt;
        AffineExpr out = a;
        for (auto& entry : out.coefficients) entry.second /= d.constant;
        out.constant /= d.constant;
        return out;
    }
};

using IndexAffine = AffineExpr<std::uint32_t>;
using NameAffine = AffineExpr<std::string>;

/// The encoding of a formula at one step: a constant (in practice +inf or
/// -inf) or the index of the variable that holds the robustness.
struct MilpTerm {
    std::variant<double, std::uint32_t> value;

    static MilpTerm constant(double c) { return MilpTerm{c}; }
    static MilpTerm variable(std::uint32_t v) { return MilpTerm{v}; }
    bool is_variable() const { return value.index() == 1; }
    double as_constant() const { return std::get<0>(value); }
    std::uint32_t as_variable() const { return std::get<1>(value); }
};

/// The program under construction and what the encoder reads of the model.
struct MilpBuilder {
    optim::MilpProblem problem;
    std::vector<std::uint32_t> input_vars;               ///< per packed input coordinate
    std::vector<std::vector<std::uint32_t>> state_vars;  ///< per step 0..=horizon, per state
    std::vector<std::string> variables;                  ///< state names in model order
    std::vector<std::uint32_t> binaries;                 ///< in creation order
    double big_m = 1.0;                                  ///< at least 1
    std::uint64_t horizon = 0;
    double dt = 1.0;
    /// Set by a caller that refuses programs whose relaxations would hold
    /// more than `memory_bound` bytes (`optim::LpRelaxation::bytes_for`):
    /// as soon as the program built so far is sure to grow past the bound,
    /// the encoder ends with the error this makes of the bytes it is sure
    /// of and the bound, rather than building the rest.
    CoreError (*over_memory_bound)(std::uint64_t needed, std::uint64_t bound) = nullptr;
    std::uint64_t memory_bound = 0;
};

enum class MinMaxMode : std::uint8_t { Minimum, Maximum };

/// The robustness of `formula` at `step` (0..=horizon). Fails with
/// CoreError::Unsupported, texts beginning "the MILP backend", for past and
/// probabilistic operators and non-affine predicate terms, where the
/// encoding reaches them.
Result<MilpTerm> encode_formula_milp(MilpBuilder& builder, const formula::Formula& formula,
                                     std::uint64_t step);

/// The child encoded at every step of [lower, upper] seen from `step`, in
/// ascending step order (upper is +inf for an unbounded interval).
Result<std::vector<MilpTerm>> milp_window_terms(MilpBuilder& builder, const formula::Formula& child,
                                                std::uint64_t step, double lower, double upper);

/// The steps j in 0..=horizon with (lower + step dt) - 1e-9 <= j dt and,
/// unless step dt + upper is infinite, j dt <= (step dt + upper) + 1e-9.
std::vector<std::uint64_t> milp_window_steps(const MilpBuilder& builder, std::uint64_t step,
                                             double lower, double upper);

/// The affine form of a predicate term over the state variables of `step`.
Result<IndexAffine> linearize_term(const MilpBuilder& builder, const formula::Expr& expr,
                                   std::uint64_t step);
/// The same over signal names; none for a term that is not affine.
std::optional<NameAffine> linearize_term_by_name(const formula::Expr& expr);

/// Whether encoding the formula over the builder's states can end in no
/// error: no past or probabilistic operator, and every predicate (reached or
/// not) linearizes over the states' names.
bool formula_encodes(const MilpBuilder& builder, const formula::Formula& formula);

/// Whether the encoder accepts the formula's shape: future-time operators
/// only and affine predicate terms. Names are not compared with any model.
bool formula_is_affine(const formula::Formula& formula);

/// Appends lhs - rhs of every predicate with affine sides, in pre-order
/// (left sides first), past and probabilistic operators included.
void collect_affine_predicates(const formula::Formula& formula, std::vector<NameAffine>& out);

/// A new free variable r with the row r - sum c x = constant (Equal).
MilpTerm materialize_affine(MilpBuilder& builder, const IndexAffine& expr);
/// -c for a constant; a new variable n with n + y = 0 for a variable y.
MilpTerm milp_negate(MilpBuilder& builder, const MilpTerm& term);
/// The minimum or maximum of the operands as a big-M disjunction. Neutral
/// infinite operands are skipped, an absorbing one is the result at once,
/// and a finite constant becomes a fixed variable.
MilpTerm milp_min_max(MilpBuilder& builder, const std::vector<MilpTerm>& terms, MinMaxMode mode);
/// Appends the row sum terms = rhs (Equal).
void push_equality_row(MilpBuilder& builder, const std::vector<std::pair<std::uint32_t, double>>& terms,
                       double rhs);

}  // namespace korvel::synthesis
