#include "large_buffer.h"

#include <cstdint>

#include <sys/mman.h>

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

}  // namespace korvel
