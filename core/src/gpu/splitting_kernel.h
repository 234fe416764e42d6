// The generated kernels of GPU multilevel splitting: the model's `init` and
// `advance` expressions and the safety predicate psi lowered to WGSL
// functions, and the two entry points over a trajectory buffer,
// `roll_kernel` (simulate every particle over the window) and
// `resample_kernel` (restart the particles the level killed from their
// donors' crossing points).
//
// Trajectory layout: particle p's state at step k, component d, at
// p*Q*D + k*D + d, indexed in 32 bits.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "error.h"
#include "formula/formula.h"
#include "stats/sim_model.h"

namespace korvel::gpu {

/// The uniform block of the splitting kernels, 32 bytes as bound.
struct SplittingParams {
    std::uint32_t n_particles = 0;  ///< P
    std::uint32_t window_len = 0;   ///< Q
    std::uint32_t seed = 0;         ///< the seed's low 32 bits
    std::uint32_t level_round = 0;  ///< 0 for the first pass, then the round r
    float level = 0.0f;             ///< the current level (-inf for the first pass)
    std::uint32_t padding[3] = {0, 0, 0};
};
static_assert(sizeof(SplittingParams) == 32);

/// The `Params` struct of the splitting kernels and its five bindings.
std::string splitting_params_header();

/// `advance`, `init_state` and `psi_margin` for `model` and the predicate
/// `psi`, without the generator library before them. psi's variables are
/// the model's variables by name (UnknownVariable for another name).
Result<std::string> model_and_margin_functions(const stats::SimModel& model, const formula::Formula& psi);

/// The entry points over D variables with the model's time step `dt`.
std::string roll_kernel(std::uint64_t variables, double dt);
std::string resample_kernel(std::uint64_t variables, double dt);

/// Q, the number of states a particle's window holds (states 0 .. Q-1 at
/// times k*dt) for an always with `upper` bound (none: unbounded) over a
/// model with `dt` and `horizon`: horizon + 1 unbounded (saturating); else
/// the first j in 1 .. horizon at which j copies of dt, added one at a time,
/// are not <= upper (a NaN sum stops too), and horizon + 1 when there is
/// none. Exact up to kWindowScanLimit states, beyond which no run fits the
/// kernel's 32-bit index space; a longer window is estimated from upper/dt.
std::uint64_t window_length(std::optional<double> upper, double dt, std::uint64_t horizon);
inline constexpr std::uint64_t kWindowScanLimit = (std::uint64_t{1} << 28) + 1;

}  // namespace korvel::gpu
