// The sequential tests from Python: the settings classes SprtConfig and
// BayesConfig.
#include "binding.h"
#include "stats/settings.h"

namespace korvel::py {
namespace {

using stats::BayesConfig;
using stats::SprtConfig;

Ref sprt_config_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
    static constexpr Params p{"SprtConfig", "__new__", 2,
                              {"p0", "p1", "alpha", "beta", "max_samples", "seed"}};
    Args a(p, args, kwargs);
    const SprtConfig defaults;
    SprtConfig c;
    c.p0 = a.f64(0);
    c.p1 = a.f64(1);
    c.alpha = a.f64(2, defaults.alpha);
    c.beta = a.f64(3, defaults.beta);
    c.max_samples = a.u64(4, defaults.max_samples);
    c.seed = a.u64(5, defaults.seed);
    return new_object(cls::SprtConfig, c);
}

const Block sprt_config_block(cls::SprtConfig, {
    constructor<sprt_config_new>(),
    setting<&SprtConfig::p0>("p0"),
    setting<&SprtConfig::p1>("p1"),
    setting<&SprtConfig::alpha>("alpha"),
    setting<&SprtConfig::beta>("beta"),
    setting<&SprtConfig::max_samples>("max_samples"),
    setting<&SprtConfig::seed>("seed"),
});

Ref bayes_config_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
    static constexpr Params p{"BayesConfig", "__new__", 1,
                              {"threshold", "bayes_factor", "max_samples", "seed"}};
    Args a(p, args, kwargs);
    const BayesConfig defaults;
    BayesConfig c;
    c.threshold = a.f64(0);
    c.bayes_factor = a.f64(1, defaults.bayes_factor);
    c.max_samples = a.u64(2, defaults.max_samples);
    c.seed = a.u64(3, defaults.seed);
    return new_object(cls::BayesConfig, c);
}

const Block bayes_config_block(cls::BayesConfig, {
    constructor<bayes_config_new>(),
    setting<&BayesConfig::threshold>("threshold"),
    setting<&BayesConfig::bayes_factor>("bayes_factor"),
    setting<&BayesConfig::max_samples>("max_samples"),
    setting<&BayesConfig::seed>("seed"),
});

}  // namespace
}  // namespace korvel::py
