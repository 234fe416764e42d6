// Templates from YAML, through libyaml's event parser. The events of the one
// document build a node tree with an explicit stack (no recursion on the
// text's nesting); an alias shares the node its anchor names, so the tree is
// never larger than the text. The tree is then walked in document order.
//
// Scalars keep their text, style and tag; what a plain scalar means (null,
// boolean, integer, float, text) is decided here, by `resolve`, and only
// where a field asks: a text field takes any scalar as written.
//
// Records are mappings only (no array form); the null forms make optional
// values absent; an empty plain value reads as an empty mapping where a
// record or map is required.
//
// Limits: at most 128 nested mappings and sequences, counting the root, also
// where aliases put a node under another (one level more than the JSON and
// TOML readers allow); and, as aliases can make a walk
// visit a node many times, at most 64 visits per node of the text (never more
// than 10^6 in all), so that a text of nested aliases cannot make the reading
// take exponential time or memory.
#include <yaml.h>

#include <algorithm>  // min
#include <cmath>      // isfinite
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "debug_quote.h"
#include "json.h"
#include "number_format.h"
#include "spec_builder/readers.h"
#include "spec_builder/record_engine.h"

namespace korvel::spec_builder {
namespace {

using detail::fail_at;
using detail::kTooDeep;
using detail::position_in;

constexpr int kMaxNesting = 128;
constexpr std::size_t kVisitsPerNode = 64;
constexpr std::size_t kMaxVisits = 1'000'000;

json::Position position_of(const yaml_mark_t& mark) {
    return {static_cast<std::uint64_t>(mark.line) + 1, static_cast<std::uint64_t>(mark.column) + 1};
}

// ---------------------------------------------------------------------------
// The node tree.

struct Node {
    enum class Kind : std::uint8_t { Scalar, Sequence, Mapping };
    Kind kind = Kind::Scalar;
    bool plain = false;     ///< a scalar written without quotes or block style
    bool complete = false;  ///< its end was read (an alias to it is no cycle)
    std::string text;       ///< a scalar's value
    std::string tag;        ///< the explicit tag, resolved; empty when none
    json::Position at{1, 1};
    std::vector<std::uint32_t> children;  ///< elements, or keys and values alternating
};

struct Tree {
    std::vector<Node> nodes;
    std::uint32_t root = 0;
};

/// Frees a libyaml object whatever way the scope is left.
template <class T, void (*Free)(T*)>
struct Freed {
    T* object;
    ~Freed() { Free(object); }
};

[[noreturn]] void fail_parser(const yaml_parser_t& parser, std::string_view text) {
    std::string message = parser.problem ? parser.problem : "the YAML parser failed";
    if (parser.error == YAML_READER_ERROR) {
        fail_at(std::move(message), position_in(text, parser.problem_offset));
    }
    if (parser.context) {
        message += ' ';
        message += parser.context;
    }
    fail_at(std::move(message), position_of(parser.problem_mark));
}

std::string text_of(const yaml_char_t* s) {
    return s ? std::string(reinterpret_cast<const char*>(s)) : std::string();
}

Tree build_tree(std::string_view text) {
    yaml_parser_t parser;
    if (!yaml_parser_initialize(&parser)) fail_at("the YAML parser could not start", {1, 1});
    Freed<yaml_parser_t, yaml_parser_delete> free_parser{&parser};
    yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()),
                                 text.size());

    Tree tree;
    std::vector<std::uint32_t> open;  // mappings and sequences not yet ended
    std::unordered_map<std::string, std::uint32_t> anchors;
    bool have_root = false;
    int documents = 0;

    const auto attach = [&](std::uint32_t id) {
        if (open.empty()) {
            tree.root = id;
            have_root = true;
        } else {
            tree.nodes[open.back()].children.push_back(id);
        }
    };
    const auto add = [&](Node::Kind kind, const yaml_event_t& event, const yaml_char_t* anchor,
                         const yaml_char_t* tag) {
        const auto id = static_cast<std::uint32_t>(tree.nodes.size());
        Node node;
        node.kind = kind;
        node.tag = text_of(tag);
        node.at = position_of(event.start_mark);
        tree.nodes.push_back(std::move(node));
        if (anchor) anchors.insert_or_assign(text_of(anchor), id);
        attach(id);
        return id;
    };

    for (bool done = false; !done;) {
        yaml_event_t event;
        if (!yaml_parser_parse(&parser, &event)) fail_parser(parser, text);
        Freed<yaml_event_t, yaml_event_delete> free_event{&event};
        switch (event.type) {
        case YAML_DOCUMENT_START_EVENT:
            if (++documents > 1) fail_at("more than one document", position_of(event.start_mark));
            break;
        case YAML_STREAM_END_EVENT:
            done = true;
            break;
        case YAML_ALIAS_EVENT: {
            const auto found = anchors.find(text_of(event.data.alias.anchor));
            if (found == anchors.end()) {
                fail_at("alias to an unknown anchor", position_of(event.start_mark));
            }
            if (!tree.nodes[found->second].complete) {
                fail_at("alias to a node that contains it", position_of(event.start_mark));
            }
            attach(found->second);
            break;
        }
        case YAML_SCALAR_EVENT: {
            const auto& s = event.data.scalar;
            const auto id = add(Node::Kind::Scalar, event, s.anchor, s.tag);
            Node& node = tree.nodes[id];
            node.text.assign(reinterpret_cast<const char*>(s.value), s.length);
            node.plain = s.style == YAML_PLAIN_SCALAR_STYLE;
            node.complete = true;
            break;
        }
        case YAML_SEQUENCE_START_EVENT:
        case YAML_MAPPING_START_EVENT: {
            const bool mapping = event.type == YAML_MAPPING_START_EVENT;
            const auto id = mapping ? add(Node::Kind::Mapping, event, event.data.mapping_start.anchor,
                                          event.data.mapping_start.tag)
                                    : add(Node::Kind::Sequence, event,
                                          event.data.sequence_start.anchor,
                                          event.data.sequence_start.tag);
            open.push_back(id);
            if (open.size() > static_cast<std::size_t>(kMaxNesting)) {
                fail_at(kTooDeep, position_of(event.start_mark));
            }
            break;
        }
        case YAML_SEQUENCE_END_EVENT:
        case YAML_MAPPING_END_EVENT:
            tree.nodes[open.back()].complete = true;
            open.pop_back();
            break;
        default:  // stream start, document end, no event
            break;
        }
    }
    if (!have_root) {  // no document: an empty one
        Node empty;
        empty.plain = true;
        empty.complete = true;
        tree.nodes.push_back(std::move(empty));
        tree.root = static_cast<std::uint32_t>(tree.nodes.size() - 1);
    }
    return tree;
}

// ---------------------------------------------------------------------------
// What a scalar means.

struct Resolved {
    enum class Kind : std::uint8_t { Null, Boolean, Integer, Float, Text };
    Kind kind = Kind::Text;
    bool boolean = false;
    bool radix = false;  ///< an integer written 0x, 0o or 0b
    json::Number number;
};

/// The tags of the core schema other than str: !!null, !!bool, !!int, !!float.
bool is_resolving_tag(std::string_view tag) {
    constexpr std::string_view kPrefix = "tag:yaml.org,2002:";
    if (!tag.starts_with(kPrefix)) return false;
    tag.remove_prefix(kPrefix.size());
    return tag == "null" || tag == "bool" || tag == "int" || tag == "float";
}

bool is_digits(std::string_view s, int base) {
    if (s.empty()) return false;
    for (char c : s) {
        const int v = c >= '0' && c <= '9'   ? c - '0'
                      : c >= 'a' && c <= 'f' ? c - 'a' + 10
                      : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                             : 99;
        if (v >= base) return false;
    }
    return true;
}

/// The integer forms: decimal without a leading zero, or 0x, 0o, 0b; each
/// with an optional sign. False when the text is none of them or does not
/// fit 64 bits.
bool resolve_integer(std::string_view s, Resolved& out) {
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    int base = 10;
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o' || s[1] == 'b')) {
        base = s[1] == 'x' ? 16 : s[1] == 'o' ? 8 : 2;
        s.remove_prefix(2);
    } else if (s.size() > 1 && s[0] == '0') {
        return false;  // a leading zero
    }
    if (!is_digits(s, base)) return false;
    std::uint64_t magnitude = 0;
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    for (char c : s) {
        const auto v = static_cast<std::uint64_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
        if (magnitude > (kMax - v) / static_cast<std::uint64_t>(base)) return false;
        magnitude = magnitude * static_cast<std::uint64_t>(base) + v;
    }
    out.kind = Resolved::Kind::Integer;
    out.radix = base != 10;
    if (!negative) {
        out.number.kind = json::Number::Kind::Unsigned;
        out.number.u = magnitude;
        return true;
    }
    if (magnitude > std::uint64_t{1} << 63) return false;
    out.number.kind = json::Number::Kind::Signed;
    out.number.i = static_cast<std::int64_t>(std::uint64_t{0} - magnitude);
    return true;
}

/// The float forms: a decimal fraction or exponent form (or a decimal integer
/// too wide for 64 bits), and .inf, .nan in their three spellings. A numeral
/// too large for a float is none of them.
bool resolve_float(std::string_view s, Resolved& out) {
    out.number.kind = json::Number::Kind::Float;
    std::string_view body = s;
    double sign = 1.0;
    if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
        sign = body[0] == '-' ? -1.0 : 1.0;
        body.remove_prefix(1);
    }
    if (body == ".inf" || body == ".Inf" || body == ".INF") {
        out.kind = Resolved::Kind::Float;
        out.number.f = sign * std::numeric_limits<double>::infinity();
        return true;
    }
    if (s == ".nan" || s == ".NaN" || s == ".NAN") {
        out.kind = Resolved::Kind::Float;
        out.number.f = std::numeric_limits<double>::quiet_NaN();
        return true;
    }
    const bool fraction = body.find_first_of(".eE") != std::string_view::npos;
    const bool wide_integer = !body.empty() && body[0] != '0' && is_digits(body, 10);
    if (!fraction && !wide_integer) return false;
    const auto value = parse_decimal(s, DecimalSyntax{.allow_plus = true, .allow_inf_nan = false});
    if (!value || !std::isfinite(*value)) return false;
    out.kind = Resolved::Kind::Float;
    out.number.f = *value;
    return true;
}

Resolved resolve(const Node& node) {
    Resolved r;
    // A tag of the core schema other than str asks for resolution even of
    // a quoted scalar; any other tag, and quotes, mean text.
    if (!(node.tag.empty() ? node.plain : is_resolving_tag(node.tag))) return r;
    const std::string_view s = node.text;
    if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") {
        r.kind = Resolved::Kind::Null;
    } else if (s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" ||
               s == "FALSE") {
        r.kind = Resolved::Kind::Boolean;
        r.boolean = s[0] == 't' || s[0] == 'T';
    } else if (!resolve_integer(s, r)) {
        resolve_float(s, r);
    }
    return r;
}

/// How a failure names the node met.
std::string describe(const Node& node) {
    if (node.kind == Node::Kind::Mapping) return "map";
    if (node.kind == Node::Kind::Sequence) return "sequence";
    const Resolved r = resolve(node);
    switch (r.kind) {
    case Resolved::Kind::Null: return "null";
    case Resolved::Kind::Boolean: return r.boolean ? "boolean `true`" : "boolean `false`";
    case Resolved::Kind::Integer:
    case Resolved::Kind::Float: return json::describe(r.number);
    case Resolved::Kind::Text: break;
    }
    return "string " + debug_quote(node.text);
}

// ---------------------------------------------------------------------------
// The walk.

struct Frame {
    std::uint32_t node;
    std::size_t next = 0;  ///< index into the node's children
};

class YamlSource final : public detail::RecordSource {
public:
    explicit YamlSource(const Tree& tree)
        : nodes_(tree.nodes),
          value_(tree.root),
          budget_(std::min(kMaxVisits, kVisitsPerNode * tree.nodes.size())) {}

    void record(std::string_view name, bool, FunctionRef<void(json::Form)> body) override {
        const std::uint32_t id = take();
        if (!is_mapping_or_empty(id)) fail_type(id, name);
        enter(id, [&] { body(json::Form::Object); });
    }
    void map(std::string_view expected, FunctionRef<void()> body) override {
        const std::uint32_t id = take();
        if (!is_mapping_or_empty(id)) fail_type(id, expected);
        enter(id, body);
    }
    void sequence(std::string_view expected, FunctionRef<void()> body) override {
        const std::uint32_t id = take();
        const Node& node = nodes_[id];
        if (node.kind != Node::Kind::Sequence) fail_type(id, expected);
        enter(id, [&] {
            body();
            if (frames_.back().next < node.children.size()) {  // surplus elements
                fail_at(json::invalid_length(node.children.size(), expected), node.at);
            }
        });
    }

    bool next_key(std::string& key, std::string_view key_expected) override {
        Frame& frame = frames_.back();
        const Node& container = nodes_[frame.node];
        if (frame.next == container.children.size()) {
            where_ = container.at;
            return false;
        }
        const std::uint32_t key_id = container.children[frame.next];
        value_ = container.children[frame.next + 1];
        frame.next += 2;
        visit(key_id);
        const Node& key_node = nodes_[key_id];
        where_ = key_node.at;
        if (key_node.kind != Node::Kind::Scalar) fail_type(key_id, key_expected);
        key = key_node.text;
        return true;
    }
    bool next_element() override {
        Frame& frame = frames_.back();
        const Node& container = nodes_[frame.node];
        if (frame.next == container.children.size()) {
            where_ = container.at;
            return false;
        }
        value_ = container.children[frame.next++];
        where_ = nodes_[value_].at;
        return true;
    }

    bool take_null() override {
        const Node& node = nodes_[value_];
        if (node.kind != Node::Kind::Scalar || resolve(node).kind != Resolved::Kind::Null) {
            return false;
        }
        take();
        return true;
    }
    std::string read_text() override {
        const std::uint32_t id = take();
        if (nodes_[id].kind != Node::Kind::Scalar) fail_type(id, "a string");
        return nodes_[id].text;
    }
    double read_f64(std::string_view expected) override {
        const std::uint32_t id = take();
        const Node& node = nodes_[id];
        if (node.kind == Node::Kind::Scalar) {
            const Resolved r = resolve(node);
            if (r.kind == Resolved::Kind::Float || (r.kind == Resolved::Kind::Integer && !r.radix)) {
                return r.number.as_double();
            }
        }
        fail_type(id, expected);
    }
    // A negative number is the wrong type here, not a wrong value: the
    // unsigned fields take the integer forms without a minus sign only.
    std::uint64_t read_unsigned(std::uint64_t max, std::string_view expected) override {
        const std::uint32_t id = take();
        const Node& node = nodes_[id];
        if (node.kind != Node::Kind::Scalar) fail_type(id, expected);
        const Resolved r = resolve(node);
        if (r.kind != Resolved::Kind::Integer || (r.number.kind == json::Number::Kind::Signed &&
                                                  r.number.i != 0)) {
            fail_type(id, expected);
        }
        if (r.number.kind == json::Number::Kind::Signed) return 0;  // "-0"
        if (r.number.u > max) fail_at(json::invalid_value(json::describe(r.number), expected), node.at);
        return r.number.u;
    }
    json::Value read_any() override {
        const std::uint32_t id = value_;
        return to_value(id, static_cast<int>(frames_.size()));
    }
    void skip() override { take(); }

    void fail(std::string message) override { fail_at(std::move(message), where_); }

private:
    bool is_mapping_or_empty(std::uint32_t id) const {
        const Node& node = nodes_[id];
        return node.kind == Node::Kind::Mapping ||
               (node.kind == Node::Kind::Scalar && node.plain && node.tag.empty() && node.text.empty());
    }

    [[noreturn]] void fail_type(std::uint32_t id, std::string_view expected) const {
        fail_at(json::invalid_type(describe(nodes_[id]), expected), nodes_[id].at);
    }

    void visit(std::uint32_t id) {
        if (++visits_ > budget_) {
            fail_at("aliases expand the document beyond " + std::to_string(budget_) + " nodes",
                    nodes_[id].at);
        }
    }

    std::uint32_t take() {
        const std::uint32_t id = value_;
        visit(id);
        where_ = nodes_[id].at;
        return id;
    }

    template <class Body>
    void enter(std::uint32_t id, Body&& body) {
        frames_.push_back({id, 0});
        const std::size_t depth = frames_.size();
        if (depth > static_cast<std::size_t>(kMaxNesting)) {
            fail_at(kTooDeep, nodes_[id].at);
        }
        body();
        frames_.pop_back();
    }

    // `depth` counts the containers around the node; bounded by kMaxNesting,
    // also through aliases, so this recursion is bounded too.
    json::Value to_value(std::uint32_t id, int depth) {
        visit(id);
        const Node& node = nodes_[id];
        json::Value v;
        if (node.kind == Node::Kind::Scalar) {
            const Resolved r = resolve(node);
            switch (r.kind) {
            case Resolved::Kind::Null: break;
            case Resolved::Kind::Boolean:
                v.kind = json::Value::Kind::Boolean;
                v.boolean = r.boolean;
                break;
            case Resolved::Kind::Integer:
            case Resolved::Kind::Float:
                if (r.number.kind == json::Number::Kind::Float && !std::isfinite(r.number.f)) {
                    break;  // infinities and NaN are kept as null
                }
                v.kind = json::Value::Kind::Number;
                v.number = r.number;
                break;
            case Resolved::Kind::Text:
                v.kind = json::Value::Kind::String;
                v.string = node.text;
                break;
            }
            return v;
        }
        if (depth + 1 > kMaxNesting) fail_at(kTooDeep, node.at);
        if (node.kind == Node::Kind::Sequence) {
            v.kind = json::Value::Kind::Array;
            for (std::uint32_t child : node.children) v.items.push_back(to_value(child, depth + 1));
            return v;
        }
        v.kind = json::Value::Kind::Object;
        std::unordered_map<std::string, std::size_t> index;  // a repeated key keeps its last value
        for (std::size_t k = 0; k < node.children.size(); k += 2) {
            const std::uint32_t key_id = node.children[k];
            visit(key_id);
            if (nodes_[key_id].kind != Node::Kind::Scalar) fail_type(key_id, detail::kMapKey);
            json::Value item = to_value(node.children[k + 1], depth + 1);
            const std::string& key = nodes_[key_id].text;
            const auto [at, inserted] = index.try_emplace(key, v.items.size());
            if (inserted) {
                v.keys.push_back(key);
                v.items.push_back(std::move(item));
            } else {
                v.items[at->second] = std::move(item);
            }
        }
        return v;
    }

    const std::vector<Node>& nodes_;
    std::uint32_t value_;  ///< the node the next operation reads
    json::Position where_{1, 1};
    std::vector<Frame> frames_;
    std::size_t visits_ = 0;
    std::size_t budget_;
};

}  // namespace

Result<SpecTemplate> spec_from_yaml(std::string_view text) {
    try {
        const Tree tree = build_tree(text);
        YamlSource source(tree);
        return detail::read_spec(source);
    } catch (const json::Error& e) {
        return CoreError::invalid_config(kSpecSubject, e.text());
    }
}

}  // namespace korvel::spec_builder
