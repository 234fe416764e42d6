// Character properties from the Unicode Character Database (tables generated
// by scripts/gen_unicode_tables.py into unicode_tables.cpp) and UTF-8
// decoding, validation and encoding.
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
/// The Cased property.
bool is_cased(char32_t c);
/// The Case_Ignorable property.
bool is_case_ignorable(char32_t c);
/// The Grapheme_Extend property: combining characters.
bool is_grapheme_extend(char32_t c);
/// False for control, format, surrogate, private-use, unassigned and
/// separator characters other than the ASCII space.
bool is_printable(char32_t c);

/// Code point used for bytes that are not valid UTF-8.
inline constexpr char32_t kReplacement = 0xFFFD;

/// The UTF-8 sequence starting at `text[pos]` (`pos` below `text.size()`).
/// When it is the shortest form of a scalar value, `valid` is set and
/// `length` is its length in bytes. Otherwise `length` counts the bytes of its
/// longest prefix that could still begin such a form (at least 1): the bytes
/// a lossy decoder replaces by one U+FFFD.
struct Utf8Sequence {
    char32_t code_point;  ///< U+FFFD when not valid
    std::size_t length;
    bool valid;
};
Utf8Sequence utf8_sequence(std::string_view text, std::size_t pos);

/// Decodes the code point starting at `text[pos]` and advances `pos` past
/// it. A byte that does not start a valid, shortest-form UTF-8 sequence of a
/// scalar value decodes as U+FFFD and advances by one byte. `pos` must be
/// below `text.size()`.
char32_t decode_utf8(std::string_view text, std::size_t& pos);

/// Length of the longest prefix of `bytes` that is valid UTF-8.
std::size_t utf8_valid_prefix(std::string_view bytes);
inline bool is_valid_utf8(std::string_view bytes) { return utf8_valid_prefix(bytes) == bytes.size(); }

/// `bytes` with each maximal ill-formed part replaced by U+FFFD, as a lossy
/// decoder does (Python's "replace", for one).
std::string utf8_lossy(std::string_view bytes);

/// `text` without leading and trailing characters of the White_Space
/// property. Bytes that are not valid UTF-8 are never trimmed.
std::string_view trim_white_space(std::string_view text);

/// Appends the UTF-8 encoding of `c` (a scalar value) to `out`.
void append_utf8(std::string& out, char32_t c);

/// Appends the full lower-case mapping of `c` without context (U+0130 gives
/// two code points, U+03A3 always gives U+03C3).
void append_lowercase(std::string& out, char32_t c);

/// The Unicode lower-case mapping of the whole text: full mappings, and a
/// capital sigma that ends a word becomes the final form U+03C2. Bytes that
/// are not valid UTF-8 are copied unchanged.
std::string to_lower(std::string_view text);

}  // namespace korvel::unicode
