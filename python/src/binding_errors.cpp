// The exception classes of the module, the CoreError mapping and the
// internal-fault exception.
#include "binding.h"

#include <exception>

namespace korvel::py {

namespace {

// Each class lives in a once-only cell: created on first use with the
// interpreter lock held, never cleared.
PyObject* make_exception(PyObject*& cell, const char* name, const char* doc, PyObject* base) {
    if (!cell && base) cell = PyErr_NewExceptionWithDoc(name, doc, base, nullptr);
    return cell;
}

PyObject* g_korvel_error = nullptr;
PyObject* g_parse_error = nullptr;
PyObject* g_semantic_error = nullptr;
PyObject* g_evaluation_error = nullptr;
PyObject* g_internal_fault = nullptr;

constexpr const char* kFaultWithoutText = "internal fault in _korvel";

// Sets `cls(message)` pending; the message is decoded as UTF-8 with
// replacement. If the text cannot be made, its MemoryError stays pending.
void set_pending(PyObject* cls, std::string_view message) {
    PyObject* text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace");
    if (!text) return;
    PyErr_SetObject(cls, text);
    Py_DECREF(text);
}

}  // namespace

PyObject* korvel_error_class() {
    return make_exception(g_korvel_error, "_korvel.KorvelError", "Base class for KORVEL errors.",
                          PyExc_Exception);
}
PyObject* parse_error_class() {
    return make_exception(g_parse_error, "_korvel.ParseError", "A formula failed to parse.",
                          korvel_error_class());
}
PyObject* semantic_error_class() {
    return make_exception(g_semantic_error, "_korvel.SemanticError",
                          "A well-formed formula means something invalid.", korvel_error_class());
}
PyObject* evaluation_error_class() {
    return make_exception(g_evaluation_error, "_korvel.EvaluationError",
                          "An evaluation, data, or fit error.", korvel_error_class());
}
PyObject* internal_fault_class() {
    return make_exception(g_internal_fault, "_korvel.InternalFault",
                          "An internal fault of the library: a broken invariant or a failed "
                          "initialisation inside a call. Not a KorvelError; please report it.",
                          PyExc_BaseException);
}

[[noreturn]] void raise_current() {
    throw PyFailure{};
}

[[noreturn]] void raise_error(PyObject* exception_class, std::string_view message) {
    set_pending(exception_class, message);
    throw PyFailure{};
}

[[noreturn]] void raise_type_error(std::string_view message) {
    raise_error(PyExc_TypeError, message);
}

[[noreturn]] void internal_fault(std::string text) {
    throw Fault{std::move(text)};
}

namespace detail {
void set_internal_fault(const char* text) noexcept {
    PyObject* cls = internal_fault_class();
    if (!cls) return;  // the interpreter's error (out of memory) stays set
    PyErr_SetString(cls, text && *text ? text : kFaultWithoutText);
}
}  // namespace detail

namespace {

enum class Family { Parse, Semantic, Evaluation };

// The exception family of every kind of CoreError. No default: a kind added
// to the error table without a family here fails the build below.
constexpr Family family_of(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::Parse: return Family::Parse;
        case ErrorKind::UnknownVariable:
        case ErrorKind::Unsupported:
        case ErrorKind::NotProbabilistic: return Family::Semantic;
        case ErrorKind::DivisionByZero:
        case ErrorKind::UnknownFunction:
        case ErrorKind::ArityMismatch:
        case ErrorKind::NonIncreasingTime:
        case ErrorKind::NonFinite:
        case ErrorKind::SignalLengthMismatch:
        case ErrorKind::EmptyTrace:
        case ErrorKind::PackedLengthMismatch:
        case ErrorKind::NeedsStatistics:
        case ErrorKind::InvalidNoiseModel:
        case ErrorKind::TraceRead:
        case ErrorKind::FitFailed:
        case ErrorKind::InvalidConfig:
        case ErrorKind::SplittingFailed:
        case ErrorKind::TranspileFailed:
        case ErrorKind::GpuFailed:
        case ErrorKind::InvalidJson:
        case ErrorKind::ThresholdOutOfRange:
        case ErrorKind::UnknownComparison: return Family::Evaluation;
    }
    throw "a CoreError kind without an exception family";  // never in a constant expression
}

constexpr bool every_kind_has_a_family() {
    for (std::size_t k = 0; k < kErrorKindCount; ++k) family_of(static_cast<ErrorKind>(k));
    return true;
}
static_assert(every_kind_has_a_family());

PyObject* exception_class(Family family) {
    switch (family) {
        case Family::Parse: return parse_error_class();
        case Family::Semantic: return semantic_error_class();
        case Family::Evaluation: return evaluation_error_class();
    }
    return nullptr;
}

}  // namespace

// The one place that picks a Python exception class for a CoreError.
void core_error_to_py(const CoreError& error) {
    std::string message;
    core_error_message(error, message);
    PyObject* cls = exception_class(family_of(error.kind()));
    if (cls) set_pending(cls, message);  // else the error of making the class is pending
}

[[noreturn]] void raise_core_error(const CoreError& error) {
    core_error_to_py(error);
    throw PyFailure{};
}

[[noreturn]] void raise_evaluation_error(std::string_view message) {
    PyObject* cls = evaluation_error_class();
    if (!cls) raise_current();  // the class could not be made; its error is set
    raise_error(cls, message);
}

void argument_error(const char* name) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) return;
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (type != PyExc_TypeError || !value) {  // a subclass passes unchanged
        PyErr_Restore(type, value, tb);
        return;
    }
    PyObject* old_text = PyObject_Str(value);
    PyObject* cause = PyException_GetCause(value);
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
    if (!old_text) {
        Py_XDECREF(cause);
        return;
    }
    PyObject* text = PyUnicode_FromFormat("argument '%s': %U", name, old_text);
    Py_DECREF(old_text);
    PyObject* exc = text ? PyObject_CallFunctionObjArgs(PyExc_TypeError, text, nullptr) : nullptr;
    Py_XDECREF(text);
    if (!exc) {
        Py_XDECREF(cause);
        return;
    }
    if (cause) PyException_SetCause(exc, cause);  // steals
    PyErr_SetObject(PyExc_TypeError, exc);
    Py_DECREF(exc);
}

[[noreturn]] void type_mismatch_error(PyObject* obj, const char* expected) {
    std::string type_name = "<failed to extract type name>";
    PyObject* qualname = PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__qualname__");
    if (qualname) {
        PyObject* bytes = PyUnicode_Check(qualname) ? PyUnicode_AsUTF8String(qualname) : nullptr;
        char* data = nullptr;
        Py_ssize_t size = 0;
        if (bytes && PyBytes_AsStringAndSize(bytes, &data, &size) == 0) type_name.assign(data, static_cast<std::size_t>(size));
        Py_XDECREF(bytes);
        Py_DECREF(qualname);
    }
    PyErr_Clear();
    raise_type_error("'" + type_name + "' object cannot be cast as '" + expected + "'");
}

}  // namespace korvel::py
