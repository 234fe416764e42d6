#include "optim/reduced_lp.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "optim/lp_bound.h"

namespace korvel::optim {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

LpOutcome reduced_of(const MilpProblem& p, const std::vector<double>& lower, const std::vector<double>& upper) {
    std::vector<double> range_lower = lower;
    std::vector<double> range_upper = upper;
    MilpProblem bounded = p;
    bounded.lower = lower;
    bounded.upper = upper;
    EXPECT_TRUE(imply_ranges(bounded, range_lower, range_upper));
    return solve_reduced(p, lower, upper, range_lower, range_upper, [] { return false; });
}

// max x over x in [0, 10] with a binary z fixed at 1: x + 100 z <= 102 binds
// (x <= 2), x - 100 z >= -150 never can (x - 100 >= -100); the reduced
// program leaves the second out, whose multiplier is then 0.
TEST(SolveReduced, ARowThatCannotBindIsLeftOut) {
    MilpProblem p;
    const std::uint32_t x = p.add_variable(0.0, 10.0);
    const std::uint32_t z = p.add_variable(0.0, 1.0);
    p.cost[x] = 1.0;
    p.rows.push_back(MilpRow{{{x, 1.0}, {z, 100.0}}, 102.0, RowSense::LessEqual});
    p.rows.push_back(MilpRow{{{x, 1.0}, {z, -100.0}}, -150.0, RowSense::GreaterEqual});
    const std::vector<double> lower{0.0, 1.0};
    const std::vector<double> upper{10.0, 1.0};
    const LpOutcome out = reduced_of(p, lower, upper);
    ASSERT_EQ(out.status, LpStatus::Optimal);
    EXPECT_NEAR(out.solution.values[x], 2.0, 1e-12);
    EXPECT_EQ(out.solution.values[z], 1.0);
    EXPECT_NEAR(out.solution.objective, 2.0, 1e-12);
    ASSERT_EQ(out.multipliers.size(), 2u);
    EXPECT_NEAR(out.multipliers[0], 1.0, 1e-12);
    EXPECT_EQ(out.multipliers[1], 0.0);
    EXPECT_NEAR(multiplier_bound(p, lower, upper, out.multipliers), 2.0, 1e-9);
}

// What the reduced program proves: its infeasibility is the program's; its
// unboundedness is not (a ray may break a row left out), so that is
// undecided.
TEST(SolveReduced, InfeasibleStandsUnboundedDoesNot) {
    MilpProblem infeasible;
    const std::uint32_t x = infeasible.add_variable(0.0, 1.0);
    const std::uint32_t z = infeasible.add_variable(0.0, 1.0);
    infeasible.rows.push_back(MilpRow{{{x, 1.0}, {z, 1.0}}, 3.0, RowSense::GreaterEqual});
    EXPECT_EQ(solve_reduced(infeasible, std::vector<double>{0.0, 1.0}, std::vector<double>{1.0, 1.0},
                            std::vector<double>{0.0, 1.0}, std::vector<double>{1.0, 1.0}, [] { return false; })
                  .status,
              LpStatus::Infeasible);
    MilpProblem unbounded;
    const std::uint32_t y = unbounded.add_variable(0.0, kInf);
    unbounded.cost[y] = 1.0;
    const LpOutcome out = solve_reduced(unbounded, unbounded.lower, unbounded.upper, unbounded.lower,
                                        unbounded.upper, [] { return false; });
    EXPECT_EQ(out.status, LpStatus::Undecided);
    EXPECT_TRUE(out.multipliers.empty());
}

// A stop ends the reduced program's solve as it ends a relaxation's.
TEST(SolveReduced, AStopIsNoSolution) {
    MilpProblem p;
    const std::uint32_t x = p.add_variable(0.0, 10.0);
    const std::uint32_t y = p.add_variable(0.0, 10.0);
    p.cost[x] = 1.0;
    p.rows.push_back(MilpRow{{{x, 1.0}, {y, 1.0}}, 4.0, RowSense::LessEqual});
    const LpOutcome out = solve_reduced(p, p.lower, p.upper, p.lower, p.upper, [] { return true; });
    EXPECT_TRUE(out.stopped);
    EXPECT_EQ(out.status, LpStatus::NoSolution);
}

// max x(H) of x' = a x + u from x0 over H steps, every u in [-1, 1]: every
// input at 1, (a^H - 1) / (a - 1) from 0. The states grow by the plant's
// growth, which the scaling takes out: the point and the multipliers'
// bound come back within 1e-9 of the optimum.
TEST(SolveReduced, AGrowingChainComesBackAtItsOptimum) {
    for (const auto& [a, steps] : {std::pair{10.0, 11}, std::pair{1.5, 45}, std::pair{2.3, 24}}) {
        MilpProblem p;
        std::vector<std::uint32_t> u;
        for (int k = 0; k < steps; ++k) u.push_back(p.add_variable(-1.0, 1.0));
        std::vector<std::uint32_t> x;
        for (int k = 0; k <= steps; ++k) x.push_back(p.add_variable(-kInf, kInf));
        p.rows.push_back(MilpRow{{{x[0], 1.0}}, 0.0, RowSense::Equal});
        for (int k = 0; k < steps; ++k) {
            p.rows.push_back(MilpRow{{{x[k + 1], 1.0}, {x[k], -a}, {u[k], -1.0}}, 0.0, RowSense::Equal});
        }
        p.cost[x.back()] = 1.0;
        const double optimum = (std::pow(a, steps) - 1.0) / (a - 1.0);
        const LpOutcome out = reduced_of(p, p.lower, p.upper);
        ASSERT_EQ(out.status, LpStatus::Optimal) << a;
        EXPECT_NEAR(out.solution.objective, optimum, 1e-9 * optimum) << a;
        std::vector<double> range_lower = p.lower;
        std::vector<double> range_upper = p.upper;
        ASSERT_TRUE(imply_ranges(p, range_lower, range_upper));
        EXPECT_NEAR(multiplier_bound(p, range_lower, range_upper, out.multipliers), optimum, 1e-9 * optimum) << a;
    }
}

}  // namespace
}  // namespace korvel::optim
