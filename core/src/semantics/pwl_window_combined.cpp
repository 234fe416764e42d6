// A window from 0 over the absolute value or the min or max of signals
// through the sample points, read at those points without building the
// operand (`pwl_window_over_abs_at_points`,
// `pwl_window_over_combined_at_points`): true only where the operand's
// crossings between points are shown not to change a value.
#include "semantics/pwl.h"

#include <algorithm>
#include <cmath>
#include <type_traits>

#include "minmax.h"
#include "semantics/pwl_internal.h"

namespace korvel::semantics {

using namespace pwl_internal;

namespace {

// cross's plain form without a branch on the data: whether (u, du) and
// (w, dw) cross, at x, where `odd` stays false; `odd` is set where the plain
// form may not be the one cross takes (an overflow or a non-finite
// difference), and the caller asks cross itself.
inline bool plain_cross(double u, double du, double w, double dw, double& x, bool& odd) {
    const double scaled = (w - u) * du;
    const double gap = du - dw;
    x = scaled / gap + u;
    const bool opposite = (du != 0.0) & (dw != 0.0) & ((du < 0.0) != (dw < 0.0));
    odd = opposite & !(std::isfinite(scaled) & std::isfinite(gap));
    return opposite & (u < x) & (x < w);
}

// segment_value's plain form at x strictly inside the segment from (u, p)
// to (w, q), finite ends; `odd` is set where it is not the one
// segment_value takes.
inline double plain_segment_value(double u, double p, double w, double q, double x, bool& odd) {
    const double run = w - u;
    const double value = p + ((x - u) * (q - p)) / run;
    odd |= !(std::isfinite(value) & std::isfinite(run));
    return value;
}

// Whether every upper edge t[i] + b (b >= 0) is a point time or lies past
// the last one.
bool upper_edges_on_points(const double* t, std::size_t m, double b) {
    EdgePositions upper(t, m, b, true);
    std::vector<std::size_t> breaks = detail::take_index_buffer();
    bool on_points = true;
    for (std::size_t c0 = 0; c0 < m && on_points; c0 += kPointChunk) {
        const std::size_t c1 = std::min(m, c0 + kPointChunk);
        breaks.clear();
        if (upper.fill(c0, c1, breaks)) continue;
        const std::size_t* qe = upper.q.data() - c0;
        for (std::size_t i = c0; i < c1; ++i) {
            const std::size_t e = qe[i];
            on_points &= e == m || t[e < m ? e : m - 1] == t[i] + b;
        }
    }
    detail::give_index_buffer(std::move(breaks));
    return on_points;
}

// The window from 0 over [t, t + b] of a signal whose points are the points
// (t[k], v[k]) and at most one crossing inside each gap, h[k] the fold of
// gap k's crossing (from t[k - 1] to t[k]) with v[k] (v[k] where there is
// none), read at the times t, where the caller has shown that the signal
// reads v[k] at t[k] and that no value or crossing value is zero or NaN:
// then every grouping of a window's values gives the same bits, and a
// window that holds whole gaps only, its upper edge a point time or past
// the last one, folds v[i] and h over the gaps after t[i] up to its edge.
// False where an edge lies between two points or a time is -0 (m >= 2).
template <Extremum kind>
bool window_from_zero_over_gaps(const double* t, const double* v, const double* h, std::size_t m, double b,
                                double* out) {
    if (!(b >= 0.0) || has_negative_zero({t, m}) || !upper_edges_on_points(t, m, b)) return false;
    std::vector<double> scratch = detail::take_buffer();
    SlidingExtremum<kind> extremum(h, scratch);
    std::size_t r = 0;  // the first point at or after t[i] + b
    for (std::size_t i = 0; i < m; ++i) {
        const double hi = t[i] + b;
        while (r < m && t[r] < hi) ++r;
        const std::size_t e = r < m ? r : m - 1;
        out[i] = pick<kind>(v[i], extremum.over(i + 1, e + 1));
    }
    detail::give_buffer(std::move(scratch));
    return true;
}

// The window from 0 over [t, t + b] of a signal whose points are the points
// (t[k], v[k]) and crossings between them, read at the times t, where the
// caller has shown that the signal reads v[k] at t[k] and that every
// crossing is strictly beaten, in the window's order, by an end of its gap:
// then a window that holds whole gaps only, its upper edge a point time or
// past the last one, has the extremum, and of equal values the same one, as
// over the points alone, so out is the window over the signal through the
// points. False where an edge lies between two points or a time is -0 (m
// >= 2).
bool window_from_zero_beside_crossings(std::span<const double> times, std::span<const double> v, Extremum kind,
                                       double b, std::span<double> out, bool* negative_zero) {
    const double* t = times.data();
    const std::size_t m = times.size();
    const auto zero = std::lower_bound(times.begin(), times.end(), 0.0);
    if (!(b >= 0.0) || (zero != times.end() && *zero == 0.0 && std::signbit(*zero))) return false;
    if (!upper_edges_on_points(t, m, b)) return false;
    bool zeros = true;
    const bool ok = pwl_window_extremum_at_points(times, v, kind, 0.0, b, out, &zeros);
    if (negative_zero) *negative_zero = zeros;
    return ok;
}

}  // namespace

bool pwl_window_over_abs_at_points(std::span<const double> times, std::span<const double> d, bool negate,
                                   Extremum kind, double b, std::span<double> out, bool* negative_zero) {
    const double* t = times.data();
    const std::size_t m = times.size();
    if (m < 2 || (kind == Extremum::Min) != negate) return false;
    // The crossings, found and read as abs_with_crossings finds and reads
    // them: each must lie strictly nearer zero than the larger end of its
    // gap.
    bool harmless = true;
    for (std::size_t k = 0; k + 1 < m; ++k) {
        double x;
        bool odd, odd_value = false;
        const bool crossing = plain_cross(t[k], d[k], t[k + 1], d[k + 1], x, odd);
        double c = std::fabs(plain_segment_value(t[k], d[k], t[k + 1], d[k + 1], x, odd_value));
        const double end = std::max(std::fabs(d[k]), std::fabs(d[k + 1]));
        if (odd | (crossing & odd_value)) [[unlikely]] {
            if (!cross(t[k], d[k], t[k + 1], d[k + 1], x)) continue;
            c = std::fabs(segment_value(t, d.data(), k, x));
            harmless &= c < end;
            continue;
        }
        harmless &= !crossing | (c < end);
    }
    if (!harmless) return false;
    // The signal's readings and points at the times are those of the signal
    // through the points (t[k], -|d[k]|) (|d[k]| when not negated): a zero
    // there has no crossing after it, so the next point is the same.
    std::vector<double> v = detail::take_buffer_of_size(m);
    for (std::size_t k = 0; k < m; ++k) {
        const double a = std::fabs(d[k]);
        v[k] = negate ? -a : a;
    }
    const bool ok = window_from_zero_beside_crossings(times, v, kind, b, out, negative_zero);
    detail::give_buffer(std::move(v));
    return ok;
}

bool pwl_window_over_combined_at_points(std::span<const double> times, std::span<const double> a,
                                        std::span<const double> b, Combine op, Extremum kind, double wb,
                                        std::span<double> out, bool* negative_zero) {
    const double* t = times.data();
    const double* va = a.data();
    const double* vb = b.data();
    const std::size_t m = times.size();
    if (m < 2) return false;
    const bool own_kind = (kind == Extremum::Min) == (op == Combine::Min);
    auto combine = [op](double x, double y) { return combined(op, x, y); };
    // The points and crossings pwl_combine_at_points gives. A window of the
    // combination's own kind passes over each crossing strictly beaten by
    // an end of its gap: the min of two straight pieces peaks where they
    // cross (the max dips), so the rounding alone could bring it level with
    // an end. The other kind, or where a crossing is not beaten, folds each
    // gap's crossing with the point after it, h[k], and needs every value
    // and crossing value to be neither zero nor NaN (`plain`).
    std::vector<double> v = detail::take_buffer_of_size(m);
    std::vector<double> h;
    bool harmless = true, plain = true;
    auto beaten = [kind](double c, double p, double q) {
        return kind == Extremum::Min ? (c > p) | (c > q) : (c < p) | (c < q);
    };
    auto ordinary = [](double x) { return (x != 0.0) & (x == x); };
    auto with_crossing = [kind](double c, double w) {
        return kind == Extremum::Max ? max_ignoring_nan(c, w) : min_ignoring_nan(c, w);
    };
    // One pass over the gaps; `fold` also keeps h and `plain`, which only
    // the fold over gaps reads.
    auto scan = [&](auto fold_tag) {
        constexpr bool fold = decltype(fold_tag)::value;
        harmless = true;
        if (has_negative_zero_value(va + 1, va + m - 1) || has_negative_zero_value(vb + 1, vb + m - 1)) {
            double pa = 0.0, pb = 0.0;
            for (std::size_t k = 0; k < m; ++k) {
                const double ya = read_with(t, va, m, k, t[k]);
                const double yb = read_with(t, vb, m, k, t[k]);
                v[k] = combine(ya, yb);
                if constexpr (fold) {
                    h[k] = v[k];
                    plain &= ordinary(v[k]);
                }
                double x;
                if (k > 0 && cross_pieces(t[k - 1], pa, pb, t[k], ya, yb, x)) {
                    const double c = combine(segment_value(t, va, k - 1, x), segment_value(t, vb, k - 1, x));
                    harmless &= beaten(c, v[k - 1], v[k]);
                    if constexpr (fold) {
                        plain &= ordinary(c);
                        h[k] = with_crossing(c, v[k]);
                    }
                }
                pa = ya;
                pb = yb;
            }
        } else {
            // Every reading at a point is the point's value; the plain forms
            // without a branch, and cross_pieces and segment_value themselves
            // where those may differ.
            v[0] = combine(va[0], vb[0]);
            if constexpr (fold) {
                h[0] = v[0];
                plain &= ordinary(v[0]);
            }
            for (std::size_t k = 1; k < m; ++k) {
                const double u = t[k - 1], w = t[k];
                const double pa = va[k - 1], pb = vb[k - 1], ya = va[k], yb = vb[k];
                v[k] = combine(ya, yb);
                if constexpr (fold) plain &= ordinary(v[k]);
                double x;
                bool odd, odd_value = false;
                bool crossing = plain_cross(u, pa - pb, w, ya - yb, x, odd);
                double c = combine(plain_segment_value(u, pa, w, ya, x, odd_value),
                                   plain_segment_value(u, pb, w, yb, x, odd_value));
                if (odd | (crossing & odd_value)) [[unlikely]] {
                    crossing = cross_pieces(u, pa, pb, w, ya, yb, x);
                    if (crossing) c = combine(segment_value(t, va, k - 1, x), segment_value(t, vb, k - 1, x));
                }
                harmless &= (!crossing) | beaten(c, v[k - 1], v[k]);
                if constexpr (fold) {
                    plain &= (!crossing) | ordinary(c);
                    h[k] = crossing ? with_crossing(c, v[k]) : v[k];
                }
            }
        }
    };
    if (own_kind) {
        scan(std::false_type{});
    }
    if (!own_kind || !harmless) {
        h = detail::take_buffer_of_size(m);
        scan(std::true_type{});
    }
    bool ok;
    if (own_kind && harmless) {
        // A -0 between the first and the last point reads as -0 or +0
        // depending on the next point, which may be a crossing.
        ok = !has_negative_zero_value(v.data() + 1, v.data() + m - 1) &&
             window_from_zero_beside_crossings(times, v, kind, wb, out, negative_zero);
    } else {
        ok = plain && (kind == Extremum::Max ? window_from_zero_over_gaps<Extremum::Max>(t, v.data(), h.data(), m, wb,
                                                                                         out.data())
                                             : window_from_zero_over_gaps<Extremum::Min>(t, v.data(), h.data(), m, wb,
                                                                                         out.data()));
        // No value folded is a zero.
        if (ok && negative_zero) *negative_zero = false;
    }
    detail::give_buffer(std::move(v));
    if (h.capacity() > 0) detail::give_buffer(std::move(h));
    return ok;
}

}  // namespace korvel::semantics
