// The sliding-window extremum queue of the evaluators that see their entries
// one at a time: the left minimum of Until and Since and the window nodes of
// the streaming monitor. Windows over values held in memory (offline windows
// over samples, the interior of dense windows) fold them in
// `SlidingExtremum` (window.h) instead, with the same tie and NaN rules as
// KeepNewer below.
//
// Entries arrive at the back and leave at the front when the window passes
// them. An arriving entry first removes from the back every entry it
// displaces, so the values stay monotone from front to back and the front
// holds the extremum of the window; each entry enters and leaves once. An
// entry whose value is NaN never enters, so a window of NaN values reads as
// an empty one. Which of two equal values stays is part of the result (0 and
// -0 are equal), and is chosen per queue:
//   - KeepNewer: the newer entry displaces an equal older one, so the front
//     is the latest extremum;
//   - KeepOlder: the older one stays, so the front is the earliest extremum,
//     the one a min*/max* fold in arrival order selects.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace korvel::semantics {

enum class Extremum : std::uint8_t { Min, Max };

enum class Ties : std::uint8_t { KeepNewer, KeepOlder };

/// A double-ended queue over a power-of-two ring. Storage is reserved on the
/// first push (so a large ensemble of idle monitors costs nothing up front)
/// and doubles when full; no entry is ever dropped for lack of room. The
/// storage can be handed in and taken back, so a caller can keep it between
/// uses.
template <class T>
class Ring {
public:
    explicit Ring(std::size_t reservation = 16) : reservation_(reservation) {}
    /// Adopts `storage` as the ring (its contents are discarded; its
    /// capacity is used without reallocating).
    explicit Ring(std::vector<T>&& storage) : data_(std::move(storage)) {
        capacity_ = std::bit_floor(std::max(data_.size(), data_.capacity()));
        data_.resize(capacity_);
        mask_ = capacity_ ? capacity_ - 1 : 0;
    }

    bool empty() const { return size_ == 0; }
    std::size_t size() const { return size_; }
    std::size_t capacity() const { return capacity_; }
    T& front() { return data_[head_]; }
    const T& front() const { return data_[head_]; }
    T& back() { return data_[(head_ + size_ - 1) & mask_]; }
    const T& back() const { return data_[(head_ + size_ - 1) & mask_]; }
    /// The i-th entry counted from the front.
    T& operator[](std::size_t i) { return data_[(head_ + i) & mask_]; }
    const T& operator[](std::size_t i) const { return data_[(head_ + i) & mask_]; }

    void push_back(const T& v) {
        if (size_ == capacity_) grow();
        data_[(head_ + size_) & mask_] = v;
        ++size_;
    }
    void pop_front() {
        head_ = (head_ + 1) & mask_;
        --size_;
    }
    void pop_back() { --size_; }
    /// Empties the queue; the storage is kept for reuse.
    void clear() {
        head_ = 0;
        size_ = 0;
    }
    /// Gives the storage back; the ring is left empty without storage.
    std::vector<T> release() {
        clear();
        capacity_ = mask_ = 0;
        return std::move(data_);
    }

private:
    void grow() {
        const std::size_t cap =
            capacity_ ? capacity_ * 2 : std::bit_ceil(std::max<std::size_t>(reservation_, 1));
        std::vector<T> next(cap);
        for (std::size_t i = 0; i < size_; ++i) next[i] = (*this)[i];
        data_.swap(next);
        capacity_ = cap;
        mask_ = cap - 1;
        head_ = 0;
    }

    std::vector<T> data_;
    std::size_t reservation_ = 16;
    std::size_t capacity_ = 0;
    std::size_t mask_ = 0;
    std::size_t head_ = 0;
    std::size_t size_ = 0;
};

/// Whether a newer value removes an older queued one from the back.
constexpr bool displaces(double newer, double older, Extremum kind, Ties ties) {
    if (kind == Extremum::Max) return ties == Ties::KeepNewer ? newer >= older : newer > older;
    return ties == Ties::KeepNewer ? newer <= older : newer < older;
}

/// Queues `entry`, whose value is `value_of(entry)`, at the back of the
/// monotone queue held in `ring`, behind the entries it does not displace;
/// an entry whose value is NaN is not queued.
template <class T, class ValueOf>
inline void push_monotone(Ring<T>& ring, const T& entry, ValueOf value_of, Extremum kind, Ties ties) {
    const double v = value_of(entry);
    if (std::isnan(v)) return;
    while (!ring.empty() && displaces(v, value_of(ring.back()), kind, ties)) ring.pop_back();
    ring.push_back(entry);
}

/// Drops entries from the front of `ring` while `stale(front)` holds.
template <class T, class Stale>
inline void expire_front(Ring<T>& ring, Stale stale) {
    while (!ring.empty() && stale(ring.front())) ring.pop_front();
}

/// A monotone queue of entries of type T whose value is `value_of(entry)`,
/// with the kind and the tie rule fixed at compile time.
template <Extremum kind, Ties ties, class T, class ValueOf>
class MonotoneQueue {
public:
    explicit MonotoneQueue(ValueOf value_of, Ring<T> ring = Ring<T>{})
        : value_of_(value_of), ring_(std::move(ring)) {}

    /// See push_monotone.
    void push(const T& entry) { push_monotone(ring_, entry, value_of_, kind, ties); }

    /// Drops entries from the front while `stale(front)` holds.
    template <class Stale>
    void expire(Stale stale) {
        expire_front(ring_, stale);
    }

    bool empty() const { return ring_.empty(); }
    const T& front() const { return ring_.front(); }
    /// The extremum of the window, or `fill` when nothing is queued.
    double extremum_or(double fill) const { return ring_.empty() ? fill : value_of_(ring_.front()); }
    void clear() { ring_.clear(); }
    const Ring<T>& ring() const { return ring_; }
    /// Gives the storage back (see Ring::release).
    std::vector<T> release() { return ring_.release(); }

private:
    ValueOf value_of_;
    Ring<T> ring_;
};

}  // namespace korvel::semantics
