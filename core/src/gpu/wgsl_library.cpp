#include "gpu/wgsl_library.h"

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

constexpr std::string_view kDrawResidual = R"(
fn draw_residual(slot: u32, rng: ptr<function, u32>) -> f32 {
    let b = 8u * slot;
    let p0 = noise_params[b + 2u];
    let p1 = noise_params[b + 3u];
    let family = noise_params[b];
    if (family < 1.5) {
        return p0 + p1 * rand_normal(rng);
    }
    if (family < 2.5) {
        return exp(p0 + p1 * rand_normal(rng));
    }
    if (family < 3.5) {
        return -log(max(1.0 - rand_f32(rng), 1e-38)) / p0;
    }
    if (family < 4.5) {
        return p0 + (p1 - p0) * rand_f32(rng);
    }
    if (family < 5.5) {
        return p0;
    }
    if (family < 6.5) {
        return p1 * pow(-log(max(1.0 - rand_f32(rng), 1e-38)), 1.0 / p0);
    }
    if (family < 7.5) {
        return p0 * sqrt(-2.0 * log(max(1.0 - rand_f32(rng), 1e-38)));
    }
    if (family < 8.5) {
        return p0 - p1 * log(-log(max(rand_f32(rng), 1e-38)));
    }
    if (family < 9.5) {
        return p0 + p1 * tan(3.141592653589793 * (rand_f32(rng) - 0.5));
    }
    if (family < 10.5) {
        let lo = noise_params[b + 4u];
        let hi = noise_params[b + 5u];
        let clamped = clamp(p0, lo, hi);
        for (var attempt = 0u; attempt < 256u; attempt = attempt + 1u) {
            let x = p0 + p1 * rand_normal(rng);
            if (x >= lo && x <= hi) {
                return x;
            }
        }
        return clamped;
    }
    if (family < 11.5) {
        return sample_gamma(p0, p1, rng);
    }
    if (family < 12.5) {
        let gx = sample_gamma(p0, 1.0, rng);
        let gy = sample_gamma(p1, 1.0, rng);
        if (gx + gy > 0.0) {
            return gx / (gx + gy);
        }
        return 0.5;
    }
    if (family < 13.5) {
        let z = rand_normal(rng);
        let chi2 = sample_gamma(p0 * 0.5, 2.0, rng);
        return p1 + noise_params[b + 4u] * z / max(sqrt(chi2 / p0), 1e-38);
    }
    if (family < 14.5) {
        if (p0 < 30.0) {
            let threshold = exp(-p0);
            var k = 0u;
            var product = 1.0;
            for (var step = 0u; step < 1024u; step = step + 1u) {
                k = k + 1u;
                product = product * rand_f32(rng);
                if (product <= threshold) {
                    break;
                }
            }
            return f32(k - 1u);
        }
        return max(round(p0 + sqrt(p0) * rand_normal(rng)), 0.0);
    }
    let trials = u32(p0);
    var hits = 0u;
    for (var trial = 0u; trial < trials; trial = trial + 1u) {
        if (rand_f32(rng) < p1) {
            hits = hits + 1u;
        }
    }
    return f32(hits);
}
)";

// A division or remainder whose divisor is within 1e-9 of zero has no
// 32-bit answer that matches the CPU's, which divides in 64 bits and refuses
// an exact zero. The lowering guards each divisor through divisor_vanishes,
// which keeps the guarded value (1e38, 0.0) and marks the invocation; a
// sampling kernel then reports the sample as NaN through sample_result, and
// reduce_count_kernel turns a workgroup holding such samples into minus
// their number, so the host hands the estimate to the CPU. A robustness
// that is itself NaN is reported as -inf: neither reaches the threshold, so
// the count is the same. The splitter lowers the same divisions and ignores
// the mark.
constexpr std::string_view kDivisorGuard = R"(
var<private> divisor_vanished: bool;

fn divisor_vanishes(divisor: f32) -> bool {
    let vanishes = abs(divisor) < 1e-9;
    if (vanishes) {
        divisor_vanished = true;
    }
    return vanishes;
}

fn sample_result(robustness: f32) -> f32 {
    let nan_bits = 0x7fc00000u;
    let negative_infinity_bits = 0xff800000u;
    if (divisor_vanished) {
        return bitcast<f32>(nan_bits);
    }
    if ((bitcast<u32>(robustness) & 0x7fffffffu) > 0x7f800000u) {
        return bitcast<f32>(negative_infinity_bits);
    }
    return robustness;
}
)";

// A count is at most 256, so a workgroup adds 512 per NaN sample and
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
std::string_view wgsl_draw_residual() { return kDrawResidual; }
std::string_view wgsl_divisor_guard() { return kDivisorGuard; }
std::string_view wgsl_reduce_count_kernel() { return kReduceCountKernel; }

}  // namespace korvel::gpu
