// Pointwise combinations of signals: the min or max of two (`pwl_combine`,
// `pwl_combine_at_points`) and the absolute value of one
// (`abs_with_crossings`), each with a point added wherever the operands
// cross between their points.
#include "semantics/pwl.h"

#include <cmath>

#include "large_buffer.h"
#include "semantics/pwl_internal.h"

namespace korvel::semantics {

using namespace pwl_internal;

using detail::give_buffer;
using detail::take_buffer;

PwlSignal pwl_combine(const PwlSignal& a, const PwlSignal& b, Combine op) {
    std::vector<double> base = merge_times(a.times, b.times);
    std::vector<double> times = take_buffer();
    reserve_large(times, base.size() * 2);
    {
        Cursor ca(a), cb(b);
        double pa = 0.0, pb = 0.0;  // the operands at the previous time
        for (std::size_t i = 0; i < base.size(); ++i) {
            const double ya = ca.at(base[i]);
            const double yb = cb.at(base[i]);
            double x;
            if (i > 0 && cross_pieces(base[i - 1], pa, pb, base[i], ya, yb, x)) times.push_back(x);
            times.push_back(base[i]);
            pa = ya;
            pb = yb;
        }
    }
    give_buffer(std::move(base));
    PwlSignal out;
    out.times = std::move(times);
    out.values = take_buffer();
    resize_large(out.values, out.times.size());
    Cursor ca(a), cb(b);
    for (std::size_t i = 0; i < out.times.size(); ++i) {
        const double x = ca.at(out.times[i]);
        const double y = cb.at(out.times[i]);
        out.values[i] = combined(op, x, y);
    }
    return out;
}

PwlSignal pwl_combine_at_points(std::span<const double> times, std::span<const double> a, std::span<const double> b,
                                Combine op) {
    // pwl_combine merges the two lists of times into this one list and reads
    // both signals at each time and at each crossing between two: a reading
    // at a point is the point's value, or read_with's at a zero, and a
    // crossing lies strictly inside a segment, read off that segment.
    const double* t = times.data();
    const double* va = a.data();
    const double* vb = b.data();
    const std::size_t m = times.size();
    PwlSignal out{take_buffer(), take_buffer()};
    reserve_large(out.times, m * 2);
    reserve_large(out.values, m * 2);
    auto combine = [op](double x, double y) { return combined(op, x, y); };
    double pa = 0.0, pb = 0.0;
    for (std::size_t k = 0; k < m; ++k) {
        const double ya = read_with(t, va, m, k, t[k]);
        const double yb = read_with(t, vb, m, k, t[k]);
        double x;
        if (k > 0 && cross_pieces(t[k - 1], pa, pb, t[k], ya, yb, x)) {
            out.times.push_back(x);
            out.values.push_back(combine(segment_value(t, va, k - 1, x), segment_value(t, vb, k - 1, x)));
        }
        out.times.push_back(t[k]);
        out.values.push_back(combine(ya, yb));
        pa = ya;
        pb = yb;
    }
    return out;
}

PwlSignal abs_with_crossings(std::span<const double> times, std::span<const double> d, bool negate) {
    PwlSignal base{take_buffer(), take_buffer()};
    reserve_large(base.times, times.size());
    base.times.assign(times.begin(), times.end());
    reserve_large(base.values, d.size());
    base.values.assign(d.begin(), d.end());
    normalize_pwl(base);
    PwlSignal out{take_buffer(), take_buffer()};
    reserve_large(out.times, base.size() * 2);
    for (std::size_t i = 0; i < base.size(); ++i) {
        double x;
        if (i > 0 && cross(base.times[i - 1], base.values[i - 1], base.times[i], base.values[i], x)) {
            out.times.push_back(x);
        }
        out.times.push_back(base.times[i]);
    }
    resize_large(out.values, out.times.size());
    Cursor c(base);
    for (std::size_t i = 0; i < out.times.size(); ++i) {
        const double v = std::fabs(c.at(out.times[i]));
        out.values[i] = negate ? -v : v;
    }
    detail::recycle(std::move(base));
    return out;
}

}  // namespace korvel::semantics
