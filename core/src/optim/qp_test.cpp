#include "optim/qp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace korvel::optim {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

struct Program {
    Matrix p;
    std::vector<double> q;
    Matrix g;
    std::vector<double> h;
    std::uint64_t max_iters = 200;
};

Result<std::vector<double>> solve(const Program& x) { return solve_dense_qp(x.p, x.q, x.g, x.h, x.max_iters); }

/// A program and its minimiser.
struct Case {
    const char* label;
    Program program;
    std::vector<double> u;
};

TEST(SolveDenseQp, ExactResults) {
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
        // The exact solve refuses the same programs with the same words.
        const Program& x = c.program;
        Result<ExactQp> exact = solve_dense_qp_exact(x.p, x.q, x.g, x.h);
        ASSERT_FALSE(exact.ok());
        EXPECT_EQ(exact.error().message(), c.message);
    }
}

TEST(SolveDenseQp, BoxConstrainedProjection) {
    // min |u - (3, -3)|^2 / 2 over the box [-1, 1]^2: the corner (1, -1).
    Program x{{{1, 0}, {0, 1}}, {-3, 3}, {{1, 0}, {-1, 0}, {0, 1}, {0, -1}}, {1, 1, 1, 1}, 1000};
    Result<std::vector<double>> u = solve(x);
    ASSERT_TRUE(u.ok());
    EXPECT_NEAR((*u)[0], 1.0, 1e-9);
    EXPECT_NEAR((*u)[1], -1.0, 1e-9);
}

TEST(SolveDenseQp, InfeasibleConstraintsAreNotReported) {
    // u <= -1 and -u <= -1 (u >= 1) cannot both hold: the solve still returns
    // a point, finite or not, and no error.
    Program x{{{1}}, {0}, {{1}, {-1}}, {-1, -1}, 50};
    Result<std::vector<double>> u = solve(x);
    ASSERT_TRUE(u.ok());
    EXPECT_EQ(u->size(), 1u);
}

TEST(SolveDenseQpExact, Minimisers) {
    const Case cases[] = {
        {"active constraint", {{{1}}, {-2}, {{1}}, {1}}, {1.0}},
        {"no constraints", {{{1}}, {-2}, {}, {}}, {2.0}},
        {"inactive constraint", {{{1}}, {-2}, {{1}}, {5}}, {2.0}},
        {"empty program", {{}, {}, {}, {}}, {}},
        {"box corner", {{{1, 0}, {0, 1}}, {-3, 3}, {{1, 0}, {-1, 0}, {0, 1}, {0, -1}}, {1, 1, 1, 1}}, {1, -1}},
        // min u1^2 + u2^2 / 2 with u1 + u2 >= 1: 2 u1 = u2 = lambda = 2/3.
        {"weighted P", {{{2, 0}, {0, 1}}, {0, 0}, {{-1, -1}}, {-1}}, {1.0 / 3.0, 2.0 / 3.0}},
        // From (3, 0): u1 <= 1 is the most violated and enters first; then
        // u1 + u2 >= 2 enters and pushes u1 below 1, so u1 <= 1 leaves again.
        {"a row enters and leaves", {{{1, 0}, {0, 1}}, {-3, 0}, {{1, 0}, {-1, -1}}, {1, -2}}, {1.0, 1.0}},
        // Rows of 1e300 are taken at unit length: nothing overflows.
        {"huge row", {{{1}}, {0}, {{-1e300}}, {-1e300}}, {1.0}},
        {"zero row that holds", {{{1}}, {-2}, {{0}}, {0}}, {2.0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const Program& x = c.program;
        Result<ExactQp> r = solve_dense_qp_exact(x.p, x.q, x.g, x.h);
        ASSERT_TRUE(r.ok()) << r.error().message();
        ASSERT_EQ(r->status, ExactQpStatus::Solved);
        ASSERT_EQ(r->point.size(), c.u.size());
        // Active rows are held with a margin of n 2^-50 times their terms.
        for (std::size_t i = 0; i < c.u.size(); ++i) EXPECT_NEAR(r->point[i], c.u[i], 1e-13) << i;
    }
}

TEST(SolveDenseQpExact, RowsWithoutACommonPointAndDataItCannotDecide) {
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* label;
        Program program;
        ExactQpStatus status;
    };
    const Case cases[] = {
        {"u <= -1 and u >= 1", {{{1}}, {0}, {{1}, {-1}}, {-1, -1}}, ExactQpStatus::Infeasible},
        {"a gap of 1e-9", {{{1, 0}, {0, 1}}, {0, 0}, {{-1, 0}, {1, 0}}, {-0.5, 0.5 - 1e-9}},
         ExactQpStatus::Infeasible},
        {"three half-planes around an empty triangle",
         {{{1, 0}, {0, 1}}, {0, 0}, {{-1, 0}, {0, -1}, {1, 1}}, {-1, -1, 1}},
         ExactQpStatus::Infeasible},
        {"zero row demanding 0 >= 1", {{{1}}, {0}, {{0}}, {-1}}, ExactQpStatus::Infeasible},
        {"NaN in q", {{{1}}, {kNaN}, {}, {}}, ExactQpStatus::Undecided},
        {"infinite right-hand side", {{{1}}, {0}, {{1}}, {kInf}}, ExactQpStatus::Undecided},
        {"NaN in G", {{{1}}, {0}, {{kNaN}}, {1}}, ExactQpStatus::Undecided},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const Program& x = c.program;
        Result<ExactQp> r = solve_dense_qp_exact(x.p, x.q, x.g, x.h);
        ASSERT_TRUE(r.ok()) << r.error().message();
        EXPECT_EQ(r->status, c.status);
        EXPECT_TRUE(r->point.empty());
    }
}

// Solves A x = b (k x k, row-major) by Gaussian elimination with partial
// pivoting; false when a pivot is negligible.
bool gauss_solve(std::vector<double> a, std::vector<double> b, std::size_t k, std::vector<double>& x) {
    for (std::size_t c = 0; c < k; ++c) {
        std::size_t pivot = c;
        for (std::size_t r = c + 1; r < k; ++r)
            if (std::fabs(a[r * k + c]) > std::fabs(a[pivot * k + c])) pivot = r;
        if (std::fabs(a[pivot * k + c]) < 1e-9) return false;
        for (std::size_t j = 0; j < k; ++j) std::swap(a[c * k + j], a[pivot * k + j]);
        std::swap(b[c], b[pivot]);
        for (std::size_t r = c + 1; r < k; ++r) {
            const double f = a[r * k + c] / a[c * k + c];
            for (std::size_t j = c; j < k; ++j) a[r * k + j] -= f * a[c * k + j];
            b[r] -= f * b[c];
        }
    }
    x.assign(k, 0.0);
    for (std::size_t r = k; r-- > 0;) {
        double acc = b[r];
        for (std::size_t j = r + 1; j < k; ++j) acc -= a[r * k + j] * x[j];
        x[r] = acc / a[r * k + r];
    }
    return true;
}

// The projection of x0 onto {G u <= h} by enumerating active sets: the one
// whose equality-constrained projection is feasible with non-negative
// multipliers. None found means the rows have no common point.
std::optional<std::vector<double>> projection_by_enumeration(const std::vector<double>& x0, const Matrix& g,
                                                             const std::vector<double>& h) {
    const std::size_t n = x0.size(), m = h.size();
    for (std::uint32_t set = 0; set < (1u << m); ++set) {
        std::vector<std::size_t> rows;
        for (std::size_t k = 0; k < m; ++k)
            if (set & (1u << k)) rows.push_back(k);
        if (rows.size() > n) continue;
        const std::size_t k = rows.size();
        // (G_S G_S^T) mu = G_S x0 - h_S; u = x0 - G_S^T mu.
        std::vector<double> a(k * k), b(k), mu;
        for (std::size_t i = 0; i < k; ++i) {
            for (std::size_t j = 0; j < k; ++j) {
                double s = 0.0;
                for (std::size_t c = 0; c < n; ++c) s += g[rows[i]][c] * g[rows[j]][c];
                a[i * k + j] = s;
            }
            double s = -h[rows[i]];
            for (std::size_t c = 0; c < n; ++c) s += g[rows[i]][c] * x0[c];
            b[i] = s;
        }
        if (!gauss_solve(a, b, k, mu)) continue;
        if (std::any_of(mu.begin(), mu.end(), [](double v) { return v < -1e-9; })) continue;
        std::vector<double> u = x0;
        for (std::size_t i = 0; i < k; ++i)
            for (std::size_t c = 0; c < n; ++c) u[c] -= g[rows[i]][c] * mu[i];
        bool feasible = true;
        for (std::size_t r = 0; r < m && feasible; ++r) {
            double s = 0.0;
            for (std::size_t c = 0; c < n; ++c) s += g[r][c] * u[c];
            feasible = s <= h[r] + 1e-9;
        }
        if (feasible) return u;
    }
    return std::nullopt;
}

TEST(SolveDenseQpExact, AgreesWithActiveSetEnumerationOnRandomProjections) {
    std::mt19937_64 rng(7);
    std::uniform_int_distribution<int> small(-4, 4);
    std::uniform_int_distribution<int> dim(1, 4);
    std::uniform_int_distribution<int> count(0, 6);
    int solved = 0, infeasible = 0;
    for (int trial = 0; trial < 400; ++trial) {
        const std::size_t n = static_cast<std::size_t>(dim(rng));
        const std::size_t m = static_cast<std::size_t>(count(rng));
        Matrix p(n, std::vector<double>(n, 0.0));
        for (std::size_t i = 0; i < n; ++i) p[i][i] = 1.0;
        std::vector<double> x0(n), q(n);
        for (std::size_t i = 0; i < n; ++i) {
            x0[i] = small(rng) * 0.75;
            q[i] = -x0[i];
        }
        Matrix g(m, std::vector<double>(n));
        std::vector<double> h(m);
        for (std::size_t k = 0; k < m; ++k) {
            for (double& v : g[k]) v = small(rng) * 0.5;
            h[k] = small(rng) * 0.25;
        }
        SCOPED_TRACE(trial);
        const std::optional<std::vector<double>> expected = projection_by_enumeration(x0, g, h);
        Result<ExactQp> r = solve_dense_qp_exact(p, q, g, h);
        ASSERT_TRUE(r.ok());
        if (!expected) {
            EXPECT_EQ(r->status, ExactQpStatus::Infeasible);
            ++infeasible;
            continue;
        }
        ASSERT_EQ(r->status, ExactQpStatus::Solved);
        ++solved;
        for (std::size_t i = 0; i < n; ++i) EXPECT_NEAR(r->point[i], (*expected)[i], 1e-9) << i;
    }
    // Both outcomes are exercised.
    EXPECT_GT(solved, 100);
    EXPECT_GT(infeasible, 20);
}

// The projection of `nominal` onto a box and barriers a . u >= b, as the
// safety filter poses it: P = I, q = -nominal, the box rows, then -a . u <= -b.
Program projection(const std::vector<double>& lower, const std::vector<double>& upper,
                   const std::vector<double>& nominal, const std::vector<std::pair<std::vector<double>, double>>& barriers) {
    const std::size_t n = nominal.size();
    Program x;
    x.p.assign(n, std::vector<double>(n, 0.0));
    for (std::size_t i = 0; i < n; ++i) x.p[i][i] = 1.0;
    for (const double v : nominal) x.q.push_back(-v);
    BoxRows box = bounds_to_rows(*validate_bounds(lower, upper));
    x.g = std::move(box.rows);
    x.h = std::move(box.rhs);
    for (const auto& [a, b] : barriers) {
        std::vector<double> row;
        for (const double v : a) row.push_back(-v);
        x.g.push_back(std::move(row));
        x.h.push_back(-b);
    }
    return x;
}

// Two barriers that are the same half-space to within 1e-11 of a unit (the
// second a multiple of the first, perhaps by 1e280, with its coefficients
// moved in their last digits), a start tens of thousands out or more, and a
// minimiser on one twin while the other holds it by about 3e-12. At the
// scale of the path the wrong twin enters and the point lands 2e-7 to 4e-7
// away from the minimiser, missing the right twin by 3e-12 to 3e-11;
// judged by their own terms the rows find it. In the third case the active
// rows are right, but the long step between two nearly opposite rows
// leaves the point 9e-8 along them from their minimiser, where it goes
// back. In the last the rows share the origin and no other point; the
// rounding of the step onto two nearly parallel rows through it leaves a
// third missed by 3e-8, which at the scale of the path proves the rows
// apart. The minimisers were computed in exact rational arithmetic by
// active-set enumeration.
TEST(SolveDenseQpExact, RowsJudgedByTheirTermsFindMinimisersThePathScaleMisses) {
    const Case cases[] = {
        {"nearly parallel barriers, minimiser 11440 out",
         projection({-2.0, -2.3603805602146, -0.9136895244693095}, {2.0, 2.0, kInf},
                    {-2.461907619077273, 1.1336447381582033, -35641.713011249325},
                    {{{-1.0, -1.841813088539918e-09, -8.088683220946847e-09}, 0.0},
                     {{-2.092663932051129e+280, -3.854293704500832e+271, -1.6926890141615037e+272}, 0.0},
                     {{-0.2661087786133258, -1.5107082846348492, 0.4719440554230716}, -1.3443183226993178},
                     {{0.38124740315612504, -1.469277293061436, 0.0}, 0.6098843228074111},
                     {{-6.695843868885613e-06, 1.0, 3.628648188682841e-05}, 0.0}}),
         {-9.253333144572032e-05, -0.41511537936374215, 11439.945598441598}},
        {"nearly opposite barriers meeting 275082 out, a twin of one active",
         projection({-kInf, 0.13178522246359758, -2.343081264324241}, {2.2825873185748238, 2.9629737577482054, kInf},
                    {8647640.652387146, 0.903257561818771, -2.3665146016434733},
                    {{{1.0, 2.3040570306514206e-07, 7.235982958767368e-06}, 1.604954992459008},
                     {{-1.0, 4.187699828874408e-10, 8.728080370862275e-09}, 0.3879336093355141},
                     {{2.4898037770580586e-05, 3.1544205003139245e-06, 1.0}, 1.2994123646224454},
                     {{-1.0, 4.187699847845469e-10, 8.72808035968807e-09}, 0.3879336093355743}}),
         {-0.38553267232230637, 2.9629737577482054, 275081.76752731565}},
        {"nearly opposite barriers, start 286983 out",
         projection({-1.4418480365387165, -kInf, -kInf, -1.7840677413090162},
                    {2.9927314908486515, kInf, 0.053719623792571, kInf},
                    {-286983.20738896047, 0.6668606198424465, 2.9240552979396597, 2.16720766108691},
                    {{{2.3989959240829924e-07, 1.2850490930983541e-11, -1.1359814002768876e-09, -1.0},
                      6.797238193667758e-07},
                     {{0.00042033734290175084, -4.1177959297561e-08, -1.3798032402262484e-07, 1.0}, 0.0},
                     {{5.108776994465325e+165, 2.736573678686477e+161, -2.4191271607348174e+163,
                       -2.12954797405592e+172},
                      1.4475044820833292e+166}}),
         {-0.03150003776879117, -27.422375951893105, -92.0027146632649, -5.831196839493801e-07}},
        {"one common point",
         projection({-kInf, -1.720760534163371}, {kInf, 0.5924309737800182}, {226.8981698522738, 643.5829378396946},
                    {{{4.542927647898365e-10, -1.0}, 0.0},
                     {{-1.3386594544148353e-06, 1.0}, 0.0},
                     {{0.4141060920896377, -0.1470085725692011}, 0.0},
                     {{3.854774289975762e+208, -8.485220521589468e+217}, 0.0}}),
         {0.0, 0.0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const Program& x = c.program;
        Result<ExactQp> r = solve_dense_qp_exact(x.p, x.q, x.g, x.h, ExactQpRowTest::Terms);
        ASSERT_TRUE(r.ok()) << r.error().message();
        ASSERT_EQ(r->status, ExactQpStatus::Solved);
        ASSERT_EQ(r->point.size(), c.u.size());
        double distance = 0.0, size = 0.0;
        for (std::size_t i = 0; i < c.u.size(); ++i) {
            distance += (r->point[i] - c.u[i]) * (r->point[i] - c.u[i]);
            size += c.u[i] * c.u[i];
        }
        EXPECT_LE(std::sqrt(distance), 1e-13 * std::max(1.0, std::sqrt(size)));
        // Every row holds to a few rounding units of its own terms.
        for (std::size_t k = 0; k < x.h.size(); ++k) {
            double s = 0.0, terms = std::fabs(x.h[k]);
            for (std::size_t i = 0; i < c.u.size(); ++i) {
                s += x.g[k][i] * r->point[i];
                terms += std::fabs(x.g[k][i] * r->point[i]);
            }
            EXPECT_LE(s - x.h[k], 0x1p-47 * terms) << "row " << k;
        }
    }
}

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
    const detail::DualAscent climbed = detail::projected_dual_ascent(dual, {0.0}, box, 200);
    EXPECT_EQ(climbed.best, (std::vector<double>{1.0}));
    EXPECT_EQ(climbed.best_value, -1.5);
    // One accepted step grows the step to 1.2; 41 halvings take it below 1e-12.
    EXPECT_EQ(climbed.trials, 42u);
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
    EXPECT_EQ(dual.primal(lambda), (std::vector<double>{-3.0, -3.0}));
}

}  // namespace
}  // namespace korvel::optim
