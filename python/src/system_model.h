// The payload of SystemModel objects, for the classes and functions other
// files define that drive a model (synthesis, falsification, the controller).
#pragma once

#include <memory>

#include "binding.h"
#include "synthesis/model.h"

namespace korvel::py {

/// A SystemModel holds one shared, immutable model; every consumer copies
/// the handle (`borrow<SystemModelPayload>(obj, cls::SystemModel)`), never
/// the model.
using SystemModelPayload = std::shared_ptr<const synthesis::SynthesisModel>;

}  // namespace korvel::py
