#include "synthesis/branch_bound.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "optim/reduced_lp.h"
#include "optim/simplex_testing.h"
#include "stats/memory_limit.h"
#include "test_helpers.h"

namespace korvel::synthesis {
namespace {

using namespace test_helpers;
using formula::parse_formula;

// x(k+1) = a x(k) + u(k), one state, one input.
LinearModel scalar_model(double a, double x0, std::uint64_t horizon) {
    Result<LinearModel> m = LinearModel::create({{a}}, {{1.0}}, {x0}, {"x"}, 1.0, horizon);
    EXPECT_TRUE(m.ok());
    return std::move(m).value();
}

optim::Bounds box(std::vector<double> lower, std::vector<double> upper) {
    Result<optim::Bounds> b = optim::validate_bounds(std::move(lower), std::move(upper));
    EXPECT_TRUE(b.ok());
    return std::move(b).value();
}

optim::Bounds uniform_box(std::size_t n, double lo, double hi) {
    return box(std::vector<double>(n, lo), std::vector<double>(n, hi));
}

// Robustness at step 0 of x > c under the model and inputs, as a rollout.
std::vector<double> states(const LinearModel& model, const std::vector<double>& u) {
    Result<signal::Trace> t = model.rollout(model.x0(), u);
    EXPECT_TRUE(t.ok());
    std::vector<double> xs;
    double x = model.x0()[0];
    xs.push_back(x);
    for (double v : u) xs.push_back(x = model.a()[0][0] * x + v);
    return xs;
}

TEST(MilpSynthesize, ReachesTheThresholdAsEarlyAsTheBoxAllows) {
    const LinearModel model = scalar_model(1.0, 0.0, 3);
    Result<std::vector<double>> u = milp_synthesize(model, parse("eventually[0, inf](x > 2)"), uniform_box(3, -1.0, 1.0));
    ASSERT_TRUE(u.ok()) << u.error().message();
    ASSERT_EQ(u->size(), 3u);
    for (double v : *u) EXPECT_NEAR(v, 1.0, 1e-9);
    EXPECT_NEAR(states(model, *u).back() - 2.0, 1.0, 1e-9);
}

TEST(MilpSynthesize, AlwaysKeepsEveryStepAbove) {
    // always(x > 0.5) from x0 = 1 with a = 0.5: the best input keeps every
    // state as high as possible, so the minimum margin is maximised.
    const LinearModel model = scalar_model(0.5, 1.0, 4);
    Result<std::vector<double>> u = milp_synthesize(model, parse("always[0, inf](x > 0.5)"), uniform_box(4, -1.0, 1.0));
    ASSERT_TRUE(u.ok()) << u.error().message();
    const std::vector<double> xs = states(model, *u);
    double margin = std::numeric_limits<double>::infinity();
    for (double x : xs) margin = std::min(margin, x - 0.5);
    EXPECT_NEAR(margin, 0.5, 1e-9);  // x0 = 1 bounds it; every later state can reach 1.5
}

TEST(MilpSynthesize, ConstantEncodingsSolveNothing) {
    const LinearModel model = scalar_model(1.0, 0.0, 1);
    const optim::Bounds b = box({0.5}, {1.0});
    for (const char* text : {"next(next(x > 0))", "eventually[5, 6](x > 0)"}) {
        Result<std::vector<double>> u = milp_synthesize(model, parse(text), b);
        ASSERT_TRUE(u.ok()) << text;
        EXPECT_EQ(*u, (std::vector<double>{0.5})) << text;
    }
}

TEST(MilpSynthesize, Refusals) {
    const std::string prefix = "invalid MILP synthesis configuration: ";
    const std::vector<double> finite(10, 1.0);
    std::vector<double> low_inf(10, -1.0);
    low_inf[3] = -kInf;
    std::vector<double> high_inf(10, 1.0);
    high_inf[5] = kInf;
    high_inf[7] = kInf;
    struct Case {
        const char* label;
        LinearModel model;
        optim::Bounds bounds;
        std::string message;
    };
    const Case cases[] = {
        {"short box", scalar_model(1.0, 0.0, 10), uniform_box(9, -1.0, 1.0),
         "bounds cover 9 inputs but the 10-step horizon with 1 inputs per step needs 10"},
        {"infinite lower", scalar_model(1.0, 0.0, 10), box(low_inf, finite),
         "input coordinate 3 is unbounded, so the optimal robustness is unbounded and the big-M encoding has no "
         "finite value; pass a finite input box or use Backend::Gradient"},
        {"first infinite side", scalar_model(1.0, 0.0, 10), box(std::vector<double>(10, -1.0), high_inf),
         "input coordinate 5 is unbounded, so the optimal robustness is unbounded and the big-M encoding has no "
         "finite value; pass a finite input box or use Backend::Gradient"},
        {"open box", scalar_model(1.0, 0.0, 10), optim::Bounds::unbounded(10),
         "input coordinate 0 is unbounded, so the optimal robustness is unbounded and the big-M encoding has no "
         "finite value; pass a finite input box or use Backend::Gradient"},
        {"overflowing span", scalar_model(10.0, 1.0, 400), uniform_box(400, -1.0, 1.0),
         "the model's reachable state span is unbounded, so the big-M encoding has no finite value; the MILP "
         "backend needs finite dynamics and a finite input box"},
    };
    for (const Case& c : cases) {
        Result<std::vector<double>> u = milp_synthesize(c.model, parse("x > 0"), c.bounds);
        ASSERT_FALSE(u.ok()) << c.label;
        EXPECT_EQ(u.error().kind(), ErrorKind::InvalidConfig) << c.label;
        EXPECT_EQ(u.error().message(), prefix + c.message) << c.label;
    }
    Result<std::vector<double>> u = milp_synthesize(scalar_model(1.0, 0.0, 2), parse("x * x > 0"), uniform_box(2, -1, 1));
    ASSERT_FALSE(u.ok());
    EXPECT_EQ(u.error().kind(), ErrorKind::Unsupported);
}

TEST(ComputeBigM, FromTheReachableSpan) {
    // |x| reaches 0 + 1 + 1 = 2 over two steps; x - 3 spans 3 + 2 = 5, so
    // M = 4 * 5 + 1; without a predicate M is 1; a name outside the model
    // counts with span 0.
    const LinearModel model = scalar_model(1.0, 0.0, 2);
    const optim::Bounds b = uniform_box(2, -1.0, 1.0);
    EXPECT_EQ(compute_big_m(model, parse("x > 3"), b), 21.0);
    EXPECT_EQ(compute_big_m(model, parse("always(q > 0.5)"), b), 4.0 * 0.5 + 1.0);
    EXPECT_EQ(compute_big_m(model, parse("x ^ 2 > 3"), b), 1.0);
    EXPECT_EQ(compute_big_m(model, parse("(x > 3) and once(2 * x < -4)"), b), 4.0 * 8.0 + 1.0);
}

TEST(ComputeBigM, InfiniteDynamicsHaveNoFiniteSpan) {
    // An infinite coefficient meets a zero bound (x0 = 0, or a pinned input)
    // and gives NaN, which the maxima would skip: the span must still be
    // unbounded, and the search refuses the model before any rollout.
    struct Case {
        const char* label;
        optim::Matrix a;
        optim::Matrix b;
        std::vector<double> x0;
    };
    const Case cases[] = {
        {"a", {{kInf}}, {{1.0}}, {0.0}},
        {"-a", {{-kInf}}, {{1.0}}, {0.0}},
        {"b", {{1.0}}, {{kInf}}, {0.0}},
        {"x0", {{0.0}}, {{1.0}}, {-kInf}},
    };
    for (const Case& c : cases) {
        Result<LinearModel> model = LinearModel::create(c.a, c.b, c.x0, {"x"}, 1.0, 2);
        ASSERT_TRUE(model.ok()) << c.label;
        EXPECT_EQ(compute_big_m(*model, parse("x > 0"), box({0.0, -1.0}, {0.0, 1.0})), kInf) << c.label;
        Result<std::vector<double>> u = milp_synthesize(*model, parse("x > 0"), uniform_box(2, -1.0, 1.0));
        ASSERT_FALSE(u.ok()) << c.label;
        EXPECT_EQ(u.error().message(),
                  "invalid MILP synthesis configuration: the model's reachable state span is unbounded, so the "
                  "big-M encoding has no finite value; the MILP backend needs finite dynamics and a finite input box")
            << c.label;
    }
}

// max y with y <= 0.5 + z and y <= 1.5 - z: the root relaxation puts z at
// 0.5; both branches reach y = 0.5, so the branch explored first is kept.
optim::MilpProblem tie_between_branches() {
    optim::MilpProblem p;
    const std::uint32_t y = p.add_variable(0.0, 10.0);
    const std::uint32_t z = p.add_variable(0.0, 1.0);
    p.cost[y] = 1.0;
    p.rows.push_back(optim::MilpRow{{{y, 1.0}, {z, -1.0}}, 0.5, optim::RowSense::LessEqual});
    p.rows.push_back(optim::MilpRow{{{y, 1.0}, {z, 1.0}}, 1.5, optim::RowSense::LessEqual});
    return p;
}

TEST(BranchAndBound, OneBranchFirstAndIncumbentKept) {
    Result<BranchOutcome> out = branch_and_bound(tie_between_branches(), {1});
    ASSERT_TRUE(out.ok());
    EXPECT_TRUE(out->integral);
    EXPECT_EQ(out->solution.values[1], 1.0);
    EXPECT_NEAR(out->solution.values[0], 0.5, 1e-12);
    EXPECT_EQ(out->nodes, 3u);
    EXPECT_EQ(out->nodes_to_first_incumbent, 2u);
}

TEST(BranchAndBound, LimitsFallBackToTheBestRelaxation) {
    // With one node the root relaxation (fractional z) is all there is.
    Result<BranchOutcome> out = branch_and_bound(tie_between_branches(), {1}, BranchLimits{1});
    ASSERT_TRUE(out.ok());
    EXPECT_FALSE(out->integral);
    EXPECT_NEAR(out->solution.values[1], 0.5, 1e-12);
    EXPECT_NEAR(out->solution.objective, 1.0, 1e-12);
    EXPECT_EQ(out->nodes, 1u);

}

// A clock that advances by 1 ms at every reading.
std::chrono::steady_clock::time_point g_ticks{};
std::chrono::steady_clock::time_point ticking_clock() { return g_ticks += std::chrono::milliseconds(1); }

TEST(BranchAndBound, ABudgetSpentBeforeTheRootIsSolvedIsNoInfeasibility) {
    // Both programs are feasible. With the budget spent before the first
    // node, or during the root relaxation, no relaxation was solved: the
    // search says so instead of calling the program infeasible. The search
    // reads a clock that advances 1 ms a reading, once before each node and
    // once before each pivot, so a budget of 10 ms runs out at the root's
    // ninth pivot, of the many the second program's root needs.
    const std::uint64_t horizon = 20;
    Result<EncodedProgram> large = build_milp_program(scalar_model(1.0, 0.0, horizon), parse("(x > -5) until (x > 3)"),
                                                      uniform_box(horizon, -1.0, 1.0));
    ASSERT_TRUE(large.ok());
    ASSERT_GT(optim::solve_lp_relaxation(large->builder.problem).pivots, 20u);
    struct Case {
        const char* label;
        optim::MilpProblem program;
        std::vector<std::uint32_t> binaries;
        std::chrono::steady_clock::duration budget;
        const char* seconds;
    };
    const Case cases[] = {
        {"spent before the root", tie_between_branches(), {1}, std::chrono::seconds(0), "0"},
        {"spent during the root", large->builder.problem, large->builder.binaries, std::chrono::milliseconds(10),
         "0.01"},
    };
    for (const Case& c : cases) {
        BranchLimits limits{200000, c.budget};
        limits.clock = ticking_clock;
        g_ticks = {};
        SearchReport report;
        Result<BranchOutcome> out = branch_and_bound(c.program, c.binaries, limits, g_ticks, {}, &report);
        ASSERT_FALSE(out.ok()) << c.label;
        EXPECT_EQ(out.error().kind(), ErrorKind::InvalidConfig) << c.label;
        EXPECT_EQ(out.error().message(), std::string("invalid MILP synthesis configuration: the ") + c.seconds +
                                             " s time budget ran out before the root relaxation was solved; use "
                                             "Backend::Gradient for a program this large")
            << c.label;
        EXPECT_EQ(report.end, SearchEnd::Deadline) << c.label;
    }
}

// A position and speed model whose fifth node's relaxation steps backwards
// under the standard rule: a right-hand side of -4.5e-12 over an entry of
// 2.4e-9 wins the ratio test with a ratio of -1.9e-3, and the run then
// pivots through ever larger entries; it would go round a cycle of bases
// only after about 570,000 pivots. The run must change rule once it
// outlasts its wander budget, so that every node ends and the search
// reaches its node cap in about a second; a run that never ended would hold
// the search at that node until the time budget, far above what 12 nodes
// need.
TEST(BranchAndBound, EveryRelaxationOfADegenerateSearchEnds) {
    Result<LinearModel> model =
        LinearModel::create({{1.0, 1.0}, {0.0, 1.0}}, {{0.5}, {1.0}}, {0.0, 0.0}, {"p", "v"}, 1.0, 10);
    ASSERT_TRUE(model.ok());
    Result<EncodedProgram> encoded = build_milp_program(
        *model,
        parse("eventually[0, 10](p > 3) and always(p < 1 or p > 2 or v > 1.2) and "
              "eventually[6, 10](always(v < 0.5 and v > -0.5))"),
        uniform_box(10, -1.0, 1.0));
    ASSERT_TRUE(encoded.ok());
    BranchLimits limits;
    limits.node_cap = 12;
    limits.time_budget = std::chrono::seconds(120);
    Result<BranchOutcome> out = branch_and_bound(encoded->builder.problem, encoded->builder.binaries, limits);
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(out->nodes, 12u);
}

// max x + w over x, v, w in [0, 1] with 1e308 x + 1e308 v <= 1e308 and, with
// a binary z, x <= z. A point with x above 0 is feasible, but the check
// sums its row's size (the right-hand side and each term's magnitude) past
// the largest double, and a size that is not finite fails: no rule's
// optimum ever passes, however accurate its pivots, so each relaxation
// whose optimum has x above 0 is undecided by construction. With z fixed
// at 0 the optimum is x = 0, w = 1, which passes.
optim::MilpProblem unreadable_row(bool with_binary) {
    optim::MilpProblem p;
    const std::uint32_t x = p.add_variable(0.0, 1.0);
    const std::uint32_t v = p.add_variable(0.0, 1.0);
    const std::uint32_t w = p.add_variable(0.0, 1.0);
    p.cost[x] = 1.0;
    p.cost[w] = 1.0;
    p.rows.push_back(optim::MilpRow{{{x, 1e308}, {v, 1e308}}, 1e308, optim::RowSense::LessEqual});
    if (with_binary) {
        const std::uint32_t z = p.add_variable(0.0, 1.0);
        p.rows.push_back(optim::MilpRow{{{x, 1.0}, {z, -1.0}}, 0.0, optim::RowSense::LessEqual});
    }
    return p;
}

// A relaxation no rule settles is undecided, whichever way it is solved,
// and so is its reduced program's point, held to the same check.
TEST(BranchAndBound, ARelaxationNoRuleSettlesIsUndecided) {
    const optim::MilpProblem program = unreadable_row(false);
    const optim::LpOutcome once = optim::solve_lp_relaxation(program);
    EXPECT_EQ(once.status, optim::LpStatus::Undecided);
    EXPECT_EQ(once.rung, optim::LadderRung::Undecided);
    optim::LpRelaxation prepared(program);
    EXPECT_EQ(prepared.solve(program.lower, program.upper).status, optim::LpStatus::Undecided);
    EXPECT_EQ(optim::solve_reduced(program, program.lower, program.upper, program.lower, program.upper,
                                   [] { return false; })
                  .status,
              optim::LpStatus::Undecided);
}

constexpr const char* kUndecidedRoot =
    "invalid MILP synthesis configuration: the root relaxation's numbers are too large for the simplex to trust "
    "its result (no pivot rule reached a point that keeps the program's bounds and rows); use Backend::Gradient "
    "for a program this large";

// An undecided root is branched, never pruned; a search that finds nothing
// else fails naming the untrusted numbers: with the root alone (at its node
// cap), or after both branches of a binary whose relaxations are undecided
// too, every one with its binary fixed dropped unsettled.
TEST(BranchAndBound, AnUndecidedRootWithNothingElseIsItsOwnError) {
    // A binary that nothing else reads: both branches keep the unreadable
    // optimum.
    optim::MilpProblem program = unreadable_row(false);
    const std::uint32_t z = program.add_variable(0.0, 1.0);
    program.rows.push_back(optim::MilpRow{{{z, 1.0}}, 1.0, optim::RowSense::LessEqual});
    for (const auto& [cap, end] : {std::pair{1u, SearchEnd::NodeCap}, std::pair{40u, SearchEnd::DroppedUnsettled}}) {
        SearchReport report;
        Result<BranchOutcome> searched =
            branch_and_bound(program, {z}, BranchLimits{cap}, std::chrono::steady_clock::now(), {}, &report);
        ASSERT_FALSE(searched.ok()) << cap;
        EXPECT_EQ(searched.error().message(), kUndecidedRoot) << cap;
        EXPECT_EQ(report.end, end) << cap;
    }
}

// Programs whose standard-rule relaxations end at points that break their
// rows (a pivot on an entry of about 1e-9 whose exact value is 0), a point
// that must never become the incumbent: x' = 5x + u from 0 over 8 steps,
// always(x < 1 and x > -1) on a box of +-1, whose optimum is 1 (zero
// inputs), and x' = 10x + u from 0 over 8 steps, eventually(x > 11100000),
// whose optimum is 11111 (every input 1). The root stands under a later
// rule, the search ends well inside its budget at the optimum, and the
// chosen inputs keep the box.
TEST(BranchAndBound, RelaxationsThatBreakTheirRowsAreNotTaken) {
    struct Case {
        double a;
        std::uint64_t horizon;
        const char* formula;
        double optimum;
        double (*robustness)(const std::vector<double>& xs);
    };
    const Case cases[] = {
        {5.0, 8, "always(x < 1 and x > -1)", 1.0,
         [](const std::vector<double>& xs) {
             double r = std::numeric_limits<double>::infinity();
             for (const double x : xs) r = std::min({r, 1.0 - x, x + 1.0});
             return r;
         }},
        {10.0, 8, "eventually(x > 11100000)", 11111.0,
         [](const std::vector<double>& xs) { return *std::max_element(xs.begin(), xs.end()) - 11100000.0; }},
    };
    for (const Case& c : cases) {
        Result<EncodedProgram> encoded =
            build_milp_program(scalar_model(c.a, 0.0, c.horizon), parse(c.formula), uniform_box(c.horizon, -1.0, 1.0));
        ASSERT_TRUE(encoded.ok()) << c.formula;
        const MilpBuilder& b = encoded->builder;
        const optim::LpOutcome root = optim::solve_lp_relaxation(b.problem);
        EXPECT_EQ(root.status, optim::LpStatus::Optimal) << c.formula;
        EXPECT_NE(root.rung, optim::LadderRung::Standard) << c.formula;
        Result<BranchOutcome> searched = branch_and_bound(b.problem, b.binaries);
        ASSERT_TRUE(searched.ok()) << c.formula;
        EXPECT_TRUE(searched->integral) << c.formula;
        EXPECT_LT(searched->nodes, 200000u) << c.formula;
        std::vector<double> inputs;
        for (const std::uint32_t v : b.input_vars) {
            inputs.push_back(searched->solution.values[v]);
            EXPECT_LE(std::fabs(inputs.back()), 1.0 + 1e-6) << c.formula;
        }
        // The robustness of the chosen inputs' own rollout; the program's
        // robustness variable may sit below it by the slack its big-M rows
        // leave.
        EXPECT_NEAR(c.robustness(states(scalar_model(c.a, 0.0, c.horizon), inputs)), c.optimum, 1e-6 * c.optimum)
            << c.formula;
    }
}

// x' = 10x + u from -0.55 over 8 steps, eventually(x < -40641325.01 or
// x > 64852257.52) on a box of +-1: every input -1 gives -66111111 at the
// last step, 25469785.99 below the lower threshold, the optimum. A node's
// relaxation can end at a point that keeps its bounds and rows but is not
// its optimum (the pivots drift off the program); were its objective taken
// to bound the node, the search would end early at 5469785.99. Most of its
// nodes are undecided; the ranges their rows imply drop the empty ones
// unsolved and bound the rest, and the search ends well inside its budget,
// at the optimum.
TEST(BranchAndBound, ARelaxationOptimumNeedsItsProof) {
    const LinearModel model = scalar_model(10.0, -0.55, 8);
    Result<EncodedProgram> encoded = build_milp_program(
        model, parse("eventually(x < -40641325.01 or x > 64852257.52)"), uniform_box(8, -1.0, 1.0));
    ASSERT_TRUE(encoded.ok());
    const MilpBuilder& b = encoded->builder;
    Result<BranchOutcome> searched = branch_and_bound(b.problem, b.binaries);
    ASSERT_TRUE(searched.ok()) << searched.error().message();
    EXPECT_EQ(searched->end, SearchEnd::Exhausted);
    EXPECT_NEAR(searched->solution.objective, 25469785.99, 1e-6 * 25469785.99);
}

// x' = 10x + u from 0: every input 1 reaches (10^H - 1) / 9, and
// eventually(x > that - 3), alone or beside x < 3.5 at the start, has the
// optimum 3. The relaxation's inputs on the bound come back a few 1e-9
// inside it, which the plant multiplies by up to 1e8: taken as they come,
// they score 2.98443 at 9 steps, and a choice among incumbents by the
// relaxation's objective would keep them. The search scores each
// candidate's inputs, clamped and snapped onto the bound, by their rollout,
// and must return the optimum.
TEST(MilpSynthesize, AnIncumbentIsWhatItsInputsAchieve) {
    for (const std::uint64_t horizon : {6u, 9u}) {
        const double top = (std::pow(10.0, static_cast<double>(horizon)) - 1.0) / 9.0;
        const LinearModel model = scalar_model(10.0, 0.0, horizon);
        const std::string reach = "eventually(x > " + std::to_string(static_cast<long long>(top) - 3) + ")";
        for (const std::string& text : {reach, "x < 3.5 and " + reach}) {
            Result<std::vector<double>> u =
                milp_synthesize(model, parse(text.c_str()), uniform_box(horizon, -1.0, 1.0));
            ASSERT_TRUE(u.ok()) << text << ": " << u.error().message();
            const std::vector<double> xs = states(model, *u);
            double r = -std::numeric_limits<double>::infinity();
            for (const double x : xs) r = std::max(r, x - (top - 3.0));
            if (text != reach) r = std::min(r, 3.5 - xs[0]);
            EXPECT_NEAR(r, 3.0, 1e-9) << text;
        }
    }
}

// x' = 3x + 0.5u from 0.03 over 8 and 12 steps, always(x < 5.2 and x > -5.2)
// on a box of +-10: the optimum 5.17 is held at the start, and every
// integral node that keeps x inside the band ties with it. Candidates
// scored by their rollout come a few 1e-9 below the relaxation's 5.17;
// pruning against that score would leave every tie to be searched, and the
// search would run to its deadline instead of ending in three nodes. It
// prunes against the optimum of the node a settled candidate came from.
TEST(BranchAndBound, CandidatesScoredJustBelowTheirNodeStillPruneTies) {
    for (const std::uint64_t horizon : {8u, 12u}) {
        Result<LinearModel> model = LinearModel::create({{3.0}}, {{0.5}}, {0.03}, {"x"}, 1.0, horizon);
        ASSERT_TRUE(model.ok());
        const formula::Formula spec = parse("always(x < 5.2 and x > -5.2)");
        Result<EncodedProgram> encoded = build_milp_program(*model, spec, uniform_box(horizon, -10.0, 10.0));
        ASSERT_TRUE(encoded.ok());
        const MilpBuilder& b = encoded->builder;
        BranchLimits limits;
        limits.node_cap = 200;
        Result<BranchOutcome> searched =
            branch_and_bound(b.problem, b.binaries, limits, std::chrono::steady_clock::now(),
                             rollout_scorer(*model, spec, b));
        ASSERT_TRUE(searched.ok()) << searched.error().message();
        EXPECT_EQ(searched->end, SearchEnd::Exhausted) << horizon << ": " << searched->nodes << " nodes";
        EXPECT_NEAR(searched->solution.objective, 5.17, 1e-6) << horizon;
    }
}

// x' = 10x + u from 0 over 11 steps, eventually(x > 11111111108) on a box of
// +-1, whose optimum is 3 (every input 1). It has nodes with every binary
// fixed whose relaxations no pivot rule settles; dropped silently, they
// would let the search end as if it had searched everything, at
// -11111111107.89. Such a node is solved once more as its reduced program,
// whose point keeps the node's rows, and the search returns the optimum. But at a
// growth of 1e11 the states' rounding (about 1e-6 on 1.1e10) keeps its
// multipliers' bound 0.0016 above the 3 its inputs achieve, more than the
// 1e-9 of its size a settled node may differ by: the node stays unsettled,
// and the search ends saying so.
TEST(BranchAndBound, AFullyFixedNodeNoRuleSettlesIsSolvedAsItsReducedProgram) {
    const std::uint64_t horizon = 11;
    const LinearModel model = scalar_model(10.0, 0.0, horizon);
    const formula::Formula spec = parse("eventually(x > 11111111108)");
    Result<EncodedProgram> encoded = build_milp_program(model, spec, uniform_box(horizon, -1.0, 1.0));
    ASSERT_TRUE(encoded.ok());
    const MilpBuilder& b = encoded->builder;
    SearchReport report;
    Result<BranchOutcome> searched = branch_and_bound(b.problem, b.binaries, {}, std::chrono::steady_clock::now(),
                                                      rollout_scorer(model, spec, b), &report);
    ASSERT_TRUE(searched.ok()) << searched.error().message();
    EXPECT_EQ(searched->end, SearchEnd::DroppedUnsettled);
    EXPECT_EQ(report.end, SearchEnd::DroppedUnsettled);
    EXPECT_TRUE(searched->integral);
    EXPECT_NEAR(searched->solution.objective, 3.0, 1e-6);
    EXPECT_EQ(searched->unsettled_dropped, 1u);
    EXPECT_EQ(report.fixed_undecided, 1u);
}

// A node with every binary fixed that neither the ladder nor its reduced
// program settles (z = 1 of the unreadable row, whose optimum 2 is
// feasible) is dropped, and the search says so: it ends DroppedUnsettled
// with the best it found, z = 0's 1, which is not the optimum.
TEST(BranchAndBound, ADroppedUnsettledNodeIsNoFinishedSearch) {
    Result<BranchOutcome> searched = branch_and_bound(unreadable_row(true), {3});
    ASSERT_TRUE(searched.ok()) << searched.error().message();
    EXPECT_EQ(searched->end, SearchEnd::DroppedUnsettled);
    EXPECT_EQ(searched->unsettled_dropped, 1u);
    EXPECT_TRUE(searched->integral);
    EXPECT_EQ(searched->solution.objective, 1.0);
}

// x + v + t >= 1.7 over x, v, t in [0, 0.5], every coefficient and the
// right-hand side times 1e308: infeasible, but a proof's sums are held to
// 1e-6 of their size, which overflows, so no rule's phase 1 proves it and
// the relaxation is undecided by construction, not infeasible; so is the
// search's root.
TEST(BranchAndBound, AnInfeasibleVerdictNeedsItsProof) {
    optim::MilpProblem program;
    const std::uint32_t x = program.add_variable(0.0, 0.5);
    const std::uint32_t v = program.add_variable(0.0, 0.5);
    const std::uint32_t t = program.add_variable(0.0, 0.5);
    program.cost[x] = 1.0;
    program.rows.push_back(
        optim::MilpRow{{{x, 1e308}, {v, 1e308}, {t, 1e308}}, 1.7e308, optim::RowSense::GreaterEqual});
    const optim::LpOutcome ladder = optim::solve_lp_relaxation(program);
    EXPECT_EQ(ladder.status, optim::LpStatus::Undecided);
    EXPECT_EQ(ladder.rung, optim::LadderRung::Undecided);
    Result<BranchOutcome> root_only = branch_and_bound(program, {}, BranchLimits{1});
    ASSERT_FALSE(root_only.ok());
    EXPECT_EQ(root_only.error().message(), kUndecidedRoot);
}

// The memory bound's error, naming what the relaxations would hold, the
// bound and where the bound comes from.
std::string memory_message(std::uint64_t bytes, std::uint64_t bound, const std::string& which) {
    return "invalid MILP synthesis configuration: the program's relaxations would hold at least " +
           std::to_string(bytes) + " bytes, more than the memory bound of " + std::to_string(bound) + " bytes (" +
           which + "); use Backend::Gradient for a program this large";
}

constexpr const char* kLimitSet = "the limit set for the search";

// The same where the encoder stopped: the bytes named are those the part
// built so far implies, more than the bound.
void expect_memory_error(const std::string& message, std::uint64_t bound, const std::string& which) {
    const std::string head = "invalid MILP synthesis configuration: the program's relaxations would hold at least ";
    ASSERT_TRUE(message.starts_with(head)) << message;
    const std::uint64_t bytes = std::stoull(message.substr(head.size()));
    EXPECT_GT(bytes, bound);
    EXPECT_EQ(message, memory_message(bytes, bound, which));
}

// A program whose relaxations would hold more than the memory bound fails at
// once with the memory bound's error; one whose relaxations hold exactly the
// bound is searched as without it, node for node.
TEST(BranchAndBound, RelaxationsOverTheMemoryBoundAreRefusedAtOnce) {
    Result<LinearModel> model =
        LinearModel::create({{1.0, 1.0}, {0.0, 1.0}}, {{0.5}, {1.0}}, {0.0, 0.0}, {"p", "v"}, 1.0, 6);
    ASSERT_TRUE(model.ok());
    Result<EncodedProgram> encoded =
        build_milp_program(*model, parse("eventually(always(p > 1 and v < 0.5)) and always(eventually(p < 3))"),
                           uniform_box(6, -1.0, 1.0));
    ASSERT_TRUE(encoded.ok());
    const MilpBuilder& b = encoded->builder;
    const std::uint64_t bytes = optim::LpRelaxation::bytes_for(optim::tableau_size(b.problem));
    BranchLimits limits;
    limits.node_cap = 12;
    limits.time_budget = std::chrono::hours(1);
    Result<BranchOutcome> unbounded = branch_and_bound(b.problem, b.binaries, limits);
    ASSERT_TRUE(unbounded.ok());
    limits.memory_bound = bytes;
    Result<BranchOutcome> at_bound = branch_and_bound(b.problem, b.binaries, limits);
    ASSERT_TRUE(at_bound.ok());
    EXPECT_EQ(at_bound->nodes, unbounded->nodes);
    EXPECT_EQ(at_bound->pivots, unbounded->pivots);
    EXPECT_EQ(at_bound->solution.values, unbounded->solution.values);
    limits.memory_bound = bytes - 1;
    Result<BranchOutcome> over = branch_and_bound(b.problem, b.binaries, limits);
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error().message(), memory_message(bytes, bytes - 1, kLimitSet));
}

// The error names where its bound comes from: a quarter of physical memory
// where that is less than the limit, else the default of 2 GiB or a limit
// the caller set. The program, one variable in many rows, is small, but its
// relaxations would hold more than either bound.
TEST(BranchAndBound, TheMemoryBoundsErrorNamesWhereTheBoundComesFrom) {
    const std::uint64_t quarter = stats::physical_memory_bytes() / 4;
    ASSERT_GT(quarter, 0u);
    optim::MilpProblem p;
    const std::uint32_t x = p.add_variable(0.0, 1.0);
    std::uint64_t bytes = 0;
    while (bytes <= std::max(quarter, kSearchMemoryBound)) {
        p.rows.resize(2 * p.rows.size() + 4096, optim::MilpRow{{{x, 1.0}}, 1.0, optim::RowSense::LessEqual});
        bytes = optim::LpRelaxation::bytes_for(optim::tableau_size(p));
    }
    const char* const kQuarter = "a quarter of physical memory";
    struct Case {
        std::uint64_t limit;
        std::uint64_t bound;
        const char* which;
    };
    const Case cases[] = {
        {kSearchMemoryBound, std::min(quarter, kSearchMemoryBound),
         quarter <= kSearchMemoryBound ? kQuarter : "2 GiB, the default"},
        {std::numeric_limits<std::uint64_t>::max(), quarter, kQuarter},
        {std::uint64_t{1} << 20, std::uint64_t{1} << 20, kLimitSet},
    };
    for (const Case& c : cases) {
        BranchLimits limits;
        limits.memory_bound = c.limit;
        Result<BranchOutcome> over = branch_and_bound(p, {}, limits);
        ASSERT_FALSE(over.ok()) << c.limit;
        EXPECT_EQ(over.error().message(), memory_message(bytes, c.bound, c.which)) << c.limit;
    }
}

// The double integrator's program grows with the square of the horizon: at
// 50 steps its relaxations would hold about 19 GB, far over the default
// bound, and the search fails before building them; at 10 steps they hold
// 57 MB.
TEST(MilpSynthesize, TheDefaultMemoryBound) {
    struct Case {
        std::uint64_t horizon;
        bool refused;
    };
    for (const Case c : {Case{10, false}, Case{50, true}}) {
        Result<LinearModel> model =
            LinearModel::create({{1.0, 1.0}, {0.0, 1.0}}, {{0.5}, {1.0}}, {0.0, 0.0}, {"p", "v"}, 1.0, c.horizon);
        ASSERT_TRUE(model.ok());
        const formula::Formula spec = parse("eventually(always(p > 1 and v < 0.5)) and always(eventually(p < 3))");
        const optim::Bounds box = uniform_box(c.horizon, -1.0, 1.0);
        Result<EncodedProgram> encoded = build_milp_program(*model, spec, box);
        ASSERT_TRUE(encoded.ok());
        const std::uint64_t bytes = optim::LpRelaxation::bytes_for(optim::tableau_size(encoded->builder.problem));
        EXPECT_EQ(bytes > kSearchMemoryBound, c.refused) << c.horizon;
        if (!c.refused) continue;
        Result<std::vector<double>> u = milp_synthesize(*model, spec, box);
        ASSERT_FALSE(u.ok());
        expect_memory_error(u.error().message(), kSearchMemoryBound, "2 GiB, the default");
    }
}

// With limits, the encoder stops once the rows and variables built so far
// put the relaxations over the memory bound. A program at the bound is built
// exactly as without limits; one far over it fails while being built, unless
// the formula cannot be encoded at all: that error stands.
TEST(MilpSynthesize, TheEncoderStopsOverTheMemoryBound) {
    const std::uint64_t horizon = 40;
    const LinearModel model = scalar_model(1.0, 0.0, horizon);
    const optim::Bounds box = uniform_box(horizon, -1.0, 1.0);
    const formula::Formula spec = parse("always(eventually(x > 0.5))");
    Result<EncodedProgram> whole = build_milp_program(model, spec, box);
    ASSERT_TRUE(whole.ok());
    const optim::MilpProblem& p = whole->builder.problem;
    BranchLimits limits;
    limits.memory_bound = optim::LpRelaxation::bytes_for(optim::tableau_size(p));
    Result<EncodedProgram> at_bound = build_milp_program(model, spec, box, limits);
    ASSERT_TRUE(at_bound.ok());
    const optim::MilpProblem& q = at_bound->builder.problem;
    EXPECT_EQ(q.lower, p.lower);
    EXPECT_EQ(q.upper, p.upper);
    EXPECT_EQ(q.cost, p.cost);
    ASSERT_EQ(q.rows.size(), p.rows.size());
    for (std::size_t k = 0; k < p.rows.size(); ++k) {
        EXPECT_EQ(q.rows[k].terms, p.rows[k].terms) << k;
        EXPECT_EQ(q.rows[k].rhs, p.rows[k].rhs) << k;
        EXPECT_EQ(q.rows[k].sense, p.rows[k].sense) << k;
    }
    EXPECT_EQ(at_bound->builder.binaries, whole->builder.binaries);

    // Half of what the finished program's counts alone imply is passed long
    // before the last step's rows are added.
    limits.memory_bound = optim::LpRelaxation::bytes_for(optim::tableau_size_at_least(p)) / 2;
    struct Case {
        const char* formula;
        const char* message;
    };
    const Case cases[] = {
        {"always(eventually(x > 0.5))", nullptr},
        {"always(eventually(x > 0.5)) and once(x > 0)",
         "unsupported: the MILP backend encodes only future-time STL; past operators (historically, once, since) are "
         "not yet encoded"},
        {"always(eventually(x > 0.5)) and y > 0",
         "unsupported: the MILP backend's predicate names a signal the affine model does not carry as a state "
         "component"},
    };
    for (const Case& c : cases) {
        Result<EncodedProgram> over = build_milp_program(model, parse(c.formula), box, limits);
        ASSERT_FALSE(over.ok()) << c.formula;
        if (c.message == nullptr) {
            expect_memory_error(over.error().message(), limits.memory_bound, kLimitSet);
        } else {
            EXPECT_EQ(over.error().message(), c.message) << c.formula;
        }
    }
}

// A root relaxation proven infeasible, and one proven unbounded (max x
// over x >= 0 with no row bounding it), each named for what was proven:
// told it is infeasible, a user would look for the wrong fault.
TEST(BranchAndBound, ARootWithoutSolutionSaysWhatItsRelaxationProved) {
    optim::MilpProblem infeasible;
    const std::uint32_t x = infeasible.add_variable(0.0, 1.0);
    infeasible.rows.push_back(optim::MilpRow{{{x, 1.0}}, 2.0, optim::RowSense::GreaterEqual});
    optim::MilpProblem unbounded;
    const std::uint32_t y = unbounded.add_variable(0.0, kInf);
    const std::uint32_t z = unbounded.add_variable(0.0, 1.0);
    unbounded.cost[y] = 1.0;
    unbounded.rows.push_back(optim::MilpRow{{{y, 1.0}, {z, -1.0}}, 0.0, optim::RowSense::GreaterEqual});
    struct Case {
        const char* label;
        const optim::MilpProblem* program;
        std::vector<std::uint32_t> binaries;
        const char* message;
    };
    const Case cases[] = {
        {"infeasible", &infeasible, {},
         "invalid MILP synthesis configuration: the encoded program was infeasible at the root, which the dynamics "
         "and bounds should never produce"},
        {"unbounded", &unbounded, {z},
         "invalid MILP synthesis configuration: the encoded program's root relaxation is unbounded, so it has no "
         "finite optimum, which the dynamics and bounds should never produce"},
    };
    for (const Case& c : cases) {
        EXPECT_NE(optim::solve_lp_relaxation(*c.program).status, optim::LpStatus::Undecided) << c.label;
        Result<BranchOutcome> out = branch_and_bound(*c.program, c.binaries);
        ASSERT_FALSE(out.ok()) << c.label;
        EXPECT_EQ(out.error().message(), c.message) << c.label;
    }
}

}  // namespace
}  // namespace korvel::synthesis
