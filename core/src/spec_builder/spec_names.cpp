/*
 * Splits names at their last dot for template lookup and tells file paths from other names; the
 * returned views borrow the caller's text.
 */
#include "spec_builder/spec_names.h"

#include "file_io.h"

namespace korvel::spec_builder {

std::string_view name_format_hint(std::string_view name) {
    const std::size_t dot = name.rfind('.');
    return dot == std::string_view::npos ? name : name.substr(dot + 1);
}

std::string_view key_format_hint(std::string_view key) {
    const std::size_t dot = key.rfind('.');
    // A closing dot also gives an empty hint: "a." has dot 1, and substr(2) is empty.
    return dot == std::string_view::npos ? std::string_view() : key.substr(dot + 1);
}

bool is_spec_path(std::string_view name) {
    if (name.starts_with("./") || name.starts_with('/')) return true;
    const auto ext = file_io::path_extension(name);
    return ext && (*ext == "toml" || *ext == "yaml" || *ext == "yml" || *ext == "json");
}

}  // namespace korvel::spec_builder
