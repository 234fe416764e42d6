// The simplex's watch for a run that goes round a cycle of bases.
//
// By Brent's method: the basis at pivot 0, 1, 2, 4, 8, ... is saved, and
// every later one is compared with the last saved, first by a 64-bit key of
// the basic set and, when the keys agree, by its columns, so that keys that
// collide never count. In floating point a run that stepped backwards can
// come back to a basis once and still end, so a basis met again counts only
// when it comes round once more after the same number of pivots: met at
// pivot c after it was saved (or last met) at pivot s, the run is caught
// when the same basis is the current one at pivot 2c - s. Meanwhile no new
// basis is saved, and a basis met at another pivot starts the wait over
// from there. A run that goes round a cycle is caught within a few times the
// pivots it takes to reach the cycle and to go round it, with O(1) work per
// pivot and no allocation once the buffers have grown to the basis.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace korvel::optim {

/// A fixed pseudo-random key per column (the splitmix64 finaliser); the XOR
/// of the keys of the basic columns names the basis as a set, whichever row
/// holds which column, and one pivot changes it by two keys.
inline std::uint64_t column_key(std::size_t q) {
    std::uint64_t z = static_cast<std::uint64_t>(q) + 0x9e3779b97f4a7c15ULL;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

/// Watches the bases of one run, read from `basis` (a column per row) after
/// every pivot.
class BasisWatch {
public:
    /// The sorted copies of the saved and the current basis, kept between
    /// runs so that a run allocates nothing once they have grown.
    struct Buffers {
        std::vector<std::size_t> saved;
        std::vector<std::size_t> sorted;
    };

    BasisWatch(const std::vector<std::size_t>& basis, Buffers& buffers) : basis_(basis), buffers_(buffers) {
        restart();
    }

    /// Forgets the bases met so far; the current one is the first.
    void restart() {
        key_ = 0;
        for (const std::size_t q : basis_) key_ ^= column_key(q);
        count_ = 0;
        next_save_ = 1;
        saved_at_ = 0;
        confirm_at_ = 0;
        save();
    }

    /// After a pivot that took `left` out of the basis and `entered` in:
    /// true when the run is caught going round.
    bool repeats(std::size_t left, std::size_t entered) {
        key_ ^= column_key(left) ^ column_key(entered);
        ++count_;
        // A basis met again: the saved one is the current one from here,
        // and the next saved point waits until the run has come round once
        // more or not.
        const bool met = key_ == saved_key_ && same_as_saved();
        if (met) {
            if (count_ == confirm_at_) return true;
            confirm_at_ = 2 * count_ - saved_at_;
            saved_at_ = count_;
        }
        if (count_ == next_save_) {
            if (!met && count_ > confirm_at_) {
                save();
                saved_at_ = count_;
            }
            next_save_ *= 2;
        }
        return false;
    }

private:
    void save() {
        saved_key_ = key_;
        buffers_.saved.assign(basis_.begin(), basis_.end());
        std::sort(buffers_.saved.begin(), buffers_.saved.end());
    }

    bool same_as_saved() {
        buffers_.sorted.assign(basis_.begin(), basis_.end());
        std::sort(buffers_.sorted.begin(), buffers_.sorted.end());
        return buffers_.sorted == buffers_.saved;
    }

    const std::vector<std::size_t>& basis_;
    Buffers& buffers_;
    std::uint64_t key_ = 0;
    std::uint64_t saved_key_ = 0;
    std::uint64_t count_ = 0;
    std::uint64_t next_save_ = 1;
    std::uint64_t saved_at_ = 0;
    std::uint64_t confirm_at_ = 0;
};

}  // namespace korvel::optim
