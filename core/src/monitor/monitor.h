// A monitor: one formula with its settings. It answers offline questions
// about whole traces in the time mode its settings choose, streams samples
// through a streaming monitor built the first time one is needed, and carries
// the sampling and splitting settings of the statistical checks.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "error.h"
#include "formula/formula.h"
#include "semantics/spans.h"
#include "semantics/stream.h"
#include "signal/trace.h"
#include "stats/settings.h"

namespace korvel::monitor {

/// How time between samples is read by the offline methods.
enum class TimeMode : std::uint8_t { Discrete = 0, Dense = 1 };

/// The settings of a monitor. Python sets only the time mode; other values
/// of the sampling and splitting settings come from monitors built in C++.
struct Config {
    stats::SmcConfig sampling;
    stats::RareEventConfig splitting;
    TimeMode time = TimeMode::Discrete;
};

/// A streaming verdict as callers read it: an unresolved verdict reports the
/// midpoint of its bounds as its value.
struct Robustness {
    bool resolved = false;
    bool satisfied = false;
    double value = 0.0;
    double lower = 0.0;
    double upper = 0.0;
};

/// (l + u) / 2, formed without overflow for ends beyond half the largest
/// finite double.
double verdict_midpoint(double lower, double upper);
Robustness robustness_from_verdict(const semantics::StreamVerdict& verdict);

class Monitor {
public:
    Monitor(formula::Formula formula, Config config)
        : formula_(std::move(formula)), config_(config) {}

    const formula::Formula& formula() const { return formula_; }
    const Config& config() const { return config_; }
    /// Whether the streaming monitor has been built.
    bool streaming() const { return stream_.has_value(); }

    /// The streaming monitor, compiled on first use. A failed compilation
    /// leaves the monitor without one, so the next call compiles again.
    Result<semantics::StreamMonitor*> stream();

    Result<semantics::StreamVerdict> update(std::span<const std::pair<std::string_view, double>> pairs,
                                 double time);
    Result<semantics::StreamVerdict> update_packed(std::span<const double> values, double time);
    Result<std::optional<std::size_t>> symbol_index(std::string_view name);
    /// Resets the streaming monitor if there is one; compiles nothing.
    void reset();
    std::optional<double> last_probability() const;

    // Offline questions about a whole trace, in the configured time mode
    // (dense time reads the trace as a piecewise-linear signal and reports
    // the values at the sample times). They never touch the streaming monitor.

    /// The robustness at the first sample; EmptyTrace for a trace without samples.
    Result<double> robustness(const signal::Trace& trace) const;
    /// The robustness at every sample; EmptyTrace for a trace without samples.
    Result<std::vector<double>> robustness_signal(const signal::Trace& trace) const;
    /// `robustness_signal` written to `out` (trace.len() values), for a
    /// caller that owns the result's memory; every value is written.
    Result<void> robustness_signal_into(const signal::Trace& trace, std::span<double> out) const;
    /// The runs of samples whose robustness is below 0, in time order.
    Result<std::vector<semantics::ViolationSpan>> violations(const signal::Trace& trace) const;

private:
    std::optional<semantics::StreamMonitor> stream_;
    formula::Formula formula_;
    Config config_;
};

/// Feeds every sample of the trace, in time order, to the stream (which is
/// not reset first: the trace continues it). Every monitored variable must be
/// a signal of the trace; that is checked before anything is fed. On a
/// failing sample its error is returned and the samples before it stay fed.
Result<std::vector<semantics::StreamVerdict>> stream_run(semantics::StreamMonitor& monitor,
                                                         const signal::Trace& trace);

}  // namespace korvel::monitor
