// Templates from TOML, through toml++. The document is parsed whole, then
// walked: toml++ keeps a table's entries in key order, so each table's
// entries are taken in the order of their keys in the text, and the first
// failure in that order ends the read. Records may be arrays of their fields
// (array elements past the last field are ignored); TOML has no null.
//
// toml++ nests tables once per component of a dotted key or table header and
// builds and frees them recursively, so a text is first scanned for nesting
// that cannot fit the limit (`scan_nesting`) before toml++ sees it.
#include <algorithm>  // sort
#include <cmath>      // isfinite
#include <cstddef>
#include <cstdint>
#include <sstream>  // ostringstream, for the text of dates and times
#include <string>
#include <utility>
#include <vector>

#include <toml++/toml.h>

#include "debug_quote.h"
#include "json.h"
#include "spec_builder/readers.h"
#include "spec_builder/record_engine.h"

namespace korvel::spec_builder {
namespace {

using detail::fail_at;
using detail::kMaxNesting;
using detail::kTooDeep;
using detail::position_in;

json::Position position_of(const toml::source_position& p) { return {p.line, p.column}; }

bool earlier(json::Position a, json::Position b) {
    return a.line != b.line ? a.line < b.line : a.column < b.column;
}

// ---------------------------------------------------------------------------
// Nesting before parsing. Counts, for every table header, key and inline
// array or table, the tables and arrays it is nested in (the root included):
// one per header component, one more for an array of tables, one per dotted
// key component before the last, one per open inline bracket. That count
// never exceeds the nesting toml++ builds (a component that names an array
// of tables nests deeper still), so a text refused here is too deep, and a
// text accepted here nests at most twice the limit, which toml++ handles;
// the exact limit is applied to the parsed tree.

std::size_t skip_string(std::string_view t, std::size_t i) {
    const char quote = t[i];
    const bool triple = t.substr(i, 3) == std::string(3, quote);
    i += triple ? 3 : 1;
    while (i < t.size()) {
        const char c = t[i];
        if (c == '\\' && quote == '"') {
            i += 2;
            continue;
        }
        if (c == '\n' && !triple) return i;  // unterminated: toml++ reports it
        if (c == quote && (!triple || t.substr(i, 3) == std::string(3, quote))) {
            return i + (triple ? 3 : 1);
        }
        ++i;
    }
    return i;
}

void scan_nesting(std::string_view t) {
    enum class Mode { LineStart, Header, Key, Value, Rest };
    Mode mode = Mode::LineStart;
    std::vector<char> brackets;      // open inline '[' and '{'
    std::vector<int> outer;          // depth to return to when each closes
    int table_depth = 1;             // root plus the last header's nesting
    int depth = 1;                   // containers around the current point
    int parts = 1;                   // components of the key being read
    int base = 1;                    // depth of the container a value sits in
    const auto refuse_beyond = [&](int d, std::size_t i) {
        if (d > kMaxNesting) fail_at(kTooDeep, position_in(t, i));
    };
    for (std::size_t i = 0; i < t.size();) {
        const char c = t[i];
        if (c == ' ' || c == '\t' || c == '\r') {
            ++i;
            continue;
        }
        if (c == '#') {
            while (i < t.size() && t[i] != '\n') ++i;
            continue;
        }
        if (c == '\n') {
            if (brackets.empty()) mode = Mode::LineStart;
            ++i;
            continue;
        }
        if (c == '"' || c == '\'') {
            if (mode == Mode::LineStart) {
                mode = Mode::Key;
                parts = 1;
                depth = table_depth;
            }
            i = skip_string(t, i);
            continue;
        }
        switch (mode) {
        case Mode::LineStart:
            if (c == '[') {
                const bool array = i + 1 < t.size() && t[i + 1] == '[';
                i += array ? 2 : 1;
                mode = Mode::Header;
                parts = array ? 2 : 1;
                continue;
            }
            mode = Mode::Key;
            parts = 1;
            depth = table_depth;
            continue;  // the same byte, read as part of a key
        case Mode::Header:
            if (c == '.') ++parts;
            if (c == ']') {
                table_depth = 1 + parts;
                depth = table_depth;
                refuse_beyond(table_depth, i);
                mode = Mode::Rest;
            }
            ++i;
            continue;
        case Mode::Key:
            if (c == '.') ++parts;
            if (c == '=') {
                base = depth + parts - 1;
                refuse_beyond(base, i);
                mode = Mode::Value;
            }
            if (c == '}' && !brackets.empty()) {  // an empty inline table
                mode = Mode::Value;
                continue;
            }
            ++i;
            continue;
        case Mode::Value:
            if (c == '[' || c == '{') {
                brackets.push_back(c);
                outer.push_back(depth);
                depth = base + 1;
                base = depth;
                refuse_beyond(depth, i);
                if (c == '{') {
                    mode = Mode::Key;
                    parts = 1;
                }
            } else if ((c == ']' || c == '}') && !brackets.empty()) {
                brackets.pop_back();
                depth = outer.back();
                outer.pop_back();
                base = depth;
            } else if (c == ',' && !brackets.empty() && brackets.back() == '{') {
                mode = Mode::Key;
                parts = 1;
            }
            ++i;
            continue;
        case Mode::Rest:
            ++i;
            continue;
        }
    }
}

// The exact limit, on the parsed tree, without recursion.
void check_nesting(const toml::table& root) {
    std::vector<std::pair<const toml::node*, int>> stack{{&root, 1}};
    while (!stack.empty()) {
        const auto [node, depth] = stack.back();
        stack.pop_back();
        if (depth > kMaxNesting) fail_at(kTooDeep, position_of(node->source().begin));
        if (const auto* table = node->as_table()) {
            for (auto&& [key, value] : *table) {
                if (value.is_table() || value.is_array()) stack.emplace_back(&value, depth + 1);
            }
        } else if (const auto* array = node->as_array()) {
            for (const auto& value : *array) {
                if (value.is_table() || value.is_array()) stack.emplace_back(&value, depth + 1);
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Values.

json::Number integer_number(std::int64_t v) {
    json::Number n;
    if (v >= 0) {
        n.kind = json::Number::Kind::Unsigned;
        n.u = static_cast<std::uint64_t>(v);
    } else {
        n.kind = json::Number::Kind::Signed;
        n.i = v;
    }
    return n;
}

json::Number float_number(double v) {
    json::Number n;
    n.kind = json::Number::Kind::Float;
    n.f = v;
    return n;
}

std::string datetime_text(const toml::node& node) {
    std::ostringstream out;
    if (const auto* v = node.as_date()) out << *v;
    if (const auto* v = node.as_time()) out << *v;
    if (const auto* v = node.as_date_time()) out << *v;
    return out.str();
}

/// How a failure names the value met.
std::string describe(const toml::node& node) {
    switch (node.type()) {
    case toml::node_type::string: return "string " + debug_quote(node.as_string()->get());
    case toml::node_type::integer: return json::describe(integer_number(node.as_integer()->get()));
    case toml::node_type::floating_point:
        return json::describe(float_number(node.as_floating_point()->get()));
    case toml::node_type::boolean:
        return node.as_boolean()->get() ? "boolean `true`" : "boolean `false`";
    case toml::node_type::array: return "sequence";
    case toml::node_type::table: return "map";
    default: return "datetime";
    }
}

/// One entry of an open table (key and value) or array (value only).
struct Entry {
    std::string_view key;
    json::Position at;  ///< of the key, or of the element
    const toml::node* value;
};

struct Frame {
    const toml::node* container;
    std::vector<Entry> entries;  ///< in the order of the text
    std::size_t next = 0;
};

class TomlSource final : public detail::RecordSource {
public:
    explicit TomlSource(const toml::table& root) : value_(&root) {}

    void record(std::string_view name, bool array_form,
                FunctionRef<void(json::Form)> body) override {
        const toml::node& node = take();
        if (node.is_table()) {
            enter(node, [&] { body(json::Form::Object); });
        } else if (node.is_array() && array_form) {
            enter(node, [&] { body(json::Form::Array); });
        } else {
            fail_type(node, name);
        }
    }
    void map(std::string_view expected, FunctionRef<void()> body) override {
        const toml::node& node = take();
        if (!node.is_table()) fail_type(node, expected);
        enter(node, body);
    }
    void sequence(std::string_view expected, FunctionRef<void()> body) override {
        const toml::node& node = take();
        if (!node.is_array()) fail_type(node, expected);
        enter(node, body);
    }

    bool next_key(std::string& key, std::string_view) override {
        if (!next()) return false;
        key = frames_.back().entries[frames_.back().next - 1].key;
        return true;
    }
    bool next_element() override { return next(); }

    bool take_null() override { return false; }
    std::string read_text() override {
        const toml::node& node = take();
        if (const auto* s = node.as_string()) return s->get();
        fail_type(node, "a string");
    }
    double read_f64(std::string_view expected) override {
        const toml::node& node = take();
        if (const auto* i = node.as_integer()) return static_cast<double>(i->get());
        if (const auto* f = node.as_floating_point()) return f->get();
        fail_type(node, expected);
    }
    std::uint64_t read_unsigned(std::uint64_t max, std::string_view expected) override {
        const toml::node& node = take();
        const auto* i = node.as_integer();
        if (!i) fail_type(node, expected);
        const std::int64_t v = i->get();
        if (v < 0 || static_cast<std::uint64_t>(v) > max) {
            fail_at(json::invalid_value(describe(node), expected), at(node));
        }
        return static_cast<std::uint64_t>(v);
    }
    json::Value read_any() override { return to_value(take()); }
    void skip() override { take(); }

    void fail(std::string message) override { fail_at(std::move(message), where_); }

private:
    static json::Position at(const toml::node& node) { return position_of(node.source().begin); }

    [[noreturn]] void fail_type(const toml::node& node, std::string_view expected) {
        fail_at(json::invalid_type(describe(node), expected), at(node));
    }

    const toml::node& take() {
        const toml::node* node = value_;
        value_ = nullptr;
        where_ = at(*node);
        return *node;
    }

    template <class Body>
    void enter(const toml::node& node, Body&& body) {
        Frame frame{&node, {}, 0};
        if (const auto* table = node.as_table()) {
            for (auto&& [key, value] : *table) {
                frame.entries.push_back({key.str(), position_of(key.source().begin), &value});
            }
            std::sort(frame.entries.begin(), frame.entries.end(),
                      [](const Entry& a, const Entry& b) { return earlier(a.at, b.at); });
        } else {
            for (const auto& value : *node.as_array()) frame.entries.push_back({{}, at(value), &value});
        }
        frames_.push_back(std::move(frame));
        body();
        frames_.pop_back();  // unread elements are surplus and ignored
    }

    bool next() {
        Frame& frame = frames_.back();
        if (frame.next == frame.entries.size()) {
            where_ = at(*frame.container);
            return false;
        }
        const Entry& entry = frame.entries[frame.next++];
        where_ = entry.at;
        value_ = entry.value;
        return true;
    }

    // Nesting is bounded by check_nesting, so this recursion is too.
    static json::Value to_value(const toml::node& node) {
        json::Value v;
        switch (node.type()) {
        case toml::node_type::string:
            v.kind = json::Value::Kind::String;
            v.string = node.as_string()->get();
            break;
        case toml::node_type::integer:
            v.kind = json::Value::Kind::Number;
            v.number = integer_number(node.as_integer()->get());
            break;
        case toml::node_type::floating_point: {
            const double f = node.as_floating_point()->get();
            if (!std::isfinite(f)) break;  // infinities and NaN are kept as null
            v.kind = json::Value::Kind::Number;
            v.number = float_number(f);
            break;
        }
        case toml::node_type::boolean:
            v.kind = json::Value::Kind::Boolean;
            v.boolean = node.as_boolean()->get();
            break;
        case toml::node_type::array:
            v.kind = json::Value::Kind::Array;
            for (const auto& item : *node.as_array()) v.items.push_back(to_value(item));
            break;
        case toml::node_type::table: {
            v.kind = json::Value::Kind::Object;
            std::vector<std::pair<const toml::key*, const toml::node*>> members;
            for (auto&& [key, value] : *node.as_table()) members.emplace_back(&key, &value);
            std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) {
                return earlier(position_of(a.first->source().begin),
                               position_of(b.first->source().begin));
            });
            for (const auto& [key, value] : members) {
                v.keys.emplace_back(key->str());
                v.items.push_back(to_value(*value));
            }
            break;
        }
        default:  // dates and times keep their TOML text
            v.kind = json::Value::Kind::String;
            v.string = datetime_text(node);
            break;
        }
        return v;
    }

    const toml::node* value_;  ///< the value the next operation reads
    json::Position where_{1, 1};
    std::vector<Frame> frames_;
};

}  // namespace

Result<SpecTemplate> spec_from_toml(std::string_view text) {
    try {
        scan_nesting(text);
        toml::table root;
        try {
            root = toml::parse(text);
        } catch (const toml::parse_error& e) {
            fail_at(std::string(e.description()), position_of(e.source().begin));
        }
        check_nesting(root);
        TomlSource source(root);
        return detail::read_spec(source);
    } catch (const json::Error& e) {
        return CoreError::invalid_config(kSpecSubject, e.text());
    }
}

}  // namespace korvel::spec_builder
