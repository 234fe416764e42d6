// The WGSL library run for real (on a CPU Vulkan driver where no GPU
// exists), against 64-bit references computed here.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "gpu/device_draws.h"
#include "gpu/gpu_test_util.h"
#include "gpu/monte_carlo_context.h"
#include "gpu/noise_slot.h"
#include "gpu/sampling_kernel.h"
#include "gpu/wgsl_library.h"
#include "gpu/wgsl_lowering.h"
#include "formula/formula.h"

namespace korvel::gpu {
namespace {

using stats::NoiseModel;

// ---- references -------------------------------------------------------------
std::pair<std::uint32_t, std::uint32_t> philox_reference(std::uint32_t x, std::uint32_t y, std::uint32_t key) {
    // Each round multiplies x by the fixed constant and splits the 64-bit product between the two
    // words. With x, y and key all 0 the first round leaves both words 0, and the second gives x =
    // 0x9E3779B9 and y = 0, because by then the key has been stepped once.
    for (int round = 0; round < 10; ++round) {
        std::uint64_t product = std::uint64_t{x} * 0xD256D193u;
        // The high word is mixed with the old y, so it has to be taken before y is overwritten
        // with the low word. Widening x to 64 bits first is what keeps the high word at all.
        std::uint32_t next_x = static_cast<std::uint32_t>(product >> 32) ^ key ^ y;
        y = static_cast<std::uint32_t>(product);
        x = next_x;
        // The key wraps modulo 2^32. It is stepped after its use, so the first round sees the
        // caller's key unchanged and the step after the tenth round has no effect.
        key += 0x9E3779B9u;
    }
    return {x, y};
}

// The 64-bit side of both seeding functions of the library. The tests pass y = seed to mirror
// init_rng and y = tile ^ seed to mirror init_rng_tiled, so tile 0 gives the same state as the
// untiled form.
std::uint32_t seeded_reference(std::uint32_t x, std::uint32_t y, std::uint32_t seed) {
    auto [a, b] = philox_reference(x, y, seed ^ kPhiloxKeyMask);
    return (a ^ b) == 0 ? 1u : (a ^ b);
}

// Prepends the generator library and declares `out` at binding 0. A body therefore must not
// declare `out` again, and its own inputs start at binding 1.
std::string with_library(const std::string& body) {
    return std::string(wgsl_rng_library()) + "\n@group(0) @binding(0) var<storage, read_write> out: array<u32>;\n" +
           body;
}

// A kernel `main` whose invocation i runs `body` when the input array args
// (binding 1) holds its `stride` words.
std::string over_args(std::uint32_t stride, const std::string& body) {
    // Turns the length of args from words into rows for the bounds check. A stride of 3 gives
    // `arrayLength(&args) / 3u`, while a stride of 1 needs no division and leaves the text empty.
    const std::string words = stride == 1 ? "" : " / " + std::to_string(stride) + "u";
    // Invocations come in whole workgroups of 256, so there are usually more of them than rows.
    // Covering 267 rows takes 512 invocations, and the 245 beyond the end must return before they
    // index args or out.
    return with_library(R"(
@group(0) @binding(1) var<storage, read> args: array<u32>;
@compute @workgroup_size(256)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
    let i = gid.x;
    if (i >= arrayLength(&args))" + words + R"() {
        return;
    }
)" + body + "}\n");
}

// ---- generator ----------------------------------------------------------------
TEST(WgslGenerator, PhiloxKnownAnswersAndMulHi) {
    KORVEL_KERNEL_DEVICE(device);
    // A row is x, y and key. Four words come back: the two Philox words, then the high words of x
    // * key and of y * y, so mul_hi is also checked apart from the rounds that depend on it.
    const std::string source = over_args(3, R"(
    let r = philox2x32(vec2<u32>(args[3u * i], args[3u * i + 1u]), args[3u * i + 2u]);
    out[4u * i] = r.x;
    out[4u * i + 1u] = r.y;
    out[4u * i + 2u] = mul_hi(args[3u * i], args[3u * i + 2u]);
    out[4u * i + 3u] = mul_hi(args[3u * i + 1u], args[3u * i + 1u]);
)");
    // Random123's three known answers of Philox2x32-10 first, then edges of
    // the 16-bit-halves product and a spread of words.
    std::vector<std::uint32_t> args = {0, 0, 0, 0xffffffffu, 0xffffffffu, 0xffffffffu,
                                       0x243f6a88u, 0x85a308d3u, 0x13198a2eu};
    // The ordered pairs of these words add 64 rows. The list includes the multiplier of the Philox
    // round, and the third word is derived from b so that the key changes from row to row without
    // equalling b.
    const std::uint32_t edges[] = {0, 1, 0xFFFFu, 0x10000u, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu, 0xD256D193u};
    for (std::uint32_t a : edges)
        for (std::uint32_t b : edges) args.insert(args.end(), {a, b, b ^ 0x5A5A5A5Au});
    std::uint32_t s = 12345;
    // xorshift32 advances s in place, and the elements of a braced list are evaluated from left to
    // right, so the rows are the same on each run.
    for (int i = 0; i < 200; ++i)
        args.insert(args.end(),
                    {device_draws::xorshift32(s), device_draws::xorshift32(s), device_draws::xorshift32(s)});
    // 3 known rows, 64 edge rows and 200 random rows make n = 267, with four output words for
    // each.
    const std::size_t n = args.size() / 3;
    std::vector<std::uint32_t> got = test::run_kernel(device, source, "main", n, 4 * n, args);

    // Row k belongs to the k-th triple at the front of args, so those three must stay first. Fixed
    // answers catch a mistake that philox_reference and the shader might share, which the
    // comparison below could not.
    const std::uint32_t known[3][2] = {{0xff1dae59u, 0x6cd10df2u}, {0x2c3f628bu, 0xab4fd7adu}, {0xdd7ce038u, 0xf62a4c12u}};
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(got[4 * k], known[k][0]) << k;
        EXPECT_EQ(got[4 * k + 1], known[k][1]) << k;
    }
    for (std::size_t i = 0; i < n; ++i) {
        std::uint32_t x = args[3 * i], y = args[3 * i + 1], key = args[3 * i + 2];
        auto [rx, ry] = philox_reference(x, y, key);
        ASSERT_EQ(got[4 * i], rx) << i;
        ASSERT_EQ(got[4 * i + 1], ry) << i;
        // The operand is widened before the multiplication. A 32-bit product would already have
        // lost the high word that the shift extracts.
        ASSERT_EQ(got[4 * i + 2], static_cast<std::uint32_t>((std::uint64_t{x} * key) >> 32)) << i;
        ASSERT_EQ(got[4 * i + 3], static_cast<std::uint32_t>((std::uint64_t{y} * y) >> 32)) << i;
    }
}

// Six words per row cover the two seeding functions, two successive xorshift outputs, the state
// they leave behind, and one rand_f32 taken from a raw state that does not pass through seeding.
TEST(WgslGenerator, SeedingAndXorshiftDraws) {
    KORVEL_KERNEL_DEVICE(device);
    const std::string source = over_args(3, R"(
    var tiled = init_rng_tiled(args[3u * i], args[3u * i + 1u], args[3u * i + 2u]);
    var plain = init_rng(args[3u * i], args[3u * i + 2u]);
    out[6u * i] = tiled;
    out[6u * i + 1u] = plain;
    out[6u * i + 2u] = xorshift32(&tiled);
    out[6u * i + 3u] = xorshift32(&tiled);
    out[6u * i + 4u] = tiled;
    var raw = args[3u * i + 1u];
    out[6u * i + 5u] = bitcast<u32>(rand_f32(&raw));
)");
    // (index, tile or raw state, seed); the last rows put the largest
    // xorshift outputs under rand_f32.
    std::vector<std::uint32_t> args;
    // The tile changes every seven rows and the seed cycles through five values that differ in
    // both 16-bit halves. Row 8, for example, is index 8, tile 1 and seed 42 + 3 * 0x10001 =
    // 196653.
    for (std::uint32_t i = 0; i < 300; ++i) args.insert(args.end(), {i, i / 7, 42u + (i % 5) * 0x10001u});
    args.insert(args.end(), {5, device_draws::xorshift32_preimage(0xFFFFFFFFu), 1});
    // 0xFFFFFF7F is 2^32 - 129. Floats just below 2^32 are 256 apart, so this lies just under the
    // midpoint 2^32 - 128 and rounds down to 2^32 - 256: the draw stays one step below 1.0.
    args.insert(args.end(), {6, device_draws::xorshift32_preimage(0xFFFFFF7Fu), 1});
    args.insert(args.end(), {7, device_draws::xorshift32_preimage(1u), 1});
    // Philox gives equal halves for this counter and seed: a zero state,
    // which must become 1 (found by search; xorshift32 never leaves 0).
    args.insert(args.end(), {184503819u, 0, 1002u});
    // Confirms that the row really reaches the zero case before anything relies on it. Its tile is
    // 0, so tile ^ seed equals seed and both seeding functions meet the same zero fold.
    auto [zx, zy] = philox_reference(184503819u, 1002u, 1002u ^ kPhiloxKeyMask);
    ASSERT_EQ(zx ^ zy, 0u);
    const std::size_t n = args.size() / 3;
    std::vector<std::uint32_t> got = test::run_kernel(device, source, "main", n, 6 * n, args);
    for (std::size_t i = 0; i < n; ++i) {
        std::uint32_t index = args[3 * i], tile = args[3 * i + 1], seed = args[3 * i + 2];
        // The tile enters through the second counter word only; the key depends on the seed alone.
        std::uint32_t tiled = seeded_reference(index, tile ^ seed, seed);
        ASSERT_EQ(got[6 * i], tiled) << i;
        ASSERT_EQ(got[6 * i + 1], seeded_reference(index, seed, seed)) << i;
        // xorshift32 changes `tiled` in place, so the order of these checks matters. The seeded
        // state was compared above, the next two calls give words 2 and 3, and only after both
        // does `tiled` match the state the shader stored in word 4.
        std::uint32_t first = device_draws::xorshift32(tiled);
        ASSERT_EQ(got[6 * i + 2], first) << i;
        ASSERT_EQ(got[6 * i + 3], device_draws::xorshift32(tiled)) << i;
        ASSERT_EQ(got[6 * i + 4], tiled) << i;
        std::uint32_t raw = tile;
        // Multiplying by 2^-32 is exact, so the one rounding is the conversion of the 32-bit
        // integer to float. That is why the bits can be compared without a tolerance.
        float u = static_cast<float>(device_draws::xorshift32(raw)) * (1.0f / 4294967296.0f);
        ASSERT_EQ(got[6 * i + 5], std::bit_cast<std::uint32_t>(u)) << i;
    }
    // The largest state rounds to 2^32 in f32: rand_f32 reaches 1.0.
    EXPECT_EQ(std::bit_cast<float>(got[6 * (n - 4) + 5]), 1.0f);
    // These checks count back from the last row: n - 4 holds the largest output, n - 2 the output
    // 1, which becomes 2^-32, and n - 1 the zero fold. A row appended after them would shift all
    // of these indices.
    EXPECT_EQ(std::bit_cast<float>(got[6 * (n - 2) + 5]), 0x1p-32f);
    // Word 1 is the state from init_rng, which must have been replaced by 1 here.
    EXPECT_EQ(got[6 * (n - 1) + 1], 1u);
}

// The normal and gamma draws (shapes 2 and 0.5) of states that start the
// normal's far tails (first outputs 1 to 3000, radii beyond 4.9) and of
// ordinary states are the ones device_draws.h counts exactly, to the last
// bits of the device's log, cos and pow; rand_normal advances the state by
// two outputs. With an angle read from the plain output no such state
// would draw below -5.14.
TEST(WgslGenerator, NormalAndGammaDrawsAreTheOnesCountedExactly) {
    KORVEL_KERNEL_DEVICE(device);
    // Each sampler gets its own copy of the input state because it advances the state it is given.
    // Sharing one would make the gamma draws depend on how many outputs the normal consumed.
    const std::string source = over_args(1, R"(
    var normal_state = args[i];
    out[4u * i] = bitcast<u32>(rand_normal(&normal_state));
    out[4u * i + 1u] = normal_state;
    var gamma_state = args[i];
    out[4u * i + 2u] = bitcast<u32>(sample_gamma(2.0, 1.0, &gamma_state));
    var small_shape_state = args[i];
    out[4u * i + 3u] = bitcast<u32>(sample_gamma(0.5, 1.0, &small_shape_state));
)");
    std::vector<std::uint32_t> states;
    // Each preimage is a state whose next xorshift output is exactly `out`, which places the first
    // output at will instead of waiting for a rare small one to turn up.
    for (std::uint32_t out = 1; out <= 3000; ++out) states.push_back(device_draws::xorshift32_preimage(out));
    std::uint32_t s = 2024;
    for (int k = 0; k < 3000; ++k) states.push_back(device_draws::xorshift32(s));
    const std::size_t n = states.size();
    const std::vector<std::uint32_t> got = test::run_kernel(device, source, "main", n, 4 * n, states);
    std::size_t below = 0;
    for (std::size_t i = 0; i < n; ++i) {
        std::uint32_t normal_state = states[i], stream = states[i], gamma_state = states[i], small = states[i];
        const float normal = device_draws::rand_normal(normal_state);
        // The first output is dropped and the second is compared with the state the shader kept.
        // This works because an xorshift32 output is itself the new state.
        device_draws::xorshift32(stream);
        ASSERT_EQ(got[4 * i + 1], device_draws::xorshift32(stream)) << i;
        const float device_normal = std::bit_cast<float>(got[4 * i]);
        // The tolerance is absolute near 0 and relative further out: a draw of -5 may differ by
        // 1e-5 * 6 = 6e-5.
        ASSERT_NEAR(device_normal, normal, 1e-5 * (1.0 + std::fabs(normal))) << i;
        const float gamma = device_draws::sample_gamma(2.0f, 1.0f, gamma_state);
        ASSERT_NEAR(std::bit_cast<float>(got[4 * i + 2]), gamma, 1e-4 * (1.0 + gamma)) << i;
        const float boosted = device_draws::sample_gamma(0.5f, 1.0f, small);
        // Purely relative, unlike the two checks above. Draws of shape 0.5 crowd towards 0, where
        // an absolute term would accept almost anything: a draw of 1e-6 may be off by 1e-10 here,
        // not by 1e-4.
        ASSERT_NEAR(std::bit_cast<float>(got[4 * i + 3]), boosted, 1e-4 * boosted) << i;
        below += device_normal < -5.2f;
    }
    // At least one device draw must have gone below -5.2. Otherwise the comparisons could all pass
    // without the far lower tail having been reached.
    EXPECT_GT(below, 0u);
}

// ---- draw_residual -------------------------------------------------------------
constexpr std::uint32_t kDrawInvocations = 2048;
// The kernel text in draws() writes this count out as the literal 8u, both in the loop bound and
// in the index, so the two must change together. With 2048 invocations it gives 16384 draws.
constexpr std::uint32_t kDrawsPerInvocation = 8;

// The words `main` writes to `out` over `invocations` invocations, each
// seeding `rng` with init_rng(i, seed) and then running `body`, with noise
// slot 0 (binding 1) holding `slot` for draw_residual.
std::vector<std::uint32_t> run_draw_kernel(const GpuDevice& device, const GpuNoiseSlot& slot,
                                           std::uint32_t invocations, std::uint32_t seed, std::size_t out_words,
                                           const std::string& body) {
    // The number of invocations is written into the source as a literal. Binding 1 holds the noise
    // parameters here, so its length says nothing about how many invocations should run.
    const std::string source = with_library(R"(
@group(0) @binding(1) var<storage, read> noise_params: array<f32>;
)" + std::string(wgsl_draw_residual()) + R"(
@compute @workgroup_size(256)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
    let i = gid.x;
    if (i >= )" + std::to_string(invocations) + R"(u) {
        return;
    }
    var rng = init_rng(i, )" + std::to_string(seed) + "u);\n" + body + "}\n");
    // run_kernel takes 32-bit words, so the slot is copied bit by bit rather than converted. All
    // of the slot's bytes must fit in slot.size() words, which requires elements of four bytes.
    std::vector<std::uint32_t> words(slot.size());
    std::memcpy(words.data(), slot.data(), sizeof slot);
    return test::run_kernel(device, source, "main", invocations, out_words, words);
}

// Every draw of kDrawInvocations invocations, each drawing
// kDrawsPerInvocation times from slot 0 after init_rng(i, 7).
std::vector<float> draws(const GpuDevice& device, const GpuNoiseSlot& slot) {
    // Draw k of invocation i lands in word 8 * i + k. The state is seeded once per invocation and
    // carried through its eight draws, so this also exercises what draw_residual leaves in rng.
    std::vector<std::uint32_t> got = run_draw_kernel(device, slot, kDrawInvocations, 7,
                                                      kDrawInvocations * kDrawsPerInvocation, R"(
    for (var k = 0u; k < 8u; k = k + 1u) {
        out[8u * i + k] = bitcast<u32>(draw_residual(0u, &rng));
    }
)");
    std::vector<float> values(got.size());
    std::memcpy(values.data(), got.data(), got.size() * 4);
    return values;
}

// Takes the Result itself so that the tests can pass a factory call directly. The checks are
// EXPECT because the ASSERT macros return without a value and cannot be used in a function that
// returns one.
GpuNoiseSlot slot_of(Result<NoiseModel> model) {
    EXPECT_TRUE(model.ok());
    GpuResult<GpuNoiseCode> code = noise_model_to_gpu_slot(*model);
    EXPECT_TRUE(code.ok());
    return gpu_noise_slot(*code, false);
}

// Takes 16384 draws per family and compares their sample mean and variance with the closed forms
// that the same NoiseModel reports, so the families listed must have both moments.
TEST(WgslDrawResidual, MomentsOfEveryFamily) {
    KORVEL_KERNEL_DEVICE(device);
    struct Case {
        const char* name;
        Result<NoiseModel> model;
        // Set for the counting distributions, whose draws must also be whole numbers and not
        // negative. Matching moments alone would not show that.
        bool integral = false;
    };
    // The Poisson means 29.9 and 30 sit on either side of the switch from the product of uniforms
    // to the normal branch, so a shift of that threshold or an error in either branch shows up
    // here.
    Case cases[] = {
        {"gaussian", NoiseModel::gaussian(1, 2)},
        {"log-normal", NoiseModel::log_normal(0.5, 0.25)},
        {"exponential", NoiseModel::exponential(4)},
        {"uniform", NoiseModel::uniform(-1, 3)},
        {"weibull", NoiseModel::weibull(1.5, 2)},
        {"rayleigh", NoiseModel::rayleigh(0.7)},
        {"gumbel", NoiseModel::gumbel(1, 0.5)},
        {"truncated normal", NoiseModel::truncated_normal(0, 1, -1, 2)},
        {"gamma, shape below 1", NoiseModel::gamma(0.5, 2)},
        {"gamma", NoiseModel::gamma(3, 0.5)},
        {"beta", NoiseModel::beta(2, 5)},
        {"student t", NoiseModel::student_t(10, 1, 2)},
        {"poisson, product branch", NoiseModel::poisson(29.9), true},
        {"poisson, small", NoiseModel::poisson(3.5), true},
        {"poisson, normal branch", NoiseModel::poisson(30), true},
        {"binomial", NoiseModel::binomial(12, 0.25), true},
    };
    for (Case& c : cases) {
        ASSERT_TRUE(c.model.ok()) << c.name;
        std::vector<float> v = draws(device, slot_of(c.model));
        double mean = 0, m2 = 0;
        for (float x : v) mean += x;
        mean /= static_cast<double>(v.size());
        for (float x : v) m2 += (x - mean) * (x - mean);
        // The squared deviations are taken from the sample's own mean, hence the division by n -
        // 1. Sums are kept in double so that adding 16384 floats does not blur the result.
        double variance = m2 / static_cast<double>(v.size() - 1);
        double want_mean = *c.model->mean(), want_variance = *c.model->variance();
        // The standard error of the mean sets the tolerance. For a Poisson mean of 30 the variance
        // is also 30, so it is sqrt(30 / 16384), about 0.043, and the sample mean may be off by
        // about 0.21. The variance may be off by a tenth, from 27 to 33.
        double se = std::sqrt(want_variance / static_cast<double>(v.size()));
        EXPECT_NEAR(mean, want_mean, 5 * se) << c.name;
        EXPECT_NEAR(variance, want_variance, 0.1 * want_variance) << c.name;
        if (c.integral)
            for (float x : v) {
                ASSERT_EQ(x, std::floor(x)) << c.name;
                ASSERT_GE(x, 0.0f) << c.name;
            }
    }
}

TEST(WgslDrawResidual, CauchyQuartilesAndFallbacks) {
    KORVEL_KERNEL_DEVICE(device);
    // Cauchy has no moments: its median and quartiles are location and
    // location plus or minus scale.
    std::vector<float> v = draws(device, slot_of(NoiseModel::cauchy(2, 0.5)));
    double below = 0, inside = 0;
    for (float x : v) {
        below += x < 2.0f;
        inside += x > 1.5f && x < 2.5f;
    }
    // The standard error of an observed fraction is sqrt(p * (1 - p) / n), which is 0.5 / sqrt(n)
    // at p = 0.5. For 16384 draws that is 0.0039, so both fractions must lie within about 0.0195
    // of one half.
    const double n = static_cast<double>(v.size()), half_se = 0.5 / std::sqrt(n);
    EXPECT_NEAR(below / n, 0.5, 5 * half_se);
    EXPECT_NEAR(inside / n, 0.5, 5 * half_se);

    // A truncated normal whose window no try reaches returns its clamped mean.
    for (float x : draws(device, slot_of(NoiseModel::truncated_normal(0, 1, 50, 60)))) ASSERT_EQ(x, 50.0f);

    // Tiny Beta shapes make both gamma draws underflow to 0: then 0.5.
    std::vector<float> beta = draws(device, slot_of(NoiseModel::beta(1e-3, 1e-3)));
    std::size_t halves = 0;
    for (float x : beta) {
        ASSERT_GE(x, 0.0f);
        ASSERT_LE(x, 1.0f);
        halves += x == 0.5f;
    }
    // The range checks would also pass if no draw had reached the fallback, so at least one exact
    // 0.5 is required.
    EXPECT_GT(halves, 0u);
}

// A Poisson draw below a mean of 30 is the product of mixed uniforms that
// device_draws.h counts exactly.
TEST(WgslDrawResidual, PoissonDrawsAreTheOnesCountedExactly) {
    KORVEL_KERNEL_DEVICE(device);
    constexpr std::uint32_t n = 4096;
    std::vector<std::uint32_t> got = run_draw_kernel(device, slot_of(NoiseModel::poisson(20)), n, 11, n, R"(
    out[i] = bitcast<u32>(draw_residual(0u, &rng));
)");
    for (std::uint32_t i = 0; i < n; ++i) {
        // Rebuilds the state that init_rng(i, 11) gives on the device, where the seed is both the
        // second counter word and the source of the key.
        std::uint32_t state = seeded_reference(i, 11, 11);
        // Both sides are whole counts, so they must agree exactly. One uniform treated differently
        // would change a count or leave it equal, with no small error in between to allow for.
        ASSERT_EQ(std::bit_cast<float>(got[i]), device_draws::poisson_product(20.0f, state)) << i;
    }
}

TEST(WgslDrawResidual, DiracTakesNoDraw) {
    KORVEL_KERNEL_DEVICE(device);
    // Each invocation writes the draw and the state before and after it, three words for each of
    // 300 invocations. -2.25 is exact in 32 bits, so the value can be compared for equality.
    std::vector<std::uint32_t> got = run_draw_kernel(device, slot_of(NoiseModel::dirac(-2.25)), 300, 3, 900, R"(
    let before = rng;
    let x = draw_residual(0u, &rng);
    out[3u * i] = bitcast<u32>(x);
    out[3u * i + 1u] = before;
    out[3u * i + 2u] = rng;
)");
    for (std::uint32_t i = 0; i < 300; ++i) {
        ASSERT_EQ(std::bit_cast<float>(got[3 * i]), -2.25f) << i;
        ASSERT_EQ(got[3 * i + 2], got[3 * i + 1]) << i;  // the generator did not move
        // Checks the state against the seeding as well. Two equal words alone would also result
        // from a state that was never set.
        ASSERT_EQ(got[3 * i + 1], seeded_reference(i, 3, 3)) << i;
    }
}

// ---- the guards of the 32-bit evaluation -------------------------------------------

TEST(WgslDivisorGuard, MarksTheInvocationAndItsResult) {
    KORVEL_KERNEL_DEVICE(device);
    // Per invocation a divisor d and a robustness r: the guarded quotient
    // 1 / d, the mark, and the value the sample reports for r.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const struct {
        float divisor;
        float robustness;
        float quotient;  ///< NaN: not compared
        // Whether divisor_vanishes must have set guard_fired for this invocation.
        bool marked;
        float reported;  ///< NaN: a NaN
    } cases[] = {
        {0.0f, 1.0f, 1e38f, true, nan},
        {-0.0f, -1.0f, 1e38f, true, nan},
        {5e-10f, -2.0f, 1e38f, true, nan},
        {-1e-9f, 3.0f, -1e9f, false, 3.0f},  // |d| < 1e-9 is strict
        {2.0f, nan, 0.5f, false, -inf},      // a NaN robustness counts like -inf
        {2.0f, -inf, 0.5f, false, -inf},
        {2.0f, inf, 0.5f, false, inf},
        {nan, 4.0f, nan, false, 4.0f},
    };
    constexpr std::uint32_t n = std::size(cases);
    std::vector<std::uint32_t> input;
    // Operands travel as bit patterns, so -0.0, the infinities and the NaNs reach the shader
    // unchanged. Case i occupies words 2 * i and 2 * i + 1.
    for (const auto& c : cases) {
        input.push_back(std::bit_cast<std::uint32_t>(c.divisor));
        input.push_back(std::bit_cast<std::uint32_t>(c.robustness));
    }
    // divisor_vanishes both answers and sets the invocation's mark, so q must be computed before
    // guard_fired is read and before sample_result turns the mark into a NaN. select evaluates
    // both of its values: 1.0 / d is computed even for d = 0 and then dropped in favour of 1e38.
    const std::string source = with_library(std::string(wgsl_sample_guards()) + R"(
@group(0) @binding(1) var<storage, read> values: array<f32>;

@compute @workgroup_size(256)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
    let i = gid.x;
    if (i >= )" + std::to_string(n) + R"(u) {
        return;
    }
    let d = values[2u * i];
    let r = values[2u * i + 1u];
    let q = select(1.0 / d, 1e38, divisor_vanishes(d));
    out[3u * i] = bitcast<u32>(q);
    out[3u * i + 1u] = select(0u, 1u, guard_fired);
    out[3u * i + 2u] = bitcast<u32>(sample_result(r));
}
)");
    std::vector<std::uint32_t> got = test::run_kernel(device, source, "main", n, 3 * n, input);
    ASSERT_EQ(got.size(), 3 * n);
    for (std::uint32_t i = 0; i < n; ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(i);
        if (!std::isnan(c.quotient)) {
            // Allows a few units in the last place, because WGSL does not require a correctly
            // rounded division.
            EXPECT_FLOAT_EQ(std::bit_cast<float>(got[3 * i]), c.quotient);
        }
        EXPECT_EQ(got[3 * i + 1], c.marked ? 1u : 0u);
        const float reported = std::bit_cast<float>(got[3 * i + 2]);
        // NaN differs from itself, so it needs its own test. In the first row the robustness 1.0
        // is an ordinary value, yet the mark must turn the report into NaN; in the fifth an
        // unmarked NaN robustness must be reported as -inf.
        if (std::isnan(c.reported)) {
            EXPECT_TRUE(std::isnan(reported)) << reported;
        } else {
            EXPECT_EQ(reported, c.reported);
        }
    }
}

TEST(WgslSampleGuards, FireOutsideWhatTheDeviceEvaluatesAsTheCpu) {
    KORVEL_KERNEL_DEVICE(device);
    // Per invocation a guard (0 sqrt_argument, 1 log_argument, 2
    // exp_argument, 3 power) with its operands: the value the kernel goes
    // on with and whether the guard fired.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // The rows sit on both sides of each limit. The smallest normal float, 1.17549435e-38, passes
    // the log guard and 1e-39 does not. For exp, 87 passes and 87.5 is clamped to 87; e^87 is
    // about 6e37 and e^-87 about 1.6e-38, both still normal floats.
    const struct {
        std::uint32_t guard;
        // Only power reads b; the rows of the other guards leave it 0.
        float a, b;
        float value;  ///< NaN: not compared
        bool fired;
    } cases[] = {
        {0, 4.0f, 0, 4.0f, false},
        {0, -0.0f, 0, 0.0f, false},
        {0, -1e-30f, 0, 0.0f, true},
        {0, nan, 0, nan, true},
        {1, 0.5f, 0, 0.5f, false},
        {1, 1.17549435e-38f, 0, 1.17549435e-38f, false},
        {1, 1e-39f, 0, 1e-38f, true},  // subnormal
        {1, 0.0f, 0, 1e-38f, true},
        {1, -2.0f, 0, 1e-38f, true},
        {2, 87.0f, 0, 87.0f, false},
        {2, -87.0f, 0, -87.0f, false},
        {2, 87.5f, 0, 87.0f, true},
        {2, -100.0f, 0, -87.0f, true},
        {3, 2.0f, 3.0f, 8.0f, false},
        {3, -2.0f, 3.0f, -8.0f, false},  // integral exponents of a negative base
        {3, -2.0f, 2.0f, 4.0f, false},
        {3, -2.0f, -1.0f, -0.5f, false},
        {3, 0.0f, 0.0f, 1.0f, false},   // a zero exponent gives 1, whatever the base
        {3, -3.0f, 0.0f, 1.0f, false},
        {3, nan, 0.0f, 1.0f, false},
        {3, 0.0f, 2.5f, 0.0f, false},
        {3, -2.0f, 0.5f, nan, true},    // the CPU's NaN
        {3, 0.0f, -1.0f, nan, true},    // the CPU's infinity
        {3, 10.0f, 40.0f, nan, true},   // beyond the 32-bit range
        {3, 10.0f, -40.0f, nan, true},  // below the normal range
        {3, inf, 2.0f, nan, true},
    };
    constexpr std::uint32_t n = std::size(cases);
    std::vector<std::uint32_t> input;
    for (const auto& c : cases) {
        // The guard number goes in as a plain integer and the operands as float bits. The shader
        // therefore declares the array as u32 and casts only the last two words of each row.
        input.push_back(c.guard);
        input.push_back(std::bit_cast<std::uint32_t>(c.a));
        input.push_back(std::bit_cast<std::uint32_t>(c.b));
    }
    // power sits under `default` because WGSL requires a switch to have that clause. guard_fired
    // is read after the switch, once the chosen guard has had its chance to set it.
    const std::string source = with_library(std::string(wgsl_sample_guards()) + R"(
@group(0) @binding(1) var<storage, read> values: array<u32>;

@compute @workgroup_size(256)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
    let i = gid.x;
    if (i >= )" + std::to_string(n) + R"(u) {
        return;
    }
    let a = bitcast<f32>(values[3u * i + 1u]);
    let b = bitcast<f32>(values[3u * i + 2u]);
    var v = 0.0;
    switch (values[3u * i]) {
        case 0u: { v = sqrt_argument(a); }
        case 1u: { v = log_argument(a); }
        case 2u: { v = exp_argument(a); }
        default: { v = power(a, b); }
    }
    out[2u * i] = bitcast<u32>(v);
    out[2u * i + 1u] = select(0u, 1u, guard_fired);
}
)");
    std::vector<std::uint32_t> got = test::run_kernel(device, source, "main", n, 2 * n, input);
    ASSERT_EQ(got.size(), 2 * n);
    for (std::uint32_t i = 0; i < n; ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(::testing::Message() << "guard " << c.guard << " of " << c.a << ", " << c.b);
        if (!std::isnan(c.value)) {
            // The comparison treats 0.0 and -0.0 as equal, so the sign that sqrt_argument gives a
            // zero is left open, and it grants power a few units in the last place.
            EXPECT_FLOAT_EQ(std::bit_cast<float>(got[2 * i]), c.value);
        }
        // Checked for every row. Where the expected value is NaN this is the only check, since
        // what the kernel goes on with after the guard has fired does not matter there.
        EXPECT_EQ(got[2 * i + 1], c.fired ? 1u : 0u);
    }
}

// ---- the estimate's context and the counting reduction ---------------------------
// A simulation kernel that only copies base_state into results: the
// reduction then counts known values.
std::string copy_kernel(bool with_times) {
    // with_times adds the array at binding 5 and a use of it. It has to agree with the has_times
    // given to create_monte_carlo_context; RefusesKernelsItCannotBuild mixes the two on purpose.
    std::string s(wgsl_params_header());
    s += wgsl_rng_library();
    if (with_times) s += "\n@group(0) @binding(5) var<storage, read> times_buf: array<f32>;\n";
    s += wgsl_draw_residual();
    s += '\n';
    // The head leaves the function open: the lines added next are its body, and the closing brace
    // comes with the line that writes results. They use `rng`, which has to be declared by the
    // text added so far.
    s += simulation_kernel_head("i");
    // The sample's bits pass unchanged; the unused term keeps every binding.
    s += "    let unused = 0.0 * noise_params[0] * rand_f32(&rng)";
    s += with_times ? " * times_buf[0];\n" : ";\n";
    // The sample is moved as u32 so that NaN payloads, which the reduction tells apart, do not
    // pass through float arithmetic. With the zero noise parameters of reduce_counts `unused` is
    // 0, so the select takes the copied bits.
    s += "    results[i] = select(bitcast<u32>(base_state[i]), 1u, unused != 0.0);\n}\n";
    s += wgsl_reduce_count_kernel();
    return s;
}

// Per-workgroup counts of `values` by the context's two pipelines.
std::vector<float> reduce_counts(const GpuMonteCarloContext& ctx, const std::vector<float>& values) {
    // Uploads the values as base_state, runs the simulation and then the reduction over them, and
    // returns one float per workgroup. On a buffer failure the result is empty, which the caller's
    // size check reports.
    const GpuDevice& d = ctx.device;
    const auto n = static_cast<std::uint32_t>(values.size());
    // Rounds up, so a partial last workgroup still gets its count: 257 values give 2 groups and 1
    // value gives 1.
    const std::uint32_t groups = (n + 255) / 256;
    using namespace wgpu::buffer_usage;
    // The bytes are uploaded as they stand, so the order and size of these four 4-byte fields must
    // match the uniform struct declared by wgsl_params_header.
    struct { std::uint32_t n_samples, seed; float threshold; std::uint32_t tile_index; } params{n, 42, 0.0f, 0};
    const float noise[8] = {};
    const float times[2] = {0.0f, 1.0f};
    Result<OwnedBuffer> b_params = d.create_buffer_with("params", Uniform, &params, sizeof params);
    Result<OwnedBuffer> b_results = d.create_buffer("results", Storage, 4ull * n);
    Result<OwnedBuffer> b_reduction = d.create_buffer("reduction", Storage | CopySrc, 4ull * groups);
    Result<OwnedBuffer> b_base = d.create_buffer_with("base state", Storage, values.data(), 4ull * n);
    Result<OwnedBuffer> b_noise = d.create_buffer_with("noise params", Storage, noise, sizeof noise);
    Result<OwnedBuffer> b_times = d.create_buffer_with("times", Storage, times, sizeof times);
    // WebGPU allows a MapRead buffer no other usage than CopyDst, so the storage buffer with the
    // counts cannot be mapped itself and is copied here first.
    Result<OwnedBuffer> b_readback = d.create_buffer("readback", MapRead | CopyDst, 4ull * groups);
    // Every result is checked before any of them is dereferenced below.
    for (auto* b : {&b_params, &b_results, &b_reduction, &b_base, &b_noise, &b_times, &b_readback})
        if (!b->ok()) {
            ADD_FAILURE() << b->error().message();
            return {};
        }
    // Listed in binding order. The times buffer comes last, at index 5 like its binding in
    // copy_kernel, so that a context without times can simply take the first five.
    const wgpu::Buffer buffers[] = {b_params->get(), b_results->get(), b_reduction->get(),
                                    b_base->get(),   b_noise->get(),   b_times->get()};
    OwnedBindGroup group =
        d.create_bind_group("count bind group", ctx.layout.get(), std::span(buffers).first(ctx.has_times ? 6 : 5));
    const wgpu::Api& a = api();
    wgpu::CommandEncoderDescriptor enc_desc{nullptr, text("count encoder")};
    OwnedCommandEncoder encoder(a.wgpuDeviceCreateCommandEncoder(d.device(), &enc_desc));
    // The simulation must run first, because the reduction reads the results it writes. Both use
    // the same bind group and the same number of workgroups, and each pass is ended before the
    // next begins on the encoder.
    for (wgpu::ComputePipeline pipeline : {ctx.simulation.get(), ctx.reduce.get()}) {
        OwnedComputePass pass(a.wgpuCommandEncoderBeginComputePass(encoder.get(), nullptr));
        a.wgpuComputePassEncoderSetPipeline(pass.get(), pipeline);
        a.wgpuComputePassEncoderSetBindGroup(pass.get(), 0, group.get(), 0, nullptr);
        a.wgpuComputePassEncoderDispatchWorkgroups(pass.get(), groups, 1, 1);
        a.wgpuComputePassEncoderEnd(pass.get());
    }
    a.wgpuCommandEncoderCopyBufferToBuffer(encoder.get(), b_reduction->get(), 0, b_readback->get(), 0, 4ull * groups);
    OwnedCommandBuffer commands(a.wgpuCommandEncoderFinish(encoder.get(), nullptr));
    d.submit(commands.get());
    std::vector<float> counts(groups);
    // The commands have to be submitted before this, since the copy into the readback buffer is
    // one of them.
    if (auto failure = d.read_back(b_readback->get(), counts.data(), 4ull * groups)) ADD_FAILURE() << failure->message;
    // WebGPU reports validation errors through a callback and not from the calls above. Without
    // this check a rejected dispatch might show up only as wrong counts.
    if (auto e = d.take_uncaptured_error()) ADD_FAILURE() << *e;
    return counts;
}

TEST(MonteCarloContext, ReductionCountsExactlyAcrossPartialWorkgroups) {
    std::string why;
    if (!test::kernel_device(why)) GTEST_SKIP() << why;
    for (bool with_times : {false, true}) {
        // CPU adapters are accepted only while the context is created. The switch goes back before
        // the assertion, so a failure that leaves the test early does not leave it on for later
        // tests.
        testing::set_accept_cpu_adapters(true);
        GpuResult<GpuMonteCarloContext> ctx = create_monte_carlo_context(copy_kernel(with_times), with_times);
        testing::set_accept_cpu_adapters(false);
        ASSERT_TRUE(ctx.ok()) << ctx.error().message();
        // The sizes surround the workgroup size. 1000 leaves a last group of 232 samples, and 4097
        // fills 16 groups and puts a single sample in the 17th.
        for (std::uint32_t n : {1u, 255u, 256u, 257u, 1000u, 4097u}) {
            // Satisfying: at least 0, with -0.0 and 0.0 counted. A sample
            // marked uncertain (a NaN of payload 1 when satisfying, 2 when
            // not) adds 512 and its verdict; any other NaN (a guarded sample)
            // makes its workgroup write minus the number of those instead.
            // The second pattern has no guarded sample.
            const float uncertain_yes = std::bit_cast<float>(0x7fc00001u);
            const float uncertain_no = std::bit_cast<float>(0x7fc00002u);
            for (bool with_nan : {true, false}) {
                std::vector<float> values(n);
                // The first matching condition wins, so the order decides mixed cases. Index 39 is
                // divisible by 3 and 13 and becomes -1. Index 91 is 7 * 13: a guarded NaN in the
                // first pattern, an uncertain sample in the second.
                for (std::uint32_t i = 0; i < n; ++i)
                    values[i] = i % 3 == 0                ? -1.0f
                                : i % 7 == 0 && with_nan  ? std::nanf("")
                                : i % 13 == 0             ? uncertain_yes
                                : i % 17 == 0             ? uncertain_no
                                : i % 5 == 0              ? -0.0f
                                : i % 11 == 0             ? 0.0f
                                                          : 2.5f;
                std::vector<float> counts = reduce_counts(*ctx, values);
                ASSERT_EQ(counts.size(), (n + 255) / 256);
                for (std::size_t g = 0; g < counts.size(); ++g) {
                    float want = 0;
                    float nans = 0;
                    for (std::size_t i = 256 * g; i < std::min<std::size_t>(n, 256 * (g + 1)); ++i) {
                        // The two uncertain marks are both NaNs and can be told apart only by
                        // their bits, so they are matched before the comparisons with 0 and the
                        // NaN test below.
                        const auto bits = std::bit_cast<std::uint32_t>(values[i]);
                        if (bits == 0x7fc00001u) {
                            // 512 for the mark plus 1 for the verdict. A group has at most 256
                            // satisfying samples, so the verdicts never carry into the 512s, and
                            // the largest total, 256 * 513 = 131328, is well below 2^24 and exact
                            // in a float.
                            want += 513;
                        } else if (bits == 0x7fc00002u) {
                            want += 512;
                        } else {
                            // A NaN fails the comparison and adds nothing to `want`; it is counted
                            // in `nans` instead.
                            want += values[i] >= 0.0f;
                            nans += std::isnan(values[i]);
                        }
                    }
                    // One guarded sample is enough to replace the whole group's count: with three
                    // of them the group must hold -3, whatever the others say. The sign keeps the
                    // two meanings apart, as a real count is never negative.
                    EXPECT_EQ(counts[g], nans > 0 ? -nans : want) << "n " << n << " group " << g;
                }
            }
        }
    }
}

TEST(MonteCarloContext, RefusesKernelsItCannotBuild) {
    std::string why;
    if (!test::kernel_device(why)) GTEST_SKIP() << why;
    struct Case {
        std::string source;
        bool has_times;
    };
    // Valid shader text with the reduction but no simulation entry point, so the failure has to
    // come from building the pipeline and not from parsing.
    std::string without_simulation(wgsl_params_header());
    without_simulation += wgsl_reduce_count_kernel();
    const Case cases[] = {
        {without_simulation, false},
        {copy_kernel(true), false},  // binding 5 used but not in the layout
        {"fn broken( {", false},
    };
    testing::set_accept_cpu_adapters(true);
    for (const Case& c : cases) {
        GpuResult<GpuMonteCarloContext> ctx = create_monte_carlo_context(c.source, c.has_times);
        ASSERT_FALSE(ctx.ok());
        ASSERT_NE(ctx.error().get_if<gpu_err::ShaderCompile>(), nullptr) << ctx.error().message();
        // rfind with position 0 can match only at the start, which makes this a test for the
        // prefix.
        EXPECT_EQ(ctx.error().message().rfind("the GPU shader did not compile: ", 0), 0u) << ctx.error().message();
        EXPECT_EQ(ctx.error().message().find('\n'), std::string::npos);
    }
    testing::set_accept_cpu_adapters(false);

    // Without the switch a machine without a GPU has no adapter for it.
    if (!probe_gpu_device()) {
        GpuResult<GpuMonteCarloContext> ctx = create_monte_carlo_context(copy_kernel(false), false);
        ASSERT_FALSE(ctx.ok());
        EXPECT_EQ(ctx.error().message(), "no compatible GPU adapter is present");
    }
}


// ---- rounding bounds ------------------------------------------------------------
// Each operation of the term language, lowered with its bound, on inputs whose
// own bounds come from recorded values (bound_load) or are 0 (exact loads):
// for 64-bit inputs anywhere within the inputs' bounds, the CPU's 64-bit
// result lies within the bound of the device's value. This checks both the
// propagation and the device accuracies the bounds assume.

struct BoundCase {
    // The term alone, written in x and y. The test appends " > 0" to parse it, and compares this
    // exact text to find the operations whose result may be either neighbour, so the spelling
    // matters.
    const char* term;
    // The 64-bit reference. Terms of one variable ignore the second argument.
    std::function<double(double, double)> cpu;
    /// Draws x and y.
    std::function<std::pair<float, float>(std::mt19937&)> inputs;
};

// Draws the exponent uniformly, so every decade between 10^lo and 10^hi is equally likely, and
// gives the result a random sign. An exponent of 3 gives 1000 or -1000. Below about -38 the result
// is subnormal as a float.
float magnitude(std::mt19937& rng, double lo, double hi) {
    std::uniform_real_distribution<double> e(lo, hi);
    std::uniform_int_distribution<int> sign(0, 1);
    return static_cast<float>((sign(rng) != 0 ? 1.0 : -1.0) * std::pow(10.0, e(rng)));
}

float uniform(std::mt19937& rng, double lo, double hi) {
    return static_cast<float>(std::uniform_real_distribution<double>(lo, hi)(rng));
}

/// Near a whole number: k plus a few 32-bit steps either way.
float near_whole(std::mt19937& rng, int most) {
    // Starts at a whole number and walks up to three neighbouring floats away. From k = 5 two
    // steps up give 5 + 2 * 2^-21; zero steps give k itself. These are the places where floor,
    // ceil and % jump.
    const float k = static_cast<float>(std::uniform_int_distribution<int>(-most, most)(rng));
    const int steps = std::uniform_int_distribution<int>(-3, 3)(rng);
    float x = k;
    for (int i = 0; i < std::abs(steps); ++i) x = std::nextafter(x, steps > 0 ? 1e30f : -1e30f);
    return x;
}

// For each term and each way of loading, lowers the term with its error bound, evaluates both on
// the device, and then compares the device's value with 64-bit results at points spread over the
// inputs' bounds.
TEST(WgslRoundingBounds, HoldForEveryOperation) {
    KORVEL_KERNEL_DEVICE(device);
    using Pair = std::pair<float, float>;
    auto general = [](std::mt19937& r) {
        // Fractions, magnitudes from 1e-6 to 1e6, and whole numbers, some
        // near 2^24 where sums and products stop being exact.
        auto one = [&r] {
            switch (std::uniform_int_distribution<int>(0, 3)(r)) {
            case 0: return uniform(r, -8, 8);
            // One draw in six goes down to between 1e-40 and 1e-30, which reaches past the
            // smallest normal float, about 1.2e-38.
            case 1: return std::uniform_int_distribution<int>(0, 5)(r) != 0 ? magnitude(r, -6, 6) : magnitude(r, -40, -30);
            case 2: return std::round(uniform(r, -5000, 5000));
            default: return std::round(uniform(r, 16777000, 16777300));
            }
        };
        const float x = one();
        return Pair{x, one()};
    };
    const BoundCase cases[] = {
        {"x + y", [](double x, double y) { return x + y; }, general},
        {"x - y", [](double x, double y) { return x - y; }, general},
        {"x * y", [](double x, double y) { return x * y; }, general},
        {"x / y", [](double x, double y) { return x / y; }, general},
        {"x % y", [](double x, double y) { return std::fmod(x, y); },
         [](std::mt19937& r) {
             // x is built as q * y so that the quotient is often close to a whole number, where
             // the remainder jumps. With y = 3 and q = 7, x is 21 and the remainder 0, while an x
             // just below 21 leaves almost 3.
             const float y = std::uniform_int_distribution<int>(0, 1)(r) != 0 ? near_whole(r, 9) : uniform(r, -3, 3);
             const float q = std::uniform_int_distribution<int>(0, 1)(r) != 0 ? near_whole(r, 3000) : uniform(r, -50, 50);
             return Pair{q * y, y};
         }},
        {"x ^ y", [](double x, double y) { return std::pow(x, y); },
         [](std::mt19937& r) {
             const bool whole = std::uniform_int_distribution<int>(0, 2)(r) == 0;
             const float y = whole ? near_whole(r, 6) : uniform(r, -6, 6);
             const float x = whole ? uniform(r, -9, 9) : magnitude(r, -3, 3);
             // A negative base has a real power only for whole exponents, so its sign is kept just
             // for exponents near a whole number. Those a few steps off give a NaN on the CPU and
             // are passed over.
             return Pair{whole ? x : std::fabs(x), y};
         }},
        {"abs(x)", [](double x, double) { return std::fabs(x); }, general},
        {"sqrt(x)", [](double x, double) { return std::sqrt(x); },
         [](std::mt19937& r) { return Pair{std::fabs(magnitude(r, -30, 30)), 0.0f}; }},
        {"exp(x)", [](double x, double) { return std::exp(x); },
         [](std::mt19937& r) { return Pair{uniform(r, -86, 86), 0.0f}; }},
        {"ln(x)", [](double x, double) { return std::log(x); },
         [](std::mt19937& r) {
             // Half of the inputs lie around 1, where the logarithm crosses 0 and a small error in
             // x is large compared with the result.
             return Pair{std::uniform_int_distribution<int>(0, 1)(r) != 0 ? uniform(r, 0.25, 4) : std::fabs(magnitude(r, -30, 30)), 0.0f};
         }},
        {"log(x)", [](double x, double) { return std::log10(x); },
         [](std::mt19937& r) {
             return Pair{std::uniform_int_distribution<int>(0, 1)(r) != 0 ? uniform(r, 0.25, 4) : std::fabs(magnitude(r, -30, 30)), 0.0f};
         }},
        {"sin(x)", [](double x, double) { return std::sin(x); },
         [](std::mt19937& r) { return Pair{std::uniform_int_distribution<int>(0, 3)(r) != 0 ? uniform(r, -10, 10) : magnitude(r, -3, 4), 0.0f}; }},
        {"cos(x)", [](double x, double) { return std::cos(x); },
         [](std::mt19937& r) { return Pair{std::uniform_int_distribution<int>(0, 3)(r) != 0 ? uniform(r, -10, 10) : magnitude(r, -3, 4), 0.0f}; }},
        {"tan(x)", [](double x, double) { return std::tan(x); },
         [](std::mt19937& r) { return Pair{std::uniform_int_distribution<int>(0, 3)(r) != 0 ? uniform(r, -10, 10) : magnitude(r, -3, 4), 0.0f}; }},
        {"floor(x)", [](double x, double) { return std::floor(x); },
         [](std::mt19937& r) { return Pair{near_whole(r, 100), 0.0f}; }},
        {"ceil(x)", [](double x, double) { return std::ceil(x); },
         [](std::mt19937& r) { return Pair{near_whole(r, 100), 0.0f}; }},
        {"min(x, y)", [](double x, double y) { return std::fmin(x, y); }, general},
        {"max(x, y)", [](double x, double y) { return std::fmax(x, y); }, general},
    };
    constexpr std::uint32_t kPerCase = 2048;
    const std::string names[] = {"x", "y"};
    // A fixed seed makes failures repeatable. All cases share this one generator, so adding or
    // reordering a case changes the inputs of those after it.
    std::mt19937 rng(20261217);
    for (const BoundCase& c : cases) {
        for (const LoadRounding load : {LoadRounding::Twice, LoadRounding::Once, LoadRounding::Exact}) {
            const bool exact = load == LoadRounding::Exact;
            SCOPED_TRACE(::testing::Message() << c.term << " (loads " << static_cast<int>(load) << ")");
            const formula::Formula f = formula::parse_formula(std::string(c.term) + " > 0").value();
            // The parser takes whole formulas, so the term is wrapped in a predicate and taken
            // back out as its left side. This is a reference into f, which must stay alive while
            // the term is lowered.
            const formula::Expr& term = std::get<formula::Predicate>(f.node).lhs;
            const LoadRounding loads[] = {load, load};
            // The two strings go around a variable's index, so x's recorded value is read as
            // recorded[0u], in step with loaded[0u] from the VariableAccess below.
            const ErrorTracking errors{loads, "recorded[", "u]"};
            WgslBody body;
            // Must be set before the lowering: it is what makes the body carry a bound e beside
            // each value v, and the kernel text reads those bounds.
            body.errors = &errors;
            // Gives back the name of the variable that holds the result. The kernel reaches its
            // bound by swapping the first letter, so v2 goes with e2.
            Result<std::string> value = expr_to_wgsl(term, body, names, VariableAccess{"loaded[", "u]"});
            ASSERT_TRUE(value.ok()) << value.error().message();
            // A term without y never loads it, so v1 is then something else or absent. The kernel
            // writes words 2 and 3 only when y is loaded.
            const bool binary = body.text.find("let v1 = loaded[1u]") != std::string::npos;
            // Per invocation: x, y and their recorded values; out: the two
            // loads, their bounds, the value, its bound and the guard.
            const std::string source = with_library(std::string(wgsl_sample_guards()) +
                                                    std::string(wgsl_rounding_bounds()) + R"(
@group(0) @binding(1) var<storage, read> values: array<u32>;
var<private> loaded: array<f32, 2>;
var<private> recorded: array<f32, 2>;

@compute @workgroup_size(256)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
    let i = gid.x;
    if (i >= )" + std::to_string(kPerCase) + R"(u) {
        return;
    }
    for (var k = 0u; k < 2u; k = k + 1u) {
        loaded[k] = bitcast<f32>(values[4u * i + k]);
        recorded[k] = bitcast<f32>(values[4u * i + 2u + k]);
    }
)" + body.text + "    out[7u * i] = bitcast<u32>(v0);\n    out[7u * i + 1u] = bitcast<u32>(e0);\n" +
                                     (binary ? "    out[7u * i + 2u] = bitcast<u32>(v1);\n    out[7u * i + 3u] = bitcast<u32>(e1);\n" : "") +
                                     "    out[7u * i + 4u] = bitcast<u32>(" + *value + ");\n    out[7u * i + 5u] = bitcast<u32>(" +
                                     "e" + value->substr(1) + ");\n    out[7u * i + 6u] = select(0u, 1u, guard_fired);\n}\n");
            std::vector<std::uint32_t> input;
            for (std::uint32_t i = 0; i < kPerCase; ++i) {
                const auto [x, y] = c.inputs(rng);
                // A recorded value up to 10^8 times the loaded one widens its
                // bound, up to ten times the value.
                const float spread = static_cast<float>(std::pow(10.0, uniform(rng, -1, 8)));
                // Both loaded values go first and both recorded ones after them, which is the
                // layout the shader unpacks from words 4 * i to 4 * i + 3.
                for (const float v : {x, y}) input.push_back(std::bit_cast<std::uint32_t>(v));
                for (const float v : {x, y}) input.push_back(std::bit_cast<std::uint32_t>(v * spread));
            }
            const std::vector<std::uint32_t> got = test::run_kernel(device, source, "main", kPerCase, 7 * kPerCase, input);
            ASSERT_EQ(got.size(), 7u * kPerCase);
            int checked = 0;
            int failures = 0;
            // Stops after the invocation that brings the failures to five, so that one wrong bound
            // does not flood the log.
            for (std::uint32_t i = 0; i < kPerCase && failures < 5; ++i) {
                const float* w = reinterpret_cast<const float*>(&got[7 * i]);
                const double x = w[0], ex = w[1], y = binary ? w[2] : 0.0, ey = binary ? w[3] : 0.0;
                const double v = w[4], e = w[5];
                // The bound is tested only where the guard stayed silent and both value and bound
                // are finite. The count after the loop keeps this from skipping nearly everything
                // unnoticed.
                if (got[7 * i + 6] != 0 || !std::isfinite(e) || !std::isfinite(v)) continue;
                if (exact) {
                    EXPECT_EQ(ex, 0.0);
                }
                // A device that flushes values below the normal range to 0
                // would take a smaller bound for an exact value.
                EXPECT_TRUE(e == 0.0 || e >= 0x1p-125) << std::hexfloat << "bound " << e << " of x " << x << ", y " << y;
                std::uniform_real_distribution<double> inside(-1.0, 1.0);
                // The two ends, the loaded value and a random point inside the bound. For a term
                // of two variables this gives 16 pairs; where the bound is 0 the four points
                // coincide.
                const double xs[] = {x - ex, x, x + ex, x + ex * inside(rng)};
                const double ys[] = {y - ey, y, y + ey, y + ey * inside(rng)};
                // WGSL lets +, - and * give either 32-bit neighbour of an
                // inexact result: the bound must hold for the other one too.
                double other = v;
                const std::string_view term = c.term;
                if (term == "x + y" || term == "x - y" || term == "x * y") {
                    const double at_inputs = c.cpu(x, y);
                    // If the exact result lies above v, then v may be the lower neighbour and the
                    // next float up the other one. The cast makes nextafter step by a 32-bit unit
                    // and not a 64-bit one; an exact result leaves `other` equal to v.
                    if (at_inputs > v) other = std::nextafter(static_cast<float>(v), 1e38f);
                    if (at_inputs < v) other = std::nextafter(static_cast<float>(v), -1e38f);
                }
                for (const double xa : xs) {
                    for (const double ya : ys) {
                        const double cpu = c.cpu(xa, ya);
                        // Points where the 64-bit result is itself not finite, such as a division
                        // by 0, have nothing to compare with.
                        if (!std::isfinite(cpu)) continue;
                        ++checked;
                        // Written as a negated <= so that a NaN on either side counts as a
                        // failure; a plain > would let it through.
                        if (!(std::fabs(cpu - v) <= e * kVerdictMargin.value) ||
                            !(std::fabs(cpu - other) <= e * kVerdictMargin.value)) {
                            ++failures;
                            ADD_FAILURE() << std::hexfloat << "x " << x << " (bound " << ex << "), y " << y << " (bound "
                                          << ey << "): device " << v << ", bound " << e << "; the CPU's " << cpu
                                          << " at " << xa << ", " << ya;
                        }
                    }
                }
            }
            // An invocation adds at most 16 comparisons, so more than 2048 of them need at least
            // 129 invocations that were not skipped.
            EXPECT_GT(checked, static_cast<int>(kPerCase));
        }
    }
}

}  // namespace
}  // namespace korvel::gpu
