// The JSON form of formulas and terms.
//
// Every variant is an object with one key, the variant's name, whose value
// holds the variant's fields in order (an array when there are several):
//   always[0, 10](x > 0.5) is
//   {"Always":[{"lower":0.0,"upper":10.0},{"Predicate":{"lhs":{"Variable":"x"},
//    "op":"Greater","rhs":{"Literal":0.5}}}]}
// Intervals are {"lower":number,"upper":number or null} (null: unbounded);
// comparisons and operators are written by name ("GreaterEqual", "Add").
// Non-finite numbers are written as null, which reads back only as "upper".
//
// Writing never fails and handles trees of any depth. Reading accepts every
// written document and a little more (records as arrays of their fields,
// members in any order, unknown members skipped, enum names as {"Less":null}),
// checks no meaning (reversed intervals, thresholds outside [0, 1], any names
// pass), and refuses more than 127 nested arrays and objects.
#pragma once

#include <string>
#include <string_view>

#include "formula/formula.h"

namespace korvel::formula {

/// The compact JSON text of a formula.
std::string write_formula_json(const Formula& formula);
/// The compact JSON text of a term.
std::string write_expr_json(const Expr& expr);
/// The compact JSON text of an interval: {"lower":0.0,"upper":null}.
std::string write_interval_json(const TemporalInterval& interval);

/// Reads a formula. A failure is InvalidJson with `what` "formula" and the
/// reader's message with its position as `message` ("missing field `lower`
/// at line 1 column 11"), which renders as "invalid formula JSON: ...".
Result<Formula> read_formula_json(std::string_view text);
/// Reads a term, as `read_formula_json` does (`what` "term").
Result<Expr> read_expr_json(std::string_view text);
/// Reads an interval, as `read_formula_json` does (`what` "interval").
Result<TemporalInterval> read_interval_json(std::string_view text);

}  // namespace korvel::formula
