#include "synthesis/safety_filter.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "number_format.h"
#include "optim/matrix.h"
#include "optim/qp.h"
#include "optim/vectors.h"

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
bool barrier_repair_pass(const optim::Bounds& box, std::span<const Barrier> barriers, std::vector<double>& u,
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
    optim::clamp_into_bounds(box, u);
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
void repair(const optim::Bounds& box, std::span<const Barrier> barriers, std::vector<double>& u, std::uint64_t passes,
            std::span<const double> units = {}) {
    if (barriers.empty()) return;
    std::vector<char> free;
    for (std::uint64_t pass = 0; pass < passes; ++pass) {
        if (!barrier_repair_pass(box, barriers, u, free, units)) break;
    }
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
    const double largest = optim::largest_magnitude(barrier.a);
    Barrier out{barrier.a, barrier.b / largest};
    for (double& a : out.a) a = a / largest;
    return out;
}

std::uint64_t saturating_times(std::uint64_t x, std::uint64_t factor) {
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    return x > max / factor ? max : x * factor;
}

// The projection of one nominal input: min 1/2 |u - target|^2 (P = I,
// q = -target) subject to G u <= h, the box rows and then -a . u <= -b per
// barrier. `barriers` are the rows as solved (some divided through, see
// `overflows`) and `units` the 1 of each one's tolerance.
struct Projection {
    const optim::Bounds& box;
    std::span<const double> nominal;
    std::span<const Barrier> barriers;
    std::span<const double> units;
    optim::Matrix p;
    optim::Matrix g;
    std::vector<double> h;

    // q of the projection of `target`.
    static std::vector<double> toward(std::span<const double> target) {
        std::vector<double> q(target.size());
        for (std::size_t i = 0; i < target.size(); ++i) q[i] = -target[i];
        return q;
    }
};

// How a . u is summed for the acceptance test: the plain sum the tolerance
// is written for, or that and the accurate one too.
enum class Sums : std::uint8_t { Plain, PlainAndAccurate };

// The one acceptance test of every attempt: u is finite and every barrier
// holds within its tolerance under the sums asked for. The box is not
// tested: every attempt has clamped u into it.
bool accepted(const Projection& proj, std::span<const double> u, Sums sums) {
    return optim::all_finite(u) && barriers_hold(proj.barriers, proj.units, u) &&
           (sums == Sums::Plain || barriers_hold(proj.barriers, proj.units, u, accurate_dot));
}

// The dual ascent, with the filter's budget and then forty times it: the
// point clamped into the box and repaired by up to budget passes.
Result<std::optional<std::vector<double>>> dual_ascent(const Projection& proj) {
    const std::vector<double> q = Projection::toward(proj.nominal);
    for (const std::uint64_t budget :
         {SafetyFilter::kIterations, saturating_times(SafetyFilter::kIterations, 40)}) {
        Result<std::vector<double>> x = optim::solve_dense_qp(proj.p, q, proj.g, proj.h, budget);
        if (!x.ok()) return std::move(x).error();
        std::vector<double> u = std::move(x).value();
        optim::clamp_into_bounds(proj.box, u);
        repair(proj.box, proj.barriers, u, budget);
        if (accepted(proj, u, Sums::Plain)) return std::optional<std::vector<double>>(std::move(u));
    }
    return std::optional<std::vector<double>>();
}

// The point of an exact solve, into the box and, where rounding leaves an
// active barrier missed by a few ulps more than the acceptance allows,
// across it by the repair passes; nothing unless accepted.
std::optional<std::vector<double>> settle(const Projection& proj, std::vector<double> u, Sums sums) {
    optim::clamp_into_bounds(proj.box, u);
    if (optim::all_finite(u) && !barriers_hold(proj.barriers, proj.units, u))
        repair(proj.box, proj.barriers, u, SafetyFilter::kIterations);
    if (accepted(proj, u, sums)) return u;
    return std::nullopt;
}

// The active-set solve, each row told violated at the scale of its path.
// An error of this first exact solve is the filter's error.
Result<std::optional<std::vector<double>>> exact_solve(const Projection& proj) {
    Result<optim::ExactQp> exact =
        optim::solve_dense_qp_exact(proj.p, Projection::toward(proj.nominal), proj.g, proj.h);
    if (!exact.ok()) return std::move(exact).error();
    if (exact->status != optim::ExactQpStatus::Solved) return std::optional<std::vector<double>>();
    if (std::optional<std::vector<double>> u = settle(proj, exact->point, Sums::Plain)) return u;
    // The solve meets its rows to the scale of the largest point on its
    // way, the nominal input when that lies far out; projecting again from
    // the point found meets them to its own scale.
    Result<optim::ExactQp> again =
        optim::solve_dense_qp_exact(proj.p, Projection::toward(exact->point), proj.g, proj.h);
    if (again.ok() && again->status == optim::ExactQpStatus::Solved)
        return settle(proj, std::move(again->point), Sums::Plain);
    return std::optional<std::vector<double>>();
}

// The active-set solve with each row told violated at the scale of its own
// terms, its point as solved (not yet clamped or accepted).
//
// At the scale of the path a barrier whose terms are small beside the
// point (small coefficients on far coordinates) can lose its place in the
// active set to a nearly parallel twin that holds by less than that scale,
// and the point then misses it by more than the acceptance allows. Judging
// each row by its own terms finds the barrier the projection lies on. Its
// path may also follow the thin gap between nearly opposite rows that share
// no point far out, to where the terms of a . u cancel within their
// rounding and the plain sum meets a missed barrier by chance: its point is
// accepted only when the barriers also hold with a . u summed accurately.
std::optional<std::vector<double>> own_terms_solve(const Projection& proj) {
    Result<optim::ExactQp> own = optim::solve_dense_qp_exact(proj.p, Projection::toward(proj.nominal), proj.g,
                                                              proj.h, optim::ExactQpRowTest::Terms);
    if (!own.ok() || own->status != optim::ExactQpStatus::Solved) return std::nullopt;
    return std::move(own->point);
}

// Stepping back across a side the point misses by a few ulps can put a
// barrier with tiny coefficients a hair on its wrong side, and the repair
// passes of `settle` then throw the point across the box: this step moves
// the point across only the barriers it misses, each at its own scale.
std::optional<std::vector<double>> margin_step(const Projection& proj, std::vector<double> v) {
    optim::clamp_into_bounds(proj.box, v);
    if (optim::all_finite(v)) repair(proj.box, proj.barriers, v, SafetyFilter::kIterations, proj.units);
    if (accepted(proj, v, Sums::PlainAndAccurate)) return v;
    return std::nullopt;
}

}  // namespace

// The strategy, from the top: the dual ascent of the quadratic program
// (two budgets); when neither point is accepted, which the ascent's budget
// alone can cause (narrow wedges converge slowly), the exact active-set
// solve; then the exact solve that judges each row at its own scale, and
// the margin step from its point. The first accepted point is the result.
Result<std::vector<double>> SafetyFilter::filter(std::span<const double> nominal,
                                                 std::span<const Barrier> barriers) const {
    const std::size_t n = bounds_.dimension();
    if (Result<void> r = check_nominal(nominal, n); !r.ok()) return std::move(r).error();

    std::vector<Barrier> scaled;  // filled only when some barrier overflows
    for (std::size_t k = 0; k < barriers.size(); ++k) {
        if (Result<void> r = check_barrier(barriers[k], k, n); !r.ok()) return std::move(r).error();
        if (scaled.empty() && overflows(barriers[k])) scaled.assign(barriers.begin(), barriers.end());
    }
    std::vector<double> units(barriers.size(), 1.0);
    if (!scaled.empty()) {
        for (std::size_t k = 0; k < scaled.size(); ++k) {
            if (!overflows(scaled[k])) continue;
            const double largest = optim::largest_magnitude(scaled[k].a);
            scaled[k] = scaled_down(scaled[k]);
            units[k] = 1.0 / largest;
        }
        barriers = scaled;
    }

    optim::BoxRows rows = optim::bounds_to_rows(bounds_);
    Projection proj{bounds_, nominal, barriers, units, optim::Matrix(n, std::vector<double>(n, 0.0)),
                    std::move(rows.rows), std::move(rows.rhs)};
    for (std::size_t i = 0; i < n; ++i) proj.p[i][i] = 1.0;
    for (const Barrier& barrier : barriers) {
        std::vector<double> row(n);
        for (std::size_t j = 0; j < n; ++j) row[j] = -barrier.a[j];
        proj.g.push_back(std::move(row));
        proj.h.push_back(-barrier.b);
    }

    Result<std::optional<std::vector<double>>> ascent = dual_ascent(proj);
    if (!ascent.ok()) return std::move(ascent).error();
    if (*ascent) return std::move(**ascent);
    Result<std::optional<std::vector<double>>> exact = exact_solve(proj);
    if (!exact.ok()) return std::move(exact).error();
    if (*exact) return std::move(**exact);
    if (std::optional<std::vector<double>> own = own_terms_solve(proj)) {
        if (std::optional<std::vector<double>> u = settle(proj, *own, Sums::PlainAndAccurate)) return std::move(*u);
        if (std::optional<std::vector<double>> u = margin_step(proj, std::move(*own))) return std::move(*u);
    }
    return filter_error("the barriers and the actuator box have no common feasible input");
}

}  // namespace korvel::synthesis
