// Rare-event estimation by adaptive multilevel splitting on the CPU.
//
// For `P op p (phi)` and a stochastic system, estimates the probability that a
// trajectory reaches a violation score (the negated robustness of phi at time
// 0) of at least the configured margin. Particles are simulated to the
// horizon or until they reach the margin; each level kills the particles
// tied with the lowest score and re-branches them from survivors at the
// point where the survivor first rose above that level. The estimate is the
// product of the surviving fractions.
//
// phi must be safety shaped, so a prefix's score never falls as it grows and
// a prefix that reached the margin settles the run. `always` over a state
// predicate is scored one state at a time; any other shape re-scores the
// whole prefix at every step.
//
// The run stays on the calling thread. Every particle has its own generator,
// seeded from the master generator, which also picks the donors: the result
// is a pure function of the formula, the system and the settings.
#pragma once

#include <cstdint>
#include <string>

#include "error.h"
#include "formula/formula.h"
#include "stats/settings.h"
#include "stats/sim_model.h"

namespace korvel::stats {

struct RareEventResult {
    double probability = 1.0;            ///< 1 - violation_probability
    double violation_probability = 0.0;  ///< the splitting estimate
    std::uint64_t simulations = 0;       ///< step-rule applications, initial states not counted
    bool holds = false;                  ///< probability compared with P's threshold

    /// "RareEventResult(probability=0.999, holds=true)".
    std::string repr() const;
};

/// The keyword of the first construct that keeps `formula` from being safety
/// shaped ("not", "implies", "eventually", "until", "next", "P"), or nullptr.
const char* safety_shape_violation(const formula::Formula& formula);

/// Whether the formula is built only from predicates, not, and, or, implies.
bool is_state_predicate(const formula::Formula& formula);

/// The splitting estimate for `formula` (whose root must be P) on `system`.
/// Fails with NotProbabilistic, InvalidConfig "rare-event splitting" (shape),
/// InvalidConfig "adaptive splitting" (fewer than two particles) or
/// SplittingFailed (a score that is not finite). Throws std::bad_alloc when
/// the particle count cannot be held.
Result<RareEventResult> rare_event_check(const formula::Formula& formula, const StochasticSystem& system,
                                         const RareEventConfig& config);

namespace detail {

/// The most re-branchings of a run with n particles: 28 n, saturating.
std::uint64_t rebranch_cap(std::uint64_t particles);

/// `rare_event_check` stopping after `cap` re-branchings instead of
/// `rebranch_cap(particles)`; lets tests reach the cap with a few particles.
Result<RareEventResult> rare_event_check_capped(const formula::Formula& formula, const StochasticSystem& system,
                                                const RareEventConfig& config, std::uint64_t cap);

}  // namespace detail

}  // namespace korvel::stats
