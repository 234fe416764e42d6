#include "large_buffer.h"

#include <algorithm>
#include <cstdint>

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
