// The module _korvel: created once per process, filled in a fixed order with
// the version, the exception classes, then the classes and the submodules
// stats, synthesis and gpu in the order of the class table.
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "binding.h"
#include "gpu/backend.h"

namespace korvel::py {

// Lets the GPU paths find the private test module's CPU adapter switch (gpu.cpp).
void install_gpu_test_switch();

namespace {

// ---------------------------------------------------------------------------
// Submodule functions. The bodies are provided by the files that own them
// (ProvideFunction); a function without a body raises NotImplementedError.
// ---------------------------------------------------------------------------
struct FunctionRecord {
    const char* module;
    const char* name;
    const char* doc;  // text signature line, "--", empty line, description
    bool no_arguments;
};

constexpr FunctionRecord kFunctions[] = {
    {"stats", "wilson_interval",
     "wilson_interval(successes, trials, level)\n--\n\n"
     "The Wilson score interval for `successes` out of `trials` at `level`.", false},
    {"stats", "clopper_pearson",
     "clopper_pearson(successes, trials, level)\n--\n\nThe Clopper-Pearson exact interval.", false},
    {"stats", "jeffreys_interval", "jeffreys_interval(successes, trials, level)\n--\n\n", false},
    {"stats", "agresti_coull", "agresti_coull(successes, trials, level)\n--\n\n", false},
    {"stats", "interval",
     "interval(successes, trials, level, method=...)\n--\n\n"
     "A confidence interval by the chosen estimator.", false},
    {"stats", "z_score", "z_score(level)\n--\n\nThe standard normal quantile at `level`.", false},
    {"stats", "chernoff_hoeffding_samples",
     "chernoff_hoeffding_samples(epsilon, delta)\n--\n\n"
     "The Chernoff-Hoeffding sample count for error `epsilon` at confidence `1 - delta`.", false},
    {"stats", "wilson_samples",
     "wilson_samples(epsilon, level)\n--\n\n"
     "The Wilson sample count for a half-width `epsilon` at the given level.", false},
    {"synthesis", "soft_min",
     "soft_min(values, temperature)\n--\n\n"
     "The smooth (differentiable) minimum of `values` at `temperature`.", false},
    {"synthesis", "soft_max",
     "soft_max(values, temperature)\n--\n\n"
     "The smooth (differentiable) maximum of `values` at `temperature`.", false},
    {"synthesis", "solve_qp",
     "solve_qp(p, q, g, h, max_iters=200)\n--\n\n"
     "Solve the small quadratic program `min 1/2 uPu + qu` subject to `Gu <= h`.", false},
    {"synthesis", "solve_spd",
     "solve_spd(matrix, rhs)\n--\n\nSolve `A x = b` for a symmetric positive-definite `A`.", false},
    {"synthesis", "symmetric_eigen",
     "symmetric_eigen(matrix)\n--\n\n"
     "The eigenvalues, then the eigenvectors as rows, of a symmetric matrix.", false},
    {"synthesis", "synthesize",
     "synthesize(model, spec, bounds=None, smooth=None, backend=..., max_iters=0, population=0)"
     "\n--\n\nSynthesize an input sequence that satisfies `spec` on `model`.", false},
    {"gpu", "is_available",
     "is_available()\n--\n\n"
     "Whether a compatible GPU device is available for the accelerated paths.", true},
};
constexpr std::size_t kFunctionCount = std::size(kFunctions);

StaticBody g_bodies[kFunctionCount] = {};
constinit std::atomic<ProvideFunction*> g_provided{nullptr};

template <std::size_t I>
PyObject* function_stub(PyObject*, PyObject* args, PyObject* kwargs) {
    return guard([&]() -> Ref {
        if (!g_bodies[I])
            raise_error(PyExc_NotImplementedError,
                        std::string(kFunctions[I].module) + "." + kFunctions[I].name +
                            " is not available in this build");
        return g_bodies[I](args, kwargs);
    });
}
template <std::size_t I>
PyObject* function_noargs_stub(PyObject* self, PyObject*) {
    return function_stub<I>(self, nullptr, nullptr);
}

template <std::size_t... I>
auto make_function_defs(std::index_sequence<I...>) {
    return std::array<PyMethodDef, kFunctionCount>{PyMethodDef{
        kFunctions[I].name,
        kFunctions[I].no_arguments
            ? &function_noargs_stub<I>
            : detail::keywords_function(&function_stub<I>),
        kFunctions[I].no_arguments ? METH_NOARGS : (METH_VARARGS | METH_KEYWORDS),
        kFunctions[I].doc}...};
}
// The interpreter keeps pointers to these for the life of the functions.
std::array<PyMethodDef, kFunctionCount> g_function_defs =
    make_function_defs(std::make_index_sequence<kFunctionCount>{});

// Binds every provided body to its record; a name without a record is a
// programming error that fails the import.
bool resolve_function_bodies() {
    for (ProvideFunction* p = g_provided.load(std::memory_order_acquire); p; p = p->next) {
        bool found = false;
        for (std::size_t i = 0; i < kFunctionCount; ++i) {
            std::string qualified = std::string(kFunctions[i].module) + "." + kFunctions[i].name;
            if (qualified == p->qualified_name) {
                g_bodies[i] = p->body;
                found = true;
            }
        }
        if (!found) {
            PyErr_Format(PyExc_RuntimeError, "no submodule function named %s", p->qualified_name);
            return false;
        }
    }
    return true;
}

// ---------------------------------------------------------------------------
// Assembly.
// ---------------------------------------------------------------------------

// What follows the exceptions, in order: the rows of the class table.
struct ModuleEntry {
    ClassDef* cls;          ///< a class, or nullptr for a submodule
    const char* submodule;  ///< a submodule's name
};
#define KORVEL_CLASS_ENTRY(name, ...) ModuleEntry{&cls::name, nullptr},
#define KORVEL_SUBMODULE_ENTRY(name) ModuleEntry{nullptr, #name},
const ModuleEntry kContents[] = {KORVEL_MODULE_CONTENTS(KORVEL_CLASS_ENTRY, KORVEL_CLASS_ENTRY,
                                                        KORVEL_CLASS_ENTRY, KORVEL_SUBMODULE_ENTRY)};
#undef KORVEL_CLASS_ENTRY
#undef KORVEL_SUBMODULE_ENTRY

// Every function record names a submodule of the table (else the function
// would silently never be added).
constexpr bool is_submodule(std::string_view name) {
#define KORVEL_NOT_SUBMODULE(name, ...)
#define KORVEL_SUBMODULE_NAMED(sub) if (name == #sub) return true;
    KORVEL_MODULE_CONTENTS(KORVEL_NOT_SUBMODULE, KORVEL_NOT_SUBMODULE, KORVEL_NOT_SUBMODULE,
                           KORVEL_SUBMODULE_NAMED)
#undef KORVEL_NOT_SUBMODULE
#undef KORVEL_SUBMODULE_NAMED
    return false;
}
constexpr bool every_function_has_its_submodule() {
    for (const FunctionRecord& f : kFunctions)
        if (!is_submodule(f.module)) return false;
    return true;
}
static_assert(every_function_has_its_submodule(), "a function record names no submodule of the class table");


// Appends `name` to the module's __all__ (created by the first addition), then
// sets the attribute. Steals `value`.
bool module_add(PyObject* module, const char* name, PyObject* value) {
    Ref v(value);
    if (!v) return false;
    PyObject* all = PyObject_GetAttrString(module, "__all__");
    if (!all) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
        PyErr_Clear();
        all = PyList_New(0);
        if (!all || PyObject_SetAttrString(module, "__all__", all) < 0) {
            Py_XDECREF(all);
            return false;
        }
    }
    Ref all_ref(all);
    Ref text(PyUnicode_FromString(name));
    if (!text || PyList_Append(all, text.get()) < 0) return false;
    return PyObject_SetAttrString(module, name, v.get()) == 0;
}

bool register_class(PyObject* module, ClassDef& c) {
    PyObject* type = build_class(c);
    if (!type) return false;
    Py_INCREF(type);
    return module_add(module, c.name, type);
}

bool add_submodule(PyObject* module, const char* name) {
    Ref sub(PyModule_New(name));
    if (!sub) return false;
    Ref modname(PyUnicode_FromString(name));
    if (!modname) return false;
    for (std::size_t i = 0; i < kFunctionCount; ++i) {
        if (std::strcmp(kFunctions[i].module, name) != 0) continue;
        PyObject* f = PyCFunction_NewEx(&g_function_defs[i], sub.get(), modname.get());
        if (!module_add(sub.get(), kFunctions[i].name, f)) return false;
    }
    return module_add(module, name, sub.release());
}

bool populate_module(PyObject* m) {
    if (!resolve_function_bodies()) return false;
    // The GPU paths reach the sampling estimate through its seam; installed
    // before anything can read the availability flag, like the lookup of
    // the test-only CPU adapter switch.
    gpu::install_backend();
    install_gpu_test_switch();
    if (!module_add(m, "__version__", PyUnicode_FromString(KORVEL_VERSION))) return false;
    const std::pair<const char*, PyObject* (*)()> exceptions[] = {
        {"KorvelError", korvel_error_class},
        {"ParseError", parse_error_class},
        {"SemanticError", semantic_error_class},
        {"EvaluationError", evaluation_error_class},
    };
    for (const auto& [name, get] : exceptions) {
        PyObject* cls = get();
        if (!cls) return false;
        Py_INCREF(cls);
        if (!module_add(m, name, cls)) return false;
    }
    for (const ModuleEntry& entry : kContents) {
        if (entry.submodule ? !add_submodule(m, entry.submodule) : !register_class(m, *entry.cls))
            return false;
    }
    return true;
}

PyModuleDef g_module_def = {PyModuleDef_HEAD_INIT, "_korvel", "", 0, nullptr,
                            nullptr, nullptr, nullptr, nullptr};
PyObject* g_module = nullptr;  // set once a first initialisation succeeded

}  // namespace

ProvideFunction::ProvideFunction(const char* name, StaticBody b) : qualified_name(name), body(b) {
    ProvideFunction* head = g_provided.load(std::memory_order_relaxed);
    do {
        next = head;
    } while (!g_provided.compare_exchange_weak(head, this, std::memory_order_release,
                                               std::memory_order_relaxed));
}

}  // namespace korvel::py

PyMODINIT_FUNC PyInit__korvel(void) {
    using namespace korvel::py;
    if (g_module) {
        PyErr_SetString(PyExc_ImportError,
                        "_korvel is built for the stable ABI of CPython 3.8, whose modules may "
                        "only be initialized once per interpreter process");
        return nullptr;
    }
    PyObject* m = PyModule_Create(&g_module_def);
    if (!m) return nullptr;
    bool ok = false;
    try {
        ok = populate_module(m);
    } catch (...) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "module assembly failed");
    }
    if (!ok) {
        Py_DECREF(m);
        return nullptr;
    }
    g_module = m;
    Py_INCREF(m);
    return m;
}
