/*
 * Turns two plain vectors into a checked box, then uses the box in two ways: to project points
 * into it and to list its finite sides as linear inequalities. The checks run once, in
 * validate_bounds. The projection and the row builder repeat none of them and rely on the box
 * having ordered pairs without NaN.
 */
#include "optim/bounds.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "number_format.h"
#include "optim/config_error.h"

namespace korvel::optim {

// Needs no pass through validate_bounds, since -inf and +inf are ordered and not NaN for any n.
Bounds Bounds::unbounded(std::size_t n) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    return Bounds(std::vector<double>(n, -inf), std::vector<double>(n, inf));
}

Result<Bounds> validate_bounds(std::vector<double> lower, std::vector<double> upper) {
    if (lower.size() != upper.size())
        return synthesis_config_error("lower and upper bounds must have the same length");
    // Every NaN is looked for before any ordering, so a NaN is reported even
    // when an earlier coordinate is inverted.
    for (std::size_t i = 0; i < lower.size(); ++i) {
        if (std::isnan(lower[i]) || std::isnan(upper[i])) {
            std::string message = "bound at coordinate " + std::to_string(i) + " is NaN (lower ";
            append_display_number(message, lower[i]);
            message += ", upper ";
            append_display_number(message, upper[i]);
            message += "); use a finite value or an infinity";
            return synthesis_config_error(std::move(message));
        }
    }
    // A comparison with NaN is false, so this loop would accept one; the NaN loop has to come
    // first.
    for (std::size_t j = 0; j < lower.size(); ++j)
        if (lower[j] > upper[j])
            return synthesis_config_error("every lower bound must be at most its upper bound");
    return Bounds(std::move(lower), std::move(upper));
}

void clamp_into_bounds(const Bounds& box, std::span<double> point) {
    const std::size_t n = std::min(point.size(), box.dimension());
    const std::vector<double>& lower = box.lower();
    const std::vector<double>& upper = box.upper();
    for (std::size_t j = 0; j < n; ++j) {
        // NaN compares false with both bounds and would otherwise pass through unchanged. Where
        // the coordinate has no lower bound, the result is -inf.
        if (std::isnan(point[j])) {
            point[j] = lower[j];
        } else {
            // Not std::clamp: its argument order and NaN rules differ.
            const double raised = point[j] < lower[j] ? lower[j] : point[j];
            point[j] = raised > upper[j] ? upper[j] : raised;
        }
    }
}

BoxRows bounds_to_rows(const Bounds& box) {
    const std::size_t d = box.dimension();
    BoxRows out;
    for (std::size_t j = 0; j < d; ++j) {
        if (std::isfinite(box.upper()[j])) {
            std::vector<double> row(d, 0.0);
            row[j] = 1.0;
            out.rows.push_back(std::move(row));
            out.rhs.push_back(box.upper()[j]);
        }
        // lower <= u is rewritten as -u <= -lower, so a lower bound of -4 gives a row entry of -1
        // and a right-hand side of 4.
        if (std::isfinite(box.lower()[j])) {
            std::vector<double> row(d, 0.0);
            row[j] = -1.0;
            out.rows.push_back(std::move(row));
            out.rhs.push_back(-box.lower()[j]);
        }
    }
    return out;
}

}  // namespace korvel::optim
