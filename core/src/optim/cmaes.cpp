/*
 * Supplies the arithmetic of a CMA-ES generation as free functions that keep no state; the caller
 * owns the covariance matrix, the paths and the buffers. The population size gives the parent
 * count, that gives the weights and mu_eff, and mu_eff gives the rates for the covariance update.
 * Eigenvalues become sampling or whitening scales, and cma_sample applies either kind.
 */
#include "optim/cmaes.h"

#include <algorithm>
#include <cmath>

namespace korvel::optim {

std::uint64_t cma_population(std::uint64_t configured, std::size_t n) {
    if (configured != 0) return configured;
    // The max keeps ln 0 = -inf away from the conversion to an unsigned integer. For n = 5, 3 ln 5
    // = 4.83 is floored to 4 and the population is 8.
    const double log_n = std::log(static_cast<double>(std::max<std::size_t>(n, 1)));
    return 4 + static_cast<std::uint64_t>(std::floor(3.0 * log_n));
}

std::size_t cma_parent_count(std::uint64_t lambda) {
    return lambda < 2 ? 1 : static_cast<std::size_t>(lambda / 2);
}

void cma_sampling_scales(std::span<const double> eigenvalues, std::span<double> out) {
    // fmax takes 0 for a NaN eigenvalue.
    for (std::size_t i = 0; i < eigenvalues.size(); ++i) out[i] = std::sqrt(std::fmax(eigenvalues[i], 0.0));
}

void cma_whitening_scales(std::span<const double> eigenvalues, std::span<double> out) {
    for (std::size_t i = 0; i < eigenvalues.size(); ++i) {
        const double root = std::sqrt(std::fmax(eigenvalues[i], 0.0));
        // A direction without variance gets scale 0 instead of infinity, so whitening drops it
        // rather than filling the step with inf or NaN.
        out[i] = root > 0.0 ? 1.0 / root : 0.0;
    }
}

RecombinationWeights cma_recombination_weights(std::size_t mu) {
    RecombinationWeights out;
    out.weights.resize(mu);
    // The added 0.5 keeps the last weight above zero: for mu = 2 it is ln 2.5 - ln 2 = 0.22 before
    // division.
    const double top = std::log(static_cast<double>(mu) + 0.5);
    double sum = 0.0;
    for (std::size_t i = 0; i < mu; ++i) {
        out.weights[i] = top - std::log(static_cast<double>(i + 1));
        sum = sum + out.weights[i];
    }
    double squares = 0.0;
    for (double& w : out.weights) {
        w = w / sum;
        squares = squares + w * w;
    }
    out.mu_eff = 1.0 / squares;
    return out;
}

void cma_sample(const Matrix& eigenvectors, std::span<const double> scales, std::span<const double> z,
                std::span<double> out) {
    // The output is cleared before z is read, so out and z must not share storage.
    std::fill(out.begin(), out.end(), 0.0);
    const std::size_t count = std::min(scales.size(), eigenvectors.size());
    for (std::size_t i = 0; i < count; ++i) {
        const std::vector<double>& b = eigenvectors[i];
        const std::size_t len = std::min(z.size(), b.size());
        double dot = 0.0;
        for (std::size_t j = 0; j < len; ++j) dot = dot + b[j] * z[j];
        const double s = dot * scales[i];
        for (std::size_t j = 0; j < len; ++j) out[j] = out[j] + b[j] * s;
    }
}

void cma_update_covariance(Matrix& c, std::span<const double> pc, std::span<const double> weights,
                           double decay, double c1, double cmu,
                           std::span<const std::vector<double>> ranked_steps) {
    const std::size_t n = c.size();
    const std::size_t count = std::min(ranked_steps.size(), weights.size());
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < n; ++j) {
            // Each entry reads only its own old value from c, so updating in place does not
            // disturb the entries still to come.
            const double kept = c1 * pc[i] * pc[j] + decay * c[i][j];
            if (count == 0) {
                c[i][j] = kept;
                continue;
            }
            double r = 0.0;
            for (std::size_t k = 0; k < count; ++k) r = r + weights[k] * ranked_steps[k][i] * ranked_steps[k][j];
            c[i][j] = kept + cmu * r;
        }
    }
}

CmaParameters cma_parameters(std::size_t dimension, double mu_eff) {
    const double n = static_cast<double>(dimension);
    CmaParameters p;
    const double n13 = n + 1.3;
    p.c1 = 2.0 / (n13 * n13 + mu_eff);
    const double n2 = n + 2.0;
    const double rank_mu = 2.0 * (mu_eff - 2.0 + 1.0 / mu_eff) / (n2 * n2 + mu_eff);
    // fmin takes the other operand when one is NaN, as the rule asks.
    p.cmu = std::fmin(1.0 - p.c1, rank_mu);
    // The dimension must be at least 1, since cc and chi_n divide by n.
    p.cc = (4.0 + mu_eff / n) / (n + 4.0 + 2.0 * mu_eff / n);
    p.cs = (mu_eff + 2.0) / (n + mu_eff + 5.0);
    // The root exceeds 1 only when mu_eff > n + 2; up to there the middle term is 0 and damps is 1
    // + cs.
    p.damps = 1.0 + 2.0 * std::fmax(0.0, std::sqrt((mu_eff - 1.0) / (n + 1.0)) - 1.0) + p.cs;
    p.chi_n = std::sqrt(n) * (1.0 - 1.0 / (4.0 * n) + 1.0 / (21.0 * (n * n)));
    return p;
}

bool cma_h_sigma(double ps_norm, std::uint64_t generation, std::size_t dimension, const CmaParameters& params) {
    const double n = static_cast<double>(dimension);
    const double exponent = 2.0 * (static_cast<double>(generation) + 1.0);
    // The divisor corrects for a path that starts short and tends to 1 over the generations. With
    // cs = 0.5, generation 0 divides by sqrt(1 - 0.25) = 0.866. Counting from generation + 1
    // avoids an exponent of 0, which would make the divisor zero.
    const double normalised = ps_norm / std::sqrt(1.0 - std::pow(1.0 - params.cs, exponent));
    return normalised < (1.4 + 2.0 / (n + 1.0)) * params.chi_n;
}

double cma_decay(bool h_sigma, const CmaParameters& params) {
    const double h = h_sigma ? 1.0 : 0.0;
    // When h_sigma is false, the first term keeps a little more of the old matrix, making up for
    // the variance that the stalled covariance path does not supply.
    return (1.0 - h) * params.c1 * params.cc * (2.0 - params.cc) + ((1.0 - params.c1) - params.cmu);
}

}  // namespace korvel::optim
