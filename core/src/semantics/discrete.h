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
// A full signal over a long trace is computed in blocks of outputs: for each
// block, every node evaluates only the samples its parent reads for that
// block (the window overlap at the edges is recomputed), so a node's output
// is read back from cache instead of from memory. Every operator's value at
// a sample depends only on the operand values its window reads and on the
// trace's last time, so blocks and whole-trace passes give the same bits.
// Formulas with unbounded windows, divisors that read signals (whose
// failures are reported per sample from the trace) or a `P` node keep the
// whole-trace pass.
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
    std::vector<SampleLeftRun> lefts;  ///< suffix folds of the left operand before Until and Since witnesses
    std::vector<double> window;  ///< backward folds of the sliding windows
    std::vector<SampleWitnessRun> witnesses;  ///< suffix folds of Until and Since windows
    std::vector<std::size_t> need;
    std::vector<std::size_t> first;  ///< first sample of each node's range in a block
    std::vector<const double*> block_columns;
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

    /// Outputs per block of a blocked evaluation: the buffers of a block stay
    /// in the core's own cache.
    static constexpr std::size_t kBlockSamples = 16384;

    /// Evaluates the first `n` samples of `trace` (n <= trace.len()) and
    /// writes the robustness of the first out.size() of them (at most n).
    /// A full signal (out.size() == n) longer than a block is computed in
    /// blocks where the formula allows it.
    Result<void> evaluate(const signal::Trace& trace, std::size_t n, std::span<double> out,
                          EvalScratch& scratch) const;

    /// The full signal of the first out.size() samples (at most trace.len())
    /// in blocks of `block` outputs however much the windows overlap, where
    /// the formula allows blocks at all; `block` 0 evaluates every node over
    /// all samples at once. Results and errors equal those of `evaluate`.
    Result<void> evaluate_in_blocks(const signal::Trace& trace, std::span<double> out,
                                    EvalScratch& scratch, std::size_t block) const;

    /// The robustness at every sample of the trace (empty for an empty trace).
    Result<std::vector<double>> signal(const signal::Trace& trace, EvalScratch& scratch) const;
    /// The robustness at each of the first n samples (n <= trace.len()).
    Result<std::vector<double>> signal(const signal::Trace& trace, std::size_t n,
                                       EvalScratch& scratch) const;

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
    Result<void> evaluate_whole(const signal::Trace& trace, std::size_t n, std::span<double> out,
                                EvalScratch& scratch) const;
    /// Whether the first n samples of `trace` can be evaluated in blocks.
    bool blocks_apply(const signal::Trace& trace, std::size_t n) const;
    /// The full signal of the first n samples in blocks of `block` outputs,
    /// written to out[0..n). False when a predicate failed somewhere, or
    /// (with `bounded_overlap`) when the blocks would recompute more than the
    /// samples themselves: the caller then evaluates the whole trace.
    bool run_blocks(const signal::Trace& trace, std::size_t n, std::size_t block, double* out,
                    bool bounded_overlap, EvalScratch& scratch) const;
    /// The range [first[k], need[k]) of samples each node computes for the
    /// outputs [c0, c1) of the root, over the first times.size() samples.
    void block_ranges(std::span<const double> times, std::size_t c0, std::size_t c1,
                      EvalScratch& scratch) const;

    std::vector<Node> nodes_;  ///< post-order; the root is last
    std::vector<PredicateProgram> predicates_;
    VariableTable variables_;
    std::size_t slot_count_ = 0;
    bool blockable_ = true;  ///< bounded windows, divisors free of signals, no P
};

/// The robustness signal over the first `n` samples of the trace.
Result<std::vector<double>> robustness_signal(const formula::Formula& formula,
                                              const signal::Trace& trace, std::size_t n);
/// The robustness signal over every sample of the trace.
Result<std::vector<double>> robustness_signal(const formula::Formula& formula,
                                              const signal::Trace& trace);
/// The robustness signal over the first out.size() samples of the trace,
/// written to `out` (for a caller that owns the result's memory).
Result<void> robustness_signal_into(const formula::Formula& formula, const signal::Trace& trace,
                                    std::span<double> out);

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
/// results replace q[0..count). times runs to the last evaluated sample; p
/// and q hold at least the samples the windows of the first `count` reach.
/// Witnesses are folded in a sliding window, so the cost does not grow with
/// the window length; so is the left operand between a sample and its first
/// witness, unless that is at most `short_scan` samples, which are scanned.
void until_window(std::span<const double> times, std::span<const double> p, std::span<double> q,
                  double lo, double hi, std::size_t count, EvalScratch& scratch,
                  std::size_t short_scan = kShortWitnessScan);

/// Until over [lo, hi] (hi = +inf when unbounded): the backward recurrence
/// over all of q when lo <= 0 and hi is unbounded, otherwise the window of
/// each of the first `count` samples. The results replace q.
void until_signal(std::span<const double> times, std::span<const double> p, std::span<double> q,
                  double lo, double hi, std::size_t count, EvalScratch& scratch);

/// Since for each of the first `count` samples, folded as Until is; the
/// results replace q[0..count).
void since_signal(std::span<const double> times, std::span<const double> p, std::span<double> q,
                  double lo, double hi, std::size_t count, EvalScratch& scratch,
                  std::size_t short_scan = kShortWitnessScan);

}  // namespace detail

}  // namespace korvel::semantics
