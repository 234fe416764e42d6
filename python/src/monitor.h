// Conversions shared by the Python classes that stream formulas, for the
// methods other files register on Monitor, OnlineMonitor and MultiMonitor
// (the statistical checks and the probabilistic monitors).
#pragma once

#include "binding.h"
#include "formula_arg.h"
#include "semantics/stream.h"

namespace korvel::py {

/// A new Robustness object for one streaming verdict.
Ref robustness_to_py(const semantics::StreamVerdict& verdict);

}  // namespace korvel::py
