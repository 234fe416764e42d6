// Piecewise-linear signals and the operations dense-time robustness builds
// from them.
//
// A `PwlSignal` is a list of points in ascending order of time, no two at the
// same time. Between two points the value is linear; before the first point
// and after the last it is held. A segment with a non-finite end is held at
// its left value. Every signal returned here is normalised: points in
// ascending IEEE total order of their times (so -0 before +0), and of points
// whose times compare equal only the first is kept.
//
// The operations live in one file per concept: pwl_signal.cpp (readings,
// order, crossings), pwl_combine.cpp, pwl_window.cpp (whole window signals),
// pwl_window_at.cpp (windows read at given times), pwl_window_combined.cpp,
// pwl_nested.cpp, pwl_until.cpp and pwl_buffers.cpp (the `detail` pool);
// pwl_internal.h holds what they share.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <vector>

#include "semantics/window.h"
#include "semantics/witness_fold.h"

namespace korvel::semantics {

struct PwlSignal {
    std::vector<double> times;
    std::vector<double> values;

    std::size_t size() const { return times.size(); }
};

/// The value at time x (the signal must have at least one point).
double pwl_value_at(const PwlSignal& s, double x);

/// The values at the ascending times xs (out.size() of them, at most
/// xs.size()), each the value `pwl_value_at` gives, read in one forward scan.
void pwl_values_at(const PwlSignal& s, std::span<const double> xs, std::span<double> out);

/// `pwl_values_at` of the signal through the points (times[i], values[i]).
void pwl_values_at(std::span<const double> times, std::span<const double> values, std::span<const double> xs,
                   std::span<double> out);

/// The value at x on segment k, the last point whose time is at or before x
/// (x strictly inside the signal's time range).
double pwl_segment_value(std::span<const double> times, std::span<const double> values,
                         std::size_t k, double x);

/// Sorts points by time (stable, IEEE total order) and keeps the first of
/// each run of points whose times compare equal.
void normalize_pwl(PwlSignal& s);

/// Sorts bare times in IEEE total order and keeps the first of each run of
/// times that compare equal.
void sort_and_thin(std::vector<double>& times);

/// The crossing of two straight pieces with difference du at time u and dw
/// at time w > u: when both are non-zero and exactly one is below 0, x =
/// ((w - u) * du) / (du - dw) + u, counted only when u < x < w. Finite
/// differences for which that form overflows are crossed in a scaled form.
bool crossing_point(double u, double du, double w, double dw, double& x);

enum class Combine { Min, Max };

/// Pointwise min or max (NaN-ignoring) of two signals, with a breakpoint
/// wherever the two cross between breakpoints of either.
PwlSignal pwl_combine(const PwlSignal& a, const PwlSignal& b, Combine op);

/// `pwl_combine` of the signals through the points (times[i], a[i]) and
/// (times[i], b[i]) (strictly increasing times, at least one), the same
/// signal to the bit, without merging or searching the times.
PwlSignal pwl_combine_at_points(std::span<const double> times, std::span<const double> a,
                                std::span<const double> b, Combine op);

/// The absolute value (negated when `negate`) of the signal through the
/// points (times[i], d[i]), with the zero crossings between samples added.
PwlSignal abs_with_crossings(std::span<const double> times, std::span<const double> d,
                             bool negate);

/// The minimum or maximum of s over the closed window [t + a, t + b] for
/// every t, with s held outside its points (a <= b, either may be infinite).
/// NaN point values inside a window are ignored.
PwlSignal pwl_window_extremum(const PwlSignal& s, Extremum kind, double a, double b);

/// The signal `pwl_window_extremum` gives, at each of the ascending times xs
/// (out.size() == xs.size()), where each x is a time at which that signal has
/// a point of its own rather than a crossing (an end of s, or t - a or t - b
/// for a point time t of s), or lies between two such points over which the
/// signal is constant (where every window from one to the other sees only
/// the value held past an end of s). Then out[i] is that point's value, or
/// that constant, and the result is true; it is false (out unspecified) when
/// some x is neither. `held`, when given, is set to whether some x is such a
/// constant's rather than a point's.
bool pwl_window_extremum_at(const PwlSignal& s, Extremum kind, double a, double b,
                            std::span<const double> xs, std::span<double> out, bool* held = nullptr);

/// `pwl_window_extremum_at` of the signal through the points (times[i],
/// values[i]) (ascending times, at least one point), read at those same
/// times (out.size() == times.size()): the values are the same, and a
/// window from or up to 0 takes them in one pass of its own (and is always
/// true: every point time is a time at which that signal has a point).
/// `negative_zero`, when given, is set false only when no value of out is -0;
/// `held` as for `pwl_window_extremum_at`.
bool pwl_window_extremum_at_points(std::span<const double> times, std::span<const double> values,
                                   Extremum kind, double a, double b, std::span<double> out,
                                   bool* negative_zero = nullptr, bool* held = nullptr);

/// Writes the values of the points from..to (from < to) to `out`; false where
/// it cannot.
using PointValuesFill = std::function<bool(std::size_t from, std::size_t to, double* out)>;

/// `pwl_window_extremum_at_points` at every point (out.size() ==
/// times.size()), with the values asked of `fill` a stretch at a time, in
/// ascending order, each at most once (points no window reads are never
/// asked for): only the stretch the windows read is held, so over millions
/// of points the values never pass through memory whole. False also where
/// the fill is, and with fewer than two points or a point at -0, where the
/// whole signal is needed.
bool pwl_window_extremum_over(std::span<const double> times, const PointValuesFill& fill, Extremum kind, double a,
                              double b, std::span<double> out, bool* negative_zero = nullptr, bool* held = nullptr);

/// The window of kind `kind` over [t, t + b] (b >= 0) of
/// `abs_with_crossings(times, d, negate)`, read at those same times
/// (out.size() == times.size()): the values `pwl_window_extremum_at` reads
/// there, without building the signal. True where the crossings are shown
/// not to decide a value: the window takes the side away from them (a
/// minimum of -|d| or a maximum of |d|), each crossing is strictly nearer
/// zero than the larger end of its gap, every edge t + b is a time or past
/// the last one, and no time is -0; false (out unspecified) otherwise.
/// `negative_zero` as for `pwl_window_extremum_at_points`.
bool pwl_window_over_abs_at_points(std::span<const double> times, std::span<const double> d, bool negate,
                                   Extremum kind, double b, std::span<double> out, bool* negative_zero = nullptr);

/// The window of kind `kind` over [t, t + wb] (wb >= 0) of
/// `pwl_combine_at_points(times, a, b, op)`, read at those same times: the
/// values `pwl_window_extremum_at` reads there, without building the signal.
/// True where every edge t + wb is a time or past the last one, no time is
/// -0, and either the crossings are shown not to decide a value (the window
/// is of the combination's own kind, a minimum of a min or a maximum of a
/// max, each crossing is strictly beaten by an end of its gap, and no
/// combined value between the first and the last is -0) or no combined
/// value and no crossing's value is zero or NaN (each gap's crossing is then
/// folded in with the point after it); false (out unspecified) otherwise.
/// `negative_zero` as for `pwl_window_extremum_at_points`.
bool pwl_window_over_combined_at_points(std::span<const double> times, std::span<const double> a,
                                        std::span<const double> b, Combine op, Extremum kind, double wb,
                                        std::span<double> out, bool* negative_zero = nullptr);

/// The window of kind `outer` over [t, t + outer_b] of the window of kind
/// `inner` over [t, t + inner_b] of the signal through the points (times[i],
/// values[i]), read at the first out.size() of those times: the values
/// `pwl_window_extremum_at` reads there off `pwl_window_extremum`'s signal of
/// the inner window, without building that signal (its crossings between
/// points are taken into account only where they can decide a value). True
/// where those values are shown to be the same to the bit: at least two
/// points, finite non-zero values and runs of moderate size, the inner
/// window's candidates the points themselves, and every edge t + inner_b and
/// t + outer_b a point time or past the last one (no value is -0 then);
/// false (out unspecified) otherwise.
bool pwl_nested_windows_at_points(std::span<const double> times, std::span<const double> values, Extremum inner,
                                  double inner_b, Extremum outer, double outer_b, std::span<double> out);

/// `pwl_nested_windows_at_points` at every point (out.size() ==
/// times.size()), with the values asked of `fill` as for
/// `pwl_window_extremum_over` (here every point once). False also where
/// `fill` is.
bool pwl_nested_windows_over(std::span<const double> times, const PointValuesFill& fill, Extremum inner,
                             double inner_b, Extremum outer, double outer_b, std::span<double> out);

/// Whether the window of [a, b] (0 < a <= b) over a signal with a point at
/// every one of the ascending times (at least two, none at -0) reads, at
/// each time t, what the window of [0, b - a] over it reads at t + a: each
/// t + a is a time t' with t' - a == t (so the window's signal has a point
/// at t), or lies past the last, where the window sees only the value held
/// past the end and its signal is that constant at t (no time shifted back
/// by a lies after t, and the last one shifted back and forth again is not
/// before the last); and t + b and (t + a) + (b - a) have the same
/// first time at or after them, equal to both, or none. `held`, when given,
/// is set to whether some t + a lies past the last time (where the window's
/// signal may have no point of its own at t).
bool pwl_window_from_zero_shifts(std::span<const double> times, double a, double b, bool* held = nullptr);

/// Where `pwl_window_from_zero_shifts` holds and `values` are the window
/// from 0's values at every time, replaces each with the value at t + a
/// (at the last time where t + a lies past it): the shifted window's values.
void pwl_shift_window_from_zero(std::span<const double> times, double a, std::span<double> values);

/// Until over [lo, hi] (hi = +inf when unbounded) of the left signal `a`
/// and the right signal `b`. A window holding more than `short_scan`
/// breakpoints folds them in a sliding queue, so the cost does not grow with
/// the window length; the results are the same either way.
PwlSignal dense_until(const PwlSignal& a, const PwlSignal& b, double lo, double hi,
                      std::size_t short_scan = kShortWitnessScan);

/// Since over [lo, hi] (hi = +inf when unbounded).
PwlSignal dense_since(const PwlSignal& a, const PwlSignal& b, double lo, double hi,
                      std::size_t short_scan = kShortWitnessScan);

/// Until over [lo, hi] of the signals a and b read at the ascending times xs
/// (out.size() == xs.size()), each the time of a point of a or of b: the
/// values of the points `dense_until` gives there, each a point of its own
/// (every aligned time is one). False (out unspecified) where an operand
/// read at an aligned time is NaN.
bool dense_until_at(const PwlSignal& a, const PwlSignal& b, double lo, double hi, std::span<const double> xs,
                    std::span<double> out);

/// `dense_until_at` for Since.
bool dense_since_at(const PwlSignal& a, const PwlSignal& b, double lo, double hi, std::span<const double> xs,
                    std::span<double> out);

/// Until over [lo, hi] of the signals through the points (times[i], a[i])
/// and (times[i], b[i]) (strictly increasing times over a finite span), read
/// at those same times (out.size() == times.size()): the values of the
/// points `dense_until` gives there, each a point of its own. False (out
/// unspecified) where an operand holds NaN.
bool dense_until_at_points(std::span<const double> times, std::span<const double> a, std::span<const double> b,
                           double lo, double hi, std::span<double> out);

/// `dense_until_at_points` for Since.
bool dense_since_at_points(std::span<const double> times, std::span<const double> a, std::span<const double> b,
                           double lo, double hi, std::span<double> out);

/// Whether one of the values [from, to) is -0: one pass without a branch
/// per value.
bool has_negative_zero_value(const double* from, const double* to);

namespace detail {

/// Buffers kept per thread between evaluations, so that repeated dense
/// evaluations reuse memory that is already mapped instead of touching fresh
/// pages. A buffer comes back empty with its capacity; buffers are retained
/// up to a bounded total size per thread.
std::vector<double> take_buffer();
/// A buffer of n values for a caller that writes every one of them: what it
/// held before is left instead of being cleared, so only values beyond its
/// former length are written on the way.
std::vector<double> take_buffer_of_size(std::size_t n);
void give_buffer(std::vector<double>&& buffer);
std::vector<std::size_t> take_index_buffer();
void give_index_buffer(std::vector<std::size_t>&& buffer);
/// Gives both lists of a signal back.
void recycle(PwlSignal&& s);

}  // namespace detail

}  // namespace korvel::semantics
