// Formula arguments of the methods other classes define (monitors, banks).
#pragma once

#include "binding.h"
#include "formula/formula.h"

namespace korvel::py {

/// A Formula object is deep-copied and a str is parsed (ParseError on a
/// syntax error); anything else raises TypeError "expected a Formula or its
/// string", without a parameter name.
formula::Formula formula_from_object(PyObject* obj);

/// A str is parsed first (ParseError on a syntax error), then a Formula is
/// deep-copied; anything else raises TypeError "'{}' object cannot be cast as
/// 'Formula'", without a parameter name (MultiMonitor.add, FormulaBank.add).
formula::Formula formula_text_first(PyObject* obj);

}  // namespace korvel::py
