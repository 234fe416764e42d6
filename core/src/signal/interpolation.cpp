#include "signal/interpolation.h"

#include <algorithm>
#include <cassert>
#include <cstddef>

namespace korvel::signal {
namespace {

/// Largest i with t[i] <= q, given t[0] < q < t[n-1]. Queries usually come
/// in increasing order, so the search gallops forward from the previous
/// answer when that lies at or below q, and bisects the whole range otherwise;
/// either way the answer is the same index.
std::size_t locate(std::span<const double> t, double q, std::size_t hint) {
    std::size_t lo = 0;
    std::size_t hi = t.size() - 1;  // t[lo] <= q < t[hi]
    if (hint < hi && t[hint] <= q) {
        lo = hint;
        for (std::size_t step = 1;; step *= 2) {
            const std::size_t probe = lo + step;
            if (probe >= hi) break;
            if (!(t[probe] <= q)) {
                hi = probe;
                break;
            }
            lo = probe;
        }
    }
    const auto first_after = std::upper_bound(t.begin() + static_cast<std::ptrdiff_t>(lo) + 1,
                                              t.begin() + static_cast<std::ptrdiff_t>(hi), q);
    return static_cast<std::size_t>(first_after - t.begin()) - 1;
}

}  // namespace

void natural_spline_coefficients(std::span<const double> t, std::span<const double> v,
                                 std::vector<SplineSegment>& out) {
    const std::size_t n = t.size();
    assert(n >= 2 && v.size() == n);
    out.assign(n - 1, SplineSegment{0.0, 0.0, 0.0});
    if (n == 2) {
        out[0].b = (v[1] - v[0]) / (t[1] - t[0]);
        return;
    }
    // The tridiagonal solve needs mu[i], z[i] for i = 1..n-2 and c[i] for
    // i = 0..n-1 with c[0] = c[n-1] = 0. They live in the segment table
    // itself (mu in d, z in b, c in c) until the last pass overwrites b and d,
    // so the whole computation touches no memory besides its result.
    // alpha[i] is formed where it is consumed; the expression is unchanged.
    double mu_prev = 0.0;
    double z_prev = 0.0;
    for (std::size_t i = 1; i + 1 < n; ++i) {
        const double h_prev = t[i] - t[i - 1];
        const double h = t[i + 1] - t[i];
        const double alpha = ((v[i + 1] - v[i]) / h - (v[i] - v[i - 1]) / h_prev) * 3.0;
        const double l = (h_prev + h) * 2.0 - mu_prev * h_prev;
        const double mu = h / l;
        const double z = (alpha - z_prev * h_prev) / l;
        out[i].d = mu;
        out[i].b = z;
        mu_prev = mu;
        z_prev = z;
    }
    double c_next = 0.0;  // c[n-1]
    for (std::size_t j = n - 2; j >= 1; --j) {
        const double c = out[j].b - out[j].d * c_next;
        out[j].c = c;
        c_next = c;
    }
    out[0].c = 0.0;
    for (std::size_t i = 0; i + 1 < n; ++i) {
        const double h = t[i + 1] - t[i];
        const double c0 = out[i].c;
        const double c1 = i + 2 < n ? out[i + 1].c : 0.0;
        out[i].b = (v[i + 1] - v[i]) / h - ((c0 * 2.0 + c1) * h) / 3.0;
        out[i].d = (c1 - c0) / (h * 3.0);
    }
}

std::vector<SplineSegment> natural_spline_coefficients(std::span<const double> times,
                                                       std::span<const double> values) {
    std::vector<SplineSegment> table;
    natural_spline_coefficients(times, values, table);
    return table;
}

void resample_signal(std::span<const double> t, std::span<const double> v,
                     std::span<const SplineSegment> table, Interpolation interp,
                     std::span<const double> queries, std::span<double> out) {
    const std::size_t n = t.size();
    assert(n >= 1 && v.size() == n && out.size() == queries.size());
    assert(table.empty() || table.size() == n - 1);
    const bool spline = interp == Interpolation::CubicSpline && !table.empty();
    const double first = t[0];
    const double last = t[n - 1];
    std::size_t hint = 0;
    for (std::size_t k = 0; k < queries.size(); ++k) {
        const double q = queries[k];
        if (q <= first) {
            out[k] = v[0];
            continue;
        }
        if (q >= last) {
            out[k] = v[n - 1];
            continue;
        }
        // t[0] < q < t[n-1] keeps i in [0, n-2].
        const std::size_t i = locate(t, q, hint);
        hint = i;
        if (t[i] == q) {
            out[k] = v[i];
            continue;
        }
        const double dx = q - t[i];
        if (interp == Interpolation::ZeroOrderHold) {
            out[k] = v[i];
        } else if (spline) {
            const SplineSegment& s = table[i];
            out[k] = v[i] + ((s.d * dx + s.c) * dx + s.b) * dx;
        } else {
            out[k] = ((v[i + 1] - v[i]) * dx) / (t[i + 1] - t[i]) + v[i];
        }
    }
}

std::vector<double> resample_signal(std::span<const double> times, std::span<const double> values,
                                    std::span<const SplineSegment> table, Interpolation interp,
                                    std::span<const double> queries) {
    std::vector<double> out(queries.size());
    resample_signal(times, values, table, interp, queries, out);
    return out;
}

}  // namespace korvel::signal
