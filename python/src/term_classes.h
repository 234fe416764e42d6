// What the term classes (Expr, SimExpr) share: their numeric operands and
// the methods named after the library's functions, whose names and
// signatures come from the one function table.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "binding.h"
#include "functions.h"

namespace korvel::py {

/// The float of `o`, a numeric operand of a term (anything Python converts
/// to a float); any failure of that conversion, an OverflowError of a huge
/// int included, becomes the one TypeError `refusal`.
inline double operand_float(PyObject* o, const char* refusal) {
    const double value = PyFloat_AsDouble(o);
    if (value == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        raise_type_error(refusal);
    }
    return value;
}

/// The method `Body` of the one-argument function F: named as in the table,
/// with the signature "name($self)" as its doc.
template <FunctionId F, auto Body>
Item function_method() {
    static_assert(function_entry(F).arity == 1);
    static constexpr std::string_view kName = function_entry(F).name;
    static constexpr std::string_view kSignature = "($self)\n--\n\n";
    static constexpr auto kText = [] {
        std::array<char, kName.size() + kSignature.size() + 1> text{};  // NUL-terminated
        std::size_t k = 0;
        for (char c : kName) text[k++] = c;
        for (char c : kSignature) text[k++] = c;
        return text;
    }();
    return method<Body>(kName.data(), kText.data());
}

}  // namespace korvel::py
