// Objects of the module's classes: their layout, the borrows of their
// payload (shared or exclusive, released on destruction), their creation, and
// the members of enum classes.
//
// Objects of thread-bound classes record their creating thread: a borrow on
// another thread is an internal fault, and a drop on another thread is
// reported as unraisable and leaks the payload.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <thread>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include "binding/classes.h"

namespace korvel::py {

/// The layout of every object of the module's classes.
constexpr std::size_t kInlinePayload = 32;
struct ClassObject {
    PyObject ob_base;
    const ClassDef* def;
    void* payload;                       ///< the value (in `storage` or on the heap)
    void (*drop)(void*) noexcept;        ///< destroys the payload; nullptr: none yet
    const std::type_info* payload_type;
    std::atomic<std::int64_t> borrow;    ///< 0 free, n > 0 shared, -1 exclusive
    std::thread::id thread;              ///< creating thread
    alignas(8) unsigned char storage[kInlinePayload];
};

inline bool is_instance(PyObject* obj, const ClassDef& c) {
    return c.type != nullptr && Py_TYPE(obj) == reinterpret_cast<PyTypeObject*>(c.type);
}

namespace detail {
ClassObject* acquire(PyObject* obj, ClassDef& c, const std::type_info& t, bool exclusive);
void release(ClassObject* o, bool exclusive) noexcept;
ClassObject* allocate_object(ClassDef& c);

template <class T>
constexpr bool fits_inline = sizeof(T) <= kInlinePayload && alignof(T) <= 8 &&
                             std::is_nothrow_move_constructible_v<T>;
template <class T>
void destroy_inline(void* p) noexcept {
    static_cast<T*>(p)->~T();
}
template <class T>
void destroy_heap(void* p) noexcept {
    delete static_cast<T*>(p);
}
}  // namespace detail

/// A borrow of an object's payload, held until destruction: shared (read
/// through const) or exclusive (read and written).
template <class T, bool Exclusive>
class Borrow {
    using Payload = std::conditional_t<Exclusive, T, const T>;

public:
    Borrow() = default;
    Borrow(PyObject* obj, ClassDef& c) : o_(detail::acquire(obj, c, typeid(T), Exclusive)) {}
    Borrow(Borrow&& s) noexcept : o_(std::exchange(s.o_, nullptr)) {}
    Borrow& operator=(Borrow&& s) noexcept {
        std::swap(o_, s.o_);
        return *this;
    }
    ~Borrow() {
        if (o_) detail::release(o_, Exclusive);
    }
    Payload& operator*() const { return *static_cast<Payload*>(o_->payload); }
    Payload* operator->() const { return static_cast<Payload*>(o_->payload); }
    Payload* get() const { return o_ ? static_cast<Payload*>(o_->payload) : nullptr; }
    PyObject* object() const { return reinterpret_cast<PyObject*>(o_); }
    explicit operator bool() const { return o_ != nullptr; }

private:
    ClassObject* o_ = nullptr;
};

template <class T>
using Shared = Borrow<T, false>;
template <class T>
using Exclusive = Borrow<T, true>;

/// Tests the class ("'int' object cannot be cast as 'Trace'"), checks the
/// thread of thread-bound classes and takes the borrow ("Already mutably
/// borrowed" / "Already borrowed").
template <class T>
Shared<T> borrow(PyObject* obj, ClassDef& c) {
    return Shared<T>(obj, c);
}
template <class T>
Exclusive<T> borrow_mut(PyObject* obj, ClassDef& c) {
    return Exclusive<T>(obj, c);
}
/// A copy of the payload, taken under a shared borrow released at once.
template <class T>
T clone(PyObject* obj, ClassDef& c) {
    return T(*Shared<T>(obj, c));
}

/// A new object of class `c` holding `value`.
template <class T>
Ref new_object(ClassDef& c, T value) {
    ClassObject* o = detail::allocate_object(c);
    Ref ref(reinterpret_cast<PyObject*>(o));
    if constexpr (detail::fits_inline<T>) {
        o->payload = new (o->storage) T(std::move(value));
        o->drop = &detail::destroy_inline<T>;
    } else {
        o->payload = new T(std::move(value));
        o->drop = &detail::destroy_heap<T>;
    }
    o->payload_type = &typeid(T);
    return ref;
}

// Enum classes: the payload of a member is its value.
using EnumValue = std::int64_t;
/// A new member object of enum class `c` with this value.
Ref new_enum(ClassDef& c, EnumValue value);
template <class E>
Ref enum_to_py(ClassDef& c, E value) {
    return new_enum(c, static_cast<EnumValue>(value));
}
/// The value of a member of `c` (an int is refused: type_mismatch_error).
EnumValue enum_value(PyObject* obj, ClassDef& c);

}  // namespace korvel::py
