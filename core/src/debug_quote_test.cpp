/*
 * Checks the quoter against a table of inputs and exact outputs, then the character properties
 * from the Unicode helpers directly. The table goes from plain text through short escapes and
 * invisible characters to malformed UTF-8, where one bad sequence can give several replacement
 * characters.
 */
#include "debug_quote.h"

#include <gtest/gtest.h>

#include "unicode.h"

namespace korvel {
namespace {

TEST(DebugQuote, EscapesWhatCannotBeSeen) {
    struct Case {
        // A std::string rather than a pointer, so that a case can hold an embedded NUL; that case
        // passes its length, 7, explicitly.
        std::string text;
        const char* quoted;
    };
    const Case cases[] = {
        {"x > 0", R"("x > 0")"},
        {"", R"("")"},
        {"say \"hi\"", R"("say \"hi\"")"},
        {"back\\slash", R"("back\\slash")"},
        {"it's", R"("it's")"},
        {"a\tb\rc\nd", R"("a\tb\rc\nd")"},
        {std::string("nul\0end", 7), R"("nul\0end")"},
        {"\x01\x1f\x7f", R"("\u{1}\u{1f}\u{7f}")"},
        {"é ü π 速度 😀", "\"é ü π 速度 😀\""},
        {"e\u0301", R"("e\u{301}")"},           // combining acute accent
        {"\u0301e", R"("\u{301}e")"},
        {"a\u00a0b", R"("a\u{a0}b")"},          // no-break space
        {"a\u200bb", R"("a\u{200b}b")"},        // zero width space (format)
        {"\u2028", R"("\u{2028}")"},            // line separator
        {"\u3000", R"("\u{3000}")"},            // ideographic space
        {"\ue000", R"("\u{e000}")"},            // private use
        {"\U000e0001", R"("\u{e0001}")"},       // language tag (format)
        {"\U0010ffff", R"("\u{10ffff}")"},      // unassigned
        {"\xff", "\"\uFFFD\""},                 // not UTF-8
        {"\xe2\x82", "\"\uFFFD\uFFFD\""},       // truncated sequence
        {"\xc0\xaf", "\"\uFFFD\uFFFD\""},       // overlong form
        {"\xed\xa0\x80", "\"\uFFFD\uFFFD\uFFFD\""},  // surrogate
    };
    for (const Case& c : cases) {
        // Names the failing row by its expected output.
        SCOPED_TRACE(c.quoted);
        EXPECT_EQ(debug_quote(c.text), c.quoted);
    }
}

TEST(Unicode, Properties) {
    EXPECT_TRUE(unicode::is_white_space(U'\u3000'));
    EXPECT_TRUE(unicode::is_white_space(U'\u0085'));
    // Zero width space is a format character, not white space, despite its name.
    EXPECT_FALSE(unicode::is_white_space(U'\u200b'));
    EXPECT_TRUE(unicode::is_alphabetic(U'é'));
    EXPECT_TRUE(unicode::is_alphabetic(U'速'));
    // Superscript two counts as numeric but not alphabetic, so the two classes are checked from
    // both sides.
    EXPECT_FALSE(unicode::is_alphabetic(U'²'));
    EXPECT_TRUE(unicode::is_numeric(U'²'));
    EXPECT_TRUE(unicode::is_numeric(U'٣'));
    EXPECT_TRUE(unicode::is_numeric(U'Ⅻ'));
    EXPECT_FALSE(unicode::is_numeric(U'x'));
    // The plain space is the printable one; the table above expects the no-break and ideographic
    // spaces to be escaped.
    EXPECT_TRUE(unicode::is_printable(U' '));
    EXPECT_FALSE(unicode::is_printable(U'\u00ad'));  // soft hyphen (format)
}

}  // namespace
}  // namespace korvel
