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
    /// The runs under every pivot rule, each started over from the initial
    /// tableau, gave up: the first by going round a cycle of bases or by
    /// wandering past its budget after a step backwards, the later ones by
    /// going round a cycle. Whether the program has a solution is not
    /// known, so a search must not prune it.
    Undecided,
};

struct LpOutcome {
    LpStatus status = LpStatus::NoSolution;
    bool stopped = false;     ///< the stop test ended the run
    std::uint64_t pivots = 0;  ///< over both phases and the drive-out
    LpSolution solution;       ///< meaningful for Optimal only
};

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

}  // namespace korvel::optim
