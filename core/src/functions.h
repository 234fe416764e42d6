// The functions a term may call: the one table every evaluator, compiler,
// error message and binding reads. A new function needs, where marked (*)
// the build failing until it is there (static_asserts, switches without a
// default):
// - here: its enumerator (*), its row of `kFunctions` (*), its case of
//   `apply_function` (*) and of `function_derivative` (*), which the smooth
//   robustness and its gradient read;
// - expr/opcodes.h: its opcode in `ExprOp` between Abs and Max, in table
//   order, and the case lists of the switches over `ExprOp` (*);
// - gpu/wgsl_lowering.cpp: its WGSL text in `function_pattern` (*), going
//   through a guard of wgsl_library.cpp where the device's function is
//   undefined or leaves what the CPU computes, and the bound of its
//   rounding error in the lowering's bound pattern, `error_pattern` (*);
// - gpu/wgsl_library.cpp: the WGSL `bound_*` function that pattern calls,
//   in `wgsl_rounding_bounds`, from WGSL's stated accuracy of the function,
//   and a case of the bound test (wgsl_kernel_test.cpp) that holds it on a
//   device;
// - gpu/rounding_rule.cpp: its case of `call_facts` (*), a `*_facts`
//   function saying what 32-bit rounding does to its sign, zero and bound;
// - stats/sim_expr.cpp, when a model may call it: its code in `kSimCodes`
//   and the language's guard in `apply_sim_function`;
// - python/src/expr.cpp and python/src/sim_expr.cpp: its method on `Expr`
//   and `SimExpr`; python/tests/test_gpu_lowering_model.py: its pattern.
//
// Example:
//   const FunctionEntry* f = find_function("max");   // nullptr when unknown
//   if (f && f->arity == 2) value = f->apply(a, b);
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "minmax.h"

namespace korvel {

/// A function by its position in `kFunctions`.
enum class FunctionId : std::uint8_t { Abs, Sqrt, Exp, Ln, Log, Sin, Cos, Tan, Floor, Ceil, Min, Max };

inline constexpr std::size_t kFunctionCount = 12;
static_assert(static_cast<std::size_t>(FunctionId::Max) + 1 == kFunctionCount,
              "every FunctionId has a row in kFunctions");

#pragma GCC diagnostic push
#pragma GCC diagnostic error "-Wswitch"

/// The value of `f` at `a` (and `b` for two-argument functions; ignored
/// otherwise). `log` is base 10, `ln` the natural logarithm; `min` and `max`
/// ignore one NaN argument and return the first argument on ties.
inline double apply_function(FunctionId f, double a, double b) {
    switch (f) {
    case FunctionId::Abs: return std::fabs(a);
    case FunctionId::Sqrt: return std::sqrt(a);
    case FunctionId::Exp: return std::exp(a);
    case FunctionId::Ln: return std::log(a);
    case FunctionId::Log: return std::log10(a);
    case FunctionId::Sin: return std::sin(a);
    case FunctionId::Cos: return std::cos(a);
    case FunctionId::Tan: return std::tan(a);
    case FunctionId::Floor: return std::floor(a);
    case FunctionId::Ceil: return std::ceil(a);
    case FunctionId::Min: return min_ignoring_nan(a, b);
    case FunctionId::Max: return max_ignoring_nan(a, b);
    }
    return a;  // unreachable: every enumerator has its case
}

/// The derivative of `f(a, b)` given the derivatives `da` and `db` of its
/// arguments (the chain rule; `b` and `db` ignored for one-argument
/// functions). At the kinks: `abs` takes the slope -1 at -0 and +1 at +0,
/// NaN at NaN; `floor` and `ceil` have slope 0 (NaN for a non-finite `da`);
/// `min` follows the first argument unless the second is below it, `max`
/// unless the second is above it.
inline double function_derivative(FunctionId f, double a, double b, double da, double db) {
    switch (f) {
    case FunctionId::Abs: {
        const double slope = std::isnan(a) ? a : (std::signbit(a) ? -1.0 : 1.0);
        return slope * da;
    }
    case FunctionId::Sqrt: return (0.5 / std::sqrt(a)) * da;
    case FunctionId::Exp: return std::exp(a) * da;
    case FunctionId::Ln: return (1.0 / a) * da;
    case FunctionId::Log: return (1.0 / (a * 2.302585092994046)) * da;
    case FunctionId::Sin: return std::cos(a) * da;
    case FunctionId::Cos: return -std::sin(a) * da;
    case FunctionId::Tan: {
        const double c = std::cos(a);
        return (1.0 / (c * c)) * da;
    }
    case FunctionId::Floor:
    case FunctionId::Ceil:
        return da * 0.0;
    case FunctionId::Min: return b >= a ? da : db;
    case FunctionId::Max: return b <= a ? da : db;
    }
    return da;  // unreachable: every enumerator has its case
}

#pragma GCC diagnostic pop

struct FunctionEntry {
    FunctionId id;
    std::string_view name;  ///< matched exactly, case-sensitive; a literal, so data() is a C string
    std::uint8_t arity;     ///< 1, or 2 for min and max

    double apply(double a, double b = 0.0) const { return apply_function(id, a, b); }
};

/// Every function, in FunctionId order (also the order of the error message).
inline constexpr std::array<FunctionEntry, kFunctionCount> kFunctions{{
    {FunctionId::Abs, "abs", 1},
    {FunctionId::Sqrt, "sqrt", 1},
    {FunctionId::Exp, "exp", 1},
    {FunctionId::Ln, "ln", 1},
    {FunctionId::Log, "log", 1},
    {FunctionId::Sin, "sin", 1},
    {FunctionId::Cos, "cos", 1},
    {FunctionId::Tan, "tan", 1},
    {FunctionId::Floor, "floor", 1},
    {FunctionId::Ceil, "ceil", 1},
    {FunctionId::Min, "min", 2},
    {FunctionId::Max, "max", 2},
}};

constexpr bool functions_in_id_order() {
    for (std::size_t i = 0; i < kFunctionCount; ++i)
        if (static_cast<std::size_t>(kFunctions[i].id) != i) return false;
    return true;
}
static_assert(functions_in_id_order(), "kFunctions[i] describes FunctionId i");

/// The row of `f`.
constexpr const FunctionEntry& function_entry(FunctionId f) { return kFunctions[static_cast<std::size_t>(f)]; }

/// The function called `name`, or nullptr.
constexpr const FunctionEntry* find_function(std::string_view name) {
    for (const FunctionEntry& entry : kFunctions)
        if (entry.name == name) return &entry;
    return nullptr;
}

/// Appends "abs, sqrt, …, max": every name in table order.
inline void append_function_names(std::string& out) {
    for (std::size_t i = 0; i < kFunctionCount; ++i) {
        if (i > 0) out += ", ";
        out += kFunctions[i].name;
    }
}

}  // namespace korvel
