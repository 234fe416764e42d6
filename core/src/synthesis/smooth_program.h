// The compiled form of a formula that smooth robustness and its gradient
// share; private to synthesis/ (smooth.cpp, smooth_gradient.cpp).
//
// A formula becomes a flat array of nodes in post-order (children before
// parents, left before right: the order errors are reported in) and one
// block program per predicate, so neither the evaluation nor the gradient
// recurses on the formula's depth. Node outputs live in numbered slots of n
// values. Two slot plans exist:
//   Values  slots are freed as soon as the parent has read them (the plain
//           robustness signal);
//   Tape    every signal the backward pass reads stays: the operands of
//           junctions and windows. Not and Next write over their operand,
//           whose values the backward pass never reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "error.h"
#include "formula/formula.h"
#include "semantics/predicate_program.h"
#include "signal/trace.h"
#include "synthesis/soft.h"

namespace korvel::synthesis::detail {

/// Working memory of smooth evaluations and gradients; one per thread,
/// reused across calls.
struct SmoothScratch {
    std::vector<std::vector<double>> slots;     ///< node outputs, n values each
    std::vector<const double*> columns;         ///< per variable slot of the predicates
    semantics::ProgramScratch program;
    std::vector<double> contributions;          ///< candidates of one until/since sample
    std::vector<std::vector<double>> adjoints;  ///< backward pass, n values each
    std::vector<std::uint32_t> adjoint_of;      ///< per node: its adjoint buffer
    std::vector<std::uint32_t> free_adjoints;
    std::vector<std::uint32_t> pending;         ///< nodes whose adjoint is complete
    std::vector<double> weights;
};

/// The per-thread scratch; `release_if_large` after use gives it back when
/// it holds more than 512 MiB.
SmoothScratch& thread_scratch();
void release_if_large(SmoothScratch& scratch);

enum class SlotPlan : std::uint8_t { Values, Tape };

struct SmoothNode {
    formula::FormulaKind kind;
    std::uint32_t left = 0;        ///< only or left operand
    std::uint32_t right = 0;       ///< right operand
    std::uint32_t predicate = 0;   ///< for predicates: index into the programs
    std::uint32_t slot[2] = {};    ///< output slot under each SlotPlan
    double lo = 0.0;               ///< interval lower bound
    double hi = 0.0;               ///< interval upper bound, +inf when unbounded
};

class SmoothProgram {
public:
    /// Compiles `formula`, which must outlive the program. The body of `P`
    /// is not compiled: evaluating `P` fails before reaching it.
    explicit SmoothProgram(const formula::Formula& formula);

    /// Evaluates every node over every sample of `trace` (which may be
    /// empty) under the slot plan; the first error in post-order, samples
    /// ascending, ends it. On success the node outputs sit in scratch.slots.
    Result<void> evaluate(const signal::Trace& trace, SoftKind kind, double temperature, SlotPlan plan,
                          SmoothScratch& scratch) const;

    /// The output of node k after `evaluate` under `plan`. Under Tape it
    /// holds the node's own signal while the node's parent has not been
    /// overwritten by a Not or Next; the root's output always holds.
    const double* output(std::size_t k, SlotPlan plan, const SmoothScratch& scratch) const {
        return scratch.slots[nodes_[k].slot[static_cast<int>(plan)]].data();
    }

    const std::vector<SmoothNode>& nodes() const { return nodes_; }
    const std::vector<semantics::PredicateProgram>& predicates() const { return predicates_; }
    /// Whether an until or since was compiled.
    bool has_until_or_since() const { return has_until_or_since_; }

private:
    std::vector<SmoothNode> nodes_;  ///< post-order; the root is last
    std::vector<semantics::PredicateProgram> predicates_;
    semantics::VariableTable variables_;
    std::size_t slot_count_[2] = {};
    bool has_until_or_since_ = false;
};

/// Which soft extremum a windowed operator aggregates with, and its window
/// (a, b) relative to the sample: Always and Eventually look at [t + lo,
/// t + hi], Historically and Once at [t - hi, t - lo].
struct SoftWindow {
    Extreme extreme;
    double a;
    double b;
};
SoftWindow soft_window_of(const SmoothNode& node);

/// The run [first, last) of samples within the window (a, b) of sample i:
/// times at or after (t_i + a) - 1e-9 and at or before (t_i + b) + 1e-9.
/// Successive calls must come with non-decreasing i; the run only moves
/// forward, since both edges grow with t_i.
class WindowRun {
public:
    WindowRun(std::span<const double> times, double a, double b) : t_(times), a_(a), b_(b) {}
    void advance_to(std::size_t i);
    std::size_t first() const { return first_; }
    std::size_t last() const { return last_; }

private:
    std::span<const double> t_;
    double a_, b_;
    std::size_t first_ = 0, last_ = 0;
};

}  // namespace korvel::synthesis::detail
