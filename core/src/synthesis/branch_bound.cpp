#include "synthesis/branch_bound.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "minmax.h"
#include "number_format.h"
#include "optim/lp_bound.h"
#include "optim/reduced_lp.h"
#include "semantics/discrete.h"
#include "stats/memory_limit.h"

namespace korvel::synthesis {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
// A binary's relaxed value within this of 0 or 1 counts as integral.
constexpr double kIntegralTolerance = 1e-9;
// Values of one node within this times max(1, |value|) of each other count
// as one (`tolerance_of`).
constexpr double kTieTolerance = 1e-9;
// How much of a proven bound's allowance for its own rounding a search may
// set aside, relative to the bound's size.
constexpr double kRoundingShare = 5e-7;
constexpr const char* kSubject = "MILP synthesis";

CoreError milp_error(std::string message) { return CoreError::invalid_config(kSubject, std::move(message)); }

// The advice every error of a program the search cannot handle ends with.
constexpr const char* kUseGradient = "use Backend::Gradient for a program this large";

CoreError budget_error(const BranchLimits& limits) {
    const double seconds = std::chrono::duration<double>(limits.time_budget).count();
    return milp_error("the " + display_number(seconds) + " s time budget ran out before the root relaxation was solved; " +
                      kUseGradient);
}

CoreError undecided_root_error() {
    return milp_error(std::string("the root relaxation's numbers are too large for the simplex to trust its result "
                                  "(no pivot rule reached a point that keeps the program's bounds and rows); ") +
                      kUseGradient);
}

// `needed` is what the program's relaxations would hold at least, `bound`
// the memory bound in force (`memory_bound`), which the text names by where
// it comes from: the default, a quarter of physical memory where that is
// less, or a limit the caller set.
CoreError memory_error(std::uint64_t needed, std::uint64_t bound) {
    const std::uint64_t physical = stats::physical_memory_bytes();
    const char* which = physical != 0 && bound == physical / 4 ? "a quarter of physical memory"
                        : bound == kSearchMemoryBound              ? "2 GiB, the default"
                                                                   : "the limit set for the search";
    return milp_error("the program's relaxations would hold at least " + std::to_string(needed) +
                      " bytes, more than the memory bound of " + std::to_string(bound) + " bytes (" + which +
                      "); " + kUseGradient);
}

// The memory bound in force: the limit's, and never more than a quarter of
// the physical memory where that can be read.
std::uint64_t memory_bound(const BranchLimits& limits) {
    const std::uint64_t physical = stats::physical_memory_bytes();
    return physical == 0 ? limits.memory_bound : std::min(limits.memory_bound, physical / 4);
}

// The inputs of an integral solution as the scorer sees them: clamped into
// their bounds, or with those near a bound set on it, whichever scores
// higher; the solution takes those inputs and their score. A relaxation's
// inputs on a bound come back a little inside it, which an unstable plant
// multiplies, and its objective may exceed what its inputs achieve. "Near"
// is the relaxations' own feasibility tolerance: no nearer than that can
// their points be trusted to lie on a bound.
bool score_inputs(const InputScorer& scorer, const optim::MilpProblem& root, optim::LpSolution& solution) {
    constexpr double kNear = optim::kFeasibilityTolerance;
    const std::size_t t = scorer.input_vars.size();
    std::vector<double> clamped(t);
    std::vector<double> snapped(t);
    for (std::size_t i = 0; i < t; ++i) {
        const std::uint32_t v = scorer.input_vars[i];
        const double lo = root.lower[v];
        const double hi = root.upper[v];
        const double x = std::clamp(solution.values[v], lo, hi);
        clamped[i] = x;
        const double below = x - lo;
        const double above = hi - x;
        snapped[i] = below <= kNear * std::max(1.0, std::fabs(lo)) && below <= above ? lo
                     : above <= kNear * std::max(1.0, std::fabs(hi))                  ? hi
                                                                                       : x;
    }
    const double clamped_score = scorer.score(clamped);
    const double snapped_score = snapped == clamped ? clamped_score : scorer.score(snapped);
    const bool take_snapped = snapped_score > clamped_score || (std::isnan(clamped_score) && !std::isnan(snapped_score));
    const std::vector<double>& chosen = take_snapped ? snapped : clamped;
    const double score = take_snapped ? snapped_score : clamped_score;
    if (std::isnan(score)) return false;
    for (std::size_t i = 0; i < t; ++i) solution.values[scorer.input_vars[i]] = chosen[i];
    solution.objective = score;
    return true;
}

// How far apart two values of a node may lie and count as one: a proven
// bound above the relaxation's objective that confirms it, a score below
// the node's bound that settles it, a bound above the highest claim that
// prunes it. Rounding's share of values summed from terms far larger than
// themselves.
double tolerance_of(double value) { return kTieTolerance * std::max(1.0, std::fabs(value)); }

// A node is the root with some binaries fixed, in the order of fixing.
using Fixings = std::vector<std::pair<std::uint32_t, double>>;

// How a solved node goes on: settled or pruned (Done), branched on a binary,
// or, with every binary fixed, dropped unsettled.
enum class Verdict : std::uint8_t { Done, Branch, Unsettled };

// A node's relaxation as the search takes it: from the pivots, or from its
// reduced program, which a node with every binary fixed is solved as where
// the pivots leave it unsettled.
struct NodeSolve {
    optim::LpOutcome lp;
    bool from_reduced = false;  ///< `lp` is the reduced program's outcome
};

// The depth-first search over one program: its nodes, the incumbent and the
// claim that prunes, and what it reports. Each step is a method: bound a
// node by the ranges its fixings imply, solve it, judge it (offering any
// candidate it yields), then branch on it or drop it.
class Search {
public:
    Search(const optim::MilpProblem& root, const std::vector<std::uint32_t>& binaries, const BranchLimits& limits,
           std::chrono::steady_clock::time_point start, const InputScorer& scorer)
        : root_(root), binaries_(binaries), limits_(limits), start_(start), deadline_(start + limits.time_budget),
          scorer_(scorer), implied_lower_(root.lower), implied_upper_(root.upper), relaxation_(root),
          zero_multipliers_(root.rows.size(), 0.0) {
        // What the rows imply for every variable (the states' reach above
        // all), which the bound a node's multipliers prove needs wherever the
        // program leaves a variable free.
        optim::imply_ranges(root, implied_lower_, implied_upper_);
    }

    void run();
    Result<BranchOutcome> result(SearchReport* report);

private:
    bool past_deadline() const { return limits_.clock() >= deadline_; }
    bool bound_node(const Fixings& node);
    NodeSolve solve_node();
    optim::LpOutcome solve_reduced();
    Verdict judge_node(NodeSolve& solved, const std::uint32_t*& branch_on);
    Verdict judge(const optim::LpOutcome& lp, const std::uint32_t*& branch_on);
    Verdict judge_undecided(const optim::LpOutcome& lp, double proven, const std::uint32_t*& branch_on);
    Verdict judge_optimum(const optim::LpOutcome& lp, double proven, const std::uint32_t*& branch_on);
    double proven_bound(const optim::LpOutcome& lp) const;
    void offer(optim::LpSolution candidate, double claim);
    const std::uint32_t* first_unfixed() const;

    const optim::MilpProblem& root_;
    const std::vector<std::uint32_t>& binaries_;
    const BranchLimits& limits_;
    const std::chrono::steady_clock::time_point start_;
    const std::chrono::steady_clock::time_point deadline_;
    const InputScorer& scorer_;
    std::vector<double> implied_lower_;
    std::vector<double> implied_upper_;
    optim::LpRelaxation relaxation_;
    // The node's bounds as its relaxation reads them (the root's, its
    // fixings set), and the ranges its rows imply under them.
    std::vector<double> lower_;
    std::vector<double> upper_;
    std::vector<double> node_lower_;
    std::vector<double> node_upper_;
    // Multipliers for a node whose relaxation gives none: its ranges alone
    // bound it.
    const std::vector<double> zero_multipliers_;
    std::uint64_t nodes_ = 0;
    std::uint64_t pivots_ = 0;
    std::uint64_t nodes_to_first_ = 0;
    std::chrono::steady_clock::duration time_to_first_{};
    bool root_stopped_ = false;
    bool root_undecided_ = false;
    bool root_unbounded_ = false;  ///< proven by a ray; every node's relaxation lies within the root's
    SearchEnd end_ = SearchEnd::Exhausted;
    std::uint64_t unsettled_dropped_ = 0;
    std::uint64_t fixed_undecided_ = 0;
    std::uint64_t fixed_reduced_ = 0;
    std::optional<optim::LpSolution> incumbent_;
    std::optional<optim::LpSolution> best_relaxation_;
    // What prunes the other nodes: the most any candidate claims, its
    // inputs' value, or the optimum of the settled node it came from, which
    // those inputs achieve but for rounding (inputs a few 1e-9 inside their
    // bound, which the plant multiplies); its own value would leave every
    // node that ties with it to be searched.
    double claimed_ = -kInf;
};

const std::uint32_t* Search::first_unfixed() const {
    for (const std::uint32_t& b : binaries_) {
        if (lower_[b] != upper_[b]) return &b;
    }
    return nullptr;
}

// The node's bounds, and the ranges its rows imply under its fixings; false
// where those leave no point, so that its relaxation has none either and
// the node is dropped unsolved. The root's ranges are the search's own.
bool Search::bound_node(const Fixings& node) {
    lower_ = root_.lower;
    upper_ = root_.upper;
    for (const auto& [v, value] : node) lower_[v] = upper_[v] = value;
    node_lower_ = implied_lower_;
    node_upper_ = implied_upper_;
    for (const auto& [v, value] : node) node_lower_[v] = node_upper_[v] = value;
    return node.empty() || optim::imply_ranges(root_, node_lower_, node_upper_);
}

optim::LpOutcome Search::solve_reduced() {
    ++fixed_undecided_;
    optim::LpOutcome reduced = optim::solve_reduced(root_, lower_, upper_, node_lower_, node_upper_,
                                                    [this] { return past_deadline(); });
    pivots_ += reduced.pivots;
    return reduced;
}

// The node's relaxation. A node with every binary fixed that no pivot rule
// settles is a plain linear program, which has nothing left to branch on:
// it is solved once more as the smaller program its fixings leave
// (`solve_reduced`), whose outcome stands where it settles the node. Only
// there, so that every relaxation the ladder settles keeps the pivots of a
// solve from scratch.
NodeSolve Search::solve_node() {
    NodeSolve solved;
    solved.lp = relaxation_.solve(lower_, upper_, [this] { return past_deadline(); });
    optim::LpOutcome& lp = solved.lp;
    pivots_ += lp.pivots;
    if (lp.status == optim::LpStatus::Undecided && !lp.stopped && first_unfixed() == nullptr) {
        optim::LpOutcome reduced = solve_reduced();
        lp.stopped = reduced.stopped;
        if (reduced.status != optim::LpStatus::Undecided) {
            solved.from_reduced = true;
            lp = std::move(reduced);
        }
    }
    // A relaxation cut short by the deadline ends the search.
    if (lp.stopped) end_ = SearchEnd::Deadline;
    if (nodes_ == 1) {
        root_stopped_ = lp.stopped;
        root_undecided_ = lp.status == optim::LpStatus::Undecided;
        root_unbounded_ = lp.status == optim::LpStatus::NoSolution && !lp.stopped;
    }
    return solved;
}

// A candidate: the incumbent when it is the first or its value is better.
void Search::offer(optim::LpSolution candidate, double claim) {
    if (!incumbent_) {
        nodes_to_first_ = nodes_;
        time_to_first_ = limits_.clock() - start_;
    }
    claimed_ = std::max({claimed_, claim, candidate.objective});
    if (!incumbent_ || candidate.objective > incumbent_->objective) incumbent_ = std::move(candidate);
}

// What the node's multipliers prove, whichever rule's run they come from and
// whether or not it settled; without any, what its ranges alone prove. The
// bound less its allowance for its own rounding, as far as that is within
// kRoundingShare of its size (half the tolerance a search's result is held
// to): a worst case that, taken whole, would keep every node that ties with
// the incumbent.
double Search::proven_bound(const optim::LpOutcome& lp) const {
    double rounding = 0.0;
    const double bound = optim::multiplier_bound(root_, node_lower_, node_upper_,
                                                 lp.multipliers.empty() ? zero_multipliers_ : lp.multipliers,
                                                 &rounding);
    return bound - std::min(rounding, kRoundingShare * std::max(1.0, std::fabs(bound)));
}

Verdict Search::judge_undecided(const optim::LpOutcome& lp, double proven, const std::uint32_t*& branch_on) {
    // Its point is trusted by nothing, but inputs scored by the caller are
    // worth what the score says.
    if (scorer_.score && !lp.multipliers.empty()) {
        optim::LpSolution scored = lp.solution;
        if (score_inputs(scorer_, root_, scored)) offer(std::move(scored), -kInf);
    }
    if (incumbent_ && !(proven > claimed_ + tolerance_of(claimed_))) return Verdict::Done;
    // Nothing else bounds the node, so it is neither pruned nor dropped
    // while a binary is left to fix: it is branched on the first.
    branch_on = first_unfixed();
    // No rule settled it and nothing is left to branch on.
    return branch_on == nullptr ? Verdict::Unsettled : Verdict::Branch;
}

Verdict Search::judge_optimum(const optim::LpOutcome& lp, double proven, const std::uint32_t*& branch_on) {
    // The optimum's objective bounds the node where its multipliers confirm
    // it; otherwise (a point the pivots stopped at short of the optimum)
    // what they prove does.
    const double objective = lp.solution.objective;
    const double z = proven <= objective + tolerance_of(objective) ? objective : proven;
    if (!best_relaxation_ || z > best_relaxation_->objective) best_relaxation_ = lp.solution;
    if (incumbent_ && !(z > claimed_ + tolerance_of(claimed_))) return Verdict::Done;
    for (const std::uint32_t& b : binaries_) {
        const double v = lp.solution.values[b];
        if (kIntegralTolerance < v && v < 1.0 - kIntegralTolerance) {
            branch_on = &b;
            return Verdict::Branch;
        }
    }
    // Integral: with a scorer, worth what its inputs achieve. A node whose
    // inputs achieve less than its optimum claims is not settled by them: it
    // is branched on, or dropped as unsettled when every binary is fixed.
    optim::LpSolution candidate = lp.solution;
    const bool scored = scorer_.score && score_inputs(scorer_, root_, candidate);
    const double achieved = candidate.objective;
    const bool settled = !scored || !(achieved < z - tolerance_of(z));
    offer(std::move(candidate), settled ? z : -kInf);
    if (settled) return Verdict::Done;
    branch_on = first_unfixed();
    return branch_on == nullptr ? Verdict::Unsettled : Verdict::Branch;
}

// How a solved node (Optimal or Undecided) goes on, offering any candidate
// it yields.
Verdict Search::judge(const optim::LpOutcome& lp, const std::uint32_t*& branch_on) {
    const double proven = proven_bound(lp);
    return lp.status == optim::LpStatus::Undecided ? judge_undecided(lp, proven, branch_on)
                                                   : judge_optimum(lp, proven, branch_on);
}

// The verdict on a solved node, counting the nodes with every binary fixed
// that the pivots left unsettled, those their reduced program settled, and
// those dropped unsettled.
Verdict Search::judge_node(NodeSolve& solved, const std::uint32_t*& branch_on) {
    const optim::LpOutcome& lp = solved.lp;
    if (lp.status == optim::LpStatus::Infeasible || lp.status == optim::LpStatus::NoSolution) {
        fixed_reduced_ += solved.from_reduced && lp.status == optim::LpStatus::Infeasible;
        return Verdict::Done;
    }
    Verdict verdict = judge(lp, branch_on);
    if (verdict == Verdict::Unsettled && lp.status == optim::LpStatus::Optimal && !solved.from_reduced) {
        // An optimum with every binary fixed whose inputs achieve less than
        // it claims: the reduced program's point may settle it.
        const optim::LpOutcome reduced = solve_reduced();
        if (reduced.stopped) end_ = SearchEnd::Deadline;
        if (reduced.status == optim::LpStatus::Optimal) {
            solved.from_reduced = true;
            verdict = judge(reduced, branch_on);
        }
    }
    fixed_reduced_ += solved.from_reduced && verdict != Verdict::Unsettled;
    if (verdict == Verdict::Unsettled) ++unsettled_dropped_;
    return verdict;
}

// Depth first from the root: each node is bounded, solved and judged, then
// replaced by its two branches (the 1 branch on top) or dropped.
void Search::run() {
    std::vector<Fixings> stack{Fixings{}};
    while (!stack.empty()) {
        Fixings node = std::move(stack.back());
        stack.pop_back();
        if (nodes_ >= limits_.node_cap) {
            end_ = SearchEnd::NodeCap;
            break;
        }
        if (past_deadline()) {
            root_stopped_ |= nodes_ == 0;
            end_ = SearchEnd::Deadline;
            break;
        }
        ++nodes_;
        if (!bound_node(node)) continue;
        NodeSolve solved = solve_node();
        const std::uint32_t* branch_on = nullptr;
        if (judge_node(solved, branch_on) != Verdict::Branch) continue;
        Fixings zero = node;
        zero.emplace_back(*branch_on, 0.0);
        node.emplace_back(*branch_on, 1.0);
        stack.push_back(std::move(zero));
        stack.push_back(std::move(node));
    }
    if (end_ == SearchEnd::Exhausted && unsettled_dropped_ != 0) end_ = SearchEnd::DroppedUnsettled;
}

// The incumbent, else the best relaxation, else the error that tells why
// the search has neither.
Result<BranchOutcome> Search::result(SearchReport* report) {
    if (report != nullptr) *report = SearchReport{end_, nodes_, unsettled_dropped_, fixed_undecided_, fixed_reduced_};
    if (incumbent_) {
        return BranchOutcome{std::move(*incumbent_), true, end_, unsettled_dropped_, nodes_, nodes_to_first_,
                             time_to_first_, pivots_};
    }
    if (best_relaxation_) {
        return BranchOutcome{std::move(*best_relaxation_), false, end_, unsettled_dropped_, nodes_, 0, {}, pivots_};
    }
    if (root_stopped_) return budget_error(limits_);
    if (root_undecided_ || unsettled_dropped_ != 0) return undecided_root_error();
    if (root_unbounded_) {
        return milp_error("the encoded program's root relaxation is unbounded, so it has no finite optimum, which the "
                          "dynamics and bounds should never produce");
    }
    return milp_error("the encoded program was infeasible at the root, which the dynamics and bounds should never produce");
}

}  // namespace

Result<BranchOutcome> branch_and_bound(const optim::MilpProblem& root, const std::vector<std::uint32_t>& binaries,
                                       const BranchLimits& limits, std::chrono::steady_clock::time_point start,
                                       const InputScorer& scorer, SearchReport* report) {
    const std::uint64_t bound = memory_bound(limits);
    const std::uint64_t needed = optim::LpRelaxation::bytes_for(optim::tableau_size(root));
    if (needed > bound) return memory_error(needed, bound);
    Search search(root, binaries, limits, start, scorer);
    search.run();
    return search.result(report);
}

void add_state_block(MilpBuilder& builder, std::size_t n) {
    std::vector<std::uint32_t> block;
    block.reserve(n);
    for (std::size_t i = 0; i < n; ++i) block.push_back(builder.problem.add_variable(-kInf, kInf));
    builder.state_vars.push_back(std::move(block));
}

double compute_big_m(const LinearModel& model, const formula::Formula& formula, const optim::Bounds& bounds) {
    const optim::Matrix& a = model.a();
    const optim::Matrix& b = model.b();
    const std::size_t n = model.x0().size();
    const std::size_t m = model.input_width();
    // An infinite coefficient times a zero bound is NaN, which the maxima
    // below would skip: such dynamics have no finite span at all.
    auto has_infinity = [](const std::vector<double>& row) {
        return std::any_of(row.begin(), row.end(), [](double x) { return std::isinf(x); });
    };
    if (has_infinity(model.x0()) || std::any_of(a.begin(), a.end(), has_infinity) ||
        std::any_of(b.begin(), b.end(), has_infinity)) {
        return kInf;
    }
    std::vector<double> bound(n);
    std::vector<double> reach(n);
    for (std::size_t i = 0; i < n; ++i) reach[i] = bound[i] = std::fabs(model.x0()[i]);
    for (std::uint64_t k = 0; k < model.horizon(); ++k) {
        std::vector<double> next(n);
        for (std::size_t i = 0; i < n; ++i) {
            double state_part = 0.0;
            for (std::size_t j = 0; j < a[i].size() && j < n; ++j) state_part += std::fabs(a[i][j]) * bound[j];
            double input_part = 0.0;
            for (std::size_t j = 0; j < b[i].size() && j < m; ++j) {
                const std::size_t c = static_cast<std::size_t>(k) * m + j;
                input_part += std::fabs(b[i][j]) *
                              max_ignoring_nan(std::fabs(bounds.lower()[c]), std::fabs(bounds.upper()[c]));
            }
            next[i] = state_part + input_part;
            reach[i] = max_ignoring_nan(reach[i], next[i]);
        }
        bound = std::move(next);
    }
    std::vector<NameAffine> predicates;
    collect_affine_predicates(formula, predicates);
    double span = 0.0;
    for (const NameAffine& p : predicates) {
        double s = std::fabs(p.constant);
        for (const auto& [name, c] : p.coefficients) {
            double r = 0.0;
            for (std::size_t i = 0; i < n; ++i) {
                if (model.variables()[i] == name) {
                    r = reach[i];
                    break;
                }
            }
            s += std::fabs(c) * r;
        }
        span = max_ignoring_nan(span, s);
    }
    double big_m = predicates.empty() ? 1.0 : 4.0 * span + 1.0;
    big_m = std::isnan(big_m) ? 1.0 : std::max(big_m, 1.0);
    return big_m;
}

Result<EncodedProgram> build_milp_program(const LinearModel& model, const formula::Formula& formula,
                                          const optim::Bounds& bounds, const std::optional<BranchLimits>& limits) {
    const std::uint64_t horizon = model.horizon();
    const std::size_t m = model.input_width();
    const std::size_t t = static_cast<std::size_t>(horizon) * m;
    const std::vector<double>& lower = bounds.lower();
    const std::vector<double>& upper = bounds.upper();
    if (lower.size() != t) {
        return milp_error("bounds cover " + std::to_string(lower.size()) + " inputs but the " +
                          std::to_string(horizon) + "-step horizon with " + std::to_string(m) +
                          " inputs per step needs " + std::to_string(t));
    }
    for (std::size_t i = 0; i < t; ++i) {
        if (!std::isfinite(lower[i]) || !std::isfinite(upper[i])) {
            return milp_error("input coordinate " + std::to_string(i) +
                              " is unbounded, so the optimal robustness is unbounded and the big-M encoding has "
                              "no finite value; pass a finite input box or use Backend::Gradient");
        }
    }

    MilpBuilder builder;
    optim::MilpProblem& program = builder.problem;
    for (std::size_t i = 0; i < t; ++i) builder.input_vars.push_back(program.add_variable(lower[i], upper[i]));
    const std::size_t n = model.x0().size();
    for (std::uint64_t k = 0; k <= horizon; ++k) add_state_block(builder, n);
    for (std::size_t i = 0; i < n; ++i) {
        program.rows.push_back(optim::MilpRow{{{builder.state_vars[0][i], 1.0}}, model.x0()[i], optim::RowSense::Equal});
    }
    for (std::uint64_t k = 0; k < horizon; ++k) {
        for (std::size_t i = 0; i < n; ++i) {
            optim::MilpRow row{{{builder.state_vars[k + 1][i], 1.0}}, 0.0, optim::RowSense::Equal};
            for (std::size_t j = 0; j < model.a()[i].size(); ++j) {
                row.terms.emplace_back(builder.state_vars[k][j], -model.a()[i][j]);
            }
            for (std::size_t j = 0; j < model.b()[i].size(); ++j) {
                row.terms.emplace_back(builder.input_vars[static_cast<std::size_t>(k) * m + j], -model.b()[i][j]);
            }
            program.rows.push_back(std::move(row));
        }
    }

    const double big_m = compute_big_m(model, formula, bounds);
    if (big_m == kInf) {
        return milp_error("the model's reachable state span is unbounded, so the big-M encoding has no finite "
                          "value; the MILP backend needs finite dynamics and a finite input box");
    }
    builder.variables = model.variables();
    builder.big_m = big_m;
    builder.horizon = horizon;
    builder.dt = model.dt();
    // Only where the encoding cannot fail on its own, so that every error it
    // would report still is.
    if (limits && formula_encodes(builder, formula)) {
        builder.over_memory_bound = memory_error;
        builder.memory_bound = memory_bound(*limits);
    }
    Result<MilpTerm> robustness = encode_formula_milp(builder, formula, 0);
    if (!robustness.ok()) return std::move(robustness).error();
    if (robustness->is_variable()) program.cost[robustness->as_variable()] = 1.0;
    return EncodedProgram{std::move(builder), *robustness};
}

InputScorer rollout_scorer(const LinearModel& model, const formula::Formula& formula, const MilpBuilder& builder) {
    return InputScorer{builder.input_vars, [&model, &formula](const std::vector<double>& u) {
                           Result<signal::Trace> trace = model.rollout(model.x0(), u);
                           if (!trace.ok()) return std::numeric_limits<double>::quiet_NaN();
                           Result<double> r = semantics::robustness_at_start(formula, *trace);
                           return r.ok() ? *r : std::numeric_limits<double>::quiet_NaN();
                       }};
}

Result<std::vector<double>> milp_synthesize(const LinearModel& model, const formula::Formula& formula,
                                            const optim::Bounds& bounds, const BranchLimits& limits,
                                            SearchReport* report) {
    const std::chrono::steady_clock::time_point start = limits.clock();
    Result<EncodedProgram> encoded = build_milp_program(model, formula, bounds, limits);
    if (!encoded.ok()) return std::move(encoded).error();
    const MilpBuilder& builder = encoded->builder;
    const std::size_t t = builder.input_vars.size();
    std::vector<double> inputs(t, 0.0);
    if (!encoded->robustness.is_variable()) {
        optim::clamp_into_bounds(bounds, inputs);
        return inputs;
    }
    Result<BranchOutcome> outcome =
        branch_and_bound(builder.problem, builder.binaries, limits, start, rollout_scorer(model, formula, builder), report);
    if (!outcome.ok()) return std::move(outcome).error();
    for (std::size_t i = 0; i < t; ++i) inputs[i] = outcome->solution.values[builder.input_vars[i]];
    optim::clamp_into_bounds(bounds, inputs);
    return inputs;
}

}  // namespace korvel::synthesis
