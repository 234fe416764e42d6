// Lowering of formulas and model expressions to WGSL text.
//
// Every lowering writes straight-line code: each node of a tree becomes one
// line "    let v{n} = {text};" once its operands have their lines, so the
// value of any subtree is a named constant and no WGSL expression nests more
// than one node deep. Value names count from 0 within one function (the
// counter of `WgslBody`).
//
// Arithmetic is read from the one opcode set (expr/opcodes.h) and the one
// function table (functions.h): a term is first compiled by the term
// compiler, then each opcode is spelled in WGSL. The GPU computes in 32-bit
// floats and guards what would trap, overflow or leave the CPU's law there,
// each through a function of the guards (wgsl_library.h) that keeps a
// defined value and marks the invocation, so the sampling estimate never
// counts a sample a guard met and hands such an estimate to the CPU
// (monte_carlo_count.h):
//   x / y     is 1e38 when |y| < 1e-9, x % y is 0.0 then (divisor_vanishes(y));
//             where the CPU divides by an exact zero it raises, and a
//             near-zero divisor has no 32-bit quotient that agrees with the
//             CPU's;
//   ln, log   read max(x, 1e-38) (log_argument), marking x below the
//             smallest normal float;
//   exp       clamps its argument to [-87, 87] (exp_argument), marking one
//             outside;
//   sqrt      reads max(x, 0.0) (sqrt_argument), marking x < 0;
//   x ^ y     is power(x, y): the CPU's pow for a positive base, a zero
//             exponent, a zero base with a positive exponent and a negative
//             base with an integral exponent, marking any other pair and a
//             result outside the normal 32-bit range.
//
// Trees built from Python may be arbitrarily deep; every walk here uses an
// explicit stack.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "error.h"
#include "formula/formula.h"
#include "stats/sim_expr.h"

namespace korvel::gpu {

/// How a variable's 32-bit values stand to the CPU's, in a sampling kernel.
enum class LoadRounding : std::uint8_t {
    Twice,  ///< the recorded value rounds, and so may its lift by a draw
    Once,   ///< the recorded values are exact; the lift by a draw rounds
    Exact,  ///< the 32-bit values are the CPU's (whole draws, no noise)
};

/// How a sampling kernel bounds the 32-bit rounding error of its values
/// (wgsl_rounding_bounds in wgsl_library.h): beside each value "v{n}" of a
/// term it writes "e{n}", a bound on |v{n}| minus the CPU's 64-bit value,
/// and after each comparison a call of check_verdict. Variable k loads as
/// `loads[k]` says: 0 when Exact, bound_lift of its value when Once,
/// bound_load of its value and its recorded value, `base_before` k
/// `base_after`, when Twice.
struct ErrorTracking {
    std::span<const LoadRounding> loads;
    std::string base_before;
    std::string base_after;
};

/// Lines of one WGSL function body and the counter of its value names.
struct WgslBody {
    std::string text;
    std::uint64_t counter = 0;  ///< the next value is named "v{counter}"
    const ErrorTracking* errors = nullptr;  ///< bounds to write beside the values, or none
};

/// How a lowered variable is read: `before`, the variable's index k, `after`.
struct VariableAccess {
    std::string_view before;
    std::string_view after;
};

/// Variable k of the sampling kernel's private state: "state[{k}u]".
inline constexpr VariableAccess kSampleStateAccess{"state[", "u]"};
/// Variable k at time index i inside a temporal node: "(*trace)[{k}u][i]".
inline constexpr VariableAccess kTraceAccess{"(*trace)[", "u][i]"};
/// Variable k of the splitter's margin function: "(*state)[{k}u]".
inline constexpr VariableAccess kMarginStateAccess{"(*state)[", "u]"};

/// WGSL refuses a constant expression whose value is infinite, so a kernel
/// makes its infinities at run time from a bit pattern held in a `let`: a
/// function that needs one starts with kInfinityBitsLine.
inline constexpr std::string_view kInfinityBitsLine = "    let inf_bits = 0x7f800000u;\n";
inline constexpr std::string_view kPositiveInfinity = "bitcast<f32>(inf_bits)";
inline constexpr std::string_view kNegativeInfinity = "-bitcast<f32>(inf_bits)";

/// Appends `x` as WGSL reads it inside "f32(...)": the second number form
/// ("3.0", "1e-7"). Infinities and NaN come out as bare words ("inf", "NaN")
/// that WGSL validation refuses.
void append_wgsl_number(std::string& out, double x);

/// Appends the lines of `term` to `out` and returns the name of its value.
/// Variable k is `names[k]`, read through `access`. Errors in the order the
/// term's nodes are met (a call before its arguments): UnknownFunction with
/// the name and argument count for a call outside the function table or
/// with another argument count; UnknownVariable for a name not in `names`.
Result<std::string> expr_to_wgsl(const formula::Expr& term, WgslBody& out, std::span<const std::string> names,
                                 VariableAccess access);

/// The same for a formula without temporal operators: predicates, not, and,
/// or, implies. A temporal operator or P gives TranspileFailed "the GPU path
/// cannot evaluate `{word}` here; run this formula on the CPU monitor".
Result<std::string> atemporal_formula_to_wgsl(const formula::Formula& formula, WgslBody& out,
                                              std::span<const std::string> names, VariableAccess access);

/// The state of a temporal lowering: one WGSL function per node
/// ("fn node_{N}") filling an array of `times` values, and the calls that
/// make up the body of `evaluate_temporal`.
struct TemporalLowering {
    std::string functions;         ///< the node functions so far
    std::string calls;             ///< the lines of evaluate_temporal so far
    std::uint64_t nodes = 0;       ///< the next node number
    std::span<const std::string> names;  ///< variable k is names[k]
    std::uint64_t times = 0;       ///< T: values per node array
    std::uint64_t variables = 0;   ///< V: rows of the trace array
    const ErrorTracking* errors = nullptr;  ///< the leaves' rounding bounds, or none
};

/// Lowers `formula` into `state` and returns the name of its node array
/// ("n{N}"). Maximal atemporal subformulas become pointwise nodes; windows,
/// next, until and since and Boolean combinations over them become nodes of
/// their own. Window bounds are compared in 32 bits without tolerance.
Result<std::string> temporal_formula_to_wgsl(const formula::Formula& formula, TemporalLowering& state);

/// Appends the lines of a model expression to `out` and returns the name
/// of its value: Prev(k) reads "(*prev)[{k}u]", Time "t", Noise(k)
/// "draw_residual({k}u, rng)". A call outside the function table (pow with
/// two arguments aside) gives TranspileFailed "the splitting path cannot
/// lower `{name}` with {n} arguments".
Result<std::string> sim_expr_to_wgsl(const stats::SimExpr& expr, WgslBody& out);

/// Appends the line of a call of `name` on the lowered `arguments` to `out`
/// and returns its value name, or the TranspileFailed of `sim_expr_to_wgsl`.
Result<std::string> sim_call_to_wgsl(std::string_view name, std::span<const std::string> arguments,
                                     WgslBody& out);

}  // namespace korvel::gpu
