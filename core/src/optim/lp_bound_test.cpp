#include "optim/lp_bound.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace korvel::optim {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// x(k+1) = a x(k) + u(k) from x0, u in [-1, 1], the states free: the program
// of a scalar plant as synthesis lays it out.
MilpProblem scalar_chain(double a, double x0, int steps) {
    MilpProblem p;
    std::vector<std::uint32_t> u;
    for (int k = 0; k < steps; ++k) u.push_back(p.add_variable(-1.0, 1.0));
    std::vector<std::uint32_t> x;
    for (int k = 0; k <= steps; ++k) x.push_back(p.add_variable(-kInf, kInf));
    p.rows.push_back(MilpRow{{{x[0], 1.0}}, x0, RowSense::Equal});
    for (int k = 0; k < steps; ++k) {
        p.rows.push_back(MilpRow{{{x[k + 1], 1.0}, {x[k], -a}, {u[k], -1.0}}, 0.0, RowSense::Equal});
    }
    return p;
}

// The ranges propagated along the chain hold every reachable state and are
// no wider than the reach bound |a|^k |x0| + sum of |a|^j, up to their
// loosening.
TEST(ImplyRanges, StatesOfAChainGetTheirReach) {
    struct Case {
        double a;
        double x0;
    };
    for (const Case c : {Case{2.0, 0.5}, Case{-10.0, 0.3}, Case{0.5, -4.0}}) {
        const int steps = 8;
        const MilpProblem p = scalar_chain(c.a, c.x0, steps);
        std::vector<double> lo = p.lower;
        std::vector<double> hi = p.upper;
        imply_ranges(p, lo, hi);
        double reach = std::fabs(c.x0);
        for (int k = 0; k <= steps; ++k) {
            const std::size_t v = static_cast<std::size_t>(steps + k);
            ASSERT_TRUE(std::isfinite(lo[v]) && std::isfinite(hi[v])) << c.a << " step " << k;
            EXPECT_LE(hi[v], reach * (1.0 + 1e-6) + 1e-6) << c.a << " step " << k;
            EXPECT_GE(lo[v], -reach * (1.0 + 1e-6) - 1e-6) << c.a << " step " << k;
            reach = std::fabs(c.a) * reach + 1.0;
        }
        // Every input at its bound, both ways, stays inside.
        for (const double u : {-1.0, 1.0}) {
            double x = c.x0;
            for (int k = 0; k <= steps; ++k) {
                const std::size_t v = static_cast<std::size_t>(steps + k);
                EXPECT_TRUE(lo[v] <= x && x <= hi[v]) << c.a << " step " << k << " u " << u;
                x = c.a * x + u;
            }
        }
        // The inputs' own bounds are kept.
        for (int k = 0; k < steps; ++k) EXPECT_TRUE(lo[k] == -1.0 && hi[k] == 1.0);
    }
}

// A variable only bounded from one side by the rows keeps the other side
// open; one the rows do not name keeps its bounds.
TEST(ImplyRanges, AnOpenSideStaysOpen) {
    MilpProblem p;
    const std::uint32_t x = p.add_variable(0.0, 2.0);
    const std::uint32_t r = p.add_variable(-kInf, kInf);
    const std::uint32_t w = p.add_variable(-kInf, kInf);
    p.rows.push_back(MilpRow{{{r, 1.0}, {x, -1.0}}, 0.0, RowSense::LessEqual});  // r <= x
    std::vector<double> lo = p.lower;
    std::vector<double> hi = p.upper;
    imply_ranges(p, lo, hi);
    EXPECT_NEAR(hi[r], 2.0, 1e-6);
    EXPECT_GE(hi[r], 2.0);
    EXPECT_EQ(lo[r], -kInf);
    EXPECT_EQ(lo[w], -kInf);
    EXPECT_EQ(hi[w], kInf);
}

// max x + y with x + y <= 4 and x, y in [0, 3]: the optimum is 4, with the
// row's multiplier 1. Any multiplier gives a bound at least the optimum;
// the optimal one gives the optimum; one of the wrong sign counts as 0.
TEST(MultiplierBound, AnyMultipliersBoundTheOptimum) {
    MilpProblem p;
    const std::uint32_t x = p.add_variable(0.0, 3.0);
    const std::uint32_t y = p.add_variable(0.0, 3.0);
    p.cost[x] = 1.0;
    p.cost[y] = 1.0;
    p.rows.push_back(MilpRow{{{x, 1.0}, {y, 1.0}}, 4.0, RowSense::LessEqual});
    struct Case {
        double multiplier;
        double bound;
    };
    // 1: 4 exactly; 0 (and -2, taken as 0): both boxes, 6; 0.5: 2 + 0.5 * 6;
    // 3: 12 - 2 * 0 = 12.
    for (const Case c : {Case{1.0, 4.0}, Case{0.0, 6.0}, Case{-2.0, 6.0}, Case{0.5, 5.0}, Case{3.0, 12.0}}) {
        const std::vector<double> m{c.multiplier};
        EXPECT_DOUBLE_EQ(multiplier_bound(p, p.lower, p.upper, m), c.bound) << c.multiplier;
    }
    // The row written the other way round: its multiplier is at most 0.
    p.rows[0] = MilpRow{{{x, -1.0}, {y, -1.0}}, -4.0, RowSense::GreaterEqual};
    EXPECT_DOUBLE_EQ(multiplier_bound(p, p.lower, p.upper, std::vector<double>{-1.0}), 4.0);
    EXPECT_DOUBLE_EQ(multiplier_bound(p, p.lower, p.upper, std::vector<double>{1.0}), 6.0);
}

// A free variable whose reduced cost is not 0 leaves nothing bounded,
// unless its range is given.
TEST(MultiplierBound, AFreeVariableNeedsItsRange) {
    MilpProblem p;
    const std::uint32_t r = p.add_variable(-kInf, kInf);
    const std::uint32_t x = p.add_variable(0.0, 1.0);
    p.cost[r] = 1.0;
    p.rows.push_back(MilpRow{{{r, 1.0}, {x, -1.0}}, 0.0, RowSense::LessEqual});  // r <= x
    EXPECT_DOUBLE_EQ(multiplier_bound(p, p.lower, p.upper, std::vector<double>{1.0}), 1.0);
    EXPECT_EQ(multiplier_bound(p, p.lower, p.upper, std::vector<double>{1.0 - 1e-12}), kInf);
    std::vector<double> lo = p.lower;
    std::vector<double> hi = p.upper;
    imply_ranges(p, lo, hi);
    EXPECT_NEAR(multiplier_bound(p, lo, hi, std::vector<double>{1.0 - 1e-12}), 1.0, 1e-9);
}

}  // namespace
}  // namespace korvel::optim
