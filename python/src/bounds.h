// Input boxes handed from Python to the synthesis core, for the classes and
// functions other files define (synthesis, falsification, the controller and
// the safety filter).
#pragma once

#include "binding.h"
#include "optim/bounds.h"

namespace korvel::py {

/// The core box of a `Bounds` payload: copies lower and upper and runs them
/// through `validate_bounds` again, raising the mapped error on failure (an
/// object built through the class always passes).
optim::Bounds bounds_to_core(const optim::Bounds& payload);

}  // namespace korvel::py
