// Argument extraction and the conversion of each parameter type.
#include <algorithm>
#include <limits>

#include "binding.h"

namespace korvel::py {

namespace {

// The callable as error texts spell it: owner "Trace" and name "scale" give "Trace.scale()", and a
// null owner gives just "scale()".
std::string full_name(const Params& p) {
    std::string out;
    if (p.owner) {
        out += p.owner;
        out += '.';
    }
    out += p.name;
    out += "()";
    return out;
}

// Text of str(o) for error messages. Both steps can run into a Python error, which is already set
// when PyFailure is thrown. The two temporaries are plain pointers, so each is released by hand
// before the next check can leave.
std::string str_of(PyObject* o) {
    std::string out;
    PyObject* s = PyObject_Str(o);
    if (!s) throw PyFailure{};
    PyObject* bytes = PyUnicode_AsUTF8String(s);
    Py_DECREF(s);
    if (!bytes) throw PyFailure{};
    char* data;
    Py_ssize_t size;
    if (PyBytes_AsStringAndSize(bytes, &data, &size) == 0) out.assign(data, static_cast<std::size_t>(size));
    Py_DECREF(bytes);
    return out;
}

// A hostile __len__ must not make us allocate gigabytes: growth by push
// takes over beyond this.
constexpr std::size_t kMaxReserve = std::size_t{1} << 20;

}  // namespace

// Binds a call to the parameter table in the interpreter's own order: positionals fill slots from
// the left, keywords fill the rest by name, then required slots are checked. With names x, y, the
// call (1, y=2) gives slots [1, 2]. Slots hold borrowed pointers into args and kwargs, so both
// must outlive the use of this object. Either may be null, which counts as empty.
Args::Args(const Params& p, PyObject* args, PyObject* kwargs) : params_(p) {
    const Py_ssize_t n = args ? PyTuple_Size(args) : 0;
    const int count = p.count;
    // The bound on count keeps surplus positionals from being written past the declared
    // parameters; they are reported just below, from n.
    for (Py_ssize_t i = 0; i < n && i < count; ++i) slots_[static_cast<std::size_t>(i)] = PyTuple_GetItem(args, i);

    if (n > count) {
        // The verb agrees with the number given, not the number taken: "takes 0 positional
        // arguments but 1 was given".
        const char* verb = n == 1 ? "was" : "were";
        std::string text = full_name(p);
        if (p.required == count) {
            text += " takes " + std::to_string(count) + " positional arguments but " +
                    std::to_string(n) + " " + verb + " given";
        } else {
            text += " takes from " + std::to_string(p.required) + " to " + std::to_string(count) +
                    " positional arguments but " + std::to_string(n) + " " + verb + " given";
        }
        raise_type_error(text);
    }

    if (kwargs) {
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            int match = -1;
            if (PyUnicode_Check(key)) {
                for (int i = 0; i < count; ++i) {
                    if (PyUnicode_CompareWithASCIIString(key, p.names[static_cast<std::size_t>(i)]) == 0) {
                        match = i;
                        break;
                    }
                }
            }
            if (match < 0)
                raise_type_error(full_name(p) + " got an unexpected keyword argument '" + str_of(key) + "'");
            // A filled slot means the parameter already came by position, as in f(1, x=2) with x
            // first.
            if (slots_[static_cast<std::size_t>(match)])
                raise_type_error(full_name(p) + " got multiple values for argument '" + str_of(key) + "'");
            slots_[static_cast<std::size_t>(match)] = value;
        }
    }

    // Slots below n were filled by position, so the search starts at n. A required parameter given
    // by keyword is not missing: with three required, one positional and the third by keyword,
    // just the second is named. Optional parameters left out keep their slot unset.
    if (n < p.required) {
        std::vector<const char*> missing;
        for (int i = static_cast<int>(n); i < p.required; ++i)
            if (!slots_[static_cast<std::size_t>(i)]) missing.push_back(p.names[static_cast<std::size_t>(i)]);
        if (!missing.empty()) {
            std::string text = full_name(p) + " missing " + std::to_string(missing.size()) +
                               " required positional " +
                               (missing.size() == 1 ? "argument" : "arguments") + ": ";
            // Joins names as the interpreter does: 'a' and 'b' for two, 'a', 'b', and 'c' for
            // three.
            for (std::size_t i = 0; i < missing.size(); ++i) {
                if (i > 0) {
                    if (missing.size() == 2) text += " and ";
                    else if (i + 1 == missing.size()) text += ", and ";
                    else text += ", ";
                }
                text += "'";
                text += missing[i];
                text += "'";
            }
            raise_type_error(text);
        }
    }
}

double Args::f64(int i) const {
    return convert(i, extract_float);
}
std::uint64_t Args::u64(int i) const {
    return convert(i, extract_u64);
}
std::int64_t Args::i64(int i) const {
    return convert(i, extract_i64);
}
std::string Args::str(int i) const {
    return convert(i, extract_string);
}
std::vector<double> Args::f64_list(int i) const {
    return convert(i, extract_float_list);
}
std::vector<std::vector<double>> Args::f64_matrix(int i) const {
    return convert(i, extract_float_matrix);
}
std::vector<std::string> Args::str_list(int i) const {
    return convert(i, extract_string_list);
}
std::vector<std::pair<std::vector<double>, double>> Args::f64_list_f64_pairs(int i) const {
    return convert(i, extract_float_list_float_pairs);
}
PyObject* Args::dict(int i) const {
    return convert(i, extract_dict);
}

// ---------------------------------------------------------------------------
// Conversions.
// ---------------------------------------------------------------------------

double extract_float(PyObject* o) {
    double v = PyFloat_AsDouble(o);
    // -1.0 is also a valid result, so only the error indicator tells a failure from the number
    // itself.
    if (v == -1.0 && PyErr_Occurred()) throw PyFailure{};
    return v;
}

namespace {
// The integer index of `o` (a new reference to an int), or the interpreter's
// TypeError.
Ref integer_index(PyObject* o) {
    // Both branches yield an owned reference, so callers release it the same way. A bool is an int
    // here and True becomes 1; a float has no __index__, so 3.0 is refused rather than truncated.
    if (PyLong_Check(o)) return Ref::borrowed(o);
    return Ref::checked(PyNumber_Index(o));
}
}  // namespace

std::uint64_t extract_u64(PyObject* o) {
    Ref index = integer_index(o);
    unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
    // Negative ints and those of 2^64 or more fail here with the interpreter's OverflowError; the
    // all-ones value itself is valid, hence the second test.
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw PyFailure{};
    return v;
}

std::uint32_t extract_u32(PyObject* o) {
    std::uint64_t v = extract_u64(o);
    // Negatives have already failed in extract_u64, so only the upper end is left: 4294967295
    // passes, 4294967296 raises.
    if (v > std::numeric_limits<std::uint32_t>::max())
        raise_error(PyExc_OverflowError, "int too big to convert");
    return static_cast<std::uint32_t>(v);
}

std::int64_t extract_i64(PyObject* o) {
    Ref index = integer_index(o);
    long long v = PyLong_AsLongLong(index.get());
    if (v == -1 && PyErr_Occurred()) throw PyFailure{};
    return v;
}

std::string extract_string(PyObject* o) {
    if (!PyUnicode_Check(o)) type_mismatch_error(o, "str");
    Ref bytes = Ref::checked(PyUnicode_AsUTF8String(o));
    char* data;
    Py_ssize_t size;
    if (PyBytes_AsStringAndSize(bytes.get(), &data, &size) < 0) throw PyFailure{};
    // The bytes object owns data, so the text is copied out before the Ref releases it. Passing
    // the size keeps embedded NUL characters.
    return std::string(data, static_cast<std::size_t>(size));
}

void for_each_item(PyObject* seq, void (*reserve)(void*, std::size_t),
                   void (*f)(void*, PyObject*), void* ctx) {
    // A str passes the sequence test and would otherwise be walked character by character.
    if (PyUnicode_Check(seq)) raise_type_error("a str is not taken as a sequence of values");
    if (!PySequence_Check(seq)) type_mismatch_error(seq, "Sequence");
    Py_ssize_t n = PySequence_Size(seq);
    // A failing length costs only the reservation. Its error must be cleared, or the check after
    // the iterator loop would take it for a failed iteration.
    if (n < 0) PyErr_Clear();
    else reserve(ctx, std::min(static_cast<std::size_t>(n), kMaxReserve));

    if (PyList_Check(seq) || PyTuple_Check(seq)) {
        // Read by index, re-checking the size: an element's conversion may
        // run Python code that changes a list.
        const bool list = PyList_Check(seq);
        for (Py_ssize_t i = 0;; ++i) {
            Py_ssize_t size = list ? PyList_Size(seq) : PyTuple_Size(seq);
            if (i >= size) break;
            // The list lends its item; holding a reference keeps it alive even if the conversion
            // removes it from the list. A list cut from 3 items to 1 during item 0 ends the loop
            // at i = 1.
            Ref item = Ref::borrowed(list ? PyList_GetItem(seq, i) : PyTuple_GetItem(seq, i));
            f(ctx, item.get());
        }
        return;
    }
    Ref iter = Ref::checked(PyObject_GetIter(seq));
    while (PyObject* raw = PyIter_Next(iter.get())) {
        Ref item(raw);
        f(ctx, item.get());
    }
    // PyIter_Next returns null both at the end and on an error, so the indicator decides which it
    // was.
    if (PyErr_Occurred()) throw PyFailure{};
}

namespace {
// Convert is a template argument, so the lambdas capture nothing and can pass as plain function
// pointers, with the vector travelling as the context. If an element fails, the exception discards
// the partial vector.
template <class T, T (*Convert)(PyObject*)>
std::vector<T> extract_list(PyObject* o) {
    std::vector<T> out;
    for_each_item(
        o, [](void* p, std::size_t n) { static_cast<std::vector<T>*>(p)->reserve(n); },
        [](void* p, PyObject* item) { static_cast<std::vector<T>*>(p)->push_back(Convert(item)); },
        &out);
    return out;
}
}  // namespace

namespace detail {
bool read_float64_array(PyObject* o, std::vector<double>& out);  // binding_numpy.cpp
}

std::vector<double> extract_float_list(PyObject* o) {
    // A one-dimensional float64 NumPy array is read straight from its memory:
    // the same values its elements would convert to, without a Python float
    // per element.
    std::vector<double> out;
    // Lists and tuples skip the array attempt. When it declines, out is left aside and the general
    // path builds its own vector.
    if (!PyList_Check(o) && !PyTuple_Check(o) && detail::read_float64_array(o, out)) return out;
    return extract_list<double, extract_float>(o);
}
// Rows go through extract_float_list one by one, so each may itself be an array. Row lengths are
// not compared: [[1, 2], [3]] gives rows of 2 and 1.
std::vector<std::vector<double>> extract_float_matrix(PyObject* o) {
    return extract_list<std::vector<double>, extract_float_list>(o);
}
std::vector<std::string> extract_string_list(PyObject* o) {
    return extract_list<std::string, extract_string>(o);
}
namespace {
std::pair<std::vector<double>, double> extract_float_list_float_pair(PyObject* o) {
    // Only a real tuple counts as a pair; a two-item list is refused.
    if (!PyTuple_Check(o)) type_mismatch_error(o, "tuple");
    const Py_ssize_t n = PyTuple_Size(o);
    if (n != 2) raise_type_error("expected tuple of length 2, but got tuple of length " + std::to_string(n));
    std::vector<double> first = extract_float_list(PyTuple_GetItem(o, 0));
    return {std::move(first), extract_float(PyTuple_GetItem(o, 1))};
}
}  // namespace
std::vector<std::pair<std::vector<double>, double>> extract_float_list_float_pairs(PyObject* o) {
    return extract_list<std::pair<std::vector<double>, double>, extract_float_list_float_pair>(o);
}

// Returns the same object with no reference added: the caller must not release it, and sees later
// changes to the dict.
PyObject* extract_dict(PyObject* o) {
    if (!PyDict_Check(o)) type_mismatch_error(o, "dict");
    return o;
}

}  // namespace korvel::py
