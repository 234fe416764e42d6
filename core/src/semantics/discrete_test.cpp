/*
 * Checks the robustness scores of temporal formulas over sampled traces. Hand-worked tables pair a
 * small trace and a formula with the expected signal and compare through expect_signal. Randomised
 * tests use fixed seeds: they set the windowed Until and Since code against scan_until and
 * scan_since, and PreparedFormula against Reference, both of which recompute windows by brute
 * force. The remaining tests cover error order, horizons, violation spans and the state and path
 * scorers, whose result is the negated robustness. Window edges carry a 1e-9 tolerance, and an
 * empty window gives -inf for a maximum and +inf for a minimum.
 */
#include "semantics/discrete.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "formula/eval.h"
#include "minmax.h"
#include "semantics/spans.h"
#include "test_helpers.h"

namespace korvel::semantics {
namespace {

using namespace test_helpers;

// The ASSERT macros return from this helper only, so after a failure the calling test goes on to
// its next case. Both have to pass before the loop, which dereferences got and indexes it up to
// want's size.
void expect_signal(const Result<std::vector<double>>& got, const std::vector<double>& want,
                   const std::string& label) {
    ASSERT_TRUE(got.ok()) << label << ": " << got.error().message();
    ASSERT_EQ(got->size(), want.size()) << label;
    for (std::size_t i = 0; i < want.size(); ++i) {
        // Plain == would take 0.0 for -0.0 and would reject NaN against NaN, and the tables below
        // contain both.
        EXPECT_TRUE(same_bits((*got)[i], want[i]))
            << label << " at " << i << ": " << (*got)[i] << " vs " << want[i];
    }
}

TEST(DiscreteRobustness, PredicateValuesAndTheSignOfZero) {
    const signal::Trace tr = make_trace({0, 1, 2}, {{"x", {3, 1, 5}}});
    struct Case {
        Comparison op;
        std::vector<double> want;
    };
    // With x = 3, 1, 5 against 3, the less-than forms score 3 - x and the greater-than forms x -
    // 3, so strict and non-strict versions agree. Equal scores -|x - 3|, which is -0.0 at x = 3,
    // while NotEqual scores |x - 3| and gives +0.0 there.
    const std::vector<Case> cases = {
        {Comparison::Less, {0, 2, -2}},      {Comparison::LessEqual, {0, 2, -2}},
        {Comparison::Greater, {0, -2, 2}},   {Comparison::GreaterEqual, {0, -2, 2}},
        {Comparison::Equal, {-0.0, -2, -2}}, {Comparison::NotEqual, {0.0, 2, 2}},
    };
    for (const Case& c : cases) {
        const Formula f = pred(var("x"), c.op, lit(3));
        expect_signal(robustness_signal(f, tr), c.want, std::string(formula::spelling(c.op)));
    }
}

// A NaN operand drops out of a two-sided connective and the other side decides; NaN survives only
// under negation or when both sides are NaN. Here s is 2, NaN, NaN, 3 and y is 1, 2, -3, 1, so the
// conjunction at sample 1 is just y = 2.
TEST(DiscreteRobustness, ConnectivesIgnoreNaNOperands) {
    // sqrt(x) is NaN where x < 0.
    const signal::Trace tr = make_trace({0, 1, 2, 3}, {{"x", {4, -1, -4, 9}}, {"y", {1, 2, -3, 1}}});
    auto s = [] { return pred(Expr::call("sqrt", [] { std::vector<Expr> a; a.push_back(var("x")); return a; }()),
                              Comparison::Greater, lit(0)); };
    auto y = [] { return gt0("y"); };
    expect_signal(robustness_signal(Formula::negation(s()), tr), {-2, kNaN, kNaN, -3}, "not");
    expect_signal(robustness_signal(Formula::conjunction(s(), y()), tr), {1, 2, -3, 1}, "and");
    expect_signal(robustness_signal(Formula::disjunction(s(), y()), tr), {2, 2, -3, 3}, "or");
    // Implication scores as the maximum of -s and y: max(-2, 1) = 1 at sample 0, and y alone at
    // samples 1 and 2, where s is NaN.
    expect_signal(robustness_signal(Formula::implication(s(), y()), tr), {1, 2, -3, 1}, "implies");
    const Formula both = Formula::conjunction(s(), s());
    expect_signal(robustness_signal(both, tr), {2, kNaN, kNaN, 3}, "and of NaN and NaN");
}

// Next moves by one sample, not by one time unit: the gap from 1 to 10 makes no difference to
// sample 1, which reads 3. The last sample has no successor and scores -inf, as does a trace of a
// single sample.
TEST(DiscreteRobustness, NextReadsTheFollowingSample) {
    const signal::Trace tr = make_trace({0, 1, 10}, {{"x", {1, 2, 3}}});
    expect_signal(robustness_signal(Formula::next(gt0("x")), tr), {2, 3, -kInf}, "next");
    const signal::Trace one = make_trace({0}, {{"x", {1}}});
    Result<double> r = robustness_at_start(Formula::next(gt0("x")), one);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, -kInf);
}

TEST(DiscreteRobustness, WindowedOperators) {
    const signal::Trace tr = make_trace({0, 1, 2, 3, 4}, {{"x", {5, 1, 4, 2, 3}}});
    struct Case {
        const char* name;
        Formula f;
        std::vector<double> want;
    };
    std::vector<Case> cases;
    cases.push_back({"always [0, 1]", Formula::always(iv(0, 1), gt0("x")), {1, 1, 2, 2, 3}});
    cases.push_back({"eventually [0, 1]", Formula::eventually(iv(0, 1), gt0("x")), {5, 4, 4, 3, 3}});
    // At sample 4 the window [5, 6] lies past the trace, so the maximum over nothing is -inf. At
    // sample 2 it covers times 3 and 4, giving max(2, 3) = 3.
    cases.push_back({"eventually [1, 2]", Formula::eventually(iv(1, 2), gt0("x")), {4, 4, 3, 3, -kInf}});
    // The same empty window under a minimum gives +inf, so an always with nothing to check holds.
    cases.push_back({"always [1, 2]", Formula::always(iv(1, 2), gt0("x")), {1, 2, 2, 3, kInf}});
    cases.push_back({"always unbounded", Formula::always(from(0), gt0("x")), {1, 1, 2, 2, 3}});
    // Past windows reach backwards: at sample 3 the window covers times 1 and 2, so the score is
    // min(1, 4) = 1. Sample 0 has no past and gets the +inf of an empty minimum.
    cases.push_back({"historically [1, 2]", Formula::historically(iv(1, 2), gt0("x")), {kInf, 5, 1, 1, 2}});
    cases.push_back({"once unbounded", Formula::once(from(0), gt0("x")), {5, 5, 5, 5, 5}});
    // The lower bound of 1 leaves out the current sample, so sample 0 has no witness, unlike the
    // case above where its own 5 counts.
    cases.push_back({"once [1, inf]", Formula::once(from(1), gt0("x")), {-kInf, 5, 5, 5, 5}});
    for (const Case& c : cases) expect_signal(robustness_signal(c.f, tr), c.want, c.name);
}

TEST(DiscreteRobustness, WindowToleranceAtTheUpperEdge) {
    const Formula f = Formula::eventually(iv(0, 1), gt0("x"));
    // The edge test is inclusive at hi + 1e-9. A sample at 1 + 1e-9 is still inside [0, 1] and
    // yields 5; one at 1 + 2e-9 is outside, so only the -1 at time 0 remains.
    for (const auto& [t1, want] : std::vector<std::pair<double, double>>{{1 + 1e-9, 5}, {1 + 2e-9, -1}}) {
        const signal::Trace tr = make_trace({0, t1}, {{"x", {-1, 5}}});
        Result<double> r = robustness_at_start(f, tr);
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(*r, want) << t1;
    }
}

// The operand is NaN, NaN, sqrt(2). The window of sample 0 holds two samples but no usable value,
// so it scores like an empty one, -inf or +inf, and not NaN. From sample 1 on, the sqrt(2)
// decides.
TEST(DiscreteRobustness, WindowOfOnlyNaNValuesIsEmpty) {
    const signal::Trace tr = make_trace({0, 1, 2}, {{"x", {-1, -4, 2}}});
    auto s = [] {
        std::vector<Expr> a;
        a.push_back(var("x"));
        return pred(Expr::call("sqrt", std::move(a)), Comparison::Greater, lit(0));
    };
    expect_signal(robustness_signal(Formula::eventually(iv(0, 1), s()), tr),
                  {-kInf, std::sqrt(2.0), std::sqrt(2.0)}, "eventually");
    expect_signal(robustness_signal(Formula::always(iv(0, 1), s()), tr),
                  {kInf, std::sqrt(2.0), std::sqrt(2.0)}, "always");
}

TEST(DiscreteRobustness, UntilBothPaths) {
    // p = [1, 1, -1], q = [-5, -5, 2] through p = x, q = y.
    const signal::Trace tr = make_trace({0, 1, 2}, {{"x", {1, 1, -1}}, {"y", {-5, -5, 2}}});
    // From sample 0 the best witness is sample 2: min(x0, x1, y2) = min(1, 1, 2) = 1. The -1 of x
    // at the witness itself plays no part. Sample 2 is its own witness with nothing before it,
    // hence 2.
    expect_signal(robustness_signal(Formula::until(from(0), gt0("x"), gt0("y")), tr), {1, 1, 2},
                  "backward recurrence");
    // Same values through the scanning path: lo > 0 is not the fast path.
    expect_signal(robustness_signal(Formula::until(iv(0, 100), gt0("x"), gt0("y")), tr), {1, 1, 2},
                  "scanning, wide window");
    // With exactly one step allowed, sample 0 has to take sample 1 as witness, min(1, -5) = -5,
    // although sample 2 would score better. The last sample has no witness left.
    expect_signal(robustness_signal(Formula::until(iv(1, 1), gt0("x"), gt0("y")), tr), {-5, 1, -kInf},
                  "scanning, exactly one step ahead");
}

// Distinct values on both sides make a wrong witness or a left minimum shifted by one sample show
// up in the result. Under [0.5, 1], sample 1 can use only times 1 and 1.5, and both include its
// own p of -2, which caps the score at -2.
TEST(DiscreteRobustness, UntilWindowOnHalfSteps) {
    // Witnesses of sample 0 under [0, 1]: times 0, 0.5 and 1; the left
    // operand counts only before the witness.
    const signal::Trace tr =
        make_trace({0, 0.5, 1, 1.5}, {{"p", {3, -2, 7, 7}}, {"q", {-4, -1, 6, 9}}});
    // i=0: j=0: q0=-4; j=1: min(p0, q1)=min(3,-1)=-1; j=2: min(3,-2,6)=-2 -> -1
    // i=1: j=1: -1; j=2: min(-2, 6) = -2; j=3: min(-2,7,9) = -2 -> -1
    // i=2: j=2: 6; j=3: min(7, 9) = 7 -> 7;  i=3: 9
    expect_signal(robustness_signal(Formula::until(iv(0, 1), gt0("p"), gt0("q")), tr), {-1, -1, 7, 9},
                  "until [0, 1]");
    // Under [0.5, 1] sample 0's own q no longer counts, but p0 still must hold.
    expect_signal(robustness_signal(Formula::until(iv(0.5, 1), gt0("p"), gt0("q")), tr),
                  {-1, -2, 7, -kInf}, "until [0.5, 1]");
}

TEST(DiscreteRobustness, UntilNaNInTheRightOperand) {
    // q = sqrt(y): NaN at sample 0.
    auto q = [] {
        std::vector<Expr> a;
        a.push_back(var("y"));
        return pred(Expr::call("sqrt", std::move(a)), Comparison::Greater, lit(0));
    };
    // The square root of y gives q = NaN, 2, so sample 1 scores 2 on both paths and only sample 0
    // tells them apart.
    const signal::Trace tr = make_trace({0, 1}, {{"x", {2, 2}}, {"y", {-1, 4}}});
    // The backward recurrence skips the NaN; the scanning path scores the
    // sample's own NaN witness as +inf.
    expect_signal(robustness_signal(Formula::until(from(0), gt0("x"), q()), tr), {2, 2}, "backward");
    expect_signal(robustness_signal(Formula::until(iv(0, 5), gt0("x"), q()), tr), {kInf, 2}, "scanning");
}

TEST(DiscreteRobustness, Since) {
    const signal::Trace tr =
        make_trace({0, 1, 2, 3}, {{"p", {9, 4, -1, 6}}, {"q", {2, -3, 5, -7}}});
    // [0, inf]: i=0: 2; i=1: max(-3, min(4, 2)) = 2; i=2: max(5, ...) = 5;
    // i=3: max(-7, min(6, 5), min(6, -1, ...)) = 5.
    expect_signal(robustness_signal(Formula::since(from(0), gt0("p"), gt0("q")), tr), {2, 2, 5, 5},
                  "since unbounded");
    // [1, 1]: the witness lies exactly one step back; p from the step after it.
    // i=1: min(q0, p1) = min(2, 4) = 2; i=2: min(q1, p2) = -3; i=3: min(q2, p3) = 5.
    expect_signal(robustness_signal(Formula::since(iv(1, 1), gt0("p"), gt0("q")), tr),
                  {-kInf, 2, -3, 5}, "since [1, 1]");
}

// The witness-by-witness scans of Until and Since, as the definitions read:
// every window rescanned from its sample, the left minimum rebuilt each time.
void scan_until(const std::vector<double>& t, const std::vector<double>& p, std::vector<double>& q,
                double lo, double hi, std::size_t count) {
    // On entry q holds the right operand, and its first count entries are overwritten with the
    // result. Going forward is what makes this work in place: sample i reads q only from i
    // onwards, so no result is ever read back as an operand. Witnesses may lie beyond count, up to
    // the end of the trace.
    const std::size_t n = t.size();
    // Needs at least one sample, since it reads the last time.
    const double last = t[n - 1] + 1e-9;
    for (std::size_t i = 0; i < count; ++i) {
        // The lower edge lies past the last sample, so there is no witness. With times 0, 1, 2 and
        // lo = 1, sample 2 asks for time 3 and ends here.
        if (t[i] + lo > last) {
            q[i] = -kInf;
            continue;
        }
        // g becomes the first index inside the lower edge. The search starts at 0 because a
        // negative lo can put that edge before sample i.
        std::size_t g = 0;
        while (g < n && t[g] < (t[i] + lo) - 1e-9) ++g;
        const double end = (t[i] + hi) + 1e-9;
        // With a negative upper bound, such as [-1, -0.5], the window can close before the sample
        // itself, and Until looks only at the sample and later ones.
        if (t[i] > end) {
            q[i] = -kInf;
            continue;
        }
        double best = -kInf;
        // The sample's own witness has no left values before it, so its left minimum is still
        // +inf. A NaN on the right is ignored by the minimum and leaves that +inf as the score;
        // taking q[i] unchecked would put a NaN into best instead. When i is below g the sample
        // lies before the window and is not a witness.
        if (i >= g) best = std::isnan(q[i]) ? kInf : q[i];
        double m = kInf;
        // For times 0, 1, 2 with p = 1, 1, -1, q = -5, -5, 2 and the window [1, 1], sample 0 has g
        // = 1. At j = 1, m is p[0] = 1 and best becomes min(1, -5) = -5; at j = 2 the time is past
        // the end and the loop stops with -5.
        for (std::size_t j = i + 1; j < n; ++j) {
            // The left value is folded in before the window tests, because p has to hold from
            // sample i on, also at samples too early to be witnesses. Folding it after the skip
            // below would lose those.
            m = min_ignoring_nan(m, p[j - 1]);
            if (t[j] > end) break;
            if (j < g) continue;
            best = max_ignoring_nan(best, min_ignoring_nan(m, q[j]));
        }
        q[i] = best;
    }
}

// The mirror image of scan_until, also in place. Sample i reads q at i and earlier, so samples are
// handled from the last to the first; going forward would read results already written over the
// operand.
void scan_since(const std::vector<double>& t, const std::vector<double>& p, std::vector<double>& q,
                double lo, double hi, std::size_t count) {
    const std::size_t n = t.size();
    for (std::size_t i = count; i-- > 0;) {
        // e ends one past the last index allowed by the upper edge t[i] - lo. With a negative lo
        // it can lie beyond i, but the loop below starts at i, so later samples are never
        // witnesses.
        std::size_t e = n;
        while (e > 0 && t[e - 1] > (t[i] - lo) + 1e-9) --e;
        const double lower = (t[i] - hi) - 1e-9;
        double best = -kInf;
        double m = kInf;
        for (std::size_t j = i + 1; j-- > 0;) {
            // m covers p from j + 1 to i, leaving out p at the witness. At j = i nothing is folded
            // yet and m is +inf.
            if (j < i) m = min_ignoring_nan(m, p[j + 1]);
            // Times grow with the index, so once one sample is below the lower edge all earlier
            // ones are too. The skip after it is different: samples too recent to be witnesses are
            // passed over, but their p has already been folded into m.
            if (t[j] < lower) break;
            if (j >= e) continue;
            best = max_ignoring_nan(best, min_ignoring_nan(m, q[j]));
        }
        q[i] = best;
    }
}

TEST(DiscreteRobustness, UntilAndSinceWindowsMatchTheScanToTheBit) {
    // Values drawn from a small set so that ties are common, with both zeros,
    // NaN and both infinities; windows from a single step to wider than the
    // trace, unbounded, starting before the sample and (as JSON may give)
    // reversed; times with gaps at the edge tolerance.
    std::mt19937_64 rng(2024);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    // Ties between 0.0 and -0.0 are where a different folding order shows, since the two compare
    // equal but differ in sign. Both zeros appear twice in order to be drawn more often.
    const double pool[] = {-2, -1, -0.0, 0.0, 0.0, -0.0, 1, 2, kInf, -kInf, kNaN};
    const double steps[] = {1, 0.5, 0.25, 1e-9, 2e-9, 3};
    struct Shape {
        double lo, hi;
    };
    const Shape shapes[] = {{0, 0},   {0, 1},    {0, 3},     {0.5, 2},  {1, 1},   {2, 2.5},
                            {0, 1e6}, {1, 1e6},  {0.5, kInf}, {3, kInf}, {-1, 1},  {-2, kInf},
                            {-1, -0.5}, {2, 1},  {0, 1e-9},  {1e-9, 2e-9}};
    EvalScratch scratch;  // shared across rounds, as a worker thread would
    for (int round = 0; round < 3000; ++round) {
        // Every tenth round may reach 200 samples; the others stay at 30 or fewer, and n is at
        // least 1 because the scans read the last time.
        const std::size_t n = 1 + static_cast<std::size_t>(unit(rng) * (round % 10 == 0 ? 200 : 30));
        std::vector<double> t(n), p(n), q(n);
        double time = std::floor(unit(rng) * 4) - 2;
        for (std::size_t i = 0; i < n; ++i) {
            t[i] = time;
            // The factor 6 is the length of steps, as 11 is that of pool and 16 that of shapes
            // below. These literals have to change together with the arrays, or entries are left
            // undrawn or the index runs past the end.
            time += steps[static_cast<std::size_t>(unit(rng) * 6)];
            p[i] = pool[static_cast<std::size_t>(unit(rng) * 11)];
            q[i] = pool[static_cast<std::size_t>(unit(rng) * 11)];
        }
        const Shape w = shapes[static_cast<std::size_t>(unit(rng) * 16)];
        // About a fifth of the rounds ask for a prefix only, between 1 and n samples, while t, p
        // and q keep their full length. This exercises Until witnesses that lie beyond count.
        const std::size_t count = unit(rng) < 0.8 ? n : 1 + static_cast<std::size_t>(unit(rng) * n);
        // Short windows are scanned unless the fold is forced everywhere.
        for (std::size_t short_scan : {std::size_t{0}, std::size_t{4}, kShortWitnessScan}) {
            for (bool until : {true, false}) {
                // Both sides overwrite their argument, so each combination starts from fresh
                // copies and q stays intact for the next one.
                std::vector<double> want = q, got = q;
                if (until) {
                    scan_until(t, p, want, w.lo, w.hi, count);
                    detail::until_window(t, p, got, w.lo, w.hi, count, scratch, short_scan);
                } else {
                    scan_since(t, p, want, w.lo, w.hi, count);
                    detail::since_signal(t, p, got, w.lo, w.hi, count, scratch, short_scan);
                }
                // Only the first count entries are results, so the rest are not compared.
                for (std::size_t i = 0; i < count; ++i) {
                    ASSERT_TRUE(same_bits(got[i], want[i]))
                        << "round " << round << (until ? " until [" : " since [") << w.lo << ", "
                        << w.hi << "] n " << n << " short scan " << short_scan << " at " << i << ": "
                        << got[i] << " vs " << want[i];
                }
            }
        }
    }
}

TEST(DiscreteRobustness, ProbabilisticOperatorNeedsStatistics) {
    // The operand reads a variable the trace lacks; it is never evaluated.
    const Formula f = Formula::conjunction(
        gt0("x"), Formula::probabilistic(formula::ProbComparison::GreaterEqual, 0.9, gt0("missing")));
    const signal::Trace tr = make_trace({0, 1}, {{"x", {1, 2}}});
    // The kind of the error is the point: evaluating the operand would complain about the missing
    // variable instead.
    Result<double> r = robustness_at_start(f, tr);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::NeedsStatistics);
    EXPECT_EQ(robustness_signal(f, tr).error().kind(), ErrorKind::NeedsStatistics);
}

TEST(DiscreteRobustness, ErrorsComeInEvaluationOrder) {
    // y is 0 only at sample 2, so x / y fails there, while an unknown z would already fail at
    // sample 0. Getting the division error from the first case shows that the left signal is
    // finished before the right one starts.
    const signal::Trace tr = make_trace({0, 1, 2, 3}, {{"x", {1, 1, 1, 1}}, {"y", {1, 1, 0, 1}}});
    auto div = [] { return pred(Expr::binary(formula::BinaryOp::Div, var("x"), var("y")), Comparison::Greater, lit(0)); };
    struct Case {
        const char* name;
        Formula f;
        const char* message;
    };
    std::vector<Case> cases;
    // The left operand is evaluated over every sample before the right one.
    cases.push_back({"left operand fails later than the right one would",
                     Formula::conjunction(div(), gt0("z")),
                     "division by zero while evaluating `x / y`"});
    cases.push_back({"unknown variable in the right operand",
                     Formula::disjunction(gt0("x"), gt0("z")),
                     "no value available for variable `z`; add a signal named `z` to the trace, or include it in the streaming update"});
    cases.push_back({"a missing variable is reported from sample 0 on",
                     Formula::eventually(iv(0, 0), gt0("z")),
                     "no value available for variable `z`; add a signal named `z` to the trace, or include it in the streaming update"});
    cases.push_back({"the left term before the right term",
                     pred(Expr::call("foo", {}), Comparison::Less, var("z")),
                     "unknown function `foo` applied to 0 argument(s); supported functions are abs, sqrt, exp, ln, log, sin, cos, tan, floor, ceil, min, max"});
    for (const Case& c : cases) {
        Result<std::vector<double>> r = robustness_signal(c.f, tr);
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(r.error().message(), c.message) << c.name;
    }
}

TEST(DiscreteRobustness, AtStartReadsOnlyUpToTheHorizon) {
    // y is 0 only at t = 3, beyond eventually[0, 1] from t = 0.
    const signal::Trace tr = make_trace({0, 1, 2, 3}, {{"x", {1, 2, 3, 4}}, {"y", {1, 1, 1, 0}}});
    const Formula f = Formula::eventually(
        iv(0, 1), pred(Expr::binary(formula::BinaryOp::Div, var("x"), var("y")), Comparison::Greater, lit(0)));
    // From time 0 only samples 0 and 1 are within reach, where x / y is 1 and 2, so the answer is
    // 2.
    Result<double> r = robustness_at_start(f, tr);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, 2);
    // The full signal needs every sample and therefore meets the division at t = 3.
    Result<std::vector<double>> s = robustness_signal(f, tr);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().kind(), ErrorKind::DivisionByZero);
}

TEST(DiscreteRobustness, PastOperatorWithANegativeLowerBoundKeepsItsTableHorizon) {
    // once[-2, 0] looks up to 2 ahead, but its horizon is that of its operand:
    // at the first sample only that sample is evaluated.
    const signal::Trace tr = make_trace({0, 1, 2, 3}, {{"x", {1, 5, 3, 9}}});
    const Formula f = Formula::once(iv(-2, 0), gt0("x"));
    EXPECT_EQ(robustness_horizon(f, 0, tr.times()), 0u);
    Result<double> start = robustness_at_start(f, tr);
    ASSERT_TRUE(start.ok());
    EXPECT_EQ(*start, 1);
    // Over the whole trace sample 0 sees times 0 to 2 and scores max(1, 5, 3) = 5, where
    // robustness_at_start gave 1. The two entry points agree at the first sample only if the
    // horizon covers all that the window reads.
    expect_signal(robustness_signal(f, tr), {5, 9, 9, 9}, "over the whole trace");
}

TEST(DiscreteRobustness, TermsOfAnyShape) {
    // Deep terms, every function and operator, constants on either side.
    const signal::Trace tr = make_trace({0, 1}, {{"x", {2, -0.5}}, {"y", {3, 4}}});
    auto call = [](const char* name, std::vector<Expr> args) { return Expr::call(name, std::move(args)); };
    auto one = [](Expr e) { std::vector<Expr> v; v.push_back(std::move(e)); return v; };
    auto two = [](Expr a, Expr b) { std::vector<Expr> v; v.push_back(std::move(a)); v.push_back(std::move(b)); return v; };
    Expr deep = var("x");
    // Each step wraps the previous term as the right operand, giving 1 + (1 + (... + x)) with 40
    // additions, so the nesting depth grows with each one.
    for (int k = 0; k < 40; ++k) deep = Expr::binary(formula::BinaryOp::Add, lit(1), std::move(deep));
    struct Case {
        const char* name;
        Expr term;
    };
    std::vector<Case> cases;
    cases.push_back({"deep right-nested sum", std::move(deep)});
    cases.push_back({"functions", Expr::binary(formula::BinaryOp::Add,
                                               call("max", two(call("abs", one(var("x"))), call("sqrt", one(var("x"))))),
                                               call("min", two(call("ln", one(var("y"))), call("log", one(var("y"))))))});
    cases.push_back({"trigonometry and rounding", Expr::binary(formula::BinaryOp::Sub,
                                               Expr::binary(formula::BinaryOp::Mul, call("sin", one(var("x"))), call("cos", one(var("y")))),
                                               Expr::binary(formula::BinaryOp::Div, call("floor", one(var("x"))), call("ceil", one(var("y")))))});
    cases.push_back({"powers and remainders", Expr::binary(formula::BinaryOp::Pow, Expr::binary(formula::BinaryOp::Mod, var("y"), lit(2.5)),
                                               call("exp", one(call("tan", one(lit(0.25))))))});
    for (Case& c : cases) {
        std::vector<double> want;
        // The predicate is term > 0.5, so its score is the term minus 0.5. The expected values
        // have to be computed first, because the next statement moves the term out of the case.
        for (std::size_t i = 0; i < 2; ++i) want.push_back(*formula::eval_expr(c.term, tr, i) - 0.5);
        const Formula f = pred(std::move(c.term), Comparison::Greater, lit(0.5));
        expect_signal(robustness_signal(f, tr), want, c.name);
    }
}

// Without a first sample there is no single score to return, so robustness_at_start fails, whereas
// the signal of an empty trace is a valid empty vector.
TEST(DiscreteRobustness, AtStartOfAnEmptyTrace) {
    Result<double> r = robustness_at_start(gt0("x"), signal::Trace());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(),
              "cannot evaluate robustness over an empty trace; add at least one timed sample first");
    Result<std::vector<double>> s = robustness_signal(gt0("x"), signal::Trace());
    ASSERT_TRUE(s.ok());
    EXPECT_TRUE(s->empty());
}

// The horizon is the largest sample index that has to be evaluated to score the formula at sample
// i. Times equal indices here, so the wanted values can be read off as sums.
TEST(DiscreteRobustness, Horizon) {
    const std::vector<double> t{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    struct Case {
        const char* name;
        Formula f;
        std::size_t i;
        std::size_t want;
    };
    std::vector<Case> cases;
    cases.push_back({"predicate", gt0("x"), 3, 3});
    cases.push_back({"always [0, 2]", Formula::always(iv(0, 2), gt0("x")), 3, 5});
    // The outer window reaches from 0 to time 2, and the inner one from there to 2 + 3 = 5.
    cases.push_back({"nested windows add up", Formula::eventually(iv(0, 2), Formula::always(iv(1, 3), gt0("x"))), 0, 5});
    cases.push_back({"window end is capped", Formula::always(iv(0, 50), gt0("x")), 2, 9});
    cases.push_back({"unbounded", Formula::eventually(from(0), gt0("x")), 0, 9});
    cases.push_back({"the lower bound plays no part", Formula::always(iv(4, 4), gt0("x")), 0, 4});
    cases.push_back({"past operators look at their operand only", Formula::once(iv(0, 3), gt0("x")), 6, 6});
    cases.push_back({"since takes the larger side",
                     Formula::since(iv(0, 1), gt0("x"), Formula::next(gt0("y"))), 2, 3});
    // Until reaches from 1 to time 3, and the Next in its right operand adds one more sample,
    // giving 4.
    cases.push_back({"until", Formula::until(iv(0, 2), gt0("x"), Formula::next(gt0("y"))), 1, 4});
    cases.push_back({"next at the end stays at the end", Formula::next(Formula::next(gt0("x"))), 9, 9});
    cases.push_back({"P reaches the end", Formula::probabilistic(formula::ProbComparison::Greater, 0.5, gt0("x")), 0, 9});
    // The window ends at -3, before the trace, and the horizon falls back to the sample itself.
    cases.push_back({"negative upper bound finds no sample", Formula::always(iv(-5, -3), gt0("x")), 0, 0});
    for (const Case& c : cases) EXPECT_EQ(robustness_horizon(c.f, c.i, t), c.want) << c.name;
}

TEST(DiscreteRobustness, HorizonWindowEndOnRandomTimes) {
    std::mt19937_64 rng(3);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (int round = 0; round < 100; ++round) {
        std::vector<double> t(1 + static_cast<std::size_t>(unit(rng) * 200));
        double time = 0;
        for (double& x : t) {
            x = time;
            // A fifth of the gaps are 1e-10, well inside the 1e-9 tolerance, so several samples
            // can crowd around one window edge.
            time += unit(rng) < 0.2 ? 1e-10 : unit(rng);
        }
        const double hi = unit(rng) < 0.2 ? -1.5 : std::floor(unit(rng) * 40) * 0.5;
        // For the negative upper bound -1.5 the lower bound follows it down, which keeps the
        // interval from being reversed.
        const Formula f = Formula::always(iv(std::min(hi, 0.0), hi), gt0("x"));
        for (std::size_t i = 0; i < t.size(); ++i) {
            std::size_t end = 0;
            // The last index at or before the window's end, found by trying them all. When none
            // qualifies, end stays 0 and the maximum with i below gives the sample itself.
            for (std::size_t j = 0; j < t.size(); ++j) {
                if (t[j] <= (t[i] + hi) + 1e-9) end = j;
            }
            ASSERT_EQ(robustness_horizon(f, i, t), std::max(i, end)) << round << " " << i;
        }
    }
}

TEST(DiscreteRobustness, ViolationSpans) {
    const std::vector<double> t{0, 1, 2, 3, 4};
    struct Case {
        const char* name;
        std::vector<double> v;
        std::vector<ViolationSpan> want;
    };
    // A run is a stretch of values below zero, and both of its ends are included, so a single bad
    // sample has equal start and end. NaN is no violation and splits 1, 2 from 4 in the first
    // case. In the last case the run closes at the last value, not at the last time.
    const std::vector<Case> cases = {
        {"NaN ends a run", {1, -1, -2, kNaN, -3}, {{1, 2}, {4, 4}}},
        {"zeros of either sign hold", {-0.0, 0.0, -1, -0.0, 2}, {{2, 2}}},
        {"a run from the first sample", {-1, -1, 1, 1, 1}, {{0, 1}}},
        {"none", {1, 2, 3, 4, 5}, {}},
        {"every sample", {-1, -kInf, -1, -1, -1}, {{0, 4}}},
        {"fewer values than times", {1, -1}, {{1, 1}}},
    };
    for (const Case& c : cases) {
        const std::vector<ViolationSpan> got = violation_spans(t, c.v);
        ASSERT_EQ(got.size(), c.want.size()) << c.name;
        for (std::size_t k = 0; k < got.size(); ++k) {
            EXPECT_EQ(got[k].start, c.want[k].start) << c.name;
            EXPECT_EQ(got[k].end, c.want[k].end) << c.name;
        }
    }
}

TEST(DiscreteRobustness, StateAndPathScores) {
    const Formula f = Formula::conjunction(gt0("x"), gt0("y"));
    const std::vector<std::string> names{"x", "y"};
    // Scores are negated robustness, so lower means better satisfied: min(2, 3) = 2 becomes -2. A
    // state with too few values or a non-finite one scores NaN.
    EXPECT_EQ(state_score(names, f, std::vector<double>{2, 3}), -2);
    EXPECT_TRUE(std::isnan(state_score(names, f, std::vector<double>{2})));
    EXPECT_TRUE(std::isnan(state_score(names, f, std::vector<double>{kInf, 1})));
    const std::vector<std::string> twice{"x", "x", "y"};
    // When a name occurs twice the later value counts: x = 4 gives min(4, 1) = 1 and so -1, while
    // x = -5 would have given 5.
    EXPECT_EQ(state_score(twice, f, std::vector<double>{-5, 4, 1}), -1);

    const std::vector<std::vector<double>> path{{1, 5}, {-2, 5}, {3, 5}};
    const Formula g = Formula::always(iv(0, 1), gt0("x"));
    // The states are placed at 0, 0.5 and 1, all inside the window, so the minimum is -2 and the
    // score 2.
    EXPECT_EQ(path_score(g, names, 0.5, path), 2);
    EXPECT_EQ(path_score(g, names, 0.25, path), 2);  // window [0, 1] covers all three
    EXPECT_TRUE(std::isnan(path_score(g, names, 0.0, path)));
    EXPECT_TRUE(std::isnan(path_score(g, names, kNaN, path)));
    // A single state needs no spacing, so dt = 0 is accepted here, although it gives NaN for the
    // longer path above.
    EXPECT_EQ(path_score(g, names, 0.0, std::vector<std::vector<double>>{{4, 1}}), -4);
    EXPECT_TRUE(std::isnan(path_score(g, names, 1.0, std::vector<std::vector<double>>{})));
    EXPECT_TRUE(std::isnan(path_score(g, names, 1.0, std::vector<std::vector<double>>{{1}})));
    const Formula never = Formula::always(iv(5, 6), gt0("x"));
    // The window [5, 6] is past the path, so the robustness is +inf. Scores are limited to 1e12 in
    // size, which turns the negated infinity into -1e12 and, in the next check, 3e12 into 1e12.
    EXPECT_EQ(path_score(never, names, 1.0, path), -1e12);
    EXPECT_EQ(path_score(gt0("x"), names, 1.0, std::vector<std::vector<double>>{{-3e12, 0}}), 1e12);
}

TEST(DiscreteRobustness, ReusedScorersScoreLikeFreshOnes) {
    // One scorer over a sequence of states and paths, failures among them:
    // each result equals the one-off score.
    const Formula f = Formula::conjunction(gt0("x"), gt0("y"));
    const std::vector<std::string> twice{"y", "x", "y"};
    const std::vector<std::vector<double>> states{{1, 2, 3}, {kNaN, 2, 3}, {1, -4}, {5, 6, 7}, {2, kInf, 1}, {-1, 0.5, 9}};
    // The states with a NaN, an infinity or a missing value are mixed in between good ones, so
    // anything left behind by a failed call would show in the next score.
    StateScorer state(twice, f);
    for (const auto& s : states) {
        EXPECT_TRUE(same_bits(state(s), state_score(twice, f, s)));
    }
    const std::vector<std::string> names{"x", "y"};
    const Formula g = Formula::always(iv(0, 1), gt0("x"));
    PathScorer path(g);
    const std::vector<std::vector<std::vector<double>>> paths{
        {{1, 5}, {-2, 5}}, {}, {{1, 5}, {kNaN, 5}}, {{4, 1}}, {{3, 1}, {2, 1}, {1, 1}, {0.5, 1}}};
    // With dt = 0.5 the last path sits at 0, 0.5, 1 and 1.5, so its final 0.5 is outside the
    // window. With dt = 0 the paths of several states fail, and the same scorer still has to
    // handle the single-state path after them.
    for (double dt : {0.5, 0.0}) {
        for (const auto& p : paths) EXPECT_TRUE(same_bits(path(names, dt, p), path_score(g, names, dt, p)));
    }
}

// ---------------------------------------------------------------------------
// The prepared evaluator against the definitions, read literally, on random
// formulas and traces.

struct Reference {
    // Both members are borrowed and have to outlive the object; t has to hold the times of the
    // same trace.
    const std::vector<double>& t;
    const signal::Trace& trace;

    // Returns the whole signal of the formula by first computing the whole signal of each operand.
    // Nothing is shared or cut short at a horizon, which keeps it slow but independent of the
    // evaluator under test.
    std::vector<double> eval(const Formula& f) const {
        const std::size_t n = t.size();
        std::vector<double> out(n);
        switch (f.kind()) {
        case formula::FormulaKind::Predicate: {
            const auto& p = std::get<formula::Predicate>(f.node);
            for (std::size_t i = 0; i < n; ++i) {
                const double l = *formula::eval_expr(p.lhs, trace, i);
                const double r = *formula::eval_expr(p.rhs, trace, i);
                // Any operator other than Greater is scored as right minus left, which fits Less,
                // the only other one that random_formula produces.
                out[i] = p.op == Comparison::Greater ? l - r : r - l;
            }
            return out;
        }
        case formula::FormulaKind::Not: {
            auto a = eval(*std::get<formula::Not>(f.node).child);
            for (std::size_t i = 0; i < n; ++i) out[i] = -a[i];
            return out;
        }
        case formula::FormulaKind::And: {
            const auto& x = std::get<formula::And>(f.node);
            auto a = eval(*x.lhs), b = eval(*x.rhs);
            for (std::size_t i = 0; i < n; ++i) out[i] = min_ignoring_nan(a[i], b[i]);
            return out;
        }
        case formula::FormulaKind::Or: {
            const auto& x = std::get<formula::Or>(f.node);
            auto a = eval(*x.lhs), b = eval(*x.rhs);
            for (std::size_t i = 0; i < n; ++i) out[i] = max_ignoring_nan(a[i], b[i]);
            return out;
        }
        case formula::FormulaKind::Next: {
            auto a = eval(*std::get<formula::Next>(f.node).child);
            for (std::size_t i = 0; i < n; ++i) out[i] = i + 1 < n ? a[i + 1] : -kInf;
            return out;
        }
        case formula::FormulaKind::Always: {
            const auto& x = std::get<formula::Always>(f.node);
            return window(eval(*x.child), x.interval.lower, x.interval.upper.value_or(kInf), false);
        }
        case formula::FormulaKind::Eventually: {
            const auto& x = std::get<formula::Eventually>(f.node);
            return window(eval(*x.child), x.interval.lower, x.interval.upper.value_or(kInf), true);
        }
        case formula::FormulaKind::Historically: {
            const auto& x = std::get<formula::Historically>(f.node);
            // A past interval becomes offsets from the current time by negating and swapping its
            // bounds: [0.5, 2] turns into -2 to -0.5, and an unbounded one starts at -inf.
            return window(eval(*x.child), -x.interval.upper.value_or(kInf), -x.interval.lower, false);
        }
        case formula::FormulaKind::Once: {
            const auto& x = std::get<formula::Once>(f.node);
            return window(eval(*x.child), -x.interval.upper.value_or(kInf), -x.interval.lower, true);
        }
        case formula::FormulaKind::Until: {
            // The definition: max over witnesses of min(q_j, min of p before j).
            const auto& x = std::get<formula::Until>(f.node);
            auto p = eval(*x.lhs), q = eval(*x.rhs);
            const double lo = x.interval.lower, hi = x.interval.upper.value_or(kInf);
            for (std::size_t i = 0; i < n; ++i) {
                double best = -kInf;
                for (std::size_t j = i; j < n; ++j) {
                    if (!(t[j] >= (t[i] + lo) - 1e-9 && t[j] <= (t[i] + hi) + 1e-9)) continue;
                    double m = kInf;
                    // The left operand has to hold from i up to but not including the witness, so
                    // for j = i the minimum stays +inf and q alone decides.
                    for (std::size_t k = i; k < j; ++k) m = min_ignoring_nan(m, p[k]);
                    best = max_ignoring_nan(best, min_ignoring_nan(q[j], m));
                }
                out[i] = best;
            }
            return out;
        }
        case formula::FormulaKind::Since: {
            const auto& x = std::get<formula::Since>(f.node);
            auto p = eval(*x.lhs), q = eval(*x.rhs);
            const double lo = x.interval.lower, hi = x.interval.upper.value_or(kInf);
            for (std::size_t i = 0; i < n; ++i) {
                double best = -kInf;
                for (std::size_t j = 0; j <= i; ++j) {
                    if (!(t[j] >= (t[i] - hi) - 1e-9 && t[j] <= (t[i] - lo) + 1e-9)) continue;
                    double m = kInf;
                    // For Since the left operand counts from the sample after the witness up to
                    // and including i.
                    for (std::size_t k = j + 1; k <= i; ++k) m = min_ignoring_nan(m, p[k]);
                    best = max_ignoring_nan(best, min_ignoring_nan(q[j], m));
                }
                out[i] = best;
            }
            return out;
        }
        // Kinds without a case of their own come back as all zeros. A new kind in random_formula
        // therefore needs a case here first.
        default: return out;
        }
    }

    // Takes a and b as offsets from the current time, so one function serves future and past
    // operators. It tests every sample for each i, and best starts at the value an empty window
    // has to return.
    std::vector<double> window(const std::vector<double>& v, double a, double b, bool max) const {
        std::vector<double> out(t.size());
        for (std::size_t i = 0; i < t.size(); ++i) {
            double best = max ? -kInf : kInf;
            for (std::size_t j = 0; j < t.size(); ++j) {
                if (t[j] <= (t[i] + b) + 1e-9 && t[j] >= (t[i] + a) - 1e-9) {
                    best = max ? max_ignoring_nan(best, v[j]) : min_ignoring_nan(best, v[j]);
                }
            }
            out[i] = best;
        }
        return out;
    }
};

// At depth 0 the only choice is 0, a predicate, which ends the recursion. With the starting depth
// of 3 a formula has at most three operators above any predicate.
Formula random_formula(std::mt19937_64& rng, int depth) {
    std::uniform_int_distribution<int> pick(0, depth <= 0 ? 0 : 9);
    std::uniform_int_distribution<int> small(0, 3);
    const char* names[] = {"x", "y"};
    auto interval = [&]() -> TemporalInterval {
        // The lower bound is 0, 0.5, 1 or 1.5. About a quarter of the intervals are unbounded, and
        // the others are 0 to 3 wide, so the upper bound is never below the lower.
        const double lo = small(rng) * 0.5;
        if (small(rng) == 0) return from(lo);
        return iv(lo, lo + small(rng));
    };
    switch (pick(rng)) {
    // The constants are -1.5, -0.5, 0.5 and 1.5, while the test below gives x and y whole numbers,
    // so a predicate never scores exactly zero.
    case 0: return pred(var(names[small(rng) % 2]), small(rng) % 2 ? Comparison::Greater : Comparison::Less, lit(small(rng) - 1.5));
    case 1: return Formula::negation(random_formula(rng, depth - 1));
    // C++ leaves open which argument is evaluated first, so the same seed can build different
    // formulas under different compilers. The failure messages below print the formula for this
    // reason as well as the round.
    case 2: return Formula::conjunction(random_formula(rng, depth - 1), random_formula(rng, depth - 1));
    case 3: return Formula::disjunction(random_formula(rng, depth - 1), random_formula(rng, depth - 1));
    case 4: return Formula::always(interval(), random_formula(rng, depth - 1));
    case 5: return Formula::eventually(interval(), random_formula(rng, depth - 1));
    case 6: return Formula::until(interval(), random_formula(rng, depth - 1), random_formula(rng, depth - 1));
    case 7: return Formula::since(interval(), random_formula(rng, depth - 1), random_formula(rng, depth - 1));
    case 8: return Formula::historically(interval(), random_formula(rng, depth - 1));
    default: return Formula::next(random_formula(rng, depth - 1));
    }
}

TEST(DiscreteRobustness, PreparedEvaluatorMatchesTheDefinitions) {
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    EvalScratch scratch;  // shared across rounds, as a worker thread would
    for (int round = 0; round < 400; ++round) {
        const std::size_t n = 1 + static_cast<std::size_t>(unit(rng) * 25);
        std::vector<double> t(n), x(n), y(n);
        double time = 0;
        for (std::size_t i = 0; i < n; ++i) {
            t[i] = time;
            // Half of the gaps are exactly 0.5, the unit of the interval bounds, so samples often
            // land right on a window edge. The rest range from 0.25 to 1.25.
            time += unit(rng) < 0.5 ? 0.5 : 0.25 + unit(rng);
            x[i] = std::floor(unit(rng) * 9) - 4;
            y[i] = std::floor(unit(rng) * 9) - 4;
        }
        const signal::Trace tr = make_trace(t, {{"x", x}, {"y", y}});
        const Formula f = random_formula(rng, 3);
        const std::vector<double> want = Reference{t, tr}.eval(f);
        const PreparedFormula prepared(f);
        Result<std::vector<double>> got = prepared.signal(tr, scratch);
        ASSERT_TRUE(got.ok());
        for (std::size_t i = 0; i < n; ++i) {
            // Values are compared with ==, with NaN matching NaN, so the sign of a zero is not
            // checked here as it is in the scan test above.
            ASSERT_TRUE(std::isnan(want[i]) ? std::isnan((*got)[i]) : (*got)[i] == want[i])
                << "round " << round << " " << formula::format_formula(f) << " at " << i << ": "
                << (*got)[i] << " vs " << want[i];
        }
        // Runs on the same prepared formula and scratch right after the full signal, and has to
        // give the same first value although it evaluates only up to the horizon. That holds
        // because the random lower bounds are never negative, so no past operator looks ahead.
        Result<double> start = prepared.at_start(tr, scratch);
        ASSERT_TRUE(start.ok());
        EXPECT_TRUE(std::isnan(want[0]) ? std::isnan(*start) : *start == want[0])
            << "round " << round << " " << formula::format_formula(f) << ": " << *start << " vs "
            << want[0];
    }
}

}  // namespace
}  // namespace korvel::semantics
