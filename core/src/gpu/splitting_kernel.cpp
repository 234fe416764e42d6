/*
 * Writes the WGSL of the two splitting kernels and of the model functions they call, and works out
 * on the host how many states a trajectory holds. The roll kernel simulates each particle from
 * init_state and stores its states and score; the resample kernel then rebuilds each killed
 * particle from its donor's stored states, continuing with advance. Both rely on the bindings of
 * the params header, on one trajectory layout and on the same seeding line, so a change to any of
 * these has to reach both.
 */
#include "gpu/splitting_kernel.h"

#include <cmath>
#include <limits>
#include <string>
#include <string_view>

#include "gpu/wgsl_lowering.h"

namespace korvel::gpu {

std::string splitting_params_header() {
    // The host must fill Params as five 4-byte fields in this order and bind the buffers by these
    // numbers. The trajectory and the scores are read_write because a resample pass updates them
    // in place, leaving the survivors' entries as they were.
    return "struct Params {\n"
           "    n_particles: u32,\n"
           "    window_len: u32,\n"
           "    seed: u32,\n"
           "    level_round: u32,\n"
           "    level: f32,\n"
           "}\n"
           "\n"
           "@group(0) @binding(0) var<uniform> params: Params;\n"
           "@group(0) @binding(1) var<storage, read_write> trajectory: array<f32>;\n"
           "@group(0) @binding(2) var<storage, read_write> z_buf: array<f32>;\n"
           "@group(0) @binding(3) var<storage, read> noise_params: array<f32>;\n"
           "@group(0) @binding(4) var<storage, read> assignment: array<u32>;\n";
}

namespace {

/// The lines of one expression per variable, then "    out[{k}u] = v;".
Result<std::string> state_function_body(const std::vector<stats::SimExpr>& expressions) {
    // All expressions share one body, whose lines come before the first store to `out`. There must
    // be one expression per variable, as `out` is declared with the variable count.
    WgslBody body;
    std::string stores;
    for (std::size_t k = 0; k < expressions.size(); ++k) {
        Result<std::string> value = sim_expr_to_wgsl(expressions[k], body);
        if (!value.ok()) return std::move(value).error();
        stores += "    out[" + std::to_string(k) + "u] = " + *value + ";\n";
    }
    return body.text + stores;
}

}  // namespace

Result<std::string> model_and_margin_functions(const stats::SimModel& model, const formula::Formula& psi) {
    const std::string d = std::to_string(model.variables().size());
    const std::string array = "array<f32, " + d + ">";

    // All three parts are lowered before any text is joined, so a failure returns its error and no
    // partial shader.
    Result<std::string> advance = state_function_body(model.advance());
    if (!advance.ok()) return std::move(advance).error();
    Result<std::string> init = state_function_body(model.init());
    if (!init.ok()) return std::move(init).error();
    WgslBody margin;
    Result<std::string> value = atemporal_formula_to_wgsl(psi, margin, model.variables(), kMarginStateAccess);
    if (!value.ok()) return std::move(value).error();

    std::string out;
    out += "fn advance(prev: ptr<function, " + array + ">, t: f32, rng: ptr<function, u32>) -> " + array + " {\n";
    out += "    var out: " + array + ";\n";
    out += *advance;
    out += "    return out;\n}\n\n";
    out += "fn init_state(rng: ptr<function, u32>) -> " + array + " {\n";
    // advance receives `t` as a parameter; binding the same name here lets an initial expression
    // that mentions it read time 0.
    out += "    let t = 0.0;\n";
    out += "    var out: " + array + ";\n";
    out += *init;
    out += "    return out;\n}\n\n";
    out += "fn psi_margin(state: ptr<function, " + array + ">) -> f32 {\n";
    out += margin.text;
    out += "    return " + *value + ";\n}\n";
    return out;
}

namespace {

/// The opening of a particle kernel `name`, one particle `p` per
/// invocation: up to and including the return of the invocations past the
/// last particle.
std::string particle_kernel_head(std::string_view name) {
    // Leaves the function open for the caller to close. With 300 particles two workgroups start
    // 512 invocations, and the last 212 return here before touching a buffer.
    return "@compute @workgroup_size(256)\n"
           "fn " + std::string(name) + "(@builtin(global_invocation_id) global_id: vec3<u32>) {\n" +
           std::string(kInfinityBitsLine) +
           "    let p = global_id.x;\n"
           "    if (p >= params.n_particles) {\n"
           "        return;\n"
           "    }\n";
}

/// The seeding of particle p's generator in this level round, the same in
/// the roll and the resample kernels.
constexpr std::string_view kParticleRngLine =
    "    var rng = init_rng(p + params.level_round * params.n_particles, params.seed);\n";

std::string f32_literal(double x) {
    // The explicit conversion fixes the type as f32, whatever form the number is written in.
    std::string out = "f32(";
    append_wgsl_number(out, x);
    out += ')';
    return out;
}

}  // namespace

// Scores a particle by the largest -psi_margin over its window, starting from minus infinity so
// that the first state always sets it. Each state is stored and scored before the next advance,
// which gets the time of the state it leaves; q states take q - 1 advances. Variable d of step k
// lies at (p * q + k) * D + d for D variables: with p = 2, q = 10, D = 3, k = 4 and d = 1 that is
// element 73.
std::string roll_kernel(std::uint64_t variables, double dt) {
    const std::string d = std::to_string(variables);
    return particle_kernel_head("roll_kernel") +
           "    let q = params.window_len;\n" + std::string(kParticleRngLine) +
           "    var state = init_state(&rng);\n"
           "    var z = " + std::string(kNegativeInfinity) + ";\n"
           "    let base = p * q * " + d + "u;\n"
           "    for (var k = 0u; k < q; k = k + 1u) {\n"
           "        for (var d = 0u; d < " + d + "u; d = d + 1u) {\n"
           "            trajectory[base + k * " + d + "u + d] = state[d];\n"
           "        }\n"
           "        z = max(z, -psi_margin(&state));\n"
           "        if (k + 1u < q) {\n"
           "            state = advance(&state, f32(k) * " + f32_literal(dt) + ", &rng);\n"
           "        }\n"
           "    }\n"
           "    z_buf[p] = z;\n"
           "}\n";
}

// A survivor is assigned itself and returns at once, keeping its trajectory and score. Donors must
// be survivors, as run_split_levels assigns them: a donor's slot is then never written during the
// pass while other invocations copy from it.
std::string resample_kernel(std::uint64_t variables, double dt) {
    const std::string d = std::to_string(variables);
    // The first loop replays the donor until its running score reaches the level, then steps 0 to
    // `crossing` are copied. The loop leaves the crossing state in `state`, so the simulation
    // resumes from there, and `z` starts from the score reached so far. With q = 10 and a crossing
    // at 3, steps 0 to 3 are copied and 4 to 9 are drawn anew. Without a crossing the whole
    // trajectory is copied. The level round in the seeding gives a particle a different index each
    // round: particle 3 of 1000 uses 2003 in round 2.
    return particle_kernel_head("resample_kernel") +
           "    let s = assignment[p];\n"
           "    if (s == p) {\n"
           "        return;\n"
           "    }\n"
           "    let q = params.window_len;\n"
           "    let src = s * q * " + d + "u;\n"
           "    let dst = p * q * " + d + "u;\n"
           "    var state: array<f32, " + d + ">;\n"
           "    var running = " + std::string(kNegativeInfinity) + ";\n"
           "    var crossing = q - 1u;\n"
           "    for (var k = 0u; k < q; k = k + 1u) {\n"
           "        for (var d = 0u; d < " + d + "u; d = d + 1u) {\n"
           "            state[d] = trajectory[src + k * " + d + "u + d];\n"
           "        }\n"
           "        running = max(running, -psi_margin(&state));\n"
           "        if (running >= params.level) {\n"
           "            crossing = k;\n"
           "            break;\n"
           "        }\n"
           "    }\n"
           "    for (var k = 0u; k <= crossing; k = k + 1u) {\n"
           "        for (var d = 0u; d < " + d + "u; d = d + 1u) {\n"
           "            trajectory[dst + k * " + d + "u + d] = trajectory[src + k * " + d + "u + d];\n"
           "        }\n"
           "    }\n" + std::string(kParticleRngLine) +
           "    var z = running;\n"
           "    for (var k = crossing + 1u; k < q; k = k + 1u) {\n"
           "        state = advance(&state, f32(k - 1u) * " + f32_literal(dt) + ", &rng);\n"
           "        for (var d = 0u; d < " + d + "u; d = d + 1u) {\n"
           "            trajectory[dst + k * " + d + "u + d] = state[d];\n"
           "        }\n"
           "        z = max(z, -psi_margin(&state));\n"
           "    }\n"
           "    z_buf[p] = z;\n"
           "}\n";
}

// Counts the states at times 0, dt, 2 dt and so on that lie within `upper`, at most horizon + 1.
// Times are built by repeated addition, and rounding matters: with dt = 0.1 and an upper bound of
// 0.3 the third sum is slightly above 0.3, so the window is 3 states, not 4.
std::uint64_t window_length(std::optional<double> upper, double dt, std::uint64_t horizon) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    // Saturates, because adding 1 to the largest horizon would wrap to 0.
    const std::uint64_t all = horizon == kMax ? kMax : horizon + 1;
    if (!upper) return all;
    const double b = *upper;
    const std::uint64_t scan = horizon < kWindowScanLimit ? horizon : kWindowScanLimit;
    double sum = 0.0;
    for (std::uint64_t j = 1; j <= scan; ++j) {
        const double next = sum + dt;
        // Negated so that a NaN sum or bound also ends the scan.
        if (!(next <= b)) return j;
        if (next == sum) return all;  // the sum no longer grows: it never passes b
        sum = next;
    }
    // The scan covered the whole horizon without passing the bound, so every state belongs to the
    // window.
    if (scan == horizon) return all;
    // Past the scan no run fits the kernel's index space; the window is
    // only reported, and estimated from b / dt.
    const double estimate = std::floor(b / dt) + 1.0;
    // The constant is 2^64; converting a double that large to a 64-bit integer is undefined, so it
    // saturates instead.
    std::uint64_t q = estimate >= 18446744073709551616.0 ? kMax : static_cast<std::uint64_t>(estimate);
    // The scan has already shown that the first kWindowScanLimit steps stay within the bound, so
    // with the initial state the window holds at least one more than that, even if the rounded
    // quotient says less.
    if (q <= kWindowScanLimit) q = kWindowScanLimit + 1;
    return q < all ? q : all;
}

}  // namespace korvel::gpu
