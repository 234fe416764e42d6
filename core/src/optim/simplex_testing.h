// The simplex's entry points for tests and benchmarks: the bare pivoting
// loop on a tableau, one pivot, and a one-off solve of a relaxation. The
// search itself solves its relaxations through `LpRelaxation`.
#pragma once

#include <cstddef>
#include <vector>

#include "optim/matrix.h"
#include "optim/milp_problem.h"
#include "optim/simplex.h"

namespace korvel::optim {

/// Primal simplex pivots until no column improves (true) or an improving
/// column has no row with a positive entry (false: unbounded). Entering: the
/// first column, in ascending order, whose cost is not -inf and whose reduced
/// cost exceeds 1e-9. Leaving: the smallest ratio rhs / entry over entries
/// above 1e-9; ratios within 1e-9 of the best tie, and a tie goes to the row
/// whose basic column index is smaller. A cost of -inf marks a column that
/// may never enter; as a basic cost it counts as -1e18. `should_stop`, read
/// before every pivot, ends the run early with false. A run that goes round
/// a cycle of bases (which only rounding can cause; a basis met again and
/// once more after as many pivots counts as one) starts over from the given
/// tableau with right-hand sides below 0 taken as 0 and Harris's ratio test
/// (the largest entry among the rows near the smallest ratio); when that run
/// goes round too, once more under the smallest-index rule (Bland's, with
/// exact ties only), and when even that one does, the call returns false
/// with the tableau where it stopped.
bool simplex_iterate(Matrix& rows, std::vector<double>& rhs, std::vector<std::size_t>& basis,
                     const std::vector<double>& cost, StopTest should_stop);
bool simplex_iterate(Matrix& rows, std::vector<double>& rhs, std::vector<std::size_t>& basis,
                     const std::vector<double>& cost);

/// One Gauss-Jordan pivot on (row, column); the column becomes basic in row.
void simplex_pivot(Matrix& rows, std::vector<double>& rhs, std::vector<std::size_t>& basis,
                   std::size_t row, std::size_t column);

/// The linear relaxation of `problem` (binaries relaxed to their bounds),
/// maximising its cost. `should_stop` is read before each pivot; a stop
/// counts as NoSolution.
LpOutcome solve_lp_relaxation(const MilpProblem& problem, StopTest should_stop);
LpOutcome solve_lp_relaxation(const MilpProblem& problem);

}  // namespace korvel::optim
