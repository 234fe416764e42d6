/*
 * Generates the WGSL text of the sampling kernels that depends on the formula and on the trace
 * size, and does the host arithmetic that cuts a run into tiles and decodes its counts. A fragment
 * function lowers the formula into evaluate_formula or evaluate_temporal; the matching kernel
 * function emits an entry point that fills a private state or trace and calls that function by
 * name. The two are joined only as text, so both must be built for the same number of variables
 * and times. No state is kept between calls.
 */
#include "gpu/sampling_kernel.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "gpu/wgsl_library.h"
#include "gpu/wgsl_lowering.h"

namespace korvel::gpu {

Result<std::string> atemporal_fragment(const formula::Formula& formula, std::span<const std::string> names,
                                       std::span<const LoadRounding> loads) {
    // The two strings wrap a variable's index, so variable 2's recorded value is read as
    // base_state[2u]. The body keeps a pointer to this local, which therefore has to outlive the
    // lowering.
    const ErrorTracking errors{loads, "base_state[", "u]"};
    WgslBody body;
    if (!loads.empty()) body.errors = &errors;
    Result<std::string> value = atemporal_formula_to_wgsl(formula, body, names, kSampleStateAccess);
    if (!value.ok()) return std::move(value).error();
    // The lowered lines must stand before the return, because the returned expression names their
    // result: for "x > y" the body ends by defining v2 and the value is "v2".
    std::string out = "fn evaluate_formula(state: array<f32, " + std::to_string(names.size()) + ">) -> f32 {\n";
    out += body.text;
    out += "    return " + *value + ";\n}";
    return out;
}

// The node count is known only once the formula is lowered, so the budget is checked afterwards.
// Dividing the budget by times first keeps a huge node count from wrapping the product, and a
// times of zero skips the division. With 4096 times the quotient is 2, so a lowering to 3 nodes is
// refused.
Result<TemporalFragment> temporal_fragment(const formula::Formula& formula, std::span<const std::string> names,
                                           std::uint64_t times, std::span<const LoadRounding> loads) {
    // Inside a leaf, i is the time: variable k's recorded value is base_state[k T + i].
    const ErrorTracking errors{loads, "base_state[", "u * " + std::to_string(times) + "u + i]"};
    TemporalLowering state;
    if (!loads.empty()) state.errors = &errors;
    state.names = names;
    state.times = times;
    state.variables = names.size();
    Result<std::string> root = temporal_formula_to_wgsl(formula, state);
    if (!root.ok()) return std::move(root).error();
    // The node arrays live in each invocation's private memory.
    if (times != 0 && (state.nodes > kMaxTemporalCells / times || state.nodes * times > kMaxTemporalCells))
        return err::TranspileFailed{"the formula lowers to " + std::to_string(state.nodes) +
                                    " temporal nodes over " + std::to_string(times) +
                                    " samples, past the GPU private-memory budget; this runs on the CPU"};
    const std::string t = std::to_string(times);
    TemporalFragment fragment;
    fragment.nodes = state.nodes;
    // The node functions go in at module scope; the calls that run them, children first, form the
    // body of evaluate_temporal.
    fragment.text = std::move(state.functions);
    fragment.text += "fn evaluate_temporal(trace: ptr<function, array<array<f32, " + t + ">, " +
                     std::to_string(names.size()) + ">>, times: ptr<function, array<f32, " + t + ">>) -> f32 {\n";
    fragment.text += state.calls;
    // The root is the name of a node's whole array, and element 0 is its value at the first
    // sample.
    fragment.text += "    return " + *root + "[0];\n}";
    return fragment;
}

namespace {

/// The lines that lift variable s from `base` into `target` (indented by
/// `indent`): the recorded value when the slot has no noise, else the value
/// plus or times one draw.
std::string lift_lines(std::string_view indent, std::string_view base, std::string_view target) {
    // Each variable owns 8 consecutive floats of noise_params, of which these lines read the first
    // two as flags, split at 0.5: variable 2 reads elements 16 and 17. The draw sits inside the
    // noisy branch, so a variable without noise leaves rng where it was. The lines declare `base`
    // and `r`, so they belong in a loop body of their own.
    std::string out;
    auto line = [&](std::string_view extra, std::string_view text) {
        out += indent;
        out += extra;
        out += text;
        out += '\n';
    };
    line("", std::string("let base = ") + std::string(base) + ";");
    line("", "if (noise_params[8u * s] < 0.5) {");
    line("    ", std::string(target) + " = base;");
    line("", "} else {");
    line("    ", "let r = draw_residual(s, &rng);");
    line("    ", "if (noise_params[8u * s + 1u] < 0.5) {");
    line("        ", std::string(target) + " = base + r;");
    line("    ", "} else {");
    line("        ", std::string(target) + " = base * r;");
    line("    ", "}");
    line("", "}");
    return out;
}

}  // namespace

std::string simulation_kernel_head(std::string_view index) {
    const std::string x(index);
    // A dispatch runs whole workgroups, so 300 samples start 512 invocations, and the last 212
    // must return before they write past the samples of the tile. The tile index enters the
    // seeding because global_id.x starts again from 0 in each tile.
    return "@compute @workgroup_size(" + std::to_string(kWorkgroupSamples.value) + ")\n"
           "fn simulation_kernel(@builtin(global_invocation_id) global_id: vec3<u32>) {\n"
           "    let " + x + " = global_id.x;\n"
           "    if (" + x + " >= params.n_samples) {\n"
           "        return;\n"
           "    }\n"
           "    var rng = init_rng_tiled(" + x + ", params.tile_index, params.seed);\n";
}

std::string atemporal_simulation_kernel(std::uint64_t variables) {
    const std::string v = std::to_string(variables);
    std::string out = simulation_kernel_head("i") +
        "    var state: array<f32, " + v + ">;\n"
        "    for (var s = 0u; s < " + v + "u; s = s + 1u) {\n";
    out += lift_lines("        ", "base_state[s]", "state[s]");
    out += "    }\n"
           "    results[i] = sample_result(evaluate_formula(state));\n"
           "}\n";
    return out;
}

std::string temporal_simulation_kernel(std::uint64_t times, std::uint64_t variables) {
    const std::string t = std::to_string(times);
    const std::string v = std::to_string(variables);
    // The sample index is named "t" here because the body uses `i` for the time. Variables are
    // lifted inside the time loop, and all draws come from one rng, so swapping the loops would
    // hand the draws to other cells. The recorded values lie variable by variable: with 5 times,
    // variable 1 at time 3 is base_state[8].
    std::string out = simulation_kernel_head("t") +
        "    var trace: array<array<f32, " + t + ">, " + v + ">;\n"
        "    var times: array<f32, " + t + ">;\n"
        "    for (var i = 0u; i < " + t + "u; i = i + 1u) {\n"
        "        times[i] = times_buf[i];\n"
        "        for (var s = 0u; s < " + v + "u; s = s + 1u) {\n";
    out += lift_lines("            ", "base_state[s * " + t + "u + i]", "trace[s][i]");
    out += "        }\n"
           "    }\n"
           "    results[t] = sample_result(evaluate_temporal(&trace, &times));\n"
           "}\n";
    return out;
}

// Rounds up without adding to `samples` first, so it cannot overflow; 16,776,961 samples give 1 +
// 1 tiles and 0 samples give none.
std::uint64_t tile_count(std::uint64_t samples) { return samples / kTileSamples + (samples % kTileSamples != 0); }

// `index` must be below tile_count(samples), or the unsigned subtraction can wrap and yield a full
// tile that does not exist.
Tile tile_at(std::uint64_t samples, std::uint64_t index) {
    const std::uint64_t done = index * kTileSamples;
    const std::uint64_t left = samples - done;
    return {static_cast<std::uint32_t>(index),
            static_cast<std::uint32_t>(left < kTileSamples ? left : kTileSamples)};
}

std::uint32_t tile_workgroups(std::uint32_t samples) {
    return samples / kWorkgroupSamples.value + (samples % kWorkgroupSamples.value != 0);
}

std::uint64_t uncertain_allowance(std::uint64_t satisfying, std::uint64_t samples) {
    // The inner min turns a `satisfying` above `samples` into a rarer count of 0 instead of a
    // wrapped difference.
    const std::uint64_t rarer = std::min(satisfying, samples - std::min(satisfying, samples));
    // The cast truncates: a rarer count of 18 gives 1.06 and so 1, while 15 gives 0.97 and so 0.
    auto allowance = static_cast<std::uint64_t>(std::sqrt(static_cast<double>(rarer)) / 4.0);
    return std::min(allowance, samples / kUncertainShare);
}

TileCount tally_workgroups(std::span<const float> counts) {
    constexpr auto kSamples = static_cast<float>(kWorkgroupSamples.value);
    // The largest count a workgroup can write: all 256 samples both uncertain and satisfying, 256
    // * 512 + 256 = 131,328, which a float holds exactly.
    constexpr float kMost = kSamples * static_cast<float>(kUncertainWeight.value + 1);
    TileCount total;
    for (const float c : counts) {
        // Both ranges are tested before a cast, since converting NaN or an out-of-range float to
        // an integer is undefined. NaN fails every comparison, and -0.0 falls to the second branch
        // as a zero count.
        if (c < 0.0f && c >= -kSamples) {
            total.guarded += static_cast<std::uint64_t>(-c);
        } else if (c >= 0.0f && c <= kMost) {
            // A workgroup has at most 256 satisfying samples, fewer than the weight of 512, so
            // remainder and quotient separate cleanly: 1279 is 255 satisfying and 2 uncertain.
            const auto n = static_cast<std::uint64_t>(c);
            total.satisfying += n % kUncertainWeight.value;
            total.uncertain += n / kUncertainWeight.value;
        }
    }
    return total;
}

}  // namespace korvel::gpu
