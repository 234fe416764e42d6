#include <string_view>
#include <variant>

#include "expr/program.h"

namespace korvel::expr {

namespace {

using namespace formula;

struct FunctionEntry {
    std::string_view name;
    std::uint64_t arguments;
    ExprOp op;
};

constexpr FunctionEntry kFunctions[] = {
    {"abs", 1, ExprOp::Abs},     {"sqrt", 1, ExprOp::Sqrt},   {"exp", 1, ExprOp::Exp},
    {"ln", 1, ExprOp::Ln},       {"log", 1, ExprOp::Log10},   {"sin", 1, ExprOp::Sin},
    {"cos", 1, ExprOp::Cos},     {"tan", 1, ExprOp::Tan},     {"floor", 1, ExprOp::Floor},
    {"ceil", 1, ExprOp::Ceil},   {"min", 2, ExprOp::Min},     {"max", 2, ExprOp::Max},
};

void emit(ExprProgram& p, ExprOp op) {
    ExprInstr in;
    in.op = op;
    p.instructions.push_back(in);
}

Result<void> compile_formula(const Formula& f, std::span<const std::string> names, ExprProgram& p) {
    switch (f.kind()) {
        case FormulaKind::Predicate: {
            const auto& pr = std::get<Predicate>(f.node);
            if (auto r = compile_expr_term(pr.lhs, names, p); !r) return r;
            if (auto r = compile_expr_term(pr.rhs, names, p); !r) return r;
            ExprInstr in;
            in.op = ExprOp::Compare;
            in.comparison = pr.op;
            p.instructions.push_back(in);
            return {};
        }
        case FormulaKind::Not: {
            if (auto r = compile_formula(*std::get<Not>(f.node).child, names, p); !r) return r;
            emit(p, ExprOp::Neg);
            return {};
        }
        case FormulaKind::And: {
            const auto& n = std::get<And>(f.node);
            if (auto r = compile_formula(*n.lhs, names, p); !r) return r;
            if (auto r = compile_formula(*n.rhs, names, p); !r) return r;
            emit(p, ExprOp::And);
            return {};
        }
        case FormulaKind::Or: {
            const auto& n = std::get<Or>(f.node);
            if (auto r = compile_formula(*n.lhs, names, p); !r) return r;
            if (auto r = compile_formula(*n.rhs, names, p); !r) return r;
            emit(p, ExprOp::Or);
            return {};
        }
        case FormulaKind::Implies: {
            // max*(-left, right)
            const auto& n = std::get<Implies>(f.node);
            if (auto r = compile_formula(*n.lhs, names, p); !r) return r;
            emit(p, ExprOp::Neg);
            if (auto r = compile_formula(*n.rhs, names, p); !r) return r;
            emit(p, ExprOp::Or);
            return {};
        }
        default:
            return err::Unsupported{"a temporal or probabilistic operator inside an atomic subformula"};
    }
}

}  // namespace

Result<void> compile_expr_term(const Expr& term, std::span<const std::string> names,
                               ExprProgram& p) {
    switch (term.kind()) {
        case ExprKind::Literal: {
            ExprInstr in;
            in.op = ExprOp::Const;
            in.number = std::get<Literal>(term.node).value;
            p.instructions.push_back(in);
            return {};
        }
        case ExprKind::Variable: {
            const std::string& name = std::get<Variable>(term.node).name;
            for (std::size_t i = 0; i < names.size(); ++i) {
                if (names[i] == name) {
                    ExprInstr in;
                    in.op = ExprOp::LoadVar;
                    in.index = i;
                    p.instructions.push_back(in);
                    return {};
                }
            }
            return err::UnknownVariable{name};
        }
        case ExprKind::Binary: {
            const auto& b = std::get<Binary>(term.node);
            if (auto r = compile_expr_term(*b.lhs, names, p); !r) return r;
            if (auto r = compile_expr_term(*b.rhs, names, p); !r) return r;
            ExprInstr in;
            switch (b.op) {
                case BinaryOp::Add: in.op = ExprOp::Add; break;
                case BinaryOp::Sub: in.op = ExprOp::Sub; break;
                case BinaryOp::Mul: in.op = ExprOp::Mul; break;
                case BinaryOp::Pow: in.op = ExprOp::Pow; break;
                case BinaryOp::Div:
                case BinaryOp::Mod: {
                    // The same text the offline evaluator reports.
                    const bool div = b.op == BinaryOp::Div;
                    std::string text = format_expr(*b.lhs);
                    text += div ? " / " : " % ";
                    append_expr(text, *b.rhs);
                    in.op = div ? ExprOp::Div : ExprOp::Mod;
                    in.index = p.division_texts.size();
                    p.division_texts.push_back(std::move(text));
                    break;
                }
            }
            p.instructions.push_back(in);
            return {};
        }
        case ExprKind::Call: {
            const auto& c = std::get<Call>(term.node);
            const std::uint64_t given = c.args.size();
            for (const FunctionEntry& fn : kFunctions) {
                if (fn.name != c.name) continue;
                if (fn.arguments != given) return err::ArityMismatch{c.name, fn.arguments, given};
                for (const Expr& arg : c.args) {
                    if (auto r = compile_expr_term(arg, names, p); !r) return r;
                }
                emit(p, fn.op);
                return {};
            }
            return err::UnknownFunction{c.name, given};
        }
    }
    return {};
}

Result<ExprProgram> compile_atomic_formula(const Formula& subformula,
                                           std::span<const std::string> names) {
    ExprProgram p;
    if (auto r = compile_formula(subformula, names, p); !r) return std::move(r).error();
    p.instructions.shrink_to_fit();
    p.stack.assign(program_stack_depth(p.instructions), 0.0);
    return p;
}

}  // namespace korvel::expr
