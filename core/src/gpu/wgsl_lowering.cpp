/*
 * Turns formulas and model expressions into WGSL text, one "let v{n}" line per operation, all from
 * one table of opcode patterns. Formula terms are first compiled to postfix opcodes, while model
 * expressions are walked as trees. A WgslBody gathers the lines and the counter that names them;
 * when its `errors` is set, term and comparison values get a bound e{n} beside them, and each
 * predicate ends in check_verdict. A temporal formula becomes a set of node functions over arrays
 * of samples, gathered with their calls in TemporalLowering, operands before operators. The text
 * calls the library's guards and bounds, so a kernel must declare those ahead of it.
 */
#include "gpu/wgsl_lowering.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "expr/opcodes.h"
#include "expr/program.h"  // append_term_code
#include "formula/formula_walk.h"
#include "functions.h"
#include "gpu/wgsl_library.h"
#include "number_format.h"

// A switch over an enumeration lists every enumerator: a new opcode,
// function or formula kind fails the build until it has its WGSL text.
#pragma GCC diagnostic error "-Wswitch"

namespace korvel::gpu {

using formula::Comparison;
using formula::Expr;
using formula::Formula;
using formula::FormulaKind;
using formula::TemporalInterval;

namespace {

// Texts are patterns over the operands' value names: "{0}" is the first
// operand, "{1}" the second.

/// The WGSL text of a function of the table.
constexpr std::string_view function_pattern(FunctionId f) {
    // The guard wraps the argument and not the result, so that the flag is set and the argument
    // replaced before the built-in sees it. WGSL's log is the natural logarithm, which is why Log
    // divides by ln_10 and Ln does not.
    switch (f) {
    case FunctionId::Abs: return "abs({0})";
    case FunctionId::Sqrt: return "sqrt(sqrt_argument({0}))";
    case FunctionId::Exp: return "exp(exp_argument({0}))";
    case FunctionId::Ln: return "log(log_argument({0}))";
    case FunctionId::Log: return "log(log_argument({0})) / ln_10";
    case FunctionId::Sin: return "sin({0})";
    case FunctionId::Cos: return "cos({0})";
    case FunctionId::Tan: return "tan({0})";
    case FunctionId::Floor: return "floor({0})";
    case FunctionId::Ceil: return "ceil({0})";
    case FunctionId::Min: return "min({0}, {1})";
    case FunctionId::Max: return "max({0}, {1})";
    }
    return "";  // unreachable
}

/// The robustness of `{0} cmp {1}`, as `comparison_robustness` computes it.
constexpr std::string_view comparison_pattern(Comparison cmp) {
    // The value is positive where the comparison holds with room to spare: for 2 < 5 it is 5 - 2 =
    // 3, for 5 < 2 it is -3. Strict and non-strict forms share a text and both read 0 at the
    // boundary. Equal never exceeds 0, and NotEqual never falls below it.
    switch (cmp) {
    case Comparison::Less:
    case Comparison::LessEqual:
        return "{1} - {0}";
    case Comparison::Greater:
    case Comparison::GreaterEqual:
        return "{0} - {1}";
    case Comparison::Equal: return "-abs({0} - {1})";
    case Comparison::NotEqual: return "abs({0} - {1})";
    }
    return "";  // unreachable
}

/// The WGSL text of an opcode with operands; the loads have none (empty).
constexpr std::string_view opcode_pattern(expr::ExprOp op, Comparison cmp) {
    using expr::ExprOp;
    // `cmp` is read for Compare alone; callers with another opcode pass Less as a filler.
    switch (op) {
    case ExprOp::LoadVar:
    case ExprOp::Const:
        return "";
    case ExprOp::Add: return "{0} + {1}";
    case ExprOp::Sub: return "{0} - {1}";
    case ExprOp::Mul: return "{0} * {1}";
    case ExprOp::Pow: return "power({0}, {1})";
    // select takes the value for false first, so a vanishing divisor yields 1e38, which still fits
    // in f32. Its arguments are all evaluated, so divisor_vanishes runs and sets its flag
    // whichever value is picked.
    case ExprOp::Div: return "select({0} / {1}, 1e38, divisor_vanishes({1}))";
    case ExprOp::Mod: return "select({0} % {1}, 0.0, divisor_vanishes({1}))";
    case ExprOp::Abs: case ExprOp::Sqrt: case ExprOp::Exp: case ExprOp::Ln: case ExprOp::Log10:
    case ExprOp::Sin: case ExprOp::Cos: case ExprOp::Tan: case ExprOp::Floor: case ExprOp::Ceil:
    case ExprOp::Min: case ExprOp::Max:
        return function_pattern(expr::function_of(op));
    case ExprOp::Compare: return comparison_pattern(cmp);
    case ExprOp::Neg: return "-{0}";
    case ExprOp::And: return "min({0}, {1})";
    case ExprOp::Or: return "max({0}, {1})";
    }
    return "";  // unreachable
}

/// The bound on the rounding error of an opcode's value, over "{0}" and
/// "{1}" (the operands), "{2}" and "{3}" (their bounds) and "{4}" (the
/// value); the loads have theirs written by emit_code (empty).
constexpr std::string_view error_pattern(expr::ExprOp op) {
    using expr::ExprOp;
    // An opcode whose value pattern changes needs its bound changed here too, since the two are
    // paired only by the opcode.
    switch (op) {
    case ExprOp::LoadVar:
    case ExprOp::Const:
        return "";
    case ExprOp::Add: return "bound_sum({4}, {0}, {1}, {2}, {3})";
    // A difference is bounded as a sum with the second operand negated. The same text serves every
    // comparison, because swapping the operands or taking abs of the difference does not enlarge
    // its error.
    case ExprOp::Sub:
    case ExprOp::Compare:
        return "bound_sum({4}, {0}, -{1}, {2}, {3})";
    case ExprOp::Mul: return "bound_product({4}, {0}, {1}, {2}, {3})";
    case ExprOp::Pow: return "bound_power({4}, {0}, {1}, {2}, {3})";
    case ExprOp::Div: return "bound_quotient({4}, {0}, {1}, {2}, {3})";
    case ExprOp::Mod: return "bound_remainder({4}, {0}, {1}, {2}, {3})";
    // Changing or dropping the sign is exact in floating point, so the operand's bound passes
    // through unchanged.
    case ExprOp::Abs:
    case ExprOp::Neg:
        return "{2}";
    case ExprOp::Sqrt: return "bound_root({4}, {2})";
    case ExprOp::Exp: return "bound_exp({4}, {0}, {2})";
    case ExprOp::Ln: return "bound_ln({4}, {0}, {2})";
    case ExprOp::Log10: return "bound_log10({4}, {0}, {2})";
    case ExprOp::Sin:
    case ExprOp::Cos:
        return "bound_trig({0}, {2})";
    case ExprOp::Tan: return "bound_tan({4}, {0}, {2})";
    case ExprOp::Floor:
    case ExprOp::Ceil:
        return "bound_step({0}, {2})";
    // If each operand is off by at most its own bound, the smaller or larger of the two is off by
    // at most the larger bound, even when rounding makes the other operand win.
    case ExprOp::Min:
    case ExprOp::Max:
    case ExprOp::And:
    case ExprOp::Or:
        return "max({2}, {3})";
    }
    return "";  // unreachable
}

/// `implies` has no opcode of its own: max(-a, b) in one line.
constexpr std::string_view kImpliesPattern = "max(-{0}, {1})";

// Copies `pattern` to `out`, replacing each "{d}" by names[d]: "{0} - {1}" with v3 and v4 gives
// "v3 - v4". The index is a single digit and is not checked against the size of `names`, so a
// pattern may use only the operands its caller passes: two from emit_pattern, five from
// emit_error_line. A brace that does not open such a group is copied as it stands.
void fill(std::string& out, std::string_view pattern, std::initializer_list<std::string_view> names) {
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == '{' && i + 2 < pattern.size() && pattern[i + 2] == '}') {
            out += names.begin()[pattern[i + 1] - '0'];
            i += 2;
        } else {
            out += pattern[i];
        }
    }
}

/// Appends "    let v{n} = " and returns the new value's name.
std::string open_line(WgslBody& out) {
    // The counter lives in the body and only goes up, so several terms lowered into one body never
    // declare the same name twice.
    std::string name = "v" + std::to_string(out.counter++);
    out.text += "    let ";
    out.text += name;
    out.text += " = ";
    return name;
}

// Writes the value's line alone, without a bound. Callers that need the bound go through
// emit_operation. For a unary pattern `b` stays empty, and the pattern must then not mention
// "{1}".
std::string emit_pattern(WgslBody& out, std::string_view pattern, std::string_view a, std::string_view b = {}) {
    std::string name = open_line(out);
    fill(out.text, pattern, {a, b});
    out.text += ";\n";
    return name;
}

/// The name of the bound beside value "v{n}": "e{n}".
std::string error_name(std::string_view value) {
    // Only the first character is replaced, so the name must be one that open_line made: v12 gives
    // e12.
    std::string name(value);
    name[0] = 'e';
    return name;
}

/// Appends "    let e{n} = {text};" beside value `name`.
void emit_error_line(WgslBody& out, std::string_view name, std::string_view pattern, std::string_view a,
                     std::string_view b) {
    // An absent operand has no bound name, and error_name would write to the first character of an
    // empty string, hence the tests.
    const std::string ea = a.empty() ? std::string() : error_name(a);
    const std::string eb = b.empty() ? std::string() : error_name(b);
    out.text += "    let ";
    out.text += error_name(name);
    out.text += " = ";
    // The order fixes what the digits in error_pattern mean: operands 0 and 1, their bounds 2 and
    // 3, the value 4. For v5 = v3 - v4 the line reads "let e5 = bound_sum(v5, v3, -v4, e3, e4);".
    fill(out.text, pattern, {a, b, ea, eb, name});
    out.text += ";\n";
}

/// The line of an opcode on operands `a` and `b`, and its bound's line when
/// the body tracks them.
std::string emit_operation(WgslBody& out, expr::ExprOp op, Comparison cmp, std::string_view a,
                           std::string_view b = {}) {
    // The value's line must come first, because the bound's line may read the value as "{4}". The
    // operands' bounds must already be declared, which holds when they came from this method or
    // from emit_code on the same body.
    std::string name = emit_pattern(out, opcode_pattern(op, cmp), a, b);
    if (out.errors != nullptr) emit_error_line(out, name, error_pattern(op), a, b);
    return name;
}

void append_access(std::string& out, VariableAccess access, std::uint64_t k) {
    out += access.before;
    out += std::to_string(k);
    out += access.after;
}

/// The word of an operator the atemporal lowering cannot express.
const char* unexpressible_word(FormulaKind kind) {
    // A null result means that the atemporal lowering can express the kind; its caller stops the
    // walk on any other result.
    switch (kind) {
    case FormulaKind::Always: return "always";
    case FormulaKind::Eventually: return "eventually";
    case FormulaKind::Until: return "until";
    case FormulaKind::Next: return "next";
    case FormulaKind::Since: return "since";
    case FormulaKind::Historically: return "historically";
    case FormulaKind::Once: return "once";
    case FormulaKind::Probabilistic: return "P";
    case FormulaKind::Predicate:
    case FormulaKind::Not:
    case FormulaKind::And:
    case FormulaKind::Or:
    case FormulaKind::Implies:
        return nullptr;
    }
    return nullptr;  // unreachable
}

// The word is quoted in the message as the formula language writes it, so the user can find the
// operator that stopped the lowering.
CoreError cannot_evaluate(const char* word) {
    return err::TranspileFailed{std::string("the GPU path cannot evaluate `") + word +
                                "` here; run this formula on the CPU monitor"};
}

/// The bound of a load: for a literal, its own 32-bit rounding, taken
/// upwards; for a variable, as its LoadRounding says.
void emit_load_error(WgslBody& out, const expr::ExprInstr& in, std::string_view name) {
    out.text += "    let ";
    out.text += error_name(name);
    out.text += " = ";
    // A literal's bound is worked out here, on the host, and written as a number; a variable's is
    // worked out on the device from the value it loaded.
    if (in.op == expr::ExprOp::Const) {
        // The difference is taken in double, between the literal and the f32 the kernel will hold.
        // For 0.1 the float is about 0.1000000015, so the bound is about 1.5e-9; for 0.5 it is 0,
        // and the value counts as exact.
        const float rounded = static_cast<float>(in.number);
        float error = static_cast<float>(std::fabs(in.number - static_cast<double>(rounded)));
        // Narrowing the difference to float rounds to nearest and may land below it, and the bound
        // would then be too small. One step up restores an upper bound.
        if (static_cast<double>(error) < std::fabs(in.number - static_cast<double>(rounded)))
            error = std::nextafter(error, std::numeric_limits<float>::infinity());
        // Never flushed to the 0 of an exact value; and a literal below the
        // normal range may itself be flushed to 0.
        if (error != 0.0f || (rounded != 0.0f && std::fabs(rounded) < kSmallestNormal.f32()))
            error = std::max(error, kFlushAllowance.f32());
        // The bound is already an f32 value, so writing it as a double loses nothing.
        out.text += "f32(";
        append_wgsl_number(out.text, static_cast<double>(error));
        out.text += ')';
    } else if (const LoadRounding load = in.index < out.errors->loads.size() ? out.errors->loads[in.index]
                                                                              : LoadRounding::Twice;
               load == LoadRounding::Exact) {
        // An exactly loaded variable adds no error of its own, so its bound starts at 0.
        out.text += "0.0";
    } else if (load == LoadRounding::Once) {
        out.text += "bound_lift(";
        out.text += name;
        out.text += ')';
    } else {
        // This is also the branch for a variable whose index lies past the end of `loads`. Besides
        // the loaded value, the bound reads the entry that base_before, the variable's index and
        // base_after spell out.
        out.text += "bound_load(";
        out.text += name;
        out.text += ", ";
        out.text += out.errors->base_before;
        out.text += std::to_string(in.index);
        out.text += out.errors->base_after;
        out.text += ')';
    }
    out.text += ";\n";
}

/// The lines of compiled term code; the value names of the operands wait on
/// `values`.
std::string emit_code(std::span<const expr::ExprInstr> code, WgslBody& out, VariableAccess access,
                      std::vector<std::string>& values) {
    using expr::ExprOp;
    // `values` may already hold names that belong to the caller, such as the left side of a
    // predicate while the right side is lowered. They lie below `bottom` and are left alone.
    const std::size_t bottom = values.size();
    // The code is in postfix order and `values` is its stack. For x + 2 * y the loads give v0, v1
    // and v2, the product takes the top two as v3 = v1 * v2, and the sum is v4 = v0 + v3, when the
    // counter starts at 0.
    for (const expr::ExprInstr& in : code) {
        if (in.op == ExprOp::LoadVar || in.op == ExprOp::Const) {
            std::string name = open_line(out);
            // The index that compile_term found for the name goes into the access text, so `names`
            // and the kernel's variable layout must be in the same order.
            if (in.op == ExprOp::LoadVar) {
                append_access(out.text, access, in.index);
            } else {
                out.text += "f32(";
                append_wgsl_number(out.text, in.number);
                out.text += ')';
            }
            out.text += ";\n";
            if (out.errors != nullptr) emit_load_error(out, in, name);
            values.push_back(std::move(name));
            continue;
        }
        const std::size_t n = expr::operand_count(in.op);
        // The operands are the top n names, with the left one deepest. Subtraction, division and
        // comparisons depend on this order.
        const std::size_t first = values.size() - n;
        std::string name = emit_operation(out, in.op, in.comparison, values[first],
                                          n == 2 ? std::string_view(values[first + 1]) : std::string_view());
        // The operands leave the stack only after their line is written, since emit_operation was
        // given views into these strings.
        values.resize(first);
        values.push_back(std::move(name));
    }
    std::string result = std::move(values.back());
    // Hands the stack back as it was found; the result travels only as the return value, and the
    // caller pushes it if it needs it there.
    values.resize(bottom);
    return result;
}

/// Compiles `term` with the one term compiler. A known function called with
/// another number of arguments is reported like an unknown one, with the
/// name and the count given.
Result<void> compile_term(const Expr& term, std::span<const std::string> names, std::vector<expr::ExprInstr>& code) {
    // A variable resolves to its position in `names`; with duplicate names the first one wins.
    auto find = [names](const std::string& name) -> std::optional<std::uint64_t> {
        for (std::size_t i = 0; i < names.size(); ++i)
            if (names[i] == name) return i;
        return std::nullopt;
    };
    // Clearing first lets a caller reuse one buffer for many terms.
    code.clear();
    Result<void> r = expr::append_term_code(term, find, code, nullptr);
    if (!r.ok()) {
        // Only the arity error is translated; other errors pass through as the compiler gave them.
        if (const auto* arity = r.error().get_if<err::ArityMismatch>())
            return err::UnknownFunction{arity->name, arity->given};
        return std::move(r).error();
    }
    return {};
}

}  // namespace

// Numbers from formulas, models and bounds all pass through here, which keeps their spelling the
// same throughout the generated text.
void append_wgsl_number(std::string& out, double x) { append_second_form(out, x); }

// Appends the term's lines to `out` and returns the name of the value that holds the result. The
// term is compiled before any text is written, so a failure leaves `out` untouched. With bounds
// tracked, the result has its e{n} as well, but check_verdict is left to the formula lowering.
Result<std::string> expr_to_wgsl(const Expr& term, WgslBody& out, std::span<const std::string> names,
                                 VariableAccess access) {
    std::vector<expr::ExprInstr> code;
    if (auto r = compile_term(term, names, code); !r) return std::move(r).error();
    std::vector<std::string> values;
    return emit_code(code, out, access, values);
}

// Lowers a formula without temporal operators to straight-line text and returns the name of its
// robustness. Names of finished operands wait on one stack shared by terms and Boolean operators.
// On failure `out` may already hold the lines of earlier predicates, so the caller must discard
// the body.
Result<std::string> atemporal_formula_to_wgsl(const Formula& root, WgslBody& out,
                                              std::span<const std::string> names, VariableAccess access) {
    std::vector<std::string> values;  ///< the value names of finished operands
    std::vector<expr::ExprInstr> code;
    std::optional<CoreError> failure;
    auto enter = [&](const Formula& f) {
        // This test comes before anything else, so a temporal operator or P ends the walk before
        // its operands are lowered.
        if (const char* word = unexpressible_word(f.kind())) {
            failure = cannot_evaluate(word);
            return formula::Visit::Stop;
        }
        const auto* p = std::get_if<formula::Predicate>(&f.node);
        if (p == nullptr) return formula::Visit::Operands;
        for (const Expr* term : {&p->lhs, &p->rhs}) {
            if (auto r = compile_term(*term, names, code); !r) {
                failure = std::move(r).error();
                return formula::Visit::Stop;
            }
            // emit_code leaves the stack at its old height, so after the loop the left side lies
            // just below the right side.
            values.push_back(emit_code(code, out, access, values));
        }
        expr::ExprInstr compare;
        compare.op = expr::ExprOp::Compare;
        compare.comparison = p->op;
        // The right side was pushed last and so comes off first; swapping the two would turn the
        // sign of every ordering comparison.
        std::string r = std::move(values.back());
        values.pop_back();
        std::string l = std::move(values.back());
        values.pop_back();
        std::string robustness = emit_operation(out, compare.op, compare.comparison, l, r);
        // The verdict is checked at each predicate and not at the root. Negation, min and max take
        // the sign of their result from the signs of their operands, so once every predicate's
        // sign is sure the formula's is too.
        if (out.errors != nullptr) out.text += "    check_verdict(" + robustness + ", " + error_name(robustness) + ");\n";
        values.push_back(std::move(robustness));
        return formula::Visit::Skip;
    };
    auto leave = [&](const Formula& f) {
        std::string_view pattern;
        switch (f.kind()) {
        case FormulaKind::Predicate: return true;  // lowered as it was entered
        // Less is only a filler here, as these opcodes ignore the comparison.
        case FormulaKind::Not: pattern = opcode_pattern(expr::ExprOp::Neg, Comparison::Less); break;
        case FormulaKind::And: pattern = opcode_pattern(expr::ExprOp::And, Comparison::Less); break;
        case FormulaKind::Or: pattern = opcode_pattern(expr::ExprOp::Or, Comparison::Less); break;
        case FormulaKind::Implies: pattern = kImpliesPattern; break;
        default: break;  // the others end the walk as they are entered
        }
        const std::size_t count = f.children().size();
        const std::size_t first = values.size() - count;
        // Uses emit_pattern and not emit_operation: the result of a Boolean operator gets no
        // bound, so no e{n} exists for it and nothing later may read one.
        std::string name = emit_pattern(out, pattern, values[first],
                                        count == 2 ? std::string_view(values[first + 1]) : std::string_view());
        values.resize(first);
        values.push_back(std::move(name));
        return true;
    };
    // `leave` always returns true and `enter` sets `failure` before each Stop, so a walk that ends
    // early has an error to return.
    if (!formula::walk_formula(root, enter, leave)) return std::move(*failure);
    return std::move(values.back());
}

// ---------------------------------------------------------------------------
// Temporal lowering.

namespace {

/// Which nodes of `root` contain a temporal operator, computed bottom-up in
/// one pass (P itself is not temporal, its operand may be).
std::unordered_map<const Formula*, bool> temporal_flags(const Formula& root) {
    // Keyed by node address, so the map is valid only while the formula stays alive and in place.
    std::unordered_map<const Formula*, bool> flags;
    formula::walk_formula(
        root, [](const Formula&) { return formula::Visit::Operands; },
        [&](const Formula& f) {
            // Operators with a time window are recognised by their interval. Next has none and is
            // named separately.
            bool temporal = f.interval() != nullptr || f.kind() == FormulaKind::Next;
            // The operands' flags are already set, because a node is left only after its operands.
            for (const Formula* operand : f.children()) temporal = temporal || flags[operand];
            flags[&f] = temporal;
            return true;
        });
    return flags;
}

// Tells apart the four kinds that lower_window handles: a false result there means Historically or
// Once.
bool is_future_window(FormulaKind kind) { return kind == FormulaKind::Always || kind == FormulaKind::Eventually; }

/// Text helpers bound to one lowering's T and V.
struct NodeText {
    // Held by reference, so this helper must not outlive the lowering it was made from.
    const TemporalLowering& state;

    void array_type(std::string& out) const {
        out += "ptr<function, array<f32, ";
        out += std::to_string(state.times);
        out += ">>";
    }
    void param(std::string& out, std::string_view name) const {
        out += name;
        out += ": ";
        array_type(out);
    }
    /// "fn node_{N}(" followed by the array parameters and ") {".
    void open(std::string& out, std::uint64_t n, std::initializer_list<std::string_view> params) const {
        // The number must be the one given to append_call, which is what joins the definition to
        // its call.
        out += "fn node_";
        out += std::to_string(n);
        out += '(';
        bool first = true;
        for (std::string_view p : params) {
            if (!first) out += ", ";
            first = false;
            param(out, p);
        }
        out += ") {\n";
    }
    /// "    for (var i = 0u; i < {T}u; i = i + 1u) {".
    void loop_over_times(std::string& out) const {
        out += "    for (var i = 0u; i < ";
        out += std::to_string(state.times);
        out += "u; i = i + 1u) {\n";
    }
};


// The f32 conversion makes the window edge the same 32-bit type as the sample times it is added to
// or subtracted from.
void append_bound(std::string& out, double x) {
    out += "f32(";
    append_wgsl_number(out, x);
    out += ')';
}

/// The condition under which time tj lies in the window of sample i.
void append_window_condition(std::string& out, FormulaKind kind, const TemporalInterval& interval) {
    // A future window lies at t + lower to t + upper, a past one at t - upper to t - lower, so the
    // two ends trade places. With [1, 3] at time 5 the future window is 6 to 8 and the past one 2
    // to 4. Without an upper end the window is open on that side. The edges are compared without
    // window_tolerance, which only until and since apply.
    if (is_future_window(kind)) {
        out += "tj >= (*times)[i] + ";
        append_bound(out, interval.lower);
        if (interval.upper) {
            out += " && tj <= (*times)[i] + ";
            append_bound(out, *interval.upper);
        }
    } else if (interval.upper) {
        out += "tj >= (*times)[i] - ";
        append_bound(out, *interval.upper);
        out += " && tj <= (*times)[i] - ";
        append_bound(out, interval.lower);
    } else {
        out += "tj <= (*times)[i] - ";
        append_bound(out, interval.lower);
    }
}

/// Appends "    var n{N}: array<f32, {T}>;" and the call line with `args`.
void append_call(TemporalLowering& state, std::uint64_t n, std::initializer_list<std::string_view> args) {
    // For node 2 with 3 samples and the arguments times and &n1 this writes "var n2: array<f32,
    // 3>;" and "node_2(times, &n1, &n2);". The node's own array is always the last argument,
    // matching the parameter "out".
    const std::string number = std::to_string(n);
    std::string& out = state.calls;
    out += "    var n";
    out += number;
    out += ": array<f32, ";
    out += std::to_string(state.times);
    out += ">;\n    node_";
    out += number;
    out += '(';
    for (std::string_view a : args) {
        out += a;
        out += ", ";
    }
    out += "&n";
    out += number;
    out += ");\n";
}

// Must spell the name just as append_call declares it.
std::string array_name(std::uint64_t n) { return "n" + std::to_string(n); }

// Lowers a subformula without temporal operators into a function that evaluates it at each sample
// i of the trace. The body is built apart from `state`, so when it fails no node number is used
// and no half-written function is left behind. P also arrives here and comes back as the error of
// the atemporal lowering.
Result<std::string> lower_leaf(const Formula& leaf, TemporalLowering& state) {
    WgslBody body;
    body.errors = state.errors;
    // kTraceAccess reads the variable at the loop's sample i, so the text is valid only inside the
    // loop written below.
    Result<std::string> value = atemporal_formula_to_wgsl(leaf, body, state.names, kTraceAccess);
    if (!value.ok()) return std::move(value).error();
    const std::uint64_t n = state.nodes++;
    const NodeText t{state};
    std::string& out = state.functions;
    out += "fn node_";
    out += std::to_string(n);
    out += "(trace: ptr<function, array<array<f32, ";
    out += std::to_string(state.times);
    out += ">, ";
    out += std::to_string(state.variables);
    out += ">>, ";
    t.param(out, "out");
    out += ") {\n";
    t.loop_over_times(out);
    out += body.text;
    out += "        (*out)[i] = ";
    out += *value;
    out += ";\n    }\n}\n\n";
    // `trace` is passed without "&" because it is already a pointer where the calls stand; the
    // same goes for `times` in the other nodes.
    append_call(state, n, {"trace"});
    return array_name(n);
}

// Combines the operands' arrays sample by sample. The number of operands decides the parameter
// list and the call, so it must fit `kind`: one for Not, two for the others.
std::string lower_combination(FormulaKind kind, std::span<const std::string> operands, TemporalLowering& state) {
    const std::uint64_t n = state.nodes++;
    const NodeText t{state};
    std::string& out = state.functions;
    if (operands.size() == 1) {
        t.open(out, n, {"c0", "out"});
    } else {
        t.open(out, n, {"c0", "c1", "out"});
    }
    t.loop_over_times(out);
    out += "        (*out)[i] = ";
    switch (kind) {
    case FormulaKind::Not: out += "-(*c0)[i]"; break;
    case FormulaKind::And: out += "min((*c0)[i], (*c1)[i])"; break;
    case FormulaKind::Or: out += "max((*c0)[i], (*c1)[i])"; break;
    case FormulaKind::Implies: out += "max(-(*c0)[i], (*c1)[i])"; break;
    default: break;  // only the Boolean operators combine node arrays
    }
    out += ";\n    }\n}\n\n";
    const std::string a = "&" + operands[0];
    if (operands.size() == 1) {
        append_call(state, n, {a});
    } else {
        const std::string b = "&" + operands[1];
        append_call(state, n, {a, b});
    }
    return array_name(n);
}

// For each sample i, takes the min or max of the child's values over all samples whose time lies
// in the window. Every j is tested, so the result does not depend on the times being sorted, at a
// cost of T * T steps per node.
std::string lower_window(FormulaKind kind, const TemporalInterval& interval, const std::string& child,
                         TemporalLowering& state) {
    const std::uint64_t n = state.nodes++;
    const NodeText t{state};
    const bool minimum = kind == FormulaKind::Always || kind == FormulaKind::Historically;
    std::string& out = state.functions;
    t.open(out, n, {"times", "child", "out"});
    out += kInfinityBitsLine;
    t.loop_over_times(out);
    // The start value is the neutral element of the reduction, and it is also the result for an
    // empty window: always and historically then hold with +inf, eventually and once fail with
    // -inf.
    out += "        var acc = ";
    out += minimum ? kPositiveInfinity : kNegativeInfinity;
    out += ";\n        for (var j = 0u; j < ";
    out += std::to_string(state.times);
    out += "u; j = j + 1u) {\n            let tj = (*times)[j];\n            if (";
    append_window_condition(out, kind, interval);
    out += ") {\n                acc = ";
    out += minimum ? "min" : "max";
    out += "(acc, (*child)[j]);\n            }\n        }\n        (*out)[i] = acc;\n    }\n}\n\n";
    append_call(state, n, {"times", "&" + child});
    return array_name(n);
}

// Shifts the child's array by one sample, whatever the time between samples. The last sample has
// no successor and gets -inf. There must be at least one sample, since times - 1 is written as an
// index; with exactly one the loop does not run and only the -inf is stored.
std::string lower_next(const std::string& child, TemporalLowering& state) {
    const std::uint64_t n = state.nodes++;
    const NodeText t{state};
    std::string& out = state.functions;
    t.open(out, n, {"child", "out"});
    out += kInfinityBitsLine;
    out += "    for (var i = 0u; i + 1u < ";
    out += std::to_string(state.times);
    out += "u; i = i + 1u) {\n        (*out)[i] = (*child)[i + 1u];\n    }\n    (*out)[";
    out += std::to_string(state.times - 1);
    out += "u] = ";
    out += kNegativeInfinity;
    out += ";\n}\n\n";
    append_call(state, n, {"&" + child});
    return array_name(n);
}

// Scans outwards from sample i, forwards for until and backwards for since, and keeps the best of
// min(rpsi[j], min_phi) over the samples j in the window. min_phi is the least lphi from i up to,
// but not including, j, so one pass per i is enough. The sample times must ascend: both the early
// break and the loop's own condition rely on it.
std::string lower_until_since(FormulaKind kind, const TemporalInterval& interval, const std::string& lhs,
                              const std::string& rhs, TemporalLowering& state) {
    const std::uint64_t n = state.nodes++;
    const NodeText t{state};
    const bool until = kind == FormulaKind::Until;
    const std::string times = std::to_string(state.times);
    std::string& out = state.functions;
    t.open(out, n, {"times", "lphi", "rpsi", "out"});
    out += kInfinityBitsLine;
    t.loop_over_times(out);
    // ws is where the window of until starts, and we is where the window of since ends; both come
    // from the interval's lower bound.
    out += until ? "        let ws = (*times)[i] + " : "        let we = (*times)[i] - ";
    append_bound(out, interval.lower);
    out += ";\n        var best = ";
    out += kNegativeInfinity;
    // At j = i no lphi has been read yet, so min_phi is +inf and the candidate is rpsi[i] alone.
    out += ";\n        var min_phi = ";
    out += kPositiveInfinity;
    out += ";\n";
    if (until) {
        // j runs from i up; no j when the window starts after the last sample.
        out += "        for (var j = i; ws <= (*times)[";
        out += std::to_string(state.times - 1);
        out += "u] && j < ";
        out += times;
        out += "u; j = j + 1u) {\n";
        // Runs before the window test, because samples between i and the start of the window must
        // still satisfy the left side. With until[0, 1] and times 0, 1, 2 at i = 0, j = 0 offers
        // rpsi[0], j = 1 offers min(rpsi[1], lphi[0]), and j = 2 breaks.
        out += "            if (j > i) {\n                min_phi = min(min_phi, (*lphi)[j - 1u]);\n            }\n";
        if (interval.upper) {
            out += "            if ((*times)[j] > (*times)[i] + ";
            append_bound(out, *interval.upper);
            out += " + window_tolerance) { break; }\n";
        }
        // Only the update of `best` depends on this test; a sample before the window has already
        // counted towards min_phi.
        out += "            if ((*times)[j] >= ws - window_tolerance) {\n";
    } else {
        // j runs from i down to 0 (k = j + 1 keeps the counter unsigned); no
        // j when the window ends before the first sample.
        out += "        for (var k = i + 1u; we >= (*times)[0u] && k > 0u; k = k - 1u) {\n";
        // The index has to be recovered here, because an unsigned j counting down past 0 would
        // wrap around and never end the loop.
        out += "            let j = k - 1u;\n";
        out += "            if (j < i) {\n                min_phi = min(min_phi, (*lphi)[j + 1u]);\n            }\n";
        if (interval.upper) {
            out += "            if ((*times)[j] < (*times)[i] - ";
            append_bound(out, *interval.upper);
            out += " - window_tolerance) { break; }\n";
        }
        out += "            if ((*times)[j] <= we + window_tolerance) {\n";
    }
    // When no sample falls in the window `best` keeps its -inf, so neither operator holds
    // vacuously.
    out += "                best = max(best, min((*rpsi)[j], min_phi));\n            }\n        }\n";
    out += "        (*out)[i] = best;\n    }\n}\n\n";
    append_call(state, n, {"times", "&" + lhs, "&" + rhs});
    return array_name(n);
}

}  // namespace

// Lowers a formula to node functions and their calls in `state` and returns the name of the array
// that holds the root's robustness at each sample. On failure `state` may already contain finished
// nodes and should not be used further. A root without temporal operators becomes a single leaf
// node.
Result<std::string> temporal_formula_to_wgsl(const Formula& root, TemporalLowering& state) {
    const std::unordered_map<const Formula*, bool> temporal = temporal_flags(root);
    // Predicates, P and the maximal atemporal subformulas are lowered whole.
    auto is_leaf = [&](const Formula& f) {
        const FormulaKind kind = f.kind();
        // P is a leaf whatever its operand holds, so that lower_leaf reports it instead of the
        // walk going inside.
        return kind == FormulaKind::Predicate || kind == FormulaKind::Probabilistic || !temporal.at(&f);
    };
    std::vector<std::string> arrays;  ///< the node arrays of finished operands
    std::optional<CoreError> failure;
    auto enter = [&](const Formula& f) {
        // Lowering the largest atemporal part as one function saves an array and a call for each
        // Boolean operator inside it.
        if (!is_leaf(f)) return formula::Visit::Operands;
        Result<std::string> array = lower_leaf(f, state);
        if (!array.ok()) {
            failure = std::move(array).error();
            return formula::Visit::Stop;
        }
        arrays.push_back(std::move(*array));
        return formula::Visit::Skip;
    };
    auto leave = [&](const Formula& f) {
        // The test must agree with the one in `enter`: a leaf has already pushed its array, and
        // handling it again would take operands off the stack that are not its own.
        if (is_leaf(f)) return true;  // lowered as it was entered
        const FormulaKind kind = f.kind();
        // The operands' arrays are the last ones on the stack, the left one first.
        const std::size_t first = arrays.size() - f.children().size();
        std::string array;
        switch (kind) {
        case FormulaKind::Not:
        case FormulaKind::And:
        case FormulaKind::Or:
        case FormulaKind::Implies:
            // The span points into `arrays`, which therefore shrinks only after the node has been
            // lowered.
            array = lower_combination(kind, std::span<const std::string>(arrays).subspan(first), state);
            break;
        case FormulaKind::Always:
        case FormulaKind::Eventually:
        case FormulaKind::Historically:
        case FormulaKind::Once:
            array = lower_window(kind, *f.interval(), arrays[first], state);
            break;
        case FormulaKind::Next: array = lower_next(arrays[first], state); break;
        case FormulaKind::Until:
        case FormulaKind::Since:
            // The order matters: the first array is the side that must hold on the way, the second
            // the one that must be reached.
            array = lower_until_since(kind, *f.interval(), arrays[first], arrays[first + 1], state);
            break;
        case FormulaKind::Predicate:
        case FormulaKind::Probabilistic:
            break;  // leaves, lowered as they were entered
        }
        arrays.resize(first);
        arrays.push_back(std::move(array));
        return true;
    };
    if (!formula::walk_formula(root, enter, leave)) return std::move(*failure);
    // Operands were lowered before their operators, so the calls in `state` declare each array
    // before a later node reads it.
    return std::move(arrays.back());
}

// ---------------------------------------------------------------------------
// Model expressions.

Result<std::string> sim_call_to_wgsl(std::string_view name, std::span<const std::string> arguments,
                                     WgslBody& out) {
    std::string_view pattern;
    // The argument count must match as well as the name. A known function with the wrong count
    // falls through to the error below, as an unknown one does.
    if (const FunctionEntry* f = find_function(name); f != nullptr && f->arity == arguments.size()) {
        pattern = opcode_pattern(expr::opcode_of(f->id), Comparison::Less);
    } else if (name == "pow" && arguments.size() == 2) {
        // A model spells the power operator as a call.
        pattern = opcode_pattern(expr::ExprOp::Pow, Comparison::Less);
    } else {
        // Nothing has been appended for this call yet, though the lines of its arguments are
        // already in `out`.
        return err::TranspileFailed{"the splitting path cannot lower `" + std::string(name) + "` with " +
                                    std::to_string(arguments.size()) + " arguments"};
    }
    // Takes the guarded patterns that formulas use, but writes no bound, whether or not the body
    // tracks them.
    return emit_pattern(out, pattern, arguments.empty() ? std::string_view() : std::string_view(arguments[0]),
                        arguments.size() > 1 ? std::string_view(arguments[1]) : std::string_view());
}

// Lowers a model expression with an explicit stack of frames, so deep nesting does not use up the
// call stack. The text reads `prev`, `t` and `rng`, which the enclosing WGSL function must provide
// under these names. On failure `out` keeps the lines written so far.
Result<std::string> sim_expr_to_wgsl(const stats::SimExpr& root, WgslBody& out) {
    using stats::SimExprKind;
    struct Frame {
        const stats::SimExpr* expr;
        std::size_t next;
    };
    std::vector<Frame> frames{{&root, 0}};
    std::vector<std::string> values;
    while (!frames.empty()) {
        // Refers to the node in the tree and not to the frame, so it stays valid when `frames`
        // grows.
        const stats::SimExpr& e = *frames.back().expr;
        const std::span<const stats::SimExpr> operands = e.children();
        // `next` counts the operands already started. A node is lowered only when all of them are
        // done, with their names on top of `values` from left to right.
        if (frames.back().next < operands.size()) {
            const stats::SimExpr* operand = &operands[frames.back().next++];
            frames.push_back({operand, 0});
            continue;
        }
        const std::size_t first = values.size() - operands.size();
        const std::span<const std::string> args = std::span<const std::string>(values).subspan(first);
        std::string name;
        switch (e.kind()) {
        case SimExprKind::Prev:
            name = open_line(out);
            out.text += "(*prev)[" + std::to_string(e.index()) + "u];\n";
            break;
        case SimExprKind::Time:
            name = open_line(out);
            out.text += "t;\n";
            break;
        case SimExprKind::Const:
            name = open_line(out);
            out.text += "f32(";
            append_wgsl_number(out.text, e.value());
            out.text += ");\n";
            break;
        case SimExprKind::Noise:
            name = open_line(out);
            // Each noise term gets a line of its own, so the draws happen in the left-to-right
            // order of the expression. The order decides which random numbers each slot receives,
            // since `rng` is advanced by the draws.
            out.text += "draw_residual(" + std::to_string(e.index()) + "u, rng);\n";
            break;
        case SimExprKind::Add:
            name = emit_pattern(out, opcode_pattern(expr::ExprOp::Add, Comparison::Less), args[0], args[1]);
            break;
        case SimExprKind::Sub:
            name = emit_pattern(out, opcode_pattern(expr::ExprOp::Sub, Comparison::Less), args[0], args[1]);
            break;
        case SimExprKind::Mul:
            name = emit_pattern(out, opcode_pattern(expr::ExprOp::Mul, Comparison::Less), args[0], args[1]);
            break;
        case SimExprKind::Div:
            // Shares the guarded division of formulas, so a vanishing divisor gives 1e38 here too.
            name = emit_pattern(out, opcode_pattern(expr::ExprOp::Div, Comparison::Less), args[0], args[1]);
            break;
        case SimExprKind::Call: {
            Result<std::string> call = sim_call_to_wgsl(e.name(), args, out);
            if (!call.ok()) return std::move(call).error();
            name = std::move(*call);
            break;
        }
        }
        // `args` is a view into `values`, so the operands are dropped only after the switch has
        // finished with them.
        values.resize(first);
        values.push_back(std::move(name));
        frames.pop_back();
    }
    return std::move(values.back());
}

}  // namespace korvel::gpu
