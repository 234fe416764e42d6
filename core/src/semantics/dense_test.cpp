#include "semantics/dense.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "minmax.h"
#include "semantics/discrete.h"
#include "test_helpers.h"

namespace korvel::semantics {
namespace {

using namespace test_helpers;

using Points = std::vector<std::pair<double, double>>;

void expect_points(const PwlSignal& got, const Points& want, const std::string& label) {
    ASSERT_EQ(got.size(), want.size()) << label;
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_TRUE(same_bits(got.times[i], want[i].first))
            << label << " time " << i << ": " << got.times[i] << " vs " << want[i].first;
        EXPECT_TRUE(same_bits(got.values[i], want[i].second))
            << label << " value " << i << ": " << got.values[i] << " vs " << want[i].second;
    }
}

// Two signals point for point, times and values to the bit; stops at the
// first difference (call under ASSERT_NO_FATAL_FAILURE to stop the test).
void expect_same_signal(const PwlSignal& got, const PwlSignal& want, const std::string& label) {
    ASSERT_EQ(got.size(), want.size()) << label;
    for (std::size_t i = 0; i < got.size(); ++i) {
        ASSERT_TRUE(same_bits(got.times[i], want.times[i]))
            << label << " time " << i << ": " << got.times[i] << " vs " << want.times[i];
        ASSERT_TRUE(same_bits(got.values[i], want.values[i]))
            << label << " at " << got.times[i] << ": " << got.values[i] << " vs " << want.values[i];
    }
}

std::string hex(double v) {
    std::ostringstream s;
    s << std::hexfloat << v;
    return s.str();
}

// Samples as (t, x, y) rows in hexadecimal, enough to rebuild a failing case.
std::string hex_samples(const std::vector<double>& t, const std::vector<double>& x, const std::vector<double>& y) {
    std::string s;
    for (std::size_t i = 0; i < t.size(); ++i) s += "\n  " + hex(t[i]) + " " + hex(x[i]) + " " + hex(y[i]);
    return s;
}

PwlSignal pwl(const Points& pts) {
    PwlSignal s;
    for (const auto& [t, v] : pts) {
        s.times.push_back(t);
        s.values.push_back(v);
    }
    return s;
}

TEST(PwlSignal, ValueAt) {
    const PwlSignal s = pwl({{0, 0}, {1, 2}, {3, kInf}, {4, 1}});
    struct Case {
        double x, want;
    };
    const std::vector<Case> cases = {
        {-5, 0}, {0, 0}, {0.25, 0.5}, {1, 2}, {2, 2},  // a segment with an infinite end holds
        {3, kInf}, {3.5, kInf}, {4, 1}, {9, 1},
    };
    for (const Case& c : cases) EXPECT_EQ(pwl_value_at(s, c.x), c.want) << c.x;
    EXPECT_EQ(pwl_value_at(pwl({{2, 7}}), -1), 7);
}

TEST(PwlSignal, NormalizeKeepsTheFirstOfEqualTimes) {
    PwlSignal s = pwl({{1, 10}, {0.0, 1}, {1, 11}, {-0.0, 2}, {0.5, 3}});
    normalize_pwl(s);
    expect_points(s, {{-0.0, 2}, {0.5, 3}, {1, 10}}, "normalised");
    std::vector<double> t{2, 0.0, 1, -0.0, 2};
    sort_and_thin(t);
    ASSERT_EQ(t.size(), 3u);
    EXPECT_TRUE(std::signbit(t[0]));
}

TEST(PwlSignal, CrossingPoint) {
    struct Case {
        double u, du, w, dw;
        bool found;
        double x;
    };
    const std::vector<Case> cases = {
        {0, -1, 1, 1, true, 0.5},   {0, 1, 2, -3, true, 0.5},   {0, 0, 1, 1, false, 0},
        {0, -1, 1, -1, false, 0},   {0, kNaN, 1, -1, false, 0}, {0, kInf, 1, -1, false, 0},
        {0, -1, 1, kInf, false, 0},
        // Finite differences whose plain form overflows.
        {0, 9e307, 1, -9e307, true, 0.5},         // du - dw
        {0, 0x1p1020, 64, -0x1.8p1021, true, 16},  // (w - u) * du
        {-1e308, 1, 1e308, -1, true, 0},           // w - u
    };
    for (const Case& c : cases) {
        double x = -99;
        EXPECT_EQ(crossing_point(c.u, c.du, c.w, c.dw, x), c.found) << c.u << " " << c.du;
        if (c.found) {
            EXPECT_EQ(x, c.x);
        }
    }
}

TEST(DenseRobustness, EqualityAndInequalityInsertTheZeroCrossing) {
    const signal::Trace tr = make_trace({0, 1}, {{"x", {0, 2}}});
    Result<PwlSignal> eq = dense_robustness_pwl(pred(var("x"), Comparison::Equal, lit(1)), tr, 2);
    ASSERT_TRUE(eq.ok());
    expect_points(*eq, {{0, -1}, {0.5, -0.0}, {1, -1}}, "x == 1");
    Result<PwlSignal> ne = dense_robustness_pwl(pred(var("x"), Comparison::NotEqual, lit(1)), tr, 2);
    ASSERT_TRUE(ne.ok());
    expect_points(*ne, {{0, 1}, {0.5, 0.0}, {1, 1}}, "x != 1");
}

TEST(DenseRobustness, LessThanAtEqualityIsNegativeZero) {
    const signal::Trace tr = make_trace({0}, {{"x", {3}}});
    Result<double> dense = dense_robustness_at_start(pred(var("x"), Comparison::Less, lit(3)), tr);
    ASSERT_TRUE(dense.ok());
    EXPECT_TRUE(same_bits(*dense, -0.0));
    Result<double> discrete = robustness_at_start(pred(var("x"), Comparison::Less, lit(3)), tr);
    ASSERT_TRUE(discrete.ok());
    EXPECT_TRUE(same_bits(*discrete, 0.0));
}

TEST(DenseRobustness, ConjunctionAddsTheCrossing) {
    const signal::Trace tr = make_trace({0, 1}, {{"x", {-1, 1}}, {"y", {1, -1}}});
    Result<PwlSignal> s = dense_robustness_pwl(Formula::conjunction(gt0("x"), gt0("y")), tr, 2);
    ASSERT_TRUE(s.ok());
    expect_points(*s, {{0, -1}, {0.5, 0}, {1, -1}}, "and");
    Result<PwlSignal> o = dense_robustness_pwl(Formula::disjunction(gt0("x"), gt0("y")), tr, 2);
    ASSERT_TRUE(o.ok());
    expect_points(*o, {{0, 1}, {0.5, 0}, {1, 1}}, "or");
    Result<PwlSignal> i = dense_robustness_pwl(Formula::implication(gt0("x"), gt0("y")), tr, 2);
    ASSERT_TRUE(i.ok());
    expect_points(*i, {{0, 1}, {1, -1}}, "implies (both operands on one line)");
}

TEST(DenseRobustness, WindowOperators) {
    const signal::Trace tr = make_trace({0, 1, 2}, {{"x", {0, 2, 0}}});
    struct Case {
        const char* name;
        Formula f;
        Points want;
    };
    std::vector<Case> cases;
    cases.push_back({"eventually [0, 0.5]", Formula::eventually(iv(0, 0.5), gt0("x")),
                     {{0, 1}, {0.5, 2}, {0.75, 2}, {1, 2}, {1.5, 1}, {2, 0}}});
    cases.push_back({"always [0, 0.5]", Formula::always(iv(0, 0.5), gt0("x")),
                     {{0, 0}, {0.5, 1}, {0.75, 1.5}, {1, 1}, {1.5, 0}, {2, 0}}});
    // Past windows are the mirror image: once [0, 0.5] reads [t - 0.5, t].
    cases.push_back({"once [0, 0.5]", Formula::once(iv(0, 0.5), gt0("x")),
                     {{0, 0}, {0.5, 1}, {1, 2}, {1.25, 2}, {1.5, 2}, {2, 1}}});
    cases.push_back({"historically unbounded", Formula::historically(from(0), gt0("x")),
                     {{0, 0}, {1, 0}, {2, 0}}});
    // Within 5 of the last sample the held last value is read.
    cases.push_back({"eventually [5, 10] near the end", Formula::eventually(iv(5, 10), gt0("x")),
                     {{0, 0}, {2, 0}}});
    for (const Case& c : cases) {
        Result<PwlSignal> s = dense_robustness_pwl(c.f, tr, 3);
        ASSERT_TRUE(s.ok()) << c.name;
        expect_points(*s, c.want, c.name);
    }
    Result<double> d = robustness_at_start(Formula::eventually(iv(5, 10), gt0("x")), tr);
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(*d, -kInf);
}

TEST(DenseRobustness, UntilAndSinceMeetWhereTheOperandsCross) {
    // Until: the left operand falls from 2 to 0 while the right rises from 0
    // to 2; the best witness is where they meet, at value 1.
    const signal::Trace tr = make_trace({0, 2}, {{"p", {2, 0}}, {"q", {0, 2}}});
    Result<PwlSignal> u = dense_robustness_pwl(Formula::until(from(0), gt0("p"), gt0("q")), tr, 2);
    ASSERT_TRUE(u.ok());
    expect_points(*u, {{0, 1}, {2, 2}}, "until");
    // Since, mirrored: p rises, q falls; at t = 2 the best witness is at 1.
    Result<PwlSignal> s = dense_robustness_pwl(Formula::since(from(0), gt0("q"), gt0("p")), tr, 2);
    ASSERT_TRUE(s.ok());
    expect_points(*s, {{0, 2}, {2, 1}}, "since");
}

TEST(DenseRobustness, UntilScansTheLeftOperandBeforeTheWindow) {
    // p dips to -3 at t = 1, before the window [2, 3] of t = 0 opens.
    const signal::Trace tr =
        make_trace({0, 1, 2, 3}, {{"p", {5, -3, 5, 5}}, {"q", {4, 4, 4, 4}}});
    Result<PwlSignal> u = dense_robustness_pwl(Formula::until(iv(2, 3), gt0("p"), gt0("q")), tr, 4);
    ASSERT_TRUE(u.ok());
    EXPECT_EQ(pwl_value_at(*u, 0), -3);
    EXPECT_EQ(pwl_value_at(*u, 1), -3);
    EXPECT_EQ(pwl_value_at(*u, 3), -kInf);
}

TEST(DenseRobustness, UntilWitnessWindowRoundedJustPastItsEnd) {
    // At the candidate 1.7 - 0.35 = 1.35, the start 1.35 + 0.35 rounds to
    // just above the end 1.7; within 1e-9 the witness window still holds the
    // last point, it is not empty.
    const signal::Trace tr = make_trace({0, 1, 1.7}, {{"p", {4, 4, 3}}, {"q", {-1, -1, 2}}});
    ASSERT_GT((1.7 - 0.35) + 0.35, 1.7);
    Result<PwlSignal> u = dense_robustness_pwl(Formula::until(iv(0.35, 0.35), gt0("p"), gt0("q")), tr, 3);
    ASSERT_TRUE(u.ok());
    EXPECT_EQ(pwl_value_at(*u, 1.7 - 0.35), 2);
}

TEST(DenseRobustness, OneSampleTrace) {
    const signal::Trace tr = make_trace({4}, {{"x", {7}}, {"y", {1}}});
    struct Case {
        const char* name;
        Formula f;
        double want;
    };
    std::vector<Case> cases;
    cases.push_back({"eventually [2, 3] holds the value", Formula::eventually(iv(2, 3), gt0("x")), 7});
    cases.push_back({"until [2, 3] starts past the sample", Formula::until(iv(2, 3), gt0("x"), gt0("y")), -kInf});
    cases.push_back({"since [0, 1] at its own sample", Formula::since(iv(0, 1), gt0("x"), gt0("y")), 1});
    for (const Case& c : cases) {
        Result<PwlSignal> s = dense_robustness_pwl(c.f, tr, 1);
        ASSERT_TRUE(s.ok()) << c.name;
        expect_points(*s, {{4, c.want}}, c.name);
    }
}

TEST(DenseRobustness, ValuesNearTheTopOfTheRangeDoNotOverflow) {
    // Differences of these values overflow; the signals cross zero midway.
    const double big = 9e307;
    const signal::Trace zigzag = make_trace({0, 1, 2}, {{"x", {big, -big, big}}});
    const signal::Trace swap = make_trace({0, 1}, {{"x", {big, -big}}, {"y", {-big, big}}});
    struct Case {
        const char* name;
        const signal::Trace& trace;
        Formula f;
        Points want;
    };
    std::vector<Case> cases;
    cases.push_back({"x > 0", zigzag, gt0("x"), {{0, big}, {1, -big}, {2, big}}});
    cases.push_back({"x == 0", zigzag, cmp("x", Comparison::Equal, 0),
                     {{0, -big}, {0.5, -0.0}, {1, -big}, {1.5, -0.0}, {2, -big}}});
    cases.push_back({"and", swap, Formula::conjunction(gt0("x"), gt0("y")), {{0, -big}, {0.5, 0}, {1, -big}}});
    cases.push_back({"eventually [0, 1]", zigzag, Formula::eventually(iv(0, 1), gt0("x")),
                     {{0, big}, {0.5, 0}, {1, big}, {2, big}}});
    cases.push_back({"until", swap, Formula::until(from(0), gt0("x"), gt0("y")), {{0, 0}, {1, big}}});
    cases.push_back({"since", swap, Formula::since(from(0), gt0("y"), gt0("x")), {{0, big}, {1, 0}}});
    for (const Case& c : cases) {
        Result<PwlSignal> s = dense_robustness_pwl(c.f, c.trace, c.trace.len());
        ASSERT_TRUE(s.ok()) << c.name;
        expect_points(*s, c.want, c.name);
    }
    // Read between and at the samples, the predicate keeps its sign.
    Result<PwlSignal> s = dense_robustness_pwl(gt0("x"), zigzag, 3);
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(pwl_value_at(*s, 0.5), 0);
    EXPECT_DOUBLE_EQ(pwl_value_at(*s, 0.75), -big / 2);
    Result<std::vector<double>> samples = dense_robustness_samples(gt0("x"), zigzag);
    ASSERT_TRUE(samples.ok());
    EXPECT_EQ(*samples, (std::vector<double>{big, -big, big}));
}

TEST(DenseRobustness, Failures) {
    const signal::Trace tr = make_trace({0, 1, 2}, {{"x", {1, 2, 3}}, {"y", {1, 1, 1}}});
    auto call = [](const char* name, Expr a) {
        std::vector<Expr> args;
        args.push_back(std::move(a));
        return Expr::call(name, std::move(args));
    };
    const std::string nonlinear =
        "unsupported: dense-time evaluation needs linear predicates; rewrite it or use discrete robustness";
    struct Case {
        const char* name;
        Formula f;
        std::string message;  // empty: accepted
    };
    std::vector<Case> cases;
    cases.push_back({"product of variables", pred(Expr::binary(BinaryOp::Mul, var("x"), var("y")), Comparison::Greater, lit(0)), nonlinear});
    cases.push_back({"call of a variable", pred(call("abs", var("x")), Comparison::Greater, lit(1)), nonlinear});
    cases.push_back({"remainder", pred(Expr::binary(BinaryOp::Mod, var("x"), lit(2)), Comparison::Greater, lit(1)), nonlinear});
    cases.push_back({"affine", pred(Expr::binary(BinaryOp::Sub, Expr::binary(BinaryOp::Mul, lit(2), var("x")), lit(3)), Comparison::Greater, lit(0)), ""});
    cases.push_back({"division by a constant", pred(Expr::binary(BinaryOp::Div, var("x"), lit(4)), Comparison::Greater, lit(1)), ""});
    cases.push_back({"constant call", pred(var("x"), Comparison::Greater, call("sqrt", lit(4))), ""});
    cases.push_back({"division by zero", pred(Expr::binary(BinaryOp::Div, var("x"), lit(0)), Comparison::Greater, lit(1)),
                     "division by zero while evaluating `x / 0`"});
    cases.push_back({"unknown function with constant arguments", pred(call("foo", lit(1)), Comparison::Greater, var("x")),
                     "unknown function `foo` applied to 1 argument(s); supported functions are abs, sqrt, exp, ln, log, sin, cos, tan, floor, ceil, min, max"});
    cases.push_back({"next", Formula::next(gt0("x")), "unsupported: next in dense time; use discrete robustness for it"});
    cases.push_back({"next does not evaluate its operand", Formula::next(gt0("missing")),
                     "unsupported: next in dense time; use discrete robustness for it"});
    cases.push_back({"P", Formula::probabilistic(formula::ProbComparison::Less, 0.5, gt0("x")),
                     "the probabilistic operator `P` needs statistical evaluation; deterministic robustness is undefined for it"});
    cases.push_back({"the left operand's error first",
                     Formula::conjunction(gt0("missing"), pred(Expr::binary(BinaryOp::Mul, var("x"), var("x")), Comparison::Greater, lit(0))),
                     "no value available for variable `missing`; add a signal named `missing` to the trace, or include it in the streaming update"});
    for (const Case& c : cases) {
        Result<std::vector<double>> r = dense_robustness_samples(c.f, tr);
        if (c.message.empty()) {
            EXPECT_TRUE(r.ok()) << c.name;
        } else {
            ASSERT_FALSE(r.ok()) << c.name;
            EXPECT_EQ(r.error().message(), c.message) << c.name;
        }
        // A predicate under nested windows from 0, whose values the outer
        // window reads a stretch at a time: the same outcome.
        if (c.f.kind() != formula::FormulaKind::Predicate) continue;
        const Formula nested = Formula::eventually(iv(0, 2), Formula::always(iv(0, 1), Formula(c.f)));
        Result<std::vector<double>> rn = dense_robustness_samples(nested, tr);
        if (c.message.empty()) {
            EXPECT_TRUE(rn.ok()) << c.name << " nested";
        } else {
            ASSERT_FALSE(rn.ok()) << c.name << " nested";
            EXPECT_EQ(rn.error().message(), c.message) << c.name << " nested";
        }
    }
    Result<double> empty = dense_robustness_at_start(gt0("x"), signal::Trace());
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.error().kind(), ErrorKind::EmptyTrace);
    EXPECT_EQ(dense_robustness_samples(gt0("x"), signal::Trace()).error().kind(), ErrorKind::EmptyTrace);
}

// Until and Since read literally: every value through pwl_value_at, every
// set of points collected, sorted and thinned afresh for each candidate.
PwlSignal literal_until_since(const PwlSignal& a, const PwlSignal& b, double lo, double hi, bool until) {
    std::vector<double> T = a.times;
    T.insert(T.end(), b.times.begin(), b.times.end());
    sort_and_thin(T);
    PwlSignal L, R;
    for (double x : T) {
        L.times.push_back(x);
        L.values.push_back(pwl_value_at(a, x));
        R.times.push_back(x);
        R.values.push_back(pwl_value_at(b, x));
    }
    const double first = T.front(), last = T.back();
    std::vector<double> cand = T;
    for (double tk : T) {
        for (double d : {until ? tk - lo : tk + lo, until ? tk - hi : tk + hi}) {
            if (std::isfinite(d) && first <= d && d <= last) cand.push_back(d);
        }
    }
    sort_and_thin(cand);
    auto mn = [](double x, double y) { return min_ignoring_nan(x, y); };
    auto mx = [](double x, double y) { return max_ignoring_nan(x, y); };
    PwlSignal out;
    for (double t : cand) {
        double start, end;
        if (until) {
            if (t + lo > last + 1e-9) { out.times.push_back(t); out.values.push_back(-kInf); continue; }
            start = t + lo;
            end = hi == kInf ? last : mn(last, t + hi);
        } else {
            if (first - 1e-9 > t - lo) { out.times.push_back(t); out.values.push_back(-kInf); continue; }
            start = hi == kInf ? first : mx(first, t - hi);
            end = t - lo;
        }
        double best = -kInf;
        if (!(start > end + 1e-9)) {
            std::vector<double> scan;
            for (double x : T) {
                if (start + 1e-9 < x && x < end - 1e-9) scan.push_back(x);
            }
            const double f = until ? start : end;
            const double other = until ? end : start;
            if (!until) std::reverse(scan.begin(), scan.end());
            scan.insert(scan.begin(), f);
            if (!(other == f)) scan.push_back(other);
            double e = mn(pwl_value_at(L, t), pwl_value_at(L, f));
            for (std::size_t k = 0; k < T.size(); ++k) {
                if (std::min(t, f) < T[k] && T[k] < std::max(t, f)) e = mn(e, L.values[k]);
            }
            best = std::fabs(f - t) <= 1e-9 ? mn(pwl_value_at(R, f), kInf) : mn(pwl_value_at(R, f), e);
            for (std::size_t k = 1; k < scan.size(); ++k) {
                const double v = scan[k - 1], u = scan[k];
                const double lv = pwl_value_at(L, v), rv = pwl_value_at(R, v);
                const double lu = pwl_value_at(L, u), ru = pwl_value_at(R, u);
                double K = mx(mn(lu, ru), mn(lv, rv));
                const double dv = rv - lv, du = ru - lu;
                if (std::isfinite(dv) && std::isfinite(du) && dv != 0 && du != 0 && ((dv < 0) != (du < 0))) {
                    K = mx((ru - rv) * (dv / (dv - du)) + rv, K);
                }
                best = mx(best, mn(K, e));
                e = mn(e, mn(lv, lu));
            }
        }
        out.times.push_back(t);
        out.values.push_back(best);
    }
    return out;
}

TEST(DenseRobustness, UntilAndSinceMatchALiteralReading) {
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    auto random_signal = [&](std::size_t n) {
        PwlSignal s;
        double t = std::floor(unit(rng) * 4) * 0.25;
        for (std::size_t i = 0; i < n; ++i) {
            s.times.push_back(t);
            const double w = unit(rng);
            s.values.push_back(w < 0.05 ? kNaN : w < 0.1 ? kInf : std::floor(unit(rng) * 9) - 4);
            t += unit(rng) < 0.5 ? 0.5 : 0.25 + std::floor(unit(rng) * 4) * 0.25;
        }
        return s;
    };
    const double los[] = {0, 0, 0.5, 1, 2.25};
    for (int round = 0; round < 300; ++round) {
        const PwlSignal a = random_signal(1 + static_cast<std::size_t>(unit(rng) * 12));
        const PwlSignal b = random_signal(1 + static_cast<std::size_t>(unit(rng) * 12));
        const double lo = los[static_cast<std::size_t>(unit(rng) * 5)];
        const double hi = unit(rng) < 0.3 ? kInf : lo + std::floor(unit(rng) * 6) * 0.5;
        for (bool until : {true, false}) {
            const PwlSignal got = until ? dense_until(a, b, lo, hi) : dense_since(a, b, lo, hi);
            const PwlSignal want = literal_until_since(a, b, lo, hi, until);
            ASSERT_NO_FATAL_FAILURE(expect_same_signal(
                got, want,
                (testing::Message() << "round " << round << (until ? " until" : " since") << " [" << lo << ", "
                                    << hi << "]")
                    .GetString()));
        }
    }
}

TEST(DenseRobustness, UntilAndSinceOverLongWindowsMatchALiteralReadingToTheBit) {
    // Many aligned points inside each window, so that the pieces between
    // them are folded in the sliding queue; values with both zeros, ties,
    // NaN and both infinities; windows starting before the candidate,
    // covering the trace, or unbounded.
    std::mt19937_64 rng(77);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const double pool[] = {-2, -1, -0.0, 0.0, -0.0, 0.0, 1, 2, 3, kInf, -kInf, kNaN};
    auto random_signal = [&](std::size_t n) {
        PwlSignal s;
        double t = std::floor(unit(rng) * 4) * 0.25;
        for (std::size_t i = 0; i < n; ++i) {
            s.times.push_back(t);
            s.values.push_back(pool[static_cast<std::size_t>(unit(rng) * 12)]);
            t += unit(rng) < 0.5 ? 0.5 : 0.25 + std::floor(unit(rng) * 4) * 0.25;
        }
        return s;
    };
    struct Shape {
        double lo, hi;
    };
    // The last three put a window's edges within the time tolerance of a
    // point, not on it: the operands are read there, not at the point.
    const Shape shapes[] = {{0, kInf}, {0, 1e6}, {0.5, 1e6}, {2, kInf}, {0, 4}, {1, 6},
                            {-1, 3},   {-2, kInf}, {0, 0},   {0.75, 0.75},
                            {5e-10, 4}, {0.5 - 5e-10, 3 + 5e-10}, {-5e-10, kInf}};
    for (int round = 0; round < 1500; ++round) {
        const std::size_t na = 1 + static_cast<std::size_t>(unit(rng) * 40);
        const PwlSignal a = random_signal(na);
        const PwlSignal b = random_signal(1 + static_cast<std::size_t>(unit(rng) * 40));
        const Shape w = shapes[static_cast<std::size_t>(unit(rng) * std::size(shapes))];
        for (bool until : {true, false}) {
            const PwlSignal want = literal_until_since(a, b, w.lo, w.hi, until);
            // Short windows are stepped through unless the fold is forced.
            for (std::size_t short_scan : {std::size_t{0}, std::size_t{3}, kShortWitnessScan}) {
                const PwlSignal got = until ? dense_until(a, b, w.lo, w.hi, short_scan)
                                            : dense_since(a, b, w.lo, w.hi, short_scan);
                ASSERT_NO_FATAL_FAILURE(expect_same_signal(
                    got, want,
                    (testing::Message() << "round " << round << (until ? " until" : " since") << " [" << w.lo
                                        << ", " << w.hi << "] short scan " << short_scan)
                        .GetString()));
            }
        }
    }
}

// Whether the straight pieces through (u, au), (w, aw) and (u, bu), (w, bw)
// cross strictly between u and w, at x: where the plain differences of
// finite values overflow, their halves cross at the same time.
bool pieces_cross(double u, double au, double bu, double w, double aw, double bw, double& x) {
    const bool finite = std::isfinite(au) && std::isfinite(bu) && std::isfinite(aw) && std::isfinite(bw);
    if (finite && !(std::isfinite(au - bu) && std::isfinite(aw - bw))) {
        return crossing_point(u, au * 0.5 - bu * 0.5, w, aw * 0.5 - bw * 0.5, x);
    }
    return crossing_point(u, au - bu, w, aw - bw, x);
}

// The window extremum read literally: interior extrema by scanning every
// point, every value through pwl_value_at.
PwlSignal literal_window(const PwlSignal& s, Extremum kind, double a, double b) {
    const double t0 = s.times.front(), tn = s.times.back();
    auto pick = [&](double x, double y) {
        return kind == Extremum::Max ? max_ignoring_nan(x, y) : min_ignoring_nan(x, y);
    };
    auto interior = [&](double c) {
        double v = kind == Extremum::Max ? -kInf : kInf;
        for (std::size_t k = 0; k < s.size(); ++k) {
            // Of equal values (0 and -0) the later point's.
            if (c + a < s.times[k] && s.times[k] < c + b && !std::isnan(s.values[k])) v = pick(s.values[k], v);
        }
        return v;
    };
    std::vector<double> cand{t0, tn};
    for (double tk : s.times) {
        if (std::isfinite(a) && t0 <= tk - a && tk - a <= tn) cand.push_back(tk - a);
        if (std::isfinite(b) && t0 <= tk - b && tk - b <= tn) cand.push_back(tk - b);
    }
    sort_and_thin(cand);
    std::vector<double> all = cand;
    for (std::size_t i = 1; i < cand.size(); ++i) {
        const double u = cand[i - 1], w = cand[i];
        const double im = interior((w - u) * 0.5 + u);
        const double eau = pwl_value_at(s, u + a), eaw = pwl_value_at(s, w + a);
        const double ebu = pwl_value_at(s, u + b), ebw = pwl_value_at(s, w + b);
        double x;
        if (pieces_cross(u, eau, ebu, w, eaw, ebw, x)) all.push_back(x);
        if (pieces_cross(u, eau, im, w, eaw, im, x)) all.push_back(x);
        if (pieces_cross(u, ebu, im, w, ebw, im, x)) all.push_back(x);
    }
    sort_and_thin(all);
    PwlSignal out;
    for (double c : all) {
        out.times.push_back(c);
        out.values.push_back(pick(interior(c), pick(pwl_value_at(s, c + a), pwl_value_at(s, c + b))));
    }
    return out;
}

TEST(DenseRobustness, WindowExtremumOverManyQueuedPoints) {
    // Rising points under a minimum keep every point of a long window queued.
    PwlSignal up;
    for (int i = 0; i < 300; ++i) {
        up.times.push_back(i);
        up.values.push_back(i % 2 ? i : i + 0.5);
    }
    for (double b : {kInf, 150.0}) {
        ASSERT_NO_FATAL_FAILURE(expect_same_signal(pwl_window_extremum(up, Extremum::Min, 0, b),
                                                   literal_window(up, Extremum::Min, 0, b),
                                                   "rising, up to " + std::to_string(b)));
    }
}

TEST(DenseRobustness, WindowExtremumMatchesALiteralReading) {
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const double offsets[] = {-kInf, -2.5, -1, -0.5, -0.0, 0, 0.5, 1, 1.75, kInf};
    for (int round = 0; round < 400; ++round) {
        PwlSignal s;
        double t = std::floor(unit(rng) * 8) * 0.25 - 1;
        const std::size_t n = 1 + static_cast<std::size_t>(unit(rng) * 15);
        for (std::size_t i = 0; i < n; ++i) {
            s.times.push_back(t);
            const double w = unit(rng);
            s.values.push_back(w < 0.05 ? kNaN : w < 0.08 ? -kInf : std::floor(unit(rng) * 11) - 5);
            t += unit(rng) < 0.4 ? 0.5 : 0.25 + std::floor(unit(rng) * 6) * 0.25;
        }
        const double a = offsets[static_cast<std::size_t>(unit(rng) * 9)];
        double b = offsets[static_cast<std::size_t>(unit(rng) * 10)];
        if (b < a) b = a;
        for (Extremum kind : {Extremum::Min, Extremum::Max}) {
            ASSERT_NO_FATAL_FAILURE(
                expect_same_signal(pwl_window_extremum(s, kind, a, b), literal_window(s, kind, a, b),
                                   (testing::Message() << "round " << round << " [" << a << ", " << b << "]")
                                       .GetString()));
        }
    }
}

TEST(DenseRobustness, WindowOverPointsItsOwnCandidatesMatchesALiteralReading) {
    // Points on a grid that every offset maps onto other points, so the
    // window's candidates are exactly its operand's points: windows from 0
    // (and from -0), past windows up to 0, equal bounds, unbounded windows;
    // values with both zeros, ties, NaN and both infinities.
    std::mt19937_64 rng(23);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const double pool[] = {-2, -1, -0.0, 0.0, 1, 2, 2, 3.5, kInf, -kInf, kNaN};
    const double spacings[] = {1, 0.5, 0.25};
    struct Offsets {
        double a, b;  // in grid steps
    };
    const Offsets windows[] = {{0, 0}, {0, 1}, {0, 2}, {0, 5}, {-0.0, 3}, {0, kInf},
                               {-1, 0}, {-4, -0.0}, {-kInf, 0}, {-2, -0.0}};
    for (int round = 0; round < 600; ++round) {
        const double step = spacings[static_cast<std::size_t>(unit(rng) * 3)];
        const double start = std::floor(unit(rng) * 9) - 4;
        PwlSignal s;
        const std::size_t n = 2 + static_cast<std::size_t>(unit(rng) * 30);
        for (std::size_t i = 0; i < n; ++i) {
            s.times.push_back(start + static_cast<double>(i) * step);
            s.values.push_back(pool[static_cast<std::size_t>(unit(rng) * 11)]);
        }
        const Offsets w = windows[static_cast<std::size_t>(unit(rng) * 10)];
        const double a = w.a * step, b = w.b * step;
        for (Extremum kind : {Extremum::Min, Extremum::Max}) {
            ASSERT_NO_FATAL_FAILURE(
                expect_same_signal(pwl_window_extremum(s, kind, a, b), literal_window(s, kind, a, b),
                                   (testing::Message() << "round " << round << " [" << a << ", " << b << "]")
                                       .GetString()));
        }
    }
}

TEST(DenseRobustness, WindowFromZeroOverLongSignalsMatchesALiteralReading) {
    // Windows from 0, and past windows up to 0, over signals whose points are their own candidates, long
    // enough to span several of the kernel's blocks of gaps: noisy values
    // (a crossing in most gaps), ties and both zeros, values near the top of
    // the range whose differences overflow, infinities and NaN, an interior
    // that is empty (a window shorter than a step) or longer than a block,
    // times far from 0, where shifted times round, and half steps in the
    // first half only, so that a point plus the window's length is a point
    // up to the middle and between points after it. Also edges near the top
    // of the range around moderate interiors, and large values over times so
    // far apart that a gap times a difference overflows: there only the
    // scaled forms find the crossings and read the edges.
    std::mt19937_64 rng(31);
    std::normal_distribution<double> normal;
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    enum class Values { Noise, Rounded, Huge, HugeAmongModerate, Large, Special };
    struct Case {
        const char* name;
        double start, step;
        std::size_t n;
        double b;  // in steps
        Values values;
        bool halves = false;
    };
    const Case cases[] = {
        {"noise", 0, 1, 2600, 10, Values::Noise},
        {"noise, long window", -3, 0.5, 2600, 1500, Values::Noise},
        {"noise, window under a step", 0, 1, 2100, 0.5, Values::Noise},
        {"noise, far from 0", 1e7, 0.25, 2100, 7, Values::Noise},
        {"ties and zeros", 0, 1, 2100, 3, Values::Rounded},
        {"near the top of the range", 0, 1, 2100, 4, Values::Huge},
        {"infinities and NaN", 0, 0.5, 2100, 5, Values::Special},
        {"noise, half steps", 0, 1, 2100, 9, Values::Noise, true},
        {"infinities and NaN, half steps", 0, 1, 2100, 2, Values::Special, true},
        {"near the top of the range among moderate values", 0, 1, 2100, 3, Values::HugeAmongModerate},
        {"large values, times far apart", 0, 0x1p996, 2100, 3, Values::Large},
    };
    for (const Case& c : cases) {
        PwlSignal s;
        for (std::size_t i = 0; i < c.n; ++i) {
            s.times.push_back(c.start + static_cast<double>(i) * c.step);
            if (c.halves && i < c.n / 2) s.times.push_back(c.start + (static_cast<double>(i) + 0.5) * c.step);
        }
        std::sort(s.times.begin(), s.times.end());
        for (std::size_t i = 0; i < s.times.size(); ++i) {
            double v = normal(rng);
            switch (c.values) {
            case Values::Noise: break;
            case Values::Rounded: v = std::round(v) * (unit(rng) < 0.5 ? 1.0 : -0.0); break;
            case Values::Huge: v = unit(rng) < 0.5 ? std::copysign(1.7e308, v) : v * 1e307; break;
            case Values::HugeAmongModerate: v = unit(rng) < 0.5 ? std::copysign(1.7e308, v) : v; break;
            case Values::Large: v *= 1e149; break;
            case Values::Special: {
                const double w = unit(rng);
                v = w < 0.03 ? kNaN : w < 0.06 ? kInf : w < 0.09 ? -kInf : v;
                break;
            }
            }
            s.values.push_back(v);
        }
        for (Extremum kind : {Extremum::Min, Extremum::Max}) {
            ASSERT_NO_FATAL_FAILURE(expect_same_signal(pwl_window_extremum(s, kind, 0.0, c.b * c.step),
                                                       literal_window(s, kind, 0.0, c.b * c.step), c.name));
            // The past window up to 0 of the same length, over the same
            // points: its own mirrored kernel.
            ASSERT_NO_FATAL_FAILURE(expect_same_signal(pwl_window_extremum(s, kind, -(c.b * c.step), -0.0),
                                                       literal_window(s, kind, -(c.b * c.step), -0.0),
                                                       std::string(c.name) + ", up to 0"));
        }
    }
}

TEST(DenseRobustness, WindowFromZeroReadsTheInteriorAtTheCrossingsOwnTime) {
    // Two clusters of points 10^6 apart under a window of 10^6: the edges
    // cross just after 3, where 3 + 10^6 rounds onto the point at 3 + 10^6,
    // so that point (-0) is outside the crossing's interior but inside the
    // interior at the middle of the gap, where as the later of two equal
    // zeros it gives -0. At the crossing the interior is +0 (the point at 4).
    Points pts;
    for (int i = 0; i < 10; ++i) pts.push_back({i, i == 3 ? 4e-11 : i == 4 ? 0.0 : 5.0});
    for (int i = 0; i < 10; ++i) pts.push_back({1e6 + i, i == 3 ? -0.0 : i == 4 ? 1.0 : 5.0});
    const PwlSignal s = pwl(pts);
    const PwlSignal got = pwl_window_extremum(s, Extremum::Min, 0.0, 1e6);
    ASSERT_NO_FATAL_FAILURE(expect_same_signal(got, literal_window(s, Extremum::Min, 0.0, 1e6), "clusters"));
    const auto crossing = std::find_if(got.times.begin(), got.times.end(), [](double t) { return t > 3 && t < 4; });
    ASSERT_NE(crossing, got.times.end());
    EXPECT_TRUE(same_bits(got.values[static_cast<std::size_t>(crossing - got.times.begin())], 0.0));
}

TEST(DenseRobustness, WindowUpToZeroReadsTheLowerEdgeAtTheCrossingsOwnTime) {
    // Two clusters of points 10^6 apart under a past window of 10^6: the
    // edges cross just before -3, where that time minus 10^6 rounds onto
    // the point at -3 - 10^6. The lower edge there is that point's own value,
    // 0.3, not the segment before it read at its end (1.1 + (0.3 - 1.1),
    // which rounds away from 0.3), and the minimum takes it.
    Points pts;
    for (int i = 9; i >= 0; --i) pts.push_back({-1e6 - i, i == 4 ? 1.1 : i == 3 ? 0.3 : 5.0});
    for (int i = 9; i >= 0; --i) pts.push_back({static_cast<double>(-i), i == 4 ? 0.5 : i == 3 ? 0.3 + 2e-11 : 5.0});
    const PwlSignal s = pwl(pts);
    for (Extremum kind : {Extremum::Min, Extremum::Max}) {
        ASSERT_NO_FATAL_FAILURE(
            expect_same_signal(pwl_window_extremum(s, kind, -1e6, 0.0), literal_window(s, kind, -1e6, 0.0), "clusters"));
    }
    const PwlSignal got = pwl_window_extremum(s, Extremum::Min, -1e6, 0.0);
    const auto crossing = std::find_if(got.times.begin(), got.times.end(), [](double t) { return t > -3.0001 && t < -3; });
    ASSERT_NE(crossing, got.times.end());
    EXPECT_TRUE(same_bits(got.values[static_cast<std::size_t>(crossing - got.times.begin())], 0.3));
}

TEST(DenseRobustness, WindowCandidatesKeepTheFirstOfEqualZeros) {
    // Shifted times land on -0 and +0 together: of times that compare equal
    // the list keeps the one that sorts first, -0, as sorting and thinning
    // the whole list would.
    const PwlSignal s = pwl({{-1, 2}, {-0.0, -1}, {0.5, 3}, {1, 1}});
    const double offsets[][2] = {{0.0, 1}, {-0.0, 1}, {-1, 0.0}, {-1, -0.0}, {-0.0, 0.0}, {0.0, 0.0}};
    for (const auto& [a, b] : offsets) {
        for (Extremum kind : {Extremum::Min, Extremum::Max}) {
            expect_same_signal(pwl_window_extremum(s, kind, a, b), literal_window(s, kind, a, b),
                               (testing::Message() << "[" << a << ", " << b << "]").GetString());
        }
    }
}

// On an integer time grid, a window with integer bounds over a predicate
// reaches its extremum at samples, so both semantics agree at every sample
// whose window lies within the trace; so do the connectives over such windows.
// The single value at the start reads only the samples it depends on, and
// equals to the bit the whole signal read at the first time: random formulas
// of nested future and past windows, Until and Since, over irregular times
// with crossings everywhere.
TEST(DenseRobustness, SingleValueAtTheStartReadsOnlyItsPrefix) {
    std::mt19937_64 rng(314);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::uniform_int_distribution<int> pick(0, 9);
    const std::size_t n = 400;
    std::size_t shortened = 0;
    for (int round = 0; round < 150; ++round) {
        std::vector<double> t(n), x(n), y(n);
        double now = round % 3 == 0 ? 1e6 : -3.0;
        for (std::size_t i = 0; i < n; ++i) {
            t[i] = now;
            now += 0.05 + unit(rng) * 0.4;
            x[i] = std::floor(unit(rng) * 13) - 6 + (round % 2 ? unit(rng) : 0.0);
            y[i] = unit(rng) * 4 - 2;
        }
        const signal::Trace tr = make_trace(t, {{"x", x}, {"y", y}});
        // A bound of 0.5 .. 6 time units; rarely unbounded.
        auto bound = [&]() -> std::optional<double> {
            if (pick(rng) == 0) return std::nullopt;
            return 0.5 + std::floor(unit(rng) * 12) * 0.5;
        };
        auto leaf = [&]() {
            return pick(rng) % 2 ? gt0("x") : pred(var("y"), Comparison::Less, bin(BinaryOp::Mul, lit(0.5), var("x")));
        };
        std::vector<Formula> parts;
        for (int k = 0; k < 3; ++k) {
            Formula f = leaf();
            for (int depth = 0; depth < 3; ++depth) {
                switch (pick(rng)) {
                case 0: f = Formula::always(iv(0, bound()), std::move(f)); break;
                case 1: f = Formula::eventually(iv(0.25, bound()), std::move(f)); break;
                case 2: f = Formula::historically(iv(0, bound()), std::move(f)); break;
                case 3: f = Formula::once(iv(0, bound()), std::move(f)); break;
                case 4: f = Formula::until(iv(0.5, bound()), leaf(), std::move(f)); break;
                case 5: f = Formula::since(iv(0, bound()), std::move(f), leaf()); break;
                case 6: f = Formula::negation(std::move(f)); break;
                default: break;
                }
            }
            parts.push_back(std::move(f));
        }
        // The root: a connective, or a future window (whose value at the
        // start is read from its operand's signal alone).
        Formula body = Formula::implication(Formula::conjunction(std::move(parts[0]), std::move(parts[1])),
                                            std::move(parts[2]));
        const Formula f = round % 3 == 0   ? std::move(body)
                          : round % 3 == 1 ? Formula::always(iv(0, bound()), std::move(body))
                                           : Formula::eventually(iv(0.25, bound()), std::move(body));
        const std::size_t prefix = dense_prefix_at_start(f, tr);
        ASSERT_GE(prefix, 1u);
        ASSERT_LE(prefix, n);
        if (prefix < n) ++shortened;
        Result<PwlSignal> whole = dense_robustness_pwl(f, tr, n);
        Result<double> start = dense_robustness_at_start(f, tr);
        ASSERT_TRUE(whole.ok() && start.ok()) << formula::format_formula(f);
        EXPECT_TRUE(same_bits(*start, pwl_value_at(*whole, t[0])))
            << "round " << round << " " << formula::format_formula(f) << ": " << *start << " vs "
            << pwl_value_at(*whole, t[0]) << " (prefix " << prefix << ")";
    }
    EXPECT_GT(shortened, 100u);
    // A bounded formula over a long trace reads a short prefix; an unbounded
    // window reads everything.
    std::vector<double> t(1000), x(1000);
    for (std::size_t i = 0; i < t.size(); ++i) {
        t[i] = static_cast<double>(i);
        x[i] = static_cast<double>(i % 7) - 3;
    }
    const signal::Trace tr = make_trace(t, {{"x", x}});
    EXPECT_LE(dense_prefix_at_start(Formula::always(iv(0, 10), gt0("x")), tr), 14u);
    EXPECT_EQ(dense_prefix_at_start(Formula::eventually(from(0), gt0("x")), tr), 1000u);
    EXPECT_LE(dense_prefix_at_start(Formula::historically(from(0), gt0("x")), tr), 4u);
}

// A past window with equal bounds moves each point forward by its bound:
// over this trace its signal runs from the first sample to the first sample
// plus 10 with end values an ulp apart, and the root reads inside that run.
// A prefix ending inside it would put its own last point there and read a
// different rounding.
TEST(DenseRobustness, SingleValueWhereAPastWindowsRunEndsPastThePrefix) {
    const std::vector<std::array<double, 3>> rows = {
        {0x1.eb9e18a1196bdp-1, 0x1.54aadcf4aec7p+0, -0x1.9b2b16cdf85e7p+0},
        {0x1.3e49583a6b649p+0, -0x1.319bb2f5e11d2p-1, 0x1.8d975626ab4d3p+0},
        {0x1.1bb78833ccfap+1, 0x1.8079c4824b8b4p-4, -0x1.ba27f1d2dfc08p-1},
        {0x1.9b3d4863d3889p+2, 0x1.91516ab47b49dp-2, 0x1.1a7be9d5b4d55p-2},
        {0x1.ad9a24d5bc0b4p+2, -0x1.572b6f94b9bb4p-2, 0x1.24ea5827560dep-3},
        {0x1.b9b1ebf2f639fp+2, 0x1.9de18499e61e8p-1, -0x1.e99bacfa222a7p-1},
        {0x1.1f7314bc5b37bp+3, -0x1.7f86fe971441dp+0, 0x1.3c8811b6d7f03p+1},
        {0x1.63d89cbdf16f9p+3, 0x1.b9c49b4e1cd48p-1, 0x1.8697eb43aab2fp+0},
        {0x1.b864381f6368p+3, -0x1.471a8f226d76p-2, 0x1.3415b124d766ap+0},
        {0x1.ce59203ece004p+3, -0x1.dd4df41666cp-1, 0x1.56e1fc2f8f359p-997},
        {0x1.ee00bdac16236p+3, -0x1.3d9a2af5269c1p-6, 0x1.61ca00dbd46f6p-1},
        {0x1.0602aa6809a7p+4, -0x1.3a5b9c141e5ddp-3, -0x1.67aeca620d7c9p-1},
        {0x1.12995028a6e9ep+4, -0x1.b72a474ec9d45p-1, 0x1.8b7a99306d0a8p-1},
        {0x1.14093ff1282ep+4, -0x1.1c0de9db6be5bp+0, 0x1.3ff0f8ce3d169p+0},
        {0x1.18d56f58dbf01p+4, -0x1.6e98cecde2613p-1, 0x1.9f0d8ed387165p-2},
        {0x1.1bc09d6e7ef1ap+4, 0x1.5c6b98b2e9526p-1, -0x1.6a10b822e41b8p+0},
        {0x1.21c363c6e4b88p+4, -0x1.1f90fe8de4604p+1, 0x1.b1467ac80ae9p-3},
    };
    std::vector<double> t, x, y;
    for (const auto& r : rows) {
        t.push_back(r[0]);
        x.push_back(r[1]);
        y.push_back(r[2]);
    }
    const signal::Trace tr = make_trace(t, {{"x", x}, {"y", y}});
    const Formula f = parse("always[1, 3.7](not (historically[10, 10](2*x - 2*y > 0)))");
    Result<PwlSignal> whole = dense_robustness_pwl(f, tr, tr.len());
    Result<double> start = dense_robustness_at_start(f, tr);
    ASSERT_TRUE(whole.ok() && start.ok());
    const double want = pwl_value_at(*whole, t[0]);
    EXPECT_TRUE(same_bits(want, -0x1.77eaf9e15392bp+2)) << hex(want);
    EXPECT_TRUE(same_bits(*start, want)) << hex(*start) << " vs " << hex(want);
    EXPECT_LT(dense_prefix_at_start(f, tr), tr.len());
}

// A future window at the root, its value at the start read from the operand
// alone: the same bits as the whole signal at the first time, where the start
// is a signed zero, the trace has one or two samples, values are signed
// zeros, and the window reaches past the end or is unbounded.
TEST(DenseRobustness, SingleValueOfARootWindowMatchesTheWholeSignal) {
    struct Case {
        std::vector<double> t, x;
    };
    const std::vector<Case> traces = {
        {{-0.0, 0.5, 1.0, 2.5}, {0.0, -0.0, 1.0, -2.0}},
        {{0.0, 0.5, 1.0, 2.5}, {-0.0, 2.0, -0.0, 1.0}},
        {{-1.0, -0.0, 0.75}, {-0.0, 0.0, -0.0}},
        {{3.0}, {-0.0}},
        {{0.0}, {2.0}},
        {{-0.0, 4.0}, {1.0, -1.0}},
        {{1e300, 1.5e300}, {-1e308, 1e308}},
    };
    const std::vector<Formula> formulas = {
        Formula::always(iv(0, 1), gt0("x")),
        Formula::eventually(iv(0, 1), gt0("x")),
        Formula::always(iv(0, 0), gt0("x")),
        Formula::eventually(iv(0.5, 0.75), Formula::negation(gt0("x"))),
        Formula::always(iv(2, 3), gt0("x")),
        Formula::eventually(iv(0), gt0("x")),
        Formula::always(iv(0, 1), Formula::eventually(iv(0, 0.5), pred(var("x"), Comparison::Equal, lit(0)))),
    };
    for (const Case& c : traces) {
        const signal::Trace tr = make_trace(c.t, {{"x", c.x}});
        for (const Formula& f : formulas) {
            Result<PwlSignal> whole = dense_robustness_pwl(f, tr, tr.len());
            Result<double> start = dense_robustness_at_start(f, tr);
            ASSERT_TRUE(whole.ok() && start.ok()) << formula::format_formula(f);
            const double want = pwl_value_at(*whole, c.t[0]);
            EXPECT_TRUE(same_bits(*start, want))
                << formula::format_formula(f) << " from " << c.t[0] << ": " << *start << " vs " << want;
        }
    }
    // Errors of the operand come first, as in the whole evaluation.
    const signal::Trace tr = make_trace({0.0, 1.0}, {{"x", {1.0, 2.0}}});
    Result<double> next = dense_robustness_at_start(Formula::always(iv(0, 1), Formula::next(gt0("x"))), tr);
    ASSERT_FALSE(next.ok());
    EXPECT_EQ(next.error().message(), dense_robustness_pwl(Formula::next(gt0("x")), tr, 2).error().message());
}

// The single value over its prefix against the whole signal at the first
// time, to the bit, where the prefix's end could leave a point that the
// whole signal does not have: irregular times, windows off 0 and with equal
// bounds (past ones move points forward by their bounds), nested windows,
// Until and Since, and roots of each kind.
TEST(DenseRobustness, SingleValueOverItsPrefixMatchesTheWholeSignalOnIrregularTimes) {
    std::mt19937_64 rng(1509);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    auto below = [&](std::size_t k) { return static_cast<std::size_t>(unit(rng) * static_cast<double>(k)); };
    // Bounds in tenths, which no sum of sample times meets exactly; equal
    // bounds half the time, whose past windows move every point forward by
    // as much as a window's length.
    auto interval = [&]() {
        const double lo = static_cast<double>(below(100)) * 0.1;
        if (below(2) == 0) return iv(lo, lo);
        return iv(lo, lo + static_cast<double>(1 + below(40)) * 0.1);
    };
    auto leaf = [&]() {
        switch (below(5)) {
        case 0: return gt0("x");
        case 1: return pred(bin(BinaryOp::Mul, lit(2), var("x")), Comparison::Greater,
                            bin(BinaryOp::Mul, lit(2), var("y")));
        case 2: return pred(var("y"), Comparison::Less, bin(BinaryOp::Mul, lit(0.7), var("x")));
        case 3: return cmp("x", Comparison::Equal, 0.3);
        default: return pred(var("x"), Comparison::GreaterEqual, bin(BinaryOp::Sub, var("y"), lit(0.1)));
        }
    };
    auto random_formula = [&]() {
        Formula f = leaf();
        const std::size_t depth = 1 + below(4);
        for (std::size_t d = 0; d < depth; ++d) {
            switch (below(11)) {
            case 0: f = Formula::always(interval(), std::move(f)); break;
            case 1: f = Formula::eventually(interval(), std::move(f)); break;
            case 2:
            case 3: f = Formula::historically(interval(), std::move(f)); break;
            case 4: f = Formula::once(interval(), std::move(f)); break;
            case 5: f = Formula::negation(std::move(f)); break;
            case 6: f = Formula::until(interval(), leaf(), std::move(f)); break;
            case 7: f = Formula::since(interval(), std::move(f), leaf()); break;
            case 8: f = Formula::conjunction(std::move(f), Formula::historically(interval(), leaf())); break;
            case 9: f = Formula::disjunction(Formula::eventually(interval(), leaf()), std::move(f)); break;
            default: f = Formula::implication(std::move(f), Formula::once(interval(), leaf())); break;
            }
        }
        return f;
    };
    std::size_t shortened = 0;
    for (int round = 0; round < 4000; ++round) {
        const std::size_t n = 2 + below(60);
        std::vector<double> t(n), x(n), y(n);
        double now = below(3) == 0 ? 1e5 + unit(rng) : unit(rng) * 4 - 2;
        for (std::size_t i = 0; i < n; ++i) {
            t[i] = now;
            now += below(8) == 0 ? 0.01 + unit(rng) * 0.05 : 0.1 + unit(rng) * 2;
            x[i] = unit(rng) * 6 - 3;
            y[i] = unit(rng) * 4 - 2;
        }
        const signal::Trace tr = make_trace(t, {{"x", x}, {"y", y}});
        const Formula f = random_formula();
        if (dense_prefix_at_start(f, tr) < n) ++shortened;
        Result<PwlSignal> whole = dense_robustness_pwl(f, tr, n);
        Result<double> start = dense_robustness_at_start(f, tr);
        ASSERT_TRUE(whole.ok() && start.ok()) << formula::format_formula(f);
        const double want = pwl_value_at(*whole, t[0]);
        ASSERT_TRUE(same_bits(*start, want)) << "round " << round << " " << formula::format_formula(f)
                                             << " over " << hex_samples(t, x, y) << ": " << hex(*start)
                                             << " vs " << hex(want);
    }
    EXPECT_GT(shortened, 1000u);
}

TEST(DenseRobustness, AgreesWithDiscreteTimeOnSampleGrids) {
    std::mt19937_64 rng(99);
    std::uniform_int_distribution<int> value(-6, 6), bound(0, 3), pick(0, 5);
    for (int round = 0; round < 200; ++round) {
        const std::size_t n = 2 + static_cast<std::size_t>(round % 30);
        std::vector<double> t(n), x(n), y(n);
        for (std::size_t i = 0; i < n; ++i) {
            t[i] = static_cast<double>(i);
            x[i] = value(rng);
            y[i] = value(rng);
        }
        const signal::Trace tr = make_trace(t, {{"x", x}, {"y", y}});
        int reach = 0;
        auto window = [&](Formula base) {
            const int hi = bound(rng);
            switch (pick(rng)) {
            case 0: reach = std::max(reach, hi); return Formula::always(iv(0, hi), std::move(base));
            case 1: reach = std::max(reach, hi); return Formula::eventually(iv(0, hi), std::move(base));
            case 2: return Formula::historically(iv(0, hi), std::move(base));
            case 3: return Formula::once(from(0), std::move(base));
            case 4: return Formula::negation(std::move(base));
            default: return base;
            }
        };
        Formula left = window(gt0("x"));
        Formula right = window(pred(var("y"), Comparison::Less, lit(1)));
        const Formula f = pick(rng) % 2 ? Formula::conjunction(std::move(left), std::move(right))
                                        : Formula::implication(std::move(left), std::move(right));
        Result<std::vector<double>> dense = dense_robustness_samples(f, tr);
        Result<std::vector<double>> discrete = robustness_signal(f, tr);
        ASSERT_TRUE(dense.ok() && discrete.ok());
        for (std::size_t i = 0; i + static_cast<std::size_t>(reach) < n; ++i) {
            EXPECT_EQ((*dense)[i], (*discrete)[i])
                << "round " << round << " " << formula::format_formula(f) << " at " << i;
        }
    }
}

}  // namespace
}  // namespace korvel::semantics
