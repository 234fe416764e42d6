// Discrete-time robustness: one signed value per sample, at least 0 where the
// formula holds at that sample and negative where it is violated.
//
// A formula is compiled once into a `PreparedFormula`: a flat array of nodes
// in post-order (children before parents, left before right, which is also
// the order in which errors are reported) and one program per predicate over
// column slots. Evaluation walks the array bottom-up with reusable scratch
// (`EvalScratch`), so repeated evaluations on traces of similar length do not
// allocate. Every operator computes only the leading outputs its parent
// reads; predicates always cover every evaluated sample, since an error at any
// of them ends the evaluation.
//
// Minimum and maximum combinations ignore a NaN operand (`min_ignoring_nan`,
// `max_ignoring_nan`). Window edges admit samples within 1e-9 (time_window.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "error.h"
#include "formula/formula.h"
#include "semantics/predicate_program.h"
#include "semantics/witness_fold.h"
#include "signal/trace.h"

namespace korvel::semantics {

/// Working memory of discrete evaluations; keep one per thread and reuse it.
struct EvalScratch {
    std::vector<std::vector<double>> slots;
    std::vector<double*> slot_data;
    std::vector<std::size_t> queue;
    std::vector<double> window;  ///< backward folds of the sliding windows
    WitnessQueue witnesses;
    std::vector<std::size_t> need;
    std::vector<std::size_t> horizon_arg;
    std::vector<std::size_t> horizon_value;
    std::vector<const double*> columns;
    ProgramScratch program;
};

class PreparedFormula {
public:
    /// Compiles `formula`, which must outlive the prepared form (predicate
    /// terms are re-read to report errors). The operand of `P` is not
    /// compiled: evaluating `P` fails before reaching it.
    explicit PreparedFormula(const formula::Formula& formula);

    /// H(f, i): the last sample index whose data can change the value at
    /// sample i, over all of `times` (which must not be empty).
    std::size_t horizon(std::size_t i, std::span<const double> times, EvalScratch& scratch) const;

    /// Evaluates the first `n` samples of `trace` (n <= trace.len()) and
    /// writes the robustness of the first out.size() of them (at most n).
    Result<void> evaluate(const signal::Trace& trace, std::size_t n, std::span<double> out,
                          EvalScratch& scratch) const;

    /// The robustness at every sample of the trace (empty for an empty trace).
    Result<std::vector<double>> signal(const signal::Trace& trace, EvalScratch& scratch) const;

    /// The robustness at the first sample, evaluated on the samples up to the
    /// horizon only. Fails with EmptyTrace for a trace without samples.
    Result<double> at_start(const signal::Trace& trace, EvalScratch& scratch) const;

    /// Variables read by the compiled predicates, in first-use order.
    const std::vector<std::string>& variables() const { return variables_.names(); }

    struct Node {
        formula::FormulaKind kind;
        std::uint32_t left = 0;   ///< only or left child
        std::uint32_t right = 0;  ///< right child
        std::uint32_t predicate = 0;
        std::uint32_t slot = 0;   ///< buffer holding this node's output
        double lo = 0.0;
        double hi = 0.0;          ///< +inf when unbounded
    };

private:
    std::vector<Node> nodes_;  ///< post-order; the root is last
    std::vector<PredicateProgram> predicates_;
    VariableTable variables_;
    std::size_t slot_count_ = 0;
};

/// The robustness signal over the first `n` samples of the trace.
Result<std::vector<double>> robustness_signal(const formula::Formula& formula,
                                              const signal::Trace& trace, std::size_t n);
/// The robustness signal over every sample of the trace.
Result<std::vector<double>> robustness_signal(const formula::Formula& formula,
                                              const signal::Trace& trace);

/// H(formula, i) over all of `times` (not empty).
std::size_t robustness_horizon(const formula::Formula& formula, std::size_t i,
                               std::span<const double> times);

/// The robustness at the first sample of the trace, evaluated on the samples
/// up to H(formula, 0) only; EmptyTrace for a trace without samples.
Result<double> robustness_at_start(const formula::Formula& formula, const signal::Trace& trace);
/// The same with a prepared formula and the caller's scratch.
Result<double> robustness_at_start(const PreparedFormula& formula, const signal::Trace& trace,
                                   EvalScratch& scratch);

/// Score of one sampled state for rare-event splitting: the negated
/// robustness at the only sample (time 0) of the trace holding values[j]
/// under names[j] (NaN where values is shorter). NaN on any failure.
double state_score(std::span<const std::string> names, const formula::Formula& formula,
                   std::span<const double> values);

/// Score of a simulated path: times 0, dt, dt + dt, ... (repeated addition),
/// column j holding element j of every state (NaN where a state is shorter);
/// the negated robustness at the first sample clamped to [-1e12, 1e12]. NaN
/// on any failure (including no states) and for a NaN robustness.
double path_score(const formula::Formula& formula, std::span<const std::string> names,
                  double dt, std::span<const std::vector<double>> states);

/// `state_score` with the formula compiled once, for scoring many states
/// over the same names: equal results, without building a trace or
/// compiling per state. Holds its own scratch: one scorer per thread.
/// `formula` must outlive the scorer.
class StateScorer {
public:
    StateScorer(std::span<const std::string> names, const formula::Formula& formula);
    double operator()(std::span<const double> values);

private:
    PreparedFormula prepared_;
    EvalScratch scratch_;
    signal::Trace trace_;               ///< one sample at time 0, one column per distinct name
    std::vector<std::size_t> columns_;  ///< the column of names[j] in trace_
};

/// `path_score` with the formula compiled once (one scorer per thread;
/// `formula` must outlive it).
class PathScorer {
public:
    explicit PathScorer(const formula::Formula& formula) : prepared_(formula) {}
    double operator()(std::span<const std::string> names, double dt,
                      std::span<const std::vector<double>> states);

private:
    PreparedFormula prepared_;
    EvalScratch scratch_;
};

namespace detail {

/// Until with lo <= 0 and no upper bound: the backward recurrence over all
/// of q (p and q equally long); the result replaces q.
void until_backward(std::span<const double> p, std::span<double> q);

/// Until over a window [lo, hi] that does not start at or before the
/// sample or has an upper bound, for each of the first `count` samples; the
/// results replace q[0..count). times, p and q hold the evaluated samples.
/// A sample whose scan would reach more than `short_scan` samples has its
/// witnesses folded in a sliding queue instead, so the cost does not grow
/// with the window length.
void until_window(std::span<const double> times, std::span<const double> p, std::span<double> q,
                  double lo, double hi, std::size_t count, EvalScratch& scratch,
                  std::size_t short_scan = kShortWitnessScan);

/// Until over [lo, hi] (hi = +inf when unbounded): the backward recurrence
/// over all of q when lo <= 0 and hi is unbounded, otherwise the window of
/// each of the first `count` samples. The results replace q.
void until_signal(std::span<const double> times, std::span<const double> p, std::span<double> q,
                  double lo, double hi, std::size_t count, EvalScratch& scratch);

/// Since for each of the first `count` samples, scanned or folded as Until
/// is; the results replace q[0..count).
void since_signal(std::span<const double> times, std::span<const double> p, std::span<double> q,
                  double lo, double hi, std::size_t count, EvalScratch& scratch,
                  std::size_t short_scan = kShortWitnessScan);

}  // namespace detail

}  // namespace korvel::semantics
