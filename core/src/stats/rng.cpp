/*
 * Fills the generator's 64-word buffer with four ChaCha blocks at a time and turns those words
 * into bounded integers and into normal, exponential, gamma and Poisson variates. The samplers
 * take their randomness through the draw functions, which call refill() once the buffer runs out,
 * and refill() moves the block counter on by four. The SSE2 and the scalar refill() store the same
 * words in the same order. sample_gamma() builds on standard_normal(), and poisson() on both
 * ziggurat samplers, so a change in the words those two consume shifts its callers' results as
 * well.
 */
#include "stats/rng.h"

#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace korvel::stats {

namespace detail {

namespace {

// The ChaCha rounds are written once over a word type: std::uint32_t for
// one block, or __m128i for four blocks side by side (lane b of every vector
// holding the block with counter c + b).
inline std::uint32_t add(std::uint32_t a, std::uint32_t b) { return a + b; }
// Rotates left by c, which must lie in 1 to 31: at c = 0 the right shift would be by the full word
// width, which is undefined.
inline std::uint32_t xor_rotl(std::uint32_t v, std::uint32_t w, int c) {
    v ^= w;
    return (v << c) | (v >> (32 - c));
}

#if defined(__SSE2__)
inline __m128i add(__m128i a, __m128i b) { return _mm_add_epi32(a, b); }
inline __m128i xor_rotl(__m128i v, __m128i w, int c) {
    v = _mm_xor_si128(v, w);
    return _mm_or_si128(_mm_slli_epi32(v, c), _mm_srli_epi32(v, 32 - c));
}
#endif

// W selects the add and xor_rotl overloads. Each step reads what the step before it wrote, so the
// eight operations cannot be reordered.
template <class W>
inline void quarter_round(W* x, int a, int b, int c, int d) {
    x[a] = add(x[a], x[b]); x[d] = xor_rotl(x[d], x[a], 16);
    x[c] = add(x[c], x[d]); x[b] = xor_rotl(x[b], x[c], 12);
    x[a] = add(x[a], x[b]); x[d] = xor_rotl(x[d], x[a], 8);
    x[c] = add(x[c], x[d]); x[b] = xor_rotl(x[b], x[c], 7);
}

// Column rounds then diagonal rounds, `double_rounds` times.
template <class W>
inline void chacha_rounds(W* x, int double_rounds) {
    for (int r = 0; r < double_rounds; ++r) {
        // These four calls touch disjoint words, the columns of a 4 x 4 state, and the next four
        // its diagonals; order matters only between the two groups.
        quarter_round(x, 0, 4, 8, 12);
        quarter_round(x, 1, 5, 9, 13);
        quarter_round(x, 2, 6, 10, 14);
        quarter_round(x, 3, 7, 11, 15);
        quarter_round(x, 0, 5, 10, 15);
        quarter_round(x, 1, 6, 11, 12);
        quarter_round(x, 2, 7, 8, 13);
        quarter_round(x, 3, 4, 9, 14);
    }
}

// Layer tables for a decreasing density f on [0, inf) with tail start r and
// layer area v, by the recursion X[i+1] = f^-1(v / X[i] + f(X[i])).
template <class F, class FInv>
ZigguratTables build_ziggurat(double r, double v, F f, FInv f_inv) {
    ZigguratTables t{};
    // Not an edge of the density but the width that gives the bottom layer, tail included, area v
    // at height f(r). For the normal, 0.0049287 / 0.0012603 is about 3.911, wider than r = 3.654.
    t.x[0] = v / f(r);
    t.x[1] = r;
    for (int i = 1; i <= 255; ++i) t.x[i + 1] = f_inv(v / t.x[i] + f(t.x[i]));
    // Rounding leaves the last recursion step only near 0, or NaN for the normal if the argument
    // of f_inv exceeds 1, so the top edge is set exactly before the densities are computed from
    // the edges.
    t.x[256] = 0.0;
    for (int i = 0; i <= 255; ++i) t.f[i] = f(t.x[i]);
    t.f[256] = 1.0;
    return t;
}

// Each R and V pair belongs together and to 256 layers; changing one alone would keep the
// recursion from closing at the peak.
constexpr double kNormalR = 3.654152885361009;
constexpr double kNormalV = 0.00492867323399;
constexpr double kExpR = 7.69711747013105;
constexpr double kExpV = 0.0039496598225815571993;

// Built on first use (so also safe from other static initialisers), then
// read-only; inline so that the samplers pay only the initialisation check.
inline const ZigguratTables& normal_tables() {
    static const ZigguratTables t = build_ziggurat(
        kNormalR, kNormalV, [](double x) { return std::exp(-x * x / 2.0); },
        [](double y) { return std::sqrt(-2.0 * std::log(y)); });
    return t;
}
inline const ZigguratTables& exponential_tables() {
    static const ZigguratTables t = build_ziggurat(
        kExpR, kExpV, [](double x) { return std::exp(-x); }, [](double y) { return -std::log(y); });
    return t;
}

}  // namespace

// The rounds work on a copy because the input is needed again for the final addition, and the
// scalar refill() reuses its input array for the next block.
void chacha_block(const std::uint32_t in[16], std::uint32_t out[16], int double_rounds) {
    std::uint32_t x[16];
    for (int i = 0; i < 16; ++i) x[i] = in[i];
    chacha_rounds(x, double_rounds);
    for (int i = 0; i < 16; ++i) out[i] = x[i] + in[i];
}

const ZigguratTables& normal_ziggurat() { return normal_tables(); }
const ZigguratTables& exponential_ziggurat() { return exponential_tables(); }

}  // namespace detail

namespace {

// Hi 64 bits and lo 64 bits of a 64 x 64-bit product.
inline void mul_64x64(std::uint64_t a, std::uint64_t b, std::uint64_t& hi, std::uint64_t& lo) {
    const std::uint64_t a_lo = a & 0xFFFFFFFFu, a_hi = a >> 32;
    const std::uint64_t b_lo = b & 0xFFFFFFFFu, b_hi = b >> 32;
    const std::uint64_t ll = a_lo * b_lo, lh = a_lo * b_hi, hl = a_hi * b_lo, hh = a_hi * b_hi;
    // Sums three values below 2^32, so it cannot overflow, and its upper half is the carry into
    // hi. With a = b = 3 * 2^31, mid is 2^32 + 2^30, giving lo = 2^62 and hi = 1 + 1 = 2.
    const std::uint64_t mid = (ll >> 32) + (lh & 0xFFFFFFFFu) + (hl & 0xFFFFFFFFu);
    lo = (mid << 32) | (ll & 0xFFFFFFFFu);
    hi = hh + (lh >> 32) + (hl >> 32) + (mid >> 32);
}

// Unbiased-enough range reduction with one extra word on the rare boundary
// case: [0, n) for 1 <= n < 2^32.
inline std::uint64_t index_below_32(SeededRng& rng, std::uint32_t n) {
    const std::uint64_t m = std::uint64_t{rng.draw32()} * n;
    const std::uint64_t hi = m >> 32, lo = m & 0xFFFFFFFFu;
    // A further word can add at most n - 1 to lo, so no carry is possible here. For n = 6 and the
    // word 715827882, lo is 2^32 - 4, above 2^32 - 6, and a second draw decides: h2 of 4 or 5
    // turns 0 into 1. The result stays below n, because hi = n - 1 comes with lo at most 2^32 - n.
    if (lo <= (std::uint64_t{1} << 32) - n) return hi;
    const std::uint64_t h2 = (std::uint64_t{rng.draw32()} * n) >> 32;
    return (lo + h2 >= (std::uint64_t{1} << 32)) ? hi + 1 : hi;
}

inline double from_bits(std::uint64_t bits) {
    double v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

}  // namespace

SeededRng rng_from_seed(std::uint64_t seed) {
    SeededRng::Key key;
    std::uint64_t state = seed;
    for (auto& word : key) {
        // The state advances before each output, so the raw seed is never output directly. The
        // arithmetic wraps modulo 2^64.
        state = state * 6364136223846793005ULL + 11634580027462260723ULL;
        const auto x = static_cast<std::uint32_t>(((state >> 18) ^ state) >> 27);
        const auto r = static_cast<unsigned>(state >> 59);
        // Rotates right by the top five state bits; the mask turns the left shift into 0 when r =
        // 0, where a shift by 32 would be undefined.
        word = (x >> r) | (x << ((32 - r) & 31));
    }
    return SeededRng(key);
}

#if defined(__SSE2__)

namespace {

inline __m128i splat(std::uint32_t v) { return _mm_set1_epi32(static_cast<int>(v)); }

}  // namespace

void SeededRng::refill() {
    __m128i in[16];
    in[0] = splat(0x61707865u);
    in[1] = splat(0x3320646eu);
    in[2] = splat(0x79622d32u);
    in[3] = splat(0x6b206574u);
    for (int i = 0; i < 8; ++i) in[4 + i] = splat(key_[i]);
    std::uint32_t lo[4], hi[4];
    for (int l = 0; l < 4; ++l) {
        // The sum is formed in 64 bits before it is split, so a carry reaches the high word of the
        // right lanes: from counter 2^32 - 2, lanes 2 and 3 get hi = 1 and lo = 0 and 1.
        const std::uint64_t c = counter_ + static_cast<std::uint64_t>(l);
        lo[l] = static_cast<std::uint32_t>(c);
        hi[l] = static_cast<std::uint32_t>(c >> 32);
    }
    in[12] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(lo));
    in[13] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(hi));
    in[14] = splat(static_cast<std::uint32_t>(stream_));
    in[15] = splat(static_cast<std::uint32_t>(stream_ >> 32));
    __m128i x[16];
    for (int i = 0; i < 16; ++i) x[i] = in[i];
    detail::chacha_rounds(x, 4);
    // Transpose: word i of block l goes to buffer word 16 l + i.
    for (int i = 0; i < 16; i += 4) {
        const __m128i a = _mm_add_epi32(x[i], in[i]), b = _mm_add_epi32(x[i + 1], in[i + 1]);
        const __m128i c = _mm_add_epi32(x[i + 2], in[i + 2]), d = _mm_add_epi32(x[i + 3], in[i + 3]);
        // Interleaving gives a0 b0 a1 b1 and c0 d0 c1 d1; joining their low halves yields a0 b0 c0
        // d0, four consecutive words of block 0, and their high halves those of block 1.
        const __m128i ab_lo = _mm_unpacklo_epi32(a, b), ab_hi = _mm_unpackhi_epi32(a, b);
        const __m128i cd_lo = _mm_unpacklo_epi32(c, d), cd_hi = _mm_unpackhi_epi32(c, d);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(buffer_ + 0 + i), _mm_unpacklo_epi64(ab_lo, cd_lo));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(buffer_ + 16 + i), _mm_unpackhi_epi64(ab_lo, cd_lo));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(buffer_ + 32 + i), _mm_unpacklo_epi64(ab_hi, cd_hi));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(buffer_ + 48 + i), _mm_unpackhi_epi64(ab_hi, cd_hi));
    }
    counter_ += 4;
    index_ = 0;
}

#else

// Produces the blocks one by one; only the counter words of the input change between them.
void SeededRng::refill() {
    std::uint32_t in[16] = {0x61707865u, 0x3320646eu, 0x79622d32u, 0x6b206574u};
    for (int i = 0; i < 8; ++i) in[4 + i] = key_[i];
    in[14] = static_cast<std::uint32_t>(stream_);
    in[15] = static_cast<std::uint32_t>(stream_ >> 32);
    for (int b = 0; b < 4; ++b) {
        const std::uint64_t c = counter_ + static_cast<std::uint64_t>(b);
        in[12] = static_cast<std::uint32_t>(c);
        in[13] = static_cast<std::uint32_t>(c >> 32);
        detail::chacha_block(in, buffer_ + 16 * b, 4);
    }
    counter_ += 4;
    index_ = 0;
}

#endif

std::uint64_t SeededRng::uniform_index_below(std::uint64_t n) {
    // n = 2^32 falls through to the inclusive form with i = 2^32 - 1, which still takes a single
    // 32-bit word.
    if (n <= 0xFFFFFFFFu) return index_below_32(*this, static_cast<std::uint32_t>(n));
    return uniform_index_inclusive(n - 1);
}

std::uint64_t SeededRng::uniform_index_inclusive(std::uint64_t i) {
    if (i <= 0xFFFFFFFFu) {
        const auto r = static_cast<std::uint32_t>(i + 1);  // wraps to 0 for i = 2^32 - 1
        if (r == 0) return draw32();
        return index_below_32(*this, r);
    }
    // Here i + 1 would wrap to 0, and the full range needs no reduction anyway.
    if (i == ~std::uint64_t{0}) return draw64();
    const std::uint64_t r = i + 1;
    std::uint64_t hi, lo;
    mul_64x64(draw64(), r, hi, lo);
    // The same boundary test as in index_below_32, one word size up; 2^64 itself is not
    // representable, hence the form of the bound.
    if (lo > ~std::uint64_t{0} - r + 1) {  // lo > 2^64 - r
        std::uint64_t h2, lo2;
        mul_64x64(draw64(), r, h2, lo2);
        if (lo + h2 < lo) hi += 1;  // the sum reached 2^64
    }
    return hi;
}

double SeededRng::standard_normal() {
    const detail::ZigguratTables& t = detail::normal_tables();
    for (;;) {
        const std::uint64_t g = draw64();
        const auto i = static_cast<int>(g & 0xFF);
        // The low 8 bits chose the layer and the top 52 become the mantissa, so the two share no
        // bits. Exponent 0x400 gives [2, 4), hence u in [-1, 1).
        const double u = from_bits((std::uint64_t{0x400} << 52) | (g >> 12)) - 3.0;
        const double x = u * t.x[i];
        // Points inside the next narrower layer lie under the curve and need no exp. In layer 255
        // that edge is 0, so the wedge test below decides.
        if (std::fabs(x) < t.x[i + 1]) return x;
        if (i == 0) {
            double a, b;
            do {
                // Tail beyond R by rejection: a and b are negative, so the result lies outside R
                // on the side given by u. The open uniform keeps log away from 0.
                a = std::log(open_unit_uniform()) / detail::kNormalR;
                b = std::log(open_unit_uniform());
            } while (a * a > -2.0 * b);
            return u < 0.0 ? a - detail::kNormalR : detail::kNormalR - a;
        }
        const double w = unit_uniform();
        // Picks a height uniformly between the layer's two densities and keeps x if it falls under
        // the curve; otherwise a new layer is drawn.
        if ((t.f[i] - t.f[i + 1]) * w + t.f[i + 1] < std::exp(-0.5 * x * x)) return x;
    }
}

double SeededRng::standard_exponential() {
    const detail::ZigguratTables& t = detail::exponential_tables();
    for (;;) {
        const std::uint64_t g = draw64();
        const auto i = static_cast<int>(g & 0xFF);
        const double u = from_bits((std::uint64_t{0x3FF} << 52) | (g >> 12)) - 0.9999999999999999;
        const double x = u * t.x[i];
        if (x < t.x[i + 1]) return x;
        // An exponential beyond R is R plus a fresh exponential, so the tail needs no rejection.
        if (i == 0) return detail::kExpR - std::log(unit_uniform());
        const double w = unit_uniform();
        if ((t.f[i] - t.f[i + 1]) * w + t.f[i + 1] < std::exp(-x)) return x;
    }
}

double SeededRng::sample_gamma(double shape, double scale) {
    if (shape < 1.0) {
        // Gamma(shape) equals Gamma(shape + 1) times U^(1 / shape). The uniform is drawn before
        // the recursive call, which goes one level deep because its shape is at least 1.
        const double u = unit_uniform();
        const double g = sample_gamma(shape + 1.0, scale);
        return std::pow(u, 1.0 / shape) * g;
    }
    const double d = shape + (-0.3333333333333333);
    const double c = 1.0 / std::sqrt(9.0 * d);
    for (;;) {
        const double z = standard_normal();
        double v = c * z + 1.0;
        v = v * v * v;
        // Must precede log(v), and it retries without consuming a uniform.
        if (v <= 0.0) continue;
        const double w = unit_uniform();
        const double z2 = z * z;
        // The cheap polynomial bound settles many draws; short-circuiting computes the logarithms
        // only when it fails.
        if (1.0 + (-0.0331 * z2) * z2 > w || 0.5 * z2 + d * (std::log(v) + (1.0 - v)) > std::log(w)) {
            return scale * (d * v);
        }
    }
}

namespace {

// Constants of one Poisson mean for the PD algorithm.
struct PoissonPd {
    double lambda, s, d, big_l, c, omega, c0, c1, c2, c3;

    explicit PoissonPd(double lam) : lambda(lam) {
        s = std::sqrt(lambda);
        d = lambda * lambda * 6.0;
        big_l = std::floor(lambda + (-1.1484));
        c = 0.1069 / lambda;
        omega = 0.3989422804014327 / s;
        // b1 and b2 are intermediates for c0 to c3, the coefficients of the polynomial in x * x
        // that step_p() evaluates.
        const double b1 = 0.041666666666666664 / lambda;
        const double b2 = 0.3 * b1 * b1;
        c3 = 0.14285714285714285 * b1 * b2;
        c2 = b2 - 15.0 * c3;
        c1 = (b1 - 6.0 * b2) + 45.0 * c3;
        c0 = ((1.0 - b1) + 3.0 * b2) - 15.0 * c3;
    }

    struct StepP { double px, py, fx, fy; };

    // Splits two quantities into factor and exponent: py * exp(px) is the Poisson probability of
    // k, fy * exp(fx) the matching normal-based density. k must be a whole number of at least 0,
    // as it indexes the factorial table. For lambda = k = 12, py is 0.11517 and px is -0.00694,
    // giving 0.1144.
    StepP step_p(double k) const {
        static constexpr double kFactorial[10] = {1.0, 1.0, 2.0, 6.0, 24.0, 120.0, 720.0, 5040.0, 40320.0, 362880.0};
        static constexpr double kA[10] = {-0.5000000002, 0.3333333343, -0.2499998565, 0.1999997049,
                                          -0.1666848753, 0.1428833286, -0.1241963125, 0.1101687109,
                                          -0.1142650302, 0.1055093006};
        StepP r;
        if (k < 10.0) {
            r.px = -lambda;
            r.py = std::pow(lambda, k) / kFactorial[static_cast<int>(k)];
        } else {
            const double v = (lambda - k) / k;
            double del = 1.0 / (12.0 * k);
            del = del * del * del * (-4.8) + del;
            // Near k = lambda the logarithm and the difference almost cancel, so a series in v,
            // evaluated from its highest term, replaces them.
            if (std::fabs(v) <= 0.25) {
                double pv = kA[9];
                for (int j = 8; j >= 0; --j) pv = kA[j] + v * pv;
                r.px = pv * ((v * v) * k) - del;
            } else {
                r.px = std::log(1.0 + v) * k - (lambda - k) - del;
            }
            r.py = 0.3989422804014327 / std::sqrt(k);
        }
        const double x = ((k - lambda) + 0.5) / s;
        r.fx = (-0.5 * x) * x;
        double t = c3;
        t = t * x * x + c2;
        t = t * x * x + c1;
        t = t * x * x + c0;
        r.fy = omega * t;
        return r;
    }
};

}  // namespace

double SeededRng::poisson(double lambda) {
    // Written as a negation so that NaN is caught as well.
    if (!(lambda > 0.0) || !std::isfinite(lambda) || lambda > 1.844e19) return lambda;
    if (lambda < 12.0) {
        const double e = std::exp(-lambda);
        double p = unit_uniform();
        double k = 0.0;
        // Multiplies uniforms until the product drops to exp(-lambda), using k + 1 of them. With
        // lambda = 1 (e = 0.368) and 0.8, 0.6, 0.5, the products 0.8, 0.48, 0.24 give k = 2.
        while (p > e) {
            p = p * unit_uniform();
            k += 1.0;
        }
        return k;
    }
    const PoissonPd pd(lambda);
    // Step N: a normal deviate, accepted at once when far enough out.
    const double g = standard_normal() * pd.s + lambda;
    if (g >= 0.0) {
        const double k = std::floor(g);
        if (k >= pd.big_l) return k;
        // Step S: squeeze.
        const double u = unit_uniform();
        const double diff = lambda - k;
        // diff is above 1.14 here, since k is below big_l. For lambda = 100 and k = 90 this
        // accepts when 60000 * u reaches 1000.
        if (pd.d * u >= diff * diff * diff) return k;
        // Steps P and Q: the exact test.
        const auto p = pd.step_p(k);
        if ((1.0 - u) * p.fy <= std::exp(p.px - p.fx) * p.py) return k;
    }
    // Steps E and H: double-exponential rejection.
    for (;;) {
        const double e = standard_exponential();
        const double r = 2.0 * unit_uniform() - 1.0;
        const double t = 1.8 + (r < 0.0 ? -e : e);
        // Besides cutting off the left side, this keeps k at 9 or more for lambda of at least 12,
        // so step_p() gets a valid index.
        if (t <= -0.6744) continue;
        const double k = std::floor(t * pd.s + lambda);
        const auto p = pd.step_p(k);
        // exp(e) undoes the double-exponential density of t. The sign of r chose the side, and its
        // magnitude serves as the acceptance uniform.
        if (std::exp(p.px + e) * p.py - std::exp(p.fx + e) * p.fy >= std::fabs(r) * pd.c) return k;
    }
}

}  // namespace korvel::stats
