// The simplex's entry points for tests and benchmarks: the bare pivoting
// loop on a tableau, one pivot, and a one-off solve of a relaxation. The
// search itself solves its relaxations through `LpRelaxation`.
#pragma once

#include <cstddef>
#include <cmath>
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
/// only). The runs of those two rules have a budget whether or not they
/// step backwards: 10 (rows + columns) + 1000 pivots, or twice the first
/// run's pivots when that is more; one that outlasts it hands over as one
/// that goes round does. When even the last run goes round or outlasts its
/// budget, the call returns false with the tableau where it stopped. A run
/// that ends within its budget keeps its pivots, however many.
bool simplex_iterate(Matrix& rows, std::vector<double>& rhs, std::vector<std::size_t>& basis,
                     const std::vector<double>& cost, StopTest should_stop);
bool simplex_iterate(Matrix& rows, std::vector<double>& rhs, std::vector<std::size_t>& basis,
                     const std::vector<double>& cost);

/// The same, telling on which rung the call ended: the rule whose run
/// ended, or `Undecided` when the run under the last rule went round too.
bool simplex_iterate(Matrix& rows, std::vector<double>& rhs, std::vector<std::size_t>& basis,
                     const std::vector<double>& cost, StopTest should_stop, LadderRung& ended);

/// One Gauss-Jordan pivot on (row, column); the column becomes basic in row.
void simplex_pivot(Matrix& rows, std::vector<double>& rhs, std::vector<std::size_t>& basis,
                   std::size_t row, std::size_t column);

/// Rows of the initial tableau of `program` under its own bounds whose
/// right-hand side is not 0: their artificial column starts basic above 0,
/// and phase 1 takes on the order of one pivot for each. A variable with a
/// finite lower bound is shifted by it (and gets the bound row
/// upper - lower when its upper bound is finite too), one with only a finite
/// upper bound is reflected at it, a free one is split.
inline std::size_t rows_starting_infeasible(const MilpProblem& program) {
    std::size_t count = 0;
    for (std::size_t v = 0; v < program.variable_count(); ++v) {
        const bool boxed = std::isfinite(program.lower[v]) && std::isfinite(program.upper[v]);
        count += boxed && program.upper[v] - program.lower[v] != 0.0;
    }
    for (const MilpRow& row : program.rows) {
        double rhs = row.rhs;
        for (const auto& [v, c] : row.terms) {
            if (std::isfinite(program.lower[v])) {
                rhs -= c * program.lower[v];
            } else if (std::isfinite(program.upper[v])) {
                rhs -= c * program.upper[v];
            }
        }
        count += rhs != 0.0;
    }
    return count;
}

}  // namespace korvel::optim
