// The WGSL library's generator and its normal, gamma and Poisson draws
// written again
// in C++ with the same 32-bit float arithmetic, so that the law of a device
// draw can be counted exactly over the generator's 2^32 - 1 states (the
// tests list the states of a tail; bench/bench_device_draws.cpp sweeps them
// all). The device's log, cos, pow and sqrt may differ from these in the
// last bits, which moves a count only for a state at a boundary.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <utility>

namespace korvel::gpu::device_draws {

/// xorshift32: advances `state` and returns it.
inline std::uint32_t xorshift32(std::uint32_t& state) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
}

/// v ^= v << k, or v ^= v >> k when `right`, undone.
inline std::uint32_t undo_xor_shift(std::uint32_t v, int k, bool right) {
    std::uint32_t r = v;
    for (int i = 0; i < 32 / k + 1; ++i) r = v ^ (right ? r >> k : r << k);
    return r;
}

/// The state whose next xorshift32 output is `out`: each of the three steps
/// is invertible, so xorshift32 is a bijection of the nonzero states.
inline std::uint32_t xorshift32_preimage(std::uint32_t out) {
    return undo_xor_shift(undo_xor_shift(undo_xor_shift(out, 5, false), 17, true), 13, false);
}

inline constexpr std::uint32_t kFmixFirst = 0x85EBCA6Bu;
inline constexpr std::uint32_t kFmixSecond = 0xC2B2AE35u;

/// fmix32, MurmurHash3's 32-bit finaliser: every output bit depends on
/// every input bit, so a small output of xorshift32 (which follows a tiny
/// one) does not map to a small value; a bijection that fixes 0.
inline std::uint32_t fmix32(std::uint32_t h) {
    h ^= h >> 16;
    h *= kFmixFirst;
    h ^= h >> 13;
    h *= kFmixSecond;
    h ^= h >> 16;
    return h;
}

/// The word fmix32 takes to `h`.
inline std::uint32_t fmix32_preimage(std::uint32_t h) {
    // The inverse of an odd multiplier modulo 2^32, by Newton's iteration.
    const auto inverse = [](std::uint32_t a) {
        std::uint32_t x = a;
        for (int i = 0; i < 5; ++i) x *= 2u - a * x;
        return x;
    };
    h ^= h >> 16;
    h *= inverse(kFmixSecond);
    h = undo_xor_shift(h, 13, true);
    h *= inverse(kFmixFirst);
    return h ^ (h >> 16);
}

/// The uniform of a 32-bit word, as rand_f32 rounds it.
inline float unit_f32(std::uint32_t word) { return static_cast<float>(word) * (1.0f / 4294967296.0f); }

inline float rand_f32(std::uint32_t& state) { return unit_f32(xorshift32(state)); }

/// rand_f32_mixed: the uniform of the next output passed through fmix32.
inline float rand_f32_mixed(std::uint32_t& state) { return unit_f32(fmix32(xorshift32(state))); }

/// The Box-Muller cosine draw of a radius uniform u1 and an angle uniform u2.
inline float box_muller(float u1, float u2) {
    return std::sqrt(-2.0f * std::log(std::max(u1, 1e-10f))) * std::cos(6.2831855f * u2);
}

/// rand_normal: the radius from the next output, the angle from the mixed
/// output after it.
inline float rand_normal(std::uint32_t& state) {
    const float u1 = rand_f32(state);
    return box_muller(u1, rand_f32_mixed(state));
}

/// The draws the samplers below take: the normal, and the uniform they read
/// where a tiny output picks a tail (the boost of a small gamma shape, the
/// Poisson product's factors). The kernels' own here; a benchmark compares
/// others.
struct KernelDraws {
    static float normal(std::uint32_t& state) { return rand_normal(state); }
    static float mixed(std::uint32_t& state) { return rand_f32_mixed(state); }
};

/// One try of sample_gamma's loop for d = s - 1/3 and c = 1 / sqrt(9 d):
/// d v when it accepts, nothing when it rejects (after drawing the normal
/// and, when v > 0, the uniform).
template <class Draws = KernelDraws>
std::optional<float> gamma_try(float d, float c, std::uint32_t& state) {
    const float z = Draws::normal(state);
    const float t = 1.0f + c * z;
    const float v = t * t * t;
    if (v <= 0.0f) return std::nullopt;
    const float u = rand_f32(state);
    const float z2 = z * z;
    if (u < 1.0f - 0.0331f * z2 * z2) return d * v;
    if (std::log(std::max(u, 1e-38f)) < 0.5f * z2 + d * (1.0f - v + std::log(v))) return d * v;
    return std::nullopt;
}

/// d and c of sample_gamma's loop for a shape s of at least 1.
inline std::pair<float, float> gamma_constants(float s) {
    const float d = s - 1.0f / 3.0f;
    return {d, 1.0f / std::sqrt(9.0f * d)};
}

template <class Draws = KernelDraws>
float sample_gamma(float shape, float scale, std::uint32_t& state) {
    float s = shape;
    float boost = 1.0f;
    if (s < 1.0f) {
        boost = std::pow(std::max(Draws::mixed(state), 1e-38f), 1.0f / s);
        s = s + 1.0f;
    }
    const auto [d, c] = gamma_constants(s);
    for (int attempt = 0; attempt < 256; ++attempt)
        if (const std::optional<float> dv = gamma_try<Draws>(d, c, state)) return *dv * scale * boost;
    return s * scale * boost;
}

/// draw_residual's Poisson draw for a mean below 30: the number of factors
/// before the product of uniforms reaches exp(-mean), less one.
template <class Draws = KernelDraws>
float poisson_product(float mean, std::uint32_t& state) {
    const float threshold = std::exp(-mean);
    std::uint32_t k = 0;
    float product = 1.0f;
    for (int step = 0; step < 1024; ++step) {
        ++k;
        product = product * Draws::mixed(state);
        if (product <= threshold) break;
    }
    return static_cast<float>(k - 1);
}

}  // namespace korvel::gpu::device_draws
