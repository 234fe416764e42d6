/*
 * Checks the gradient from its parts upward: derivative rules of functions and operators, then
 * single predicates, a window's weights, the refusals and their order, random formulas, and one
 * very deep formula. Expected results come from hand-worked partials, closed-form softmax weights
 * or central differences of the forward evaluation, so the backward pass is judged by something
 * other than itself. Two small helpers wrap smooth_value_and_gradient for the success and the
 * error side. The random test also ties the two gradient entry points and the plain forward value
 * to one another.
 */
#include "synthesis/smooth_gradient.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "expr/opcodes.h"
#include "functions.h"
#include "small_stack_test_util.h"
#include "synthesis/smooth.h"
#include "test_helpers.h"

namespace korvel::synthesis {
namespace {

using namespace test_helpers;
using formula::ProbComparison;
using korvel::FunctionEntry;
using korvel::FunctionId;
using korvel::kFunctions;
using korvel::function_derivative;

// A failed call records a test failure and yields a result without partials, so a caller that
// indexes them should check the size first where that matters. The error message is streamed only
// when the expectation fails, which is why error() is not reached on success.
SmoothGradient gradient_of(const Formula& f, const signal::Trace& t, double k = 10.0) {
    Result<SmoothGradient> g = smooth_value_and_gradient(f, t, {k, SoftKind::LogSumExp});
    EXPECT_TRUE(g.ok()) << g.error().message();
    return g.ok() ? std::move(g).value() : SmoothGradient{0.0, {}};
}

// The counterpart for calls that must fail; an unexpected success is recorded here before the
// caller compares the message.
std::string error_of(const Formula& f, const signal::Trace& t, SmoothConfig config = {}) {
    Result<SmoothGradient> g = smooth_value_and_gradient(f, t, config);
    EXPECT_FALSE(g.ok());
    return g.ok() ? std::string() : g.error().message();
}

// The derivative rules that predicates are differentiated with: every
// function of the table and every arithmetic operator against central
// differences away from kinks (relative error at most 1e-7), and the rules
// at the kinks.
TEST(TermDerivatives, AgainstCentralDifferences) {
    constexpr double h = 1e-6;
    // The bound is absolute up to a slope of 1 and relative beyond it: a numeric slope of 0.5
    // allows 1e-7, one of 10 allows 1e-6.
    auto close = [](double analytic, double numeric) {
        return std::fabs(analytic - numeric) <= 1e-7 * std::max(1.0, std::fabs(numeric));
    };
    for (const FunctionEntry& f : kFunctions) {
        SCOPED_TRACE(std::string(f.name));
        // None of these points is an integer or equals b = 1.1, so floor stays flat within a step
        // of h and min and max never tie. They lie on both sides of b, so each of min and max is
        // seen following either argument.
        for (double a : {0.3, 1.7, 2.4}) {
            const double b = 1.1;  // second argument of min and max
            const double da = (f.apply(a + h, b) - f.apply(a - h, b)) / (2 * h);
            // Seeding the operand derivatives with (1, 0) picks out the partial with respect to
            // the first argument; (0, 1) below picks the second.
            EXPECT_TRUE(close(function_derivative(f.id, a, b, 1.0, 0.0), da)) << a;
            if (f.arity == 2) {
                const double db = (f.apply(a, b + h) - f.apply(a, b - h)) / (2 * h);
                EXPECT_TRUE(close(function_derivative(f.id, a, b, 0.0, 1.0), db)) << a;
            }
        }
    }
    for (BinaryOp op : {BinaryOp::Add, BinaryOp::Sub, BinaryOp::Mul, BinaryOp::Div, BinaryOp::Mod, BinaryOp::Pow}) {
        SCOPED_TRACE(std::string(formula::spelling(op)));
        // 1.7 / 0.45 is about 3.78, well away from a whole quotient where the remainder would
        // jump, and the positive base keeps the power differentiable in its exponent.
        const double a = 1.7, b = 0.45;
        auto value = [op](double l, double r) { return formula::apply_binary(op, l, r); };
        const expr::ExprOp code = expr::opcode_of(op);
        EXPECT_TRUE(close(expr::op_derivative(code, Comparison::Less, a, b, 1.0, 0.0),
                          (value(a + h, b) - value(a - h, b)) / (2 * h)));
        EXPECT_TRUE(close(expr::op_derivative(code, Comparison::Less, a, b, 0.0, 1.0),
                          (value(a, b + h) - value(a, b - h)) / (2 * h)));
    }
}

TEST(TermDerivatives, Kinks) {
    struct Case {
        const char* label;
        double got;
        double want;
    };
    // The rows fix which side is taken where no unique slope exists. Equality has robustness -|l -
    // r|: 2 - 2 is +0 and counts as the positive side, giving -1, while -0.0 - 0.0 is -0 and gives
    // +1. In the pow row the exponent does not vary; multiplying its zero derivative by ln(0)
    // would give NaN instead of the expected 0.
    const Case cases[] = {
        {"abs at +0", function_derivative(FunctionId::Abs, 0.0, 0, 2.0, 0), 2.0},
        {"abs at -0", function_derivative(FunctionId::Abs, -0.0, 0, 2.0, 0), -2.0},
        {"abs at NaN", function_derivative(FunctionId::Abs, kNaN, 0, 2.0, 0), kNaN},
        {"floor of an infinite slope", function_derivative(FunctionId::Floor, 1.5, 0, kInf, 0), kNaN},
        {"min on a tie follows the first", function_derivative(FunctionId::Min, 1.0, 1.0, 2.0, 3.0), 2.0},
        {"min of NaN and a value follows the second", function_derivative(FunctionId::Min, kNaN, 1.0, 2.0, 3.0), 3.0},
        {"max on a tie follows the first", function_derivative(FunctionId::Max, 1.0, 1.0, 2.0, 3.0), 2.0},
        {"pow with a constant exponent", expr::op_derivative(expr::ExprOp::Pow, Comparison::Less, 0.0, 2.0, 1.0, 0.0),
         0.0},
        {"equal terms, l - r = +0", expr::comparison_derivative(Comparison::Equal, 2.0, 2.0, 1.0, 0.0), -1.0},
        {"l - r = -0", expr::comparison_derivative(Comparison::Equal, -0.0, 0.0, 1.0, 0.0), 1.0},
        {"not equal, l - r = +0", expr::comparison_derivative(Comparison::NotEqual, 2.0, 2.0, 1.0, 0.0), 1.0},
        {"not equal at NaN", expr::comparison_derivative(Comparison::NotEqual, kNaN, 2.0, 1.0, 0.0), kNaN},
    };
    // Comparing bits lets the rows that expect NaN pass, which == would reject.
    for (const Case& c : cases) EXPECT_TRUE(same_bits(c.got, c.want)) << c.label << ": " << c.got;
}

TEST(SmoothGradient, Predicates) {
    // x and y are both 5 at the first sample, which puts the == and != rows exactly on their kink
    // and makes both partials of x * y equal to 5.
    const signal::Trace trace = make_trace({0, 1, 2}, {{"x", {5, 1, 2}}, {"y", {5, 0, -1}}, {"z", {1, 1, 1}}});
    struct Case {
        const char* label;
        std::function<Formula()> formula;
        std::vector<double> dx, dy;  // partials of the first sample's value
    };
    const Case cases[] = {
        {"x > 3", [] { return cmp("x", Comparison::Greater, 3); }, {1, 0, 0}, {0, 0, 0}},
        {"x < 3", [] { return cmp("x", Comparison::Less, 3); }, {-1, 0, 0}, {0, 0, 0}},
        {"x == y where equal (x - y = +0)", [] { return pred(var("x"), Comparison::Equal, var("y")); },
         {-1, 0, 0}, {1, 0, 0}},
        {"x != y where equal", [] { return pred(var("x"), Comparison::NotEqual, var("y")); }, {1, 0, 0}, {-1, 0, 0}},
        {"x * y >= 1", [] { return pred(bin(BinaryOp::Mul, var("x"), var("y")), Comparison::GreaterEqual, lit(1)); },
         {5, 0, 0}, {5, 0, 0}},
        {"floor(x) > 0: flat", [] { return pred(Expr::call("floor", {var("x")}), Comparison::Greater, lit(0)); },
         {0, 0, 0}, {0, 0, 0}},
        {"next(x > 0) reads the second sample", [] { return Formula::next(gt0("x")); }, {0, 1, 0}, {0, 0, 0}},
        {"not(y > 0)", [] { return Formula::negation(gt0("y")); }, {0, 0, 0}, {-1, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const SmoothGradient g = gradient_of(c.formula(), trace);
        ASSERT_EQ(g.partials.size(), 3u);  // x, y, z in name order
        // Exact comparison works because these formulas contain no soft minimum or maximum, only a
        // predicate with at most a negation or a shift. It does not tell -0 from +0.
        EXPECT_EQ(g.partials[0], c.dx);
        EXPECT_EQ(g.partials[1], c.dy);
        EXPECT_EQ(g.partials[2], std::vector<double>(3, 0.0));  // z: no predicate reads it
    }
}

TEST(SmoothGradient, NonFiniteDerivatives) {
    const signal::Trace trace = make_trace({0, 1}, {{"x", {0, 4}}, {"y", {1, 1}}});
    // sqrt has an infinite slope at 0.
    SmoothGradient g = gradient_of(pred(Expr::call("sqrt", {var("x")}), Comparison::Greater, lit(0)), trace);
    // The slope 1 / (2 sqrt(x)) is infinite at x = 0 and must reach the caller unchanged rather
    // than be reported as an error.
    EXPECT_EQ(g.partials[0][0], kInf);
    // A term that overflows does not spill NaN onto a signal it does not read.
    g = gradient_of(pred(bin(BinaryOp::Mul, Expr::call("exp", {lit(1000)}), var("x")), Comparison::Greater, var("x")),
                    trace);
    // exp(1000) is infinite and its product with x = 0 is NaN, yet y keeps its zeros because only
    // columns the predicate loads are differentiated.
    EXPECT_EQ(g.partials[1], std::vector<double>(2, 0.0));
}

TEST(SmoothGradient, AlwaysSpreadsSoftmaxWeights) {
    const double k = 4.0;
    // The last sample is the lowest by far, so it would take nearly all the weight if the window
    // wrongly reached it.
    const std::vector<double> x{0.3, -0.1, 0.2, 0.05, -2.0};
    const signal::Trace trace = make_trace({0, 1, 2, 3, 4}, {{"x", x}});
    const SmoothGradient g = gradient_of(Formula::always(iv(0, 3), gt0("x")), trace, k);
    // The first sample's window holds samples 0..3; the weights are those of
    // the soft minimum, e^(-k x_j) normalised, and sum to 1.
    double total = 0.0;
    // The four terms are about 0.301, 1.492, 0.449 and 0.819, summing to 3.061, so the smallest
    // value, -0.1, receives a weight of about 0.487.
    for (int j = 0; j < 4; ++j) total += std::exp(-k * x[j]);
    double sum = 0.0;
    for (int j = 0; j < 4; ++j) {
        // The robustness of x > 0 is x itself, so each partial equals the softmax weight with no
        // further factor.
        EXPECT_NEAR(g.partials[0][j], std::exp(-k * x[j]) / total, 1e-15) << j;
        sum += g.partials[0][j];
    }
    EXPECT_NEAR(sum, 1.0, 1e-15);
    EXPECT_EQ(g.partials[0][4], 0.0);
}

TEST(SmoothGradient, Refusals) {
    // The zero at the second sample makes 1 / x fail in the forward pass.
    const signal::Trace trace = make_trace({0, 1}, {{"x", {1, 0}}});
    const signal::Trace empty = make_trace({}, {});
    // These are complete messages, prefix included, so rewording an error in the library means
    // changing it here too.
    const std::string unsupported =
        "unsupported: the reverse-mode gradient of until or since; use the finite-difference gradient";
    const std::string statistics =
        "the probabilistic operator `P` needs statistical evaluation; deterministic robustness is undefined for it";
    const std::string agm = "invalid smooth gradient configuration: the reverse-mode gradient supports only the "
                            "log-sum-exp smoothing";
    const std::string temperature =
        "invalid smooth robustness configuration: temperature must be finite and positive, got 0";
    auto until = [] { return Formula::until(iv(0, 1), gt0("x"), gt0("x")); };
    auto since = [] { return Formula::since(iv(0, 1), gt0("x"), gt0("x")); };
    struct Case {
        const char* label;
        Formula formula;
        // Points at one of the two traces above, which outlive the table.
        const signal::Trace* trace;
        SmoothConfig config;
        std::string message;
    };
    // The last two rows break several rules at once to fix the order of checks. With temperature
    // 0, an empty trace and the wrong kind, the temperature is reported; with the temperature
    // corrected, the empty trace is. Only the row with a filled trace gets as far as the smoothing
    // kind.
    const Case cases[] = {
        {"until", until(), &trace, {}, unsupported},
        {"since", since(), &trace, {}, unsupported},
        // The operand of the or sits beyond the last sample, where every
        // adjoint is 0: still refused.
        {"until under a zero adjoint", Formula::disjunction(gt0("x"), Formula::always(iv(5, 6), until())), &trace, {},
         unsupported},
        {"P", Formula::probabilistic(ProbComparison::Greater, 0.5, gt0("x")), &trace, {}, statistics},
        {"a forward error comes before the refusal of until",
         Formula::conjunction(until(), pred(bin(BinaryOp::Div, lit(1), var("x")), Comparison::Less, lit(0))), &trace,
         {}, "division by zero while evaluating `1 / x`"},
        {"arithmetic-geometric smoothing", gt0("x"), &trace, {10.0, SoftKind::ArithmeticGeometricMean}, agm},
        {"temperature first", until(), &empty, {0.0, SoftKind::ArithmeticGeometricMean}, temperature},
        {"then the empty trace", until(), &empty, {10.0, SoftKind::ArithmeticGeometricMean},
         "cannot evaluate robustness over an empty trace; add at least one timed sample first"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(error_of(c.formula, *c.trace, c.config), c.message);
    }
}

// Random formulas without until, since and P over terms with arithmetic and
// functions, on random traces, against central finite differences of the
// smooth robustness: |analytic - numeric| <= 1e-5 * max(1, |numeric|) for
// every signal sample. The step h = 1e-6 leaves a truncation error of about
// h^2 k^2 and a rounding error of about 1e-16 / h, both far below the bound.
Expr random_term(std::mt19937_64& rng) {
    // Shifted by 2 in the logarithm case, this draw lies between 1 and 3, so with y * y added the
    // argument is at least 1.
    std::uniform_real_distribution<double> c(-1.0, 1.0);
    switch (std::uniform_int_distribution<int>(0, 7)(rng)) {
    case 0: return var("x");
    case 1: return bin(BinaryOp::Add, var("x"), bin(BinaryOp::Mul, lit(2.0), var("y")));
    case 2: return bin(BinaryOp::Mul, var("x"), var("y"));
    // The divisor y^2 + 1 is at least 1, so no random trace can cause a division by zero.
    case 3: return bin(BinaryOp::Div, var("x"), bin(BinaryOp::Add, bin(BinaryOp::Pow, var("y"), lit(2)), lit(1)));
    case 4: return Expr::call("exp", {bin(BinaryOp::Mul, lit(0.5), var("y"))});
    // A base of |x| + 1 is at least 1, which keeps the power real for negative and fractional
    // exponents.
    case 5: return Expr::call("sin", {bin(BinaryOp::Sub, var("x"), var("y"))});
    case 6: return bin(BinaryOp::Pow, bin(BinaryOp::Add, Expr::call("abs", {var("x")}), lit(1)), var("y"));
    default: return Expr::call("ln", {bin(BinaryOp::Add, bin(BinaryOp::Mul, var("y"), var("y")), lit(c(rng) + 2))});
    }
}

// Depth bounds the operators on a path: at 0 the only choice left is a predicate, so a call with
// depth 3 nests at most three operators above one.
Formula random_formula(std::mt19937_64& rng, int depth) {
    std::uniform_real_distribution<double> c(-1.0, 1.0);
    auto interval = [&] {
        // With samples 0.5 apart up to time 3.5, a lower bound of 1 leaves the future windows at
        // times 3.0 and 3.5 empty. The random test thus meets infinite values as well as finite
        // ones.
        const double lo = std::uniform_int_distribution<int>(0, 1)(rng);
        return std::uniform_int_distribution<int>(0, 3)(rng) == 0
                   ? from(lo)
                   : iv(lo, lo + std::uniform_int_distribution<int>(1, 3)(rng));
    };
    const Comparison ops[] = {Comparison::Less, Comparison::GreaterEqual, Comparison::Equal, Comparison::NotEqual};
    switch (std::uniform_int_distribution<int>(0, depth <= 0 ? 0 : 9)(rng)) {
    case 0: return pred(random_term(rng), ops[std::uniform_int_distribution<int>(0, 3)(rng)], lit(c(rng)));
    case 1: return Formula::negation(random_formula(rng, depth - 1));
    case 2: return Formula::conjunction(random_formula(rng, depth - 1), random_formula(rng, depth - 1));
    case 3: return Formula::disjunction(random_formula(rng, depth - 1), random_formula(rng, depth - 1));
    case 4: return Formula::implication(random_formula(rng, depth - 1), random_formula(rng, depth - 1));
    case 5: return Formula::always(interval(), random_formula(rng, depth - 1));
    case 6: return Formula::eventually(interval(), random_formula(rng, depth - 1));
    case 7: return Formula::historically(interval(), random_formula(rng, depth - 1));
    case 8: return Formula::once(interval(), random_formula(rng, depth - 1));
    default: return Formula::next(random_formula(rng, depth - 1));
    }
}

TEST(SmoothGradient, MatchesCentralFiniteDifferences) {
    constexpr double kStep = 1e-6;
    constexpr double kBound = 1e-5;
    // The fixed seed repeats the same rounds from run to run; another standard library may draw
    // different values, because its distributions are free to use the generator differently.
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> value(-1.5, 1.5);
    for (int round = 0; round < 60; ++round) {
        const std::size_t n = 8;
        const double k = std::uniform_real_distribution<double>(0.5, 6.0)(rng);
        std::vector<double> times;
        std::vector<std::vector<double>> columns(2, std::vector<double>(n));
        for (std::size_t i = 0; i < n; ++i) {
            times.push_back(static_cast<double>(i) * 0.5);
            columns[0][i] = value(rng);
            columns[1][i] = value(rng);
        }
        // Builds a new trace for each set of columns, so perturbing a copy never disturbs the
        // trace the gradient is taken on.
        auto trace_with = [&](const std::vector<std::vector<double>>& cols) {
            return make_trace(times, {{"x", cols[0]}, {"y", cols[1]}});
        };
        const Formula f = random_formula(rng, 3);
        SCOPED_TRACE(formula::format_formula(f));
        // A random adjoint over the samples: the gradient of a weighted sum
        // of the robustness signal. Samples whose value is infinite (an
        // empty window, next at the last sample) get weight 0, which the
        // backward pass skips.
        Result<std::vector<double>> signal =
            smooth_robustness_signal(f, trace_with(columns), SoftKind::LogSumExp, k);
        ASSERT_TRUE(signal.ok());
        std::vector<double> adjoint(n);
        for (std::size_t i = 0; i < n; ++i) adjoint[i] = std::isfinite((*signal)[i]) ? value(rng) : 0.0;
        // Recomputes the whole forward pass with the adjoint held fixed, so the difference
        // quotient measures only the change in the robustness signal. Zero weights are skipped
        // because 0 times an infinite value would make the total NaN.
        auto objective = [&](const std::vector<std::vector<double>>& cols) {
            Result<std::vector<double>> s = smooth_robustness_signal(f, trace_with(cols), SoftKind::LogSumExp, k);
            EXPECT_TRUE(s.ok());
            double total = 0.0;
            for (std::size_t i = 0; i < n; ++i)
                if (adjoint[i] != 0.0) total += adjoint[i] * (*s)[i];
            return total;
        };
        // Starts from zeros because reverse_mode_gradient adds to what it finds.
        std::vector<std::vector<double>> gradients(2, std::vector<double>(n, 0.0));
        Result<void> r = reverse_mode_gradient(f, trace_with(columns), adjoint, k, gradients);
        ASSERT_TRUE(r.ok()) << r.error().message();
        for (std::size_t c = 0; c < 2; ++c) {
            for (std::size_t i = 0; i < n; ++i) {
                // Perturbs a single sample of one signal. The 16 entries take 32 forward
                // evaluations per round, against one backward pass for the analytic side.
                auto up = columns, down = columns;
                up[c][i] += kStep;
                down[c][i] -= kStep;
                const double numeric = (objective(up) - objective(down)) / (2 * kStep);
                EXPECT_LE(std::fabs(gradients[c][i] - numeric), kBound * std::max(1.0, std::fabs(numeric)))
                    << "signal " << c << " sample " << i << ": " << gradients[c][i] << " vs " << numeric;
            }
        }
        // The first-sample entry agrees with the general one for adjoint e_0.
        const SmoothGradient g = gradient_of(f, trace_with(columns), k);
        std::vector<std::vector<double>> first(2, std::vector<double>(n, 0.0));
        std::vector<double> e0(n, 0.0);
        e0[0] = 1.0;
        ASSERT_TRUE(reverse_mode_gradient(f, trace_with(columns), e0, k, first).ok());
        // Equality is exact here, since both entry points run the same tape and backward pass with
        // the same adjoint.
        EXPECT_EQ(g.partials, first);
        Result<double> v = smooth_robustness(f, trace_with(columns), SoftKind::LogSumExp, k);
        ASSERT_TRUE(v.ok());
        // Recording the tape must not change the value by even one bit compared with the plain
        // evaluation.
        EXPECT_TRUE(same_bits(g.value, *v));
    }
}

// A formula nested far deeper than any call stack allows, evaluated and
// differentiated on a small stack.
TEST(SmoothGradient, DeepFormulaOnASmallStack) {
    // Building and destroying the formula happen inside the callback too, so they must also get by
    // on the small stack.
    expect_finishes_on_small_stack([] {
        Formula f = gt0("x");
        // Alternates 50,000 negations with 50,000 conjunctions whose left operand is the whole
        // formula so far, which drives the depth to 100,000 rather than the breadth.
        for (int i = 0; i < 100000; ++i)
            f = i % 2 == 0 ? Formula::negation(std::move(f)) : Formula::conjunction(std::move(f), gt0("x"));
        const signal::Trace trace = make_trace({0, 1}, {{"x", {1.0, 2.0}}});
        Result<double> value = smooth_robustness(f, trace, SoftKind::LogSumExp, 10.0);
        ASSERT_TRUE(value.ok());
        // The bit comparison below relies on the default configuration matching the kind and
        // temperature passed to smooth_robustness above.
        Result<SmoothGradient> g = smooth_value_and_gradient(f, trace, {});
        ASSERT_TRUE(g.ok());
        EXPECT_TRUE(same_bits(g->value, *value));
        EXPECT_TRUE(std::isfinite(g->partials[0][0]));
    });
}

}  // namespace
}  // namespace korvel::synthesis
