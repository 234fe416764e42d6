// Evaluation of an arithmetic term at one sample of a set of signals.
//
// Pure: no locks, no shared state, nothing cached; allocation happens only
// for an error's message and, for terms nested deeper than a few dozen
// levels, for the evaluation stack. Safe to call from any number of threads
// at once on shared trees and signals.
//
// Example:
//   Result<double> v = eval_expr(term, trace, 3);   // any source with get(name)
//   if (!v) return std::move(v).error();
#pragma once

#include <cmath>
#include <concepts>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "error.h"
#include "formula/formula.h"

namespace korvel::formula {

/// Where evaluation reads the values of a variable: a non-owning reference
/// to a source mapping a signal name (exact, case-sensitive) to its values,
/// one per sample. A missing name yields an empty span. Built implicitly
/// from any object with `get(name)` returning a pointer to a contiguous
/// container of doubles, or nullptr (as `signal::Trace::get`), or from any
/// callable `(std::string_view) -> std::span<const double>`.
class SignalLookup {
public:
    template <class Source>
        requires requires(const Source& s, std::string_view name) {
            { s.get(name) };
            std::span<const double>(*s.get(name));
        }
    SignalLookup(const Source& source)  // NOLINT: implicit by design
        : context_(&source), find_([](const void* c, std::string_view name) {
              const auto* values = static_cast<const Source*>(c)->get(name);
              return values == nullptr ? std::span<const double>() : std::span<const double>(*values);
          }) {}

    template <class Callable>
        requires std::is_invocable_r_v<std::span<const double>, const Callable&, std::string_view> &&
                 (!std::is_same_v<std::decay_t<Callable>, SignalLookup>)
    SignalLookup(const Callable& callable)  // NOLINT: implicit by design
        : context_(&callable), find_([](const void* c, std::string_view name) {
              return std::span<const double>((*static_cast<const Callable*>(c))(name));
          }) {}

    /// The values of the signal, empty when there is no such signal.
    std::span<const double> operator()(std::string_view name) const { return find_(context_, name); }

private:
    const void* context_;
    std::span<const double> (*find_)(const void*, std::string_view);
};

/// The value of `term` at sample `index`. Operands are evaluated left before
/// right and arguments in order; the first error ends the evaluation:
///   UnknownVariable  a variable without a signal, or without a value at index
///   DivisionByZero   `/` or `%` by 0 or -0 (the text "l / r" of the operands)
///   UnknownFunction  a call of a name outside the function table
///                    (functions.h; arguments not evaluated)
///   ArityMismatch    a known function with the wrong number of arguments
///                    (arguments not evaluated)
Result<double> eval_expr(const Expr& term, SignalLookup signals, std::size_t index);

/// Whether `op` fails on a zero divisor (0 or -0; a NaN divisor is no error).
constexpr bool is_division(BinaryOp op) { return op == BinaryOp::Div || op == BinaryOp::Mod; }

#pragma GCC diagnostic push
#pragma GCC diagnostic error "-Wswitch"

/// `l op r` with IEEE arithmetic, `fmod` for `%` (sign of the dividend) and
/// `pow` for `^`. A zero divisor is the caller's check: it is an error, not
/// a value. Every evaluator of terms computes its operators here.
inline double apply_binary(BinaryOp op, double l, double r) {
    switch (op) {
    case BinaryOp::Add: return l + r;
    case BinaryOp::Sub: return l - r;
    case BinaryOp::Mul: return l * r;
    case BinaryOp::Div: return l / r;
    case BinaryOp::Mod: return std::fmod(l, r);
    case BinaryOp::Pow: return std::pow(l, r);
    }
    return l;  // unreachable
}

#pragma GCC diagnostic pop

/// The text a DivisionByZero of `/` or `%` carries: both operands printed at
/// top level around the operator ("x / y - 1" for x / (y - 1)).
std::string division_text(const Binary& division);

}  // namespace korvel::formula
