/*
 * Estimates how often a simulated stochastic system satisfies a formula and decides whether a
 * target probability is supported. A constraint is built by create, which vets the target;
 * validate then vets the sample count and level, has validate_chance_samples count the satisfied
 * realizations on the worker pool, and compares a lower confidence bound with the target plus
 * tightening. Workers share only the failure record; their counts are summed after the run.
 */
#include "synthesis/chance.h"

#include <optional>
#include <utility>
#include <vector>

#include "number_format.h"
#include "semantics/discrete.h"
#include "stats/intervals.h"
#include "stats/lowest_failure.h"
#include "stats/rng.h"
#include "worker_pool.h"

namespace korvel::synthesis {

namespace {

constexpr const char* kSubject = "chance constraint";

CoreError chance_error(std::string message) { return CoreError::invalid_config(kSubject, std::move(message)); }

}  // namespace

std::string ChanceReport::repr() const {
    std::string text = "ChanceReport(estimate=";
    append_display_number(text, estimate);
    text += ", lower_bound=";
    append_display_number(text, lower_bound);
    text += holds ? ", holds=true)" : ", holds=false)";
    return text;
}

Result<ChanceConstraint> ChanceConstraint::create(formula::Formula spec, double probability, double confidence,
                                                  double tightening) {
    // Negating the accepted range is what catches NaN: both comparisons are false for it, whereas
    // testing for values outside the range would let it through.
    if (!(probability >= 0.0 && probability <= 1.0))
        return chance_error("target probability " + display_number(probability) + " must be in [0, 1]");
    return ChanceConstraint(std::move(spec), probability, confidence > 0.0 ? confidence : 0.95, tightening);
}

Result<std::uint64_t> validate_chance_samples(const stats::StochasticSystem& system,
                                              const formula::Formula& spec, std::uint64_t seed,
                                              std::uint64_t n) {
    // Compiled once; every thread of the pool evaluates with scratch and a
    // count of its own, apart on cache lines.
    const semantics::PreparedFormula prepared(spec);
    struct alignas(64) ThreadState {
        semantics::EvalScratch scratch;
        std::uint64_t satisfied = 0;
    };
    // Sized before the run and not resized, so the references taken by slot stay valid. The same
    // size is passed on as the worker limit, which ties slots to entries.
    std::vector<ThreadState> threads(pool_width());
    stats::LowestFailure failure;
    for_each_piece(n, 1, static_cast<unsigned>(threads.size()),
                   [&](unsigned slot, std::uint64_t begin, std::uint64_t end) {
                       ThreadState& thread = threads[slot];
                       failure.run(
                           begin, end,
                           [&](std::uint64_t i) -> Result<double> {
                               // The seed depends on the index alone, not on the slot or piece,
                               // which keeps each realization the same under any split.
                               stats::SeededRng rng = stats::rng_from_seed(seed + i);  // wraps
                               Result<signal::Trace> trace = stats::simulate(system, rng);
                               if (!trace.ok()) return std::move(trace).error();
                               return semantics::robustness_at_start(prepared, *trace, thread.scratch);
                           },
                           [&](std::uint64_t, double r) {
                               if (r >= 0.0) ++thread.satisfied;  // NaN is not satisfied
                           });
                   });
    std::uint64_t count = 0;
    for (const ThreadState& thread : threads) count += thread.satisfied;
    // Checked before the count is returned, because a failure leaves realizations above it unrun
    // and the sum partial.
    if (std::optional<CoreError> e = failure.take()) return std::move(*e);
    return count;
}

Result<ChanceReport> ChanceConstraint::validate(const stats::StochasticSystem& system, std::uint64_t samples,
                                                std::uint64_t seed) const {
    // Also keeps the division for the estimate below away from zero.
    if (samples == 0) return chance_error("samples must be positive");
    if (!(confidence_ > 0.0 && confidence_ < 1.0))
        return chance_error("confidence level " + display_number(confidence_) + " must be in (0, 1)");
    Result<std::uint64_t> k = validate_chance_samples(system, spec_, seed, samples);
    if (!k.ok()) return std::move(k).error();
    ChanceReport report;
    report.samples = samples;
    report.estimate = static_cast<double>(*k) / static_cast<double>(samples);
    // The lower end of the Wilson score interval at the confidence level,
    // which is already 0 wherever the formula would dip below it.
    report.lower_bound = stats::wilson_bounds(*k, samples, confidence_).lower;
    // Inclusive, so a bound of 0 still supports a target of 0. With 1000 of 1000 satisfied at
    // level 0.95 the bound is about 0.9962: a target of 0.99 holds, 0.999 does not.
    report.holds = probability_ + tightening_ <= report.lower_bound;
    return report;
}

}  // namespace korvel::synthesis
