// Python class SafetyFilter: projects nominal inputs into an actuator box
// and a list of linear barriers.
#include <utility>
#include <vector>

#include "bounds.h"
#include "synthesis/safety_filter.h"

namespace korvel::py {
namespace {

using synthesis::Barrier;
using synthesis::SafetyFilter;

// Each call turns its Python arguments into plain core values, runs the core code and wraps what
// comes back. The constructor stores a SafetyFilter built from the converted bounds; filter later
// borrows that stored object and hands it the nominal input with a barrier list built for that
// call. The barrier list is local, so a caller passes the barriers again with each call.
Ref safety_filter_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
    static constexpr Params p{"SafetyFilter", "__new__", 1, {"bounds"}};
    Args a(p, args, kwargs);
    optim::Bounds box = bounds_to_core(*a.borrow<optim::Bounds>(0, cls::Bounds));
    return new_object(cls::SafetyFilter, SafetyFilter(std::move(box)));
}

Ref safety_filter_filter(PyObject* self, PyObject* args, PyObject* kwargs) {
    static constexpr Params p{"SafetyFilter", "filter", 1, {"nominal", "barriers"}};
    Args a(p, args, kwargs);
    auto filter = borrow<SafetyFilter>(self, cls::SafetyFilter);
    const std::vector<double> nominal = a.f64_list(0);
    std::vector<Barrier> barriers;
    // With barriers omitted the list stays empty, leaving just the bounds.
    if (a.given(1)) {
        // Each pair becomes one barrier, in the given order: ([1, 0], 2) asks for 1*u0 + 0*u1 >=
        // 2.
        for (auto& [coefficients, bound] : a.f64_list_f64_pairs(1)) barriers.push_back({std::move(coefficients), bound});
    }
    return vector_to_numpy(unwrap(filter->filter(nominal, barriers)));
}

const Block safety_filter_block(cls::SafetyFilter, {
    constructor<safety_filter_new>(),
    method<safety_filter_filter>("filter",
        "filter($self, nominal, barriers=...)\n--\n\n"
        "Project `nominal` into the bounds and the barriers `a . u >= b`.\n\n"
        "`barriers` is a sequence of (coefficients, bound) tuples; the result is the input closest\n"
        "to `nominal` that lies in the bounds and meets every barrier."),
});

}  // namespace
}  // namespace korvel::py
