// The library's one random generator: ChaCha with 8 rounds, keyed from a
// 64-bit seed, and the samplers built on it.
//
// Every CPU sampling result is a pure function of its seed, so the exact
// sequence of draws is part of the library's contract: the order in which a
// sampler consumes words, and the arithmetic it applies to them, must not
// change. Generators are plain values (copying one copies its whole state),
// owned by one computation and never shared between threads. Nothing here
// allocates.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>

namespace korvel::stats {

class SeededRng {
public:
    using Key = std::array<std::uint32_t, 8>;
    static constexpr int kBufferWords = 64;  ///< four ChaCha blocks

    /// A generator with the given 256-bit key; block counter and stream 0,
    /// buffer empty (the first draw refills).
    explicit SeededRng(const Key& key) : key_(key) {}

    /// Unsigned 32-bit word: the next buffer word.
    std::uint32_t draw32() {
        if (index_ >= kBufferWords) refill();
        return buffer_[index_++];
    }

    /// Unsigned 64-bit value from two consecutive buffer words, the earlier
    /// one as the low half, also across a refill.
    std::uint64_t draw64() {
        if (index_ <= kBufferWords - 2) {
            std::uint64_t v = buffer_[index_] | (std::uint64_t{buffer_[index_ + 1]} << 32);
            index_ += 2;
            return v;
        }
        if (index_ == kBufferWords - 1) {
            std::uint64_t lo = buffer_[kBufferWords - 1];
            refill();
            index_ = 1;
            return lo | (std::uint64_t{buffer_[0]} << 32);
        }
        refill();
        index_ = 2;
        return buffer_[0] | (std::uint64_t{buffer_[1]} << 32);
    }

    /// Double in [0, 1) with 53 random bits.
    double unit_uniform() { return static_cast<double>(draw64() >> 11) * 1.1102230246251565e-16; }

    /// Double in (0, 1): 52 random mantissa bits over [1, 2), shifted down.
    double open_unit_uniform() {
        std::uint64_t bits = (std::uint64_t{0x3FF} << 52) | (draw64() >> 12);
        double v;
        std::memcpy(&v, &bits, sizeof v);
        return v - 0.9999999999999999;
    }

    /// Integer in [0, n) for n >= 1 (n = 0 is a caller bug).
    std::uint64_t uniform_index_below(std::uint64_t n);
    /// Integer in [0, i]; every value of i is allowed.
    std::uint64_t uniform_index_inclusive(std::uint64_t i);

    /// Standard normal variate (256-layer ziggurat).
    double standard_normal();
    /// Standard exponential variate (256-layer ziggurat).
    double standard_exponential();
    /// Gamma variate with the given shape and scale (both > 0).
    double sample_gamma(double shape, double scale);
    /// Poisson count with mean `lambda`, as a double. A lambda that is not a
    /// finite number above 0, or above 1.844e19, is returned unchanged
    /// without drawing.
    double poisson(double lambda);

    // Inspection of the state, for tests and diagnostics.
    const Key& key() const { return key_; }
    std::uint64_t block_counter() const { return counter_; }
    int index() const { return index_; }
    const std::uint32_t* buffer() const { return buffer_; }

private:
    void refill();

    Key key_;
    std::uint64_t counter_ = 0;
    std::uint64_t stream_ = 0;
    int index_ = kBufferWords;
    std::uint32_t buffer_[kBufferWords] = {};
};

/// The generator of a 64-bit seed: its key is the first eight outputs of a
/// PCG32 (XSH-RR) stream whose state starts at the seed.
SeededRng rng_from_seed(std::uint64_t seed);

namespace detail {

/// One ChaCha block: `out` = the state `in` after `double_rounds` double
/// rounds (columns, then diagonals), plus `in`, word by word.
void chacha_block(const std::uint32_t in[16], std::uint32_t out[16], int double_rounds);

/// A ziggurat's tables: layer edges X[0..256] and densities F[0..256].
struct ZigguratTables {
    double x[257];
    double f[257];
};
const ZigguratTables& normal_ziggurat();
const ZigguratTables& exponential_ziggurat();

}  // namespace detail

}  // namespace korvel::stats
