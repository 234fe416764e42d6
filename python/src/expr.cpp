// Python class Expr: terms built from variables and constants with Python
// arithmetic and the function methods; comparisons build predicate formulas.
// Every operation returns a new object over deep copies of its operands.
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "binding.h"
#include "formula/formula.h"
#include "functions.h"
#include "term_classes.h"

namespace korvel::py {
namespace {

using formula::BinaryOp;
using formula::Comparison;
using formula::Expr;
using formula::Formula;

Shared<Expr> receiver(PyObject* self) { return borrow<Expr>(self, cls::Expr); }

Ref expr_object(Expr e) { return new_object(cls::Expr, std::move(e)); }

// An operand of arithmetic, comparisons, min and max: a copy of an Expr's
// tree, or a literal of anything Python converts to a float. Any failure of
// that conversion (an OverflowError of a huge int included) becomes one
// TypeError.
Expr expr_or_number(PyObject* o) {
    if (is_instance(o, cls::Expr)) return formula::clone_expr(*receiver(o));
    return Expr::literal(operand_float(o, "expected an expression or a number"));
}

Ref expr_var(PyObject* args, PyObject* kwargs) {
    static constexpr Params p{"Expr", "var", 1, {"name"}};
    Args a(p, args, kwargs);
    return expr_object(Expr::variable(a.str(0)));
}

Ref expr_constant(PyObject* args, PyObject* kwargs) {
    static constexpr Params p{"Expr", "constant", 1, {"value"}};
    Args a(p, args, kwargs);
    return expr_object(Expr::literal(a.f64(0)));
}

Expr call_of(std::string name, Expr argument) {
    std::vector<Expr> args;
    args.push_back(std::move(argument));
    return Expr::call(std::move(name), std::move(args));
}

Ref expr_call(PyObject* self, PyObject* args, PyObject* kwargs) {
    static constexpr Params p{"Expr", "call", 1, {"name"}};
    Args a(p, args, kwargs);
    auto e = receiver(self);
    std::string name = a.str(0);
    return expr_object(call_of(std::move(name), formula::clone_expr(*e)));
}

// The call of a one-argument function of the table on this term.
template <FunctionId F>
Ref expr_function(PyObject* self) {
    static_assert(function_entry(F).arity == 1);
    return expr_object(call_of(std::string(function_entry(F).name), formula::clone_expr(*receiver(self))));
}

// The call of a two-argument function of the table on this term and another.
template <FunctionId F>
Ref expr_pair_function(PyObject* self, PyObject* args, PyObject* kwargs) {
    static_assert(function_entry(F).arity == 2);
    static constexpr Params p{"Expr", function_entry(F).name.data(), 1, {"other"}};
    Args a(p, args, kwargs);
    auto e = receiver(self);
    std::vector<Expr> operands;
    operands.push_back(formula::clone_expr(*e));
    operands.push_back(expr_or_number(a.object(0)));
    return expr_object(Expr::call(std::string(function_entry(F).name), std::move(operands)));
}

Ref expr_negative(PyObject* self) { return expr_object(Expr::negation(formula::clone_expr(*receiver(self)))); }

// `self op other`, with self the Expr operand.
template <BinaryOp Op>
Ref binary_forward(PyObject* self, PyObject* other) {
    Expr lhs = formula::clone_expr(*receiver(self));
    return expr_object(Expr::binary(Op, std::move(lhs), expr_or_number(other)));
}

// `other op self`: the term keeps the source order (2 - x is Sub(2, x)).
template <BinaryOp Op>
Ref binary_reflected(PyObject* self, PyObject* other) {
    Expr lhs = expr_or_number(other);
    return expr_object(Expr::binary(Op, std::move(lhs), formula::clone_expr(*receiver(self))));
}

Ref expr_richcompare(PyObject* self, PyObject* other, int op) {
    if (!is_instance(self, cls::Expr)) return not_implemented();
    Expr rhs = expr_or_number(other);
    Comparison comparison = Comparison::Less;
    switch (op) {
    case Py_LT: comparison = Comparison::Less; break;
    case Py_LE: comparison = Comparison::LessEqual; break;
    case Py_GT: comparison = Comparison::Greater; break;
    case Py_GE: comparison = Comparison::GreaterEqual; break;
    case Py_EQ: comparison = Comparison::Equal; break;
    case Py_NE: comparison = Comparison::NotEqual; break;
    default: internal_fault("Expr.__richcmp__: unknown comparison " + std::to_string(op));
    }
    Formula predicate = Formula::predicate(formula::clone_expr(*receiver(self)), comparison, std::move(rhs));
    return new_object(cls::Formula, std::move(predicate));
}

Ref expr_repr(PyObject* self) {
    std::string out = "Expr(";
    formula::append_expr(out, *receiver(self));
    out += ')';
    return str_to_py(out);
}

const Block expr_block(cls::Expr, {
    static_method<expr_var>("var", "var(name)\n--\n\nA reference to a trace variable."),
    static_method<expr_constant>("constant", "constant(value)\n--\n\nA constant value."),
    method<expr_call>("call", "call($self, name)\n--\n\n"),
    function_method<FunctionId::Sin, expr_function<FunctionId::Sin>>(),
    function_method<FunctionId::Cos, expr_function<FunctionId::Cos>>(),
    function_method<FunctionId::Tan, expr_function<FunctionId::Tan>>(),
    function_method<FunctionId::Sqrt, expr_function<FunctionId::Sqrt>>(),
    function_method<FunctionId::Exp, expr_function<FunctionId::Exp>>(),
    function_method<FunctionId::Log, expr_function<FunctionId::Log>>(),
    function_method<FunctionId::Ln, expr_function<FunctionId::Ln>>(),
    function_method<FunctionId::Floor, expr_function<FunctionId::Floor>>(),
    function_method<FunctionId::Ceil, expr_function<FunctionId::Ceil>>(),
    method<expr_pair_function<FunctionId::Min>>("min", "min($self, other)\n--\n\nThe smaller of this term and another."),
    method<expr_pair_function<FunctionId::Max>>("max", "max($self, other)\n--\n\nThe larger of this term and another."),
    slot<Py_nb_negative, expr_negative>(),
    slot<Py_nb_absolute, expr_function<FunctionId::Abs>>(),
    reflected_operator<Py_nb_add, cls::Expr, binary_forward<BinaryOp::Add>, binary_reflected<BinaryOp::Add>>(),
    reflected_operator<Py_nb_subtract, cls::Expr, binary_forward<BinaryOp::Sub>, binary_reflected<BinaryOp::Sub>>(),
    reflected_operator<Py_nb_multiply, cls::Expr, binary_forward<BinaryOp::Mul>, binary_reflected<BinaryOp::Mul>>(),
    reflected_operator<Py_nb_true_divide, cls::Expr, binary_forward<BinaryOp::Div>,
                       binary_reflected<BinaryOp::Div>>(),
    reflected_operator<Py_nb_remainder, cls::Expr, binary_forward<BinaryOp::Mod>, binary_reflected<BinaryOp::Mod>>(),
    reflected_operator<Py_nb_power, cls::Expr, binary_forward<BinaryOp::Pow>, binary_reflected<BinaryOp::Pow>>(),
    slot<Py_tp_richcompare, expr_richcompare>(),
    slot<Py_tp_repr, expr_repr>(),
});

}  // namespace
}  // namespace korvel::py
