// Submodule functions (stats, synthesis, gpu): their records live in
// module.cpp with names and signatures; a file supplies a body by name, and a
// function without a body raises NotImplementedError:
//   Ref wilson_interval(PyObject* args, PyObject* kwargs) {
//       static constexpr Params p{nullptr, "wilson_interval", 3, {"successes", "trials", "level"}};
//       Args a(p, args, kwargs);
//       ...
//   }
//   const ProvideFunction provide_wilson("stats.wilson_interval", wilson_interval);
// A function recorded as taking no arguments (gpu.is_available) has its body
// called with two nullptrs. A name without a record fails the import.
#pragma once

#include "binding/items.h"

namespace korvel::py {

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
