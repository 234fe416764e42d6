// Python class Bounds: a per-coordinate input box.
#include "bounds.h"

#include <new>  // std::bad_alloc
#include <vector>

namespace korvel::py {

// Builds, reads and applies per-coordinate boxes for Python. The constructor turns two Python
// sequences into vectors and lets validate_bounds accept or reject the pair before an object
// exists; the getters convert what the payload stores. bounds_to_core repeats that check on an
// existing payload, both for clamp and for other classes that take a box. The static method
// unbounded goes straight to Bounds::unbounded instead, with only a size check in front.
optim::Bounds bounds_to_core(const optim::Bounds& payload) {
    return unwrap(optim::validate_bounds(payload.lower(), payload.upper()));
}

namespace {

using optim::Bounds;

Ref bounds_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
    static constexpr Params p{"Bounds", "__new__", 2, {"lower", "upper"}};
    Args a(p, args, kwargs);
    std::vector<double> lower = a.f64_list(0);
    std::vector<double> upper = a.f64_list(1);
    return new_object(cls::Bounds, unwrap(optim::validate_bounds(std::move(lower), std::move(upper))));
}

Shared<Bounds> reader(PyObject* self) { return borrow<Bounds>(self, cls::Bounds); }

Ref bounds_lower(PyObject* self) { return float_list_to_py(reader(self)->lower()); }
Ref bounds_upper(PyObject* self) { return float_list_to_py(reader(self)->upper()); }
Ref bounds_dimension(PyObject* self) { return u64_to_py(reader(self)->dimension()); }

Ref bounds_unbounded(PyObject* args, PyObject* kwargs) {
    static constexpr Params p{"Bounds", "unbounded", 1, {"dimension"}};
    Args a(p, args, kwargs);
    const std::uint64_t dimension = a.u64(0);
    // A dimension whose two vectors cannot be held is a MemoryError.
    if (dimension > std::vector<double>().max_size()) throw std::bad_alloc();
    // The size check has to come before this cast: max_size() fits in size_t, so a dimension that
    // passed it cannot be truncated here.
    return new_object(cls::Bounds, Bounds::unbounded(static_cast<std::size_t>(dimension)));
}

Ref bounds_clamp(PyObject* self, PyObject* args, PyObject* kwargs) {
    static constexpr Params p{"Bounds", "clamp", 1, {"point"}};
    Args a(p, args, kwargs);
    auto payload = reader(self);
    std::vector<double> point = a.f64_list(0);
    const Bounds box = bounds_to_core(*payload);
    // Clamps in place, but point is this call's own vector, so the caller's sequence keeps its
    // values and the result is a new list.
    optim::clamp_into_bounds(box, point);
    return float_list_to_py(point);
}

const Block bounds_block(cls::Bounds, {
    constructor<bounds_new>(),
    getter<bounds_lower>("lower"),
    getter<bounds_upper>("upper"),
    getter<bounds_dimension>("dimension"),
    static_method<bounds_unbounded>("unbounded",
        "unbounded(dimension)\n--\n\nOpen bounds over `dimension` coordinates."),
    method<bounds_clamp>("clamp",
        "clamp($self, point)\n--\n\nProject a point into the box, returning the clamped copy."),
});

}  // namespace
}  // namespace korvel::py
