// The mixed-integer backend on always[0, N](x > c) for x(k+1) = x(k) + u(k)
// with u in [-1, 1]: nodes solved per second and the time and node count to
// the first integral solution, for N = 10, 20, 40 (one binary per step). The
// root relaxation alone runs beside it as the per-node baseline.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "formula/formula.h"
#include "synthesis/branch_bound.h"

namespace {

using namespace korvel;
using namespace korvel::synthesis;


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

void BM_MilpRootRelaxation(benchmark::State& state) {
    const MilpBuilder b = encoded(static_cast<std::uint64_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(solve_lp_relaxation(b.problem));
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

}  // namespace

BENCHMARK(BM_MilpRootRelaxation)->Arg(10)->Arg(20)->Arg(40)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MilpBranchAndBound)->Arg(10)->Arg(20)->Arg(40)->Unit(benchmark::kMillisecond);
