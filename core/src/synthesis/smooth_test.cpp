/*
 * Checks smooth robustness from three sides: signals worked out by hand from the soft operators,
 * full error messages, and random formulas whose LogSumExp values must close in on discrete-time
 * robustness. Hand-made expectations are compared through same_bits, so they have to apply
 * soft_min, soft_max and soft_and to the same operands in the same order as the evaluation does.
 * The random part has no such expectation and instead bounds the distance to the exact signal,
 * which has to shrink as the temperature rises.
 */
#include "synthesis/smooth.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "semantics/discrete.h"
#include "test_helpers.h"

namespace korvel::synthesis {
namespace {

using namespace test_helpers;
using formula::FormulaKind;
using formula::ProbComparison;

// The window, candidate and error rules hold for both kinds, so the tests of those rules loop over
// this array. A kind added to SoftKind stays uncovered by them until it is listed here.
constexpr SoftKind kKinds[] = {SoftKind::LogSumExp, SoftKind::ArithmeticGeometricMean};

// A failed evaluation is recorded without ending the test and yields an empty vector, which the
// size check in expect_same_signal then rejects. The error is read only on failure, because
// googletest evaluates what is streamed into an expectation only then.
std::vector<double> signal_of(const Formula& f, const signal::Trace& t, SoftKind kind, double k) {
    Result<std::vector<double>> r = smooth_robustness_signal(f, t, kind, k);
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? *r : std::vector<double>{};
}

// There is no tolerance: a sum taken in another order may differ in its last bit and fail here.
// The size assertion leaves only this helper, and it has to come first because the loop indexes
// both vectors by the length of one.
void expect_same_signal(const std::vector<double>& got, const std::vector<double>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i)
        EXPECT_TRUE(same_bits(got[i], want[i])) << "sample " << i << ": " << got[i] << " vs " << want[i];
}

// Times with an uneven step, so the window edges matter.
signal::Trace five_samples() {
    // The steps of 1.5 and then 0.5 at the end make windows of equal width hold different numbers
    // of samples. Looking two time units ahead covers samples 1 and 2 from t = 1, but samples 2, 3
    // and 4 from t = 2.
    return make_trace({0, 1, 2, 3.5, 4}, {{"x", {1, -2, 0.5, 3, -1}}, {"y", {0.5, 1, -1, 2, 0}}});
}
// kX and kY repeat the columns x and y of five_samples. Expected signals are computed from these
// vectors and actual ones from the trace, so a change to one needs the same change to the other.
const std::vector<double> kX{1, -2, 0.5, 3, -1};
const std::vector<double> kY{0.5, 1, -1, 2, 0};

// The aggregate over runs [first, last) of `values`, one run per sample.
std::vector<double> windows(const std::vector<double>& values, const std::vector<std::pair<int, int>>& runs,
                            bool minimum, SoftKind kind, double k) {
    std::vector<double> out;
    for (auto [a, b] : runs) {
        // Equal bounds give an empty span, whose aggregate is +inf as a minimum and -inf as a
        // maximum. The run {5, 5} is valid because a pointer one past the last value may be formed
        // as long as it is not read.
        const std::span<const double> w(values.data() + a, static_cast<std::size_t>(b - a));
        out.push_back(minimum ? soft_min(w, kind, k) : soft_max(w, kind, k));
    }
    return out;
}

TEST(SmoothRobustness, OperatorSignals) {
    // At this temperature the smoothing is too large to be mistaken for an exact extremum: the
    // LogSumExp maximum of two equal values lies ln(2)/2, about 0.35, above them.
    const double k = 2.0;
    const signal::Trace trace = five_samples();
    struct Case {
        const char* label;
        std::function<Formula()> formula;
        std::function<std::vector<double>(SoftKind)> expected;
    };
    // Turns a rule for one sample into the expected signal of a whole trace. The returned lambda
    // holds f by copy, since the parameter is gone by the time the case calls it.
    auto pointwise = [](auto f) {
        return [f](SoftKind kind) {
            std::vector<double> out;
            for (std::size_t i = 0; i < kX.size(); ++i) out.push_back(f(kX[i], kY[i], kind));
            return out;
        };
    };
    // The index runs follow from the sample times. For once[1, inf] a sample at t looks back at
    // times up to t - 1: t = 0 finds none, hence {0, 0}, while t = 3.5 reaches 2.5 and t = 4
    // reaches 3, so both runs stop before sample 3. For eventually[1, 1] the sample at t = 2 would
    // need one at 3, so its run is empty.
    const Case cases[] = {
        {"predicate", [] { return gt0("x"); }, pointwise([](double x, double, SoftKind) { return x; })},
        {"comparison of two terms", [] { return pred(var("x"), Comparison::LessEqual, var("y")); },
         pointwise([](double x, double y, SoftKind) { return y - x; })},
        {"equality", [] { return pred(var("x"), Comparison::Equal, var("y")); },
         pointwise([](double x, double y, SoftKind) { return -std::fabs(x - y); })},
        {"not", [] { return Formula::negation(gt0("x")); },
         pointwise([](double x, double, SoftKind) { return -x; })},
        {"and", [] { return Formula::conjunction(gt0("x"), gt0("y")); },
         pointwise([k](double x, double y, SoftKind kind) { return soft_and(x, y, kind, k); })},
        {"or", [] { return Formula::disjunction(gt0("x"), gt0("y")); },
         pointwise([k](double x, double y, SoftKind kind) { return soft_or(x, y, kind, k); })},
        {"implies", [] { return Formula::implication(gt0("x"), gt0("y")); },
         pointwise([k](double x, double y, SoftKind kind) { return soft_or(-x, y, kind, k); })},
        {"next", [] { return Formula::next(gt0("x")); },
         [](SoftKind) { return std::vector<double>{-2, 0.5, 3, -1, -kInf}; }},
        {"always[0, 2]", [] { return Formula::always(iv(0, 2), gt0("x")); },
         [k](SoftKind kind) { return windows(kX, {{0, 3}, {1, 3}, {2, 5}, {3, 5}, {4, 5}}, true, kind, k); }},
        {"eventually[0, 2]", [] { return Formula::eventually(iv(0, 2), gt0("x")); },
         [k](SoftKind kind) { return windows(kX, {{0, 3}, {1, 3}, {2, 5}, {3, 5}, {4, 5}}, false, kind, k); }},
        {"historically[0, 1.5]", [] { return Formula::historically(iv(0, 1.5), gt0("x")); },
         [k](SoftKind kind) { return windows(kX, {{0, 1}, {0, 2}, {1, 3}, {2, 4}, {3, 5}}, true, kind, k); }},
        {"once[1, inf]", [] { return Formula::once(from(1), gt0("x")); },
         [k](SoftKind kind) { return windows(kX, {{0, 0}, {0, 1}, {0, 2}, {0, 3}, {0, 3}}, false, kind, k); }},
        {"eventually over windows without samples", [] { return Formula::eventually(iv(1, 1), gt0("x")); },
         [k](SoftKind kind) { return windows(kX, {{1, 2}, {2, 3}, {5, 5}, {5, 5}, {5, 5}}, false, kind, k); }},
        {"always over windows without samples", [] { return Formula::always(iv(1, 1), gt0("x")); },
         [k](SoftKind kind) { return windows(kX, {{1, 2}, {2, 3}, {5, 5}, {5, 5}, {5, 5}}, true, kind, k); }},
        {"until starting past the last sample", [] { return Formula::until(iv(4.5, 6), gt0("x"), gt0("y")); },
         [](SoftKind) { return std::vector<double>(5, -kInf); }},
        {"until whose left operand always holds infinitely: a window over the right",
         [] { return Formula::until(iv(0, 2), pred(var("x"), Comparison::Less, lit(kInf)), gt0("x")); },
         [k](SoftKind kind) {
             std::vector<double> scores;  // each candidate's soft_and(ψ, +inf)
             // The scores cannot be replaced by x itself. For a positive x the
             // arithmetic-geometric form returns exp(ln(x)), which may differ from x in the last
             // bit, and the comparison is by bits.
             for (double x : kX) scores.push_back(soft_and(x, kInf, kind, k));
             return windows(scores, {{0, 3}, {1, 3}, {2, 5}, {3, 5}, {4, 5}}, false, kind, k);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        for (SoftKind kind : kKinds) {
            // Failure output shows the kind as its number, 0 for LogSumExp and 1 for
            // ArithmeticGeometricMean.
            SCOPED_TRACE(static_cast<int>(kind));
            expect_same_signal(signal_of(c.formula(), trace, kind, k), c.expected(kind));
        }
    }
}

// Until and since by their visiting rules on three samples: each candidate
// scores soft_and(ψ[c], S) with S the soft minimum of φ strictly between
// the sample and the candidate, pairwise for LogSumExp, over the whole list
// for the arithmetic-geometric form.
TEST(SmoothRobustness, UntilAndSinceCandidates) {
    const double k = 3.0;
    const signal::Trace trace = make_trace({0, 1, 2}, {{"p", {2, 0.5, 4}}, {"q", {-1, 1.5, 3}}});
    const double p[] = {2, 0.5, 4};
    const double q[] = {-1, 1.5, 3};
    for (SoftKind kind : kKinds) {
        SCOPED_TRACE(static_cast<int>(kind));
        // The braced lists below fix the order in which the sums run, so swapping two entries can
        // change the bits of the result.
        auto m = [&](std::vector<double> v) { return soft_min(v, kind, k); };
        auto mx = [&](std::vector<double> v) { return soft_max(v, kind, k); };
        auto both = [&](double a, double b) { return soft_and(a, b, kind, k); };
        // S starts from +inf, the minimum of nothing, and takes in φ in the order the samples are
        // visited: forward from the sample for until, backward for since. That is why the second
        // value lists p[2] before p[1].
        const double s01 = kind == SoftKind::LogSumExp ? both(both(kInf, p[0]), p[1]) : m({p[0], p[1]});
        const double s12 = kind == SoftKind::LogSumExp ? both(both(kInf, p[2]), p[1]) : m({p[2], p[1]});
        // φ counts from the sample itself up to, but not including, the candidate. With exact
        // extrema the first sample would give max(min(-1, inf), min(1.5, 2), min(3, min(2, 0.5)))
        // = max(-1, 1.5, 0.5) = 1.5; the soft operators give a value near that.
        const std::vector<double> until{mx({both(q[0], kInf), both(q[1], both(kInf, p[0])), both(q[2], s01)}),
                                        mx({both(q[1], kInf), both(q[2], both(kInf, p[1]))}),
                                        mx({both(q[2], kInf)})};
        expect_same_signal(signal_of(Formula::until(from(0), gt0("p"), gt0("q")), trace, kind, k), until);
        // [1, 1]: only the candidate one step later, with φ at the sample in S.
        const std::vector<double> until_one{mx({both(q[1], both(kInf, p[0]))}), mx({both(q[2], both(kInf, p[1]))}),
                                            -kInf};
        expect_same_signal(signal_of(Formula::until(iv(1, 1), gt0("p"), gt0("q")), trace, kind, k), until_one);
        // Candidates are listed from the sample backward, the mirror of until. A single candidate
        // still passes through the soft maximum, because the arithmetic-geometric form turns a
        // lone negative value into -exp(ln(-x)), whose bits may differ.
        const std::vector<double> since{mx({both(q[0], kInf)}), mx({both(q[1], kInf), both(q[0], both(kInf, p[1]))}),
                                        mx({both(q[2], kInf), both(q[1], both(kInf, p[2])), both(q[0], s12)})};
        expect_same_signal(signal_of(Formula::since(from(0), gt0("p"), gt0("q")), trace, kind, k), since);
        // [1, 2]: no candidate at the first sample, and no early -inf rule.
        const std::vector<double> since_late{-kInf, mx({both(q[0], both(kInf, p[1]))}),
                                             mx({both(q[1], both(kInf, p[2])), both(q[0], s12)})};
        expect_same_signal(signal_of(Formula::since(iv(1, 2), gt0("p"), gt0("q")), trace, kind, k), since_late);
    }
}

TEST(SmoothRobustness, FirstSampleAndEmptyTrace) {
    // With a single sample, Next has no successor to read, so its value at the first sample is
    // already -inf, and it is a successful result rather than an error.
    const signal::Trace one = make_trace({0.5}, {{"x", {2.0}}});
    Result<double> next = smooth_robustness(Formula::next(gt0("x")), one, SoftKind::LogSumExp, 10.0);
    ASSERT_TRUE(next.ok());
    EXPECT_EQ(*next, -kInf);
    Result<double> x = smooth_robustness(gt0("x"), one, SoftKind::LogSumExp, 10.0);
    ASSERT_TRUE(x.ok());
    EXPECT_EQ(*x, 2.0);

    // Without samples there is no first value to return, so the single-value call fails with
    // EmptyTrace while the signal call succeeds.
    const signal::Trace empty = make_trace({}, {});
    Result<double> r = smooth_robustness(gt0("x"), empty, SoftKind::LogSumExp, 10.0);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::EmptyTrace);
    // The signal of an empty trace is empty, but P still has none.
    Result<std::vector<double>> s = smooth_robustness_signal(gt0("x"), empty, SoftKind::LogSumExp, 10.0);
    // This trace has no column x either, yet the call succeeds: a missing signal is reported only
    // when there is a sample to evaluate.
    ASSERT_TRUE(s.ok());
    EXPECT_TRUE(s->empty());
}

TEST(SmoothRobustness, Errors) {
    // z is zero at the middle sample only, so x / z evaluates at the first sample and fails at the
    // second. An evaluation that looked at the first sample alone would miss the error.
    const signal::Trace trace = make_trace({0, 1, 2}, {{"x", {1, 2, 3}}, {"z", {1, 0, 1}}});
    auto p_of = [](Formula f) { return Formula::probabilistic(ProbComparison::GreaterEqual, 0.9, std::move(f)); };
    struct Case {
        const char* label;
        std::function<Formula()> formula;
        std::string message;
    };
    const std::string by_zero = "division by zero while evaluating `x / z`";
    // Several rows contain two possible errors and fix which one wins. The min call has both a
    // wrong argument count and the unknown variable nope, and the count is reported; in the until
    // row the missing w on the left precedes P on the right.
    const Case cases[] = {
        {"division by a term that is exactly zero at one sample",
         [] { return pred(bin(BinaryOp::Div, var("x"), var("z")), Comparison::Greater, lit(0)); }, by_zero},
        {"remainder by zero", [] { return pred(bin(BinaryOp::Mod, var("x"), bin(BinaryOp::Sub, var("z"), var("z"))), Comparison::Less, lit(1)); },
         "division by zero while evaluating `x % z - z`"},
        {"min with three arguments, checked before its arguments",
         [] { return pred(Expr::call("min", {var("nope"), lit(1), lit(2)}), Comparison::Greater, lit(0)); },
         "function `min` takes 2 argument(s) but got 3"},
        {"a name outside the table",
         [] { return pred(Expr::call("sinh", {var("x")}), Comparison::Greater, lit(0)); },
         "unknown function `sinh` applied to 1 argument(s); supported functions are abs, sqrt, exp, ln, log, "
         "sin, cos, tan, floor, ceil, min, max"},
        {"missing signal", [] { return gt0("w"); },
         "no value available for variable `w`; add a signal named `w` to the trace, or include it in the "
         "streaming update"},
        {"P at the root", [p_of] { return p_of(gt0("x")); },
         "the probabilistic operator `P` needs statistical evaluation; deterministic robustness is undefined "
         "for it"},
        {"P deep inside, after a sound left operand",
         [p_of] { return Formula::conjunction(gt0("x"), Formula::always(iv(0, 1), p_of(gt0("x")))); },
         "the probabilistic operator `P` needs statistical evaluation; deterministic robustness is undefined "
         "for it"},
        {"the left operand's error comes first",
         [p_of] { return Formula::until(iv(0, 1), gt0("w"), p_of(gt0("x"))); },
         "no value available for variable `w`; add a signal named `w` to the trace, or include it in the "
         "streaming update"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        for (SoftKind kind : kKinds) {
            // Errors do not depend on the kind, so one expected message serves both. It is
            // compared in full, so any rewording has to be made here too.
            Result<double> r = smooth_robustness(c.formula(), trace, kind, 10.0);
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().message(), c.message);
        }
    }
}

// Random formulas over every operator but P, on random traces: as the
// temperature grows, LogSumExp smooth robustness approaches discrete-time
// robustness at every sample (infinite values exactly).
Formula random_formula(std::mt19937_64& rng, int depth) {
    // At depth 0 the range shrinks to case 0, a predicate, which ends the recursion. Above that a
    // predicate is still one choice in twelve, so branches may stop early. A new operator needs
    // both a larger upper bound and its own case.
    std::uniform_int_distribution<int> pick(0, depth <= 0 ? 0 : 11);
    std::uniform_real_distribution<double> c(-1.0, 1.0);
    auto interval = [&] {
        const double lo = std::uniform_int_distribution<int>(0, 2)(rng);
        // One interval in four is unbounded above. The others are 0 to 3 wide, so a window of a
        // single point also occurs.
        return std::uniform_int_distribution<int>(0, 3)(rng) == 0
                   ? from(lo)
                   : iv(lo, lo + std::uniform_int_distribution<int>(0, 3)(rng));
    };
    switch (pick(rng)) {
    case 0: {
        const char* names[] = {"x", "y"};
        const char* name = names[std::uniform_int_distribution<int>(0, 1)(rng)];
        const Comparison ops[] = {Comparison::Less, Comparison::Greater, Comparison::Equal, Comparison::NotEqual};
        return pred(var(name), ops[std::uniform_int_distribution<int>(0, 3)(rng)], lit(c(rng)));
    }
    case 1: return Formula::negation(random_formula(rng, depth - 1));
    case 2: return Formula::conjunction(random_formula(rng, depth - 1), random_formula(rng, depth - 1));
    case 3: return Formula::disjunction(random_formula(rng, depth - 1), random_formula(rng, depth - 1));
    case 4: return Formula::implication(random_formula(rng, depth - 1), random_formula(rng, depth - 1));
    case 5: return Formula::always(interval(), random_formula(rng, depth - 1));
    case 6: return Formula::eventually(interval(), random_formula(rng, depth - 1));
    case 7: return Formula::historically(interval(), random_formula(rng, depth - 1));
    case 8: return Formula::once(interval(), random_formula(rng, depth - 1));
    case 9: return Formula::next(random_formula(rng, depth - 1));
    case 10: return Formula::until(interval(), random_formula(rng, depth - 1), random_formula(rng, depth - 1));
    default: return Formula::since(interval(), random_formula(rng, depth - 1), random_formula(rng, depth - 1));
    }
}

TEST(SmoothRobustness, ApproachesDiscreteRobustnessAsTemperatureGrows) {
    // The fixed seed repeats the same sequence of traces and formulas on each run, so a failing
    // round can be reproduced.
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> value(-2.0, 2.0);
    for (int round = 0; round < 40; ++round) {
        const std::size_t n = 12;
        std::vector<double> times, x, y;
        for (std::size_t i = 0; i < n; ++i) {
            // Times run from 0 to 5.5 in steps that are exact in binary, and the interval bounds
            // are whole numbers, so window edges fall right on samples. Bounds reach up to 5, so
            // many windows pass the end of the trace and produce infinite values.
            times.push_back(static_cast<double>(i) * 0.5);
            x.push_back(value(rng));
            y.push_back(value(rng));
        }
        const signal::Trace trace = make_trace(times, {{"x", x}, {"y", y}});
        const Formula f = random_formula(rng, 3);
        SCOPED_TRACE(formula::format_formula(f));
        Result<std::vector<double>> exact = semantics::robustness_signal(f, trace);
        ASSERT_TRUE(exact.ok());
        // Starting at +inf lets the first temperature pass the comparison with the previous gap.
        double previous = kInf;
        // The allowed gap falls from 1 through 0.01 to 0.0001. For scale, one soft extremum over
        // all 12 samples at k = 100 moves at most ln(12)/100, about 0.025.
        for (double k : {1e2, 1e4, 1e6}) {
            // Only LogSumExp can be tested this way; the arithmetic-geometric form does not use
            // the temperature and so does not approach the exact value.
            const std::vector<double> smooth = signal_of(f, trace, SoftKind::LogSumExp, k);
            double gap = 0.0;
            for (std::size_t i = 0; i < n; ++i) {
                // Infinite samples are compared directly, because subtracting equal infinities
                // gives NaN, which std::max would drop here without a trace.
                if (!std::isfinite((*exact)[i])) {
                    EXPECT_EQ(smooth[i], (*exact)[i]) << "sample " << i;
                    continue;
                }
                gap = std::max(gap, std::fabs(smooth[i] - (*exact)[i]));
            }
            // Each soft operator moves at most ln(operands)/k from the exact
            // one; a few dozen of them stack up along a path of this formula.
            EXPECT_LE(gap, 100.0 / k) << "k = " << k;
            EXPECT_LE(gap, previous);
            previous = gap;
        }
    }
}

}  // namespace
}  // namespace korvel::synthesis
