#include "stats/intervals.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <string>

#include "minmax.h"
#include "number_format.h"

namespace korvel::stats {

std::string ConfidenceInterval::repr() const {
    std::string out = "ConfidenceInterval(lower=";
    append_display_number(out, lower);
    out += ", upper=";
    append_display_number(out, upper);
    out += ", level=";
    append_display_number(out, level);
    out += ')';
    return out;
}

double normal_quantile(double p) {
    // Acklam's published coefficients.
    constexpr double a1 = -3.969683028665376e+01, a2 = 2.209460984245205e+02,
                     a3 = -2.759285104469687e+02, a4 = 1.383577518672690e+02,
                     a5 = -3.066479806614716e+01, a6 = 2.506628277459239e+00;
    constexpr double b1 = -5.447609879822406e+01, b2 = 1.615858368580409e+02,
                     b3 = -1.556989798598866e+02, b4 = 6.680131188771972e+01,
                     b5 = -1.328068155288572e+01;
    constexpr double c1 = -7.784894002430293e-03, c2 = -3.223964580411365e-01,
                     c3 = -2.400758277161838e+00, c4 = -2.549732539343734e+00,
                     c5 = 4.374664141464968e+00, c6 = 2.938163982698783e+00;
    constexpr double d1 = 7.784695709041462e-03, d2 = 3.224671290700398e-01,
                     d3 = 2.445134137142996e+00, d4 = 3.754408661907416e+00;
    constexpr double p_low = 0.02425, p_high = 1.0 - p_low;

    if (p <= 0.0) return -INFINITY;
    if (p >= 1.0) return INFINITY;
    if (std::isnan(p)) return p;

    double x;
    if (p < p_low) {
        const double q = std::sqrt(-2.0 * std::log(p));
        x = (((((c1 * q + c2) * q + c3) * q + c4) * q + c5) * q + c6) /
            ((((d1 * q + d2) * q + d3) * q + d4) * q + 1.0);
    } else if (p <= p_high) {
        const double q = p - 0.5;
        const double r = q * q;
        x = (((((a1 * r + a2) * r + a3) * r + a4) * r + a5) * r + a6) * q /
            (((((b1 * r + b2) * r + b3) * r + b4) * r + b5) * r + 1.0);
    } else {
        const double q = std::sqrt(-2.0 * std::log(1.0 - p));
        x = -(((((c1 * q + c2) * q + c3) * q + c4) * q + c5) * q + c6) /
            ((((d1 * q + d2) * q + d3) * q + d4) * q + 1.0);
    }
    // One Halley step against the exact distribution function.
    const double e = 0.5 * std::erfc(-x * 0.7071067811865476) - p;
    const double u = e * 2.5066282746310002 * std::exp(x * x / 2.0);
    return x - u / (1.0 + x * u / 2.0);
}

namespace {

// True when the request admits a proper interval; otherwise the answer is [0, 1].
bool interval_defined(std::uint64_t trials, double level) {
    return level < 1.0 && trials != 0 && level > 0.0;
}

ConfidenceInterval whole(double level) { return {0.0, 1.0, level}; }

/// A beta-quantile interval widened, where rounding left k / n just outside
/// it, to hold k / n: the quantiles hold it exactly, but an interval
/// narrower than an ulp of the rate can miss it by one.
ConfidenceInterval holding_rate(ConfidenceInterval ci, std::uint64_t successes, std::uint64_t trials) {
    const double rate = static_cast<double>(std::min(successes, trials)) / static_cast<double>(trials);
    if (ci.lower > rate) ci.lower = rate;
    if (ci.upper < rate) ci.upper = rate;
    return ci;
}

}  // namespace

ConfidenceInterval wilson_bounds(std::uint64_t successes, std::uint64_t trials, double level) {
    if (!interval_defined(trials, level)) return whole(level);
    const double k = static_cast<double>(std::min(successes, trials));
    const double n = static_cast<double>(trials);
    const double z = normal_quantile((level + 1.0) * 0.5);
    const double z2 = z * z;
    const double p_hat = k / n;
    const double d = 1.0 + z2 / n;
    const double center = (p_hat + z2 / (2.0 * n)) / d;
    const double half = std::sqrt(z2 / (4.0 * n * n) + p_hat * (1.0 - p_hat) / n) * (z / d);
    // At a level so close to 1 that z is infinite the bounds are NaN; the
    // NaN-ignoring clamps turn them into the whole of [0, 1].
    return {max_ignoring_nan(center - half, 0.0), min_ignoring_nan(center + half, 1.0), level};
}

ConfidenceInterval agresti_coull_bounds(std::uint64_t successes, std::uint64_t trials, double level) {
    if (!interval_defined(trials, level)) return whole(level);
    const double k = static_cast<double>(std::min(successes, trials));
    const double n = static_cast<double>(trials);
    const double z = normal_quantile((level + 1.0) * 0.5);
    const double z2 = z * z;
    const double n_tilde = n + z2;
    const double p_tilde = (k + z2 / 2.0) / n_tilde;
    const double half = z * std::sqrt(p_tilde * (1.0 - p_tilde) / n_tilde);
    return {max_ignoring_nan(p_tilde - half, 0.0), min_ignoring_nan(p_tilde + half, 1.0), level};
}

namespace {

// From this many trials on, the beta quantiles below take the large-count
// path: ln Gamma of a + b near n loses its last digits, b ln(1 - x) loses
// all of them for x below 1e-16, and the continued fraction no longer
// converges when both shape parameters are large, so that the bounds drift
// (by about 1e-8 relative here, and across k / n near 2^53 trials).
constexpr std::uint64_t kLargeTrials = std::uint64_t{1} << 24;

// Below this shape parameter (the other one is then above kLargeTrials -
// 100) the large-count path reads the beta distribution as the gamma
// distribution it tends to; above it the distribution is integrated.
constexpr double kSmallShape = 100.0;

// The relative width, 2^-52, down to which the large-count bisection
// narrows its bracket: between one and two ulps of the upper end.
constexpr double kBracketResolution = 0x1p-52;

/// ln(1 + u) - u without the cancellation of the two near u = 0.
double log1p_minus(double u) {
    if (std::fabs(u) > 0.01) return std::log1p(u) - u;
    double term = u, sum = 0.0;
    for (int k = 2; k <= 12; ++k) {
        term *= -u;
        sum += term / k;
    }
    return sum;  // -u^2/2 + u^3/3 - ...
}

struct Tails {
    double lower;  ///< P(X <= x)
    double upper;  ///< P(X > x)
};

/// The regularized incomplete gamma functions P(a, y) and Q(a, y) for a
/// below kSmallShape: the series below a + 1, the continued fraction (by the
/// modified Lentz method) above, each giving the smaller tail directly.
Tails gamma_tails(double a, double y) {
    if (!(y > 0.0)) return {0.0, 1.0};
    if (std::isinf(y)) return {1.0, 0.0};
    const double front = std::exp(a * std::log(y) - y - ln_gamma(a));
    if (y < a + 1.0) {
        double term = 1.0 / a, sum = term;
        for (int n = 1; n < 2000; ++n) {
            term *= y / (a + n);
            sum += term;
            if (std::fabs(term) < std::fabs(sum) * 1e-17) break;
        }
        const double p = std::min(sum * front, 1.0);
        return {p, 1.0 - p};
    }
    constexpr double tiny = 1e-300;
    double b = y + 1.0 - a, c = 1.0 / tiny, d = 1.0 / b, h = d;
    for (int n = 1; n < 2000; ++n) {
        const double an = -n * (n - a);
        b += 2.0;
        d = an * d + b;
        if (std::fabs(d) < tiny) d = tiny;
        c = b + an / c;
        if (std::fabs(c) < tiny) c = tiny;
        d = 1.0 / d;
        const double delta = d * c;
        h *= delta;
        if (std::fabs(delta - 1.0) < 3e-16) break;
    }
    const double q = std::min(h * front, 1.0);
    return {1.0 - q, q};
}

/// The tails of Beta(a, b) at x when one shape parameter is below
/// kSmallShape and the other is huge: with s the small one and l the large
/// one, -(l + (s - 1) / 2) ln(1 - x) (ln x when b is the small one) is
/// gamma-distributed with shape s up to a relative error of order
/// (s / l)^2, below 1e-10 here.
Tails small_shape_tails(double a, double b, double x) {
    if (x <= 0.0) return {0.0, 1.0};
    if (x >= 1.0) return {1.0, 0.0};
    if (a < b) return gamma_tails(a, -(b + (a - 1.0) / 2.0) * std::log1p(-x));
    const Tails t = gamma_tails(b, -(a + (b - 1.0) / 2.0) * std::log(x));
    return {t.upper, t.lower};
}

/// The beta distribution with both shape parameters at least kSmallShape,
/// integrated over 40 standard deviations either side of its mode, where
/// all but a negligible part of its mass lies, by eight-point Gauss-Legendre
/// panels. Each tail keeps its own running sums, so a small tail
/// probability is never a difference of two near 1.
class LargeShapeBeta {
public:
    LargeShapeBeta(double a, double b) : a_(a), b_(b) {
        const double r = a + b;
        mode_ = (a - 1.0) / (r - 2.0);
        mode_complement_ = (b - 1.0) / (r - 2.0);
        const double sd = std::sqrt((a / r) * (b / r) / (r + 1.0));
        lo_ = std::max(0.0, mode_ - 40.0 * sd);
        hi_ = std::min(1.0, mode_ + 40.0 * sd);
        width_ = (hi_ - lo_) / kPanels;
        prefix_[0] = 0.0;
        for (int j = 0; j < kPanels; ++j) prefix_[j + 1] = prefix_[j] + integral(start(j), end(j));
        suffix_[kPanels] = 0.0;
        for (int j = kPanels; j-- > 0;) suffix_[j] = suffix_[j + 1] + integral(start(j), end(j));
    }

    /// P(X <= x).
    double lower_tail(double x) const {
        if (x <= lo_) return 0.0;
        if (x >= hi_) return 1.0;
        const int j = panel(x);
        return (prefix_[j] + integral(start(j), x)) / prefix_[kPanels];
    }
    /// P(X > x).
    double upper_tail(double x) const {
        if (x >= hi_) return 0.0;
        if (x <= lo_) return 1.0;
        const int j = panel(x);
        return (suffix_[j + 1] + integral(x, end(j))) / suffix_[0];
    }

private:
    static constexpr int kPanels = 160;

    double start(int j) const { return lo_ + j * width_; }
    double end(int j) const { return j + 1 == kPanels ? hi_ : lo_ + (j + 1) * width_; }
    int panel(double x) const { return std::min(kPanels - 1, static_cast<int>((x - lo_) / width_)); }

    /// The density over its value at the mode, whose first-order terms
    /// cancel exactly and are left out.
    double density(double t) const {
        const double d = t - mode_;
        return std::exp((a_ - 1.0) * log1p_minus(d / mode_) + (b_ - 1.0) * log1p_minus(-d / mode_complement_));
    }
    double integral(double from, double to) const {
        const double half = 0.5 * (to - from), mid = 0.5 * (to + from);
        double sum = 0.0;
        for (int i = 0; i < 8; ++i) sum += detail::kGaussWeights[i] * density(mid + half * detail::kGaussNodes[i]);
        return sum * half;
    }

    double a_, b_;
    double mode_, mode_complement_;  ///< the mode and 1 minus it, each from its own shape parameter
    double lo_, hi_, width_;
    std::array<double, kPanels + 1> prefix_;  ///< prefix_[j]: the mass of panels 0 .. j - 1
    std::array<double, kPanels + 1> suffix_;  ///< suffix_[j]: the mass of panels j .. kPanels - 1
};

/// The x with P(X <= x) = tail (`upper` false) or P(X > x) = tail (`upper`
/// true) for X ~ Beta(a, b), a + b above kLargeTrials, by the same 100
/// bisections as `beta_quantile`, continued while the bracket is wider than
/// an ulp or two of its upper end: 100 halvings of [0, 1] resolve 2^-101
/// absolutely, which leaves bounds below 2^-48 short of their last digits
/// (and bounds near 1e-36 at that absolute step), while those above keep
/// exactly the values the 100 give.
double large_count_beta_quantile(double a, double b, double tail, bool upper) {
    std::optional<LargeShapeBeta> large;
    if (std::min(a, b) >= kSmallShape) large.emplace(a, b);
    // The probability beyond x on the side of the tail asked for.
    auto beyond = [&](double x) {
        if (large) return upper ? large->upper_tail(x) : large->lower_tail(x);
        const Tails t = small_shape_tails(a, b, x);
        return upper ? t.upper : t.lower;
    };
    double lo = 0.0, hi = 1.0;
    // Past the first 100 the halvings stop where the midpoint can no longer
    // move (a bound in the subnormal range), and after 1100 in any case.
    for (int i = 0; i < 1100; ++i) {
        if (i >= 100 && !(hi - lo > hi * kBracketResolution)) break;
        const double mid = (lo + hi) / 2.0;
        if (!(mid > lo && mid < hi)) break;
        // The lower tail grows with x, the upper one falls.
        if (upper ? beyond(mid) > tail : tail > beyond(mid)) {
            lo = mid;
        } else {
            hi = mid;
        }
    }
    return (lo + hi) / 2.0;
}

/// A beta-quantile interval for many trials: the lower bound from
/// Beta(lower_a, lower_b), the upper one from Beta(upper_a, upper_b), each
/// end fixed where the method fixes it.
ConfidenceInterval large_count_interval(std::uint64_t successes, std::uint64_t trials, double level,
                                        double lower_a, double lower_b, double upper_a, double upper_b) {
    const double alpha_half = (1.0 - level) / 2.0;
    const double lower = successes == 0 ? 0.0 : large_count_beta_quantile(lower_a, lower_b, alpha_half, false);
    const double upper = successes >= trials ? 1.0 : large_count_beta_quantile(upper_a, upper_b, alpha_half, true);
    return holding_rate({lower, upper, level}, successes, trials);
}

}  // namespace

ConfidenceInterval clopper_pearson_bounds(std::uint64_t successes, std::uint64_t trials, double level) {
    if (!interval_defined(trials, level)) return whole(level);
    const double k = static_cast<double>(std::min(successes, trials));
    const double n = static_cast<double>(trials);
    if (trials > kLargeTrials) return large_count_interval(successes, trials, level, k, n - k + 1.0, k + 1.0, n - k);
    const double alpha_half = (1.0 - level) / 2.0;
    const double lower = successes == 0 ? 0.0 : beta_quantile(k, n - k + 1.0, alpha_half);
    const double upper = successes >= trials ? 1.0 : beta_quantile(k + 1.0, n - k, 1.0 - alpha_half);
    return holding_rate({lower, upper, level}, successes, trials);
}

ConfidenceInterval jeffreys_bounds(std::uint64_t successes, std::uint64_t trials, double level) {
    if (!interval_defined(trials, level)) return whole(level);
    const double k = static_cast<double>(std::min(successes, trials));
    const double n = static_cast<double>(trials);
    const double a = k + 0.5, b = n - k + 0.5;
    if (trials > kLargeTrials) return large_count_interval(successes, trials, level, a, b, a, b);
    const double alpha_half = (1.0 - level) / 2.0;
    const double lower = successes == 0 ? 0.0 : beta_quantile(a, b, alpha_half);
    const double upper = successes >= trials ? 1.0 : beta_quantile(a, b, 1.0 - alpha_half);
    return holding_rate({lower, upper, level}, successes, trials);
}

ConfidenceInterval binomial_interval(IntervalMethod method, std::uint64_t successes,
                                     std::uint64_t trials, double level) {
    switch (method) {
        case IntervalMethod::ClopperPearson: return clopper_pearson_bounds(successes, trials, level);
        case IntervalMethod::Jeffreys: return jeffreys_bounds(successes, trials, level);
        case IntervalMethod::AgrestiCoull: return agresti_coull_bounds(successes, trials, level);
        case IntervalMethod::Wilson: break;
    }
    return wilson_bounds(successes, trials, level);
}

double ln_gamma(double z) {
    static constexpr double c[9] = {0.99999999999980993,     676.5203681218851,
                                    -1259.1392167224028,     771.32342877765313,
                                    -176.61502916214059,     12.507343278686905,
                                    -0.13857109526572012,    9.9843695780195716e-6,
                                    1.5056327351493116e-7};
    const double w = z - 1.0;
    double a = c[0];
    for (int i = 1; i < 9; ++i) a += c[i] / (w + static_cast<double>(i));
    const double t = w + 7.5;
    return 0.9189385332046727 + (w + 0.5) * std::log(t) - t + std::log(a);
}

double beta_continued_fraction(double a, double b, double x) {
    constexpr double tiny = 1e-300, eps = 1e-14;
    double c = 1.0;
    double d = 1.0 - (a + b) * x / (a + 1.0);
    if (std::fabs(d) < tiny) d = tiny;
    d = 1.0 / d;
    double h = d;
    for (int m = 1; m <= 199; ++m) {
        const double md = static_cast<double>(m);
        const double alpha = md * (b - md) * x / ((a + 2.0 * md - 1.0) * (a + 2.0 * md));
        d = 1.0 + alpha * d;
        c = 1.0 + alpha / c;
        if (std::fabs(d) < tiny) d = tiny;
        if (std::fabs(c) < tiny) c = tiny;
        d = 1.0 / d;
        h = h * (d * c);
        const double beta = -(a + md) * (a + b + md) * x / ((a + 2.0 * md) * (a + 2.0 * md + 1.0));
        d = 1.0 + beta * d;
        c = 1.0 + beta / c;
        if (std::fabs(d) < tiny) d = tiny;
        if (std::fabs(c) < tiny) c = tiny;
        d = 1.0 / d;
        const double delta = d * c;
        h = h * delta;
        if (std::fabs(delta - 1.0) < eps) break;
    }
    return h;
}

double regularized_incomplete_beta(double a, double b, double x) {
    if (x <= 0.0) return 0.0;
    if (x >= 1.0) return 1.0;
    const double front = std::exp(ln_gamma(a + b) - ln_gamma(a) - ln_gamma(b) + a * std::log(x) +
                                  b * std::log(1.0 - x));
    if (x < (a + 1.0) / (a + b + 2.0)) return front * beta_continued_fraction(a, b, x) / a;
    return 1.0 - front * beta_continued_fraction(b, a, 1.0 - x) / b;
}

double beta_quantile(double a, double b, double target) {
    if (target <= 0.0) return 0.0;
    if (target >= 1.0) return 1.0;
    double lo = 0.0, hi = 1.0;
    for (int i = 0; i < 100; ++i) {
        const double mid = (lo + hi) / 2.0;
        if (target > regularized_incomplete_beta(a, b, mid)) {
            lo = mid;
        } else {
            hi = mid;
        }
    }
    return (lo + hi) / 2.0;
}

namespace {

// Ceiling to an unsigned count, saturating: >= 2^64 gives 2^64 - 1, negative
// values and NaN give 0.
std::uint64_t saturating_count(double x) {
    const double c = std::ceil(x);
    if (!(c > 0.0)) return 0;
    if (c >= 18446744073709551616.0) return ~std::uint64_t{0};
    return static_cast<std::uint64_t>(c);
}

// The arguments of a sample-size rule: a finite, positive `epsilon`, then a
// probability `name` strictly inside (0, 1). The first refusal, if any.
std::optional<CoreError> sizing_error(const char* subject, double epsilon, const char* name, double p) {
    if (!(std::isfinite(epsilon) && epsilon > 0.0)) {
        return CoreError::invalid_config(subject, "epsilon must be finite and positive, got " + display_number(epsilon));
    }
    if (!(std::isfinite(p) && p > 0.0 && p < 1.0)) {
        return CoreError::invalid_config(subject, std::string(name) + " must be in (0, 1), got " + display_number(p));
    }
    return std::nullopt;
}

}  // namespace

Result<std::uint64_t> wilson_samples(double epsilon, double level) {
    if (auto e = sizing_error("Wilson sample sizing", epsilon, "level", level)) return std::move(*e);
    const double z = normal_quantile((level + 1.0) * 0.5);
    return saturating_count(z * z / (4.0 * epsilon * epsilon));
}

Result<std::uint64_t> chernoff_hoeffding_samples(double epsilon, double delta) {
    if (auto e = sizing_error("Chernoff-Hoeffding", epsilon, "delta", delta)) return std::move(*e);
    return saturating_count(std::log(2.0 / delta) / (2.0 * epsilon * epsilon));
}

}  // namespace korvel::stats
