// The library's one JSON reader and compact JSON writer.
//
// Reader: a pull reader over a whole text that is driven by the code reading
// one document shape (formulas, noise models, templates). It reads as a
// streaming deserializer does: every failure is noticed at one byte of the
// text and reported with the line (from 1) and the column (bytes from the
// start of that line, 0 when the reader stood at the start of a line).
//
// Failures of the text itself ("trailing comma", "EOF while parsing a value")
// carry the position where they were noticed. Failures of the shape (a
// missing field, a wrong length, a failed validation) are raised without a
// position; the innermost value that is being read when one passes through
// it gives it the position reached when that value is closed, so an error in
// an object's fields points past the object's closing brace. Enum values do
// not place positions, and a failure that reaches the top unplaced keeps no
// position unless the document's reader places it there (`place`).
//
// Nesting: at most 127 arrays and objects may be open at once; opening the
// 128th fails with "recursion limit exceeded". Reading therefore recurses at
// most 127 levels deep, whatever the input.
//
// Example: a record {"lower": number} or [lower], a shape failure raised with
// `fail` (placed past the record's closing brace or bracket):
//   json::Error error;
//   std::optional<double> lower = json::read_document(text, error, [](json::Reader& r) {
//       return r.read_struct("struct Bound", [&](json::Form form) {
//           std::optional<double> lower;
//           if (form == json::Form::Array) {
//               if (!r.next_element()) r.fail(json::invalid_length(0, "struct Bound", 1));
//               return r.read_f64();
//           }
//           std::string key;
//           while (r.next_key(key)) {
//               if (key == "lower" && lower) r.fail(json::duplicate_field("lower"));
//               r.colon();
//               if (key == "lower") lower = r.read_f64(); else r.skip_value();
//           }
//           if (!lower) r.fail(json::missing_field("lower"));
//           return *lower;
//       });
//   });
//   // on failure: error.text() == "missing field `lower` at line 1 column 2" for "{}"
//
// Writer: appends compact JSON (no whitespace) to a string; numbers in the
// JSON number form of number_format.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>  // is_void_v
#include <utility>
#include <vector>

namespace korvel::json {

/// Where a failure was noticed.
struct Position {
    std::uint64_t line;    ///< from 1
    std::uint64_t column;  ///< bytes from the start of the line; 0 at its start
};

/// A reader failure: the message and, when it has one, its position.
struct Error {
    std::string message;
    std::optional<Position> position;

    /// The message, then " at line {} column {}" when positioned.
    std::string text() const;
};

/// Messages of shape failures, for `Reader::fail`.
std::string missing_field(std::string_view field);     ///< "missing field `{}`"
std::string duplicate_field(std::string_view field);   ///< "duplicate field `{}`"
/// "invalid length {}, expected {}"
std::string invalid_length(std::size_t length, std::string_view expected);
/// "invalid length {}, expected {struct_name} with {elements} element(s)":
/// the array form of a struct that ended early.
std::string invalid_length(std::size_t length, std::string_view struct_name, std::size_t elements);
/// "invalid type: {found}, expected {expected}"
std::string invalid_type(std::string_view found, std::string_view expected);
/// "invalid value: {found}, expected {expected}"
std::string invalid_value(std::string_view found, std::string_view expected);
/// "unknown variant `{}`, expected {}": one name "`a`", two "`a` or `b`",
/// more "one of `a`, `b`, `c`"; none: "unknown variant `{}`, there are no variants".
std::string unknown_variant(std::string_view found, std::span<const std::string_view> names);

/// How a record value was written.
enum class Form : std::uint8_t { Object, Array };

/// A JSON number as written: a non-negative integer literal that fits 64
/// bits, a negative one that fits 64 bits, or anything else (a fraction, an
/// exponent, or an integer too large) as a float.
struct Number {
    enum class Kind : std::uint8_t { Unsigned, Signed, Float };
    Kind kind = Kind::Unsigned;
    std::uint64_t u = 0;  ///< Kind::Unsigned
    std::int64_t i = 0;   ///< Kind::Signed
    double f = 0.0;       ///< Kind::Float

    /// The value as a 64-bit float (integers round to the nearest).
    double as_double() const;

    bool operator==(const Number&) const = default;
};

/// How failure messages name a number that was met: "integer `5`",
/// "integer `-1`", "floating point `0.5`" ("floating point `inf`" for the
/// non-finite values that other syntaxes than JSON can write).
std::string describe(const Number& n);

/// Any JSON value, for maps whose values are kept as written.
struct Value {
    enum class Kind : std::uint8_t { Null, Boolean, Number, String, Array, Object };
    Kind kind = Kind::Null;
    bool boolean = false;            ///< Kind::Boolean
    json::Number number;             ///< Kind::Number
    std::string string;              ///< Kind::String
    std::vector<Value> items;        ///< Kind::Array: elements; Kind::Object: member values
    std::vector<std::string> keys;   ///< Kind::Object: member names, parallel to items

    /// Same kind and contents, members compared in order.
    bool operator==(const Value&) const = default;
};

/// The variant of an enum value that `Reader::read_enum` met.
struct Variant {
    std::size_t index;  ///< position in the list of names
    /// true for {"Name": content} (the content follows and must be read),
    /// false for the bare string "Name".
    bool has_content;
};

class Reader {
public:
    static constexpr int max_depth = 127;

    explicit Reader(std::string_view text) : text_(text) {}

    // -- Scalars. Each skips the whitespace before the value. A value of
    //    another kind fails with "invalid type: {found}, expected {expected}".

    /// Any number (integers convert to the nearest float); expected "f64"
    /// unless told.
    double read_f64(std::string_view expected = "f64");
    /// An integer literal from 0 to `max`: a negative one or one above `max`
    /// fails with "invalid value: integer `{}`, expected {}"; a fraction or
    /// exponent with "invalid type: floating point `{}`, expected {}".
    std::uint64_t read_unsigned(std::uint64_t max, std::string_view expected);
    /// A string, escapes decoded; expected "a string" unless told.
    std::string read_string(std::string_view expected = "a string");
    /// Consumes a null and returns true, or leaves any other value unread
    /// (for optional values).
    bool read_null();
    /// A null, the content of a unit variant; expected "unit".
    void read_unit();
    /// Any value, kept as written.
    Value read_value();
    /// Any value, checked and dropped.
    void skip_value();

    // -- Containers. The body reads the contents; when it fails, the
    //    container is still closed as far as the text allows, so that an
    //    unplaced failure points past it.

    /// A record written as an object or as an array of its fields:
    /// `body(Form)` reads the fields with `next_key`/`colon` or `next_element`.
    template <class Body> auto read_struct(std::string_view expected, Body&& body) {
        return contained(open(expected, true, true), std::forward<Body>(body));
    }
    /// An array: `body()` reads the elements with `next_element`.
    template <class Body> auto read_seq(std::string_view expected, Body&& body) {
        return contained(open(expected, false, true), [&](Form) { return body(); });
    }
    /// An object: `body()` reads the members with `next_key` and `colon`.
    template <class Body> auto read_map(std::string_view expected, Body&& body) {
        return contained(open(expected, true, false), [&](Form) { return body(); });
    }
    /// An externally tagged enum: {"Name": content} or "Name" with a name
    /// from `names` (else "unknown variant"). `body(Variant)` reads the
    /// content when there is one; for a bare name of a variant that needs
    /// content it calls `fail_unit_variant`.
    template <class Body>
    auto read_enum(std::span<const std::string_view> names, Body&& body) {
        const Variant variant = open_enum(names);
        if constexpr (std::is_void_v<decltype(body(variant))>) {
            body(variant);
            close_enum(variant);
        } else {
            auto result = body(variant);
            close_enum(variant);
            return result;
        }
    }

    /// Inside an object: moves to the next member and reads its key; false
    /// when the object ends.
    bool next_key(std::string& key);
    /// Inside an object: the ':' between a key and its value.
    void colon();
    /// Inside an array: moves to the next element; false when the array ends.
    bool next_element();

    // -- Failures.

    /// Fails without a position; the enclosing value places it.
    [[noreturn]] void fail(std::string message);
    /// "invalid type: unit variant, expected {}" for a bare variant name
    /// whose variant needs content ("newtype variant", "tuple variant", ...).
    [[noreturn]] void fail_unit_variant(std::string_view expected);
    /// Gives an unplaced failure the position the reader has reached; for
    /// documents whose every failure must name a position.
    void place(Error& error) const;

    /// Reads one document: `read(reader)` reads the top-level value, then
    /// only whitespace may follow. Returns the value, or nullopt with `error`.
    template <class Read>
    static auto read_document(std::string_view text, Error& error, Read&& read)
        -> std::optional<decltype(read(std::declval<Reader&>()))> {
        Reader reader(text);
        try {
            auto value = read(reader);
            reader.end_document();
            return value;
        } catch (Error& e) {
            error = std::move(e);
            return std::nullopt;
        }
    }

private:
    template <class Body> auto contained(Form form, Body&& body) {
        using R = decltype(body(form));
        if constexpr (std::is_void_v<R>) {
            try {
                body(form);
            } catch (Error& e) {
                abandon(form, e);
                throw;
            }
            close(form);
        } else {
            std::optional<R> result;
            try {
                result.emplace(body(form));
            } catch (Error& e) {
                abandon(form, e);
                throw;
            }
            close(form);
            return std::move(*result);
        }
    }

    Form open(std::string_view expected, bool object, bool array);
    void close(Form form);
    void abandon(Form form, Error& error);
    Variant open_enum(std::span<const std::string_view> names);
    void close_enum(Variant variant);
    void end_document();

    int peek() const;  // next byte or -1
    int skip_whitespace();
    void enter();
    void leave();
    Number parse_number(bool evaluate);
    void parse_ident(std::string_view rest);
    void parse_string_body(std::string& out, bool decode);
    unsigned decode_hex_escape();
    [[noreturn]] void fail_invalid_type(std::string_view expected);

    [[noreturn]] void error_at(std::string message, std::size_t index) const;
    [[noreturn]] void error_here(std::string message) const { error_at(std::move(message), index_); }
    [[noreturn]] void error_peek(std::string message) const;

    std::string_view text_;
    std::size_t index_ = 0;
    int depth_ = 0;
    bool first_[max_depth + 1] = {};  // per open container: no member read yet
};

/// Reads a whole document; see Reader::read_document.
template <class Read>
auto read_document(std::string_view text, Error& error, Read&& read) {
    return Reader::read_document(text, error, std::forward<Read>(read));
}

/// Compact JSON output. Members and elements are separated automatically:
/// after a complete value the next one in the same container gets a comma.
class Writer {
public:
    explicit Writer(std::string& out) : out_(out) {}

    void begin_object() { separate(); out_ += '{'; }
    void end_object() { out_ += '}'; need_comma_ = true; }
    void begin_array() { separate(); out_ += '['; }
    void end_array() { out_ += ']'; need_comma_ = true; }
    /// A member name and its ':'; the value follows.
    void key(std::string_view name);
    void string(std::string_view text);
    /// The JSON number form; infinities and NaN are written as null.
    void number(double x);
    void unsigned_integer(std::uint64_t n);
    void null() { separate(); out_ += "null"; need_comma_ = true; }
    void boolean(bool b) { separate(); out_ += b ? "true" : "false"; need_comma_ = true; }

private:
    void separate() {
        if (need_comma_) out_ += ',';
        need_comma_ = false;
    }

    std::string& out_;
    bool need_comma_ = false;
};

/// Appends `text` as a JSON string: quotes, `"` and `\` escaped, control
/// characters as \n \t \r \b \f or \u00XX, everything else as it is.
void append_string(std::string& out, std::string_view text);

}  // namespace korvel::json
