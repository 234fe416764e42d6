// The three readings of "extension" that template lookup uses. They differ
// on purpose and are easy to confuse, so each has a name (path_extension is
// the file rule of file_io.h):
//
//   name                     path_extension  name_format_hint  key_format_hint
//   "a/b.toml"               "toml"          "toml"            "toml"
//   "./b"                    none            "/b"              ""
//   "dir.v2/b"               none            "v2/b"            "v2/b"
//   ".hidden"                none            "hidden"          "hidden"
//   "b"                      none            "b"               ""
#pragma once

#include <string_view>

namespace korvel::spec_builder {

/// The format hint of a requested name read as a path: the text after the
/// name's last '.' anywhere in it, or the whole name when it holds none.
std::string_view name_format_hint(std::string_view name);

/// The format hint of a library key: the text after its last '.', empty
/// when it holds none.
std::string_view key_format_hint(std::string_view key);

/// Whether the requested name is read as a file path: it starts with "./"
/// or '/', or its path extension is exactly "toml", "yaml", "yml" or "json".
bool is_spec_path(std::string_view name);

}  // namespace korvel::spec_builder
