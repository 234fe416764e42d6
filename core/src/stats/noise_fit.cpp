/*
 * Turns calibration data into validated noise models. Paired truth and sensor readings become
 * residuals, and the fitters reduce a list of samples to the parameters of a Gaussian, a bootstrap
 * list or a Gaussian mixture. Each fitter checks what its own arithmetic needs, then hands the
 * result to a NoiseModel constructor, which has the last word on validity. Failures travel back as
 * Result errors that name the fitting step. No state is kept between calls, and the one random
 * generator starts from a fixed key, so equal input gives equal output.
 */
#include "stats/noise_fit.h"

#include <algorithm>  // sort
#include <compare>    // strong_order
#include <optional>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "number_format.h"
#include "stats/rng.h"

namespace korvel::stats {
namespace {

// Smallest variance a mixture component may hold, which keeps its standard deviation at 0.001 or
// more and the division in log_term away from zero.
constexpr double kVarianceFloor = 1e-6;
constexpr double kNegHalfLogTwoPi = -0.9189385332046727;

// The fixed generator key of the reservoir: the same in every call and every
// build, so that the retained residuals depend only on the input.
constexpr SeededRng::Key kReservoirBootstrapSeed = {
    0x6b6f7276u, 0x656c2d72u, 0x65736572u, 0x766f6972u, 0x2d626f6fu, 0x74737472u, 0x61702d31u, 0x9e3779b9u,
};

CoreError fit_failed(const char* subject, std::string message) {
    return CoreError(err::FitFailed{subject, std::move(message)});
}

// The first non-finite sample in index order, as "sample {} is not finite: {}".
std::optional<std::string> non_finite(std::span<const double> samples) {
    for (std::size_t i = 0; i < samples.size(); ++i) {
        if (!std::isfinite(samples[i])) {
            return "sample " + std::to_string(i) + " is not finite: " + display_number(samples[i]);
        }
    }
    return std::nullopt;
}

// max(v, floor) where a NaN gives the floor.
double floored_variance(double v) { return v > kVarianceFloor ? v : kVarianceFloor; }

// One mixture component during fitting. Its variance has always been through floored_variance, at
// the start and after each update.
struct Component {
    double mean;
    double variance;
    double weight;

    // The log of weight x density at x, in this exact order of operations.
    double log_term(double x) const {
        // For x equal to the mean, variance 1 and weight 0.5, the result is 0 - 0 - 0.9189 -
        // 0.6931 = -1.6121.
        const double sd = std::sqrt(variance);
        const double z = (x - mean) / sd;
        return ((z * -0.5) * z - std::log(sd)) + kNegHalfLogTwoPi + std::log(weight);
    }
};

// Marks a sample whose terms had no finite maximum: its responsibilities are
// 1/K. A finite maximum always gives a finite or NaN normaliser, never +inf.
constexpr double kUniformResponsibility = std::numeric_limits<double>::infinity();

}  // namespace

Result<std::vector<double>> residuals(std::span<const double> truth, std::span<const double> sensor,
                                      NoiseInteraction interaction) {
    constexpr const char* kSubject = "residual computation";
    // Must come before the loops, which index both spans by the length of truth.
    if (truth.size() != sensor.size()) {
        return fit_failed(kSubject, "ground truth has " + std::to_string(truth.size()) +
                                        " points but the sensor has " + std::to_string(sensor.size()));
    }
    if (truth.empty()) return fit_failed(kSubject, "need at least one calibration pair");
    std::vector<double> out;
    out.reserve(truth.size());
    if (interaction == NoiseInteraction::Additive) {
        for (std::size_t i = 0; i < truth.size(); ++i) out.push_back(sensor[i] - truth[i]);
        return out;
    }
    for (std::size_t i = 0; i < truth.size(); ++i) {
        // Near-zero and NaN truths are skipped, so the output can be shorter than the input and
        // its positions need not match. Truth {2, 0, 4} with sensor {3, 1, 2} gives {1.5, 0.5}.
        if (std::abs(truth[i]) >= 1e-9) out.push_back(sensor[i] / truth[i]);
    }
    if (out.empty()) {
        return fit_failed(kSubject, "every ground-truth value is zero, so no multiplicative residual is defined");
    }
    return out;
}

Result<NoiseModel> fit_gaussian(std::span<const double> samples) {
    constexpr const char* kSubject = "Gaussian MLE";
    const std::size_t n = samples.size();
    if (n < 2) return fit_failed(kSubject, "need at least 2 samples, got " + std::to_string(n));
    if (auto bad = non_finite(samples)) return fit_failed(kSubject, std::move(*bad));
    // Starting from -0.0 keeps the sign of zero: samples that are all -0.0 sum to -0.0, where a
    // start of +0.0 would give +0.0.
    double sum = -0.0;
    for (double x : samples) sum += x;
    const double mean = sum / static_cast<double>(n);
    double ss = -0.0;
    for (double x : samples) ss += (x - mean) * (x - mean);
    // The divisor is n - 1, which the check for two samples keeps above zero. Samples 1, 2, 3 give
    // mean 2, ss 2 and standard deviation 1.
    return NoiseModel::gaussian(mean, std::sqrt(ss / static_cast<double>(n - 1)));
}

Result<NoiseModel> fit_bootstrap(std::span<const double> samples) {
    return NoiseModel::bootstrap(std::vector<double>(samples.begin(), samples.end()));
}

Result<NoiseModel> fit_bootstrap_reservoir(std::span<const double> samples, std::uint64_t max_samples) {
    constexpr const char* kSubject = "bootstrap reservoir";
    if (samples.empty()) return fit_failed(kSubject, "need at least one sample");
    if (max_samples == 0) return fit_failed(kSubject, "max_samples must be positive");
    // Beyond this line max_samples is below samples.size(), so the cast to size_t loses nothing.
    if (samples.size() <= max_samples) return fit_bootstrap(samples);
    const std::size_t k = static_cast<std::size_t>(max_samples);
    std::vector<double> reservoir(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(k));
    SeededRng rng(kReservoirBootstrapSeed);
    // Reservoir sampling: with j uniform over 0..i, sample i enters with chance k / (i + 1) and
    // evicts the entry at j. For k = 3, the sample at i = 3 gets in three times out of four.
    for (std::size_t i = k; i < samples.size(); ++i) {
        const std::uint64_t j = rng.uniform_index_inclusive(i);
        if (j < k) reservoir[static_cast<std::size_t>(j)] = samples[i];
    }
    return NoiseModel::bootstrap(std::move(reservoir));
}

Result<NoiseModel> fit_gaussian_mixture(std::span<const double> samples, std::uint64_t components,
                                        std::uint64_t max_iters) {
    constexpr const char* kSubject = "Gaussian mixture";
    if (components == 0) return fit_failed(kSubject, "need at least one component");
    const std::size_t n = samples.size();
    // Guarantees that h below is at least 1, so no starting chunk is empty.
    if (n < components) {
        const std::string k = std::to_string(components);
        return fit_failed(kSubject, "need at least " + k + " samples for " + k + " components, got " +
                                        std::to_string(n));
    }
    if (auto bad = non_finite(samples)) return fit_failed(kSubject, std::move(*bad));
    const auto K = static_cast<std::size_t>(components);
    const double dn = static_cast<double>(n);

    // Starting values: K chunks of the sorted samples (total order, -0.0
    // before +0.0), the last one taking the remainder.
    std::vector<Component> comp(K);
    {
        // Sorts a copy, because log_norm is indexed by the original sample order.
        std::vector<double> sorted(samples.begin(), samples.end());
        std::sort(sorted.begin(), sorted.end(),
                  [](double a, double b) { return std::strong_order(a, b) < 0; });
        const std::size_t h = n / K;
        for (std::size_t j = 0; j < K; ++j) {
            const std::size_t begin = j * h;
            // With n = 10 and K = 3, h is 3 and the chunks are [0,3), [3,6) and [6,10).
            const std::size_t end = j + 1 == K ? n : (j + 1) * h;
            const double size = static_cast<double>(end - begin);
            double sum = -0.0;
            for (std::size_t i = begin; i < end; ++i) sum += sorted[i];
            const double mean = sum / size;
            double ss = -0.0;
            for (std::size_t i = begin; i < end; ++i) ss += (sorted[i] - mean) * (sorted[i] - mean);
            comp[j] = {mean, floored_variance(ss / size), 1.0 / static_cast<double>(K)};
        }
    }

    // Per sample only its log-normaliser is kept; a responsibility is
    // recomputed from it and the component's parameters of this iteration.
    std::vector<double> log_norm(n);
    const double uniform = 1.0 / static_cast<double>(K);
    auto responsibility = [&](std::size_t i, const Component& c) {
        if (log_norm[i] == kUniformResponsibility) return uniform;
        return std::exp(c.log_term(samples[i]) - log_norm[i]);
    };
    // Each pass computes all normalisers from the current components, then updates the components.
    // With max_iters of 0 the starting values are used as they are.
    for (std::uint64_t iter = 0; iter < max_iters; ++iter) {
        for (std::size_t i = 0; i < n; ++i) {
            const double x = samples[i];
            double m = -std::numeric_limits<double>::infinity();
            for (const Component& c : comp) {
                const double l = c.log_term(x);
                if (l > m) m = l;
            }
            // Happens when x is so far from each mean that the squared distance overflows and the
            // terms are all minus infinity.
            if (!std::isfinite(m)) {
                log_norm[i] = kUniformResponsibility;
                continue;
            }
            double s = -0.0;
            // Subtracting the largest term first avoids underflow. Terms -1000 and -1001 would
            // both exponentiate to 0, but here s = 1 + 0.3679 and the normaliser is -1000 +
            // 0.3133.
            for (const Component& c : comp) s += std::exp(c.log_term(x) - m);
            log_norm[i] = m + std::log(s);
        }
        // Largest absolute move of a mean or variance in this pass; weights do not count towards
        // it.
        double change = 0.0;
        for (Component& c : comp) {
            double nk = -0.0;
            double sx = -0.0;
            for (std::size_t i = 0; i < n; ++i) {
                const double r = responsibility(i, c);
                nk += r;
                sx += samples[i] * r;
            }
            // A component with almost no share of the samples keeps its mean, variance and weight,
            // which avoids dividing by a vanishing nk.
            if (nk < 1e-9) continue;
            const double mean = sx / nk;
            double sv = -0.0;
            for (std::size_t i = 0; i < n; ++i) {
                const double d = samples[i] - mean;
                // The squared distance uses the new mean, but the responsibility must still use
                // the old parameters, so c stays untouched until both sums are done.
                sv += d * d * responsibility(i, c);
            }
            const double variance = sv / nk;
            const double dm = std::abs(mean - c.mean);
            const double dv = std::abs(variance - c.variance);
            if (dm > change) change = dm;
            if (dv > change) change = dv;
            // Updating in place does not disturb later components, since their responsibilities
            // read only log_norm and their own parameters.
            c = {mean, floored_variance(variance), nk / dn};
        }
        if (change < 1e-6) break;
    }

    std::vector<double> weights;
    std::vector<NoiseModel> models;
    for (const Component& c : comp) {
        // Written as a negation so that a NaN weight is dropped too. The remaining weights are not
        // rescaled, as a Mixture keeps its total beside them.
        if (!(c.weight > 1e-6)) continue;
        Result<NoiseModel> g = NoiseModel::gaussian(c.mean, std::sqrt(c.variance));
        if (!g.ok()) return std::move(g).error();
        weights.push_back(c.weight);
        models.push_back(std::move(g).value());
    }
    return NoiseModel::mixture(std::move(weights), std::move(models));
}

}  // namespace korvel::stats
