// Python class Formula: parsing, JSON, the temporal builders, the boolean
// operators and the printed forms. Every builder returns a new object over
// deep copies of its operands' trees; no method changes a tree.
#include <optional>
#include <string>

#include "binding.h"
#include "formula_arg.h"
#include "debug_quote.h"
#include "formula/formula.h"
#include "formula/json_form.h"

namespace korvel::py {

// Turns Python calls into core formula operations and wraps each resulting tree in a new Formula
// object. Text and JSON enter through parsers whose failures unwrap raises; existing objects are
// borrowed and then cloned, because the core builders take their operands by value. The temporal
// builders share two templates and one interval reader, and the binary boolean operators share a
// third template. The two conversion functions ahead of the unnamed namespace serve other classes
// and accept the same kinds of argument, but differ in the order of their tests and in the error
// for anything else.
formula::Formula formula_from_object(PyObject* obj) {
    if (is_instance(obj, cls::Formula)) {
        return formula::clone_formula(*borrow<formula::Formula>(obj, cls::Formula));
    }
    if (PyUnicode_Check(obj)) return unwrap(formula::parse_formula(extract_string(obj)));
    raise_type_error("expected a Formula or its string");
}

// Tests for str before Formula, the reverse of formula_from_object. For an ordinary argument the
// visible difference is the error: the int 3 is reported here as an object that cannot be cast,
// and there with the general message. Keep the two apart, since callers see the text.
formula::Formula formula_text_first(PyObject* obj) {
    if (PyUnicode_Check(obj)) return unwrap(formula::parse_formula(extract_string(obj)));
    if (is_instance(obj, cls::Formula)) {
        return formula::clone_formula(*borrow<formula::Formula>(obj, cls::Formula));
    }
    type_mismatch_error(obj, "Formula");
}

namespace {

using formula::Formula;
using formula::TemporalInterval;

// In the one-line methods the returned handle is a temporary that lives to the end of the full
// expression, which covers the core call. A reference taken from it must not be kept beyond that
// statement; methods with more steps hold the handle in a local.
Shared<Formula> receiver(PyObject* self) { return borrow<Formula>(self, cls::Formula); }

Ref formula_object(Formula f) { return new_object(cls::Formula, std::move(f)); }

Ref formula_parse(PyObject* args, PyObject* kwargs) {
    static constexpr Params p{"Formula", "parse", 1, {"text"}};
    Args a(p, args, kwargs);
    const std::string text = a.str(0);
    return formula_object(unwrap(formula::parse_formula(text)));
}

Ref formula_from_json(PyObject* args, PyObject* kwargs) {
    static constexpr Params p{"Formula", "from_json", 1, {"text"}};
    Args a(p, args, kwargs);
    const std::string text = a.str(0);
    return formula_object(unwrap(formula::read_formula_json(text)));
}

Ref formula_to_json(PyObject* self) { return str_to_py(formula::write_formula_json(*receiver(self))); }

Ref formula_depth(PyObject* self) { return u64_to_py(formula::formula_depth(*receiver(self))); }

Ref formula_is_temporal(PyObject* self) { return bool_to_py(formula::formula_is_temporal(*receiver(self))); }

Ref formula_variables(PyObject* self) { return string_list_to_py(formula::formula_variables(*receiver(self))); }

// The interval of a builder from its `lower` and `upper` parameters (at
// positions `at` and `at + 1`): lower defaults to 0, upper absent or None is
// unbounded; then the builders' interval check.
TemporalInterval interval_argument(const Args& a, int at) {
    const double lower = a.f64(at, 0.0);
    std::optional<double> upper;
    // Presence is tested first because this f64 call has no default to fall back on. As an
    // example, always(2) gives lower 2.0 and an empty upper, while until(g, upper=5) reads
    // positions 1 and 2 and gives the interval from 0 to 5.
    if (a.object_or_none(at + 1)) upper = a.f64(at + 1);
    return unwrap(formula::validate_interval(lower, upper));
}

// Shared body of the one-operand temporal methods; Build is the core factory, fixed at compile
// time. The caller passes its own Params so that arguments are parsed under the name of the method
// actually called. The interval is checked before the tree is cloned, so a bad interval costs no
// copy.
template <Formula (*Build)(TemporalInterval, Formula)>
Ref unary_temporal(PyObject* self, PyObject* args, PyObject* kwargs, const Params& p) {
    Args a(p, args, kwargs);
    auto f = receiver(self);
    const TemporalInterval interval = interval_argument(a, 0);
    return formula_object(Build(interval, formula::clone_formula(*f)));
}

Ref formula_always(PyObject* self, PyObject* args, PyObject* kwargs) {
    static constexpr Params p{"Formula", "always", 0, {"lower", "upper"}};
    return unary_temporal<&Formula::always>(self, args, kwargs, p);
}
Ref formula_eventually(PyObject* self, PyObject* args, PyObject* kwargs) {
    static constexpr Params p{"Formula", "eventually", 0, {"lower", "upper"}};
    return unary_temporal<&Formula::eventually>(self, args, kwargs, p);
}
Ref formula_historically(PyObject* self, PyObject* args, PyObject* kwargs) {
    static constexpr Params p{"Formula", "historically", 0, {"lower", "upper"}};
    return unary_temporal<&Formula::historically>(self, args, kwargs, p);
}
Ref formula_once(PyObject* self, PyObject* args, PyObject* kwargs) {
    static constexpr Params p{"Formula", "once", 0, {"lower", "upper"}};
    return unary_temporal<&Formula::once>(self, args, kwargs, p);
}

// This builder takes no interval, so it bypasses unary_temporal.
Ref formula_next(PyObject* self) { return formula_object(Formula::next(formula::clone_formula(*receiver(self)))); }

// Two-operand counterpart of unary_temporal. Position 0 is the other formula, so the interval
// starts at position 1. The other operand must be a Formula object: a str is not parsed here. Each
// side is cloned separately, so f.until(f) yields a tree with two independent copies of f.
template <Formula (*Build)(TemporalInterval, Formula, Formula)>
Ref binary_temporal(PyObject* self, PyObject* args, PyObject* kwargs, const Params& p) {
    Args a(p, args, kwargs);
    auto lhs = receiver(self);
    auto rhs = a.borrow<Formula>(0, cls::Formula);
    const TemporalInterval interval = interval_argument(a, 1);
    return formula_object(Build(interval, formula::clone_formula(*lhs), formula::clone_formula(*rhs)));
}

Ref formula_until(PyObject* self, PyObject* args, PyObject* kwargs) {
    static constexpr Params p{"Formula", "until", 1, {"other", "lower", "upper"}};
    return binary_temporal<&Formula::until>(self, args, kwargs, p);
}
Ref formula_since(PyObject* self, PyObject* args, PyObject* kwargs) {
    static constexpr Params p{"Formula", "since", 1, {"other", "lower", "upper"}};
    return binary_temporal<&Formula::since>(self, args, kwargs, p);
}

Ref formula_probability(PyObject* self, PyObject* args, PyObject* kwargs) {
    static constexpr Params p{"Formula", "probability", 1, {"threshold", "op"}};
    Args a(p, args, kwargs);
    auto f = receiver(self);
    const double threshold = a.f64(0);
    const std::string op = a.str(1, ">=");
    // Threshold and operator text are checked together, and the comparison that comes back is what
    // the tree stores. For example, probability(0.9) leaves op at ">=" and builds the requirement
    // "at least 0.9".
    const formula::ProbComparison comparison = unwrap(formula::validate_probability(threshold, op));
    return formula_object(Formula::probabilistic(comparison, threshold, formula::clone_formula(*f)));
}

Ref formula_invert(PyObject* self) { return formula_object(Formula::negation(formula::clone_formula(*receiver(self)))); }

// Keeps the left operand first. That matters for implication: f >> g passes f as the first
// argument and g as the second, and swapping them would change the meaning.
template <Formula (*Build)(Formula, Formula)>
Ref boolean_operator(PyObject* self, PyObject* other) {
    auto lhs = receiver(self);
    auto rhs = borrow<Formula>(other, cls::Formula);
    return formula_object(Build(formula::clone_formula(*lhs), formula::clone_formula(*rhs)));
}

Ref formula_str(PyObject* self) { return str_to_py(formula::format_formula(*receiver(self))); }

// Wraps the same text that str() gives, quoted, in the shape of a call to Formula.parse.
Ref formula_repr(PyObject* self) {
    std::string out = "Formula.parse(";
    append_debug_quoted(out, formula::format_formula(*receiver(self)));
    out += ')';
    return str_to_py(out);
}

// The defaults in the text signatures must agree with those in interval_argument and
// formula_probability. Python's own precedence governs the operators: >> binds tighter than &, so
// f & g >> h means f & (g >> h).
const Block formula_block(cls::Formula, {
    static_method<formula_parse>("parse", "parse(text)\n--\n\nParse a formula from its textual syntax."),
    static_method<formula_from_json>("from_json", "from_json(text)\n--\n\n"),
    method<formula_to_json>("to_json", "to_json($self)\n--\n\n"),
    getter<formula_depth>("depth"),
    getter<formula_is_temporal>("is_temporal"),
    getter<formula_variables>("variables"),
    method<formula_always>("always", "always($self, lower=0.0, upper=None)\n--\n\nHolds at every point of [lower, upper]."),
    method<formula_eventually>("eventually",
                               "eventually($self, lower=0.0, upper=None)\n--\n\nHolds at some point of [lower, upper]."),
    method<formula_historically>(
        "historically", "historically($self, lower=0.0, upper=None)\n--\n\nHeld at every past point of [lower, upper]."),
    method<formula_once>("once", "once($self, lower=0.0, upper=None)\n--\n\nHeld at some past point of [lower, upper]."),
    method<formula_next>("next", "next($self)\n--\n\n"),
    method<formula_until>("until", "until($self, other, lower=0.0, upper=None)\n--\n\n"),
    method<formula_since>("since", "since($self, other, lower=0.0, upper=None)\n--\n\n"),
    method<formula_probability>("probability",
                                "probability($self, threshold, op=\">=\")\n--\n\nWrap the formula in a probabilistic operator."),
    slot<Py_nb_invert, formula_invert>(),
    class_operator<Py_nb_and, cls::Formula, boolean_operator<&Formula::conjunction>>(),
    class_operator<Py_nb_or, cls::Formula, boolean_operator<&Formula::disjunction>>(),
    class_operator<Py_nb_rshift, cls::Formula, boolean_operator<&Formula::implication>>(),
    slot<Py_tp_str, formula_str>(),
    slot<Py_tp_repr, formula_repr>(),
});

}  // namespace
}  // namespace korvel::py
