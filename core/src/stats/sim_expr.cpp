/*
 * Holds the expression language of simulation models: trees of shared nodes that can be checked,
 * printed, and compiled into a flat postfix program run on a value stack. Walks over a tree,
 * including its release, keep their own stacks, so deep nesting does not use up the call stack.
 * One function table serves checking and compiling, and its row numbers tie names, argument counts
 * and op codes together. Checking is a separate step: compiling and evaluating also accept faulty
 * trees and give NaN for what cannot be resolved.
 */
#include "stats/sim_expr.h"

#include <array>
#include <cmath>
#include <limits>
#include <string_view>

#include "debug_quote.h"
#include "functions.h"
#include "minmax.h"
#include "number_format.h"
#include "stats/rng.h"

namespace korvel::stats {

// One tree node. The kind decides which fields mean something: index for Prev and Noise, value for
// Const, name for Call, children for arithmetic and Call. The rest keep their defaults.
struct SimExpr::Node {
    SimExprKind kind;
    std::uint64_t index = 0;
    double value = 0.0;
    std::string name;
    std::vector<SimExpr> children;

    Node(SimExprKind k) : kind(k) {}  // NOLINT
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;

    // Releases the subtree with an explicit stack. A child this node owns
    // alone hands its own children to the stack before it is freed, so no
    // destructor runs deeper than one level; a child shared with another
    // tree only loses a reference.
    ~Node() {
        if (children.empty()) return;
        std::vector<std::shared_ptr<const Node>> stack;
        for (SimExpr& c : children) stack.push_back(std::move(c.node_));
        while (!stack.empty()) {
            std::shared_ptr<const Node> p = std::move(stack.back());
            stack.pop_back();
            // The null test is needed because moving a child out leaves an empty SimExpr in its
            // parent's vector. When that parent is freed, its own destructor stacks those empty
            // pointers and drops them here, which is the single extra level.
            if (p && p.use_count() == 1) {
                // The cast is well defined because nodes are created as non-const objects by
                // make_shared and only viewed through pointers to const. With a use count of 1, no
                // other tree can see the children being taken away.
                auto& kids = const_cast<Node&>(*p).children;
                for (SimExpr& c : kids) stack.push_back(std::move(c.node_));
            }
        }
    }
};

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A model's expressions call the library's functions (functions.h) under
// this language's own guards: the logarithms read at least 1e-38 and `sqrt`
// at least 0 (a NaN argument reads as that floor), `exp` an argument clamped
// to [-87, 87]. `pow` exists only here. An op's code is the FunctionId, or
// kPow.
constexpr std::uint8_t kPow = static_cast<std::uint8_t>(kFunctionCount);

constexpr std::uint8_t code_of(FunctionId f) { return static_cast<std::uint8_t>(f); }

/// The codes in the order `sim_function_table` lists the functions.
constexpr std::array<std::uint8_t, 13> kSimCodes{{
    code_of(FunctionId::Ln), code_of(FunctionId::Log), code_of(FunctionId::Exp),
    code_of(FunctionId::Sqrt), code_of(FunctionId::Abs), code_of(FunctionId::Sin),
    code_of(FunctionId::Cos), code_of(FunctionId::Tan), code_of(FunctionId::Floor),
    code_of(FunctionId::Ceil), code_of(FunctionId::Min), code_of(FunctionId::Max), kPow,
}};

// Only the pointer to the name is kept, so the names in the shared function table must be
// null-terminated.
constexpr SimFunction sim_row(std::uint8_t code) {
    if (code == kPow) return {"pow", 2};
    const FunctionEntry& entry = function_entry(static_cast<FunctionId>(code));
    return {entry.name.data(), entry.arity};
}

// Row i describes the function whose code is kSimCodes[i]. SimProgram relies on this match, using
// one row number for both the argument count and the code; sqrt, for instance, is row 3 in both
// arrays.
constexpr std::array<SimFunction, kSimCodes.size()> make_sim_functions() {
    std::array<SimFunction, kSimCodes.size()> rows{};
    for (std::size_t i = 0; i < kSimCodes.size(); ++i) rows[i] = sim_row(kSimCodes[i]);
    return rows;
}
constexpr std::array<SimFunction, kSimCodes.size()> kFunctions = make_sim_functions();

/// The table row of `name`, or kFunctions.size().
std::size_t find_function(std::string_view name) {
    for (std::size_t i = 0; i < kFunctions.size(); ++i) {
        if (name == kFunctions[i].name) return i;
    }
    // One past the last row stands for an unknown name. Callers must test for it before indexing
    // the table.
    return kFunctions.size();
}

/// The function of code `fn` at `a` (and `b` for two-argument ones), after
/// the language's guards.
double apply_sim_function(std::uint8_t fn, double a, double b) {
    // Must come before the cast: kPow equals kFunctionCount, so it is not the number of a library
    // function. No guard applies here, and pow(-1, 0.5) is NaN.
    if (fn == kPow) return std::pow(a, b);
    const auto id = static_cast<FunctionId>(fn);
    switch (id) {
    case FunctionId::Ln:
    case FunctionId::Log: a = max_ignoring_nan(a, 1e-38); break;
    // An argument of 100 is read as 87 and one of -100 as -87, while NaN is passed on, unlike in
    // the logarithms and sqrt, where the floor replaces it.
    case FunctionId::Exp: a = std::isnan(a) ? a : a < -87.0 ? -87.0 : a > 87.0 ? 87.0 : a; break;
    case FunctionId::Sqrt: a = max_ignoring_nan(a, 0.0); break;
    default: break;
    }
    return apply_function(id, a, b);
}

// The opening parenthesis is part of the text; append_sim_expr supplies the closing one. Only the
// arithmetic kinds are asked for.
const char* kind_name(SimExprKind k) {
    switch (k) {
    case SimExprKind::Add: return "Add(";
    case SimExprKind::Sub: return "Sub(";
    case SimExprKind::Mul: return "Mul(";
    case SimExprKind::Div: return "Div(";
    default: return "";
    }
}

// The effect on the value stack depends on the code: Prev, Time, Const and Noise push one value,
// arithmetic and OpFn2 turn two into one, OpFn1 and OpUnknown replace the top. The height count in
// SimProgram must agree with what evaluate does.
enum Code : std::uint8_t { OpPrev, OpTime, OpConst, OpAdd, OpSub, OpMul, OpDiv, OpFn1, OpFn2, OpUnknown, OpNoise };

CoreError sim_model_error(std::string message) {
    return CoreError::invalid_config("sim model", std::move(message));
}

}  // namespace

// Any index is accepted here. validate_sim_expr refuses one out of range, and evaluation reads it
// as NaN.
SimExpr SimExpr::prev(std::uint64_t index) {
    auto n = std::make_shared<Node>(SimExprKind::Prev);
    n->index = index;
    return SimExpr(std::move(n));
}

SimExpr SimExpr::time() { return SimExpr(std::make_shared<Node>(SimExprKind::Time)); }

SimExpr SimExpr::constant(double value) {
    auto n = std::make_shared<Node>(SimExprKind::Const);
    n->value = value;
    return SimExpr(std::move(n));
}

SimExpr SimExpr::noise(std::uint64_t index) {
    auto n = std::make_shared<Node>(SimExprKind::Noise);
    n->index = index;
    return SimExpr(std::move(n));
}

// The order of the children matters: Sub and Div take the first as the left operand, and the
// printer and the compiler both expect two.
SimExpr SimExpr::binary(SimExprKind kind, SimExpr left, SimExpr right) {
    auto n = std::make_shared<Node>(kind);
    n->children.reserve(2);
    n->children.push_back(std::move(left));
    n->children.push_back(std::move(right));
    return SimExpr(std::move(n));
}

// Neither the name nor the number of arguments is checked here; that is left to validate_sim_expr.
SimExpr SimExpr::call(std::string name, std::vector<SimExpr> args) {
    auto n = std::make_shared<Node>(SimExprKind::Call);
    n->name = std::move(name);
    n->children = std::move(args);
    return SimExpr(std::move(n));
}

SimExprKind SimExpr::kind() const { return node_->kind; }
std::uint64_t SimExpr::index() const { return node_->index; }
double SimExpr::value() const { return node_->value; }
const std::string& SimExpr::name() const { return node_->name; }
// The span views the node's own vector, so it is valid only while some expression still holds that
// node.
std::span<const SimExpr> SimExpr::children() const { return node_->children; }

std::span<const SimFunction> sim_function_table() { return kFunctions; }

// Pieces are stacked last to first so that they pop in reading order. For Sub(Time, Noise(1)),
// "Sub(" is written at once, then ")", the right operand, ", " and the left operand are pushed,
// and Time is printed next.
void append_sim_expr(std::string& out, const SimExpr& expr) {
    // Work items: a tree to print, or a fixed text to append.
    struct Item {
        const SimExpr* expr;
        const char* text;
    };
    std::vector<Item> stack{{&expr, nullptr}};
    while (!stack.empty()) {
        const Item item = stack.back();
        stack.pop_back();
        if (item.text) {
            out += item.text;
            continue;
        }
        const SimExpr& e = *item.expr;
        switch (e.kind()) {
        case SimExprKind::Prev:
            out += "Prev(" + std::to_string(e.index()) + ")";
            break;
        case SimExprKind::Noise:
            out += "Noise(" + std::to_string(e.index()) + ")";
            break;
        case SimExprKind::Time: out += "Time"; break;
        case SimExprKind::Const:
            out += "Const(";
            append_second_form(out, e.value());
            out += ')';
            break;
        case SimExprKind::Add:
        case SimExprKind::Sub:
        case SimExprKind::Mul:
        case SimExprKind::Div: {
            out += kind_name(e.kind());
            const auto c = e.children();
            stack.push_back({nullptr, ")"});
            stack.push_back({&c[1], nullptr});
            stack.push_back({nullptr, ", "});
            stack.push_back({&c[0], nullptr});
            break;
        }
        case SimExprKind::Call: {
            out += "Call(";
            append_debug_quoted(out, e.name());
            out += ", [";
            const auto c = e.children();
            stack.push_back({nullptr, "])"});
            // Each separator is pushed after its argument and so is printed before it. Argument 0
            // gets none, and a call without arguments prints empty brackets.
            for (std::size_t i = c.size(); i-- > 0;) {
                stack.push_back({&c[i], nullptr});
                if (i > 0) stack.push_back({nullptr, ", "});
            }
            break;
        }
        }
    }
}

std::string SimExpr::debug_form() const {
    std::string out;
    append_sim_expr(out, *this);
    return out;
}

// Visits a node before its children and the children from left to right, so the error returned is
// the first one in reading order.
Result<void> validate_sim_expr(const SimExpr& expr, std::uint64_t variable_count,
                               std::uint64_t noise_count, bool prev_allowed) {
    std::vector<const SimExpr*> stack{&expr};
    while (!stack.empty()) {
        const SimExpr& e = *stack.back();
        stack.pop_back();
        switch (e.kind()) {
        case SimExprKind::Time:
        case SimExprKind::Const: break;
        case SimExprKind::Prev:
            // Tested before the range, so an init expression gets this message whatever the index
            // is.
            if (!prev_allowed) {
                return sim_model_error(
                    "an init expression cannot read Prev; the initial state has no previous step");
            }
            // Indices count from 0: with two variables Prev(1) passes and Prev(2) is refused.
            if (e.index() >= variable_count) {
                return sim_model_error("Prev(" + std::to_string(e.index()) + ") is out of range for " +
                                       std::to_string(variable_count) + " variables");
            }
            break;
        case SimExprKind::Noise:
            if (e.index() >= noise_count) {
                return sim_model_error("Noise(" + std::to_string(e.index()) + ") is out of range for " +
                                       std::to_string(noise_count) + " noise sources");
            }
            break;
        case SimExprKind::Add:
        case SimExprKind::Sub:
        case SimExprKind::Mul:
        case SimExprKind::Div:
        case SimExprKind::Call: {
            // The call itself is checked before its arguments are stacked, so an unknown function
            // or a wrong argument count is reported ahead of any fault inside them.
            if (e.kind() == SimExprKind::Call) {
                const std::size_t f = find_function(e.name());
                if (f == kFunctions.size()) return sim_model_error("unknown function `" + e.name() + "`");
                if (e.children().size() != kFunctions[f].arity) {
                    return sim_model_error("`" + e.name() + "` takes " + std::to_string(kFunctions[f].arity) +
                                           " argument(s), got " + std::to_string(e.children().size()));
                }
            }
            const auto c = e.children();
            for (std::size_t i = c.size(); i-- > 0;) stack.push_back(&c[i]);
            break;
        }
        }
    }
    return {};
}

// Fills ops_ and records in depth_ the most values held at once, which evaluate uses to size its
// stack. Sub(Time, Mul(Prev(0), Const(2))) becomes OpTime, OpPrev, OpConst, OpMul, OpSub; the
// height runs 1, 2, 3, 2, 1, so depth_ is 3.
SimProgram::SimProgram(const SimExpr& expr) {
    // Post-order emission. A frame's operand slots are the operands that
    // evaluation reads: both operands of an arithmetic node; the arguments a
    // table function takes (a missing one reads NaN); the first argument of
    // an unknown function.
    struct Frame {
        const SimExpr* expr;
        std::size_t slots;
        std::size_t next;
        std::uint8_t fn;
    };
    std::size_t height = 0;
    auto push_value = [&](Op op) {
        ops_.push_back(op);
        ++height;
        if (height > depth_) depth_ = height;
    };
    // A leaf is emitted at once; any other node gets a frame, and its op follows only after its
    // operands.
    auto open = [&](std::vector<Frame>& frames, const SimExpr& e) {
        switch (e.kind()) {
        case SimExprKind::Prev: push_value({OpPrev, 0, e.index(), 0.0}); return;
        case SimExprKind::Time: push_value({OpTime}); return;
        case SimExprKind::Const: push_value({OpConst, 0, 0, e.value()}); return;
        case SimExprKind::Noise: push_value({OpNoise, 0, e.index(), 0.0}); return;
        case SimExprKind::Call: {
            const std::size_t f = find_function(e.name());
            // Arguments beyond the slots are never compiled, so a Noise inside them takes no
            // sample. The single slot of an unknown function is still evaluated, although its
            // result is then replaced by NaN.
            const std::size_t slots = f == kFunctions.size() ? 1 : kFunctions[f].arity;
            frames.push_back({&e, slots, 0, static_cast<std::uint8_t>(f)});
            return;
        }
        default: frames.push_back({&e, 2, 0, 0}); return;
        }
    };
    std::vector<Frame> frames;
    open(frames, expr);
    while (!frames.empty()) {
        Frame& f = frames.back();
        if (f.next < f.slots) {
            // The counter moves on before the operand is opened, because opening may grow the
            // vector and leave f dangling.
            const std::size_t i = f.next++;
            const auto c = f.expr->children();
            if (i < c.size()) {
                open(frames, c[i]);  // may invalidate f
            } else {
                push_value({OpConst, 0, 0, kNaN});
            }
            continue;
        }
        // Copied out first, since f refers to the frame that pop_back destroys.
        const SimExprKind kind = f.expr->kind();
        const std::uint8_t fn = f.fn;
        frames.pop_back();
        switch (kind) {
        case SimExprKind::Add: ops_.push_back({OpAdd}); --height; break;
        case SimExprKind::Sub: ops_.push_back({OpSub}); --height; break;
        case SimExprKind::Mul: ops_.push_back({OpMul}); --height; break;
        case SimExprKind::Div: ops_.push_back({OpDiv}); --height; break;
        default:
            // For a call, fn is a table row and not yet an op code; kSimCodes translates it below.
            // The unknown case must be caught first, as its row lies past the end of both arrays.
            if (fn == kFunctions.size()) {
                ops_.push_back({OpUnknown});
            } else if (kFunctions[fn].arity == 2) {
                ops_.push_back({OpFn2, kSimCodes[fn]});
                --height;
            } else {
                ops_.push_back({OpFn1, kSimCodes[fn]});
            }
            break;
        }
    }
}

// Runs the ops in order, so the left operand's noise is sampled before the right one's. Each
// occurrence of a Noise takes its own sample: Sub(Noise(0), Noise(0)) is generally not 0. Changing
// the op order would change which draws a given seed assigns to which operand.
double SimProgram::evaluate(std::span<const double> prev, double t, std::span<const NoiseModel> noise,
                            SeededRng& rng) const {
    constexpr std::size_t kLocal = 32;
    double local[kLocal];
    std::vector<double> heap;
    double* s = local;
    // Up to 32 values fit the local array, so usual expressions allocate nothing; a depth of 33 is
    // the first to use the heap. The local slots start uninitialized, which is fine because
    // postfix order writes each slot before it is read.
    if (depth_ > kLocal) {
        heap.resize(depth_);
        s = heap.data();
    }
    std::size_t n = 0;
    for (const Op& op : ops_) {
        switch (op.code) {
        case OpPrev: s[n++] = op.index < prev.size() ? prev[op.index] : kNaN; break;
        case OpTime: s[n++] = t; break;
        case OpConst: s[n++] = op.value; break;
        case OpNoise: s[n++] = op.index < noise.size() ? noise[op.index].sample(rng) : kNaN; break;
        // After the decrement s[n] is the right operand and s[n - 1] the left, whose slot receives
        // the result.
        case OpAdd: --n; s[n - 1] = s[n - 1] + s[n]; break;
        case OpSub: --n; s[n - 1] = s[n - 1] - s[n]; break;
        case OpMul: --n; s[n - 1] = s[n - 1] * s[n]; break;
        // 6 / -1e-10 and 0 / 0 both give 1e38, even with a NaN numerator, while a divisor of
        // exactly 1e-9 is still divided by. A NaN divisor fails the comparison and the division
        // yields NaN.
        case OpDiv: {
            --n;
            const double b = s[n];
            // Near-zero divisors give a large positive value instead of an
            // infinity, whatever the signs.
            s[n - 1] = std::fabs(b) < 1e-9 ? 1e38 : s[n - 1] / b;
            break;
        }
        case OpFn1: s[n - 1] = apply_sim_function(op.fn, s[n - 1], 0.0); break;
        case OpFn2: --n; s[n - 1] = apply_sim_function(op.fn, s[n - 1], s[n]); break;
        case OpUnknown: s[n - 1] = kNaN; break;
        default: break;
        }
    }
    // A program compiled from a tree ends with exactly one value, its result; NaN answers for an
    // empty op list.
    return n > 0 ? s[n - 1] : kNaN;
}

// Compiles the tree anew on every call. Code that evaluates the same expression at many steps
// should keep a SimProgram instead.
double eval_sim_expr(const SimExpr& expr, std::span<const double> prev, double t,
                     std::span<const NoiseModel> noise, SeededRng& rng) {
    return SimProgram(expr).evaluate(prev, t, noise, rng);
}

}  // namespace korvel::stats
