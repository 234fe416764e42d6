// One-dimensional float64 NumPy arrays that adopt a result vector.
//
// NumPy is reached through the `_ARRAY_API` capsule of its multiarray module:
// a table of function pointers. Only the four entries below are used, with
// our own declarations, so the module depends on no NumPy header and keeps to
// the limited API. The lookup runs once, holding the interpreter lock (which
// serialises it; it cannot deadlock), and a failed lookup is retried on the
// next call.
#include <cstdint>
#include <cstring>

#include "binding.h"
#include "large_buffer.h"

namespace korvel::py {

namespace {

using npy_intp = Py_ssize_t;
using DescrFromType = PyObject* (*)(int type_num);
using NewFromDescr = PyObject* (*)(PyTypeObject* subtype, PyObject* descr, int nd,
                                   npy_intp* dims, npy_intp* strides, void* data, int flags,
                                   PyObject* obj);
using SetBaseObject = int (*)(PyObject* array, PyObject* base);

constexpr int kArrayTypeEntry = 2;
constexpr int kDescrFromTypeEntry = 45;
constexpr int kNewFromDescrEntry = 94;
constexpr int kSetBaseObjectEntry = 282;
constexpr int kFloat64 = 12;        // NPY_DOUBLE
constexpr int kWriteable = 0x400;   // NPY_ARRAY_WRITEABLE

void** g_api = nullptr;

// The holder behind every array: owns the vector the array's data lives in.
constinit ClassDef ArrayHolder{"ArrayHolder", Kind::Result, nullptr,
                               "Owner of the memory of an array returned by _korvel."};

std::string pending_error_text() {
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    std::string out = "unknown error";
    PyObject* s = v ? PyObject_Str(v) : (t ? PyObject_Str(t) : nullptr);
    PyObject* bytes = s ? PyUnicode_AsUTF8String(s) : nullptr;
    char* data;
    Py_ssize_t size;
    if (bytes && PyBytes_AsStringAndSize(bytes, &data, &size) == 0) out.assign(data, static_cast<std::size_t>(size));
    Py_XDECREF(bytes);
    Py_XDECREF(s);
    Py_XDECREF(t);
    Py_XDECREF(v);
    Py_XDECREF(tb);
    PyErr_Clear();
    return out;
}

// numpy._core.multiarray for NumPy 2 and later, numpy.core.multiarray before.
const char* multiarray_module() {
    Ref numpy = Ref::checked(PyImport_ImportModule("numpy"));
    Ref version = Ref::checked(PyObject_GetAttrString(numpy.get(), "__version__"));
    Ref lib = Ref::checked(PyImport_ImportModule("numpy.lib"));
    Ref parsed = Ref::checked(PyObject_CallMethod(lib.get(), "NumpyVersion", "O", version.get()));
    Ref major = Ref::checked(PyObject_GetAttrString(parsed.get(), "major"));
    long m = PyLong_AsLong(major.get());
    if (m == -1 && PyErr_Occurred()) throw PyFailure{};
    if (m < 0 || m > 255) raise_error(PyExc_ValueError, "NumPy major version out of range");
    return m >= 2 ? "numpy._core.multiarray" : "numpy.core.multiarray";
}

void** numpy_array_api() {
    if (g_api) return g_api;
    try {
        Ref module = Ref::checked(PyImport_ImportModule(multiarray_module()));
        Ref capsule = Ref::checked(PyObject_GetAttrString(module.get(), "_ARRAY_API"));
        if (Py_TYPE(capsule.get()) != &PyCapsule_Type)
            raise_error(PyExc_TypeError, "_ARRAY_API is not a capsule");
        void* table = PyCapsule_GetPointer(capsule.get(), nullptr);
        if (!table) throw PyFailure{};
        g_api = static_cast<void**>(table);
        return g_api;
    } catch (const PyFailure&) {
        internal_fault("Failed to access NumPy array API capsule: " + pending_error_text());
    }
}

double g_empty_data = 0.0;  // data pointer of empty arrays (never read)

// The leading fields of NumPy's array and descriptor objects: part of its
// stable ABI (the accessor macros of every compiled NumPy extension read
// them), the same in NumPy 1 and 2.
struct ArrayFields {
    PyObject ob_base;
    char* data;
    int nd;
    npy_intp* dimensions;
    npy_intp* strides;
    PyObject* base;
    PyObject* descr;
    int flags;
};
struct DescrFields {
    PyObject ob_base;
    PyTypeObject* typeobj;
    char kind;
    char type;
    char byteorder;
    char former_flags;
    int type_num;
};

// NumPy's array class, when NumPy is loaded already (an argument cannot be an
// array otherwise); never imports NumPy for a caller that does not use it.
PyTypeObject* loaded_array_type() {
    if (!g_api) {
        PyObject* modules = PyImport_GetModuleDict();
        if (!modules || !PyDict_GetItemString(modules, "numpy")) return nullptr;
        try {
            numpy_array_api();
        } catch (const Fault&) {
            return nullptr;  // the caller reads the object element by element
        }
    }
    return static_cast<PyTypeObject*>(g_api[kArrayTypeEntry]);
}

}  // namespace

namespace {
// The fields of `o` when it is a one-dimensional float64 NumPy array in
// native byte order, or nullptr for any other object.
const ArrayFields* float64_vector_fields(PyObject* o) {
    PyTypeObject* array_type = loaded_array_type();
    if (!array_type || Py_TYPE(o) != array_type) return nullptr;
    const auto* a = reinterpret_cast<const ArrayFields*>(o);
    const auto* d = reinterpret_cast<const DescrFields*>(a->descr);
    if (a->nd != 1 || !d || d->type_num != kFloat64 || d->byteorder == '>') return nullptr;
    return a;
}

// An array over a byte buffer may be unaligned, and a slice strided: such
// arrays are read value by value.
bool contiguous_and_aligned(const ArrayFields* a) {
    const bool aligned = reinterpret_cast<std::uintptr_t>(a->data) % alignof(double) == 0;
    return a->strides[0] == static_cast<npy_intp>(sizeof(double)) && aligned;
}
}  // namespace

std::optional<std::span<const double>> float64_array_view(PyObject* o) {
    const ArrayFields* a = float64_vector_fields(o);
    if (!a || !contiguous_and_aligned(a)) return std::nullopt;
    return std::span<const double>(reinterpret_cast<const double*>(a->data), static_cast<std::size_t>(a->dimensions[0]));
}

namespace detail {
bool read_float64_array(PyObject* o, std::vector<double>& out) {
    const ArrayFields* a = float64_vector_fields(o);
    if (!a) return false;
    const npy_intp n = a->dimensions[0];
    const npy_intp stride = a->strides[0];
    // Reserved, not resized: the elements are written once, by the copy.
    reserve_large(out, static_cast<std::size_t>(n));
    if (contiguous_and_aligned(a)) {
        const auto* first = reinterpret_cast<const double*>(a->data);
        out.insert(out.end(), first, first + n);
    } else {
        for (npy_intp i = 0; i < n; ++i) {
            double v;
            std::memcpy(&v, a->data + i * stride, sizeof(double));
            out.push_back(v);
        }
    }
    return true;
}
}  // namespace detail

namespace {

template <class Vector>
Ref adopt_as_numpy(Vector&& values) {
    Ref holder;
    try {
        holder = new_object(ArrayHolder, std::move(values));
    } catch (const PyFailure&) {
        internal_fault("could not create the holder of a NumPy array: " + pending_error_text());
    }
    auto& vec = *static_cast<Vector*>(reinterpret_cast<ClassObject*>(holder.get())->payload);
    void** api = numpy_array_api();
    auto* array_type = static_cast<PyTypeObject*>(api[kArrayTypeEntry]);
    auto descr_from_type = reinterpret_cast<DescrFromType>(api[kDescrFromTypeEntry]);
    auto new_from_descr = reinterpret_cast<NewFromDescr>(api[kNewFromDescrEntry]);
    auto set_base = reinterpret_cast<SetBaseObject>(api[kSetBaseObjectEntry]);

    PyObject* descr = descr_from_type(kFloat64);  // new reference, stolen below
    if (!descr) internal_fault("NumPy has no float64 descriptor: " + pending_error_text());
    npy_intp dims[1] = {static_cast<npy_intp>(vec.size())};
    npy_intp strides[1] = {static_cast<npy_intp>(sizeof(double))};
    void* data = vec.empty() ? static_cast<void*>(&g_empty_data) : static_cast<void*>(vec.data());
    Ref array(new_from_descr(array_type, descr, 1, dims, strides, data, kWriteable, nullptr));
    if (!array) internal_fault("NumPy could not create an array: " + pending_error_text());
    if (set_base(array.get(), holder.release()) < 0)  // steals the holder, also on failure
        internal_fault("NumPy could not adopt the array's memory: " + pending_error_text());
    return array;
}

}  // namespace

Ref vector_to_numpy(std::vector<double>&& values) { return adopt_as_numpy(std::move(values)); }
Ref vector_to_numpy(UninitVector<double>&& values) { return adopt_as_numpy(std::move(values)); }

}  // namespace korvel::py
