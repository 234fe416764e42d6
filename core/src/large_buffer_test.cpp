#include "large_buffer.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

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

// Faulting in never changes what a page holds: a block half written before
// the pages are faulted in and the rest written meanwhile keeps every value,
// on either side of each threshold, with the block's edges inside pages (and
// huge pages) shared with the values around it.
TEST(LargeBuffer, FaultAheadLeavesWhatIsWritten) {
    constexpr std::size_t kPrefault = kPrefaultBytes / sizeof(double);
    constexpr std::size_t kAhead = kFaultAheadBytes / sizeof(double);
    const std::size_t sizes[] = {1,          kPrefault - 1, kPrefault + 3,         kLarge - 1,
                                 kLarge + 5, kAhead - 1,    kAhead + 1, 3 * kAhead + kLarge / 2 + 7};
    for (std::size_t n : sizes) {
        std::vector<double> v;
        reserve_large(v, n + 2);
        v.push_back(-1.0);
        for (std::size_t i = 0; i < n / 2; ++i) v.push_back(static_cast<double>(i));
        {
            const FaultAhead ahead(v.data() + 1, n * sizeof(double));
            for (std::size_t i = n / 2; i < n; ++i) v.push_back(static_cast<double>(i));
        }
        v.push_back(-2.0);
        ASSERT_EQ(v.size(), n + 2);
        ASSERT_EQ(v.front(), -1.0) << n;
        ASSERT_EQ(v.back(), -2.0) << n;
        for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(v[i + 1], static_cast<double>(i)) << n << " at " << i;
    }
    const FaultAhead nothing(nullptr, 4 * kFaultAheadBytes);
}

// Below the helper's threshold the pages are faulted in before the
// constructor returns: of a fresh mapping, exactly the whole pages inside
// the block, not the pages it shares with its neighbours nor any beyond.
TEST(LargeBuffer, FaultAheadFaultsWholePagesInside) {
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const std::size_t pages = 2 * kPrefaultBytes / page + 4;
    void* mapped = mmap(nullptr, pages * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mapped, MAP_FAILED);
    auto* base = static_cast<unsigned char*>(mapped);
    (void)madvise(base, pages * page, MADV_NOHUGEPAGE);
    std::vector<unsigned char> resident(pages);
    {
        // From the middle of page 1 to the middle of page pages - 2.
        const FaultAhead ahead(base + page + page / 2, (pages - 3) * page);
        ASSERT_EQ(mincore(base, pages * page, resident.data()), 0);
    }
    munmap(mapped, pages * page);
    if (!(resident[2] & 1)) GTEST_SKIP() << "the kernel does not fault pages in on request";
    for (std::size_t i = 0; i < pages; ++i) {
        const bool inside = i >= 2 && i + 2 < pages;
        EXPECT_EQ(resident[i] & 1, inside ? 1 : 0) << "page " << i;
    }
}

}  // namespace
}  // namespace korvel
