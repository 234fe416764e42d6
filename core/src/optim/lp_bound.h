// Bounds on a program's relaxations that hold whatever the accuracy of the
// simplex: ranges its rows imply for every variable, and the bound a set of
// row multipliers proves on the optimum.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "optim/milp_problem.h"

namespace korvel::optim {

/// A bound on the rounding of a sum in floating point: twice the unit
/// roundoff times its count of terms times the magnitudes it sums. Whatever
/// must hold however a sum was ordered and rounded adds it: the implied
/// ranges, the multipliers' bound, the infeasibility certificate.
inline double rounding_bound(std::size_t count, double magnitudes) {
    return 2.0 * 0x1p-53 * static_cast<double>(count) * magnitudes;
}

/// The least and the greatest of a x over lo <= x <= hi (a != 0).
inline double low_term(double a, double lo, double hi) { return a > 0.0 ? a * lo : a * hi; }
inline double high_term(double a, double lo, double hi) { return a > 0.0 ? a * hi : a * lo; }

/// Narrows `lower` and `upper` (one entry per variable, the program's own
/// bounds or tighter) to what the program's rows imply, by interval
/// propagation over the rows in order, a few passes. Every point that keeps
/// the rows and the given bounds keeps the narrowed ones: each bound derived
/// is loosened by 1e-9 of its size, since it is rounded. A side that nothing
/// bounds stays infinite. False when no point within the ranges keeps a row,
/// by more than 1e-6 of the row's size (the relaxations' own tolerance), or
/// a row pushes a range past its other side by more than that: the program
/// is infeasible within its bounds. The ranges are then left part narrowed.
bool imply_ranges(const MilpProblem& program, std::vector<double>& lower, std::vector<double>& upper);

/// An upper bound on the program's cost over the points that keep its rows
/// and lie within `lower` and `upper`, proven by the row multipliers `y`
/// (one per row, as the row is written): y of a LessEqual row is taken at
/// least 0 and of a GreaterEqual row at most 0, and the bound is y times
/// the right-hand sides plus, per variable, its reduced cost (its cost minus
/// y times its column) times the bound on the side where that is larger.
/// Any `y` gives a valid bound: the sums are raised by a bound on their own
/// rounding (twice the unit roundoff times each sum's count of terms times
/// the magnitudes summed, the reduced costs' rounding taken at the wider
/// side of each range). One near the relaxation's optimal multipliers gives
/// a bound near its optimum. +inf when a variable with a nonzero reduced
/// cost is unbounded on that side, or a range the reduced costs' rounding
/// reaches is, or the sum is not a number.
/// `rounding`, when given, receives the part of the bound that covers its
/// own rounding.
double multiplier_bound(const MilpProblem& program, std::span<const double> lower, std::span<const double> upper,
                        std::span<const double> y, double* rounding = nullptr);

}  // namespace korvel::optim
