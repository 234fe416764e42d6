#include "stats/monte_carlo.h"

#include <cmath>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "large_buffer.h"
#include "number_format.h"
#include "semantics/discrete.h"
#include "stats/gpu_seam.h"
#include "stats/lowest_failure.h"
#include "stats/memory_limit.h"
#include "stats/sample_scorer.h"
#include "worker_pool.h"

namespace korvel::stats {

namespace {

using formula::Formula;
using semantics::PreparedFormula;
using signal::Trace;

// The fewest samples a piece of the pool's work takes. A thread keeps its
// working trace across pieces, so this only trades the cost of handing out
// pieces against balance.
constexpr std::uint64_t kGrain = 16;

// The pool's view of one call: the compiled operand, the inputs and, for
// every thread of the pool, a `SampleScorer` (made on the thread's first
// piece) and a count.
class SampleRuns {
public:
    SampleRuns(const Formula& inner, const Trace& trace, const LiftingRegistry& registry,
               std::uint64_t seed)
        : prepared_(inner), trace_(trace), registry_(registry), seed_(seed), threads_(pool_width()) {}

    /// Hands the samples [0, samples) to the pool, each to `take(i, r)` with
    /// its robustness r, until they end or a sample fails; `take` runs on
    /// the pool's threads, never twice for one sample.
    template <class Take>
    void run_all(std::uint64_t samples, Take&& take) {
        for_each_piece(samples, kGrain, static_cast<unsigned>(threads_.size()),
                       [&](unsigned slot, std::uint64_t begin, std::uint64_t end) {
                           run(threads_[slot], begin, end, take);
                       });
    }

    /// The samples that satisfied the operand, over all threads.
    std::uint64_t satisfied() const {
        std::uint64_t total = 0;
        for (const ThreadState& t : threads_) total += t.satisfied;
        return total;
    }

    std::optional<CoreError> take_failure() { return failure_.take(); }

private:
    // Apart on cache lines, since every thread writes its own.
    struct alignas(64) ThreadState {
        std::optional<detail::SampleScorer> scorer;
        std::uint64_t satisfied = 0;
    };

    // Scores samples [begin, end) in increasing order, handing each
    // robustness to `take(thread, i, r)`, until the range ends, a sample
    // fails or a lower sample has failed.
    template <class Take>
    void run(ThreadState& thread, std::uint64_t begin, std::uint64_t end, Take& take) {
        if (!thread.scorer) thread.scorer.emplace(prepared_, trace_, registry_);
        detail::SampleScorer& scorer = *thread.scorer;
        failure_.run(
            begin, end, [&](std::uint64_t i) { return scorer.score(seed_ + i); },  // wraps modulo 2^64
            [&](std::uint64_t i, double r) { take(thread.satisfied, i, r); });
    }

    const PreparedFormula prepared_;
    const Trace& trace_;
    const LiftingRegistry& registry_;
    const std::uint64_t seed_;
    LowestFailure failure_;
    std::vector<ThreadState> threads_;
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
    runs.run_all(config.samples, [](std::uint64_t& satisfied, std::uint64_t, double r) {
        satisfied += detail::satisfies(r) ? 1 : 0;
    });
    if (std::optional<CoreError> e = runs.take_failure()) return std::move(*e);
    return runs.satisfied();
}

Result<std::vector<double>> cpu_robustness_samples(const Formula& inner, const Trace& trace,
                                                   const LiftingRegistry& registry,
                                                   const SmcConfig& config) {
    require_memory(config.samples, sizeof(double));
    std::vector<double> values;
    resize_large(values, static_cast<std::size_t>(config.samples));
    SampleRuns runs(inner, trace, registry, config.seed);
    runs.run_all(config.samples, [&values](std::uint64_t&, std::uint64_t i, double r) { values[i] = r; });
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
