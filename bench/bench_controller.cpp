// Receding-horizon controller: the time of one control step on the convex
// path for a 20-step horizon with a 2-wide input (40 inputs, 41 QP
// variables), beside the dense QP of the same program solved alone (built
// once outside the loop), which is what the step adds the affine rollout,
// the half-space extraction and the program's assembly to.
//
// The plant: two double integrators (x and y, dt 0.1) driven by an
// acceleration each, kept in the band |x| <= 1, |y| <= 1 over the horizon,
// inputs in [-1, 1].
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "optim/bounds.h"
#include "synthesis/controller.h"
#include "synthesis/halfspace.h"
#include "synthesis/model.h"
#include "optim/qp.h"

namespace {

using korvel::optim::Bounds;
using korvel::synthesis::LinearModel;
using korvel::optim::Matrix;

constexpr double kDt = 0.1;
constexpr std::uint64_t kHorizon = 20;
constexpr std::size_t kInputs = 2 * kHorizon;
const char* const kSpec = "always[0, 2](x <= 1 and x >= -1 and y <= 1 and y >= -1)";

LinearModel plant() {
    const double h = 0.5 * kDt * kDt;
    return *LinearModel::create({{1, kDt, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, kDt}, {0, 0, 0, 1}},
                                {{h, 0}, {kDt, 0}, {0, h}, {0, kDt}}, {0, 0, 0, 0}, {"x", "vx", "y", "vy"}, kDt,
                                kHorizon);
}

Bounds box() { return *korvel::optim::validate_bounds(std::vector<double>(kInputs, -1.0), std::vector<double>(kInputs, 1.0)); }

const std::vector<double> kState = {0.8, 0.5, -0.3, -0.2};

void BM_ControllerConvexStep(benchmark::State& state) {
    auto c = korvel::synthesis::Controller::create(std::make_shared<const LinearModel>(plant()),
                                                   *korvel::formula::parse_formula(kSpec), 2, 0, box(),
                                                   std::nullopt);
    for (auto _ : state) benchmark::DoNotOptimize(c->control(kState));
}

// The same quadratic program as the step above solves, assembled once.
void BM_SameQpAlone(benchmark::State& state) {
    const LinearModel model = plant();
    const auto spec = *korvel::formula::parse_formula(kSpec);
    const auto rollout = korvel::synthesis::build_affine_rollout(model, kState);
    const auto half_spaces = *korvel::synthesis::formula_to_half_spaces(rollout, spec, 0);
    const std::size_t vars = kInputs + 1;
    Matrix p(vars, std::vector<double>(vars, 0.0));
    for (std::size_t i = 0; i < vars; ++i) p[i][i] = 1.0;
    // The controller's margin weight: twice the largest |c| + sum |a_j| (the
    // box is [-1, 1]), at least 100.
    double largest = 0.0;
    for (const auto& hs : half_spaces) {
        double r = std::fabs(hs.form.constant);
        for (const double a : hs.form.coefficients) r += std::fabs(a);
        largest = std::max(largest, r);
    }
    std::vector<double> q(vars, 0.0);
    q[kInputs] = -std::max(100.0, 2.0 * largest);
    auto rows = korvel::optim::bounds_to_rows(box());
    Matrix g;
    for (auto& row : rows.rows) {
        row.push_back(0.0);
        g.push_back(row);
    }
    std::vector<double> h = rows.rhs;
    for (const auto& hs : half_spaces) {
        std::vector<double> row(vars, 0.0);
        for (std::size_t j = 0; j < kInputs; ++j) row[j] = -hs.form.coefficients[j];
        row[kInputs] = 1.0;
        g.push_back(row);
        h.push_back(hs.form.constant);
    }
    for (auto _ : state) benchmark::DoNotOptimize(korvel::optim::solve_dense_qp(p, q, g, h, 4000));
    state.counters["rows"] = static_cast<double>(h.size());
    // 1 when this is the controller's own program: its plan is this point's
    // first 40 entries, projected into the box.
    std::vector<double> u = *korvel::optim::solve_dense_qp(p, q, g, h, 4000);
    u.resize(kInputs);
    korvel::optim::clamp_into_bounds(box(), u);
    state.counters["same_plan"] = u == korvel::synthesis::convex_control_step(model, spec, box(), kState);
}

}  // namespace

BENCHMARK(BM_ControllerConvexStep)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SameQpAlone)->Unit(benchmark::kMillisecond);
