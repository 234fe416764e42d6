// Per-coordinate input boxes of synthesis: the value, its projection and its
// form as inequality rows.
//
// A box holds a lower and an upper bound per coordinate. Minus infinity means
// no lower bound, plus infinity no upper bound, and equal bounds pin a
// coordinate. Every box is built through `validate_bounds` or
// `Bounds::unbounded`, so every holder may rely on: equal lengths, no NaN,
// lower[j] <= upper[j]. A box never changes after it is built.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "error.h"

namespace korvel::optim {

class Bounds {
public:
    /// The open box over n coordinates (n = 0 gives the empty box).
    static Bounds unbounded(std::size_t n);

    const std::vector<double>& lower() const { return lower_; }
    const std::vector<double>& upper() const { return upper_; }
    /// The number of coordinates.
    std::size_t dimension() const { return lower_.size(); }

private:
    friend Result<Bounds> validate_bounds(std::vector<double> lower, std::vector<double> upper);
    Bounds(std::vector<double> lower, std::vector<double> upper)
        : lower_(std::move(lower)), upper_(std::move(upper)) {}

    std::vector<double> lower_;
    std::vector<double> upper_;
};

/// The one check every box passes, in this order: equal lengths ("lower and
/// upper bounds must have the same length"), then the first coordinate with a
/// NaN on either side ("bound at coordinate {} is NaN (lower {}, upper {});
/// use a finite value or an infinity"), then any lower bound above its upper
/// bound ("every lower bound must be at most its upper bound"). Failures are
/// InvalidConfig with subject "synthesis"; on success the box holds the two
/// vectors unchanged, infinities included.
Result<Bounds> validate_bounds(std::vector<double> lower, std::vector<double> upper);

/// Projects `point` into the box in place over its first
/// min(len(point), dimension) coordinates; later coordinates stay as they are.
/// A NaN coordinate becomes its lower bound; otherwise the lower bound is
/// applied first, then the upper one. Never fails.
void clamp_into_bounds(const Bounds& box, std::span<double> point);

/// A box as inequality rows `row . u <= rhs`, each row as long as the box's
/// dimension.
struct BoxRows {
    std::vector<std::vector<double>> rows;  ///< one unit or negated unit row per finite side
    std::vector<double> rhs;                ///< the right-hand side of each row
};

/// For each coordinate j in increasing order: a finite upper bound gives
/// (e_j, upper[j]), then a finite lower bound gives (-e_j, -lower[j]). The
/// open box gives no rows, a pinned coordinate two.
BoxRows bounds_to_rows(const Bounds& box);

}  // namespace korvel::optim
