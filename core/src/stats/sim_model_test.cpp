/*
 * Tests expressions, models and systems from the outside, by comparing exact values and full error
 * messages. The expression tests cover the debug form, validation, guarded arithmetic, draw order
 * and very deep trees; the later ones build models and systems and run them into traces.
 * Reproducibility is checked by seeding separate generators alike and repeating the draws by hand,
 * so a test that compares draws needs a fresh generator for each side. Doubles are compared with
 * exact equality on purpose, since a changed order of operations or draws would show only in the
 * last bits or in the values drawn.
 */
#include "stats/sim_model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "stats/rng.h"
#include "small_stack_test_util.h"
#include "stats/sim_expr.h"

namespace korvel::stats {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The short helpers below let the case tables read like the expressions they build.
SimExpr add(SimExpr a, SimExpr b) { return SimExpr::binary(SimExprKind::Add, std::move(a), std::move(b)); }
SimExpr sub(SimExpr a, SimExpr b) { return SimExpr::binary(SimExprKind::Sub, std::move(a), std::move(b)); }
SimExpr mul(SimExpr a, SimExpr b) { return SimExpr::binary(SimExprKind::Mul, std::move(a), std::move(b)); }
SimExpr div(SimExpr a, SimExpr b) { return SimExpr::binary(SimExprKind::Div, std::move(a), std::move(b)); }
SimExpr c(double v) { return SimExpr::constant(v); }
SimExpr fn(const char* name, std::vector<SimExpr> args) { return SimExpr::call(name, std::move(args)); }

// Unwraps the result without testing it, so callers must pass parameters that NoiseModel accepts.
NoiseModel gaussian(double mean, double sd) { return std::move(NoiseModel::gaussian(mean, sd)).value(); }

TEST(SimExpr, DebugForm) {
    struct Case {
        SimExpr expr;
        const char* form;
    };
    // The cases cover nesting, an index at the top of the 64-bit range, numbers that switch to
    // exponent form, non-finite constants, escaped characters in a name, and a call without
    // arguments. The function names need not exist, because the debug form does not look them up.
    const Case cases[] = {
        {add(mul(SimExpr::prev(0), c(0.9)), SimExpr::noise(0)), "Add(Mul(Prev(0), Const(0.9)), Noise(0))"},
        {fn("sin", {SimExpr::time()}), "Call(\"sin\", [Time])"},
        {sub(c(2.0), div(c(1.0), SimExpr::prev(18446744073709551615u))),
         "Sub(Const(2.0), Div(Const(1.0), Prev(18446744073709551615)))"},
        {fn("min", {c(1e-7), c(1e16)}), "Call(\"min\", [Const(1e-7), Const(1e16)])"},
        {fn("a\"b\\c\n\t\r", {c(kNaN), c(kInf), c(-kInf)}),
         "Call(\"a\\\"b\\\\c\\n\\t\\r\", [Const(NaN), Const(inf), Const(-inf)])"},
        {fn("none", {}), "Call(\"none\", [])"},
    };
    for (const Case& k : cases) EXPECT_EQ(k.expr.debug_form(), k.form);
}

TEST(SimExpr, ValidationMessagesInWalkOrder) {
    struct Case {
        SimExpr expr;
        bool prev_allowed;
        const char* message;  // nullptr: valid
    };
    // Each case is checked against 2 variables and 1 noise source, so Prev(1) and Noise(0) are the
    // highest valid indexes and Prev(2) and Noise(1) are the first beyond them. `Sin` fails
    // because names are matched by case.
    const Case cases[] = {
        {add(SimExpr::prev(1), SimExpr::noise(0)), true, nullptr},
        {SimExpr::prev(0), false,
         "invalid sim model configuration: an init expression cannot read Prev; the initial state has no previous step"},
        {SimExpr::prev(2), true, "invalid sim model configuration: Prev(2) is out of range for 2 variables"},
        {SimExpr::noise(1), true, "invalid sim model configuration: Noise(1) is out of range for 1 noise sources"},
        {fn("pow", {SimExpr::time()}), true,
         "invalid sim model configuration: `pow` takes 2 argument(s), got 1"},
        {fn("sinh", {SimExpr::time()}), true, "invalid sim model configuration: unknown function `sinh`"},
        {fn("Sin", {SimExpr::time()}), true, "invalid sim model configuration: unknown function `Sin`"},
        // left before right; a call before its arguments
        {add(SimExpr::noise(5), SimExpr::prev(5)), true,
         "invalid sim model configuration: Noise(5) is out of range for 1 noise sources"},
        {fn("bad", {SimExpr::prev(9)}), true, "invalid sim model configuration: unknown function `bad`"},
        {fn("max", {SimExpr::prev(0), SimExpr::prev(7)}), true,
         "invalid sim model configuration: Prev(7) is out of range for 2 variables"},
    };
    for (const Case& k : cases) {
        Result<void> r = validate_sim_expr(k.expr, 2, 1, k.prev_allowed);
        if (k.message == nullptr) {
            EXPECT_TRUE(r.ok()) << k.expr.debug_form();
        } else {
            // The fatal form is needed here: reading error() makes sense only for a failed result.
            ASSERT_FALSE(r.ok()) << k.expr.debug_form();
            EXPECT_EQ(r.error().message(), k.message);
        }
    }
}

TEST(SimExpr, EvaluationGuardsAndFunctions) {
    SeededRng rng = rng_from_seed(1);
    // Prev(0) reads -3 and Prev(1) reads NaN; any higher index is beyond this state.
    const std::vector<double> prev{-3.0, kNaN};
    struct Case {
        SimExpr expr;
        double value;
    };
    // Expected values pin the guards: a divisor at or near zero gives 1e38 whatever the signs, exp
    // limits its argument to -87 and 87, ln raises its argument to at least 1e-38, and sqrt treats
    // negatives as 0. NaN falls to the lower bound in ln and sqrt, while min and max return the
    // other operand. `log` is base 10, so 1000 gives 3. The last case is 2.5 - (-3) = 5.5.
    const Case cases[] = {
        {div(c(5.0), c(0.0)), 1e38},
        {div(c(-5.0), c(1e-10)), 1e38},
        {div(c(-5.0), c(-1e-10)), 1e38},
        {div(c(1.0), c(4.0)), 0.25},
        {fn("exp", {c(100.0)}), std::exp(87.0)},
        {fn("exp", {c(-100.0)}), std::exp(-87.0)},
        {fn("log", {c(0.0)}), -38.0},
        {fn("ln", {c(-1.0)}), std::log(1e-38)},
        {fn("ln", {c(kNaN)}), std::log(1e-38)},
        {fn("sqrt", {c(-4.0)}), 0.0},
        {fn("sqrt", {c(kNaN)}), 0.0},
        {fn("min", {c(kNaN), c(3.0)}), 3.0},
        {fn("max", {c(2.0), c(kNaN)}), 2.0},
        {fn("pow", {c(2.0), c(10.0)}), 1024.0},
        {fn("abs", {SimExpr::prev(0)}), 3.0},
        {fn("floor", {c(-1.5)}), -2.0},
        {fn("ceil", {c(-1.5)}), -1.0},
        {fn("cos", {c(0.0)}), 1.0},
        // inside every guard the value is the plain function's
        {fn("sin", {c(0.5)}), std::sin(0.5)},
        {fn("tan", {c(0.5)}), std::tan(0.5)},
        {fn("exp", {c(1.5)}), std::exp(1.5)},
        {fn("log", {c(1000.0)}), 3.0},
        {fn("ln", {c(2.0)}), std::log(2.0)},
        {fn("sqrt", {c(2.0)}), std::sqrt(2.0)},
        {fn("min", {c(1.0), c(-2.0)}), -2.0},
        {fn("pow", {c(-2.0), c(3.0)}), -8.0},
        {sub(SimExpr::time(), SimExpr::prev(0)), 5.5},
    };
    for (const Case& k : cases) {
        EXPECT_EQ(eval_sim_expr(k.expr, prev, 2.5, {}, rng), k.value) << k.expr.debug_form();
    }
    // These need their own loop because NaN never compares equal, not even to itself. They show
    // where NaN passes through instead of being replaced by a guard: either operand of a division,
    // the argument of exp, and a NaN held in the state.
    const SimExpr nan_cases[] = {
        div(c(kNaN), c(1.0)), div(c(1.0), c(kNaN)), fn("exp", {c(kNaN)}), SimExpr::prev(1),
        SimExpr::prev(5), fn("pow", {c(2.0)}) /* missing argument reads NaN */, fn("sinh", {c(1.0)}),
    };
    for (const SimExpr& e : nan_cases) {
        EXPECT_TRUE(std::isnan(eval_sim_expr(e, prev, 0.0, {}, rng))) << e.debug_form();
    }
}

TEST(SimExpr, FunctionTableNamesAndArities) {
    // The expected names are string views, so the comparison below is of characters; two plain
    // char pointers would be compared by address.
    const std::pair<std::string_view, std::uint8_t> expected[] = {
        {"ln", 1}, {"log", 1}, {"exp", 1}, {"sqrt", 1}, {"abs", 1}, {"sin", 1}, {"cos", 1},
        {"tan", 1}, {"floor", 1}, {"ceil", 1}, {"min", 2}, {"max", 2}, {"pow", 2},
    };
    const auto table = sim_function_table();
    // Fatal, because the loop uses the table's size to index the expected array as well. Position
    // matters too, so reordering the table fails the test.
    ASSERT_EQ(table.size(), std::size(expected));
    for (std::size_t i = 0; i < table.size(); ++i) {
        EXPECT_EQ(table[i].name, expected[i].first) << i;
        EXPECT_EQ(table[i].arity, expected[i].second) << i;
    }
}

TEST(SimExpr, DrawsFollowEvaluationOrder) {
    // Means of 0 and 100 keep the two sources far apart, so taking a sample from the wrong one
    // cannot pass unnoticed.
    const std::vector<NoiseModel> noise{gaussian(0.0, 1.0), gaussian(100.0, 1.0)};
    SeededRng ref = rng_from_seed(9);
    // The samples are taken in separate statements because C++ does not fix the order in which the
    // operands of a subtraction are evaluated.
    const double first = noise[0].sample(ref);
    const double second = noise[1].sample(ref);
    // (n0 - n1) draws n0 first; swapping the operands swaps which draw each source gets.
    SeededRng a = rng_from_seed(9);
    EXPECT_EQ(eval_sim_expr(sub(SimExpr::noise(0), SimExpr::noise(1)), {}, 0.0, noise, a), first - second);
    SeededRng b = rng_from_seed(9);
    const double swapped = eval_sim_expr(sub(SimExpr::noise(1), SimExpr::noise(0)), {}, 0.0, noise, b);
    SeededRng ref2 = rng_from_seed(9);
    const double s1 = noise[1].sample(ref2);
    const double s0 = noise[0].sample(ref2);
    EXPECT_EQ(swapped, s1 - s0);
    // Two Noise(0) nodes draw twice.
    SeededRng d = rng_from_seed(9);
    SeededRng ref3 = rng_from_seed(9);
    const double x = noise[0].sample(ref3);
    const double y = noise[0].sample(ref3);
    // The sum shows that two draws were made and not one value used twice; it says nothing about
    // their order, since x + y equals y + x.
    EXPECT_EQ(eval_sim_expr(add(SimExpr::noise(0), SimExpr::noise(0)), {}, 0.0, noise, d), x + y);
}

TEST(SimExpr, DeepTreesNeedNoNativeRecursion) {
    test_helpers::expect_finishes_on_small_stack([] {
        // Deep enough that one native call frame per level would be expected to exhaust a small
        // stack.
        constexpr int kDepth = 300000;
        SimExpr e = SimExpr::time();
        for (int i = 0; i < kDepth; ++i) e = add(e, c(1.0));
        SimExpr copy = e;  // shares
        // Both arguments are the same shared tree, so building the call adds no second set of
        // 300000 levels.
        SimExpr call = fn("max", {e, copy});
        SeededRng rng = rng_from_seed(1);
        // Starting from t = 0.5 and adding 1 each time stays exact in a double at this size, so
        // the result is exactly 300000.5 and max of two equal values returns it.
        EXPECT_EQ(eval_sim_expr(call, {}, 0.5, {}, rng), kDepth + 0.5);
        EXPECT_TRUE(validate_sim_expr(call, 1, 0, false).ok());
        const std::string form = e.debug_form();
        // A search limited to position 0 is a prefix test and does not scan the long string.
        EXPECT_EQ(form.rfind("Add(Add(", 0), 0u);
        // Each level adds 17 characters, `Add(` in front and `, Const(1.0))` behind, so 14 per
        // level is a loose lower bound that a truncated form would miss.
        EXPECT_GT(form.size(), 14u * kDepth);
        // A right-leaning tree too; both are freed by the stack.
        SimExpr right = SimExpr::time();
        // Here each left operand waits on the value stack while the right side is evaluated, so
        // the stack grows to 300001 values, unlike the left-leaning tree above, which needs only a
        // few.
        for (int i = 0; i < kDepth; ++i) right = sub(c(1.0), right);
        EXPECT_TRUE(validate_sim_expr(right, 1, 0, true).ok());
        // Each level computes 1 minus the one below. From 0 the values alternate 1, 0, 1, 0, and
        // an even depth ends at 0; an odd kDepth would need 1 here.
        EXPECT_EQ(SimProgram(right).evaluate({}, 0.0, {}, rng), 0.0);
    });
}

// A random walk: x starts at 0 and gains one standard normal draw per step. The initial value is a
// constant and uses no draw, which the hand-made walk further down relies on.
Result<SimModel> walk_model(double dt = 0.1, std::uint64_t horizon = 10) {
    return SimModel::create({"x"}, dt, horizon, {c(0.0)}, {add(SimExpr::prev(0), SimExpr::noise(0))},
                            {gaussian(0.0, 1.0)});
}

TEST(SimModel, ChecksInOrder) {
    struct Case {
        std::function<Result<SimModel>()> make;
        const char* message;
    };
    // Builds a model whose expressions are valid whenever there is at least one variable, so that
    // only the names, dt, horizon and the two counts can be at fault.
    auto model = [](std::vector<std::string> names, double dt, std::uint64_t horizon, std::size_t init_count,
                    std::size_t advance_count) {
        return SimModel::create(std::move(names), dt, horizon, std::vector<SimExpr>(init_count, c(0.0)),
                                std::vector<SimExpr>(advance_count, SimExpr::prev(0)), {});
    };
    // Several cases break more than one rule, and the message shows which check runs first. The
    // first has repeated names, a zero dt, a zero horizon and no expressions, yet only dt is
    // reported; the case with no variables and a zero horizon reports the horizon.
    const Case cases[] = {
        {[&] { return model({"a", "a"}, 0.0, 0, 0, 0); },
         "invalid sim model configuration: dt must be finite and positive, got 0"},
        {[&] { return model({"x"}, -0.5, 1, 1, 1); },
         "invalid sim model configuration: dt must be finite and positive, got -0.5"},
        {[&] { return model({"x"}, kNaN, 1, 1, 1); },
         "invalid sim model configuration: dt must be finite and positive, got NaN"},
        {[&] { return model({"x"}, kInf, 1, 1, 1); },
         "invalid sim model configuration: dt must be finite and positive, got inf"},
        {[&] { return model({}, 1.0, 0, 0, 0); }, "invalid sim model configuration: horizon must be positive"},
        {[&] { return model({}, 1.0, 1, 0, 0); }, "invalid sim model configuration: at least one variable is required"},
        {[&] { return model({"a", "b", "a", "b"}, 1.0, 1, 4, 4); },
         "invalid sim model configuration: variable names must be unique, but `a` is repeated"},
        {[&] { return model({"a", "b"}, 1.0, 1, 1, 3); },
         "invalid sim model configuration: init and advance each need one expression per variable, got 1 and 3 for 2 variables"},
        {[&] { return SimModel::create({"x"}, 1.0, 1, {SimExpr::prev(0)}, {SimExpr::noise(0)}, {}); },
         "invalid sim model configuration: an init expression cannot read Prev; the initial state has no previous step"},
        {[&] { return SimModel::create({"x", "y"}, 1.0, 1, {c(0), c(0)}, {c(0), SimExpr::prev(2)}, {}); },
         "invalid sim model configuration: Prev(2) is out of range for 2 variables"},
        {[&] { return SimModel::create({"x"}, 1.0, 1, {SimExpr::noise(0)}, {c(0)}, {}); },
         "invalid sim model configuration: Noise(0) is out of range for 0 noise sources"},
    };
    for (const Case& k : cases) {
        Result<SimModel> r = k.make();
        ASSERT_FALSE(r.ok()) << k.message;
        EXPECT_EQ(r.error().message(), k.message);
    }
    EXPECT_TRUE(walk_model(5e-324, 1).ok());  // a subnormal dt passes
}

TEST(SimModel, SimulatesAccumulatedTimesAndMatchesItsSystem) {
    Result<SimModel> m = walk_model();
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(m->repr(), "SimModel(variables=[\"x\"], horizon=10)");
    SeededRng r1 = rng_from_seed(42);
    Result<signal::Trace> a = simulate(*m, r1);
    ASSERT_TRUE(a.ok());
    // A horizon of 10 gives 11 rows, the initial state and ten steps.
    ASSERT_EQ(a->len(), 11u);
    double t = 0.0;
    for (std::size_t k = 0; k < 11; ++k) {
        EXPECT_EQ(a->times()[k], t);
        // Repeats the addition that simulate makes; k * 0.1 would differ in the last bits for some
        // rows and fail the exact comparison.
        t = t + 0.1;
    }
    Result<StochasticSystem> s = to_stochastic_system(*m);
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(s->repr(), "StochasticSystem(variables=[\"x\"])");
    // The first run has advanced r1, so the second run needs a new generator with the same seed to
    // see the same draws.
    SeededRng r2 = rng_from_seed(42);
    Result<signal::Trace> b = simulate(*s, r2);
    ASSERT_TRUE(b.ok());
    EXPECT_EQ(*a->get("x"), *b->get("x"));
    // The walk itself, drawn by hand.
    SeededRng r3 = rng_from_seed(42);
    NoiseModel g = gaussian(0.0, 1.0);
    double x = 0.0;
    for (std::size_t k = 0; k < 11; ++k) {
        // Compared before the draw, because row 0 is the initial value and the first draw belongs
        // to row 1. The draw made after the last row is not compared with anything.
        EXPECT_EQ((*a->get("x"))[k], x);
        x = x + g.sample(r3);
    }
    SeededRng r4 = rng_from_seed(43);
    // A different seed must change the path, which rules out a simulation that ignores its
    // generator.
    EXPECT_NE(*simulate(*m, r4)->get("x"), *a->get("x"));
}

TEST(SimModel, TimeIsThatOfTheStateBeingAdvanced) {
    // The variable t stores the time its expression sees, and u stores the previous value of t, so
    // the two columns expose both the time passed to a step and the state it reads.
    Result<SimModel> m = SimModel::create({"t", "u"}, 0.5, 2, {SimExpr::time(), c(7.0)},
                                          {SimExpr::time(), SimExpr::prev(0)}, {});
    ASSERT_TRUE(m.ok());
    SeededRng rng = rng_from_seed(0);
    Result<signal::Trace> tr = simulate(*m, rng);
    ASSERT_TRUE(tr.ok());
    // The steps start at times 0 and 0.5, so rows 1 and 2 hold those times. Passing the time of
    // the new state would give 0, 0.5, 1.
    EXPECT_EQ(*tr->get("t"), (std::vector<double>{0.0, 0.0, 0.5}));
    // Row 2 holds t from row 1, which is 0. If u read the value of t updated in the same step, it
    // would be 0.5.
    EXPECT_EQ(*tr->get("u"), (std::vector<double>{7.0, 0.0, 0.0}));
}

TEST(SimModel, SimulationFailures) {
    struct Case {
        Result<SimModel> model;
        const char* message;
    };
    // Every model here passes create, since constants are not checked for being finite, and fails
    // only once it is run. In the second case 1e200 times 1e200 overflows to infinity at the first
    // step; in the third the times run 0, 1e308, infinity. In the last, `a` is NaN already in row
    // 0 and `b` infinite only in row 1, yet `b` is reported, because columns are checked whole and
    // one after another.
    Case cases[] = {
        {SimModel::create({"x"}, 1.0, 3, {c(kNaN)}, {SimExpr::prev(0)}, {}), "a trace value was not finite: NaN"},
        {SimModel::create({"x"}, 1.0, 3, {c(1e200)}, {mul(SimExpr::prev(0), c(1e200))}, {}),
         "a trace value was not finite: inf"},
        {SimModel::create({"x"}, 1e308, 2, {c(0)}, {c(0)}, {}), "a trace time was not finite: inf"},
        // the first failing variable in list order, though names sort the other way
        {SimModel::create({"b", "a"}, 1.0, 1, {c(0), c(kNaN)}, {c(kInf), c(0)}, {}),
         "a trace value was not finite: inf"},
    };
    for (Case& k : cases) {
        ASSERT_TRUE(k.model.ok());
        SeededRng rng = rng_from_seed(0);
        Result<signal::Trace> tr = simulate(*k.model, rng);
        ASSERT_FALSE(tr.ok());
        EXPECT_EQ(tr.error().message(), k.message);
    }
}

TEST(StochasticSystem, ChecksAndInitialLength) {
    // Emits one value whatever the number of variables, which suits a system of one variable and
    // is wrong for a system of two.
    auto init = [](SeededRng&) { return StochasticSystem::State{1.0}; };
    auto step = [](std::span<const double> s, double, SeededRng&) {
        return StochasticSystem::State(s.begin(), s.end());
    };
    Result<StochasticSystem> bad = StochasticSystem::create({"x", "x"}, init, step, 1.0, 1);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message(),
              "invalid stochastic system configuration: variable names must be unique, but `x` is repeated");
    Result<StochasticSystem> two = StochasticSystem::create({"x", "y"}, init, step, 1.0, 1);
    // Creation succeeds because it does not run the rules; the length mismatch appears when
    // simulate calls init.
    ASSERT_TRUE(two.ok());
    SeededRng rng = rng_from_seed(0);
    Result<signal::Trace> tr = simulate(*two, rng);
    ASSERT_FALSE(tr.ok());
    EXPECT_EQ(tr.error().message(),
              "invalid stochastic system configuration: the system emitted 1 values but has 2 variables");
}

TEST(StochasticSystem, HugeHorizonIsAnAllocationFailure) {
    auto init = [](SeededRng&) { return StochasticSystem::State{1.0}; };
    auto step = [](std::span<const double> s, double, SeededRng&) {
        return StochasticSystem::State(s.begin(), s.end());
    };
    // The first horizon is the one where adding 1 would wrap to 0. The second has a valid row
    // count, but at 16 bytes per row it asks for 2 to the power 62 bytes. Creation accepts both,
    // since it only requires the horizon to be positive.
    for (std::uint64_t horizon : {std::numeric_limits<std::uint64_t>::max(), std::uint64_t{1} << 58}) {
        Result<StochasticSystem> s = StochasticSystem::create({"x"}, init, step, 1.0, horizon);
        ASSERT_TRUE(s.ok());
        SeededRng rng = rng_from_seed(0);
        EXPECT_THROW((void)simulate(*s, rng), std::bad_alloc);
    }
}

}  // namespace
}  // namespace korvel::stats
