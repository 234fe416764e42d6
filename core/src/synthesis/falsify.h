// Searches for an input that drives a model into violating a formula, and
// the witness they return: the input, the exact robustness of its rollout
// and the rolled-out trajectory. A witness comes back whether or not a
// violation was reached; a negative robustness means it was.
//
//   falsify              CMA-ES on the negated exact robustness, restarted
//                        with seeds seed + 1, seed + 2, ... while no run has
//                        found a violation
//   find_counterexample  gradient search on the negated smooth robustness
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "error.h"
#include "formula/formula.h"
#include "signal/trace.h"
#include "optim/bounds.h"
#include "optim/cmaes.h"
#include "synthesis/model.h"
#include "synthesis/soft.h"

namespace korvel::synthesis {

struct Witness {
    std::vector<double> input;  ///< the packed input vector
    double robustness;          ///< exact robustness at the first sample of the rollout
    signal::Trace trace;        ///< the rollout from the model's initial state under `input`
};

/// The rollout of `input` from the model's initial state and its exact
/// robustness at the first sample.
Result<Witness> make_witness(const SynthesisModel& model, const formula::Formula& formula,
                             std::vector<double> input);

/// CMA-ES from the zero input with `config`, then while the best score
/// (the negated robustness) is not strictly positive, at most restarts - 1
/// further runs with seed + k (wrapping); a run with a strictly higher score
/// replaces the best. Errors of any run end the call.
Result<Witness> falsify(const SynthesisModel& model, const formula::Formula& formula, const optim::Bounds& box,
                        const optim::CmaConfig& config, std::uint64_t restarts);

/// The settings check (`check_smooth_settings`, when settings are given;
/// none means temperature 10 and LogSumExp), then the gradient search on
/// the negated smooth robustness from the zero input for `max_iters`
/// iterations (0 runs none).
Result<Witness> find_counterexample(const SynthesisModel& model, const formula::Formula& formula,
                                    const optim::Bounds& box, std::uint64_t max_iters,
                                    const std::optional<SmoothConfig>& smooth);

}  // namespace korvel::synthesis
