// Smooth robustness from Python: the settings class SmoothConfig, the
// functions synthesis.soft_min and synthesis.soft_max, and the smooth
// robustness methods of Formula.
#include <string>
#include <utility>
#include <vector>

#include "binding.h"
#include "formula/formula.h"
#include "number_format.h"
#include "signal/trace.h"
#include "synthesis/smooth.h"
#include "synthesis/smooth_gradient.h"
#include "synthesis/soft.h"

namespace korvel::py {
namespace {

using formula::Formula;
using signal::Trace;
using synthesis::SmoothConfig;
using synthesis::SoftKind;

// -------------------------------------------------------------- SmoothConfig

const char* soft_kind_name(SoftKind kind) {
    // Any kind other than LogSumExp gets the second name, so a new enumerator would need its own
    // case here to be shown correctly.
    return kind == SoftKind::LogSumExp ? "LogSumExp" : "ArithmeticGeometricMean";
}

Ref smooth_config_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
    static constexpr Params p{"SmoothConfig", "__new__", 0, {"temperature", "kind"}};
    Args a(p, args, kwargs);
    // Omitted arguments take the values of a default-built struct, the same ones the Formula
    // methods below use when no config is given.
    const SmoothConfig defaults;
    SmoothConfig c;
    c.temperature = a.f64(0, defaults.temperature);
    c.kind = a.enum_value<SoftKind>(1, cls::SoftKind, defaults.kind);
    return new_object(cls::SmoothConfig, c);
}

Ref smooth_config_repr(PyObject* self) {
    // The settings are copied, so the borrow ends here and the text is built from a stable
    // snapshot.
    const SmoothConfig c = *borrow<SmoothConfig>(self, cls::SmoothConfig);
    std::string text = "SmoothConfig(temperature=";
    append_display_number(text, c.temperature);
    // The SoftKind prefix makes the text read like the constructor call, for example
    // kind=SoftKind.LogSumExp.
    text += ", kind=SoftKind.";
    text += soft_kind_name(c.kind);
    text += ")";
    return str_to_py(text);
}

const Block smooth_config_block(cls::SmoothConfig, {
    constructor<smooth_config_new>(),
    setting<&SmoothConfig::temperature>("temperature"),
    setting<&SmoothConfig::kind>("kind", cls::SoftKind),
    slot<Py_tp_repr, smooth_config_repr>(),
});

// ------------------------------------------------------ soft_min, soft_max

// LogSumExp at the temperature as given: outside (0, largest finite] the
// result is the exact extremum, never an error.
template <bool Maximum>
Ref soft_extremum(PyObject* args, PyObject* kwargs) {
    // The class name is null because these are module functions. The template flag picks the
    // reported name here and the core function below, so the two stay in step.
    static constexpr Params p{nullptr, Maximum ? "soft_max" : "soft_min", 2, {"values", "temperature"}};
    Args a(p, args, kwargs);
    const std::vector<double> values = a.f64_list(0);
    const double temperature = a.f64(1);
    // The kind is fixed to LogSumExp and Python cannot choose it here; the temperature goes on
    // without a range check, unlike in smooth_robustness.
    return float_to_py(Maximum ? synthesis::soft_max(values, SoftKind::LogSumExp, temperature)
                               : synthesis::soft_min(values, SoftKind::LogSumExp, temperature));
}

// The object registers the function during static initialization. The dotted name places it in the
// synthesis submodule.
const ProvideFunction provide_soft_min("synthesis.soft_min", soft_extremum<false>);
const ProvideFunction provide_soft_max("synthesis.soft_max", soft_extremum<true>);

// ------------------------------------------------------------------ Formula

// Both methods take (trace, config=None): the arguments are read first (the
// settings copied out under a shared borrow), then the formula is borrowed.
template <class Body>
Ref with_trace_and_settings(const Params& p, PyObject* self, PyObject* args, PyObject* kwargs, Body body) {
    // The caller's Params must list trace at position 0 and config at position 1, since both are
    // read by position.
    Args a(p, args, kwargs);
    auto trace = a.borrow<Trace>(0, cls::Trace);
    SmoothConfig config;
    // None and an omitted argument both leave the defaults in place. Otherwise the settings are
    // copied, so the config object is no longer borrowed when the body runs.
    if (a.object_or_none(1)) config = *a.borrow<SmoothConfig>(1, cls::SmoothConfig);
    auto f = borrow<Formula>(self, cls::Formula);
    // The trace and the formula stay borrowed until the body returns, so the body can take both by
    // reference.
    return body(*f, *trace, config);
}

Ref formula_smooth_robustness(PyObject* self, PyObject* args, PyObject* kwargs) {
    static constexpr Params p{"Formula", "smooth_robustness", 1, {"trace", "config"}};
    return with_trace_and_settings(p, self, args, kwargs,
                                   [](const Formula& f, const Trace& trace, const SmoothConfig& config) {
        // The settings are checked as a whole first, because the next call receives kind and
        // temperature as separate values. Out-of-range settings thus end the call here, whereas
        // soft_min and soft_max accept them.
        unwrap(synthesis::check_smooth_settings(config));
        return float_to_py(unwrap(synthesis::smooth_robustness(f, trace, config.kind, config.temperature)));
    });
}

Ref formula_smooth_value_and_gradient(PyObject* self, PyObject* args, PyObject* kwargs) {
    static constexpr Params p{"Formula", "smooth_value_and_gradient", 1, {"trace", "config"}};
    return with_trace_and_settings(p, self, args, kwargs,
                                   [](const Formula& f, const Trace& trace, const SmoothConfig& config) {
        // Value and gradient come from one core call on the whole config, so they belong to the
        // same evaluation.
        synthesis::SmoothGradient g = unwrap(synthesis::smooth_value_and_gradient(f, trace, config));
        Ref gradients = new_dict();
        // Partials are indexed by signal in the trace's own order, so index c also finds the name.
        // For signals x and y, partials[0] is stored under "x" and partials[1] under "y", each as
        // a list over the samples.
        for (std::size_t c = 0; c < g.partials.size(); ++c)
            dict_set(gradients.get(), trace.name_at(c), float_list_to_py(g.partials[c]));
        // The dictionary is complete before it is moved into the tuple; gradients must not be used
        // after this line.
        return tuple_to_py(float_to_py(g.value), std::move(gradients));
    });
}

const Block formula_smooth_block(cls::Formula, {
    method<formula_smooth_robustness>("smooth_robustness",
        "smooth_robustness($self, trace, config=None)\n--\n\n"
        "The differentiable robustness used by the synthesis optimizers.\n\n"
        "Every minimum and maximum of discrete-time robustness becomes the soft minimum or maximum\n"
        "of `config` (a SmoothConfig; None means temperature 10 and SoftKind.LogSumExp), evaluated\n"
        "over the whole trace; the value at the first sample is returned."),
    method<formula_smooth_value_and_gradient>("smooth_value_and_gradient",
        "smooth_value_and_gradient($self, trace, config=None)\n--\n\n"
        "The smooth robustness and its gradient with respect to every signal.\n\n"
        "Returns (value, gradients): gradients maps every signal name of the trace to a list with\n"
        "one partial derivative per sample, by one reverse-mode pass. Only SoftKind.LogSumExp is\n"
        "supported, and formulas with until or since are refused."),
});

}  // namespace
}  // namespace korvel::py
