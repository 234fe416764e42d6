// Python classes SimModel and StochasticSystem: a declarative stochastic
// model, checked when it is built, and the thread-bound system made from it.
// Both simulate one realization as a Trace from a seed.
#include <string>
#include <utility>
#include <vector>

#include "binding.h"
#include "stats/noise.h"
#include "stats/rng.h"
#include "stats/sim_model.h"

namespace korvel::py {
namespace {

using stats::NoiseModel;
using stats::SimExpr;
using stats::SimModel;
using stats::StochasticSystem;

// ---------------------------------------------------------------- SimModel

Ref sim_model_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
    // All six arguments are required. They are read one statement at a time in this order, so when
    // several are bad, the first in the list is the one reported.
    static constexpr Params p{"SimModel", "__new__", 6, {"variables", "dt", "horizon", "init", "advance", "noise"}};
    Args a(p, args, kwargs);
    std::vector<std::string> variables = a.str_list(0);
    const double dt = a.f64(1);
    const std::uint64_t horizon = a.u64(2);
    // The lists are filled with clones, so the vectors can be moved into the model below while the
    // caller's SimExpr and NoiseModel objects stay usable.
    std::vector<SimExpr> init = a.clone_list<SimExpr>(3, cls::SimExpr);
    std::vector<SimExpr> advance = a.clone_list<SimExpr>(4, cls::SimExpr);
    std::vector<NoiseModel> noise = a.clone_list<NoiseModel>(5, cls::NoiseModel);
    // The parts are checked together by create, and its result is unwrapped before new_object
    // runs, so a refused model never becomes a Python object.
    return new_object(cls::SimModel, unwrap(SimModel::create(std::move(variables), dt, horizon, std::move(init),
                                                               std::move(advance), std::move(noise))));
}

Shared<SimModel> model_of(PyObject* self) { return borrow<SimModel>(self, cls::SimModel); }

// The borrow is a temporary that lives to the end of the full expression, so the list is converted
// while the model is still held. The getters below rely on the same rule.
Ref sim_model_variables(PyObject* self) { return string_list_to_py(model_of(self)->variables()); }
Ref sim_model_dt(PyObject* self) { return float_to_py(model_of(self)->dt()); }
Ref sim_model_horizon(PyObject* self) { return u64_to_py(model_of(self)->horizon()); }
Ref sim_model_repr(PyObject* self) { return str_to_py(model_of(self)->repr()); }

/// The `seed` argument of both simulate methods (default 42).
std::uint64_t seed_arg(const Params& p, PyObject* args, PyObject* kwargs) {
    // The caller passes its own Params, so the arguments are read under the right class and method
    // name. Both callers must list seed first, as position 0 is read below.
    Args a(p, args, kwargs);
    // The default is a fixed number and not a fresh random one, so two calls without a seed start
    // from the same generator state.
    return a.u64(0, 42);
}

Ref sim_model_simulate(PyObject* self, PyObject* args, PyObject* kwargs) {
    static constexpr Params p{"SimModel", "simulate", 0, {"seed"}};
    // The seed is read before the model is borrowed, so a bad argument ends the call without
    // touching the model.
    const std::uint64_t seed = seed_arg(p, args, kwargs);
    auto model = model_of(self);
    // Each call makes its own generator from the seed. No generator state is kept in the model, so
    // earlier draws do not shift later ones.
    stats::SeededRng rng = stats::rng_from_seed(seed);
    return new_object(cls::Trace, unwrap(stats::simulate(*model, rng)));
}

Ref sim_model_to_system(PyObject* self) {
    // The model is only borrowed for the conversion and stays usable afterwards.
    return new_object(cls::StochasticSystem, unwrap(stats::to_stochastic_system(*model_of(self))));
}

const Block sim_model_block(cls::SimModel, {
    constructor<sim_model_new>(),
    getter<sim_model_variables>("variables"),
    getter<sim_model_dt>("dt"),
    getter<sim_model_horizon>("horizon"),
    method<sim_model_simulate>("simulate",
                               "simulate($self, seed=42)\n--\n\nDraw one realization of the model as a trace."),
    method<sim_model_to_system>("to_stochastic_system", "to_stochastic_system($self)\n--\n\n"),
    slot<Py_tp_repr, sim_model_repr>(),
});

// -------------------------------------------------------- StochasticSystem

Shared<StochasticSystem> system_of(PyObject* self) { return borrow<StochasticSystem>(self, cls::StochasticSystem); }

Ref system_variables(PyObject* self) { return string_list_to_py(system_of(self)->variables()); }
Ref system_dt(PyObject* self) { return float_to_py(system_of(self)->dt()); }
Ref system_horizon(PyObject* self) { return u64_to_py(system_of(self)->horizon()); }
Ref system_repr(PyObject* self) { return str_to_py(system_of(self)->repr()); }

Ref system_simulate(PyObject* self, PyObject* args, PyObject* kwargs) {
    static constexpr Params p{"StochasticSystem", "simulate", 0, {"seed"}};
    const std::uint64_t seed = seed_arg(p, args, kwargs);
    auto system = system_of(self);
    // As for SimModel, a new generator is made for each call, so the outcome does not depend on
    // how often the system was simulated before.
    stats::SeededRng rng = stats::rng_from_seed(seed);
    return new_object(cls::Trace, unwrap(stats::simulate(*system, rng)));
}

// This block has no constructor entry; SimModel.to_stochastic_system above is what makes these
// objects.
const Block stochastic_system_block(cls::StochasticSystem, {
    getter<system_variables>("variables"),
    getter<system_dt>("dt"),
    getter<system_horizon>("horizon"),
    method<system_simulate>("simulate", "simulate($self, seed=42)\n--\n\n"),
    slot<Py_tp_repr, system_repr>(),
});

}  // namespace
}  // namespace korvel::py
