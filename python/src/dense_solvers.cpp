// The dense solvers of the `synthesis` submodule: solve_qp, solve_spd and
// symmetric_eigen. Matrices arrive as sequences of rows of any length; the
// solvers check the shapes.
#include "binding.h"
#include "optim/linear_algebra.h"
#include "optim/qp.h"

namespace korvel::py {
namespace {

// Offers three dense linear algebra routines to Python as plain functions. Each one converts its
// arguments into matrices and vectors of its own, calls the core solver, lets unwrap raise a
// failure and converts the result; nothing is kept between calls. Their Params carry a null class
// name because they belong to a module and not to a class.
Ref solve_qp(PyObject* args, PyObject* kwargs) {
    static constexpr Params p{nullptr, "solve_qp", 4, {"p", "q", "g", "h", "max_iters"}};
    Args a(p, args, kwargs);
    const optim::Matrix pm = a.f64_matrix(0);
    const std::vector<double> q = a.f64_list(1);
    const optim::Matrix g = a.f64_matrix(2);
    const std::vector<double> h = a.f64_list(3);
    const std::uint64_t max_iters = a.u64(4, 200);
    return vector_to_numpy(unwrap(optim::solve_dense_qp(pm, q, g, h, max_iters)));
}

Ref solve_spd(PyObject* args, PyObject* kwargs) {
    static constexpr Params p{nullptr, "solve_spd", 2, {"matrix", "rhs"}};
    Args a(p, args, kwargs);
    const optim::Matrix matrix = a.f64_matrix(0);
    const std::vector<double> rhs = a.f64_list(1);
    return vector_to_numpy(unwrap(optim::cholesky_solve(matrix, rhs)));
}

Ref symmetric_eigen(PyObject* args, PyObject* kwargs) {
    static constexpr Params p{nullptr, "symmetric_eigen", 1, {"matrix"}};
    Args a(p, args, kwargs);
    const optim::Matrix matrix = a.f64_matrix(0);
    optim::Eigendecomposition e = unwrap(optim::symmetric_eigendecomposition(matrix));
    // Converted in its own statement because C++ leaves the evaluation order of function arguments
    // open. The caller gets a pair: the values as a NumPy array, the vectors as a list of float
    // lists.
    Ref vectors = list_to_py(e.vectors, float_list_to_py);
    return tuple_to_py(vector_to_numpy(std::move(e.values)), std::move(vectors));
}

// The part of the name before the dot selects the submodule, the part after it the function.
const ProvideFunction provide_solve_qp("synthesis.solve_qp", solve_qp);
const ProvideFunction provide_solve_spd("synthesis.solve_spd", solve_spd);
const ProvideFunction provide_symmetric_eigen("synthesis.symmetric_eigen", symmetric_eigen);

}  // namespace
}  // namespace korvel::py
