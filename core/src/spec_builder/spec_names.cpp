#include "spec_builder/spec_names.h"

namespace korvel::spec_builder {

std::optional<std::string_view> path_extension(std::string_view path) {
    if (!path.empty() && path.back() == '/') path.remove_suffix(1);
    const std::size_t slash = path.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (last == "." || last == "..") return std::nullopt;
    const std::size_t dot = last.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return last.substr(dot + 1);
}

std::string_view name_format_hint(std::string_view name) {
    const std::size_t dot = name.rfind('.');
    return dot == std::string_view::npos ? name : name.substr(dot + 1);
}

std::string_view key_format_hint(std::string_view key) {
    const std::size_t dot = key.rfind('.');
    return dot == std::string_view::npos ? std::string_view() : key.substr(dot + 1);
}

bool is_spec_path(std::string_view name) {
    if (name.starts_with("./") || name.starts_with('/')) return true;
    const auto ext = path_extension(name);
    return ext && (*ext == "toml" || *ext == "yaml" || *ext == "yml" || *ext == "json");
}

}  // namespace korvel::spec_builder
