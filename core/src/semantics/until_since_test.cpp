// Discrete Until and Since against their definition, to the bit: the folds
// that make their cost independent of the window length, and every entry of
// the evaluator (full signal, blocks of any size, the first sample alone).
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "minmax.h"
#include "semantics/discrete.h"
#include "semantics/witness_fold.h"
#include "test_helpers.h"

namespace korvel::semantics {
namespace {

using namespace test_helpers;

// Values that make ties between zeros of either sign, NaN and both
// infinities common.
const double kPool[] = {-2, -1, -0.0, 0.0, -0.0, 0.0, 1, 2, kInf, -kInf, kNaN};

// The witnesses [from, to) of one Until window scanned from the running left
// minimum m: each scores min*(m, q_j) and then hands on min*(m, p_j).
double scan_witnesses(const std::vector<double>& p, const std::vector<double>& q, std::size_t from,
                      std::size_t to, double m) {
    double best = -kInf;
    for (std::size_t j = from; j < to; ++j) {
        best = max_ignoring_nan(best, min_ignoring_nan(m, q[j]));
        m = min_ignoring_nan(m, p[j]);
    }
    return best;
}

TEST(UntilSinceFolds, SlidingFoldsEqualTheScanOfEachWindow) {
    // Windows that grow, shrink, jump past the split and stay put; the left
    // minimum carried in is a number (the scan starts from +inf), zeros of
    // both signs included.
    std::mt19937_64 rng(31);
    std::uniform_int_distribution<std::size_t> value(0, std::size(kPool) - 1);
    const double carried[] = {kInf, 0.0, -0.0, 1, -1, -kInf};
    std::vector<SampleWitnessRun> witness_store;
    std::vector<SampleLeftRun> left_store;
    for (int round = 0; round < 400; ++round) {
        const std::size_t n = 1 + static_cast<std::size_t>(rng() % 60);
        std::vector<double> p(n), q(n);
        for (std::size_t k = 0; k < n; ++k) {
            p[k] = kPool[value(rng)];
            q[k] = kPool[value(rng)];
        }
        WitnessWindow<SampleWitnessRun> witnesses(witness_store);
        WitnessWindow<SampleLeftRun> lefts(left_store);
        auto witness = [&](std::size_t j) { return SampleWitnessRun::single(p[j], q[j]); };
        auto left = [&](std::size_t j) { return SampleLeftRun::single(p[j]); };
        std::size_t lo = 0, hi = 0;
        while (lo < n) {
            hi = std::min(n, std::max(hi, lo + 1) + static_cast<std::size_t>(rng() % 4));
            witnesses.slide(lo, hi, witness);
            lefts.slide(lo, hi, left);
            double left_min = kInf;
            for (std::size_t j = lo; j < hi; ++j) left_min = min_ignoring_nan(left_min, p[j]);
            ASSERT_TRUE(same_bits(lefts.fold().left, left_min)) << "round " << round << " [" << lo << ", " << hi << ")";
            for (double m : carried) {
                const double want = scan_witnesses(p, q, lo, hi, m);
                ASSERT_TRUE(same_bits(witnesses.fold().value(m), want))
                    << "round " << round << " [" << lo << ", " << hi << ") from " << m << ": "
                    << witnesses.fold().value(m) << " vs " << want;
            }
            lo += static_cast<std::size_t>(rng() % 3);
        }
    }
}

// Until and Since at each sample by their definition: over the witnesses j
// inside the window (j >= i for Until, j <= i for Since), taken from the
// sample outwards, the best of min*(the left operand's min* from the sample
// up to but not including j, q_j), starting from -inf; the left minimum
// starts from +inf.
std::vector<double> by_definition(bool until, const std::vector<double>& t, const std::vector<double>& p,
                                  const std::vector<double>& q, double lo, double hi) {
    const std::size_t n = t.size();
    const double tol = 1e-9;
    std::vector<double> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        double best = -kInf, m = kInf;
        for (std::size_t step = 0; step < n; ++step) {
            if (until ? i + step >= n : step > i) break;
            const std::size_t j = until ? i + step : i - step;
            // The window's edges, widened by the tolerance as the evaluator
            // forms them.
            const bool inside = until ? t[j] >= (t[i] + lo) - tol && t[j] <= (t[i] + hi) + tol
                                      : t[j] <= (t[i] - lo) + tol && t[j] >= (t[i] - hi) - tol;
            if (inside) best = max_ignoring_nan(best, min_ignoring_nan(m, q[j]));
            m = min_ignoring_nan(m, p[j]);
        }
        out[i] = best;
    }
    return out;
}

TEST(UntilSinceFolds, EveryEntryMatchesTheDefinition) {
    // Operands whose values tie at zeros of both signs, overflow to both
    // infinities and give NaN (an infinity minus itself); times with gaps
    // at the tolerance; windows from a single sample to the whole trace,
    // starting at the sample or later, unbounded.
    struct Shape {
        double lo;
        std::optional<double> hi;
    };
    const Shape shapes[] = {{0, 0},  {0, 1},   {0, 3},     {0.5, 2},    {1, 1},
                            {2, 10}, {0, 10},  {3, 40},    {0, 1e-9},   {1e-9, 2e-9},
                            {20, 40}, {0, 1e6}, {1, 1e6}, {0.5, std::nullopt}, {3, std::nullopt}};
    auto big = [](const char* name) { return bin(BinaryOp::Mul, var(name), lit(1e308)); };
    const Formula operands[] = {
        pred(big("x"), Comparison::Greater, big("y")),  // NaN, both infinities, both zeros
        gt0("x"),
        pred(lit(0), Comparison::Greater, var("y")),
        pred(var("y"), Comparison::GreaterEqual, var("x")),
    };
    const double steps[] = {1, 1, 0.5, 0.25, 1e-9, 2e-9, 3};
    const double values[] = {-2, -1, -0.0, 0.0, 1, 2};
    std::mt19937_64 rng(47);
    EvalScratch scratch;
    for (int round = 0; round < 300; ++round) {
        const std::size_t n = 1 + static_cast<std::size_t>(rng() % (round % 10 == 0 ? 200 : 40));
        std::vector<double> times(n), x(n), y(n);
        double time = static_cast<double>(rng() % 4) - 2;
        for (std::size_t i = 0; i < n; ++i) {
            times[i] = time;
            time += steps[rng() % std::size(steps)];
            x[i] = values[rng() % std::size(values)];
            y[i] = values[rng() % std::size(values)];
        }
        const signal::Trace tr = make_trace(times, {{"x", x}, {"y", y}});
        const Shape& w = shapes[rng() % std::size(shapes)];
        const Formula& a = operands[rng() % std::size(operands)];
        const Formula& b = operands[rng() % std::size(operands)];
        const std::vector<double> p = ok(robustness_signal(a, tr));
        const std::vector<double> q = ok(robustness_signal(b, tr));
        for (bool until : {true, false}) {
            const Formula f = until ? Formula::until({w.lo, w.hi}, a, b) : Formula::since({w.lo, w.hi}, a, b);
            const std::vector<double> want =
                by_definition(until, times, p, q, w.lo, w.hi ? *w.hi : kInf);
            const std::string label = (testing::Message() << "round " << round << (until ? " until [" : " since [")
                                                          << w.lo << ", " << (w.hi ? *w.hi : kInf) << "] n " << n)
                                          .GetString();
            const PreparedFormula prepared(f);
            std::vector<std::vector<double>> got;
            got.push_back(ok(robustness_signal(f, tr)));
            for (std::size_t block : {std::size_t{1}, std::size_t{3}, std::size_t{7}}) {
                std::vector<double> out(n);
                ASSERT_TRUE(prepared.evaluate_in_blocks(tr, out, scratch, block).ok()) << label;
                got.push_back(out);
            }
            for (std::size_t k = 0; k < got.size(); ++k) {
                for (std::size_t i = 0; i < n; ++i) {
                    ASSERT_TRUE(same_bits(got[k][i], want[i]))
                        << label << " entry " << k << " at " << i << ": " << got[k][i] << " vs " << want[i];
                }
            }
            const double first = ok(prepared.at_start(tr, scratch));
            ASSERT_TRUE(same_bits(first, want[0])) << label << " at the start: " << first << " vs " << want[0];
        }
    }
}

}  // namespace
}  // namespace korvel::semantics
