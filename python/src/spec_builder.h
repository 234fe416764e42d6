// The Python side of SpecBuilder, shared by the files that add its members.
#pragma once

#include "binding.h"
#include "spec_builder/registry.h"

namespace korvel::py {

/// A new SpecBuilder object holding `builder`.
Ref new_spec_builder_object(spec_builder::SpecBuilder builder);

}  // namespace korvel::py
