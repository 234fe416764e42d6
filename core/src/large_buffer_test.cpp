#include "large_buffer.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <new>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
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

// --- The large allocator --------------------------------------------------

constexpr std::size_t kMiB = std::size_t{1} << 20;

bool aligned_to_huge(const void* p) {
    return reinterpret_cast<std::uintptr_t>(p) % kHugePageBytes == 0;
}

// The process's mapped address space, from /proc/self/statm, in bytes.
std::size_t mapped_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0;
    statm >> pages;
    return pages * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// Each test starts from an empty cache: it is shared by the whole process.
class LargeAllocatorTest : public ::testing::Test {
protected:
    void SetUp() override { release_large_cache(); }
    void TearDown() override { release_large_cache(); }
};

// A freed block is handed out again for a request it fits: the same size,
// or a smaller one (the smallest kept block that fits, its excess given
// back); a request no kept block fits gets a fresh mapping. Every block is
// 2 MiB-aligned and writable over what was asked, whatever was asked.
TEST_F(LargeAllocatorTest, ReusesFreedBlocksSmallestFirst) {
    void* a = allocate_large(10 * kMiB + 3);
    void* b = allocate_large(4 * kMiB);
    for (void* p : {a, b}) ASSERT_TRUE(aligned_to_huge(p));
    std::fill_n(static_cast<unsigned char*>(a), 10 * kMiB + 3, 0x5a);
    deallocate_large(a, 10 * kMiB + 3);
    deallocate_large(b, 4 * kMiB);
    EXPECT_EQ(large_cache_state().blocks, 2u);
    EXPECT_EQ(large_cache_state().bytes, 16 * kMiB);  // sizes rounded up to 2 MiB

    void* c = allocate_large(3 * kMiB);  // fits both: the smaller one
    EXPECT_EQ(c, b);
    void* d = allocate_large(6 * kMiB);  // fits the larger one, cut to 6 MiB
    EXPECT_EQ(d, a);
    EXPECT_EQ(large_cache_state().blocks, 0u);
    std::fill_n(static_cast<unsigned char*>(d), 6 * kMiB, 0x11);
    deallocate_large(d, 6 * kMiB);
    EXPECT_EQ(large_cache_state().bytes, 6 * kMiB);

    void* e = allocate_large(8 * kMiB);  // nothing kept fits
    EXPECT_NE(e, d);
    EXPECT_TRUE(aligned_to_huge(e));
    std::fill_n(static_cast<unsigned char*>(e), 8 * kMiB, 0x22);
    deallocate_large(e, 8 * kMiB);
    deallocate_large(c, 3 * kMiB);
    EXPECT_EQ(large_cache_state().blocks, 3u);
    deallocate_large(nullptr, 4 * kMiB);
    EXPECT_EQ(large_cache_state().blocks, 3u);
}

// A block of the large allocator is advised for huge pages over all of it:
// its mapping carries the advice flag ("hg" in /proc/self/smaps).
TEST_F(LargeAllocatorTest, BlocksAreAdvisedForHugePages) {
    if (!std::ifstream("/sys/kernel/mm/transparent_hugepage/enabled")) {
        GTEST_SKIP() << "the kernel offers no transparent huge pages";
    }
    const std::size_t bytes = 6 * kMiB;
    void* block = allocate_large(bytes);
    const auto at = reinterpret_cast<std::uintptr_t>(block);
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    bool inside = false;
    bool found = false;
    while (std::getline(smaps, line)) {
        unsigned long lo = 0;
        unsigned long hi = 0;
        if (std::sscanf(line.c_str(), "%lx-%lx ", &lo, &hi) == 2 && line.find(' ') > line.find('-')) {
            inside = lo <= at && at + bytes <= hi;
        } else if (inside && line.rfind("VmFlags:", 0) == 0) {
            found = true;
            EXPECT_NE((line + " ").find(" hg "), std::string::npos) << line;
        }
    }
    deallocate_large(block, bytes);
    EXPECT_TRUE(found) << "no mapping holds the whole block";
}

// However blocks are freed, the cache keeps at most the bound in bytes and
// in blocks, giving back the blocks freed longest ago first; a block larger
// than the bound is never kept. What it gives back leaves the address space.
TEST_F(LargeAllocatorTest, KeepsWithinTheBound) {
    const std::size_t before = mapped_bytes();
    const std::size_t sizes[] = {2 * kMiB,  kLargeCacheBytes / 2, 30 * kMiB, kLargeCacheBytes / 3,
                                 4 * kMiB,  kLargeCacheBytes + 1, 2 * kMiB,  kLargeCacheBytes,
                                 64 * kMiB, 2 * kMiB,             2 * kMiB,  2 * kMiB,
                                 2 * kMiB,  2 * kMiB,             2 * kMiB,  2 * kMiB};
    void* last = nullptr;
    for (std::size_t round = 0; round < 3; ++round) {
        // All blocks of a round live at once, so none is handed out twice.
        std::vector<void*> live;
        for (std::size_t bytes : sizes) live.push_back(allocate_large(bytes));
        for (std::size_t i = 0; i < live.size(); ++i) {
            deallocate_large(live[i], sizes[i]);
            const LargeCacheState state = large_cache_state();
            ASSERT_LE(state.bytes, kLargeCacheBytes) << "after freeing block " << i;
            ASSERT_LE(state.blocks, kMaxCachedBlocks) << "after freeing block " << i;
            ASSERT_GE(state.blocks, 1u);
        }
        last = live.back();
    }
    // The block freed last is kept, and of the blocks of its size it is the
    // one a request of that size gets.
    void* again = allocate_large(sizes[std::size(sizes) - 1]);
    EXPECT_EQ(again, last);
    deallocate_large(again, sizes[std::size(sizes) - 1]);
    // Memory that is neither kept nor in use was given back.
    EXPECT_LE(mapped_bytes(), before + kLargeCacheBytes + 16 * kMiB);
    release_large_cache();
    EXPECT_EQ(large_cache_state().blocks, 0u);
    EXPECT_LE(mapped_bytes(), before + 16 * kMiB);
}

// The vector type of large buffers: elements left unset on resize, kept on
// growth; blocks from 2 MiB up from the cache and back to it, smaller ones
// (and empty vectors) from the global allocator, never kept.
TEST_F(LargeAllocatorTest, VectorsUseTheCacheFromTheThresholdUp) {
    struct Case {
        std::size_t from;
        std::size_t to;
        bool large;  // the final block comes from the large allocator
    };
    const Case cases[] = {
        {0, 0, false},
        {0, 10, false},
        {5, kLarge - 1, false},
        {0, kLarge, true},
        {1000, 3 * kLarge + 7, true},  // across the threshold
        {kLarge, 2 * kLarge, true},    // large, grown
    };
    for (const Case& c : cases) {
        release_large_cache();
        {
            UninitVector<double> v(c.from, 0.0);
            for (std::size_t i = 0; i < c.from; ++i) v[i] = static_cast<double>(i) + 0.5;
            resize_large(v, c.to);
            ASSERT_EQ(v.size(), c.to);
            for (std::size_t i = 0; i < c.from; ++i) {
                ASSERT_EQ(v[i], static_cast<double>(i) + 0.5) << c.from << " -> " << c.to << " at " << i;
            }
            if (c.large) {
                EXPECT_TRUE(aligned_to_huge(v.data())) << c.from << " -> " << c.to;
            }
            // A block replaced on growth went back where it came from.
            const std::size_t kept_before = c.from >= kLarge ? 1 : 0;
            EXPECT_EQ(large_cache_state().blocks, kept_before) << c.from << " -> " << c.to;
        }
        EXPECT_EQ(large_cache_state().blocks, (c.from >= kLarge ? 1u : 0u) + (c.large ? 1u : 0u))
            << c.from << " -> " << c.to;
    }
    // The next vector of a freed one's size reuses its block.
    release_large_cache();
    const double* first = nullptr;
    {
        UninitVector<double> v;
        resize_large(v, 5 * kLarge);
        first = v.data();
    }
    UninitVector<double> w;
    resize_large(w, 5 * kLarge);
    EXPECT_EQ(w.data(), first);
    w.assign(w.size(), 2.0);
    EXPECT_EQ(w.back(), 2.0);
}

// Moving a vector's elements to a block of another size (shrink_to_fit,
// across the threshold either way) or its block to another vector (swap,
// move assignment) gives each block back to where it came from: a mapped
// block to the cache, a global one to the global allocator (the sanitizer
// build reports a mapped block given to operator delete, and munmap of a
// heap block would take the heap's pages with it).
TEST_F(LargeAllocatorTest, BlocksGoBackWhereTheyCameFrom) {
    struct Case {
        std::size_t size;      // elements written, then kept
        std::size_t capacity;  // reserved first
        std::size_t keep;      // elements left before shrink_to_fit
        std::size_t kept_after;  // blocks in the cache after the shrink
    };
    const Case cases[] = {
        {3 * kLarge, 3 * kLarge, 10, 1},           // mapped -> global
        {3 * kLarge, 3 * kLarge, kLarge + 1, 1},   // mapped -> smaller mapped
        {100, 2 * kLarge, 100, 1},                 // reserved mapped -> global
        {100, 1000, 100, 0},                       // global -> global
        {kLarge, kLarge, kLarge, 0},               // already tight: nothing moves
    };
    for (const Case& c : cases) {
        release_large_cache();
        UninitVector<double> v;
        v.reserve(c.capacity);
        for (std::size_t i = 0; i < c.size; ++i) v.push_back(static_cast<double>(i));
        v.resize(c.keep);
        v.shrink_to_fit();
        ASSERT_EQ(v.size(), c.keep);
        EXPECT_EQ(large_cache_state().blocks, c.kept_after) << c.capacity << " -> " << c.keep;
        for (std::size_t i = 0; i < c.keep; ++i) {
            ASSERT_EQ(v[i], static_cast<double>(i)) << c.capacity << " -> " << c.keep << " at " << i;
        }
    }

    release_large_cache();
    {
        UninitVector<double> large(2 * kLarge, 1.0);
        UninitVector<double> small(10, 2.0);
        const double* large_data = large.data();
        large.swap(small);
        EXPECT_EQ(small.data(), large_data);
        UninitVector<double> moved;
        moved = std::move(small);  // the mapped block, now held by a third vector
        EXPECT_EQ(moved.data(), large_data);
        small = std::move(large);  // the global block
        EXPECT_EQ(small.back(), 2.0);
        EXPECT_EQ(moved.back(), 1.0);
    }
    const LargeCacheState state = large_cache_state();
    EXPECT_EQ(state.blocks, 1u);
    EXPECT_EQ(state.bytes, 2 * kHugePageBytes);
}

// Sizes whose byte count overflows, or whose rounding to 2 MiB does, are
// refused instead of mapping a block smaller than asked.
TEST_F(LargeAllocatorTest, RefusesSizesThatOverflow) {
    constexpr std::size_t kMax = static_cast<std::size_t>(-1);
    LargeAllocator<double> doubles;
    for (std::size_t n : {kMax, kMax / sizeof(double) + 1, kMax / sizeof(double),
                          (kMax - kHugePageBytes) / sizeof(double) + 1}) {
        EXPECT_THROW((void)doubles.allocate(n), std::bad_alloc) << n;
    }
    for (std::size_t bytes : {kMax, kMax - kHugePageBytes + 2, kMax - kHugePageBytes}) {
        EXPECT_THROW((void)allocate_large(bytes), std::bad_alloc) << bytes;
    }
    UninitVector<double> v;
    EXPECT_THROW(v.resize(kMax / 4), std::length_error);
    EXPECT_EQ(large_cache_state().blocks, 0u);
}

// Blocks freed on other threads than the one that made them, while yet
// other threads allocate and free: no block is handed out twice (each
// holder finds its own mark intact), and the bound holds.
TEST_F(LargeAllocatorTest, FreesFromOtherThreads) {
    constexpr std::size_t kThreads = 4;
    constexpr std::size_t kRounds = 200;
    std::vector<std::atomic<void*>> handoff(kThreads);
    for (auto& h : handoff) h.store(nullptr);
    std::atomic<bool> mixed_up{false};
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (std::size_t r = 0; r < kRounds; ++r) {
                const std::size_t bytes = (2 + (t + r) % 5) * kMiB;
                auto* block = static_cast<std::uint64_t*>(allocate_large(bytes));
                const std::uint64_t mark = t * kRounds + r;
                const std::size_t words = bytes / sizeof(std::uint64_t);
                block[0] = mark;
                block[words - 1] = mark;
                std::this_thread::yield();
                if (block[0] != mark || block[words - 1] != mark) mixed_up = true;
                // The block is freed by the next thread; this one frees the
                // block its neighbour left.
                void* left = handoff[(t + 1) % kThreads].exchange(nullptr);
                if (left) deallocate_large(left, 2 * kMiB);
                if (bytes == 2 * kMiB) {
                    void* expected = nullptr;
                    if (handoff[t].compare_exchange_strong(expected, block)) continue;
                }
                deallocate_large(block, bytes);
            }
        });
    }
    for (std::thread& th : threads) th.join();
    for (auto& h : handoff) {
        if (void* left = h.exchange(nullptr)) deallocate_large(left, 2 * kMiB);
    }
    EXPECT_FALSE(mixed_up.load());
    const LargeCacheState state = large_cache_state();
    EXPECT_LE(state.bytes, kLargeCacheBytes);
    EXPECT_GE(state.blocks, 1u);
}

// A fork while other threads allocate and free leaves the child able to do
// so too (a lock held across the fork would block it for good).
TEST_F(LargeAllocatorTest, ChildOfForkCanAllocate) {
    std::atomic<bool> stop{false};
    std::thread busy([&] {
        while (!stop.load()) deallocate_large(allocate_large(2 * kMiB), 2 * kMiB);
    });
    bool all_ok = true;
    for (int i = 0; i < 20 && all_ok; ++i) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            alarm(20);  // a child that blocks ends by the signal
            void* block = allocate_large(4 * kMiB);
            static_cast<unsigned char*>(block)[0] = 1;
            deallocate_large(block, 4 * kMiB);
            _exit(0);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        all_ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    stop = true;
    busy.join();
    EXPECT_TRUE(all_ok);
}

}  // namespace
}  // namespace korvel
