// Python class SimExpr: the terms of a declarative stochastic model, built
// with the static builders, the function methods and + - * /. Operations
// return new objects; their operands stay usable.
#include <string>
#include <utility>
#include <vector>

#include "binding.h"
#include "functions.h"
#include "stats/sim_expr.h"
#include "term_classes.h"

namespace korvel::py {
namespace {

using stats::SimExpr;
using stats::SimExprKind;

SimExpr receiver(PyObject* self) { return clone<SimExpr>(self, cls::SimExpr); }

Ref sim_object(SimExpr e) { return new_object(cls::SimExpr, std::move(e)); }

// An operand: a SimExpr's tree, or a constant of anything Python converts to
// a float; any failure of that conversion becomes one TypeError.
SimExpr sim_operand(PyObject* o) {
    if (is_instance(o, cls::SimExpr)) return receiver(o);
    return SimExpr::constant(operand_float(o, "expected a sim expression or a number"));
}

Ref sim_prev(PyObject* args, PyObject* kwargs) {
    static constexpr Params p{"SimExpr", "prev", 1, {"index"}};
    Args a(p, args, kwargs);
    return sim_object(SimExpr::prev(a.u64(0)));
}

Ref sim_time() { return sim_object(SimExpr::time()); }

Ref sim_constant(PyObject* args, PyObject* kwargs) {
    static constexpr Params p{"SimExpr", "constant", 1, {"value"}};
    Args a(p, args, kwargs);
    return sim_object(SimExpr::constant(a.f64(0)));
}

Ref sim_noise(PyObject* args, PyObject* kwargs) {
    static constexpr Params p{"SimExpr", "noise", 1, {"index"}};
    Args a(p, args, kwargs);
    return sim_object(SimExpr::noise(a.u64(0)));
}

SimExpr call_of(std::string name, std::vector<SimExpr> args) { return SimExpr::call(std::move(name), std::move(args)); }

Ref sim_call(PyObject* self, PyObject* args, PyObject* kwargs) {
    static constexpr Params p{"SimExpr", "call", 1, {"name"}};
    Args a(p, args, kwargs);
    SimExpr e = receiver(self);
    return sim_object(call_of(a.str(0), {std::move(e)}));
}

// The call of a function of the table on this term.
template <FunctionId F>
Ref sim_function(PyObject* self) {
    static_assert(function_entry(F).arity == 1);
    return sim_object(call_of(std::string(function_entry(F).name), {receiver(self)}));
}

// The call of a two-argument function of the table on this term and another.
template <FunctionId F>
Ref sim_pair_function(PyObject* self, PyObject* args, PyObject* kwargs) {
    static_assert(function_entry(F).arity == 2);
    static constexpr Params p{"SimExpr", function_entry(F).name.data(), 1, {"other"}};
    Args a(p, args, kwargs);
    SimExpr e = receiver(self);
    SimExpr other = sim_operand(a.object(0));
    return sim_object(call_of(std::string(function_entry(F).name), {std::move(e), std::move(other)}));
}

// `self op other`, with self the SimExpr operand.
template <SimExprKind K>
Ref binary_forward(PyObject* self, PyObject* other) {
    SimExpr lhs = receiver(self);
    return sim_object(SimExpr::binary(K, std::move(lhs), sim_operand(other)));
}

// `other op self`: the tree keeps the written order (2 - x is Sub(2, x)).
template <SimExprKind K>
Ref binary_reflected(PyObject* self, PyObject* other) {
    SimExpr lhs = sim_operand(other);
    return sim_object(SimExpr::binary(K, std::move(lhs), receiver(self)));
}

Ref sim_repr(PyObject* self) {
    std::string out = "SimExpr(";
    stats::append_sim_expr(out, receiver(self));
    out += ')';
    return str_to_py(out);
}

const Block sim_expr_block(cls::SimExpr, {
    static_method<sim_prev>("prev", "prev(index)\n--\n\nThe previous value of the variable at `index`."),
    static_method<sim_time>("time", "time()\n--\n\nThe current time."),
    static_method<sim_constant>("constant", "constant(value)\n--\n\n"),
    static_method<sim_noise>("noise", "noise(index)\n--\n\nA draw from the noise source at `index`."),
    method<sim_call>("call", "call($self, name)\n--\n\n"),
    function_method<FunctionId::Sin, sim_function<FunctionId::Sin>>(),
    function_method<FunctionId::Cos, sim_function<FunctionId::Cos>>(),
    function_method<FunctionId::Tan, sim_function<FunctionId::Tan>>(),
    function_method<FunctionId::Sqrt, sim_function<FunctionId::Sqrt>>(),
    function_method<FunctionId::Exp, sim_function<FunctionId::Exp>>(),
    function_method<FunctionId::Log, sim_function<FunctionId::Log>>(),
    function_method<FunctionId::Ln, sim_function<FunctionId::Ln>>(),
    function_method<FunctionId::Floor, sim_function<FunctionId::Floor>>(),
    function_method<FunctionId::Ceil, sim_function<FunctionId::Ceil>>(),
    method<sim_pair_function<FunctionId::Min>>("min", "min($self, other)\n--\n\nThe smaller of this term and another."),
    method<sim_pair_function<FunctionId::Max>>("max", "max($self, other)\n--\n\nThe larger of this term and another."),
    slot<Py_nb_absolute, sim_function<FunctionId::Abs>>(),
    reflected_operator<Py_nb_add, cls::SimExpr, binary_forward<SimExprKind::Add>,
                       binary_reflected<SimExprKind::Add>>(),
    reflected_operator<Py_nb_subtract, cls::SimExpr, binary_forward<SimExprKind::Sub>,
                       binary_reflected<SimExprKind::Sub>>(),
    reflected_operator<Py_nb_multiply, cls::SimExpr, binary_forward<SimExprKind::Mul>,
                       binary_reflected<SimExprKind::Mul>>(),
    reflected_operator<Py_nb_true_divide, cls::SimExpr, binary_forward<SimExprKind::Div>,
                       binary_reflected<SimExprKind::Div>>(),
    slot<Py_tp_repr, sim_repr>(),
});

}  // namespace
}  // namespace korvel::py
