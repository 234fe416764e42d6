/*
 * Builds a `SpecTemplate` from the keys, elements and scalars that a `RecordSource` hands out,
 * with the rules for records kept here and the syntax left to the source. Compile-time `Shape`
 * tables name the fields of a record and point at its members. `read_record` walks one record, and
 * the `read_value` overload chosen by a member's type converts its value, calling back into
 * `read_record` for nested records and maps of them. Failures leave through `source.fail`, and the
 * code after such a call counts on its not returning.
 */
#include "spec_builder/record_engine.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace korvel::spec_builder::detail {
namespace {

using json::Form;

// ---------------------------------------------------------------------------
// The records: for each, its name in type and length failures and its
// fields in declaration order (which is also the order of the array form).
// A field is required exactly when its member is not an std::optional;
// `word` names an unsigned field's width.

template <class R, class M>
struct Field {
    std::string_view name;
    // The member's type selects the `read_value` overload, so changing a type in the template
    // changes how its text is converted.
    M R::*member;
    // Used in the failure text of unsigned fields; the overloads for text, doubles, sequences and
    // records ignore it.
    std::string_view word = {};
};

// Lets the compiler deduce record and member type from the pointer, so the tables below need not
// spell them out.
template <class R, class M>
constexpr Field<R, M> field(std::string_view name, M R::*member, std::string_view word = {}) {
    return {name, member, word};
}

template <class R>
struct Shape;  // specialised per record below

// The order of these fields is visible in failures: an empty document lacks several of them, and
// `metadata` is reported because it comes first.
template <>
struct Shape<SpecTemplate> {
    static constexpr std::string_view name = "struct SpecTemplate";
    static constexpr auto fields = std::make_tuple(
        field("metadata", &SpecTemplate::metadata), field("variables", &SpecTemplate::variables),
        field("parameters", &SpecTemplate::parameters), field("formulas", &SpecTemplate::formulas),
        field("noise", &SpecTemplate::noise), field("noise_fit", &SpecTemplate::noise_fit),
        field("verification", &SpecTemplate::verification),
        field("variants", &SpecTemplate::variants));
};

template <>
struct Shape<Metadata> {
    static constexpr std::string_view name = "struct Metadata";
    static constexpr auto fields = std::make_tuple(
        field("name", &Metadata::name), field("domain", &Metadata::domain),
        field("description", &Metadata::description), field("references", &Metadata::references));
};

template <>
struct Shape<VariableDef> {
    static constexpr std::string_view name = "struct VariableDef";
    static constexpr auto fields = std::make_tuple(field("unit", &VariableDef::unit),
                                                   field("description", &VariableDef::description));
};

// The order fixes the array form: in `["float", 30]` the first element is the type and the second
// the default. Inserting a field anywhere but at the end would shift the meaning of such arrays.
template <>
struct Shape<ParameterDef> {
    static constexpr std::string_view name = "struct ParameterDef";
    static constexpr auto fields = std::make_tuple(
        field("type", &ParameterDef::type), field("default", &ParameterDef::default_value),
        field("unit", &ParameterDef::unit), field("range", &ParameterDef::range),
        field("description", &ParameterDef::description));
};

template <>
struct Shape<Formulas> {
    static constexpr std::string_view name = "struct Formulas";
    static constexpr auto fields = std::make_tuple(
        field("deterministic", &Formulas::deterministic),
        field("probabilistic", &Formulas::probabilistic));
};

// A noise entry has no array form, and every key that names no field goes
// into `params` instead of being skipped.
template <>
struct Shape<NoiseDef> {
    static constexpr std::string_view name = "struct NoiseDef";
    static constexpr bool no_array_form = true;
    static constexpr auto fields = std::make_tuple(field("model", &NoiseDef::model),
                                                   field("interaction", &NoiseDef::interaction));
    static constexpr auto extra_keys = &NoiseDef::params;
};

template <>
struct Shape<NoiseFitDef> {
    static constexpr std::string_view name = "struct NoiseFitDef";
    // `kU32` only words the failure. The limit itself comes from the overload for the member's
    // type, so widening a member means changing its word here too.
    static constexpr auto fields = std::make_tuple(
        field("algorithm", &NoiseFitDef::algorithm), field("k", &NoiseFitDef::k, kU32),
        field("max_iters", &NoiseFitDef::max_iters, kU32),
        field("interaction", &NoiseFitDef::interaction));
};

template <>
struct Shape<VerificationConfig> {
    static constexpr std::string_view name = "struct VerificationConfig";
    static constexpr auto fields = std::make_tuple(field("smc", &VerificationConfig::smc),
                                                   field("sprt", &VerificationConfig::sprt),
                                                   field("ams", &VerificationConfig::ams));
};

template <>
struct Shape<SmcSettings> {
    static constexpr std::string_view name = "struct SmcSettings";
    static constexpr auto fields =
        std::make_tuple(field("confidence", &SmcSettings::confidence),
                        field("sample_budget", &SmcSettings::sample_budget, kU64));
};

template <>
struct Shape<stats::SprtConfig> {
    // The name shown in failures is independent of the C++ type, which belongs to `stats` and is
    // filled directly.
    static constexpr std::string_view name = "struct SprtSettings";
    static constexpr auto fields = std::make_tuple(
        field("p0", &stats::SprtConfig::p0), field("p1", &stats::SprtConfig::p1),
        field("alpha", &stats::SprtConfig::alpha), field("beta", &stats::SprtConfig::beta),
        field("max_samples", &stats::SprtConfig::max_samples, kUsize));
};

template <>
struct Shape<AmsSettings> {
    static constexpr std::string_view name = "struct AmsSettings";
    static constexpr auto fields =
        std::make_tuple(field("num_particles", &AmsSettings::num_particles, kUsize),
                        field("max_steps", &AmsSettings::max_steps, kUsize));
};

template <>
struct Shape<VariantDef> {
    static constexpr std::string_view name = "struct VariantDef";
    static constexpr auto fields = std::make_tuple(
        field("description", &VariantDef::description), field("formulas", &VariantDef::formulas),
        field("parameters", &VariantDef::parameters), field("noise", &VariantDef::noise));
};

template <>
struct Shape<VariantFormulas> {
    static constexpr std::string_view name = "struct VariantFormulas";
    static constexpr auto fields =
        std::make_tuple(field("deterministic", &VariantFormulas::deterministic),
                        field("probabilistic", &VariantFormulas::probabilistic));
};

template <>
struct Shape<VariantParamOverride> {
    static constexpr std::string_view name = "struct VariantParamOverride";
    static constexpr auto fields =
        std::make_tuple(field("default", &VariantParamOverride::default_value));
};

constexpr std::string_view kSequence = "a sequence";
constexpr std::string_view kMap = "a map";
constexpr std::string_view kPair = "an array of length 2";

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// Holds once `Shape` is specialised for the type. It steers such types to the record overloads, so
// a new record needs nothing more than a `Shape` to be readable.
template <class R>
concept Record = requires { Shape<R>::fields; };

// Tests whether `no_array_form` exists, not its value: setting it to false in a `Shape` would
// still turn the array form off.
template <class R>
constexpr bool has_array_form() {
    if constexpr (requires { Shape<R>::no_array_form; }) {
        return false;
    } else {
        return true;
    }
}

// Taken from the tuple, so the name, required and seen arrays grow along with the field list.
template <class R>
constexpr std::size_t field_count = std::tuple_size_v<std::remove_const_t<decltype(Shape<R>::fields)>>;

/// Field names and required flags, in declaration order.
template <class R>
struct FieldTable {
    std::array<std::string_view, field_count<R>> names;
    std::array<bool, field_count<R>> required;
};

// The comma fold runs from left to right, so `i` follows declaration order. The member expression
// yields a reference, which has to be stripped or `IsOptional` would never match and optional
// fields would count as required. For `SpecTemplate` this marks `metadata` as required and `noise`
// as not.
template <class R>
constexpr FieldTable<R> field_table() {
    FieldTable<R> table{};
    std::size_t i = 0;
    std::apply(
        [&](const auto&... f) {
            ((table.names[i] = f.name,
              table.required[i] = !IsOptional<std::remove_cvref_t<decltype(std::declval<R&>().*f.member)>>::value,
              ++i),
             ...);
        },
        Shape<R>::fields);
    return table;
}

// ---------------------------------------------------------------------------
// Conversions, by the member's type.

template <Record R>
R read_record(RecordSource& source);

void read_value(RecordSource& source, std::string& out, std::string_view) {
    out = source.read_text();
}

void read_value(RecordSource& source, double& out, std::string_view) {
    out = source.read_f64(kF64);
}

void read_value(RecordSource& source, std::uint64_t& out, std::string_view word) {
    out = source.read_unsigned(std::numeric_limits<std::uint64_t>::max(), word);
}

// The source is given the largest 32-bit value, 4294967295, as its limit, so the cast drops no
// bits.
void read_value(RecordSource& source, std::uint32_t& out, std::string_view word) {
    out = static_cast<std::uint32_t>(
        source.read_unsigned(std::numeric_limits<std::uint32_t>::max(), word));
}

void read_value(RecordSource& source, std::vector<std::string>& out, std::string_view) {
    source.sequence(kSequence, [&] {
        while (source.next_element()) out.push_back(source.read_text());
    });
}

// Takes two elements by position. For `[0.0]` the first is stored, then the source has none at i =
// 1 and the failure reports length 1. A third element is not looked at here; that is left to
// `sequence`.
void read_value(RecordSource& source, std::array<double, 2>& out, std::string_view) {
    source.sequence(kPair, [&] {
        for (std::size_t i = 0; i < out.size(); ++i) {
            if (!source.next_element()) source.fail(json::invalid_length(i, kPair));
            out[i] = source.read_f64(kF64);
        }
    });
}

template <Record R>
void read_value(RecordSource& source, R& out, std::string_view) {
    out = read_record<R>(source);
}

// A name given twice keeps the later entry.
template <Record R>
void read_value(RecordSource& source, NameMap<R>& out, std::string_view) {
    source.map(kMap, [&] {
        std::string name;
        while (source.next_key(name, kMapKey)) {
            R entry = read_record<R>(source);
            // The entry is read in full first and then replaces an earlier one whole, so fields
            // set only by the earlier entry do not survive.
            out.insert_or_assign(name, std::move(entry));
        }
    });
}

// A null leaves the member empty. Otherwise a value is created first and filled in place by the
// overload for the inner type, so an empty table gives a present value and not an absent one.
// Required members do not pass through here, so a null for one of them goes to its plain
// conversion.
template <class T>
void read_value(RecordSource& source, std::optional<T>& out, std::string_view word) {
    if (source.take_null()) return;
    read_value(source, out.emplace(), word);
}

// Turns an index known at run time into a tuple position, which must be a constant: the fold
// compares `index` with each position and reads at the one that matches. For `ParameterDef`, index
// 2 reads `unit`.
template <class R, std::size_t... I>
void read_field_at(RecordSource& source, R& out, std::size_t index, std::index_sequence<I...>) {
    const auto read = [&](const auto& f) { read_value(source, out.*f.member, f.word); };
    ((index == I ? read(std::get<I>(Shape<R>::fields)) : void()), ...);
}

// ---------------------------------------------------------------------------
// Records.

template <Record R>
R read_record(RecordSource& source) {
    constexpr std::size_t n = field_count<R>;
    static constexpr FieldTable<R> table = field_table<R>();
    const auto read_field = [&](R& out, std::size_t i) {
        read_field_at(source, out, i, std::make_index_sequence<n>{});
    };

    R out{};
    // The source learns whether an array is acceptable before it calls back with the form it
    // found, so a noise entry written as an array is for the source to refuse.
    source.record(Shape<R>::name, has_array_form<R>(), [&](Form form) {
        if constexpr (has_array_form<R>()) {
            if (form == Form::Array) {
                // Fields by position; the array may end after any field
                // that no later required field follows.
                for (std::size_t i = 0; i < n; ++i) {
                    if (!source.next_element()) {
                        // The length reported is the position of the first required field not
                        // reached, which can exceed the number of elements read when optional
                        // fields come before it. `["float", 30]` ends at i = 2, where unit, range
                        // and description are all optional, so the read succeeds with those three
                        // empty.
                        for (std::size_t j = i; j < n; ++j) {
                            if (table.required[j]) {
                                source.fail(json::invalid_length(j, Shape<R>::name, n));
                            }
                        }
                        return;
                    }
                    read_field(out, i);
                }
                return;
            }
        }
        std::array<bool, n> seen{};
        std::string key;
        while (source.next_key(key, kFieldKey)) {
            // Names are compared exactly, letter case included; i == n afterwards means the key
            // names no field.
            std::size_t i = 0;
            while (i < n && table.names[i] != key) ++i;
            if (i == n) {
                // Keys kept as extras bypass the `seen` check, so a repeated one that gets this
                // far replaces the earlier value instead of failing.
                if constexpr (requires { Shape<R>::extra_keys; }) {
                    (out.*Shape<R>::extra_keys).insert_or_assign(key, source.read_any());
                } else {
                    // The value has to be consumed even though it is not wanted, or the next call
                    // for a key would start in the middle of it.
                    source.skip();
                }
                continue;
            }
            // Checked before the value is read, so a repeated key fails as a duplicate whatever
            // its value is.
            if (seen[i]) source.fail(json::duplicate_field(key));
            // Set for a null as well, so an optional field given first as null and then with a
            // value is still a duplicate.
            seen[i] = true;
            read_field(out, i);
        }
        // Runs after the last key, since keys may come in any order. A faulty value or a duplicate
        // is thus reported ahead of a missing field, and of several missing fields the first
        // declared is named.
        for (std::size_t i = 0; i < n; ++i) {
            if (table.required[i] && !seen[i]) source.fail(json::missing_field(table.names[i]));
        }
    });
    return out;
}

}  // namespace

// The one entry point for the readers; whatever the source throws passes through, so no partly
// filled template is returned.
SpecTemplate read_spec(RecordSource& source) { return read_record<SpecTemplate>(source); }

void fail_at(std::string message, json::Position at) { throw json::Error{std::move(message), at}; }

json::Position position_in(std::string_view text, std::size_t index) {
    std::uint64_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t k = 0; k < index && k < text.size(); ++k) {
        if (text[k] == '\n') {
            ++line;
            line_start = k + 1;
        }
    }
    return {line, index - line_start + 1};
}

}  // namespace korvel::spec_builder::detail
