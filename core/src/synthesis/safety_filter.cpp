#include "synthesis/safety_filter.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "number_format.h"
#include "synthesis/matrix.h"
#include "synthesis/qp.h"

namespace korvel::synthesis {

namespace {

constexpr const char* kSubject = "safety filter";
constexpr double kRepairMargin = 1.7763568394002505e-15;  // 2^-49
constexpr double kAcceptance = 7.105427357601002e-15;     // 2^-47, four times the margin

CoreError filter_error(std::string message) { return CoreError::invalid_config(kSubject, std::move(message)); }

// a . u over the shorter of the two, in index order.
double dot(std::span<const double> a, std::span<const double> u) {
    const std::size_t n = std::min(a.size(), u.size());
    double s = 0.0;
    for (std::size_t j = 0; j < n; ++j) s += a[j] * u[j];
    return s;
}

// a . u as if summed in twice the precision and then rounded (the Dot2 of
// Ogita, Rump and Oishi): each product's rounding error comes back through
// fma, each sum's through TwoSum, and the errors are added at the end.
// Where terms far larger than the sum cancel, `dot` can land anywhere
// within their rounding; this one stays within an ulp or so of the sum.
double accurate_dot(std::span<const double> a, std::span<const double> u) {
    const std::size_t n = std::min(a.size(), u.size());
    double s = 0.0, errors = 0.0;
    for (std::size_t j = 0; j < n; ++j) {
        const double product = a[j] * u[j];
        const double product_error = std::fma(a[j], u[j], -product);
        const double t = s + product;
        const double z = t - s;
        errors += product_error + ((s - (t - z)) + (product - z));
        s = t;
    }
    return s + errors;
}

Result<void> check_nominal(std::span<const double> nominal, std::size_t n) {
    if (nominal.size() != n) {
        const std::string given = std::to_string(nominal.size()), width = std::to_string(n);
        return filter_error("the nominal input has width " + given + " but the filter's bounds have width " +
                            width + "; pass a nominal input of width " + width +
                            ", or build the filter with bounds of width " + given);
    }
    for (std::size_t j = 0; j < n; ++j) {
        if (!std::isfinite(nominal[j]))
            return filter_error("the nominal input is " + display_number(nominal[j]) + " at index " +
                                std::to_string(j) + "; every coordinate must be finite");
    }
    return {};
}

Result<void> check_barrier(const Barrier& barrier, std::size_t k, std::size_t n) {
    const std::string index = std::to_string(k);
    if (barrier.a.size() != n)
        return filter_error("barrier " + index + " has " + std::to_string(barrier.a.size()) +
                            " coefficients but the input has width " + std::to_string(n));
    for (std::size_t j = 0; j < n; ++j) {
        if (!std::isfinite(barrier.a[j]))
            return filter_error("barrier " + index + " is " + display_number(barrier.a[j]) + " at coefficient " +
                                std::to_string(j) + "; every coefficient and bound must be finite");
    }
    if (!std::isfinite(barrier.b))
        return filter_error("barrier " + index + " has a bound of " + display_number(barrier.b) +
                            "; every coefficient and bound must be finite");
    return {};
}

// Whether a barrier with a . u = s passes the acceptance test. `unit` is
// the 1 of the tolerance in the barrier's own scale: 1 for a barrier as
// given, 1 / c for one divided through by c, so that the test is the
// caller's barrier's test.
bool barrier_holds(const Barrier& barrier, double unit, double s) {
    const double miss = barrier.b - s;
    double tolerance = (std::fabs(s) + std::fabs(barrier.b) + unit) * kAcceptance;
    // Where |s| + |b| overflows, the same tolerance from halves; a miss
    // that overflows (s = -inf) is never within it.
    if (!std::isfinite(tolerance))
        tolerance = (0.5 * std::fabs(s) + 0.5 * std::fabs(barrier.b) + 0.5 * unit) * (2.0 * kAcceptance);
    return miss <= tolerance && miss != std::numeric_limits<double>::infinity();
}

// One pass over the barriers: each violated barrier moves the coordinates
// that can still move in its favour (those not already at the side of the
// box the move pushes against) along a, just past its boundary; which
// coordinates move is settled on u before the barrier moves any of them.
// The box is applied after the pass. Returns whether any barrier moved.
//
// The margin past the boundary, (|s| + |b| + 1) 2^-49, is absolute for a
// barrier whose terms are small: over its squared norm it becomes a step of
// up to 1e230 for coefficients near 1e-123, and a barrier missed by one ulp
// throws the point across the box. With `units` (per barrier, as in
// `barrier_holds`) the pass works at each barrier's own scale instead: only
// barriers the acceptance test refuses move, by (|s| + |b|) 2^-49.
bool barrier_repair_pass(const Bounds& box, std::span<const Barrier> barriers, std::vector<double>& u,
                         std::vector<char>& free, std::span<const double> units = {}) {
    const std::vector<double>& lower = box.lower();
    const std::vector<double>& upper = box.upper();
    bool changed = false;
    for (std::size_t k = 0; k < barriers.size(); ++k) {
        const Barrier& barrier = barriers[k];
        const double s = dot(barrier.a, u);
        const double d = barrier.b - s;
        if (!units.empty() && barrier_holds(barrier, units[k], s)) continue;
        const std::size_t n = std::min(barrier.a.size(), u.size());
        free.assign(n, 0);
        double norm = 0.0;
        for (std::size_t j = 0; j < n; ++j) {
            const double a = barrier.a[j];
            free[j] = (a > 0.0 && u[j] < upper[j]) || (a < 0.0 && u[j] > lower[j]);
            if (free[j]) norm += a * a;
        }
        if (!(d > 0.0 && norm > 0.0)) continue;
        // (Halves keep the own-scale margin finite where |s| + |b| is not.)
        const double step = units.empty()
                                ? d + (std::fabs(s) + std::fabs(barrier.b) + 1.0) * kRepairMargin
                                : d + (0.5 * std::fabs(s) + 0.5 * std::fabs(barrier.b)) * (2.0 * kRepairMargin);
        for (std::size_t j = 0; j < n; ++j) {
            if (free[j]) u[j] = u[j] + barrier.a[j] * step / norm;
        }
        changed = true;
    }
    clamp_into_bounds(box, u);
    return changed;
}

// `units` holds the 1 of each barrier's tolerance (see `barrier_holds`);
// `evaluate` forms a . u: `dot` is the sum the acceptance test is written
// for; `accurate_dot` takes the place of a sum that overflows only where it
// is finite itself.
bool barriers_hold(std::span<const Barrier> barriers, std::span<const double> units, std::span<const double> u,
                   double (*evaluate)(std::span<const double>, std::span<const double>) = dot) {
    for (std::size_t k = 0; k < barriers.size(); ++k) {
        const Barrier& barrier = barriers[k];
        double s = evaluate(barrier.a, u);
        if (!std::isfinite(s)) s = dot(barrier.a, u);
        if (!barrier_holds(barrier, units[k], s)) return false;
    }
    return true;
}

// Up to `passes` repair passes, stopping after one that changes nothing;
// `units` as in `barrier_repair_pass`.
void repair(const Bounds& box, std::span<const Barrier> barriers, std::vector<double>& u, std::uint64_t passes,
            std::span<const double> units = {}) {
    if (barriers.empty()) return;
    std::vector<char> free;
    for (std::uint64_t pass = 0; pass < passes; ++pass) {
        if (!barrier_repair_pass(box, barriers, u, free, units)) break;
    }
}

bool all_finite(std::span<const double> u) {
    return std::all_of(u.begin(), u.end(), [](double v) { return std::isfinite(v); });
}

// A barrier whose squared coefficients overflow would make the repair
// pass's norm, and with it every move and the acceptance test, infinite:
// such a barrier is divided through by its largest coefficient, which
// leaves its half-space as it is (the acceptance test keeps the barrier's
// own slack through `units`). Every other barrier is kept bit for bit.
bool overflows(const Barrier& barrier) {
    double norm = 0.0;
    for (const double a : barrier.a) norm += a * a;
    return !std::isfinite(norm);
}

Barrier scaled_down(const Barrier& barrier) {
    double largest = 0.0;
    for (const double a : barrier.a) largest = std::max(largest, std::fabs(a));
    Barrier out{barrier.a, barrier.b / largest};
    for (double& a : out.a) a = a / largest;
    return out;
}

std::uint64_t saturating_times(std::uint64_t x, std::uint64_t factor) {
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    return x > max / factor ? max : x * factor;
}

}  // namespace

Result<std::vector<double>> SafetyFilter::filter(std::span<const double> nominal,
                                                 std::span<const Barrier> barriers) const {
    const std::size_t n = bounds_.dimension();
    if (Result<void> r = check_nominal(nominal, n); !r.ok()) return std::move(r).error();

    // min 1/2 |u - nominal|^2: P = I, q = -nominal; G u <= h holds the box
    // rows, then -a . u <= -b per barrier.
    Matrix p(n, std::vector<double>(n, 0.0));
    for (std::size_t i = 0; i < n; ++i) p[i][i] = 1.0;
    std::vector<double> q(n);
    for (std::size_t i = 0; i < n; ++i) q[i] = -nominal[i];
    BoxRows rows = bounds_to_rows(bounds_);
    Matrix g = std::move(rows.rows);
    std::vector<double> h = std::move(rows.rhs);
    std::vector<Barrier> scaled;  // filled only when some barrier overflows
    for (std::size_t k = 0; k < barriers.size(); ++k) {
        if (Result<void> r = check_barrier(barriers[k], k, n); !r.ok()) return std::move(r).error();
        if (scaled.empty() && overflows(barriers[k])) scaled.assign(barriers.begin(), barriers.end());
    }
    std::vector<double> units(barriers.size(), 1.0);
    if (!scaled.empty()) {
        for (std::size_t k = 0; k < scaled.size(); ++k) {
            if (!overflows(scaled[k])) continue;
            double largest = 0.0;
            for (const double a : scaled[k].a) largest = std::max(largest, std::fabs(a));
            scaled[k] = scaled_down(scaled[k]);
            units[k] = 1.0 / largest;
        }
        barriers = scaled;
    }
    for (const Barrier& barrier : barriers) {
        std::vector<double> row(n);
        for (std::size_t j = 0; j < n; ++j) row[j] = -barrier.a[j];
        g.push_back(std::move(row));
        h.push_back(-barrier.b);
    }

    for (const std::uint64_t budget : {kIterations, saturating_times(kIterations, 40)}) {
        Result<std::vector<double>> x = solve_dense_qp(p, q, g, h, budget);
        if (!x.ok()) return std::move(x).error();
        std::vector<double> u = std::move(x).value();
        clamp_into_bounds(bounds_, u);
        repair(bounds_, barriers, u, budget);
        if (all_finite(u) && barriers_hold(barriers, units, u)) return u;
    }

    // The point of an exact solve, into the box and, where rounding leaves
    // an active barrier missed by a few ulps more than the acceptance
    // allows, across it by the repair passes; nothing unless accepted.
    const auto settle = [&](std::vector<double> u) -> std::optional<std::vector<double>> {
        clamp_into_bounds(bounds_, u);
        if (all_finite(u) && !barriers_hold(barriers, units, u)) repair(bounds_, barriers, u, kIterations);
        if (all_finite(u) && barriers_hold(barriers, units, u)) return u;
        return std::nullopt;
    };

    // Neither attempt was accepted, which the dual ascent's budget alone can
    // cause (narrow wedges converge slowly): the active-set solve decides.
    Result<ExactQp> exact = solve_dense_qp_exact(p, q, g, h);
    if (!exact.ok()) return std::move(exact).error();
    if (exact->status == ExactQpStatus::Solved) {
        if (std::optional<std::vector<double>> u = settle(exact->point)) return std::move(*u);
        // The solve meets its rows to the scale of the largest point on its
        // way, the nominal input when that lies far out; projecting again
        // from the point found meets them to its own scale.
        for (std::size_t i = 0; i < n; ++i) q[i] = -exact->point[i];
        Result<ExactQp> again = solve_dense_qp_exact(p, q, g, h);
        if (again.ok() && again->status == ExactQpStatus::Solved) {
            if (std::optional<std::vector<double>> u = settle(std::move(again->point))) return std::move(*u);
        }
    }
    // At the scale of the path a barrier whose terms are small beside the
    // point (small coefficients on far coordinates) can lose its place in
    // the active set to a nearly parallel twin that holds by less than that
    // scale, and the point then misses it by more than the acceptance
    // allows. Judging each row by its own terms finds the barrier the
    // projection lies on.
    for (std::size_t i = 0; i < n; ++i) q[i] = -nominal[i];
    // Its path may also follow the thin gap between nearly opposite rows
    // that share no point far out, to where the terms of a . u cancel within
    // their rounding and the plain sum meets a missed barrier by chance: its
    // point is accepted only when the barriers also hold with a . u summed
    // accurately.
    Result<ExactQp> own_scale = solve_dense_qp_exact(p, q, g, h, ExactQpRowTest::Terms);
    if (own_scale.ok() && own_scale->status == ExactQpStatus::Solved) {
        std::optional<std::vector<double>> u = settle(own_scale->point);
        if (u && barriers_hold(barriers, units, *u, accurate_dot)) return std::move(*u);
        // Stepping back across a side the point misses by a few ulps can put
        // a barrier with tiny coefficients a hair on its wrong side, and the
        // passes above then throw the point across the box: the point is
        // stepped across only the barriers it misses, each at its own scale.
        std::vector<double> v = std::move(own_scale->point);
        clamp_into_bounds(bounds_, v);
        if (all_finite(v)) repair(bounds_, barriers, v, kIterations, units);
        if (all_finite(v) && barriers_hold(barriers, units, v) && barriers_hold(barriers, units, v, accurate_dot))
            return v;
    }
    return filter_error("the barriers and the actuator box have no common feasible input");
}

}  // namespace korvel::synthesis
