#include "stats/sequential.h"

#include <cmath>
#include <string>
#include <utility>

#include "number_format.h"
#include "semantics/discrete.h"
#include "stats/intervals.h"
#include "stats/sample_scorer.h"

namespace korvel::stats {

namespace {

using formula::Formula;
using signal::Trace;

bool in_open_unit_interval(double x) { return std::isfinite(x) && x > 0.0 && x < 1.0; }

// "{name} must be in (0, 1), got {value}".
std::string unit_interval_message(const char* name, double value) {
    std::string out = name;
    out += " must be in (0, 1), got ";
    append_display_number(out, value);
    return out;
}

// The draws of one sequential test: the operand of P compiled once, one
// working trace and scratch, draw n lifted from seed + n - 1.
class Draws {
public:
    Draws(const Formula& inner, const Trace& trace, const LiftingRegistry& registry, std::uint64_t seed)
        : prepared_(inner), scorer_(prepared_, trace, registry), seed_(seed) {}

    /// Whether draw n (from 1) satisfies the operand.
    Result<bool> success(std::uint64_t n) {
        Result<double> r = scorer_.score(seed_ + (n - 1));  // wraps modulo 2^64
        if (!r.ok()) return std::move(r).error();
        return detail::satisfies(*r);
    }

private:
    const semantics::PreparedFormula prepared_;
    detail::SampleScorer scorer_;
    const std::uint64_t seed_;
};

// The operand of a P root with a non-empty trace, in the order the tests check.
Result<const Formula*> sequential_operand(const Formula& formula, const Trace& trace) {
    const auto* p = std::get_if<formula::Probabilistic>(&formula.node);
    if (p == nullptr) return err::NotProbabilistic{};
    if (trace.is_empty()) return err::EmptyTrace{};
    return p->body.get();
}

}  // namespace

const char* verdict_name(SprtVerdict v) {
    switch (v) {
    case SprtVerdict::AcceptH0: return "AcceptH0";
    case SprtVerdict::AcceptH1: return "AcceptH1";
    case SprtVerdict::Inconclusive: return "Inconclusive";
    }
    return "Inconclusive";
}

const char* verdict_name(BayesVerdict v) {
    switch (v) {
    case BayesVerdict::Holds: return "Holds";
    case BayesVerdict::Fails: return "Fails";
    case BayesVerdict::Inconclusive: return "Inconclusive";
    }
    return "Inconclusive";
}

std::string SprtResult::repr() const {
    return std::string("SprtResult(verdict=SprtVerdict.") + verdict_name(verdict) +
           ", samples=" + std::to_string(samples) + ")";
}

std::string BayesResult::repr() const {
    return std::string("BayesResult(verdict=BayesVerdict.") + verdict_name(verdict) +
           ", samples=" + std::to_string(samples) + ")";
}

Result<SprtConfig> validate_sprt_config(const SprtConfig& config) {
    constexpr const char* kSubject = "SPRT";
    if (!in_open_unit_interval(config.p0))
        return CoreError::invalid_config(kSubject, unit_interval_message("p0", config.p0));
    if (!in_open_unit_interval(config.p1))
        return CoreError::invalid_config(kSubject, unit_interval_message("p1", config.p1));
    if (!(config.p0 < config.p1)) {
        std::string m = "p0 (";
        append_display_number(m, config.p0);
        m += ") must be below p1 (";
        append_display_number(m, config.p1);
        m += ")";
        return CoreError::invalid_config(kSubject, std::move(m));
    }
    if (!in_open_unit_interval(config.alpha))
        return CoreError::invalid_config(kSubject, unit_interval_message("alpha", config.alpha));
    if (!in_open_unit_interval(config.beta))
        return CoreError::invalid_config(kSubject, unit_interval_message("beta", config.beta));
    // With alpha + beta at 1 or more the bounds swap sides (A <= 0 <= B), and
    // since H1 is tested first a single failing draw would accept it. Tested
    // as computed, so both bounds come out strictly on their own sides.
    if (!(config.alpha < 1.0 - config.beta && config.beta < 1.0 - config.alpha)) {
        std::string m = "alpha (";
        append_display_number(m, config.alpha);
        m += ") and beta (";
        append_display_number(m, config.beta);
        m += ") must add up to less than 1";
        return CoreError::invalid_config(kSubject, std::move(m));
    }
    if (config.max_samples == 0) return CoreError::invalid_config(kSubject, "max_samples must be positive");
    return config;
}

Result<SprtResult> sprt_check(const Formula& formula, const Trace& trace, const LiftingRegistry& registry,
                              const SprtConfig& settings) {
    Result<const Formula*> inner = sequential_operand(formula, trace);
    if (!inner.ok()) return std::move(inner).error();

    const double accept_h1 = std::log((1.0 - settings.beta) / settings.alpha);
    const double accept_h0 = std::log(settings.beta / (1.0 - settings.alpha));
    const double on_success = std::log(settings.p1) - std::log(settings.p0);
    const double on_failure = std::log(1.0 - settings.p1) - std::log(1.0 - settings.p0);

    Draws draws(**inner, trace, registry, settings.seed);
    double ratio = 0.0;
    for (std::uint64_t n = 1; n <= settings.max_samples; ++n) {
        Result<bool> success = draws.success(n);
        if (!success.ok()) return std::move(success).error();
        ratio += *success ? on_success : on_failure;
        if (ratio >= accept_h1) return SprtResult{SprtVerdict::AcceptH1, n, 0.0};
        if (ratio <= accept_h0) return SprtResult{SprtVerdict::AcceptH0, n, 0.0};
    }
    return SprtResult{SprtVerdict::Inconclusive, settings.max_samples, ratio};
}

Result<BayesResult> bayes_check(const Formula& formula, const Trace& trace, const LiftingRegistry& registry,
                                const BayesConfig& config) {
    constexpr const char* kSubject = "Bayesian SMC";
    const double t = config.threshold;
    const double b = config.bayes_factor;
    if (!in_open_unit_interval(t)) {
        std::string m = "threshold must be in (0, 1), got ";
        append_display_number(m, t);
        return CoreError::invalid_config(kSubject, std::move(m));
    }
    if (!(std::isfinite(b) && b > 1.0)) {
        std::string m = "bayes_factor must exceed 1, got ";
        append_display_number(m, b);
        return CoreError::invalid_config(kSubject, std::move(m));
    }
    if (config.max_samples == 0) return CoreError::invalid_config(kSubject, "max_samples must be positive");

    Result<const Formula*> inner = sequential_operand(formula, trace);
    if (!inner.ok()) return std::move(inner).error();

    Draws draws(**inner, trace, registry, config.seed);
    std::uint64_t successes = 0;
    double at_most = 1.0;  // F: the posterior probability that the rate is at most t
    for (std::uint64_t n = 1; n <= config.max_samples; ++n) {
        Result<bool> success = draws.success(n);
        if (!success.ok()) return std::move(success).error();
        if (*success) ++successes;
        // Posterior Beta(k + 1, n - k + 1) under the uniform prior Beta(1, 1).
        at_most = regularized_incomplete_beta(static_cast<double>(successes) + 1.0,
                                              static_cast<double>(n - successes) + 1.0, t);
        // The Bayes factor (posterior odds over prior odds) of each side
        // against the other, compared with b without dividing.
        if (t * (1.0 - at_most) >= (b * at_most) * (1.0 - t))
            return BayesResult{BayesVerdict::Holds, n, 1.0 - at_most};
        if (at_most * (1.0 - t) >= (b * (1.0 - at_most)) * t)
            return BayesResult{BayesVerdict::Fails, n, 1.0 - at_most};
    }
    return BayesResult{BayesVerdict::Inconclusive, config.max_samples, 1.0 - at_most};
}

}  // namespace korvel::stats
