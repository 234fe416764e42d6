/*
 * Ranks scores as integers to choose each level but compares them as floats to count survivors, so
 * a NaN can raise the level yet never survives. The loop carries the scores, the running product
 * and one reused ResampleRound from round to round, and `pass` supplies the next scores.
 */
#include "gpu/split_levels.h"

#include <algorithm>
#include <bit>
#include <functional>

#include "stats/rng.h"

namespace korvel::gpu {

namespace {

/// A key whose unsigned order is the IEEE total order of the float.
std::uint32_t total_order_key(float x) {
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(x);
    // Inverting a negative number's bits puts larger magnitudes lower; setting the top bit lifts
    // the others above them. So -0 becomes 0x7fffffff and +0 becomes 0x80000000.
    return (bits & 0x80000000u) != 0 ? ~bits : bits | 0x80000000u;
}

float from_total_order_key(std::uint32_t key) {
    return std::bit_cast<float>((key & 0x80000000u) != 0 ? key & 0x7fffffffu : ~key);
}

std::uint64_t count_at_least(std::span<const float> z, float level) {
    std::uint64_t n = 0;
    for (const float x : z) n += x >= level;  // a NaN score never counts
    return n;
}

}  // namespace

float split_level(std::span<const float> z) {
    std::vector<std::uint32_t> keys(z.size());
    std::transform(z.begin(), z.end(), keys.begin(), total_order_key);
    const std::size_t m = z.size() / 2 - 1;
    // Only position m has to be right, so a partial selection replaces a full sort.
    std::nth_element(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(m), keys.end(),
                     std::greater<std::uint32_t>());
    return from_total_order_key(keys[m]);
}

Result<SplitOutcome> run_split_levels(std::vector<float> z, float margin, std::uint32_t seed32,
                                      const std::function<Result<std::vector<float>>(const ResampleRound&)>& pass) {
    const std::uint64_t particles = z.size();
    const double p = static_cast<double>(particles);
    double product = 1.0;
    ResampleRound round;
    round.assignment.resize(particles);
    std::vector<std::uint32_t> survivors;
    for (std::uint32_t r = 1;; ++r) {
        const float level = split_level(z);
        const std::uint64_t k = count_at_least(z, level);
        if (margin <= level || k == particles || r > kMaxSplitRounds) {
            return SplitOutcome{product * static_cast<double>(count_at_least(z, margin)) / p, r - 1};
        }
        product = product * static_cast<double>(k) / p;

        survivors.clear();
        for (std::uint32_t i = 0; i < particles; ++i)
            if (z[i] >= level) survivors.push_back(i);
        // The round sits above bit 40 and the seed in the low 32, so different rounds never share
        // a generator seed.
        stats::SeededRng rng = stats::rng_from_seed((std::uint64_t{r} << 40) + seed32);
        for (std::uint32_t i = 0; i < particles; ++i) {
            round.assignment[i] = i;
            // Written as a negation so that NaN counts as killed; with a NaN level nobody survives
            // and each particle keeps itself.
            if (!(z[i] >= level) && !survivors.empty())
                round.assignment[i] = survivors[rng.uniform_index_below(survivors.size())];
        }
        round.round = r;
        round.level = level;
        Result<std::vector<float>> next = pass(round);
        if (!next.ok()) return std::move(next).error();
        // `pass` must return one score per particle, since the loops index z up to the original
        // count.
        z = std::move(*next);
    }
}

}  // namespace korvel::gpu
