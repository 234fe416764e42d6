#include <cmath>

#include "expr/program.h"

namespace korvel::expr {

namespace {

int depth_change(ExprOp op) {
    switch (op) {
        case ExprOp::LoadVar:
        case ExprOp::Const:
            return 1;
        case ExprOp::Add:
        case ExprOp::Sub:
        case ExprOp::Mul:
        case ExprOp::Pow:
        case ExprOp::Div:
        case ExprOp::Mod:
        case ExprOp::Min:
        case ExprOp::Max:
        case ExprOp::Compare:
        case ExprOp::And:
        case ExprOp::Or:
            return -1;
        default:
            return 0;
    }
}

double compare(Comparison op, double l, double r) {
    switch (op) {
        case Comparison::Less:
        case Comparison::LessEqual:
            return r - l;
        case Comparison::Greater:
        case Comparison::GreaterEqual:
            return l - r;
        case Comparison::Equal:
            return -std::fabs(l - r);
        case Comparison::NotEqual:
            return std::fabs(l - r);
    }
    return std::nan("");
}

}  // namespace

std::size_t program_stack_depth(std::span<const ExprInstr> instructions) {
    std::ptrdiff_t depth = 0;
    std::ptrdiff_t deepest = 0;
    for (const ExprInstr& in : instructions) {
        depth += depth_change(in.op);
        if (depth > deepest) deepest = depth;
    }
    return static_cast<std::size_t>(deepest);
}

Result<double> run_expr_program(ExprProgram& program, std::span<const double> slots) {
    double* s = program.stack.data();
    std::size_t n = 0;  // current depth; s[n - 1] is the top
    for (const ExprInstr& in : program.instructions) {
        switch (in.op) {
            case ExprOp::LoadVar: s[n++] = slots[in.index]; break;
            case ExprOp::Const: s[n++] = in.number; break;
            case ExprOp::Add: --n; s[n - 1] = s[n - 1] + s[n]; break;
            case ExprOp::Sub: --n; s[n - 1] = s[n - 1] - s[n]; break;
            case ExprOp::Mul: --n; s[n - 1] = s[n - 1] * s[n]; break;
            case ExprOp::Pow: --n; s[n - 1] = std::pow(s[n - 1], s[n]); break;
            case ExprOp::Div:
                --n;
                if (s[n] == 0.0) return err::DivisionByZero{program.division_texts[in.index]};
                s[n - 1] = s[n - 1] / s[n];
                break;
            case ExprOp::Mod:
                --n;
                if (s[n] == 0.0) return err::DivisionByZero{program.division_texts[in.index]};
                s[n - 1] = std::fmod(s[n - 1], s[n]);
                break;
            case ExprOp::Abs: s[n - 1] = std::fabs(s[n - 1]); break;
            case ExprOp::Sqrt: s[n - 1] = std::sqrt(s[n - 1]); break;
            case ExprOp::Exp: s[n - 1] = std::exp(s[n - 1]); break;
            case ExprOp::Ln: s[n - 1] = std::log(s[n - 1]); break;
            case ExprOp::Log10: s[n - 1] = std::log10(s[n - 1]); break;
            case ExprOp::Sin: s[n - 1] = std::sin(s[n - 1]); break;
            case ExprOp::Cos: s[n - 1] = std::cos(s[n - 1]); break;
            case ExprOp::Tan: s[n - 1] = std::tan(s[n - 1]); break;
            case ExprOp::Floor: s[n - 1] = std::floor(s[n - 1]); break;
            case ExprOp::Ceil: s[n - 1] = std::ceil(s[n - 1]); break;
            case ExprOp::Min:
            case ExprOp::And: --n; s[n - 1] = min_ignoring_nan(s[n - 1], s[n]); break;
            case ExprOp::Max:
            case ExprOp::Or: --n; s[n - 1] = max_ignoring_nan(s[n - 1], s[n]); break;
            case ExprOp::Compare: --n; s[n - 1] = compare(in.comparison, s[n - 1], s[n]); break;
            case ExprOp::Neg: s[n - 1] = -s[n - 1]; break;
        }
    }
    return s[0];
}

}  // namespace korvel::expr
