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

void prepare_for_overwrite(void* data, std::size_t bytes) noexcept {
    advise_huge_pages(data, bytes);
#ifdef MADV_POPULATE_WRITE
    if (!data || bytes < kPrefaultBytes) return;
    static const std::uintptr_t page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    if (page == 0 || page > kHugePageBytes || kHugePageBytes % page != 0) return;
    const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t end = start + bytes;
    const auto down = [](std::uintptr_t a, std::uintptr_t unit) { return a & ~(unit - 1); };
    const auto up = [&](std::uintptr_t a, std::uintptr_t unit) { return down(a + unit - 1, unit); };
    const auto populate = [](std::uintptr_t from, std::uintptr_t to) {
        // A refusal (an old kernel) leaves the pages to be faulted one by one.
        if (to > from) (void)madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
    };
    // The huge pages as `advise_huge_pages` chose them (none below 2 MiB).
    std::uintptr_t huge_first = up(start, kHugePageBytes);
    std::uintptr_t huge_end = down(end, kHugePageBytes);
    if (bytes < kHugePageBytes || huge_end <= huge_first) huge_first = huge_end = up(end, page);
    populate(up(start, page), std::min(huge_first, down(end, page)));
    populate(std::max(huge_end, up(start, page)), down(end, page));
#endif
}

}  // namespace korvel
