/*
 * Turns the noise entries of a template into a registry of noise models. build_lifting_registry
 * resolves the builder, lays the active variant's entries over the template's, and converts them
 * one by one in map order, stopping at the first failure. noise_model_from_def finds the family by
 * its lower-cased name in kFamilies and walks the fields of the family's form, taking each value
 * from the entry's params or from the table's fallback. Table and forms are tied by position
 * alone, so the fallbacks must follow the order of the form's fields.
 */
#include "spec_builder/noise_section.h"

#include <array>
#include <cmath>  // floor
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "number_format.h"
#include "spec_builder/customize.h"
#include "unicode.h"

namespace korvel::spec_builder {
namespace {

using stats::NoiseFamily;
using stats::NoiseModel;

CoreError spec_error(std::string message) {
    return CoreError::invalid_config(kSpecSubject, std::move(message));
}

/// One family as a template names it: its accepted names and, for each of
/// its parameters (the family's fields, in order), the value used in its
/// absence, or nothing where it is required.
struct Family {
    std::array<std::string_view, 2> names;  ///< an unused second name is empty
    NoiseFamily family;
    // Elements left out of a table row are empty and so count as required. A family's form may
    // have at most four fields, since the field index is used here directly.
    std::array<std::optional<double>, 4> fallbacks;
};

constexpr std::optional<double> kRequired = std::nullopt;

// 2^64: the first value a u64 count cannot hold.
constexpr double kTwoTo64 = 18446744073709551616.0;

// clang-format off
constexpr Family kFamilies[] = {
    {{"dirac", ""}, NoiseFamily::Dirac, {kRequired}},
    {{"gaussian", "normal"}, NoiseFamily::Gaussian, {0.0, kRequired}},
    {{"uniform", ""}, NoiseFamily::Uniform, {kRequired, kRequired}},
    {{"lognormal", "log_normal"}, NoiseFamily::LogNormal, {kRequired, kRequired}},
    {{"exponential", ""}, NoiseFamily::Exponential, {kRequired}},
    {{"gamma", ""}, NoiseFamily::Gamma, {kRequired, kRequired}},
    {{"beta", ""}, NoiseFamily::Beta, {kRequired, kRequired}},
    {{"weibull", ""}, NoiseFamily::Weibull, {kRequired, kRequired}},
    {{"rayleigh", ""}, NoiseFamily::Rayleigh, {kRequired}},
    {{"gumbel", ""}, NoiseFamily::Gumbel, {kRequired, kRequired}},
    {{"cauchy", ""}, NoiseFamily::Cauchy, {kRequired, kRequired}},
    {{"studentt", "student_t"}, NoiseFamily::StudentT, {kRequired, 0.0, 1.0}},
    {{"truncatednormal", "truncated_normal"}, NoiseFamily::TruncatedNormal, {0.0, kRequired, kRequired, kRequired}},
    {{"poisson", ""}, NoiseFamily::Poisson, {kRequired}},
    {{"binomial", ""}, NoiseFamily::Binomial, {kRequired, kRequired}},
};
// clang-format on

// A template reads numbers alone: every family it offers has only number
// and count fields.
constexpr bool numeric_fields_only() {
    for (const Family& f : kFamilies) {
        const stats::NoiseForm& form = stats::noise_form(f.family);
        for (std::size_t i = 0; i < form.count; ++i) {
            const stats::NoiseFieldKind kind = form.fields[i].kind;
            if (kind != stats::NoiseFieldKind::Number && kind != stats::NoiseFieldKind::Count) return false;
        }
    }
    return true;
}
// Adding a family with a field of another kind stops the build here, as noise_model_from_def fills
// only numbers and a count.
static_assert(numeric_fields_only());

constexpr const char* kUnknownModelTail =
    "; supported: dirac, gaussian, uniform, lognormal, exponential, gamma, beta, weibull, rayleigh, "
    "gumbel, cauchy, studentt, truncatednormal, poisson, binomial. For bootstrap or mixture models, "
    "register them on a lifting registry directly";

const Family* find_family(std::string_view lowered) {
    for (const Family& f : kFamilies) {
        // The empty second name must be skipped: otherwise an empty model name would match
        // `dirac`, the first row.
        if (f.names[0] == lowered || (!f.names[1].empty() && f.names[1] == lowered)) return &f;
    }
    return nullptr;
}

// Null both when the name is missing and when its value is not a number; the callers do not tell
// the two apart.
const json::Number* number_param(const NoiseDef& def, std::string_view name) {
    const auto it = def.params.find(name);
    if (it == def.params.end() || it->second.kind != json::Value::Kind::Number) return nullptr;
    return &it->second.number;
}

// Case does not matter, and the failure message shows the lower-cased text rather than the
// template's spelling.
Result<stats::NoiseInteraction> interaction_from_text(std::string_view text) {
    const std::string lowered = unicode::to_lower(text);
    if (lowered == "additive") return stats::NoiseInteraction::Additive;
    if (lowered == "multiplicative") return stats::NoiseInteraction::Multiplicative;
    return spec_error("unknown noise interaction '" + lowered + "'; use 'additive' or 'multiplicative'");
}

}  // namespace

Result<double> require_noise_param(const NoiseDef& def, std::string_view name, std::string_view family) {
    if (const json::Number* n = number_param(def, name)) return n->as_double();
    // Sorting the names makes the message independent of the document's order. Keys with values of
    // other kinds are listed too, so the parameter asked for can itself appear among them.
    std::string given;
    for (const std::string& key : def.params.sorted_names()) {
        if (!given.empty()) given += ", ";
        given += key;
    }
    return spec_error("noise model '" + std::string(family) + "' needs a numeric parameter '" +
                      std::string(name) + "'; given [" + given + "]");
}

std::optional<double> optional_noise_param(const NoiseDef& def, std::string_view name) {
    if (const json::Number* n = number_param(def, name)) return n->as_double();
    return std::nullopt;
}

Result<NoiseModel> noise_model_from_def(const NoiseDef& def) {
    const std::string lowered = unicode::to_lower(def.model);
    const Family* family = find_family(lowered);
    if (!family) return spec_error("unknown noise model '" + lowered + "'" + kUnknownModelTail);
    const char* display = stats::family_name(family->family);
    const stats::NoiseForm& form = stats::noise_form(family->family);
    stats::NoiseFieldValues values;
    for (std::size_t i = 0; i < form.count; ++i) {
        const stats::NoiseField& field = form.fields[i];
        double& value = values.numbers[i];
        // `studentt` needs its first field and takes 0.0 and 1.0 for the other two. The step ends
        // here, before the count check, so a Count field must be given no fallback.
        if (const std::optional<double>& fallback = family->fallbacks[i]) {
            value = optional_noise_param(def, field.name).value_or(*fallback);
            continue;
        }
        Result<double> v = require_noise_param(def, field.name, display);
        if (!v) return std::move(v).error();
        value = *v;
        if (field.kind == stats::NoiseFieldKind::Count) {
            // Written as a negated conjunction so that NaN, for which these comparisons are false,
            // is refused as well. 12.0 passes and 2.5 does not; the bound below 2^64 keeps the
            // conversion to u64 defined.
            if (!(value >= 0.0 && value < kTwoTo64 && value == std::floor(value))) {
                return spec_error(std::string(family->names[0]) + " '" + std::string(field.name) +
                                  "' must be a non-negative integer that fits a u64, got " + display_number(value));
            }
            values.count = static_cast<std::uint64_t>(value);
        }
    }
    return stats::make_noise_model(family->family, std::move(values));
}

Result<stats::LiftingRegistry> build_lifting_registry(const SpecBuilder& builder) {
    Result<ResolvedSpec> resolved = resolve_builder(builder);
    if (!resolved) return std::move(resolved).error();
    const SpecTemplate& spec = builder.spec;

    // The template's entries, each replaced whole by the active variant's
    // entry of the same signal; the variant's other signals follow. A
    // template without a noise table takes the variant's entries alone.
    NameMap<NoiseDef> merged;
    // With signals y, z in the template and z, w in the variant, the result is y, the variant's z,
    // then w: a replaced entry keeps its place. `merged` is a copy, so the builder's spec stays
    // unchanged.
    if (spec.noise) merged = *spec.noise;
    if (const VariantDef* variant = active_variant(*resolved); variant && variant->noise) {
        for (const auto& [signal, def] : *variant->noise) merged.insert_or_assign(signal, def);
    }

    stats::LiftingRegistry registry;
    for (const auto& [signal, def] : merged) {
        // Returning on a failure drops the registry built so far, so a caller gets a full one or
        // an error.
        Result<NoiseModel> model = noise_model_from_def(def);
        if (!model) return std::move(model).error();
        // A faulty model is reported before a faulty interaction of its entry.
        Result<stats::NoiseInteraction> interaction = interaction_from_text(def.interaction);
        if (!interaction) return std::move(interaction).error();
        registry.register_model(signal, *model, *interaction);
    }
    return registry;
}

}  // namespace korvel::spec_builder
