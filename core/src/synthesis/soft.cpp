/*
 * Computes soft extrema in a single pass or two over the values, without allocating, and the
 * weights that go with the LogSumExp form. The public functions pick a kind and hand over to one
 * minimum and one maximum helper per kind; the two-operand forms place their operands in a small
 * array and take the same route, so they agree with the list forms bit for bit.
 */
#include "synthesis/soft.h"

#include <array>
#include <cmath>
#include <limits>
#include <string>

#include "number_format.h"

namespace korvel::synthesis {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// LogSumExp smooths only at a temperature it can divide by; elsewhere it
// gives the exact extremum. NaN is outside the range.
bool smoothing_temperature(double k) { return k > 0.0 && k <= std::numeric_limits<double>::max(); }

double lse_min(std::span<const double> values, double k) {
    double m = kInf;
    for (double x : values)
        if (x < m) m = x;  // false for NaN: ignored
    // An infinite extremum must leave here, since x - m below would be inf - inf, which is NaN.
    if (std::isinf(m) || !smoothing_temperature(k)) return m;
    double s = 0.0;
    // Measuring from m keeps every exponent at or below zero, so nothing overflows, and the
    // minimum itself adds 1, so the logarithm is never negative. For {1, 2} at k = 1 the sum is 1
    // + 0.368 and the result 1 - 0.313 = 0.687.
    for (double x : values) s += std::exp(-k * (x - m));
    return m - std::log(s) / k;
}

double lse_max(std::span<const double> values, double k) {
    double m = -kInf;
    for (double x : values)
        if (x > m) m = x;
    if (std::isinf(m) || !smoothing_temperature(k)) return m;
    double s = 0.0;
    for (double x : values) s += std::exp(k * (x - m));
    return m + std::log(s) / k;
}

// The sums run in list order, so a caller that appends values one at a time
// and keeps the running sums gets the same bits (see smooth.cpp).
double agm_min(std::span<const double> values) {
    double count = 0.0, logs = 0.0, violated = 0.0;
    bool all_positive = true;
    for (double x : values) {
        if (x == kInf) continue;
        count += 1.0;
        if (!(x > 0.0)) all_positive = false;  // zero, negative or NaN
        if (x <= 0.0) violated += x;
        // Once a value fails the test the logarithms are no longer needed, and the check also
        // keeps zero and negative values out of std::log.
        if (all_positive) logs += std::log(x);
    }
    if (count == 0.0) return kInf;
    // Positive values add nothing to the violated sum but still count in the divisor: {2, 0.5}
    // gives exp(0) = 1, while {2, -1} gives -1/2.
    return all_positive ? std::exp(logs / count) : violated / count;
}

double agm_max(std::span<const double> values) {
    double count = 0.0, logs = 0.0, satisfied = 0.0;
    bool all_negative = true;
    for (double x : values) {
        if (x == -kInf) continue;
        count += 1.0;
        if (!(x < 0.0)) all_negative = false;
        if (x >= 0.0) satisfied += x;
        if (all_negative) logs += std::log(-x);
    }
    if (count == 0.0) return -kInf;
    // The geometric mean is taken of the magnitudes and negated afterwards, so {-4, -1} gives -2.
    return all_negative ? -std::exp(logs / count) : satisfied / count;
}

}  // namespace

Result<void> check_smooth_settings(const SmoothConfig& config) {
    const double k = config.temperature;
    // This accepts the same range as smoothing_temperature, so settings that pass never trigger
    // the exact fallback through k.
    if (std::isfinite(k) && k > 0.0) return {};
    std::string message = "temperature must be finite and positive, got ";
    append_display_number(message, k);
    return CoreError::invalid_config("smooth robustness", std::move(message));
}

double soft_min(std::span<const double> values, SoftKind kind, double temperature) {
    return kind == SoftKind::LogSumExp ? lse_min(values, temperature) : agm_min(values);
}

double soft_max(std::span<const double> values, SoftKind kind, double temperature) {
    return kind == SoftKind::LogSumExp ? lse_max(values, temperature) : agm_max(values);
}

double soft_and(double a, double b, SoftKind kind, double temperature) {
    const std::array<double, 2> v{a, b};
    return soft_min(v, kind, temperature);
}

double soft_or(double a, double b, SoftKind kind, double temperature) {
    const std::array<double, 2> v{a, b};
    return soft_max(v, kind, temperature);
}

double soft_implies(double a, double b, SoftKind kind, double temperature) {
    const std::array<double, 2> v{-a, b};
    return soft_max(v, kind, temperature);
}

void softmax_weights(std::span<const double> values, Extreme extreme, double temperature,
                     std::span<double> weights) {
    // The sign turns a minimum into a maximum of -k x, so one path serves both.
    const double s = extreme == Extreme::Max ? temperature : -temperature;
    double r = -kInf;
    for (double x : values) {
        const double z = s * x;
        if (z > r) r = z;
    }
    if (!std::isfinite(r)) {
        for (double& w : weights) w = 0.0;
        return;
    }
    double total = 0.0;
    for (std::size_t i = 0; i < values.size(); ++i) {
        // The largest term is 1 before scaling, so the total cannot be zero. For {1, 2} as a
        // maximum at k = 1 the terms 0.368 and 1 become 0.269 and 0.731.
        weights[i] = std::exp(s * values[i] - r);
        total += weights[i];
    }
    for (double& w : weights) w /= total;
}

}  // namespace korvel::synthesis
