// The one check of sizes that a simulation is about to fill: refused with
// std::bad_alloc (MemoryError in Python) when they cannot be held, before
// anything is allocated.
#pragma once

#include <cstdint>

namespace korvel::stats {

/// The machine's physical memory in bytes, or 0 when it cannot be read.
std::uint64_t physical_memory_bytes();

/// Throws std::bad_alloc when `count` items of `bytes_each` bytes exceed the
/// address space, or exceed `memory` bytes (default: the physical memory).
/// Memory beyond the physical memory is often granted and only fails as it
/// is filled, when the system ends the process instead of failing an
/// allocation; refusing up front turns that into an allocation failure.
void require_memory(std::uint64_t count, std::uint64_t bytes_each, std::uint64_t memory = physical_memory_bytes());

}  // namespace korvel::stats
