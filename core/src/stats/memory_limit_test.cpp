#include "stats/memory_limit.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <new>

namespace korvel::stats {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

TEST(MemoryLimit, RefusesBeyondTheAddressSpaceAndTheGivenMemory) {
    struct Case {
        std::uint64_t count, bytes_each, memory;
        bool refused;
    };
    const Case cases[] = {
        {1, 8, 0, false},                      // memory unknown: only the address space counts
        {kMax, 8, 0, true},                    // the product wraps
        {std::uint64_t{1} << 60, 8, 0, true},  // 2^63 bytes: beyond any pointer difference
        {std::uint64_t{1} << 59, 8, 0, false},
        {1000, 8, 8000, false},
        {1001, 8, 8000, true},
        {0, kMax, 1, false},
        {kMax, 0, 1, false},
    };
    for (const Case& c : cases) {
        if (c.refused) {
            EXPECT_THROW(require_memory(c.count, c.bytes_each, c.memory), std::bad_alloc) << c.count;
        } else {
            EXPECT_NO_THROW(require_memory(c.count, c.bytes_each, c.memory)) << c.count;
        }
    }
}

TEST(MemoryLimit, PhysicalMemoryBoundsTheDefault) {
    const std::uint64_t physical = physical_memory_bytes();
    ASSERT_GT(physical, std::uint64_t{1} << 26);  // this machine has more than 64 MiB
    EXPECT_NO_THROW(require_memory(physical / 16, 8));
    // Half the physical memory twice over: each half alone might be granted
    // and fail only as it is filled.
    EXPECT_THROW(require_memory(physical / 8, 16), std::bad_alloc);
    EXPECT_THROW(require_memory(physical / 8 + 1, 8), std::bad_alloc);
}

}  // namespace
}  // namespace korvel::stats
