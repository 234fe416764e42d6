// The 47 classes of the module, their registrations, the building of their
// class objects, object allocation and release, and the borrow rules.
#include <memory>
#include <string>

#include "binding.h"

namespace korvel::py {

// ---------------------------------------------------------------------------
// The class table. Enum members are listed in value order.
// ---------------------------------------------------------------------------
namespace {
constexpr const char* kTimeMode[] = {"Discrete", "Dense"};
constexpr const char* kInterpolation[] = {"Linear", "ZeroOrderHold", "CubicSpline"};
constexpr const char* kIntervalMethod[] = {"Wilson", "ClopperPearson", "Jeffreys", "AgrestiCoull"};
constexpr const char* kNoiseInteraction[] = {"Additive", "Multiplicative"};
constexpr const char* kSprtVerdict[] = {"AcceptH0", "AcceptH1", "Inconclusive"};
constexpr const char* kBayesVerdict[] = {"Holds", "Fails", "Inconclusive"};
constexpr const char* kSoftKind[] = {"LogSumExp", "ArithmeticGeometricMean"};
constexpr const char* kBackend[] = {"Auto", "Gradient", "CmaEs", "Milp"};
}  // namespace

#define KORVEL_ENUM(var, doc, list) \
    constinit ClassDef var{#var, Kind::Enum, nullptr, doc, nullptr, list, std::size(list)}
#define KORVEL_CLASS(var, kind, sig, doc) constinit ClassDef var{#var, Kind::kind, sig, doc}
#define KORVEL_BOUND(var, sig, doc, path) \
    constinit ClassDef var{#var, Kind::ThreadBound, sig, doc, path}

namespace cls {
KORVEL_ENUM(TimeMode, "How time between samples is read.", kTimeMode);
KORVEL_CLASS(Config, Mutable, "Config(time=...)", "Monitor settings.");
KORVEL_CLASS(Robustness, Result, nullptr, "A robustness verdict.");
KORVEL_CLASS(Interval, Result, nullptr, "A time span [start, end] where a property does not hold.");
KORVEL_ENUM(Interpolation, "How a value between two samples is read off a dense-time trace.",
            kInterpolation);
KORVEL_CLASS(Trace, Mutable, "Trace(times, signals=None)", "A multivariate signal.");
KORVEL_CLASS(PreparedTrace, Mutable, nullptr,
             "A trace with its interpolation coefficients precomputed.");
KORVEL_CLASS(RingBuffer, Mutable, "RingBuffer(capacity)",
             "A fixed-capacity window over the most recent samples, with rolling statistics.");
KORVEL_CLASS(Expr, Mutable, nullptr, "A term in a predicate.");
KORVEL_CLASS(Formula, Mutable, nullptr, "A signal temporal logic formula.");
KORVEL_BOUND(Monitor, "Monitor(formula, config=None)", "A monitor over one formula.",
             "_korvel::monitor::Monitor");
KORVEL_BOUND(OnlineMonitor, "OnlineMonitor(formula)",
             "A streaming monitor that folds one timestamped sample at a time.",
             "_korvel::monitor::OnlineMonitor");
KORVEL_BOUND(MultiMonitor, "MultiMonitor()", "Several streaming formulas under one clock.",
             "_korvel::monitor::MultiMonitor");
KORVEL_CLASS(FormulaBank, Mutable, "FormulaBank()",
             "A batch of named formulas evaluated together over one trace.");
KORVEL_CLASS(ConfidenceInterval, Result, nullptr,
             "A binomial proportion confidence interval at a stated level.");
KORVEL_ENUM(IntervalMethod, "The estimator a confidence interval is built with.", kIntervalMethod);
KORVEL_CLASS(NoiseModel, Mutable, nullptr, "A fitted or declared sensor noise distribution.");
KORVEL_ENUM(NoiseInteraction, "How a noise draw combines with a sensor reading when lifting.",
            kNoiseInteraction);
KORVEL_CLASS(LiftingRegistry, Mutable, "LiftingRegistry()",
             "The per-variable noise models used to lift a trace.");
KORVEL_CLASS(SmcConfig, Mutable, "SmcConfig(samples=10000, confidence=0.95, seed=42, method=...)",
             "Settings for statistical model checking by sampling.");
KORVEL_CLASS(SmcResult, Result, nullptr, "The outcome of a statistical check.");
KORVEL_CLASS(RobustnessDistribution, Result, nullptr,
             "Summary statistics of the robustness values across the sampled ensemble.");
KORVEL_CLASS(SprtConfig, Mutable,
             "SprtConfig(p0, p1, alpha=0.05, beta=0.05, max_samples=100000, seed=42)",
             "SPRT settings.");
KORVEL_CLASS(SprtResult, Result, nullptr, "The result of a sequential test.");
KORVEL_ENUM(SprtVerdict, "The verdict of a sequential probability ratio test.", kSprtVerdict);
KORVEL_CLASS(BayesConfig, Mutable,
             "BayesConfig(threshold, bayes_factor=100.0, max_samples=100000, seed=42)",
             "Bayesian sequential test settings.");
KORVEL_CLASS(BayesResult, Result, nullptr, "The result of a Bayesian test.");
KORVEL_ENUM(BayesVerdict, "The verdict of a Bayesian sequential test.", kBayesVerdict);
KORVEL_CLASS(SimExpr, Mutable, nullptr, "A term in a declarative stochastic update.");
KORVEL_CLASS(SimModel, Mutable, "SimModel(variables, dt, horizon, init, advance, noise)",
             "A declarative stochastic model.");
KORVEL_BOUND(StochasticSystem, nullptr, "A stochastic system ready for sampling.",
             "_korvel::stats::StochasticSystem");
KORVEL_CLASS(RareEventConfig, Mutable, "RareEventConfig(particles=4096, margin=0.0, seed=42)",
             "Adaptive multilevel splitting settings for rare-event estimation.");
KORVEL_CLASS(RareEventResult, Result, nullptr, "The outcome of a rare-event estimate.");
KORVEL_ENUM(SoftKind, "The soft minimum and maximum kind used by the smooth interpreter.",
            kSoftKind);
KORVEL_CLASS(SmoothConfig, Mutable, "SmoothConfig(temperature=10.0, kind=...)",
             "Smooth-robustness settings.");
KORVEL_ENUM(Backend, "The optimization backend the synthesizer uses.", kBackend);
KORVEL_CLASS(Bounds, Mutable, "Bounds(lower, upper)", "Per-coordinate input bounds for synthesis.");
KORVEL_CLASS(SystemModel, Mutable, nullptr, "A dynamical system the synthesizer drives.");
KORVEL_CLASS(SynthesisResult, Result, nullptr, "The synthesized input and its robustness.");
KORVEL_CLASS(SafetyFilter, Mutable, "SafetyFilter(bounds)", "A least-restrictive safety shield.");
KORVEL_CLASS(ChanceConstraint, Mutable,
             "ChanceConstraint(spec, probability, confidence=0.0, tightening=0.0)",
             "A probabilistic satisfaction requirement validated against a stochastic system.");
KORVEL_CLASS(ChanceReport, Result, nullptr, "A chance-constraint report.");
KORVEL_CLASS(Witness, Result, nullptr, "A witnessing trajectory.");
KORVEL_CLASS(CmaConfig, Mutable,
             "CmaConfig(population=0, max_generations=300, initial_step=0.3, tol_step=1e-11, "
             "seed=42)",
             "CMA-ES settings used by the falsifier and the black-box backend.");
KORVEL_BOUND(Controller, "Controller(model, spec, input_width, budget_ns, bounds=None, smooth=None)",
             "A receding-horizon controller that emits a control input within a deadline.",
             "_korvel::synthesis::Controller");
KORVEL_CLASS(SpecBuilder, Mutable, "SpecBuilder(name)",
             "A premade specification, customized by variant and parameter.");
KORVEL_CLASS(GpuSplittingEstimate, Result, nullptr,
             "A fixed-effort multilevel-splitting estimate produced on the GPU.");
}  // namespace cls

#undef KORVEL_ENUM
#undef KORVEL_CLASS
#undef KORVEL_BOUND

// ---------------------------------------------------------------------------
// Registration: a lock-free push onto the class's list.
// ---------------------------------------------------------------------------
Block::Block(ClassDef& c, std::initializer_list<Item> list) : owner(c), items(list) {
    Block* head = c.blocks.load(std::memory_order_relaxed);
    do {
        next = head;
    } while (!c.blocks.compare_exchange_weak(head, this, std::memory_order_release,
                                             std::memory_order_relaxed));
}

namespace detail {
std::vector<Item> enum_items();  // binding_enums.cpp
}

// ---------------------------------------------------------------------------
// Objects.
// ---------------------------------------------------------------------------
namespace {

void report_unraisable_runtime_error(PyObject* context, const std::string& text) {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_SetString(PyExc_RuntimeError, text.c_str());
    PyErr_WriteUnraisable(context);
    PyErr_Restore(type, value, tb);
}

void dealloc_class_object(PyObject* self) {
    auto* o = reinterpret_cast<ClassObject*>(self);
    PyTypeObject* tp = Py_TYPE(self);
    bool leak = false;
    if (o->def->kind == Kind::ThreadBound && o->drop && o->thread != std::this_thread::get_id()) {
        // Its payload may only be touched on its own thread: leak it.
        report_unraisable_runtime_error(
            reinterpret_cast<PyObject*>(tp),
            std::string(o->def->type_path) + " is unsendable, but is being dropped on another thread");
        leak = true;
    }
    if (!leak && o->drop) o->drop(o->payload);
    auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free));
    free_fn(self);
    Py_DECREF(tp);
}

std::string type_attribute(PyObject* type, const char* name) {
    std::string out = "?";
    PyObject* v = PyObject_GetAttrString(type, name);
    PyObject* bytes = v && PyUnicode_Check(v) ? PyUnicode_AsUTF8String(v) : nullptr;
    char* data;
    Py_ssize_t size;
    if (bytes && PyBytes_AsStringAndSize(bytes, &data, &size) == 0) out.assign(data, static_cast<std::size_t>(size));
    Py_XDECREF(bytes);
    Py_XDECREF(v);
    PyErr_Clear();
    return out;
}

PyObject* refuse_new(PyTypeObject* type, PyObject*, PyObject*) {
    PyObject* t = reinterpret_cast<PyObject*>(type);
    std::string text = "cannot create '" + type_attribute(t, "__module__") + "." +
                       type_attribute(t, "__name__") + "' instances";
    PyErr_SetString(PyExc_TypeError, text.c_str());
    return nullptr;
}

// What a built class keeps: the interpreter refers to these for ever.
struct TypeParts {
    std::string qualified_name;
    std::string doc;
    std::vector<Item> fixed;
    std::vector<PyMethodDef> methods;
    std::vector<PyGetSetDef> getsets;
    std::vector<PyType_Slot> slots;
};

// Before 3.10 the interpreter drops the text signature from the docstring of
// a class made by PyType_FromSpec before keeping it, so __text_signature__
// would read None; it drops only the first one, so such interpreters get the
// signature line twice.
bool drops_class_signature() {
    static const bool drops = [] {
        PyObject* info = PySys_GetObject("version_info");  // borrowed
        PyObject* major = info ? PySequence_GetItem(info, 0) : nullptr;
        PyObject* minor = info ? PySequence_GetItem(info, 1) : nullptr;
        const long ma = major ? PyLong_AsLong(major) : 3;
        const long mi = minor ? PyLong_AsLong(minor) : 10;
        Py_XDECREF(major);
        Py_XDECREF(minor);
        PyErr_Clear();
        return ma == 3 && mi < 10;
    }();
    return drops;
}

[[noreturn]] void build_failure(const std::string& text) {
    PyErr_SetString(PyExc_RuntimeError, text.c_str());
    throw PyFailure{};
}

PyObject* create_class(ClassDef& c) {
    auto parts = std::make_unique<TypeParts>();
    parts->qualified_name = std::string("builtins.") + c.name;
    parts->doc = c.description;
    if (c.signature) {
        const std::string signature = std::string(c.signature) + "\n--\n\n";
        parts->doc = (drops_class_signature() ? signature + signature : signature) + parts->doc;
    }
    if (c.kind == Kind::Enum) parts->fixed = detail::enum_items();

    // Fixed items first, then the blocks from the head (the last registered first).
    std::vector<const Item*> items;
    for (const Item& it : parts->fixed) items.push_back(&it);
    for (Block* b = c.blocks.load(std::memory_order_acquire); b; b = b->next)
        for (const Item& it : b->items) items.push_back(&it);

    std::vector<std::string_view> names;
    std::vector<int> slot_ids;
    bool has_new = false;
    for (const Item* it : items) {
        if (it->type == Item::Type::Slot) {
            for (int s : slot_ids)
                if (s == it->slot) build_failure(std::string("slot ") + std::to_string(s) + " given twice in class " + c.name);
            slot_ids.push_back(it->slot);
            if (it->slot == Py_tp_new) has_new = true;
            parts->slots.push_back({it->slot, it->slot_function});
            continue;
        }
        for (std::string_view n : names)
            if (n == it->name) build_failure(std::string("item '") + it->name + "' given twice in class " + c.name);
        names.push_back(it->name);
        if (it->type == Item::Type::Method) {
            parts->methods.push_back({it->name, it->function, it->flags, it->doc});
        } else {
            parts->getsets.push_back({it->name, it->get, it->set, it->doc, const_cast<Item*>(it)});
        }
    }
    parts->methods.push_back({nullptr, nullptr, 0, nullptr});
    parts->getsets.push_back({nullptr, nullptr, nullptr, nullptr, nullptr});
    parts->slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(&dealloc_class_object)});
    if (!has_new) parts->slots.push_back({Py_tp_new, reinterpret_cast<void*>(&refuse_new)});
    parts->slots.push_back({Py_tp_doc, const_cast<char*>(parts->doc.c_str())});
    if (parts->methods.size() > 1) parts->slots.push_back({Py_tp_methods, parts->methods.data()});
    if (parts->getsets.size() > 1) parts->slots.push_back({Py_tp_getset, parts->getsets.data()});
    parts->slots.push_back({0, nullptr});

    PyType_Spec spec{parts->qualified_name.c_str(), static_cast<int>(sizeof(ClassObject)), 0,
                     Py_TPFLAGS_DEFAULT, parts->slots.data()};
    PyObject* type = PyType_FromSpec(&spec);
    if (!type) throw PyFailure{};
    parts.release();  // the class refers to its parts for the life of the process
    return type;
}

}  // namespace

PyObject* build_class(ClassDef& c) {
    if (c.type) return c.type;
    try {
        PyObject* type = create_class(c);
        c.type = type;
        for (std::size_t i = 0; i < c.member_count; ++i) {
            Ref member = new_enum(c, static_cast<EnumValue>(i));
            if (PyObject_SetAttrString(type, c.members[i], member.get()) < 0) {
                c.type = nullptr;
                Py_DECREF(type);
                throw PyFailure{};
            }
        }
        return type;
    } catch (...) {
        // RuntimeError naming the class, caused by the underlying error.
        PyObject *t = nullptr, *v = nullptr, *tb = nullptr;
        PyErr_Fetch(&t, &v, &tb);
        PyErr_NormalizeException(&t, &v, &tb);
        if (v && tb) PyException_SetTraceback(v, tb);
        std::string text = std::string("An error occurred while initializing class ") + c.name;
        PyObject* exc = PyObject_CallFunction(PyExc_RuntimeError, "s", text.c_str());
        if (exc && v) PyException_SetCause(exc, v);
        else Py_XDECREF(v);
        Py_XDECREF(t);
        Py_XDECREF(tb);
        if (exc) {
            PyErr_SetObject(PyExc_RuntimeError, exc);
            Py_DECREF(exc);
        }
        return nullptr;
    }
}

PyTypeObject* type_object(ClassDef& c) {
    if (c.type) return reinterpret_cast<PyTypeObject*>(c.type);
    PyObject* t = build_class(c);
    if (!t) {
        PyErr_WriteUnraisable(nullptr);
        internal_fault(std::string("failed to create type object for `") + c.name + "`");
    }
    return reinterpret_cast<PyTypeObject*>(t);
}

namespace detail {

ClassObject* allocate_object(ClassDef& c) {
    PyTypeObject* tp = type_object(c);
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(tp, Py_tp_alloc));
    PyObject* obj = alloc ? alloc(tp, 0) : PyType_GenericAlloc(tp, 0);
    if (!obj) throw PyFailure{};
    auto* o = reinterpret_cast<ClassObject*>(obj);
    o->def = &c;
    o->payload = nullptr;
    o->drop = nullptr;
    o->payload_type = nullptr;
    new (&o->borrow) std::atomic<std::int64_t>(0);
    new (&o->thread) std::thread::id(std::this_thread::get_id());
    return o;
}

ClassObject* acquire(PyObject* obj, ClassDef& c, const std::type_info& t, bool exclusive) {
    if (!is_instance(obj, c)) type_mismatch_error(obj, c.name);
    auto* o = reinterpret_cast<ClassObject*>(obj);
    if (c.kind == Kind::ThreadBound && o->thread != std::this_thread::get_id())
        internal_fault(std::string(c.type_path) + " is unsendable, but sent to another thread");
    if (!o->payload_type || *o->payload_type != t)
        internal_fault(std::string("the payload of a ") + c.name + " object is not of the type asked for");
    if (c.kind == Kind::Result) return o;
    if (exclusive) {
        std::int64_t expected = 0;
        if (!o->borrow.compare_exchange_strong(expected, -1, std::memory_order_acquire))
            raise_error(PyExc_RuntimeError, "Already borrowed");
    } else {
        std::int64_t n = o->borrow.load(std::memory_order_relaxed);
        do {
            if (n == -1) raise_error(PyExc_RuntimeError, "Already mutably borrowed");
        } while (!o->borrow.compare_exchange_weak(n, n + 1, std::memory_order_acquire,
                                                  std::memory_order_relaxed));
    }
    return o;
}

void release(ClassObject* o, bool exclusive) noexcept {
    if (o->def->kind == Kind::Result) return;
    if (exclusive) o->borrow.store(0, std::memory_order_release);
    else o->borrow.fetch_sub(1, std::memory_order_release);
}

}  // namespace detail

}  // namespace korvel::py
