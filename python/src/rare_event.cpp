// Rare-event estimation from Python: the settings class RareEventConfig, the
// result class RareEventResult, Formula.check_rare_event and
// Monitor.check_rare, which run the CPU splitting estimator.
#include "binding.h"
#include "monitor/monitor.h"
#include "stats/settings.h"
#include "stats/sim_model.h"
#include "stats/splitting.h"

namespace korvel::py {
namespace {

using stats::RareEventConfig;
using stats::RareEventResult;
using stats::StochasticSystem;

// No argument is required. Each one left out falls back to the matching member of a
// default-constructed RareEventConfig, so the default values live in the C++ struct alone and a
// change there reaches Python with no edit here.
Ref rare_event_config_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
    static constexpr Params p{"RareEventConfig", "__new__", 0, {"particles", "margin", "seed"}};
    Args a(p, args, kwargs);
    const RareEventConfig defaults;
    RareEventConfig c;
    c.particles = a.u64(0, defaults.particles);
    c.margin = a.f64(1, defaults.margin);
    c.seed = a.u64(2, defaults.seed);
    return new_object(cls::RareEventConfig, c);
}

// Each entry ties a Python attribute name to a struct member. A new setting has to be added in
// three places: here, in the parameter list of rare_event_config_new, and as an assignment in its
// body.
const Block rare_event_config_block(cls::RareEventConfig, {
    constructor<rare_event_config_new>(),
    setting<&RareEventConfig::particles>("particles"),
    setting<&RareEventConfig::margin>("margin"),
    setting<&RareEventConfig::seed>("seed"),
});

Ref rare_event_result_repr(PyObject* self) {
    // The temporary borrow lasts to the end of the full expression, so the text is built and
    // converted while the result object is still held.
    return str_to_py(borrow<RareEventResult>(self, cls::RareEventResult)->repr());
}

// The block has no constructor entry. In this code the result objects come from
// formula_check_rare_event and monitor_check_rare, which wrap what the estimator returns.
const Block rare_event_result_block(cls::RareEventResult, {
    field<&RareEventResult::probability>("probability"),
    field<&RareEventResult::violation_probability>("violation_probability"),
    field<&RareEventResult::simulations>("simulations"),
    field<&RareEventResult::holds>("holds"),
    slot<Py_tp_repr, rare_event_result_repr>(),
});

// The settings come from the call here, whereas monitor_check_rare takes them from the monitor.
// Formula and system both stay borrowed while the estimator runs, since it is given the objects
// themselves.
Ref formula_check_rare_event(PyObject* self, PyObject* args, PyObject* kwargs) {
    static constexpr Params p{"Formula", "check_rare_event", 1, {"system", "config"}};
    Args a(p, args, kwargs);
    auto f = borrow<formula::Formula>(self, cls::Formula);
    auto system = a.borrow<StochasticSystem>(0, cls::StochasticSystem);
    RareEventConfig config;
    // With None or no argument, `config` keeps its default-constructed values; otherwise the whole
    // struct is copied, never merged member by member.
    if (auto c = a.borrow_opt<RareEventConfig>(1, cls::RareEventConfig)) config = *c;
    // unwrap raises if the check failed, so new_object is reached only with a finished result.
    return new_object(cls::RareEventResult, unwrap(stats::rare_event_check(*f, *system, config)));
}

const Block formula_rare_event_block(cls::Formula, {
    method<formula_check_rare_event>(
        "check_rare_event",
        "check_rare_event($self, system, config=None)\n--\n\n"
        "Estimate a rare violation probability by adaptive multilevel splitting."),
});

// There is no `config` parameter: both the formula and the splitting settings are read from the
// monitor, so `m` must stay borrowed until the estimate is done. Apart from that, it runs the same
// rare_event_check as Formula.check_rare_event.
Ref monitor_check_rare(PyObject* self, PyObject* args, PyObject* kwargs) {
    static constexpr Params p{"Monitor", "check_rare", 1, {"system"}};
    Args a(p, args, kwargs);
    auto m = borrow<monitor::Monitor>(self, cls::Monitor);
    auto system = a.borrow<StochasticSystem>(0, cls::StochasticSystem);
    return new_object(cls::RareEventResult,
                      unwrap(stats::rare_event_check(m->formula(), *system, m->config().splitting)));
}

const Block monitor_rare_event_block(cls::Monitor, {
    method<monitor_check_rare>("check_rare",
                               "check_rare($self, system)\n--\n\n"
                               "The rare-event estimate under the monitor's splitting settings."),
});

}  // namespace
}  // namespace korvel::py
