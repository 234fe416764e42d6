// Evaluation walks the term with `walk_term`, whose explicit stack lives in
// a fixed buffer inside this call's frame and moves to the heap only for
// deeply nested terms; so do the stacks of values and of calls.
#include "formula/eval.h"

#include <optional>
#include <string>

#include "formula/term_walk.h"

// A switch over an enumeration lists every enumerator: a new one fails the build.
#pragma GCC diagnostic error "-Wswitch"

namespace korvel::formula {

std::string division_text(const Binary& division) {
    std::string text;
    append_expr(text, *division.lhs);
    text += division.op == BinaryOp::Div ? " / " : " % ";
    append_expr(text, *division.rhs);
    return text;
}

Result<double> eval_expr(const Expr& term, SignalLookup signals, std::size_t index) {
    SmallStack<double, 32> values;
    CallCheck calls;
    std::optional<CoreError> failure;
    auto enter = [&](const Expr& e) { return calls.enter(e, failure); };
    auto leave = [&](const Expr& e) {
        switch (e.kind()) {
        case ExprKind::Literal: values.push(std::get<Literal>(e.node).value); break;
        case ExprKind::Variable: {
            const std::string& name = std::get<Variable>(e.node).name;
            const std::span<const double> column = signals(name);
            if (index >= column.size()) {
                failure = err::UnknownVariable{name};
                return false;
            }
            values.push(column[index]);
            break;
        }
        case ExprKind::Binary: {
            const auto& b = std::get<Binary>(e.node);
            const double right = values.pop();
            const double left = values.pop();
            if (is_division(b.op) && right == 0.0) {
                failure = err::DivisionByZero{division_text(b)};
                return false;
            }
            values.push(apply_binary(b.op, left, right));
            break;
        }
        case ExprKind::Call: {
            const FunctionEntry& function = calls.leave();
            const double second = function.arity == 2 ? values.pop() : 0.0;
            const double first = values.pop();
            values.push(function.apply(first, second));
            break;
        }
        }
        return true;
    };
    if (!walk_term(term, enter, leave)) return std::move(*failure);
    return values.pop();
}

}  // namespace korvel::formula
