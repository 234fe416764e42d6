// The mixed-integer backend of input synthesis: the program of a linear
// model and a formula, solved by depth-first branch and bound over the
// binary selectors of the encoding, each node's relaxation by the dense
// simplex.
//
// The search ends when the stack is empty, after 200000 nodes, or 5 s after
// it started (the deadline is also read before every simplex pivot, so one
// long relaxation cannot overrun it). It then returns the best integral
// solution, else the best relaxation met, else an error that names why: the
// time budget's when the deadline came before the root relaxation was
// solved, the untrusted numbers' when the root's outcome was undecided, the
// infeasibility error when the root relaxation is infeasible.
//
// Only relaxation optima that keep the program's bounds and rows (the
// simplex checks each one) bound, prune or become the incumbent; a node
// whose outcome is undecided is branched instead.
//
// Its relaxations hold two dense tableaux, whose size grows with the square
// of the program's rows. Before it builds anything the search measures
// them, and a program whose relaxations would hold more than the memory
// bound fails at once with the memory bound's error.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "error.h"
#include "formula/formula.h"
#include "optim/bounds.h"
#include "synthesis/milp_encoding.h"
#include "synthesis/model.h"
#include "optim/simplex.h"

namespace korvel::synthesis {

/// The memory bound of a search by default: 2 GiB. On the build machine no
/// requirement with an operator over its horizon had its root relaxation
/// solved within the 5 s budget once its relaxations held more than 1.2 GB
/// (building them alone takes about a second per GB); only a predicate on
/// the first sample of a long horizon, whose pivots each touch a few
/// entries, had with more (3.1 GB at 4000 steps, in 5 s).
inline constexpr std::uint64_t kSearchMemoryBound = std::uint64_t{2} << 30;

/// Limits of one branch-and-bound search.
struct BranchLimits {
    std::uint64_t node_cap = 200000;
    std::chrono::steady_clock::duration time_budget = std::chrono::seconds(5);
    /// The most the search's relaxations may hold (`LpRelaxation::bytes_for`),
    /// and never more than a quarter of the machine's physical memory.
    std::uint64_t memory_bound = kSearchMemoryBound;
    /// The monotonic clock the budget is read on (a test may pass one that
    /// advances by a known step per reading).
    std::chrono::steady_clock::time_point (*clock)() = &std::chrono::steady_clock::now;
};

/// How a search ended.
enum class SearchEnd : std::uint8_t {
    /// The stack emptied with every node settled: an integral solution is
    /// the program's optimum.
    Exhausted,
    NodeCap,
    Deadline,
    /// The stack emptied, but a node with every binary fixed was dropped
    /// unsettled: no pivot rule settled its relaxation and its bound did not
    /// prune it, or its inputs achieve less than it claims. The solution is
    /// the best found, not a proven optimum.
    DroppedUnsettled,
};

/// What a candidate incumbent's inputs achieve, as the caller reports it:
/// `score` maps the values of `input_vars`, in order, to that value (NaN
/// when it has none).
struct InputScorer {
    std::vector<std::uint32_t> input_vars;
    std::function<double(const std::vector<double>&)> score;
};

/// How a search ended and what it met on the way, whether it returns a
/// solution or an error: what tests and benchmarks read beside the result.
struct SearchReport {
    SearchEnd end = SearchEnd::Exhausted;
    std::uint64_t nodes = 0;
    std::uint64_t unsettled_dropped = 0;
    /// Nodes with every binary fixed that were solved again as their reduced
    /// program (`optim::solve_reduced`): those no pivot rule settled and those
    /// whose optimum's inputs fell short of it; and how many of those the
    /// reduced program settled.
    std::uint64_t fixed_undecided = 0;
    std::uint64_t fixed_reduced = 0;
};

/// The result of a search: the chosen solution and how many nodes were solved.
struct BranchOutcome {
    /// With a scorer, an integral solution's inputs are the scored ones and
    /// its objective is their score.
    optim::LpSolution solution;
    bool integral = false;  ///< false: the best relaxation stands in
    SearchEnd end = SearchEnd::Exhausted;
    std::uint64_t unsettled_dropped = 0;  ///< nodes dropped as `DroppedUnsettled` tells
    std::uint64_t nodes = 0;
    /// Nodes solved and time spent until the first integral solution (0 and
    /// zero when none was found); what the benchmark reports.
    std::uint64_t nodes_to_first_incumbent = 0;
    std::chrono::steady_clock::duration time_to_first_incumbent{};
    std::uint64_t pivots = 0;  ///< simplex pivots over all nodes
};

/// Depth first: a node with a fractional binary (first in `binaries` order
/// with 1e-9 < v < 0.999999999) is replaced by its 0 branch and, on top, its
/// 1 branch. Before a node (not the root) is solved, the ranges its rows
/// imply under its fixings are propagated (`imply_ranges`); a node they
/// leave empty is dropped unsolved. Every other node is bounded by what its
/// relaxation's multipliers prove over those ranges (`multiplier_bound`;
/// without multipliers, by the ranges alone), which holds whatever the
/// accuracy of its pivots; the bound sets aside its allowance for its own
/// rounding as far as that is within 5e-7 of its size. A relaxation's
/// optimum bounds its node where that bound is at most 1e-9 max(1, |z|)
/// above it, and otherwise the bound does.
///
/// With a `scorer`, candidates are what their inputs achieve: an integral
/// solution's inputs are clamped into their bounds and scored, and so are
/// they with every input within 1e-6 max(1, |bound|) of a bound set on it;
/// the better of the two (the clamped on a tie), with its score as the
/// objective, is the candidate incumbent. The point of an undecided node is
/// scored the same way. A score that is NaN leaves the solution as it is
/// and makes no candidate of an undecided point. Nodes are pruned against
/// the most any candidate claims: its score, or, for one that settles its
/// integral node (its score within 1e-9 max(1, |z|) of the node's bound z),
/// that bound.
///
/// An undecided node is pruned when its bound is at most that claim plus
/// 1e-9 max(1, |claim|); otherwise it is branched on the first binary it has
/// not fixed. An integral node whose inputs do not settle it is branched the
/// same way. Either kind with every binary fixed is dropped and counted
/// (`SearchEnd::DroppedUnsettled`).
///
/// The budget runs from `start` (the caller's clock, so that building the
/// program counts). Fails under the "MILP synthesis" subject: at once,
/// naming the bytes and the bound, when the relaxations would hold more
/// than the memory bound; when no node produced a solution, with the time
/// budget's message when the root relaxation was cut short, the untrusted
/// numbers' message when it or a dropped node was undecided, else with the
/// infeasibility message.
/// `binaries` are boxed in [0, 1], so fixing one keeps its kind.
Result<BranchOutcome> branch_and_bound(const optim::MilpProblem& root, const std::vector<std::uint32_t>& binaries,
                                       const BranchLimits& limits = {},
                                       std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now(),
                                       const InputScorer& scorer = {}, SearchReport* report = nullptr);

/// The scorer synthesis values candidates with: the exact robustness of the
/// formula at the start of the inputs' rollout through the model (NaN when
/// the rollout or the robustness fails). It refers to `model` and
/// `formula`, which must outlive it.
InputScorer rollout_scorer(const LinearModel& model, const formula::Formula& formula, const MilpBuilder& builder);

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
/// at 0). Fails as milp_synthesize does before it searches. With `limits`,
/// a formula that encodes without error fails with the memory bound's
/// message as soon as the program's rows and variables so far put its
/// relaxations over the memory bound, before the rest is built.
struct EncodedProgram {
    MilpBuilder builder;
    MilpTerm robustness;
};
Result<EncodedProgram> build_milp_program(const LinearModel& model, const formula::Formula& formula,
                                          const optim::Bounds& bounds,
                                          const std::optional<BranchLimits>& limits = std::nullopt);

/// The packed input vector (H x m values) that maximises the formula's
/// robustness at step 0 under the model, within the finite box. The inputs
/// of the chosen solution keep the box within the simplex's check; they are
/// clamped into it all the same, as the last guard. The time budget counts
/// from the call, building the program included. Errors: InvalidConfig
/// "MILP synthesis" for a box of the wrong length, an unbounded coordinate,
/// an unbounded state span, relaxations over the memory bound, a root
/// relaxation cut short by the budget or undecided, or an infeasible
/// program, each with its own message; the encoder's Unsupported texts.
/// `report`, when given, receives how the search went, when one ran.
Result<std::vector<double>> milp_synthesize(const LinearModel& model, const formula::Formula& formula,
                                            const optim::Bounds& bounds, const BranchLimits& limits = {},
                                            SearchReport* report = nullptr);

}  // namespace korvel::synthesis
