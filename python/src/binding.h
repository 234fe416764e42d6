// The binding layer of _korvel: everything a Python method of the module is
// made of. Include this header (and nothing else of the layer) from
// python/src/<area>.cpp.
//
// ============================================================================
// How to write the Python side of a class
// ============================================================================
//
// Every class exists from the start (table `cls::` below, 47 `ClassDef`s with
// final names, docstrings and text signatures). A file adds what it owns with
// one static `Block`: a list of items (methods, constructor, getters, slots,
// fields), registered when the module's file is loaded. Several blocks, from
// several files, may serve one class; item names must not repeat.
//
// A body is an ordinary function. It throws to fail (the guard turns the throw
// into the Python outcome) and returns a `Ref` (a new reference) to succeed:
//
//   1. describe the parameters: `static constexpr Params p{"Trace", "resample",
//      1, {"step", "method"}};` (class name or nullptr, function name, number
//      of required parameters, all names; every parameter may be passed by
//      position or by keyword);
//   2. extract: `Args a(p, args, kwargs);` (count and keyword TypeErrors);
//   3. borrow the receiver: `auto t = borrow<signal::Trace>(self, cls::Trace);`
//      (`borrow_mut` when the method changes it);
//   4. convert the parameters in declaration order with `a.f64(0)`,
//      `a.u64(1, 42)` (with a default), `a.str(i)`, `a.f64_list(i)`,
//      `a.borrow<T>(i, cls::X)`, `a.enum_value<E>(i, cls::X, E::Default)`, ...
//      Each failure names the parameter ("argument 'step': ...");
//   5. call the core: `unwrap(result)` returns the value or raises the
//      CoreError's exception (`core_error_to_py` mapping);
//   6. convert the result: `float_to_py(x)`, `vector_to_numpy(std::move(v))`,
//      `new_object(cls::Trace, std::move(trace))`, `tuple_to_py(...)`, ...
//   Borrows are released by the guards' destructors, on success and failure.
//
//   // --- a sketch in the shape of python/src/trace.cpp (the real file differs) 
//   #include "binding.h"
//   #include "signal/trace.h"
//   namespace korvel::py {
//   namespace {
//   Ref trace_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
//       static constexpr Params p{"Trace", "__new__", 1, {"times", "signals"}};
//       Args a(p, args, kwargs);
//       std::vector<double> times = a.f64_list(0);
//       signal::Trace t = unwrap(signal::Trace::create(std::move(times)));
//       if (PyObject* d = a.object_or_none(1)) add_signals(t, a.dict(1));
//       return new_object(cls::Trace, std::move(t));
//   }
//   Ref trace_resample(PyObject* self, PyObject* args, PyObject* kwargs) {
//       static constexpr Params p{"Trace", "resample", 1, {"step", "method"}};
//       Args a(p, args, kwargs);
//       auto trace = borrow<signal::Trace>(self, cls::Trace);
//       double step = a.f64(0);
//       auto method = a.enum_value<signal::Interpolation>(
//           1, cls::Interpolation, signal::Interpolation::Linear);
//       return new_object(cls::Trace, unwrap(signal::resample(*trace, step, method)));
//   }
//   Ref trace_times(PyObject* self) {                  // no arguments
//       auto trace = borrow<signal::Trace>(self, cls::Trace);
//       return vector_to_numpy(std::vector<double>(trace->times()));  // a copy
//   }
//   Py_ssize_t trace_len(PyObject* self) {
//       return static_cast<Py_ssize_t>(borrow<signal::Trace>(self, cls::Trace)->len());
//   }
//   const Block trace_block(cls::Trace, {
//       constructor<trace_new>(),
//       method<trace_resample>("resample",
//           "resample(step, method=...)\n--\n\nResample onto a uniform grid."),
//       getter<trace_times>("times"),
//       slot<Py_mp_length, trace_len>(),
//   });
//   }  // namespace
//   }  // namespace korvel::py
//
// Item kinds (the body signature decides the calling shape):
//   constructor<B>()            Ref B(PyTypeObject* cls, PyObject* args, PyObject* kwargs)
//   method<B>(name, doc)        Ref B(PyObject* self, PyObject* args, PyObject* kwargs)
//                               or Ref B(PyObject* self)            (no arguments)
//   static_method<B>(name, doc) Ref B(PyObject* args, PyObject* kwargs) or Ref B()
//   getter<B>(name)             Ref B(PyObject* self)
//   slot<Py_tp_repr, B>()       unary slots (repr, str, nb_float, nb_int, nb_negative,
//                               nb_absolute, nb_invert, tp_iter): Ref B(PyObject*)
//   slot<Py_nb_add, B>()        two operands (nb_add/subtract/multiply/true_divide/
//                               remainder/power/and/or/rshift, mp_subscript):
//                               Ref B(PyObject* a, PyObject* b); return
//                               not_implemented() to decline; for nb_power the
//                               modulus of pow(a, b, m) is ignored
//   slot<Py_tp_richcompare, B>()  Ref B(PyObject* self, PyObject* other, int op)
//   reflected_operator<Py_nb_add, cls::Expr, Fwd, Rev>()  both operand orders in one
//                               slot: Fwd(self, other) / Rev(self, other)
//   class_operator<Py_nb_and, cls::Formula, B>()  both operands of the class, else
//                               NotImplemented: Ref B(PyObject* self, PyObject* other)
//   slot<Py_mp_length, B>()     Py_ssize_t B(PyObject*)
//   slot<Py_sq_contains, B>()   bool B(PyObject* self, PyObject* item)
// Method docstrings: "name(params)\n--\n\nDescription." (the text signature line).
//
// Constructors: the body builds the payload and returns
// `new_object(cls::X, std::move(value))`; the class is never subclassed, so
// the class argument is always cls::X itself.
//
// Result and settings classes: declare the payload struct's fields in the
// class's block; each becomes an attribute converted by the member's type
// (double -> float, std::uint64_t / std::uint32_t / std::int64_t -> int,
// bool, std::string -> str, Ref -> the held object itself, an enum type ->
// a new member of the enum class given):
//   struct SmcResultPayload { double probability; Ref interval; std::uint64_t
//                             satisfactions, samples; bool holds; };
//   const Block smc_result_block(cls::SmcResult, {
//       field<&SmcResultPayload::probability>("probability"),
//       field<&SmcResultPayload::interval>("interval"),   // same object every read
//       ...
//       slot<Py_tp_repr, smc_result_repr>(),
//   });
// Settings classes use `setting<&P::member>(name)` instead: a read-write
// attribute whose setter converts like an argument named after the attribute
// ("argument 'seed': ..."), refuses deletion ("can't delete attribute") and
// takes the exclusive borrow. Enum-typed members name their class:
// `setting<&SmcConfigPayload::method>("method", cls::IntervalMethod)`.
//
// Enum classes are complete here (members, repr, int, comparison). Read an
// enum argument with `a.enum_value<E>(i, cls::TimeMode[, default])` (E is any
// C++ enum whose values are the member positions); return one with
// `enum_to_py(cls::TimeMode, value)`.
//
// NumPy: `vector_to_numpy(std::vector<double>&&)` returns a new float64 array
// that adopts the vector's memory (no copy). Float sequence arguments accept
// NumPy arrays too (`a.f64_list(i)`; a 1-D float64 array is read directly).
//
// More conversions: `a.f64_matrix(i)` (rows of any length), `a.str_list(i)`,
// `a.dict(i)` then `for_each_dict_item(d, [&](std::string k, PyObject* v) {..})`,
// `a.borrow_opt<T>(i, cls::X)` (empty when absent or None), `a.clone<T>(i,
// cls::X)` (a copy of the payload), `a.clone_list<T>(i, cls::NoiseModel)`,
// `a.object_or_none(i)` for parameters taking several types, and
// `a.convert(i, [](PyObject* o) { ... })` for a conversion of your own (its
// TypeError is named after the parameter). Results: `float_list_to_py`,
// `string_list_to_py`, `object_list_to_py(cls::Interval, spans)`,
// `sample_to_py(t, v)`, `new_dict()` + `dict_set`, `u64_to_py`, `bool_to_py`,
// `str_to_py`, `none_to_py()`, `optional_float_to_py`.
//
// Thread-bound classes (Monitor, OnlineMonitor, MultiMonitor,
// StochasticSystem, Controller) need nothing special: objects record their
// creating thread, borrows from another thread are internal faults, and a drop
// on another thread is reported and leaks the payload.
//
// The test-only module (python/testing/) uses every item kind; read it for
// working examples.
//
// Submodule functions (stats, synthesis, gpu) exist with their names and
// signatures; until a body is provided they raise NotImplementedError. A file
// provides one by name:
//   Ref wilson_interval(PyObject* args, PyObject* kwargs) {
//       static constexpr Params p{nullptr, "wilson_interval", 3,
//                                 {"successes", "trials", "level"}};
//       Args a(p, args, kwargs);
//       ...
//   }
//   const ProvideFunction provide_wilson("stats.wilson_interval", wilson_interval);
// (gpu.is_available takes no arguments; its body receives nullptrs.)
//
// Failing from a body: `raise_core_error(e)` / `unwrap(result)`,
// `raise_evaluation_error(text)`, `raise_error(PyExc_KeyError, text)`,
// `raise_current()` after a Python C API call failed, `internal_fault(text)`
// for a broken invariant (surfaces as InternalFault).
// ============================================================================
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "error.h"

namespace korvel::py {

// ---------------------------------------------------------------------------
// Failures. A body fails by throwing one of these; the guard turns them into
// the call's Python outcome.
// ---------------------------------------------------------------------------

/// Thrown when a Python exception is set (the interpreter's error indicator).
struct PyFailure {};

/// Thrown for a broken invariant; surfaces as InternalFault carrying `text`.
struct Fault {
    std::string text;
};

[[noreturn]] void raise_current();  ///< a C API call failed and set the error
[[noreturn]] void raise_error(PyObject* exception_class, std::string_view message);
[[noreturn]] void raise_type_error(std::string_view message);
[[noreturn]] void internal_fault(std::string text);

/// Sets the pending exception of a CoreError: ParseError, SemanticError or
/// EvaluationError by variant, with the rendered message as only argument.
void core_error_to_py(const CoreError& error);
[[noreturn]] void raise_core_error(const CoreError& error);
[[noreturn]] void raise_evaluation_error(std::string_view message);
[[noreturn]] void raise_parse_error(std::string_view message);
[[noreturn]] void raise_semantic_error(std::string_view message);

template <class T>
T unwrap(Result<T>&& r) {
    if (!r.ok()) raise_core_error(r.error());
    return std::move(r).value();
}
inline void unwrap(Result<void>&& r) {
    if (!r.ok()) raise_core_error(r.error());
}

/// The exception classes (borrowed; created on first use; nullptr with an
/// error set if the interpreter refuses to create one).
PyObject* korvel_error_class();
PyObject* parse_error_class();
PyObject* semantic_error_class();
PyObject* evaluation_error_class();
PyObject* internal_fault_class();

/// Makes the pending error a TypeError "argument '{name}': {message}" when it
/// is exactly a TypeError; any other exception stays as it is.
void argument_error(const char* name);

/// TypeError "'{type of obj}' object cannot be cast as '{expected}'".
[[noreturn]] void type_mismatch_error(PyObject* obj, const char* expected);

// ---------------------------------------------------------------------------
// Ref: an owned reference.
// ---------------------------------------------------------------------------
class Ref {
public:
    Ref() = default;
    explicit Ref(PyObject* owned) noexcept : p_(owned) {}
    static Ref borrowed(PyObject* p) noexcept {
        Py_XINCREF(p);
        return Ref(p);
    }
    /// Takes a new reference returned by the C API; throws if it is null.
    static Ref checked(PyObject* owned) {
        if (!owned) raise_current();
        return Ref(owned);
    }
    Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    Ref& operator=(Ref&& o) noexcept {
        if (this != &o) {
            PyObject* old = std::exchange(p_, std::exchange(o.p_, nullptr));
            Py_XDECREF(old);
        }
        return *this;
    }
    Ref(const Ref& o) noexcept : p_(o.p_) { Py_XINCREF(p_); }
    Ref& operator=(const Ref& o) noexcept {
        Ref copy(o);
        *this = std::move(copy);
        return *this;
    }
    ~Ref() { Py_XDECREF(p_); }
    PyObject* get() const noexcept { return p_; }
    PyObject* release() noexcept { return std::exchange(p_, nullptr); }
    explicit operator bool() const noexcept { return p_ != nullptr; }

private:
    PyObject* p_ = nullptr;
};

// ---------------------------------------------------------------------------
// Classes.
// ---------------------------------------------------------------------------
enum class Kind : std::uint8_t {
    Enum,         ///< members as class attributes; value = position
    Result,       ///< immutable result: no borrow counter
    ThreadBound,  ///< bound to the creating thread
    Mutable,
};

struct Block;

/// One class of the module: its fixed description and its registrations.
struct ClassDef {
    const char* name;          ///< "Trace"
    Kind kind;
    const char* signature;     ///< constructor text signature, or nullptr
    const char* description;   ///< docstring description
    const char* type_path = nullptr;           ///< thread-bound classes: "_korvel::monitor::Monitor"
    const char* const* members = nullptr;      ///< enum classes: member names in value order
    std::size_t member_count = 0;
    std::atomic<Block*> blocks{nullptr};       ///< registered method blocks (pushed at load time)
    PyObject* type = nullptr;                  ///< the class object, once built
};

namespace cls {
// In the order the module adds them.
extern ClassDef TimeMode, Config, Robustness, Interval, Interpolation, Trace, PreparedTrace,
    RingBuffer, Expr, Formula, Monitor, OnlineMonitor, MultiMonitor, FormulaBank,
    ConfidenceInterval, IntervalMethod, NoiseModel, NoiseInteraction, LiftingRegistry, SmcConfig,
    SmcResult, RobustnessDistribution, SprtConfig, SprtResult, SprtVerdict, BayesConfig,
    BayesResult, BayesVerdict, SimExpr, SimModel, StochasticSystem, RareEventConfig,
    RareEventResult, SoftKind, SmoothConfig, Backend, Bounds, SystemModel, SynthesisResult,
    SafetyFilter, ChanceConstraint, ChanceReport, Witness, CmaConfig, Controller, SpecBuilder,
    GpuSplittingEstimate;
}  // namespace cls

/// The class object, built on first use. Throws Fault "failed to create type
/// object for `X`" (after reporting the building error as unraisable).
PyTypeObject* type_object(ClassDef& c);
/// The class object for module assembly: borrowed, or nullptr with the
/// RuntimeError "An error occurred while initializing class X" set.
PyObject* build_class(ClassDef& c);

/// The layout of every object of the module's classes.
constexpr std::size_t kInlinePayload = 32;
struct ClassObject {
    PyObject ob_base;
    const ClassDef* def;
    void* payload;                       ///< the value (in `storage` or on the heap)
    void (*drop)(void*) noexcept;        ///< destroys the payload; nullptr: none yet
    const std::type_info* payload_type;
    std::atomic<std::int64_t> borrow;    ///< 0 free, n > 0 shared, -1 exclusive
    std::thread::id thread;              ///< creating thread
    alignas(8) unsigned char storage[kInlinePayload];
};

inline bool is_instance(PyObject* obj, const ClassDef& c) {
    return c.type != nullptr && Py_TYPE(obj) == reinterpret_cast<PyTypeObject*>(c.type);
}

namespace detail {
ClassObject* acquire(PyObject* obj, ClassDef& c, const std::type_info& t, bool exclusive);
void release(ClassObject* o, bool exclusive) noexcept;
ClassObject* allocate_object(ClassDef& c);

template <class T>
constexpr bool fits_inline = sizeof(T) <= kInlinePayload && alignof(T) <= 8 &&
                             std::is_nothrow_move_constructible_v<T>;
template <class T>
void destroy_inline(void* p) noexcept {
    static_cast<T*>(p)->~T();
}
template <class T>
void destroy_heap(void* p) noexcept {
    delete static_cast<T*>(p);
}
}  // namespace detail

/// A borrow of an object's payload, held until destruction: shared (read
/// through const) or exclusive (read and written).
template <class T, bool Exclusive>
class Borrow {
    using Payload = std::conditional_t<Exclusive, T, const T>;

public:
    Borrow() = default;
    Borrow(PyObject* obj, ClassDef& c) : o_(detail::acquire(obj, c, typeid(T), Exclusive)) {}
    Borrow(Borrow&& s) noexcept : o_(std::exchange(s.o_, nullptr)) {}
    Borrow& operator=(Borrow&& s) noexcept {
        std::swap(o_, s.o_);
        return *this;
    }
    ~Borrow() {
        if (o_) detail::release(o_, Exclusive);
    }
    Payload& operator*() const { return *static_cast<Payload*>(o_->payload); }
    Payload* operator->() const { return static_cast<Payload*>(o_->payload); }
    Payload* get() const { return o_ ? static_cast<Payload*>(o_->payload) : nullptr; }
    PyObject* object() const { return reinterpret_cast<PyObject*>(o_); }
    explicit operator bool() const { return o_ != nullptr; }

private:
    ClassObject* o_ = nullptr;
};

template <class T>
using Shared = Borrow<T, false>;
template <class T>
using Exclusive = Borrow<T, true>;

/// Tests the class ("'int' object cannot be cast as 'Trace'"), checks the
/// thread of thread-bound classes and takes the borrow ("Already mutably
/// borrowed" / "Already borrowed").
template <class T>
Shared<T> borrow(PyObject* obj, ClassDef& c) {
    return Shared<T>(obj, c);
}
template <class T>
Exclusive<T> borrow_mut(PyObject* obj, ClassDef& c) {
    return Exclusive<T>(obj, c);
}
/// A copy of the payload, taken under a shared borrow released at once.
template <class T>
T clone(PyObject* obj, ClassDef& c) {
    return T(*Shared<T>(obj, c));
}

/// A new object of class `c` holding `value`.
template <class T>
Ref new_object(ClassDef& c, T value) {
    ClassObject* o = detail::allocate_object(c);
    Ref ref(reinterpret_cast<PyObject*>(o));
    if constexpr (detail::fits_inline<T>) {
        o->payload = new (o->storage) T(std::move(value));
        o->drop = &detail::destroy_inline<T>;
    } else {
        o->payload = new T(std::move(value));
        o->drop = &detail::destroy_heap<T>;
    }
    o->payload_type = &typeid(T);
    return ref;
}

// Enum classes: the payload of a member is its value.
using EnumValue = std::int64_t;
/// A new member object of enum class `c` with this value.
Ref new_enum(ClassDef& c, EnumValue value);
template <class E>
Ref enum_to_py(ClassDef& c, E value) {
    return new_enum(c, static_cast<EnumValue>(value));
}
/// The value of a member of `c` (an int is refused: type_mismatch_error).
EnumValue enum_value(PyObject* obj, ClassDef& c);

// ---------------------------------------------------------------------------
// The guard: runs a body, turns its throw into the Python outcome.
// ---------------------------------------------------------------------------
namespace detail {
void set_internal_fault(const char* text) noexcept;
}

template <class Marker, class F>
Marker guarded(Marker error_marker, F&& body) noexcept {
    try {
        return body();
    } catch (const PyFailure&) {
        if (!PyErr_Occurred()) detail::set_internal_fault("a call failed without an exception");
    } catch (const Fault& f) {
        detail::set_internal_fault(f.text.c_str());
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        detail::set_internal_fault(e.what());
    } catch (...) {
        detail::set_internal_fault(nullptr);
    }
    return error_marker;
}
template <class F>
PyObject* guard(F&& body) noexcept {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        Ref r = body();
        if (!r) internal_fault("a call returned no value");
        return r.release();
    });
}

// ---------------------------------------------------------------------------
// Arguments.
// ---------------------------------------------------------------------------
constexpr std::size_t kMaxParams = 16;

/// The static description of a method's parameters.
struct Params {
    const char* owner;   ///< class name, or nullptr for submodule functions
    const char* name;    ///< function name ("__new__" for a constructor)
    int required;        ///< the first `required` parameters must be given
    std::array<const char*, kMaxParams> names{};
    int count = 0;

    constexpr Params(const char* owner_, const char* name_, int required_,
                     std::initializer_list<const char*> names_)
        : owner(owner_), name(name_), required(required_) {
        // Checked at compile time for the static constexpr descriptions.
        if (names_.size() > kMaxParams) throw "more parameters than kMaxParams";
        for (const char* n : names_) names[static_cast<std::size_t>(count++)] = n;
        if (required < 0 || required > count) throw "required count outside the parameter list";
    }
};

/// The arguments of one call, matched to the parameters (extraction raises
/// the count and keyword TypeErrors). Each accessor converts parameter i and,
/// on failure, names it ("argument 'x': ..."). Accessors with a default
/// return it when the parameter was not given.
class Args {
public:
    Args(const Params& p, PyObject* args, PyObject* kwargs);

    bool given(int i) const { return object(i) != nullptr; }
    /// The object given, or nullptr (not given).
    PyObject* object(int i) const {
        return i >= 0 && i < params_.count ? slots_[static_cast<std::size_t>(i)] : nullptr;
    }
    /// The object given, or nullptr when not given or None.
    PyObject* object_or_none(int i) const {
        PyObject* o = object(i);
        return o == Py_None ? nullptr : o;
    }
    const char* name(int i) const { return params_.names[static_cast<std::size_t>(i)]; }

    double f64(int i) const;
    double f64(int i, double fallback) const { return given(i) ? f64(i) : fallback; }
    std::uint64_t u64(int i) const;
    std::uint64_t u64(int i, std::uint64_t fallback) const { return given(i) ? u64(i) : fallback; }
    std::int64_t i64(int i) const;
    std::int64_t i64(int i, std::int64_t fallback) const { return given(i) ? i64(i) : fallback; }
    std::string str(int i) const;
    std::string str(int i, std::string fallback) const {
        return given(i) ? str(i) : std::move(fallback);
    }
    std::vector<double> f64_list(int i) const;
    std::vector<std::vector<double>> f64_matrix(int i) const;
    std::vector<std::string> str_list(int i) const;
    /// A dict (or subclass), borrowed; other types are refused.
    PyObject* dict(int i) const;

    template <class T>
    Shared<T> borrow(int i, ClassDef& c) const {
        return convert(i, [&](PyObject* o) { return Shared<T>(o, c); });
    }
    template <class T>
    Exclusive<T> borrow_mut(int i, ClassDef& c) const {
        return convert(i, [&](PyObject* o) { return Exclusive<T>(o, c); });
    }
    /// Empty when not given or None (for parameters whose default is None).
    template <class T>
    Shared<T> borrow_opt(int i, ClassDef& c) const {
        return object_or_none(i) ? borrow<T>(i, c) : Shared<T>();
    }
    template <class T>
    T clone(int i, ClassDef& c) const {
        return convert(i, [&](PyObject* o) { return py::clone<T>(o, c); });
    }
    /// A sequence of objects of class `c`, each value copied out.
    template <class T>
    std::vector<T> clone_list(int i, ClassDef& c) const {
        return convert(i, [&](PyObject* o) { return extract_clone_list<T>(o, c); });
    }
    template <class E>
    E enum_value(int i, ClassDef& c) const {
        return convert(i, [&](PyObject* o) { return static_cast<E>(py::enum_value(o, c)); });
    }
    template <class E>
    E enum_value(int i, ClassDef& c, E fallback) const {
        return given(i) ? enum_value<E>(i, c) : fallback;
    }

    /// Runs a custom conversion of parameter i; its TypeError is wrapped with
    /// the parameter's name like the built-in conversions.
    template <class F>
    auto convert(int i, F&& f) const -> decltype(f(static_cast<PyObject*>(nullptr))) {
        if (i < 0 || i >= params_.count)
            internal_fault(std::string(params_.name) + " has no parameter " + std::to_string(i));
        PyObject* o = slots_[static_cast<std::size_t>(i)];
        if (!o) internal_fault(std::string("parameter '") + name(i) + "' was not given");
        try {
            return f(o);
        } catch (const PyFailure&) {
            argument_error(name(i));
            throw;
        }
    }

    template <class T>
    static std::vector<T> extract_clone_list(PyObject* seq, ClassDef& c);

private:
    const Params& params_;
    std::array<PyObject*, kMaxParams> slots_{};
};

// Conversions of one object (no parameter name; wrap with argument_error or
// use Args). Each throws PyFailure with the interpreter's or our message.
double extract_float(PyObject* o);
std::uint64_t extract_u64(PyObject* o);
std::uint32_t extract_u32(PyObject* o);
std::int64_t extract_i64(PyObject* o);
std::string extract_string(PyObject* o);
std::vector<double> extract_float_list(PyObject* o);
std::vector<std::vector<double>> extract_float_matrix(PyObject* o);
std::vector<std::string> extract_string_list(PyObject* o);
PyObject* extract_dict(PyObject* o);
/// Calls f(std::string key, PyObject* value) for each item of a dict, in
/// iteration order; a key that is not a str is refused ('str').
template <class F>
void for_each_dict_item(PyObject* dict, F&& f) {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(extract_dict(dict), &pos, &key, &value)) {
        Ref k = Ref::borrowed(key), v = Ref::borrowed(value);  // f may run Python code
        f(extract_string(k.get()), v.get());
    }
}

/// Visits the items of a sequence (a str refused; other non-sequences refused
/// as 'Sequence'); `reserve(n)` first receives the capped reported length.
/// `f(PyObject* item)` is called in iteration order with a borrowed item.
void for_each_item(PyObject* seq, void (*reserve)(void* ctx, std::size_t n),
                   void (*f)(void* ctx, PyObject* item), void* ctx);

template <class T>
std::vector<T> Args::extract_clone_list(PyObject* seq, ClassDef& c) {
    // Test every element's class while the sequence is read; copy afterwards.
    struct Ctx {
        ClassDef& c;
        std::vector<Ref> items;
    } ctx{c, {}};
    for_each_item(
        seq, [](void* p, std::size_t n) { static_cast<Ctx*>(p)->items.reserve(n); },
        [](void* p, PyObject* item) {
            auto* x = static_cast<Ctx*>(p);
            if (!is_instance(item, x->c)) type_mismatch_error(item, x->c.name);
            x->items.push_back(Ref::borrowed(item));
        },
        &ctx);
    std::vector<T> out;
    out.reserve(ctx.items.size());
    for (const Ref& r : ctx.items) out.push_back(py::clone<T>(r.get(), c));
    return out;
}

// ---------------------------------------------------------------------------
// Results. Each returns a new reference or throws.
// ---------------------------------------------------------------------------
Ref float_to_py(double x);
Ref u64_to_py(std::uint64_t x);
Ref i64_to_py(std::int64_t x);
Ref bool_to_py(bool x);
Ref str_to_py(std::string_view text);
Ref none_to_py();
/// The float, or None when absent.
Ref optional_float_to_py(std::optional<double> x);
Ref not_implemented();
namespace detail {
Ref new_list(std::size_t n);
void list_set(PyObject* list, std::size_t i, Ref item);  // steals
}  // namespace detail
Ref float_list_to_py(const std::vector<double>& values);
Ref string_list_to_py(const std::vector<std::string>& values);
/// A tuple of the given new references, in order.
Ref tuple_of(std::vector<Ref> items);
template <class... R>
Ref tuple_to_py(R&&... items) {
    std::vector<Ref> v;
    v.reserve(sizeof...(items));
    (v.push_back(std::forward<R>(items)), ...);
    return tuple_of(std::move(v));
}
/// A list made at its final length, item i = make(values[i]).
template <class V, class F>
Ref list_to_py(const std::vector<V>& values, F&& make);
/// A list of new objects of class `c`, one per value, in order.
template <class T>
Ref object_list_to_py(ClassDef& c, std::vector<T> values) {
    Ref list = detail::new_list(values.size());
    for (std::size_t i = 0; i < values.size(); ++i)
        detail::list_set(list.get(), i, new_object(c, std::move(values[i])));
    return list;
}
/// A (time, value) sample as a tuple of two floats.
Ref sample_to_py(double time, double value);
/// dict[key] = value (key as str).
void dict_set(PyObject* dict, std::string_view key, Ref value);
Ref new_dict();

/// A new one-dimensional float64 NumPy array adopting the vector's memory.
Ref vector_to_numpy(std::vector<double>&& values);

template <class V, class F>
Ref list_to_py(const std::vector<V>& values, F&& make) {
    Ref list = detail::new_list(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) detail::list_set(list.get(), i, make(values[i]));
    return list;
}

// Field values: the conversion an attribute applies to each member type.
inline Ref to_py(double x) { return float_to_py(x); }
inline Ref to_py(bool x) { return bool_to_py(x); }
inline Ref to_py(std::uint64_t x) { return u64_to_py(x); }
inline Ref to_py(std::uint32_t x) { return u64_to_py(x); }
inline Ref to_py(std::int64_t x) { return i64_to_py(x); }
inline Ref to_py(const std::string& x) { return str_to_py(x); }
inline Ref to_py(const Ref& x) { return Ref::borrowed(x.get() ? x.get() : Py_None); }

// ---------------------------------------------------------------------------
// Method blocks.
// ---------------------------------------------------------------------------
struct Item {
    enum class Type : std::uint8_t { Method, Getter, Field, Slot };
    Type type;
    const char* name = nullptr;
    const char* doc = nullptr;
    int flags = 0;           ///< method flags (METH_*)
    PyCFunction function = nullptr;
    getter get = nullptr;
    setter set = nullptr;
    int slot = 0;            ///< interpreter slot number (Py_tp_repr, ...)
    void* slot_function = nullptr;
    ClassDef* enum_class = nullptr;  ///< fields of an enum type
};

/// A set of items of one class, registered at load time (define one static
/// Block per file and class). The block must live as long as the process.
struct Block {
    Block(ClassDef& c, std::initializer_list<Item> items);
    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;
    ClassDef& owner;
    std::vector<Item> items;
    Block* next = nullptr;
};

using MethodBody = Ref (*)(PyObject* self, PyObject* args, PyObject* kwargs);
using NoArgsBody = Ref (*)(PyObject* self);
using StaticBody = Ref (*)(PyObject* args, PyObject* kwargs);
using StaticNoArgsBody = Ref (*)();
using CtorBody = Ref (*)(PyTypeObject* cls, PyObject* args, PyObject* kwargs);
using BinaryBody = Ref (*)(PyObject* a, PyObject* b);
using CompareBody = Ref (*)(PyObject* self, PyObject* other, int op);
using LengthBody = Py_ssize_t (*)(PyObject* self);
using ContainsBody = bool (*)(PyObject* self, PyObject* item);

namespace detail {
template <MethodBody B>
PyObject* method_stub(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guard([&] { return B(self, args, kwargs); });
}
template <NoArgsBody B>
PyObject* noargs_stub(PyObject* self, PyObject*) {
    return guard([&] { return B(self); });
}
template <StaticBody B>
PyObject* static_stub(PyObject*, PyObject* args, PyObject* kwargs) {
    return guard([&] { return B(args, kwargs); });
}
template <StaticNoArgsBody B>
PyObject* static_noargs_stub(PyObject*, PyObject*) {
    return guard([&] { return B(); });
}
template <CtorBody B>
PyObject* ctor_stub(PyTypeObject* cls, PyObject* args, PyObject* kwargs) {
    return guard([&] { return B(cls, args, kwargs); });
}
template <NoArgsBody B>
PyObject* unary_stub(PyObject* self) {
    return guard([&] { return B(self); });
}
template <NoArgsBody B>
PyObject* getter_stub(PyObject* self, void*) {
    return guard([&] { return B(self); });
}
template <BinaryBody B>
PyObject* binary_stub(PyObject* a, PyObject* b) {
    return guard([&] { return B(a, b); });
}
template <BinaryBody B>
PyObject* power_stub(PyObject* a, PyObject* b, PyObject*) {
    return guard([&] { return B(a, b); });
}
template <CompareBody B>
PyObject* compare_stub(PyObject* self, PyObject* other, int op) {
    return guard([&] { return B(self, other, op); });
}
template <LengthBody B>
Py_ssize_t length_stub(PyObject* self) {
    return guarded<Py_ssize_t>(-1, [&] { return B(self); });
}
template <ContainsBody B>
int contains_stub(PyObject* self, PyObject* item) {
    return guarded<int>(-1, [&] { return B(self, item) ? 1 : 0; });
}

constexpr bool is_unary_slot(int s) {
    return s == Py_tp_repr || s == Py_tp_str || s == Py_nb_float || s == Py_nb_int ||
           s == Py_nb_negative || s == Py_nb_absolute || s == Py_nb_invert || s == Py_tp_iter ||
           s == Py_nb_positive;
}
constexpr bool is_binary_slot(int s) {
    return s == Py_nb_add || s == Py_nb_subtract || s == Py_nb_multiply ||
           s == Py_nb_true_divide || s == Py_nb_remainder || s == Py_nb_and || s == Py_nb_or ||
           s == Py_nb_rshift || s == Py_nb_xor || s == Py_nb_lshift || s == Py_nb_floor_divide ||
           s == Py_mp_subscript;
}

/// The payload type behind a member pointer.
template <class M>
struct MemberOf;
template <class P, class V>
struct MemberOf<V P::*> {
    using Payload = P;
    using Value = V;
};

template <auto M>
PyObject* field_get(PyObject* self, void* closure) {
    using P = typename MemberOf<decltype(M)>::Payload;
    using V = typename MemberOf<decltype(M)>::Value;
    return guard([&]() -> Ref {
        auto* o = reinterpret_cast<ClassObject*>(self);
        Shared<P> p(self, *const_cast<ClassDef*>(o->def));
        if constexpr (std::is_enum_v<V>) {
            ClassDef* enum_class = static_cast<const Item*>(closure)->enum_class;
            if (!enum_class) internal_fault("an enum field was declared without its enum class");
            return new_enum(*enum_class, static_cast<EnumValue>((*p).*M));
        } else {
            return to_py((*p).*M);
        }
    });
}

template <class V>
V convert_field(PyObject* value, const Item& item) {
    if constexpr (std::is_same_v<V, double>) return extract_float(value);
    else if constexpr (std::is_same_v<V, std::uint64_t>) return extract_u64(value);
    else if constexpr (std::is_same_v<V, std::uint32_t>) return extract_u32(value);
    else if constexpr (std::is_same_v<V, std::int64_t>) return extract_i64(value);
    else if constexpr (std::is_same_v<V, std::string>) return extract_string(value);
    else if constexpr (std::is_enum_v<V>) {
        if (!item.enum_class) internal_fault("an enum field was declared without its enum class");
        return static_cast<V>(enum_value(value, *item.enum_class));
    }
    else static_assert(!sizeof(V), "no setter conversion for this field type");
}

template <auto M>
int field_set(PyObject* self, PyObject* value, void* closure) {
    using P = typename MemberOf<decltype(M)>::Payload;
    using V = typename MemberOf<decltype(M)>::Value;
    return guarded<int>(-1, [&] {
        const Item& item = *static_cast<const Item*>(closure);
        if (!value) raise_error(PyExc_AttributeError, "can't delete attribute");
        V v;
        try {
            v = convert_field<V>(value, item);
        } catch (const PyFailure&) {
            argument_error(item.name);
            throw;
        }
        auto* o = reinterpret_cast<ClassObject*>(self);
        Exclusive<P> p(self, *const_cast<ClassDef*>(o->def));
        (*p).*M = std::move(v);
        return 0;
    });
}
}  // namespace detail

template <CtorBody B>
Item constructor() {
    Item it{Item::Type::Slot};
    it.slot = Py_tp_new;
    it.slot_function = reinterpret_cast<void*>(&detail::ctor_stub<B>);
    return it;
}

template <auto B>
Item method(const char* name, const char* doc) {
    Item it{Item::Type::Method};
    it.name = name;
    it.doc = doc;
    if constexpr (std::is_convertible_v<decltype(B), MethodBody>) {
        it.flags = METH_VARARGS | METH_KEYWORDS;
        it.function = reinterpret_cast<PyCFunction>(
            reinterpret_cast<void (*)()>(&detail::method_stub<B>));
    } else {
        static_assert(std::is_convertible_v<decltype(B), NoArgsBody>,
                      "a method body is Ref(PyObject*, PyObject*, PyObject*) or Ref(PyObject*)");
        it.flags = METH_NOARGS;
        it.function = &detail::noargs_stub<B>;
    }
    return it;
}

template <auto B>
Item static_method(const char* name, const char* doc) {
    Item it{Item::Type::Method};
    it.name = name;
    it.doc = doc;
    if constexpr (std::is_convertible_v<decltype(B), StaticBody>) {
        it.flags = METH_VARARGS | METH_KEYWORDS | METH_STATIC;
        it.function = reinterpret_cast<PyCFunction>(
            reinterpret_cast<void (*)()>(&detail::static_stub<B>));
    } else {
        static_assert(std::is_convertible_v<decltype(B), StaticNoArgsBody>,
                      "a static method body is Ref(PyObject*, PyObject*) or Ref()");
        it.flags = METH_NOARGS | METH_STATIC;
        it.function = &detail::static_noargs_stub<B>;
    }
    return it;
}

template <NoArgsBody B>
Item getter(const char* name, const char* doc = nullptr) {
    Item it{Item::Type::Getter};
    it.name = name;
    it.doc = doc;
    it.get = &detail::getter_stub<B>;
    return it;
}

namespace detail {
template <ClassDef& C, BinaryBody Forward, BinaryBody Reflected>
Ref reflected_body(PyObject* a, PyObject* b) {
    if (is_instance(a, C)) {
        Ref r = Forward(a, b);
        if (r.get() != Py_NotImplemented) return r;
    }
    if (is_instance(b, C)) return Reflected(b, a);
    return not_implemented();
}
template <ClassDef& C, BinaryBody Body>
Ref same_class_body(PyObject* a, PyObject* b) {
    if (!is_instance(a, C) || !is_instance(b, C)) return not_implemented();
    return Body(a, b);
}
}  // namespace detail

template <int S, auto B>
Item slot();

/// A two-operand operator with a reflected form, one slot for both orders:
/// Forward(self, other) when the left operand is of class C (unless it
/// returns NotImplemented), else Reflected(self, other) when the right one is,
/// else NotImplemented. `2 + e` reaches Reflected(e, 2).
template <int S, ClassDef& C, BinaryBody Forward, BinaryBody Reflected>
Item reflected_operator() {
    return slot<S, detail::reflected_body<C, Forward, Reflected>>();
}
/// A two-operand operator whose operands must both be of class C (else
/// NotImplemented, so `f & 3` ends in the interpreter's TypeError).
template <int S, ClassDef& C, BinaryBody Body>
Item class_operator() {
    return slot<S, detail::same_class_body<C, Body>>();
}

template <int S, auto B>
Item slot() {
    Item it{Item::Type::Slot};
    it.slot = S;
    if constexpr (detail::is_unary_slot(S)) {
        it.slot_function = reinterpret_cast<void*>(&detail::unary_stub<B>);
    } else if constexpr (detail::is_binary_slot(S)) {
        it.slot_function = reinterpret_cast<void*>(&detail::binary_stub<B>);
    } else if constexpr (S == Py_nb_power) {
        it.slot_function = reinterpret_cast<void*>(&detail::power_stub<B>);
    } else if constexpr (S == Py_tp_richcompare) {
        it.slot_function = reinterpret_cast<void*>(&detail::compare_stub<B>);
    } else if constexpr (S == Py_mp_length || S == Py_sq_length) {
        it.slot_function = reinterpret_cast<void*>(&detail::length_stub<B>);
    } else if constexpr (S == Py_sq_contains) {
        it.slot_function = reinterpret_cast<void*>(&detail::contains_stub<B>);
    } else {
        static_assert(S == Py_tp_repr && S != Py_tp_repr, "slot not served by the binding layer");
    }
    return it;
}

/// A read-only attribute showing payload member M.
template <auto M>
Item field(const char* name, ClassDef* enum_class = nullptr) {
    Item it{Item::Type::Field};
    it.name = name;
    it.doc = "";  // field attributes carry an empty docstring, not none
    it.get = &detail::field_get<M>;
    it.enum_class = enum_class;
    return it;
}
template <auto M>
Item field(const char* name, ClassDef& enum_class) {
    return field<M>(name, &enum_class);
}
/// A read-write attribute (settings classes) over payload member M.
template <auto M>
Item setting(const char* name, ClassDef* enum_class = nullptr) {
    Item it = field<M>(name, enum_class);
    it.set = &detail::field_set<M>;
    return it;
}
template <auto M>
Item setting(const char* name, ClassDef& enum_class) {
    return setting<M>(name, &enum_class);
}

// ---------------------------------------------------------------------------
// Submodule functions.
// ---------------------------------------------------------------------------
/// Supplies the body of a submodule function, by qualified name
/// ("stats.wilson_interval"). Define one static object per function.
struct ProvideFunction {
    ProvideFunction(const char* qualified_name, StaticBody body);
    const char* qualified_name;
    StaticBody body;
    ProvideFunction* next = nullptr;
};

/// A PyMethodDef for a module-level function of a private module (tests).
template <auto B>
PyMethodDef function_def(const char* name, const char* doc) {
    Item it = static_method<B>(name, doc);
    return PyMethodDef{name, it.function, it.flags & ~METH_STATIC, doc};
}

}  // namespace korvel::py
