// The one quoter of text in representations (`repr`) of the library's
// objects: a double-quoted literal that shows every character unambiguously.
#pragma once

#include <string>
#include <string_view>

namespace korvel {

/// Appends `text` (UTF-8) to `out` as a double-quoted literal: `"` and `\`
/// get a backslash; tab, carriage return, line feed and NUL are written
/// `\t`, `\r`, `\n`, `\0`; any other non-printable or combining character
/// as `\u{` its code point in lower-case hexadecimal `}`; everything else
/// (including `'`) as it is. Bytes that are not valid UTF-8 show as U+FFFD.
///
/// Example: debug_quote("a\"b\u0301") is "\"a\\\"b\\u{301}\"".
void append_debug_quoted(std::string& out, std::string_view text);
std::string debug_quote(std::string_view text);

}  // namespace korvel
