/*
 * Writes text as a quoted literal in a single pass, choosing for each decoded code point a short
 * escape, the character itself or a hexadecimal escape. The string-returning form just runs the
 * appending form on an empty string.
 */
#include "debug_quote.h"

#include "unicode.h"

namespace korvel {

void append_debug_quoted(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    std::size_t pos = 0;
    while (pos < text.size()) {
        // Decoding also advances pos, which is what ends the loop.
        const char32_t c = unicode::decode_utf8(text, pos);
        switch (c) {
        case U'"': out += "\\\""; continue;
        case U'\\': out += "\\\\"; continue;
        case U'\t': out += "\\t"; continue;
        case U'\r': out += "\\r"; continue;
        case U'\n': out += "\\n"; continue;
        case U'\0': out += "\\0"; continue;
        default: break;
        }
        if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else if (!unicode::is_printable(c) || unicode::is_grapheme_extend(c)) {
            out += "\\u{";
            // Starts at the sixth hex digit and skips leading zeros: U+0301 drops to shift 8 and
            // prints 301.
            int shift = 20;
            while (shift > 0 && ((c >> shift) & 0xF) == 0) shift -= 4;
            for (; shift >= 0; shift -= 4) out += kHex[(c >> shift) & 0xF];
            out += '}';
        } else {
            unicode::append_utf8(out, c);
        }
    }
    out += '"';
}

std::string debug_quote(std::string_view text) {
    std::string out;
    append_debug_quoted(out, text);
    return out;
}

}  // namespace korvel
