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
// Most buffers stay plain `std::vector`s from the global allocator and only
// get the advice. Buffers handed to other owners (the results NumPy arrays
// adopt) use `LargeAllocator`, which maps large blocks itself and keeps a
// bounded number of freed ones: glibc unmaps a freed block above 32 MB, so
// each new result of that size would be fresh memory again. No process-wide
// allocator setting is touched.
#pragma once

#include <atomic>
#include <cstddef>
#include <iterator>
#include <memory>
#include <new>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace korvel {

/// Size of the pages asked for; buffers smaller than this are left alone.
inline constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;

/// Asks the kernel to back the 2 MiB-aligned pages inside [data, data +
/// bytes) with huge pages. Does nothing below 2 MiB; ignores any refusal.
void advise_huge_pages(void* data, std::size_t bytes) noexcept;

/// The memory a per-thread evaluation scratch (the discrete and smooth
/// evaluators' slots, the dense-time buffer pool per element type) keeps
/// for the next call: enough for the buffers of a window over 10^7 samples,
/// so long traces keep reusing mapped memory; beyond it the buffers go back
/// at once.
inline constexpr std::size_t kScratchRetainedBytes = std::size_t{512} << 20;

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

/// Blocks from this size up are mapped by `allocate_large` (2 MiB-aligned,
/// advised for huge pages) and, once freed, kept for reuse.
inline constexpr std::size_t kLargeBlockBytes = kHugePageBytes;

/// At most this much freed memory is kept for reuse, in at most
/// `kMaxCachedBlocks` blocks: a result of 10^7 doubles (80 MB) that its
/// owner frees is handed, already faulted in, to the next evaluation of that
/// length, while the memory an idle process keeps stays bounded. A block
/// larger than the bound is unmapped at once; beyond the bound the blocks
/// freed longest ago are unmapped first. Kept blocks are marked as free to
/// the kernel (`MADV_FREE`): under memory pressure it may take their pages
/// back instead of keeping them, and a reuse then faults fresh pages in.
inline constexpr std::size_t kLargeCacheBytes = std::size_t{256} << 20;
inline constexpr std::size_t kMaxCachedBlocks = 8;

/// A block of at least `bytes` (>= `kLargeBlockBytes`), aligned to 2 MiB
/// and advised for huge pages, its contents unspecified: a block freed
/// earlier of at least the rounded size if one is kept (the smallest that
/// fits, of those the one freed last, its excess unmapped), else a fresh
/// mapping. Throws std::bad_alloc
/// when the system has no memory for it.
void* allocate_large(std::size_t bytes);

/// Gives back a block from `allocate_large` of the same `bytes`; callable
/// from any thread. The block is kept for reuse within the bounds above.
void deallocate_large(void* block, std::size_t bytes) noexcept;

/// What the cache of freed large blocks holds now.
struct LargeCacheState {
    std::size_t blocks = 0;
    std::size_t bytes = 0;
};
LargeCacheState large_cache_state() noexcept;

/// Unmaps every block kept for reuse.
void release_large_cache() noexcept;

/// The allocator of large buffers: blocks of `kLargeBlockBytes` and up come
/// from `allocate_large` and go back to it, smaller ones from the global
/// allocator. An element added without a value (by `resize`) is
/// default-initialised: a double is left as the memory holds it, since a
/// buffer that is then written whole would only pay for a pass of zeros.
/// A NumPy array that adopts such a vector frees it, on whatever thread,
/// through the same path, which is what lets the next result reuse it.
template <class T>
struct LargeAllocator {
    using value_type = T;
    using is_always_equal = std::true_type;
    using propagate_on_container_move_assignment = std::true_type;

    LargeAllocator() noexcept = default;
    template <class U>
    LargeAllocator(const LargeAllocator<U>&) noexcept {}

    static constexpr bool large(std::size_t n) noexcept {
        return alignof(T) <= kLargeBlockBytes && n >= kLargeBlockBytes / sizeof(T);
    }
    T* allocate(std::size_t n) {
        if (large(n)) {
            if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
            return static_cast<T*>(allocate_large(n * sizeof(T)));
        }
        return std::allocator<T>{}.allocate(n);
    }
    void deallocate(T* p, std::size_t n) noexcept {
        if (large(n)) {
            deallocate_large(p, n * sizeof(T));
        } else {
            std::allocator<T>{}.deallocate(p, n);
        }
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        if constexpr (sizeof...(Args) == 0) {
            ::new (static_cast<void*>(p)) U;
        } else {
            ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
        }
    }
    template <class U>
    friend bool operator==(const LargeAllocator&, const LargeAllocator<U>&) noexcept {
        return true;
    }
};

/// A vector of large-buffer memory whose `resize` leaves new elements unset
/// (see above).
template <class T>
using UninitVector = std::vector<T, LargeAllocator<T>>;

/// v.reserve(n), with a new block of at least 2 MiB advised before any of it
/// is touched (the elements already held are moved into it afterwards).
template <class T, class A>
void reserve_large(std::vector<T, A>& v, std::size_t n) {
    if (n <= v.capacity()) return;
    // Blocks of the large allocator come advised already.
    if (n < kHugePageBytes / sizeof(T) || std::is_same_v<A, LargeAllocator<T>>) {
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
