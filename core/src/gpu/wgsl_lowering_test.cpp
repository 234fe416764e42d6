/*
 * Checks the WGSL text that the lowerings write against expected strings; no shader is compiled or
 * run here. A test builds a formula or model expression, passes it to a lowering with its own
 * WgslBody or TemporalLowering, and compares the appended text, the returned name and sometimes
 * the counters. Value and node names are numbered in the order the lines are written, so visiting
 * operands in another order or adding one line shifts later names and fails the exact comparisons.
 * Both state structs borrow the variable names and the rounding bounds through spans and pointers,
 * so the tests keep those alive until the lowering has returned.
 */
#include "gpu/wgsl_lowering.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "small_stack_test_util.h"
#include "stats/noise.h"
#include "test_helpers.h"

namespace korvel::gpu {
namespace {

using namespace test_helpers;
using formula::parse_formula;
using stats::SimExpr;
using stats::SimExprKind;

// One row of the golden table. Variable k is names[k], so the position in `names`, not the order
// of appearance in the formula, decides the index: "y >= x" with names x, y reads state[1u] first.
struct AtemporalCase {
    const char* formula;
    std::vector<std::string> names;
    // The whole body text, compared for equality, so indentation and line ends count too.
    const char* lines;
    // The name the lowering must return, which is that of the last line written, because a root
    // gets its line after its operands.
    const char* value;
};

// A comparison lowers to a margin whose sign tells the verdict: "x < 3" becomes 3 - x, so x = 1
// gives 2 and x = 5 gives -2. Strict and non-strict forms share one text. Equality gives
// -abs(difference), at most 0 and 0 only when both sides agree, and inequality gives its negation.
// Not, and, or, implies then become negation, min, max and max(-left, right) of these margins.
TEST(AtemporalLowering, GoldenTexts) {
    // WGSL's select takes the value for false first, so a vanishing divisor yields the constant in
    // the second place: 1e38 for a quotient, 0.0 for a remainder. A variable read twice gets two
    // lines, as v0 and v3 in the power case, since equal subterms are not shared. The last case
    // has a literal above 2^53, where doubles are 2 apart: 12345678901234567 is held as
    // 12345678901234568 and prints as 1.2345678901234568e16.
    const AtemporalCase cases[] = {
        {"x < 3", {"x"}, "    let v0 = state[0u];\n    let v1 = f32(3.0);\n    let v2 = v1 - v0;\n", "v2"},
        {"x <= 3", {"x"}, "    let v0 = state[0u];\n    let v1 = f32(3.0);\n    let v2 = v1 - v0;\n", "v2"},
        {"x > y", {"x", "y"}, "    let v0 = state[0u];\n    let v1 = state[1u];\n    let v2 = v0 - v1;\n", "v2"},
        {"y >= x", {"x", "y"}, "    let v0 = state[1u];\n    let v1 = state[0u];\n    let v2 = v0 - v1;\n", "v2"},
        {"x == 0.5", {"x"}, "    let v0 = state[0u];\n    let v1 = f32(0.5);\n    let v2 = -abs(v0 - v1);\n", "v2"},
        {"x != 1e-7", {"x"}, "    let v0 = state[0u];\n    let v1 = f32(1e-7);\n    let v2 = abs(v0 - v1);\n", "v2"},
        {"not x > 1", {"x"},
         "    let v0 = state[0u];\n    let v1 = f32(1.0);\n    let v2 = v0 - v1;\n    let v3 = -v2;\n", "v3"},
        {"x > 1 and y < 2", {"x", "y"},
         "    let v0 = state[0u];\n    let v1 = f32(1.0);\n    let v2 = v0 - v1;\n"
         "    let v3 = state[1u];\n    let v4 = f32(2.0);\n    let v5 = v4 - v3;\n    let v6 = min(v2, v5);\n",
         "v6"},
        {"x > 1 or y < 2", {"x", "y"},
         "    let v0 = state[0u];\n    let v1 = f32(1.0);\n    let v2 = v0 - v1;\n"
         "    let v3 = state[1u];\n    let v4 = f32(2.0);\n    let v5 = v4 - v3;\n    let v6 = max(v2, v5);\n",
         "v6"},
        {"x > 1 implies y < 2", {"x", "y"},
         "    let v0 = state[0u];\n    let v1 = f32(1.0);\n    let v2 = v0 - v1;\n"
         "    let v3 = state[1u];\n    let v4 = f32(2.0);\n    let v5 = v4 - v3;\n    let v6 = max(-v2, v5);\n",
         "v6"},
        {"x / y > 0", {"x", "y"},
         "    let v0 = state[0u];\n    let v1 = state[1u];\n    let v2 = select(v0 / v1, 1e38, divisor_vanishes(v1));\n"
         "    let v3 = f32(0.0);\n    let v4 = v2 - v3;\n",
         "v4"},
        {"x % 2 > 0", {"x"},
         "    let v0 = state[0u];\n    let v1 = f32(2.0);\n    let v2 = select(v0 % v1, 0.0, divisor_vanishes(v1));\n"
         "    let v3 = f32(0.0);\n    let v4 = v2 - v3;\n",
         "v4"},
        {"x ^ 2 + x * 3 - 1 > 0", {"x"},
         "    let v0 = state[0u];\n    let v1 = f32(2.0);\n    let v2 = power(v0, v1);\n    let v3 = state[0u];\n"
         "    let v4 = f32(3.0);\n    let v5 = v3 * v4;\n    let v6 = v2 + v5;\n    let v7 = f32(1.0);\n"
         "    let v8 = v6 - v7;\n    let v9 = f32(0.0);\n    let v10 = v8 - v9;\n",
         "v10"},
        {"abs(x) + sin(x) + cos(x) + tan(x) + floor(x) + ceil(x) > 0", {"x"},
         "    let v0 = state[0u];\n    let v1 = abs(v0);\n    let v2 = state[0u];\n    let v3 = sin(v2);\n"
         "    let v4 = v1 + v3;\n    let v5 = state[0u];\n    let v6 = cos(v5);\n    let v7 = v4 + v6;\n"
         "    let v8 = state[0u];\n    let v9 = tan(v8);\n    let v10 = v7 + v9;\n    let v11 = state[0u];\n"
         "    let v12 = floor(v11);\n    let v13 = v10 + v12;\n    let v14 = state[0u];\n    let v15 = ceil(v14);\n"
         "    let v16 = v13 + v15;\n    let v17 = f32(0.0);\n    let v18 = v16 - v17;\n",
         "v18"},
        {"sqrt(x) < exp(x)", {"x"},
         "    let v0 = state[0u];\n    let v1 = sqrt(sqrt_argument(v0));\n    let v2 = state[0u];\n"
         "    let v3 = exp(exp_argument(v2));\n    let v4 = v3 - v1;\n",
         "v4"},
        {"ln(x) < log(x)", {"x"},
         "    let v0 = state[0u];\n    let v1 = log(log_argument(v0));\n    let v2 = state[0u];\n"
         "    let v3 = log(log_argument(v2)) / ln_10;\n    let v4 = v3 - v1;\n",
         "v4"},
        {"min(x, 1) < max(x, 2)", {"x"},
         "    let v0 = state[0u];\n    let v1 = f32(1.0);\n    let v2 = min(v0, v1);\n    let v3 = state[0u];\n"
         "    let v4 = f32(2.0);\n    let v5 = max(v3, v4);\n    let v6 = v5 - v2;\n",
         "v6"},
        {"x > 12345678901234567", {"x"}, "    let v0 = state[0u];\n    let v1 = f32(1.2345678901234568e16);\n    let v2 = v0 - v1;\n",
         "v2"},
    };
    for (const AtemporalCase& c : cases) {
        SCOPED_TRACE(c.formula);
        WgslBody out;
        Result<std::string> value = atemporal_formula_to_wgsl(parse(c.formula), out, c.names, kSampleStateAccess);
        ASSERT_TRUE(value.ok()) << value.error().message();
        EXPECT_EQ(out.text, c.lines);
        EXPECT_EQ(*value, c.value);
    }
}

// Starting at 4, the three nodes of "b > a" take v4, v5 and v6 and leave the counter at 7.
// Appending to a body that already holds values therefore cannot reuse one of their names, which
// WGSL would reject as a redeclaration in the same scope.
TEST(AtemporalLowering, AccessAndCounterContinue) {
    // The counter goes on from where the body stands; the access decides the
    // text of every variable read.
    WgslBody out;
    out.counter = 4;
    const std::vector<std::string> names{"a", "b"};
    Result<std::string> value = atemporal_formula_to_wgsl(parse("b > a"), out, names, kMarginStateAccess);
    ASSERT_TRUE(value.ok());
    EXPECT_EQ(out.text, "    let v4 = (*state)[1u];\n    let v5 = (*state)[0u];\n    let v6 = v4 - v5;\n");
    EXPECT_EQ(*value, "v6");
    EXPECT_EQ(out.counter, 7u);

    // A second body counts from 0 again, as names need to be unique only within one function. The
    // text reads [i] without declaring it, so a caller using kTraceAccess must place these lines
    // inside a loop over i.
    WgslBody trace;
    ASSERT_TRUE(atemporal_formula_to_wgsl(parse("a > 0"), trace, names, kTraceAccess).ok());
    EXPECT_EQ(trace.text, "    let v0 = (*trace)[0u][i];\n    let v1 = f32(0.0);\n    let v2 = v0 - v1;\n");
}

TEST(AtemporalLowering, RoundingBoundsBesideEveryValue) {
    // With bounds tracked, every value has its bound beside it: an exact
    // variable 0, one whose recorded value rounds bound_load of it, one
    // whose lift alone rounds bound_lift, a literal its own 32-bit rounding
    // (at least 2^-125); each comparison then checks its verdict.
    const std::vector<std::string> names{"x", "y", "z"};
    // Indexed like `names`: x is Twice, y is Exact and z is Once. Only x needs its recorded value,
    // so base_state appears in the line of e0 alone.
    const LoadRounding loads[] = {LoadRounding::Twice, LoadRounding::Exact, LoadRounding::Once};
    const ErrorTracking errors{loads, "base_state[", "u]"};
    WgslBody out;
    // The body keeps a pointer to `errors`, which in turn views `loads`; both must outlive the
    // lowering call.
    out.errors = &errors;
    Result<std::string> value =
        atemporal_formula_to_wgsl(parse("x * 0.1 + y > 2 or y == 3 or z < 1e-40"), out, names, kSampleStateAccess);
    ASSERT_TRUE(value.ok()) << value.error().message();
    // Literals exact in 32 bits (2 and 3) get a bound of 0.0, 0.1 gets about 1.49e-9, and 1e-40
    // gets the floor 2^-125, printed as 2.350988701644575e-38. Each comparison passes bound_sum
    // its left value and its negated right value in source order, even for "z < 1e-40", whose
    // margin v13 is right minus left. The joins v10 and v14 have no bound line: the verdicts were
    // already checked at the comparisons beneath them, so the numbering of e skips 10.
    EXPECT_EQ(out.text,
              "    let v0 = state[0u];\n    let e0 = bound_load(v0, base_state[0u]);\n"
              "    let v1 = f32(0.1);\n    let e1 = f32(1.4901161415892261e-9);\n"
              "    let v2 = v0 * v1;\n    let e2 = bound_product(v2, v0, v1, e0, e1);\n"
              "    let v3 = state[1u];\n    let e3 = 0.0;\n"
              "    let v4 = v2 + v3;\n    let e4 = bound_sum(v4, v2, v3, e2, e3);\n"
              "    let v5 = f32(2.0);\n    let e5 = f32(0.0);\n"
              "    let v6 = v4 - v5;\n    let e6 = bound_sum(v6, v4, -v5, e4, e5);\n    check_verdict(v6, e6);\n"
              "    let v7 = state[1u];\n    let e7 = 0.0;\n    let v8 = f32(3.0);\n    let e8 = f32(0.0);\n"
              "    let v9 = -abs(v7 - v8);\n    let e9 = bound_sum(v9, v7, -v8, e7, e8);\n    check_verdict(v9, e9);\n"
              "    let v10 = max(v6, v9);\n"
              "    let v11 = state[2u];\n    let e11 = bound_lift(v11);\n"
              "    let v12 = f32(1e-40);\n    let e12 = f32(2.350988701644575e-38);\n"
              "    let v13 = v12 - v11;\n    let e13 = bound_sum(v13, v11, -v12, e11, e12);\n    check_verdict(v13, e13);\n"
              "    let v14 = max(v10, v13);\n");
    EXPECT_EQ(*value, "v14");
}

// The lowering succeeds on a literal that has no WGSL spelling, so the caller gets no error at
// this stage and the shader fails only when it is validated. Just the literal's text is searched
// for, as the other lines are covered by the golden cases.
TEST(AtemporalLowering, NonFiniteLiteralsPrintAsBareWords) {
    const std::vector<std::string> names{"x"};
    const struct {
        double literal;
        const char* text;
    } cases[] = {{kInf, "f32(inf)"}, {-kInf, "f32(-inf)"}, {kNaN, "f32(NaN)"}};
    for (const auto& c : cases) {
        WgslBody out;
        const Formula f = pred(var("x"), Comparison::Greater, lit(c.literal));
        ASSERT_TRUE(atemporal_formula_to_wgsl(f, out, names, kSampleStateAccess).ok());
        EXPECT_NE(out.text.find(c.text), std::string::npos) << out.text;
    }
}

// Covers the three ways a formula is refused: an operator that needs other times or a probability,
// a name outside `names`, and a call outside the function table. The offending operator may sit
// below others, as `once` under a negation, and the message still names that inner word.
TEST(AtemporalLowering, Errors) {
    const std::vector<std::string> names{"x"};
    // Builds the full message, including the prefix that the error type puts before the lowering's
    // own words.
    auto cannot = [](const char* word) {
        return std::string("could not transpile to a GPU shader: the GPU path cannot evaluate `") + word +
               "` here; run this formula on the CPU monitor";
    };
    const struct {
        Formula formula;
        ErrorKind kind;
        // Empty when only the kind is compared. The call "pow" is refused even with two arguments:
        // a formula writes powers with the ^ operator, while model expressions do accept pow with
        // two arguments.
        std::string message;
    } cases[] = {
        {parse("always (x > 0)"), ErrorKind::TranspileFailed, cannot("always")},
        {parse("x > 0 and eventually[0, 1] (x > 1)"), ErrorKind::TranspileFailed, cannot("eventually")},
        {parse("x > 0 until x < 0"), ErrorKind::TranspileFailed, cannot("until")},
        {parse("next (x > 0)"), ErrorKind::TranspileFailed, cannot("next")},
        {parse("x > 0 since x < 0"), ErrorKind::TranspileFailed, cannot("since")},
        {parse("historically (x > 0)"), ErrorKind::TranspileFailed, cannot("historically")},
        {parse("not (once (x > 0))"), ErrorKind::TranspileFailed, cannot("once")},
        {Formula::probabilistic(formula::ProbComparison::GreaterEqual, 0.9, gt0("x")), ErrorKind::TranspileFailed,
         cannot("P")},
        {gt0("y"), ErrorKind::UnknownVariable, ""},
        {pred(Expr::call("hypot", {var("x"), var("x")}), Comparison::Greater, lit(0)), ErrorKind::UnknownFunction,
         ""},
        {pred(Expr::call("pow", {var("x"), lit(2)}), Comparison::Greater, lit(0)), ErrorKind::UnknownFunction, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(format_formula(c.formula));
        WgslBody out;
        Result<std::string> value = atemporal_formula_to_wgsl(c.formula, out, names, kSampleStateAccess);
        ASSERT_FALSE(value.ok());
        EXPECT_EQ(value.error().kind(), c.kind);
        if (!c.message.empty()) {
            EXPECT_EQ(value.error().message(), c.message);
        }
    }
    // A known function with another argument count is reported with the
    // count given, before the unknown variable z is reached.
    WgslBody out;
    // Two errors are present here, a wrong argument count on the left and the unknown z on the
    // right, so the result shows which one wins. The walk reaches the call first and stops there.
    Result<std::string> arity =
        atemporal_formula_to_wgsl(pred(Expr::call("max", {var("x")}), Comparison::Greater, var("z")), out, names,
                                  kSampleStateAccess);
    ASSERT_FALSE(arity.ok());
    const auto* unknown = arity.error().get_if<err::UnknownFunction>();
    ASSERT_NE(unknown, nullptr);
    EXPECT_EQ(unknown->name, "max");
    EXPECT_EQ(unknown->arguments, 1u);
}

}  // namespace
}  // namespace korvel::gpu

namespace korvel::gpu {
namespace {

using namespace test_helpers;

// Copies of what a temporal lowering produced, so that they stay valid after the TemporalLowering
// and the names it views are gone.
struct Lowered {
    std::string functions;
    std::string calls;
    // Name of the formula's own node array, or empty when the lowering failed.
    std::string root;
    std::uint64_t nodes;
};

// Lowers `f` over `times` time points with one trace row per name. `names` may be a temporary of
// the caller, since the span in `state` is used only during this call.
Lowered lower_temporal(const Formula& f, const std::vector<std::string>& names, std::uint64_t times) {
    TemporalLowering state;
    state.names = names;
    state.times = times;
    state.variables = names.size();
    Result<std::string> root = temporal_formula_to_wgsl(f, state);
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot stand in a function
    // that returns one. A failure is recorded and the empty root is returned below.
    EXPECT_TRUE(root.ok()) << root.error().message();
    return {state.functions, state.calls, root.ok() ? *root : "", state.nodes};
}

TEST(TemporalLowering, WindowOverALeaf) {
    // The leaf's lines come from the atemporal lowering with its fixed indentation, hence their
    // shallow indent inside the loop. The window node scans all times and keeps those inside the
    // bounds. With times 0 and 1, i = 0 has the window [0.5, 2] and takes child[1]; i = 1 has
    // [1.5, 3], which holds no time, so its value stays at positive infinity, the neutral element
    // of min.
    const Lowered l = lower_temporal(formula::parse_formula("always[0.5, 2](x > 0)").value(), {"x"}, 2);
    EXPECT_EQ(l.functions, R"(fn node_0(trace: ptr<function, array<array<f32, 2>, 1>>, out: ptr<function, array<f32, 2>>) {
    for (var i = 0u; i < 2u; i = i + 1u) {
    let v0 = (*trace)[0u][i];
    let v1 = f32(0.0);
    let v2 = v0 - v1;
        (*out)[i] = v2;
    }
}

fn node_1(times: ptr<function, array<f32, 2>>, child: ptr<function, array<f32, 2>>, out: ptr<function, array<f32, 2>>) {
    let inf_bits = 0x7f800000u;
    for (var i = 0u; i < 2u; i = i + 1u) {
        var acc = bitcast<f32>(inf_bits);
        for (var j = 0u; j < 2u; j = j + 1u) {
            let tj = (*times)[j];
            if (tj >= (*times)[i] + f32(0.5) && tj <= (*times)[i] + f32(2.0)) {
                acc = min(acc, (*child)[j]);
            }
        }
        (*out)[i] = acc;
    }
}

)");
    // Each array is declared just before the call that fills it, and a child's call precedes its
    // parent's, since the parent reads the finished child array. The leaf takes the trace, the
    // window node the times and its child.
    EXPECT_EQ(l.calls, R"(    var n0: array<f32, 2>;
    node_0(trace, &n0);
    var n1: array<f32, 2>;
    node_1(times, &n0, &n1);
)");
    EXPECT_EQ(l.root, "n1");
    EXPECT_EQ(l.nodes, 2u);
}

TEST(TemporalLowering, LeavesCheckTheirVerdictAtEveryTime) {
    // Inside a leaf, i is the time: the recorded value of variable k is
    // base_state[k T + i], and the check runs at every time.
    const LoadRounding inexact[] = {LoadRounding::Twice};
    // The index k is placed between the two texts, giving base_state[0u * 2u + i] for k = 0. The
    // stride 2 is spelled out here by the caller, so it has to agree with `state.times` below; the
    // lowering does not derive one from the other.
    const ErrorTracking errors{inexact, "base_state[", "u * 2u + i]"};
    TemporalLowering state;
    const std::vector<std::string> names{"x"};
    state.names = names;
    state.times = 2;
    state.variables = 1;
    state.errors = &errors;
    ASSERT_TRUE(temporal_formula_to_wgsl(formula::parse_formula("always (x > 0.5)").value(), state).ok());
    EXPECT_NE(state.functions.find("    for (var i = 0u; i < 2u; i = i + 1u) {\n"
                                   "    let v0 = (*trace)[0u][i];\n"
                                   "    let e0 = bound_load(v0, base_state[0u * 2u + i]);\n"
                                   "    let v1 = f32(0.5);\n    let e1 = f32(0.0);\n"
                                   "    let v2 = v0 - v1;\n    let e2 = bound_sum(v2, v0, -v1, e0, e1);\n"
                                   "    check_verdict(v2, e2);\n        (*out)[i] = v2;\n    }\n"),
              std::string::npos)
        << state.functions;
}

TEST(TemporalLowering, UntilAndSince) {
    const Lowered until = lower_temporal(formula::parse_formula("x < 1 until[0, 1] x > 0").value(), {"x"}, 2);
    // The text is compared from node_2 to the end, past the two leaves. With times 0 and 1 and
    // bounds [0, 1], i = 0 gives max(rpsi[0], min(rpsi[1], lphi[0])): the left side counts from i
    // up to but excluding j. min_phi is updated before the window tests, so times ahead of the
    // window still constrain the result. A window starting after the last time leaves negative
    // infinity. Unlike the single-operand windows, these bounds are widened by window_tolerance.
    EXPECT_EQ(until.functions.substr(until.functions.find("fn node_2")),
              R"(fn node_2(times: ptr<function, array<f32, 2>>, lphi: ptr<function, array<f32, 2>>, rpsi: ptr<function, array<f32, 2>>, out: ptr<function, array<f32, 2>>) {
    let inf_bits = 0x7f800000u;
    for (var i = 0u; i < 2u; i = i + 1u) {
        let ws = (*times)[i] + f32(0.0);
        var best = -bitcast<f32>(inf_bits);
        var min_phi = bitcast<f32>(inf_bits);
        for (var j = i; ws <= (*times)[1u] && j < 2u; j = j + 1u) {
            if (j > i) {
                min_phi = min(min_phi, (*lphi)[j - 1u]);
            }
            if ((*times)[j] > (*times)[i] + f32(1.0) + window_tolerance) { break; }
            if ((*times)[j] >= ws - window_tolerance) {
                best = max(best, min((*rpsi)[j], min_phi));
            }
        }
        (*out)[i] = best;
    }
}

)");
    EXPECT_EQ(until.calls.substr(until.calls.find("    var n2")),
              "    var n2: array<f32, 2>;\n    node_2(times, &n0, &n1, &n2);\n");

    const Lowered since = lower_temporal(formula::parse_formula("x < 1 since[2, 3] y > 0").value(), {"x", "y"}, 2);
    // Mirrors until, walking back from i, with the left side counted after j up to and including
    // i. The loop runs on k = j + 1 because an unsigned j cannot fall below 0, so a test such as j
    // >= 0 would never end it. With times 0 and 1 and bounds [2, 3], `we` is -2 and then -1, both
    // before the first time, and both results stay at negative infinity.
    EXPECT_EQ(since.functions.substr(since.functions.find("fn node_2")),
              R"(fn node_2(times: ptr<function, array<f32, 2>>, lphi: ptr<function, array<f32, 2>>, rpsi: ptr<function, array<f32, 2>>, out: ptr<function, array<f32, 2>>) {
    let inf_bits = 0x7f800000u;
    for (var i = 0u; i < 2u; i = i + 1u) {
        let we = (*times)[i] - f32(2.0);
        var best = -bitcast<f32>(inf_bits);
        var min_phi = bitcast<f32>(inf_bits);
        for (var k = i + 1u; we >= (*times)[0u] && k > 0u; k = k - 1u) {
            let j = k - 1u;
            if (j < i) {
                min_phi = min(min_phi, (*lphi)[j + 1u]);
            }
            if ((*times)[j] < (*times)[i] - f32(3.0) - window_tolerance) { break; }
            if ((*times)[j] <= we + window_tolerance) {
                best = max(best, min((*rpsi)[j], min_phi));
            }
        }
        (*out)[i] = best;
    }
}

)");
    // Unbounded: no early stop.
    const Lowered open = lower_temporal(formula::parse_formula("x < 1 since y > 0").value(), {"x", "y"}, 2);
    // With an infinite upper bound there is no time past which the scan could stop, and an
    // infinite literal would be refused by WGSL, so the whole comparison is left out.
    EXPECT_EQ(open.functions.find("break"), std::string::npos);
}

TEST(TemporalLowering, NextAndCombinations) {
    const Lowered l = lower_temporal(
        formula::parse_formula("not (next (x > 0)) implies (x > 0 or (next (x > 1) and x < 2))").value(), {"x"}, 3);
    // With three times, the outputs are child[1], child[2] and negative infinity, as the last time
    // has no successor. Stopping at i + 1 < 3 keeps the read of child[i + 1] inside the array.
    EXPECT_NE(l.functions.find(R"(fn node_1(child: ptr<function, array<f32, 3>>, out: ptr<function, array<f32, 3>>) {
    let inf_bits = 0x7f800000u;
    for (var i = 0u; i + 1u < 3u; i = i + 1u) {
        (*out)[i] = (*child)[i + 1u];
    }
    (*out)[2u] = -bitcast<f32>(inf_bits);
}
)"),
              std::string::npos)
        << l.functions;
    EXPECT_NE(l.functions.find(R"(fn node_2(c0: ptr<function, array<f32, 3>>, out: ptr<function, array<f32, 3>>) {
    for (var i = 0u; i < 3u; i = i + 1u) {
        (*out)[i] = -(*c0)[i];
    }
}
)"),
              std::string::npos);
    // Nodes are numbered as they are finished, children first.
    EXPECT_EQ(l.calls, R"(    var n0: array<f32, 3>;
    node_0(trace, &n0);
    var n1: array<f32, 3>;
    node_1(&n0, &n1);
    var n2: array<f32, 3>;
    node_2(&n1, &n2);
    var n3: array<f32, 3>;
    node_3(trace, &n3);
    var n4: array<f32, 3>;
    node_4(trace, &n4);
    var n5: array<f32, 3>;
    node_5(&n4, &n5);
    var n6: array<f32, 3>;
    node_6(trace, &n6);
    var n7: array<f32, 3>;
    node_7(&n5, &n6, &n7);
    var n8: array<f32, 3>;
    node_8(&n3, &n7, &n8);
    var n9: array<f32, 3>;
    node_9(&n2, &n8, &n9);
)");
    const char* combinations[] = {"(*out)[i] = min((*c0)[i], (*c1)[i]);", "(*out)[i] = max((*c0)[i], (*c1)[i]);",
                                  "(*out)[i] = max(-(*c0)[i], (*c1)[i]);"};
    for (const char* line : combinations) EXPECT_NE(l.functions.find(line), std::string::npos) << line;
}

// Future windows add the bounds to the current time; past windows subtract them, which swaps their
// roles: historically[1, 2] at time 5 covers 3 to 4. An infinite bound drops its comparison, while
// a lower bound of 0 is still written, since the scan visits every time and would otherwise admit
// earlier ones. The start value is the neutral element of the combining function, so it is also
// the result of an empty window.
TEST(TemporalLowering, WindowConditions) {
    const struct {
        const char* formula;
        const char* condition;
        const char* start;
        const char* combine;
    } cases[] = {
        {"always[1, 2](x > 0)", "if (tj >= (*times)[i] + f32(1.0) && tj <= (*times)[i] + f32(2.0)) {",
         "var acc = bitcast<f32>(inf_bits);", "acc = min(acc, (*child)[j]);"},
        {"always[1, inf](x > 0)", "if (tj >= (*times)[i] + f32(1.0)) {", "var acc = bitcast<f32>(inf_bits);",
         "acc = min(acc, (*child)[j]);"},
        {"eventually[0, 0.25](x > 0)", "if (tj >= (*times)[i] + f32(0.0) && tj <= (*times)[i] + f32(0.25)) {",
         "var acc = -bitcast<f32>(inf_bits);", "acc = max(acc, (*child)[j]);"},
        {"historically[1, 2](x > 0)", "if (tj >= (*times)[i] - f32(2.0) && tj <= (*times)[i] - f32(1.0)) {",
         "var acc = bitcast<f32>(inf_bits);", "acc = min(acc, (*child)[j]);"},
        {"once[3, inf](x > 0)", "if (tj <= (*times)[i] - f32(3.0)) {", "var acc = -bitcast<f32>(inf_bits);",
         "acc = max(acc, (*child)[j]);"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.formula);
        const Lowered l = lower_temporal(formula::parse_formula(c.formula).value(), {"x"}, 4);
        EXPECT_NE(l.functions.find(c.condition), std::string::npos) << l.functions;
        EXPECT_NE(l.functions.find(c.start), std::string::npos);
        EXPECT_NE(l.functions.find(c.combine), std::string::npos);
    }
}

TEST(TemporalLowering, AtemporalOperandsShareOneLeaf) {
    // (x > 0 and y < 1) or not x > 2 has no temporal operator: one leaf, and
    // the always over it is the only other node.
    const Lowered l =
        lower_temporal(formula::parse_formula("always ((x > 0 and y < 1) or not (x > 2))").value(), {"x", "y"}, 2);
    EXPECT_EQ(l.nodes, 2u);
    // Both comparisons on x and the one on y are numbered in a single body: v6 is the min of the
    // conjunction and v9 the margin of x > 2. Splitting the operands into nodes would cost an
    // array and a loop for each.
    EXPECT_NE(l.functions.find("    let v10 = -v9;\n    let v11 = max(v6, v10);\n        (*out)[i] = v11;\n"), std::string::npos)
        << l.functions;
}

// Errors found while lowering a leaf must come back through the temporal walk unchanged, be it a
// refused operator or an unknown name.
TEST(TemporalLowering, Errors) {
    const std::vector<std::string> names{"x"};
    const struct {
        Formula formula;
        ErrorKind kind;
        // Null when only the kind is compared.
        const char* message;
    } cases[] = {
        {Formula::always({}, Formula::probabilistic(formula::ProbComparison::Less, 0.5, gt0("x"))),
         ErrorKind::TranspileFailed,
         "could not transpile to a GPU shader: the GPU path cannot evaluate `P` here; run this formula on the CPU "
         "monitor"},
        // P over a temporal operand is still a leaf, refused for the P.
        {Formula::conjunction(Formula::probabilistic(formula::ProbComparison::Less, 0.5,
                                                     Formula::always({}, gt0("x"))),
                              Formula::next(gt0("x"))),
         ErrorKind::TranspileFailed,
         "could not transpile to a GPU shader: the GPU path cannot evaluate `P` here; run this formula on the CPU "
         "monitor"},
        {Formula::eventually({}, gt0("w")), ErrorKind::UnknownVariable, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(format_formula(c.formula));
        TemporalLowering state;
        state.names = names;
        state.times = 2;
        state.variables = 1;
        Result<std::string> root = temporal_formula_to_wgsl(c.formula, state);
        ASSERT_FALSE(root.ok());
        EXPECT_EQ(root.error().kind(), c.kind);
        if (c.message != nullptr) {
            EXPECT_EQ(root.error().message(), c.message);
        }
    }
}

// ---------------------------------------------------------------------------
// Model expressions.

SimExpr bin(SimExprKind k, SimExpr a, SimExpr b) { return SimExpr::binary(k, std::move(a), std::move(b)); }

// Operands get their lines left to right, and each Noise node is one call of draw_residual on its
// own line, so the order of lines also fixes the order in which draws are taken. Division and the
// functions with restricted arguments use the same guards as in formulas.
TEST(SimExprLowering, GoldenTexts) {
    const struct {
        SimExpr expr;
        const char* lines;
        const char* value;
    } cases[] = {
        {SimExpr::prev(2), "    let v0 = (*prev)[2u];\n", "v0"},
        {SimExpr::time(), "    let v0 = t;\n", "v0"},
        {SimExpr::constant(0.1), "    let v0 = f32(0.1);\n", "v0"},
        {SimExpr::noise(1), "    let v0 = draw_residual(1u, rng);\n", "v0"},
        {bin(SimExprKind::Add, bin(SimExprKind::Mul, SimExpr::prev(0), SimExpr::constant(0.9)), SimExpr::noise(0)),
         "    let v0 = (*prev)[0u];\n    let v1 = f32(0.9);\n    let v2 = v0 * v1;\n"
         "    let v3 = draw_residual(0u, rng);\n    let v4 = v2 + v3;\n",
         "v4"},
        {bin(SimExprKind::Sub, SimExpr::time(), bin(SimExprKind::Div, SimExpr::prev(0), SimExpr::prev(1))),
         "    let v0 = t;\n    let v1 = (*prev)[0u];\n    let v2 = (*prev)[1u];\n"
         "    let v3 = select(v1 / v2, 1e38, divisor_vanishes(v2));\n    let v4 = v0 - v3;\n",
         "v4"},
        {SimExpr::call("pow", {SimExpr::prev(0), SimExpr::constant(2)}),
         "    let v0 = (*prev)[0u];\n    let v1 = f32(2.0);\n    let v2 = power(v0, v1);\n", "v2"},
        {SimExpr::call("ln", {SimExpr::call("exp", {SimExpr::prev(0)})}),
         "    let v0 = (*prev)[0u];\n    let v1 = exp(exp_argument(v0));\n    let v2 = log(log_argument(v1));\n",
         "v2"},
        {SimExpr::call("log", {SimExpr::call("sqrt", {SimExpr::prev(0)})}),
         "    let v0 = (*prev)[0u];\n    let v1 = sqrt(sqrt_argument(v0));\n"
         "    let v2 = log(log_argument(v1)) / ln_10;\n",
         "v2"},
        {SimExpr::call("max", {SimExpr::call("min", {SimExpr::prev(0), SimExpr::constant(1)}),
                               SimExpr::call("floor", {SimExpr::time()})}),
         "    let v0 = (*prev)[0u];\n    let v1 = f32(1.0);\n    let v2 = min(v0, v1);\n    let v3 = t;\n"
         "    let v4 = floor(v3);\n    let v5 = max(v2, v4);\n",
         "v5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expr.debug_form());
        WgslBody out;
        Result<std::string> value = sim_expr_to_wgsl(c.expr, out);
        ASSERT_TRUE(value.ok()) << value.error().message();
        EXPECT_EQ(out.text, c.lines);
        EXPECT_EQ(*value, c.value);
    }
    // Every one-argument function of the table.
    const struct {
        const char* name;
        const char* text;
    } unary[] = {{"abs", "abs(v0)"},     {"sin", "sin(v0)"},     {"cos", "cos(v0)"},
                 {"tan", "tan(v0)"},     {"floor", "floor(v0)"}, {"ceil", "ceil(v0)"}};
    for (const auto& u : unary) {
        WgslBody out;
        ASSERT_TRUE(sim_expr_to_wgsl(SimExpr::call(u.name, {SimExpr::time()}), out).ok());
        EXPECT_EQ(out.text, std::string("    let v0 = t;\n    let v1 = ") + u.text + ";\n");
    }
}

// A known name with a wrong argument count is refused like an unknown name. The count is printed
// without a singular form, hence "1 arguments", and a call with no arguments gives an error rather
// than a read of a missing operand.
TEST(SimExprLowering, CallsOutsideTheTable) {
    const struct {
        SimExpr expr;
        const char* message;
    } cases[] = {
        {SimExpr::call("hypot", {SimExpr::time(), SimExpr::time()}),
         "could not transpile to a GPU shader: the splitting path cannot lower `hypot` with 2 arguments"},
        {SimExpr::call("pow", {SimExpr::time()}),
         "could not transpile to a GPU shader: the splitting path cannot lower `pow` with 1 arguments"},
        {SimExpr::call("sin", {}),
         "could not transpile to a GPU shader: the splitting path cannot lower `sin` with 0 arguments"},
    };
    for (const auto& c : cases) {
        WgslBody out;
        Result<std::string> value = sim_expr_to_wgsl(c.expr, out);
        ASSERT_FALSE(value.ok());
        EXPECT_EQ(value.error().message(), c.message);
    }
}

// ---------------------------------------------------------------------------
// Depth: trees of any depth lower without native recursion.

constexpr int kDeep = 100000;

// Trees are built, lowered and destroyed inside the lambda, so none of these steps may use stack
// in proportion to depth.
TEST(LoweringDepth, DeepTreesOnASmallStack) {
    expect_finishes_on_small_stack([] {
        Expr term = var("x");
        for (int i = 0; i < kDeep; ++i) term = Expr::binary(BinaryOp::Add, std::move(term), lit(1));
        Formula f = pred(std::move(term), Comparison::Greater, lit(0));
        for (int i = 0; i < kDeep; ++i) f = Formula::negation(std::move(f));
        const std::vector<std::string> names{"x"};
        WgslBody out;
        Result<std::string> value = atemporal_formula_to_wgsl(f, out, names, kSampleStateAccess);
        ASSERT_TRUE(value.ok());
        // x takes one value, each addition two (its literal and the sum), the 0 and the comparison
        // two more, and each negation one. That makes 3 * kDeep + 3 values, the last numbered 3 *
        // kDeep + 2.
        EXPECT_EQ(*value, "v" + std::to_string(3 * kDeep + 2));

        // The `always` at the bottom keeps the negations from merging into one leaf: each becomes
        // a node.
        Formula g = Formula::always({}, gt0("x"));
        for (int i = 0; i < kDeep; ++i) g = Formula::negation(std::move(g));
        TemporalLowering state;
        state.names = names;
        state.times = 2;
        state.variables = 1;
        Result<std::string> root = temporal_formula_to_wgsl(g, state);
        ASSERT_TRUE(root.ok());
        // One leaf, one window node and kDeep negations.
        EXPECT_EQ(state.nodes, static_cast<std::uint64_t>(kDeep + 2));

        SimExpr e = SimExpr::prev(0);
        for (int i = 0; i < kDeep; ++i) e = SimExpr::call("abs", {bin(SimExprKind::Add, e, SimExpr::constant(1))});
        WgslBody sim;
        Result<std::string> sim_value = sim_expr_to_wgsl(e, sim);
        ASSERT_TRUE(sim_value.ok());
        // v0 is the Prev read, and each level adds a literal, a sum and an abs, so the last of 3 *
        // kDeep + 1 values has the number 3 * kDeep.
        EXPECT_EQ(*sim_value, "v" + std::to_string(3 * kDeep));
    });
}

}  // namespace
}  // namespace korvel::gpu
