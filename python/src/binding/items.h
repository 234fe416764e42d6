// Method blocks: the items a file adds to a class, each a body wrapped in the
// entry stub of its calling shape. One static `Block` per file and class:
//   const Block x_block(cls::X, {method<x_size>("size", "size($self)\n--\n\n"), ...});
//
// Item kinds (the body's signature decides the calling shape):
//   constructor<B>()             Ref B(PyTypeObject* cls, PyObject* args, PyObject* kwargs);
//                                returns new_object(cls::X, value)
//   method<B>(name, doc)         Ref B(PyObject* self, PyObject* args, PyObject* kwargs)
//                                or Ref B(PyObject* self) (no arguments)
//   static_method<B>(name, doc)  Ref B(PyObject* args, PyObject* kwargs) or Ref B()
//   getter<B>(name)              Ref B(PyObject* self)
//   field<&P::m>(name[, cls::E]) read-only attribute of payload member m, converted by
//                                its type (to_py in results.h; an enum member names its
//                                enum class)
//   setting<&P::m>(name[, cls::E]) read-write attribute: converted like an argument
//                                named after it, deletion refused, exclusive borrow
//   slot<S, B>()                 unary slots (tp_repr, tp_str, tp_iter, nb_float, nb_int,
//                                nb_negative, nb_positive, nb_absolute, nb_invert):
//                                Ref B(PyObject*); two-operand slots (nb_add, nb_subtract,
//                                nb_multiply, nb_true_divide, nb_floor_divide, nb_remainder,
//                                nb_power, nb_and, nb_or, nb_xor, nb_lshift, nb_rshift,
//                                mp_subscript): Ref B(PyObject* a, PyObject* b), returning
//                                not_implemented() to decline (the modulus of
//                                pow(a, b, m) is ignored); tp_richcompare:
//                                Ref B(PyObject* self, PyObject* other, int op);
//                                mp_length / sq_length / tp_hash: Py_ssize_t B(PyObject*)
//                                (a hash is never -1);
//                                sq_contains: bool B(PyObject* self, PyObject* item)
//   reflected_operator<S, cls::X, Fwd, Rev>()  both operand orders in one slot
//   class_operator<S, cls::X, B>()             both operands of class X, else NotImplemented
// Docstrings of methods open with their text signature: "name($self, x)\n--\n\nText."
#pragma once

#include <cstdint>
#include <initializer_list>
#include <type_traits>
#include <utility>
#include <vector>

#include "binding/args.h"
#include "binding/guard.h"
#include "binding/objects.h"
#include "binding/results.h"

namespace korvel::py {

struct Item {
    enum class Type : std::uint8_t { Method, Getter, Field, Slot };
    Type type;
    const char* name = nullptr;
    const char* doc = nullptr;
    int flags = 0;           ///< method flags (METH_*)
    PyCFunction function = nullptr;
    getter get = nullptr;
    setter set = nullptr;
    int slot = 0;            ///< interpreter slot number (Py_tp_repr, ...)
    void* slot_function = nullptr;
    ClassDef* enum_class = nullptr;  ///< fields of an enum type
};

/// A set of items of one class, registered at load time (define one static
/// Block per file and class). The block must live as long as the process.
struct Block {
    Block(ClassDef& c, std::initializer_list<Item> items);
    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;
    ClassDef& owner;
    std::vector<Item> items;
    Block* next = nullptr;
};

using MethodBody = Ref (*)(PyObject* self, PyObject* args, PyObject* kwargs);
using NoArgsBody = Ref (*)(PyObject* self);
using StaticBody = Ref (*)(PyObject* args, PyObject* kwargs);
using StaticNoArgsBody = Ref (*)();
using CtorBody = Ref (*)(PyTypeObject* cls, PyObject* args, PyObject* kwargs);
using BinaryBody = Ref (*)(PyObject* a, PyObject* b);
using CompareBody = Ref (*)(PyObject* self, PyObject* other, int op);
using LengthBody = Py_ssize_t (*)(PyObject* self);
using ContainsBody = bool (*)(PyObject* self, PyObject* item);

namespace detail {
template <MethodBody B>
PyObject* method_stub(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guard([&] { return B(self, args, kwargs); });
}
template <NoArgsBody B>
PyObject* noargs_stub(PyObject* self, PyObject*) {
    return guard([&] { return B(self); });
}
template <StaticBody B>
PyObject* static_stub(PyObject*, PyObject* args, PyObject* kwargs) {
    return guard([&] { return B(args, kwargs); });
}
template <StaticNoArgsBody B>
PyObject* static_noargs_stub(PyObject*, PyObject*) {
    return guard([&] { return B(); });
}
template <CtorBody B>
PyObject* ctor_stub(PyTypeObject* cls, PyObject* args, PyObject* kwargs) {
    return guard([&] { return B(cls, args, kwargs); });
}
template <NoArgsBody B>
PyObject* unary_stub(PyObject* self) {
    return guard([&] { return B(self); });
}
template <NoArgsBody B>
PyObject* getter_stub(PyObject* self, void*) {
    return guard([&] { return B(self); });
}
template <BinaryBody B>
PyObject* binary_stub(PyObject* a, PyObject* b) {
    return guard([&] { return B(a, b); });
}
template <BinaryBody B>
PyObject* power_stub(PyObject* a, PyObject* b, PyObject*) {
    return guard([&] { return B(a, b); });
}
template <CompareBody B>
PyObject* compare_stub(PyObject* self, PyObject* other, int op) {
    return guard([&] { return B(self, other, op); });
}
template <LengthBody B>
Py_ssize_t length_stub(PyObject* self) {
    return guarded<Py_ssize_t>(-1, [&] { return B(self); });
}
template <ContainsBody B>
int contains_stub(PyObject* self, PyObject* item) {
    return guarded<int>(-1, [&] { return B(self, item) ? 1 : 0; });
}

constexpr bool is_unary_slot(int s) {
    return s == Py_tp_repr || s == Py_tp_str || s == Py_nb_float || s == Py_nb_int ||
           s == Py_nb_negative || s == Py_nb_absolute || s == Py_nb_invert || s == Py_tp_iter ||
           s == Py_nb_positive;
}
constexpr bool is_binary_slot(int s) {
    return s == Py_nb_add || s == Py_nb_subtract || s == Py_nb_multiply ||
           s == Py_nb_true_divide || s == Py_nb_remainder || s == Py_nb_and || s == Py_nb_or ||
           s == Py_nb_rshift || s == Py_nb_xor || s == Py_nb_lshift || s == Py_nb_floor_divide ||
           s == Py_mp_subscript;
}

/// The payload type behind a member pointer.
template <class M>
struct MemberOf;
template <class P, class V>
struct MemberOf<V P::*> {
    using Payload = P;
    using Value = V;
};

template <auto M>
PyObject* field_get(PyObject* self, void* closure) {
    using P = typename MemberOf<decltype(M)>::Payload;
    using V = typename MemberOf<decltype(M)>::Value;
    return guard([&]() -> Ref {
        auto* o = reinterpret_cast<ClassObject*>(self);
        Shared<P> p(self, *const_cast<ClassDef*>(o->def));
        if constexpr (std::is_enum_v<V>) {
            ClassDef* enum_class = static_cast<const Item*>(closure)->enum_class;
            if (!enum_class) internal_fault("an enum field was declared without its enum class");
            return new_enum(*enum_class, static_cast<EnumValue>((*p).*M));
        } else {
            return to_py((*p).*M);
        }
    });
}

template <class V>
V convert_field(PyObject* value, const Item& item) {
    if constexpr (std::is_same_v<V, double>) return extract_float(value);
    else if constexpr (std::is_same_v<V, std::uint64_t>) return extract_u64(value);
    else if constexpr (std::is_same_v<V, std::uint32_t>) return extract_u32(value);
    else if constexpr (std::is_same_v<V, std::int64_t>) return extract_i64(value);
    else if constexpr (std::is_same_v<V, std::string>) return extract_string(value);
    else if constexpr (std::is_enum_v<V>) {
        if (!item.enum_class) internal_fault("an enum field was declared without its enum class");
        return static_cast<V>(enum_value(value, *item.enum_class));
    }
    else static_assert(!sizeof(V), "no setter conversion for this field type");
}

template <auto M>
int field_set(PyObject* self, PyObject* value, void* closure) {
    using P = typename MemberOf<decltype(M)>::Payload;
    using V = typename MemberOf<decltype(M)>::Value;
    return guarded<int>(-1, [&] {
        const Item& item = *static_cast<const Item*>(closure);
        if (!value) raise_error(PyExc_AttributeError, "can't delete attribute");
        V v;
        try {
            v = convert_field<V>(value, item);
        } catch (const PyFailure&) {
            argument_error(item.name);
            throw;
        }
        auto* o = reinterpret_cast<ClassObject*>(self);
        Exclusive<P> p(self, *const_cast<ClassDef*>(o->def));
        (*p).*M = std::move(v);
        return 0;
    });
}
}  // namespace detail

template <CtorBody B>
Item constructor() {
    Item it{Item::Type::Slot};
    it.slot = Py_tp_new;
    it.slot_function = reinterpret_cast<void*>(&detail::ctor_stub<B>);
    return it;
}

namespace detail {
inline Item method_item(const char* name, const char* doc, int flags, PyCFunction function) {
    Item it{Item::Type::Method};
    it.name = name;
    it.doc = doc;
    it.flags = flags;
    it.function = function;
    return it;
}
// A stub taking keywords, as the method table stores it.
template <class Stub>
PyCFunction keywords_function(Stub* stub) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(stub));
}
}  // namespace detail

template <auto B>
Item method(const char* name, const char* doc) {
    if constexpr (std::is_convertible_v<decltype(B), MethodBody>) {
        return detail::method_item(name, doc, METH_VARARGS | METH_KEYWORDS,
                                   detail::keywords_function(&detail::method_stub<B>));
    } else {
        static_assert(std::is_convertible_v<decltype(B), NoArgsBody>,
                      "a method body is Ref(PyObject*, PyObject*, PyObject*) or Ref(PyObject*)");
        return detail::method_item(name, doc, METH_NOARGS, &detail::noargs_stub<B>);
    }
}

template <auto B>
Item static_method(const char* name, const char* doc) {
    if constexpr (std::is_convertible_v<decltype(B), StaticBody>) {
        return detail::method_item(name, doc, METH_VARARGS | METH_KEYWORDS | METH_STATIC,
                                   detail::keywords_function(&detail::static_stub<B>));
    } else {
        static_assert(std::is_convertible_v<decltype(B), StaticNoArgsBody>,
                      "a static method body is Ref(PyObject*, PyObject*) or Ref()");
        return detail::method_item(name, doc, METH_NOARGS | METH_STATIC, &detail::static_noargs_stub<B>);
    }
}

template <NoArgsBody B>
Item getter(const char* name, const char* doc = nullptr) {
    Item it{Item::Type::Getter};
    it.name = name;
    it.doc = doc;
    it.get = &detail::getter_stub<B>;
    return it;
}

namespace detail {
template <ClassDef& C, BinaryBody Forward, BinaryBody Reflected>
Ref reflected_body(PyObject* a, PyObject* b) {
    if (is_instance(a, C)) {
        Ref r = Forward(a, b);
        if (r.get() != Py_NotImplemented) return r;
    }
    if (is_instance(b, C)) return Reflected(b, a);
    return not_implemented();
}
template <ClassDef& C, BinaryBody Body>
Ref same_class_body(PyObject* a, PyObject* b) {
    if (!is_instance(a, C) || !is_instance(b, C)) return not_implemented();
    return Body(a, b);
}
}  // namespace detail

template <int S, auto B>
Item slot();

/// A two-operand operator with a reflected form, one slot for both orders:
/// Forward(self, other) when the left operand is of class C (unless it
/// returns NotImplemented), else Reflected(self, other) when the right one is,
/// else NotImplemented. `2 + e` reaches Reflected(e, 2).
template <int S, ClassDef& C, BinaryBody Forward, BinaryBody Reflected>
Item reflected_operator() {
    return slot<S, detail::reflected_body<C, Forward, Reflected>>();
}
/// A two-operand operator whose operands must both be of class C (else
/// NotImplemented, so `f & 3` ends in the interpreter's TypeError).
template <int S, ClassDef& C, BinaryBody Body>
Item class_operator() {
    return slot<S, detail::same_class_body<C, Body>>();
}

template <int S, auto B>
Item slot() {
    Item it{Item::Type::Slot};
    it.slot = S;
    if constexpr (detail::is_unary_slot(S)) {
        it.slot_function = reinterpret_cast<void*>(&detail::unary_stub<B>);
    } else if constexpr (detail::is_binary_slot(S)) {
        it.slot_function = reinterpret_cast<void*>(&detail::binary_stub<B>);
    } else if constexpr (S == Py_nb_power) {
        it.slot_function = reinterpret_cast<void*>(&detail::power_stub<B>);
    } else if constexpr (S == Py_tp_richcompare) {
        it.slot_function = reinterpret_cast<void*>(&detail::compare_stub<B>);
    } else if constexpr (S == Py_mp_length || S == Py_sq_length || S == Py_tp_hash) {
        it.slot_function = reinterpret_cast<void*>(&detail::length_stub<B>);
    } else if constexpr (S == Py_sq_contains) {
        it.slot_function = reinterpret_cast<void*>(&detail::contains_stub<B>);
    } else {
        static_assert(S == Py_tp_repr && S != Py_tp_repr, "slot not served by the binding layer");
    }
    return it;
}

/// A read-only attribute showing payload member M.
template <auto M>
Item field(const char* name, ClassDef* enum_class = nullptr) {
    Item it{Item::Type::Field};
    it.name = name;
    it.doc = "";  // field attributes carry an empty docstring, not none
    it.get = &detail::field_get<M>;
    it.enum_class = enum_class;
    return it;
}
template <auto M>
Item field(const char* name, ClassDef& enum_class) {
    return field<M>(name, &enum_class);
}
/// A read-write attribute (settings classes) over payload member M.
template <auto M>
Item setting(const char* name, ClassDef* enum_class = nullptr) {
    Item it = field<M>(name, enum_class);
    it.set = &detail::field_set<M>;
    return it;
}
template <auto M>
Item setting(const char* name, ClassDef& enum_class) {
    return setting<M>(name, &enum_class);
}

}  // namespace korvel::py
