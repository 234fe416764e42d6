/*
 * Checks and builds stochastic models and systems, turns a model's expressions into the rules of a
 * system, and runs a system into a trace. A model reaches simulation in one direction: its
 * expressions are validated in create, compiled once into a shared read-only rule set, and then
 * evaluated row by row by the loop in simulate. Both factories pass through the same shape checks,
 * so a bad dt, horizon or name list is refused alike for either. The generator is the only thing
 * that changes between draws, so the order of variables and steps fixes which draw each expression
 * receives.
 */
#include "stats/sim_model.h"

#include <cmath>
#include <limits>
#include <memory>
#include <new>
#include <set>
#include <utility>

#include "debug_quote.h"
#include "number_format.h"
#include "stats/memory_limit.h"
#include "stats/rng.h"

namespace korvel::stats {
namespace {

/// The checks a model and a system share, in their order, under `subject`.
Result<void> check_shape(const char* subject, double dt, std::uint64_t horizon,
                         const std::vector<std::string>& variables) {
    // The positive form under a negation also refuses NaN, for which each comparison is false.
    if (!(std::isfinite(dt) && dt > 0.0)) {
        return CoreError::invalid_config(subject, "dt must be finite and positive, got " + display_number(dt));
    }
    if (horizon == 0) return CoreError::invalid_config(subject, "horizon must be positive");
    if (variables.empty()) return CoreError::invalid_config(subject, "at least one variable is required");
    // Insertion fails at the first name already seen, so {a, b, a, b} reports `a`, the earliest
    // repeat in list order.
    std::set<std::string> seen;
    for (const std::string& name : variables) {
        if (!seen.insert(name).second) {
            return CoreError::invalid_config(subject, "variable names must be unique, but `" + name + "` is repeated");
        }
    }
    return {};
}

/// What the two rules of a model's system share: compiled expressions and the
/// noise sources, never changed after they are made.
struct CompiledRules {
    // One program per variable, in the order of the model's variables; a program's position here
    // is the position of its value in the state.
    std::vector<SimProgram> init;
    std::vector<SimProgram> advance;
    std::vector<NoiseModel> noise;

    static std::shared_ptr<const CompiledRules> of(const SimModel& model) {
        auto rules = std::make_shared<CompiledRules>();
        rules->init.reserve(model.init().size());
        for (const SimExpr& e : model.init()) rules->init.emplace_back(e);
        rules->advance.reserve(model.advance().size());
        for (const SimExpr& e : model.advance()) rules->advance.emplace_back(e);
        // This is a copy, so the rules stay valid after the model is destroyed.
        rules->noise = model.noise();
        return rules;
    }
};

/// rows = horizon + 1, refused with bad_alloc when the trace's columns (the
/// times and one per variable) cannot be held.
std::size_t row_count(std::uint64_t horizon, std::size_t variables) {
    // At the largest horizon, horizon + 1 would wrap to 0 and the request would look tiny, so this
    // value is refused before the addition.
    if (horizon == std::numeric_limits<std::uint64_t>::max()) throw std::bad_alloc();
    const std::uint64_t columns = static_cast<std::uint64_t>(variables) + 1;
    // Keeps the bytes per row from overflowing. With one variable a row has two columns, the time
    // and the value, which makes 16 bytes.
    if (columns > std::numeric_limits<std::uint64_t>::max() / sizeof(double)) throw std::bad_alloc();
    require_memory(horizon + 1, columns * sizeof(double));
    return static_cast<std::size_t>(horizon) + 1;
}

}  // namespace

Result<SimModel> SimModel::create(std::vector<std::string> variables, double dt, std::uint64_t horizon,
                                  std::vector<SimExpr> init, std::vector<SimExpr> advance,
                                  std::vector<NoiseModel> noise) {
    // The shape comes first because the later checks use the variable count as the range for Prev
    // and as the expected number of expressions.
    if (Result<void> r = check_shape("sim model", dt, horizon, variables); !r.ok()) return std::move(r).error();
    if (init.size() != variables.size() || advance.size() != variables.size()) {
        return CoreError::invalid_config(
            "sim model", "init and advance each need one expression per variable, got " +
                             std::to_string(init.size()) + " and " + std::to_string(advance.size()) + " for " +
                             std::to_string(variables.size()) + " variables");
    }
    // Validation has to finish before the vectors are moved into the model, since it reads their
    // sizes. The first failing expression ends the search, and an init failure hides any in
    // advance.
    for (const SimExpr& e : init) {
        if (Result<void> r = validate_sim_expr(e, variables.size(), noise.size(), false); !r.ok()) {
            return std::move(r).error();
        }
    }
    for (const SimExpr& e : advance) {
        if (Result<void> r = validate_sim_expr(e, variables.size(), noise.size(), true); !r.ok()) {
            return std::move(r).error();
        }
    }
    SimModel m;
    m.variables_ = std::move(variables);
    m.dt_ = dt;
    m.horizon_ = horizon;
    m.init_ = std::move(init);
    m.advance_ = std::move(advance);
    m.noise_ = std::move(noise);
    return m;
}

void append_name_list(std::string& out, std::span<const std::string> names) {
    out += '[';
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += ", ";
        append_debug_quoted(out, names[i]);
    }
    out += ']';
}

std::string SimModel::repr() const {
    std::string out = "SimModel(variables=";
    append_name_list(out, variables_);
    out += ", horizon=" + std::to_string(horizon_) + ")";
    return out;
}

// The rules are stored without being called, so an init rule that emits the wrong number of values
// is noticed only by simulate.
Result<StochasticSystem> StochasticSystem::create(std::vector<std::string> variables, InitRule init,
                                                  StepRule step, double dt, std::uint64_t horizon) {
    if (Result<void> r = check_shape("stochastic system", dt, horizon, variables); !r.ok()) {
        return std::move(r).error();
    }
    StochasticSystem s;
    s.variables_ = std::move(variables);
    s.init_ = std::move(init);
    s.step_ = std::move(step);
    s.dt_ = dt;
    s.horizon_ = horizon;
    return s;
}

std::string StochasticSystem::repr() const {
    std::string out = "StochasticSystem(variables=";
    append_name_list(out, variables_);
    out += ')';
    return out;
}

Result<StochasticSystem> to_stochastic_system(const SimModel& model) {
    // Each rule holds the compiled expressions and its own reference to the
    // noise sources; both only read them.
    std::shared_ptr<const CompiledRules> rules = CompiledRules::of(model);
    // The shared pointer is captured by value, so copies of the rule refer to one compiled set and
    // keep it alive. Programs run in variable order, which means the first variable's draws come
    // before the second's.
    auto init = [rules](SeededRng& rng) {
        StochasticSystem::State state;
        state.reserve(rules->init.size());
        // There is no previous state here, hence the empty span; validation has already refused
        // Prev in init expressions.
        for (const SimProgram& p : rules->init) state.push_back(p.evaluate({}, 0.0, rules->noise, rng));
        return state;
    };
    auto step = [rules](std::span<const double> prev, double t, SeededRng& rng) {
        StochasticSystem::State state;
        state.reserve(rules->advance.size());
        // Each program reads the same old state, because results go into a separate vector. An
        // advance expression for the second variable therefore sees the first variable's value
        // from before this step.
        for (const SimProgram& p : rules->advance) state.push_back(p.evaluate(prev, t, rules->noise, rng));
        return state;
    };
    // The shape checks run again on values the model has already passed.
    return StochasticSystem::create(model.variables(), std::move(init), std::move(step), model.dt(),
                                    model.horizon());
}

Result<signal::Trace> simulate(const StochasticSystem& system, SeededRng& rng) {
    const std::vector<std::string>& names = system.variables();
    // Runs before the first draw, so a horizon too large to hold throws with the generator
    // untouched.
    const std::size_t rows = row_count(system.horizon(), names.size());
    StochasticSystem::State state = system.init(rng);
    if (state.size() != names.size()) {
        return CoreError::invalid_config("stochastic system", "the system emitted " + std::to_string(state.size()) +
                                                                  " values but has " +
                                                                  std::to_string(names.size()) + " variables");
    }
    std::vector<double> times;
    times.reserve(rows);
    std::vector<std::vector<double>> columns(names.size());
    for (auto& c : columns) c.reserve(rows);
    double t = 0.0;
    const std::uint64_t horizon = system.horizon();
    // Records first and steps afterwards, leaving before a step that no row would show. A horizon
    // of 2 gives rows 0, 1 and 2 but only two steps, so no extra draws are taken from the
    // generator.
    for (std::uint64_t k = 0;; ++k) {
        for (std::size_t i = 0; i < names.size(); ++i) {
            // Only the initial state's length is checked. If a later state is too short, the
            // absent values become NaN, which the column check reports; values beyond the
            // variables are ignored.
            columns[i].push_back(i < state.size() ? state[i] : std::numeric_limits<double>::quiet_NaN());
        }
        times.push_back(t);
        if (k == horizon) break;
        // The step receives the time of the state it starts from, so t must be advanced after this
        // call.
        state = system.step(state, t, rng);
        // Accumulated rather than computed as k * dt, and the two differ in the last bits: ten
        // additions of 0.1 give 0.9999999999999999, not 1.
        t = t + system.dt();
    }
    // Times are checked before any column, so a time failure is reported ahead of a value failure.
    Result<signal::Trace> trace = signal::Trace::create(std::move(times));
    if (!trace.ok()) return trace;
    // Failures are reported in the order of the variables; the columns are
    // then added sorted by name, which is linear in the trace for each.
    std::vector<signal::Trace::CheckedColumn> checked;
    checked.reserve(names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        auto column = trace->check_column(names[i], std::move(columns[i]));
        if (!column.ok()) return std::move(column).error();
        checked.push_back(std::move(column).value());
    }
    if (Result<void> r = trace->add_checked_columns(std::move(checked)); !r.ok()) return std::move(r).error();
    return trace;
}

Result<signal::Trace> simulate(const SimModel& model, SeededRng& rng) {
    Result<StochasticSystem> system = to_stochastic_system(model);
    if (!system.ok()) return std::move(system).error();
    return simulate(*system, rng);
}

}  // namespace korvel::stats
