// The reverse-mode gradient of LogSumExp smooth robustness with respect to
// every sample of every signal of a trace.
//
// One forward pass records the signals the backward pass reads (the
// operands of junctions and windows) on a tape; one backward pass then
// walks the formula from the root, parents before children and left
// subtrees before right ones, spreading each node's adjoint (one weight per
// sample) to its operands:
//
//   not              the operand receives -a
//   next             c[0] = 0, c[i + 1] = a[i]
//   and, or, implies the softmax weights of the two operands at each sample
//                    (implies: of -φ and ψ, the weight of φ negated)
//   windows          the softmax weights over each sample's window
//   predicate        adds a[i] times the derivative of its robustness with
//                    respect to each signal it reads, by forward-mode
//                    derivatives of its terms (the function table's
//                    derivatives, functions.h)
//
// Samples whose adjoint is exactly 0 are skipped. Until and since have no
// gradient here (Unsupported), and `P` has no smooth robustness at all.
//
// Example:
//   Result<SmoothGradient> g = smooth_value_and_gradient(f, trace, SmoothConfig{});
//   // g->partials[c][i]: d value / d (signal trace.name_at(c) at sample i)
#pragma once

#include <span>
#include <vector>

#include "error.h"
#include "formula/formula.h"
#include "signal/trace.h"
#include "synthesis/soft.h"

namespace korvel::synthesis {

/// The smooth robustness at the first sample and its partial derivatives.
struct SmoothGradient {
    double value;  ///< LogSumExp smooth robustness at the first sample
    /// One list per signal of the trace, in the trace's name order, with one
    /// partial derivative per sample; all zeros for a signal no predicate reads.
    std::vector<std::vector<double>> partials;
};

/// Checks, in this order: the temperature (`check_smooth_settings`), a trace
/// with samples (EmptyTrace), the LogSumExp kind (InvalidConfig "smooth
/// gradient": "the reverse-mode gradient supports only the log-sum-exp
/// smoothing"). Then the errors of the smooth robustness itself, then
/// Unsupported for an until or since anywhere in the formula.
Result<SmoothGradient> smooth_value_and_gradient(const formula::Formula& formula,
                                                 const signal::Trace& trace, const SmoothConfig& config);

/// Adds into gradients[c][i] the partial derivative of
/// sum_j adjoint[j] * (LogSumExp smooth robustness at sample j) with respect
/// to signal c (trace name order) at sample i. Preconditions: the trace has
/// samples; `adjoint` and every gradients[c] hold trace.len() values and
/// there is one gradients[c] per signal; the temperature is finite and
/// positive. Errors as `smooth_value_and_gradient` after its checks; on an
/// error `gradients` may hold partial sums.
Result<void> reverse_mode_gradient(const formula::Formula& formula, const signal::Trace& trace,
                                   std::span<const double> adjoint, double temperature,
                                   std::span<std::vector<double>> gradients);

}  // namespace korvel::synthesis
