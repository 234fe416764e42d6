// Fresh memory for large buffers.
//
// The first write to a fresh 4 KiB page costs a fault and a zeroing by the
// kernel; over a buffer of millions of doubles that costs more than the work
// done with it. Where transparent huge pages are offered on request, a buffer
// of 2 MiB and more is asked to be backed by 2 MiB pages before it is first
// touched, which makes that first touch several times cheaper. Where the
// kernel refuses (or offers no huge pages), nothing changes and nothing is
// reported.
//
// The buffers stay plain `std::vector`s from the global allocator: a NumPy
// array or any other owner frees them the ordinary way, and no process-wide
// allocator setting is touched. Only the advice differs.
#pragma once

#include <cstddef>
#include <iterator>
#include <vector>

namespace korvel {

/// Size of the pages asked for; buffers smaller than this are left alone.
inline constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;

/// Asks the kernel to back the 2 MiB-aligned pages inside [data, data +
/// bytes) with huge pages. Does nothing below 2 MiB; ignores any refusal.
void advise_huge_pages(void* data, std::size_t bytes) noexcept;

/// v.reserve(n), with a new block of at least 2 MiB advised before any of it
/// is touched (the elements already held are moved into it afterwards).
template <class T>
void reserve_large(std::vector<T>& v, std::size_t n) {
    if (n <= v.capacity()) return;
    if (n < kHugePageBytes / sizeof(T)) {
        v.reserve(n);
        return;
    }
    std::vector<T> fresh;
    fresh.reserve(n);
    advise_huge_pages(fresh.data(), n * sizeof(T));
    fresh.insert(fresh.end(), std::make_move_iterator(v.begin()), std::make_move_iterator(v.end()));
    v.swap(fresh);
}

/// v.resize(n), with the new block (if one is needed) advised as by
/// `reserve_large` before the new elements are written.
template <class T>
void resize_large(std::vector<T>& v, std::size_t n) {
    reserve_large(v, n);
    v.resize(n);
}

}  // namespace korvel
