#include "synthesis/controller.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <new>  // std::bad_alloc
#include <string>
#include <utility>

#include "minmax.h"
#include "synthesis/gradient_search.h"
#include "synthesis/halfspace.h"
#include "optim/matrix.h"
#include "optim/qp.h"

namespace korvel::synthesis {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kConvexIterations = 4000;
constexpr double kMinimumMarginWeight = 100.0;
constexpr std::uint64_t kMaxBatch = 8;
constexpr double kMinimumGain = 1e-9;
constexpr double kRowTolerance = 1e-3;

// start + budget, or the clock's last instant when the sum would pass it.
Clock::time_point deadline_after(Clock::time_point start, std::uint64_t budget_ns) {
    using std::chrono::nanoseconds;
    const auto room = std::chrono::duration_cast<nanoseconds>(Clock::time_point::max() - start).count();
    if (room < 0 || budget_ns >= static_cast<std::uint64_t>(room)) return Clock::time_point::max();
    return start + std::chrono::duration_cast<Clock::duration>(nanoseconds(static_cast<std::int64_t>(budget_ns)));
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The weight of the smallest margin t in the convex objective: twice the
// largest value any half-space can take over the box, at least 100, so
// that raising t outweighs the cost of the inputs it needs.
double margin_weight(const std::vector<HalfSpace>& half_spaces, const optim::Bounds& box, std::size_t s) {
    double largest = 0.0;
    bool any = false;
    for (const HalfSpace& h : half_spaces) {
        const std::vector<double>& a = h.form.coefficients;
        const std::size_t n = std::min({a.size(), box.dimension(), s});
        double r = std::fabs(h.form.constant);
        for (std::size_t j = 0; j < n; ++j)
            r += std::max(std::fabs(box.lower()[j]), std::fabs(box.upper()[j])) * std::fabs(a[j]);
        if (std::isnan(r)) continue;
        largest = any ? std::max(largest, r) : r;
        any = true;
    }
    const double twice = 2.0 * largest;
    return std::isfinite(largest) && twice > kMinimumMarginWeight ? twice : kMinimumMarginWeight;
}

// Whether z meets every row G_k . z <= h_k within kRowTolerance of the
// program's scale there: the row's terms, its right-hand side and the
// margin weight w (the scale of t). The dual ascent's 4000 steps leave
// ordinary programs within about 4e-4 of it; a point it has not brought
// near the optimum misses by far more.
bool meets_rows(const optim::Matrix& g, std::span<const double> h, std::span<const double> z, double w) {
    for (std::size_t k = 0; k < g.size(); ++k) {
        double value = 0.0, terms = 0.0;
        for (std::size_t j = 0; j < z.size(); ++j) {
            value += g[k][j] * z[j];
            terms += std::fabs(g[k][j] * z[j]);
        }
        if (!(value - h[k] <= kRowTolerance * (terms + std::fabs(h[k]) + w))) return false;
    }
    return true;
}

// Whether the plan meets the requirement as the affine rollout predicts it:
// a . u + c >= 0 for every half-space (a . u summed in index order).
bool meets_requirement(const std::vector<HalfSpace>& half_spaces, std::span<const double> u) {
    for (const HalfSpace& half_space : half_spaces) {
        const std::vector<double>& a = half_space.form.coefficients;
        double value = 0.0;
        for (std::size_t j = 0; j < a.size() && j < u.size(); ++j) value += a[j] * u[j];
        if (!(value + half_space.form.constant >= 0.0)) return false;
    }
    return true;
}

}  // namespace

Result<Controller> Controller::create(std::shared_ptr<const SynthesisModel> model, formula::Formula spec,
                                      std::uint64_t input_width, std::uint64_t budget_ns,
                                      std::optional<optim::Bounds> bounds, std::optional<SmoothConfig> smooth) {
    SmoothConfig settings;
    if (smooth) {
        if (Result<void> r = check_smooth_settings(*smooth); !r.ok()) return std::move(r).error();
        settings = *smooth;
    }
    const std::uint64_t n = model->input_dimension();
    // The warm start holds the whole plan: a plan no vector can hold is an
    // allocation failure, as everywhere else, not a length fault.
    if (n > std::vector<double>().max_size()) throw std::bad_alloc();
    optim::Bounds box = bounds ? std::move(*bounds) : optim::Bounds::unbounded(static_cast<std::size_t>(n));
    Controller c(std::move(model), std::move(spec), input_width, budget_ns, std::move(box), settings);
    c.warm_start_.assign(static_cast<std::size_t>(n), 0.0);
    return c;
}

std::optional<std::vector<double>> convex_control_step(const SynthesisModel& model, const formula::Formula& spec,
                                                       const optim::Bounds& box, std::span<const double> state) {
    const std::optional<LinearModel> linear = model.as_linear();
    if (!linear) return std::nullopt;
    const std::size_t s = linear->input_width() * static_cast<std::size_t>(linear->horizon());
    if (box.dimension() != s) return std::nullopt;
    // A measured value that is not finite would reach the program only as
    // NaN or infinite constants, whose dual never improves, and the plan
    // would come back as if the requirement held; the gradient path's
    // rollout refuses such a state instead.
    const std::size_t measured = std::min(state.size(), linear->x0().size());
    for (std::size_t i = 0; i < measured; ++i) {
        if (!std::isfinite(state[i])) return std::nullopt;
    }
    const AffineRollout rollout = build_affine_rollout(*linear, state);
    std::optional<std::vector<HalfSpace>> half_spaces = formula_to_half_spaces(rollout, spec, 0);
    if (!half_spaces) return std::nullopt;
    const double w = margin_weight(*half_spaces, box, s);

    // Over z = (u, t): P = I, q = -w e_t; box rows (t free), then
    // -a . u + t <= c for every half-space, that is a . u + c >= t.
    const std::size_t vars = s + 1;
    optim::Matrix p(vars, std::vector<double>(vars, 0.0));
    for (std::size_t i = 0; i < vars; ++i) p[i][i] = 1.0;
    std::vector<double> q(vars, 0.0);
    q[s] = -w;
    optim::BoxRows rows = optim::bounds_to_rows(box);
    optim::Matrix g;
    std::vector<double> h = std::move(rows.rhs);
    g.reserve(rows.rows.size() + half_spaces->size());
    for (std::vector<double>& row : rows.rows) {
        row.push_back(0.0);
        g.push_back(std::move(row));
    }
    for (const HalfSpace& half_space : *half_spaces) {
        std::vector<double> row(vars, 0.0);
        for (std::size_t j = 0; j < s && j < half_space.form.coefficients.size(); ++j)
            row[j] = -half_space.form.coefficients[j];
        row[s] = 1.0;
        g.push_back(std::move(row));
        h.push_back(half_space.form.constant);
    }
    Result<std::vector<double>> z = optim::solve_dense_qp(p, q, g, h, kConvexIterations);
    if (!z.ok()) return std::nullopt;
    const auto plan_of = [&](const std::vector<double>& point) {
        std::vector<double> u(point.begin(), point.begin() + static_cast<std::ptrdiff_t>(s));
        optim::clamp_into_bounds(box, u);
        return u;
    };
    if (!meets_rows(g, h, *z, w)) {
        // The dual ascent stopped short (large input gains converge slowly):
        // its point may lie far outside the box and the requirement's rows.
        // The active-set solve gives the program's own minimiser instead.
        Result<optim::ExactQp> exact = optim::solve_dense_qp_exact(p, q, g, h);
        if (!exact.ok() || exact->status != optim::ExactQpStatus::Solved || !meets_rows(g, h, exact->point, w))
            return std::nullopt;
        return plan_of(exact->point);
    }
    std::vector<double> u = plan_of(*z);
    if (meets_requirement(*half_spaces, u)) return u;
    // Near a tight requirement the ascent's point can meet the program's
    // rows within their scale and still put the plan on the wrong side of
    // a half-space: the exact minimiser's plan takes its place when it
    // meets the requirement. Where neither does (no plan in the box meets
    // it), the ascent's plan stays.
    Result<optim::ExactQp> exact = optim::solve_dense_qp_exact(p, q, g, h);
    if (exact.ok() && exact->status == optim::ExactQpStatus::Solved) {
        std::vector<double> v = plan_of(exact->point);
        if (meets_requirement(*half_spaces, v)) return v;
    }
    return u;
}

Result<std::vector<double>> Controller::deadline_gradient_loop(std::span<const double> state) const {
    RolloutSmoothObjective objective(spec_, *model_, state, smooth_);
    const Clock::time_point start = Clock::now();
    const Clock::time_point deadline = deadline_after(start, budget_ns_);

    Result<GradientAscentResult> first = projected_gradient_ascent(objective, warm_start_, bounds_, 1);
    if (!first.ok()) return std::move(first).error();
    std::vector<double> best = first->point;
    double best_value = first->value;
    std::vector<double> current = std::move(first->point);
    std::uint64_t iterations = 1;

    while (Clock::now() < deadline) {
        const double elapsed = std::max(0.0, seconds(Clock::now() - start));
        const Clock::time_point now = Clock::now();
        const double remaining = now < deadline ? seconds(deadline - now) : 0.0;
        const double per_iteration = elapsed / static_cast<double>(iterations);
        std::uint64_t batch = kMaxBatch;
        if (per_iteration > 0.0) {
            const double fit = std::min(static_cast<double>(kMaxBatch), std::max(1.0, remaining / per_iteration));
            batch = static_cast<std::uint64_t>(fit);
        }
        Result<GradientAscentResult> step = projected_gradient_ascent(objective, current, bounds_, batch);
        if (!step.ok()) return std::move(step).error();
        if (step->value > best_value) best = step->point;
        const double gain = step->value - best_value;
        best_value = max_ignoring_nan(best_value, step->value);
        current = std::move(step->point);
        iterations += batch;
        if (gain < kMinimumGain) break;  // a NaN gain leaves the deadline to end the loop
    }
    return best;
}

Result<std::vector<double>> Controller::control(std::span<const double> state) {
    const std::uint64_t dimension = model_->input_dimension();
    if (input_width_ < 1 || input_width_ > dimension) {
        return CoreError::invalid_config("controller", "input width " + std::to_string(input_width_) +
                                                           " must be in 1..=" + std::to_string(dimension));
    }
    const auto width = static_cast<std::size_t>(input_width_);
    std::vector<double> plan;
    if (std::optional<std::vector<double>> convex = convex_control_step(*model_, spec_, bounds_, state);
        convex && convex->size() >= width) {
        plan = std::move(*convex);
    } else {
        Result<std::vector<double>> searched = deadline_gradient_loop(state);
        if (!searched.ok()) return std::move(searched).error();
        plan = std::move(searched).value();
    }
    warm_start_ = shift_warm_start(plan, width);
    plan.resize(width);
    return plan;
}

}  // namespace korvel::synthesis
