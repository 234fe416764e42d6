// Synthesis and falsification from Python: synthesis.synthesize and its
// result class SynthesisResult, Formula.falsify, Formula.find_counterexample,
// Formula.smooth_gradient and the result class Witness.
//
// Every entry converts all its arguments first (boxes and settings copied
// out of their objects), then re-validates the box, then runs the search on
// the caller's thread.
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "binding.h"
#include "bounds.h"
#include "formula/formula.h"
#include "number_format.h"
#include "synthesis/backend.h"
#include "optim/cmaes.h"
#include "synthesis/falsify.h"
#include "synthesis/gradient_search.h"
#include "synthesis/soft.h"
#include "synthesis/synthesize.h"
#include "system_model.h"

namespace korvel::py {
namespace {

using formula::Formula;
using synthesis::Backend;
using optim::Bounds;
using optim::CmaConfig;
using synthesis::SmoothConfig;

// The payloads hold their arrays and traces as Python objects made once, so
// every getter returns the same object.
struct SynthesisResultPayload {
    double robustness;
    Ref input;
    // Copied from the search outcome, not from the `backend` argument of the call.
    Backend backend;
    // Also taken from the outcome as it stands; it is not derived here from the sign of
    // robustness.
    bool holds;
};

// The shared result of falsify and find_counterexample, filled in only by witness_to_py. Its
// member order matters, because it is built by aggregate initialisation.
struct WitnessPayload {
    Ref input;
    double robustness;
    Ref trace;
};

// Gives an empty optional when there is no bounds object, so that the library can tell "no box"
// from a given one. Otherwise the box is copied, and later argument conversions cannot change it.
std::optional<Bounds> optional_bounds(const Args& a, int i) {
    if (!a.object_or_none(i)) return std::nullopt;
    return a.clone<Bounds>(i, cls::Bounds);
}

// Copies the settings out before the borrow ends on return. An empty result is handed on as such,
// which leaves the choice of defaults to the library.
std::optional<SmoothConfig> optional_smooth(const Args& a, int i) {
    if (auto c = a.borrow_opt<SmoothConfig>(i, cls::SmoothConfig)) return *c;
    return std::nullopt;
}

// Takes the witness by value so that its input and trace can be moved into Python objects.
// Robustness is a plain double in a separate member, so it is still valid after those moves.
Ref witness_to_py(synthesis::Witness w) {
    Ref input = vector_to_numpy(std::move(w.input));
    Ref trace = new_object(cls::Trace, std::move(w.trace));
    return new_object(cls::Witness, WitnessPayload{std::move(input), w.robustness, std::move(trace)});
}

// ---------------------------------------------------------------- synthesize

Ref synthesize(PyObject* args, PyObject* kwargs) {
    static constexpr Params p{nullptr, "synthesize", 2,
                              {"model", "spec", "bounds", "smooth", "backend", "max_iters", "population"}};
    Args a(p, args, kwargs);
    // Copies the shared pointer, not the model. The copy keeps the model alive for the whole
    // search, while the borrow of the Python object ends with this statement.
    const SystemModelPayload model = *a.borrow<SystemModelPayload>(0, cls::SystemModel);
    const Formula spec = a.clone<Formula>(1, cls::Formula);
    std::optional<Bounds> given = optional_bounds(a, 2);
    const std::optional<SmoothConfig> smooth = optional_smooth(a, 3);
    const Backend backend = a.enum_value<Backend>(4, cls::Backend, Backend::Auto);
    // An omitted max_iters or population becomes 0, so passing 0 explicitly has the same effect as
    // leaving it out.
    const std::uint64_t max_iters = a.u64(5, 0);
    const std::uint64_t population = a.u64(6, 0);

    // Converted only after every argument has been read, so a wrongly typed later argument is
    // reported before an invalid box. Without bounds the optional stays empty.
    std::optional<Bounds> box;
    if (given) box = bounds_to_core(*given);
    synthesis::SynthesisOutcome r = unwrap(
        synthesis::synthesize_with_backend(*model, spec, std::move(box), smooth, backend, max_iters, population));
    // The initialisers follow the member order of SynthesisResultPayload. Moving r.input leaves
    // the other members of r readable.
    return new_object(cls::SynthesisResult,
                      SynthesisResultPayload{r.robustness, vector_to_numpy(std::move(r.input)), r.backend, r.holds});
}

const ProvideFunction provide_synthesize("synthesis.synthesize", synthesize);

// Shows only robustness and holds. The flag is spelled in lower case, "holds=true", unlike
// Python's own True.
Ref synthesis_result_repr(PyObject* self) {
    auto r = borrow<SynthesisResultPayload>(self, cls::SynthesisResult);
    std::string text = "SynthesisResult(robustness=";
    append_display_number(text, r->robustness);
    text += r->holds ? ", holds=true)" : ", holds=false)";
    return str_to_py(text);
}

// The backend field also names cls::Backend, the Python class that represents this enum; the other
// fields need no class.
const Block synthesis_result_block(cls::SynthesisResult, {
    field<&SynthesisResultPayload::input>("input"),
    field<&SynthesisResultPayload::robustness>("robustness"),
    field<&SynthesisResultPayload::holds>("holds"),
    field<&SynthesisResultPayload::backend>("backend", cls::Backend),
    slot<Py_tp_repr, synthesis_result_repr>(),
});

// ------------------------------------------------------------------- Witness

const Block witness_block(cls::Witness, {
    field<&WitnessPayload::input>("input"),
    field<&WitnessPayload::robustness>("robustness"),
    field<&WitnessPayload::trace>("trace"),
});

// ------------------------------------------------------------------- Formula

Ref formula_falsify(PyObject* self, PyObject* args, PyObject* kwargs) {
    static constexpr Params p{"Formula", "falsify", 2, {"model", "bounds", "config", "restarts"}};
    Args a(p, args, kwargs);
    const SystemModelPayload model = *a.borrow<SystemModelPayload>(0, cls::SystemModel);
    const Bounds given = a.clone<Bounds>(1, cls::Bounds);
    // Starts from the default settings and replaces them as a whole when a config is given; the
    // two are not merged field by field.
    CmaConfig config;
    if (auto c = a.borrow_opt<CmaConfig>(2, cls::CmaConfig)) config = *c;
    // Counts runs in total, not extra ones: the default 1 means a single run, and 3 allows up to
    // two more, with seeds seed + 1 and seed + 2.
    const std::uint64_t restarts = a.u64(3, 1);
    // The formula is borrowed only after all arguments are converted, since a conversion may run
    // Python code. The borrow then lasts until the search has returned.
    auto f = borrow<Formula>(self, cls::Formula);
    const Bounds box = bounds_to_core(given);
    return witness_to_py(unwrap(synthesis::falsify(*model, *f, box, config, restarts)));
}

Ref formula_find_counterexample(PyObject* self, PyObject* args, PyObject* kwargs) {
    static constexpr Params p{"Formula", "find_counterexample", 2, {"model", "bounds", "max_iters", "smooth"}};
    Args a(p, args, kwargs);
    const SystemModelPayload model = *a.borrow<SystemModelPayload>(0, cls::SystemModel);
    const Bounds given = a.clone<Bounds>(1, cls::Bounds);
    // The default 200 is repeated in the signature text of formula_synthesis_block; keep the two
    // equal.
    const std::uint64_t max_iters = a.u64(2, 200);
    // Unlike falsify, which builds a default config itself, this passes a missing config on as an
    // empty optional.
    const std::optional<SmoothConfig> smooth = optional_smooth(a, 3);
    auto f = borrow<Formula>(self, cls::Formula);
    const Bounds box = bounds_to_core(given);
    return witness_to_py(unwrap(synthesis::find_counterexample(*model, *f, box, max_iters, smooth)));
}

// Evaluates a single point instead of searching, so it takes no bounds and no iteration limit. The
// start state comes from the caller's `initial`.
Ref formula_smooth_gradient(PyObject* self, PyObject* args, PyObject* kwargs) {
    static constexpr Params p{"Formula", "smooth_gradient", 3, {"model", "initial", "input", "config"}};
    Args a(p, args, kwargs);
    const SystemModelPayload model = *a.borrow<SystemModelPayload>(0, cls::SystemModel);
    const std::vector<double> initial = a.f64_list(1);
    const std::vector<double> input = a.f64_list(2);
    const std::optional<SmoothConfig> smooth = optional_smooth(a, 3);
    auto f = borrow<Formula>(self, cls::Formula);
    synthesis::ValueAndGradient r =
        unwrap(synthesis::rollout_smooth_gradient(*f, *model, initial, input, smooth));
    // The gradient is returned as a Python list, while the input of a Witness is a numpy array.
    return tuple_to_py(float_to_py(r.value), float_list_to_py(r.gradient));
}

// CPython reads the text before "--" as the method's signature. The defaults written there are
// only documentation; the ones that take effect are in the functions above.
const Block formula_synthesis_block(cls::Formula, {
    method<formula_falsify>("falsify",
        "falsify($self, model, bounds, config=None, restarts=1)\n--\n\n"
        "Search for a violating trajectory with CMA-ES and random restarts.\n\n"
        "CMA-ES maximises the negated robustness of the model's rollout over the inputs in `bounds`\n"
        "from the zero input (`config` a CmaConfig; None means its defaults). While no violation is\n"
        "found, up to `restarts` - 1 further runs use the seeds seed + 1, seed + 2, ... The Witness\n"
        "comes back either way; a negative robustness means the input violates the formula."),
    method<formula_find_counterexample>("find_counterexample",
        "find_counterexample($self, model, bounds, max_iters=200, smooth=None)\n--\n\n"
        "Search for a violating trajectory by gradient descent on the smooth robustness.\n\n"
        "Projected gradient steps from the zero input, with finite-difference gradients of the\n"
        "smooth robustness (`smooth` a SmoothConfig; None means temperature 10 and LogSumExp),\n"
        "for at most `max_iters` iterations. The Witness holds the exact robustness."),
    method<formula_smooth_gradient>("smooth_gradient",
        "smooth_gradient($self, model, initial, input, config=None)\n--\n\n"
        "The smooth robustness and its gradient per input coordinate.\n\n"
        "Rolls `model` out from the state `initial` under the packed `input` and returns\n"
        "(value, gradient): the smooth robustness at time 0 and a list with one central finite\n"
        "difference per input coordinate."),
});

}  // namespace
}  // namespace korvel::py
