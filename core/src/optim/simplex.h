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
#include "optim/milp_problem.h"

namespace korvel::optim {

/// The test read before every pivot; true ends the run early.
using StopTest = FunctionRef<bool()>;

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
    /// Whether the program has a solution is not known, so a search must
    /// not prune it: the runs under every pivot rule, each started over from
    /// the initial tableau, gave up (the first by going round a cycle of
    /// bases or wandering past its budget after a step backwards, the later
    /// ones by going round a cycle), or a later rule's run ended at a point
    /// that breaks a bound or a row by more than the tolerance allows.
    Undecided,
};

struct LpOutcome {
    LpStatus status = LpStatus::NoSolution;
    bool stopped = false;     ///< the stop test ended the run
    std::uint64_t pivots = 0;  ///< over both phases and the drive-out
    LpSolution solution;       ///< meaningful for Optimal only
};

/// The initial tableau of a program's relaxation under the program's own
/// bounds, measured from the program without building anything.
struct TableauSize {
    std::size_t rows = 0;     ///< a bound row per variable boxed on both sides, then the program's rows
    std::size_t columns = 0;  ///< structural, slack and artificial
    /// Rows whose right-hand side is not 0: their artificial column starts
    /// basic above 0, and phase 1 takes on the order of one pivot for each.
    std::size_t rows_starting_infeasible = 0;
};
TableauSize tableau_size(const MilpProblem& program);
/// The least `tableau_size` of any program that this one grows into by
/// appending variables and rows: a row for each of its rows, and a column
/// for each variable and each row's artificial. No row is counted as
/// starting infeasible. It reads only the counts, so an encoder can ask it
/// after every step.
TableauSize tableau_size_at_least(const MilpProblem& program);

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

    /// The most memory a relaxation of a program with this tableau holds,
    /// in bytes, while its solves keep every variable bounded on the sides
    /// the program bounds it (as fixing a binary of [0, 1] at 0 or 1 does):
    /// the prepared tableau and the copy a solve pivots, 8 bytes an entry
    /// and a bit an entry to find nonzeros, and 128 bytes a row and a
    /// column for everything else. Bounds that change a variable's kind
    /// build a third tableau of their own.
    static std::uint64_t bytes_for(const TableauSize& size);

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace korvel::optim
