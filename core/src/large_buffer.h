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
#include <memory>
#include <thread>
#include <utility>
#include <vector>

namespace korvel {

/// Size of the pages asked for; buffers smaller than this are left alone.
inline constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;

/// Asks the kernel to back the 2 MiB-aligned pages inside [data, data +
/// bytes) with huge pages. Does nothing below 2 MiB; ignores any refusal.
void advise_huge_pages(void* data, std::size_t bytes) noexcept;

/// Blocks from this size up that are written whole at once have their
/// ordinary pages faulted in by `FaultAhead`. Smaller blocks mostly reuse
/// memory glibc kept (it returns the top of its heap and unmaps blocks only
/// above 128 KiB by default), where even asking costs more than it saves.
inline constexpr std::size_t kPrefaultBytes = std::size_t{256} << 10;

/// Blocks from this size up are faulted in by a helper thread; below it,
/// starting a thread costs about what it saves.
inline constexpr std::size_t kFaultAheadBytes = std::size_t{4} << 20;

/// Makes a fresh block that is about to be written whole, from its start,
/// cheaper to write: the first write to a fresh page costs a fault and the
/// kernel's clearing of the page, which for ordinary pages costs more than
/// the write itself and for huge pages about as much.
///   - The ordinary pages not resident yet (those outside the 2 MiB pages
///     `advise_huge_pages` advised; all of a block under 2 MiB) are faulted
///     in by one request per run instead of one fault per page, which costs
///     about half as much; resident pages are skipped.
///   - From `kFaultAheadBytes` up, a helper thread faults in the huge pages
///     from the start of the block, ahead of the writes, and then the
///     ordinary pages at its end, so that the clearing overlaps the writes on
///     another core. The ordinary pages before the first huge page are
///     faulted in before the constructor returns, since the writes need them
///     first; without a helper, all of them are.
/// A fault-in never changes what a page holds, so the writes need not wait
/// for the helper: a page they reach first they fault in themselves. Only
/// whole pages inside the block are touched. Destruction stops the helper
/// and waits for it, so keep the object alive only while the block is
/// (declare it after the block's owner). Does nothing below
/// `kPrefaultBytes`; where the kernel refuses or no thread can be started,
/// the writes fault the pages in themselves.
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

/// The global allocator, except that an element added without a value (by
/// `resize`) is default-initialised: a double is left as the memory holds
/// it. A buffer that is then written whole skips a pass of zeros over
/// memory that is usually fresh.
template <class T>
struct DefaultInitAllocator : std::allocator<T> {
    DefaultInitAllocator() noexcept = default;
    template <class U>
    DefaultInitAllocator(const DefaultInitAllocator<U>&) noexcept {}
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        if constexpr (sizeof...(Args) == 0) {
            ::new (static_cast<void*>(p)) U;
        } else {
            ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
        }
    }
    template <class U>
    friend bool operator==(const DefaultInitAllocator&, const DefaultInitAllocator<U>&) noexcept {
        return true;
    }
};

/// A vector whose `resize` leaves new elements unset (see above).
template <class T>
using UninitVector = std::vector<T, DefaultInitAllocator<T>>;

/// v.reserve(n), with a new block of at least 2 MiB advised before any of it
/// is touched (the elements already held are moved into it afterwards).
template <class T, class A>
void reserve_large(std::vector<T, A>& v, std::size_t n) {
    if (n <= v.capacity()) return;
    if (n < kHugePageBytes / sizeof(T)) {
        v.reserve(n);
        return;
    }
    std::vector<T, A> fresh;
    fresh.reserve(n);
    advise_huge_pages(fresh.data(), n * sizeof(T));
    fresh.insert(fresh.end(), std::make_move_iterator(v.begin()), std::make_move_iterator(v.end()));
    v.swap(fresh);
}

/// v.resize(n), with the new block (if one is needed) advised as by
/// `reserve_large` before the new elements are written.
template <class T, class A>
void resize_large(std::vector<T, A>& v, std::size_t n) {
    reserve_large(v, n);
    v.resize(n);
}

}  // namespace korvel
