// Evaluation runs over an explicit stack instead of native recursion, so a
// term of any depth (builders have no depth limit) evaluates without
// exhausting the call stack. The stacks live in fixed buffers inside this
// call's frame and move to the heap only for deeply nested terms.
#include "formula/eval.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "functions.h"

namespace korvel::formula {

namespace {

// A stack in a fixed buffer that spills to the heap past N elements.
template <class T, std::size_t N>
class SmallStack {
public:
    void push(const T& value) {
        if (size_ < N) {
            inline_[size_] = value;
        } else {
            if (size_ == N) spill_.assign(inline_.begin(), inline_.end());
            spill_.push_back(value);
        }
        ++size_;
    }
    T& top() { return size_ <= N ? inline_[size_ - 1] : spill_.back(); }
    T pop() {
        T value = top();
        --size_;
        if (size_ >= N) spill_.pop_back();
        return value;
    }
    bool empty() const { return size_ == 0; }

private:
    std::array<T, N> inline_;  // left uninitialised: written before read
    std::vector<T> spill_;  ///< holds all elements while size_ > N
    std::size_t size_ = 0;
};

// One term under evaluation: its node and how many operands are done.
struct Frame {
    const Expr* expr;
    std::uint32_t done;                 ///< operands evaluated so far
    const FunctionEntry* function;      ///< for calls, after the checks
};

}  // namespace

std::string division_text(const Binary& division) {
    std::string text;
    append_expr(text, *division.lhs);
    text += division.op == BinaryOp::Div ? " / " : " % ";
    append_expr(text, *division.rhs);
    return text;
}

Result<double> eval_expr(const Expr& term, SignalLookup signals, std::size_t index) {
    SmallStack<Frame, 32> frames;
    SmallStack<double, 32> values;
    // Leaves are read on the spot; only inner nodes take a frame.
    const std::string* missing = nullptr;
    auto descend = [&](const Expr& child) {
        if (const auto* literal = std::get_if<Literal>(&child.node)) {
            values.push(literal->value);
        } else if (const auto* variable = std::get_if<Variable>(&child.node)) {
            std::span<const double> column = signals(variable->name);
            if (index >= column.size()) {
                missing = &variable->name;
                return false;
            }
            values.push(column[index]);
        } else {
            frames.push({&child, 0, nullptr});
        }
        return true;
    };
    if (!descend(term)) return err::UnknownVariable{*missing};

    while (!frames.empty()) {
        Frame& frame = frames.top();
        const Expr& e = *frame.expr;
        switch (e.kind()) {
        // Leaves are read by `descend` and take no frame; kept for completeness.
        case ExprKind::Literal:
            values.push(std::get<Literal>(e.node).value);
            frames.pop();
            break;
        case ExprKind::Variable: {
            const std::string& name = std::get<Variable>(e.node).name;
            std::span<const double> column = signals(name);
            if (index >= column.size()) return err::UnknownVariable{name};
            values.push(column[index]);
            frames.pop();
            break;
        }
        case ExprKind::Binary: {
            const auto& b = std::get<Binary>(e.node);
            if (frame.done == 0) {
                frame.done = 1;
                if (!descend(*b.lhs)) return err::UnknownVariable{*missing};
                break;
            }
            if (frame.done == 1) {
                frame.done = 2;
                if (!descend(*b.rhs)) return err::UnknownVariable{*missing};
                break;
            }
            const double right = values.pop();
            const double left = values.pop();
            if ((b.op == BinaryOp::Div || b.op == BinaryOp::Mod) && right == 0.0)
                return err::DivisionByZero{division_text(b)};
            values.push(apply_binary(b.op, left, right));
            frames.pop();
            break;
        }
        case ExprKind::Call: {
            const auto& c = std::get<Call>(e.node);
            if (frame.function == nullptr) {
                frame.function = find_function(c.name);
                if (frame.function == nullptr) return err::UnknownFunction{c.name, c.args.size()};
                if (c.args.size() != frame.function->arity)
                    return err::ArityMismatch{c.name, frame.function->arity, c.args.size()};
            }
            if (frame.done < c.args.size()) {
                const Expr* next = &c.args[frame.done];
                ++frame.done;
                if (!descend(*next)) return err::UnknownVariable{*missing};
                break;
            }
            double b = 0.0;
            if (frame.function->arity == 2) b = values.pop();
            const double a = values.pop();
            values.push(frame.function->apply(a, b));
            frames.pop();
            break;
        }
        }
    }
    return values.pop();
}

}  // namespace korvel::formula
