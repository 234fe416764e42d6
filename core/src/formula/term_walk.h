// The one walk over an arithmetic term: depth first, operands left to right,
// over an explicit stack, so no term depth (builders have no depth limit)
// exhausts the call stack. The term evaluator, the term compiler and the
// linearity test all walk with it, and the first two check calls with
// `CallCheck`, so they meet a term's nodes, and so its errors, in the same
// order.
//
// Example (the number of variables in a term):
//   std::size_t count = 0;
//   walk_term(term, [](const Expr&) { return true; },
//             [&](const Expr& e) { count += e.kind() == ExprKind::Variable; return true; });
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "error.h"
#include "formula/formula.h"
#include "functions.h"

namespace korvel::formula {

/// A stack in a fixed buffer that spills to the heap past N elements, so
/// shallow walks do not allocate.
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
    std::vector<T> spill_;     ///< holds all elements while size_ > N
    std::size_t size_ = 0;
};

/// Walks `term`: `enter(node)` before a node's operands, `leave(node)` after
/// them (for a leaf, one right after the other). Either returning false ends
/// the walk at once, and then the result is false.
template <class Enter, class Leave>
bool walk_term(const Expr& term, Enter&& enter, Leave&& leave) {
    struct Frame {
        const Expr* expr;
        std::uint32_t next;  ///< operands walked so far
    };
    SmallStack<Frame, 32> frames;
    frames.push({&term, 0});
    while (!frames.empty()) {
        Frame& frame = frames.top();
        const Expr& e = *frame.expr;
        if (frame.next == 0 && !enter(e)) return false;
        const Expr* operand = nullptr;
        if (const auto* b = std::get_if<Binary>(&e.node)) {
            if (frame.next < 2) operand = frame.next == 0 ? b->lhs.get() : b->rhs.get();
        } else if (const auto* c = std::get_if<Call>(&e.node)) {
            if (frame.next < c->args.size()) operand = &c->args[frame.next];
        }
        if (operand != nullptr) {
            ++frame.next;
            frames.push({operand, 0});
            continue;
        }
        if (!leave(e)) return false;
        frames.pop();
    }
    return true;
}

/// The function a call names, checked against the function table:
/// UnknownFunction for a name outside it, ArityMismatch for a known name
/// with another number of arguments.
inline Result<const FunctionEntry*> resolve_call(const Call& call) {
    const FunctionEntry* function = find_function(call.name);
    if (function == nullptr) return err::UnknownFunction{call.name, call.args.size()};
    if (call.args.size() != function->arity) return err::ArityMismatch{call.name, function->arity, call.args.size()};
    return function;
}

/// The calls of a walk: each is checked as it is entered, before its
/// arguments, and its function is kept for when it is left.
class CallCheck {
public:
    /// For walk_term's `enter`: false, with the error in `failure`, for a
    /// call that `resolve_call` refuses; true for every other node.
    bool enter(const Expr& e, std::optional<CoreError>& failure) {
        const auto* call = std::get_if<Call>(&e.node);
        if (call == nullptr) return true;
        Result<const FunctionEntry*> function = resolve_call(*call);
        if (!function.ok()) {
            failure = std::move(function).error();
            return false;
        }
        functions_.push(*function);
        return true;
    }

    /// The function of the call being left.
    const FunctionEntry& leave() { return *functions_.pop(); }

private:
    SmallStack<const FunctionEntry*, 16> functions_;
};

}  // namespace korvel::formula
