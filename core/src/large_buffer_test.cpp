#include "large_buffer.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

namespace korvel {
namespace {

constexpr std::size_t kLarge = kHugePageBytes / sizeof(double);

// Growing keeps the elements held and value-initialises the new ones, on
// either side of the huge-page threshold and across it.
TEST(LargeBuffer, ResizeKeepsElementsAndZeroesNewOnes) {
    struct Case {
        std::size_t from;
        std::size_t to;
    };
    const Case cases[] = {
        {0, 10},                   // small, fresh
        {5, 1000},                 // small, grown
        {0, kLarge},               // exactly the threshold, fresh
        {1000, 3 * kLarge + 7},    // across the threshold, unaligned length
        {kLarge, 2 * kLarge},      // large, grown
        {2 * kLarge, 10},          // shrinking keeps the block
    };
    for (const Case& c : cases) {
        std::vector<double> v(c.from);
        for (std::size_t i = 0; i < c.from; ++i) v[i] = static_cast<double>(i) + 0.5;
        resize_large(v, c.to);
        ASSERT_EQ(v.size(), c.to) << c.from << " -> " << c.to;
        for (std::size_t i = 0; i < c.to; ++i) {
            const double want = i < c.from ? static_cast<double>(i) + 0.5 : 0.0;
            ASSERT_EQ(v[i], want) << c.from << " -> " << c.to << " at " << i;
        }
    }
}

TEST(LargeBuffer, ReserveLeavesSizeAndNeverShrinks) {
    std::vector<double> v{1.0, 2.0};
    reserve_large(v, 2 * kLarge);
    EXPECT_EQ(v, (std::vector<double>{1.0, 2.0}));
    EXPECT_GE(v.capacity(), 2 * kLarge);
    const double* data = v.data();
    reserve_large(v, 10);
    EXPECT_EQ(v.data(), data);
}

// The advice is a request: a null, small, unaligned or foreign block is
// accepted without effect on its contents.
TEST(LargeBuffer, AdviceLeavesContents) {
    advise_huge_pages(nullptr, 0);
    advise_huge_pages(nullptr, 4 * kHugePageBytes);
    std::vector<double> v(3 * kLarge + 3, 1.25);
    advise_huge_pages(v.data() + 1, (v.size() - 1) * sizeof(double));
    advise_huge_pages(v.data(), 16);
    for (double x : v) ASSERT_EQ(x, 1.25);
}

}  // namespace
}  // namespace korvel
