#include "optim/simplex_testing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <vector>

namespace korvel::optim {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(SimplexIterate, TiesGoToTheRowWithTheSmallerBasicColumn) {
    // Column 0 enters; both rows have ratio 1 (within 1e-9). Row 1's basic
    // column (1) is smaller than row 0's (2), so row 1 leaves, whatever the
    // row order and whichever ratio is the slightly larger one.
    struct Case {
        double rhs0;
        double rhs1;
    };
    for (const Case c : {Case{1.0, 1.0}, Case{1.0 + 5e-10, 1.0}, Case{1.0, 1.0 + 5e-10}}) {
        Matrix rows{{1.0, 0.0, 1.0}, {1.0, 1.0, 0.0}};
        std::vector<double> rhs{c.rhs0, c.rhs1};
        std::vector<std::size_t> basis{2, 1};
        ASSERT_TRUE(simplex_iterate(rows, rhs, basis, {1.0, 0.0, 0.0}));
        EXPECT_EQ(basis, (std::vector<std::size_t>{2, 0})) << c.rhs0 << " " << c.rhs1;
        EXPECT_EQ(rhs[1], c.rhs1);
    }
}

TEST(SimplexIterate, ClearRatioWinsOverTheTieRule) {
    Matrix rows{{1.0, 0.0, 1.0}, {1.0, 1.0, 0.0}};
    std::vector<double> rhs{0.5, 1.0};
    std::vector<std::size_t> basis{2, 1};
    ASSERT_TRUE(simplex_iterate(rows, rhs, basis, {1.0, 0.0, 0.0}));
    EXPECT_EQ(basis[0], 0u);
}

TEST(SimplexIterate, UnboundedAndEmpty) {
    // Column 0 improves but has no positive entry.
    Matrix rows{{-1.0, 1.0}};
    std::vector<double> rhs{1.0};
    std::vector<std::size_t> basis{1};
    EXPECT_FALSE(simplex_iterate(rows, rhs, basis, {1.0, 0.0}));

    Matrix none;
    std::vector<double> no_rhs;
    std::vector<std::size_t> no_basis;
    EXPECT_TRUE(simplex_iterate(none, no_rhs, no_basis, {0.0, 1e-9, -kInf}));
    EXPECT_FALSE(simplex_iterate(none, no_rhs, no_basis, {0.0, 2e-9}));
}

TEST(SimplexIterate, ForbiddenColumnsNeverEnter) {
    Matrix rows{{1.0, 1.0}};
    std::vector<double> rhs{1.0};
    std::vector<std::size_t> basis{1};
    EXPECT_TRUE(simplex_iterate(rows, rhs, basis, {-kInf, 0.0}));
    EXPECT_EQ(basis[0], 1u);
}

// The Klee-Minty cube, max sum_j 2^(n-1-j) x_j subject to
// sum_{i<j} 2^(j-i+1) x_i + x_j <= 5^(j+1), x >= 0: the first improving
// column visits every one of its vertices, so the runs are long but never
// meet a basis twice, and they end at 5^n with the same pivots as the rule
// has always taken, however many.
struct KleeMinty {
    Matrix rows;
    std::vector<double> rhs;
    std::vector<std::size_t> basis;
    std::vector<double> cost;
};

KleeMinty klee_minty(std::size_t n) {
    KleeMinty k;
    for (std::size_t j = 0; j < n; ++j) {
        std::vector<double> row(2 * n, 0.0);
        for (std::size_t i = 0; i < j; ++i) row[i] = std::ldexp(1.0, static_cast<int>(j - i + 1));
        row[j] = 1.0;
        row[n + j] = 1.0;
        k.rows.push_back(std::move(row));
        k.rhs.push_back(std::pow(5.0, static_cast<double>(j + 1)));
        k.basis.push_back(n + j);
        k.cost.push_back(std::ldexp(1.0, static_cast<int>(n - 1 - j)));
    }
    k.cost.resize(2 * n, 0.0);
    return k;
}

TEST(SimplexIterate, LongRunsThatMeetNoBasisTwiceKeepTheirPivots) {
    struct Case {
        std::size_t n;
        std::uint64_t pivots;
    };
    for (const Case c : {Case{12, 465}, Case{15, 1973}, Case{16, 3193}, Case{17, 5167}, Case{18, 8361}}) {
        KleeMinty k = klee_minty(c.n);
        std::uint64_t pivots = 0;
        ASSERT_TRUE(simplex_iterate(k.rows, k.rhs, k.basis, k.cost, [&] {
            ++pivots;
            return false;
        })) << c.n;
        EXPECT_EQ(pivots, c.pivots) << c.n;
        double objective = 0.0;
        for (std::size_t r = 0; r < c.n; ++r) objective += k.cost[k.basis[r]] * k.rhs[r];
        EXPECT_EQ(objective, std::pow(5.0, static_cast<double>(c.n))) << c.n;
    }
    // The same cube as a relaxation.
    const std::size_t n = 15;
    const KleeMinty k = klee_minty(n);
    MilpProblem p;
    for (std::size_t j = 0; j < n; ++j) p.add_variable(0.0, kInf);
    for (std::size_t j = 0; j < n; ++j) {
        p.cost[j] = k.cost[j];
        MilpRow row{{}, k.rhs[j], RowSense::LessEqual};
        for (std::size_t i = 0; i <= j; ++i) row.terms.emplace_back(static_cast<std::uint32_t>(i), k.rows[j][i]);
        p.rows.push_back(std::move(row));
    }
    const LpOutcome out = solve_lp_relaxation(p);
    ASSERT_EQ(out.status, LpStatus::Optimal);
    EXPECT_EQ(out.pivots, 1973u);
    EXPECT_EQ(out.solution.objective, std::pow(5.0, 15.0));
}

TEST(SimplexPivot, GaussJordan) {
    Matrix rows{{2.0, 4.0}, {1.0, 3.0}, {0.0, 5.0}};
    std::vector<double> rhs{2.0, 5.0, 7.0};
    std::vector<std::size_t> basis{9, 9, 9};
    simplex_pivot(rows, rhs, basis, 0, 0);
    EXPECT_EQ(rows, (Matrix{{1.0, 2.0}, {0.0, 1.0}, {0.0, 5.0}}));
    EXPECT_EQ(rhs, (std::vector<double>{1.0, 4.0, 7.0}));
    EXPECT_EQ(basis, (std::vector<std::size_t>{0, 9, 9}));
}

MilpProblem problem(std::vector<double> lower, std::vector<double> upper, std::vector<double> cost,
                    std::vector<MilpRow> rows) {
    return MilpProblem{std::move(lower), std::move(upper), std::move(cost), std::move(rows)};
}

TEST(SolveLpRelaxation, OptimaOverEveryColumnKind) {
    // max x + y - 2w with x in [1, 3] (shifted), y <= 2 (reflected), w free
    // (split), x + y <= 4 and w - x >= -2: w = x - 2, so -x + y + 4 is
    // maximised at x = 1, y = 2, w = -1.
    const MilpProblem p = problem({1.0, -kInf, -kInf}, {3.0, 2.0, kInf}, {1.0, 1.0, -2.0},
                                  {MilpRow{{{0, 1.0}, {1, 1.0}}, 4.0, RowSense::LessEqual},
                                   MilpRow{{{2, 1.0}, {0, -1.0}}, -2.0, RowSense::GreaterEqual}});
    const LpOutcome out = solve_lp_relaxation(p);
    ASSERT_EQ(out.status, LpStatus::Optimal);
    EXPECT_NEAR(out.solution.values[0], 1.0, 1e-12);
    EXPECT_NEAR(out.solution.values[1], 2.0, 1e-12);
    EXPECT_NEAR(out.solution.values[2], -1.0, 1e-12);
    EXPECT_NEAR(out.solution.objective, 5.0, 1e-12);
}

TEST(SolveLpRelaxation, EqualityRowsAndNegativeRightHandSides) {
    // max x subject to x + y = -1, y >= 0 (shifted), x free: x = -1 - y, best -1.
    const MilpProblem p = problem({-kInf, 0.0}, {kInf, kInf}, {1.0, 0.0},
                                  {MilpRow{{{0, 1.0}, {1, 1.0}}, -1.0, RowSense::Equal}});
    const LpOutcome out = solve_lp_relaxation(p);
    ASSERT_EQ(out.status, LpStatus::Optimal);
    EXPECT_EQ(out.solution.values[0], -1.0);
    EXPECT_EQ(out.solution.values[1], 0.0);
    EXPECT_EQ(out.solution.objective, -1.0);
}

TEST(SolveLpRelaxation, InfeasibleAndUnbounded) {
    const MilpProblem infeasible =
        problem({0.0}, {1.0}, {1.0}, {MilpRow{{{0, 1.0}}, 2.0, RowSense::GreaterEqual}});
    EXPECT_EQ(solve_lp_relaxation(infeasible).status, LpStatus::Infeasible);
    const MilpProblem unbounded = problem({-kInf}, {kInf}, {1.0}, {MilpRow{{{0, 1.0}}, 0.0, RowSense::GreaterEqual}});
    EXPECT_EQ(solve_lp_relaxation(unbounded).status, LpStatus::NoSolution);
    // A stop request ends the run as a node without solution.
    const MilpProblem fine = problem({0.0}, {1.0}, {1.0}, {});
    EXPECT_EQ(solve_lp_relaxation(fine, [] { return true; }).status, LpStatus::NoSolution);
    EXPECT_EQ(solve_lp_relaxation(fine).status, LpStatus::Optimal);
}

// max -x + y with x >= 0, y <= 2 and w free, no rows at all: no variable is
// boxed either, so the tableau has columns but not one entry. Each variable
// sits at the bound its cost prefers, w at 0; then the same with moved bounds.
bool solves_without_rows() {
    const MilpProblem p = problem({0.0, -kInf, -kInf}, {kInf, 2.0, kInf}, {-1.0, 1.0, 0.0}, {});
    LpRelaxation relaxation(p);
    const LpOutcome at_program = relaxation.solve(p.lower, p.upper);
    const LpOutcome moved =
        relaxation.solve(std::vector<double>{1.0, -kInf, -kInf}, std::vector<double>{kInf, -1.0, kInf});
    return at_program.status == LpStatus::Optimal &&
           at_program.solution.values == std::vector<double>{0.0, 2.0, 0.0} && at_program.solution.objective == 2.0 &&
           moved.status == LpStatus::Optimal && moved.solution.values == std::vector<double>{1.0, -1.0, 0.0} &&
           moved.solution.objective == -2.0;
}

TEST(LpRelaxation, ProgramsWithoutRows) {
    // In a child process: a copy into the empty buffer, which a sanitizer
    // aborts on, then fails this test alone.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::_Exit(solves_without_rows() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace korvel::optim
