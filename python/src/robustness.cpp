// The robustness methods of Formula, the classes FormulaBank and Interval.
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "binding.h"
#include "formula_arg.h"
#include "formula/formula.h"
#include "large_buffer.h"
#include "number_format.h"
#include "semantics/dense.h"
#include "semantics/discrete.h"
#include "semantics/formula_bank.h"
#include "semantics/spans.h"
#include "signal/trace.h"

namespace korvel::py {
namespace {

using formula::Formula;
using semantics::FormulaBank;
using semantics::ViolationSpan;
using signal::Trace;

// --- Formula ---------------------------------------------------------------

// The robustness signal over every sample; an empty trace is an error here.
UninitVector<double> full_signal(const Formula& f, const Trace& t) {
    // Tested before any output is allocated, so robustness_signal and violations both raise the
    // same error for an empty trace.
    if (t.is_empty()) raise_core_error(err::EmptyTrace{});
    // The callback receives the output span, sized to one value per sample, and writes into it
    // directly. A failure raises from inside the callback, so a partly written vector is never
    // returned.
    return written_result(t.len(), [&](std::span<double> out) {
        unwrap(semantics::robustness_signal_into(f, t, out));
    });
}

// Every robustness method takes one `trace`: the argument is read first,
// then the receiving formula is borrowed, and `body` runs on both.
template <class Body>
Ref with_formula_and_trace(const Params& p, PyObject* self, PyObject* args, PyObject* kwargs, Body body) {
    // `p` belongs to the calling method and carries its class and method name, which lets all five
    // methods share this code.
    Args a(p, args, kwargs);
    auto trace = a.borrow<Trace>(0, cls::Trace);
    auto f = borrow<Formula>(self, cls::Formula);
    // Both borrows end when this function returns, so `body` must hand back a finished Python
    // object and nothing that still refers to the formula or the trace.
    return body(*f, *trace);
}

// Gives the single value at the start of the trace; formula_robustness_signal gives one for each
// sample.
Ref formula_robustness(PyObject* self, PyObject* args, PyObject* kwargs) {
    static constexpr Params p{"Formula", "robustness", 1, {"trace"}};
    return with_formula_and_trace(p, self, args, kwargs, [](const Formula& f, const Trace& trace) {
        return float_to_py(unwrap(semantics::robustness_at_start(f, trace)));
    });
}

Ref formula_robustness_signal(PyObject* self, PyObject* args, PyObject* kwargs) {
    static constexpr Params p{"Formula", "robustness_signal", 1, {"trace"}};
    return with_formula_and_trace(p, self, args, kwargs, [](const Formula& f, const Trace& trace) {
        return vector_to_numpy(full_signal(f, trace));
    });
}

// Works from the same discrete-time signal that robustness_signal returns, so the two methods
// agree. The times and the values run in parallel, one pair per sample.
Ref formula_violations(PyObject* self, PyObject* args, PyObject* kwargs) {
    static constexpr Params p{"Formula", "violations", 1, {"trace"}};
    return with_formula_and_trace(p, self, args, kwargs, [](const Formula& f, const Trace& trace) {
        const UninitVector<double> values = full_signal(f, trace);
        return object_list_to_py(cls::Interval, semantics::violation_spans(trace.times(), values));
    });
}

Ref formula_robustness_dense(PyObject* self, PyObject* args, PyObject* kwargs) {
    static constexpr Params p{"Formula", "robustness_dense", 1, {"trace"}};
    return with_formula_and_trace(p, self, args, kwargs, [](const Formula& f, const Trace& trace) {
        return float_to_py(unwrap(semantics::dense_robustness_at_start(f, trace)));
    });
}

// Unlike full_signal, this does not test for an empty trace: the output span then has length zero
// and the outcome is up to dense_robustness_samples_into. The inner lambda captures by reference,
// which is fine because it runs before the statement ends.
Ref formula_robustness_dense_signal(PyObject* self, PyObject* args, PyObject* kwargs) {
    static constexpr Params p{"Formula", "robustness_dense_signal", 1, {"trace"}};
    return with_formula_and_trace(p, self, args, kwargs, [](const Formula& f, const Trace& trace) {
        return vector_to_numpy(written_result(trace.len(), [&](std::span<double> out) {
            unwrap(semantics::dense_robustness_samples_into(f, trace, out));
        }));
    });
}

const Block formula_robustness_block(cls::Formula, {
    method<formula_robustness>("robustness",
        "robustness($self, trace)\n--\n\nRobustness of the trace under discrete-time semantics."),
    method<formula_robustness_signal>("robustness_signal",
        "robustness_signal($self, trace)\n--\n\nRobustness at every sample."),
    method<formula_violations>("violations",
        "violations($self, trace)\n--\n\nThe time spans where the formula does not hold."),
    method<formula_robustness_dense>("robustness_dense",
        "robustness_dense($self, trace)\n--\n\nRobustness under dense-time semantics."),
    method<formula_robustness_dense_signal>("robustness_dense_signal",
        "robustness_dense_signal($self, trace)\n--\n\n"),
});

// --- Interval --------------------------------------------------------------

Ref interval_repr(PyObject* self) {
    // The Python class Interval wraps the C++ type ViolationSpan, so borrows and fields name both.
    auto span = borrow<ViolationSpan>(self, cls::Interval);
    std::string text = "Interval(start=";
    append_display_number(text, span->start);
    text += ", end=";
    append_display_number(text, span->end);
    text += ")";
    return str_to_py(text);
}

// Without a constructor entry, Interval objects come from formula_violations, which builds a list
// of them.
const Block interval_block(cls::Interval, {
    field<&ViolationSpan::start>("start"),
    field<&ViolationSpan::end>("end"),
    slot<Py_tp_repr, interval_repr>(),
});

// --- FormulaBank -----------------------------------------------------------

Ref bank_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
    static constexpr Params p{"FormulaBank", "__new__", 0, {}};
    // Nothing is read from `a`, but building it is what holds the call's arguments against the
    // empty parameter list.
    Args a(p, args, kwargs);
    return new_object(cls::FormulaBank, FormulaBank{});
}

Ref bank_add(PyObject* self, PyObject* args, PyObject* kwargs) {
    static constexpr Params p{"FormulaBank", "add", 2, {"id", "formula"}};
    Args a(p, args, kwargs);
    auto bank = borrow_mut<FormulaBank>(self, cls::FormulaBank);
    std::string id = a.str(0);
    // The formula argument is converted before `add` is entered, so a failed conversion leaves the
    // bank with the entries it had.
    bank->add(std::move(id), formula_text_first(a.object(1)));
    return none_to_py();
}

Py_ssize_t bank_len(PyObject* self) {
    return static_cast<Py_ssize_t>(borrow<FormulaBank>(self, cls::FormulaBank)->size());
}

Ref bank_ids(PyObject* self) {
    return string_list_to_py(borrow<FormulaBank>(self, cls::FormulaBank)->ids());
}

Ref bank_repr(PyObject* self) {
    // The size is copied out, so the bank is no longer borrowed while the text is built.
    const std::size_t n = borrow<FormulaBank>(self, cls::FormulaBank)->size();
    return str_to_py("FormulaBank(formulas=" + std::to_string(n) + ")");
}

// A dict from id to value, set in entry order; the first failed entry raises.
Ref results_dict(const FormulaBank& bank, std::vector<Result<double>> results) {
    // Results and entries are matched by position alone: results[i] must belong to entries()[i].
    // For ids a and b with results 0.5 and -1.0 the dict is {a: 0.5, b: -1.0}. An empty bank gives
    // an empty dict.
    Ref d = new_dict();
    for (std::size_t i = 0; i < results.size(); ++i) {
        // If this raises, the dict filled so far is released with `d`, so the caller sees either
        // every value or an exception. One failing formula therefore hides the values of the
        // others.
        const double v = unwrap(std::move(results[i]));
        dict_set(d.get(), bank.entries()[i].id, float_to_py(v));
    }
    return d;
}

Ref bank_robustness(PyObject* self, PyObject* args, PyObject* kwargs) {
    static constexpr Params p{"FormulaBank", "robustness", 1, {"trace"}};
    Args a(p, args, kwargs);
    auto trace = a.borrow<Trace>(0, cls::Trace);
    auto bank = borrow<FormulaBank>(self, cls::FormulaBank);
    // The bank stays borrowed from the evaluation until the dict is complete, so its entries can't
    // change between computing the results and looking up their ids.
    return results_dict(*bank, bank->robustness(*trace));
}

// Differs from bank_robustness only in the evaluation called; the dict has the same keys in the
// same order, and a failed entry raises in the same way.
Ref bank_robustness_dense(PyObject* self, PyObject* args, PyObject* kwargs) {
    static constexpr Params p{"FormulaBank", "robustness_dense", 1, {"trace"}};
    Args a(p, args, kwargs);
    auto trace = a.borrow<Trace>(0, cls::Trace);
    auto bank = borrow<FormulaBank>(self, cls::FormulaBank);
    return results_dict(*bank, bank->robustness_dense(*trace));
}

// `ids` is an attribute here, not a method, and yields a list of strings built anew on each read.
const Block formula_bank_block(cls::FormulaBank, {
    constructor<bank_new>(),
    method<bank_add>("add", "add($self, id, formula)\n--\n\n"),
    slot<Py_mp_length, bank_len>(),
    getter<bank_ids>("ids"),
    slot<Py_tp_repr, bank_repr>(),
    method<bank_robustness>("robustness",
        "robustness($self, trace)\n--\n\nThe robustness of every formula over `trace`, keyed by id."),
    method<bank_robustness_dense>("robustness_dense", "robustness_dense($self, trace)\n--\n\n"),
});

}  // namespace
}  // namespace korvel::py
