// validate_wgsl: generated WGSL is parsed and validated, with every check
// of the WebGPU runtime's WGSL front end, before any device work. It runs on
// a device of Dawn's Null backend (which executes nothing and needs no GPU);
// without the runtime every text is refused, never passed unchecked.
#pragma once

#include <string_view>

#include "error.h"

namespace korvel::gpu {

/// Ok, or CoreError::TranspileFailed with "generated shader did not parse:
/// {}" / "generated shader did not validate: {}" and the front end's first
/// error ("line {}, column {}: {}"), or a text saying the runtime is missing.
Result<void> validate_wgsl(std::string_view source);

}  // namespace korvel::gpu
