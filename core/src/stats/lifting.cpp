/*
 * Stores noise models by variable name and uses them to randomize a trace. lift_trace copies the
 * trace, seeds a generator and passes both to lift_trace_in_place, which takes readings from the
 * base trace and writes noisy ones to the working trace. Since the base is only read, one working
 * trace can be refilled repeatedly without noise building up.
 */
#include "stats/lifting.h"

#include <cmath>
#include <utility>

#include "debug_quote.h"

namespace korvel::stats {

void LiftingRegistry::register_model(std::string variable, const NoiseModel& model,
                                     NoiseInteraction interaction) {
    // The model is cloned before the map is touched, so it may even be the one held by the entry
    // being replaced.
    LiftingEntry entry{model.clone(), interaction};
    auto it = entries_.find(variable);
    if (it != entries_.end()) {
        it->second = std::move(entry);
    } else {
        entries_.emplace(std::move(variable), std::move(entry));
    }
}

std::vector<std::string> LiftingRegistry::variables() const {
    std::vector<std::string> names;
    names.reserve(entries_.size());
    for (const auto& [name, entry] : entries_) names.push_back(name);
    return names;
}

const LiftingEntry* LiftingRegistry::find(std::string_view variable) const {
    auto it = entries_.find(variable);
    return it == entries_.end() ? nullptr : &it->second;
}

std::string LiftingRegistry::repr() const {
    std::string out = "LiftingRegistry(variables=[";
    bool first = true;
    for (const auto& [name, entry] : entries_) {
        if (!first) out += ", ";
        first = false;
        append_debug_quoted(out, name);
    }
    out += "])";
    return out;
}

Result<signal::Trace> lift_trace(const LiftingRegistry& registry, const signal::Trace& trace,
                                 std::uint64_t seed) {
    // The one-off lift is the in-place lift into a fresh copy, so the two
    // forms cannot drift apart in their draws or their failures.
    signal::Trace lifted = trace.copy();
    SeededRng rng = rng_from_seed(seed);
    if (auto r = lift_trace_in_place(registry, trace, lifted, rng); !r.ok()) return r.error();
    return lifted;
}

Result<void> lift_trace_in_place(const LiftingRegistry& registry, const signal::Trace& base,
                                 signal::Trace& working, SeededRng& rng) {
    // With no models the working trace is not looked at, so its names and lengths go unchecked.
    if (registry.is_empty()) return {};
    for (std::size_t s = 0; s < base.signal_count(); ++s) {
        const std::string& name = base.name_at(s);
        const LiftingEntry* entry = registry.find(name);
        if (entry == nullptr) continue;
        const auto index = working.index_of(name);
        if (!index) return err::UnknownVariable{name};
        const std::vector<double>& values = base.values_at(s);
        // Every value written is checked finite just below, which is what
        // the unchecked view asks of its writer.
        const std::span<double> out = working.values_mut_unchecked(*index);
        const std::size_t n = values.size();
        for (std::size_t i = 0; i < n; ++i) {
            const double v = apply_noise(values[i], entry->model.sample(rng), entry->interaction);
            if (!std::isfinite(v)) return err::NonFinite{"value", v};
            if (i < out.size()) out[i] = v;
        }
        // Tested after the loop, so a non-finite value is reported ahead of a length mismatch;
        // until then the index test above keeps writes in bounds. With 4 base samples and a
        // working length of 3, the fourth value is drawn and checked but not written.
        if (n != working.len()) {
            return err::SignalLengthMismatch{name, working.len(), n};
        }
    }
    return {};
}

}  // namespace korvel::stats
