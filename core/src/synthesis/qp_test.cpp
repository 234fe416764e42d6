/*
 * Checks the dense quadratic program solver from the outside and its parts one by one. The first
 * tests go through solve_dense_qp with whole programs and look at the point or the refusal
 * message. The later ones call the inverse, the ascent and QpDual directly, on problems small
 * enough to follow by hand, and also fix the number of trial steps and the exact bits of the
 * inverse. A change to the step factors or to the order of summation is therefore likely to show
 * up here.
 */
#include "synthesis/qp.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace korvel::synthesis {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// max_iters comes last and has a default, so a case can leave it out of its braces; "no trial
// steps" sets it to 0.
struct Program {
    Matrix p;
    std::vector<double> q;
    Matrix g;
    std::vector<double> h;
    std::uint64_t max_iters = 200;
};

Result<std::vector<double>> solve(const Program& x) { return solve_dense_qp(x.p, x.q, x.g, x.h, x.max_iters); }

// The results are exact because few roundings occur. In "active constraint" the gradient at 0 is 2
// - 1 = 1, so the first full step lands on lambda = 1 and u = 2 - 1 = 1. In "inactive constraint"
// it is 2 - 5 = -3, the multiplier stays clamped at 0, and u keeps its free minimum 2.
TEST(SolveDenseQp, ExactResults) {
    struct Case {
        const char* label;
        Program program;
        std::vector<double> u;
    };
    const Case cases[] = {
        {"active constraint", {{{1}}, {-2}, {{1}}, {1}}, {1.0}},
        {"no constraints", {{{1}}, {-2}, {}, {}}, {2.0}},
        {"no trial steps", {{{1}}, {-2}, {{1}}, {1}, 0}, {2.0}},
        {"inactive constraint", {{{1}}, {-2}, {{1}}, {5}}, {2.0}},
        {"upper triangle ignored", {{{1, 5}, {0, 1}}, {-1, -3}, {}, {}}, {1.0, 3.0}},
        {"empty program", {{}, {}, {}, {}}, {}},
        {"identity, q = -c", {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {-0.5, 2, -4}, {}, {}}, {0.5, -2, 4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Result<std::vector<double>> u = solve(c.program);
        ASSERT_TRUE(u.ok()) << u.error().message();
        EXPECT_EQ(*u, c.u);
    }
}

// A refused matrix P carries the linear solver's subject in its message, while wrong shapes carry
// the quadratic program's. The reported width is that of the first row, so a ragged matrix can
// read as the very size that was asked for.
TEST(SolveDenseQp, Refusals) {
    struct Case {
        const char* label;
        Program program;
        const char* message;
    };
    const Case cases[] = {
        {"indefinite P", {{{1, 2}, {2, 1}}, {0, 0}, {}, {}},
         "invalid linear solve configuration: matrix is not positive-definite"},
        {"P larger than q", {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {0, 0}, {}, {}},
         "invalid quadratic program configuration: P must be 2x2 to match q of length 2, but it is 3x3"},
        {"P without rows", {{}, {1}, {}, {}},
         "invalid quadratic program configuration: P must be 1x1 to match q of length 1, but it is 0x0"},
        {"ragged P shows the first row", {{{1, 0}, {0}}, {0, 0}, {}, {}},
         "invalid quadratic program configuration: P must be 2x2 to match q of length 2, but it is 2x2"},
        {"ragged G shows the first row", {{{1, 0}, {0, 1}}, {0, 0}, {{1, 0}, {1}}, {1, 1}},
         "invalid quadratic program configuration: G must be 2x2, one row per constraint in h and one "
         "column per variable, but it is 2x2"},
        {"G without h", {{{1}}, {0}, {{1}}, {}},
         "invalid quadratic program configuration: G must be 0x1, one row per constraint in h and one "
         "column per variable, but it is 1x1"},
        // The shapes are checked before P is factorised.
        {"G before Cholesky", {{{-1}}, {0}, {}, {1}},
         "invalid quadratic program configuration: G must be 1x1, one row per constraint in h and one "
         "column per variable, but it is 0x0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Result<std::vector<double>> u = solve(c.program);
        ASSERT_FALSE(u.ok());
        EXPECT_EQ(u.error().kind(), ErrorKind::InvalidConfig);
        EXPECT_EQ(u.error().message(), c.message);
    }
}

TEST(SolveDenseQp, BoxConstrainedProjection) {
    // min |u - (3, -3)|^2 / 2 over the box [-1, 1]^2: the corner (1, -1).
    Program x{{{1, 0}, {0, 1}}, {-3, 3}, {{1, 0}, {-1, 0}, {0, 1}, {0, -1}}, {1, 1, 1, 1}, 1000};
    // The free minimum (3, -3) gives the gradient (2, -4, -4, 2). A step of 1 clamps it to the
    // multipliers (2, 0, 0, 2), which move u to the corner.
    Result<std::vector<double>> u = solve(x);
    ASSERT_TRUE(u.ok());
    EXPECT_NEAR((*u)[0], 1.0, 1e-9);
    EXPECT_NEAR((*u)[1], -1.0, 1e-9);
}

TEST(SolveDenseQp, InfeasibleConstraintsAreNotReported) {
    // u <= -1 and -u <= -1 (u >= 1) cannot both hold: the solve still returns
    // a point, finite or not, and no error.
    Program x{{{1}}, {0}, {{1}, {-1}}, {-1, -1}, 50};
    // Equal multipliers (l, l) cancel in G'lambda, so u stays 0 while the dual value 2l grows
    // without limit. The budget of 50 is what ends the climb.
    Result<std::vector<double>> u = solve(x);
    ASSERT_TRUE(u.ok());
    EXPECT_EQ(u->size(), 1u);
}

// Also fixes the layout: component j of the solution for unit vector i sits at [j * n + i], the
// order in which QpDual reads it.
TEST(InvertByColumns, RowsSolveUnitVectors) {
    // Bit for bit the numbers of one full Cholesky solve per unit vector.
    const Matrix p = {{4, 1, 0.5, 0.1}, {1, 3, 0.25, 0.2}, {0.5, 0.25, 2, 0.3}, {0.1, 0.2, 0.3, 5}};
    const std::size_t n = p.size();
    Result<std::vector<double>> inverse = detail::invert_by_columns(p);
    ASSERT_TRUE(inverse.ok());
    for (std::size_t i = 0; i < n; ++i) {
        std::vector<double> e(n, 0.0);
        e[i] = 1.0;
        const std::vector<double> row = *cholesky_solve(p, e);
        for (std::size_t j = 0; j < n; ++j) EXPECT_EQ((*inverse)[j * n + i], row[j]) << i << "," << j;
    }
    Result<std::vector<double>> refused = detail::invert_by_columns({{1, 2}, {2, 1}});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(), "invalid linear solve configuration: matrix is not positive-definite");
}

TEST(ProjectedDualAscent, TrialStepsAndTheirEnd) {
    // P = [[1]], q = [-2]: the dual over u <= 1 climbs to lambda = 1, then
    // every trial is rejected until the step falls below 1e-12.
    const std::vector<double> inverse = {1.0};
    const std::vector<double> q = {-2.0};
    const Matrix g = {{1.0}};
    const std::vector<double> h = {1.0};
    detail::QpDual dual(inverse, q, g, h);
    const Bounds box = *validate_bounds({0.0}, {kInf});
    // At lambda = 0 the value is -2 and the gradient 1. The first trial reaches lambda = 1 with
    // value -0.5 - 1 = -1.5 and gradient 0, so later candidates equal the current point and are
    // rejected as no better.
    const detail::DualAscent climbed = detail::projected_dual_ascent(dual, {0.0}, box, 200);
    EXPECT_EQ(climbed.best, (std::vector<double>{1.0}));
    EXPECT_EQ(climbed.best_value, -1.5);
    // One accepted step grows the step to 1.2; 41 halvings take it below 1e-12.
    EXPECT_EQ(climbed.trials, 42u);
    // One accepted and two rejected trials: here the budget ends the ascent, not the step size.
    EXPECT_EQ(detail::projected_dual_ascent(dual, {0.0}, box, 3).trials, 3u);

    // The start is projected: NaN and negative multipliers become 0. With no
    // budget nothing is tried.
    const detail::DualAscent none = detail::projected_dual_ascent(dual, {std::nan("")}, box, 0);
    EXPECT_EQ(none.best, (std::vector<double>{0.0}));
    EXPECT_EQ(none.best_value, -2.0);
    EXPECT_EQ(none.trials, 0u);
    EXPECT_EQ(detail::projected_dual_ascent(dual, {-5.0}, box, 0).best, (std::vector<double>{0.0}));

    // Without constraints the dual is flat: 40 rejections end the ascent,
    // whatever the budget.
    const Matrix no_rows;
    detail::QpDual flat(inverse, q, no_rows, {});
    // With no multipliers the value stays at -0.5 * (-2 * -2) = -2, never strictly better. The
    // step starts at 1 and 2^-40 is the first power below 1e-12, hence 40 trials.
    const detail::DualAscent rejected =
        detail::projected_dual_ascent(flat, {}, Bounds::unbounded(0), 1000000);
    EXPECT_EQ(rejected.trials, 40u);
    EXPECT_EQ(rejected.best_value, -2.0);
}

TEST(QpDual, ValueGradientAndPrimal) {
    // P = I, q = (1, 1), one constraint u0 + u1 <= 1, lambda = 2:
    // v = (3, 3), w = v, value = -9 - 2, gradient = -(6) - 1, u = -(3, 3).
    const std::vector<double> inverse = {1, 0, 0, 1};
    const std::vector<double> q = {1, 1};
    const Matrix g = {{1, 1}};
    const std::vector<double> h = {1};
    detail::QpDual dual(inverse, q, g, h);
    std::vector<double> gradient(1);
    const std::vector<double> lambda = {2.0};
    EXPECT_EQ(dual.value_and_gradient(lambda, gradient), -11.0);
    EXPECT_EQ(gradient[0], -7.0);
    // primal computes v again from the lambda it is given, so it does not depend on the evaluation
    // before it.
    EXPECT_EQ(dual.primal(lambda), (std::vector<double>{-3.0, -3.0}));
}

}  // namespace
}  // namespace korvel::synthesis
