#include "gpu/wgsl_library.h"

#include <string>

#include "gpu/noise_slot.h"

namespace korvel::gpu {
namespace {

constexpr std::string_view kParamsHeader = R"(struct Params {
    n_samples: u32,
    seed: u32,
    threshold: f32,
    tile_index: u32,
}

@group(0) @binding(0) var<uniform> params: Params;
@group(0) @binding(1) var<storage, read_write> results: array<f32>;
@group(0) @binding(2) var<storage, read_write> reduction_buffer: array<f32>;
@group(0) @binding(3) var<storage, read> base_state: array<f32>;
@group(0) @binding(4) var<storage, read> noise_params: array<f32>;
)";

// Philox2x32-10 (the published multiplier and key increment) seeds one u32
// state per invocation from a counter; xorshift32 advances it. WGSL has no
// 64-bit integers, so the high half of the 32x32 product is assembled from
// 16-bit halves.
constexpr std::string_view kRngLibrary = R"(
fn mul_hi(a: u32, b: u32) -> u32 {
    let a_lo = a & 0xFFFFu;
    let a_hi = a >> 16u;
    let b_lo = b & 0xFFFFu;
    let b_hi = b >> 16u;
    let cross = ((a_lo * b_lo) >> 16u) + ((a_hi * b_lo) & 0xFFFFu) + a_lo * b_hi;
    return a_hi * b_hi + ((a_hi * b_lo) >> 16u) + (cross >> 16u);
}

fn philox2x32_round(ctr: vec2<u32>, key: u32) -> vec2<u32> {
    let hi = mul_hi(ctr.x, 0xD256D193u);
    let lo = ctr.x * 0xD256D193u;
    return vec2<u32>(hi ^ key ^ ctr.y, lo);
}

fn philox2x32(ctr: vec2<u32>, key: u32) -> vec2<u32> {
    var c = ctr;
    var k = key;
    for (var round = 0u; round < 10u; round = round + 1u) {
        c = philox2x32_round(c, k);
        k = k + 0x9E3779B9u;
    }
    return c;
}

fn rng_from_counter(ctr: vec2<u32>, seed: u32) -> u32 {
    let r = philox2x32(ctr, seed ^ 0x6A09E667u);
    var state = r.x ^ r.y;
    if (state == 0u) {
        state = 1u;
    }
    return state;
}

fn init_rng(global_id: u32, seed: u32) -> u32 {
    return rng_from_counter(vec2<u32>(global_id, seed), seed);
}

fn init_rng_tiled(index: u32, tile: u32, seed: u32) -> u32 {
    return rng_from_counter(vec2<u32>(index, tile ^ seed), seed);
}

fn xorshift32(state: ptr<function, u32>) -> u32 {
    var x = *state;
    x = x ^ (x << 13u);
    x = x ^ (x >> 17u);
    x = x ^ (x << 5u);
    *state = x;
    return x;
}

fn rand_f32(state: ptr<function, u32>) -> f32 {
    return f32(xorshift32(state)) * (1.0 / 4294967296.0);
}

fn rand_normal(state: ptr<function, u32>) -> f32 {
    let u1 = max(rand_f32(state), 1e-10);
    let u2 = rand_f32(state);
    return sqrt(-2.0 * log(u1)) * cos(6.283185307179586 * u2);
}

fn sample_gamma(shape: f32, scale: f32, rng: ptr<function, u32>) -> f32 {
    var s = shape;
    var boost = 1.0;
    if (s < 1.0) {
        boost = pow(max(rand_f32(rng), 1e-38), 1.0 / s);
        s = s + 1.0;
    }
    let d = s - 1.0 / 3.0;
    let c = 1.0 / sqrt(9.0 * d);
    for (var attempt = 0u; attempt < 256u; attempt = attempt + 1u) {
        let z = rand_normal(rng);
        let t = 1.0 + c * z;
        let v = t * t * t;
        if (v <= 0.0) {
            continue;
        }
        let u = rand_f32(rng);
        let z2 = z * z;
        if (u < 1.0 - 0.0331 * z2 * z2) {
            return d * v * scale * boost;
        }
        if (log(max(u, 1e-38)) < 0.5 * z2 + d * (1.0 - v + log(v))) {
            return d * v * scale * boost;
        }
    }
    return s * scale * boost;
}
)";

// The guards of the 32-bit evaluation. Where a kernel meets a value the
// CPU's 64-bit evaluation treats otherwise than 32 bits can, it keeps a
// defined value and marks the invocation in guard_fired; a sampling kernel
// then reports the sample as NaN through sample_result, and
// reduce_count_kernel turns a workgroup holding such samples into minus
// their number, so the host hands the estimate to the CPU. The splitter
// lowers the same texts and ignores the mark. The guards:
// - a divisor within 1e-9 of zero (divisor_vanishes): the CPU raises for
//   an exact zero, and no 32-bit quotient agrees with its quotient by a
//   near-zero divisor; the division gives 1e38, the remainder 0.0;
// - the argument of sqrt below 0 (sqrt_argument): the CPU's root is NaN, a
//   sample no comparison counts; the kernel reads 0;
// - the argument of ln and log below the smallest normal 32-bit float
//   (log_argument): 0 and negatives have no finite logarithm, and a device
//   may flush a subnormal to 0; the kernel reads 1e-38;
// - the argument of exp outside [-87, 87] (exp_argument): beyond it the
//   32-bit exponential leaves the normal range while the CPU's does not
//   before -708 and 709; the kernel clamps;
// - a power the device does not evaluate as the CPU's pow (power): WGSL's
//   pow is undefined for a negative base and for a zero base with an
//   exponent at most 0, so power gives 1 for a zero exponent, 0 for a zero
//   base and a positive exponent and |a|^b, negated for an odd exponent, for
//   a negative base and an integral exponent; a negative base with a
//   fractional exponent (the CPU's NaN), a zero base with a negative
//   exponent, a non-finite operand and a result that over- or underflows
//   the normal 32-bit range mark the sample.
// A robustness that is itself NaN is reported as -inf: neither reaches the
// threshold, so the count is the same.
constexpr std::string_view kSampleGuards = R"(
var<private> guard_fired: bool;

fn divisor_vanishes(divisor: f32) -> bool {
    let vanishes = abs(divisor) < 1e-9;
    if (vanishes) {
        guard_fired = true;
    }
    return vanishes;
}

fn sqrt_argument(x: f32) -> f32 {
    if (!(x >= 0.0)) {
        guard_fired = true;
    }
    return max(x, 0.0);
}

fn log_argument(x: f32) -> f32 {
    if (!(x >= 1.17549435e-38)) {
        guard_fired = true;
    }
    return max(x, 1e-38);
}

fn exp_argument(x: f32) -> f32 {
    if (!(abs(x) <= 87.0)) {
        guard_fired = true;
    }
    return clamp(x, -87.0, 87.0);
}

fn power(a: f32, b: f32) -> f32 {
    if (b == 0.0) {
        return 1.0;
    }
    if (a == 0.0 && b > 0.0) {
        return 0.0;
    }
    var r = pow(abs(a), b);
    if (a < 0.0 && abs(b % 2.0) == 1.0) {
        r = -r;
    }
    let defined = a > 0.0 || (a < 0.0 && b == floor(b));
    if (!(defined && abs(r) >= 1.17549435e-38 && abs(r) <= 3.4028234e38)) {
        guard_fired = true;
    }
    return r;
}

fn sample_result(robustness: f32) -> f32 {
    let nan_bits = 0x7fc00000u;
    let negative_infinity_bits = 0xff800000u;
    if (guard_fired) {
        return bitcast<f32>(nan_bits);
    }
    if ((bitcast<u32>(robustness) & 0x7fffffffu) > 0x7f800000u) {
        return bitcast<f32>(negative_infinity_bits);
    }
    return robustness;
}
)";

// A count is at most 256, so a workgroup adds 512 per NaN (guarded) sample and
// writes -(NaN samples) when there is any, else its count.
constexpr std::string_view kReduceCountKernel = R"(
var<workgroup> shared_count: array<u32, 256>;

@compute @workgroup_size(256)
fn reduce_count_kernel(
    @builtin(global_invocation_id) global_id: vec3<u32>,
    @builtin(local_invocation_id) local_id: vec3<u32>,
    @builtin(workgroup_id) group_id: vec3<u32>,
) {
    let tid = local_id.x;
    let gid = global_id.x;
    var count = 0u;
    if (gid < params.n_samples) {
        let value = results[gid];
        if ((bitcast<u32>(value) & 0x7fffffffu) > 0x7f800000u) {
            count = 512u;
        } else if (value >= params.threshold) {
            count = 1u;
        }
    }
    shared_count[tid] = count;
    workgroupBarrier();
    for (var s = 128u; s > 0u; s = s >> 1u) {
        if (tid < s) {
            shared_count[tid] = shared_count[tid] + shared_count[tid + s];
        }
        workgroupBarrier();
    }
    if (tid == 0u) {
        let total = shared_count[0];
        if (total >= 512u) {
            reduction_buffer[group_id.x] = -f32(total / 512u);
        } else {
            reduction_buffer[group_id.x] = f32(total);
        }
    }
}
)";

}  // namespace

std::string_view wgsl_params_header() { return kParamsHeader; }
std::string_view wgsl_rng_library() { return kRngLibrary; }
std::string_view wgsl_draw_residual() {
    static const std::string text = draw_residual_source();
    return text;
}
std::string_view wgsl_sample_guards() { return kSampleGuards; }
std::string_view wgsl_reduce_count_kernel() { return kReduceCountKernel; }

}  // namespace korvel::gpu
