// Calibrating a noise model from recorded data: the residuals between ground
// truth and sensor readings, then a fitted distribution of those residuals.
// Every fitted model is built by the validating constructors of noise.h.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "error.h"
#include "stats/noise.h"

namespace korvel::stats {

/// Additive: sensor - truth for every pair. Multiplicative: sensor / truth for
/// the pairs whose |truth| >= 1e-9 (the others, and a NaN truth, are left
/// out, so the result may be shorter than the input).
Result<std::vector<double>> residuals(std::span<const double> truth, std::span<const double> sensor,
                                      NoiseInteraction interaction);

/// Gaussian with the sample mean and the sample standard deviation (n - 1 in
/// the denominator).
Result<NoiseModel> fit_gaussian(std::span<const double> samples);

/// The samples, in order, as a Bootstrap model.
Result<NoiseModel> fit_bootstrap(std::span<const double> samples);

/// A Bootstrap of at most `max_samples` residuals chosen by reservoir
/// sampling with a generator of a fixed key, so the choice depends only on
/// the input.
Result<NoiseModel> fit_bootstrap_reservoir(std::span<const double> samples, std::uint64_t max_samples);

/// A mixture of `components` Gaussians fit by expectation-maximisation from
/// sorted-chunk starting values, with at most `max_iters` iterations. Memory
/// is O(n + K): responsibilities are recomputed from each sample's
/// log-normaliser instead of being kept as an n x K table.
Result<NoiseModel> fit_gaussian_mixture(std::span<const double> samples, std::uint64_t components,
                                        std::uint64_t max_iters);

}  // namespace korvel::stats
