// Conversion of results into new Python values.
#include <cstdio>

#include "binding.h"

namespace korvel::py {

namespace {
// A basic value the interpreter could not make (only under memory
// exhaustion): show its error, then fail the call as an internal fault.
Ref basic(PyObject* made, const char* what) {
    if (!made) {
        PyErr_Print();
        internal_fault(std::string("could not create a Python ") + what);
    }
    return Ref(made);
}
}  // namespace

Ref float_to_py(double x) {
    return basic(PyFloat_FromDouble(x), "float");
}
Ref u64_to_py(std::uint64_t x) {
    return basic(PyLong_FromUnsignedLongLong(x), "int");
}
Ref i64_to_py(std::int64_t x) {
    return basic(PyLong_FromLongLong(x), "int");
}
Ref bool_to_py(bool x) {
    return Ref::borrowed(x ? Py_True : Py_False);
}
// Texts of the library are UTF-8; bytes that are not (a column name read from
// a file, say) become U+FFFD rather than failing the call.
Ref str_to_py(std::string_view text) {
    return basic(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"), "str");
}
Ref none_to_py() {
    return Ref::borrowed(Py_None);
}
Ref optional_float_to_py(std::optional<double> x) {
    return x ? float_to_py(*x) : none_to_py();
}
Ref not_implemented() {
    return Ref::borrowed(Py_NotImplemented);
}

namespace detail {
Ref new_list(std::size_t n) {
    return basic(PyList_New(static_cast<Py_ssize_t>(n)), "list");
}
void list_set(PyObject* list, std::size_t i, Ref item) {
    PyList_SetItem(list, static_cast<Py_ssize_t>(i), item.release());
}
}  // namespace detail

Ref float_list_to_py(const std::vector<double>& values) {
    return list_to_py(values, float_to_py);
}
Ref string_list_to_py(const std::vector<std::string>& values) {
    return list_to_py(values, [](const std::string& s) { return str_to_py(s); });
}

Ref tuple_of(std::vector<Ref> items) {
    Ref t = basic(PyTuple_New(static_cast<Py_ssize_t>(items.size())), "tuple");
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (!items[i]) internal_fault("a tuple item is missing");
        PyTuple_SetItem(t.get(), static_cast<Py_ssize_t>(i), items[i].release());
    }
    return t;
}

Ref sample_to_py(double time, double value) {
    return tuple_to_py(float_to_py(time), float_to_py(value));
}

Ref new_dict() {
    return basic(PyDict_New(), "dict");
}

void dict_set(PyObject* dict, std::string_view key, Ref value) {
    Ref k = str_to_py(key);
    if (PyDict_SetItem(dict, k.get(), value.get()) < 0) throw PyFailure{};
}

}  // namespace korvel::py
