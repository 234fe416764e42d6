// The streaming monitor of a probabilistic formula `P op p (phi)`: an
// ensemble of particles, each a run of phi's streaming tree with its own
// generator, fed the current sample lifted through a lifting registry. The
// share of particles that satisfy phi is compared with p. The tree of phi is
// compiled once and shared; a particle holds only a compact block of state
// (windows, delays) beside its generator, and its window storage starts
// small on its first push and doubles as needed, so the default 10000
// particles cost kilobytes each at most, not a window reservation each.
//
// Particle i draws from a generator seeded with seed + i (wrapping); within
// one update the particles draw in order, each one draw per monitored
// variable that has a model, variables in slot order. A reset clears the
// trees and the last probability but does not re-seed, so replaying the same
// samples gives fresh draws.
#pragma once

#include "error.h"
#include "formula/formula.h"
#include "semantics/stream.h"
#include "stats/lifting.h"
#include "stats/settings.h"

namespace korvel::stats {

/// Checks the settings (samples, then confidence) before the formula; a
/// formula with `P` at its root becomes an ensemble of `settings.samples`
/// particles holding a copy of `registry`, any other formula the ordinary
/// streaming monitor (the registry and settings then play no further part).
Result<semantics::StreamMonitor> compile_particle_monitor(const formula::Formula& formula,
                                                          const LiftingRegistry& registry,
                                                          const SmcConfig& settings);

}  // namespace korvel::stats
