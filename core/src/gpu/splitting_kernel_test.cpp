/*
 * Checks the text of the generated splitting kernels character by character, and the window
 * arithmetic number by number, with no device involved. A small model built by `model_of` and a
 * predicate are lowered to WGSL functions, and the result is compared with a literal; bad
 * predicates must come back with the right error kind. The two entry points call those functions
 * by name, so the signatures in one expected text have to agree with the calls in the other. Any
 * change to the generators, even in spacing, has to be repeated in these literals.
 */
#include "gpu/splitting_kernel.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "test_helpers.h"

namespace korvel::gpu {
namespace {

using namespace test_helpers;
using stats::SimExpr;
using stats::SimExprKind;
using stats::SimModel;

// The position of a name is the variable's state index: `init[i]` and `advance[i]` belong to
// `names[i]`, and `prev(i)` reads it. The noise list is indexed by `noise(i)` in the same way.
SimModel model_of(std::vector<std::string> names, std::vector<SimExpr> init, std::vector<SimExpr> advance,
                  std::vector<stats::NoiseModel> noise = {}, double dt = 0.1, std::uint64_t horizon = 10) {
    // The vectors were taken by value, so they can be moved on into the model.
    Result<SimModel> m = SimModel::create(std::move(names), dt, horizon, std::move(init), std::move(advance),
                                          std::move(noise));
    // The streamed text is evaluated only when the check fails, so `error()` is not asked of a
    // good result.
    EXPECT_TRUE(m.ok()) << m.error().message();
    return std::move(m).value();
}

// Pins the numbering of the `v` locals: it runs on across the variables of one function (x' ends
// at v4, y' starts at v5) and restarts at v0 in the next. Both new values are computed from `prev`
// before either is stored, so y' sees the old state. The margin is positive where psi holds: for
// `y < 2` it is 2 - y, so y = 0.5 gives 1.5 and y = 3 gives -1.
TEST(SplittingKernel, ModelAndMarginFunctions) {
    // x' = 0.9 x + noise, y' = y + t; psi reads only y: state index 1.
    const SimModel m = model_of(
        {"x", "y"}, {SimExpr::constant(1), SimExpr::noise(0)},
        {SimExpr::binary(SimExprKind::Add, SimExpr::binary(SimExprKind::Mul, SimExpr::prev(0), SimExpr::constant(0.9)),
                         SimExpr::noise(0)),
         SimExpr::binary(SimExprKind::Add, SimExpr::prev(1), SimExpr::time())},
        {stats::NoiseModel::gaussian(0, 1).value()});
    // The predicate is parsed from text, so it knows `y` only by name; the lowering has to turn
    // that into index 1.
    Result<std::string> text = model_and_margin_functions(m, formula::parse_formula("y < 2").value());
    // A fatal check, because the next line dereferences the result.
    ASSERT_TRUE(text.ok()) << text.error().message();
    EXPECT_EQ(*text, R"(fn advance(prev: ptr<function, array<f32, 2>>, t: f32, rng: ptr<function, u32>) -> array<f32, 2> {
    var out: array<f32, 2>;
    let v0 = (*prev)[0u];
    let v1 = f32(0.9);
    let v2 = v0 * v1;
    let v3 = draw_residual(0u, rng);
    let v4 = v2 + v3;
    let v5 = (*prev)[1u];
    let v6 = t;
    let v7 = v5 + v6;
    out[0u] = v4;
    out[1u] = v7;
    return out;
}

fn init_state(rng: ptr<function, u32>) -> array<f32, 2> {
    let t = 0.0;
    var out: array<f32, 2>;
    let v0 = f32(1.0);
    let v1 = draw_residual(0u, rng);
    out[0u] = v0;
    out[1u] = v1;
    return out;
}

fn psi_margin(state: ptr<function, array<f32, 2>>) -> f32 {
    let v0 = (*state)[1u];
    let v1 = f32(2.0);
    let v2 = v1 - v0;
    return v2;
}
)");
}

// Each predicate fails for a different reason: a name the model lacks, an operator that has no
// margin, and a function the lowering does not know. The model itself is valid, so the error can
// only come from psi.
TEST(SplittingKernel, MarginErrors) {
    const SimModel m = model_of({"x"}, {SimExpr::constant(0)}, {SimExpr::prev(0)});
    const struct {
        Formula psi;
        ErrorKind kind;
    } cases[] = {
        {gt0("speed"), ErrorKind::UnknownVariable},
        {Formula::probabilistic(formula::ProbComparison::Less, 0.5, gt0("x")), ErrorKind::TranspileFailed},
        {pred(Expr::call("atan", {var("x")}), Comparison::Less, lit(1)), ErrorKind::UnknownFunction},
    };
    for (const auto& c : cases) {
        Result<std::string> text = model_and_margin_functions(m, c.psi);
        ASSERT_FALSE(text.ok());
        EXPECT_EQ(text.error().kind(), c.kind) << text.error().message();
    }
}

// The struct has five 4-byte fields, 20 bytes, while `SplittingParams` is padded to 32; the fields
// must keep the same order on both sides. The kernels write only `trajectory` and `z_buf`.
TEST(SplittingKernel, Header) {
    EXPECT_EQ(splitting_params_header(), R"(struct Params {
    n_particles: u32,
    window_len: u32,
    seed: u32,
    level_round: u32,
    level: f32,
}

@group(0) @binding(0) var<uniform> params: Params;
@group(0) @binding(1) var<storage, read_write> trajectory: array<f32>;
@group(0) @binding(2) var<storage, read_write> z_buf: array<f32>;
@group(0) @binding(3) var<storage, read> noise_params: array<f32>;
@group(0) @binding(4) var<storage, read> assignment: array<u32>;
)");
}

// D and dt are written into the text as literals, whereas P, Q, the seed and the level arrive
// through `params`, so one text serves every round.
TEST(SplittingKernel, RollAndResample) {
    // With D = 2 and q = 5, particle 3 starts at 3*5*2 = 30, and its state 1, component 1, lies at
    // 33. The last state is not advanced, so q states take q - 1 steps. The generator index p +
    // round*P differs between rounds: with P = 1000, particle 3 uses 3 in the first pass and 2003
    // in round 2.
    EXPECT_EQ(roll_kernel(2, 0.1), R"(@compute @workgroup_size(256)
fn roll_kernel(@builtin(global_invocation_id) global_id: vec3<u32>) {
    let inf_bits = 0x7f800000u;
    let p = global_id.x;
    if (p >= params.n_particles) {
        return;
    }
    let q = params.window_len;
    var rng = init_rng(p + params.level_round * params.n_particles, params.seed);
    var state = init_state(&rng);
    var z = -bitcast<f32>(inf_bits);
    let base = p * q * 2u;
    for (var k = 0u; k < q; k = k + 1u) {
        for (var d = 0u; d < 2u; d = d + 1u) {
            trajectory[base + k * 2u + d] = state[d];
        }
        z = max(z, -psi_margin(&state));
        if (k + 1u < q) {
            state = advance(&state, f32(k) * f32(0.1), &rng);
        }
    }
    z_buf[p] = z;
}
)");
    // A particle assigned to itself returns early and keeps its path and z. Any other copies its
    // donor up to and including the first state whose running maximum reaches the level, then
    // simulates on: with q = 5 and a crossing at 2, states 0 to 2 are copied and 3 and 4 are new.
    // Since z starts from `running`, it covers the copied part too. Donor and target share one
    // buffer, so a donor must be assigned to itself, or its path could change while it is read.
    EXPECT_EQ(resample_kernel(1, 1e-5), R"(@compute @workgroup_size(256)
fn resample_kernel(@builtin(global_invocation_id) global_id: vec3<u32>) {
    let inf_bits = 0x7f800000u;
    let p = global_id.x;
    if (p >= params.n_particles) {
        return;
    }
    let s = assignment[p];
    if (s == p) {
        return;
    }
    let q = params.window_len;
    let src = s * q * 1u;
    let dst = p * q * 1u;
    var state: array<f32, 1>;
    var running = -bitcast<f32>(inf_bits);
    var crossing = q - 1u;
    for (var k = 0u; k < q; k = k + 1u) {
        for (var d = 0u; d < 1u; d = d + 1u) {
            state[d] = trajectory[src + k * 1u + d];
        }
        running = max(running, -psi_margin(&state));
        if (running >= params.level) {
            crossing = k;
            break;
        }
    }
    for (var k = 0u; k <= crossing; k = k + 1u) {
        for (var d = 0u; d < 1u; d = d + 1u) {
            trajectory[dst + k * 1u + d] = trajectory[src + k * 1u + d];
        }
    }
    var rng = init_rng(p + params.level_round * params.n_particles, params.seed);
    var z = running;
    for (var k = crossing + 1u; k < q; k = k + 1u) {
        state = advance(&state, f32(k - 1u) * f32(1e-5), &rng);
        for (var d = 0u; d < 1u; d = d + 1u) {
            trajectory[dst + k * 1u + d] = state[d];
        }
        z = max(z, -psi_margin(&state));
    }
    z_buf[p] = z;
}
)");
}

TEST(SplittingKernel, WindowLength) {
    // Adding 1 to this horizon would wrap to 0, which is why the unbounded case has to saturate.
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    const struct {
        std::optional<double> upper;
        double dt;
        std::uint64_t horizon;
        std::uint64_t q;
    } cases[] = {
        {std::nullopt, 1.0, 100, 101},
        {std::nullopt, 1.0, kMax, kMax},  // saturates
        // 0.1 + 0.1 + 0.1 = 0.30000000000000004 > 0.3: the sum decides.
        {0.3, 0.1, 10, 3},
        {0.4, 0.1, 10, 5},  // four copies sum to exactly 0.4
        {0.0, 0.1, 10, 1},
        {5.0, 1.0, 3, 4},   // no j in 1 .. horizon passes the bound
        {5.0, 1.0, 5, 6},
        {4.5, 1.0, 10, 5},
        // A sum that no longer grows never passes the bound.
        {1e300, 1e-300, kMax, kMax},
    };
    // For 4.5 with dt 1, the sums 1 to 4 are within the bound and 5 is not, so q = 5. A bound of 0
    // already fails at the first copy, which leaves state 0 alone.
    for (const auto& c : cases) {
        // Names the failing case in the output; -1 stands for no upper bound.
        SCOPED_TRACE(testing::Message() << (c.upper ? *c.upper : -1.0) << " " << c.dt << " " << c.horizon);
        EXPECT_EQ(window_length(c.upper, c.dt, c.horizon), c.q);
    }
    // Past the exact scan the window is estimated, and always too long for
    // the kernel's index space.
    const std::uint64_t long_window = window_length(1e12, 1.0, kMax);
    // The limit is 2^28 + 1 = 268435457, far below the 1e12 steps asked for here.
    EXPECT_GT(long_window, kWindowScanLimit);
    // States 0 to 1e12 all lie within the bound, which makes 1e12 + 1 of them.
    EXPECT_EQ(long_window, 1000000000001u);
}

}  // namespace
}  // namespace korvel::gpu
