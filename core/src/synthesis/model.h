// System models that synthesis drives: the interface and its affine
// implementation x_{k+1} = A x_k + B u_k.
//
// A model takes a packed input vector: all inputs of its horizon, step-major,
// input-width values per step. Models are immutable once built and shared by
// every consumer through a `std::shared_ptr<const SynthesisModel>`.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "error.h"
#include "signal/trace.h"
#include "optim/matrix.h"

namespace korvel::synthesis {

class LinearModel;

/// Buffers that one caller reuses across many rollouts of one model (the
/// search loops roll out once per candidate): after the first rollout the
/// trajectory is rewritten in place instead of being built anew.
struct RolloutScratch {
    signal::Trace trace;                 ///< the last rollout's trajectory
    std::vector<std::size_t> column_of;  ///< per state component, its column in `trace`; empty: no reuse
    std::vector<double> state;           ///< working state of the step loop
    std::vector<double> next;
};

class SynthesisModel {
public:
    virtual ~SynthesisModel() = default;

    /// The length of the packed input vector the model takes.
    virtual std::uint64_t input_dimension() const = 0;
    /// The model's own initial state.
    virtual std::span<const double> initial_state() const = 0;
    /// Simulates from `state` under `packed` and returns the trajectory as a
    /// trace, one signal per state name.
    virtual Result<signal::Trace> rollout(std::span<const double> state,
                                          std::span<const double> packed) const = 0;
    /// `rollout` into scratch.trace, with equal values and errors. This
    /// default builds a new trace each time; after an error scratch.trace is
    /// unspecified (but valid).
    virtual Result<void> rollout_into(std::span<const double> state, std::span<const double> packed,
                                      RolloutScratch& scratch) const;
    /// An owned copy as a LinearModel, or nothing when the model is not affine.
    virtual std::optional<LinearModel> as_linear() const = 0;
};

/// A discrete-time linear time-invariant system over a fixed horizon.
class LinearModel final : public SynthesisModel {
public:
    /// Validates and builds, stopping at the first failure (InvalidConfig,
    /// subject "synthesis"), with n = len(x0):
    ///   1. n = 0: "the initial state must have at least one component";
    ///   2. A not n rows of n entries: "A must be {n}x{n} to match the
    ///      {n}-component state, but it is {rows}x{entries of the first row}";
    ///   3. B not n rows of one common width: "B must have {n} rows, one per
    ///      state, each the same width, but it has {rows} rows";
    ///   4. not n names: "there must be one variable name per state
    ///      component: {n} expected, {given} given";
    ///   5. dt not finite and above 0: "dt must be finite and positive";
    ///   6. horizon 0: "horizon must be positive".
    /// Names may repeat; a rolled-out trace keeps the component named last.
    static Result<LinearModel> create(optim::Matrix a, optim::Matrix b, std::vector<double> x0,
                                      std::vector<std::string> variables, double dt,
                                      std::uint64_t horizon);

    const optim::Matrix& a() const { return a_; }
    const optim::Matrix& b() const { return b_; }
    const std::vector<double>& x0() const { return x0_; }
    const std::vector<std::string>& variables() const { return variables_; }
    double dt() const { return dt_; }
    std::uint64_t horizon() const { return horizon_; }
    /// m, the length of B's first row (0 when B has no rows).
    std::size_t input_width() const { return optim::first_row_width(b_); }

    /// horizon x input width; saturates at the largest 64-bit count, which no
    /// packed vector can reach.
    std::uint64_t input_dimension() const override;
    std::span<const double> initial_state() const override { return x0_; }
    /// horizon + 1 samples at t_0 = 0 and t_{k+1} = t_k + dt (a running sum).
    /// Fails with PackedLengthMismatch when len(packed) is not the input
    /// dimension, then with the trace checks (NonFinite "value" for the first
    /// variable, in variable order, whose trajectory leaves the finite
    /// numbers). A state of another length than the model's combines by
    /// truncation: missing entries take no part, extra ones never reach the
    /// trace. Throws std::bad_alloc when horizon + 1 samples cannot be held.
    Result<signal::Trace> rollout(std::span<const double> state,
                                  std::span<const double> packed) const override;
    /// Rewrites scratch.trace in place, allocating nothing, when it holds an
    /// earlier rollout of this model's shape (same times and names, one
    /// column per state component) and the state has n entries; otherwise
    /// rolls out anew and keeps the result for the next call.
    Result<void> rollout_into(std::span<const double> state, std::span<const double> packed,
                              RolloutScratch& scratch) const override;
    std::optional<LinearModel> as_linear() const override { return *this; }

private:
    /// next[i] = (row i of A) . x + (row i of B) . u for the rows A and B both
    /// have, each dot product over the shorter operand, added in that order.
    void step(std::span<const double> x, const double* u, std::vector<double>& next) const;
    /// Whether scratch.trace can take this model's next rollout in place.
    bool reusable(const RolloutScratch& scratch, std::size_t state_len) const;

    LinearModel(optim::Matrix a, optim::Matrix b, std::vector<double> x0, std::vector<std::string> variables,
                double dt, std::uint64_t horizon)
        : a_(std::move(a)), b_(std::move(b)), x0_(std::move(x0)),
          variables_(std::move(variables)), dt_(dt), horizon_(horizon) {}

    optim::Matrix a_;                            ///< n rows of n entries
    optim::Matrix b_;                            ///< n rows of m entries, m may be 0
    std::vector<double> x0_;              ///< n >= 1 entries
    std::vector<std::string> variables_;  ///< the name of each state component
    double dt_;                           ///< finite, above 0
    std::uint64_t horizon_;               ///< steps, at least 1
};

}  // namespace korvel::synthesis
