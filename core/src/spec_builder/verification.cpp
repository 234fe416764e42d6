/*
 * Turns a builder into a monitor: the formula is built first, and its error returned, before the
 * template's settings are laid over a default configuration.
 */
#include "spec_builder/verification.h"

#include <utility>

#include "spec_builder/customize.h"

namespace korvel::spec_builder {

monitor::Config monitor_config(const SpecTemplate& spec) {
    monitor::Config config;
    if (!spec.verification) return config;
    if (const auto& smc = spec.verification->smc) {
        config.sampling.samples = smc->sample_budget;
        config.sampling.confidence = smc->confidence;
    }
    // Independent of the smc table: with ams alone, the sampling settings keep their defaults.
    if (const auto& ams = spec.verification->ams) config.splitting.particles = ams->num_particles;
    return config;
}

Result<monitor::Monitor> build_monitor(const SpecBuilder& builder) {
    Result<formula::Formula> formula = build_formula(builder, true);
    if (!formula) return std::move(formula).error();
    return monitor::Monitor(std::move(formula).value(), monitor_config(builder.spec));
}

}  // namespace korvel::spec_builder
