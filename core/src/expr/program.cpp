#include <optional>
#include <string_view>
#include <variant>

#include "expr/program.h"
#include "formula/eval.h"  // division_text
#include "formula/formula_walk.h"
#include "formula/term_walk.h"
#include "functions.h"

// A switch over an enumeration lists every enumerator: a new one fails the build.
#pragma GCC diagnostic error "-Wswitch"

namespace korvel::expr {

using namespace formula;

namespace {

void emit(ExprProgram& p, ExprOp op) {
    ExprInstr in;
    in.op = op;
    p.instructions.push_back(in);
}

// The Boolean operators are walked with the formula walk, so a subformula of
// any depth compiles without reaching the native stack. Code is emitted in
// the order of a walk from the root, left operand before right.
Result<void> compile_formula(const Formula& root, std::span<const std::string> names, ExprProgram& p) {
    std::optional<CoreError> failure;
    // The antecedents of the implications being compiled: each is negated as
    // soon as its code is out, before the consequent's.
    std::vector<const Formula*> antecedents;
    auto enter = [&](const Formula& f) {
        switch (f.kind()) {
            case FormulaKind::Predicate: {
                const auto& pr = std::get<Predicate>(f.node);
                for (const Expr* term : {&pr.lhs, &pr.rhs}) {
                    if (auto r = compile_expr_term(*term, names, p); !r) {
                        failure = std::move(r).error();
                        return Visit::Stop;
                    }
                }
                ExprInstr in;
                in.op = ExprOp::Compare;
                in.comparison = pr.op;
                p.instructions.push_back(in);
                return Visit::Skip;
            }
            case FormulaKind::Implies:  // max*(-left, right)
                antecedents.push_back(std::get<Implies>(f.node).lhs.get());
                return Visit::Operands;
            case FormulaKind::Not:
            case FormulaKind::And:
            case FormulaKind::Or: return Visit::Operands;
            default:
                failure = err::Unsupported{"a temporal or probabilistic operator inside an atomic subformula"};
                return Visit::Stop;
        }
    };
    auto leave = [&](const Formula& f) {
        switch (f.kind()) {
            case FormulaKind::Not: emit(p, ExprOp::Neg); break;
            case FormulaKind::And: emit(p, ExprOp::And); break;
            case FormulaKind::Or:
            case FormulaKind::Implies: emit(p, ExprOp::Or); break;
            default: break;
        }
        if (!antecedents.empty() && antecedents.back() == &f) {
            emit(p, ExprOp::Neg);
            antecedents.pop_back();
        }
        return true;
    };
    if (!walk_formula(root, enter, leave)) return std::move(*failure);
    return {};
}

}  // namespace

Result<void> append_term_code(const Expr& term, SlotOf slot_of, std::vector<ExprInstr>& code,
                              std::vector<std::string>* division_texts) {
    std::optional<CoreError> failure;
    CallCheck calls;
    auto enter = [&](const Expr& e) { return calls.enter(e, failure); };
    // Every instruction is emitted once its operands' code is in place.
    auto leave = [&](const Expr& e) {
        ExprInstr in;
        switch (e.kind()) {
        case ExprKind::Literal:
            in.op = ExprOp::Const;
            in.number = std::get<Literal>(e.node).value;
            break;
        case ExprKind::Variable: {
            const std::string& name = std::get<Variable>(e.node).name;
            const std::optional<std::uint64_t> slot = slot_of(name);
            if (!slot) {
                failure = err::UnknownVariable{name};
                return false;
            }
            in.op = ExprOp::LoadVar;
            in.index = *slot;
            break;
        }
        case ExprKind::Binary: {
            const auto& b = std::get<Binary>(e.node);
            in.op = opcode_of(b.op);
            if (checks_divisor(in.op) && division_texts != nullptr) {
                in.index = division_texts->size();
                division_texts->push_back(division_text(b));
            }
            break;
        }
        case ExprKind::Call: in.op = opcode_of(calls.leave().id); break;
        }
        code.push_back(in);
        return true;
    };
    if (!walk_term(term, enter, leave)) return std::move(*failure);
    return {};
}

Result<void> compile_expr_term(const Expr& term, std::span<const std::string> names, ExprProgram& p) {
    // The first slot whose name equals the variable's, byte for byte.
    auto find = [names](const std::string& name) -> std::optional<std::uint64_t> {
        for (std::size_t i = 0; i < names.size(); ++i)
            if (names[i] == name) return i;
        return std::nullopt;
    };
    return append_term_code(term, find, p.instructions, &p.division_texts);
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
