// The simplex's entry points for tests and benchmarks: the bare pivoting
// loop on a tableau, one pivot, and a one-off solve of a relaxation. The
// search itself solves its relaxations through `LpRelaxation`.
#pragma once

#include <cstddef>
#include <cstdint>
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
/// before every pivot, ends the run early with false.
///
/// Two things make a run give up and the call start over from the given
/// tableau under the next rule of a ladder: going round a cycle of bases
/// (which only rounding can cause; a basis met again and once more after as
/// many pivots counts as one), and, for the rule above only, outlasting
/// 10 (rows + columns) + 1000 pivots after a step that went backwards (a
/// ratio below -1e-9, from a right-hand side below 0). The second rung
/// takes right-hand sides below 0 as 0 and Harris's ratio test (the largest
/// entry among the rows near the smallest ratio); the third, should that
/// run go round too, the smallest-index rule (Bland's, with exact ties
/// only). When even that run goes round, the call returns false with the
/// tableau where it stopped. A run that ends keeps its pivots, however many.
bool simplex_iterate(Matrix& rows, std::vector<double>& rhs, std::vector<std::size_t>& basis,
                     const std::vector<double>& cost, StopTest should_stop);
bool simplex_iterate(Matrix& rows, std::vector<double>& rhs, std::vector<std::size_t>& basis,
                     const std::vector<double>& cost);

/// The rungs of that ladder, in order, and past its last.
enum class LadderRung : std::uint8_t { Standard, Harris, Smallest, Undecided };

/// The same, telling on which rung the call ended: the rule whose run
/// ended, or `Undecided` when the run under the last rule went round too.
bool simplex_iterate(Matrix& rows, std::vector<double>& rhs, std::vector<std::size_t>& basis,
                     const std::vector<double>& cost, StopTest should_stop, LadderRung& ended);

/// One Gauss-Jordan pivot on (row, column); the column becomes basic in row.
void simplex_pivot(Matrix& rows, std::vector<double>& rhs, std::vector<std::size_t>& basis,
                   std::size_t row, std::size_t column);

/// The linear relaxation of `problem` (binaries relaxed to their bounds),
/// maximising its cost. `should_stop` is read before each pivot; a stop
/// counts as NoSolution.
LpOutcome solve_lp_relaxation(const MilpProblem& problem, StopTest should_stop);
LpOutcome solve_lp_relaxation(const MilpProblem& problem);

}  // namespace korvel::optim
