// Building blocks of the covariance matrix adaptation evolution strategy
// (CMA-ES) and its settings: recombination weights, the mapping of a standard
// normal vector through the eigendecomposition of the covariance matrix, the
// covariance update and the standard parameter values. The generation loop
// guarantees the blocks' preconditions, so none of them fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "optim/linear_algebra.h"

namespace korvel::optim {

/// Settings of a CMA-ES run, stored as given (no range checks).
struct CmaConfig {
    std::uint64_t population = 0;       ///< candidates per generation; 0: 4 + floor(3 ln max(n, 1))
    std::uint64_t max_generations = 300;///< generations to run; 0 runs none
    double initial_step = 0.3;          ///< initial step size sigma
    double tol_step = 1e-11;            ///< when above 0, stop once the next sigma falls below it
    std::uint64_t seed = 42;            ///< seed of the stream of normal draws
};

/// Candidates per generation (lambda): the configured population, or when it
/// is 0, 4 + floor(3 ln max(n, 1)) for search dimension n.
std::uint64_t cma_population(std::uint64_t configured, std::size_t n);

/// Parents recombined per generation (mu): floor(lambda / 2), or 1 when
/// lambda < 2.
std::size_t cma_parent_count(std::uint64_t lambda);

/// Scales that map a standard normal vector to one with covariance C:
/// d_i = sqrt(max(lambda_i, 0)), a NaN eigenvalue giving 0. `out` is as long
/// as `eigenvalues`.
void cma_sampling_scales(std::span<const double> eigenvalues, std::span<double> out);

/// Scales that whiten a step (apply C^(-1/2)): d_i = 1 / sqrt(max(lambda_i, 0))
/// where that root is above 0, else 0. `out` is as long as `eigenvalues`.
void cma_whitening_scales(std::span<const double> eigenvalues, std::span<double> out);

/// Normalised recombination weights of the mu best candidates.
struct RecombinationWeights {
    std::vector<double> weights;  ///< mu values summing to 1, decreasing
    double mu_eff;                ///< 1 / sum of the squared weights
};

/// w_i = ln(mu + 0.5) - ln(i) for i = 1..mu, divided by their sum (summed in
/// index order); mu_eff = 1 / (sum of w_i^2 in index order). Needs mu >= 1.
RecombinationWeights cma_recombination_weights(std::size_t mu);

/// y = B diag(d) B^T z with the eigenvectors b_i as the columns of B: y starts
/// as len(z) zeros; for each i below min(len(scales), len(eigenvectors)),
/// s = (b_i . z over the first min(len(z), len(b_i)) entries) * d_i, then
/// y[j] += b_i[j] * s for the same j. `out` must be as long as `z`; nothing
/// is allocated. With d_i = sqrt(lambda_i) it applies C^(1/2), with the
/// reciprocals C^(-1/2).
void cma_sample(const Matrix& eigenvectors, std::span<const double> scales, std::span<const double> z,
                std::span<double> out);

/// Rank-one and rank-mu update of C in place, row-major over i and j:
/// C[i][j] = c1 pc[i] pc[j] + decay C[i][j] + cmu r, where
/// r = sum over k < min(len(steps), len(weights)) of w_k y_k[i] y_k[j] in rank
/// order (the rank-mu term is left out when there are no steps).
void cma_update_covariance(Matrix& c, std::span<const double> pc, std::span<const double> weights,
                           double decay, double c1, double cmu,
                           std::span<const std::vector<double>> ranked_steps);

/// The standard strategy parameters for dimension n and mu_eff.
struct CmaParameters {
    double c1;     ///< rank-one rate, 2 / ((n + 1.3)^2 + mu_eff)
    double cmu;    ///< rank-mu rate, min(1 - c1, 2 (mu_eff - 2 + 1/mu_eff) / ((n + 2)^2 + mu_eff))
    double cc;     ///< covariance path rate, (4 + mu_eff/n) / (n + 4 + 2 mu_eff/n)
    double cs;     ///< step-size path rate, (mu_eff + 2) / (n + mu_eff + 5)
    double damps;  ///< 1 + 2 max(0, sqrt((mu_eff - 1)/(n + 1)) - 1) + cs
    double chi_n;  ///< sqrt(n) (1 - 1/(4n) + 1/(21 n^2)), the expected norm of N(0, I)
};
CmaParameters cma_parameters(std::size_t n, double mu_eff);

/// h_sigma of generation g (from 0): whether
/// |p_sigma| / sqrt(1 - (1 - cs)^(2(g + 1))) < (1.4 + 2/(n + 1)) chi_n.
bool cma_h_sigma(double ps_norm, std::uint64_t generation, std::size_t n, const CmaParameters& params);

/// The decay of C passed to the covariance update:
/// (1 - h_sigma) c1 cc (2 - cc) + ((1 - c1) - cmu).
double cma_decay(bool h_sigma, const CmaParameters& params);

}  // namespace korvel::optim
