// The template library compiled into the module: every file of the
// repository's `specs/` directory, keyed by its path relative to that
// directory with '/' separators, in a table sorted by key in byte order.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::spec_builder {

/// One file of the library: its key and its bytes, unchanged.
struct SpecLibraryEntry {
    std::string_view key;
    std::string_view bytes;
};

/// The whole table, sorted ascending by key (bytes compared unsigned).
/// Generated at build time.
std::span<const SpecLibraryEntry> spec_library();

/// The entry whose key is `key` after turning every '\' into '/', or none.
/// Nothing else is normalised: no case folding, no removal of "./".
std::optional<SpecLibraryEntry> embedded_spec_lookup(std::string_view key);

/// The template names of the library in byte order: the keys whose
/// extension is "toml", "yaml" or "json", without it.
std::vector<std::string> library_spec_names();

}  // namespace korvel::spec_builder
