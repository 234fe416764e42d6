// The one opcode set of compiled terms and predicates, and what each opcode
// computes. Both runners (one sample at a time for streaming, blocks of
// samples for offline robustness) take every value from `op_value`, which
// in turn takes the arithmetic from the tree walker's `apply_binary` and the
// function table, so the three evaluators agree to the bit.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "formula/eval.h"
#include "formula/formula.h"
#include "functions.h"
#include "minmax.h"

namespace korvel::expr {

using formula::BinaryOp;
using formula::Comparison;

/// The opcodes, in their fixed numbering. The function opcodes Abs..Max
/// follow the function table's order.
enum class ExprOp : std::uint8_t {
    LoadVar, Const, Add, Sub, Mul, Pow, Div, Mod, Abs, Sqrt, Exp, Ln, Log10,
    Sin, Cos, Tan, Floor, Ceil, Min, Max, Compare, Neg, And, Or,
};

inline constexpr std::size_t kExprOpCount = 24;
static_assert(static_cast<std::size_t>(ExprOp::Or) + 1 == kExprOpCount);

/// One instruction. Only the operand its opcode reads is meaningful:
/// `index` for LoadVar (slot) and Div/Mod (division text), `number` for Const,
/// `comparison` for Compare.
struct ExprInstr {
    ExprOp op = ExprOp::Const;
    Comparison comparison = Comparison::Less;
    std::uint64_t index = 0;
    double number = 0.0;
};

/// The opcode of a function.
constexpr ExprOp opcode_of(FunctionId f) {
    return static_cast<ExprOp>(static_cast<std::size_t>(ExprOp::Abs) + static_cast<std::size_t>(f));
}
static_assert(opcode_of(FunctionId::Abs) == ExprOp::Abs && opcode_of(FunctionId::Log) == ExprOp::Log10 &&
                  opcode_of(FunctionId::Max) == ExprOp::Max,
              "the function opcodes follow the function table");

/// Whether `op` is one of the function opcodes; then `function_of` names it.
constexpr bool is_function(ExprOp op) { return op >= ExprOp::Abs && op <= ExprOp::Max; }
constexpr FunctionId function_of(ExprOp op) {
    return static_cast<FunctionId>(static_cast<std::size_t>(op) - static_cast<std::size_t>(ExprOp::Abs));
}

#pragma GCC diagnostic push
#pragma GCC diagnostic error "-Wswitch"

/// The opcode of an arithmetic operator.
constexpr ExprOp opcode_of(BinaryOp op) {
    switch (op) {
    case BinaryOp::Add: return ExprOp::Add;
    case BinaryOp::Sub: return ExprOp::Sub;
    case BinaryOp::Mul: return ExprOp::Mul;
    case BinaryOp::Div: return ExprOp::Div;
    case BinaryOp::Mod: return ExprOp::Mod;
    case BinaryOp::Pow: return ExprOp::Pow;
    }
    return ExprOp::Add;  // unreachable
}

/// How many values `op` pops: 0 for the loads, 1 or 2 for the others
/// (a function takes its arity from the table). It pushes one value.
constexpr std::size_t operand_count(ExprOp op) {
    switch (op) {
    case ExprOp::LoadVar:
    case ExprOp::Const:
        return 0;
    case ExprOp::Neg:
        return 1;
    case ExprOp::Add: case ExprOp::Sub: case ExprOp::Mul: case ExprOp::Pow: case ExprOp::Div:
    case ExprOp::Mod: case ExprOp::Compare: case ExprOp::And: case ExprOp::Or:
        return 2;
    case ExprOp::Abs: case ExprOp::Sqrt: case ExprOp::Exp: case ExprOp::Ln: case ExprOp::Log10:
    case ExprOp::Sin: case ExprOp::Cos: case ExprOp::Tan: case ExprOp::Floor: case ExprOp::Ceil:
    case ExprOp::Min: case ExprOp::Max:
        return function_entry(function_of(op)).arity;
    }
    return 0;  // unreachable
}

/// Whether `op` fails on a zero divisor (its top operand equal to 0 or -0).
constexpr bool checks_divisor(ExprOp op) { return op == ExprOp::Div || op == ExprOp::Mod; }

/// The robustness of the predicate `l cmp r`: r - l for < and <=, l - r for
/// > and >=, -|l - r| for == (so equality gives -0.0), |l - r| for !=.
/// Strict and non-strict comparisons give the same value.
inline double comparison_robustness(Comparison cmp, double l, double r) {
    switch (cmp) {
    case Comparison::Less:
    case Comparison::LessEqual:
        return r - l;
    case Comparison::Greater:
    case Comparison::GreaterEqual:
        return l - r;
    case Comparison::Equal: return -std::fabs(l - r);
    case Comparison::NotEqual: return std::fabs(l - r);
    }
    return l - r;  // unreachable
}

/// The derivative of `comparison_robustness(cmp, l, r)` given the
/// derivatives `dl` and `dr` of the two terms. For == and != the slope of
/// the absolute value is taken from the sign bit of l - r (so equal terms,
/// l - r = +0, give -(dl - dr) for ==), NaN when l - r is NaN.
inline double comparison_derivative(Comparison cmp, double l, double r, double dl, double dr) {
    switch (cmp) {
    case Comparison::Less:
    case Comparison::LessEqual:
        return dr - dl;
    case Comparison::Greater:
    case Comparison::GreaterEqual:
        return dl - dr;
    case Comparison::Equal:
    case Comparison::NotEqual: {
        const double x = l - r;
        double slope = std::isnan(x) ? x : (std::signbit(x) ? -1.0 : 1.0);  // of |x|
        if (cmp == Comparison::Equal) slope = -slope;
        return (dl - dr) * slope;
    }
    }
    return dl - dr;  // unreachable
}

/// The value an opcode with operands leaves: `a` is its only operand or the
/// one below the top, `b` the top (unused by one-operand opcodes). A zero
/// divisor of Div and Mod is the caller's check (`checks_divisor`); the loads
/// have no operands and return `a` unchanged.
inline double op_value(ExprOp op, Comparison cmp, double a, double b) {
    switch (op) {
    case ExprOp::LoadVar:
    case ExprOp::Const:
        return a;
    case ExprOp::Add: return formula::apply_binary(BinaryOp::Add, a, b);
    case ExprOp::Sub: return formula::apply_binary(BinaryOp::Sub, a, b);
    case ExprOp::Mul: return formula::apply_binary(BinaryOp::Mul, a, b);
    case ExprOp::Pow: return formula::apply_binary(BinaryOp::Pow, a, b);
    case ExprOp::Div: return formula::apply_binary(BinaryOp::Div, a, b);
    case ExprOp::Mod: return formula::apply_binary(BinaryOp::Mod, a, b);
    case ExprOp::Abs: case ExprOp::Sqrt: case ExprOp::Exp: case ExprOp::Ln: case ExprOp::Log10:
    case ExprOp::Sin: case ExprOp::Cos: case ExprOp::Tan: case ExprOp::Floor: case ExprOp::Ceil:
    case ExprOp::Min: case ExprOp::Max:
        return apply_function(function_of(op), a, b);
    case ExprOp::Compare: return comparison_robustness(cmp, a, b);
    case ExprOp::Neg: return -a;
    case ExprOp::And: return min_ignoring_nan(a, b);
    case ExprOp::Or: return max_ignoring_nan(a, b);
    }
    return a;  // unreachable
}

/// The derivative of `op_value(op, cmp, a, b)` given the derivatives `da`
/// and `db` of its operands (forward mode; the runner seeds the loads, whose
/// `da` is returned unchanged). Rules: (a b)' = a db + b da,
/// (a / b)' = (b da - a db) / (b b), (a % b)' = da - trunc(a / b) db, and
/// (a ^ b)' = (da b / a + ln(a) db) a^b unless db is exactly 0, then
/// da (a^(b - 1) b); functions take theirs from the function table
/// (`function_derivative`), comparisons from `comparison_derivative`.
inline double op_derivative(ExprOp op, Comparison cmp, double a, double b, double da, double db) {
    switch (op) {
    case ExprOp::LoadVar:
    case ExprOp::Const:
        return da;
    case ExprOp::Add: return da + db;
    case ExprOp::Sub: return da - db;
    case ExprOp::Mul: return a * db + b * da;
    case ExprOp::Div: return (b * da - a * db) / (b * b);
    case ExprOp::Mod: return da - std::trunc(a / b) * db;
    case ExprOp::Pow:
        if (db != 0.0)  // NaN too
            return ((da * b) / a + std::log(a) * db) * formula::apply_binary(BinaryOp::Pow, a, b);
        return da * (formula::apply_binary(BinaryOp::Pow, a, b - 1.0) * b);
    case ExprOp::Abs: case ExprOp::Sqrt: case ExprOp::Exp: case ExprOp::Ln: case ExprOp::Log10:
    case ExprOp::Sin: case ExprOp::Cos: case ExprOp::Tan: case ExprOp::Floor: case ExprOp::Ceil:
    case ExprOp::Min: case ExprOp::Max:
        return function_derivative(function_of(op), a, b, da, db);
    case ExprOp::Compare: return comparison_derivative(cmp, a, b, da, db);
    case ExprOp::Neg: return -da;
    case ExprOp::And: return std::isnan(a) || b < a ? db : da;  // follows min_ignoring_nan
    case ExprOp::Or: return std::isnan(a) || b > a ? db : da;   // follows max_ignoring_nan
    }
    return da;  // unreachable
}

/// Calls `visit(std::integral_constant<ExprOp, op>{})`: a runner written once
/// as a template over the opcode gets one specialised body per opcode.
template <class Visit>
decltype(auto) with_opcode(ExprOp op, Visit&& visit) {
    using E = ExprOp;
    switch (op) {
    case E::LoadVar: return visit(std::integral_constant<E, E::LoadVar>{});
    case E::Const: return visit(std::integral_constant<E, E::Const>{});
    case E::Add: return visit(std::integral_constant<E, E::Add>{});
    case E::Sub: return visit(std::integral_constant<E, E::Sub>{});
    case E::Mul: return visit(std::integral_constant<E, E::Mul>{});
    case E::Pow: return visit(std::integral_constant<E, E::Pow>{});
    case E::Div: return visit(std::integral_constant<E, E::Div>{});
    case E::Mod: return visit(std::integral_constant<E, E::Mod>{});
    case E::Abs: return visit(std::integral_constant<E, E::Abs>{});
    case E::Sqrt: return visit(std::integral_constant<E, E::Sqrt>{});
    case E::Exp: return visit(std::integral_constant<E, E::Exp>{});
    case E::Ln: return visit(std::integral_constant<E, E::Ln>{});
    case E::Log10: return visit(std::integral_constant<E, E::Log10>{});
    case E::Sin: return visit(std::integral_constant<E, E::Sin>{});
    case E::Cos: return visit(std::integral_constant<E, E::Cos>{});
    case E::Tan: return visit(std::integral_constant<E, E::Tan>{});
    case E::Floor: return visit(std::integral_constant<E, E::Floor>{});
    case E::Ceil: return visit(std::integral_constant<E, E::Ceil>{});
    case E::Min: return visit(std::integral_constant<E, E::Min>{});
    case E::Max: return visit(std::integral_constant<E, E::Max>{});
    case E::Compare: return visit(std::integral_constant<E, E::Compare>{});
    case E::Neg: return visit(std::integral_constant<E, E::Neg>{});
    case E::And: return visit(std::integral_constant<E, E::And>{});
    case E::Or: return visit(std::integral_constant<E, E::Or>{});
    }
    return visit(std::integral_constant<E, E::Const>{});  // unreachable
}

/// The same for a comparison, so a block runner hoists it out of its loop.
template <class Visit>
decltype(auto) with_comparison(Comparison cmp, Visit&& visit) {
    using C = Comparison;
    switch (cmp) {
    case C::Less: return visit(std::integral_constant<C, C::Less>{});
    case C::LessEqual: return visit(std::integral_constant<C, C::LessEqual>{});
    case C::Greater: return visit(std::integral_constant<C, C::Greater>{});
    case C::GreaterEqual: return visit(std::integral_constant<C, C::GreaterEqual>{});
    case C::Equal: return visit(std::integral_constant<C, C::Equal>{});
    case C::NotEqual: return visit(std::integral_constant<C, C::NotEqual>{});
    }
    return visit(std::integral_constant<C, C::Less>{});  // unreachable
}

#pragma GCC diagnostic pop

}  // namespace korvel::expr
