/*
 * Checks the generated WGSL against literal text and the tile and count arithmetic against tables
 * of worked cases, all on the host without a device. The text is compared character by character,
 * so a change of spacing or of a temporary's name in the lowering fails here as well as a change
 * of meaning. The tables concentrate on boundaries: exact multiples, one past them, and values
 * that must be ignored.
 */
#include "gpu/sampling_kernel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "test_helpers.h"

namespace korvel::gpu {
namespace {

using namespace test_helpers;

// The comparison lowers to the difference of its sides, so the returned value is x - y. No `loads`
// are passed, which is why no lines for rounding bounds appear.
TEST(SamplingFragments, Atemporal) {
    const std::vector<std::string> names{"x", "y"};
    Result<std::string> f = atemporal_fragment(formula::parse_formula("x > y").value(), names);
    ASSERT_TRUE(f.ok());
    EXPECT_EQ(*f,
              "fn evaluate_formula(state: array<f32, 2>) -> f32 {\n"
              "    let v0 = state[0u];\n    let v1 = state[1u];\n    let v2 = v0 - v1;\n"
              "    return v2;\n}");
    // A temporal operator has no place in a single state, so the atemporal lowering must return an
    // error here.
    EXPECT_FALSE(atemporal_fragment(formula::parse_formula("always (x > y)").value(), names).ok());
}

TEST(SamplingFragments, Temporal) {
    const std::vector<std::string> names{"x"};
    Result<TemporalFragment> f = temporal_fragment(formula::parse_formula("eventually (x > 0)").value(), names, 4);
    ASSERT_TRUE(f.ok());
    // One node is the comparison and one the `eventually` above it.
    EXPECT_EQ(f->nodes, 2u);
    // Only the closing function is spelled out; the bodies of the node functions are left open.
    // The comparison's node reads the trace, while the temporal node reads the times and its
    // child's array.
    const std::string tail =
        "fn evaluate_temporal(trace: ptr<function, array<array<f32, 4>, 1>>, times: ptr<function, array<f32, 4>>) "
        "-> f32 {\n"
        "    var n0: array<f32, 4>;\n    node_0(trace, &n0);\n"
        "    var n1: array<f32, 4>;\n    node_1(times, &n0, &n1);\n"
        "    return n1[0];\n}";
    // Stops the test if the text is shorter than the tail; otherwise the subtraction in the next
    // line would wrap and substr would throw.
    ASSERT_GE(f->text.size(), tail.size());
    EXPECT_EQ(f->text.substr(f->text.size() - tail.size()), tail);
    EXPECT_EQ(f->text.find("fn node_0("), 0u);
}

TEST(SamplingFragments, NodeBudget) {
    // Two nodes over 4096 samples fill the budget exactly; three pass it.
    const std::vector<std::string> names{"x"};
    // 2 * 4096 is 8192, equal to kMaxTemporalCells, and the limit itself is allowed.
    const Formula two = formula::parse_formula("always (x > 0)").value();
    EXPECT_TRUE(temporal_fragment(two, names, 4096).ok());
    // The negation is a node of its own, so the product is 3 * 4096 = 12,288.
    const Formula three = formula::parse_formula("not (always (x > 0))").value();
    Result<TemporalFragment> refused = temporal_fragment(three, names, 4096);
    ASSERT_FALSE(refused.ok());
    // The words up to the first colon come from the error type's message(); the rest is what
    // temporal_fragment writes, with the node and sample counts filled in.
    EXPECT_EQ(refused.error().message(),
              "could not transpile to a GPU shader: the formula lowers to 3 temporal nodes over 4096 samples, past "
              "the GPU private-memory budget; this runs on the CPU");
}

TEST(SimulationKernels, Atemporal) {
    // The raw string opens right after the parenthesis and closes after a line break, so the
    // kernel must start without a blank line and end with exactly one newline.
    EXPECT_EQ(atemporal_simulation_kernel(3), R"(@compute @workgroup_size(256)
fn simulation_kernel(@builtin(global_invocation_id) global_id: vec3<u32>) {
    let i = global_id.x;
    if (i >= params.n_samples) {
        return;
    }
    var rng = init_rng_tiled(i, params.tile_index, params.seed);
    var state: array<f32, 3>;
    for (var s = 0u; s < 3u; s = s + 1u) {
        let base = base_state[s];
        if (noise_params[8u * s] < 0.5) {
            state[s] = base;
        } else {
            let r = draw_residual(s, &rng);
            if (noise_params[8u * s + 1u] < 0.5) {
                state[s] = base + r;
            } else {
                state[s] = base * r;
            }
        }
    }
    results[i] = sample_result(evaluate_formula(state));
}
)");
}

TEST(SimulationKernels, Temporal) {
    // Times and variables differ, 5 and 2, so exchanging them in the array type, the loop bounds
    // or the base_state stride would show.
    EXPECT_EQ(temporal_simulation_kernel(5, 2), R"(@compute @workgroup_size(256)
fn simulation_kernel(@builtin(global_invocation_id) global_id: vec3<u32>) {
    let t = global_id.x;
    if (t >= params.n_samples) {
        return;
    }
    var rng = init_rng_tiled(t, params.tile_index, params.seed);
    var trace: array<array<f32, 5>, 2>;
    var times: array<f32, 5>;
    for (var i = 0u; i < 5u; i = i + 1u) {
        times[i] = times_buf[i];
        for (var s = 0u; s < 2u; s = s + 1u) {
            let base = base_state[s * 5u + i];
            if (noise_params[8u * s] < 0.5) {
                trace[s][i] = base;
            } else {
                let r = draw_residual(s, &rng);
                if (noise_params[8u * s + 1u] < 0.5) {
                    trace[s][i] = base + r;
                } else {
                    trace[s][i] = base * r;
                }
            }
        }
    }
    results[t] = sample_result(evaluate_temporal(&trace, &times));
}
)");
}

TEST(Tiles, SplitRunsIntoFullTilesAndARest) {
    // 65,535 workgroups of 256 samples; written out so that a change of either factor is noticed.
    EXPECT_EQ(kTileSamples, 16776960u);
    // The full-tile size times 4,294,967,295, which still fits in 64 bits and keeps the last
    // tile's index, 4,294,967,294, within 32.
    EXPECT_EQ(kMaxGpuSamples, 72056494509523200u);
    const struct {
        std::uint64_t samples;
        std::uint64_t tiles;
        std::uint32_t last_index;
        std::uint32_t last_samples;
    } cases[] = {
        {100000, 1, 0, 100000},
        {16776960, 1, 0, 16776960},
        {16776961, 2, 1, 1},
        {3 * 16776960 + 255, 4, 3, 255},
        {kMaxGpuSamples, 4294967295u, 4294967294u, 16776960},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.samples);
        EXPECT_EQ(tile_count(c.samples), c.tiles);
        const Tile first = tile_at(c.samples, 0);
        EXPECT_EQ(first.index, 0u);
        // In a run of one tile the first tile is also the last, so it holds the remainder rather
        // than a full tile.
        EXPECT_EQ(first.samples, c.tiles == 1 ? c.last_samples : 16776960u);
        const Tile last = tile_at(c.samples, c.tiles - 1);
        EXPECT_EQ(last.index, c.last_index);
        EXPECT_EQ(last.samples, c.last_samples);
    }
    EXPECT_EQ(tile_workgroups(1), 1u);
    EXPECT_EQ(tile_workgroups(256), 1u);
    EXPECT_EQ(tile_workgroups(257), 2u);
    // A full tile needs 65,535 workgroups, the default WebGPU limit for one dispatch dimension.
    EXPECT_EQ(tile_workgroups(16776960), 65535u);
}

TEST(Tiles, WorkgroupCountsTally) {
    // A workgroup writes minus its guarded samples, or 512 per uncertain
    // sample plus its satisfying ones; NaN and counts no workgroup of 256 can
    // write count nothing.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        std::vector<float> counts;
        TileCount expected;
    };
    // In the fifth case 513 is one uncertain and one satisfying sample, and 1279 is two and 255,
    // which sum to 256 satisfying and 3 uncertain. The last two cases straddle the upper bound:
    // 131,328 is counted and 131,329 is dropped, just as -256 is counted and -257 is not.
    const Case cases[] = {
        {{}, {0, 0, 0}},
        {{256.0f, 3.0f, 0.0f}, {259, 0, 0}},
        {{-1.0f, 7.0f, -256.0f}, {7, 0, 257}},
        {{-0.0f, nan}, {0, 0, 0}},
        {{513.0f, 1024.0f + 255.0f}, {256, 3, 0}},
        {{256.0f * 512.0f + 256.0f}, {256, 256, 0}},
        {{256.0f * 512.0f + 257.0f, inf, -257.0f, -inf}, {0, 0, 0}},
    };
    for (const Case& c : cases) {
        const TileCount t = tally_workgroups(c.counts);
        EXPECT_EQ(t.satisfying, c.expected.satisfying);
        EXPECT_EQ(t.uncertain, c.expected.uncertain);
        EXPECT_EQ(t.guarded, c.expected.guarded);
    }
}

TEST(Tiles, UncertainAllowance) {
    // A quarter of the square root of the rarer verdict's count, at most
    // 2^-12 of the samples.
    struct Case {
        std::uint64_t satisfying, samples, allowance;
    };
    // Either bound can decide. For 50,000 of 100,000 the root gives 55, but 100,000 / 4096 cuts it
    // to 24; for 500,000 of 1,000,000 the root gives 176, below the cap of 244. The rarer verdict
    // counts on both sides, so 99,990 of 100,000 is judged by its 10 failures.
    const Case cases[] = {
        {0, 100000, 0},          {18, 100000, 1},          {15, 100000, 0},
        {50000, 100000, 24},     {99990, 100000, 0},       {100000, 100000, 0},
        {500000, 1000000, 176},  {400, 1000000, 5},        {0, 0, 0},
        {7, 3, 0},  // more satisfying than samples (a wrapped count): no allowance
    };
    // The inputs are streamed into the message because the loop sets no trace that would name the
    // failing case.
    for (const Case& c : cases) EXPECT_EQ(uncertain_allowance(c.satisfying, c.samples), c.allowance) << c.satisfying << " of " << c.samples;
}

}  // namespace
}  // namespace korvel::gpu
