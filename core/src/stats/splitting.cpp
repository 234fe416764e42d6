#include "stats/splitting.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <new>
#include <optional>
#include <queue>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "formula/formula_walk.h"
#include "minmax.h"
#include "number_format.h"
#include "semantics/discrete.h"
#include "stats/memory_limit.h"
#include "stats/rng.h"

namespace korvel::stats {

using formula::Formula;
using formula::FormulaKind;

namespace {

constexpr double kScoreBound = 1e12;

/// One particle: its trajectory records (the record at position k is step k)
/// and the NaN-ignoring maximum of their scores.
struct Particle {
    std::vector<std::vector<double>> states;
    std::vector<double> times;
    std::vector<double> scores;
    double score = 0.0;

    std::size_t size() const { return states.size(); }
    void push(std::vector<double> state, double time, double s) {
        states.push_back(std::move(state));
        times.push_back(time);
        scores.push_back(s);
    }
};

/// What every step of a run reads, with the two scores of the offline
/// robustness code compiled once for the run.
struct Context {
    const Formula& phi;
    const Formula* psi;  ///< the state predicate of the fast path, or nullptr
    const StochasticSystem& system;
    double margin;
    std::optional<semantics::StateScorer> state_scorer;
    std::optional<semantics::PathScorer> path_scorer;

    Context(const Formula& phi_, const Formula* psi_, const StochasticSystem& system_, double margin_)
        : phi(phi_), psi(psi_), system(system_), margin(margin_) {
        if (psi != nullptr) {
            state_scorer.emplace(system.variables(), *psi);
        } else {
            path_scorer.emplace(phi);
        }
    }

    /// The score of one state on the fast path (not clamped).
    double state(std::span<const double> state) { return (*state_scorer)(state); }
    double path(std::span<const std::vector<double>> states) {
        return (*path_scorer)(system.variables(), system.dt(), states);
    }
};

CoreError not_finite(std::uint64_t particle, std::uint64_t level) {
    return err::SplittingFailed{particle, level, "score is not finite"};
}

/// Grows `p` to target + 1 records, stopping early once its last record has
/// reached the margin. Returns the new running score.
Result<double> extend_particle(Context& ctx, Particle& p, std::uint64_t target, SeededRng& rng,
                               std::uint64_t& simulations, double running, std::uint64_t index) {
    while (p.size() <= target) {
        const std::size_t last = p.size() - 1;
        if (p.scores[last] >= ctx.margin) break;
        ++simulations;
        std::vector<double> next = ctx.system.step(p.states[last], p.times[last], rng);
        double score;
        if (ctx.psi != nullptr) {
            const double s = ctx.state(next);
            const double previous = p.scores[last];
            score = std::isnan(s) || std::isnan(previous)
                        ? std::numeric_limits<double>::quiet_NaN()
                        : std::clamp(std::max(s, previous), -kScoreBound, kScoreBound);
            if (!std::isfinite(score)) return not_finite(index, last + 1);
            p.push(std::move(next), p.times[last] + ctx.system.dt(), score);
        } else {
            p.push(std::move(next), p.times[last] + ctx.system.dt(), 0.0);
            score = ctx.path(p.states);
            if (!std::isfinite(score)) return not_finite(index, last + 1);
            p.scores.back() = score;
        }
        running = max_ignoring_nan(running, score);
    }
    return running;
}

}  // namespace

std::string RareEventResult::repr() const {
    std::string out = "RareEventResult(probability=";
    append_display_number(out, probability);
    out += holds ? ", holds=true)" : ", holds=false)";
    return out;
}

bool is_state_predicate(const Formula& formula) {
    auto enter = [](const Formula& f) {
        switch (f.kind()) {
        case FormulaKind::Predicate:
        case FormulaKind::Not:
        case FormulaKind::And:
        case FormulaKind::Or:
        case FormulaKind::Implies: return formula::Visit::Operands;
        default: return formula::Visit::Stop;
        }
    };
    return formula::walk_formula(formula, enter, [](const Formula&) { return true; });
}

const char* safety_shape_violation(const Formula& formula) {
    // Depth first, left operand before right: the first keyword met wins.
    // The operand of a not and the antecedent of an implication are state
    // predicates as a whole, which holds no keyword, and are not walked.
    const char* keyword = nullptr;
    const Formula* antecedent = nullptr;  // the one just checked, entered next
    auto enter = [&](const Formula& f) {
        if (&f == antecedent) return formula::Visit::Skip;
        switch (f.kind()) {
        case FormulaKind::Predicate:
        case FormulaKind::And:
        case FormulaKind::Or:
        case FormulaKind::Always:
        case FormulaKind::Historically:
        case FormulaKind::Once:
        case FormulaKind::Since: return formula::Visit::Operands;
        case FormulaKind::Not:
            if (is_state_predicate(*f.children()[0])) return formula::Visit::Skip;
            keyword = "not";
            break;
        case FormulaKind::Implies:
            antecedent = f.children()[0];
            if (is_state_predicate(*antecedent)) return formula::Visit::Operands;
            keyword = "implies";
            break;
        case FormulaKind::Eventually: keyword = "eventually"; break;
        case FormulaKind::Until: keyword = "until"; break;
        case FormulaKind::Next: keyword = "next"; break;
        case FormulaKind::Probabilistic: keyword = "P"; break;
        }
        return formula::Visit::Stop;
    };
    formula::walk_formula(formula, enter, [](const Formula&) { return true; });
    return keyword;
}

std::uint64_t detail::rebranch_cap(std::uint64_t particles) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    return particles > kMax / 28 ? kMax : 28 * particles;
}

Result<RareEventResult> rare_event_check(const Formula& formula, const StochasticSystem& system,
                                         const RareEventConfig& config) {
    return detail::rare_event_check_capped(formula, system, config, detail::rebranch_cap(config.particles));
}

Result<RareEventResult> detail::rare_event_check_capped(const Formula& formula, const StochasticSystem& system,
                                                        const RareEventConfig& config, std::uint64_t cap) {
    const auto* p = std::get_if<formula::Probabilistic>(&formula.node);
    if (p == nullptr) return err::NotProbabilistic{};
    const Formula& phi = *p->body;
    if (const char* keyword = safety_shape_violation(phi)) {
        return CoreError::invalid_config(
            "rare-event splitting",
            std::string("the inner formula must be safety shaped, so its robustness can only fall as a trajectory "
                        "grows and a violated prefix settles the run, but `") +
                keyword +
                "` does not qualify; write a shape like `always[0, 10](x < 8)`, or score trajectories from "
                "`StochasticSystem::simulate` directly to estimate a liveness formula");
    }
    const Formula* psi = nullptr;
    if (const auto* a = std::get_if<formula::Always>(&phi.node)) {
        if (!(a->interval.lower > 0.0) && !a->interval.upper.has_value() && is_state_predicate(*a->child)) {
            psi = a->child.get();
        }
    }
    if (config.particles < 2) {
        return CoreError::invalid_config("adaptive splitting",
                                         "particle count must be at least two, since a level branches a survivor");
    }
    // No score is ever at least a NaN margin, so every particle would be
    // driven down to a level with no survivor and the run would report a
    // violation probability of 0: a pass the system never earned.
    if (std::isnan(config.margin)) {
        return CoreError::invalid_config("adaptive splitting", "margin must be a number, got NaN");
    }

    Context ctx(phi, psi, system, config.margin);
    const std::uint64_t n = config.particles;
    const std::uint64_t horizon = system.horizon();
    std::uint64_t simulations = 0;
    SeededRng master = rng_from_seed(config.seed);

    // Every particle holds at least its record of the initial state and an
    // entry in the level queue.
    require_memory(n, sizeof(Particle) + sizeof(std::pair<double, std::size_t>) + sizeof(std::vector<double>) +
                          sizeof(double) * (system.variables().size() + 2));
    std::vector<Particle> particles;
    particles.reserve(static_cast<std::size_t>(n));
    for (std::uint64_t i = 0; i < n; ++i) {
        SeededRng rng = rng_from_seed(master.draw64());
        std::vector<double> state = system.init(rng);
        double score = psi != nullptr ? ctx.state(state) : ctx.path(std::span(&state, 1));
        if (psi != nullptr && !std::isnan(score)) score = std::clamp(score, -kScoreBound, kScoreBound);
        if (!std::isfinite(score)) return not_finite(i, 0);
        Particle particle;
        particle.push(std::move(state), 0.0, score);
        Result<double> running = extend_particle(ctx, particle, horizon, rng, simulations, score, i);
        if (!running.ok()) return std::move(running).error();
        particle.score = *running;
        particles.push_back(std::move(particle));
    }

    // The particles by score, lowest on top. Only re-branched particles
    // change their score: they leave the queue as the dead of a level and
    // come back with their new score, so a level costs the log of the
    // particle count per death, not a pass over every particle.
    using Entry = std::pair<double, std::size_t>;
    std::vector<Entry> entries;
    entries.reserve(particles.size());
    for (std::size_t i = 0; i < particles.size(); ++i) entries.emplace_back(particles[i].score, i);
    std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> queue(std::greater<Entry>(),
                                                                              std::move(entries));

    double estimate = 1.0;
    std::uint64_t rebranched = 0;
    std::vector<std::size_t> dead;
    std::vector<std::size_t> survivors;
    bool capped = false;
    while (!capped && rebranched < cap) {
        // Scores are finite, so the lowest is the level and the dead are
        // the particles tied with it.
        const double level = queue.top().first;
        if (level >= config.margin) break;
        dead.clear();
        while (!queue.empty() && queue.top().first == level) {
            dead.push_back(queue.top().second);
            queue.pop();
        }
        std::sort(dead.begin(), dead.end());
        const std::size_t k = particles.size() - dead.size();
        if (k == 0) {
            estimate = 0.0;
            break;
        }
        estimate = estimate * (static_cast<double>(k) / static_cast<double>(n));
        // The survivors in ascending index order: listed when many died,
        // otherwise the j-th is found by stepping over the dead.
        const bool listed = dead.size() > 32;
        if (listed) {
            survivors.clear();
            std::size_t next_dead = 0;
            for (std::size_t i = 0; i < particles.size(); ++i) {
                if (next_dead < dead.size() && dead[next_dead] == i) {
                    ++next_dead;
                } else {
                    survivors.push_back(i);
                }
            }
        }
        auto survivor = [&](std::uint64_t j) {
            if (listed) return survivors[j];
            std::size_t index = static_cast<std::size_t>(j);
            for (std::size_t x : dead) {
                if (x > index) break;
                ++index;
            }
            return index;
        };
        for (std::size_t d : dead) {
            const Particle& donor = particles[survivor(master.uniform_index_below(k))];
            SeededRng rng = rng_from_seed(master.draw64());
            // Keep the donor's records up to the first one above the level.
            std::size_t y = 0;
            while (y < donor.size() && !(donor.scores[y] > level)) ++y;
            if (y == donor.size()) y = 0;
            Particle branch;
            branch.states.assign(donor.states.begin(), donor.states.begin() + static_cast<std::ptrdiff_t>(y + 1));
            branch.times.assign(donor.times.begin(), donor.times.begin() + static_cast<std::ptrdiff_t>(y + 1));
            branch.scores.assign(donor.scores.begin(), donor.scores.begin() + static_cast<std::ptrdiff_t>(y + 1));
            double running = std::numeric_limits<double>::quiet_NaN();
            for (double s : branch.scores) running = max_ignoring_nan(running, s);
            Result<double> extended = extend_particle(ctx, branch, horizon, rng, simulations, running, d);
            if (!extended.ok()) return std::move(extended).error();
            branch.score = *extended;
            particles[d] = std::move(branch);
            queue.emplace(particles[d].score, d);
            if (++rebranched >= cap) {
                capped = true;
                break;
            }
        }
    }

    RareEventResult result;
    result.violation_probability = estimate;
    result.probability = 1.0 - estimate;
    result.simulations = simulations;
    result.holds = formula::probability_holds(p->op, result.probability, p->threshold);
    return result;
}

}  // namespace korvel::stats
