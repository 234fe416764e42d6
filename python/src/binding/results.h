// Results: conversions of C++ values into new Python objects. Each returns a
// new reference or throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "binding/objects.h"
#include "large_buffer.h"

namespace korvel::py {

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
Ref vector_to_numpy(UninitVector<double>&& values);

/// A result of n values that `write` (called with the whole buffer as a
/// std::span<double>) writes whole, so the buffer is not zeroed first. A
/// block of the large allocator that could not be reused from freed ones is
/// fresh, and its first writes would fault page by page: a helper thread
/// faults its pages in ahead of them. A reused block is resident already,
/// and the helper finds its pages present.
template <class Write>
UninitVector<double> written_result(std::size_t n, Write write) {
    UninitVector<double> out;
    resize_large(out, n);
    std::optional<FaultAhead> ahead;
    if (n * sizeof(double) >= kLargeBlockBytes) ahead.emplace(out.data(), n * sizeof(double));
    write(std::span<double>(out));
    return out;
}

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

}  // namespace korvel::py
