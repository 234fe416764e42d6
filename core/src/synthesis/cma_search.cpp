/*
 * Maximises a batch-scored function by CMA-ES and supplies two objectives that score model
 * rollouts. The start point is scored first; each generation then decomposes the covariance,
 * samples and clamps candidates, scores them as one batch, ranks them, and updates mean, step size
 * and covariance for the next. One local generator feeds the sampling candidate by candidate, so
 * the order of draws is part of the result. An error from the objective or the decomposition goes
 * straight to the caller, and the best point found so far is dropped with it.
 */
#include "synthesis/cma_search.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <utility>

#include "optim/linear_algebra.h"

namespace korvel::synthesis {

namespace {

constexpr double kTwoPi = 6.283185307179586;
// 2^-1022, the smallest positive normal double: keeps ln away from 0.
constexpr double kSmallestNormal = std::numeric_limits<double>::min();

CoreError cma_error(std::string message) {
    return CoreError::invalid_config("cma_es_batched", std::move(message));
}

// A key whose signed order is the IEEE 754 total order of the doubles: NaN
// with the sign bit clear above +inf, with it set below -inf, -0 below +0.
std::int64_t total_order_key(double x) {
    const auto bits = std::bit_cast<std::int64_t>(x);
    // For a set sign bit the shift yields all ones, so the low 63 bits flip and larger magnitudes
    // sort lower; other values pass unchanged. Example: -0.0 becomes -1, just below the key 0 of
    // +0.0.
    return bits ^ ((bits >> 63) & std::numeric_limits<std::int64_t>::max());
}

}  // namespace

std::uint64_t SplitMix64::next() {
    state_ += 0x9E3779B97F4A7C15ull;
    std::uint64_t z = state_;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Dropping 11 bits leaves 53, which a double holds exactly, so the largest result is 1 - 2^-53 and
// rounding can't reach 1.
double SplitMix64::uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

double SplitMix64::normal() {
    // Separate statements fix the draw order; two calls inside one expression could be evaluated
    // either way round.
    const double u1 = uniform();
    const double u2 = uniform();
    return std::sqrt(-2.0 * std::log(std::max(u1, kSmallestNormal))) * std::cos(kTwoPi * u2);
}

Result<CmaOutcome> cma_es_batched(BatchObjective& objective, std::span<const double> start, std::size_t n,
                                  const optim::Bounds& box, const optim::CmaConfig& config) {
    const std::uint64_t lambda64 = optim::cma_population(config.population, n);
    // Checked in 64 bits before the narrowing cast, so an oversized population throws instead of
    // being truncated.
    if (lambda64 > std::vector<std::vector<double>>().max_size()) throw std::bad_alloc();
    const std::size_t lambda = static_cast<std::size_t>(lambda64);
    const std::size_t mu = optim::cma_parent_count(lambda64);
    const optim::RecombinationWeights recombination = optim::cma_recombination_weights(mu);
    const std::vector<double>& weights = recombination.weights;
    const double mu_eff = recombination.mu_eff;
    const optim::CmaParameters params = optim::cma_parameters(n, mu_eff);

    std::vector<double> mean(start.begin(), start.end());
    // A start shorter than n is padded with zeros and a longer one is cut.
    mean.resize(n, 0.0);
    optim::clamp_into_bounds(box, mean);
    double sigma = config.initial_step;

    // The start point is scored as a batch of one.
    std::vector<std::vector<double>> candidates(1, mean);
    std::vector<double> scores;
    Result<void> scored = objective.score(candidates, scores);
    if (!scored.ok()) return std::move(scored).error();
    if (scores.empty()) return cma_error("the batch objective returned no score for the start point");
    CmaOutcome best{mean, scores[0]};
    // Later candidates replace the best only through a > comparison, which a NaN baseline would
    // make false for ever.
    if (!std::isfinite(best.score)) return cma_error("the objective is not finite at the start point");
    if (config.max_generations == 0) return best;

    const double path_rate = params.cs / params.damps;
    const double chi_n = params.chi_n;
    // The gain balances the decay: (1 - cs)^2 + cs(2 - cs) = 1, so the path keeps its variance
    // when steps are random. With cs = 0.3 that is 0.49 + 0.51. The pc pair follows the same rule
    // with cc.
    const double ps_gain = std::sqrt(params.cs * (2.0 - params.cs) * mu_eff);
    const double pc_gain = std::sqrt(params.cc * (2.0 - params.cc) * mu_eff);
    const double ps_keep = 1.0 - params.cs;
    const double pc_keep = 1.0 - params.cc;

    optim::Matrix cov(n, std::vector<double>(n, 0.0));
    for (std::size_t i = 0; i < n; ++i) cov[i][i] = 1.0;
    std::vector<double> ps(n, 0.0), pc(n, 0.0);
    SplitMix64 rng(config.seed);
    optim::SymmetricEigensolver eigen;
    std::vector<double> scales(n), whitening(n), z(n), yw(n), zw(n);
    candidates.assign(lambda, std::vector<double>(n));
    std::vector<std::vector<double>> steps(lambda, std::vector<double>(n));
    // Capped at lambda so that order[i] stays in range even if mu is larger.
    std::vector<std::vector<double>> ranked(std::min(mu, lambda), std::vector<double>(n));
    std::vector<std::size_t> order(lambda);
    std::vector<std::int64_t> keys(lambda);

    for (std::uint64_t g = 0; g < config.max_generations; ++g) {
        Result<void> decomposed = eigen.decompose(cov);
        if (!decomposed.ok()) return std::move(decomposed).error();
        const optim::Eigendecomposition& e = eigen.result();
        optim::cma_sampling_scales(e.values, scales);
        optim::cma_whitening_scales(e.values, whitening);

        for (std::size_t k = 0; k < lambda; ++k) {
            for (std::size_t j = 0; j < n; ++j) z[j] = rng.normal();
            optim::cma_sample(e.vectors, scales, z, steps[k]);
            // Only the candidate is clamped below. steps[k] stays unclamped, and it is what the
            // mean and covariance updates use.
            for (std::size_t j = 0; j < n; ++j) candidates[k][j] = std::fma(sigma, steps[k][j], mean[j]);
            optim::clamp_into_bounds(box, candidates[k]);
        }

        scores.clear();
        scored = objective.score(candidates, scores);
        if (!scored.ok()) return std::move(scored).error();
        if (scores.size() != lambda)
            return cma_error("the batch objective returned " + std::to_string(scores.size()) + " scores for " +
                             std::to_string(lambda) + " candidates");

        // The first candidate with a strictly higher score wins; NaN never does.
        for (std::size_t k = 0; k < lambda; ++k) {
            if (scores[k] > best.score) {
                best.score = scores[k];
                best.point = candidates[k];
            }
        }

        for (std::size_t k = 0; k < lambda; ++k) {
            order[k] = k;
            keys[k] = total_order_key(scores[k]);
        }
        // Integer keys give the sort a valid strict ordering even with NaN scores, and stability
        // keeps tied candidates in index order, so ties can't make runs differ.
        std::stable_sort(order.begin(), order.end(),
                         [&](std::size_t a, std::size_t b) { return keys[a] > keys[b]; });
        // Copied in rank order so that ranked[i] lines up with weights[i], here and in the
        // covariance update.
        for (std::size_t i = 0; i < ranked.size(); ++i) ranked[i] = steps[order[i]];

        std::fill(yw.begin(), yw.end(), 0.0);
        for (std::size_t i = 0; i < ranked.size(); ++i)
            for (std::size_t j = 0; j < n; ++j) yw[j] = yw[j] + weights[i] * ranked[i][j];
        // The mean moves with this generation's sigma and is not projected.
        for (std::size_t j = 0; j < n; ++j) mean[j] = mean[j] + sigma * yw[j];

        // Uses the decomposition the steps were sampled with, so it must run before cov is
        // updated.
        optim::cma_sample(e.vectors, whitening, yw, zw);
        double squares = 0.0;
        for (std::size_t j = 0; j < n; ++j) {
            ps[j] = ps_keep * ps[j] + ps_gain * zw[j];
            squares = squares + ps[j] * ps[j];
        }
        const double ps_norm = std::sqrt(squares);
        // A path of length chi_n gives exp(0) = 1 and leaves sigma alone; a longer one enlarges it
        // and a shorter one shrinks it.
        const double factor = std::exp((ps_norm / chi_n - 1.0) * path_rate);
        // A tolerance of zero, below zero or NaN fails the first test and disables this stop. The
        // generation has already been scored, so its best candidate is included.
        if (config.tol_step > 0.0 && sigma * factor < config.tol_step) return best;
        sigma = sigma * factor;

        const bool h_sigma = optim::cma_h_sigma(ps_norm, g, n, params);
        const double h = h_sigma ? 1.0 : 0.0;
        // While h is 0 the path only decays and takes in no new step.
        for (std::size_t j = 0; j < n; ++j) pc[j] = pc_keep * pc[j] + h * pc_gain * yw[j];
        // Needs the new pc, and writes the cov that the next generation decomposes.
        optim::cma_update_covariance(cov, pc, weights, optim::cma_decay(h_sigma, params), params.c1, params.cmu, ranked);
    }
    return best;
}

ExactRobustnessScores::ExactRobustnessScores(const formula::Formula& formula, const SynthesisModel& model)
    : model_(model), prepared_(formula) {}

// The rollout fills rollout_, whose trace is then evaluated using scratch_. Both are overwritten
// by the next call, so one scorer can't serve concurrent calls.
Result<double> ExactRobustnessScores::operator()(std::span<const double> packed) {
    Result<void> rolled = model_.rollout_into(model_.initial_state(), packed, rollout_);
    if (!rolled.ok()) return std::move(rolled).error();
    Result<double> r = prepared_.at_start(rollout_.trace, scratch_);
    if (!r.ok()) return r;
    return -*r;
}

// Stops at the first failing candidate; scores appended before it stay in the vector.
Result<void> ExactRobustnessScores::score(std::span<const std::vector<double>> candidates,
                                          std::vector<double>& scores) {
    for (const std::vector<double>& c : candidates) {
        Result<double> s = (*this)(c);
        if (!s.ok()) return std::move(s).error();
        scores.push_back(*s);
    }
    return {};
}

SmoothRobustnessScores::SmoothRobustnessScores(const formula::Formula& formula, const SynthesisModel& model,
                                               const SmoothConfig& settings)
    : objective_(formula, model, model.initial_state(), settings) {}

// Appends the objective's value unchanged, so the search raises robustness here, whereas the exact
// scorer's negation makes it seek violations.
Result<void> SmoothRobustnessScores::score(std::span<const std::vector<double>> candidates,
                                           std::vector<double>& scores) {
    for (const std::vector<double>& c : candidates) {
        Result<double> s = objective_(c);
        if (!s.ok()) return std::move(s).error();
        scores.push_back(*s);
    }
    return {};
}

}  // namespace korvel::synthesis
