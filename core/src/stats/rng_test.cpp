/*
 * Checks the generator from the keystream up to the samplers. Published ChaCha words pin the block
 * function and buffer layout, and smaller tests follow the buffer index and block counter through
 * refills, copies and special ranges. The last test replays a table of known answers, each row on
 * a freshly seeded generator, and compares doubles through their bits. A changed draw order or
 * rounding step can therefore fail it even where the distribution stays right.
 */
#include "stats/rng.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "stats/known_answers_test_util.h"

namespace korvel::stats {
namespace {

using testing::bits_of;
using testing::dec_u64;
using testing::hex_u64;

// Reads eight hex digits per word with the first byte lowest, as ChaCha serialises its output:
// "3e00ef2f" becomes 0x2fef003e. Digits beyond a multiple of eight are ignored.
std::vector<std::uint32_t> words_of_hex_bytes(const char* hex) {
    std::vector<std::uint32_t> words;
    const std::size_t n = std::strlen(hex) / 8;
    for (std::size_t w = 0; w < n; ++w) {
        std::uint32_t v = 0;
        for (int b = 0; b < 4; ++b) {
            const std::string byte(hex + 8 * w + 2 * b, 2);
            v |= static_cast<std::uint32_t>(std::stoul(byte, nullptr, 16)) << (8 * b);
        }
        words.push_back(v);
    }
    return words;
}

// Published ChaCha keystreams: the block function and the generator's
// buffer layout (counter in words 12-13, stream in 14-15) must reproduce them.
TEST(ChaCha, PublishedVectors) {
    // ChaCha8, all-zero 256-bit key and nonce: the first two blocks (counter 0, 1).
    const auto expected = words_of_hex_bytes(
        "3e00ef2f895f40d67f5bb8e81f09a5a12c840ec3ce9a7f3b181be188ef711a1e"
        "984ce172b9216f419f445367456d5619314a42a3da86b001387bfdb80e0cfe42"
        "d2aefa0deaa5c151bf0adb6c01f2a5adc0fd581259f9a2aadcf20f8fd566a26b"
        "5032ec38bbc5da98ee0c6f568b872a65a08abf251deb21bb4b56e5d8821e68aa");
    SeededRng rng(SeededRng::Key{});
    // The 32 expected words are two blocks out of one refill, so this also checks that
    // neighbouring blocks land in consecutive 16-word stretches of the buffer.
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(rng.draw32(), expected[i]) << "word " << i;

    // ChaCha20 block of RFC 8439 section 2.3.2 through the same block function.
    std::uint32_t in[16] = {0x61707865u, 0x3320646eu, 0x79622d32u, 0x6b206574u};
    // Packs the key bytes 0 to 31 in little-endian order; the first word is 0x03020100.
    for (int i = 0; i < 8; ++i) {
        in[4 + i] = static_cast<std::uint32_t>(4 * i) | static_cast<std::uint32_t>(4 * i + 1) << 8 |
                    static_cast<std::uint32_t>(4 * i + 2) << 16 | static_cast<std::uint32_t>(4 * i + 3) << 24;
    }
    // Here word 12 alone is the counter and words 13 to 15 hold the nonce, unlike the generator's
    // 64-bit counter. The block function treats the words alike, so both layouts can test it.
    in[12] = 1;
    in[13] = 0x09000000u;
    in[14] = 0x4a000000u;
    in[15] = 0;
    std::uint32_t out[16];
    // Ten double rounds make the 20 rounds of this vector; the generator itself runs four.
    detail::chacha_block(in, out, 10);
    const std::uint32_t rfc[16] = {0xe4e7f110, 0x15593bd1, 0x1fdd0f50, 0xc47120a3, 0xc7f4d1c7, 0x0368c033,
                                   0x9aaa2204, 0x4e6cd4c3, 0x466482d2, 0x09aa9f07, 0x05d7c214, 0xa2028bd9,
                                   0xd19c12b5, 0xb94e16de, 0xe883d0cb, 0x4e3c50a2};
    for (int i = 0; i < 16; ++i) EXPECT_EQ(out[i], rfc[i]) << "word " << i;
}

TEST(SeededRng, SeedExpansionFollowsPcg32) {
    // The first PCG32 state for seed 42 is 42 * multiplier + increment; the
    // first key word is its XSH-RR output.
    const std::uint64_t state = 0x1ee864530044f555ULL;
    EXPECT_EQ(42ULL * 6364136223846793005ULL + 11634580027462260723ULL, state);
    const auto x = static_cast<std::uint32_t>(((state >> 18) ^ state) >> 27);
    const auto r = static_cast<unsigned>(state >> 59);
    const std::uint32_t word0 = (x >> r) | (x << ((32 - r) & 31));
    EXPECT_EQ(rng_from_seed(42).key()[0], word0);
    EXPECT_NE(rng_from_seed(0).key(), rng_from_seed(42).key());

    const SeededRng fresh = rng_from_seed(42);
    // An index of 64 marks an empty buffer, and the zero counter shows that seeding alone
    // generates no block.
    EXPECT_EQ(fresh.index(), 64);
    EXPECT_EQ(fresh.block_counter(), 0u);
}

TEST(SeededRng, Draw64AcrossRefill) {
    SeededRng rng = rng_from_seed(42);
    rng.draw32();
    // One word plus 31 pairs leaves exactly one word unread, the case in which a 64-bit draw
    // straddles two buffers.
    for (int i = 0; i < 31; ++i) rng.draw64();
    ASSERT_EQ(rng.index(), 63);
    ASSERT_EQ(rng.block_counter(), 4u);
    // Saved before the draw, because the refill overwrites the buffer.
    const std::uint32_t word63 = rng.buffer()[63];
    const std::uint64_t v = rng.draw64();
    EXPECT_EQ(rng.index(), 1);
    EXPECT_EQ(rng.block_counter(), 8u);
    // The old last word must be the low half and the first new word the high half.
    EXPECT_EQ(v, word63 | (std::uint64_t{rng.buffer()[0]} << 32));

    // Exactly at the end of the buffer the next value is words 0 and 1 of a refill.
    SeededRng full = rng_from_seed(3);
    for (int i = 0; i < 32; ++i) full.draw64();
    ASSERT_EQ(full.index(), 64);
    const std::uint64_t w = full.draw64();
    EXPECT_EQ(full.index(), 2);
    EXPECT_EQ(w, full.buffer()[0] | (std::uint64_t{full.buffer()[1]} << 32));
}

TEST(SeededRng, CopiesAreIndependentValues) {
    SeededRng a = rng_from_seed(5);
    // Moves into the buffer first, so the copy has to carry over the index and the buffered words
    // as well as the key.
    a.draw32();
    SeededRng b = a;
    EXPECT_EQ(a.draw64(), b.draw64());
    // Puts a one word ahead of b. Had the two shared state, b would have moved along with it.
    a.draw32();
    EXPECT_NE(a.draw64(), b.draw64());
}

TEST(SeededRng, UniformRanges) {
    SeededRng rng = rng_from_seed(17);
    // Each pass takes four words, so the loop runs through 6250 refills.
    for (int i = 0; i < 100000; ++i) {
        const double u = rng.unit_uniform();
        ASSERT_GE(u, 0.0);
        ASSERT_LT(u, 1.0);
        const double o = rng.open_unit_uniform();
        ASSERT_GT(o, 0.0);
        ASSERT_LT(o, 1.0);
    }
}

TEST(SeededRng, IndexConsumption) {
    // n = 1 takes one 32-bit word and returns 0.
    SeededRng rng = rng_from_seed(1);
    // With n = 1 the low half of the product is the word itself, at most 2^32 - 1, so the boundary
    // case that takes a second word cannot arise.
    EXPECT_EQ(rng.uniform_index_below(1), 0u);
    EXPECT_EQ(rng.index(), 1);
    // i = 2^32 - 1 wraps the 32-bit range to 0 and returns the word itself.
    SeededRng a = rng_from_seed(2), b = rng_from_seed(2);
    EXPECT_EQ(a.uniform_index_inclusive(0xFFFFFFFFu), b.draw32());
    // i = 2^64 - 1 returns a 64-bit draw.
    SeededRng c = rng_from_seed(2), d = rng_from_seed(2);
    EXPECT_EQ(c.uniform_index_inclusive(~std::uint64_t{0}), d.draw64());
}

TEST(SeededRng, PoissonOutsideTheDomainDrawsNothing) {
    const double cases[] = {1e20, 0.0, -3.0, NAN, INFINITY};
    for (double lambda : cases) {
        // A new generator for each case, so that an index still at 64 proves that this call drew
        // nothing.
        SeededRng rng = rng_from_seed(8);
        const double k = rng.poisson(lambda);
        // NaN compares unequal to itself and needs its own check.
        if (std::isnan(lambda)) {
            EXPECT_TRUE(std::isnan(k));
        } else {
            EXPECT_EQ(k, lambda);
        }
        EXPECT_EQ(rng.index(), 64) << lambda;
    }
}

TEST(SeededRng, ZigguratTablesFollowTheRecursion) {
    const auto& n = detail::normal_ziggurat();
    // Stored as given, so exact equality holds; x[0] comes out of a division and an exp and gets a
    // tolerance.
    EXPECT_EQ(n.x[1], 3.654152885361009);
    EXPECT_EQ(n.x[256], 0.0);
    EXPECT_EQ(n.f[256], 1.0);
    EXPECT_NEAR(n.x[0], 3.910757959537090, 1e-12);
    // Strict order matters to the samplers: the fast acceptance test relies on each layer being
    // wider than the next, and the wedge test on the density rising between them.
    for (int i = 0; i < 256; ++i) {
        EXPECT_GT(n.x[i], n.x[i + 1]) << i;
        EXPECT_LT(n.f[i], n.f[i + 1]) << i;
    }
    const auto& e = detail::exponential_ziggurat();
    EXPECT_EQ(e.x[1], 7.69711747013105);
    EXPECT_EQ(e.x[256], 0.0);
    for (int i = 0; i < 256; ++i) EXPECT_GT(e.x[i], e.x[i + 1]) << i;
}

// Every generator row of the known-answer table, replayed natively.
TEST(SeededRng, KnownAnswers) {
    const auto rows = testing::read_known_answers();
    // Keeps an empty or truncated table from passing unnoticed.
    ASSERT_GT(rows.size(), 10u);
    int checked = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE("known-answer line " + std::to_string(row.line));
        const auto& a = row.args;
        const auto& v = row.values;
        if (row.op == "sample" || row.op == "sample_hash") continue;  // noise_test
        // The first argument is the seed. A generator per row makes the rows independent of their
        // order in the table.
        SeededRng rng = rng_from_seed(dec_u64(a.at(0)));
        ++checked;
        if (row.op == "key") {
            for (int i = 0; i < 8; ++i) EXPECT_EQ(rng.key()[i], hex_u64(v.at(i)));
        } else if (row.op == "draw32") {
            // Several values in a row are consecutive draws from the same generator, so they also
            // check how many words each draw consumes.
            for (const auto& x : v) EXPECT_EQ(rng.draw32(), hex_u64(x));
        } else if (row.op == "draw64") {
            for (const auto& x : v) EXPECT_EQ(rng.draw64(), hex_u64(x));
        } else if (row.op == "unit_uniform") {
            for (const auto& x : v) EXPECT_EQ(bits_of(rng.unit_uniform()), hex_u64(x));
        } else if (row.op == "open_unit_uniform") {
            for (const auto& x : v) EXPECT_EQ(bits_of(rng.open_unit_uniform()), hex_u64(x));
        } else if (row.op == "index_below") {
            for (const auto& x : v) EXPECT_EQ(rng.uniform_index_below(dec_u64(a.at(1))), dec_u64(x));
        } else if (row.op == "index_inclusive") {
            for (const auto& x : v) EXPECT_EQ(rng.uniform_index_inclusive(dec_u64(a.at(1))), dec_u64(x));
        } else if (row.op == "normal") {
            for (const auto& x : v) EXPECT_EQ(bits_of(rng.standard_normal()), hex_u64(x));
        } else if (row.op == "exponential") {
            for (const auto& x : v) EXPECT_EQ(bits_of(rng.standard_exponential()), hex_u64(x));
        } else if (row.op == "normal_at" || row.op == "exponential_at") {
            // The draw at a given position, labelled with its rare path.
            const bool normal = row.op == "normal_at";
            double x = 0.0;
            // Positions count from 0, so position 0 takes one draw. The earlier variates must be
            // replayed because rejection makes the number of words per variate vary.
            for (std::uint64_t i = 0; i <= dec_u64(a.at(1)); ++i) {
                x = normal ? rng.standard_normal() : rng.standard_exponential();
            }
            EXPECT_EQ(bits_of(x), hex_u64(v.at(0))) << a.at(2);
            // The tail branch returns R plus a non-negative amount with a sign, so a smaller
            // magnitude would mean the row took another path.
            if (normal && a.at(2) == "tail") { EXPECT_GE(std::fabs(x), 3.654152885361009); }
        } else if (row.op == "gamma") {
            const double shape = std::stod(a.at(1)), scale = std::stod(a.at(2));
            for (const auto& x : v) EXPECT_EQ(bits_of(rng.sample_gamma(shape, scale)), hex_u64(x));
        } else if (row.op == "gamma_at") {
            const double shape = std::stod(a.at(1)), scale = std::stod(a.at(2));
            double x = 0.0;
            // Argument 3 is the position and argument 4 the label printed on failure; the Poisson
            // rows below have no scale, which moves both forward by one.
            for (std::uint64_t i = 0; i <= dec_u64(a.at(3)); ++i) x = rng.sample_gamma(shape, scale);
            EXPECT_EQ(bits_of(x), hex_u64(v.at(0))) << a.at(4);
        } else if (row.op == "poisson") {
            const double lambda = std::stod(a.at(1));
            for (const auto& x : v) EXPECT_EQ(bits_of(rng.poisson(lambda)), hex_u64(x));
        } else if (row.op == "poisson_at") {
            const double lambda = std::stod(a.at(1));
            double k = 0.0;
            for (std::uint64_t i = 0; i <= dec_u64(a.at(2)); ++i) k = rng.poisson(lambda);
            EXPECT_EQ(bits_of(k), hex_u64(v.at(0))) << a.at(3);
        } else {
            // A misspelt or new operation fails here instead of being skipped.
            ADD_FAILURE() << "unknown known-answer row " << row.op;
        }
    }
    // Rows left to the other test do not count, so a table holding nothing else would fail.
    EXPECT_GT(checked, 0);
}

}  // namespace
}  // namespace korvel::stats
