// Dense synthesis numerics: the symmetric eigendecomposition and the dense QP
// as the order n grows, beside the Cholesky solve (n^3) as the baseline the
// QP's inversion is built from.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "optim/linear_algebra.h"
#include "optim/qp.h"

using korvel::optim::Matrix;

namespace {

// A fixed, well-conditioned SPD matrix: M M^T / n + I.
Matrix spd(std::size_t n) {
    Matrix m(n, std::vector<double>(n));
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j) m[i][j] = std::sin(double(i * 7 + j * 3 + 1));
    Matrix a(n, std::vector<double>(n));
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j) {
            double s = 0;
            for (std::size_t k = 0; k < n; ++k) s += m[i][k] * m[j][k];
            a[i][j] = s / double(n) + (i == j ? 1.0 : 0.0);
        }
    return a;
}

void BM_CholeskySolve(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const Matrix a = spd(n);
    const std::vector<double> b(n, 1.0);
    for (auto _ : state) benchmark::DoNotOptimize(korvel::optim::cholesky_solve(a, b));
    state.SetComplexityN(state.range(0));
}

void BM_SymmetricEigen(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const Matrix a = spd(n);
    for (auto _ : state) benchmark::DoNotOptimize(korvel::optim::symmetric_eigendecomposition(a));
    state.SetComplexityN(state.range(0));
}

// Minimise 1/2 u'Pu - 2 sum(u) over the box [-1, 1]^n (2n rows). The budget
// is the second argument: 0 times the inversion of P alone, 200 (the default
// of synthesis.solve_qp) adds the dual ascent.
void BM_SolveQp(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const auto max_iters = static_cast<std::uint64_t>(state.range(1));
    const Matrix p = spd(n);
    const std::vector<double> q(n, -2.0);
    Matrix g;
    std::vector<double> h;
    for (std::size_t j = 0; j < n; ++j) {
        std::vector<double> row(n, 0.0);
        row[j] = 1.0;
        g.push_back(row);
        row[j] = -1.0;
        g.push_back(row);
        h.push_back(1.0);
        h.push_back(1.0);
    }
    for (auto _ : state) benchmark::DoNotOptimize(korvel::optim::solve_dense_qp(p, q, g, h, max_iters));
    state.SetComplexityN(state.range(0));
}

}  // namespace

BENCHMARK(BM_CholeskySolve)->Arg(10)->Arg(50)->Arg(200)->Complexity();
BENCHMARK(BM_SymmetricEigen)->Arg(10)->Arg(50)->Arg(200)->Complexity()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SolveQp)
    ->ArgsProduct({{10, 50, 200}, {0, 200}})
    ->Unit(benchmark::kMicrosecond);
