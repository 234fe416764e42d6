// Terms of a declarative stochastic model: the initial value and the update of
// each state variable, written over the previous state, the time, constants,
// the functions of `sim_function_table` and draws from noise sources.
//
// A `SimExpr` is an immutable tree. Its nodes are never changed after they
// are made, so a copy shares them instead of duplicating them: building
// `e = e + x` in a loop costs one node per step, not a copy of the whole
// tree. Nothing can observe the sharing.
//
// Depth: trees built from Python may be arbitrarily deep. Destruction,
// validation, compilation and the debug form walk them with explicit stacks,
// never with native recursion.
//
// Evaluation compiles a tree into a flat post-order program (`SimProgram`)
// run over a value stack, so draws happen in evaluation order: the left
// operand before the right one, the first argument of a call before the
// second.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "error.h"
#include "stats/noise.h"

namespace korvel::stats {

class SeededRng;

/// The kind of a node; the enumerator value is the variant's position.
enum class SimExprKind : std::uint8_t { Prev, Time, Const, Add, Sub, Mul, Div, Call, Noise };

class SimExpr {
public:
    static SimExpr prev(std::uint64_t index);
    static SimExpr time();
    static SimExpr constant(double value);
    static SimExpr noise(std::uint64_t index);
    /// Add, Sub, Mul or Div of the two operands, in this order.
    static SimExpr binary(SimExprKind kind, SimExpr left, SimExpr right);
    /// A call of `name` (not checked here) with these arguments.
    static SimExpr call(std::string name, std::vector<SimExpr> args);

    SimExprKind kind() const;
    /// Prev and Noise: the index.
    std::uint64_t index() const;
    /// Const: the value.
    double value() const;
    /// Call: the name.
    const std::string& name() const;
    /// Add, Sub, Mul, Div: the two operands; Call: the arguments.
    std::span<const SimExpr> children() const;

    /// "Add(Mul(Prev(0), Const(0.9)), Noise(0))": the debug form of the tree.
    std::string debug_form() const;

    struct Node;

private:
    explicit SimExpr(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
    std::shared_ptr<const Node> node_;
};

/// Appends the debug form of `expr` to `out`.
void append_sim_expr(std::string& out, const SimExpr& expr);

/// One row of the function table a Call may name once it is in a model.
struct SimFunction {
    const char* name;
    std::uint8_t arity;
};
/// "ln", "log", "exp", "sqrt", "abs", "sin", "cos", "tan", "floor", "ceil"
/// (one argument), "min", "max", "pow" (two).
std::span<const SimFunction> sim_function_table();

/// Checks one expression of a model: Prev where `prev_allowed` and below
/// `variable_count`, Noise below `noise_count`, calls of table functions with
/// their arity. The first failure in depth-first order (a node before its
/// operands, left before right) is InvalidConfig "sim model".
Result<void> validate_sim_expr(const SimExpr& expr, std::uint64_t variable_count,
                               std::uint64_t noise_count, bool prev_allowed);

/// A compiled expression: a post-order program over a value stack.
class SimProgram {
public:
    explicit SimProgram(const SimExpr& expr);

    /// The value for the previous state `prev`, the time `t`, the noise
    /// sources and the generator. Never fails: a Prev beyond `prev` or a
    /// missing argument reads NaN, an unknown function gives NaN, and a
    /// Noise beyond the sources gives NaN without drawing.
    double evaluate(std::span<const double> prev, double t, std::span<const NoiseModel> noise,
                    SeededRng& rng) const;

    struct Op {
        std::uint8_t code;
        std::uint8_t fn = 0;
        std::uint64_t index = 0;
        double value = 0.0;
    };

private:
    std::vector<Op> ops_;
    std::size_t depth_ = 0;  ///< the most values on the stack at once
};

/// The value of `expr` (compiled for this one evaluation).
double eval_sim_expr(const SimExpr& expr, std::span<const double> prev, double t,
                     std::span<const NoiseModel> noise, SeededRng& rng);

}  // namespace korvel::stats
