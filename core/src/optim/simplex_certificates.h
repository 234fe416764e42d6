// The checks that decide whether a simplex run's result stands: a point
// that keeps the program's bounds and rows (`keeps_bounds_and_rows`, in
// simplex.h), and the Farkas certificate of infeasibility and the ray of
// unboundedness a tableau offers.
//
// Each check reads the program itself, never only the pivoted tableau:
// rounding can send a tableau off the rows it started from, and a result
// read from such a tableau alone would prove something of another program.
// So the certificates sum their multipliers or their ray over the program's
// rows as written (through `for_each_entry`, the one statement of where a
// row's terms land), each sum judged against the magnitudes it adds, and a
// result no check confirms hands the solve to the next pivot rule.
#pragma once

#include <cstddef>
#include <span>

#include "optim/milp_problem.h"
#include "optim/simplex_standard_form.h"
#include "optim/simplex_tableau.h"

namespace korvel::optim::simplex {

/// Whether the tableau at the end of phase 1 proves the program infeasible
/// under these bounds. Its phase-1 prices (the basic costs times the
/// artificial columns, which start as the identity) give a multiplier y per
/// row of the program's standard form; by Farkas's lemma no point with every
/// column at least 0 keeps the rows when y times every column's entries is at
/// least 0 while y times the right-hand sides is below 0. Both are summed
/// from the program itself, not from the pivoted tableau, so a tableau that
/// rounding has sent off its rows proves nothing.
///
/// A column with a cap u may have a sum w below 0: every point then keeps y
/// times the rows at least the sum of w u over those columns, so the
/// right-hand sides' sum must be below that by more than 1e-6 times the size
/// of both sums (at least 1e-6); there, prices that rounding left a little
/// off 0 cannot hide a proof. A column's cap is its bound row's width (a
/// variable boxed on both sides, and that row's slack). Every other column's
/// sum must be at least -1e-9 times the sum of its terms' magnitudes, and
/// where it is below 0 by more than its own rounding (`rounding_bound`) it
/// counts at the most the rows let it be (`imply_ranges` under these
/// bounds), where they cap it: a free state that the dynamics keep within a
/// reach is capped by that reach. The share alone would not be sound: rows
/// with right-hand side 0, as the dynamics are, and rows that cancel raise a
/// column's magnitudes and not the margin, so that a weight within the share
/// times a large value could outweigh the margin and a feasible program pass
/// as infeasible. A column that no range caps keeps only the share: there
/// the check trusts that the prices' error is rounding, since the prices of
/// real runs leave such columns weights of up to a few 1e-10 of their
/// magnitudes, which a tighter rule would refuse.
bool proves_infeasible(const StandardForm& f, const Tableau& t, const MilpProblem& program,
                       std::span<const double> lower, std::span<const double> upper);

/// Whether the tableau where phase 2 found column `entering` unbounded
/// proves the program unbounded: the ray that raises that column by 1 and
/// moves every basic column by minus its entry must keep every column at
/// least 0 (an entry above 1e-9 fails, as does any nonzero entry in a row
/// whose artificial column is basic), keep every row of the program (the
/// ray's sum over each row, taken from the program, within 1e-9 times the
/// sum of its terms' magnitudes, or 1e-9), and raise the objective by more
/// than 1e-9. A rule that finds no row to leave because it ignores small
/// entries, or a tableau that rounding has sent off its rows, proves
/// nothing.
bool proves_unbounded(const StandardForm& f, const Tableau& t, const MilpProblem& program, std::size_t entering);

}  // namespace korvel::optim::simplex
