// A relaxation solved once more as the smaller program it stands for, for
// the relaxations no pivot rule settles as they are written: the variables
// its bounds fix become constants, the rows that can never bind over the
// ranges its rows imply are left out, and what is left is scaled by powers
// of two, which the simplex resolves where the program as written (big-M
// terms beside the small differences they select between, states that grow
// by orders of magnitude along a horizon) it does not.
#pragma once

#include <span>

#include "optim/milp_problem.h"
#include "optim/simplex.h"

namespace korvel::optim {

/// The relaxation of `program` under `lower` and `upper` (one entry per
/// variable), solved as its reduced program: every variable whose bounds are
/// equal, or whose range (`range_lower`, `range_upper`: ranges every point
/// that keeps the rows and the bounds keeps, as `imply_ranges` gives them) is
/// a single value, is replaced by that value; a LessEqual (GreaterEqual) row
/// whose greatest (least) activity over the ranges keeps it is left out, as
/// is a row with no variable left; a variable in no row left and without
/// cost takes the value within its range nearest 0. The rest is scaled,
/// rows and columns alternately, by powers of two towards entries of
/// magnitude 1, and solved by `solve_lp_relaxation`.
///
/// Its outcome stands for the relaxation as written: an optimum only where
/// its point, mapped back, keeps `program`'s bounds and rows under `lower`
/// and `upper` (`keeps_bounds_and_rows`), with the multipliers of its rows
/// mapped back onto the program's (0 for a row left out), which bound the
/// relaxation's optimum as any multipliers do (`multiplier_bound`);
/// Infeasible as the reduced program proves it, since leaving rows out only
/// widens it; NoSolution with `stopped` when `should_stop` ended it;
/// Undecided otherwise (an unbounded reduced program among them: its ray may
/// break a row left out), with neither point nor multipliers. `pivots` are
/// the reduced program's.
LpOutcome solve_reduced(const MilpProblem& program, std::span<const double> lower, std::span<const double> upper,
                        std::span<const double> range_lower, std::span<const double> range_upper,
                        StopTest should_stop);

}  // namespace korvel::optim
