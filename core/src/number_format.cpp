#include "number_format.h"

#include <charconv>  // to_chars, from_chars
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace korvel {
namespace {

/// Shortest round-trip digits of a finite, non-zero |x|: the digit string
/// without point and the decimal exponent of its first digit.
struct Digits {
    char buf[32];
    int len;       ///< number of significant digits in buf
    int exponent;  ///< x = 0.d1d2d3... * 10^(exponent+1), i.e. d1 sits at 10^exponent
};

Digits shortest_digits(double ax) {
    char tmp[64];
    auto res = std::to_chars(tmp, tmp + sizeof tmp, ax, std::chars_format::scientific);
    // Form: d[.ddd]e[+-]XX
    Digits d{};
    d.len = 0;
    const char* p = tmp;
    while (p < res.ptr && *p != 'e') {
        if (*p != '.') d.buf[d.len++] = *p;
        ++p;
    }
    const char* e = p + 1;
    if (e < res.ptr && *e == '+') ++e;
    std::from_chars(e, res.ptr, d.exponent);
    // to_chars never emits trailing zeros in the shortest form except for a
    // single "0", which cannot happen for non-zero input.
    return d;
}

/// Lays digits out as a plain decimal; `min_frac` fractional digits at least.
void layout_plain(std::string& out, const Digits& d, int min_frac) {
    int point = d.exponent + 1;  // digits before the point
    if (point <= 0) {
        out += "0.";
        out.append(static_cast<size_t>(-point), '0');
        out.append(d.buf, static_cast<size_t>(d.len));
        return;
    }
    if (d.len <= point) {
        out.append(d.buf, static_cast<size_t>(d.len));
        out.append(static_cast<size_t>(point - d.len), '0');
        if (min_frac > 0) {
            out += '.';
            out.append(static_cast<size_t>(min_frac), '0');
        }
        return;
    }
    out.append(d.buf, static_cast<size_t>(point));
    out += '.';
    out.append(d.buf + point, static_cast<size_t>(d.len - point));
}

void layout_exponent(std::string& out, const Digits& d, bool plus_sign) {
    out += d.buf[0];
    if (d.len > 1) {
        out += '.';
        out.append(d.buf + 1, static_cast<size_t>(d.len - 1));
    }
    out += 'e';
    if (d.exponent < 0) {
        out += '-';
    } else if (plus_sign) {
        out += '+';
    }
    char tmp[8];
    auto r = std::to_chars(tmp, tmp + sizeof tmp, std::abs(d.exponent));
    out.append(tmp, r.ptr);
}

void append_threshold_form(std::string& out, double x, double small, bool plus_sign) {
    if (std::isnan(x)) { out += "NaN"; return; }
    if (std::signbit(x)) out += '-';
    double ax = std::fabs(x);
    if (std::isinf(ax)) { out += "inf"; return; }
    if (ax == 0.0) { out += "0.0"; return; }
    Digits d = shortest_digits(ax);
    if (ax >= small && ax < 1e16) {
        layout_plain(out, d, 1);
    } else {
        layout_exponent(out, d, plus_sign);
    }
}

bool ieq(std::string_view a, const char* b) {
    size_t n = std::strlen(b);
    if (a.size() != n) return false;
    for (size_t i = 0; i < n; ++i) {
        char c = a[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != b[i]) return false;
    }
    return true;
}

}  // namespace

void append_display_number(std::string& out, double x) {
    if (std::isnan(x)) { out += "NaN"; return; }
    if (std::signbit(x)) out += '-';
    double ax = std::fabs(x);
    if (std::isinf(ax)) { out += "inf"; return; }
    if (ax == 0.0) { out += '0'; return; }
    layout_plain(out, shortest_digits(ax), 0);
}

std::string display_number(double x) {
    std::string s;
    append_display_number(s, x);
    return s;
}

void append_second_form(std::string& out, double x) { append_threshold_form(out, x, 1e-4, false); }

std::string second_form(double x) {
    std::string s;
    append_second_form(s, x);
    return s;
}

void append_json_number(std::string& out, double x) {
    if (!std::isfinite(x)) { out += "null"; return; }
    append_threshold_form(out, x, 1e-5, true);
}

std::string json_number(double x) {
    std::string s;
    append_json_number(s, x);
    return s;
}

void append_fixed_form(std::string& out, double x) {
    if (std::isnan(x)) { out += "NaN"; return; }
    if (std::isinf(x)) { out += x < 0 ? "-inf" : "inf"; return; }
    // The largest finite value has 309 integral digits; ten more follow the point.
    char buf[400];
    if (x == std::floor(x) && std::fabs(x) < 1e15) {
        const auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed, 1);
        out.append(buf, static_cast<std::size_t>(r.ptr - buf));
        return;
    }
    // Rounded from the exact binary value, ties to even.
    const auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed, 10);
    const char* end = r.ptr;
    while (end[-1] == '0') --end;
    out.append(buf, static_cast<std::size_t>(end - buf));
    if (out.back() == '.') out += '0';
}

std::string fixed_form(double x) {
    std::string s;
    append_fixed_form(s, x);
    return s;
}

std::optional<double> parse_decimal(std::string_view text, DecimalSyntax syntax) {
    size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        if (text[i] == '+' && !syntax.allow_plus) return std::nullopt;
        negative = text[i] == '-';
        ++i;
    }
    std::string_view body = text.substr(i);
    if (body.empty()) return std::nullopt;
    if (syntax.allow_inf_nan) {
        if (ieq(body, "inf") || ieq(body, "infinity")) {
            return negative ? -HUGE_VAL : HUGE_VAL;
        }
        if (ieq(body, "nan")) {
            double n = std::nan("");
            return negative ? -n : n;
        }
    }
    // The common case first: from_chars (Eisel-Lemire with an exact fallback)
    // reads the whole body, which then starts with a digit or a point and so
    // is exactly a body of the grammar below; its value is the one the slow
    // path would return. Anything else, out of range included, goes there.
    if (const char c = body[0]; (c >= '0' && c <= '9') || c == '.') {
        double value = 0.0;
        const auto res = std::from_chars(body.data(), body.data() + body.size(), value,
                                         std::chars_format::general);
        if (res.ec == std::errc{} && res.ptr == body.data() + body.size()) return negative ? -value : value;
    }
    // Grammar check: digits [. digits] [(e|E) [sign] digits], >= 1 mantissa digit.
    size_t j = 0;
    int mantissa_digits = 0;
    int first_nonzero = -1;        // position (among mantissa digits) of the first non-zero
    int int_digits = 0;            // digits before the point
    bool seen_point = false;
    for (; j < body.size(); ++j) {
        char c = body[j];
        if (c >= '0' && c <= '9') {
            if (c != '0' && first_nonzero < 0) first_nonzero = mantissa_digits;
            ++mantissa_digits;
            if (!seen_point) ++int_digits;
        } else if (c == '.' && !seen_point) {
            seen_point = true;
        } else {
            break;
        }
    }
    if (mantissa_digits == 0) return std::nullopt;
    long long exp10 = 0;
    if (j < body.size()) {
        if (body[j] != 'e' && body[j] != 'E') return std::nullopt;
        ++j;
        bool eneg = false;
        if (j < body.size() && (body[j] == '+' || body[j] == '-')) {
            eneg = body[j] == '-';
            ++j;
        }
        size_t start = j;
        for (; j < body.size() && body[j] >= '0' && body[j] <= '9'; ++j) {
            if (exp10 < 1000000000LL) exp10 = exp10 * 10 + (body[j] - '0');
        }
        if (j == start || j != body.size()) return std::nullopt;
        if (eneg) exp10 = -exp10;
    }
    double value = 0.0;
    auto res = std::from_chars(body.data(), body.data() + body.size(), value,
                               std::chars_format::general);
    if (res.ptr != body.data() + body.size()) {
        // from_chars stops early on forms like "1." followed by an exponent it
        // does not take; strtod is the fallback on a NUL-terminated copy.
        std::string copy(body);
        char* end = nullptr;
        value = std::strtod(copy.c_str(), &end);
        if (end != copy.c_str() + copy.size()) return std::nullopt;
        res.ec = std::errc{};
        if (std::isinf(value)) res.ec = std::errc::result_out_of_range;
    }
    if (res.ec == std::errc::result_out_of_range) {
        // Decide between overflow and underflow by the decimal magnitude:
        // the first significant digit sits at 10^(int_digits - 1 - first_nonzero + exp10).
        if (first_nonzero < 0) {
            value = 0.0;
        } else {
            long long magnitude = static_cast<long long>(int_digits) - 1 - first_nonzero + exp10;
            value = magnitude < 0 ? 0.0 : HUGE_VAL;
        }
    } else if (res.ec != std::errc{}) {
        return std::nullopt;
    }
    return negative ? -value : value;
}

}  // namespace korvel
