// Customizing a template: validating the variants and parameter values a
// builder carries, merging the parameter values and writing them into the
// formula texts.
//
// Nothing is cached: every product of a builder resolves it afresh, and a
// resolution borrows the builder's template for as long as it lives.
//
// Example: the deterministic text of controls/overshoot with T set to 45:
//   SpecBuilder b = *SpecRegistry::global().builder("controls/overshoot");
//   b.overrides.emplace_back("T", 45.0);
//   Result<ResolvedSpec> r = resolve_builder(b);
//   Result<std::string> text = formula_text(*r, true);
//   // "always[0, 45.0](output - reference < 0.05 * 1.0)"
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "error.h"
#include "formula/formula.h"
#include "spec_builder/registry.h"  // SpecBuilder
#include "spec_builder/template.h"

namespace korvel::spec_builder {

/// A builder whose customization has been checked.
struct ResolvedSpec {
    const SpecTemplate* spec = nullptr;     ///< the builder's template, borrowed
    std::optional<std::string> variant;     ///< the last variant selected, if any
    NameMap<double> overrides;              ///< per name the last value given, in first-call order
};

/// Checks the builder's variants (each must be a variant of the template),
/// then its parameter values (each finite, defined by the template's
/// `parameters` and inside its range), each list in call order; the first
/// failure is returned, as InvalidConfig "specification".
Result<ResolvedSpec> resolve_builder(const SpecBuilder& builder);

/// The definition of the active variant, or nullptr when none is active.
const VariantDef* active_variant(const ResolvedSpec& resolved);

/// Every template parameter with its default, in the template's order, then
/// the active variant's defaults (replacing, or appended in the variant's
/// order), then the overrides (replacing).
NameMap<double> parameter_values(const ResolvedSpec& resolved);

/// The deterministic (or probabilistic) text, the active variant's when it
/// has one, with every parameter value written in.
Result<std::string> formula_text(const ResolvedSpec& resolved, bool deterministic);

/// Replaces every "{name}" of `text` by the value of `name` in the fixed
/// form of number_format.h, in the order of `values`; then fails if a "{" is
/// followed anywhere by a "}" (an unresolved placeholder), naming the
/// template. A "{" with no "}" after it stays.
Result<std::string> substitute_parameters(std::string_view text, const NameMap<double>& values,
                                          const ResolvedSpec& resolved);

/// The deterministic (or probabilistic) text parsed: a text failure as
/// `formula_text`, a syntax error as the parser's CoreError::Parse with the
/// line and column in the substituted text.
Result<formula::Formula> build_formula(const SpecBuilder& builder, bool deterministic);

/// "SpecBuilder(variants=[...], params=[(\"name\", value), ...])": the lists
/// as given, names debug-quoted, values in the second number form.
std::string builder_repr(const SpecBuilder& builder);

/// The names of the template's variants in ascending byte order (none when
/// it has no `variants` table).
std::vector<std::string> variant_names(const SpecTemplate& spec);

}  // namespace korvel::spec_builder
