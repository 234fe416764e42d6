// Trace lifting: one recorded trace turned into a random realization of what
// the sensors might have reported, by drawing noise for every sample of each
// variable that has a registered model.
//
// Draw order is part of the contract (results are pure functions of the
// seed): signals in ascending byte order of their names, each signal's
// samples in time order, one generator shared across the signals. Signals
// without a model and models without a signal draw nothing; a Dirac model
// draws nothing either, since its sampler consumes no words.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "signal/trace.h"
#include "stats/noise.h"
#include "stats/rng.h"

namespace korvel::stats {

/// The noise model of one variable and how its draws combine with a reading.
struct LiftingEntry {
    NoiseModel model;
    NoiseInteraction interaction = NoiseInteraction::Additive;
};

/// The per-variable noise models used to lift a trace, keyed by exact name
/// and walked in ascending byte order of the names.
class LiftingRegistry {
public:
    /// Inserts or replaces the entry of `variable` with a deep copy of `model`.
    void register_model(std::string variable, const NoiseModel& model,
                        NoiseInteraction interaction = NoiseInteraction::Additive);

    bool is_empty() const { return entries_.empty(); }
    std::size_t size() const { return entries_.size(); }
    /// The registered names in ascending byte order.
    std::vector<std::string> variables() const;
    /// The entry of exactly this name, or nullptr.
    const LiftingEntry* find(std::string_view variable) const;

    /// "LiftingRegistry(variables=[...])", each name debug-quoted.
    std::string repr() const;

private:
    // std::less<> keeps lookups by string_view allocation-free; the order of
    // std::string is bytewise with bytes compared as unsigned values.
    std::map<std::string, LiftingEntry, std::less<>> entries_;
};

/// `value` combined with the draw `d` as `interaction` says.
inline double apply_noise(double value, double d, NoiseInteraction interaction) {
    return interaction == NoiseInteraction::Multiplicative ? value * d : value + d;
}

/// One lifted copy of `trace`: every signal with an entry lifted, the others
/// copied, drawn from a generator seeded with `seed`. Fails with NonFinite
/// "value" at the first lifted value that is NaN or infinite.
Result<signal::Trace> lift_trace(const LiftingRegistry& registry, const signal::Trace& trace,
                                 std::uint64_t seed);

/// Overwrites, in `working`, every signal of `base` that has an entry with
/// freshly lifted values drawn from `rng`; `working` is meant to be a copy of
/// `base` reused for many samples, and nothing is allocated. Fails with
/// UnknownVariable when `working` lacks a lifted signal, NonFinite "value" at
/// the first lifted value that is NaN or infinite (the signal being written
/// is then partly refilled: discard the working trace on any error), and
/// SignalLengthMismatch when the base signal's length differs from the
/// working trace's.
Result<void> lift_trace_in_place(const LiftingRegistry& registry, const signal::Trace& base,
                                 signal::Trace& working, SeededRng& rng);

}  // namespace korvel::stats
