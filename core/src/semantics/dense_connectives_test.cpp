// Connectives and equality predicates in dense time read at the sample
// times: the evaluation that takes them sample by sample (and windows over
// them without their whole signal) must give the whole piecewise-linear
// signal's readings byte for byte, NaN bits and the sign of zero included.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "semantics/dense.h"
#include "semantics/pwl.h"
#include "test_helpers.h"

namespace korvel::semantics {
namespace {

using namespace test_helpers;

std::string describe(const Formula& f, const signal::Trace& tr) {
    std::string s = formula::format_formula(f) + " over";
    for (double t : tr.times()) s += " " + std::to_string(t);
    for (const char* name : {"x", "y"}) {
        s += std::string(" ") + name + ":";
        for (double v : *tr.get(name)) s += " " + std::to_string(v);
    }
    return s;
}

// Which shapes the sampled evaluation settles on its own: a connective of
// predicates, negated or not, and nested, settles unless a -0 lands between
// the first and the last sample of its result, where the whole signal reads
// it as -0 or +0 depending on the next point.
TEST(DenseConnectives, HandCasesSettleOrDeclineAsTheWholeSignalReads) {
    const signal::Trace grid = make_trace({0, 1, 2, 3}, {{"x", {1, -2, 0.5, 3}}, {"y", {2, 1, -1, -3}}});
    // x < 1 at x = 1 is -0, y > 0 at y = 0 is +0.
    const signal::Trace zeros = make_trace({0, 1, 2, 3}, {{"x", {1, 1, 1, 1}}, {"y", {0, 0, 0, 0}}});
    const signal::Trace falling = make_trace({0, 1, 2, 3}, {{"x", {1, 1, 2, 2}}, {"y", {1, 1, 3, 0}}});
    // Times infinity: NaN at 0 (of either sign, after a negation), and
    // infinities of both signs.
    const signal::Trace special = make_trace({0, 0.5, 2, 2.25}, {{"x", {0, 1, -2, 0}}, {"y", {3, 0, -0.0, 2}}});
    // x and y cross once, where their min, from segments rounded on
    // subnormal values, reads -1.5e-323 though both ends are 0.
    const signal::Trace subnormal_crossing =
        make_trace({0.9476628900218977, 1.0476628900218978}, {{"x", {0, 2e-323}}, {"y", {8.73e-321, 0}}});
    const Formula x_inf = pred(bin(BinaryOp::Mul, var("x"), lit(kInf)), Comparison::Greater, lit(0));
    const Formula y_inf = pred(bin(BinaryOp::Mul, var("y"), lit(-kInf)), Comparison::Less, lit(1));
    struct Case {
        const char* name;
        const signal::Trace& trace;
        Formula f;
        bool settled;
    };
    const Case cases[] = {
        {"and", grid, Formula::conjunction(gt0("x"), gt0("y")), true},
        {"or under not", grid, Formula::negation(Formula::disjunction(gt0("x"), gt0("y"))), true},
        {"implies", grid, Formula::implication(gt0("x"), cmp("y", Comparison::Less, 0.5)), true},
        {"nested connectives", grid,
         Formula::disjunction(Formula::conjunction(gt0("x"), gt0("y")), Formula::negation(gt0("x"))), true},
        {"equality beside a predicate", grid, Formula::conjunction(cmp("x", Comparison::Equal, 0.5), gt0("y")), true},
        {"inequality of two variables", grid,
         Formula::disjunction(pred(var("x"), Comparison::NotEqual, var("y")), gt0("y")), true},
        // -0 before -0 reads as +0 inside.
        {"-0 from both operands, read as +0", zeros,
         Formula::conjunction(cmp("x", Comparison::Less, 1), cmp("x", Comparison::LessEqual, 1)), true},
        // -0 before a fall reads as -0: the combined signal's own next point
        // decides how its -0 reads.
        {"-0 from both operands, read as -0", falling,
         Formula::conjunction(cmp("x", Comparison::Less, 1), cmp("y", Comparison::Less, 1)), false},
        {"+0 against -0", zeros, Formula::disjunction(cmp("x", Comparison::Less, 1), gt0("y")), true},
        {"-0 against +0 under min", zeros, Formula::conjunction(gt0("y"), cmp("x", Comparison::Less, 1)), true},
        {"NaN and infinities", special, Formula::conjunction(x_inf, y_inf), true},
        {"NaN and infinities, max", special, Formula::implication(y_inf, x_inf), true},
        {"NaN and infinities beside reals", special, Formula::disjunction(gt0("y"), Formula::negation(x_inf)), true},
        // Windows over equality: a minimum of -|x - 0.5| never takes a
        // crossing, a maximum does; an edge between samples reads a segment
        // that may end at a crossing.
        {"minimum over equality", grid, Formula::always(iv(0, 2), cmp("x", Comparison::Equal, 0.5)), true},
        {"maximum over inequality under not", grid,
         Formula::negation(Formula::eventually(iv(0, 1), pred(var("x"), Comparison::NotEqual, var("y")))), true},
        // x == 0.5 at a sample is -0, which the maximum takes: a -0 inside.
        {"maximum over equality", grid, Formula::eventually(iv(0, 2), cmp("x", Comparison::Equal, 0.5)), false},
        {"minimum over equality, edge between samples", grid,
         Formula::always(iv(0, 1.5), cmp("x", Comparison::Equal, 0.5)), true},
        // -0 before -0 reads as +0.
        {"minimum over equality of exact zeros", zeros, Formula::always(iv(0, 1), cmp("y", Comparison::Equal, 0)), true},
        // Windows over connectives: the min of two pieces peaks where they
        // cross, which a minimum never takes and a maximum may.
        {"minimum over a conjunction", grid,
         Formula::always(iv(0, 2), Formula::conjunction(gt0("x"), gt0("y"))), true},
        {"maximum over a disjunction", grid,
         Formula::eventually(iv(0, 1), Formula::disjunction(gt0("x"), cmp("y", Comparison::Less, 0.5))), true},
        {"maximum over a conjunction", grid,
         Formula::eventually(iv(0, 2), Formula::conjunction(gt0("x"), gt0("y"))), true},
        {"minimum over an implication", grid,
         Formula::always(iv(0, 1), Formula::implication(gt0("x"), gt0("y"))), true},
        {"minimum over a conjunction, edge between samples", grid,
         Formula::always(iv(0, 1.5), Formula::conjunction(gt0("x"), gt0("y"))), true},
        // A -0 inside the conjunction reads by its next point, a crossing
        // or not: read off the whole conjunction, whose window settles.
        {"minimum over a conjunction of -0", falling,
         Formula::always(iv(0, 1), Formula::conjunction(cmp("x", Comparison::Less, 1), cmp("y", Comparison::Less, 1))),
         true},
        // The min of two pieces read where they cross rounds below both ends
        // on subnormal values: the crossing decides the minimum there.
        {"minimum over a conjunction whose crossing rounds below its ends", subnormal_crossing,
         Formula::always(iv(0, 1), Formula::conjunction(gt0("x"), gt0("y"))), true},
        {"maximum over a disjunction whose crossing rounds above its ends", subnormal_crossing,
         Formula::eventually(iv(0, 1), Formula::disjunction(Formula::negation(gt0("x")), Formula::negation(gt0("y")))),
         true},
        // y == 0 reads +0 at the second sample (-0 follows), -0 at the third
        // (-2 follows): the minimum keeps a -0 inside.
        {"equality under a connective", special,
         Formula::conjunction(cmp("y", Comparison::Equal, 0), pred(var("x"), Comparison::NotEqual, var("y"))), false},
    };
    for (const Case& c : cases) {
        const Result<std::vector<double>> want = dense_robustness_samples_generic(c.f, c.trace);
        ASSERT_TRUE(want.ok()) << c.name;
        expect_same_values(dense_robustness_samples(c.f, c.trace), want, c.name);
        const Result<std::optional<std::vector<double>>> fast = dense_robustness_samples_sampled(c.f, c.trace);
        ASSERT_TRUE(fast.ok()) << c.name;
        EXPECT_EQ(fast->has_value(), c.settled) << c.name;
        if (fast->has_value()) expect_same_values(**fast, want, c.name);
    }
}

// Random connectives of random predicates, at the root, under negations and
// under windows, and windows over equality predicates, over traces short and
// long, on grids and uneven times, with values drawn from normal reals,
// small integers (ties and exact zeros of both signs), zeros of both signs
// and values whose differences overflow, with predicates that make
// infinities and NaN of both signs of them. Every
// reading matches the whole signal byte for byte.
TEST(DenseConnectives, RandomCasesMatchTheWholeSignalByteForByte) {
    std::mt19937_64 rng(515);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::normal_distribution<double> normal;
    auto below = [&](std::size_t k) { return static_cast<std::size_t>(unit(rng) * static_cast<double>(k)); };
    const Comparison ops[] = {Comparison::Greater, Comparison::GreaterEqual, Comparison::Less,
                              Comparison::LessEqual, Comparison::Equal, Comparison::NotEqual};
    auto leaf = [&]() {
        const Comparison op = ops[below(6)];
        // Times infinity gives infinities, and NaN at 0; times 1e308 overflows.
        switch (below(6)) {
        case 0: return cmp("x", op, 0);
        case 1: return cmp("y", op, below(2) ? 1.0 : -0.5);
        case 2: return pred(var("x"), op, var("y"));
        case 3: return pred(bin(BinaryOp::Mul, var("y"), lit(-1)), op, lit(0));
        case 4: return pred(bin(BinaryOp::Mul, var("x"), lit(below(2) ? kInf : -kInf)), op, var("y"));
        default: return pred(bin(BinaryOp::Mul, var("y"), lit(1e308)), op, var("x"));
        }
    };
    auto window = [&](Formula f) {
        const double b = below(4) == 0 ? 0.0 : static_cast<double>(1 + below(4)) * (below(2) ? 1.0 : 0.75);
        switch (below(4)) {
        case 0: return Formula::always(iv(0, b), std::move(f));
        case 1: return Formula::eventually(iv(0, b), std::move(f));
        case 2: return Formula::historically(iv(0, b), std::move(f));
        default: return Formula::once(iv(below(2) ? 0.0 : 0.5, b + 1), std::move(f));
        }
    };
    auto connective = [&](Formula l, Formula r) {
        switch (below(3)) {
        case 0: return Formula::conjunction(std::move(l), std::move(r));
        case 1: return Formula::disjunction(std::move(l), std::move(r));
        default: return Formula::implication(std::move(l), std::move(r));
        }
    };
    auto random_formula = [&]() {
        switch (below(8)) {
        case 0: return connective(leaf(), leaf());
        case 1: return Formula::negation(connective(leaf(), leaf()));
        case 2: return connective(connective(leaf(), leaf()), Formula::negation(leaf()));
        case 3: return connective(leaf(), window(leaf()));
        case 4: return window(connective(leaf(), leaf()));
        case 5: return window(Formula::negation(connective(leaf(), leaf())));
        case 6: return window(leaf());
        default: return connective(window(connective(leaf(), leaf())), leaf());
        }
    };
    const double rare[] = {0.0, -0.0, 1e308, -1e308, 2.0, -2.0};
    auto random_trace = [&]() {
        const std::size_t n = below(4) == 0 ? 1 + below(3) : 2 + below(below(5) == 0 ? 300 : 30);
        std::vector<double> t(n), x(n), y(n);
        const std::size_t times = below(4), values = below(4);
        double now = below(3) == 0 ? -static_cast<double>(below(6)) : 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            t[i] = now;
            switch (times) {
            case 0: now += 1; break;
            case 1: now += 0.25; break;
            case 2: now += 0.01 + unit(rng); break;
            default: now += below(2) ? 0.5 : 1e-9; break;
            }
            for (double* v : {&x[i], &y[i]}) {
                switch (values) {
                case 0: *v = normal(rng); break;
                case 1: *v = static_cast<double>(below(5)) - 2; break;
                case 2: *v = below(4) == 0 ? rare[below(2)] : static_cast<double>(below(3)) - 1; break;
                default: *v = below(5) == 0 ? rare[below(6)] : normal(rng); break;
                }
            }
        }
        return make_trace(t, {{"x", x}, {"y", y}});
    };
    std::size_t settled = 0;
    const int rounds = 20000;
    for (int round = 0; round < rounds; ++round) {
        const signal::Trace tr = random_trace();
        const Formula f = random_formula();
        const Result<std::vector<double>> want = dense_robustness_samples_generic(f, tr);
        const std::string label = "round " + std::to_string(round) + ": " + describe(f, tr);
        expect_same_values(dense_robustness_samples(f, tr), want, label);
        const Result<std::optional<std::vector<double>>> fast = dense_robustness_samples_sampled(f, tr);
        ASSERT_EQ(fast.ok(), want.ok()) << label;
        if (fast.ok() && fast->has_value()) {
            ++settled;
            expect_same_values(**fast, want, label);
        }
        if (HasFatalFailure()) return;
    }
    // The sampled evaluation is exercised, not declined throughout.
    EXPECT_GT(settled, static_cast<std::size_t>(rounds) / 2);
}

// A window from 0 over the min or max of two signals through the same
// points, read at those points without building the combination: where it
// settles, the values are those read off the whole combined signal, to the
// bit. The window of the other kind (a maximum of a min, a minimum of a
// max) takes the crossings' values, which peak (dip) between the points.
struct CombinedWindow {
    Combine op;
    Extremum kind;
    double wb;
};

bool expect_combined_window_matches(const std::vector<double>& times, const std::vector<double>& a,
                                    const std::vector<double>& b, const CombinedWindow& w, const std::string& label) {
    const std::size_t n = times.size();
    std::vector<double> got(n), want(n);
    bool negative_zero = true;
    const bool settled = pwl_window_over_combined_at_points(times, a, b, w.op, w.kind, w.wb, got, &negative_zero);
    if (!settled) return false;
    const PwlSignal whole = pwl_combine_at_points(times, a, b, w.op);
    EXPECT_TRUE(pwl_window_extremum_at(whole, w.kind, 0.0, w.wb, times, want)) << label;
    bool zero = false;
    for (std::size_t i = 0; i < n; ++i) {
        zero |= want[i] == 0.0 && std::signbit(want[i]);
        EXPECT_TRUE(same_bits(got[i], want[i])) << label << " at " << i << ": " << got[i] << " vs " << want[i];
        if (!same_bits(got[i], want[i])) break;
    }
    if (zero) {
        EXPECT_TRUE(negative_zero) << label;
    }
    return true;
}

TEST(DenseConnectives, WindowsOverACombinationOfTheOtherKindTakeItsCrossings) {
    const std::vector<double> t4 = {0, 1, 2, 3}, t6 = {0, 1, 2, 3, 4, 5};
    struct Case {
        const char* name;
        std::vector<double> times, a, b;
        CombinedWindow w;
        bool settled;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {
        // The min of x and y peaks at 0.5 where they cross, above every
        // sample's min: the maximum takes the crossing.
        {"maximum of a min peaking between samples", t4, {2, -2, 2, -2}, {-1, 3, -1, 3}, {Combine::Min, Extremum::Max, 1},
         true},
        {"minimum of a max dipping between samples", t4, {2, -2, 2, -2}, {-1, 3, -1, 3}, {Combine::Max, Extremum::Min, 2},
         true},
        {"window past the last sample", t6, {3, -2, 1, 4, -1, 2}, {-1, 2, 2, -3, 5, 1}, {Combine::Min, Extremum::Max, 3},
         true},
        {"zero-length window", t4, {2, -2, 2, -2}, {-1, 3, -1, 3}, {Combine::Min, Extremum::Max, 0}, true},
        {"unbounded window", t6, {3, -2, 1, 4, -1, 2}, {-1, 2, 2, -3, 5, 1}, {Combine::Max, Extremum::Min, kInf}, true},
        {"uneven times, edges on samples", {0, 0.5, 2, 2.5, 4}, {1.5, -2, 3, -1, 2}, {-1, 2.5, -2, 3.5, 1},
         {Combine::Min, Extremum::Max, 2}, true},
        // A -0 operand value beside a smaller other: its reading at the
        // point is +0, the combination is not zero.
        {"-0 operand value outweighed", t4, {1, -0.0, 2, -1}, {2, -1, 3, 1}, {Combine::Min, Extremum::Max, 1}, true},
        {"infinite values", t4, {kInf, 1, -kInf, 2}, {0.5, 2, 3, -1}, {Combine::Min, Extremum::Max, 1}, true},
        {"NaN operand beside a number", t4, {nan, 1, 2, nan}, {2, 3, -1, 1}, {Combine::Max, Extremum::Min, 1}, true},
        // Declined: a zero or NaN value or crossing value, whose sign or
        // bits a grouping could change; an edge between samples.
        {"zero in the combination", t4, {1, 0, 1, -1}, {2, 1, -1, 1}, {Combine::Min, Extremum::Max, 1}, false},
        {"NaN in both operands", t4, {nan, 1, 2, 3}, {nan, 3, -1, 1}, {Combine::Min, Extremum::Max, 1}, false},
        {"crossing at zero", t4, {1, -1, 2, 3}, {-1, 1, 3, 2}, {Combine::Min, Extremum::Max, 1}, false},
        {"edge between samples", t4, {2, -2, 2, -2}, {-1, 3, -1, 3}, {Combine::Min, Extremum::Max, 1.5}, false},
        {"time at -0", {-0.0, 1, 2, 3}, {2, -2, 2, -2}, {-1, 3, -1, 3}, {Combine::Min, Extremum::Max, 1}, false},
    };
    for (const Case& c : cases) {
        std::vector<double> out(c.times.size());
        EXPECT_EQ(pwl_window_over_combined_at_points(c.times, c.a, c.b, c.w.op, c.w.kind, c.w.wb, out), c.settled)
            << c.name;
        expect_combined_window_matches(c.times, c.a, c.b, c.w, c.name);
    }
    // The crossings are what the maximum reads: the pieces meet at 0.5 in
    // every gap, while the min at the samples is -1 or -2.
    std::vector<double> out(4);
    const std::vector<double> a = {2, -2, 2, -2}, b = {-1, 3, -1, 3};
    ASSERT_TRUE(pwl_window_over_combined_at_points(t4, a, b, Combine::Min, Extremum::Max, 1, out));
    EXPECT_EQ(out, (std::vector<double>{0.5, 0.5, 0.5, -2}));
}

// Random combinations and windows of either kind over grids, uneven and
// jittered times, with normal values, small integers (ties and zeros),
// plateaus and values whose differences overflow: every settled reading
// matches the whole signal, and the other kind settles on plain data.
TEST(DenseConnectives, RandomWindowsOverACombinationMatchTheWholeSignal) {
    std::mt19937_64 rng(1515);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::normal_distribution<double> normal;
    auto below = [&](std::size_t k) { return static_cast<std::size_t>(unit(rng) * static_cast<double>(k)); };
    std::size_t plain_rounds = 0, plain_settled = 0;
    for (int round = 0; round < 4000; ++round) {
        const std::size_t n = 2 + below(below(8) == 0 ? 6000 : 40);
        const std::size_t times = below(4), values = below(5);
        std::vector<double> t(n), a(n), b(n);
        double now = -static_cast<double>(below(3));
        for (std::size_t i = 0; i < n; ++i) {
            t[i] = times == 3 ? now + (unit(rng) - 0.5) * 0.1 : now;
            now += times == 1 ? 0.5 : times == 2 ? 0.01 + unit(rng) : 1.0;
            for (double* v : {&a[i], &b[i]}) {
                switch (values) {
                case 0: *v = normal(rng); break;
                case 1: *v = static_cast<double>(below(5)) - 2; break;
                case 2: *v = i % 3 == 0 || i == 0 ? normal(rng) : *(v == &a[i] ? &a[i - 1] : &b[i - 1]); break;
                case 3: *v = normal(rng) * 1e307; break;
                default: *v = below(6) == 0 ? (below(2) ? -0.0 : 0.0) : normal(rng); break;
                }
            }
        }
        const CombinedWindow w{below(2) ? Combine::Min : Combine::Max, below(2) ? Extremum::Min : Extremum::Max,
                               below(5) == 0 ? kInf : static_cast<double>(below(12)) * (below(3) == 0 ? 0.25 : 1.0)};
        const std::string label = "round " + std::to_string(round);
        const bool settled = expect_combined_window_matches(t, a, b, w, label);
        if (values == 0 && times < 2 && !(t[0] == 0.0 && std::signbit(t[0])) && (w.op == Combine::Min) != (w.kind == Extremum::Min) &&
            std::fmod(w.wb, 1.0) == 0.0) {
            ++plain_rounds;
            plain_settled += settled;
        }
        if (HasFatalFailure()) return;
    }
    // Normal values on grids with windows of whole samples settle.
    EXPECT_EQ(plain_settled, plain_rounds);
    EXPECT_GT(plain_rounds, 50u);
}

}  // namespace
}  // namespace korvel::semantics
