#include "semantics/predicate_program.h"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <utility>

#include "formula/eval.h"
#include "minmax.h"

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

using Op = PredicateProgram::Op;
using Instr = PredicateProgram::Instr;

constexpr std::size_t kBlock = 512;

struct Function {
    std::string_view name;
    std::uint32_t arity;
    Op op;
};
constexpr Function kFunctions[] = {
    {"abs", 1, Op::Abs},     {"sqrt", 1, Op::Sqrt}, {"exp", 1, Op::Exp},   {"ln", 1, Op::Ln},
    {"log", 1, Op::Log},     {"sin", 1, Op::Sin},   {"cos", 1, Op::Cos},   {"tan", 1, Op::Tan},
    {"floor", 1, Op::Floor}, {"ceil", 1, Op::Ceil}, {"min", 2, Op::Min},   {"max", 2, Op::Max},
};

Op binary_op(BinaryOp op) {
    switch (op) {
    case BinaryOp::Add: return Op::Add;
    case BinaryOp::Sub: return Op::Sub;
    case BinaryOp::Mul: return Op::Mul;
    case BinaryOp::Div: return Op::Div;
    case BinaryOp::Mod: return Op::Mod;
    case BinaryOp::Pow: return Op::Pow;
    }
    return Op::Add;
}

// Appends the postfix code of `root`, walking with an explicit stack so that
// no term depth can overflow the call stack.
void compile_term(const Expr& root, VariableTable& variables, std::vector<Instr>& code,
                  bool& static_failure) {
    struct Frame {
        const Expr* expr;
        std::size_t next_child;
    };
    std::vector<Frame> stack{{&root, 0}};
    while (!stack.empty()) {
        Frame& f = stack.back();
        const Expr& e = *f.expr;
        switch (e.kind()) {
        case formula::ExprKind::Literal:
            code.push_back({Op::Const, 0, std::get<formula::Literal>(e.node).value});
            stack.pop_back();
            break;
        case formula::ExprKind::Variable:
            code.push_back({Op::Var, variables.slot_of(std::get<formula::Variable>(e.node).name), 0.0});
            stack.pop_back();
            break;
        case formula::ExprKind::Binary: {
            const auto& b = std::get<formula::Binary>(e.node);
            if (f.next_child == 0) {
                f.next_child = 1;
                stack.push_back({b.lhs.get(), 0});
            } else if (f.next_child == 1) {
                f.next_child = 2;
                stack.push_back({b.rhs.get(), 0});
            } else {
                code.push_back({binary_op(b.op), 0, 0.0});
                stack.pop_back();
            }
            break;
        }
        case formula::ExprKind::Call: {
            const auto& c = std::get<formula::Call>(e.node);
            if (f.next_child < c.args.size()) {
                const Expr* arg = &c.args[f.next_child++];
                stack.push_back({arg, 0});
                break;
            }
            Instr instr{Op::BadCall, static_cast<std::uint32_t>(c.args.size()), 0.0};
            for (const Function& fn : kFunctions) {
                if (fn.name == c.name && fn.arity == c.args.size()) instr = {fn.op, fn.arity, 0.0};
            }
            if (instr.op == Op::BadCall) static_failure = true;
            code.push_back(instr);
            stack.pop_back();
            break;
        }
        }
    }
}

// Linearity classes of stack entries.
enum class Shape : std::uint8_t { Constant, Linear, Other };

// Classifies both terms of the program (the two entries left on the stack).
bool both_terms_linear(const std::vector<Instr>& code) {
    std::vector<Shape> st;
    for (const Instr& in : code) {
        switch (in.op) {
        case Op::Const: st.push_back(Shape::Constant); break;
        case Op::Var: st.push_back(Shape::Linear); break;
        case Op::Add: case Op::Sub: case Op::Mul: case Op::Div: case Op::Mod: case Op::Pow: {
            const Shape b = st.back();
            st.pop_back();
            const Shape a = st.back();
            Shape r = Shape::Other;
            if (a == Shape::Constant && b == Shape::Constant) {
                r = Shape::Constant;
            } else if (in.op == Op::Add || in.op == Op::Sub) {
                if (a != Shape::Other && b != Shape::Other) r = Shape::Linear;
            } else if (in.op == Op::Mul) {
                if ((a == Shape::Constant && b == Shape::Linear) ||
                    (a == Shape::Linear && b == Shape::Constant)) r = Shape::Linear;
            } else if (in.op == Op::Div) {
                if (a == Shape::Linear && b == Shape::Constant) r = Shape::Linear;
            }
            st.back() = r;
            break;
        }
        default: {  // a call: constant when every argument is (none included)
            const std::size_t argc = in.op == Op::BadCall ? in.arg : (in.op == Op::Min || in.op == Op::Max ? 2 : 1);
            bool constant = true;
            for (std::size_t k = 0; k < argc; ++k) {
                constant = constant && st.back() == Shape::Constant;
                st.pop_back();
            }
            st.push_back(constant ? Shape::Constant : Shape::Other);
            break;
        }
        }
    }
    return st.size() == 2 && st[0] != Shape::Other && st[1] != Shape::Other;
}

std::size_t stack_depth(const std::vector<Instr>& code) {
    std::size_t depth = 0, max_depth = 0;
    for (const Instr& in : code) {
        switch (in.op) {
        case Op::Const: case Op::Var: ++depth; break;
        case Op::Add: case Op::Sub: case Op::Mul: case Op::Div: case Op::Mod: case Op::Pow:
        case Op::Min: case Op::Max: --depth; break;
        case Op::BadCall: depth = depth - in.arg + 1; break;
        default: break;
        }
        max_depth = std::max(max_depth, depth);
    }
    return max_depth;
}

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

// The value of a predicate from its two term values.
inline double combine(PredicateOutput output, Comparison cmp, double l, double r) {
    if (output == PredicateOutput::Difference) return l - r;
    switch (cmp) {
    case Comparison::Less: case Comparison::LessEqual: return r - l;
    case Comparison::Greater: case Comparison::GreaterEqual: return l - r;
    case Comparison::Equal: return -std::fabs(l - r);
    case Comparison::NotEqual: return std::fabs(l - r);
    }
    return l - r;
}

// apply2 into `out`, with a constant result spread over every sample.
template <class F>
void write_out(Val l, Val r, double* out, std::size_t len, F f) {
    const Val v = apply2(l, r, out, len, f);
    if (!v.p) std::fill(out, out + len, v.c);
}

}  // namespace

PredicateProgram PredicateProgram::compile(const formula::Predicate& predicate,
                                           VariableTable& variables) {
    PredicateProgram p;
    p.predicate_ = &predicate;
    compile_term(predicate.lhs, variables, p.code_, p.static_failure_);
    compile_term(predicate.rhs, variables, p.code_, p.static_failure_);
    p.depth_ = stack_depth(p.code_);
    p.linear_ = both_terms_linear(p.code_);
    return p;
}

Result<void> PredicateProgram::fall_back(const signal::Trace& trace, std::size_t from,
                                         std::size_t to, PredicateOutput output,
                                         std::span<double> out) const {
    for (std::size_t i = from; i < to; ++i) {
        Result<double> l = formula::eval_expr(predicate_->lhs, trace, i);
        if (!l.ok()) return std::move(l).error();
        Result<double> r = formula::eval_expr(predicate_->rhs, trace, i);
        if (!r.ok()) return std::move(r).error();
        out[i] = combine(output, predicate_->op, *l, *r);
    }
    return {};
}

Result<void> PredicateProgram::run(const signal::Trace& trace,
                                   std::span<const double* const> columns,
                                   PredicateOutput output, std::span<double> out,
                                   ProgramScratch& scratch) const {
    const std::size_t n = out.size();
    if (n == 0) return {};
    if (static_failure_) return fall_back(trace, 0, n, output, out);
    for (const Instr& in : code_) {
        if (in.op == Op::Var && columns[in.arg] == nullptr) return fall_back(trace, 0, n, output, out);
    }
    if (scratch.blocks.size() < depth_ * kBlock) scratch.blocks.resize(depth_ * kBlock);
    double* const bufs = scratch.blocks.data();
    // The value stack: a block pointer, or nullptr and a constant.
    if (scratch.stack.size() < depth_) scratch.stack.resize(depth_);
    Val* st = scratch.stack.data();
    const Comparison cmp = predicate_->op;
    for (std::size_t s = 0; s < n; s += kBlock) {
        const std::size_t len = std::min(kBlock, n - s);
        std::size_t sp = 0;
        bool bad = false;
        for (const Instr& in : code_) {
            switch (in.op) {
            case Op::Var: st[sp++] = {columns[in.arg] + s, 0.0}; break;
            case Op::Const: st[sp++] = {nullptr, in.value}; break;
            case Op::Add: case Op::Sub: case Op::Mul: case Op::Div: case Op::Mod: case Op::Pow:
            case Op::Min: case Op::Max: {
                const Val b = st[--sp];
                const Val a = st[sp - 1];
                double* o = bufs + (sp - 1) * kBlock;
                Val& r = st[sp - 1];
                switch (in.op) {
                case Op::Add: r = apply2(a, b, o, len, [](double x, double y) { return x + y; }); break;
                case Op::Sub: r = apply2(a, b, o, len, [](double x, double y) { return x - y; }); break;
                case Op::Mul: r = apply2(a, b, o, len, [](double x, double y) { return x * y; }); break;
                case Op::Div:
                    bad |= has_zero(b, len);
                    r = apply2(a, b, o, len, [](double x, double y) { return x / y; });
                    break;
                case Op::Mod:
                    bad |= has_zero(b, len);
                    r = apply2(a, b, o, len, [](double x, double y) { return std::fmod(x, y); });
                    break;
                case Op::Pow: r = apply2(a, b, o, len, [](double x, double y) { return std::pow(x, y); }); break;
                case Op::Min: r = apply2(a, b, o, len, [](double x, double y) { return min_ignoring_nan(x, y); }); break;
                default: r = apply2(a, b, o, len, [](double x, double y) { return max_ignoring_nan(x, y); }); break;
                }
                break;
            }
            case Op::BadCall: break;  // unreachable: such programs fall back
            default: {
                const Val a = st[sp - 1];
                double* o = bufs + (sp - 1) * kBlock;
                Val& r = st[sp - 1];
                switch (in.op) {
                case Op::Abs: r = apply1(a, o, len, [](double x) { return std::fabs(x); }); break;
                case Op::Sqrt: r = apply1(a, o, len, [](double x) { return std::sqrt(x); }); break;
                case Op::Exp: r = apply1(a, o, len, [](double x) { return std::exp(x); }); break;
                case Op::Ln: r = apply1(a, o, len, [](double x) { return std::log(x); }); break;
                case Op::Log: r = apply1(a, o, len, [](double x) { return std::log10(x); }); break;
                case Op::Sin: r = apply1(a, o, len, [](double x) { return std::sin(x); }); break;
                case Op::Cos: r = apply1(a, o, len, [](double x) { return std::cos(x); }); break;
                case Op::Tan: r = apply1(a, o, len, [](double x) { return std::tan(x); }); break;
                case Op::Floor: r = apply1(a, o, len, [](double x) { return std::floor(x); }); break;
                default: r = apply1(a, o, len, [](double x) { return std::ceil(x); }); break;
                }
                break;
            }
            }
        }
        if (bad) return fall_back(trace, s, n, output, out);
        double* o = out.data() + s;
        if (output == PredicateOutput::Difference) {
            write_out(st[0], st[1], o, len, [](double l, double r) { return l - r; });
        } else {
            switch (cmp) {
            case Comparison::Less: case Comparison::LessEqual:
                write_out(st[0], st[1], o, len, [](double l, double r) { return r - l; });
                break;
            case Comparison::Greater: case Comparison::GreaterEqual:
                write_out(st[0], st[1], o, len, [](double l, double r) { return l - r; });
                break;
            case Comparison::Equal:
                write_out(st[0], st[1], o, len, [](double l, double r) { return -std::fabs(l - r); });
                break;
            case Comparison::NotEqual:
                write_out(st[0], st[1], o, len, [](double l, double r) { return std::fabs(l - r); });
                break;
            }
        }
    }
    return {};
}

}  // namespace korvel::semantics
