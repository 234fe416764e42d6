// The verification settings a template recommends, carried into a monitor
// over its customized deterministic formula.
//
// Nothing here judges the values: a confidence of 1.5 or a budget of 0 is
// carried as read, and the statistical checks that use them refuse them when
// they run.
#pragma once

#include "error.h"
#include "monitor/monitor.h"
#include "spec_builder/registry.h"  // SpecBuilder
#include "spec_builder/template.h"

namespace korvel::spec_builder {

/// The monitor settings of a template: `Config()` with the sample budget and
/// confidence of `verification.smc` (both, when that table is present) and
/// the particle count of `verification.ams` (when present). Seeds, interval
/// method, margin and time mode keep their defaults; `sprt` and `max_steps`
/// have no place in a monitor.
monitor::Config monitor_config(const SpecTemplate& spec);

/// A monitor over the builder's deterministic formula with the template's
/// settings. Failures: those of `build_formula`.
Result<monitor::Monitor> build_monitor(const SpecBuilder& builder);

}  // namespace korvel::spec_builder
