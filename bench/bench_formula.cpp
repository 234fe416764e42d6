// Formula language costs: parsing, printing, deep copy and term evaluation.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "formula/eval.h"
#include "formula/formula.h"
#include "signal/trace.h"

namespace {

using korvel::formula::Expr;
using korvel::formula::Formula;

// A requirement of typical size: a dozen predicates under temporal operators.
const char* const kRequirement =
    "always[0, 100]((speed > 0.5 * limit implies eventually[0, 5](brake > 0.2)) and "
    "(abs(accel) < 3 or historically[0, 2](mode == 1))) and "
    "P>=0.95((temp - ambient) / 2 < max(margin, 1) until[0, 10] not(fault != 0)) and "
    "once[1, 4](sqrt(x ^ 2 + y ^ 2) <= radius) and next(counter % 4 == 0)";

Formula requirement() { return std::move(korvel::formula::parse_formula(kRequirement)).value(); }

void BM_Parse(benchmark::State& state) {
    for (auto _ : state) {
        auto f = korvel::formula::parse_formula(kRequirement);
        benchmark::DoNotOptimize(f);
    }
}
BENCHMARK(BM_Parse);

void BM_Format(benchmark::State& state) {
    const Formula f = requirement();
    for (auto _ : state) benchmark::DoNotOptimize(korvel::formula::format_formula(f));
}
BENCHMARK(BM_Format);

void BM_Clone(benchmark::State& state) {
    const Formula f = requirement();
    for (auto _ : state) benchmark::DoNotOptimize(korvel::formula::clone_formula(f));
}
BENCHMARK(BM_Clone);

void BM_Variables(benchmark::State& state) {
    const Formula f = requirement();
    for (auto _ : state) benchmark::DoNotOptimize(korvel::formula::formula_variables(f));
}
BENCHMARK(BM_Variables);

// Building a one-sided term step by step, as Python's `e = -e` does: each
// step copies the whole term and destroys the previous one.
void BM_BuildNegationChain(benchmark::State& state) {
    for (auto _ : state) {
        Expr term = Expr::variable("x");
        for (int i = 0; i < state.range(0); ++i) term = Expr::negation(korvel::formula::clone_expr(term));
        benchmark::DoNotOptimize(term);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_BuildNegationChain)->Arg(500)->Arg(3000);

// The same for a term growing on the left, as Python's `e = e + 1` does.
void BM_BuildSumChain(benchmark::State& state) {
    for (auto _ : state) {
        Expr term = Expr::variable("x");
        for (int i = 0; i < state.range(0); ++i)
            term = Expr::binary(korvel::formula::BinaryOp::Add, korvel::formula::clone_expr(term), Expr::literal(1));
        benchmark::DoNotOptimize(term);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_BuildSumChain)->Arg(500)->Arg(6000);

korvel::signal::Trace signals(std::size_t n) {
    std::vector<double> times(n);
    for (std::size_t i = 0; i < n; ++i) times[i] = static_cast<double>(i);
    auto t = std::move(korvel::signal::Trace::create(times)).value();
    for (const char* name : {"x", "y", "radius"}) {
        std::vector<double> v(n);
        for (std::size_t i = 0; i < n; ++i) v[i] = 0.001 * static_cast<double>(i) + 1.0;
        (void)t.add_signal(name, std::move(v));
    }
    return t;
}

// One term evaluated at every sample of a trace (name lookups included).
void BM_EvalTerm(benchmark::State& state) {
    const std::size_t n = 4096;
    const auto trace = signals(n);
    const Formula f = std::move(korvel::formula::parse_formula("sqrt(x ^ 2 + y ^ 2) - radius * 0.5 > 0")).value();
    const Expr& term = std::get<korvel::formula::Predicate>(f.node).lhs;
    for (auto _ : state) {
        double sum = 0.0;
        for (std::size_t i = 0; i < n; ++i) sum += *korvel::formula::eval_expr(term, trace, i);
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
}
BENCHMARK(BM_EvalTerm);

// A term nested past the in-frame evaluation stack.
void BM_EvalDeepTerm(benchmark::State& state) {
    const auto trace = signals(1);
    Expr term = Expr::variable("x");
    for (int i = 0; i < state.range(0); ++i) term = Expr::binary(korvel::formula::BinaryOp::Add, std::move(term), Expr::literal(1));
    for (auto _ : state) benchmark::DoNotOptimize(*korvel::formula::eval_expr(term, trace, 0));
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_EvalDeepTerm)->Arg(16)->Arg(1000);

}  // namespace
