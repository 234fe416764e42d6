#include "gpu/split_levels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "stats/rng.h"

namespace korvel::gpu {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::numeric_limits<float>::quiet_NaN();

std::vector<float> ramp(std::size_t n, float start, float step) {
    std::vector<float> z(n);
    for (std::size_t i = 0; i < n; ++i) z[i] = start + step * static_cast<float>(i);
    return z;
}

TEST(SplitLevel, TheHalfwayScoreByTotalOrder) {
    // P = 16: index 7 of the descending order, the 8th largest.
    EXPECT_EQ(split_level(ramp(16, 0.0f, 1.0f)), 8.0f);
    EXPECT_EQ(split_level(ramp(17, 0.0f, 1.0f)), 9.0f);  // index 7 of 17
    // +NaN sorts above +inf, -0 below +0.
    std::vector<float> z(16, -1.0f);
    for (int i = 0; i < 7; ++i) z[i] = kNaN;
    z[7] = kInf;
    EXPECT_EQ(split_level(z), kInf);
    z[7] = 0.0f;
    z[8] = -0.0f;
    EXPECT_FALSE(std::signbit(split_level(z)));
    z[7] = -0.0f;
    z[8] = -0.0f;
    EXPECT_TRUE(std::signbit(split_level(z)));
    for (int i = 0; i < 8; ++i) z[i] = kNaN;
    EXPECT_TRUE(std::isnan(split_level(z)));
}

using Pass = std::function<Result<std::vector<float>>(const ResampleRound&)>;

Pass never_called() {
    return [](const ResampleRound&) -> Result<std::vector<float>> {
        ADD_FAILURE() << "no pass expected";
        return std::vector<float>{};
    };
}

TEST(SplitLevels, StopsAtOnceWhenHalfReachTheMargin) {
    // 8 of 16 scores at or above 0: the level is 0, not below the margin 0.
    std::vector<float> z = ramp(16, -8.0f, 1.0f);  // -8 .. 7
    Result<SplitOutcome> out = run_split_levels(z, 0.0f, 42, never_called());
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(out->levels, 0u);
    EXPECT_EQ(out->estimate, 8.0 / 16.0);
}

TEST(SplitLevels, StopsWhenEveryParticleSurvives) {
    // The lowest P/2 + 1 scores tie with the level: k = P.
    std::vector<float> z(16, -5.0f);
    for (int i = 0; i < 7; ++i) z[i] = -1.0f;
    Result<SplitOutcome> out = run_split_levels(z, 0.0f, 42, never_called());
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(out->levels, 0u);
    EXPECT_EQ(out->estimate, 0.0);
}

TEST(SplitLevels, RoundsAssignDonorsAndMultiplyFractions) {
    // Scores -16 .. -1: level -8 (9 survive: -8 .. -1), the rest restart.
    // The fake pass moves every restarted particle to its donor's score + 0.5.
    std::vector<ResampleRound> seen;
    std::vector<float> current = ramp(16, -16.0f, 1.0f);
    Pass pass = [&](const ResampleRound& round) -> Result<std::vector<float>> {
        seen.push_back(round);
        std::vector<float> next = current;
        for (std::size_t i = 0; i < next.size(); ++i)
            if (round.assignment[i] != i) next[i] = current[round.assignment[i]] + 0.5f;
        current = next;
        return next;
    };
    Result<SplitOutcome> out = run_split_levels(current, 0.0f, 7, pass);
    ASSERT_TRUE(out.ok());
    ASSERT_FALSE(seen.empty());

    const ResampleRound& first = seen[0];
    EXPECT_EQ(first.round, 1u);
    EXPECT_EQ(first.level, -8.0f);
    // Survivors are the particles 8 .. 15 in ascending order; each killed
    // particle, in ascending order, draws one index below their number.
    stats::SeededRng rng = stats::rng_from_seed((std::uint64_t{1} << 40) + 7);
    for (std::uint32_t i = 0; i < 16; ++i) {
        if (i >= 8) {
            EXPECT_EQ(first.assignment[i], i);
        } else {
            EXPECT_EQ(first.assignment[i], 8 + rng.uniform_index_below(8)) << i;
        }
    }
    // The estimate is the product of k / P per round times the final
    // fraction at or above the margin, recomputed from the rounds seen.
    double product = 1.0;
    std::vector<float> z = ramp(16, -16.0f, 1.0f);
    for (const ResampleRound& r : seen) {
        std::uint64_t k = 0;
        for (float x : z) k += x >= r.level;
        product = product * static_cast<double>(k) / 16.0;
        for (std::size_t i = 0; i < z.size(); ++i)
            if (r.assignment[i] != i) z[i] = z[r.assignment[i]] + 0.5f;
    }
    std::uint64_t final_count = 0;
    for (float x : z) final_count += x >= 0.0f;
    EXPECT_EQ(out->levels, seen.size());
    EXPECT_EQ(out->estimate, product * static_cast<double>(final_count) / 16.0);
}

TEST(SplitLevels, AtMost64Rounds) {
    // A pass that never changes the scores: the level stays below the margin.
    int passes = 0;
    const std::vector<float> z = ramp(16, -16.0f, 1.0f);
    Pass pass = [&](const ResampleRound&) -> Result<std::vector<float>> {
        ++passes;
        return z;
    };
    Result<SplitOutcome> out = run_split_levels(z, 0.0f, 1, pass);
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(out->levels, 64u);
    EXPECT_EQ(passes, 64);
    EXPECT_EQ(out->estimate, 0.0);  // (9/16)^64 times no particle at the margin
}

TEST(SplitLevels, NaNScoresNeverSurviveAndAPassErrorEndsTheRun) {
    std::vector<float> z = ramp(16, -16.0f, 1.0f);
    z[15] = kNaN;  // sorts first by the total order: the level is -8
    Pass failing = [&](const ResampleRound& round) -> Result<std::vector<float>> {
        EXPECT_EQ(round.level, -8.0f);
        EXPECT_NE(round.assignment[15], 15u);  // NaN is not a survivor
        return CoreError(err::GpuFailed{"GPU poll failed: lost"});
    };
    Result<SplitOutcome> out = run_split_levels(z, 0.0f, 1, failing);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().message(), "GPU run failed: GPU poll failed: lost");
}

}  // namespace
}  // namespace korvel::gpu
