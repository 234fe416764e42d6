// Python class LiftingRegistry: the per-variable noise models and the lift of
// one trace.
#include "binding.h"
#include "signal/trace.h"
#include "stats/lifting.h"
#include "stats/noise.h"

namespace korvel::py {
namespace {

using stats::LiftingRegistry;
using stats::NoiseInteraction;
using stats::NoiseModel;

// Exposes a registry of noise models to Python. A registry starts out default-constructed,
// register files a model under a variable name together with its interaction, and lift passes the
// registry, a trace and a seed to the library and wraps the outcome as a new Trace object. The
// methods reach the C++ value by borrowing self, and register alone borrows it mutably.
Ref lifting_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
    static constexpr Params p{"LiftingRegistry", "__new__", 0, {}};
    Args a(p, args, kwargs);
    return new_object(cls::LiftingRegistry, LiftingRegistry{});
}

Ref lifting_register(PyObject* self, PyObject* args, PyObject* kwargs) {
    static constexpr Params p{"LiftingRegistry", "register", 2, {"variable", "model", "interaction"}};
    Args a(p, args, kwargs);
    auto registry = borrow_mut<LiftingRegistry>(self, cls::LiftingRegistry);
    std::string variable = a.str(0);
    auto model = a.borrow<NoiseModel>(1, cls::NoiseModel);
    // Two parameters are required, so interaction may be left out and then counts as Additive.
    const auto interaction =
        a.enum_value<NoiseInteraction>(2, cls::NoiseInteraction, NoiseInteraction::Additive);
    registry->register_model(std::move(variable), *model, interaction);
    return none_to_py();
}

Ref lifting_is_empty(PyObject* self) {
    return bool_to_py(borrow<LiftingRegistry>(self, cls::LiftingRegistry)->is_empty());
}

Ref lifting_variables(PyObject* self) {
    return string_list_to_py(borrow<LiftingRegistry>(self, cls::LiftingRegistry)->variables());
}

Ref lifting_lift(PyObject* self, PyObject* args, PyObject* kwargs) {
    static constexpr Params p{"LiftingRegistry", "lift", 1, {"trace", "seed"}};
    Args a(p, args, kwargs);
    auto registry = borrow<LiftingRegistry>(self, cls::LiftingRegistry);
    auto trace = a.borrow<signal::Trace>(0, cls::Trace);
    // An omitted seed means 42, not a fresh one, so repeated calls without a seed all pass the
    // same number to lift_trace.
    const std::uint64_t seed = a.u64(1, 42);
    // A failed lift leaves through unwrap, before a Trace object is made.
    return new_object(cls::Trace, unwrap(stats::lift_trace(*registry, *trace, seed)));
}

Ref lifting_repr(PyObject* self) {
    return str_to_py(borrow<LiftingRegistry>(self, cls::LiftingRegistry)->repr());
}

const Block lifting_registry_block(cls::LiftingRegistry, {
    constructor<lifting_new>(),
    method<lifting_register>("register", "register($self, variable, model, interaction=...)\n--\n\n"),
    getter<lifting_is_empty>("is_empty"),
    getter<lifting_variables>("variables"),
    method<lifting_lift>("lift",
                         "lift($self, trace, seed=42)\n--\n\n"
                         "Draw one stochastic realization of `trace` from the registered models."),
    slot<Py_tp_repr, lifting_repr>(),
});

}  // namespace
}  // namespace korvel::py
