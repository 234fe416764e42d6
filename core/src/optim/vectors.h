// Small scans of vectors that the solvers and their callers share.
#pragma once

#include <algorithm>
#include <cmath>
#include <span>

namespace korvel::optim {

/// Whether every entry is finite (true for no entries).
inline bool all_finite(std::span<const double> v) {
    return std::all_of(v.begin(), v.end(), [](double x) { return std::isfinite(x); });
}

/// The largest |x| of the entries, 0 for no entries. A NaN entry is passed
/// over (std::max keeps the value it has); an infinite one gives +inf.
inline double largest_magnitude(std::span<const double> v) {
    double largest = 0.0;
    for (const double x : v) largest = std::max(largest, std::fabs(x));
    return largest;
}

}  // namespace korvel::optim
