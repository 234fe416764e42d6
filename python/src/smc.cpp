// The sampling estimate from Python: the settings class SmcConfig.
#include "binding.h"
#include "stats/settings.h"

namespace korvel::py {
namespace {

using stats::IntervalMethod;
using stats::SmcConfig;

Ref smc_config_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
    static constexpr Params p{"SmcConfig", "__new__", 0, {"samples", "confidence", "seed", "method"}};
    Args a(p, args, kwargs);
    const SmcConfig defaults;
    SmcConfig c;
    c.samples = a.u64(0, defaults.samples);
    c.confidence = a.f64(1, defaults.confidence);
    c.seed = a.u64(2, defaults.seed);
    c.method = a.enum_value<IntervalMethod>(3, cls::IntervalMethod, defaults.method);
    return new_object(cls::SmcConfig, c);
}

Ref smc_config_repr(PyObject* self) {
    return str_to_py(borrow<SmcConfig>(self, cls::SmcConfig)->repr());
}

const Block smc_config_block(cls::SmcConfig, {
    constructor<smc_config_new>(),
    setting<&SmcConfig::samples>("samples"),
    setting<&SmcConfig::confidence>("confidence"),
    setting<&SmcConfig::seed>("seed"),
    setting<&SmcConfig::method>("method", cls::IntervalMethod),
    slot<Py_tp_repr, smc_config_repr>(),
});

}  // namespace
}  // namespace korvel::py
