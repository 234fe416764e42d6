/*
 * Runs eval_expr over small hand-built terms and compares values, error kinds and full messages.
 * Most tests are tables: a row holds a term and its expected outcome, evaluated against the shared
 * kSignals at a sample index. Ordinary values are compared with ==, while NaN and signed zeros go
 * through same_number. Further tests pass a lambda as the signal source, nest terms deep enough to
 * outgrow the evaluator's fixed buffers, and call the NaN-ignoring minimum and maximum directly.
 */
#include "formula/eval.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "minmax.h"
#include "test_helpers.h"

namespace korvel::formula {
namespace {

using namespace test_helpers;

// A signal source keyed by name, as a trace is.
struct Signals {
    // The transparent comparator std::less<> lets find take a string_view without building a
    // std::string.
    std::map<std::string, std::vector<double>, std::less<>> columns;
    // SignalLookup turns the null pointer for a missing name into an empty span, which eval_expr
    // reports as UnknownVariable at any index. The pointer refers into the map, so the source must
    // outlive the evaluation.
    const std::vector<double>* get(std::string_view name) const {
        auto it = columns.find(name);
        return it == columns.end() ? nullptr : &it->second;
    }
};

Expr call(const char* name) { return Expr::call(name, {}); }
// The argument is pushed by move because a braced vector initializer can only copy its elements.
Expr call(const char* name, Expr a) {
    std::vector<Expr> args;
    args.push_back(std::move(a));
    return Expr::call(name, std::move(args));
}
Expr call(const char* name, Expr a, Expr b) {
    std::vector<Expr> args;
    args.push_back(std::move(a));
    args.push_back(std::move(b));
    return Expr::call(name, std::move(args));
}

// x and y have three samples and the others one, so a term that reads nan, one or zero has a value
// at index 0 only.
const Signals kSignals{{
    {"x", {1, 2, 3}},
    {"y", {1, 0, -1}},
    {"nan", {kNaN}},
    {"one", {1}},
    {"zero", {0}},
}};

// Compares results exactly, without a tolerance, so the irrational cases take their expected value
// from the same kind of library call. A NaN result would fail here even when correct, as NaN
// equals nothing.
TEST(EvalExpr, Values) {
    using B = BinaryOp;
    struct Case {
        const char* label;
        Expr term;
        std::size_t index;
        double value;
    };
    // The nested rows depend on operand order. At index 2, x - y * 2 ^ x is 3 - (-1 * 8) = 11; at
    // index 0, min(x, 2) + max(y, 0) * abs(y) is 1 + 1 * 1 = 2. The % rows fix the sign to that of
    // the dividend: -7 % 3 is -1 and 7 % -3 is 1.
    Case cases[] = {
        {"x at 2", var("x"), 2, 3},
        {"x at 0", var("x"), 0, 1},
        {"literal", lit(-2.5), 0, -2.5},
        {"x + y", bin(B::Add, var("x"), var("y")), 1, 2},
        {"x - y", bin(B::Sub, var("x"), var("y")), 2, 4},
        {"x * y", bin(B::Mul, var("x"), var("y")), 2, -3},
        {"x / 4", bin(B::Div, var("x"), lit(4)), 0, 0.25},
        {"-7 % 3", bin(B::Mod, lit(-7), lit(3)), 0, -1},
        {"7 % -3", bin(B::Mod, lit(7), lit(-3)), 0, 1},
        {"2 ^ 0.5", bin(B::Pow, lit(2), lit(0.5)), 0, std::sqrt(2.0)},
        {"0 ^ 0", bin(B::Pow, lit(0), lit(0)), 0, 1},
        {"NaN ^ 0", bin(B::Pow, var("nan"), lit(0)), 0, 1},
        {"log(100)", call("log", lit(100)), 0, 2},
        {"ln(100)", call("ln", lit(100)), 0, std::log(100.0)},
        {"abs(-3)", call("abs", lit(-3)), 0, 3},
        {"sqrt(16)", call("sqrt", lit(16)), 0, 4},
        {"exp(1)", call("exp", lit(1)), 0, std::exp(1.0)},
        {"sin(1)", call("sin", lit(1)), 0, std::sin(1.0)},
        {"cos(1)", call("cos", lit(1)), 0, std::cos(1.0)},
        {"tan(1)", call("tan", lit(1)), 0, std::tan(1.0)},
        {"floor(-1.5)", call("floor", lit(-1.5)), 0, -2},
        {"ceil(-1.5)", call("ceil", lit(-1.5)), 0, -1},
        {"min(x, y)", call("min", var("x"), var("y")), 2, -1},
        {"max(x, y)", call("max", var("x"), var("y")), 2, 3},
        {"min(NaN, 1)", call("min", var("nan"), lit(1)), 0, 1},
        {"min(1, NaN)", call("min", lit(1), var("nan")), 0, 1},
        {"max(NaN, 1)", call("max", var("nan"), lit(1)), 0, 1},
        {"max(1, NaN)", call("max", lit(1), var("nan")), 0, 1},
        {"x - y * 2 ^ x", bin(B::Sub, var("x"), bin(B::Mul, var("y"), bin(B::Pow, lit(2), var("x")))), 2, 11},
        {"min(x, 2) + max(y, 0) * abs(y)",
         bin(B::Add, call("min", var("x"), lit(2)), bin(B::Mul, call("max", var("y"), lit(0)), call("abs", var("y")))), 0,
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Result<double> r = eval_expr(c.term, kSignals, c.index);
        ASSERT_TRUE(r.ok()) << r.error().message();
        EXPECT_EQ(*r, c.value);
    }
}

// Plain equality cannot check these results: NaN differs from itself, and 0 equals -0.
TEST(EvalExpr, NotANumberAndSignedZeros) {
    struct Case {
        const char* label;
        Expr term;
        double value;  ///< compared by sign and NaN-ness
    };
    // A NaN divisor passes the right == 0.0 test and reaches the arithmetic, so it gives NaN and
    // not DivisionByZero. For equal zeros the first argument is returned, so even max(-0, 0) is
    // -0.
    Case cases[] = {
        {"sqrt(0 - 1)", call("sqrt", bin(BinaryOp::Sub, lit(0), lit(1))), kNaN},
        {"x / NaN", bin(BinaryOp::Div, var("one"), var("nan")), kNaN},
        {"x % NaN", bin(BinaryOp::Mod, var("one"), var("nan")), kNaN},
        {"min(NaN, NaN)", call("min", var("nan"), var("nan")), kNaN},
        {"max(NaN, NaN)", call("max", var("nan"), var("nan")), kNaN},
        {"min(0, -0)", call("min", lit(0.0), lit(-0.0)), 0.0},
        {"min(-0, 0)", call("min", lit(-0.0), lit(0.0)), -0.0},
        {"max(0, -0)", call("max", lit(0.0), lit(-0.0)), 0.0},
        {"max(-0, 0)", call("max", lit(-0.0), lit(0.0)), -0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Result<double> r = eval_expr(c.term, kSignals, 0);
        ASSERT_TRUE(r.ok()) << r.error().message();
        EXPECT_TRUE(same_number(*r, c.value)) << *r;
    }
}

// Where a term holds two possible errors, the expected one shows which check runs first. Calls are
// checked for name and argument count on entry, before their arguments; a zero divisor is tested
// only once both operands have values.
TEST(EvalExpr, ErrorsAndTheirOrder) {
    using B = BinaryOp;
    // Follows the argument count in the message. It spells out the whole function list in order,
    // so adding, removing or reordering a supported function changes this text.
    const std::string unknown_fn_tail =
        " argument(s); supported functions are abs, sqrt, exp, ln, log, sin, cos, tan, floor, ceil, min, max";
    struct Case {
        const char* label;
        Expr term;
        std::size_t index;
        ErrorKind kind;
        std::string message;
    };
    // Index 3 is the first one past the three samples of x. The division messages print each
    // operand without outer parentheses: x / (y - 1) at index 0 divides by 1 - 1 = 0 and reads `x
    // / y - 1`. A divisor of -0 is caught too, since it compares equal to 0, but keeps its sign in
    // the text.
    Case cases[] = {
        {"past the end", var("x"), 3, ErrorKind::UnknownVariable,
         "no value available for variable `x`; add a signal named `x` to the trace, or include it in the "
         "streaming update"},
        {"missing", var("w"), 0, ErrorKind::UnknownVariable,
         "no value available for variable `w`; add a signal named `w` to the trace, or include it in the "
         "streaming update"},
        {"case-sensitive", var("X"), 0, ErrorKind::UnknownVariable,
         "no value available for variable `X`; add a signal named `X` to the trace, or include it in the "
         "streaming update"},
        {"x / 0", bin(B::Div, var("x"), lit(0)), 0, ErrorKind::DivisionByZero,
         "division by zero while evaluating `x / 0`"},
        {"x % 0", bin(B::Mod, var("x"), lit(0)), 0, ErrorKind::DivisionByZero,
         "division by zero while evaluating `x % 0`"},
        {"x / -0", bin(B::Div, var("x"), lit(-0.0)), 0, ErrorKind::DivisionByZero,
         "division by zero while evaluating `x / -0`"},
        {"x / (0 - 0)", bin(B::Div, var("x"), bin(B::Sub, lit(0), lit(0))), 0, ErrorKind::DivisionByZero,
         "division by zero while evaluating `x / 0 - 0`"},
        {"x / (y - 1)", bin(B::Div, var("x"), bin(B::Sub, var("y"), lit(1))), 0, ErrorKind::DivisionByZero,
         "division by zero while evaluating `x / y - 1`"},
        {"(a + b) % c", bin(B::Mod, bin(B::Add, var("x"), var("y")), var("zero")), 0, ErrorKind::DivisionByZero,
         "division by zero while evaluating `x + y % zero`"},
        {"min(x)", call("min", var("x")), 0, ErrorKind::ArityMismatch, "function `min` takes 2 argument(s) but got 1"},
        {"abs(x, y)", call("abs", var("x"), var("y")), 0, ErrorKind::ArityMismatch,
         "function `abs` takes 1 argument(s) but got 2"},
        {"foo(x)", call("foo", var("x")), 0, ErrorKind::UnknownFunction,
         "unknown function `foo` applied to 1" + unknown_fn_tail},
        {"foo(w): arguments not evaluated", call("foo", var("w")), 0, ErrorKind::UnknownFunction,
         "unknown function `foo` applied to 1" + unknown_fn_tail},
        {"f()", call("f"), 0, ErrorKind::UnknownFunction, "unknown function `f` applied to 0" + unknown_fn_tail},
        {"Abs(x)", call("Abs", var("x")), 0, ErrorKind::UnknownFunction,
         "unknown function `Abs` applied to 1" + unknown_fn_tail},
        {"min(w): arity before arguments", call("min", var("w")), 0, ErrorKind::ArityMismatch,
         "function `min` takes 2 argument(s) but got 1"},
        // The left operand is evaluated first, then the right one.
        {"w + foo()", bin(B::Add, var("w"), call("foo")), 0, ErrorKind::UnknownVariable,
         "no value available for variable `w`; add a signal named `w` to the trace, or include it in the "
         "streaming update"},
        {"foo() + w", bin(B::Add, call("foo"), var("w")), 0, ErrorKind::UnknownFunction,
         "unknown function `foo` applied to 0" + unknown_fn_tail},
        {"1 / 0 + w", bin(B::Add, bin(B::Div, lit(1), lit(0)), var("w")), 0, ErrorKind::DivisionByZero,
         "division by zero while evaluating `1 / 0`"},
        {"(w / 0): operands before the zero test", bin(B::Div, var("w"), lit(0)), 0, ErrorKind::UnknownVariable,
         "no value available for variable `w`; add a signal named `w` to the trace, or include it in the "
         "streaming update"},
        {"max(v, w): first argument first", call("max", var("v"), var("w")), 0, ErrorKind::UnknownVariable,
         "no value available for variable `v`; add a signal named `v` to the trace, or include it in the "
         "streaming update"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Result<double> r = eval_expr(c.term, kSignals, c.index);
        // Stops before error() is called on a result that holds a value, and prints that value.
        ASSERT_FALSE(r.ok()) << *r;
        EXPECT_EQ(r.error().kind(), c.kind);
        EXPECT_EQ(r.error().message(), c.message);
    }
}

TEST(EvalExpr, AnyCallableCanSupplyTheSignals) {
    std::vector<double> column{4, 5};
    // SignalLookup keeps only a pointer to the callable, and the span points into column, so both
    // must live until eval_expr returns.
    auto lookup = [&](std::string_view name) {
        return name == "s" ? std::span<const double>(column) : std::span<const double>();
    };
    Result<double> r = eval_expr(bin(BinaryOp::Mul, var("s"), lit(2)), lookup, 1);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, 10);
    EXPECT_FALSE(eval_expr(var("t"), lookup, 0).ok());
}

// Deep terms spill the evaluation stacks to the heap and back; the result
// must not depend on where the frames lived.
TEST(EvalExpr, DeepTerms) {
    // The depths surround 32, the size eval_expr gives its value stack. The right-nested term
    // pushes all its operands before the first subtraction, so depth 32 holds 32 values and 33 is
    // the first to exceed that. The left-nested term never holds more than two values, but its
    // walk descends through all the levels first.
    for (std::size_t depth : {1u, 31u, 32u, 33u, 64u, 100'000u}) {
        SCOPED_TRACE(depth);
        Expr left = var("one");
        Expr right = var("one");
        for (std::size_t i = 1; i < depth; ++i) {
            left = bin(BinaryOp::Add, std::move(left), var("one"));
            right = bin(BinaryOp::Sub, var("one"), std::move(right));
        }
        Result<double> l = eval_expr(left, kSignals, 0);
        Result<double> r = eval_expr(right, kSignals, 0);
        ASSERT_TRUE(l.ok() && r.ok());
        EXPECT_EQ(*l, static_cast<double>(depth));
        // The subtractions alternate: 1 - 1 = 0 at depth 2, 1 - (1 - 1) = 1 at depth 3, so an odd
        // depth gives 1.
        EXPECT_EQ(*r, depth % 2 == 1 ? 1.0 : 0.0);
    }
    Expr nested = var("x");
    // Nests 2000 calls, mixing one and two arguments, to load the stack of open calls. The value
    // starts as x at index 2, which is 3, and i % 3 is at most 2, so no max changes it.
    for (int i = 0; i < 1000; ++i) nested = call("max", call("abs", std::move(nested)), lit(i % 3));
    Result<double> r = eval_expr(nested, kSignals, 2);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, 3);
}

// Tests the helpers without the evaluator, with each kind of pair in both orders, because the
// result for equal zeros depends on which operand comes first.
TEST(MinMax, NaNIgnoredFirstOperandWinsTies) {
    struct Case {
        double a, b, min, max;
    };
    const Case cases[] = {
        {1, 2, 1, 2},         {2, 1, 1, 2},          {kNaN, 1, 1, 1},   {1, kNaN, 1, 1},
        {kNaN, kNaN, kNaN, kNaN}, {0.0, -0.0, 0.0, 0.0}, {-0.0, 0.0, -0.0, -0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.a << ", " << c.b);
        EXPECT_TRUE(same_number(min_ignoring_nan(c.a, c.b), c.min));
        EXPECT_TRUE(same_number(max_ignoring_nan(c.a, c.b), c.max));
    }
}

}  // namespace
}  // namespace korvel::formula
