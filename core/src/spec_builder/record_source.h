// What the record engine asks of a syntax: a pull interface over one
// document, in the manner of the JSON pull reader, that each syntax
// implements once (json_reader.cpp, toml_reader.cpp, yaml_reader.cpp).
//
// The engine holds every rule of the template format (field names, required
// fields, duplicates, the array form, which conversion a field takes, the
// expectation texts); a source holds only what its syntax decides: which
// values serve a conversion, what a null is, what happens to surplus array
// elements, and where a failure is placed.
//
// Values are consumed in document order. After `next_key` or
// `next_element`, exactly one value operation (`record`, `map`, `sequence`,
// `take_null` followed by another one when it returns false, `read_*`,
// `skip`) reads the value that follows; at the start the value is the
// document's root.
//
// Every failure is thrown as a json::Error (the one positioned reader error)
// and ends the read.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "function_ref.h"  // FunctionRef, for bodies passed to a source
#include "json.h"

namespace korvel::spec_builder::detail {

/// The nesting limit of every reader, the JSON reader's: at most this many
/// tables, arrays, objects, mappings or sequences open at once, the root
/// counted; the next one fails with kTooDeep where it opens.
inline constexpr int kMaxNesting = json::Reader::max_depth;
inline constexpr const char* kTooDeep = "recursion limit exceeded";

/// Fails with `message` placed at `at`.
[[noreturn]] void fail_at(std::string message, json::Position at);
/// The line and the column (both from 1) of byte `index` of `text`.
json::Position position_in(std::string_view text, std::size_t index);

/// Text that stands after "expected" when a key is not a scalar: a key of a
/// record, and a name of a map.
inline constexpr std::string_view kFieldKey = "field identifier";
inline constexpr std::string_view kMapKey = "a string";

class RecordSource {
public:
    virtual ~RecordSource() = default;

    /// A record: `body(Form::Object)` reads its fields with `next_key`,
    /// `body(Form::Array)` its positional form with `next_element`. A value
    /// that is neither form fails with "invalid type: {found}, expected
    /// {name}"; `array_form` false refuses the array form the same way.
    virtual void record(std::string_view name, bool array_form,
                        FunctionRef<void(json::Form)> body) = 0;
    /// A map of named entries: `body()` reads them with `next_key`.
    virtual void map(std::string_view expected, FunctionRef<void()> body) = 0;
    /// A list: `body()` reads the elements with `next_element`; elements
    /// left unread at its end are the syntax's surplus (ignored, or an error
    /// naming `expected`).
    virtual void sequence(std::string_view expected, FunctionRef<void()> body) = 0;

    /// Inside a record or map: the next key, false at the end. A key that
    /// is not a scalar fails naming `key_expected` (kFieldKey or kMapKey).
    virtual bool next_key(std::string& key, std::string_view key_expected) = 0;
    /// Inside a record's array form or a sequence: false at the end.
    virtual bool next_element() = 0;

    /// True, with the value consumed, when the value is a null of the
    /// syntax (an optional field or map is then absent); false, leaving the
    /// value unread, otherwise.
    virtual bool take_null() = 0;
    virtual std::string read_text() = 0;
    virtual double read_f64(std::string_view expected) = 0;
    /// An integer from 0 to `max`; `expected` names the field's width.
    virtual std::uint64_t read_unsigned(std::uint64_t max, std::string_view expected) = 0;
    /// Any value, as a JSON value (the values of a noise entry).
    virtual json::Value read_any() = 0;
    /// Any value, dropped.
    virtual void skip() = 0;

    /// Fails with a message of the format (missing or duplicate field,
    /// invalid length), placed where the syntax places it.
    [[noreturn]] virtual void fail(std::string message) = 0;
};

}  // namespace korvel::spec_builder::detail
