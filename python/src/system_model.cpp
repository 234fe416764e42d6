// Python class SystemModel: a shared, immutable system model built by the
// static constructor `linear`.
#include "system_model.h"

#include <string>
#include <vector>

namespace korvel::py {
namespace {

using synthesis::LinearModel;

Ref system_model_linear(PyObject* args, PyObject* kwargs) {
    // All six parameters are required, so none of the conversions below has a default.
    static constexpr Params p{"SystemModel", "linear", 6, {"a", "b", "x0", "variables", "dt", "horizon"}};
    Args a(p, args, kwargs);
    optim::Matrix state_matrix = a.f64_matrix(0);
    optim::Matrix input_matrix = a.f64_matrix(1);
    std::vector<double> x0 = a.f64_list(2);
    std::vector<std::string> variables = a.str_list(3);
    const double dt = a.f64(4);
    const std::uint64_t horizon = a.u64(5);
    // The converted matrices and lists are moved in, so they must not be used after this call. A
    // failure leaves through unwrap before any Python object is made.
    LinearModel model = unwrap(LinearModel::create(std::move(state_matrix), std::move(input_matrix),
                                                   std::move(x0), std::move(variables), dt, horizon));
    // The declared type matters: it turns the pointer to LinearModel into the SynthesisModel
    // pointer that borrow<SystemModelPayload> expects.
    SystemModelPayload shared = std::make_shared<const LinearModel>(std::move(model));
    return new_object(cls::SystemModel, std::move(shared));
}

// Asks the model through its base interface, so the getter does not depend on the model being
// linear.
Ref system_model_input_dimension(PyObject* self) {
    return u64_to_py(borrow<SystemModelPayload>(self, cls::SystemModel)->get()->input_dimension());
}

const Block system_model_block(cls::SystemModel, {
    static_method<system_model_linear>("linear",
        "linear(a, b, x0, variables, dt, horizon)\n--\n\n"
        "A linear time-invariant model x_{t+1} = A x_t + B u_t over `horizon` steps."),
    getter<system_model_input_dimension>("input_dimension"),
});

}  // namespace
}  // namespace korvel::py
