// Smooth robustness: the differentiable counterpart of discrete-time
// robustness that the synthesis optimizers maximise.
//
// It follows discrete-time robustness operator by operator over every sample
// of the trace, but every minimum and maximum over robustness values becomes
// the soft minimum or maximum of soft.h at the given kind and temperature:
//
//   predicate        as discrete robustness (r - l for <, |l - r| for != ...)
//   not, next        -φ[i];  φ[i + 1] (-inf at the last sample)
//   and, or, implies soft_and, soft_or, soft_implies of the operands at i
//   always, eventually, historically, once
//                    soft min / max of the operand over the samples j with
//                    t_j in [t_i + lo, t_i + hi] (past operators: [t_i - hi,
//                    t_i - lo]) widened by 1e-9; an empty window gives +inf
//                    for a minimum and -inf for a maximum
//   until, since     soft max over the candidates k of soft_and(ψ[k], S),
//                    S the running soft minimum of φ strictly between the
//                    sample and k; times compared within 1e-12
//   P                NeedsStatistics
//
// Non-finite values are not errors: infinities and NaN flow through the soft
// operators. The whole trace is evaluated (no cut to the samples the first
// value depends on). Evaluation walks a post-order array, so no formula
// depth exhausts the call stack; the temperature is used as given (callers
// check it with `check_smooth_settings`).
//
// Example:
//   Result<double> r = smooth_robustness(f, trace, SoftKind::LogSumExp, 10.0);
#pragma once

#include <vector>

#include "error.h"
#include "formula/formula.h"
#include "signal/trace.h"
#include "synthesis/soft.h"

namespace korvel::synthesis {

/// The smooth robustness at every sample of the trace (empty for an empty
/// trace). Operands are evaluated left before right and samples in
/// ascending order; the first error is returned: UnknownVariable,
/// DivisionByZero, UnknownFunction, ArityMismatch from terms, and
/// NeedsStatistics for `P`.
Result<std::vector<double>> smooth_robustness_signal(const formula::Formula& formula,
                                                     const signal::Trace& trace, SoftKind kind,
                                                     double temperature);

/// The smooth robustness at the first sample: EmptyTrace for a trace
/// without samples, otherwise element 0 of `smooth_robustness_signal`.
Result<double> smooth_robustness(const formula::Formula& formula, const signal::Trace& trace,
                                 SoftKind kind, double temperature);

}  // namespace korvel::synthesis
