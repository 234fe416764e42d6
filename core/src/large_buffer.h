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

#include <atomic>
#include <cstddef>
#include <iterator>
#include <thread>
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

/// Blocks from this size up are faulted in ahead of their writes by
/// `FaultAhead`; below it, starting a thread costs about what it saves.
inline constexpr std::size_t kFaultAheadBytes = std::size_t{4} << 20;

/// While alive, a helper thread faults in the huge pages of a fresh block
/// (those `advise_huge_pages` advised) from its start, ahead of the writes
/// that fill the block from its start on the calling thread. The kernel
/// clears each fresh page as it faults it in, which here takes about as long
/// as the copy that then fills it; on two cores the two overlap. A fault-in
/// never changes what a page holds, so the writes do not wait for the
/// helper: a page they reach first they fault in themselves, as without it.
/// Destruction stops the helper and waits for it, so keep the object alive
/// only while the block is (declare it after the block's owner). Does
/// nothing below `kFaultAheadBytes`, where no thread can be started, or
/// where the kernel does not fault pages in on request.
class FaultAhead {
public:
    FaultAhead(const void* data, std::size_t bytes) noexcept;
    ~FaultAhead();
    FaultAhead(const FaultAhead&) = delete;
    FaultAhead& operator=(const FaultAhead&) = delete;

private:
    std::atomic<bool> stop_{false};
    std::thread helper_;
};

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
