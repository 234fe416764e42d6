// Finding files of the compiled-in library, and the three readings of a
// name's extension.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>

#include "file_io.h"
#include "spec_builder/library.h"
#include "spec_builder/spec_names.h"

namespace korvel::spec_builder {
namespace {

// The lookup's binary search depends on this order. Strict less-than also rules out duplicate
// keys, of which the search would find only the first.
TEST(Library, TableIsSortedByBytesWithUniqueKeys) {
    const auto table = spec_library();
    for (std::size_t i = 1; i < table.size(); ++i) EXPECT_LT(table[i - 1].key, table[i].key);
}

// An empty key sorts before the others, so the search lands on the first entry and only the
// comparison of keys turns it away; `controls/overshoot.tom` is likewise a prefix of a real key
// and must not match it.
TEST(Library, LookupMatchesExactKeysOnly) {
    struct Case {
        const char* key;
        const char* found;  // nullptr: none
    };
    const Case cases[] = {
        {"controls/overshoot.toml", "controls/overshoot.toml"},
        {"controls\\overshoot.toml", "controls/overshoot.toml"},  // backslash separators
        {"README.md", "README.md"},
        {"references.bib", "references.bib"},
        {"controls/overshoot", nullptr},  // no extension added here
        {"Controls/Overshoot.toml", nullptr},
        {"./controls/overshoot.toml", nullptr},
        {"controls/overshoot.tom", nullptr},
        {"controls/overshoot.toml ", nullptr},
        {"", nullptr},
        {"zzz", nullptr},
        {"AAA", nullptr},
    };
    for (const Case& c : cases) {
        const auto entry = embedded_spec_lookup(c.key);
        if (!c.found) {
            EXPECT_FALSE(entry) << c.key;
            continue;
        }
        // ASSERT ends the test here when nothing is found, before the empty optional is read.
        ASSERT_TRUE(entry) << c.key;
        EXPECT_EQ(entry->key, c.found);
        EXPECT_FALSE(entry->bytes.empty());
    }
}

// The count and the first and last names pin the present library, so adding or removing a template
// means changing the numbers or names here.
TEST(Library, NamesLeaveOutTheOverviewAndBibliography) {
    const auto names = library_spec_names();
    EXPECT_EQ(names.size(), 54u);
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    EXPECT_EQ(names.front(), "aerospace/airspeed_envelope");
    EXPECT_EQ(names.back(), "uav/waypoint_arrival");
    for (const auto& n : names) {
        EXPECT_EQ(n.find('.'), std::string::npos) << n;
        // Each name must lead back to a file once `.toml` is added, so a template present only in
        // another format would fail here.
        EXPECT_TRUE(embedded_spec_lookup(n + ".toml")) << n;
    }
}

// The path reading looks at the last component and tells no extension at all from an empty one, as
// in `b.`. The two hints take what follows the last dot anywhere, so `dir.v2/b` gives `v2/b`;
// without a dot name_format_hint gives the whole name and key_format_hint an empty one.
// is_spec_path also accepts `./b` and `/abs/b`, which have no extension.
TEST(SpecNames, ThreeReadingsOfAnExtension) {
    struct Case {
        const char* name;
        std::optional<std::string_view> path;  // path_extension
        std::string_view hint;                 // name_format_hint
        std::string_view key;                  // key_format_hint
        bool is_path;
    };
    const Case cases[] = {
        {"a/b.toml", "toml", "toml", "toml", true},
        {"b.yml", "yml", "yml", "yml", true},
        {"b.json", "json", "json", "json", true},
        {"b.TOML", "TOML", "TOML", "TOML", false},  // byte for byte: no path
        {"README.md", "md", "md", "md", false},
        {"controls/overshoot", std::nullopt, "controls/overshoot", "", false},
        {"./b", std::nullopt, "/b", "/b", true},
        {"/abs/b", std::nullopt, "/abs/b", "", true},
        {"dir.v2/b", std::nullopt, "v2/b", "v2/b", false},
        {".hidden", std::nullopt, "hidden", "hidden", false},
        {"a/.toml", std::nullopt, "toml", "toml", false},  // last dot first: none
        {"a..toml", "toml", "toml", "toml", true},         // something before the dot
        {"a/b.toml/", "toml", "toml/", "toml/", true},     // one trailing '/' ignored
        {"a/b.toml/.", std::nullopt, "", "", false},
        {"a/b.toml/..", std::nullopt, "", "", false},
        {"b.", "", "", "", false},
        {"", std::nullopt, "", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(file_io::path_extension(c.name), c.path);
        EXPECT_EQ(name_format_hint(c.name), c.hint);
        EXPECT_EQ(key_format_hint(c.name), c.key);
        EXPECT_EQ(is_spec_path(c.name), c.is_path);
    }
}

}  // namespace
}  // namespace korvel::spec_builder
