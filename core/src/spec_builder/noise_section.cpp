#include "spec_builder/noise_section.h"

#include <array>
#include <cmath>  // floor
#include <cstddef>
#include <cstdint>
#include <span>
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

/// One parameter of a family: required, or optional with the value used in
/// its absence.
struct Param {
    std::string_view name;
    std::optional<double> fallback;
};

/// One family as a template names it: its accepted names, its parameters in
/// reading order and its validating constructor over the values read.
struct Family {
    std::array<std::string_view, 2> names;  ///< an unused second name is empty
    NoiseFamily family;
    std::array<Param, 4> params;
    std::size_t count;
    Result<NoiseModel> (*make)(std::span<const double> v);
};

constexpr std::optional<double> kRequired = std::nullopt;

// 2^64: the first value a u64 count cannot hold.
constexpr double kTwoTo64 = 18446744073709551616.0;

// clang-format off
constexpr Family kFamilies[] = {
    {{"dirac", ""}, NoiseFamily::Dirac, {{{"value", kRequired}}}, 1,
     [](std::span<const double> v) { return NoiseModel::dirac(v[0]); }},
    {{"gaussian", "normal"}, NoiseFamily::Gaussian, {{{"mean", 0.0}, {"std_dev", kRequired}}}, 2,
     [](std::span<const double> v) { return NoiseModel::gaussian(v[0], v[1]); }},
    {{"uniform", ""}, NoiseFamily::Uniform, {{{"low", kRequired}, {"high", kRequired}}}, 2,
     [](std::span<const double> v) { return NoiseModel::uniform(v[0], v[1]); }},
    {{"lognormal", "log_normal"}, NoiseFamily::LogNormal, {{{"mu", kRequired}, {"sigma", kRequired}}}, 2,
     [](std::span<const double> v) { return NoiseModel::log_normal(v[0], v[1]); }},
    {{"exponential", ""}, NoiseFamily::Exponential, {{{"lambda", kRequired}}}, 1,
     [](std::span<const double> v) { return NoiseModel::exponential(v[0]); }},
    {{"gamma", ""}, NoiseFamily::Gamma, {{{"shape", kRequired}, {"scale", kRequired}}}, 2,
     [](std::span<const double> v) { return NoiseModel::gamma(v[0], v[1]); }},
    {{"beta", ""}, NoiseFamily::Beta, {{{"alpha", kRequired}, {"beta", kRequired}}}, 2,
     [](std::span<const double> v) { return NoiseModel::beta(v[0], v[1]); }},
    {{"weibull", ""}, NoiseFamily::Weibull, {{{"shape", kRequired}, {"scale", kRequired}}}, 2,
     [](std::span<const double> v) { return NoiseModel::weibull(v[0], v[1]); }},
    {{"rayleigh", ""}, NoiseFamily::Rayleigh, {{{"scale", kRequired}}}, 1,
     [](std::span<const double> v) { return NoiseModel::rayleigh(v[0]); }},
    {{"gumbel", ""}, NoiseFamily::Gumbel, {{{"location", kRequired}, {"scale", kRequired}}}, 2,
     [](std::span<const double> v) { return NoiseModel::gumbel(v[0], v[1]); }},
    {{"cauchy", ""}, NoiseFamily::Cauchy, {{{"location", kRequired}, {"scale", kRequired}}}, 2,
     [](std::span<const double> v) { return NoiseModel::cauchy(v[0], v[1]); }},
    {{"studentt", "student_t"}, NoiseFamily::StudentT,
     {{{"df", kRequired}, {"location", 0.0}, {"scale", 1.0}}}, 3,
     [](std::span<const double> v) { return NoiseModel::student_t(v[0], v[1], v[2]); }},
    {{"truncatednormal", "truncated_normal"}, NoiseFamily::TruncatedNormal,
     {{{"mean", 0.0}, {"std_dev", kRequired}, {"lower", kRequired}, {"upper", kRequired}}}, 4,
     [](std::span<const double> v) { return NoiseModel::truncated_normal(v[0], v[1], v[2], v[3]); }},
    {{"poisson", ""}, NoiseFamily::Poisson, {{{"lambda", kRequired}}}, 1,
     [](std::span<const double> v) { return NoiseModel::poisson(v[0]); }},
    // `n` has passed the whole-count check before this runs.
    {{"binomial", ""}, NoiseFamily::Binomial, {{{"n", kRequired}, {"p", kRequired}}}, 2,
     [](std::span<const double> v) { return NoiseModel::binomial(static_cast<std::uint64_t>(v[0]), v[1]); }},
};
// clang-format on

constexpr const char* kUnknownModelTail =
    "; supported: dirac, gaussian, uniform, lognormal, exponential, gamma, beta, weibull, rayleigh, "
    "gumbel, cauchy, studentt, truncatednormal, poisson, binomial. For bootstrap or mixture models, "
    "register them on a lifting registry directly";

const Family* find_family(std::string_view lowered) {
    for (const Family& f : kFamilies) {
        if (f.names[0] == lowered || (!f.names[1].empty() && f.names[1] == lowered)) return &f;
    }
    return nullptr;
}

const json::Number* number_param(const NoiseDef& def, std::string_view name) {
    const auto it = def.params.find(name);
    if (it == def.params.end() || it->second.kind != json::Value::Kind::Number) return nullptr;
    return &it->second.number;
}

Result<stats::NoiseInteraction> interaction_from_text(std::string_view text) {
    const std::string lowered = unicode::to_lower(text);
    if (lowered == "additive") return stats::NoiseInteraction::Additive;
    if (lowered == "multiplicative") return stats::NoiseInteraction::Multiplicative;
    return spec_error("unknown noise interaction '" + lowered + "'; use 'additive' or 'multiplicative'");
}

}  // namespace

Result<double> require_noise_param(const NoiseDef& def, std::string_view name, std::string_view family) {
    if (const json::Number* n = number_param(def, name)) return n->as_double();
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
    std::array<double, 4> values{};
    for (std::size_t i = 0; i < family->count; ++i) {
        const Param& p = family->params[i];
        if (p.fallback) {
            values[i] = optional_noise_param(def, p.name).value_or(*p.fallback);
            continue;
        }
        Result<double> v = require_noise_param(def, p.name, display);
        if (!v) return std::move(v).error();
        values[i] = *v;
        if (family->family == NoiseFamily::Binomial && i == 0) {
            const double n = values[0];
            if (!(n >= 0.0 && n < kTwoTo64 && n == std::floor(n))) {
                return spec_error("binomial 'n' must be a non-negative integer that fits a u64, got " +
                                  display_number(n));
            }
        }
    }
    return family->make(std::span<const double>(values.data(), family->count));
}

Result<stats::LiftingRegistry> build_lifting_registry(const SpecBuilder& builder) {
    Result<ResolvedSpec> resolved = resolve_builder(builder);
    if (!resolved) return std::move(resolved).error();
    const SpecTemplate& spec = builder.spec;

    // The template's entries, each replaced whole by the active variant's
    // entry of the same signal; the variant's other signals follow. A
    // template without a noise table takes the variant's entries alone.
    NameMap<NoiseDef> merged;
    if (spec.noise) merged = *spec.noise;
    if (const VariantDef* variant = active_variant(*resolved); variant && variant->noise) {
        for (const auto& [signal, def] : *variant->noise) merged.insert_or_assign(signal, def);
    }

    stats::LiftingRegistry registry;
    for (const auto& [signal, def] : merged) {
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
