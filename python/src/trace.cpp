// The Python class Trace: construction, column access, representation and
// the readers of delimited text and trace files.
#include "binding.h"
#include "debug_quote.h"
#include "large_buffer.h"
#include "signal/files.h"
#include "signal/ingest.h"
#include "signal/trace.h"

namespace korvel::py {
namespace {

using signal::Trace;

/// The leading items of `dict` that are contiguous float64 arrays under str
/// keys, up to the first that is not: taking them runs no Python code, so
/// they can be copied ahead, unchanged until they are taken.
struct LeadingArrays {
    std::vector<PyObject*> values;
    std::vector<std::span<const double>> views;
};

LeadingArrays leading_arrays(PyObject* dict) {
    LeadingArrays lead;
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(dict, &pos, &key, &value)) {
        if (!PyUnicode_Check(key)) break;
        const auto view = float64_array_view(value);
        if (!view) break;
        lead.values.push_back(value);
        lead.views.push_back(*view);
    }
    return lead;
}

/// Adds the items of `dict` in its iteration order; the first failing item
/// stops the walk and the items before it stay added. Keys must be str and
/// values sequences of floats, converted without a parameter name. Each item
/// is converted and checked in turn, so conversion and validation errors come
/// in item order; the checked columns are then added in one pass by name
/// without reading their values again. A contiguous float64 array is checked
/// while it is copied, in one read of its memory. The leading items whose
/// values are in `lead`, with their copies in `copies`, were copied ahead by
/// `Trace::create_copy` and are taken from there, with the same errors.
void add_signals_from_dict(Trace& trace, PyObject* dict, const LeadingArrays& lead = {},
                           std::vector<Trace::CopiedColumn> copies = {}) {
    // A value's conversion may run Python code that edits the dictionary;
    // the walk then stops with the RuntimeError Python raises for a
    // dictionary changed during iteration.
    const Py_ssize_t size = PyDict_Size(dict);
    Py_ssize_t remaining = size;
    Py_ssize_t pos = 0;
    PyObject* raw_key = nullptr;
    PyObject* raw_value = nullptr;
    std::vector<Trace::CheckedColumn> checked;
    try {
        while (true) {
            if (PyDict_Size(dict) != size) raise_error(PyExc_RuntimeError, "dictionary changed size during iteration");
            if (!PyDict_Next(dict, &pos, &raw_key, &raw_value)) break;
            if (remaining-- == 0) raise_error(PyExc_RuntimeError, "dictionary keys changed during iteration");
            const Ref key = Ref::borrowed(raw_key);
            const Ref value = Ref::borrowed(raw_value);
            std::string name = extract_string(key.get());
            const auto item = static_cast<std::size_t>(size - remaining - 1);
            if (item < copies.size() && lead.values[item] == value.get()) {
                checked.push_back(unwrap(trace.check_column_copied(std::move(name), std::move(copies[item]))));
                continue;
            }
            if (const auto view = float64_array_view(value.get())) {
                checked.push_back(unwrap(trace.check_column_copy(std::move(name), *view)));
                continue;
            }
            std::vector<double> values = extract_float_list(value.get());
            checked.push_back(unwrap(trace.check_column(std::move(name), std::move(values))));
        }
    } catch (...) {
        // Whatever stopped the walk, the items checked before it stay added.
        (void)trace.add_checked_columns(std::move(checked));
        throw;
    }
    unwrap(trace.add_checked_columns(std::move(checked)));
}

/// The key of a subscript or membership test, which must be a str.
std::string name_argument(PyObject* key) {
    try {
        return extract_string(key);
    } catch (const PyFailure&) {
        argument_error("name");
        throw;
    }
}

Ref column_to_numpy(const std::vector<double>& values) {
    std::vector<double> copy;
    reserve_large(copy, values.size());
    copy.assign(values.begin(), values.end());
    return vector_to_numpy(std::move(copy));
}

Ref trace_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
    static constexpr Params p{"Trace", "__new__", 1, {"times", "signals"}};
    Args a(p, args, kwargs);
    // A contiguous float64 array is read in place and checked while it is
    // copied; anything else is converted first.
    const auto times_view = float64_array_view(a.object(0));
    std::vector<double> times = times_view ? std::vector<double>() : a.f64_list(0);
    // The type of `signals` is checked before any time is looked at.
    PyObject* signals = a.object_or_none(1) ? a.dict(1) : nullptr;
    if (!times_view) {
        Trace trace = unwrap(Trace::create(std::move(times)));
        if (signals) add_signals_from_dict(trace, signals);
        return new_object(cls::Trace, std::move(trace));
    }
    // The leading arrays among the signals are copied while the times are.
    const LeadingArrays lead = signals ? leading_arrays(signals) : LeadingArrays{};
    std::vector<Trace::CopiedColumn> copies;
    Trace trace = unwrap(Trace::create_copy(*times_view, lead.views, copies));
    if (signals) add_signals_from_dict(trace, signals, lead, std::move(copies));
    return new_object(cls::Trace, std::move(trace));
}

Py_ssize_t trace_len(PyObject* self) {
    return static_cast<Py_ssize_t>(borrow<Trace>(self, cls::Trace)->len());
}

Ref trace_getitem(PyObject* self, PyObject* key) {
    auto trace = borrow<Trace>(self, cls::Trace);
    const std::string name = name_argument(key);
    if (const auto* values = trace->get(name)) return column_to_numpy(*values);
    PyErr_SetObject(PyExc_KeyError, key);
    throw PyFailure{};
}

bool trace_contains(PyObject* self, PyObject* item) {
    auto trace = borrow<Trace>(self, cls::Trace);
    return trace->contains(name_argument(item));
}

Ref trace_iter(PyObject* self) {
    // A list of the names taken now: later changes do not reach the iteration.
    Ref names = string_list_to_py(borrow<Trace>(self, cls::Trace)->names());
    return Ref::checked(PyObject_GetIter(names.get()));
}

Ref trace_repr(PyObject* self) {
    auto trace = borrow<Trace>(self, cls::Trace);
    std::string out = "Trace(len=" + std::to_string(trace->len()) + ", variables=[";
    for (std::size_t i = 0; i < trace->signal_count(); ++i) {
        if (i > 0) out += ", ";
        append_debug_quoted(out, trace->name_at(i));
    }
    out += "])";
    return str_to_py(out);
}

Ref trace_times(PyObject* self) {
    return column_to_numpy(borrow<Trace>(self, cls::Trace)->times());
}

Ref trace_variables(PyObject* self) {
    return string_list_to_py(borrow<Trace>(self, cls::Trace)->names());
}

Ref trace_is_empty(PyObject* self) {
    return bool_to_py(borrow<Trace>(self, cls::Trace)->is_empty());
}

Ref trace_get(PyObject* self, PyObject* args, PyObject* kwargs) {
    static constexpr Params p{"Trace", "get", 1, {"name", "default"}};
    Args a(p, args, kwargs);
    auto trace = borrow<Trace>(self, cls::Trace);
    const std::string name = a.str(0);
    if (const auto* values = trace->get(name)) return column_to_numpy(*values);
    PyObject* fallback = a.object(1);
    return Ref::borrowed(fallback ? fallback : Py_None);
}

Ref trace_add_signal(PyObject* self, PyObject* args, PyObject* kwargs) {
    static constexpr Params p{"Trace", "add_signal", 2, {"name", "values"}};
    Args a(p, args, kwargs);
    auto trace = borrow_mut<Trace>(self, cls::Trace);
    std::string name = a.str(0);
    std::vector<double> values = a.f64_list(1);
    unwrap(trace->add_signal(std::move(name), std::move(values)));
    return none_to_py();
}

Ref trace_add_signals(PyObject* self, PyObject* args, PyObject* kwargs) {
    static constexpr Params p{"Trace", "add_signals", 1, {"signals"}};
    Args a(p, args, kwargs);
    auto trace = borrow_mut<Trace>(self, cls::Trace);
    add_signals_from_dict(*trace, a.dict(0));
    return none_to_py();
}

Ref trace_indexed(PyObject* args, PyObject* kwargs) {
    static constexpr Params p{"Trace", "indexed", 1, {"len"}};
    Args a(p, args, kwargs);
    const std::uint64_t len = a.u64(0);
    // A length beyond what memory can hold fails as MemoryError.
    if (len > std::vector<double>().max_size()) throw std::bad_alloc();
    return new_object(cls::Trace, Trace::indexed(static_cast<std::size_t>(len)));
}

Ref read_text(PyObject* args, PyObject* kwargs, const Params& p, char delimiter) {
    Args a(p, args, kwargs);
    const std::string text = a.str(0);
    return new_object(cls::Trace, unwrap(signal::read_delimited_trace(text, delimiter)));
}

Ref trace_from_csv(PyObject* args, PyObject* kwargs) {
    static constexpr Params p{"Trace", "from_csv", 1, {"text"}};
    return read_text(args, kwargs, p, ',');
}

Ref trace_from_tsv(PyObject* args, PyObject* kwargs) {
    static constexpr Params p{"Trace", "from_tsv", 1, {"text"}};
    return read_text(args, kwargs, p, '\t');
}

Ref trace_from_path(PyObject* args, PyObject* kwargs) {
    static constexpr Params p{"Trace", "from_path", 1, {"path"}};
    Args a(p, args, kwargs);
    const std::string path = a.str(0);
    return new_object(cls::Trace, unwrap(signal::read_trace_file(path)));
}

const Block trace_block(cls::Trace, {
    constructor<trace_new>(),
    slot<Py_mp_length, trace_len>(),
    slot<Py_mp_subscript, trace_getitem>(),
    slot<Py_sq_contains, trace_contains>(),
    slot<Py_tp_iter, trace_iter>(),
    slot<Py_tp_repr, trace_repr>(),
    getter<trace_times>("times"),
    getter<trace_variables>("variables"),
    getter<trace_is_empty>("is_empty"),
    method<trace_get>("get",
                      "get($self, name, default=None)\n--\n\n"
                      "The value array for one variable, or `default`."),
    method<trace_add_signal>("add_signal", "add_signal($self, name, values)\n--\n\n"),
    method<trace_add_signals>("add_signals", "add_signals($self, signals)\n--\n\n"),
    static_method<trace_indexed>("indexed",
                                 "indexed(len)\n--\n\n"
                                 "A trace on the integer grid 0, 1, ..., len-1."),
    static_method<trace_from_csv>("from_csv",
                                  "from_csv(text)\n--\n\n"
                                  "Parse a trace from CSV held in a string.\n\n"
                                  ">>> len(Trace.from_csv(\"t,x\\n0,1\\n1,2\"))\n"
                                  "2"),
    static_method<trace_from_tsv>("from_tsv",
                                  "from_tsv(text)\n--\n\n"
                                  "Parse a trace from tab-separated text."),
    static_method<trace_from_path>("from_path",
                                   "from_path(path)\n--\n\n"
                                   "Read a trace from a file, dispatching on the extension."),
});

}  // namespace
}  // namespace korvel::py
