// The classes of the module (defined from the class table), their
// registrations, the building of their class objects, object allocation and
// release, and the borrow rules.
#include <iterator>
#include <memory>
#include <string>

#include "binding.h"

namespace korvel::py {

// ---------------------------------------------------------------------------
// The class definitions, one per row of the class table. Defined by qualified
// name, so a definition without its declaration cannot compile.
// ---------------------------------------------------------------------------
#define KORVEL_UNPAREN(...) __VA_ARGS__
// Constant initialisation means each ClassDef is ready before any dynamic initialiser runs, so a
// Block constructed at static-initialisation time in any translation unit can push onto its list.
// The class name is the stringised variable name.
#define KORVEL_DEFINE_CLASS(var, kind, sig, doc) \
    constinit ClassDef cls::var{#var, Kind::kind, sig, doc};
#define KORVEL_DEFINE_BOUND(var, sig, doc, path) \
    constinit ClassDef cls::var{#var, Kind::ThreadBound, sig, doc, path};
// The member list arrives in parentheses so that its commas survive as one macro argument;
// KORVEL_UNPAREN strips them. A list ("A", "B") becomes a two-element array with member_count 2,
// and the position of a name is its enum value.
#define KORVEL_DEFINE_ENUM(var, doc, members)                                       \
    namespace {                                                                     \
    constexpr const char* k##var##Members[] = {KORVEL_UNPAREN members};             \
    }                                                                               \
    constinit ClassDef cls::var{#var, Kind::Enum, nullptr, doc, nullptr, k##var##Members, \
                                std::size(k##var##Members)};
#define KORVEL_NO_CLASS(name)
KORVEL_MODULE_CONTENTS(KORVEL_DEFINE_CLASS, KORVEL_DEFINE_BOUND, KORVEL_DEFINE_ENUM,
                       KORVEL_NO_CLASS)
#undef KORVEL_UNPAREN
#undef KORVEL_DEFINE_CLASS
#undef KORVEL_DEFINE_BOUND
#undef KORVEL_DEFINE_ENUM
#undef KORVEL_NO_CLASS

// ---------------------------------------------------------------------------
// Registration: a lock-free push onto the class's list.
// ---------------------------------------------------------------------------
Block::Block(ClassDef& c, std::initializer_list<Item> list) : owner(c), items(list) {
    // The block links itself by address, so it must neither move nor die while the class can still
    // be built or used.
    Block* head = c.blocks.load(std::memory_order_relaxed);
    do {
        // A failed exchange stores the current head in `head`, so `next` is set again on each
        // round. The release order publishes `next` and `items` to the acquire load in
        // create_class.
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

// Saves and restores the pending exception, because an object can be released while another error
// is propagating and that error must survive the report.
void report_unraisable_runtime_error(PyObject* context, const std::string& text) {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_SetString(PyExc_RuntimeError, text.c_str());
    PyErr_WriteUnraisable(context);
    PyErr_Restore(type, value, tb);
}

// Runs the payload's drop function, then frees the object, then gives up the reference that an
// instance of a heap type holds on its class. The class must go last, since the free function is
// looked up on it.
void dealloc_class_object(PyObject* self) {
    auto* o = reinterpret_cast<ClassObject*>(self);
    PyTypeObject* tp = Py_TYPE(self);
    bool leak = false;
    // A null `drop` means no payload was installed, as after allocate_object alone, so there is
    // nothing to protect and no report is made.
    if (o->def->kind == Kind::ThreadBound && o->drop && o->thread != std::this_thread::get_id()) {
        // Its payload may only be touched on its own thread: leak it.
        report_unraisable_runtime_error(
            reinterpret_cast<PyObject*>(tp),
            std::string(o->def->type_path) + " is unsendable, but is being dropped on another thread");
        // Only the payload leaks; the object's own memory and its class reference are still
        // released below.
        leak = true;
    }
    if (!leak && o->drop) o->drop(o->payload);
    auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free));
    free_fn(self);
    Py_DECREF(tp);
}

// Serves error texts, so it has no failure path of its own: a missing or non-string attribute
// gives "?". It clears the error indicator on the way out, so call it before setting an exception.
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

// Installed when no item supplies Py_tp_new. Otherwise the class would inherit object's
// constructor, and a call from Python would yield an object whose `def` is null, which
// dealloc_class_object dereferences.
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
    // Owns the enum items by value, since the item pointers collected in create_class point into
    // this vector.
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
    // Computed once and cached. A missing version part counts as 3 or 10, which selects the single
    // signature: 3.9 gives true, 3.12 gives false.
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

// Gathers the items, checks them for duplicates, sorts them into method, getset and slot tables
// and hands these to the interpreter. Any throw before the class exists frees the tables through
// `parts`.
PyObject* create_class(ClassDef& c) {
    auto parts = std::make_unique<TypeParts>();
    parts->qualified_name = std::string("builtins.") + c.name;
    parts->doc = c.description;
    if (c.signature) {
        // The "--" line followed by a blank line is the marker by which the interpreter separates
        // __text_signature__ from __doc__.
        const std::string signature = std::string(c.signature) + "\n--\n\n";
        parts->doc = (drops_class_signature() ? signature + signature : signature) + parts->doc;
    }
    if (c.kind == Kind::Enum) parts->fixed = detail::enum_items();

    // Fixed items first, then the blocks from the head (the last registered first).
    std::vector<const Item*> items;
    for (const Item& it : parts->fixed) items.push_back(&it);
    // If A was registered before B, B's items come first. A block pushed after this load is not
    // part of the class.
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
        // Methods and getsets share one name list because both end up as attributes in the same
        // class dictionary.
        for (std::string_view n : names)
            if (n == it->name) build_failure(std::string("item '") + it->name + "' given twice in class " + c.name);
        names.push_back(it->name);
        if (it->type == Item::Type::Method) {
            parts->methods.push_back({it->name, it->function, it->flags, it->doc});
        } else {
            // The item itself is the closure handed to the getter and setter, so it must live as
            // long as the class.
            parts->getsets.push_back({it->name, it->get, it->set, it->doc, const_cast<Item*>(it)});
        }
    }
    // Both tables need a zeroed end entry, which is why a size above 1 below means that there is
    // at least one real entry.
    parts->methods.push_back({nullptr, nullptr, 0, nullptr});
    parts->getsets.push_back({nullptr, nullptr, nullptr, nullptr, nullptr});
    parts->slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(&dealloc_class_object)});
    if (!has_new) parts->slots.push_back({Py_tp_new, reinterpret_cast<void*>(&refuse_new)});
    parts->slots.push_back({Py_tp_doc, const_cast<char*>(parts->doc.c_str())});
    // The table addresses are taken only after the last push, since a later push could reallocate
    // the vector and leave the slot dangling.
    if (parts->methods.size() > 1) parts->slots.push_back({Py_tp_methods, parts->methods.data()});
    if (parts->getsets.size() > 1) parts->slots.push_back({Py_tp_getset, parts->getsets.data()});
    parts->slots.push_back({0, nullptr});

    // Without Py_TPFLAGS_BASETYPE Python code cannot subclass these classes, so instances have
    // exactly the ClassObject layout.
    PyType_Spec spec{parts->qualified_name.c_str(), static_cast<int>(sizeof(ClassObject)), 0,
                     Py_TPFLAGS_DEFAULT, parts->slots.data()};
    PyObject* type = PyType_FromSpec(&spec);
    if (!type) throw PyFailure{};
    parts.release();  // the class refers to its parts for the life of the process
    return type;
}

}  // namespace

// Returns the cached class or builds it. No C++ exception leaves it: failure is a null result with
// a Python error pending.
PyObject* build_class(ClassDef& c) {
    if (c.type) return c.type;
    try {
        PyObject* type = create_class(c);
        // Set before the enum members are made, because allocate_object fetches the class through
        // type_object, which would start a second build if this were still null.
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
        // The traceback is attached to the underlying error here, as it would otherwise be lost
        // when that error becomes a mere cause.
        if (v && tb) PyException_SetTraceback(v, tb);
        std::string text = std::string("An error occurred while initializing class ") + c.name;
        PyObject* exc = PyObject_CallFunction(PyExc_RuntimeError, "s", text.c_str());
        // PyException_SetCause steals `v`, so it is released by hand only on the other branch.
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
        // The fault carries only text, so the Python error is printed first, which also clears it.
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
    // The null payload fields mark the object as empty: should construction of the payload fail,
    // deallocation finds no `drop` to run.
    o->payload = nullptr;
    o->drop = nullptr;
    o->payload_type = nullptr;
    // The interpreter's allocator returns raw memory, so these two C++ objects are started in
    // place. The creating thread becomes the owner that ThreadBound checks compare with.
    new (&o->borrow) std::atomic<std::int64_t>(0);
    new (&o->thread) std::thread::id(std::this_thread::get_id());
    return o;
}

// Checks class, then thread, then payload type, and only then takes the borrow, so a refused call
// leaves the count untouched. The count is 0 when free, n for n shared borrows and -1 for an
// exclusive one.
ClassObject* acquire(PyObject* obj, ClassDef& c, const std::type_info& t, bool exclusive) {
    if (!is_instance(obj, c)) type_mismatch_error(obj, c.name);
    auto* o = reinterpret_cast<ClassObject*>(obj);
    if (c.kind == Kind::ThreadBound && o->thread != std::this_thread::get_id())
        internal_fault(std::string(c.type_path) + " is unsendable, but sent to another thread");
    if (!o->payload_type || *o->payload_type != t)
        internal_fault(std::string("the payload of a ") + c.name + " object is not of the type asked for");
    // Result objects are not counted, even for an exclusive request; release() skips them
    // likewise, so the two must agree.
    if (c.kind == Kind::Result) return o;
    if (exclusive) {
        std::int64_t expected = 0;
        // Succeeds only from 0: with two readers the count is 2, the exchange fails and the caller
        // gets the error instead of waiting.
        if (!o->borrow.compare_exchange_strong(expected, -1, std::memory_order_acquire))
            raise_error(PyExc_RuntimeError, "Already borrowed");
    } else {
        std::int64_t n = o->borrow.load(std::memory_order_relaxed);
        do {
            // Tested again after every failed exchange, since `n` is then reloaded and an
            // exclusive borrow may have come in between.
            if (n == -1) raise_error(PyExc_RuntimeError, "Already mutably borrowed");
        } while (!o->borrow.compare_exchange_weak(n, n + 1, std::memory_order_acquire,
                                                  std::memory_order_relaxed));
    }
    return o;
}

// Needs the same `exclusive` flag as the matching acquire. A shared release takes 3 to 2, whereas
// storing 0 there would wipe out the other readers' borrows.
void release(ClassObject* o, bool exclusive) noexcept {
    if (o->def->kind == Kind::Result) return;
    if (exclusive) o->borrow.store(0, std::memory_order_release);
    else o->borrow.fetch_sub(1, std::memory_order_release);
}

}  // namespace detail

}  // namespace korvel::py
