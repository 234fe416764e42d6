// Arguments: the static description of a method's parameters (`Params`),
// their matching to one call (`Args`) and the conversion of each parameter
// type. A failed conversion names its parameter ("argument 'x': ...").
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "binding/objects.h"

namespace korvel::py {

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
    /// A sequence of 2-tuples (sequence of floats, float).
    std::vector<std::pair<std::vector<double>, double>> f64_list_f64_pairs(int i) const;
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
/// The values of `o` in place, when it is a one-dimensional, contiguous and
/// aligned float64 NumPy array in native byte order: the memory stays the
/// array's, to be read only while a reference to it is held and no Python
/// code runs. nullopt for every other object (`extract_float_list` reads
/// those).
std::optional<std::span<const double>> float64_array_view(PyObject* o);
std::vector<std::vector<double>> extract_float_matrix(PyObject* o);
std::vector<std::string> extract_string_list(PyObject* o);
/// A sequence (str refused) whose elements are tuples of exactly two items,
/// a sequence of floats and a float: a non-tuple element is refused as
/// 'tuple', a tuple of another length with "expected tuple of length 2, but
/// got tuple of length {}".
std::vector<std::pair<std::vector<double>, double>> extract_float_list_float_pairs(PyObject* o);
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

}  // namespace korvel::py
