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

// What a field holds in the document.
enum class FieldKind : std::uint8_t { Number, Unsigned, Numbers, Documents };

struct Field {
    std::string_view name;
    FieldKind kind = FieldKind::Number;
};

// The document form of one family: its fields in order and the struct its
// reader names in failures. Indexed by family.
struct VariantForm {
    std::string_view name;
    std::array<Field, 4> fields;
    std::size_t count;
    std::string_view type_text;  // "struct variant Kind::V"
};

constexpr FieldKind N = FieldKind::Number;

constexpr std::array<VariantForm, 17> kForms = {{
    {"Dirac", {{{"value", N}}}, 1, "struct variant Kind::Dirac"},
    {"Gaussian", {{{"mean", N}, {"std_dev", N}}}, 2, "struct variant Kind::Gaussian"},
    {"Uniform", {{{"low", N}, {"high", N}}}, 2, "struct variant Kind::Uniform"},
    {"LogNormal", {{{"mu", N}, {"sigma", N}}}, 2, "struct variant Kind::LogNormal"},
    {"Exponential", {{{"lambda", N}}}, 1, "struct variant Kind::Exponential"},
    {"Gamma", {{{"shape", N}, {"scale", N}}}, 2, "struct variant Kind::Gamma"},
    {"Beta", {{{"alpha", N}, {"beta", N}}}, 2, "struct variant Kind::Beta"},
    {"Weibull", {{{"shape", N}, {"scale", N}}}, 2, "struct variant Kind::Weibull"},
    {"Rayleigh", {{{"scale", N}}}, 1, "struct variant Kind::Rayleigh"},
    {"Gumbel", {{{"location", N}, {"scale", N}}}, 2, "struct variant Kind::Gumbel"},
    {"Cauchy", {{{"location", N}, {"scale", N}}}, 2, "struct variant Kind::Cauchy"},
    {"StudentT", {{{"df", N}, {"location", N}, {"scale", N}}}, 3, "struct variant Kind::StudentT"},
    {"TruncatedNormal", {{{"mean", N}, {"std_dev", N}, {"lower", N}, {"upper", N}}}, 4,
     "struct variant Kind::TruncatedNormal"},
    {"Poisson", {{{"lambda", N}}}, 1, "struct variant Kind::Poisson"},
    {"Binomial", {{{"n", FieldKind::Unsigned}, {"p", N}}}, 2, "struct variant Kind::Binomial"},
    {"Bootstrap", {{{"residuals", FieldKind::Numbers}}}, 1, "struct variant Kind::Bootstrap"},
    {"Mixture", {{{"weights", FieldKind::Numbers}, {"total", N}, {"components", FieldKind::Documents}}}, 3,
     "struct variant Kind::Mixture"},
}};

constexpr std::array<std::string_view, 17> kVariantNames = [] {
    std::array<std::string_view, 17> names{};
    for (std::size_t i = 0; i < kForms.size(); ++i) names[i] = kForms[i].name;
    return names;
}();

// ---------------------------------------------------------------------------
// Writing.

// The scalar fields of a leaf family, in field order.
std::array<double, 4> leaf_numbers(const NoiseModel::Kind& kind) {
    return std::visit(
        [](const auto& v) -> std::array<double, 4> {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, noise::Dirac>) return {v.value};
            else if constexpr (std::is_same_v<V, noise::Gaussian>) return {v.mean, v.std_dev};
            else if constexpr (std::is_same_v<V, noise::Uniform>) return {v.low, v.high};
            else if constexpr (std::is_same_v<V, noise::LogNormal>) return {v.mu, v.sigma};
            else if constexpr (std::is_same_v<V, noise::Exponential>) return {v.lambda};
            else if constexpr (std::is_same_v<V, noise::Gamma>) return {v.shape, v.scale};
            else if constexpr (std::is_same_v<V, noise::Beta>) return {v.alpha, v.beta};
            else if constexpr (std::is_same_v<V, noise::Weibull>) return {v.shape, v.scale};
            else if constexpr (std::is_same_v<V, noise::Rayleigh>) return {v.scale};
            else if constexpr (std::is_same_v<V, noise::Gumbel>) return {v.location, v.scale};
            else if constexpr (std::is_same_v<V, noise::Cauchy>) return {v.location, v.scale};
            else if constexpr (std::is_same_v<V, noise::StudentT>) return {v.df, v.location, v.scale};
            else if constexpr (std::is_same_v<V, noise::TruncatedNormal>)
                return {v.mean, v.std_dev, v.lower, v.upper};
            else if constexpr (std::is_same_v<V, noise::Poisson>) return {v.lambda};
            else if constexpr (std::is_same_v<V, noise::Binomial>) return {0.0, v.p};
            else return {};
        },
        kind);
}

struct DocumentWriter {
    json::Writer& w;

    void numbers(std::string_view name, const std::vector<double>& xs) {
        w.key(name);
        w.begin_array();
        for (double x : xs) w.number(x);
        w.end_array();
    }

    void enter(const NoiseModel& model) {
        const VariantForm& form = kForms[static_cast<std::size_t>(model.family())];
        w.begin_object();
        w.key("kind");
        w.begin_object();
        w.key(form.name);
        w.begin_object();
        if (const auto* b = model.get_if<noise::Bootstrap>()) {
            numbers("residuals", b->residuals);
        } else if (const auto* m = model.get_if<noise::Mixture>()) {
            numbers("weights", m->weights);
            w.key("total");
            w.number(m->total);
            w.key("components");
            w.begin_array();  // the components follow as the walk enters them
        } else {
            const std::array<double, 4> values = leaf_numbers(model.kind());
            for (std::size_t i = 0; i < form.count; ++i) {
                w.key(form.fields[i].name);
                if (form.fields[i].kind == FieldKind::Unsigned) {
                    w.unsigned_integer(model.get_if<noise::Binomial>()->n);
                } else {
                    w.number(values[i]);
                }
            }
        }
    }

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
    std::array<bool, 4> present{};
    std::array<double, 4> numbers{};
    std::uint64_t count = 0;             // the Binomial n
    std::vector<double> list;            // residuals or weights
    std::vector<NoiseModel> components;  // Mixture components
};

NoiseModel read_model(Reader& r);

void read_field(Reader& r, RawModel& raw, std::size_t i) {
    switch (kForms[raw.variant].fields[i].kind) {
    case FieldKind::Number:
        raw.numbers[i] = r.read_f64();
        break;
    case FieldKind::Unsigned:
        raw.count = r.read_unsigned(std::numeric_limits<std::uint64_t>::max(), "u64");
        break;
    case FieldKind::Numbers:
        raw.list.clear();
        r.read_seq("a sequence", [&] {
            while (r.next_element()) raw.list.push_back(r.read_f64());
        });
        break;
    case FieldKind::Documents:
        raw.components.clear();
        r.read_seq("a sequence", [&] {
            while (r.next_element()) raw.components.push_back(read_model(r));
        });
        break;
    }
    raw.present[i] = true;
}

RawModel read_fields(Reader& r, std::size_t variant) {
    const VariantForm& form = kForms[variant];
    return r.read_struct(form.type_text, [&](Form shape) {
        RawModel raw;
        raw.variant = variant;
        if (shape == Form::Array) {
            for (std::size_t i = 0; i < form.count; ++i) {
                if (!r.next_element()) r.fail(json::invalid_length(i, form.type_text, form.count));
                read_field(r, raw, i);
            }
            return raw;
        }
        std::string key;
        while (r.next_key(key)) {
            std::size_t field = form.count;
            for (std::size_t i = 0; i < form.count; ++i) {
                if (form.fields[i].name == key) field = i;
            }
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
        if (!v.has_content) r.fail_unit_variant("struct variant");
        return read_fields(r, v.index);
    });
}

Result<NoiseModel> build(RawModel&& raw) {
    const auto& x = raw.numbers;
    switch (static_cast<NoiseFamily>(raw.variant)) {
    case NoiseFamily::Dirac: return NoiseModel::dirac(x[0]);
    case NoiseFamily::Gaussian: return NoiseModel::gaussian(x[0], x[1]);
    case NoiseFamily::Uniform: return NoiseModel::uniform(x[0], x[1]);
    case NoiseFamily::LogNormal: return NoiseModel::log_normal(x[0], x[1]);
    case NoiseFamily::Exponential: return NoiseModel::exponential(x[0]);
    case NoiseFamily::Gamma: return NoiseModel::gamma(x[0], x[1]);
    case NoiseFamily::Beta: return NoiseModel::beta(x[0], x[1]);
    case NoiseFamily::Weibull: return NoiseModel::weibull(x[0], x[1]);
    case NoiseFamily::Rayleigh: return NoiseModel::rayleigh(x[0]);
    case NoiseFamily::Gumbel: return NoiseModel::gumbel(x[0], x[1]);
    case NoiseFamily::Cauchy: return NoiseModel::cauchy(x[0], x[1]);
    case NoiseFamily::StudentT: return NoiseModel::student_t(x[0], x[1], x[2]);
    case NoiseFamily::TruncatedNormal: return NoiseModel::truncated_normal(x[0], x[1], x[2], x[3]);
    case NoiseFamily::Poisson: return NoiseModel::poisson(x[0]);
    case NoiseFamily::Binomial: return NoiseModel::binomial(raw.count, x[1]);
    case NoiseFamily::Bootstrap: return NoiseModel::bootstrap(std::move(raw.list));
    case NoiseFamily::Mixture:
        // The stored total is the constructor's own sum; the written one is not used.
        return NoiseModel::mixture(std::move(raw.list), std::move(raw.components));
    }
    return NoiseModel::dirac(0.0);  // unreachable: every family is listed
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
        std::optional<RawModel> kind;
        std::string key;
        while (r.next_key(key)) {
            if (key == "kind" && kind) r.fail(json::duplicate_field("kind"));
            r.colon();
            if (key == "kind") kind = read_kind(r);
            else r.skip_value();
        }
        if (!kind) r.fail(json::missing_field("kind"));
        return std::move(*kind);
    });
    Result<NoiseModel> model = build(std::move(raw));
    if (!model.ok()) r.fail(model.error().message());
    return std::move(model).value();
}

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
