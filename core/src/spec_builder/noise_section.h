// The noise section of a customized template as a lifting registry.
//
// Each entry names a family by a model name compared after Unicode
// lower-casing ("Gaussian", "NORMAL" and "gaussian" are one family), gives its
// parameters as numbers and says whether draws add to or multiply the
// signal. The fifteen parametric families can be written; bootstrap and
// mixture models cannot. An active variant's entries replace the template's
// entry of the same signal whole, or add a signal.
#pragma once

#include <optional>
#include <string_view>

#include "error.h"
#include "spec_builder/registry.h"  // SpecBuilder
#include "spec_builder/template.h"
#include "stats/lifting.h"
#include "stats/noise.h"

namespace korvel::spec_builder {

/// Every noise entry of the builder's template and active variant, in the
/// template's order with the variant's new signals after it, built and
/// registered. The first faulty entry in that order ends the call: an
/// unknown model, a missing or non-numeric parameter, a binomial count that
/// is not a whole u64 and an unknown interaction are InvalidConfig
/// "specification"; values the family refuses are its InvalidNoiseModel.
/// Parameter values of the builder are never written into noise entries.
Result<stats::LiftingRegistry> build_lifting_registry(const SpecBuilder& builder);

/// One entry's model, its parameters read in the family's order.
Result<stats::NoiseModel> noise_model_from_def(const NoiseDef& def);

/// The number under `name` in the entry's parameters; absent or not a number
/// fails with "noise model '{family}' needs a numeric parameter '{name}';
/// given [{every parameter key, sorted}]".
Result<double> require_noise_param(const NoiseDef& def, std::string_view name, std::string_view family);

/// The number under `name`, or none when it is absent or not a number.
std::optional<double> optional_noise_param(const NoiseDef& def, std::string_view name);

}  // namespace korvel::spec_builder
