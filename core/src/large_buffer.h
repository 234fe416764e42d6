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

/// Blocks from this size up that are written whole at once have their
/// ordinary pages faulted in by `prepare_for_overwrite`. Smaller blocks
/// mostly reuse memory glibc kept (it returns the top of its heap and unmaps
/// blocks only above 128 KiB by default), where even asking costs more than
/// it saves.
inline constexpr std::size_t kPrefaultBytes = std::size_t{256} << 10;

/// For a block about to be written whole: the advice of `advise_huge_pages`,
/// then those ordinary pages outside the advised 2 MiB pages (all of a
/// smaller block) that are not resident yet faulted in by one request instead
/// of one fault per page, which costs about half as much. The huge pages are
/// left to the writes, which then find each freshly cleared page still in
/// cache. Does nothing below `kPrefaultBytes`; ignores any refusal. Only
/// whole pages inside the block are touched, and their contents stay as they
/// are.
void prepare_for_overwrite(void* data, std::size_t bytes) noexcept;

namespace detail {
template <class T>
void reserve_prepared(std::vector<T>& v, std::size_t n, void (*prepare)(void*, std::size_t) noexcept) {
    if (n <= v.capacity()) return;
    std::vector<T> fresh;
    fresh.reserve(n);
    prepare(fresh.data(), n * sizeof(T));
    fresh.insert(fresh.end(), std::make_move_iterator(v.begin()), std::make_move_iterator(v.end()));
    v.swap(fresh);
}
}  // namespace detail

/// v.reserve(n), with a new block of at least 2 MiB advised before any of it
/// is touched (the elements already held are moved into it afterwards).
template <class T>
void reserve_large(std::vector<T>& v, std::size_t n) {
    if (n <= v.capacity()) return;
    if (n < kHugePageBytes / sizeof(T)) {
        v.reserve(n);
        return;
    }
    detail::reserve_prepared(v, n, advise_huge_pages);
}

/// `reserve_large` for a vector about to be filled up to n elements at once:
/// a new block is made ready by `prepare_for_overwrite`.
template <class T>
void reserve_for_overwrite(std::vector<T>& v, std::size_t n) {
    detail::reserve_prepared(v, n, prepare_for_overwrite);
}

/// v.resize(n), with the new block (if one is needed) advised as by
/// `reserve_large` before the new elements are written.
template <class T>
void resize_large(std::vector<T>& v, std::size_t n) {
    reserve_large(v, n);
    v.resize(n);
}

}  // namespace korvel
