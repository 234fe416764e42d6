// The one shape of the eight enum classes: a member's payload is its value
// (its position in the class's member list); repr "Class.Member", int() the
// value, == and != against members of the same class and against integers.
// A member hashes as its value does: equal to that integer, it must share its
// hash, so a member and its value are one dictionary key.
#include <climits>

#include "binding.h"

namespace korvel::py {

Ref new_enum(ClassDef& c, EnumValue value) {
    if (c.kind != Kind::Enum || value < 0 || static_cast<std::size_t>(value) >= c.member_count)
        internal_fault(std::to_string(value) + " is not a member of " + c.name);
    return new_object(c, value);
}

EnumValue enum_value(PyObject* obj, ClassDef& c) {
    return *Shared<EnumValue>(obj, c);
}

namespace {

ClassDef& def_of(PyObject* self) {
    return *const_cast<ClassDef*>(reinterpret_cast<ClassObject*>(self)->def);
}

Ref enum_repr(PyObject* self) {
    ClassDef& c = def_of(self);
    EnumValue v = enum_value(self, c);
    return str_to_py(std::string(c.name) + "." + c.members[v]);
}

Ref enum_int(PyObject* self) {
    return i64_to_py(enum_value(self, def_of(self)));
}

Ref enum_compare(PyObject* self, PyObject* other, int op) {
    ClassDef& c = def_of(self);
    if (!is_instance(self, c) || op < Py_LT || op > Py_GE) return not_implemented();
    EnumValue mine = enum_value(self, c);
    EnumValue theirs = 0;
    if (is_instance(other, c)) {
        theirs = enum_value(other, c);
    } else if (PyLong_Check(other) || PyIndex_Check(other)) {
        PyObject* index = PyNumber_Index(other);
        if (!index) {
            PyErr_Clear();
            return not_implemented();
        }
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(index, &overflow);
        Py_DECREF(index);
        if (overflow || (v == -1 && PyErr_Occurred())) {
            PyErr_Clear();
            return not_implemented();
        }
        theirs = v;
    } else {
        return not_implemented();
    }
    if (op == Py_EQ) return bool_to_py(mine == theirs);
    if (op == Py_NE) return bool_to_py(mine != theirs);
    return not_implemented();
}

Py_ssize_t enum_hash(PyObject* self) {
    Ref value = enum_int(self);
    const Py_hash_t hash = PyObject_Hash(value.get());
    if (hash == -1) raise_current();
    return hash;
}

}  // namespace

namespace detail {
std::vector<Item> enum_items() {
    return {slot<Py_tp_repr, enum_repr>(), slot<Py_nb_int, enum_int>(),
            slot<Py_tp_richcompare, enum_compare>(), slot<Py_tp_hash, enum_hash>()};
}
}  // namespace detail

}  // namespace korvel::py
