// Soft minimum and soft maximum: the differentiable stand-ins for min and max
// that smooth robustness is built from, their settings, and the weights that
// are their partial derivatives.
//
// Two kinds:
//   LogSumExp               m -/+ ln(sum e^(-/+k (x - m))) / k around the
//                           exact extremum m; approaches it as k grows.
//   ArithmeticGeometricMean the geometric mean of the values when all lie on
//                           the satisfied side, else the mean of the values
//                           on the violated side (temperature not used).
//
// Neither kind fails for any input: NaN and infinities flow through the
// rules documented on `soft_min`, and a LogSumExp temperature outside
// (0, largest finite] gives the exact extremum.
//
// Example:
//   soft_min(std::array{1.0, 1.0}, SoftKind::LogSumExp, 10.0)  // 1 - ln(2)/10
#pragma once

#include <cstdint>
#include <span>

#include "error.h"

namespace korvel::synthesis {

/// Values are the positions of the Python enum class `SoftKind`.
enum class SoftKind : std::uint8_t {
    LogSumExp = 0,
    ArithmeticGeometricMean = 1,
};

/// The smoothing settings, stored as given; `check_smooth_settings` is the
/// one validation, run by every operation that uses them.
struct SmoothConfig {
    double temperature = 10.0;              ///< sharpness k of LogSumExp
    SoftKind kind = SoftKind::LogSumExp;    ///< which soft minimum and maximum
};

/// InvalidConfig "smooth robustness": "temperature must be finite and
/// positive, got {}" unless 0 < temperature < inf (subnormals pass).
Result<void> check_smooth_settings(const SmoothConfig& config);

/// Soft minimum of `values` (possibly empty).
///   LogSumExp: M = the minimum ignoring NaN (+inf when none). M when M is
///     infinite or k is not in (0, largest finite]; else M - ln(S)/k with
///     S = sum, in list order, of e^(-k (x - M)): +inf values add 0, a NaN
///     value makes the result NaN.
///   ArithmeticGeometricMean: c = count of values other than +inf (NaN
///     counted); +inf when c = 0. When every value is above 0, exp of the
///     mean of ln(x) over the values other than +inf; else the sum of the
///     values at most 0, divided by c.
double soft_min(std::span<const double> values, SoftKind kind, double temperature);

/// Soft maximum: the mirror image of `soft_min` (-inf for none; the
/// geometric branch when every value is below 0, negated).
double soft_max(std::span<const double> values, SoftKind kind, double temperature);

/// soft_min([a, b]), soft_max([a, b]) and soft_max([-a, b]).
double soft_and(double a, double b, SoftKind kind, double temperature);
double soft_or(double a, double b, SoftKind kind, double temperature);
double soft_implies(double a, double b, SoftKind kind, double temperature);

/// Which extremum a set of weights belongs to.
enum class Extreme : std::uint8_t { Min, Max };

/// The partial derivatives of the LogSumExp soft minimum or maximum of
/// `values` (not empty) with respect to each value, written to `weights`
/// (as long as `values`): z = s x with s = k for Max and -k for Min,
/// r = max z ignoring NaN; when r is finite w = e^(z - r) / sum of
/// e^(z - r) (in order; a NaN z makes every weight NaN), else every weight 0.
void softmax_weights(std::span<const double> values, Extreme extreme, double temperature,
                     std::span<double> weights);

}  // namespace korvel::synthesis
