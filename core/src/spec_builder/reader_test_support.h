// Shared by the template tests: running a reader to its value or its failure
// text, builders from the library or a TOML text, building JSON values to
// compare `params` with, and deep texts.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "json.h"
#include "spec_builder/readers.h"
#include "spec_builder/registry.h"

namespace korvel::spec_builder::test_support {

using Reader = Result<SpecTemplate> (*)(std::string_view);

/// The reader's failure text (the message of the InvalidConfig failure), or
/// "" when the text reads.
inline std::string failure(Reader read, std::string_view text) {
    Result<SpecTemplate> spec = read(text);
    if (spec.ok()) return "";
    const auto* e = spec.error().get_if<err::InvalidConfig>();
    EXPECT_TRUE(e && std::string_view(e->subject) == kSpecSubject) << spec.error().message();
    return e ? e->message : spec.error().message();
}

/// The template read from `text`; a failure fails the test.
inline SpecTemplate read_ok(Reader read, std::string_view text) {
    Result<SpecTemplate> spec = read(text);
    EXPECT_TRUE(spec.ok()) << (spec.ok() ? "" : spec.error().message()) << "\nin:\n" << text;
    return spec.ok() ? std::move(spec).value() : SpecTemplate{};
}

/// A text and the failure text a reader gives for it.
struct FailureCase {
    std::string text;
    const char* message;
};

/// Expects each case's failure text from `read`.
inline void expect_failures(Reader read, std::span<const FailureCase> cases) {
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(failure(read, c.text), c.message);
    }
}

/// The builder of the library's template `name`; a failure fails the test.
inline SpecBuilder library(const char* name) {
    Result<SpecBuilder> b = SpecRegistry::global().builder(name);
    EXPECT_TRUE(b.ok()) << (b.ok() ? "" : b.error().message());
    return b.ok() ? std::move(b).value() : SpecBuilder{};
}

/// A builder, without variants or overrides, of the template read from the
/// TOML `text`; a failure fails the test.
inline SpecBuilder from_toml(std::string_view text) { return SpecBuilder{read_ok(spec_from_toml, text), {}, {}}; }

inline json::Value null_value() { return {}; }
inline json::Value unsigned_value(std::uint64_t u) {
    json::Value v;
    v.kind = json::Value::Kind::Number;
    v.number.kind = json::Number::Kind::Unsigned;
    v.number.u = u;
    return v;
}
inline json::Value signed_value(std::int64_t i) {
    json::Value v;
    v.kind = json::Value::Kind::Number;
    v.number.kind = json::Number::Kind::Signed;
    v.number.i = i;
    return v;
}
inline json::Value float_value(double f) {
    json::Value v;
    v.kind = json::Value::Kind::Number;
    v.number.kind = json::Number::Kind::Float;
    v.number.f = f;
    return v;
}
inline json::Value string_value(std::string s) {
    json::Value v;
    v.kind = json::Value::Kind::String;
    v.string = std::move(s);
    return v;
}
inline json::Value bool_value(bool b) {
    json::Value v;
    v.kind = json::Value::Kind::Boolean;
    v.boolean = b;
    return v;
}

/// `depth` copies of `open`, then `middle`, then `depth` copies of `close`.
inline std::string nested(std::size_t depth, std::string_view open, std::string_view middle,
                          std::string_view close) {
    std::string s;
    for (std::size_t i = 0; i < depth; ++i) s += open;
    s += middle;
    for (std::size_t i = 0; i < depth; ++i) s += close;
    return s;
}

}  // namespace korvel::spec_builder::test_support
