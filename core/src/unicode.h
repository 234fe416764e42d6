// Character properties from the Unicode Character Database (tables generated
// by scripts/gen_unicode_tables.py into unicode_tables.cpp) and UTF-8
// decoding.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace korvel::unicode {

/// The White_Space property (tab, line feed, ..., U+3000).
bool is_white_space(char32_t c);
/// The Alphabetic property.
bool is_alphabetic(char32_t c);
/// General category Nd, Nl or No.
bool is_numeric(char32_t c);
/// The Grapheme_Extend property: combining characters.
bool is_grapheme_extend(char32_t c);
/// False for control, format, surrogate, private-use, unassigned and
/// separator characters other than the ASCII space.
bool is_printable(char32_t c);

/// Code point used for bytes that are not valid UTF-8.
inline constexpr char32_t kReplacement = 0xFFFD;

/// Decodes the code point starting at `text[pos]` and advances `pos` past
/// it. A byte that does not start a valid, shortest-form UTF-8 sequence of a
/// scalar value decodes as U+FFFD and advances by one byte. `pos` must be
/// below `text.size()`.
char32_t decode_utf8(std::string_view text, std::size_t& pos);

/// Appends the UTF-8 encoding of `c` (a scalar value) to `out`.
void append_utf8(std::string& out, char32_t c);

}  // namespace korvel::unicode
