#include "unicode.h"

#include <cstdint>
#include <cstring>  // memcpy
#include <vector>

namespace korvel::unicode {

Utf8Sequence utf8_sequence(std::string_view text, std::size_t pos) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char b0 = byte(pos);
    if (b0 < 0x80) return {b0, 1, true};
    // The lead byte fixes the length and the range of the second byte, which
    // rules out overlong forms, surrogates and values above U+10FFFF.
    std::size_t length = 0;
    char32_t c = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        length = 2, c = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        length = 3, c = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        length = 4, c = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return {kReplacement, 1, false};
    }
    for (std::size_t i = 1; i < length; ++i) {
        if (pos + i >= text.size()) return {kReplacement, i, false};
        const unsigned char b = byte(pos + i);
        if (b < (i == 1 ? lo : 0x80) || b > (i == 1 ? hi : 0xBF)) return {kReplacement, i, false};
        c = (c << 6) | (b & 0x3F);
    }
    return {c, length, true};
}

char32_t decode_utf8(std::string_view text, std::size_t& pos) {
    const Utf8Sequence s = utf8_sequence(text, pos);
    pos += s.valid ? s.length : 1;
    return s.code_point;
}

std::size_t utf8_valid_prefix(std::string_view bytes) {
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        // ASCII runs, eight bytes at a time.
        while (i + 8 <= n) {
            std::uint64_t w;
            std::memcpy(&w, bytes.data() + i, 8);
            if (w & 0x8080808080808080ULL) break;
            i += 8;
        }
        if (i >= n) break;
        const Utf8Sequence s = utf8_sequence(bytes, i);
        if (!s.valid) return i;
        i += s.length;
    }
    return n;
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const Utf8Sequence s = utf8_sequence(bytes, i);
        if (s.valid) {
            out.append(bytes.substr(i, s.length));
        } else {
            append_utf8(out, kReplacement);
        }
        i += s.length;
    }
    return out;
}

namespace {

// No ASCII character after the space is White_Space: most cells of a table
// start and end with one, and are answered without a look-up.
bool plainly_not_white_space(char byte) {
    const auto b = static_cast<unsigned char>(byte);
    return b > ' ' && b < 0x80;
}

// Length of the White_Space character `text` starts with, or 0.
std::size_t leading_white_space(std::string_view text) {
    if (text.empty() || plainly_not_white_space(text.front())) return 0;
    const Utf8Sequence s = utf8_sequence(text, 0);
    return s.valid && is_white_space(s.code_point) ? s.length : 0;
}

// Length of the White_Space character `text` ends with, or 0. Every
// White_Space character takes at most three bytes.
std::size_t trailing_white_space(std::string_view text) {
    if (text.empty() || plainly_not_white_space(text.back())) return 0;
    for (std::size_t length = 1; length <= 3 && length <= text.size(); ++length) {
        const Utf8Sequence s = utf8_sequence(text, text.size() - length);
        if (s.valid && s.length == length) return is_white_space(s.code_point) ? length : 0;
    }
    return 0;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
    while (std::size_t k = leading_white_space(text)) text.remove_prefix(k);
    while (std::size_t k = trailing_white_space(text)) text.remove_suffix(k);
    return text;
}

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

namespace {

// The characters of a text: each valid one with its code point, each invalid
// byte run as it stands.
struct Piece {
    std::size_t at;
    std::size_t length;
    char32_t code_point;
    bool valid;
};

// Whether, skipping Case_Ignorable characters, the first character met from
// `i` in direction `step` is Cased; an invalid byte run is neither.
bool cased_beyond(const std::vector<Piece>& pieces, std::size_t i, int step) {
    for (std::size_t k = i; k < pieces.size(); k += static_cast<std::size_t>(step)) {
        const Piece& p = pieces[k];
        if (p.valid && is_case_ignorable(p.code_point)) continue;
        return p.valid && is_cased(p.code_point);
    }
    return false;
}

}  // namespace

std::string to_lower(std::string_view text) {
    std::vector<Piece> pieces;
    for (std::size_t i = 0; i < text.size();) {
        const Utf8Sequence s = utf8_sequence(text, i);
        pieces.push_back({i, s.length, s.code_point, s.valid});
        i += s.length;
    }
    std::string out;
    out.reserve(text.size());
    for (std::size_t k = 0; k < pieces.size(); ++k) {
        const Piece& p = pieces[k];
        if (!p.valid) {
            out.append(text.substr(p.at, p.length));
        } else if (p.code_point == 0x3A3) {
            // Final sigma: a cased letter before it and none after it, with
            // case-ignorable characters between passed over. (Unsigned
            // wrap-around ends the backward walk below index 0.)
            const bool final = k > 0 && cased_beyond(pieces, k - 1, -1) && !cased_beyond(pieces, k + 1, 1);
            append_utf8(out, final ? 0x3C2 : 0x3C3);
        } else {
            append_lowercase(out, p.code_point);
        }
    }
    return out;
}

}  // namespace korvel::unicode
