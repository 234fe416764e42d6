#include "optim/simplex_testing.h"

#include <gtest/gtest.h>

#include "optim/basis_watch.h"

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

// Whether no column improves on the tableau as `simplex_iterate` prices it.
bool nothing_improves(const Matrix& rows, const std::vector<std::size_t>& basis, const std::vector<double>& cost) {
    for (std::size_t q = 0; q < cost.size(); ++q) {
        if (cost[q] == -kInf) continue;
        double weighted = -0.0;
        for (std::size_t r = 0; r < rows.size(); ++r) weighted += cost[basis[r]] * rows[r][q];
        if (cost[q] - weighted > 1e-9) return false;
    }
    return true;
}

// The cube of n with a first column that improves and enters at once into a
// row of its own whose right-hand side is -1: a step backwards.
KleeMinty cube_after_a_step_backwards(std::size_t n) {
    const KleeMinty cube = klee_minty(n);
    KleeMinty out{{}, cube.rhs, {}, {1.0}};
    for (const std::vector<double>& row : cube.rows) {
        std::vector<double> with_first{0.0};
        with_first.insert(with_first.end(), row.begin(), row.end());
        with_first.push_back(0.0);
        out.rows.push_back(std::move(with_first));
    }
    std::vector<double> first_row(2 * n + 2, 0.0);
    first_row.front() = first_row.back() = 1.0;
    out.rows.push_back(first_row);
    out.rhs.push_back(-1.0);
    out.cost.insert(out.cost.end(), cube.cost.begin(), cube.cost.end());
    out.cost.push_back(0.0);
    return out;
}

// The restart ladder, rung by rung: a run of the standard rule gives up when
// it goes round a cycle of bases, or when it has stepped backwards and then
// outlasts 10 (rows + columns) + 1000 pivots; the call then starts over
// under Harris's rule and, should that run go round or outlast its budget
// too, under the smallest-index rule. The stop test counts the pivots of
// every run.
TEST(SimplexIterate, TheRestartLadderRungByRung) {
    struct Case {
        const char* label;
        Matrix rows;
        std::vector<double> rhs;
        std::vector<double> cost;
        LadderRung rung;
        std::uint64_t pivots;
        bool optimal = true;
    };
    // The cube of 15 (below), and the same with a first column that
    // improves and enters at once into a row of its own whose right-hand
    // side is -1: a step backwards, after which the cube's 1973 pivots
    // outlast the budget of 10 (16 + 32) + 1000 = 1480. Harris's rule reads
    // that row as 0 and ends, 1 + 1973 pivots later, at 5^15 - 1.
    const KleeMinty cube = klee_minty(15);
    const KleeMinty back = cube_after_a_step_backwards(15);
    const Case stepped_back{
        "the cube after a step backwards", back.rows, back.rhs, back.cost, LadderRung::Harris, 1480 + 1 + 1973};
    // Harris's and the smallest-index rule's runs have a budget too, stepped
    // back or not: 10 (rows + columns) + 1000 pivots, or twice the standard
    // rule's run when that is more. On the cube of 20 after its step
    // backwards the standard rule wanders past its 1630, and each later run,
    // which would need far more, hands over at 2 x 1630: the call ends
    // undecided instead of running for as long as the cube takes.
    const KleeMinty longer = cube_after_a_step_backwards(20);
    const Case cases[] = {
        {"the cube: long, never a step backwards", cube.rows, cube.rhs, cube.cost, LadderRung::Standard, 1973},
        stepped_back,
        {"the cube of 20 after a step backwards", longer.rows, longer.rhs, longer.cost, LadderRung::Undecided,
         1630 + 2 * 3260, false},
        // Found by search over small tableaux with an identity basis: from
        // the rows whose right-hand side is below 0 the standard rule steps
        // backwards and goes round a cycle of six bases, Harris's rule,
        // which reads them as 0, goes round a cycle of its own, and the
        // smallest-index rule ends.
        {"round under both earlier rules",
         {{2, 3, 0, 1.5, -2.5, 1.5, 1, 1, 0, 0, 0, 0, 0},
          {0, -1, -2.5, 0, -1, 1, 0.5, 0, 1, 0, 0, 0, 0},
          {0, -3, 0, 0, 3, -2, -0.5, 0, 0, 1, 0, 0, 0},
          {-2.5, 0, 0.5, 0, 3, 0, -2.5, 0, 0, 0, 1, 0, 0},
          {3, -1, 1.5, 3, -2.5, 0, -2.5, 0, 0, 0, 0, 1, 0},
          {0, 1.5, 0, 0, 0, -1.5, 0.5, 0, 0, 0, 0, 0, 1}},
         {0, -1, 0, 0, 0, 0},
         {0, -2.5, -1, 1, 0.5, 0.5, 2, 0, 0, 0, 0, 0, 0},
         LadderRung::Smallest,
         54},
        {"round under both earlier rules, two rows below 0",
         {{1, 0.5, 1.5, -0.5, 0, 0, 1, 0, 0, 0, 0, 0},
          {0, 2, -2, -2, -1, 0, 0, 1, 0, 0, 0, 0},
          {-3, 0, 0, -3, 2.5, 1.5, 0, 0, 1, 0, 0, 0},
          {2.5, -1.5, 0, 0, -1.5, -1, 0, 0, 0, 1, 0, 0},
          {0.5, -2, 0, 3, -2, -3, 0, 0, 0, 0, 1, 0},
          {0, 0, 0, 2, -1, 3, 0, 0, 0, 0, 0, 1}},
         {0, 0, 0, -2, 0, -2},
         {3, 0.5, -2, -2, 0.5, -1, 0, 0, 0, 0, 0, 0},
         LadderRung::Smallest,
         61},
    };
    for (const Case& c : cases) {
        Matrix rows = c.rows;
        std::vector<double> rhs = c.rhs;
        std::vector<std::size_t> basis;
        for (std::size_t r = 0; r < rows.size(); ++r) basis.push_back(c.cost.size() - rows.size() + r);
        std::uint64_t pivots = 0;
        LadderRung rung = LadderRung::Undecided;
        EXPECT_EQ(simplex_iterate(rows, rhs, basis, c.cost, [&] {
            ++pivots;
            return false;
        }, rung), c.optimal) << c.label;
        EXPECT_EQ(rung, c.rung) << c.label;
        EXPECT_EQ(pivots, c.pivots) << c.label;
        if (c.optimal) {
            EXPECT_TRUE(nothing_improves(rows, basis, c.cost)) << c.label;
        }
    }
    // The cube after its step backwards ends with the first column at -1.
    Matrix rows = stepped_back.rows;
    std::vector<double> rhs = stepped_back.rhs;
    std::vector<std::size_t> basis;
    for (std::size_t r = 0; r < rows.size(); ++r) basis.push_back(15 + 1 + r);
    ASSERT_TRUE(simplex_iterate(rows, rhs, basis, stepped_back.cost));
    double objective = 0.0;
    for (std::size_t r = 0; r < rows.size(); ++r) objective += stepped_back.cost[basis[r]] * rhs[r];
    EXPECT_EQ(objective, std::pow(5.0, 15.0) - 1.0);
}

// The basis watch on bases of two rows, a pivot naming the row and the
// column that enters it: the pivot (counted from 1) at which it first says
// the run goes round, 0 when it never does.
std::uint64_t caught_at(const std::vector<std::pair<std::size_t, std::size_t>>& pivots) {
    std::vector<std::size_t> basis{0, 1};
    BasisWatch::Buffers buffers;
    BasisWatch watch(basis, buffers);
    for (std::size_t k = 0; k < pivots.size(); ++k) {
        const auto [row, column] = pivots[k];
        const std::size_t left = basis[row];
        basis[row] = column;
        if (watch.repeats(left, column)) return k + 1;
    }
    return 0;
}

TEST(BasisWatch, ABasisMetAgainCountsOnlyWhenItComesRoundAfterAsManyPivots) {
    // Bases, as sets: A = {0, 1}, then {2, 1}, {2, 3}, ...
    struct Case {
        const char* label;
        std::vector<std::pair<std::size_t, std::size_t>> pivots;
        std::uint64_t caught;
    };
    // A cycle of three bases, {2, 1} -> {3, 1} -> {0, 1} -> {2, 1}: {2, 1}
    // is saved at pivot 4, met at 7 and met again 3 pivots later.
    std::vector<std::pair<std::size_t, std::size_t>> cycle;
    for (int round = 0; round < 6; ++round) {
        for (const std::size_t column : {2, 3, 0}) cycle.emplace_back(0, column);
    }
    // {2, 3} is saved at pivot 2 and met once more, at pivot 4; the run then
    // goes on to new bases, saving {2, 8} at pivot 8, and is never caught.
    std::vector<std::pair<std::size_t, std::size_t>> met_once{{0, 2}, {1, 3}, {1, 4}, {1, 3}};
    for (std::size_t column = 5; column < 40; ++column) met_once.emplace_back(1, column);
    // {2, 3} met at pivots 2, 4 and 7: the intervals of 2 and 3 differ, so
    // only a third return 3 pivots after the last, at 10, counts.
    const std::vector<std::pair<std::size_t, std::size_t>> uneven{{0, 2}, {1, 3}, {1, 4}, {1, 3}, {1, 5}, {1, 6},
                                                                  {1, 3}, {1, 5}, {1, 6}, {1, 3}, {1, 5}};
    // Columns 0, 1 and 2 passed round the two rows: the sets {1, 2}, {0, 2},
    // {0, 1} come round every 3 pivots, each time with its columns in the
    // other rows, and only every 6 in the same rows. As a set, {1, 2} saved
    // at pivot 4 is met at 7 and again at 10.
    std::vector<std::pair<std::size_t, std::size_t>> rotated;
    for (int round = 0; round < 4; ++round) {
        for (const auto& pivot : {std::pair<std::size_t, std::size_t>{0, 2}, {1, 0}, {0, 1}, {1, 2}, {0, 0}, {1, 1}}) {
            rotated.push_back(pivot);
        }
    }
    const Case cases[] = {
        {"cycle of three", cycle, 10},
        {"met once", met_once, 0},
        {"uneven returns", uneven, 10},
        {"the same columns in other rows", rotated, 10},
    };
    for (const Case& c : cases) EXPECT_EQ(caught_at(c.pivots), c.caught) << c.label;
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

// Each verdict stands under the standard rule: phase 1's prices prove
// x <= 1 and x >= 2 (and x, y in [0, 1] with x + y = 3) infeasible, the ray of
// x >= 0 with x free proves it unbounded.
TEST(SolveLpRelaxation, InfeasibleAndUnbounded) {
    const MilpProblem infeasibles[] = {
        problem({0.0}, {1.0}, {1.0}, {MilpRow{{{0, 1.0}}, 2.0, RowSense::GreaterEqual}}),
        problem({0.0, 0.0}, {1.0, 1.0}, {1.0, 0.0}, {MilpRow{{{0, 1.0}, {1, 1.0}}, 3.0, RowSense::Equal}}),
    };
    for (const MilpProblem& infeasible : infeasibles) {
        const LpOutcome out = solve_lp_relaxation(infeasible);
        EXPECT_EQ(out.status, LpStatus::Infeasible);
        EXPECT_EQ(out.rung, LadderRung::Standard);
    }
    const MilpProblem unbounded = problem({-kInf}, {kInf}, {1.0}, {MilpRow{{{0, 1.0}}, 0.0, RowSense::GreaterEqual}});
    EXPECT_EQ(solve_lp_relaxation(unbounded).status, LpStatus::NoSolution);
    EXPECT_EQ(solve_lp_relaxation(unbounded).rung, LadderRung::Standard);
    // A stop request ends the run as a node without solution.
    const MilpProblem fine = problem({0.0}, {1.0}, {1.0}, {});
    EXPECT_EQ(solve_lp_relaxation(fine, [] { return true; }).status, LpStatus::NoSolution);
    EXPECT_EQ(solve_lp_relaxation(fine).status, LpStatus::Optimal);
}

TEST(TableauSize, CountsRowsColumnsAndInfeasibleRowsBeforeBuilding) {
    struct Case {
        const char* label;
        MilpProblem program;
        TableauSize size;
        std::size_t rows_starting_infeasible;
    };
    const Case cases[] = {
        // x in [1, 3] has a bound row (right-hand side 2), y <= 2 and w free
        // none; shifted by x's lower bound and y's upper one, x + y <= 4 and
        // w - x >= -2 have right-hand sides 4 - 1 - 2 = 1 and -2 + 1 = -1.
        // Columns: 1 + 1 + 2 structural, 3 slacks, 3 artificials.
        {"every column kind",
         problem({1.0, -kInf, -kInf}, {3.0, 2.0, kInf}, {1.0, 1.0, -2.0},
                 {MilpRow{{{0, 1.0}, {1, 1.0}}, 4.0, RowSense::LessEqual},
                  MilpRow{{{2, 1.0}, {0, -1.0}}, -2.0, RowSense::GreaterEqual}}),
         {3, 10},
         3},
        // x fixed at 0 (a bound row of right-hand side 0) and x + y = 0 with
        // y >= 0: both rows start feasible.
        {"right-hand sides of 0",
         problem({0.0, 0.0}, {0.0, kInf}, {0.0, 1.0}, {MilpRow{{{0, 1.0}, {1, 1.0}}, 0.0, RowSense::Equal}}),
         {2, 5},
         0},
        {"no rows", problem({0.0, -kInf}, {kInf, kInf}, {1.0, 1.0}, {}), {0, 3}, 0},
    };
    for (const Case& c : cases) {
        const TableauSize got = tableau_size(c.program);
        EXPECT_EQ(got.rows, c.size.rows) << c.label;
        EXPECT_EQ(got.columns, c.size.columns) << c.label;
        EXPECT_EQ(rows_starting_infeasible(c.program), c.rows_starting_infeasible) << c.label;
        // The counts alone bound the tableau from below, so a program refused
        // on them is one the full measure refuses too.
        const TableauSize least = tableau_size_at_least(c.program);
        EXPECT_EQ(least.rows, c.program.rows.size()) << c.label;
        EXPECT_EQ(least.columns, c.program.variable_count() + c.program.rows.size()) << c.label;
        EXPECT_LE(least.rows, got.rows) << c.label;
        EXPECT_LE(least.columns, got.columns) << c.label;
        EXPECT_LE(LpRelaxation::bytes_for(least), LpRelaxation::bytes_for(got)) << c.label;
    }
    // Two tableaux of 8 bytes an entry and a bit an entry in whole words,
    // and 128 bytes a row and a column; a size past 64 bits saturates.
    EXPECT_EQ(LpRelaxation::bytes_for({3, 10}), 2u * 3 * 8 * (10 + 1) + 128u * 13);
    EXPECT_EQ(LpRelaxation::bytes_for({1000, 64}), 2u * 1000 * 8 * (64 + 1) + 128u * 1064);
    EXPECT_EQ(LpRelaxation::bytes_for({std::size_t{1} << 32, std::size_t{1} << 32}),
              std::numeric_limits<std::uint64_t>::max());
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
