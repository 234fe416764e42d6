// Python class CmaConfig: the settings of a CMA-ES run, stored as given.
#include "binding.h"
#include "optim/cmaes.h"

namespace korvel::py {
namespace {

using optim::CmaConfig;

// Gathers optimizer settings from Python into one plain value. Each omitted argument falls back to
// the same field of a default-constructed CmaConfig, so the default values are kept in the core
// type and not repeated here. No range check runs at this point: a population of 0 is stored as
// given.
Ref cma_config_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
    static constexpr Params p{"CmaConfig", "__new__", 0,
                              {"population", "max_generations", "initial_step", "tol_step", "seed"}};
    Args a(p, args, kwargs);
    const CmaConfig defaults;
    CmaConfig c;
    c.population = a.u64(0, defaults.population);
    c.max_generations = a.u64(1, defaults.max_generations);
    c.initial_step = a.f64(2, defaults.initial_step);
    c.tol_step = a.f64(3, defaults.tol_step);
    c.seed = a.u64(4, defaults.seed);
    return new_object(cls::CmaConfig, c);
}

const Block cma_config_block(cls::CmaConfig, {
    constructor<cma_config_new>(),
    setting<&CmaConfig::population>("population"),
    setting<&CmaConfig::max_generations>("max_generations"),
    setting<&CmaConfig::initial_step>("initial_step"),
    setting<&CmaConfig::tol_step>("tol_step"),
    setting<&CmaConfig::seed>("seed"),
});

}  // namespace
}  // namespace korvel::py
