// The host side of GPU multilevel splitting: after every pass the host picks
// the next level from the particles' scores, counts the survivors, decides
// whether to stop, and assigns every killed particle a donor. The passes
// themselves run on the device; here they are a callback, so the loop is
// the same whether a device or a test runs them.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "error.h"

namespace korvel::gpu {

/// The most resampling rounds of one run.
inline constexpr std::uint32_t kMaxSplitRounds = 64;

/// One resampling pass to run: the round r (from 1), the level and, for
/// every particle, the index of the particle it takes its trajectory from
/// (itself when it survives).
struct ResampleRound {
    std::uint32_t round = 0;
    float level = 0.0f;
    std::vector<std::uint32_t> assignment;
};

struct SplitOutcome {
    double estimate = 0.0;    ///< product of the surviving fractions times the final fraction
    std::uint32_t levels = 0; ///< resampling rounds run
};

/// The (P/2)-th largest of `z` (index P/2 - 1 of a descending sort by the
/// IEEE total order of 32-bit floats, so +NaN sorts above +inf); `z` holds
/// at least two scores.
float split_level(std::span<const float> z);

/// Runs the level loop from the first pass's scores `z` (P of them, P >= 16):
/// while the level stays below `margin`, some particle is below the level
/// and at most 64 rounds have run, multiplies the estimate by the surviving
/// fraction, draws donors with a generator seeded by (r << 40) + seed32,
/// and replaces `z` by what `pass` returns for the round. A failed pass ends
/// the loop with its error.
Result<SplitOutcome> run_split_levels(std::vector<float> z, float margin, std::uint32_t seed32,
                                      const std::function<Result<std::vector<float>>(const ResampleRound&)>& pass);

}  // namespace korvel::gpu
