// Candidate scoring and falsification on a 20-step linear model with a
// 2-wide input (40 packed inputs) against always[0, 20](abs(x) < 1).
//
// Scoring: the batch objectives of the search loops (formula prepared once,
// rollout written in place) beside the plain road of one fresh rollout and
// one fresh evaluation per candidate, which compiles the formula and builds
// a trace every time. Falsification: time to a counterexample by CMA-ES and
// by gradient descent on the same problem, whose violation is known (full
// input on the velocity for most of the horizon leaves the band). The
// counter `robustness` is the witness's: negative when a violation was
// found. The gradient search starts from the zero input, where every
// central difference of abs(x) is 0, so it stalls there: the derivative-free
// search is the one that finds this counterexample.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "formula/formula.h"
#include "semantics/discrete.h"
#include "synthesis/cma_search.h"
#include "synthesis/falsify.h"
#include "synthesis/model.h"
#include "synthesis/smooth.h"

using namespace korvel;
using namespace korvel::optim;
using namespace korvel::synthesis;

namespace {

// Position x, velocity v; the input pushes v (u0) and nudges x (u1).
LinearModel model() {
    return LinearModel::create({{1.0, 0.1}, {0.0, 0.95}}, {{0.0, 0.02}, {0.1, 0.0}}, {0.0, 0.0}, {"x", "v"},
                               1.0, 20)
        .value();
}

formula::Formula spec() { return formula::parse_formula("always[0, 20](abs(x) < 1)").value(); }

// A fixed spread of candidates that stay finite.
std::vector<std::vector<double>> candidates(std::size_t count) {
    std::vector<std::vector<double>> out(count, std::vector<double>(40));
    SplitMix64 rng(7);
    for (auto& c : out)
        for (double& u : c) u = 2.0 * rng.uniform() - 1.0;
    return out;
}

constexpr std::size_t kBatch = 64;

// Candidates scored per second, `kBatch` per iteration.
void count_candidates(benchmark::State& state) {
    state.counters["candidates_per_s"] =
        benchmark::Counter(double(state.iterations() * kBatch), benchmark::Counter::kIsRate);
}

// The batch objective of a search loop, built once from the formula and the
// model by `make_scores`.
template <class MakeScores>
void score_prepared(benchmark::State& state, MakeScores make_scores) {
    const LinearModel m = model();
    const formula::Formula f = spec();
    const auto batch = candidates(kBatch);
    auto scores = make_scores(f, m);
    std::vector<double> out;
    for (auto _ : state) {
        out.clear();
        benchmark::DoNotOptimize(scores.score(batch, out));
    }
    count_candidates(state);
}

// One fresh rollout and one fresh `evaluate(formula, trace)` per candidate.
template <class Evaluate>
void score_fresh(benchmark::State& state, Evaluate evaluate) {
    const LinearModel m = model();
    const formula::Formula f = spec();
    const auto batch = candidates(kBatch);
    for (auto _ : state)
        for (const auto& u : batch) {
            Result<signal::Trace> t = m.rollout(m.x0(), u);
            benchmark::DoNotOptimize(evaluate(f, *t));
        }
    count_candidates(state);
}

void BM_ScoreExactPrepared(benchmark::State& state) {
    score_prepared(state, [](const formula::Formula& f, const LinearModel& m) { return ExactRobustnessScores(f, m); });
}

void BM_ScoreExactFresh(benchmark::State& state) {
    score_fresh(state, [](const formula::Formula& f, const signal::Trace& t) {
        return semantics::robustness_at_start(f, t);
    });
}

void BM_ScoreSmoothPrepared(benchmark::State& state) {
    score_prepared(state, [](const formula::Formula& f, const LinearModel& m) {
        return SmoothRobustnessScores(f, m, SmoothConfig{});
    });
}

void BM_ScoreSmoothFresh(benchmark::State& state) {
    score_fresh(state, [](const formula::Formula& f, const signal::Trace& t) {
        return smooth_robustness(f, t, SoftKind::LogSumExp, 10.0);
    });
}

// Inputs within [-1, 1]: the zero input keeps x at 0, far inside the band.
Bounds unit_box() { return validate_bounds(std::vector<double>(40, -1.0), std::vector<double>(40, 1.0)).value(); }

// Time to the witness `search(model, formula, box)` returns; the counter is
// the witness's robustness.
template <class Search>
void time_to_witness(benchmark::State& state, Search search) {
    const LinearModel m = model();
    const formula::Formula f = spec();
    const Bounds box = unit_box();
    double robustness = 0.0;
    for (auto _ : state) {
        Result<Witness> w = search(m, f, box);
        robustness = w->robustness;
    }
    state.counters["robustness"] = robustness;
}

void BM_FalsifyCmaEs(benchmark::State& state) {
    time_to_witness(state, [](const LinearModel& m, const formula::Formula& f, const Bounds& box) {
        return falsify(m, f, box, CmaConfig{}, 1);
    });
}

void BM_FalsifyGradient(benchmark::State& state) {
    time_to_witness(state, [](const LinearModel& m, const formula::Formula& f, const Bounds& box) {
        return find_counterexample(m, f, box, 200, std::nullopt);
    });
}

}  // namespace

BENCHMARK(BM_ScoreExactPrepared)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ScoreExactFresh)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ScoreSmoothPrepared)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ScoreSmoothFresh)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FalsifyCmaEs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FalsifyGradient)->Unit(benchmark::kMillisecond);
