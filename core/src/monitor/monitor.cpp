/*
 * Routes each question about a formula to the semantics evaluators. Offline calls pass the formula
 * and a whole trace to the dense or the discrete evaluator, depending on the configured time mode,
 * and leave the streaming state alone. Streaming calls go through stream(), which compiles the
 * formula on demand, so a compile error can surface from the first update or symbol lookup.
 * stream_run works on a stream monitor directly and feeds it a trace row by row.
 */
#include "monitor/monitor.h"

#include <cmath>

#include "semantics/dense.h"
#include "semantics/discrete.h"

namespace korvel::monitor {

using semantics::compile_stream_monitor;
using semantics::dense_robustness_at_start;
using semantics::dense_robustness_samples;
using semantics::dense_robustness_samples_into;
using semantics::robustness_at_start;
using semantics::StreamMonitor;
using semantics::StreamVerdict;
using semantics::ViolationSpan;
using semantics::violation_spans;

double verdict_midpoint(double lower, double upper) {
    // Half the largest finite double: below it the plain sum cannot overflow.
    constexpr double kHalfMax = 8.988465674311579e307;
    // With both ends at 1e308 the sum would overflow to infinity, while halving first gives 1e308.
    // An infinite or NaN end also fails this test, and bounds of -inf and +inf then give NaN.
    if (std::fabs(lower) <= kHalfMax && std::fabs(upper) <= kHalfMax) return (lower + upper) * 0.5;
    return lower * 0.5 + upper * 0.5;
}

Robustness robustness_from_verdict(const StreamVerdict& v) {
    Robustness r;
    r.resolved = v.exact();
    r.lower = v.lower;
    r.upper = v.upper;
    r.value = v.exact() ? v.value() : verdict_midpoint(v.lower, v.upper);
    // For an unresolved verdict this is only the sign of the midpoint: bounds -1 and 3 give value
    // 1 and satisfied true, so read it together with resolved. Zero counts as satisfied, NaN does
    // not.
    r.satisfied = r.value >= 0.0;
    return r;
}

Result<StreamMonitor*> Monitor::stream() {
    if (!stream_) {
        auto compiled = compile_stream_monitor(formula_);
        if (!compiled) return std::move(compiled).error();
        stream_.emplace(std::move(*compiled));
    }
    // The pointer refers to storage inside this Monitor, so it must not be used after the Monitor
    // is destroyed.
    return &*stream_;
}

Result<StreamVerdict> Monitor::update(std::span<const std::pair<std::string_view, double>> pairs,
                                      double time) {
    auto s = stream();
    if (!s) return std::move(s).error();
    return stream_update(**s, pairs, time);
}

Result<StreamVerdict> Monitor::update_packed(std::span<const double> values, double time) {
    auto s = stream();
    if (!s) return std::move(s).error();
    return stream_update_packed(**s, values, time);
}

Result<std::optional<std::size_t>> Monitor::symbol_index(std::string_view name) {
    auto s = stream();
    if (!s) return std::move(s).error();
    return semantics::symbol_index(**s, name);
}

void Monitor::reset() {
    if (stream_) semantics::reset(*stream_);
}

std::optional<double> Monitor::last_probability() const {
    if (!stream_) return std::nullopt;
    return semantics::last_probability(*stream_);
}

Result<double> Monitor::robustness(const signal::Trace& trace) const {
    if (config_.time == TimeMode::Dense) return dense_robustness_at_start(formula_, trace);
    return robustness_at_start(formula_, trace);
}

Result<std::vector<double>> Monitor::robustness_signal(const signal::Trace& trace) const {
    if (config_.time == TimeMode::Dense) return dense_robustness_samples(formula_, trace);
    // Only the discrete path is checked here; a dense call has already returned with whatever its
    // evaluator reports.
    if (trace.len() == 0) return err::EmptyTrace{};
    return semantics::robustness_signal(formula_, trace);
}

Result<void> Monitor::robustness_signal_into(const signal::Trace& trace, std::span<double> out) const {
    if (config_.time == TimeMode::Dense) return dense_robustness_samples_into(formula_, trace, out);
    if (trace.len() == 0) return err::EmptyTrace{};
    return semantics::robustness_signal_into(formula_, trace, out);
}

Result<std::vector<ViolationSpan>> Monitor::violations(const signal::Trace& trace) const {
    auto values = robustness_signal(trace);
    if (!values) return std::move(values).error();
    return violation_spans(trace.times(), *values);
}

Result<std::vector<StreamVerdict>> stream_run(StreamMonitor& monitor, const signal::Trace& trace) {
    const std::vector<std::string>& names = monitor.variables();
    // Columns follow the order of names, which is the order each packed row is filled in. They
    // point into the trace rather than copying it.
    std::vector<const std::vector<double>*> columns(names.size());
    for (std::size_t k = 0; k < names.size(); ++k) {
        columns[k] = trace.get(names[k]);
        if (!columns[k]) return err::UnknownVariable{names[k]};
    }
    const std::vector<double>& times = trace.times();
    std::vector<StreamVerdict> verdicts;
    verdicts.reserve(times.size());
    std::vector<double> row(names.size());
    for (std::size_t i = 0; i < times.size(); ++i) {
        for (std::size_t k = 0; k < columns.size(); ++k) row[k] = (*columns[k])[i];
        auto v = stream_update_packed(monitor, row, times[i]);
        // The verdicts gathered so far are dropped with this return, although their samples have
        // already advanced the monitor.
        if (!v) return std::move(v).error();
        verdicts.push_back(*v);
    }
    return verdicts;
}

}  // namespace korvel::monitor
