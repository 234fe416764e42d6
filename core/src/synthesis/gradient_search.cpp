/*
 * The search climbs a rolled-out formula score by asking one objective for a value and its
 * gradient at each point it considers. The objective's call operator does one rollout and one
 * formula evaluation, and value_and_gradient calls it repeatedly with single coordinates nudged.
 * The ascent keeps a point, its value and its gradient in step with each other, and replaces all
 * three only when a candidate scores strictly higher. Buffers inside the objective are overwritten
 * by each evaluation, so evaluations on one objective must not overlap.
 */
#include "synthesis/gradient_search.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace korvel::synthesis {

namespace {

// Central differences step, and the factors of the step-size rule.
constexpr double kProbe = 1e-6;
// One rejection costs about four acceptances: 0.5 * 1.2^4 is roughly 1.04. An acceptance followed
// by a rejection leaves the step at 0.6 of its size.
constexpr double kGrow = 1.2;
constexpr double kShrink = 0.5;
constexpr double kSmallestStep = 1e-12;

}  // namespace

RolloutSmoothObjective::RolloutSmoothObjective(const formula::Formula& formula, const SynthesisModel& model,
                                               std::span<const double> initial_state,
                                               const SmoothConfig& settings, ObjectiveSense sense)
    : model_(model),
      initial_state_(initial_state),
      settings_(settings),
      sense_(sense),
      program_(formula),
      scratch_(detail::thread_scratch()) {}

RolloutSmoothObjective::~RolloutSmoothObjective() { detail::release_if_large(scratch_); }

Result<double> RolloutSmoothObjective::operator()(std::span<const double> packed) {
    // Counted before the rollout, so an evaluation that fails is included.
    ++evaluations_;
    Result<void> rolled = model_.rollout_into(initial_state_, packed, rollout_);
    if (!rolled.ok()) return std::move(rolled).error();
    const signal::Trace& trace = rollout_.trace;
    // Must come before the read of sample 0 below, which an empty trace does not have.
    if (trace.is_empty()) return err::EmptyTrace{};
    Result<void> r = program_.evaluate(trace, settings_.kind, settings_.temperature,
                                       detail::SlotPlan::Values, scratch_);
    if (!r.ok()) return std::move(r).error();
    const double value = program_.output(program_.nodes().size() - 1, detail::SlotPlan::Values, scratch_)[0];
    return sense_ == ObjectiveSense::Robustness ? value : -value;
}

Result<double> RolloutSmoothObjective::value_and_gradient(std::span<const double> x,
                                                          std::vector<double>& gradient) {
    // Evaluated before gradient is touched, so an error here leaves the caller's vector as it was.
    // An error in a later probe leaves it resized and only partly filled.
    Result<double> value = (*this)(x);
    if (!value.ok()) return value;
    const std::size_t n = x.size();
    gradient.resize(n);
    probe_.assign(x.begin(), x.end());
    for (std::size_t i = 0; i < n; ++i) {
        // The saved value is written back after both probes, because adding and then subtracting
        // the step could leave a rounding error in the coordinate. An early return leaves probe_
        // perturbed, but the next call assigns it afresh.
        const double xi = probe_[i];
        probe_[i] = xi + kProbe;
        Result<double> plus = (*this)(probe_);
        if (!plus.ok()) return plus;
        probe_[i] = xi - kProbe;
        Result<double> minus = (*this)(probe_);
        if (!minus.ok()) return minus;
        probe_[i] = xi;
        // Values 2.000003 and 1.999997 give 6e-6 / 2e-6 = 3. Two equal infinities subtract to NaN,
        // which the ascent has to cope with.
        gradient[i] = (*plus - *minus) / (2.0 * kProbe);
    }
    return value;
}

Result<double> finite_difference_value_and_gradient(RolloutSmoothObjective& objective,
                                                    std::span<const double> x,
                                                    std::vector<double>& gradient) {
    return objective.value_and_gradient(x, gradient);
}

Result<GradientAscentResult> projected_gradient_ascent(RolloutSmoothObjective& objective,
                                                       std::span<const double> start, const optim::Bounds& box,
                                                       std::uint64_t iterations) {
    std::vector<double> x(start.begin(), start.end());
    optim::clamp_into_bounds(box, x);
    std::vector<double> g;
    Result<double> first = objective.value_and_gradient(x, g);
    if (!first.ok()) return std::move(first).error();
    double v = *first;

    // Only strictly better candidates are accepted, so the current point is
    // always the best one met.
    std::vector<double> candidate(x.size());
    std::vector<double> candidate_g;
    double s = 1.0;
    for (std::uint64_t k = 0; k < iterations; ++k) {
        // Each successful evaluation sizes g to the point's length, so all coordinates of
        // candidate are rewritten, including those left over from a swap.
        const std::size_t moved = std::min(g.size(), x.size());
        // With x = 0.5, g = 2 and s = 1 the proposal is 2.5, which an upper bound of 1 then pulls
        // back to 1.
        for (std::size_t i = 0; i < moved; ++i) candidate[i] = x[i] + s * g[i];
        optim::clamp_into_bounds(box, candidate);
        // A NaN or infinite gradient entry can leave a coordinate infinite
        // where the box is open on that side (a NaN one projects to the
        // lower side, -inf): no rollout of such a candidate exists, so it
        // fails like a candidate that is not better, unevaluated.
        bool better = false;
        double value = 0.0;
        if (std::all_of(candidate.begin(), candidate.end(), [](double c) { return std::isfinite(c); })) {
            Result<double> next = objective.value_and_gradient(candidate, candidate_g);
            if (!next.ok()) return std::move(next).error();
            value = *next;
            better = value > v;
        }
        if (better) {
            // Swapping reuses the buffers without copying. The gradient must change hands together
            // with the point, since the next proposal combines x and g.
            x.swap(candidate);
            g.swap(candidate_g);
            v = value;
            s = s * kGrow;
        } else {
            // Point and gradient stay as they are, so the next candidate lies along the same
            // direction at half the distance. From 1.0, the fortieth rejection in a row brings the
            // step to about 9.1e-13 and ends the search.
            s = s * kShrink;
            if (s < kSmallestStep) break;
        }
    }
    return GradientAscentResult{std::move(x), v};
}

Result<ValueAndGradient> rollout_smooth_gradient(const formula::Formula& formula, const SynthesisModel& model,
                                                 std::span<const double> initial_state,
                                                 std::span<const double> input,
                                                 const std::optional<SmoothConfig>& smooth) {
    const SmoothConfig settings = smooth.value_or(SmoothConfig{});
    if (smooth) {
        Result<void> checked = check_smooth_settings(settings);
        if (!checked.ok()) return std::move(checked).error();
    }
    // No sense is passed, so the value and gradient are those of the robustness itself, not its
    // negation.
    RolloutSmoothObjective objective(formula, model, initial_state, settings);
    ValueAndGradient out{0.0, {}};
    Result<double> value = objective.value_and_gradient(input, out.gradient);
    if (!value.ok()) return std::move(value).error();
    out.value = *value;
    return out;
}

}  // namespace korvel::synthesis
