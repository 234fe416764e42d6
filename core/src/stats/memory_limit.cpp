/*
 * Reads the size of physical memory and refuses, by throwing, a block that could not be held.
 */
#include "stats/memory_limit.h"

#include <unistd.h>

#include <cstddef>
#include <limits>
#include <new>

namespace korvel::stats {

std::uint64_t physical_memory_bytes() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGESIZE);
    // sysconf returns -1 on failure; the 0 returned here makes require_memory skip its memory
    // test.
    if (pages <= 0 || page_size <= 0) return 0;
    const auto p = static_cast<std::uint64_t>(pages), s = static_cast<std::uint64_t>(page_size);
    return p > std::numeric_limits<std::uint64_t>::max() / s ? std::numeric_limits<std::uint64_t>::max() : p * s;
}

void require_memory(std::uint64_t count, std::uint64_t bytes_each, std::uint64_t memory) {
    constexpr auto kAddressable = static_cast<std::uint64_t>(std::numeric_limits<std::ptrdiff_t>::max());
    // Dividing avoids a wrapping product: at 8 bytes each, 2^60 items are refused and 2^59 pass.
    if (bytes_each != 0 && count > kAddressable / bytes_each) throw std::bad_alloc();
    const std::uint64_t bytes = count * bytes_each;
    if (memory != 0 && bytes > memory) throw std::bad_alloc();
}

}  // namespace korvel::stats
