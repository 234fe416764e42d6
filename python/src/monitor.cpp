// The monitoring classes: Config, Robustness, Monitor, OnlineMonitor and
// MultiMonitor. TimeMode is an enum class of the binding layer.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "monitor.h"

#include "binding.h"
#include "formula/formula.h"
#include "monitor/monitor.h"
#include "number_format.h"
#include "semantics/multi_monitor.h"
#include "semantics/spans.h"
#include "semantics/stream.h"
#include "signal/trace.h"

namespace korvel::py {

// Binds formula monitoring to Python. Monitor answers questions about whole traces and also
// streams samples, OnlineMonitor wraps one compiled stream, and MultiMonitor advances a set of
// streams keyed by id. An update call borrows its monitor mutably, converts the time and then the
// values, feeds the stream, and turns the verdict into a Robustness object through this function.
// Dict updates pass through read_update_dict first; the single-formula classes then narrow the
// items with monitored_pairs, while MultiMonitor hands on all of them. Stream state lives in the
// C++ objects between calls, until reset.
Ref robustness_to_py(const semantics::StreamVerdict& v) {
    return new_object(cls::Robustness, monitor::robustness_from_verdict(v));
}

namespace {

using monitor::Config;
using monitor::Monitor;
using semantics::MultiMonitor;
using monitor::Robustness;
using semantics::StreamMonitor;
using semantics::StreamVerdict;
using monitor::TimeMode;

// ------------------------------------------------------------ conversions

/// The items of an update dict in its iteration order: every key must be a
/// str and every value converts to float. A failure raises that conversion's
/// error, without a parameter name. Keys are held: a value's __float__ may
/// change the dict.
using DictItems = std::vector<std::pair<Ref, double>>;

// Copies the dict into a vector, so later steps work on plain doubles and owned keys and no longer
// depend on the dict. An empty dict gives an empty vector.
DictItems read_update_dict(PyObject* dict) {
    DictItems items;
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(dict, &pos, &key, &value)) {
        // PyDict_Next hands out borrowed references. Taking ownership of both keeps the value
        // alive as well as the key while extract_float may run Python code that drops them from
        // the dict.
        Ref k = Ref::borrowed(key);
        Ref v = Ref::borrowed(value);
        // The key is checked before its value is converted, so an entry such as {1: "x"} reports
        // the key.
        if (!PyUnicode_Check(k.get())) type_mismatch_error(k.get(), "str");
        const double x = extract_float(v.get());
        items.emplace_back(std::move(k), x);
    }
    return items;
}

// Tells whether PyUnicode_CompareWithASCIIString can be used for a name. That call takes a C
// string, so an embedded NUL would cut the name short, and it reads bytes as Latin-1: "é" is the
// two bytes C3 A9 in UTF-8 and would be compared as two characters.
bool plain_ascii(const std::string& name) {
    for (char c : name) {
        // The cast matters where char is signed: byte C3 would be -61 there and pass a plain
        // comparison with 0x7F.
        if (c == '\0' || static_cast<unsigned char>(c) > 0x7F) return false;
    }
    return true;
}

using Pairs = std::vector<std::pair<std::string_view, double>>;

/// The pairs of the items that name a monitored variable (the update
/// ignores the others), viewing the names held by `names`. Keys are compared
/// without encoding them where the name is plain ASCII; a key that matches no
/// name is still encoded, so a str that has no UTF-8 form (a lone surrogate)
/// fails as it does in every other update.
Pairs monitored_pairs(const DictItems& items, const std::vector<std::string>& names) {
    // With items x=1 and z=2 and names x and y, the result is the single pair x=1: z matches
    // nothing, and y simply gets no pair.
    Pairs out;
    // An upper bound: the inner loop stops at the first match, so an item yields at most one pair.
    out.reserve(items.size());
    for (const auto& [key, value] : items) {
        // Holds the encoded key across the inner loop, so a key is encoded at most once however
        // many non-ASCII names it is compared with.
        std::optional<std::string> utf8;
        bool matched = false;
        for (const std::string& name : names) {
            if (plain_ascii(name)) {
                matched = PyUnicode_CompareWithASCIIString(key.get(), name.c_str()) == 0;
            } else {
                if (!utf8) utf8 = extract_string(key.get());
                matched = *utf8 == name;
            }
            if (matched) {
                // The view is taken from name, which the caller owns, and not from utf8, which is
                // destroyed at the end of this iteration. The pairs are therefore valid as long as
                // names is.
                out.emplace_back(name, value);
                break;
            }
        }
        // The returned string is dropped; the call is made for its error alone. A key that was
        // already encoded above has passed this test.
        if (!matched && !utf8) extract_string(key.get());
    }
    return out;
}

// An empty slot becomes None while slot 0 becomes the integer 0, so Python callers have to compare
// with None instead of testing for truth.
Ref slot_to_py(std::optional<std::size_t> slot) {
    return slot ? u64_to_py(static_cast<std::uint64_t>(*slot)) : none_to_py();
}

// ------------------------------------------------------------------ Config

const char* time_mode_name(TimeMode t) { return t == TimeMode::Dense ? "Dense" : "Discrete"; }

Ref config_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
    static constexpr Params p{"Config", "__new__", 0, {"time"}};
    Args a(p, args, kwargs);
    Config c;
    // Without an argument the time mode is Discrete, set here explicitly and not left to the
    // default of Config.
    c.time = a.enum_value<TimeMode>(0, cls::TimeMode, TimeMode::Discrete);
    return new_object(cls::Config, c);
}

Ref config_time(PyObject* self) {
    return enum_to_py(cls::TimeMode, borrow<Config>(self, cls::Config)->time);
}

// Spells the mode as Python code would, for example Config(time=TimeMode.Dense).
Ref config_repr(PyObject* self) {
    std::string text = "Config(time=TimeMode.";
    text += time_mode_name(borrow<Config>(self, cls::Config)->time);
    text += ")";
    return str_to_py(text);
}

const Block config_block(cls::Config, {
    constructor<config_new>(),
    getter<config_time>("time"),
    slot<Py_tp_repr, config_repr>(),
});

// -------------------------------------------------------------- Robustness

Ref robustness_float(PyObject* self) {
    // float() yields the value field even for an unresolved verdict; the bounds and the resolved
    // flag are lost in that conversion.
    return float_to_py(borrow<Robustness>(self, cls::Robustness)->value);
}

Ref robustness_repr(PyObject* self) {
    // The struct is copied out, so the borrow ends with this statement and the text is built from
    // the copy.
    const Robustness r = *borrow<Robustness>(self, cls::Robustness);
    std::string text = "Robustness(value=";
    append_display_number(text, r.value);
    // The bounds are printed for an unresolved verdict alone; a resolved one shows just value and
    // satisfied.
    if (!r.resolved) {
        text += ", lower=";
        append_display_number(text, r.lower);
        text += ", upper=";
        append_display_number(text, r.upper);
    }
    text += ", satisfied=";
    // The text uses lower-case true and false, not Python's True and False, so the representation
    // is not a Python expression.
    text += r.satisfied ? "true" : "false";
    text += ")";
    return str_to_py(text);
}

// The five data attributes are bound straight to struct members, so renaming a member in C++ need
// not change its Python name, which is the string.
const Block robustness_block(cls::Robustness, {
    field<&Robustness::resolved>("resolved"),
    field<&Robustness::satisfied>("satisfied"),
    field<&Robustness::value>("value"),
    field<&Robustness::lower>("lower"),
    field<&Robustness::upper>("upper"),
    slot<Py_nb_float, robustness_float>(),
    slot<Py_tp_repr, robustness_repr>(),
});

// ----------------------------------------------------------------- Monitor

Ref monitor_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
    static constexpr Params p{"Monitor", "__new__", 1, {"formula", "config"}};
    Args a(p, args, kwargs);
    // The settings are examined before the formula.
    Config config;
    // A missing config and an explicit None both keep the default-constructed Config. Anything
    // else has to be a Config object, whose contents are copied so that the monitor does not share
    // them.
    if (a.object_or_none(1)) config = *a.borrow<Config>(1, cls::Config);
    formula::Formula f = formula_from_object(a.object(0));
    // The formula is moved into the monitor, which needs no Python formula object to stay alive.
    return new_object(cls::Monitor, Monitor(std::move(f), config));
}

// The offline methods take one `trace`: the receiving monitor is borrowed
// first, then the argument, and `body` runs on both.
template <class Body>
Ref with_monitor_and_trace(const Params& p, PyObject* self, PyObject* args, PyObject* kwargs, Body body) {
    // Both borrows last until body returns, so the references it receives are valid for that long
    // and no longer. What body returns has to be a Python object of its own, not something that
    // refers to the monitor or the trace.
    Args a(p, args, kwargs);
    auto m = borrow<Monitor>(self, cls::Monitor);
    auto trace = a.borrow<signal::Trace>(0, cls::Trace);
    return body(*m, *trace);
}

Ref monitor_robustness(PyObject* self, PyObject* args, PyObject* kwargs) {
    static constexpr Params p{"Monitor", "robustness", 1, {"trace"}};
    return with_monitor_and_trace(p, self, args, kwargs, [](const Monitor& m, const signal::Trace& trace) {
        return float_to_py(unwrap(m.robustness(trace)));
    });
}

Ref monitor_robustness_signal(PyObject* self, PyObject* args, PyObject* kwargs) {
    static constexpr Params p{"Monitor", "robustness_signal", 1, {"trace"}};
    return with_monitor_and_trace(p, self, args, kwargs, [](const Monitor& m, const signal::Trace& trace) {
        // The output has one double per sample of the trace, and the library writes it in place
        // through the span. The unwrap sits inside the callback, so a failure leaves before a
        // half-written buffer can become an array.
        return vector_to_numpy(written_result(trace.len(), [&](std::span<double> out) {
            unwrap(m.robustness_signal_into(trace, out));
        }));
    });
}

Ref monitor_violations(PyObject* self, PyObject* args, PyObject* kwargs) {
    static constexpr Params p{"Monitor", "violations", 1, {"trace"}};
    return with_monitor_and_trace(p, self, args, kwargs, [](const Monitor& m, const signal::Trace& trace) {
        // A failure is raised by unwrap; otherwise the violations come back as a list of Interval
        // objects.
        return object_list_to_py(cls::Interval, unwrap(m.violations(trace)));
    });
}

Ref monitor_update(PyObject* self, PyObject* args, PyObject* kwargs) {
    static constexpr Params p{"Monitor", "update", 2, {"time", "values"}};
    Args a(p, args, kwargs);
    // The mutable borrow is taken before the arguments are converted, so it is already held while
    // a value's __float__ runs Python code.
    auto m = borrow_mut<Monitor>(self, cls::Monitor);
    const double time = a.f64(0);
    const DictItems items = read_update_dict(a.dict(1));
    // Obtaining the stream can fail, and unwrap then ends the call. Time and values have been
    // converted by now, so a bad argument raises before the stream is touched.
    StreamMonitor& stream = *unwrap(m->stream());
    // The pairs view the strings in the list given by variables(), so that list has to stay alive
    // and unchanged until stream_update returns.
    return robustness_to_py(unwrap(semantics::stream_update(stream, monitored_pairs(items, stream.variables()), time)));
}

Ref monitor_update_packed(PyObject* self, PyObject* args, PyObject* kwargs) {
    static constexpr Params p{"Monitor", "update_packed", 2, {"time", "values"}};
    Args a(p, args, kwargs);
    auto m = borrow_mut<Monitor>(self, cls::Monitor);
    const double time = a.f64(0);
    // The list carries no names, so a value is told apart by its position alone; no key matching
    // takes place on this path.
    const std::vector<double> values = a.f64_list(1);
    return robustness_to_py(unwrap(m->update_packed(values, time)));
}

Ref monitor_symbol_index(PyObject* self, PyObject* args, PyObject* kwargs) {
    static constexpr Params p{"Monitor", "symbol_index", 1, {"name"}};
    Args a(p, args, kwargs);
    // Unlike the OnlineMonitor lookup, this one borrows mutably and its result can be an error.
    // Treat it as a call that may change the monitor.
    auto m = borrow_mut<Monitor>(self, cls::Monitor);
    const std::string name = a.str(0);
    return slot_to_py(unwrap(m->symbol_index(name)));
}

Ref monitor_reset(PyObject* self) {
    borrow_mut<Monitor>(self, cls::Monitor)->reset();
    return none_to_py();
}

Ref monitor_last_probability(PyObject* self) {
    // An empty optional becomes None, so callers can tell a missing estimate from a probability of
    // 0.0.
    return optional_float_to_py(borrow<Monitor>(self, cls::Monitor)->last_probability());
}

Ref monitor_formula(PyObject* self) {
    // The formula is cloned because the monitor keeps its own; the Formula object handed out can
    // outlive the monitor.
    return new_object(cls::Formula, formula::clone_formula(borrow<Monitor>(self, cls::Monitor)->formula()));
}

Ref monitor_config(PyObject* self) {
    // The caller gets a Config object made for this read, not a handle on the monitor's settings.
    return new_object(cls::Config, borrow<Monitor>(self, cls::Monitor)->config());
}

Ref monitor_repr(PyObject* self) {
    std::string text = "Monitor(";
    formula::append_formula(text, borrow<Monitor>(self, cls::Monitor)->formula());
    text += ")";
    return str_to_py(text);
}

// In the doc strings, the text up to the "--" line is the signature CPython exposes as
// __text_signature__; it is cut from __doc__. It has to be kept in step with the Params of the
// method by hand, since nothing here compares the two.
const Block monitor_block(cls::Monitor, {
    constructor<monitor_new>(),
    method<monitor_robustness>("robustness", "robustness($self, trace)\n--\n\n"),
    method<monitor_robustness_signal>("robustness_signal", "robustness_signal($self, trace)\n--\n\n"),
    method<monitor_violations>("violations", "violations($self, trace)\n--\n\n"),
    method<monitor_update>("update", "update($self, time, values)\n--\n\n"),
    method<monitor_update_packed>("update_packed", "update_packed($self, time, values)\n--\n\n"),
    method<monitor_symbol_index>("symbol_index", "symbol_index($self, name)\n--\n\n"),
    method<monitor_reset>("reset", "reset($self)\n--\n\n"),
    method<monitor_last_probability>(
        "last_probability",
        "last_probability($self)\n--\n\nThe satisfaction probability estimated at the last update."),
    getter<monitor_formula>("formula"),
    getter<monitor_config>("config"),
    slot<Py_tp_repr, monitor_repr>(),
});

// ----------------------------------------------------------- OnlineMonitor

Ref online_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
    static constexpr Params p{"OnlineMonitor", "__new__", 1, {"formula"}};
    Args a(p, args, kwargs);
    formula::Formula f = formula_from_object(a.object(0));
    // The formula is compiled here, so one that cannot be streamed raises in the constructor.
    // Monitor differs: its constructor does not unwrap a stream, and such an error appears in its
    // update.
    return new_object(cls::OnlineMonitor, unwrap(semantics::compile_stream_monitor(f)));
}

Ref online_update(PyObject* self, PyObject* args, PyObject* kwargs) {
    static constexpr Params p{"OnlineMonitor", "update", 2, {"time", "values"}};
    Args a(p, args, kwargs);
    auto m = borrow_mut<StreamMonitor>(self, cls::OnlineMonitor);
    const double time = a.f64(0);
    const DictItems items = read_update_dict(a.dict(1));
    // The same path as Monitor.update, except that the object is itself the stream and needs no
    // step to obtain it.
    return robustness_to_py(unwrap(semantics::stream_update(*m, monitored_pairs(items, m->variables()), time)));
}

Ref online_update_packed(PyObject* self, PyObject* args, PyObject* kwargs) {
    static constexpr Params p{"OnlineMonitor", "update_packed", 2, {"time", "values"}};
    Args a(p, args, kwargs);
    auto m = borrow_mut<StreamMonitor>(self, cls::OnlineMonitor);
    const double time = a.f64(0);
    const std::vector<double> values = a.f64_list(1);
    // Also matched by position; the library's result is unwrapped, so an error it reports for the
    // list surfaces as an exception.
    return robustness_to_py(unwrap(semantics::stream_update_packed(*m, values, time)));
}

Ref online_run(PyObject* self, PyObject* args, PyObject* kwargs) {
    static constexpr Params p{"OnlineMonitor", "run", 1, {"trace"}};
    Args a(p, args, kwargs);
    // run works on the same stream as update, and nothing in this function resets it beforehand.
    // Call reset first when the replay should not follow on from earlier samples.
    auto m = borrow_mut<StreamMonitor>(self, cls::OnlineMonitor);
    auto trace = a.borrow<signal::Trace>(0, cls::Trace);
    // The whole trace is fed in C++; Python objects are made at the end.
    const std::vector<StreamVerdict> verdicts = unwrap(monitor::stream_run(*m, *trace));
    // One Robustness object is made per verdict, in the order of the verdicts. If the run fails,
    // unwrap has already raised and no partial list is returned.
    return list_to_py(verdicts, [](const StreamVerdict& v) { return robustness_to_py(v); });
}

Ref online_symbol_index(PyObject* self, PyObject* args, PyObject* kwargs) {
    static constexpr Params p{"OnlineMonitor", "symbol_index", 1, {"name"}};
    Args a(p, args, kwargs);
    // The lookup only reads the compiled stream, so a shared borrow is enough, and an unknown name
    // can be reported as None.
    auto m = borrow<StreamMonitor>(self, cls::OnlineMonitor);
    const std::string name = a.str(0);
    return slot_to_py(semantics::symbol_index(*m, name));
}

Ref online_variable_count(PyObject* self) {
    return u64_to_py(borrow<StreamMonitor>(self, cls::OnlineMonitor)->variable_count());
}

Ref online_reset(PyObject* self) {
    semantics::reset(*borrow_mut<StreamMonitor>(self, cls::OnlineMonitor));
    return none_to_py();
}

Ref online_last_probability(PyObject* self) {
    return optional_float_to_py(semantics::last_probability(*borrow<StreamMonitor>(self, cls::OnlineMonitor)));
}

Ref online_repr(PyObject* self) {
    std::string text = "OnlineMonitor(variables=";
    text += std::to_string(borrow<StreamMonitor>(self, cls::OnlineMonitor)->variable_count());
    text += ")";
    return str_to_py(text);
}

const Block online_block(cls::OnlineMonitor, {
    constructor<online_new>(),
    method<online_update>("update", "update($self, time, values)\n--\n\n"),
    method<online_update_packed>("update_packed", "update_packed($self, time, values)\n--\n\n"),
    method<online_run>("run", "run($self, trace)\n--\n\nReplay a whole trace, returning the per-sample verdict."),
    method<online_symbol_index>("symbol_index", "symbol_index($self, name)\n--\n\n"),
    getter<online_variable_count>("variable_count"),
    method<online_reset>("reset", "reset($self)\n--\n\n"),
    method<online_last_probability>(
        "last_probability",
        "last_probability($self)\n--\n\nThe satisfaction probability estimated at the last update."),
    slot<Py_tp_repr, online_repr>(),
});

// ------------------------------------------------------------ MultiMonitor

Ref multi_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
    static constexpr Params p{"MultiMonitor", "__new__", 0, {}};
    Args a(p, args, kwargs);
    return new_object(cls::MultiMonitor, MultiMonitor());
}

Ref multi_add(PyObject* self, PyObject* args, PyObject* kwargs) {
    static constexpr Params p{"MultiMonitor", "add", 2, {"id", "formula"}};
    Args a(p, args, kwargs);
    auto mm = borrow_mut<MultiMonitor>(self, cls::MultiMonitor);
    std::string id = a.str(0);
    // The argument goes through formula_text_first here, while the constructors of Monitor and
    // OnlineMonitor use formula_from_object; keep that difference in mind when changing which
    // arguments are accepted.
    formula::Formula f = formula_text_first(a.object(1));
    // Compilation has to succeed before add is entered, so a formula that fails to compile leaves
    // the set as it was.
    mm->add(std::move(id), unwrap(semantics::compile_stream_monitor(f)));
    return none_to_py();
}

Ref multi_remove(PyObject* self, PyObject* args, PyObject* kwargs) {
    static constexpr Params p{"MultiMonitor", "remove", 1, {"id"}};
    Args a(p, args, kwargs);
    auto mm = borrow_mut<MultiMonitor>(self, cls::MultiMonitor);
    return bool_to_py(mm->remove(a.str(0)));
}

Ref multi_reset(PyObject* self) {
    borrow_mut<MultiMonitor>(self, cls::MultiMonitor)->reset();
    return none_to_py();
}

Ref multi_update(PyObject* self, PyObject* args, PyObject* kwargs) {
    static constexpr Params p{"MultiMonitor", "update", 2, {"time", "values"}};
    Args a(p, args, kwargs);
    auto mm = borrow_mut<MultiMonitor>(self, cls::MultiMonitor);
    const double time = a.f64(0);
    // The entries monitor different names: every key is encoded once.
    const DictItems items = read_update_dict(a.dict(1));
    // Owns the encoded names that the pairs below view, so it has to live until mm->update has
    // returned.
    std::vector<std::string> names;
    names.reserve(items.size());
    // A key without a UTF-8 form raises here, before any formula has been advanced.
    for (const auto& item : items) names.push_back(extract_string(item.first.get()));
    Pairs pairs;
    pairs.reserve(items.size());
    // Views are taken once names is complete. Growing the vector could move its strings and leave
    // earlier views dangling, so the two loops should not be merged without the reserve above.
    for (std::size_t i = 0; i < items.size(); ++i) pairs.emplace_back(names[i], items[i].second);
    const std::vector<StreamVerdict> verdicts = unwrap(mm->update(pairs, time));
    Ref out = new_dict();
    for (std::size_t i = 0; i < verdicts.size(); ++i) {
        // Verdicts and entries are matched by index: with entries a and b, verdict 0 goes under
        // "a" and verdict 1 under "b". This relies on update returning verdicts in entry order.
        // Should an id occur twice, the later verdict would replace the earlier one.
        dict_set(out.get(), mm->entries()[i].id, robustness_to_py(verdicts[i]));
    }
    return out;
}

Ref multi_ids(PyObject* self) {
    auto mm = borrow<MultiMonitor>(self, cls::MultiMonitor);
    std::vector<std::string> ids;
    ids.reserve(mm->size());
    // The ids come out in entry order, the order in which update fills its dict.
    for (const auto& e : mm->entries()) ids.push_back(e.id);
    return string_list_to_py(ids);
}

Ref multi_probability(PyObject* self, PyObject* args, PyObject* kwargs) {
    static constexpr Params p{"MultiMonitor", "probability", 1, {"id"}};
    Args a(p, args, kwargs);
    auto mm = borrow<MultiMonitor>(self, cls::MultiMonitor);
    return optional_float_to_py(mm->probability(a.str(0)));
}

Ref multi_probabilities(PyObject* self) {
    auto mm = borrow<MultiMonitor>(self, cls::MultiMonitor);
    Ref out = new_dict();
    for (const auto& e : mm->entries()) {
        // A formula without an estimate still gets its key, with None as the value, so the dict
        // covers the same ids as the ids attribute.
        dict_set(out.get(), e.id, optional_float_to_py(semantics::last_probability(e.monitor)));
    }
    return out;
}

Py_ssize_t multi_len(PyObject* self) {
    // Python wants a signed length, hence the cast. Truth testing falls back on the length when a
    // class has no __bool__, so an empty MultiMonitor is then falsy.
    return static_cast<Py_ssize_t>(borrow<MultiMonitor>(self, cls::MultiMonitor)->size());
}

Ref multi_repr(PyObject* self) {
    std::string text = "MultiMonitor(formulas=";
    text += std::to_string(borrow<MultiMonitor>(self, cls::MultiMonitor)->size());
    text += ")";
    return str_to_py(text);
}

// ids is a getter and read without parentheses, whereas probabilities is a method and has to be
// called.
const Block multi_block(cls::MultiMonitor, {
    constructor<multi_new>(),
    method<multi_add>("add", "add($self, id, formula)\n--\n\n"),
    method<multi_remove>("remove", "remove($self, id)\n--\n\n"),
    method<multi_reset>("reset", "reset($self)\n--\n\n"),
    method<multi_update>("update",
                         "update($self, time, values)\n--\n\n"
                         "Advance every formula to `time` and return each verdict keyed by id."),
    getter<multi_ids>("ids"),
    method<multi_probability>(
        "probability",
        "probability($self, id)\n--\n\nThe last satisfaction probability for the formula with this id."),
    method<multi_probabilities>("probabilities",
                                "probabilities($self)\n--\n\nEach formula's last probability keyed by id."),
    slot<Py_mp_length, multi_len>(),
    slot<Py_tp_repr, multi_repr>(),
});

}  // namespace
}  // namespace korvel::py
