/*
 * Exercises the JSON reader and writer, mostly through tables of small texts paired with the value
 * or the exact failure message expected. A text goes to read_document together with a callback
 * that pulls one shape out of the Reader; a thrown Error comes back as an empty optional plus a
 * message, which the tests compare with its line and column. The callbacks read_bounds and
 * read_shape stand for the two shapes that need care, a record with optional fields and a tagged
 * enum. The writer tests compare literal output and then read written strings back. Each test
 * builds its own reader, writer and Error, so the tests do not depend on order.
 */
#include "json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

namespace korvel::json {
namespace {

/// The text of the failure of reading `text` with `read`, or "" on success.
template <class Read>
std::string failure(std::string_view text, Read&& read) {
    // Stays empty on success, because read_document assigns it only when it catches a thrown
    // Error.
    Error error;
    auto value = read_document(text, error, std::forward<Read>(read));
    // Tests whether the optional holds something, not what it holds, so a callback that returns 0
    // or an empty string still counts as success.
    return value ? std::string() : error.text();
}

// Goes through read_value, so it accepts any kind of value and the failures it reports come from
// the text itself or from the nesting limit, not from an expected shape.
std::string any_value_failure(std::string_view text) {
    return failure(text, [](Reader& r) { return r.read_value(); });
}

// Writes all the openers first and then all the closers, so depth 2 with brackets gives "[[]]" and
// the innermost container is empty. The opener of level n ends at byte n times its length, which
// makes the expected columns easy to work out.
std::string nested(int depth, const char* open, const char* close) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += open;
    for (int i = 0; i < depth; ++i) s += close;
    return s;
}

// The expected strings fix both the wording and the position, so moving the point at which the
// reader notices a failure by one byte breaks a case here.
TEST(JsonReader, SyntaxErrorsNameWhereTheyWereNoticed) {
    struct Case {
        std::string text;
        const char* message;
    };
    const Case cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   ", "EOF while parsing a value at line 1 column 3"},
        {"x", "expected value at line 1 column 1"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"[\n1,\n]", "trailing comma at line 3 column 1"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"[,1]", "expected value at line 1 column 2"},
        {"[1", "EOF while parsing a list at line 1 column 2"},
        {"[1,", "EOF while parsing a value at line 1 column 3"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"{\"a\":1,}", "trailing comma at line 1 column 8"},
        {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
        // Stopped at the start of a line: column 0.
        {"{\n\"a\":1\n", "EOF while parsing an object at line 3 column 0"},
        {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
        {"\"abc", "EOF while parsing a string at line 1 column 4"},
        {"\"a\\x\"", "invalid escape at line 1 column 4"},
        {"\"a\\", "EOF while parsing a string at line 1 column 3"},
        {"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
        {"\"\\u12G4\"", "invalid escape at line 1 column 6"},
        {"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
        {"\"\\uD800x\"", "unexpected end of hex escape at line 1 column 8"},
        {"\"\\uD800\\n\"", "unexpected end of hex escape at line 1 column 9"},
        {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
        {"\"a\nb\"",
         "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
        {"\"a\tb\"",
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
        {"01", "invalid number at line 1 column 2"},
        {"1.", "EOF while parsing a value at line 1 column 2"},
        {"1.x", "invalid number at line 1 column 3"},
        {"-", "EOF while parsing a value at line 1 column 1"},
        {"-x", "invalid number at line 1 column 2"},
        {"1e", "EOF while parsing a value at line 1 column 2"},
        {"1e+x", "invalid number at line 1 column 4"},
        {"1e400", "number out of range at line 1 column 5"},
        {"-1e400", "number out of range at line 1 column 6"},
        {"1e99999999999", "number out of range at line 1 column 12"},
        {std::string(400, '9'), "number out of range at line 1 column 400"},
        {"nul", "EOF while parsing a value at line 1 column 3"},
        {"nulx", "expected ident at line 1 column 4"},
        {"tru", "EOF while parsing a value at line 1 column 3"},
        {"fals3", "expected ident at line 1 column 5"},
        {"[1] x", "trailing characters at line 1 column 5"},
        {"1x", "trailing characters at line 1 column 2"},
        {"{} {}", "trailing characters at line 1 column 4"},
        {"[1]\n\n,", "trailing characters at line 3 column 1"},
    };
    for (const auto& c : cases) {
        // Adds the input to any failure message, since the expectation below is the same line for
        // all cases.
        SCOPED_TRACE(c.text);
        EXPECT_EQ(any_value_failure(c.text), c.message);
    }
}

TEST(JsonReader, AcceptsWhitespaceAroundEveryToken) {
    for (const char* text : {" \t\r\n[ 1 , {\n\"a\" : null } ]\n\n ", "[]", "{}", "\"\"", "0"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(any_value_failure(text), "");
    }
}

// Depth counts arrays and objects together, so the cases mix them: an array around 127 objects
// fails just as 128 arrays do.
TEST(JsonReader, NestingStopsAtTheRecursionLimit) {
    std::string objects;  // 127 objects nested through one key each
    // 126 wrappers around the innermost "{}" make 127 open objects, exactly the limit.
    for (int i = 0; i < 126; ++i) objects += "{\"a\":";
    objects += "{}";
    for (int i = 0; i < 126; ++i) objects += "}";
    struct Case {
        std::string text;
        std::string message;
    };
    // The columns point at the opener of the 128th container. With the extra bracket in front, the
    // 126 five-byte prefixes end at byte 1 + 630 = 631, so the innermost brace is byte 632. Behind
    // the five-byte prefix with key k, the 127th bracket is byte 132. The text with 100000 levels
    // must stop at the same column as the one with 128, which shows that recursion does not grow
    // with the input.
    const Case cases[] = {
        {nested(127, "[", "]"), ""},
        {objects, ""},
        {nested(128, "[", "]"), "recursion limit exceeded at line 1 column 128"},
        {"[" + objects + "]", "recursion limit exceeded at line 1 column 632"},
        {"{\"k\":" + nested(127, "[", "]") + "}", "recursion limit exceeded at line 1 column 132"},
        {nested(100000, "[", "]"), "recursion limit exceeded at line 1 column 128"},
    };
    for (const auto& c : cases) {
        // Cuts the label short, because the longest text has 200000 bytes.
        SCOPED_TRACE(c.text.substr(0, 20));
        EXPECT_EQ(any_value_failure(c.text), c.message);
        // A skipped value obeys the same limit.
        const std::string skipped = failure(c.text, [](Reader& r) {
            r.skip_value();
            // The result is a dummy: read_document stores what the callback returns in a variable
            // and an optional, so a callback returning void would not compile.
            return 0;
        });
        EXPECT_EQ(skipped, c.message);
    }
}

// Covers the borders between the three kinds. 18446744073709551615 is the largest 64-bit unsigned
// value and one more turns into a float; -9223372036854775808 is the smallest signed value and one
// less does the same.
TEST(JsonReader, NumbersKeepTheirKind) {
    using K = Number::Kind;
    struct Case {
        const char* text;
        K kind;
        double value;
    };
    const Case cases[] = {
        {"0", K::Unsigned, 0.0},
        {"18446744073709551615", K::Unsigned, 18446744073709551615.0},
        {"18446744073709551616", K::Float, 18446744073709551616.0},
        {"-0", K::Signed, 0.0},
        {"-9223372036854775808", K::Signed, -9223372036854775808.0},
        {"-9223372036854775809", K::Float, -9223372036854775809.0},
        {"-0.0", K::Float, -0.0},
        {"1.5", K::Float, 1.5},
        {"1E2", K::Float, 100.0},
        {"2.5e-3", K::Float, 0.0025},
        {"1e-400", K::Float, 0.0},
        {"1e-99999999999", K::Float, 0.0},
        {"0e99999999999", K::Float, 0.0},
        {"0.1", K::Float, 0.1},
        {"123456789012345678901234567890", K::Float, 123456789012345678901234567890.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Error error;
        auto v = read_document(c.text, error, [](Reader& r) { return r.read_value(); });
        // Must stop the test rather than just record the failure, because the lines below
        // dereference the optional.
        ASSERT_TRUE(v) << error.text();
        ASSERT_EQ(v->kind, Value::Kind::Number);
        // The kind has to be checked separately: as doubles, 18446744073709551615 and
        // 18446744073709551616 both round to the same value, so the comparison of values cannot
        // tell them apart.
        EXPECT_EQ(v->number.kind, c.kind);
        EXPECT_EQ(v->number.as_double(), c.value);
        // Zero and negative zero compare equal, so only the sign bit separates them. "-0" is a
        // signed integer and loses its sign, while "-0.0" is a float and keeps it.
        EXPECT_EQ(std::signbit(v->number.as_double()), std::signbit(c.value));
    }
}

TEST(JsonReader, StringsDecodeEscapes) {
    struct Case {
        const char* text;
        // A std::string rather than a C string, so that the case holding a single NUL byte is
        // compared by length and not cut to nothing.
        std::string value;
    };
    const Case cases[] = {
        {R"("plain")", "plain"},
        {R"("q\"b\\s\/")", "q\"b\\s/"},
        {R"("\b\f\n\r\t")", "\b\f\n\r\t"},
        {R"("\u0041\u00e9\u20AC")", "A\xc3\xa9\xe2\x82\xac"},
        {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
        {R"("\u0000")", std::string(1, '\0')},
        {"\"caf\xc3\xa9\"", "caf\xc3\xa9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Error error;
        auto s = read_document(c.text, error, [](Reader& r) { return r.read_string(); });
        ASSERT_TRUE(s) << error.text();
        EXPECT_EQ(*s, c.value);
    }
}

TEST(JsonReader, ValuesKeepTheirStructure) {
    Error error;
    auto v = read_document(R"({"a":[true,false,null],"b":{"c":"d"},"a":-1})", error,
                           [](Reader& r) { return r.read_value(); });
    ASSERT_TRUE(v) << error.text();
    ASSERT_EQ(v->kind, Value::Kind::Object);
    // A repeated key is kept as a further member in document order, neither merged nor refused;
    // refusing duplicates is left to the code that reads a record. The extra parentheses keep the
    // macro from splitting the braced list at its commas.
    ASSERT_EQ(v->keys, (std::vector<std::string>{"a", "b", "a"}));
    const Value& a = v->items[0];
    ASSERT_EQ(a.kind, Value::Kind::Array);
    ASSERT_EQ(a.items.size(), 3u);
    EXPECT_TRUE(a.items[0].boolean);
    EXPECT_EQ(a.items[1].kind, Value::Kind::Boolean);
    EXPECT_FALSE(a.items[1].boolean);
    EXPECT_EQ(a.items[2].kind, Value::Kind::Null);
    // items[1] is the value of "b", an object whose first member value is "d"; the name "c" is in
    // its keys at the same index.
    EXPECT_EQ(v->items[1].items[0].string, "d");
    EXPECT_EQ(v->items[2].number.kind, Number::Kind::Signed);
    EXPECT_EQ(v->items[2].number.i, -1);
}

// A record {"lower": number, "upper": number or null} or [lower, upper],
// read the way every record of the library is read.
struct Bounds {
    double lower;
    // Empty both when the field is null and when it is absent; callers cannot tell the two apart.
    std::optional<double> upper;
};

// Runs its lambda between the opening and closing that read_struct does. Whatever the lambda
// raises with fail has no position yet and receives it as the record is closed, so no column is
// computed here.
Bounds read_bounds(Reader& r) {
    return r.read_struct("struct Bounds", [&](Form form) {
        std::optional<double> lower;
        // Two levels, because null is a legal value: the outer one says whether the key was met,
        // the inner one holds the number or null. With a single level, a null followed by a second
        // "upper" would pass as the first occurrence.
        std::optional<std::optional<double>> upper;
        // The null test has to come first: it consumes a null but leaves any other value unread,
        // so read_f64 can then take it, or fail with its own message.
        auto read_upper = [&] { return r.read_null() ? std::nullopt : std::optional(r.read_f64()); };
        if (form == Form::Array) {
            // fail never returns, so the read below runs only when an element is there. The first
            // argument is the number of elements already read.
            if (!r.next_element()) r.fail(invalid_length(0, "struct Bounds", 2));
            lower = r.read_f64();
            if (!r.next_element()) r.fail(invalid_length(1, "struct Bounds", 2));
            upper = read_upper();
            // Does not look for a third element. Closing the array does that, which is why
            // "[0,1,2]" reports trailing characters and "[0,1,]" a trailing comma.
            return Bounds{*lower, *upper};
        }
        std::string key;
        while (r.next_key(key)) {
            if (key == "lower") {
                // Checked before the colon and the value are read, so the failure is placed near
                // the repeated key and a malformed value after it does not matter.
                if (lower) r.fail(duplicate_field("lower"));
                r.colon();
                lower = r.read_f64();
            } else if (key == "upper") {
                if (upper) r.fail(duplicate_field("upper"));
                r.colon();
                upper = read_upper();
            } else {
                r.colon();
                // An unknown field must still be consumed whole, or the next call of next_key
                // would stand in front of its value. Unknown names are not recorded, so they may
                // repeat, unlike the two known ones.
                r.skip_value();
            }
        }
        // Can only be decided after next_key has returned false, since fields may come in any
        // order.
        if (!lower) r.fail(missing_field("lower"));
        // A key never met becomes an empty inner optional, the same result as an explicit null.
        return Bounds{*lower, upper.value_or(std::nullopt)};
    });
}

TEST(JsonReader, RecordsAsObjectsOrArrays) {
    struct Case {
        const char* text;
        double lower;
        std::optional<double> upper;
    };
    const Case cases[] = {
        {R"({"lower":0,"upper":null})", 0, std::nullopt},
        {R"({"upper":5,"lower":1.5})", 1.5, 5.0},
        {R"({"lower":0})", 0, std::nullopt},
        {R"({"note":{"x":[1,{}]},"lower":-2,"note":"again"})", -2, std::nullopt},
        // A skipped number is not evaluated, however long its exponent.
        {R"({"note":1e-99999999999999999999999999,"lower":1,"n":1e99999999999999999999999999})", 1,
         std::nullopt},
        {R"([3, 4])", 3, 4.0},
        {R"([3, null])", 3, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Error error;
        auto b = read_document(c.text, error, read_bounds);
        ASSERT_TRUE(b) << error.text();
        EXPECT_EQ(b->lower, c.lower);
        EXPECT_EQ(b->upper, c.upper);
    }
}

TEST(JsonReader, ShapeErrorsArePlacedWhereTheirValueCloses) {
    struct Case {
        const char* text;
        const char* message;
    };
    // In the wrong-kind cases a scalar is consumed before it is named, but a container is not
    // opened: after the nine bytes of {"lower": the string "0" gives column 12, while a bracket or
    // brace in the same place gives column 9. These failures are placed at the inner value, so the
    // closing of the record leaves their position alone.
    const Case cases[] = {
        // Past the closing brace or bracket of the record.
        {R"({"upper":5})", "missing field `lower` at line 1 column 11"},
        {"{\"upper\":5\n}", "missing field `lower` at line 2 column 1"},
        {"[0]", "invalid length 1, expected struct Bounds with 2 elements at line 1 column 3"},
        {"[ ]", "invalid length 0, expected struct Bounds with 2 elements at line 1 column 3"},
        // A duplicate key is refused before its value, past the whitespace after it.
        {R"({"lower":0,"lower" :1})", "duplicate field `lower` at line 1 column 19"},
        {R"({"lower":0,"upper":null,"upper":1})", "duplicate field `upper` at line 1 column 31"},
        // Extra elements.
        {"[0,1,2]", "trailing characters at line 1 column 6"},
        {"[0,1,]", "trailing comma at line 1 column 6"},
        // Wrong kinds, described by what was found.
        {"null", "invalid type: null, expected struct Bounds at line 1 column 4"},
        {"true", "invalid type: boolean `true`, expected struct Bounds at line 1 column 4"},
        {" false", "invalid type: boolean `false`, expected struct Bounds at line 1 column 6"},
        {"5", "invalid type: integer `5`, expected struct Bounds at line 1 column 1"},
        {"-5", "invalid type: integer `-5`, expected struct Bounds at line 1 column 2"},
        {"1.5", "invalid type: floating point `1.5`, expected struct Bounds at line 1 column 3"},
        {"1e16", "invalid type: floating point `1e+16`, expected struct Bounds at line 1 column 4"},
        {R"("a\"b\n")",
         "invalid type: string \"a\\\"b\\n\", expected struct Bounds at line 1 column 8"},
        {R"({"lower":"0"})", "invalid type: string \"0\", expected f64 at line 1 column 12"},
        {R"({"lower":[0]})", "invalid type: sequence, expected f64 at line 1 column 9"},
        {R"({"lower":{}})", "invalid type: map, expected f64 at line 1 column 9"},
        {R"({"lower":null})", "invalid type: null, expected f64 at line 1 column 13"},
        {R"({"lower":0,"upper":true})", "invalid type: boolean `true`, expected f64 at line 1 column 23"},
        // Syntax inside a skipped value.
        {R"({"x":[1,],"lower":0})", "trailing comma at line 1 column 9"},
        {R"({"x":"\q","lower":0})", "invalid escape at line 1 column 8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(failure(c.text, read_bounds), c.message);
    }
}

TEST(JsonReader, ShapeErrorsInsideArraysArePlacedPastTheFollowingSeparator) {
    // A failure raised after an element was read (such as a validation)
    // points past the element, the whitespace and the ',' or ']' after it,
    // and after a ',' past the whitespace that follows too.
    auto read_positive_list = [](Reader& r) {
        return r.read_seq("a sequence", [&] {
            std::vector<double> xs;
            while (r.next_element()) {
                xs.push_back(r.read_f64());
                // Raised after the element has been consumed, so the failure is placed by the
                // enclosing read_seq. The condition lets zero through.
                if (xs.back() < 0) r.fail("negative");
            }
            return xs;
        });
    };
    struct Case {
        const char* text;
        const char* message;
    };
    // In the first case the comma is byte 8 and two spaces follow, hence column 10. In the third
    // an x stands where a separator belongs, so the position stays after the space at byte 7, and
    // the message remains "negative" instead of turning into a syntax error.
    const Case cases[] = {
        {"[1, -1 ,  2]", "negative at line 1 column 10"},
        {"[1, -1 ]", "negative at line 1 column 8"},
        {"[1, -1 x]", "negative at line 1 column 7"},
        {"[1, 2]", ""},
        {"{}", "invalid type: map, expected a sequence at line 1 column 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(failure(c.text, read_positive_list), c.message);
    }
}

TEST(JsonReader, UnsignedIntegers) {
    struct Case {
        const char* text;
        std::uint64_t max;
        const char* expected;
        // Empty when the case must fail; message is then the expected text, and otherwise an empty
        // string.
        std::optional<std::uint64_t> value;
        const char* message;
    };
    // An integer outside the range is an invalid value, whereas a fraction or exponent is an
    // invalid type even when it is a whole number, as in 10.0 or 1e4. Here "-0" passes as 0, and
    // 4294967296 is one above the given maximum.
    const Case cases[] = {
        {"10", 4294967295u, "u32", 10u, ""},
        {"-0", 4294967295u, "u32", 0u, ""},
        {"4294967295", 4294967295u, "u32", 4294967295u, ""},
        {"4294967296", 4294967295u, "u32", std::nullopt,
         "invalid value: integer `4294967296`, expected u32 at line 1 column 10"},
        {"18446744073709551615", std::numeric_limits<std::uint64_t>::max(), "u64",
         18446744073709551615u, ""},
        {"-1", std::numeric_limits<std::uint64_t>::max(), "u64", std::nullopt,
         "invalid value: integer `-1`, expected u64 at line 1 column 2"},
        {"10.0", std::numeric_limits<std::uint64_t>::max(), "u64", std::nullopt,
         "invalid type: floating point `10.0`, expected u64 at line 1 column 4"},
        {"1e4", std::numeric_limits<std::uint64_t>::max(), "u64", std::nullopt,
         "invalid type: floating point `10000.0`, expected u64 at line 1 column 3"},
        {"\"7\"", std::numeric_limits<std::uint64_t>::max(), "usize", std::nullopt,
         "invalid type: string \"7\", expected usize at line 1 column 3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Error error;
        auto v = read_document(c.text, error,
                               [&](Reader& r) { return r.read_unsigned(c.max, c.expected); });
        EXPECT_EQ(v, c.value);
        EXPECT_EQ(v ? "" : error.text(), c.message);
    }
}

// Prints 3.0 as "3" instead of "3.000000". The cast drops any fraction and is only defined for
// values that fit an int, which the small numbers in the cases do.
std::string display(double x) { return std::to_string(static_cast<int>(x)); }

// The order matters: read_enum reports a variant by its index in this list, and the switch in
// read_shape relies on it.
constexpr std::string_view kShapes[] = {"Dot", "Line", "Box"};

// An enum with a unit variant (Dot), a newtype variant (Line: a number) and a
// tuple variant (Box: two numbers).
std::string read_shape(Reader& r) {
    // The return type is spelled out because the branches return both string literals and
    // std::string, from which none could be deduced.
    return r.read_enum(kShapes, [&](Variant v) -> std::string {
        switch (v.index) {
        case 0:
            // The object form {"Dot":null} has content that must be read before the enum can be
            // closed; the bare string has none.
            if (v.has_content) r.read_unit();
            return "Dot";
        case 1:
            if (!v.has_content) r.fail_unit_variant("newtype variant");
            return "Line " + display(r.read_f64());
        // Stands for index 2 alone, since a name outside kShapes fails before this lambda is
        // called.
        default:
            if (!v.has_content) r.fail_unit_variant("tuple variant");
            return r.read_seq("tuple variant Shape::Box", [&] {
                std::string s = "Box";
                for (int i = 0; i < 2; ++i) {
                    if (!r.next_element()) {
                        // i equals the number of elements read so far, so "[1]" fails in the
                        // second round with length 1. The count of 2 is part of the expected text
                        // here because this overload does not add it.
                        r.fail(invalid_length(static_cast<std::size_t>(i),
                                              "tuple variant Shape::Box with 2 elements"));
                    }
                    s += ' ';
                    s += display(r.read_f64());
                }
                return s;
            });
        }
    });
}

TEST(JsonReader, EnumsAreTaggedByOneKey) {
    struct Case {
        const char* text;
        const char* value;
        const char* message;
    };
    // An object must hold exactly one key, so both {} and a second member are refused. The short
    // Box case shows which value places a failure: column 10 is just past the inner array's
    // bracket, not past the brace of the enum. The bare "Line" and "Box" have no such inner value
    // and so end up without a position.
    const Case cases[] = {
        {R"("Dot")", "Dot", ""},
        {R"({"Dot":null})", "Dot", ""},
        {R"( { "Line" : 3 } )", "Line 3", ""},
        {R"({"Box":[1,2]})", "Box 1 2", ""},
        {R"("Circle")",
         nullptr, "unknown variant `Circle`, expected one of `Dot`, `Line`, `Box` at line 1 column 8"},
        {R"({"dot":null})",
         nullptr, "unknown variant `dot`, expected one of `Dot`, `Line`, `Box` at line 1 column 6"},
        // A bare name for a variant with content has no position of its own.
        {R"("Line")", nullptr, "invalid type: unit variant, expected newtype variant"},
        {R"("Box")", nullptr, "invalid type: unit variant, expected tuple variant"},
        {R"({"Dot":0})", nullptr, "invalid type: integer `0`, expected unit at line 1 column 8"},
        {R"({"Line":1,"Box":[1,2]})", nullptr, "expected value at line 1 column 9"},
        {R"({"Line":1)", nullptr, "EOF while parsing an object at line 1 column 9"},
        {R"({})", nullptr, "expected value at line 1 column 2"},
        {R"({5:1})", nullptr,
         "invalid type: integer `5`, expected variant identifier at line 1 column 2"},
        {R"({"Line" 1})", nullptr, "expected `:` at line 1 column 9"},
        {R"(5)", nullptr, "expected value at line 1 column 1"},
        {R"([])", nullptr, "expected value at line 1 column 1"},
        {R"({"Box":[1]})", nullptr,
         "invalid length 1, expected tuple variant Shape::Box with 2 elements at line 1 column 10"},
        {R"({"Box":{}})", nullptr,
         "invalid type: map, expected tuple variant Shape::Box at line 1 column 7"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Error error;
        auto v = read_document(c.text, error, read_shape);
        // A null value marks a case that must fail, and only then is the message compared.
        if (c.value) {
            ASSERT_TRUE(v) << error.text();
            EXPECT_EQ(*v, c.value);
        } else {
            ASSERT_FALSE(v);
            EXPECT_EQ(error.text(), c.message);
        }
    }
}

TEST(JsonReader, MessagesOfShapeFailures) {
    constexpr std::string_view one[] = {"A"};
    constexpr std::string_view two[] = {"A", "B"};
    EXPECT_EQ(unknown_variant("x", one), "unknown variant `x`, expected `A`");
    EXPECT_EQ(unknown_variant("x", two), "unknown variant `x`, expected `A` or `B`");
    EXPECT_EQ(unknown_variant("x", {}), "unknown variant `x`, there are no variants");
    EXPECT_EQ((Error{"m", std::nullopt}.text()), "m");
    // Column 0 is a real position and is printed; only a missing Position leaves the suffix out.
    EXPECT_EQ((Error{"m", Position{2, 0}}.text()), "m at line 2 column 0");
}

// Calls must be nested as the JSON is, with a key before each member value. The commas are not
// requested anywhere: a finished value or container makes the next item in line write one, and an
// opening bracket or brace clears that state.
TEST(JsonWriter, WritesCompactJson) {
    std::string out;
    Writer w(out);
    w.begin_object();
    w.key("a");
    w.begin_array();
    w.number(0.0);
    w.number(-0.0);
    w.number(1e16);
    w.number(1.5e-7);
    w.number(100000.0);
    // JSON has no form for infinity or NaN, so these two calls and null() below account for the
    // three nulls in a row in the expected text.
    w.number(std::numeric_limits<double>::infinity());
    w.number(std::nan(""));
    w.null();
    w.boolean(true);
    w.unsigned_integer(18446744073709551615u);
    // Empty containers check both sides of the separator: a comma before the brace because a
    // number precedes it, none inside, and one again before the next bracket.
    w.begin_object();
    w.end_object();
    w.begin_array();
    w.end_array();
    w.end_array();
    // Member names are escaped like string values, so this name is written with a backslash before
    // the quote and before the backslash.
    w.key("b\"\\");
    w.string("tab\there\nnl\x01\x1f\b\f\r \xc3\xa9/");
    w.end_object();
    // The accented letter sits in an ordinary literal between the raw ones, since a raw literal
    // would keep \xc3 as four characters. It must come out as the same two bytes, and the slash
    // unescaped.
    EXPECT_EQ(out,
              R"({"a":[0.0,-0.0,1e+16,1.5e-7,100000.0,null,null,null,true,18446744073709551615,{},[]],)"
              R"("b\"\\":"tab\there\nnl\u0001\u001f\b\f\r )" "\xc3\xa9" R"(/"})");
}

TEST(JsonWriter, StringsReadBackUnchanged) {
    // The length 3 is needed for the text with a NUL inside; built from the literal alone, the
    // string would end after "a".
    const std::string texts[] = {"", "x", std::string("a\0b", 3), "\"\\/\b\f\n\r\t\x7f",
                                 "\xe2\x82\xac\xf0\x9f\x98\x80"};
    for (const auto& t : texts) {
        std::string out;
        // Adds the surrounding quotes itself, so the output is already a whole document that
        // read_string can take.
        append_string(out, t);
        Error error;
        auto back = read_document(out, error, [](Reader& r) { return r.read_string(); });
        ASSERT_TRUE(back) << error.text();
        EXPECT_EQ(*back, t);
    }
}

}  // namespace
}  // namespace korvel::json
