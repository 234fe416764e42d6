/*
 * Reads JSON straight from a text buffer and writes it back out piece by piece. The Reader moves
 * one cursor, index_, over text_: callers ask for the type they expect, and the matching method
 * skips whitespace, checks the next byte and consumes the token or throws an Error. Containers are
 * walked by opening, looping over next_element, or over next_key followed by colon and a value,
 * then closing; depth_ and first_ track the nesting and whether a comma is due. Failures raised
 * without a position get one from the cursor later, through place. The Writer appends to out_ and
 * uses need_comma_ to separate values.
 */
#include "json.h"

#include <algorithm>  // min
#include <charconv>   // to_chars
#include <cmath>      // isinf, isfinite
#include <limits>

#include "debug_quote.h"
#include "number_format.h"
#include "unicode.h"

namespace korvel::json {
namespace {

// Split into kU64Max / 10 = 1844674407370955161 and kU64Max % 10 = 5 in parse_number, so that
// overflow is seen before the multiplication happens.
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// Takes an int so that the -1 peek() gives at the end of the text can be passed directly and
// counts as no digit.
bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Gives -1 for a byte that is no hex digit; the caller must test for it before shifting the result
// in.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string describe(const Number& n) {
    std::string out;
    // The longest 64-bit integers, signed or unsigned, take 20 characters, so to_chars cannot run
    // out of room and its error code needs no check. It writes no terminator, hence the use of
    // r.ptr.
    char buf[32];
    switch (n.kind) {
    case Number::Kind::Unsigned: {
        auto r = std::to_chars(buf, buf + sizeof buf, n.u);
        out = "integer `" + std::string(buf, r.ptr) + "`";
        break;
    }
    case Number::Kind::Signed: {
        auto r = std::to_chars(buf, buf + sizeof buf, n.i);
        out = "integer `" + std::string(buf, r.ptr) + "`";
        break;
    }
    case Number::Kind::Float:
        // Infinity and NaN have no JSON spelling, so they take the display form instead.
        out = "floating point `" + (std::isfinite(n.f) ? json_number(n.f) : display_number(n.f)) + "`";
        break;
    }
    return out;
}

std::string invalid_type(std::string_view found, std::string_view expected) {
    return "invalid type: " + std::string(found) + ", expected " + std::string(expected);
}

std::string invalid_value(std::string_view found, std::string_view expected) {
    return "invalid value: " + std::string(found) + ", expected " + std::string(expected);
}

// ---------------------------------------------------------------------------
// Messages.

std::string Error::text() const {
    if (!position) return message;
    return message + " at line " + std::to_string(position->line) + " column " +
           std::to_string(position->column);
}

std::string missing_field(std::string_view field) {
    return "missing field `" + std::string(field) + "`";
}

std::string duplicate_field(std::string_view field) {
    return "duplicate field `" + std::string(field) + "`";
}

std::string invalid_length(std::size_t length, std::string_view expected) {
    return "invalid length " + std::to_string(length) + ", expected " + std::string(expected);
}

// With 2 elements the text ends in "with 2 elements", with 1 in "with 1 element".
std::string invalid_length(std::size_t length, std::string_view struct_name, std::size_t elements) {
    return invalid_length(length, std::string(struct_name) + " with " + std::to_string(elements) +
                                      (elements == 1 ? " element" : " elements"));
}

// The wording depends on the number of names: none, one alone, two joined by "or", and from three
// on a list such as "one of `a`, `b`, `c`".
std::string unknown_variant(std::string_view found, std::span<const std::string_view> names) {
    std::string m = "unknown variant `" + std::string(found) + "`, ";
    if (names.empty()) return m + "there are no variants";
    m += "expected ";
    if (names.size() == 1) return m + "`" + std::string(names[0]) + "`";
    if (names.size() == 2) {
        return m + "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
    }
    m += "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) m += ", ";
        m += '`';
        m += names[i];
        m += '`';
    }
    return m;
}

// Integers beyond 2^53 may be rounded here, since a double cannot hold each of them exactly.
double Number::as_double() const {
    switch (kind) {
    case Kind::Unsigned: return static_cast<double>(u);
    case Kind::Signed: return static_cast<double>(i);
    case Kind::Float: break;
    }
    return f;
}

// ---------------------------------------------------------------------------
// Positions and failures.

namespace {

Position position_of(std::string_view text, std::size_t index) {
    std::uint64_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t k = 0; k < index; ++k) {
        if (text[k] == '\n') {
            ++line;
            line_start = k + 1;
        }
    }
    return {line, index - line_start};
}

}  // namespace

void Reader::error_at(std::string message, std::size_t index) const {
    throw Error{std::move(message), position_of(text_, index)};
}

// A failure noticed at the byte not yet consumed points at that byte.
void Reader::error_peek(std::string message) const {
    // The clamp keeps the index within the text when the failure is the end of input, where there
    // is no further byte to count.
    error_at(std::move(message), std::min(text_.size(), index_ + 1));
}

// Leaves the position empty because no cursor is used here; place() fills it in later.
void Reader::fail(std::string message) { throw Error{std::move(message), std::nullopt}; }

void Reader::fail_unit_variant(std::string_view expected) {
    fail(invalid_type("unit variant", expected));
}

void Reader::place(Error& error) const {
    // A position already set is kept, so an error passing outward through nested containers still
    // points at the spot where it arose.
    if (!error.position) error.position = position_of(text_, index_);
}

// ---------------------------------------------------------------------------
// Tokens.

int Reader::peek() const {
    // Without the cast, bytes from 0x80 up could turn negative where char is signed, and 0xFF
    // would look like the end marker -1.
    return index_ < text_.size() ? static_cast<unsigned char>(text_[index_]) : -1;
}

// Returns the next byte without consuming it, or -1 at the end. Callers decide on that byte and
// advance index_ themselves.
int Reader::skip_whitespace() {
    for (;;) {
        const int c = peek();
        if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return c;
        ++index_;
    }
}

void Reader::enter() {
    // Tested before the increment, so a refused container leaves depth_ unchanged. The highest
    // slot used in first_ is therefore max_depth.
    if (depth_ >= max_depth) error_peek("recursion limit exceeded");
    ++depth_;
    first_[depth_] = true;
}

void Reader::leave() { --depth_; }

// The caller has already consumed the first letter, so rest is "ull" for null. A wrong byte is
// consumed before the failure is raised, which makes the position include it. What follows the
// word is left to the next read.
void Reader::parse_ident(std::string_view rest) {
    for (char expected : rest) {
        if (index_ >= text_.size()) error_here("EOF while parsing a value");
        if (text_[index_++] != expected) error_here("expected ident");
    }
}

// Reads a number starting at '-' or a digit. With `evaluate` false only the
// syntax is checked (a skipped value is never converted).
Number Reader::parse_number(bool evaluate) {
    // Remembered so that the whole number, sign included, can be handed to parse_decimal as text.
    const std::size_t start = index_;
    if (peek() == '-') ++index_;
    const bool negative = index_ > start;

    if (index_ >= text_.size()) error_here("EOF while parsing a value");
    const char lead = text_[index_++];
    std::uint64_t significand = 0;
    bool long_integer = false;  // more integer digits than 64 bits hold
    bool nonzero = false;       // a non-zero digit in the mantissa
    if (lead == '0') {
        // A leading zero must stand alone: "0" and "0.5" pass, "01" is refused.
        if (is_digit(peek())) error_peek("invalid number");
    } else if (lead >= '1' && lead <= '9') {
        significand = static_cast<std::uint64_t>(lead - '0');
        nonzero = true;
        while (is_digit(peek())) {
            const auto digit = static_cast<std::uint64_t>(peek() - '0');
            // For 18446744073709551615 the last step has significand 1844674407370955161 and digit
            // 5, which still fits; a final 6 sets long_integer. From then on significand is frozen
            // and the remaining digits are merely consumed.
            if (!long_integer &&
                (significand > kU64Max / 10 ||
                 (significand == kU64Max / 10 && digit > kU64Max % 10))) {
                long_integer = true;
            }
            if (!long_integer) significand = significand * 10 + digit;
            ++index_;
        }
    } else {
        error_here("invalid number");
    }

    // An integer too long for 64 bits is converted from its text as a double.
    bool is_float = long_integer;
    if (peek() == '.') {
        ++index_;
        is_float = true;
        // At least one digit must follow the point. error_peek throws, so the second message is
        // reached just when the text ends, as in "1.".
        if (!is_digit(peek())) {
            if (index_ < text_.size()) error_peek("invalid number");
            error_peek("EOF while parsing a value");
        }
        while (is_digit(peek())) {
            // Fraction digits count too: 0.001 with a huge positive exponent is out of range,
            // while 0.000 with the same exponent stays zero.
            if (peek() != '0') nonzero = true;
            ++index_;
        }
    }
    if (peek() == 'e' || peek() == 'E') {
        ++index_;
        is_float = true;
        bool positive_exponent = true;
        if (peek() == '+') {
            ++index_;
        } else if (peek() == '-') {
            ++index_;
            positive_exponent = false;
        }
        if (index_ >= text_.size()) error_here("EOF while parsing a value");
        const char first = text_[index_++];
        if (!is_digit(first)) error_here("invalid number");
        std::int64_t exponent = first - '0';
        constexpr std::int64_t kExpMax = std::numeric_limits<std::int32_t>::max();
        while (is_digit(peek())) {
            const int digit = peek() - '0';
            ++index_;
            // The limit is 2147483647, so after 214748364 a digit of 7 is accepted and 8 is too
            // large. Checking first keeps the sum from growing without bound.
            if (exponent > kExpMax / 10 || (exponent == kExpMax / 10 && digit > kExpMax % 10)) {
                // An exponent beyond 32 bits: infinity is refused, zero kept;
                // a skipped number is only checked for its syntax.
                if (evaluate && nonzero && positive_exponent) error_here("number out of range");
                while (is_digit(peek())) ++index_;
                // Reached for a zero mantissa, for a huge negative exponent, which underflows to
                // zero, and for a skipped number, whose value is not used.
                Number zero;
                zero.kind = Number::Kind::Float;
                zero.f = negative ? -0.0 : 0.0;
                return zero;
            }
            exponent = exponent * 10 + digit;
        }
    }

    Number n;
    if (!evaluate) return n;
    if (!is_float) {
        if (!negative) {
            n.kind = Number::Kind::Unsigned;
            n.u = significand;
            return n;
        }
        // The negation wraps in unsigned arithmetic, which is well defined. 5 becomes 2^64 - 5,
        // read back as -5, and 2^63 becomes the smallest signed value. For 2^63 + 1 the result is
        // 2^63 - 1, which is positive, so magnitudes that do not fit show up as value > 0 and fall
        // to the double below. "-0" gives Signed 0.
        const auto value = static_cast<std::int64_t>(std::uint64_t{0} - significand);
        if (value <= 0) {
            n.kind = Number::Kind::Signed;
            n.i = value;
            return n;
        }
        n.kind = Number::Kind::Float;
        n.f = -static_cast<double>(significand);
        return n;
    }
    const auto parsed = parse_decimal(text_.substr(start, index_ - start),
                                      DecimalSyntax{.allow_plus = false, .allow_inf_nan = false});
    n.kind = Number::Kind::Float;
    n.f = parsed.value_or(0.0);
    // A number such as 1e400 has an exponent well within 32 bits, so its overflow can be seen only
    // after conversion.
    if (std::isinf(n.f)) error_here("number out of range");
    return n;
}

unsigned Reader::decode_hex_escape() {
    if (index_ + 4 > text_.size()) {
        // Moves to the end so that the failure is reported there, not at the start of the
        // incomplete escape.
        index_ = text_.size();
        error_here("EOF while parsing a string");
    }
    unsigned n = 0;
    for (int k = 0; k < 4; ++k) {
        const int v = hex_value(text_[index_++]);
        if (v < 0) error_here("invalid escape");
        n = (n << 4) + static_cast<unsigned>(v);
    }
    return n;
}

// Reads a string after its opening quote. With `decode` false the escapes
// are only checked (a skipped string is never kept).
void Reader::parse_string_body(std::string& out, bool decode) {
    out.clear();
    // Plain bytes are copied in whole stretches, from run up to the next escape or the closing
    // quote, instead of one at a time.
    std::size_t run = index_;  // first byte not yet copied
    for (;;) {
        if (index_ >= text_.size()) error_here("EOF while parsing a string");
        const auto c = static_cast<unsigned char>(text_[index_]);
        if (c == '"') {
            if (decode) out.append(text_.substr(run, index_ - run));
            ++index_;
            // Checked once over the finished string, after the quote is consumed. Skipped strings
            // do not get this check.
            if (decode && !unicode::is_valid_utf8(out)) error_here("invalid unicode code point");
            return;
        }
        // Raw line breaks and tabs are refused as well; they must be written as escapes.
        if (c < 0x20) {
            ++index_;
            error_here("control character (\\u0000-\\u001F) found while parsing a string");
        }
        if (c != '\\') {
            ++index_;
            continue;
        }
        // The stretch before the backslash must be appended ahead of the escaped character, or the
        // output order would be wrong.
        if (decode) out.append(text_.substr(run, index_ - run));
        ++index_;
        if (index_ >= text_.size()) error_here("EOF while parsing a string");
        const char e = text_[index_++];
        switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
            const unsigned n1 = decode_hex_escape();
            // For a skipped string the four hex digits suffice; surrogate pairing is not examined.
            if (!decode) break;
            if (n1 >= 0xDC00 && n1 <= 0xDFFF) error_here("lone leading surrogate in hex escape");
            std::uint32_t cp = n1;
            if (n1 >= 0xD800 && n1 <= 0xDBFF) {
                // A leading surrogate must be followed by the escape of a trailing one.
                for (char expected : {'\\', 'u'}) {
                    if (index_ >= text_.size()) error_here("EOF while parsing a string");
                    if (text_[index_++] != expected) error_here("unexpected end of hex escape");
                }
                const unsigned n2 = decode_hex_escape();
                if (n2 < 0xDC00 || n2 > 0xDFFF) error_here("lone leading surrogate in hex escape");
                cp = (((n1 - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000;
            }
            unicode::append_utf8(out, static_cast<char32_t>(cp));
            break;
        }
        default:
            error_here("invalid escape");
        }
        // The next stretch starts after the whole escape, including both halves of a surrogate
        // pair.
        run = index_;
    }
}

// Consumes the scalar that is really there so the message can name it, for example "boolean
// `true`". If that scalar is itself malformed, its syntax error is thrown instead. Arrays and
// objects are named by their bracket and not read. Every path throws, which callers rely on when
// they end without a return.
void Reader::fail_invalid_type(std::string_view expected) {
    std::string found;
    const int c = peek();
    switch (c) {
    case 'n':
        ++index_;
        parse_ident("ull");
        found = "null";
        break;
    case 't':
        ++index_;
        parse_ident("rue");
        found = "boolean `true`";
        break;
    case 'f':
        ++index_;
        parse_ident("alse");
        found = "boolean `false`";
        break;
    case '"': {
        ++index_;
        std::string s;
        parse_string_body(s, true);
        found = "string " + debug_quote(s);
        break;
    }
    case '[': found = "sequence"; break;
    case '{': found = "map"; break;
    default:
        if (c == '-' || is_digit(c)) {
            found = describe(parse_number(true));
            break;
        }
        error_peek("expected value");
    }
    error_here(invalid_type(found, expected));
}

// ---------------------------------------------------------------------------
// Scalars.

double Reader::read_f64(std::string_view expected) {
    const int c = skip_whitespace();
    if (c < 0) error_peek("EOF while parsing a value");
    if (c == '-' || is_digit(c)) return parse_number(true).as_double();
    fail_invalid_type(expected);
}

// A whole-valued float such as 1.0 is an invalid type, as is an integer beyond 64 bits, because
// parse_number makes it a Float. Negative numbers and those above max are invalid values: 300 with
// max 255 fails this way.
std::uint64_t Reader::read_unsigned(std::uint64_t max, std::string_view expected) {
    const int c = skip_whitespace();
    if (c < 0) error_peek("EOF while parsing a value");
    if (c != '-' && !is_digit(c)) fail_invalid_type(expected);
    const Number n = parse_number(true);
    switch (n.kind) {
    case Number::Kind::Unsigned:
        if (n.u <= max) return n.u;
        break;
    case Number::Kind::Signed:
        if (n.i == 0) return 0;  // "-0"
        break;
    case Number::Kind::Float:
        error_here(invalid_type(describe(n), expected));
    }
    error_here(invalid_value(describe(n), expected));
}

std::string Reader::read_string(std::string_view expected) {
    const int c = skip_whitespace();
    if (c < 0) error_peek("EOF while parsing a value");
    if (c != '"') fail_invalid_type(expected);
    ++index_;
    std::string s;
    parse_string_body(s, true);
    return s;
}

// On false just whitespace has been consumed, so the caller can go on to read the value itself. An
// 'n' commits to null, and any other word starting with it throws.
bool Reader::read_null() {
    if (skip_whitespace() != 'n') return false;
    ++index_;
    parse_ident("ull");
    return true;
}

void Reader::read_unit() {
    const int c = skip_whitespace();
    if (c < 0) error_peek("EOF while parsing a value");
    if (c != 'n') fail_invalid_type("unit");
    ++index_;
    parse_ident("ull");
}

// Arrays and objects call this again for each child, with the nesting held by depth_.
Value Reader::read_value() {
    Value v;
    const int c = skip_whitespace();
    switch (c) {
    case -1: error_peek("EOF while parsing a value");
    case 'n':
        ++index_;
        parse_ident("ull");
        // A null is the Value as constructed, with no field set.
        return v;
    case 't':
    case 'f':
        ++index_;
        parse_ident(c == 't' ? "rue" : "alse");
        v.kind = Value::Kind::Boolean;
        v.boolean = c == 't';
        return v;
    case '"':
        ++index_;
        v.kind = Value::Kind::String;
        parse_string_body(v.string, true);
        return v;
    case '[':
        v.kind = Value::Kind::Array;
        read_seq("any valid JSON value", [&] {
            while (next_element()) v.items.push_back(read_value());
        });
        return v;
    case '{':
        v.kind = Value::Kind::Object;
        // keys and items grow together, so keys[i] names items[i]. Repeated keys are kept in text
        // order. The local key is reused, as next_key overwrites it each round.
        read_map("any valid JSON value", [&] {
            std::string key;
            while (next_key(key)) {
                colon();
                v.keys.push_back(key);
                v.items.push_back(read_value());
            }
        });
        return v;
    default:
        if (c == '-' || is_digit(c)) {
            v.kind = Value::Kind::Number;
            v.number = parse_number(true);
            return v;
        }
        error_peek("expected value");
    }
}

// Follows the same grammar as read_value but builds nothing. Numbers are not converted, so 1e400
// passes here although read_value refuses it.
void Reader::skip_value() {
    const int c = skip_whitespace();
    switch (c) {
    case -1: error_peek("EOF while parsing a value");
    case 'n': ++index_; parse_ident("ull"); return;
    case 't': ++index_; parse_ident("rue"); return;
    case 'f': ++index_; parse_ident("alse"); return;
    case '"': {
        ++index_;
        std::string unused;
        parse_string_body(unused, false);
        return;
    }
    case '[':
        read_seq("any valid JSON value", [&] {
            while (next_element()) skip_value();
        });
        return;
    case '{':
        read_map("any valid JSON value", [&] {
            // Keys are fully decoded even in a skipped object, so a key with bad UTF-8 still
            // fails.
            std::string key;
            while (next_key(key)) {
                colon();
                skip_value();
            }
        });
        return;
    default:
        if (c == '-' || is_digit(c)) {
            parse_number(false);
            return;
        }
        error_peek("expected value");
    }
}

// ---------------------------------------------------------------------------
// Containers.

Form Reader::open(std::string_view expected, bool object, bool array) {
    const int c = skip_whitespace();
    if (c < 0) error_peek("EOF while parsing a value");
    if ((c == '{' && object) || (c == '[' && array)) {
        // Entered before the bracket is consumed, so that a depth failure points at the bracket
        // itself. The returned Form must go back to close or abandon.
        enter();
        ++index_;
        return c == '{' ? Form::Object : Form::Array;
    }
    fail_invalid_type(expected);
}

// The body may stop early, so leftover content is diagnosed here. After reading one element of
// "[1,2]" the comma leads to "trailing characters", while "[1,]" gives "trailing comma". leave()
// runs only on success; when this throws, the depth is still held.
void Reader::close(Form form) {
    const int c = skip_whitespace();
    if (form == Form::Array) {
        if (c == ']') {
            ++index_;
        } else if (c == ',') {
            ++index_;
            if (skip_whitespace() == ']') error_peek("trailing comma");
            error_peek("trailing characters");
        } else if (c < 0) {
            error_peek("EOF while parsing a list");
        } else {
            error_peek("trailing characters");
        }
    } else {
        if (c == '}') {
            ++index_;
        } else if (c == ',') {
            error_peek("trailing comma");
        } else if (c < 0) {
            error_peek("EOF while parsing an object");
        } else {
            error_peek("trailing characters");
        }
    }
    leave();
}

// The body failed: the container is still closed as far as the text allows
// (its own failure is dropped) and an unplaced failure is placed there.
void Reader::abandon(Form form, Error& error) {
    // close() throws before its own leave(), so the depth drops exactly once on either path.
    // Placing the error afterwards means that an unplaced failure in "{}" is reported at column 2,
    // past the closing brace.
    try {
        close(form);
    } catch (const Error&) {
        leave();
    }
    place(error);
}

// Returns true with the cursor on the element's first byte, and false with ']' left for close() to
// consume. For "[1,2]" the first call sees '1' and clears the flag, the second consumes the comma,
// and the third stops at ']'.
bool Reader::next_element() {
    int c = skip_whitespace();
    if (c == ']') return false;
    if (c < 0) error_peek("EOF while parsing a list");
    if (first_[depth_]) {
        first_[depth_] = false;
        return true;
    }
    if (c != ',') error_peek("expected `,` or `]`");
    ++index_;
    c = skip_whitespace();
    if (c == ']') error_peek("trailing comma");
    if (c < 0) error_peek("EOF while parsing a value");
    return true;
}

// Replaces key and leaves the cursor behind its closing quote, so colon() must come before the
// value is read. On false the '}' is left for close().
bool Reader::next_key(std::string& key) {
    int c = skip_whitespace();
    if (c == '}') return false;
    if (c < 0) error_peek("EOF while parsing an object");
    if (first_[depth_]) {
        first_[depth_] = false;
    } else {
        if (c != ',') error_peek("expected `,` or `}`");
        ++index_;
        c = skip_whitespace();
    }
    if (c == '"') {
        ++index_;
        parse_string_body(key, true);
        return true;
    }
    // An immediate '}' has already returned false, so one seen here must follow a comma.
    if (c == '}') error_peek("trailing comma");
    if (c < 0) error_peek("EOF while parsing a value");
    error_peek("key must be a string");
}

void Reader::colon() {
    const int c = skip_whitespace();
    if (c == ':') {
        ++index_;
        return;
    }
    if (c < 0) error_peek("EOF while parsing an object");
    error_peek("expected `:`");
}

// Accepts a bare string "Name" or an object {"Name": content}. The result holds the index into
// names, and with content the cursor stands after the colon. The caller reads the content next and
// then passes the result to close_enum.
Variant Reader::open_enum(std::span<const std::string_view> names) {
    const int c = skip_whitespace();
    if (c < 0) error_peek("EOF while parsing a value");
    if (c != '{' && c != '"') error_peek("expected value");
    const bool has_content = c == '{';
    if (has_content) {
        enter();
        ++index_;
        const int k = skip_whitespace();
        if (k < 0) error_peek("EOF while parsing a value");
        if (k != '"') fail_invalid_type("variant identifier");
    }
    // Both forms have the cursor on the name's opening quote at this point.
    ++index_;
    std::string name;
    parse_string_body(name, true);
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == name) {
            if (has_content) colon();
            return {i, has_content};
        }
    }
    error_here(unknown_variant(name, names));
}

void Reader::close_enum(Variant variant) {
    // The bare string form entered no container, so there is no brace to match and no depth to
    // give back.
    if (!variant.has_content) return;
    const int c = skip_whitespace();
    if (c == '}') {
        ++index_;
        leave();
        return;
    }
    if (c < 0) error_here("EOF while parsing an object");
    // An object form holds a single entry, so a comma and a second key end up here.
    error_here("expected value");
}

void Reader::end_document() {
    // Meant for after the outermost value: whitespace may follow it, anything else is an error.
    if (skip_whitespace() >= 0) error_peek("trailing characters");
}

// ---------------------------------------------------------------------------
// Writer.

void append_string(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // Bytes from 0x80 up pass through unchanged, so UTF-8 text is not escaped.
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(text.substr(run, i - run));
        run = i + 1;
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    out.append(text.substr(run));
    out += '"';
}

// need_comma_ is not set here, unlike in the value writers, because the key's own value comes
// next, with no comma between.
void Writer::key(std::string_view name) {
    separate();
    append_string(out_, name);
    out_ += ':';
}

void Writer::string(std::string_view text) {
    separate();
    append_string(out_, text);
    // Set after the value is written, so that the comma is added when something follows and none
    // trails the last value.
    need_comma_ = true;
}

void Writer::number(double x) {
    separate();
    append_json_number(out_, x);
    need_comma_ = true;
}

void Writer::unsigned_integer(std::uint64_t n) {
    separate();
    // Room for the 20 digits of the largest 64-bit value, so to_chars cannot fail.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, n);
    out_.append(buf, r.ptr);
    need_comma_ = true;
}

}  // namespace korvel::json
