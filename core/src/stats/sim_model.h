// Declarative stochastic models and the simulatable systems made from them.
//
// A `SimModel` is checked once when it is built; `to_stochastic_system`
// compiles its expressions into the two rules of a `StochasticSystem`, the
// value every stochastic simulation works with. Simulations are pure
// functions of the system and the generator passed in: the rules hold no
// mutable state, so several threads may run one system, each with its own
// generator.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "error.h"
#include "signal/trace.h"
#include "stats/noise.h"
#include "stats/sim_expr.h"

namespace korvel::stats {

class SeededRng;

class SimModel {
public:
    /// Checks in order: dt, horizon, at least one variable, distinct names,
    /// one init and one advance expression per variable, then every init
    /// expression (Prev forbidden) and every advance expression. A failure is
    /// InvalidConfig "sim model".
    static Result<SimModel> create(std::vector<std::string> variables, double dt, std::uint64_t horizon,
                                   std::vector<SimExpr> init, std::vector<SimExpr> advance,
                                   std::vector<NoiseModel> noise);

    const std::vector<std::string>& variables() const { return variables_; }
    double dt() const { return dt_; }
    std::uint64_t horizon() const { return horizon_; }
    const std::vector<SimExpr>& init() const { return init_; }
    const std::vector<SimExpr>& advance() const { return advance_; }
    const std::vector<NoiseModel>& noise() const { return noise_; }

    /// "SimModel(variables=[\"x\"], horizon=10)".
    std::string repr() const;

private:
    SimModel() = default;
    std::vector<std::string> variables_;
    double dt_ = 1.0;
    std::uint64_t horizon_ = 1;
    std::vector<SimExpr> init_;
    std::vector<SimExpr> advance_;
    std::vector<NoiseModel> noise_;
};

class StochasticSystem {
public:
    using State = std::vector<double>;
    /// The initial state, drawn from the generator.
    using InitRule = std::function<State(SeededRng&)>;
    /// The next state from the previous one and its time.
    using StepRule = std::function<State(std::span<const double>, double, SeededRng&)>;

    /// Checks in order, InvalidConfig "stochastic system": dt, horizon, at
    /// least one variable, distinct names.
    static Result<StochasticSystem> create(std::vector<std::string> variables, InitRule init,
                                           StepRule step, double dt, std::uint64_t horizon);

    const std::vector<std::string>& variables() const { return variables_; }
    double dt() const { return dt_; }
    std::uint64_t horizon() const { return horizon_; }
    State init(SeededRng& rng) const { return init_(rng); }
    State step(std::span<const double> state, double t, SeededRng& rng) const { return step_(state, t, rng); }

    /// "StochasticSystem(variables=[\"x\"])".
    std::string repr() const;

private:
    StochasticSystem() = default;
    std::vector<std::string> variables_;
    InitRule init_;
    StepRule step_;
    double dt_ = 1.0;
    std::uint64_t horizon_ = 1;
};

/// The system of a model: rules over compiled copies of its expressions and
/// noise models, independent of the model afterwards.
Result<StochasticSystem> to_stochastic_system(const SimModel& model);

/// One realization: horizon + 1 rows at times 0, dt, dt + dt, ... (repeated
/// addition), one signal per variable. InvalidConfig "stochastic system" when
/// the initial state has the wrong length; NonFinite or NonIncreasingTime
/// when the times or values cannot make a trace. Throws std::bad_alloc when
/// the rows cannot be held.
Result<signal::Trace> simulate(const StochasticSystem& system, SeededRng& rng);

/// The same realization as `simulate(to_stochastic_system(model), rng)`.
Result<signal::Trace> simulate(const SimModel& model, SeededRng& rng);

/// Appends `names` as ["a", "b"], each quoted as in the debug forms.
void append_name_list(std::string& out, std::span<const std::string> names);

}  // namespace korvel::stats
