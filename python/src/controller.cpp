// Python class Controller: a receding-horizon control law over a system
// model, bound to the thread that made it.
#include <optional>
#include <utility>
#include <vector>

#include "bounds.h"
#include "formula/formula.h"
#include "synthesis/controller.h"
#include "system_model.h"

namespace korvel::py {
namespace {

using synthesis::Controller;

// Exposes a receding-horizon controller to Python. The constructor collects its own copies of the
// model payload, the formula and the optional box and smoothing settings, then moves them into
// Controller::create, which may refuse them. control works on the stored controller and changes
// it, because each call leaves a starting plan for the next, so the sequence of calls matters.
Ref controller_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
    static constexpr Params p{"Controller", "__new__", 4,
                              {"model", "spec", "input_width", "budget_ns", "bounds", "smooth"}};
    Args a(p, args, kwargs);
    // The dereference copies the payload, so the later move into create takes from the copy and
    // not from the caller's SystemModel object.
    SystemModelPayload model = *a.borrow<SystemModelPayload>(0, cls::SystemModel);
    formula::Formula spec = a.clone<formula::Formula>(1, cls::Formula);
    const std::uint64_t input_width = a.u64(2);
    const std::uint64_t budget_ns = a.u64(3);
    std::optional<optim::Bounds> box;
    // A given box is checked again on its way in; without one the optional stays empty, which
    // keeps "no box" distinct from a box.
    if (auto given = a.borrow_opt<optim::Bounds>(4, cls::Bounds)) box = bounds_to_core(*given);
    std::optional<synthesis::SmoothConfig> smooth;
    if (auto given = a.borrow_opt<synthesis::SmoothConfig>(5, cls::SmoothConfig)) smooth = *given;
    return new_object(cls::Controller, unwrap(Controller::create(std::move(model), std::move(spec), input_width,
                                                                 budget_ns, std::move(box), smooth)));
}

Ref controller_control(PyObject* self, PyObject* args, PyObject* kwargs) {
    static constexpr Params p{"Controller", "control", 1, {"state"}};
    Args a(p, args, kwargs);
    // The mutable borrow lasts until the method returns, covering both the conversion of state and
    // the planning. With an input_width of 2, a plan of six values returns the first two and the
    // other four seed the next call.
    auto controller = borrow_mut<Controller>(self, cls::Controller);
    const std::vector<double> state = a.f64_list(0);
    return vector_to_numpy(unwrap(controller->control(state)));
}

const Block controller_block(cls::Controller, {
    constructor<controller_new>(),
    method<controller_control>("control",
        "control($self, state)\n--\n\n"
        "Emit the next control input for the measured `state`, within the deadline.\n\n"
        "Plans the model's whole horizon, returns the first `input_width` inputs and keeps the\n"
        "rest of the plan, shifted by one step, as the next call's starting point."),
});

}  // namespace
}  // namespace korvel::py
