// Dense-time robustness: the trace read as a continuous signal, linear
// between samples and held before the first and after the last, and the
// robustness computed exactly as a piecewise-linear signal, with breakpoints
// added wherever a minimum or maximum switches operands.
//
// Predicates must be linear in the signals; Next has no dense meaning and
// `P` needs statistical evaluation. Operands are evaluated left before right
// and the first error is returned; a Next or `P` fails without evaluating its
// operand.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "error.h"
#include "formula/formula.h"
#include "semantics/pwl.h"
#include "signal/trace.h"

namespace korvel::semantics {

/// The robustness signal of the formula over the first n samples of the
/// trace (1 <= n <= trace.len()).
Result<PwlSignal> dense_robustness_pwl(const formula::Formula& formula, const signal::Trace& trace,
                                       std::size_t n);

/// The robustness signal over all samples read at every sample time;
/// EmptyTrace for a trace without samples.
Result<std::vector<double>> dense_robustness_samples(const formula::Formula& formula,
                                                     const signal::Trace& trace);

/// `dense_robustness_samples` written to `out` (trace.len() values), for a
/// caller that owns the result's memory; every value is written.
Result<void> dense_robustness_samples_into(const formula::Formula& formula, const signal::Trace& trace,
                                           std::span<double> out);

/// The same values computed from the whole signal, read at every sample time:
/// the plain evaluation that `dense_robustness_samples` must match to the bit.
Result<std::vector<double>> dense_robustness_samples_generic(const formula::Formula& formula,
                                                             const signal::Trace& trace);

/// The evaluation behind `dense_robustness_samples`, without its fallback:
/// windows and connectives whose results are read at the sample times only
/// yield those values alone. std::nullopt where it cannot show that its
/// values equal the whole signal's to the bit (a -0 read between samples, a
/// sample time at -0, fewer than two samples, times spanning more than the
/// largest double); then the whole signal is evaluated instead.
Result<std::optional<std::vector<double>>> dense_robustness_samples_sampled(const formula::Formula& formula,
                                                                            const signal::Trace& trace);

/// The number of leading samples (at least 1) that decide the dense
/// robustness at the first sample time (`trace` not empty): enough that every
/// subformula's signal over them has, up to where the value at the start
/// reads it, the same points as over the whole trace. It does not grow with
/// the trace, except under windows that reach to its end.
std::size_t dense_prefix_at_start(const formula::Formula& formula, const signal::Trace& trace);

/// The robustness signal over all samples read at the first sample time,
/// evaluated over `dense_prefix_at_start` samples only (the same value);
/// EmptyTrace for a trace without samples.
Result<double> dense_robustness_at_start(const formula::Formula& formula,
                                         const signal::Trace& trace);

}  // namespace korvel::semantics
