// How a body fails. It throws one of the two failures below (usually through
// the raise_* helpers); the call guard (guard.h) turns the throw into the
// call's Python outcome. A CoreError becomes its Python exception in one
// place only, `core_error_to_py`.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>
#include <string_view>
#include <utility>

#include "error.h"

namespace korvel::py {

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
/// EvaluationError by kind, with the rendered message as only argument. The
/// only place that picks an exception class for a failure of the core: a
/// body fails with the core's CoreError (`unwrap`), never with a message of
/// its own.
void core_error_to_py(const CoreError& error);
[[noreturn]] void raise_core_error(const CoreError& error);
/// EvaluationError with a message that is no CoreError (the test module's
/// check of the class itself).
[[noreturn]] void raise_evaluation_error(std::string_view message);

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

}  // namespace korvel::py
