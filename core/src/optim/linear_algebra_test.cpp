/*
 * Checks the symmetric positive-definite solve and the symmetric eigendecomposition against
 * hand-sized matrices, refused inputs and larger generated systems. Small cases go through tables
 * and are compared with `==` on doubles, so they pin the order of the arithmetic as well as its
 * outcome. Larger ones are judged by what the result must satisfy: the solution reproduces the
 * right-hand side, the eigenvectors rebuild the matrix. The reusable forms, a kept factor and a
 * kept eigensolver, are held to exact agreement with the one-call functions. Tests check `ok()`
 * before they read a value, since a refused input has only an error.
 */
#include "optim/linear_algebra.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace korvel::optim {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(CholeskySolve, ExactResults) {
    struct Case {
        const char* label;
        Matrix a;
        std::vector<double> b, x;
    };
    // Chosen so that rounding cannot blur the answer. For the 2x2, L is {2; 1, sqrt 2}: forward
    // substitution gives 2/2 = 1, then (1 - 1*1)/sqrt 2 = 0, so the irrational pivot only ever
    // divides 0, and back substitution gives 0 and 1/2. The diagonal entries have roots 2, 4 and
    // 8, powers of two.
    const Case cases[] = {
        {"2x2", {{4, 2}, {2, 3}}, {2, 1}, {0.5, 0.0}},
        {"upper triangle ignored", {{4, 99}, {2, 3}}, {2, 1}, {0.5, 0.0}},
        {"1x1", {{4}}, {2}, {0.5}},
        {"empty", {}, {}, {}},
        {"diagonal", {{4, 0, 0}, {0, 16, 0}, {0, 0, 64}}, {1, 1, 1}, {0.25, 0.0625, 0.015625}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Result<std::vector<double>> x = cholesky_solve(c.a, c.b);
        ASSERT_TRUE(x.ok()) << x.error().message();
        EXPECT_EQ(*x, c.x);
    }
}

TEST(CholeskySolve, Refusals) {
    struct Case {
        const char* label;
        Matrix a;
        std::vector<double> b;
        const char* message;
    };
    // The indefinite case passes its first pivot, 1, and fails at the second, 1 - 2*2 = -3. The
    // zero pivot case leaves exactly 0 there, which pins that the test refuses 0 as well as
    // negative pivots.
    const Case cases[] = {
        {"indefinite", {{1, 2}, {2, 1}}, {1, 1}, "matrix is not positive-definite"},
        {"zero pivot", {{1, 0}, {0, 0}}, {1, 1}, "matrix is not positive-definite"},
        {"negative first pivot", {{-4}}, {1}, "matrix is not positive-definite"},
        {"ragged", {{1, 0}, {0}}, {1, 1}, "matrix must be square: it has 2 rows but row 1 has 1 entries"},
        {"wide", {{1, 0, 0}}, {1}, "matrix must be square: it has 1 rows but row 0 has 3 entries"},
        {"rhs", {{1}}, {1, 2}, "the 1x1 matrix does not match the right-hand side of length 2"},
        // The shape is checked before the right-hand side.
        {"shape first", {{1}, {1}}, {}, "matrix must be square: it has 2 rows but row 0 has 1 entries"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Result<std::vector<double>> x = cholesky_solve(c.a, c.b);
        ASSERT_FALSE(x.ok());
        EXPECT_EQ(x.error().kind(), ErrorKind::InvalidConfig);
        // The whole text is compared, so the "linear solve" subject in the prefix is part of the
        // contract, not just the reason after it.
        EXPECT_EQ(x.error().message(), std::string("invalid linear solve configuration: ") + c.message);
    }
}

TEST(CholeskySolve, NonFiniteEntriesRunThrough) {
    // A NaN pivot passes the "<= 0" test and shows in the result.
    Result<std::vector<double>> x = cholesky_solve({{kNaN}}, std::vector<double>{1.0});
    ASSERT_TRUE(x.ok());
    EXPECT_TRUE(std::isnan((*x)[0]));
    // An infinite pivot is positive and has an infinite root, so the substitutions divide by
    // infinity and give exactly 0.
    Result<std::vector<double>> y = cholesky_solve({{kInf}}, std::vector<double>{1.0});
    ASSERT_TRUE(y.ok());
    EXPECT_EQ((*y)[0], 0.0);
}

TEST(CholeskySolve, ResidualOfAnSpdSystem) {
    // A = M M^T + n I for a fixed M; the solution must reproduce b.
    const std::size_t n = 6;
    Matrix a(n, std::vector<double>(n));
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j) {
            double s = 0;
            for (std::size_t k = 0; k < n; ++k) s += std::sin(double(i * n + k)) * std::sin(double(j * n + k));
            a[i][j] = s + (i == j ? double(n) : 0.0);
        }
    std::vector<double> b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = double(i) - 2.5;
    Result<std::vector<double>> x = cholesky_solve(a, b);
    ASSERT_TRUE(x.ok());
    for (std::size_t i = 0; i < n; ++i) {
        double r = 0;
        for (std::size_t j = 0; j < n; ++j) r += a[i][j] * (*x)[j];
        EXPECT_NEAR(r, b[i], 1e-12);
    }
}

TEST(CholeskyFactor, SolvesLikeTheWholeRoutine) {
    const Matrix a = {{4, 1, 0.5}, {1, 3, 0.25}, {0.5, 0.25, 2}};
    Result<CholeskyFactor> f = CholeskyFactor::factor(a);
    ASSERT_TRUE(f.ok());
    EXPECT_EQ(f->order(), 3u);
    const std::vector<double> b = {1, -2, 3};
    std::vector<double> x(3);
    f->solve_into(b, x);
    // Exact equality, not a tolerance: the factor must run the same operations in the same order
    // as the one-call solve.
    EXPECT_EQ(x, *cholesky_solve(a, b));
}

TEST(SymmetricEigendecomposition, ExactResults) {
    struct Case {
        const char* label;
        Matrix a;
        std::vector<double> values;
        Matrix vectors;
    };
    const double c = 0.7071067811865475;
    // Values and vectors are compared exactly, including order and sign. {{2, 1}, {1, 2}} has
    // eigenvalues 1 and 3; the figures given are what the rotation leaves after rounding, so a
    // reordered but equally accurate formula can fail here. The first case keeps 2 before 1,
    // showing that the diagonal is not sorted.
    const Case cases[] = {
        {"diagonal, not sorted", {{2, 0}, {0, 1}}, {2, 1}, {{1, 0}, {0, 1}}},
        {"one rotation", {{2, 1}, {1, 2}}, {0.9999999999999998, 2.9999999999999996}, {{c, -c}, {c, c}}},
        {"1x1", {{-3.5}}, {-3.5}, {{1.0}}},
        {"empty", {}, {}, {}},
        // Squares of entries at the smallest normal pass the stopping test.
        {"negligible off-diagonal", {{1, 2.2250738585072014e-308}, {2.2250738585072014e-308, 3}}, {1, 3}, {{1, 0}, {0, 1}}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.label);
        Result<Eigendecomposition> e = symmetric_eigendecomposition(k.a);
        ASSERT_TRUE(e.ok());
        EXPECT_EQ(e->values, k.values);
        EXPECT_EQ(e->vectors, k.vectors);
    }
}

TEST(SymmetricEigendecomposition, RefusesANonSquareMatrix) {
    Result<Eigendecomposition> e = symmetric_eigendecomposition({{1, 2}, {3}});
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error().message(),
              "invalid eigendecomposition configuration: matrix must be square: it has 2 rows but row 1 has 1 entries");
}

TEST(SymmetricEigendecomposition, ReconstructsASymmetricMatrix) {
    const std::size_t n = 7;
    Matrix a(n, std::vector<double>(n));
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j <= i; ++j) a[i][j] = a[j][i] = std::cos(double(3 * i + 5 * j)) * double(i + j + 1);
    Result<Eigendecomposition> e = symmetric_eigendecomposition(a);
    ASSERT_TRUE(e.ok());
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < n; ++j) {
            double dot = 0, rebuilt = 0;
            for (std::size_t k = 0; k < n; ++k) {
                // Eigenvectors are rows, so two rows give the orthonormality check, while the
                // matrix is rebuilt by summing over k the products of entries i and j of row k,
                // weighted by its eigenvalue. Neither check depends on the eigenvalues' order or
                // the vectors' signs.
                dot += e->vectors[i][k] * e->vectors[j][k];
                rebuilt += e->vectors[k][i] * e->values[k] * e->vectors[k][j];
            }
            EXPECT_NEAR(dot, i == j ? 1.0 : 0.0, 1e-13);
            EXPECT_NEAR(rebuilt, a[i][j], 1e-12);
        }
    }
}

TEST(SymmetricEigendecomposition, SkipsZeroPivots) {
    // Rotating the zero pair (0, 1) over an equal diagonal would divide 0 by
    // 0; skipped, only the pair (1, 2) rotates.
    Result<Eigendecomposition> e = symmetric_eigendecomposition({{1, 0, 0}, {0, 1, 1}, {0, 1, 1}});
    ASSERT_TRUE(e.ok());
    EXPECT_EQ(e->values[0], 1.0);
    EXPECT_EQ(e->vectors[0], (std::vector<double>{1, 0, 0}));
    EXPECT_NEAR(e->values[1], 0.0, 1e-15);
    EXPECT_NEAR(e->values[2], 2.0, 1e-15);
}

TEST(SymmetricEigensolver, ReusedAcrossOrdersGivesTheSameResults) {
    // The orders run 2, 3, 2, 1, 0, so the kept storage both grows and shrinks; entries left from
    // a larger matrix would show up as a difference from the fresh result.
    const Matrix inputs[] = {
        {{2, 1}, {1, 2}},
        {{4, 1, 0.5}, {1, 3, 0.25}, {0.5, 0.25, 2}},
        {{2, 1}, {1, 2}},
        {{5}},
        {},
    };
    SymmetricEigensolver solver;
    for (const Matrix& a : inputs) {
        ASSERT_TRUE(solver.decompose(a).ok());
        const Eigendecomposition fresh = *symmetric_eigendecomposition(a);
        EXPECT_EQ(solver.result().values, fresh.values);
        EXPECT_EQ(solver.result().vectors, fresh.vectors);
    }
    EXPECT_FALSE(solver.decompose({{1, 2}}).ok());
}

TEST(SymmetricEigendecomposition, StopsAfterAHundredSweepsWithoutAnError) {
    // NaN entries never pass the stopping test; the routine still returns.
    Result<Eigendecomposition> e = symmetric_eigendecomposition({{1, kNaN}, {kNaN, 1}});
    // Any comparison with NaN is false, so the sum of squares never counts as small enough and
    // only the sweep limit ends the loop. Success here therefore does not mean convergence.
    ASSERT_TRUE(e.ok());
    EXPECT_EQ(e->values.size(), 2u);
    EXPECT_TRUE(std::isnan(e->values[0]));
}

}  // namespace
}  // namespace korvel::optim
