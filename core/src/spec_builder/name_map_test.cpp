// The order of template maps: first insertion wins the place, a repeated
// name takes the later value, equality ignores the order; and the order that
// each reader gives a map read from a document.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "spec_builder/name_map.h"
#include "spec_builder/readers.h"

namespace korvel::spec_builder {
namespace {

// Copies a map into a vector, because NameMap equality ignores the order while vector equality
// checks it.
template <class V>
std::vector<std::pair<std::string, V>> entries(const NameMap<V>& m) {
    std::vector<std::pair<std::string, V>> out;
    for (const auto& [k, v] : m) out.emplace_back(k, v);
    return out;
}

TEST(NameMap, KeepsFirstInsertionOrder) {
    NameMap<int> m;
    m.insert_or_assign("zeta", 1);
    m.insert_or_assign("alpha", 2);
    m.insert_or_assign("Mid", 3);
    m.insert_or_assign("zeta", 4);  // keeps its place
    EXPECT_EQ(entries(m), (std::vector<std::pair<std::string, int>>{{"zeta", 4}, {"alpha", 2}, {"Mid", 3}}));
    // Upper-case letters have lower byte values: `M` is 77 and `a` is 97, so `Mid` comes first.
    EXPECT_EQ(m.sorted_names(), (std::vector<std::string>{"Mid", "alpha", "zeta"}));
    EXPECT_EQ(m.size(), 3u);
    EXPECT_TRUE(m.contains("alpha"));
    EXPECT_FALSE(m.contains("Alpha"));
    EXPECT_EQ(m.find("beta"), m.end());
    EXPECT_EQ(m.at("Mid"), 3);
    EXPECT_THROW((void)m.at("beta"), std::out_of_range);

    // Equal contents in another order are equal; another value is not.
    const NameMap<int> other = {{"Mid", 3}, {"alpha", 2}, {"zeta", 4}};
    EXPECT_TRUE(m == other);
    EXPECT_FALSE(m == (NameMap<int>{{"Mid", 3}, {"alpha", 2}, {"zeta", 5}}));
    EXPECT_FALSE(m == (NameMap<int>{{"Mid", 3}, {"alpha", 2}}));

    // Copies keep the order and their own index.
    NameMap<int> copy;
    // The target holds an entry beforehand, so the assignment has to replace both its entries and
    // its index.
    copy.insert_or_assign("x", 0);
    copy = m;
    copy.insert_or_assign("alpha", 9);
    EXPECT_EQ(entries(copy), (std::vector<std::pair<std::string, int>>{{"zeta", 4}, {"alpha", 9}, {"Mid", 3}}));
    // The write through the copy must not reach the source.
    EXPECT_EQ(m.at("alpha"), 2);
    // The index holds positions rather than pointers, so it stays valid when it is moved along
    // with the entries.
    NameMap<int> moved = std::move(copy);
    EXPECT_EQ(moved.at("alpha"), 9);
    EXPECT_EQ(moved.find("Mid")->second, 3);
}

// The names first appear as zeta, alpha, Mid in each document, which is not their sorted order, so
// a reader that sorted its keys would fail.
TEST(NameMap, ReadersGiveDocumentOrder) {
    const char* toml =
        "[metadata]\nname = \"O\"\ndomain = \"t\"\n"
        "[parameters]\nzeta = { type = \"float\", default = 1.0 }\nalpha = { type = \"float\", default = 2.0 }\n"
        "[parameters.Mid]\ntype = \"float\"\ndefault = 3.0\n"
        "[formulas]\ndeterministic = \"x > 0\"\n";
    // zeta comes twice, first with 0.0 and then with 1.0: it must keep the first place and take
    // the later value. The YAML text repeats this; the TOML one cannot, as TOML forbids defining a
    // key twice.
    const char* json =
        R"({"metadata": {"name": "O", "domain": "t"}, "formulas": {"deterministic": "x > 0"},
            "parameters": {"zeta": {"type": "float", "default": 0.0}, "alpha": {"type": "float", "default": 2.0},
                           "Mid": {"type": "float", "default": 3.0}, "zeta": {"type": "float", "default": 1.0}}})";
    const char* yaml =
        "metadata: {name: O, domain: t}\nformulas: {deterministic: x > 0}\n"
        "parameters:\n  zeta: {type: float, default: 0.0}\n  alpha: {type: float, default: 2.0}\n"
        "  Mid: {type: float, default: 3.0}\n  zeta: {type: float, default: 1.0}\n";
    const std::vector<std::pair<std::string, double>> expected = {{"zeta", 1.0}, {"alpha", 2.0}, {"Mid", 3.0}};
    // The braced list needs one element type, so the three readers must share a signature.
    for (const auto& [read, text] : {std::pair{&spec_from_toml, toml}, std::pair{&spec_from_json, json},
                                     std::pair{&spec_from_yaml, yaml}}) {
        SCOPED_TRACE(text);
        const Result<SpecTemplate> spec = read(text);
        // Stops before the spec of a failed reading is used.
        ASSERT_TRUE(spec.ok()) << spec.error().message();
        std::vector<std::pair<std::string, double>> got;
        for (const auto& [name, def] : spec->parameters) got.emplace_back(name, def.default_value);
        EXPECT_EQ(got, expected);
    }
}

}  // namespace
}  // namespace korvel::spec_builder
