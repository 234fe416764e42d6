/*
 * Validates affine models and simulates them, either into a new trace or over an earlier one. Both
 * paths advance the state through `step`, and they must agree in values and errors because callers
 * may get either. The scratch's `column_of` links them: it is filled only after a fresh rollout
 * gave each state component its own column, and an empty one forces the next call to roll out
 * anew.
 */
#include "synthesis/model.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>  // std::bad_alloc
#include <string>

#include "optim/config_error.h"

namespace korvel::synthesis {

Result<LinearModel> LinearModel::create(optim::Matrix a, optim::Matrix b, std::vector<double> x0,
                                        std::vector<std::string> variables, double dt,
                                        std::uint64_t horizon) {
    const std::size_t n = x0.size();
    // This check comes first because the later shape checks and messages are all stated in terms
    // of n.
    if (n == 0) return optim::synthesis_config_error("the initial state must have at least one component");
    if (!optim::has_shape(a, n, n)) {
        const std::string ns = std::to_string(n);
        return optim::synthesis_config_error("A must be " + ns + "x" + ns + " to match the " + ns +
                                      "-component state, but it is " + std::to_string(a.size()) +
                                      "x" + std::to_string(optim::first_row_width(a)));
    }
    // B's own first row sets the width that its other rows are held to, as no separate input count
    // is given.
    if (!optim::has_shape(b, n, optim::first_row_width(b)))
        return optim::synthesis_config_error("B must have " + std::to_string(n) +
                                      " rows, one per state, each the same width, but it has " +
                                      std::to_string(b.size()) + " rows");
    if (variables.size() != n)
        return optim::synthesis_config_error(
            "there must be one variable name per state component: " + std::to_string(n) +
            " expected, " + std::to_string(variables.size()) + " given");
    // `isfinite` turns away NaN and infinity, the comparison 0 and negative steps.
    if (!(std::isfinite(dt) && dt > 0.0)) return optim::synthesis_config_error("dt must be finite and positive");
    if (horizon == 0) return optim::synthesis_config_error("horizon must be positive");
    // The private constructor checks nothing, so the rules stated on the fields rest on the checks
    // above.
    return LinearModel(std::move(a), std::move(b), std::move(x0), std::move(variables), dt, horizon);
}

std::uint64_t LinearModel::input_dimension() const {
    const std::uint64_t m = input_width();
    // Dividing avoids the overflow that multiplying first would cause. With m = 2 and horizon 2^63
    // the product would wrap to 0, and an empty packed vector would then pass the length checks.
    if (m != 0 && horizon_ > std::numeric_limits<std::uint64_t>::max() / m)
        return std::numeric_limits<std::uint64_t>::max();
    return horizon_ * m;
}

Result<signal::Trace> LinearModel::rollout(std::span<const double> state,
                                           std::span<const double> packed) const {
    const std::uint64_t needed = input_dimension();
    // `step` reads inputs through a raw pointer without bounds, so the length has to be settled
    // before the loop.
    if (packed.size() != needed) return err::PackedLengthMismatch{needed, packed.size()};

    const std::uint64_t horizon = horizon_;
    const std::size_t m = input_width();
    const std::size_t s = state.size();
    // Keeps the cast and the + 1 below from wrapping: the largest 64-bit horizon would otherwise
    // give 0 samples.
    if (horizon >= std::vector<double>().max_size()) throw std::bad_alloc();
    const std::size_t samples = static_cast<std::size_t>(horizon) + 1;

    std::vector<double> times;
    times.reserve(samples);
    std::vector<std::vector<double>> columns(s);
    for (auto& column : columns) column.reserve(samples);

    // The next state has one entry per row that A and B both have; the two
    // buffers swap roles each step, so the loop allocates nothing.
    const std::size_t next_len = std::min(a_.size(), b_.size());
    std::vector<double> x(state.begin(), state.end());
    std::vector<double> next;
    x.reserve(std::max(s, next_len));
    next.reserve(std::max(s, next_len));

    double t = 0.0;
    for (std::uint64_t k = 0;; ++k) {
        // After the first step x has the model's length, not the caller's. With two states and a
        // starting state of three entries, the third column gets one sample and is then dropped by
        // the pairing with names below.
        const std::size_t recorded = std::min(x.size(), s);
        for (std::size_t i = 0; i < recorded; ++i) columns[i].push_back(x[i]);
        times.push_back(t);
        // Leaving here records the final state without a step after it; the packed inputs hold
        // nothing for k = horizon.
        if (k == horizon) break;

        step(x, packed.data() + k * m, next);
        x.swap(next);
        // The running sum is observable: with dt = 0.1, sample 10 lies at 0.9999999999999999,
        // whereas 10 * 0.1 is 1. In-place reuse keeps these times.
        t = t + dt_;
    }

    Result<signal::Trace> trace = signal::Trace::create(std::move(times));
    if (!trace.ok()) return trace;
    const std::size_t paired = std::min(variables_.size(), columns.size());
    for (std::size_t i = 0; i < paired; ++i) {
        Result<void> added = trace->add_signal(variables_[i], std::move(columns[i]));
        if (!added.ok()) return std::move(added).error();
    }
    return trace;
}

// `next` must not be the buffer behind x, since entries are written while x is still being read. A
// row (1, 0.5) with x = (2, 4) gives 4, an input row (3) with u = (1) gives 3, so the entry is 7.
// Summing in another order could change the last bits.
void LinearModel::step(std::span<const double> x, const double* u, std::vector<double>& next) const {
    const std::size_t m = input_width();
    next.resize(std::min(a_.size(), b_.size()));
    for (std::size_t i = 0; i < next.size(); ++i) {
        const std::vector<double>& a_row = a_[i];
        const std::vector<double>& b_row = b_[i];
        double ax = 0.0;
        const std::size_t na = std::min(x.size(), a_row.size());
        for (std::size_t j = 0; j < na; ++j) ax = ax + a_row[j] * x[j];
        double bu = 0.0;
        const std::size_t nb = std::min(m, b_row.size());
        for (std::size_t j = 0; j < nb; ++j) bu = bu + b_row[j] * u[j];
        next[i] = ax + bu;
    }
}

Result<void> SynthesisModel::rollout_into(std::span<const double> state, std::span<const double> packed,
                                          RolloutScratch& scratch) const {
    // Cleared before the rollout so that, even on an error, no stale column map describes a trace
    // this default did not map.
    scratch.column_of.clear();
    Result<signal::Trace> trace = rollout(state, packed);
    if (!trace.ok()) return std::move(trace).error();
    scratch.trace = std::move(trace).value();
    return {};
}

bool LinearModel::reusable(const RolloutScratch& scratch, std::size_t state_len) const {
    const std::size_t n = x0_.size();
    const signal::Trace& trace = scratch.trace;
    if (state_len != n || scratch.column_of.size() != n || trace.signal_count() != n) return false;
    // The length test guarantees that the indexed times exist. The first two times suffice for a
    // trace built by `rollout`, because 0 + dt is exactly dt and later times follow from it. A and
    // B need no comparison, as every value is rewritten.
    if (trace.len() != horizon_ + 1 || trace.times()[0] != 0.0 || (horizon_ > 0 && trace.times()[1] != dt_))
        return false;
    for (std::size_t i = 0; i < n; ++i)
        if (scratch.column_of[i] >= n || trace.name_at(scratch.column_of[i]) != variables_[i]) return false;
    return true;
}

Result<void> LinearModel::rollout_into(std::span<const double> state, std::span<const double> packed,
                                       RolloutScratch& scratch) const {
    const std::uint64_t needed = input_dimension();
    if (packed.size() != needed) return err::PackedLengthMismatch{needed, packed.size()};

    if (!reusable(scratch, state.size())) {
        // A fresh rollout; its trace is kept for reuse when every state
        // component has a column of its own (distinct names).
        scratch.column_of.clear();
        Result<signal::Trace> trace = rollout(state, packed);
        if (!trace.ok()) return std::move(trace).error();
        scratch.trace = std::move(trace).value();
        // With names {"x", "x"} the trace has one signal for two components, so the map stays
        // empty and each call rolls out anew. Otherwise every name was just added, which makes
        // dereferencing `index_of` valid.
        if (state.size() == x0_.size() && scratch.trace.signal_count() == x0_.size()) {
            for (const std::string& name : variables_) scratch.column_of.push_back(*scratch.trace.index_of(name));
        }
        return {};
    }

    // Times and names are this model's; only the values change. The columns
    // are written unchecked and checked below in variable order, as the
    // trace's own signal check would report them.
    const std::size_t n = x0_.size();
    const std::size_t m = input_width();
    signal::Trace& trace = scratch.trace;
    // `state` must not view the scratch's own buffers: assigning a vector from its own range is
    // undefined, and the loop overwrites both.
    scratch.state.assign(state.begin(), state.end());
    for (std::uint64_t k = 0;; ++k) {
        for (std::size_t i = 0; i < n; ++i)
            trace.values_mut_unchecked(scratch.column_of[i])[k] = scratch.state[i];
        if (k == horizon_) break;
        step(scratch.state, packed.data() + k * m, scratch.next);
        scratch.state.swap(scratch.next);
    }
    // Scanning by variable, not by step, matches `rollout`: if the second variable overflows at
    // step 5 and the first at step 9, the first one's value is reported.
    for (std::size_t i = 0; i < n; ++i) {
        for (double v : trace.values_at(scratch.column_of[i])) {
            if (std::isfinite(v)) continue;
            // The trace must never hold a value its checks refuse.
            scratch.column_of.clear();
            scratch.trace = signal::Trace();
            return err::NonFinite{"value", v};
        }
    }
    return {};
}

}  // namespace korvel::synthesis
