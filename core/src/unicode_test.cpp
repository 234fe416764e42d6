#include "unicode.h"

#include <gtest/gtest.h>

#include <string>

namespace korvel::unicode {
namespace {

TEST(Utf8, ValidPrefix) {
    struct Case {
        std::string bytes;
        std::size_t valid;
    };
    const Case cases[] = {
        {"", 0}, {"plain ascii longer than eight", 29}, {"\xC3\xA9", 2}, {"a\x80", 1},
        {"\xC0\xAF", 0}, {"\xE0\x9F\xBF", 0}, {"\xED\xA0\x80", 0}, {"\xF4\x90\x80\x80", 0},
        {"\xF0\x9F\x98\x80!", 5}, {"abcdefgh\xE2\x82", 8}, {"\xF5", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(utf8_valid_prefix(c.bytes), c.valid) << c.bytes;
}

TEST(Utf8Lossy, ReplacesInvalidSequences) {
    EXPECT_EQ(utf8_lossy("abc"), "abc");
    EXPECT_EQ(utf8_lossy("\xC3\xA9"), "\xC3\xA9");
    EXPECT_EQ(utf8_lossy("a\x80z"), "a\xEF\xBF\xBDz");
    EXPECT_EQ(utf8_lossy("\xE2\x82"), "\xEF\xBF\xBD");
    EXPECT_EQ(utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

// Every scalar value encodes and decodes back through the one sequence
// reader; surrogates written as if they were scalar values are refused.
TEST(Utf8, EveryScalarValueRoundTrips) {
    std::string bytes;
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
        bytes.clear();
        if (c >= 0xD800 && c <= 0xDFFF) {
            bytes = {static_cast<char>(0xED), static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
                     static_cast<char>(0x80 | (c & 0x3F))};
            const Utf8Sequence s = utf8_sequence(bytes, 0);
            ASSERT_FALSE(s.valid) << static_cast<unsigned>(c);
            ASSERT_EQ(s.length, 1u) << static_cast<unsigned>(c);
            continue;
        }
        append_utf8(bytes, c);
        const Utf8Sequence s = utf8_sequence(bytes, 0);
        ASSERT_TRUE(s.valid) << static_cast<unsigned>(c);
        ASSERT_EQ(s.code_point, c);
        ASSERT_EQ(s.length, bytes.size()) << static_cast<unsigned>(c);
    }
}

// The decoder replaces one byte at a time, the lossy copy one maximal
// ill-formed part at a time.
TEST(Utf8, DecodeReplacesOneByteAtATime) {
    struct Case {
        std::string bytes;
        std::u32string decoded;
    };
    const Case cases[] = {
        {"a\xC3\xA9", U"a\u00E9"},
        {"\xE2\x82", U"\uFFFD\uFFFD"},
        {"\xF0\x9F\x98\x80", U"\U0001F600"},
        {"\xF0\x9F\x98", U"\uFFFD\uFFFD\uFFFD"},
        {"\xC0\xAF", U"\uFFFD\uFFFD"},
        {"\xF4\x90\x80\x80", U"\uFFFD\uFFFD\uFFFD\uFFFD"},
    };
    for (const Case& c : cases) {
        std::u32string decoded;
        for (std::size_t pos = 0; pos < c.bytes.size();) decoded += decode_utf8(c.bytes, pos);
        EXPECT_EQ(decoded, c.decoded) << c.bytes;
    }
}

TEST(WhiteSpace, TrimsWhiteSpaceCharactersOnly) {
    struct Case {
        std::string text;
        std::string trimmed;
    };
    const Case cases[] = {
        {"", ""},
        {" \t\n\v\f\r x y \r\n", "x y"},
        // U+0085, U+00A0, U+1680, U+2000, U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
        {"\xC2\x85\xC2\xA0\xE1\x9A\x80\xE2\x80\x80x\xE2\x80\x8A\xE2\x80\xA8\xE2\x80\xA9", "x"},
        {"\xE2\x80\xAF\xE2\x81\x9Fx\xE3\x80\x80", "x"},
        // Not White_Space: zero width space, a lone continuation byte, a cut sequence.
        {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},
        {"\xA0x\x85", "\xA0x\x85"},
        {" x\xE3\x80", "x\xE3\x80"},
        {"\xC2 x \xC2", "\xC2 x \xC2"},
        {"\xC3\xA9\x80", "\xC3\xA9\x80"},
    };
    for (const Case& c : cases) EXPECT_EQ(trim_white_space(c.text), c.trimmed) << c.text;
}

TEST(Lowercase, MapsTheWholeText) {
    struct Case {
        const char* text;
        const char* lower;
    };
    const Case cases[] = {
        {"", ""},
        {"GAUSSIAN", "gaussian"},
        {"StudentT", "studentt"},
        {"truncated_normal 1", "truncated_normal 1"},
        {"\u0130", "i\u0307"},          // capital I with dot above: two code points
        {"\u01C4\u01C5", "\u01C6\u01C6"},  // DZ with caron, title case too
        {"\u212A\u2126", "k\u03C9"},       // Kelvin and Ohm signs
        {"\u1E9E", "\u00DF"},               // capital sharp s
        {"\U00010400", "\U00010428"},       // beyond the first plane
        {"\u00E9\u00C9", "\u00E9\u00E9"},
        // Capital sigma: final form only after a cased letter and before none,
        // case-ignorable characters (the apostrophe) passed over.
        {"\u03A3", "\u03C3"},
        {"\u0391\u03A3", "\u03B1\u03C2"},
        {"\u03A3\u0391\u03A3", "\u03C3\u03B1\u03C2"},
        {"\u0391\u03A3\u0391", "\u03B1\u03C3\u03B1"},
        {"\u0391\u03A3' x", "\u03B1\u03C2' x"},
        {"\u0391'\u03A3", "\u03B1'\u03C2"},
        {"\u0391\u03A3'\u0391", "\u03B1\u03C3'\u03B1"},
        {"1\u03A3", "1\u03C3"},
        // Invalid bytes stay as they are.
        {"\xFF" "A\xC3", "\xFF" "a\xC3"},
    };
    for (const Case& c : cases) EXPECT_EQ(to_lower(c.text), c.lower) << c.text;
}

TEST(Lowercase, CharacterProperties) {
    EXPECT_TRUE(is_cased(U'A'));
    EXPECT_TRUE(is_cased(U'a'));
    EXPECT_FALSE(is_cased(U'1'));
    EXPECT_TRUE(is_case_ignorable(U'\''));
    EXPECT_TRUE(is_case_ignorable(0x301));
    EXPECT_FALSE(is_case_ignorable(U'a'));
}

}  // namespace
}  // namespace korvel::unicode
