// Numerical statistics of binomial proportions: the normal quantile, four
// confidence intervals, the regularized incomplete beta function and the two
// sample-size formulas.
//
// Every function here except the sample sizes is pure, allocation-free and
// total: out-of-range inputs give fixed answers instead of failures.
#pragma once

#include <cstdint>
#include <string>

#include "error.h"
#include "stats/settings.h"

namespace korvel::stats {

/// A binomial proportion confidence interval at a stated level.
struct ConfidenceInterval {
    double lower = 0.0;  ///< within [0, 1]
    double upper = 1.0;  ///< within [0, 1]
    double level = 0.0;  ///< the level exactly as requested

    double width() const { return upper - lower; }
    /// "ConfidenceInterval(lower={}, upper={}, level={})".
    std::string repr() const;
};

/// The z with Phi(z) = p: Acklam's rational approximation refined by one
/// Halley step. p <= 0 gives -inf, p >= 1 gives +inf, NaN gives NaN.
double normal_quantile(double p);

/// The interval by `method`. A level outside (0, 1) (NaN included) or zero
/// trials gives [0, 1]; successes above trials count as trials. Every
/// interval is ordered, within [0, 1] and holds k / n, except that Wilson's
/// bounds at k = 0 and k = n are what its formula gives, which can leave a
/// rounding residue of an ulp or so inside [0, 1]. Above 2^24 trials the
/// beta-quantile intervals come from the gamma limit of the beta
/// distribution (a shape parameter below 100) or from integrating it.
ConfidenceInterval binomial_interval(IntervalMethod method, std::uint64_t successes,
                                     std::uint64_t trials, double level);
ConfidenceInterval wilson_bounds(std::uint64_t successes, std::uint64_t trials, double level);
ConfidenceInterval agresti_coull_bounds(std::uint64_t successes, std::uint64_t trials, double level);
ConfidenceInterval clopper_pearson_bounds(std::uint64_t successes, std::uint64_t trials, double level);
ConfidenceInterval jeffreys_bounds(std::uint64_t successes, std::uint64_t trials, double level);

/// I_x(a, b); exactly 0 for x <= 0 and 1 for x >= 1.
double regularized_incomplete_beta(double a, double b, double x);
/// The continued fraction of I_x(a, b) by the modified Lentz method (at
/// most 199 iterations; the current value is returned if they run out).
double beta_continued_fraction(double a, double b, double x);
/// ln Gamma(z) by the Lanczos approximation (g = 7, nine coefficients).
double ln_gamma(double z);
/// The x in [0, 1] with I_x(a, b) = target, by exactly 100 bisections.
double beta_quantile(double a, double b, double target);

namespace detail {
/// The eight-point Gauss-Legendre rule on [-1, 1], nodes ascending; the
/// numerical integrals of the statistics code use it panel by panel.
inline constexpr double kGaussNodes[8] = {-0.9602898564975363, -0.7966664774136267, -0.5255324099163290,
                                          -0.1834346424956498, 0.1834346424956498,  0.5255324099163290,
                                          0.7966664774136267,  0.9602898564975363};
inline constexpr double kGaussWeights[8] = {0.1012285362903763, 0.2223810344533745, 0.3137066458778873,
                                            0.3626837833783620, 0.3626837833783620, 0.3137066458778873,
                                            0.2223810344533745, 0.1012285362903763};
}  // namespace detail

/// Samples for a Wilson half-width `epsilon` at `level`: ceil(z^2 / (4 eps^2)).
Result<std::uint64_t> wilson_samples(double epsilon, double level);
/// Samples for error `epsilon` at confidence 1 - delta: ceil(ln(2/delta) / (2 eps^2)).
Result<std::uint64_t> chernoff_hoeffding_samples(double epsilon, double delta);

}  // namespace korvel::stats
