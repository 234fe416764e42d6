#include "stats/monte_carlo.h"

#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_reduce.h>

#include <cmath>
#include <functional>  // std::plus
#include <limits>
#include <optional>
#include <utility>

#include "large_buffer.h"
#include "number_format.h"
#include "semantics/discrete.h"
#include "stats/gpu_seam.h"
#include "stats/lowest_failure.h"
#include "stats/memory_limit.h"
#include "stats/sample_scorer.h"

namespace korvel::stats {

namespace {

using formula::Formula;
using semantics::PreparedFormula;
using signal::Trace;

// Samples per task of the pool. A worker keeps its working trace across
// tasks, so this only trades scheduling overhead against balance.
constexpr std::uint64_t kGrain = 16;

// The pool's view of one call: the compiled operand, the inputs and one
// `SampleScorer` per worker thread, made on the worker's first task.
class SampleRuns {
public:
    SampleRuns(const Formula& inner, const Trace& trace, const LiftingRegistry& registry,
               std::uint64_t seed)
        : prepared_(inner),
          seed_(seed),
          scorers_([this, &trace, &registry] { return detail::SampleScorer(prepared_, trace, registry); }) {}

    // Scores samples [begin, end) in increasing order, handing each
    // robustness to `take(i, r)`, until the range ends, a sample fails or a
    // lower sample has failed.
    template <class Take>
    void run(std::uint64_t begin, std::uint64_t end, Take&& take) {
        detail::SampleScorer& scorer = scorers_.local();
        failure_.run(
            begin, end, [&](std::uint64_t i) { return scorer.score(seed_ + i); },  // wraps modulo 2^64
            std::forward<Take>(take));
    }

    std::optional<CoreError> take_failure() { return failure_.take(); }

private:
    const PreparedFormula prepared_;
    const std::uint64_t seed_;
    LowestFailure failure_;
    tbb::enumerable_thread_specific<detail::SampleScorer> scorers_;
};

const Formula* probabilistic_operand(const Formula& formula) {
    const auto* p = std::get_if<formula::Probabilistic>(&formula.node);
    return p ? p->body.get() : nullptr;
}

// The checks every sampling entry makes first, in order; the operand of P.
Result<const Formula*> check_inputs(const Formula& formula, const Trace& trace, const SmcConfig& config) {
    const Formula* inner = probabilistic_operand(formula);
    if (inner == nullptr) return err::NotProbabilistic{};
    if (Result<void> c = check_smc_config(config); !c.ok()) return std::move(c).error();
    if (trace.is_empty()) return err::EmptyTrace{};
    return inner;
}

SmcResult make_result(const Formula& formula, std::uint64_t satisfactions, const SmcConfig& config) {
    const auto& p = std::get<formula::Probabilistic>(formula.node);
    SmcResult out;
    out.probability = static_cast<double>(satisfactions) / static_cast<double>(config.samples);
    out.interval = binomial_interval(config.method, satisfactions, config.samples, config.confidence);
    out.satisfactions = satisfactions;
    out.samples = config.samples;
    out.holds = formula::probability_holds(p.op, out.probability, p.threshold);
    return out;
}

}  // namespace

std::string SmcResult::repr() const {
    std::string out = "SmcResult(probability=";
    append_display_number(out, probability);
    out += holds ? ", holds=true)" : ", holds=false)";
    return out;
}

double RobustnessDistribution::std_dev() const { return std::sqrt(variance); }

std::string RobustnessDistribution::repr() const {
    std::string out = "RobustnessDistribution(count=" + std::to_string(count) + ", mean=";
    append_display_number(out, mean);
    out += ", std_dev=";
    append_display_number(out, std_dev());
    out += ")";
    return out;
}

RobustnessDistribution summarize_robustness(std::span<const double> values) {
    RobustnessDistribution d;
    if (values.empty()) return d;
    const auto n = static_cast<double>(values.size());
    double sum = 0.0;
    for (double v : values) sum += v;
    d.count = values.size();
    d.mean = sum / n;
    double squares = 0.0;
    d.min = std::numeric_limits<double>::infinity();
    d.max = -std::numeric_limits<double>::infinity();
    for (double v : values) {
        const double diff = v - d.mean;
        squares += diff * diff;
        if (v < d.min) d.min = v;  // NaN compares false and is skipped
        if (v > d.max) d.max = v;
    }
    d.variance = squares / n;
    return d;
}

Result<std::uint64_t> cpu_count_satisfying(const Formula& inner, const Trace& trace,
                                           const LiftingRegistry& registry, const SmcConfig& config) {
    SampleRuns runs(inner, trace, registry, config.seed);
    const std::uint64_t count = tbb::parallel_reduce(
        tbb::blocked_range<std::uint64_t>(0, config.samples, kGrain), std::uint64_t{0},
        [&runs](const tbb::blocked_range<std::uint64_t>& range, std::uint64_t partial) {
            runs.run(range.begin(), range.end(),
                     [&partial](std::uint64_t, double r) { partial += detail::satisfies(r) ? 1 : 0; });
            return partial;
        },
        std::plus<std::uint64_t>());
    if (std::optional<CoreError> e = runs.take_failure()) return std::move(*e);
    return count;
}

Result<std::vector<double>> cpu_robustness_samples(const Formula& inner, const Trace& trace,
                                                   const LiftingRegistry& registry,
                                                   const SmcConfig& config) {
    require_memory(config.samples, sizeof(double));
    std::vector<double> values;
    resize_large(values, static_cast<std::size_t>(config.samples));
    SampleRuns runs(inner, trace, registry, config.seed);
    tbb::parallel_for(tbb::blocked_range<std::uint64_t>(0, config.samples, kGrain),
                      [&runs, &values](const tbb::blocked_range<std::uint64_t>& range) {
                          runs.run(range.begin(), range.end(),
                                   [&values](std::uint64_t i, double r) { values[i] = r; });
                      });
    if (std::optional<CoreError> e = runs.take_failure()) return std::move(*e);
    return values;
}

Result<SmcResult> monte_carlo_check(const Formula& formula, const Trace& trace,
                                    const LiftingRegistry& registry, const SmcConfig& config) {
    Result<const Formula*> inner = check_inputs(formula, trace, config);
    if (!inner.ok()) return std::move(inner).error();

    std::optional<std::uint64_t> count;
    if (config.samples >= kGpuMinSamples && gpu_available())
        count = gpu_monte_carlo_count(**inner, trace, registry, config.samples, config.seed);
    if (!count) {
        Result<std::uint64_t> cpu = cpu_count_satisfying(**inner, trace, registry, config);
        if (!cpu.ok()) return std::move(cpu).error();
        count = *cpu;
    }
    return make_result(formula, *count, config);
}

Result<SmcResult> check_conservative(const Formula& formula, const Trace& trace,
                                     const LiftingRegistry& registry, const SmcConfig& config) {
    Result<SmcResult> r = monte_carlo_check(formula, trace, registry, config);
    if (r.ok()) r->interval = clopper_pearson_bounds(r->satisfactions, r->samples, config.confidence);
    return r;
}

Result<SmcDistribution> check_distribution(const Formula& formula, const Trace& trace,
                                           const LiftingRegistry& registry, const SmcConfig& config) {
    Result<const Formula*> inner = check_inputs(formula, trace, config);
    if (!inner.ok()) return std::move(inner).error();
    Result<std::vector<double>> values = cpu_robustness_samples(**inner, trace, registry, config);
    if (!values.ok()) return std::move(values).error();
    std::uint64_t satisfactions = 0;
    for (double v : *values) satisfactions += detail::satisfies(v) ? 1 : 0;
    return SmcDistribution{make_result(formula, satisfactions, config), summarize_robustness(*values)};
}

}  // namespace korvel::stats
