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
//
// The code lives beside this header, a file per concept: the standard form
// and the way back from a tableau to the program (simplex_standard_form.h),
// the tableau, its pivots and the ladder of pivot rules
// (simplex_tableau.h), the checks a result must pass before it stands
// (simplex_certificates.h), and the two phases and the relaxations of one
// program under changing bounds (simplex.cpp).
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
    Optimal,     ///< at a point that keeps every bound and row within the check's tolerance
    Infeasible,  ///< phase 1 ended short of a feasible basis and proves that none exists
    NoSolution,  ///< phase 2 unbounded, or stopped early
    /// Whether the program has a solution is not known, so a search must
    /// neither prune it nor take its point: no rule of the ladder settled it.
    /// Each rule starts over from the initial tableau; a rule's run that goes
    /// round a cycle of bases or wanders past its budget (under the standard
    /// rule, only after a step backwards), ends at a point that breaks a bound or
    /// a row by more than the tolerance allows, or ends phase 1 short of a
    /// feasible basis without proving the program infeasible, hands over to
    /// the next rule.
    Undecided,
};

/// The pivot rules a solve tries in turn, and past the last: the standard
/// rule (the first improving column, the smallest ratio), the two rules
/// that pivot only on entries large next to their column's largest (ties to
/// the largest entry, then to the smaller basic column), Harris's ratio
/// test, the smallest-index rule.
enum class LadderRung : std::uint8_t { Standard, Relative, RelativeSmallest, Harris, Smallest, Undecided };

struct LpOutcome {
    LpStatus status = LpStatus::NoSolution;
    bool stopped = false;      ///< the stop test ended the run
    std::uint64_t pivots = 0;  ///< over both phases and the drive-out, every rule tried
    LadderRung rung = LadderRung::Standard;  ///< the rule whose result stands
    /// For Optimal, the optimum; for Undecided, the point where the last
    /// run that ended phase 2 stopped (trusted by nothing), when
    /// `multipliers` is not empty.
    LpSolution solution;
    /// One per program row, as the row is written, read from the basis where
    /// phase 2 ended (that of `solution`); empty when no run got that far.
    /// Whatever their accuracy, they bound the relaxation's optimum
    /// (`multiplier_bound`).
    std::vector<double> multipliers;
};

/// Whether a solution keeps its bounds and rows. A bound is kept within the
/// infeasibility tolerance times max(1, |bound|). A row is read as the
/// relaxation reads it, with every variable whose bounds are equal moved to
/// the right-hand side at its bound (a fixed binary's big-M term is then an
/// exact constant, not a term whose size would hide the rest of the row), and
/// is kept within the tolerance times its size: max(1, |right-hand side|)
/// plus the sum of |coefficient x value| over the other terms, plus
/// |coefficient x distance from the bound| over the fixed ones. A value or a
/// row that is not finite fails.
bool keeps_bounds_and_rows(const MilpProblem& program, std::span<const double> lower, std::span<const double> upper,
                           const std::vector<double>& x);

/// The initial tableau of a program's relaxation under the program's own
/// bounds, measured from the program without building anything.
struct TableauSize {
    std::size_t rows = 0;     ///< a bound row per variable boxed on both sides, then the program's rows
    std::size_t columns = 0;  ///< structural, slack and artificial
};
TableauSize tableau_size(const MilpProblem& program);
/// The least `tableau_size` of any program that this one grows into by
/// appending variables and rows: a row for each of its rows, and a column
/// for each variable and each row's artificial. It reads only the counts, so an encoder can ask it
/// after every step.
TableauSize tableau_size_at_least(const MilpProblem& program);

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
