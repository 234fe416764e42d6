// Reading a template from its text in TOML, JSON or YAML.
//
// The three readers share one set of rules (exact keys, extra keys skipped
// at every level, duplicate and missing fields, records written as arrays of
// their fields, the conversions of field values and the failure texts
// "missing field `{}`", "duplicate field `{}`", "invalid length {}, expected
// {}", "invalid type: {}, expected {}", "invalid value: {}, expected {}") and
// differ where the syntaxes do:
//
//                      TOML              JSON                YAML
//   repeated key       reader's error    duplicate field     duplicate field
//   array form         not the root      every record        never
//   surplus elements   ignored           trailing chars      invalid length
//   null               none              optional: absent    null forms: absent
//   text fields        strings           strings             any scalar
//
// The first failure ends a read; no partial template comes back. Every reader
// refuses more than 127 nested tables, arrays, objects or mappings (counting
// the root), and runs in stack space bounded by that limit, whatever the text.
// Readers keep no state and may run on any thread at once.
#pragma once

#include <string_view>

#include "error.h"
#include "spec_builder/template.h"

namespace korvel::spec_builder {

/// Reads one TOML document. A failure is InvalidConfig with subject
/// "specification" whose message is the reader's text with its position
/// ("missing field `name` at line 3 column 1"); the callers that name the
/// file reword it.
Result<SpecTemplate> spec_from_toml(std::string_view text);

/// Reads one JSON document, as `spec_from_toml` does.
Result<SpecTemplate> spec_from_json(std::string_view text);

/// Reads one YAML document (a text without one reads as an empty document),
/// as `spec_from_toml` does.
Result<SpecTemplate> spec_from_yaml(std::string_view text);

}  // namespace korvel::spec_builder
