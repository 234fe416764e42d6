/*
 * Finds library files by key with a binary search, which relies on the sorted table, and lists the
 * template names with their extensions cut off.
 */
#include "spec_builder/library.h"

#include <algorithm>

#include "spec_builder/spec_names.h"

namespace korvel::spec_builder {

std::optional<SpecLibraryEntry> embedded_spec_lookup(std::string_view key) {
    std::string wanted(key);
    std::replace(wanted.begin(), wanted.end(), '\\', '/');
    const auto table = spec_library();
    // string_view compares bytes as unsigned char, which is the table's order.
    const auto it = std::lower_bound(table.begin(), table.end(), wanted,
                                     [](const SpecLibraryEntry& e, const std::string& k) { return e.key < k; });
    // lower_bound gives the first key not less than the wanted one, so the keys must still be
    // compared.
    if (it == table.end() || it->key != wanted) return std::nullopt;
    return *it;
}

std::vector<std::string> library_spec_names() {
    std::vector<std::string> names;
    for (const SpecLibraryEntry& e : spec_library()) {
        const std::string_view ext = key_format_hint(e.key);
        if (ext != "toml" && ext != "yaml" && ext != "json") continue;
        names.emplace_back(e.key.substr(0, e.key.size() - ext.size() - 1));
    }
    // Cutting extensions can break the order: `a-b.toml` sorts before `a.toml`, but `a` before
    // `a-b`.
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace korvel::spec_builder
