/*
 * Pins the numeric behaviour of the soft minimum and maximum, their two-operand forms, the
 * temperature check and the softmax weights. Tables of labelled cases fix the results for empty
 * input, NaN, infinities and unusable temperatures, bit for bit where rounding plays no part. The
 * other tests hold the smoothing to its ln(m)/k error and the weights to finite differences of the
 * soft extremum.
 */
#include "synthesis/soft.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "test_helpers.h"

namespace korvel::synthesis {
namespace {

using test_helpers::kInf;
using test_helpers::kNaN;
using test_helpers::same_bits;

// The two ends of the positive finite temperatures: this one makes value times temperature
// overflow for values above 1, and the subnormal below makes a quotient such as 1/k overflow.
constexpr double kLargest = std::numeric_limits<double>::max();
constexpr double kTiny = 5e-324;
const double kLn2 = std::log(2.0);

struct SoftCase {
    const char* label;
    std::vector<double> values;
    double temperature;
    double min;
    double max;
};

// Exact results: the rules decide them without rounding.
TEST(SoftMinMax, LogSumExpExactCases) {
    // NaN follows three rules here. Beside a finite extremum it makes the result NaN, beside an
    // infinite one it is skipped, and alone it gives the answer of an empty list. A temperature
    // that is not positive and finite falls back to the exact extremum, which skips NaN, so {1,
    // NaN} gives 1 there.
    const SoftCase cases[] = {
        {"empty", {}, 10.0, kInf, -kInf},
        {"one value", {3.0}, 10.0, 3.0, 3.0},
        {"one value, tiny temperature", {3.0}, kTiny, 3.0, 3.0},
        {"only NaN", {kNaN}, 10.0, kInf, -kInf},
        {"two NaN", {kNaN, kNaN}, 10.0, kInf, -kInf},
        {"NaN among finite", {1.0, kNaN}, 10.0, kNaN, kNaN},
        {"+inf and -inf", {kInf, -kInf}, 10.0, -kInf, kInf},
        {"-inf with finite", {-kInf, 2.0}, 10.0, -kInf, 2.0},
        {"+inf with finite", {kInf, 2.0}, 10.0, 2.0, kInf},
        {"only +inf", {kInf, kInf}, 10.0, kInf, kInf},
        {"infinities ignore NaN", {kNaN, kInf}, 10.0, kInf, kInf},
        {"zero temperature: exact", {1.0, 2.0}, 0.0, 1.0, 2.0},
        {"negative temperature: exact", {1.0, 2.0}, -1.0, 1.0, 2.0},
        {"infinite temperature: exact", {1.0, 2.0}, kInf, 1.0, 2.0},
        {"NaN temperature: exact", {1.0, 2.0}, kNaN, 1.0, 2.0},
        {"NaN temperature keeps NaN values out", {1.0, kNaN}, kNaN, 1.0, 1.0},
    };
    for (const SoftCase& c : cases) {
        SCOPED_TRACE(c.label);
        // EXPECT_EQ would fail on the NaN rows, since NaN never equals itself, and would let -0
        // pass for +0.
        EXPECT_TRUE(same_bits(soft_min(c.values, SoftKind::LogSumExp, c.temperature), c.min));
        EXPECT_TRUE(same_bits(soft_max(c.values, SoftKind::LogSumExp, c.temperature), c.max));
    }
}

TEST(SoftMinMax, LogSumExpSmoothsTies) {
    // Ties are where the soft extremum sits furthest from the exact one:
    // ln(m)/k for m equal values.
    for (double k : {1.0, 10.0, 1000.0}) {
        SCOPED_TRACE(k);
        // With two zeros the formula is -ln(e^0 + e^0)/k, so k = 10 gives about -0.0693 and k =
        // 1000 about -0.000693.
        EXPECT_DOUBLE_EQ(soft_min(std::vector{0.0, 0.0}, SoftKind::LogSumExp, k), -kLn2 / k);
        EXPECT_DOUBLE_EQ(soft_max(std::vector{0.0, 0.0}, SoftKind::LogSumExp, k), kLn2 / k);
        EXPECT_DOUBLE_EQ(soft_and(1.0, 1.0, SoftKind::LogSumExp, k), 1.0 - kLn2 / k);
        EXPECT_DOUBLE_EQ(soft_min(std::vector{2.0, 2.0, 2.0}, SoftKind::LogSumExp, k), 2.0 - std::log(3.0) / k);
    }
    // The largest finite temperature still smooths, and gives the extremum.
    EXPECT_EQ(soft_min(std::vector{1.0, 2.0}, SoftKind::LogSumExp, kLargest), 1.0);
}

TEST(SoftMinMax, LogSumExpApproachesTheExtremumAsTemperatureGrows) {
    const std::vector<double> values{0.3, -1.2, 4.0, -1.1, 2.5};
    // Starting at infinity lets the first temperature pass the shrinking-gap check.
    double previous_gap = kInf;
    for (double k : {1.0, 10.0, 100.0, 1000.0, 1e6}) {
        SCOPED_TRACE(k);
        const double lo = soft_min(values, SoftKind::LogSumExp, k);
        const double hi = soft_max(values, SoftKind::LogSumExp, k);
        // Never beyond the exact extremum, by at most ln(m)/k.
        EXPECT_LE(lo, -1.2);
        EXPECT_GE(lo, -1.2 - std::log(5.0) / k);
        EXPECT_GE(hi, 4.0);
        EXPECT_LE(hi, 4.0 + std::log(5.0) / k);
        // Equality has to be allowed: the nearest rival, -1.1, contributes only about e^-100 at k
        // = 1000, which vanishes in rounding, so the last two gaps can both be 0.
        EXPECT_LE(-1.2 - lo, previous_gap);
        previous_gap = -1.2 - lo;
    }
}

TEST(SoftMinMax, ArithmeticGeometricMeanCases) {
    const auto kind = SoftKind::ArithmeticGeometricMean;
    struct Case {
        const char* label;
        std::vector<double> values;
        double min;
        double max;
    };
    // The minimum is the geometric mean when the counted values are all positive, else the sum of
    // the negative ones over the count: {-2, 3} gives -2/2 = -1. The maximum mirrors this, so {-4,
    // -9} gives -sqrt(36) = -6 and {-2, 3} gives 3/2 = 1.5. An infinity on the neutral side leaves
    // the count as well, so {+inf, 4} has minimum 4, not 2.
    const Case cases[] = {
        {"empty", {}, kInf, -kInf},
        {"geometric mean of positives; mean of satisfied for max", {4.0, 9.0}, 6.0, 6.5},
        {"mixed signs", {-2.0, 3.0}, -1.0, 1.5},
        {"all negative", {-4.0, -9.0}, -6.5, -6.0},
        {"+inf values are not counted", {kInf, 4.0}, 4.0, kInf},
        {"only +inf", {kInf, kInf}, kInf, kInf},
        {"only -inf", {-kInf, -kInf}, -kInf, -kInf},
        {"-inf dominates the minimum's sum", {-kInf, 1.0}, -kInf, 1.0},
        {"a zero leaves the geometric branch", {0.0, 5.0}, 0.0, 2.5},
        {"NaN counts but adds nothing", {kNaN, -3.0}, -1.5, 0.0},
        {"only NaN", {kNaN}, 0.0, 0.0},
        {"single value", {2.0}, 2.0, 2.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Temperatures do not matter to this kind, valid or not.
        for (double k : {10.0, -1.0, kNaN}) {
            const double lo = soft_min(c.values, kind, k);
            const double hi = soft_max(c.values, kind, k);
            // Roots and means may round, so finite results get a few units of slack. Infinities go
            // through same_bits, because EXPECT_DOUBLE_EQ counts the largest finite double as a
            // neighbour of infinity and would accept it.
            if (std::isfinite(c.min)) EXPECT_DOUBLE_EQ(lo, c.min); else EXPECT_TRUE(same_bits(lo, c.min));
            if (std::isfinite(c.max)) EXPECT_DOUBLE_EQ(hi, c.max); else EXPECT_TRUE(same_bits(hi, c.max));
        }
    }
}

TEST(SoftMinMax, TwoOperandCombinators) {
    for (SoftKind kind : {SoftKind::LogSumExp, SoftKind::ArithmeticGeometricMean}) {
        SCOPED_TRACE(static_cast<int>(kind));
        // +inf is neutral for `and`, as -inf is for `or`: the other operand comes back without the
        // ln(2)/k offset of a tie.
        EXPECT_DOUBLE_EQ(soft_and(kInf, 2.5, kind, 10.0), 2.5);
        EXPECT_DOUBLE_EQ(soft_or(-kInf, 2.5, kind, 10.0), 2.5);
        // implies(a, b) is or(-a, b).
        EXPECT_TRUE(same_bits(soft_implies(1.5, -0.5, kind, 10.0), soft_or(-1.5, -0.5, kind, 10.0)));
        EXPECT_DOUBLE_EQ(soft_implies(kInf, -3.0, kind, 10.0), -3.0);
    }
    // Two NaN operands: LogSumExp ignores both, so the empty extremum; the
    // arithmetic-geometric form counts both and sums nothing.
    EXPECT_EQ(soft_and(kNaN, kNaN, SoftKind::LogSumExp, 10.0), kInf);
    EXPECT_EQ(soft_or(kNaN, kNaN, SoftKind::LogSumExp, 10.0), -kInf);
    EXPECT_EQ(soft_and(kNaN, kNaN, SoftKind::ArithmeticGeometricMean, 10.0), 0.0);
    EXPECT_EQ(soft_or(kNaN, kNaN, SoftKind::ArithmeticGeometricMean, 10.0), 0.0);
}

TEST(SoftMinMax, TemperatureCheck) {
    struct Case {
        double temperature;
        const char* got;  // nullptr: accepted
    };
    const Case cases[] = {
        {10.0, nullptr}, {kTiny, nullptr}, {kLargest, nullptr}, {0.0, "0"}, {-0.0, "-0"},
        {-1.0, "-1"},    {kInf, "inf"},    {-kInf, "-inf"},     {kNaN, "NaN"}, {2.5e-3, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.temperature);
        for (SoftKind kind : {SoftKind::LogSumExp, SoftKind::ArithmeticGeometricMean}) {
            Result<void> r = check_smooth_settings({c.temperature, kind});
            if (c.got == nullptr) {
                EXPECT_TRUE(r.ok());
                continue;
            }
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().message(),
                      std::string("invalid smooth robustness configuration: temperature must be finite and "
                                  "positive, got ") + c.got);
        }
    }
}

TEST(SoftmaxWeights, AreTheDerivativesOfTheSoftExtremum) {
    const std::vector<double> values{0.5, -0.25, 1.0, 0.75};
    for (Extreme e : {Extreme::Min, Extreme::Max}) {
        for (double k : {0.5, 3.0, 40.0}) {
            SCOPED_TRACE(k);
            std::vector<double> w(values.size());
            softmax_weights(values, e, k, w);
            double total = 0.0;
            for (std::size_t i = 0; i < values.size(); ++i) {
                total += w[i];
                std::vector<double> up = values, down = values;
                // A step of 1e-6 keeps both the truncation error and the rounding error of the
                // central difference well below the tolerance, even at k = 40.
                const double h = 1e-6;
                up[i] += h;
                down[i] -= h;
                auto f = [&](const std::vector<double>& v) {
                    return e == Extreme::Min ? soft_min(v, SoftKind::LogSumExp, k)
                                             : soft_max(v, SoftKind::LogSumExp, k);
                };
                EXPECT_NEAR(w[i], (f(up) - f(down)) / (2 * h), 1e-6);
            }
            // Adding d to every value adds d to the soft extremum, so its partial derivatives sum
            // to 1.
            EXPECT_NEAR(total, 1.0, 1e-15);
        }
    }
}

TEST(SoftmaxWeights, NonFiniteValues) {
    struct Case {
        const char* label;
        std::vector<double> values;
        Extreme extreme;
        std::vector<double> weights;
    };
    // The sum of 1 needs a finite extremum. When the extremum is infinite or only NaN is present
    // the weights are all 0, and a NaN beside a finite value turns all of them into NaN.
    const Case cases[] = {
        {"a +inf operand of a minimum weighs nothing", {kInf, 2.0}, Extreme::Min, {0.0, 1.0}},
        {"an infinite extremum: every weight 0", {-kInf, 2.0}, Extreme::Min, {0.0, 0.0}},
        {"only NaN: every weight 0", {kNaN}, Extreme::Max, {0.0}},
        {"NaN among finite: every weight NaN", {kNaN, 1.0}, Extreme::Max, {kNaN, kNaN}},
        {"ties share equally", {3.0, 3.0}, Extreme::Max, {0.5, 0.5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // A weight is 0 to 1 or NaN, so a -7 left in a slot shows that the call did not write it.
        std::vector<double> w(c.values.size(), -7.0);
        softmax_weights(c.values, c.extreme, 10.0, w);
        for (std::size_t i = 0; i < w.size(); ++i) EXPECT_TRUE(same_bits(w[i], c.weights[i])) << i << ": " << w[i];
    }
}

}  // namespace
}  // namespace korvel::synthesis
