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
        ASSERT_TRUE(imply_ranges(p, lo, hi));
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
    ASSERT_TRUE(imply_ranges(p, lo, hi));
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
        const double proven = multiplier_bound(p, p.lower, p.upper, m);
        EXPECT_GE(proven, c.bound) << c.multiplier;
        EXPECT_NEAR(proven, c.bound, 1e-12) << c.multiplier;
    }
    // The row written the other way round: its multiplier is at most 0.
    p.rows[0] = MilpRow{{{x, -1.0}, {y, -1.0}}, -4.0, RowSense::GreaterEqual};
    EXPECT_NEAR(multiplier_bound(p, p.lower, p.upper, std::vector<double>{-1.0}), 4.0, 1e-12);
    EXPECT_NEAR(multiplier_bound(p, p.lower, p.upper, std::vector<double>{1.0}), 6.0, 1e-12);
}

// A free variable whose reduced cost is not 0, or may not be within its
// rounding, leaves nothing bounded, unless its range is given: r <= x and
// r >= x - 5 with x in [0, 1].
TEST(MultiplierBound, AFreeVariableNeedsItsRange) {
    MilpProblem p;
    const std::uint32_t r = p.add_variable(-kInf, kInf);
    const std::uint32_t x = p.add_variable(0.0, 1.0);
    p.cost[r] = 1.0;
    p.rows.push_back(MilpRow{{{r, 1.0}, {x, -1.0}}, 0.0, RowSense::LessEqual});
    p.rows.push_back(MilpRow{{{r, 1.0}, {x, -1.0}}, -5.0, RowSense::GreaterEqual});
    for (const double y : {1.0, 1.0 - 1e-12}) {
        EXPECT_EQ(multiplier_bound(p, p.lower, p.upper, std::vector<double>{y, 0.0}), kInf) << y;
    }
    std::vector<double> lo = p.lower;
    std::vector<double> hi = p.upper;
    ASSERT_TRUE(imply_ranges(p, lo, hi));
    EXPECT_TRUE(std::isfinite(lo[r]) && std::isfinite(hi[r]));
    for (const double y : {1.0, 1.0 - 1e-12}) {
        const double proven = multiplier_bound(p, lo, hi, std::vector<double>{y, 0.0});
        EXPECT_GE(proven, 1.0) << y;
        EXPECT_NEAR(proven, 1.0, 1e-9) << y;
    }
}

// Reduced costs and right-hand sides far larger than the bound itself: a
// bound summed from them is raised by their rounding, so that it never
// falls below the optimum. max r with r = x0 - 1e9 + 3 and x0 in
// [1e9 - 1, 1e9], written as two rows that cancel: the optimum is 3.
TEST(MultiplierBound, ItsOwnRoundingIsCovered) {
    MilpProblem p;
    const std::uint32_t x = p.add_variable(1e9 - 1.0, 1e9);
    const std::uint32_t r = p.add_variable(-kInf, kInf);
    p.cost[r] = 1.0;
    p.rows.push_back(MilpRow{{{r, 1.0}, {x, -1.0}}, -1e9 + 3.0, RowSense::LessEqual});
    p.rows.push_back(MilpRow{{{r, 1.0}, {x, -1.0}}, -1e9 - 10.0, RowSense::GreaterEqual});
    std::vector<double> lo = p.lower;
    std::vector<double> hi = p.upper;
    ASSERT_TRUE(imply_ranges(p, lo, hi));
    for (const double y : {1.0, 1.0 + 0x1p-40, 1.0 - 0x1p-40, 0.7}) {
        const double proven = multiplier_bound(p, lo, hi, std::vector<double>{y, 0.0});
        EXPECT_GE(proven, 3.0) << y;
    }
    EXPECT_NEAR(multiplier_bound(p, lo, hi, std::vector<double>{1.0, 0.0}), 3.0, 1e-3);
}

// Ranges that leave no point for a row make the program infeasible: two
// selectors of one choice both fixed at 1, or a state pushed past its own
// bound; ranges that meet a row exactly are not.
TEST(ImplyRanges, RowsNoPointMeetsAreInfeasible) {
    struct Case {
        double z0;
        double z1;
        bool feasible;
    };
    for (const Case c : {Case{1.0, 1.0, false}, Case{0.0, 0.0, false}, Case{1.0, 0.0, true}}) {
        MilpProblem p;
        const std::uint32_t a = p.add_variable(c.z0, c.z0);
        const std::uint32_t b = p.add_variable(c.z1, c.z1);
        p.rows.push_back(MilpRow{{{a, 1.0}, {b, 1.0}}, 1.0, RowSense::Equal});
        std::vector<double> lo = p.lower;
        std::vector<double> hi = p.upper;
        EXPECT_EQ(imply_ranges(p, lo, hi), c.feasible) << c.z0 << " " << c.z1;
    }
    MilpProblem p;
    const std::uint32_t x = p.add_variable(0.0, 1.0);
    const std::uint32_t y = p.add_variable(-kInf, kInf);
    p.rows.push_back(MilpRow{{{y, 1.0}, {x, -2.0}}, 0.0, RowSense::Equal});   // y = 2x
    p.rows.push_back(MilpRow{{{y, 1.0}}, 3.0, RowSense::GreaterEqual});       // y >= 3
    std::vector<double> lo = p.lower;
    std::vector<double> hi = p.upper;
    EXPECT_FALSE(imply_ranges(p, lo, hi));
    p.rows.back().rhs = 2.0;  // y >= 2: only x = 1
    lo = p.lower;
    hi = p.upper;
    EXPECT_TRUE(imply_ranges(p, lo, hi));
}

// Large fixed terms that cancel: 0.1 x - 0.3 y + z = 1 with x = 3e14 and
// y = 1e14 fixed holds at z = 1 - 2.775e-3, inside z's range, though the
// products cancel to 0 in floating point and the row seems missed by more
// than the relaxations' tolerance. Their rounding counts.
TEST(ImplyRanges, CancellingTermsAreNoProofOfInfeasibility) {
    MilpProblem p;
    const std::uint32_t x = p.add_variable(3e14, 3e14);
    const std::uint32_t y = p.add_variable(1e14, 1e14);
    const std::uint32_t z = p.add_variable(-1.0, 1.0 - 2.775e-3);
    p.rows.push_back(MilpRow{{{x, 0.1}, {y, -0.3}, {z, 1.0}}, 1.0, RowSense::Equal});
    std::vector<double> lo = p.lower;
    std::vector<double> hi = p.upper;
    EXPECT_TRUE(imply_ranges(p, lo, hi));
    EXPECT_LE(lo[z], 1.0 - 2.775e-3);
    EXPECT_GE(hi[z], 1.0 - 2.775e-3);
}

}  // namespace
}  // namespace korvel::optim
