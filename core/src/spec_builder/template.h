// The template record: one reusable requirement with its
// variables, parameters, formula texts, noise entries, recommended
// verification settings and variants.
//
// Every record is a plain value that owns its texts, lists and maps. An
// optional field that a template leaves out holds no value, which is not the
// same as a present but empty value (an empty `variants` table differs from
// none). Member names are the keys of the file format, except `default`,
// which C++ reserves: it is `default_value` here.
//
// Reading checks shape and kind only; the meaning of the values (finite
// numbers, ranges, formula syntax, model names) is judged when a template is
// used.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json.h"  // json::Value
#include "spec_builder/name_map.h"
#include "stats/settings.h"  // stats::SprtConfig

namespace korvel::spec_builder {

/// The subject of every failure of reading, resolving or using a template:
/// "invalid specification configuration: {}".
inline constexpr const char* kSpecSubject = "specification";


struct Metadata {
    std::string name;    ///< display name, quoted in the builder's messages
    std::string domain;
    std::optional<std::string> description;
    std::optional<std::vector<std::string>> references;
    bool operator==(const Metadata&) const = default;
};

/// Documentation of one trace variable.
struct VariableDef {
    std::optional<std::string> unit;
    std::optional<std::string> description;
    bool operator==(const VariableDef&) const = default;
};

struct ParameterDef {
    std::string type;  ///< never interpreted ("float" in practice)
    double default_value = 0.0;
    std::optional<std::string> unit;
    std::optional<std::array<double, 2>> range;  ///< [lower, upper], not compared
    std::optional<std::string> description;
    bool operator==(const ParameterDef&) const = default;
};

/// Formula texts with `{name}` placeholders for parameters.
struct Formulas {
    std::string deterministic;
    std::optional<std::string> probabilistic;
    bool operator==(const Formulas&) const = default;
};

/// One noise entry: every key but `model` and `interaction` lands in
/// `params` with its value.
struct NoiseDef {
    std::string model;
    std::string interaction;
    NameMap<json::Value> params;
    bool operator==(const NoiseDef&) const = default;
};

struct NoiseFitDef {
    std::string algorithm;
    std::optional<std::uint32_t> k;
    std::optional<std::uint32_t> max_iters;
    std::string interaction;
    bool operator==(const NoiseFitDef&) const = default;
};

struct SmcSettings {
    double confidence = 0.0;
    std::uint64_t sample_budget = 0;
    bool operator==(const SmcSettings&) const = default;
};

struct AmsSettings {
    std::uint64_t num_particles = 0;
    std::uint64_t max_steps = 0;
    bool operator==(const AmsSettings&) const = default;
};

struct VerificationConfig {
    std::optional<SmcSettings> smc;
    std::optional<stats::SprtConfig> sprt;  ///< every field but the seed is read
    std::optional<AmsSettings> ams;
    bool operator==(const VerificationConfig&) const = default;
};

struct VariantFormulas {
    std::optional<std::string> deterministic;
    std::optional<std::string> probabilistic;
    bool operator==(const VariantFormulas&) const = default;
};

struct VariantParamOverride {
    double default_value = 0.0;
    bool operator==(const VariantParamOverride&) const = default;
};

/// Named replacements of parameter defaults, formula texts and noise entries.
struct VariantDef {
    std::optional<std::string> description;
    std::optional<VariantFormulas> formulas;
    std::optional<NameMap<VariantParamOverride>> parameters;
    std::optional<NameMap<NoiseDef>> noise;
    bool operator==(const VariantDef&) const = default;
};

/// The root of a template.
struct SpecTemplate {
    Metadata metadata;
    std::optional<NameMap<VariableDef>> variables;
    NameMap<ParameterDef> parameters;
    Formulas formulas;
    std::optional<NameMap<NoiseDef>> noise;
    std::optional<NameMap<NoiseFitDef>> noise_fit;
    std::optional<VerificationConfig> verification;
    std::optional<NameMap<VariantDef>> variants;
    bool operator==(const SpecTemplate&) const = default;
};

}  // namespace korvel::spec_builder
