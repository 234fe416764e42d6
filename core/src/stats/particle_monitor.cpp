#include "stats/particle_monitor.h"

#include <cstddef>
#include <limits>
#include <memory>
#include <new>
#include <type_traits>
#include <optional>
#include <utility>
#include <vector>

#include "semantics/stream_nodes.h"
#include "stats/memory_limit.h"
#include "stats/rng.h"

namespace korvel::stats {
namespace {

using semantics::StreamNode;
using semantics::StreamVerdict;

constexpr double kInf = std::numeric_limits<double>::infinity();

class ParticleNode final : public StreamNode {
public:
    /// `particles` has room for a generator before each particle's state;
    /// particle i's generator is seeded here with seed + i (wrapping).
    ParticleNode(std::unique_ptr<semantics::StreamTreeCopies> particles, std::uint64_t seed,
                 std::shared_ptr<const LiftingRegistry> registry, const std::vector<std::string>& names,
                 double threshold, formula::ProbComparison comparison)
        : particles_(std::move(particles)),
          scratch_(names.size(), 0.0),
          registry_(std::move(registry)),
          threshold_(threshold),
          comparison_(comparison) {
        // The registry copy never changes, so each slot's entry is found once.
        slot_entries_.reserve(names.size());
        for (const std::string& name : names) slot_entries_.push_back(registry_->find(name));
        for (std::size_t i = 0, n = particles_->size(); i < n; ++i) {
            ::new (particles_->extra(i)) SeededRng(rng_from_seed(seed + i));
        }
    }

    Result<StreamVerdict> update(double time, std::span<const double> slots) override {
        std::size_t high = 0;
        std::size_t low = 0;
        for (std::size_t i = 0, n = particles_->size(); i < n; ++i) {
            SeededRng& rng = generator(i);
            for (std::size_t k = 0; k < scratch_.size(); ++k) {
                const LiftingEntry* entry = slot_entries_[k];
                // Non-finite lifted values go into the tree as they are.
                scratch_[k] = entry == nullptr
                                  ? slots[k]
                                  : apply_noise(slots[k], entry->model.sample(rng), entry->interaction);
            }
            auto verdict = particles_->update(i, time, scratch_);
            if (!verdict.ok()) return std::move(verdict).error();
            // An exact verdict keeps its value in both bounds; NaN counts as neither.
            if (verdict->upper >= 0.0) ++high;
            if (verdict->lower >= 0.0) ++low;
        }
        const double n = static_cast<double>(particles_->size());
        const double p_high = static_cast<double>(high) / n;
        const double p_low = static_cast<double>(low) / n;
        last_probability_ = p_low;
        const bool holds_high = formula::probability_holds(comparison_, p_high, threshold_);
        const bool holds_low = formula::probability_holds(comparison_, p_low, threshold_);
        if (holds_high != holds_low) return StreamVerdict::Pending(-kInf, kInf);
        return StreamVerdict::Exact(holds_low ? kInf : -kInf);
    }

    void reset() override {
        particles_->reset();
        last_probability_.reset();
    }

    std::optional<double> last_probability() const override { return last_probability_; }

private:
    // A generator holds no resources, so the blocks are freed without
    // destroying the generators in them.
    static_assert(std::is_trivially_destructible_v<SeededRng>);

    SeededRng& generator(std::size_t i) { return *std::launder(reinterpret_cast<SeededRng*>(particles_->extra(i))); }

    std::optional<double> last_probability_;
    /// One block per particle over one shared layout of the body: the
    /// particle's generator, then its state, so an update walks memory once.
    std::unique_ptr<semantics::StreamTreeCopies> particles_;
    std::vector<double> scratch_;
    std::shared_ptr<const LiftingRegistry> registry_;
    std::vector<const LiftingEntry*> slot_entries_;  ///< into *registry_, per slot
    double threshold_;
    formula::ProbComparison comparison_;
};

}  // namespace

Result<semantics::StreamMonitor> compile_particle_monitor(const formula::Formula& formula,
                                                          const LiftingRegistry& registry,
                                                          const SmcConfig& settings) {
    if (auto r = check_smc_config(settings); !r.ok()) return r.error();
    if (auto r = semantics::check_monitorable(formula); !r.ok()) return r.error();
    const auto* prob = std::get_if<formula::Probabilistic>(&formula.node);
    if (prob == nullptr) return semantics::compile_stream_monitor(formula);

    semantics::NameList names = semantics::monitored_names(formula);
    // The body is compiled once; each particle keeps only its generator and
    // its state block (windows, delays). Window storage is taken on a
    // particle's first push, small, and doubles as its windows fill.
    auto layout = semantics::build_stream_tree(*prob->body, *names);
    if (!layout.ok()) return std::move(layout).error();
    // A sample count whose particles cannot be held fails here, as
    // bad_alloc, before any particle is built.
    require_memory(settings.samples, sizeof(SeededRng) + (*layout)->copy_shape().size);
    auto particles = std::make_unique<semantics::StreamTreeCopies>(
        std::move(*layout), static_cast<std::size_t>(settings.samples),
        semantics::StateShape{sizeof(SeededRng), alignof(SeededRng)});
    auto root = std::make_unique<ParticleNode>(std::move(particles), settings.seed,
                                               std::make_shared<const LiftingRegistry>(registry), *names,
                                               prob->threshold, prob->op);
    return semantics::StreamMonitor(std::move(names), std::move(root));
}

}  // namespace korvel::stats
