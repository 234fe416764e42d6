#include "large_buffer.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <mutex>
#include <new>

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

namespace korvel {

void advise_huge_pages(void* data, std::size_t bytes) noexcept {
#ifdef MADV_HUGEPAGE
    if (!data || bytes < kHugePageBytes) return;
    const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t mask = ~static_cast<std::uintptr_t>(kHugePageBytes - 1);
    const std::uintptr_t first = (start + kHugePageBytes - 1) & mask;
    const std::uintptr_t end = (start + bytes) & mask;
    // A refusal (no huge pages configured, an old kernel) leaves ordinary
    // pages, which is what the buffer had anyway.
    if (end > first) (void)madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
#else
    (void)data;
    (void)bytes;
#endif
}

namespace {

std::size_t round_to_huge(std::size_t bytes) noexcept {
    return (bytes + (kHugePageBytes - 1)) & ~(kHugePageBytes - 1);
}

void unmap(void* at, std::size_t bytes) noexcept {
    if (bytes > 0) (void)munmap(at, bytes);
}

// A fresh mapping of `bytes` (a multiple of 2 MiB) at a 2 MiB boundary, so
// that every page of it can be a huge page: a mapping of 2 MiB more, with
// the unaligned head and the rest of the tail unmapped again.
void* map_aligned(std::size_t bytes) {
    if (bytes > static_cast<std::size_t>(-1) - kHugePageBytes) throw std::bad_alloc();
    const std::size_t mapped = bytes + kHugePageBytes;
    void* raw = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) throw std::bad_alloc();
    const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(raw);
    const std::uintptr_t aligned = (start + kHugePageBytes - 1) & ~static_cast<std::uintptr_t>(kHugePageBytes - 1);
    unmap(raw, aligned - start);
    unmap(reinterpret_cast<void*>(aligned + bytes), start + mapped - (aligned + bytes));
    void* block = reinterpret_cast<void*>(aligned);
    advise_huge_pages(block, bytes);
    return block;
}

// The freed blocks kept for reuse. One lock for all threads: a block
// handled here is at least 2 MiB, which takes far longer to fill than the
// lock to take.
struct LargeCache {
    struct Entry {
        void* block = nullptr;
        std::size_t bytes = 0;
        std::uint64_t freed = 0;  // order of freeing, to give back the oldest first
    };
    std::mutex lock;
    std::array<Entry, kMaxCachedBlocks> entries{};
    std::size_t count = 0;
    std::size_t bytes = 0;
    std::uint64_t clock = 0;

    void remove(std::size_t i) noexcept {
        bytes -= entries[i].bytes;
        entries[i] = entries[--count];
    }
};

LargeCache& cache() noexcept {
    // Never destroyed: a NumPy array may free its buffer after static
    // destructors have run.
    static LargeCache* const c = [] {
        auto* made = new LargeCache;
        // A fork while another thread holds the lock would leave the child's
        // copy locked for good: the lock is taken around the fork instead.
        (void)pthread_atfork([] { cache().lock.lock(); }, [] { cache().lock.unlock(); },
                             [] { cache().lock.unlock(); });
        return made;
    }();
    return *c;
}

}  // namespace

void* allocate_large(std::size_t bytes) {
    const std::size_t need = round_to_huge(std::max(bytes, kLargeBlockBytes));
    if (need < bytes) throw std::bad_alloc();
    void* block = nullptr;
    std::size_t have = 0;
    {
        LargeCache& c = cache();
        const std::lock_guard<std::mutex> hold(c.lock);
        // The smallest block that fits; of equal ones the one freed last,
        // whose lines are the likeliest to be in a cache still.
        std::size_t best = c.count;
        for (std::size_t i = 0; i < c.count; ++i) {
            const LargeCache::Entry& e = c.entries[i];
            if (e.bytes < need) continue;
            if (best == c.count || e.bytes < c.entries[best].bytes ||
                (e.bytes == c.entries[best].bytes && e.freed > c.entries[best].freed)) {
                best = i;
            }
        }
        if (best < c.count) {
            block = c.entries[best].block;
            have = c.entries[best].bytes;
            c.remove(best);
        }
    }
    if (!block) return map_aligned(need);
    // The excess goes back to the kernel, so that the block's size is the
    // one its owner will give back.
    unmap(static_cast<char*>(block) + need, have - need);
    return block;
}

void deallocate_large(void* block, std::size_t bytes) noexcept {
    if (!block) return;
    const std::size_t size = round_to_huge(std::max(bytes, kLargeBlockBytes));
    if (size > kLargeCacheBytes) {
        unmap(block, size);
        return;
    }
#ifdef MADV_FREE
    // The pages stay mapped and cost nothing to write again, unless the
    // kernel needs them first.
    (void)madvise(block, size, MADV_FREE);
#endif
    std::array<LargeCache::Entry, kMaxCachedBlocks> evicted{};
    std::size_t n_evicted = 0;
    {
        LargeCache& c = cache();
        const std::lock_guard<std::mutex> hold(c.lock);
        while (c.count > 0 && (c.count == kMaxCachedBlocks || c.bytes + size > kLargeCacheBytes)) {
            std::size_t oldest = 0;
            for (std::size_t i = 1; i < c.count; ++i) {
                if (c.entries[i].freed < c.entries[oldest].freed) oldest = i;
            }
            evicted[n_evicted++] = c.entries[oldest];
            c.remove(oldest);
        }
        c.entries[c.count++] = {block, size, ++c.clock};
        c.bytes += size;
    }
    // Unmapped outside the lock: giving pages back takes a while.
    for (std::size_t i = 0; i < n_evicted; ++i) unmap(evicted[i].block, evicted[i].bytes);
}

LargeCacheState large_cache_state() noexcept {
    LargeCache& c = cache();
    const std::lock_guard<std::mutex> hold(c.lock);
    return {c.count, c.bytes};
}

void release_large_cache() noexcept {
    std::array<LargeCache::Entry, kMaxCachedBlocks> kept{};
    std::size_t n = 0;
    {
        LargeCache& c = cache();
        const std::lock_guard<std::mutex> hold(c.lock);
        n = c.count;
        std::copy_n(c.entries.begin(), n, kept.begin());
        c.count = 0;
        c.bytes = 0;
    }
    for (std::size_t i = 0; i < n; ++i) unmap(kept[i].block, kept[i].bytes);
}

#ifdef MADV_POPULATE_WRITE
namespace {

// Faults in the pages of [from, to) (whole pages) that are not resident yet,
// by one request over each span from the first such page to the last of up
// to `kChunk` pages: fresh pages cost about half as much faulted in together
// as one by one, and resident pages are skipped, which costs a tenth of
// walking them again. Stops early once `stop` is set.
void populate_missing(std::uintptr_t from, std::uintptr_t to, std::uintptr_t page,
                      const std::atomic<bool>* stop = nullptr) noexcept {
    constexpr std::size_t kChunk = 512;  // pages per residency query
    unsigned char resident[kChunk];
    while (from < to) {
        if (stop && stop->load(std::memory_order_relaxed)) return;
        const std::size_t pages = std::min<std::size_t>(kChunk, (to - from) / page);
        const std::uintptr_t chunk_end = from + pages * page;
        if (mincore(reinterpret_cast<void*>(from), chunk_end - from, resident) != 0) return;
        std::size_t first = 0;
        while (first < pages && (resident[first] & 1)) ++first;
        std::size_t last = pages;
        while (last > first && (resident[last - 1] & 1)) --last;
        // A refusal (an old kernel) leaves the pages to be faulted one by one.
        if (last > first) {
            (void)madvise(reinterpret_cast<void*>(from + first * page), (last - first) * page, MADV_POPULATE_WRITE);
        }
        from = chunk_end;
    }
}

}  // namespace
#endif

FaultAhead::FaultAhead(const void* data, std::size_t bytes) noexcept {
#ifdef MADV_POPULATE_WRITE
    if (!data || bytes < kPrefaultBytes) return;
    static const std::uintptr_t page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    if (page == 0 || page > kHugePageBytes || kHugePageBytes % page != 0) return;
    const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t end = start + bytes;
    const auto down = [](std::uintptr_t a, std::uintptr_t unit) { return a & ~(unit - 1); };
    const auto up = [&](std::uintptr_t a, std::uintptr_t unit) { return down(a + unit - 1, unit); };
    // Whole pages inside the block, and the huge pages among them as
    // `advise_huge_pages` chose them (none below 2 MiB).
    const std::uintptr_t first_page = up(start, page);
    const std::uintptr_t end_page = std::max(first_page, down(end, page));
    std::uintptr_t huge_first = up(start, kHugePageBytes);
    std::uintptr_t huge_end = down(end, kHugePageBytes);
    if (bytes < kHugePageBytes || huge_end <= huge_first) huge_first = huge_end = end_page;
    populate_missing(first_page, huge_first, page);
    if (bytes >= kFaultAheadBytes) {
        try {
            helper_ = std::thread([this, huge_first, huge_end, end_page] {
                // One huge page per request, so that a stop is seen soon.
                for (std::uintptr_t at = huge_first; at < huge_end; at += kHugePageBytes) {
                    if (stop_.load(std::memory_order_relaxed)) return;
                    (void)madvise(reinterpret_cast<void*>(at), kHugePageBytes, MADV_POPULATE_WRITE);
                }
                populate_missing(huge_end, end_page, page, &stop_);
            });
            return;
        } catch (...) {
            // No thread: the writes fault the huge pages in themselves.
        }
    }
    populate_missing(huge_end, end_page, page);
#else
    (void)data;
    (void)bytes;
#endif
}

FaultAhead::~FaultAhead() {
    stop_.store(true, std::memory_order_relaxed);
    if (helper_.joinable()) helper_.join();
}

}  // namespace korvel
