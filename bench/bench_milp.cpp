// The mixed-integer backend.
//
// Root relaxation and first incumbent: always[0, N](x > c) for
// x(k+1) = x(k) + u(k) with u in [-1, 1], N = 10, 20, 40 (one binary per
// step, solved at the root).
//
// Branching throughput: an integrator kept out of a band over N = 10, 20, 40
// steps, searched for a fixed number of nodes: nodes per second, pivots per
// node and the time per pivot.
//
// Whole searches under the default limits (5 s, 200000 nodes): three
// programs whose search branches for hundreds of nodes, with the objective
// reached, the nodes solved and the time taken.
//
// Root relaxations by size: for families of requirements over growing
// horizons, the tableau's rows, columns and rows that start infeasible, the
// memory its search's relaxations hold, and the time the search's first
// node takes (preparing the relaxation and solving it), stopped after 60 s.
// What the memory bound of the search is chosen from.
//
// The pivot counters read the outcome's `pivots` field, and the sizes the
// tableau measure, where the build has them, so this file also builds
// against an older library for a side-by-side run; the pivots themselves
// are the same in both.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include "formula/formula.h"
#include "optim/simplex_testing.h"
#include "synthesis/branch_bound.h"

namespace {

using namespace korvel;
using namespace korvel::optim;
using namespace korvel::synthesis;

template <class Outcome>
double pivots_of(const Outcome& out) {
    if constexpr (requires { out.pivots; }) {
        return double(out.pivots);
    } else {
        return std::numeric_limits<double>::quiet_NaN();
    }
}

// The relaxation's size and what its search holds, NaN where the build
// cannot measure them.
struct Measured {
    double rows = std::numeric_limits<double>::quiet_NaN();
    double columns = rows;
    double infeasible = rows;
    double megabytes = rows;
};

template <class Program>
Measured measure(const Program& p) {
    // Named through the program's type, so that a build without them never
    // looks them up.
    using Relaxation = std::conditional_t<sizeof(Program) != 0, LpRelaxation, void>;
    Measured m;
    if constexpr (requires { Relaxation::bytes_for(tableau_size(p)); }) {
        const auto size = tableau_size(p);
        m.rows = double(size.rows);
        m.columns = double(size.columns);
        m.infeasible = double(rows_starting_infeasible(p));
        m.megabytes = double(Relaxation::bytes_for(size)) / 1e6;
    }
    return m;
}

MilpBuilder program(Matrix a, Matrix b, std::vector<double> x0, std::vector<std::string> names, double dt,
                    std::uint64_t horizon, std::vector<double> lower, std::vector<double> upper,
                    const char* formula) {
    Result<LinearModel> model = LinearModel::create(std::move(a), std::move(b), std::move(x0), std::move(names), dt,
                                                    horizon);
    Result<Bounds> box = validate_bounds(std::move(lower), std::move(upper));
    Result<formula::Formula> f = formula::parse_formula(formula);
    Result<EncodedProgram> encoded = build_milp_program(*model, *f, *box);
    return std::move(encoded->builder);
}

MilpBuilder encoded(std::uint64_t n) {
    Result<LinearModel> model = LinearModel::create({{1.0}}, {{1.0}}, {0.0}, {"x"}, 1.0, n);
    Result<Bounds> box = validate_bounds(std::vector<double>(n, -1.0), std::vector<double>(n, 1.0));
    formula::Formula f = formula::Formula::always(
        formula::TemporalInterval{0.0, double(n)},
        formula::Formula::predicate(formula::Expr::variable("x"), formula::Comparison::Greater,
                                    formula::Expr::literal(-0.5)));
    Result<EncodedProgram> program = build_milp_program(*model, f, *box);
    return std::move(program->builder);
}

// Position and speed under a bounded push: reach the band 4 < p < 5 and keep
// |v| below 1.5 throughout (the first of the whole searches).
MilpBuilder band_and_speed(std::uint64_t n) {
    const std::string spec = "eventually[0, " + std::to_string(n) + "](p > 4 and p < 5) and always(v < 1.5 and v > -1.5)";
    return program({{1.0, 1.0}, {0.0, 1.0}}, {{0.5}, {1.0}}, {0.0, 0.0}, {"p", "v"}, 1.0, n,
                   std::vector<double>(n, -1.0), std::vector<double>(n, 1.0), spec.c_str());
}

// An integrator that must stay out of the band [-0.5, 0.5] at every step:
// one disjunction per step, so the search branches from the root on.
MilpBuilder outside_band(std::uint64_t n) {
    const std::string spec = "always[0, " + std::to_string(n) + "](x < -0.5 or x > 0.5)";
    return program({{1.0}}, {{1.0}}, {0.0}, {"x"}, 1.0, n, std::vector<double>(n, -1.0),
                   std::vector<double>(n, 1.0), spec.c_str());
}

// Two integrators that must reach a square while avoiding another one.
MilpBuilder square_around_obstacle() {
    return program({{1.0, 0.0}, {0.0, 1.0}}, {{1.0, 0.0}, {0.0, 1.0}}, {0.0, 0.0}, {"x", "y"}, 1.0, 8,
                   std::vector<double>(16, -1.0), std::vector<double>(16, 1.0),
                   "eventually[0, 8](x > 4 and x < 6 and y > 4 and y < 6) and "
                   "always(x < 1 or x > 3 or y < 1 or y > 3)");
}

// An unstable scalar plant with nested avoidance windows.
MilpBuilder nested_windows() {
    return program({{1.09}}, {{-0.9}}, {0.55}, {"x"}, 0.5, 5, {-0.5, 0.0, 0.0, 0.0, -0.5}, {1.5, 0.5, 0.5, 0.5, 0.0},
                   "always[0.5, inf]((x <= 0.85 and x != 0.02) or always(x != 1.17))");
}

// Families of requirements over a horizon of n steps, inputs in [-1, 1].
MilpBuilder family(std::int64_t which, std::uint64_t n) {
    const Matrix integrator_a{{1.0}};
    const Matrix integrator_b{{1.0}};
    const std::vector<double> low(n, -1.0);
    const std::vector<double> high(n, 1.0);
    switch (which) {
    case 0:  // position and speed, nested operators over the whole horizon
        return program({{1.0, 1.0}, {0.0, 1.0}}, {{0.5}, {1.0}}, {0.0, 0.0}, {"p", "v"}, 1.0, n, low, high,
                       "eventually(always(p > 1 and v < 0.5)) and always(eventually(p < 3))");
    case 1:  // an until over the whole horizon
        return program(integrator_a, integrator_b, {0.0}, {"x"}, 1.0, n, low, high, "(x > -5) until (x > 3)");
    case 2:  // a disjunction at every step
        return program(integrator_a, integrator_b, {0.0}, {"x"}, 1.0, n, low, high, "always(x < -0.5 or x > 0.5)");
    case 3:  // a reach requirement
        return program(integrator_a, integrator_b, {0.0}, {"x"}, 1.0, n, low, high, "eventually(x > 2)");
    default:  // one predicate on the first sample
        return program({{0.5}}, integrator_b, {0.0}, {"x"}, 1.0, n, low, high, "x > 0.5");
    }
}

void BM_MilpRootBySize(benchmark::State& state) {
    const MilpBuilder b = family(state.range(0), static_cast<std::uint64_t>(state.range(1)));
    const Measured m = measure(b.problem);
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        auto stop = [&] { return std::chrono::steady_clock::now() - start > std::chrono::seconds(60); };
        LpRelaxation relaxation(b.problem);
        const LpOutcome out = relaxation.solve(b.problem.lower, b.problem.upper, stop);
        state.counters["seconds"] = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.counters["solved"] = out.stopped ? 0.0 : 1.0;
        state.counters["pivots"] = pivots_of(out);
    }
    state.counters["rows"] = m.rows;
    state.counters["columns"] = m.columns;
    state.counters["infeasible"] = m.infeasible;
    state.counters["MB"] = m.megabytes;
}

void BM_MilpRootRelaxation(benchmark::State& state) {
    const MilpBuilder b = encoded(static_cast<std::uint64_t>(state.range(0)));
    double pivots = 0.0;
    for (auto _ : state) {
        LpOutcome out = solve_lp_relaxation(b.problem);
        pivots = pivots_of(out);
        benchmark::DoNotOptimize(out);
    }
    state.counters["pivots"] = pivots;
}

void BM_MilpBranchAndBound(benchmark::State& state) {
    const MilpBuilder b = encoded(static_cast<std::uint64_t>(state.range(0)));
    std::uint64_t nodes = 0;
    std::uint64_t first_nodes = 0;
    double first_seconds = 0.0;
    std::int64_t runs = 0;
    for (auto _ : state) {
        Result<BranchOutcome> out = branch_and_bound(b.problem, b.binaries);
        nodes += out->nodes;
        first_nodes += out->nodes_to_first_incumbent;
        first_seconds += std::chrono::duration<double>(out->time_to_first_incumbent).count();
        ++runs;
    }
    state.counters["nodes_per_s"] = benchmark::Counter(double(nodes), benchmark::Counter::kIsRate);
    state.counters["nodes"] = double(nodes) / double(runs);
    state.counters["nodes_to_first"] = double(first_nodes) / double(runs);
    state.counters["s_to_first"] = first_seconds / double(runs);
}

// A fixed number of nodes of a search that branches: every build solves the
// same nodes, so nodes per second compare directly.
void BM_MilpBranching(benchmark::State& state) {
    const MilpBuilder b = outside_band(static_cast<std::uint64_t>(state.range(0)));
    BranchLimits limits;
    limits.node_cap = static_cast<std::uint64_t>(state.range(1));
    limits.time_budget = std::chrono::hours(1);
    double nodes = 0.0;
    double pivots = 0.0;
    for (auto _ : state) {
        Result<BranchOutcome> out = branch_and_bound(b.problem, b.binaries, limits);
        nodes += double(out->nodes);
        pivots += pivots_of(*out);
    }
    // Rates over the CPU time of the loop, which a loaded machine disturbs
    // less than the wall clock.
    state.counters["nodes_per_s"] = benchmark::Counter(nodes, benchmark::Counter::kIsRate);
    state.counters["pivots_per_node"] = pivots / nodes;
    state.counters["s_per_pivot"] =
        benchmark::Counter(pivots, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// One whole search under the default limits.
void BM_MilpSearch(benchmark::State& state) {
    const MilpBuilder b = state.range(0) == 0   ? band_and_speed(10)
                          : state.range(0) == 1 ? square_around_obstacle()
                                                : nested_windows();
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        Result<BranchOutcome> out = branch_and_bound(b.problem, b.binaries);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.counters["objective"] = out->solution.objective;
        state.counters["integral"] = out->integral ? 1.0 : 0.0;
        state.counters["nodes"] = double(out->nodes);
        state.counters["seconds"] = seconds;
        state.counters["pivots_per_node"] = pivots_of(*out) / double(out->nodes);
    }
}

}  // namespace

BENCHMARK(BM_MilpRootRelaxation)->Arg(10)->Arg(20)->Arg(40)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MilpBranchAndBound)->Arg(10)->Arg(20)->Arg(40)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MilpBranching)->Args({10, 40})->Args({20, 20})->Args({40, 6})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MilpSearch)->DenseRange(0, 2)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MilpRootBySize)
    ->Args({0, 10})->Args({0, 12})->Args({0, 15})->Args({0, 20})
    ->Args({1, 30})->Args({1, 40})->Args({1, 45})->Args({1, 50})
    ->Args({2, 200})->Args({2, 300})->Args({2, 400})
    ->Args({3, 500})->Args({3, 700})->Args({3, 850})->Args({3, 1000})
    ->Args({4, 1000})->Args({4, 2000})->Args({4, 3000})->Args({4, 4000})
    ->Iterations(1)->Unit(benchmark::kMillisecond);
