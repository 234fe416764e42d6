/*
 * Converts noise models to JSON text and back. For writing, walk_models calls DocumentWriter on
 * entering and leaving each model, so components land between the two calls. For reading,
 * read_model goes through read_kind and read_fields to read_field, which calls read_model again
 * for the components of a Mixture. The raw fields become a model only in make_noise_model, and
 * both public readers share read_text.
 */
#include "stats/noise_json.h"

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "file_io.h"
#include "json.h"

namespace korvel::stats {
namespace {

using json::Form;
using json::Reader;

// The struct a family's reader names in failures, "struct variant Kind::V",
// indexed by family.
#define KORVEL_NOISE_TYPE_TEXT(family, ...) "struct variant Kind::" #family,
// Lookups use the NoiseFamily value as index, so the family list must keep the order of that enum.
constexpr std::string_view kTypeTexts[] = {
    KORVEL_NOISE_FAMILIES(KORVEL_NOISE_TYPE_TEXT, KORVEL_NOISE_TYPE_TEXT, KORVEL_NOISE_NO_FIELDS)};
#undef KORVEL_NOISE_TYPE_TEXT

// Names sit at their family's index, which lets read_kind use the index of the matched name as the
// family.
constexpr std::array<std::string_view, kNoiseFamilyCount> kVariantNames = [] {
    std::array<std::string_view, kNoiseFamilyCount> names{};
    for (std::size_t i = 0; i < names.size(); ++i) names[i] = noise_form(static_cast<NoiseFamily>(i)).name;
    return names;
}();

// ---------------------------------------------------------------------------
// Writing.

struct DocumentWriter {
    json::Writer& w;

    // Opens the document, kind and field objects and writes the fields. For a Mixture the
    // components array stays open until leave, so components must be its last field: a later one
    // would be written inside the array.
    void enter(const NoiseModel& model) {
        w.begin_object();
        w.key("kind");
        w.begin_object();
        w.key(noise_form(model.family()).name);
        w.begin_object();
        auto field = [&](std::string_view name, const auto& value) {
            using T = std::decay_t<decltype(value)>;
            w.key(name);
            if constexpr (std::is_same_v<T, noise::Number>) {
                w.number(value);
            } else if constexpr (std::is_same_v<T, noise::Count>) {
                w.unsigned_integer(value);
            } else if constexpr (std::is_same_v<T, noise::Numbers>) {
                w.begin_array();
                for (double x : value) w.number(x);
                w.end_array();
            } else {
                static_assert(std::is_same_v<T, noise::Models>);
                w.begin_array();  // the components follow as the walk enters them
            }
        };
        std::visit([&](const auto& k) { noise::for_each_field(k, field); }, model.kind());
    }

    // Closes in reverse order of enter: the components array if there is one, then the three
    // objects.
    void leave(const NoiseModel& model) {
        if (model.get_if<noise::Mixture>() != nullptr) w.end_array();
        w.end_object();
        w.end_object();
        w.end_object();
    }
};

// ---------------------------------------------------------------------------
// Reading.

// The fields of one variant as read, before validation.
struct RawModel {
    std::size_t variant = 0;
    // Indexed by field position in the family's form, so a form may have at most 4 fields.
    std::array<bool, 4> present{};
    // Plain numbers have a slot per field position, but there is one count, one list and one
    // components vector, so a family can hold one field of each of those kinds.
    NoiseFieldValues values;
};

// Declared early because read_field and read_model call each other for nested mixtures.
NoiseModel read_model(Reader& r);

void read_field(Reader& r, RawModel& raw, std::size_t i) {
    NoiseFieldValues& v = raw.values;
    switch (noise_form(static_cast<NoiseFamily>(raw.variant)).fields[i].kind) {
    case NoiseFieldKind::Number:
        v.numbers[i] = r.read_f64();
        break;
    case NoiseFieldKind::Count:
        v.count = r.read_unsigned(std::numeric_limits<std::uint64_t>::max(), "u64");
        break;
    case NoiseFieldKind::Numbers:
        v.list.clear();
        r.read_seq("a sequence", [&] {
            while (r.next_element()) v.list.push_back(r.read_f64());
        });
        break;
    case NoiseFieldKind::Models:
        v.components.clear();
        r.read_seq("a sequence", [&] {
            while (r.next_element()) v.components.push_back(read_model(r));
        });
        break;
    }
    raw.present[i] = true;
}

RawModel read_fields(Reader& r, std::size_t variant) {
    const NoiseForm& form = noise_form(static_cast<NoiseFamily>(variant));
    const std::string_view type_text = kTypeTexts[variant];
    return r.read_struct(type_text, [&](Form shape) {
        RawModel raw;
        raw.variant = variant;
        if (shape == Form::Array) {
            for (std::size_t i = 0; i < form.count; ++i) {
                // The array form is positional and needs all fields: [0] for a Gaussian stops at i
                // = 1 with "invalid length 1". The code after r.fail relies on it not returning.
                if (!r.next_element()) r.fail(json::invalid_length(i, type_text, form.count));
                read_field(r, raw, i);
            }
            return raw;
        }
        std::string key;
        while (r.next_key(key)) {
            // form.count stands for an unknown name, whose value is skipped below.
            std::size_t field = form.count;
            for (std::size_t i = 0; i < form.count; ++i) {
                if (form.fields[i].name == key) field = i;
            }
            // Tested before the colon is read, so the reported position is the end of the repeated
            // key.
            if (field < form.count && raw.present[field]) r.fail(json::duplicate_field(key));
            r.colon();
            if (field < form.count) read_field(r, raw, field);
            else r.skip_value();
        }
        for (std::size_t i = 0; i < form.count; ++i) {
            if (!raw.present[i]) r.fail(json::missing_field(form.fields[i].name));
        }
        return raw;
    });
}

RawModel read_kind(Reader& r) {
    return r.read_enum(kVariantNames, [&](json::Variant v) {
        // A bare string such as "Gaussian" names a variant but brings no fields.
        if (!v.has_content) r.fail_unit_variant("struct variant");
        return read_fields(r, v.index);
    });
}

// One document, object or one-element array, validated as soon as it is
// closed. A validation failure is raised unplaced: inside a components array
// that array places it; at the top it keeps no position.
NoiseModel read_model(Reader& r) {
    RawModel raw = r.read_struct("struct RawNoiseModel", [&](Form shape) {
        if (shape == Form::Array) {
            if (!r.next_element()) r.fail(json::invalid_length(0, "struct RawNoiseModel", 1));
            return read_kind(r);
        }
        // Holds the result and also records that "kind" was seen, for the duplicate and missing
        // tests.
        std::optional<RawModel> kind;
        std::string key;
        while (r.next_key(key)) {
            if (key == "kind" && kind) r.fail(json::duplicate_field("kind"));
            r.colon();
            if (key == "kind") kind = read_kind(r);
            else r.skip_value();
        }
        if (!kind) r.fail(json::missing_field("kind"));
        // Returning *kind would copy the lists and components, since it is not a plain local; the
        // move avoids that.
        return std::move(*kind);
    });
    // A Mixture's written total is not used: the constructor sums the weights.
    Result<NoiseModel> model = make_noise_model(static_cast<NoiseFamily>(raw.variant), std::move(raw.values));
    if (!model.ok()) r.fail(model.error().message());
    return std::move(model).value();
}

// A returned error means failure and leaves out empty; callers must test it before they
// dereference out.
std::optional<json::Error> read_text(std::string_view text, std::optional<NoiseModel>& out) {
    json::Error error;
    out = json::read_document(text, error, [](Reader& r) { return read_model(r); });
    if (out) return std::nullopt;
    return error;
}

}  // namespace

std::string noise_model_to_json(const NoiseModel& model) {
    std::string out;
    json::Writer w(out);
    DocumentWriter writer{w};
    // The writer appends to out by reference, so the text is complete once the walk has left the
    // outermost model.
    walk_models(model, writer);
    return out;
}

Result<NoiseModel> noise_model_from_json(std::string_view text) {
    std::optional<NoiseModel> model;
    if (auto error = read_text(text, model)) return err::InvalidJson{"noise model", error->text()};
    return std::move(*model);
}

std::variant<NoiseModel, NoiseFileFailure> noise_model_from_file(std::string_view path) {
    std::string bytes;
    if (auto failure = file_io::read_file(path, bytes)) return NoiseFileFailure{true, failure->text};
    std::optional<NoiseModel> model;
    if (auto error = read_text(bytes, model)) return NoiseFileFailure{false, error->text()};
    return std::move(*model);
}

}  // namespace korvel::stats
