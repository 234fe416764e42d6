// A least-restrictive safety shield: the input closest (in the Euclidean
// norm) to a nominal one that lies in an actuator box and meets linear
// control-barrier constraints a . u >= b.
//
// The projection is a small quadratic program. Its dual solver returns a
// point without a feasibility status, so the filter projects the point into
// the box, nudges it across barriers the solver left slightly violated, and
// accepts it only when every barrier holds within a relative tolerance; a
// rejected attempt is retried once with forty times the iteration budget.
// When both are rejected (the ascent converges slowly on narrow wedges) an
// active-set solve decides: the exact projection when box and barriers
// share a point, the refusal only when they share none. It tells a violated
// row at the scale of its path first and, where that point is not accepted,
// each row at the scale of its own terms. A barrier whose squared
// coefficients overflow is divided through by its largest coefficient
// first; every other barrier is used as given.
//
// Example:
//   SafetyFilter f(box);                       // box over u0, u1
//   f.filter(nominal, {{{1.0, 0.0}, 0.5}});    // u0 >= 0.5
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "error.h"
#include "optim/bounds.h"

namespace korvel::synthesis {

/// The constraint a . u >= b.
struct Barrier {
    std::vector<double> a;  ///< one finite coefficient per input coordinate
    double b = 0.0;         ///< finite
};

class SafetyFilter {
public:
    /// The QP iteration budget of the first attempt; the second has 40 times it.
    static constexpr std::uint64_t kIterations = 500;

    /// `bounds` is the actuator box; its dimension is the input width accepted.
    explicit SafetyFilter(optim::Bounds bounds) : bounds_(std::move(bounds)) {}

    const optim::Bounds& bounds() const { return bounds_; }

    /// The filtered input (n = the box's dimension values). Failures,
    /// InvalidConfig "safety filter", in this order:
    ///   - len(nominal) != n: "the nominal input has width {} but the filter's
    ///     bounds have width {}; pass a nominal input of width {}, or build
    ///     the filter with bounds of width {}";
    ///   - a non-finite nominal entry: "the nominal input is {} at index {};
    ///     every coordinate must be finite";
    ///   - per barrier k in order: "barrier {} has {} coefficients but the
    ///     input has width {}", "barrier {} is {} at coefficient {}; every
    ///     coefficient and bound must be finite", "barrier {} has a bound of
    ///     {}; every coefficient and bound must be finite";
    ///   - an error of the QP solver, at once;
    ///   - box and barriers without a common point: "the barriers and the
    ///     actuator box have no common feasible input".
    /// The result always lies in the box; each barrier holds within
    /// (|a . u| + |b| + 1) 2^-47.
    Result<std::vector<double>> filter(std::span<const double> nominal,
                                       std::span<const Barrier> barriers) const;

private:
    optim::Bounds bounds_;
};

}  // namespace korvel::synthesis
