// The one-sample runner: one instruction after another over the program's
// preallocated stack. Each opcode's body is specialised at compile time by
// `with_opcode`, and every value comes from `op_value`.
#include "expr/program.h"

namespace korvel::expr {

std::size_t program_stack_depth(std::span<const ExprInstr> instructions) {
    std::ptrdiff_t depth = 0;
    std::ptrdiff_t deepest = 0;
    for (const ExprInstr& in : instructions) {
        depth += 1 - static_cast<std::ptrdiff_t>(operand_count(in.op));
        if (depth > deepest) deepest = depth;
    }
    return static_cast<std::size_t>(deepest);
}

Result<double> run_expr_program(ExprProgram& program, std::span<const double> slots) {
    double* s = program.stack.data();
    std::size_t n = 0;  // current depth; s[n - 1] is the top
    for (const ExprInstr& in : program.instructions) {
        const bool ok = with_opcode(in.op, [&](auto opcode) {
            constexpr ExprOp op = decltype(opcode)::value;
            if constexpr (op == ExprOp::LoadVar) {
                s[n++] = slots[in.index];
            } else if constexpr (op == ExprOp::Const) {
                s[n++] = in.number;
            } else if constexpr (operand_count(op) == 1) {
                s[n - 1] = op_value(op, in.comparison, s[n - 1], 0.0);
            } else {
                --n;
                if (checks_divisor(op) && s[n] == 0.0) return false;
                s[n - 1] = op_value(op, in.comparison, s[n - 1], s[n]);
            }
            return true;
        });
        if (!ok) return err::DivisionByZero{program.division_texts[in.index]};
    }
    return s[0];
}

}  // namespace korvel::expr
