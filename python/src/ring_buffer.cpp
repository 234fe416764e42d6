// Python class RingBuffer.
#include <cinttypes>
#include <cstdio>

#include "binding.h"
#include "signal/buffer.h"

namespace korvel::py {
namespace {

using signal::RingBuffer;
using signal::Sample;

// Kept as a named function because ring_between also passes it to list_to_py as the converter for
// each element.
Ref sample_of(const Sample& s) { return sample_to_py(s.time, s.value); }

// Turns an absent sample into None, so the methods built on it report a missing sample without
// raising.
Ref sample_or_none(const std::optional<Sample>& s) { return s ? sample_of(*s) : none_to_py(); }

// reader and writer return guards by value. In the one-line methods below the guard is a temporary
// that lasts until the end of the statement; methods that need the buffer for several steps keep
// it in a local.
Shared<RingBuffer> reader(PyObject* self) { return borrow<RingBuffer>(self, cls::RingBuffer); }
// Used by the methods that change the buffer: push, clear, pop_front, pop_back and
// recompute_statistics. A new method that alters the buffer must use this one and not reader.
Exclusive<RingBuffer> writer(PyObject* self) { return borrow_mut<RingBuffer>(self, cls::RingBuffer); }

Ref ring_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
    static constexpr Params p{"RingBuffer", "__new__", 1, {"capacity"}};
    Args a(p, args, kwargs);
    const std::uint64_t capacity = a.u64(0);
    // A capacity whose slots cannot be had throws std::bad_alloc: MemoryError.
    return new_object(cls::RingBuffer, unwrap(RingBuffer::create(capacity)));
}

// Both numbers are converted before the buffer is touched, so a bad argument leaves its samples as
// they were. A push that fails raises through unwrap; one that evicts nothing returns None.
Ref ring_push(PyObject* self, PyObject* args, PyObject* kwargs) {
    static constexpr Params p{"RingBuffer", "push", 2, {"time", "value"}};
    Args a(p, args, kwargs);
    auto rb = writer(self);
    const double time = a.f64(0);
    const double value = a.f64(1);
    return sample_or_none(unwrap(rb->push(time, value)));
}

Ref ring_capacity(PyObject* self) { return u64_to_py(reader(self)->capacity()); }
Ref ring_is_empty(PyObject* self) { return bool_to_py(reader(self)->empty()); }
Ref ring_is_full(PyObject* self) { return bool_to_py(reader(self)->full()); }

Ref ring_clear(PyObject* self) {
    writer(self)->clear();
    return none_to_py();
}

// The index is unsigned, so there is no counting from the end as in ring_subscript. An index
// without a sample gives None here, where the subscript form raises IndexError.
Ref ring_get(PyObject* self, PyObject* args, PyObject* kwargs) {
    static constexpr Params p{"RingBuffer", "get", 1, {"index"}};
    Args a(p, args, kwargs);
    auto rb = reader(self);
    return sample_or_none(rb->get(a.u64(0)));
}

Ref ring_front(PyObject* self) { return sample_or_none(reader(self)->front()); }
Ref ring_back(PyObject* self) { return sample_or_none(reader(self)->back()); }
Ref ring_pop_front(PyObject* self) { return sample_or_none(writer(self)->pop_front()); }
Ref ring_pop_back(PyObject* self) { return sample_or_none(writer(self)->pop_back()); }
// The statistics are optional values: when the buffer has none to give, Python receives None and
// not NaN or an exception. The same holds for the four methods that follow.
Ref ring_mean(PyObject* self) { return optional_float_to_py(reader(self)->mean()); }
Ref ring_variance(PyObject* self) { return optional_float_to_py(reader(self)->variance()); }
Ref ring_std_dev(PyObject* self) { return optional_float_to_py(reader(self)->std_dev()); }
Ref ring_min(PyObject* self) { return optional_float_to_py(reader(self)->min()); }
Ref ring_max(PyObject* self) { return optional_float_to_py(reader(self)->max()); }

Ref ring_recompute(PyObject* self) {
    writer(self)->recompute_statistics();
    return none_to_py();
}

Ref ring_time_range(PyObject* self) {
    // `r` is a local copy, so it can be read after the borrow has ended with this statement.
    const auto r = reader(self)->time_range();
    if (!r) return none_to_py();
    return tuple_to_py(float_to_py(r->first), float_to_py(r->second));
}

Ref ring_at_time(PyObject* self, PyObject* args, PyObject* kwargs) {
    static constexpr Params p{"RingBuffer", "at_time", 1, {"time"}};
    Args a(p, args, kwargs);
    auto rb = reader(self);
    return optional_float_to_py(rb->at_time(a.f64(0)));
}

Ref ring_closest(PyObject* self, PyObject* args, PyObject* kwargs) {
    static constexpr Params p{"RingBuffer", "closest_to_time", 1, {"time"}};
    Args a(p, args, kwargs);
    auto rb = reader(self);
    return sample_or_none(rb->closest_to_time(a.f64(0)));
}

Ref ring_between(PyObject* self, PyObject* args, PyObject* kwargs) {
    static constexpr Params p{"RingBuffer", "between", 2, {"start", "end"}};
    Args a(p, args, kwargs);
    auto rb = reader(self);
    const double start = a.f64(0);
    const double end = a.f64(1);
    // sample_of is applied to each sample found, so no match gives an empty list and not None.
    return list_to_py(rb->between(start, end), sample_of);
}

// Serves `len()`. As the block sets no Py_nb_bool slot, Python's truth test also uses this length,
// and an empty buffer counts as false.
Py_ssize_t ring_len(PyObject* self) {
    // The capacity was allocated, so the count fits a signed size.
    return static_cast<Py_ssize_t>(reader(self)->size());
}

// The mapping slot receives the key as given, so negative indexes have to be resolved here. The
// result k always lies in 0 to count - 1; on an empty buffer every integer index raises
// IndexError.
Ref ring_subscript(PyObject* self, PyObject* key) {
    auto rb = reader(self);
    std::int64_t index = 0;
    try {
        index = extract_i64(key);
    } catch (const PyFailure&) {
        // The key does not come through Args, so the argument name has to be supplied by hand
        // before the failure is passed on.
        argument_error("index");
        throw;
    }
    // The count is read under the same borrow that later fetches the sample, so the range check
    // and the lookup see the same buffer.
    const std::uint64_t count = rb->size();
    std::uint64_t k = 0;
    if (index >= 0) {
        k = static_cast<std::uint64_t>(index);
        if (k >= count) raise_error(PyExc_IndexError, "ring buffer index out of range");
    } else {
        // -(index + 1) cannot overflow, even for the most negative index.
        const std::uint64_t back = static_cast<std::uint64_t>(-(index + 1)) + 1;
        // `back` counts from the end, and being equal to count is allowed. With 5 samples, index
        // -2 gives back = 2 and k = 3, index -5 gives k = 0, and index -6 raises. Without this
        // test the subtraction would wrap round to a huge unsigned number.
        if (back > count) raise_error(PyExc_IndexError, "ring buffer index out of range");
        k = count - back;
    }
    // The optional is dereferenced without a check; this relies on both range tests above leaving
    // the function through raise_error.
    return sample_of(*rb->get(k));
}

Ref ring_repr(PyObject* self) {
    auto rb = reader(self);
    // The longest text fits: 27 fixed characters, two numbers of at most 20 digits and the
    // terminating zero make 68 bytes. Recount if the format grows, as snprintf would cut the text
    // short.
    char text[80];
    std::snprintf(text, sizeof text, "RingBuffer(len=%" PRIu64 ", capacity=%" PRIu64 ")", rb->size(),
                  rb->capacity());
    return str_to_py(text);
}

// Entries made with `getter` are read as attributes, such as `rb.capacity`, while those made with
// `method` must be called, as in `rb.mean()`.
const Block ring_buffer_block(cls::RingBuffer, {
    constructor<ring_new>(),
    method<ring_push>("push",
                      "push($self, time, value)\n--\n\n"
                      "Append a sample, returning the evicted oldest sample."),
    getter<ring_capacity>("capacity"),
    getter<ring_is_empty>("is_empty"),
    getter<ring_is_full>("is_full"),
    method<ring_clear>("clear", "clear($self)\n--\n\n"),
    method<ring_get>("get", "get($self, index)\n--\n\n"),
    method<ring_front>("front", "front($self)\n--\n\n"),
    method<ring_back>("back", "back($self)\n--\n\n"),
    method<ring_pop_front>("pop_front", "pop_front($self)\n--\n\n"),
    method<ring_pop_back>("pop_back", "pop_back($self)\n--\n\n"),
    method<ring_mean>("mean", "mean($self)\n--\n\n"),
    method<ring_variance>("variance", "variance($self)\n--\n\n"),
    method<ring_std_dev>("std_dev", "std_dev($self)\n--\n\n"),
    method<ring_min>("min", "min($self)\n--\n\n"),
    method<ring_max>("max", "max($self)\n--\n\n"),
    method<ring_recompute>("recompute_statistics", "recompute_statistics($self)\n--\n\n"),
    method<ring_time_range>("time_range", "time_range($self)\n--\n\n"),
    method<ring_at_time>("at_time", "at_time($self, time)\n--\n\n"),
    method<ring_closest>("closest_to_time", "closest_to_time($self, time)\n--\n\n"),
    method<ring_between>("between", "between($self, start, end)\n--\n\n"),
    slot<Py_mp_length, ring_len>(),
    slot<Py_mp_subscript, ring_subscript>(),
    slot<Py_tp_repr, ring_repr>(),
});

}  // namespace
}  // namespace korvel::py
