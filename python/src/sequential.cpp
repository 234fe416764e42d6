// The sequential tests from Python: the settings classes SprtConfig and
// BayesConfig, the results SprtResult and BayesResult, Formula.check_sequential,
// Formula.check_bayesian and Monitor.check_sequential.
#include "binding.h"
#include "monitor/monitor.h"
#include "stats/sequential.h"
#include "stats/settings.h"

namespace korvel::py {
namespace {

using stats::BayesConfig;
using stats::BayesResult;
using stats::LiftingRegistry;
using stats::SprtConfig;
using stats::SprtResult;

// Settings objects are filled from Python arguments, passed to a sequential test together with a
// formula, a trace and a lifting registry, and the outcome is wrapped as a result object. The
// ratio test has two entry points, one on a formula and one on a monitor, and both end in
// run_sprt, which validates the settings at the time of the run and not when they are built. The
// Bayesian test has one entry point and calls its core function directly. Receivers and inputs
// stay borrowed while a test runs, since the core functions work on them by reference.
Ref sprt_config_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
    static constexpr Params p{"SprtConfig", "__new__", 2,
                              {"p0", "p1", "alpha", "beta", "max_samples", "seed"}};
    Args a(p, args, kwargs);
    // A default-built struct supplies the fallbacks, so the default values live in the struct
    // alone and cannot drift from a second list here.
    const SprtConfig defaults;
    SprtConfig c;
    // The 2 in p makes p0 and p1 required, so these two reads have no fallback. The numbers passed
    // to the reads are positions in the name list of p and must move with it.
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
    // As in SprtConfig, omitted arguments take the values of a default-built struct. Only
    // threshold is required.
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

Ref sprt_result_repr(PyObject* self) { return str_to_py(borrow<SprtResult>(self, cls::SprtResult)->repr()); }

// The verdict is an enum, so its entry also names the Python class it is shown as; the plain
// numbers need none.
const Block sprt_result_block(cls::SprtResult, {
    field<&SprtResult::verdict>("verdict", cls::SprtVerdict),
    field<&SprtResult::samples>("samples"),
    field<&SprtResult::log_likelihood>("log_likelihood"),
    slot<Py_tp_repr, sprt_result_repr>(),
});

Ref bayes_result_repr(PyObject* self) { return str_to_py(borrow<BayesResult>(self, cls::BayesResult)->repr()); }

const Block bayes_result_block(cls::BayesResult, {
    field<&BayesResult::verdict>("verdict", cls::BayesVerdict),
    field<&BayesResult::samples>("samples"),
    field<&BayesResult::posterior>("posterior"),
    slot<Py_tp_repr, bayes_result_repr>(),
});

// Validates the settings before anything else is looked at, then runs the test.
Ref run_sprt(const formula::Formula& f, const signal::Trace& trace, const LiftingRegistry& lifting,
             const SprtConfig& config) {
    // The test below runs on the settings that validation returns, not on the ones passed in.
    const stats::SprtConfig settings = unwrap(stats::validate_sprt_config(config));
    // The result object is made only from an unwrapped outcome, so a failed check leaves no partly
    // filled SprtResult behind.
    return new_object(cls::SprtResult, unwrap(stats::sprt_check(f, trace, lifting, settings)));
}

Ref formula_check_sequential(PyObject* self, PyObject* args, PyObject* kwargs) {
    static constexpr Params p{"Formula", "check_sequential", 3, {"trace", "lifting", "config"}};
    Args a(p, args, kwargs);
    auto f = borrow<formula::Formula>(self, cls::Formula);
    auto trace = a.borrow<signal::Trace>(0, cls::Trace);
    auto lifting = a.borrow<LiftingRegistry>(1, cls::LiftingRegistry);
    // The settings are copied out, so their borrow ends with this statement, while f, trace and
    // lifting stay borrowed until the test returns.
    const SprtConfig config = *a.borrow<SprtConfig>(2, cls::SprtConfig);
    return run_sprt(*f, *trace, *lifting, config);
}

Ref formula_check_bayesian(PyObject* self, PyObject* args, PyObject* kwargs) {
    static constexpr Params p{"Formula", "check_bayesian", 3, {"trace", "lifting", "config"}};
    Args a(p, args, kwargs);
    auto f = borrow<formula::Formula>(self, cls::Formula);
    auto trace = a.borrow<signal::Trace>(0, cls::Trace);
    auto lifting = a.borrow<LiftingRegistry>(1, cls::LiftingRegistry);
    auto config = a.borrow<BayesConfig>(2, cls::BayesConfig);
    // There is no separate validation step on this path: the settings go straight to bayes_check,
    // and a refusal has to come back through its result.
    return new_object(cls::BayesResult, unwrap(stats::bayes_check(*f, *trace, *lifting, *config)));
}

const Block formula_sequential_block(cls::Formula, {
    method<formula_check_sequential>(
        "check_sequential",
        "check_sequential($self, trace, lifting, config)\n--\n\n"
        "Decide a probabilistic formula by Wald's sequential probability ratio test."),
    method<formula_check_bayesian>(
        "check_bayesian",
        "check_bayesian($self, trace, lifting, config)\n--\n\n"
        "Decide a probabilistic formula by a Bayesian sequential test."),
});

Ref monitor_check_sequential(PyObject* self, PyObject* args, PyObject* kwargs) {
    static constexpr Params p{"Monitor", "check_sequential", 3, {"trace", "lifting", "config"}};
    Args a(p, args, kwargs);
    // The monitor has to stay borrowed for the whole run, because the formula used below is
    // reached through it.
    auto m = borrow<monitor::Monitor>(self, cls::Monitor);
    auto trace = a.borrow<signal::Trace>(0, cls::Trace);
    auto lifting = a.borrow<LiftingRegistry>(1, cls::LiftingRegistry);
    auto config = a.borrow<SprtConfig>(2, cls::SprtConfig);
    // Only the monitor's formula is used; the test settings come from the caller's config
    // argument. With the same formula, trace, registry and settings this is the same run_sprt call
    // that Formula.check_sequential makes.
    return run_sprt(m->formula(), *trace, *lifting, *config);
}

const Block monitor_sequential_block(cls::Monitor, {
    method<monitor_check_sequential>(
        "check_sequential",
        "check_sequential($self, trace, lifting, config)\n--\n\n"
        "Decide the monitored formula by Wald's sequential probability ratio test."),
});

}  // namespace
}  // namespace korvel::py
