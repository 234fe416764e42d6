// The sampling estimate from Python: the settings class SmcConfig, the result
// classes SmcResult and RobustnessDistribution, Formula.check,
// Formula.check_conservative, Formula.check_distribution and Monitor.check.
#include "binding.h"
#include "monitor/monitor.h"
#include "stats/monte_carlo.h"
#include "stats/settings.h"

namespace korvel::py {
namespace {

using stats::IntervalMethod;
using stats::LiftingRegistry;
using stats::RobustnessDistribution;
using stats::SmcConfig;
using stats::SmcResult;

// Sampling settings, a trace and a lifting registry go into the core estimators, and their results
// come back as Python objects. The three Formula methods share with_formula_arguments, which reads
// and borrows the inputs and then runs the estimator given as a lambda. Monitor.check reads its
// own arguments, because its settings come from the monitor. All four checks wrap their estimate
// through smc_result_object, so an SmcResult has the same form whichever check made it.
Ref smc_config_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
    static constexpr Params p{"SmcConfig", "__new__", 0, {"samples", "confidence", "seed", "method"}};
    Args a(p, args, kwargs);
    // A default-built struct supplies the value of each omitted argument. All four are optional,
    // so SmcConfig() equals this object.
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

// The payload of a Python SmcResult: the interval is held as the object made
// with the result, so reading `interval` returns that same object each time.
struct SmcResultObject {
    // The numbers are copied out of the core result, so this payload does not depend on the core
    // SmcResult after it is made.
    double probability;
    // An owned reference: the interval object lives at least as long as this result, and longer if
    // Python code still holds it.
    Ref interval;
    std::uint64_t satisfactions;
    std::uint64_t samples;
    bool holds;
};

Ref smc_result_object(const SmcResult& r) {
    // The core interval is wrapped here, once per result, and the payload takes over the new
    // reference. This is what lets two reads of interval give the identical object.
    return new_object(cls::SmcResult, SmcResultObject{r.probability, new_object(cls::ConfidenceInterval, r.interval),
                                                      r.satisfactions, r.samples, r.holds});
}

Ref smc_result_repr(PyObject* self) {
    auto o = borrow<SmcResultObject>(self, cls::SmcResult);
    // The core type owns the text format, so a temporary core result is filled just to call its
    // repr. Only probability and holds are copied; the interval and the counts keep their initial
    // values, so a repr that used them would need them set here too.
    SmcResult shown;
    shown.probability = o->probability;
    shown.holds = o->holds;
    return str_to_py(shown.repr());
}

const Block smc_result_block(cls::SmcResult, {
    field<&SmcResultObject::probability>("probability"),
    field<&SmcResultObject::interval>("interval"),
    field<&SmcResultObject::satisfactions>("satisfactions"),
    field<&SmcResultObject::samples>("samples"),
    field<&SmcResultObject::holds>("holds"),
    slot<Py_tp_repr, smc_result_repr>(),
});

Ref distribution_std_dev(PyObject* self) {
    // The standard deviation is computed by a core method and not stored, which is why it is
    // registered as a getter while the other statistics are fields.
    return float_to_py(borrow<RobustnessDistribution>(self, cls::RobustnessDistribution)->std_dev());
}
Ref distribution_repr(PyObject* self) {
    return str_to_py(borrow<RobustnessDistribution>(self, cls::RobustnessDistribution)->repr());
}

const Block distribution_block(cls::RobustnessDistribution, {
    field<&RobustnessDistribution::count>("count"),
    field<&RobustnessDistribution::mean>("mean"),
    field<&RobustnessDistribution::variance>("variance"),
    field<&RobustnessDistribution::min>("min"),
    field<&RobustnessDistribution::max>("max"),
    getter<distribution_std_dev>("std_dev"),
    slot<Py_tp_repr, distribution_repr>(),
});

// The arguments of the three Formula methods: (trace, lifting, config=None),
// borrowed in that order after the receiver; the settings are copied.
template <class Run>
Ref with_formula_arguments(const char* method, PyObject* self, PyObject* args, PyObject* kwargs, Run&& run) {
    // Not static constexpr as elsewhere, because the method name is a run-time argument that
    // differs between the three callers.
    const Params p{"Formula", method, 2, {"trace", "lifting", "config"}};
    Args a(p, args, kwargs);
    auto f = borrow<formula::Formula>(self, cls::Formula);
    auto trace = a.borrow<signal::Trace>(0, cls::Trace);
    auto lifting = a.borrow<LiftingRegistry>(1, cls::LiftingRegistry);
    // Starts from the defaults and is overwritten only when a config object was given; None or an
    // omitted argument leaves it as it is.
    SmcConfig config;
    if (auto c = a.borrow_opt<SmcConfig>(2, cls::SmcConfig)) config = *c;
    // The borrows above last until run returns, so the lambdas may use the references freely
    // during the call but must not keep them.
    return run(*f, *trace, *lifting, config);
}

Ref formula_check(PyObject* self, PyObject* args, PyObject* kwargs) {
    return with_formula_arguments("check", self, args, kwargs, [](auto& f, auto& t, auto& l, auto& c) {
        // Uses the interval method chosen in the settings, since the whole config is passed on
        // unchanged.
        return smc_result_object(unwrap(stats::monte_carlo_check(f, t, l, c)));
    });
}

Ref formula_check_conservative(PyObject* self, PyObject* args, PyObject* kwargs) {
    return with_formula_arguments("check_conservative", self, args, kwargs,
                                  [](auto& f, auto& t, auto& l, auto& c) {
                                      // Differs from check only in the core function called; the
                                      // caller's config is still passed whole.
                                      return smc_result_object(unwrap(stats::check_conservative(f, t, l, c)));
                                  });
}

Ref formula_check_distribution(PyObject* self, PyObject* args, PyObject* kwargs) {
    return with_formula_arguments("check_distribution", self, args, kwargs,
                                  [](auto& f, auto& t, auto& l, auto& c) {
                                      // Both halves come from one core call, so the estimate and
                                      // the distribution describe the same run. Calling check
                                      // separately would sample again.
                                      stats::SmcDistribution d = unwrap(stats::check_distribution(f, t, l, c));
                                      // The pair order is part of the Python interface: the
                                      // SmcResult comes first and the RobustnessDistribution
                                      // second.
                                      return tuple_to_py(smc_result_object(d.result),
                                                         new_object(cls::RobustnessDistribution, d.distribution));
                                  });
}

const Block formula_smc_block(cls::Formula, {
    method<formula_check>(
        "check",
        "check($self, trace, lifting, config=None)\n--\n\n"
        "Estimate the satisfaction probability by sampling the lifted trace ensemble."),
    method<formula_check_conservative>(
        "check_conservative",
        "check_conservative($self, trace, lifting, config=None)\n--\n\n"
        "The same estimate with the Clopper-Pearson interval."),
    method<formula_check_distribution>(
        "check_distribution",
        "check_distribution($self, trace, lifting, config=None)\n--\n\n"
        "The estimate together with the robustness distribution across the ensemble."),
});

Ref monitor_check(PyObject* self, PyObject* args, PyObject* kwargs) {
    // There is no config parameter, unlike Formula.check, so a third argument does not fit this
    // signature.
    static constexpr Params p{"Monitor", "check", 2, {"trace", "lifting"}};
    Args a(p, args, kwargs);
    auto m = borrow<monitor::Monitor>(self, cls::Monitor);
    auto trace = a.borrow<signal::Trace>(0, cls::Trace);
    auto lifting = a.borrow<LiftingRegistry>(1, cls::LiftingRegistry);
    // The formula and the sampling settings are both reached through the borrowed monitor, so m
    // must outlive this call. To sample differently, a caller changes the monitor's configuration
    // or uses Formula.check.
    return smc_result_object(
        unwrap(stats::monte_carlo_check(m->formula(), *trace, *lifting, m->config().sampling)));
}

const Block monitor_smc_block(cls::Monitor, {
    method<monitor_check>("check",
                          "check($self, trace, lifting)\n--\n\n"
                          "Statistically check the monitored formula against the lifted ensemble."),
});

}  // namespace
}  // namespace korvel::py
