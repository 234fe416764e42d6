// A dense two-phase tableau simplex for the linear relaxations of the
// mixed-integer backend (maximisation).
//
// Every variable is mapped onto non-negative columns by its bounds, every row
// gets a slack (unless it is an equality) and an artificial column, phase 1
// drives the artificials out of the objective, phase 2 maximises the
// program's cost. Each relaxation starts from that initial tableau: nodes of
// one search share a tableau prepared once from the program and change only
// the rows whose bounds differ, so a node pivots exactly as a solve from
// scratch would.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "function_ref.h"
#include "synthesis/matrix.h"
#include "synthesis/milp_encoding.h"

namespace korvel::synthesis {

/// The test read before every pivot; true ends the run early.
using StopTest = FunctionRef<bool()>;

/// Primal simplex pivots until no column improves (true) or an improving
/// column has no row with a positive entry (false: unbounded). Entering: the
/// first column, in ascending order, whose cost is not -inf and whose reduced
/// cost exceeds 1e-9. Leaving: the smallest ratio rhs / entry over entries
/// above 1e-9; ratios within 1e-9 of the best tie, and a tie goes to the row
/// whose basic column index is smaller. A cost of -inf marks a column that
/// may never enter; as a basic cost it counts as -1e18. `should_stop`, read
/// before every pivot, ends the run early with false.
bool simplex_iterate(Matrix& rows, std::vector<double>& rhs, std::vector<std::size_t>& basis,
                     const std::vector<double>& cost, StopTest should_stop);
bool simplex_iterate(Matrix& rows, std::vector<double>& rhs, std::vector<std::size_t>& basis,
                     const std::vector<double>& cost);

/// One Gauss-Jordan pivot on (row, column); the column becomes basic in row.
void simplex_pivot(Matrix& rows, std::vector<double>& rhs, std::vector<std::size_t>& basis,
                   std::size_t row, std::size_t column);

/// A solution of a relaxation: a value per program variable and the
/// objective.
struct LpSolution {
    std::vector<double> values;
    double objective = 0.0;
};

enum class LpStatus : std::uint8_t {
    Optimal,
    Infeasible,  ///< phase 1 did not reach a feasible basis
    NoSolution,  ///< phase 2 unbounded, or stopped early
};

struct LpOutcome {
    LpStatus status = LpStatus::NoSolution;
    bool stopped = false;     ///< the stop test ended the run
    std::uint64_t pivots = 0;  ///< over both phases and the drive-out
    LpSolution solution;       ///< meaningful for Optimal only
};

/// The linear relaxation of `problem` (binaries relaxed to their bounds),
/// maximising its cost. `should_stop` is read before each pivot; a stop
/// counts as NoSolution.
LpOutcome solve_lp_relaxation(const MilpProblem& problem, StopTest should_stop);
LpOutcome solve_lp_relaxation(const MilpProblem& problem);

/// The relaxations of one program under changing variable bounds, the nodes
/// of a branch-and-bound search: the standard form and the initial tableau
/// are prepared once, and each solve copies that tableau and rewrites only
/// the rows that hold a variable whose bounds differ from the program's. The
/// outcome is bit for bit that of `solve_lp_relaxation` on the program with
/// those bounds. Buffers are kept between solves.
class LpRelaxation {
public:
    explicit LpRelaxation(const MilpProblem& program);
    ~LpRelaxation();
    LpRelaxation(LpRelaxation&&) noexcept;
    LpRelaxation& operator=(LpRelaxation&&) noexcept;

    /// The relaxation with `lower` and `upper` (one entry per variable) in
    /// place of the program's bounds.
    LpOutcome solve(std::span<const double> lower, std::span<const double> upper, StopTest should_stop);
    LpOutcome solve(std::span<const double> lower, std::span<const double> upper);

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace korvel::synthesis
