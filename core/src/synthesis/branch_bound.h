// The mixed-integer backend of input synthesis: the program of a linear
// model and a formula, solved by depth-first branch and bound over the
// binary selectors of the encoding, each node's relaxation by the dense
// simplex.
//
// The search ends when the stack is empty, after 200000 nodes, or 5 s after
// it started (the deadline is also read before every simplex pivot, so one
// long relaxation cannot overrun it). It then returns the best integral
// solution, else the best relaxation met, else an error: the time budget's
// when the deadline came before the root relaxation was solved, the
// infeasibility error otherwise.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "error.h"
#include "formula/formula.h"
#include "optim/bounds.h"
#include "synthesis/milp_encoding.h"
#include "synthesis/model.h"
#include "optim/simplex.h"

namespace korvel::synthesis {

/// Limits of one branch-and-bound search.
struct BranchLimits {
    std::uint64_t node_cap = 200000;
    std::chrono::steady_clock::duration time_budget = std::chrono::seconds(5);
};

/// The result of a search: the chosen solution and how many nodes were solved.
struct BranchOutcome {
    optim::LpSolution solution;
    bool integral = false;  ///< false: the best relaxation stands in
    std::uint64_t nodes = 0;
    /// Nodes solved and time spent until the first integral solution (0 and
    /// zero when none was found); what the benchmark reports.
    std::uint64_t nodes_to_first_incumbent = 0;
    std::chrono::steady_clock::duration time_to_first_incumbent{};
    std::uint64_t pivots = 0;  ///< simplex pivots over all nodes
};

/// Depth first: a node with a fractional binary (first in `binaries` order
/// with 1e-9 < v < 0.999999999) is replaced by its 0 branch and, on top, its
/// 1 branch. Fails under the "MILP synthesis" subject when no node produced
/// a solution: with the time budget's message when the deadline came before
/// the root relaxation was solved, else with the infeasibility message.
Result<BranchOutcome> branch_and_bound(const optim::MilpProblem& root, const std::vector<std::uint32_t>& binaries,
                                       const BranchLimits& limits = {});

/// Appends n free variables and lists their indices as the next state block.
void add_state_block(MilpBuilder& builder, std::size_t n);

/// The big-M constant: 4 S + 1 with S the largest bound of an affine
/// predicate's difference over the reachable state span (1 without any
/// predicate); +inf when that span overflows or an entry of A, B or x0 is
/// infinite.
double compute_big_m(const LinearModel& model, const formula::Formula& formula, const optim::Bounds& bounds);

/// The program of `milp_synthesize` before its search: inputs, states,
/// dynamics rows and the formula's encoding, with cost 1 on the robustness
/// variable when the encoding is one (a constant robustness leaves every cost
/// at 0). Fails as milp_synthesize does before it searches.
struct EncodedProgram {
    MilpBuilder builder;
    MilpTerm robustness;
};
Result<EncodedProgram> build_milp_program(const LinearModel& model, const formula::Formula& formula,
                                          const optim::Bounds& bounds);

/// The packed input vector (H x m values) that maximises the formula's
/// robustness at step 0 under the model, within the finite box. Errors:
/// InvalidConfig "MILP synthesis" for a box of the wrong length, an
/// unbounded coordinate, an unbounded state span, a root relaxation the
/// time budget cut short or an infeasible program; the encoder's Unsupported
/// texts.
Result<std::vector<double>> milp_synthesize(const LinearModel& model, const formula::Formula& formula,
                                            const optim::Bounds& bounds, const BranchLimits& limits = {});

}  // namespace korvel::synthesis
