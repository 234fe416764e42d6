#include "semantics/predicate_program.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "expr/program.h"
#include "formula/eval.h"
#include "formula/term_walk.h"

namespace korvel::semantics {

using formula::BinaryOp;
using formula::Comparison;
using formula::Expr;

std::uint32_t VariableTable::slot_of(const std::string& name) {
    for (std::size_t i = 0; i < names_.size(); ++i) {
        if (names_[i] == name) return static_cast<std::uint32_t>(i);
    }
    names_.push_back(name);
    return static_cast<std::uint32_t>(names_.size() - 1);
}

namespace {

using expr::ExprInstr;
using expr::ExprOp;

constexpr std::size_t kBlock = 512;

// Linearity classes of terms.
enum class Shape : std::uint8_t { Constant, Linear, Other };

#pragma GCC diagnostic push
#pragma GCC diagnostic error "-Wswitch"

Shape binary_shape(BinaryOp op, Shape a, Shape b) {
    if (a == Shape::Constant && b == Shape::Constant) return Shape::Constant;
    switch (op) {
    case BinaryOp::Add:
    case BinaryOp::Sub:
        return a != Shape::Other && b != Shape::Other ? Shape::Linear : Shape::Other;
    case BinaryOp::Mul:
        return (a == Shape::Constant && b == Shape::Linear) || (a == Shape::Linear && b == Shape::Constant)
                   ? Shape::Linear
                   : Shape::Other;
    case BinaryOp::Div: return a == Shape::Linear && b == Shape::Constant ? Shape::Linear : Shape::Other;
    case BinaryOp::Mod:
    case BinaryOp::Pow:
        return Shape::Other;
    }
    return Shape::Other;  // unreachable
}

// Whether a term is linear. A call, known or not, is constant when every
// argument is (none included) and otherwise not linear.
bool term_is_linear(const Expr& term) {
    std::vector<Shape> shapes;
    auto enter = [](const Expr&) { return true; };
    auto leave = [&](const Expr& e) {
        switch (e.kind()) {
        case formula::ExprKind::Literal: shapes.push_back(Shape::Constant); break;
        case formula::ExprKind::Variable: shapes.push_back(Shape::Linear); break;
        case formula::ExprKind::Binary: {
            const Shape right = shapes.back();
            shapes.pop_back();
            shapes.back() = binary_shape(std::get<formula::Binary>(e.node).op, shapes.back(), right);
            break;
        }
        case formula::ExprKind::Call: {
            bool constant = true;
            for (std::size_t k = std::get<formula::Call>(e.node).args.size(); k > 0; --k) {
                constant = constant && shapes.back() == Shape::Constant;
                shapes.pop_back();
            }
            shapes.push_back(constant ? Shape::Constant : Shape::Other);
            break;
        }
        }
        return true;
    };
    formula::walk_term(term, enter, leave);
    return shapes.back() != Shape::Other;
}

#pragma GCC diagnostic pop

using Val = ProgramValue;

template <class F>
Val apply2(Val a, Val b, double* out, std::size_t len, F f) {
    if (!a.p && !b.p) return {nullptr, f(a.c, b.c)};
    if (!a.p) {
        for (std::size_t k = 0; k < len; ++k) out[k] = f(a.c, b.p[k]);
    } else if (!b.p) {
        for (std::size_t k = 0; k < len; ++k) out[k] = f(a.p[k], b.c);
    } else {
        for (std::size_t k = 0; k < len; ++k) out[k] = f(a.p[k], b.p[k]);
    }
    return {out, 0.0};
}

template <class F>
Val apply1(Val a, double* out, std::size_t len, F f) {
    if (!a.p) return {nullptr, f(a.c)};
    for (std::size_t k = 0; k < len; ++k) out[k] = f(a.p[k]);
    return {out, 0.0};
}

bool has_zero(Val v, std::size_t len) {
    if (!v.p) return v.c == 0.0;
    bool zero = false;
    for (std::size_t k = 0; k < len; ++k) zero |= v.p[k] == 0.0;
    return zero;
}

// The step that turns the two term values into the predicate's value.
ExprInstr final_step(PredicateOutput output, Comparison cmp) {
    ExprInstr in;
    in.op = output == PredicateOutput::Difference ? ExprOp::Sub : ExprOp::Compare;
    in.comparison = cmp;
    return in;
}

// One block of samples under evaluation: where its values come from and
// the program's value stack.
struct Block {
    std::span<const double* const> columns;
    std::size_t start;  ///< the block's first sample
    std::size_t len;    ///< samples in the block
    double* buffers;    ///< kBlock values per stack entry
    Val* stack;
    std::size_t depth = 0;
    bool zero_divisor = false;
};

// Pops two values and pushes f of them, computed into `into` or, when that
// is null, into the buffer of the stack entry the result takes.
template <class F>
void binary_step(Block& k, double* into, F f) {
    const Val b = k.stack[--k.depth];
    Val& a = k.stack[k.depth - 1];
    a = apply2(a, b, into != nullptr ? into : k.buffers + (k.depth - 1) * kBlock, k.len, f);
}

// Runs one instruction over the block; the per-sample operation is
// specialised for the opcode (and for the comparison of Compare).
void step(Block& k, const ExprInstr& in, double* into) {
    expr::with_opcode(in.op, [&](auto opcode) {
        constexpr ExprOp op = decltype(opcode)::value;
        if constexpr (op == ExprOp::LoadVar) {
            k.stack[k.depth++] = {k.columns[in.index] + k.start, 0.0};
        } else if constexpr (op == ExprOp::Const) {
            k.stack[k.depth++] = {nullptr, in.number};
        } else if constexpr (expr::operand_count(op) == 1) {
            Val& a = k.stack[k.depth - 1];
            a = apply1(a, into != nullptr ? into : k.buffers + (k.depth - 1) * kBlock, k.len,
                       [](double x) { return expr::op_value(op, Comparison::Less, x, 0.0); });
        } else if constexpr (op == ExprOp::Compare) {
            expr::with_comparison(in.comparison, [&](auto cmp) {
                binary_step(k, into, [](double l, double r) { return expr::op_value(op, decltype(cmp)::value, l, r); });
            });
        } else {
            if constexpr (expr::checks_divisor(op)) k.zero_divisor |= has_zero(k.stack[k.depth - 1], k.len);
            binary_step(k, into, [](double x, double y) { return expr::op_value(op, Comparison::Less, x, y); });
        }
    });
}

}  // namespace

PredicateProgram PredicateProgram::compile(const formula::Predicate& predicate,
                                           VariableTable& variables) {
    PredicateProgram p;
    p.predicate_ = &predicate;
    auto slot_of = [&variables](const std::string& name) -> std::optional<std::uint64_t> {
        return variables.slot_of(name);
    };
    // A call that can never be evaluated leaves the whole predicate to the
    // term evaluator, which reports it in its place among the other errors.
    p.static_failure_ = !expr::append_term_code(predicate.lhs, slot_of, p.code_, nullptr).ok() ||
                        !expr::append_term_code(predicate.rhs, slot_of, p.code_, nullptr).ok();
    if (p.static_failure_) p.code_.clear();
    p.depth_ = expr::program_stack_depth(p.code_);
    p.linear_ = term_is_linear(predicate.lhs) && term_is_linear(predicate.rhs);
    return p;
}

// out[i] for from <= i < to, sample by sample: the value at sample first + i.
Result<void> PredicateProgram::fall_back(const signal::Trace& trace, std::size_t first, std::size_t from,
                                         std::size_t to, PredicateOutput output,
                                         std::span<double> out) const {
    const ExprInstr last = final_step(output, predicate_->op);
    for (std::size_t i = from; i < to; ++i) {
        Result<double> l = formula::eval_expr(predicate_->lhs, trace, first + i);
        if (!l.ok()) return std::move(l).error();
        Result<double> r = formula::eval_expr(predicate_->rhs, trace, first + i);
        if (!r.ok()) return std::move(r).error();
        out[i] = expr::op_value(last.op, last.comparison, *l, *r);
    }
    return {};
}

Result<void> PredicateProgram::run(const signal::Trace& trace,
                                   std::span<const double* const> columns,
                                   PredicateOutput output, std::span<double> out,
                                   ProgramScratch& scratch, std::size_t first) const {
    const std::size_t n = out.size();
    if (n == 0) return {};
    if (static_failure_) return fall_back(trace, first, 0, n, output, out);
    for (const ExprInstr& in : code_) {
        if (in.op == ExprOp::LoadVar && columns[in.index] == nullptr) {
            return fall_back(trace, first, 0, n, output, out);
        }
    }
    if (scratch.blocks.size() < depth_ * kBlock) scratch.blocks.resize(depth_ * kBlock);
    // The value stack: a block pointer, or nullptr and a constant.
    if (scratch.stack.size() < depth_) scratch.stack.resize(depth_);
    const ExprInstr last = final_step(output, predicate_->op);
    for (std::size_t s = 0; s < n; s += kBlock) {
        Block block{columns, s, std::min(kBlock, n - s), scratch.blocks.data(), scratch.stack.data()};
        for (const ExprInstr& in : code_) step(block, in, nullptr);
        if (block.zero_divisor) return fall_back(trace, first, s, n, output, out);
        // The predicate's value goes straight into `out`; a constant is spread.
        double* o = out.data() + s;
        step(block, last, o);
        if (block.stack[0].p == nullptr) std::fill(o, o + block.len, block.stack[0].c);
    }
    return {};
}

}  // namespace korvel::semantics
