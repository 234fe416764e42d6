// Reading a sampled column off at arbitrary times: linear, zero-order hold
// and natural cubic spline interpolation.
//
// The arithmetic below is written in one fixed order so that every path
// (one-shot resampling, prepared tables, any platform without fused
// multiply-adds) gives bit-identical numbers.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace korvel::signal {

/// How a value between two samples is read off.
enum class Interpolation : std::uint8_t {
    Linear = 0,         ///< straight line between the two neighbouring samples
    ZeroOrderHold = 1,  ///< the value of the earlier neighbour
    CubicSpline = 2,    ///< natural cubic spline through all samples
};

/// The cubic on one interval [t_i, t_i+1]: its value at t_i + dx is
/// v_i + ((d dx + c) dx + b) dx.
struct SplineSegment {
    double b;  ///< first-derivative coefficient
    double c;  ///< half the second derivative at t_i
    double d;  ///< third-order coefficient
    friend bool operator==(const SplineSegment&, const SplineSegment&) = default;
};

/// Natural spline (zero second derivative at both ends) through n >= 2
/// samples with strictly increasing finite times: writes the n-1 segments
/// into `out` (resized; no other memory is used).
void natural_spline_coefficients(std::span<const double> times, std::span<const double> values,
                                 std::vector<SplineSegment>& out);
std::vector<SplineSegment> natural_spline_coefficients(std::span<const double> times,
                                                       std::span<const double> values);

/// One value per query into `out` (same length as `queries`). `times` and
/// `values` have the same length n >= 1, times strictly increasing and
/// finite; `table` is either empty (no spline table) or holds n-1 segments.
/// Queries outside [t_0, t_n-1] read the end values (no extrapolation); a
/// query equal to a sample time reads that sample for every kind. A cubic
/// spline without a table falls back to the linear value.
void resample_signal(std::span<const double> times, std::span<const double> values,
                     std::span<const SplineSegment> table, Interpolation interp,
                     std::span<const double> queries, std::span<double> out);
std::vector<double> resample_signal(std::span<const double> times, std::span<const double> values,
                                    std::span<const SplineSegment> table, Interpolation interp,
                                    std::span<const double> queries);

}  // namespace korvel::signal
