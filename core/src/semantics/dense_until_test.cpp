// Dense Until and Since read at the sample times of operands that pass
// through them: every sample time is a point of the whole result signal, and
// the values computed there alone must be that signal's point values to the
// bit, whatever the window, the spacing of the times and the values.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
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

// One time vector serves both operands, so t, a and b must have the same length, and t must ascend
// because the lookup of each sample in the whole signal is a binary search.
struct Operands {
    std::vector<double> t, a, b;
};

// The signal's points are exactly the samples. The test of operands with more points uses it too,
// for a left operand that has none in between.
PwlSignal through(const std::vector<double>& t, const std::vector<double>& v) { return PwlSignal{t, v}; }

// Until (or Since) over [lo, hi] at the times of the operands, both ways: the
// values read at those times alone, and the whole signal's points there.
void expect_points_match(const Operands& ops, double lo, double hi, bool until, const std::string& label) {
    const std::size_t n = ops.t.size();
    std::vector<double> got(n);
    const bool done = until ? dense_until_at_points(ops.t, ops.a, ops.b, lo, hi, got)
                            : dense_since_at_points(ops.t, ops.a, ops.b, lo, hi, got);
    // An ASSERT inside a helper returns from the helper alone, so the calling test runs on. A
    // declined evaluation counts as a failure here, which is why operands with NaN cannot go
    // through this function.
    ASSERT_TRUE(done) << label;
    const PwlSignal whole = until ? dense_until(through(ops.t, ops.a), through(ops.t, ops.b), lo, hi)
                                  : dense_since(through(ops.t, ops.a), through(ops.t, ops.b), lo, hi);
    for (std::size_t i = 0; i < n; ++i) {
        // The lookup takes the first time not below the sample and then demands exact equality,
        // with no tolerance. Samples 1e-10 apart must therefore each have a point of their own in
        // the whole signal.
        const auto at = std::lower_bound(whole.times.begin(), whole.times.end(), ops.t[i]);
        ASSERT_TRUE(at != whole.times.end() && *at == ops.t[i]) << label << ": no point at sample " << i;
        const double want = whole.values[static_cast<std::size_t>(at - whole.times.begin())];
        // A plain == would accept 0.0 where -0.0 is wanted, and the sign of a zero is part of what
        // these tests check.
        if (!same_bits(got[i], want)) {
            ADD_FAILURE() << label << (until ? " until" : " since") << " at sample " << i << " (time " << ops.t[i]
                          << "): " << got[i] << " vs " << want;
            // One mismatch per call is enough: a wrong window tends to spoil many samples, and the
            // first one names the place.
            return;
        }
    }
}

// std::to_string writes six decimals, so a lower bound of 1e-10 appears as 0.000000 in the label.
std::string window_label(const std::string& name, double lo, double hi) {
    return name + " [" + std::to_string(lo) + ", " + std::to_string(hi) + "]";
}

TEST(DenseUntilAtPoints, HandCasesMatchTheWholeSignalsPoints) {
    struct Case {
        const char* name;
        Operands ops;
        double lo, hi;
    };
    const std::vector<double> grid = {0, 1, 2, 3, 4, 5, 6, 7};
    const std::vector<double> a = {1, 3, -1, 2, 2, -2, 1, 4};
    const std::vector<double> b = {-2, 0.5, 2, -3, 1, 3, -1, 0};
    std::vector<double> long_grid, long_a, long_b;
    // The values are deterministic and span -5 to 5 and -6 to 6; i = 3 gives 21 % 11 - 5 = 5 and
    // 15 % 13 - 6 = -4. The periods 11 and 13 share no factor, so the pair of values does not
    // repeat within the 60 samples.
    for (int i = 0; i < 60; ++i) {
        long_grid.push_back(i);
        long_a.push_back(static_cast<double>((i * 7) % 11) - 5);
        long_b.push_back(static_cast<double>((i * 5) % 13) - 6);
    }
    // Each entry aims at one edge of the window logic. With [5, 9] on times 0 to 7, the Until
    // window of sample 2 opens right on the last sample and that of sample 3 opens beyond it. In
    // the overflow entry the first difference is 1e308 + 1.7e308, above the largest double, so it
    // becomes infinite.
    const std::vector<Case> cases = {
        {"window from 0 on the grid: both ends are samples", {grid, a, b}, 0, 2},
        {"window ending between samples", {grid, a, b}, 0, 1.5},
        {"window starting between samples", {grid, a, b}, 0.5, 2.5},
        {"window off 0 with samples before it opens", {grid, a, b}, 2, 4},
        {"equal bounds", {grid, a, b}, 1, 1},
        {"a point window at the candidate", {grid, a, b}, 0, 0},
        {"unbounded", {grid, a, b}, 0, kInf},
        {"unbounded off 0", {grid, a, b}, 1.5, kInf},
        {"windows past the last sample", {grid, a, b}, 5, 9},
        {"windows of more points than are stepped through", {long_grid, long_a, long_b}, 0, 30},
        {"long windows off 0", {long_grid, long_a, long_b}, 3, 40.5},
        {"times closer than the tolerance", {{0, 1e-10, 2e-10, 1, 1 + 5e-10, 2}, {1, -1, 2, 0.5, -2, 1}, {-1, 2, -2, 1, 3, -1}}, 0, 1},
        {"window edges within the tolerance of samples", {{0, 1, 2 + 5e-10, 3 - 5e-10, 4}, {2, -1, 1, 3, 0.5}, {-1, 1, 2, -2, 1}}, 1, 2},
        {"zeros of both signs between samples", {grid, {1, -0.0, -1, 0, -0.0, 2, -0.0, 0}, {-0.0, 0, -0.0, 1, -1, -0.0, 0, -0.0}}, 0, 2},
        {"infinite values", {grid, {1, kInf, -kInf, 2, kInf, 1, -1, kInf}, {kInf, -1, 2, -kInf, 3, kInf, -kInf, 1}}, 0, 3},
        {"differences that overflow where the operands meet", {{0, 1, 2, 3}, {1e308, -1e308, 1.7e308, -1e308}, {-1.7e308, 1e308, -1e308, 1.7e308}}, 0, 1.5},
        {"two samples", {{3, 4}, {2, -1}, {-1, 3}}, 0, 0.5},
        {"times far from 0", {{1e7, 1e7 + 0.25, 1e7 + 0.5, 1e7 + 0.75}, {1, -1, 2, 0}, {0, 2, -1, 1}}, 0.25, 0.5},
    };
    // Both operators run on the same operands because they run out of samples at opposite ends:
    // with [2, 4], Until has no witnesses for times 6 and 7, Since none for times 0 and 1. A
    // failing case does not stop the ones after it.
    for (const Case& c : cases) {
        expect_points_match(c.ops, c.lo, c.hi, true, window_label(c.name, c.lo, c.hi));
        expect_points_match(c.ops, c.lo, c.hi, false, window_label(c.name, c.lo, c.hi));
    }
}

// Which NaN a NaN result is depends on how the witnesses are grouped, which
// the whole signal's other points decide: such operands are left to it.
TEST(DenseUntilAtPoints, OperandsWithNaNAreDeclined) {
    const std::vector<double> t = {0, 1, 2}, a = {1, kNaN, 2}, b = {1, 2, 3};
    std::vector<double> out(3);
    EXPECT_FALSE(dense_until_at_points(t, a, b, 0, 1, out));
    // Swapping the operands puts the NaN on the right, so both positions are covered.
    EXPECT_FALSE(dense_since_at_points(t, b, a, 0, 1, out));
    // The control: the same times and window with clean operands are accepted, so the refusals
    // above come from the NaN and not from the shape of the input.
    EXPECT_TRUE(dense_until_at_points(t, b, b, 0, 1, out));
}

TEST(DenseUntilAtPoints, RandomOperandsMatchTheWholeSignalsPoints) {
    // The fixed seed makes the rounds repeat from run to run. The standard leaves the algorithms
    // of the distributions open, so another standard library may draw other operands for the same
    // round number.
    std::mt19937_64 rng(15);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::normal_distribution<double> normal;
    // Draws an index from 0 to k - 1 by truncation: 0.99 with k = 5 gives 4.95, hence 4. The
    // literals passed when indexing the tables below must equal the table sizes.
    auto below = [&](std::size_t k) { return static_cast<std::size_t>(unit(rng) * static_cast<double>(k)); };
    const double rare[] = {0.0, -0.0, kInf, -kInf, 1e308, -1e308};
    const double lowers[] = {0, 0, 0, 0.5, 1, 2, 1e-10};
    const double lengths[] = {0, 0.5, 1, 2, 3, 10, 25, kInf};
    for (int round = 0; round < 3000; ++round) {
        // Nine rounds in ten have 2 to 41 samples, the tenth 2 to 401, so long windows get enough
        // samples to fill.
        const std::size_t n = 2 + (below(10) == 0 ? below(400) : below(40));
        Operands ops;
        // The styles of times and values are drawn once per round, so a round stays uniformly
        // spaced, jittered or clustered throughout.
        const std::size_t times = below(5), values = below(4);
        double now = below(2) ? 0.0 : -3.5;
        for (std::size_t i = 0; i < n; ++i) {
            ops.t.push_back(now);
            switch (times) {
            case 0: now += 1; break;
            case 1: now += 0.5; break;
            case 2: now += 0.05 + unit(rng); break;
            // A third of the steps are about 1e-10, which matches the smallest lower bound and
            // brings window edges next to samples. The nextafter moves the sum one representable
            // value further up.
            case 3: now = below(3) == 0 ? std::nextafter(now + 1e-10, kInf) : now + 1; break;
            default: now += 0.25 * static_cast<double>(1 + below(4)); break;
            }
            for (std::vector<double>* v : {&ops.a, &ops.b}) {
                switch (values) {
                case 0: v->push_back(normal(rng)); break;
                case 1: v->push_back(static_cast<double>(below(5)) - 2); break;
                // This mixes zeros of both signs: a third are -0.0, and floor(1.5) - 1 gives a
                // positive 0.
                case 2: v->push_back(below(3) == 0 ? -0.0 : std::floor(unit(rng) * 3) - 1); break;
                default: v->push_back(below(8) == 0 ? rare[below(6)] : normal(rng)); break;
                }
            }
        }
        const double lo = lowers[below(7)];
        // Length 0 gives equal bounds and an infinite length an unbounded window; lo never exceeds
        // hi.
        const double hi = lo + lengths[below(8)];
        const std::string label = window_label("round " + std::to_string(round), lo, hi);
        expect_points_match(ops, lo, hi, true, label);
        expect_points_match(ops, lo, hi, false, label);
        // The helper's failures do not end this test, so it stops here rather than report up to
        // 3000 rounds.
        if (HasFailure()) return;
    }
}

// Operands with points of their own between the sample times (the
// crossings of an absolute value): read at the sample times, which are
// aligned times among the others, Until and Since give the whole signal's
// points there.
TEST(DenseUntilAtPoints, OperandsWithMorePointsMatchTheWholeSignalsPoints) {
    std::mt19937_64 rng(16);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    auto below = [&](std::size_t k) { return static_cast<std::size_t>(unit(rng) * static_cast<double>(k)); };
    const double lowers[] = {0, 0, 0.5, 1, 2};
    const double lengths[] = {0, 0.5, 1, 2, 10, 30, kInf};
    for (int round = 0; round < 1500; ++round) {
        const std::size_t n = 2 + below(60);
        std::vector<double> t(n), x(n), y(n);
        double now = 0;
        for (std::size_t i = 0; i < n; ++i) {
            t[i] = now;
            now += below(2) ? 1.0 : 0.25 + unit(rng);
            // Small integers and -0.0 make x touch zero at samples, while y changes sign mostly
            // between them, which is where its absolute value gains points.
            x[i] = below(4) == 0 ? -0.0 : std::floor(unit(rng) * 5) - 2;
            y[i] = unit(rng) * 4 - 2;
        }
        const PwlSignal a = below(2) ? abs_with_crossings(t, x, below(2) == 0) : through(t, x);
        const PwlSignal b = abs_with_crossings(t, y, below(2) == 0);
        const double lo = lowers[below(5)];
        const double hi = lo + lengths[below(7)];
        const std::string label = window_label("round " + std::to_string(round), lo, hi);
        for (const bool until : {true, false}) {
            std::vector<double> got(n);
            // Here the assertions sit in the test body itself, so the first failure ends the whole
            // test and no HasFailure check is needed.
            ASSERT_TRUE(until ? dense_until_at(a, b, lo, hi, t, got) : dense_since_at(a, b, lo, hi, t, got)) << label;
            const PwlSignal whole = until ? dense_until(a, b, lo, hi) : dense_since(a, b, lo, hi);
            for (std::size_t i = 0; i < n; ++i) {
                const auto at = std::lower_bound(whole.times.begin(), whole.times.end(), t[i]);
                ASSERT_TRUE(at != whole.times.end() && *at == t[i]) << label;
                const double want = whole.values[static_cast<std::size_t>(at - whole.times.begin())];
                ASSERT_TRUE(same_bits(got[i], want))
                    << label << (until ? " until" : " since") << " at sample " << i << ": " << got[i] << " vs " << want;
            }
        }
    }
}

// The evaluation read at the sample times settles Until and Since where an
// operand has a point at every sample time (predicates, with crossings or
// not, their connectives, Until and Since of such), under connectives or
// negations, to the whole signal's readings; where both may lack such a
// point (windows off 0) or an operand holds NaN, it still agrees.
TEST(DenseUntilAtPoints, SampledEvaluationMatchesTheWholeSignal) {
    std::vector<double> times, x, y;
    for (int i = 0; i < 500; ++i) {
        // Every third time is shifted by 0.1, giving 0.1, 0.5, 1.0, 1.6: the gaps vary between 0.4
        // and 0.6 but the times still ascend.
        times.push_back(i * 0.5 + (i % 3 == 0 ? 0.1 : 0.0));
        x.push_back(std::sin(i * 0.7) + (i % 17 == 0 ? -2 : 0));
        y.push_back(std::cos(i * 0.31) * 2 - 0.5);
    }
    const signal::Trace tr = make_trace(times, {{"x", x}, {"y", y}});
    const Formula p = gt0("x"), q = cmp("y", Comparison::Less, 0.25);
    struct Case {
        const char* name;
        Formula f;
        // True means the sampled evaluation must deliver values; false leaves it free to decline.
        bool settled;
    };
    const std::vector<Case> cases = {
        {"until at the root", Formula::until(iv(0, 3), p, q), true},
        {"since at the root", Formula::since(iv(0, 3), p, q), true},
        {"until off 0", Formula::until(iv(1.2, 7), q, p), true},
        {"unbounded since", Formula::since(from(0.5), p, q), true},
        {"long windows", Formula::until(iv(0, 40), p, q), true},
        {"negated operand and result", Formula::negation(Formula::until(iv(0, 2), Formula::negation(p), q)), true},
        {"beside a predicate", Formula::conjunction(Formula::since(iv(0, 2), p, q), gt0("y")), true},
        {"nested", Formula::until(iv(0, 2), p, Formula::since(iv(0, 1), q, p)), true},
        {"nested off 0", Formula::since(iv(0.3, 2), Formula::until(from(1), q, p), p), true},
        {"an operand with crossings", Formula::until(iv(0, 2), pred(var("x"), Comparison::Equal, var("y")), q), true},
        {"an operand with crossings off 0", Formula::since(iv(1, 2.5), q, cmp("x", Comparison::NotEqual, 0.5)), true},
        {"a connective operand", Formula::until(iv(0, 2), Formula::disjunction(p, gt0("y")), q), true},
        {"a window operand", Formula::until(iv(0, 2), p, Formula::always(iv(0, 1), q)), true},
        {"an operand without points at the samples", Formula::since(iv(0, 2), Formula::once(iv(0.7, 1.9), q), p), true},
        {"operands without points at the samples",
         Formula::until(iv(0.5, 2), Formula::once(iv(0.7, 1.9), q), Formula::always(iv(0.2, 0.9), p)), false},
        {"an operand with NaN values",
         Formula::until(iv(0, 2), p, pred(bin(BinaryOp::Mul, var("x"), lit(kInf)), Comparison::Greater, lit(0))), false},
    };
    for (const Case& c : cases) {
        // The generic evaluation is the reference for both the ordinary entry and the sampled one.
        const Result<std::vector<double>> want = dense_robustness_samples_generic(c.f, tr);
        ASSERT_TRUE(want.ok()) << c.name;
        expect_same_values(dense_robustness_samples(c.f, tr), want, c.name);
        // Two layers are told apart: an error in the Result fails the case, while an empty
        // optional only means the formula was not settled.
        const Result<std::optional<std::vector<double>>> fast = dense_robustness_samples_sampled(c.f, tr);
        ASSERT_TRUE(fast.ok()) << c.name;
        if (c.settled) {
            ASSERT_TRUE(fast->has_value()) << c.name;
        }
        // Checked for unsettled cases as well: declining is allowed there, but values that are
        // returned must agree.
        if (fast->has_value()) expect_same_values(**fast, want, c.name);
    }
}

}  // namespace
}  // namespace korvel::semantics
