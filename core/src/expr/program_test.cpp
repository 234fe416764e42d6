/*
 * Checks compiled expression programs end to end: small formulas are built in memory, compiled
 * against a list of slot names, run over one sample, and the resulting double is compared by bits
 * or the error by its text. Most tests are tables whose rows hold a factory for the formula, so a
 * fresh tree is made for each compilation. Terms are usually wrapped as `term > 0`, whose
 * robustness is term - 0, so the predicate hands back the term's own value. The last test runs the
 * same terms through the tree evaluator and requires equal bits.
 */
#include "expr/program.h"

#include <gtest/gtest.h>

#include "formula/eval.h"

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "test_helpers.h"

namespace korvel::expr {
namespace {

using namespace test_helpers;

// Callers fill `args` with push_back and not from a braced list, because an initializer list can
// only copy its elements, while push_back moves each temporary in.
Expr call(const char* name, std::vector<Expr> args) { return Expr::call(name, std::move(args)); }

// The order fixes the slots: x is slot 0 and y is slot 1, so the sample vectors below list x
// first. A variable z has no slot here, which the error cases rely on.
const std::vector<std::string> kXY = {"x", "y"};

// Compiles and runs in one step, passing on a compile error as it is, so a caller sees compile and
// run failures through the same Result. The runner indexes `slots` without a bounds check, so the
// vector needs a value for each slot the formula loads.
Result<double> run(const Formula& f, std::vector<double> slots) {
    auto p = compile_atomic_formula(f, kXY);
    if (!p) return std::move(p).error();
    return run_expr_program(*p, slots);
}

// One row of the value table. `expected` is matched bit for bit, so the sign of a zero counts: x
// == 5 at 5 gives -|5 - 5| = -0.0, while x != 5 gives +0.0.
struct ValueCase {
    const char* text;  // what the formula reads as
    std::function<Formula()> make;
    std::vector<double> slots;  // x, y
    double expected;
};

TEST(ExprProgram, ValuesOfPredicatesAndConnectives) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<ValueCase> cases = {
        {"x >= 2", [] { return pred(var("x"), Comparison::GreaterEqual, lit(2)); }, {5, 0}, 3.0},
        {"x > 2", [] { return pred(var("x"), Comparison::Greater, lit(2)); }, {5, 0}, 3.0},
        {"x < 2", [] { return pred(var("x"), Comparison::Less, lit(2)); }, {5, 0}, -3.0},
        {"x <= 2", [] { return pred(var("x"), Comparison::LessEqual, lit(2)); }, {5, 0}, -3.0},
        {"x == 5", [] { return pred(var("x"), Comparison::Equal, lit(5)); }, {5, 0}, -0.0},
        {"x == 5 at 7", [] { return pred(var("x"), Comparison::Equal, lit(5)); }, {7, 0}, -2.0},
        {"x != 5", [] { return pred(var("x"), Comparison::NotEqual, lit(5)); }, {5, 0}, 0.0},
        {"x != 5 at 3", [] { return pred(var("x"), Comparison::NotEqual, lit(5)); }, {3, 0}, 2.0},
        {"x > 0 implies y > 0",
         [] {
             // The antecedent gives 1 - 0 = 1 and is negated to -1 before the consequent's code
             // runs; the consequent gives -2, and Or keeps the larger, -1.
             return Formula::implication(pred(var("x"), Comparison::Greater, lit(0)),
                                         pred(var("y"), Comparison::Greater, lit(0)));
         },
         {1, -2}, -1.0},
        {"not(x > 0)", [] { return Formula::negation(pred(var("x"), Comparison::Greater, lit(0))); },
         {1.5, 0}, -1.5},
        {"x > 0 and y > 0",
         [] {
             // And takes the smaller robustness: min(1, -2) = -2.
             return Formula::conjunction(pred(var("x"), Comparison::Greater, lit(0)),
                                         pred(var("y"), Comparison::Greater, lit(0)));
         },
         {1, -2}, -2.0},
        {"x > 0 or y > 0",
         [] {
             // Or takes the larger on the same sample: max(1, -2) = 1.
             return Formula::disjunction(pred(var("x"), Comparison::Greater, lit(0)),
                                         pred(var("y"), Comparison::Greater, lit(0)));
         },
         {1, -2}, 1.0},
        {"sqrt(x) > 0 and y > 0 ignores the NaN side",
         [] {
             // sqrt(-1) is NaN, and so is the left predicate. And ignores a single NaN operand,
             // which leaves 4 - 0 = 4 from the right.
             return Formula::conjunction(
                 pred(call("sqrt", [] { std::vector<Expr> a; a.push_back(var("x")); return a; }()),
                      Comparison::Greater, lit(0)),
                 pred(var("y"), Comparison::Greater, lit(0)));
         },
         {-1, 4}, 4.0},
        {"x / sqrt(y) > 0 divides by NaN without failing",
         [] {
             // The divisor sqrt(-1) is NaN, and NaN == 0.0 is false, so the zero check lets it
             // through; 1 / NaN is NaN and stays so through the comparison.
             return pred(bin(BinaryOp::Div, var("x"),
                             call("sqrt", [] { std::vector<Expr> a; a.push_back(var("y")); return a; }())),
                         Comparison::Greater, lit(0));
         },
         {1, -1}, nan},
        {"x % y > 0 keeps the dividend's sign",
         [] { return pred(bin(BinaryOp::Mod, var("x"), var("y")), Comparison::Greater, lit(0)); },
         {-7, 3}, -1.0},
        {"x ^ y > 0", [] { return pred(bin(BinaryOp::Pow, var("x"), var("y")), Comparison::Greater, lit(0)); },
         {2, 10}, 1024.0},
        {"(x + 1) * (y - 2) > 0",
         [] {
             // Both factors are compound, so the left result waits on the stack while the right is
             // computed: (1 + 1) * (5 - 2) = 6.
             return pred(bin(BinaryOp::Mul, bin(BinaryOp::Add, var("x"), lit(1)),
                             bin(BinaryOp::Sub, var("y"), lit(2))),
                         Comparison::Greater, lit(0));
         },
         {1, 5}, 6.0},
    };
    for (const auto& c : cases) {
        auto r = run(c.make(), c.slots);
        ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().message();
        // An ordinary == would accept 0.0 for -0.0 and reject NaN against NaN, so it could check
        // neither the equality row nor the NaN row.
        EXPECT_TRUE(same_bits(*r, c.expected)) << c.text << ": got " << *r;
    }
}

struct FunctionCase {
    const char* name;
    double argument;
    double expected;
};

// Covers the one-argument functions; min and max have their own test. `log` is base 10 and `ln` is
// natural, so the argument 100 gives 2 for the first and std::log(100) for the second.
TEST(ExprProgram, FunctionsMatchTheirLibraryCounterparts) {
    const std::vector<FunctionCase> cases = {
        {"abs", -2.5, 2.5},          {"sqrt", 2.0, std::sqrt(2.0)}, {"exp", 1.0, std::exp(1.0)},
        {"ln", 100.0, std::log(100.0)}, {"log", 100.0, 2.0},         {"sin", 0.5, std::sin(0.5)},
        {"cos", 0.5, std::cos(0.5)}, {"tan", 0.5, std::tan(0.5)},   {"floor", -1.5, -2.0},
        {"ceil", -1.5, -1.0},
    };
    for (const auto& c : cases) {
        std::vector<Expr> args;
        args.push_back(var("x"));
        Formula f = pred(call(c.name, std::move(args)), Comparison::Greater, lit(0));
        auto r = run(f, {c.argument, 0});
        ASSERT_TRUE(r.ok()) << c.name;
        EXPECT_TRUE(same_bits(*r, c.expected)) << c.name << ": got " << *r;
    }
}

// Argument order matters in these rows: with one NaN the other argument wins from either side, and
// for two zeros of opposite sign the first one is returned.
TEST(ExprProgram, MinAndMaxIgnoreOneNaN) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* fn;
        double a, b, expected;
    };
    const std::vector<Case> cases = {
        {"min", nan, 1, 1}, {"min", 1, nan, 1}, {"min", nan, nan, nan}, {"min", 3, 2, 2},
        {"min", 0.0, -0.0, 0.0},  // a tie keeps the first argument
        {"max", nan, 1, 1}, {"max", 1, nan, 1}, {"max", nan, nan, nan}, {"max", 3, 2, 3},
        {"max", -0.0, 0.0, -0.0},
    };
    for (const auto& c : cases) {
        std::vector<Expr> args;
        args.push_back(var("x"));
        args.push_back(var("y"));
        // Subtracting +0.0 keeps the sign of a zero, since -0.0 - 0.0 is -0.0, so the sign of the
        // winning argument reaches the check. With Less the value would be 0 - (-0.0) = +0.0 and
        // the sign would be lost.
        Formula f = pred(call(c.fn, std::move(args)), Comparison::Greater, lit(0));
        auto r = run(f, {c.a, c.b});
        ASSERT_TRUE(r.ok());
        EXPECT_TRUE(same_bits(*r, c.expected)) << c.fn << "(" << c.a << ", " << c.b << ") = " << *r;
    }
}

// Whole messages are compared, so a change to the wording or to the list of supported functions
// has to be made here as well.
TEST(ExprProgram, CompileErrors) {
    struct Case {
        const char* text;
        std::function<Formula()> make;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"min(x) > 0",
         [] {
             std::vector<Expr> a;
             a.push_back(var("x"));
             return pred(call("min", std::move(a)), Comparison::Greater, lit(0));
         },
         "function `min` takes 2 argument(s) but got 1"},
        {"abs(x, y) > 0",
         [] {
             std::vector<Expr> a;
             a.push_back(var("x"));
             a.push_back(var("y"));
             return pred(call("abs", std::move(a)), Comparison::Greater, lit(0));
         },
         "function `abs` takes 1 argument(s) but got 2"},
        {"foo(z) > 0: the name is checked before the arguments",
         [] {
             // z has no slot, so compiling the argument first would report an unknown variable.
             // The expected message therefore pins the order in which a call is checked.
             std::vector<Expr> a;
             a.push_back(var("z"));
             return pred(call("foo", std::move(a)), Comparison::Greater, lit(0));
         },
         "unknown function `foo` applied to 1 argument(s); supported functions are abs, sqrt, exp, "
         "ln, log, sin, cos, tan, floor, ceil, min, max"},
        {"Abs(x) > 0: names are case-sensitive",
         [] {
             std::vector<Expr> a;
             a.push_back(var("x"));
             return pred(call("Abs", std::move(a)), Comparison::Greater, lit(0));
         },
         "unknown function `Abs` applied to 1 argument(s); supported functions are abs, sqrt, exp, "
         "ln, log, sin, cos, tan, floor, ceil, min, max"},
        {"z > 0", [] { return pred(var("z"), Comparison::Greater, lit(0)); },
         "no value available for variable `z`; add a signal named `z` to the trace, or include it "
         "in the streaming update"},
        {"always(x > 0)",
         [] { return Formula::always({}, pred(var("x"), Comparison::Greater, lit(0))); },
         "unsupported: a temporal or probabilistic operator inside an atomic subformula"},
        {"x > 0 and P>=0.9(x > 0)",
         [] {
             // The left predicate compiles without error; the walk stops on entering the right
             // operand, and the caller gets only the error, not the code emitted so far.
             return Formula::conjunction(
                 pred(var("x"), Comparison::Greater, lit(0)),
                 Formula::probabilistic(formula::ProbComparison::GreaterEqual, 0.9,
                                        pred(var("x"), Comparison::Greater, lit(0))));
         },
         "unsupported: a temporal or probabilistic operator inside an atomic subformula"},
    };
    for (const auto& c : cases) {
        // No sample is supplied: these errors must come from compilation alone.
        auto p = compile_atomic_formula(c.make(), kXY);
        ASSERT_FALSE(p.ok()) << c.text;
        EXPECT_EQ(p.error().message(), c.message) << c.text;
    }
}

// The error carries the text stored for the failing instruction at compile time, so these rows
// also check that the instruction's index finds the right entry.
TEST(ExprProgram, DivisionByZeroNamesTheOperation) {
    struct Case {
        const char* text;
        std::function<Formula()> make;
        std::string expression;
    };
    const std::vector<Case> cases = {
        {"x / y > 0", [] { return pred(bin(BinaryOp::Div, var("x"), var("y")), Comparison::Greater, lit(0)); },
         "x / y"},
        {"x % y > 0", [] { return pred(bin(BinaryOp::Mod, var("x"), var("y")), Comparison::Greater, lit(0)); },
         "x % y"},
        {"x / (y - 0) > 0: operands printed without their outer parentheses",
         [] {
             // The divisor is zero only once computed: y - 0 is 0.0 or -0.0 for the two samples,
             // and the check looks at the value on top of the stack.
             return pred(bin(BinaryOp::Div, var("x"), bin(BinaryOp::Sub, var("y"), lit(0))),
                         Comparison::Greater, lit(0));
         },
         "x / y - 0"},
        {"1 > (x + 1) / y: the right term fails too",
         [] {
             // By the time the division fails, the left term's 1 and the dividend 3 + 1 = 4 are
             // already on the stack.
             return pred(lit(1), Comparison::Greater,
                         bin(BinaryOp::Div, bin(BinaryOp::Add, var("x"), lit(1)), var("y")));
         },
         "x + 1 / y"},
    };
    for (const auto& c : cases) {
        // Both signs must fail, since -0.0 == 0.0 holds.
        for (double zero : {0.0, -0.0}) {
            auto r = run(c.make(), {3, zero});
            ASSERT_FALSE(r.ok()) << c.text;
            const auto* e = r.error().get_if<err::DivisionByZero>();
            ASSERT_NE(e, nullptr) << c.text;
            EXPECT_EQ(e->expression, c.expression) << c.text;
        }
    }
}

TEST(ExprProgram, StackDepthAndReuse) {
    Formula f = pred(bin(BinaryOp::Mul, bin(BinaryOp::Add, var("x"), lit(1)), bin(BinaryOp::Sub, var("y"), lit(2))),
                     Comparison::Greater, lit(0));
    auto p = compile_atomic_formula(f, kXY);
    ASSERT_TRUE(p.ok());
    // The peak comes when 2 is loaded: x + 1 is held in one cell, with y and 2 above it. Each
    // operator then shrinks the stack, and the comparison's own operands need just two cells.
    EXPECT_EQ(p->stack.size(), 3u);
    EXPECT_EQ(compile_atomic_formula(pred(var("x"), Comparison::Less, var("y")), kXY)->stack.size(), 2u);

    // The stack is allocated once; runs, failed ones included, reuse it.
    const double* storage = p->stack.data();
    Formula g = pred(bin(BinaryOp::Div, var("x"), var("y")), Comparison::Greater, lit(0));
    auto q = compile_atomic_formula(g, kXY);
    ASSERT_TRUE(q.ok());
    // The failed run leaves values behind in the stack, but each run starts again at depth 0 and
    // overwrites them, so the next one gives 1 / 4 = 0.25.
    EXPECT_FALSE(run_expr_program(*q, std::vector<double>{1, 0}).ok());
    EXPECT_EQ(*run_expr_program(*q, std::vector<double>{1, 4}), 0.25);
    // With y = 3 the second factor is 1, so the result is (i + 1) * 1 - 0.
    for (double i : {0.0, 1.0, 2.0}) EXPECT_EQ(*run_expr_program(*p, std::vector<double>{i, 3}), i + 1.0);
    EXPECT_EQ(p->stack.data(), storage);
}

TEST(ExprProgram, SlotsFollowTheNameList) {
    // Slot i holds names[i]: the same program reads x from whichever slot
    // the list gives it.
    Formula f = pred(var("x"), Comparison::Greater, var("y"));
    const std::vector<std::string> swapped = {"y", "x"};
    auto p = compile_atomic_formula(f, swapped);
    ASSERT_TRUE(p.ok());
    // Slot 0 now holds y = 1 and slot 1 holds x = 5, giving 5 - 1 = 4; a fixed x-first order would
    // give -4.
    EXPECT_EQ(*run_expr_program(*p, std::vector<double>{1, 5}), 4.0);
}

TEST(ExprProgram, AgreesBitForBitWithTheTermEvaluator) {
    // The program of `term > 0` yields term - 0, which is the term's value;
    // it must match the offline evaluator on every sample.
    std::vector<std::function<Expr()>> terms = {
        [] { return bin(BinaryOp::Add, bin(BinaryOp::Mul, var("x"), var("x")), bin(BinaryOp::Div, var("y"), lit(3))); },
        [] { return bin(BinaryOp::Pow, var("x"), bin(BinaryOp::Sub, var("y"), lit(0.5))); },
        [] { return bin(BinaryOp::Mod, var("y"), bin(BinaryOp::Add, var("x"), lit(0.25))); },
        [] {
            std::vector<Expr> a;
            a.push_back(bin(BinaryOp::Sub, var("x"), var("y")));
            a.push_back(call("log", [] { std::vector<Expr> b; b.push_back(var("y")); return b; }()));
            return call("max", std::move(a));
        },
        [] {
            std::vector<Expr> a;
            a.push_back(call("sqrt", [] { std::vector<Expr> b; b.push_back(var("x")); return b; }()));
            a.push_back(call("exp", [] { std::vector<Expr> b; b.push_back(var("y")); return b; }()));
            return call("min", std::move(a));
        },
    };
    // Samples are the pairs (xs[i], ys[i]), not all combinations, so both lists must have the same
    // length. Negative values drive sqrt and log to NaN: at the first pair log(-3) is NaN and max
    // keeps -2.5 - (-3) = 0.5.
    const std::vector<double> xs = {-2.5, -1, -0.0, 0.0, 0.3, 1, 7.75, 1e10};
    const std::vector<double> ys = {-3, -0.5, 0.1, 2, 5.5, 1e-3, 4, -1e5};
    for (std::size_t k = 0; k < terms.size(); ++k) {
        auto p = compile_atomic_formula(pred(terms[k](), Comparison::Greater, lit(0)), kXY);
        ASSERT_TRUE(p.ok());
        // The term is built a second time because the first one went into the compiled predicate.
        const Expr term = terms[k]();
        for (std::size_t i = 0; i < xs.size(); ++i) {
            auto lookup = [&](std::string_view name) {
                // Both branches are const lvalues of one type, so the span views the vector itself
                // and not a temporary copy that would die with the return.
                return std::span<const double>(name == "x" ? xs : ys);
            };
            auto want = formula::eval_expr(term, lookup, i);
            auto got = run_expr_program(*p, std::vector<double>{xs[i], ys[i]});
            // Success must agree before values are compared, as `*got` is read only on the
            // strength of `want` having succeeded.
            ASSERT_EQ(want.ok(), got.ok()) << "term " << k << " sample " << i;
            if (want.ok()) {
                EXPECT_TRUE(same_bits(*got, *want - 0.0)) << "term " << k << " sample " << i;
            }
        }
    }
}

}  // namespace
}  // namespace korvel::expr
