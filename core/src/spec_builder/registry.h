// Finding a template by name: a file path, the directory named by
// KORVEL_SPECS_DIR, then the compiled-in library; and the process-wide
// cache of the templates found.
//
// A name resolved once stays cached for the life of the process under the
// exact text requested: later edits of the file, another KORVEL_SPECS_DIR
// or a file that would now shadow a library template change nothing. A
// failed resolution leaves no entry.
#pragma once

#include <cstddef>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "error.h"
#include "spec_builder/template.h"

namespace korvel::spec_builder {

/// A template with the variants selected and the parameters overridden, in
/// call order.
struct SpecBuilder {
    SpecTemplate spec;
    std::vector<std::string> variants;
    std::vector<std::pair<std::string, double>> overrides;
};

/// The largest template file read; a larger one (or a device that never
/// ends) is refused instead of being read whole.
inline constexpr std::size_t kMaxSpecFileBytes = std::size_t{16} << 20;

/// Reads a template text with the reader the hint names: "toml", "json",
/// "yaml" or "yml", compared byte for byte. Any other hint tries TOML, JSON
/// and YAML in turn and keeps the first success. Failures name `display`.
Result<SpecTemplate> parse_spec_text(std::string_view text, std::string_view hint, std::string_view display);

/// Reads the file at `path` and parses it by its extension, naming the path
/// as given in failures; no cache is involved.
Result<SpecTemplate> spec_from_file(std::string_view path);

/// Why bytes are not valid UTF-8 ("invalid utf-8 sequence of 2 bytes from
/// index 5", "incomplete utf-8 byte sequence from index 7"), or none.
std::optional<std::string> utf8_error_text(std::string_view bytes);

class SpecRegistry {
public:
    SpecRegistry() = default;
    SpecRegistry(const SpecRegistry&) = delete;
    SpecRegistry& operator=(const SpecRegistry&) = delete;

    /// The registry of the process, created on the first call.
    static SpecRegistry& global();

    /// A builder with no variants and no overrides for the template that
    /// `name` names, from the cache or resolved afresh and then cached.
    Result<SpecBuilder> builder(std::string_view name);

    /// Marks the registry as a failed insertion leaves it: every later
    /// `builder` fails. For tests of that state.
    void poison_for_testing();

private:
    std::shared_mutex lock_;
    bool poisoned_ = false;  // guarded by lock_
    std::unordered_map<std::string, SpecTemplate> cache_;
};

}  // namespace korvel::spec_builder
