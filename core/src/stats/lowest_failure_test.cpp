/*
 * Replays sample ranges through one LowestFailure on a single thread, in a chosen order, and
 * checks which samples get scored, which are taken and which error comes out. Each case lists its
 * failing samples and the ranges expected to be scored; the expected successes are derived from
 * these.
 */
#include "stats/lowest_failure.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace korvel::stats {
namespace {

using Range = std::pair<std::uint64_t, std::uint64_t>;  // [first, second)

// The index goes into the message, so comparing messages tells which sample's error was kept.
CoreError failure_of(std::uint64_t i) { return CoreError::invalid_config("test", "sample " + std::to_string(i)); }

// The order in which the pool's threads meet the ranges, replayed on one
// thread: the outcome must be the error of the lowest failing sample
// whichever range runs first, and a range the recorded failure has made
// pointless stops.
TEST(LowestFailure, TheLowestFailingSampleIsReportedWhateverOrderTheRangesRunIn) {
    struct Case {
        const char* label;
        std::vector<Range> order;
        std::set<std::uint64_t> failing;
        std::optional<std::uint64_t> reported;
        std::vector<Range> scored;  // the samples scored, range by range
    };
    // A scored range cut short by a failure ends one past the failing sample, as that sample is
    // scored too. In the first case 200 to 250 run and 250 fails; 0 to 30 are below it, so they
    // run, and the failure at 30 replaces it. In the third, 100 to 249 run and 250 is refused,
    // since only indices below the recorded one stay open.
    const Case cases[] = {
        {"the high range first: its failure gives way to the low one", {{200, 300}, {0, 100}}, {30, 250}, 30,
         {{200, 251}, {0, 31}}},
        {"the low range first: the high range scores nothing", {{0, 100}, {200, 300}}, {30, 250}, 30, {{0, 31}}},
        {"below a recorded failure samples run, from it up they stop", {{200, 300}, {100, 260}}, {250}, 250,
         {{200, 251}, {100, 250}}},
        {"a failure above the recorded one is dropped", {{0, 100}, {50, 100}}, {30, 60}, 30, {{0, 31}}},
        {"no failure: every sample is scored once", {{50, 100}, {0, 50}}, {}, std::nullopt, {{50, 100}, {0, 50}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        LowestFailure failure;
        std::vector<std::uint64_t> scored;
        std::vector<std::uint64_t> taken;
        for (const Range& range : c.order) {
            failure.run(
                range.first, range.second,
                [&](std::uint64_t i) -> Result<double> {
                    // Logged before the failure test, so a failing sample counts as scored but not
                    // as taken.
                    scored.push_back(i);
                    if (c.failing.count(i)) return failure_of(i);
                    return static_cast<double>(i);
                },
                [&](std::uint64_t i, double r) {
                    EXPECT_EQ(r, static_cast<double>(i));
                    taken.push_back(i);
                });
        }
        std::vector<std::uint64_t> expected;
        for (const Range& range : c.scored)
            for (std::uint64_t i = range.first; i < range.second; ++i) expected.push_back(i);
        EXPECT_EQ(scored, expected);
        std::vector<std::uint64_t> successes;
        for (std::uint64_t i : expected)
            if (!c.failing.count(i)) successes.push_back(i);
        EXPECT_EQ(taken, successes);

        std::optional<CoreError> error = failure.take();
        ASSERT_EQ(error.has_value(), c.reported.has_value());
        if (c.reported) {
            EXPECT_EQ(error->message(), failure_of(*c.reported).message());
        }
    }
}

}  // namespace
}  // namespace korvel::stats
