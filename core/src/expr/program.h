// Compiled expression programs: an operator-free subformula (predicates and
// their Boolean combinations) turned once into a flat postfix program over
// numbered variable slots, then run against the current slot values at every
// streaming update without walking the tree and without allocating.
#pragma once

#include <cmath>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "error.h"
#include "minmax.h"
#include "formula/formula.h"

namespace korvel::expr {

using formula::Comparison;

/// The opcodes, in their fixed numbering.
enum class ExprOp : std::uint8_t {
    LoadVar, Const, Add, Sub, Mul, Pow, Div, Mod, Abs, Sqrt, Exp, Ln, Log10,
    Sin, Cos, Tan, Floor, Ceil, Min, Max, Compare, Neg, And, Or,
};

/// One instruction. Only the operand its opcode reads is meaningful:
/// `index` for LoadVar (slot) and Div/Mod (division text), `number` for Const,
/// `comparison` for Compare.
struct ExprInstr {
    ExprOp op = ExprOp::Const;
    Comparison comparison = Comparison::Less;
    std::uint64_t index = 0;
    double number = 0.0;
};

struct ExprProgram {
    std::vector<ExprInstr> instructions;
    std::vector<std::string> division_texts;  ///< read only to build an error
    std::vector<double> stack;                ///< sized once to the maximum depth
};

/// Compiles a predicate, or a Not/And/Or/Implies of such subformulas, against
/// the slot names (slot i holds names[i]); allocates the program's stack.
Result<ExprProgram> compile_atomic_formula(const formula::Formula& subformula,
                                           std::span<const std::string> names);

/// Appends the code of one arithmetic term to `program`.
Result<void> compile_expr_term(const formula::Expr& term, std::span<const std::string> names,
                               ExprProgram& program);

/// The largest stack depth the instruction list reaches.
std::size_t program_stack_depth(std::span<const ExprInstr> instructions);

/// Runs the program over the slot values; the value left at the stack bottom,
/// or DivisionByZero.
Result<double> run_expr_program(ExprProgram& program, std::span<const double> slots);

}  // namespace korvel::expr
