// The call guard: runs a body and turns its throw into the Python outcome
// (PyFailure: the pending exception; Fault and any other exception:
// InternalFault; std::bad_alloc: MemoryError).
#pragma once

#include <new>
#include <exception>

#include "binding/ref.h"
#include "worker_pool.h"  // prepare_thread_state

namespace korvel::py {

namespace detail {
void set_internal_fault(const char* text) noexcept;
}

template <class Marker, class F>
Marker guarded(Marker error_marker, F&& body) noexcept {
    // The thread's own storage exists before the body can exhaust memory,
    // so that a std::bad_alloc thrown there becomes MemoryError.
    prepare_thread_state();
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

}  // namespace korvel::py
