// The one place that knows the template format: which records exist, their
// fields in declaration order, which are required, the conversion each field
// takes and the texts that name them in failures. It reads a template from
// any RecordSource.
#pragma once

#include <string_view>

#include "spec_builder/record_source.h"
#include "spec_builder/template.h"

namespace korvel::spec_builder::detail {

/// Words that name the number types in "expected" texts.
inline constexpr std::string_view kF64 = "f64";
inline constexpr std::string_view kU64 = "u64";
inline constexpr std::string_view kUsize = "usize";  ///< the word-size unsigned, 64 bits here
inline constexpr std::string_view kU32 = "u32";

/// Reads the document's root as a SpecTemplate; failures are thrown by the
/// source as json::Error.
SpecTemplate read_spec(RecordSource& source);

}  // namespace korvel::spec_builder::detail
