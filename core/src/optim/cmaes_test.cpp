/*
 * Checks the CMA-ES building blocks against hand-worked values and, for sampling, against the
 * algebra the mapping has to satisfy together with the eigensolver. Where a test restates a
 * formula and compares with EXPECT_EQ, it groups the operations as the code does, so a
 * mathematically equal rewrite of the code can still fail on the last bit. EXPECT_NEAR is used for
 * decimal constants and for results where rounding builds up.
 */
#include "optim/cmaes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace korvel::optim {
namespace {

TEST(CmaPopulation, DefaultsFromTheDimension) {
    struct Case {
        std::uint64_t configured;
        std::size_t n;
        std::uint64_t lambda;
        std::size_t mu;
    };
    // In the last three rows the population is configured, so n has no effect; 7 candidates give 3
    // parents because the halving rounds down.
    const Case cases[] = {
        {0, 0, 4, 2},     // max(n, 1): ln 1 = 0
        {0, 1, 4, 2},
        {0, 2, 6, 3},     // 3 ln 2 = 2.08
        {0, 10, 10, 5},   // 3 ln 10 = 6.91
        {0, 100, 17, 8},  // 3 ln 100 = 13.8
        {7, 100, 7, 3},
        {1, 5, 1, 1},     // fewer than two candidates still recombine one
        {2, 5, 2, 1},
    };
    for (const Case& c : cases) {
        const std::uint64_t lambda = cma_population(c.configured, c.n);
        EXPECT_EQ(lambda, c.lambda) << c.configured << " " << c.n;
        EXPECT_EQ(cma_parent_count(lambda), c.mu) << lambda;
    }
}

TEST(CmaScales, RootsAndWhitening) {
    const double nan = std::nan("");
    // 4 and 0.25 have exact roots and reciprocals, which permits exact comparison. Zero, a
    // negative value and NaN all have to end as scale 0 in both functions.
    const std::vector<double> values = {4.0, 0.0, -1.0, nan, 0.25};
    std::vector<double> d(values.size()), w(values.size());
    cma_sampling_scales(values, d);
    cma_whitening_scales(values, w);
    EXPECT_EQ(d, (std::vector<double>{2.0, 0.0, 0.0, 0.0, 0.5}));
    EXPECT_EQ(w, (std::vector<double>{0.5, 0.0, 0.0, 0.0, 2.0}));
}

TEST(CmaRecombinationWeights, KnownValues) {
    // A single parent has the raw weight ln 1.5, and dividing it by itself gives exactly 1.
    const RecombinationWeights one = cma_recombination_weights(1);
    EXPECT_EQ(one.weights, (std::vector<double>{1.0}));
    EXPECT_EQ(one.mu_eff, 1.0);

    const RecombinationWeights two = cma_recombination_weights(2);
    // The raw weights are 0.9163 and 0.2231 with sum 1.1394, so the first share is 0.804.
    const double raw0 = std::log(2.5), raw1 = std::log(2.5) - std::log(2.0);
    ASSERT_EQ(two.weights.size(), 2u);
    EXPECT_EQ(two.weights[0], raw0 / (raw0 + raw1));
    EXPECT_EQ(two.weights[1], raw1 / (raw0 + raw1));
    EXPECT_NEAR(two.weights[0], 0.80416, 1e-5);
    EXPECT_NEAR(two.weights[1], 0.19584, 1e-5);
    EXPECT_NEAR(two.mu_eff, 1.45979, 1e-5);
}

TEST(CmaRecombinationWeights, DecreasingAndNormalised) {
    for (std::size_t mu : {3u, 5u, 12u}) {
        const RecombinationWeights w = cma_recombination_weights(mu);
        double sum = 0, squares = 0;
        for (std::size_t i = 0; i < mu; ++i) {
            if (i > 0) {
                EXPECT_LT(w.weights[i], w.weights[i - 1]);
            }
            EXPECT_GT(w.weights[i], 0.0);
            sum += w.weights[i];
            squares += w.weights[i] * w.weights[i];
        }
        EXPECT_NEAR(sum, 1.0, 1e-15);
        // The squares are added in the same index order as in the code, so the reciprocals can
        // agree exactly.
        EXPECT_EQ(w.mu_eff, 1.0 / squares);
        EXPECT_GT(w.mu_eff, 1.0);
        // mu_eff would equal mu only if all weights were equal, and these decrease strictly.
        EXPECT_LT(w.mu_eff, double(mu));
    }
}

TEST(CmaSample, MapsThroughTheEigenvectors) {
    const Matrix identity = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    const std::vector<double> z = {1.0, -2.0, 0.5};
    std::vector<double> y(3);

    // With unit vectors as the basis each component is simply scaled, for example -2 * 3 = -6.
    cma_sample(identity, std::vector<double>{2.0, 3.0, 4.0}, z, y);
    EXPECT_EQ(y, (std::vector<double>{2.0, -6.0, 2.0}));

    // y still holds the previous result here, so this also shows that the output is cleared first.
    cma_sample(identity, std::vector<double>{0.0, 0.0, 0.0}, z, y);
    EXPECT_EQ(y, (std::vector<double>{0.0, 0.0, 0.0}));

    // Fewer scales than vectors: only the scaled directions contribute.
    cma_sample(identity, std::vector<double>{1.0}, z, y);
    EXPECT_EQ(y, (std::vector<double>{1.0, 0.0, 0.0}));

    // A rotated basis: B diag(d) B^T z for the eigenvectors of [[2,1],[1,2]].
    const double c = std::sqrt(0.5);
    // Each row is one eigenvector: (c, -c) for eigenvalue 1 and (c, c) for eigenvalue 3. The
    // scales below are the eigenvalues themselves, not their roots, so the mapping applies the
    // matrix itself. For z = (1, 0) both dot products are c, giving 0.5 + 1.5 = 2 and -0.5 + 1.5 =
    // 1, its first column.
    const Matrix rotated = {{c, -c}, {c, c}};
    std::vector<double> y2(2);
    cma_sample(rotated, std::vector<double>{1.0, 3.0}, std::vector<double>{1.0, 0.0}, y2);
    EXPECT_NEAR(y2[0], 2.0, 1e-15);
    EXPECT_NEAR(y2[1], 1.0, 1e-15);
}

TEST(CmaSample, ThroughTheEigendecompositionGivesTheCovariance) {
    // Mapping every unit vector e_k to y_k = C^(1/2) e_k gives sum_k y_k y_k^T
    // = C; whitening y_k again gives back e_k.
    const Matrix c = {{2.0, 1.0, 0.5}, {1.0, 3.0, 0.25}, {0.5, 0.25, 1.5}};
    // The result is dereferenced unchecked because a non-square input is the only thing decompose
    // refuses.
    const Eigendecomposition e = *symmetric_eigendecomposition(c);
    std::vector<double> d(3), inverse(3);
    cma_sampling_scales(e.values, d);
    cma_whitening_scales(e.values, inverse);
    Matrix ys;
    for (std::size_t k = 0; k < 3; ++k) {
        std::vector<double> z(3, 0.0), y(3), back(3);
        z[k] = 1.0;
        cma_sample(e.vectors, d, z, y);
        // Getting e_k back needs every eigenvalue above 0, as a zero whitening scale would lose a
        // direction. Each diagonal entry of c exceeds the sum of the others in its row, which
        // guarantees that.
        cma_sample(e.vectors, inverse, y, back);
        for (std::size_t j = 0; j < 3; ++j) EXPECT_NEAR(back[j], z[j], 1e-14);
        ys.push_back(y);
    }
    for (std::size_t i = 0; i < 3; ++i)
        for (std::size_t j = 0; j < 3; ++j) {
            double s = 0;
            for (const auto& y : ys) s += y[i] * y[j];
            EXPECT_NEAR(s, c[i][j], 1e-14);
        }
}

TEST(CmaUpdateCovariance, Cases) {
    const Matrix start = {{2.0, 0.5}, {0.5, 1.0}};
    const std::vector<double> pc = {1.0, 2.0};
    const std::vector<double> weights = {0.75, 0.25};
    // The third step has no matching weight; its large entries would show up clearly if it were
    // used.
    const std::vector<std::vector<double>> steps = {{1.0, -1.0}, {2.0, 0.0}, {9.0, 9.0}};

    Matrix unchanged = start;
    // A decay of 1 with both rates at 0 must reproduce the matrix exactly.
    cma_update_covariance(unchanged, pc, weights, 1.0, 0.0, 0.0, steps);
    EXPECT_EQ(unchanged, start);

    // No steps: only the rank-one term and the decay act.
    Matrix rank_one = start;
    // cmu is 0.7 here although there are no steps, so the result also shows that the rate then has
    // no effect.
    cma_update_covariance(rank_one, pc, weights, 0.5, 0.1, 0.7, {});
    EXPECT_EQ(rank_one, (Matrix{{0.1 * 1 * 1 + 0.5 * 2.0, 0.1 * 1 * 2 + 0.5 * 0.5},
                                {0.1 * 2 * 1 + 0.5 * 0.5, 0.1 * 2 * 2 + 0.5 * 1.0}}));

    // Rank-mu: only as many steps as weights, in rank order.
    Matrix full = start;
    cma_update_covariance(full, pc, weights, 0.5, 0.1, 0.2, steps);
    // The sums are r00 = 1.75, r01 = -0.75 and r11 = 0.75, which makes the first entry 0.1 + 1.0 +
    // 0.35 = 1.45.
    const double r00 = 0.75 * 1 * 1 + 0.25 * 2 * 2;
    const double r01 = 0.75 * 1 * -1 + 0.25 * 2 * 0;
    const double r11 = 0.75 * -1 * -1 + 0.25 * 0 * 0;
    EXPECT_EQ(full[0][0], 0.1 * 1 * 1 + 0.5 * 2.0 + 0.2 * r00);
    EXPECT_EQ(full[0][1], 0.1 * 1 * 2 + 0.5 * 0.5 + 0.2 * r01);
    EXPECT_EQ(full[1][0], 0.1 * 2 * 1 + 0.5 * 0.5 + 0.2 * r01);
    EXPECT_EQ(full[1][1], 0.1 * 2 * 2 + 0.5 * 1.0 + 0.2 * r11);
}

TEST(CmaParameters, StandardValues) {
    // Dimension 2 with mu_eff of two weights (population 6, mu 3 would differ;
    // the formulas are checked as written).
    const double mu_eff = cma_recombination_weights(2).mu_eff;
    // For n = 2, (n + 2)^2 is 4 * 4, 4n is 8 and 21 n^2 is 84. The root in damps is about 0.39,
    // below 1, so its middle term is 0.
    const CmaParameters p = cma_parameters(2, mu_eff);
    EXPECT_EQ(p.c1, 2.0 / ((2 + 1.3) * (2 + 1.3) + mu_eff));
    EXPECT_EQ(p.cmu, std::fmin(1 - p.c1, 2 * (mu_eff - 2 + 1 / mu_eff) / (4.0 * 4.0 + mu_eff)));
    EXPECT_EQ(p.cc, (4 + mu_eff / 2) / (2 + 4 + 2 * mu_eff / 2));
    EXPECT_EQ(p.cs, (mu_eff + 2) / (2 + mu_eff + 5));
    EXPECT_EQ(p.damps, 1 + 2 * std::fmax(0.0, std::sqrt((mu_eff - 1) / 3) - 1) + p.cs);
    EXPECT_EQ(p.chi_n, std::sqrt(2.0) * (1 - 1 / 8.0 + 1 / 84.0));

    // mu_eff of 1: the rank-mu rate's second term is 0.
    EXPECT_EQ(cma_parameters(3, 1.0).cmu, 0.0);
}

TEST(CmaParameters, HSigmaAndDecay) {
    const CmaParameters p = cma_parameters(4, 2.0);
    // 2 / 5 is 2 / (n + 1) for dimension 4, so the limit is 1.8 chi_n.
    const double threshold = (1.4 + 2.0 / 5.0) * p.chi_n;
    // Generation 0 normalises by sqrt(1 - (1 - cs)^2).
    const double norm0 = std::sqrt(1 - std::pow(1 - p.cs, 2.0));
    // The norm is set 0.1 percent to either side of the limit, because at the limit itself
    // rounding would decide the outcome.
    EXPECT_TRUE(cma_h_sigma(threshold * norm0 * 0.999, 0, 4, p));
    EXPECT_FALSE(cma_h_sigma(threshold * norm0 * 1.001, 0, 4, p));
    EXPECT_EQ(cma_decay(true, p), (1 - p.c1) - p.cmu);
    EXPECT_EQ(cma_decay(false, p), p.c1 * p.cc * (2 - p.cc) + ((1 - p.c1) - p.cmu));
}

TEST(CmaConfig, Defaults) {
    // A run that leaves these fields alone depends on them, so changing a default changes its
    // results.
    const CmaConfig c;
    EXPECT_EQ(c.population, 0u);
    EXPECT_EQ(c.max_generations, 300u);
    EXPECT_EQ(c.initial_step, 0.3);
    EXPECT_EQ(c.tol_step, 1e-11);
    EXPECT_EQ(c.seed, 42u);
}

}  // namespace
}  // namespace korvel::optim
