#include "gpu/wgsl_library.h"

#include <string>

#include "gpu/noise_slot.h"
#include "number_format.h"

namespace korvel::gpu {
namespace {

constexpr std::string_view kParamsHeader = R"(struct Params {
    n_samples: u32,
    seed: u32,
    threshold: f32,
    tile_index: u32,
}

@group(0) @binding(0) var<uniform> params: Params;
@group(0) @binding(1) var<storage, read_write> results: array<u32>;
@group(0) @binding(2) var<storage, read_write> reduction_buffer: array<f32>;
@group(0) @binding(3) var<storage, read> base_state: array<f32>;
@group(0) @binding(4) var<storage, read> noise_params: array<f32>;
)";

// Philox2x32-10 (the published multiplier and key increment) seeds one u32
// state per invocation from a counter; xorshift32 advances it. WGSL has no
// 64-bit integers, so the high half of the 32x32 product is assembled from
// 16-bit halves.
//
// A draw in which a tiny output selects a far tail takes the uniforms after
// it from rand_f32_mixed, the next output passed through MurmurHash3's
// 32-bit finaliser (fmix32), since xorshift32's next output after a tiny one
// is small too. rand_normal takes its radius from one output and its angle
// from a mixed one: read plainly, the angle of a large radius would sit near
// 0, so that the normal would never fall below -5.14 and would pass 5.2 up to
// 15 times too often. sample_gamma takes the boost of a shape below 1 from a
// mixed output: read plainly, a tiny boost would be followed by a large
// radius. (The
// Poisson product in draw_residual takes mixed uniforms for the same
// reason.) The finaliser is a bijection fixing 0, so each uniform keeps
// rand_f32's law, and the state still advances once per output
// (gpu/device_draws.h mirrors this arithmetic for exact counts).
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

fn rand_f32_mixed(state: ptr<function, u32>) -> f32 {
    var h = xorshift32(state);
    h = h ^ (h >> 16u);
    h = h * 0x85EBCA6Bu;
    h = h ^ (h >> 13u);
    h = h * 0xC2B2AE35u;
    h = h ^ (h >> 16u);
    return f32(h) * (1.0 / 4294967296.0);
}

fn rand_normal(state: ptr<function, u32>) -> f32 {
    let u1 = max(rand_f32(state), 1e-10);
    let u2 = rand_f32_mixed(state);
    return sqrt(-2.0 * log(u1)) * cos(6.283185307179586 * u2);
}

fn sample_gamma(shape: f32, scale: f32, rng: ptr<function, u32>) -> f32 {
    var s = shape;
    var boost = 1.0;
    if (s < 1.0) {
        boost = pow(max(rand_f32_mixed(rng), 1e-38), 1.0 / s);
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
var<private> verdict_uncertain: bool;

fn divisor_vanishes(divisor: f32) -> bool {
    let vanishes = abs(divisor) < divisor_floor;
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
    if (!(x >= smallest_normal)) {
        guard_fired = true;
    }
    return max(x, log_floor);
}

fn exp_argument(x: f32) -> f32 {
    if (!(abs(x) <= exp_limit)) {
        guard_fired = true;
    }
    return clamp(x, -exp_limit, exp_limit);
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
    if (!(defined && abs(r) >= smallest_normal && abs(r) <= largest_normal)) {
        guard_fired = true;
    }
    return r;
}

fn sample_result(robustness: f32) -> u32 {
    if (guard_fired) {
        return 0x7fc00000u;
    }
    if (verdict_uncertain) {
        return select(0x7fc00002u, 0x7fc00001u, robustness >= 0.0);
    }
    if ((bitcast<u32>(robustness) & 0x7fffffffu) > 0x7f800000u) {
        return 0xff800000u;
    }
    return bitcast<u32>(robustness);
}
)";

// Bounds on 32-bit rounding error, which a sampling kernel carries beside
// every value of a predicate: e_v bounds |v - V|, where v is the kernel's
// value and V the one the CPU computes in 64 bits from the same draws. A
// predicate whose robustness r has |r| <= e_r may have the other sign on the
// CPU, so check_verdict marks the sample in verdict_uncertain and the host
// counts such samples (monte_carlo_count.h). The draws themselves count as
// exact: the law of a 32-bit draw is the resolution rule's business
// (rounding_rule.h). The bounds take WGSL's accuracies: +, - and * give one
// of the two 32-bit values around the exact result (2^-23 of it: WGSL does
// not promise rounding to nearest), / within 2.5 steps of 2^-23, sqrt within
// 5 steps, exp within 3 + 2|x| steps, log within 2^-21 on [0.5, 2] and 3
// steps elsewhere, pow as exp2(y log2 x); for sin and cos, whose WGSL
// allowance of 2^-11 is coarser than any device's, an absolute error of
// 2^-20 (1 + |x|), which also covers a 32-bit reduction of large arguments
// by 2 pi. A sum or product whose bits show it exact (exact_sum,
// exact_product) adds no rounding, so counts and halves compare exactly. A
// device may flush values below the normal range to 0: every inexact bound
// is at least 2^-125, more than a flush moves a value, and no bound of an
// inexact value can itself be flushed to the 0 check_verdict reads as
// exact. Each bound is computed in 32 bits, and check_verdict widens it by
// 2^-15 for that.
constexpr std::string_view kRoundingBounds = R"(
fn unbounded() -> f32 {
    let bits = 0x7f800000u;
    return bitcast<f32>(bits);
}

// The bound of an inexact value is never below 2^-125, so a device that
// flushes values below the normal range cannot take it to 0, which
// check_verdict reads as exact.
fn inexact(e: f32) -> f32 {
    return max(e, flush_allowance);
}

// A recorded value rounded to 32 bits (2^-24 of it), a draw of no width
// rounded as its location, and the lift's own step.
fn bound_load(x: f32, base: f32) -> f32 {
    return inexact(whole_step * (abs(base) + 2.0 * abs(x)));
}

fn bound_lift(x: f32) -> f32 {
    return inexact(whole_step * abs(x) * 1.000001);
}

fn exponent_field(x: f32) -> u32 {
    return (bitcast<u32>(x) >> 23u) & 0xffu;
}

// At least 2^-125 and finite: no result that rounds to it was flushed.
fn well_inside(x: f32) -> bool {
    let f = exponent_field(x);
    return f >= 2u && f < 255u;
}

// The places of a normal value's lowest and highest set bits.
fn lowest_bit(x: f32) -> i32 {
    return i32(exponent_field(x)) - 150 + i32(countTrailingZeros((bitcast<u32>(x) & 0x7fffffu) | 0x800000u));
}

fn highest_bit(x: f32) -> i32 {
    return i32(exponent_field(x)) - 127;
}

// Whether v, the 32-bit a + b, is the exact sum: every bit of a and b lies at
// or above the lower of their lowest bits, so the sum fits 24 places above
// it exactly when the rounded sum does. Integer arithmetic on the bits, which
// no compiler rewrites.
fn exact_sum(a: f32, b: f32, v: f32) -> bool {
    if (v == 0.0) {
        return a == -b && (a == 0.0 || well_inside(a));
    }
    if (!well_inside(v) || !(a == 0.0 || well_inside(a)) || !(b == 0.0 || well_inside(b))) {
        return false;
    }
    var low = 1000;
    if (a != 0.0) {
        low = lowest_bit(a);
    }
    if (b != 0.0) {
        low = min(low, lowest_bit(b));
    }
    return highest_bit(v) - low <= 23;
}

// Whether v, the 32-bit a * b, is the exact product: the significant bits of
// a and b number at most 24 together, and v is well inside the range.
fn exact_product(a: f32, b: f32, v: f32) -> bool {
    if (a == 0.0 || b == 0.0) {
        return (a == 0.0 || well_inside(a)) && (b == 0.0 || well_inside(b));
    }
    if (!well_inside(a) || !well_inside(b) || !well_inside(v)) {
        return false;
    }
    return (highest_bit(a) - lowest_bit(a)) + (highest_bit(b) - lowest_bit(b)) + 2 <= 24;
}

fn bound_sum(v: f32, a: f32, b: f32, ea: f32, eb: f32) -> f32 {
    return ea + eb + select(inexact(whole_step * abs(v)), 0.0, exact_sum(a, b, v));
}

fn bound_product(v: f32, a: f32, b: f32, ea: f32, eb: f32) -> f32 {
    let e = abs(a) * eb + abs(b) * ea + ea * eb + select(inexact(whole_step * abs(v)), 0.0, exact_product(a, b, v));
    return select(e, inexact(e), ea > 0.0 || eb > 0.0);
}

fn bound_quotient(v: f32, a: f32, b: f32, ea: f32, eb: f32) -> f32 {
    let room = abs(b) - eb;
    if (!(room > 0.0)) {
        return unbounded();
    }
    return inexact((ea + abs(v) * (1.0 + 4.0 * whole_step) * eb) / room + 3.0 * whole_step * abs(v));
}

fn bound_remainder(v: f32, a: f32, b: f32, ea: f32, eb: f32) -> f32 {
    if (abs(b) < divisor_floor) {
        return 0.0;
    }
    let q = a / b;
    let k = trunc(q);
    // A whole dividend and divisor below 2^24 with a remainder smaller than
    // the divisor and of the dividend's sign: that is fmod's one answer, and
    // every step of it was exact.
    let proper = abs(v) < abs(b) && (v == 0.0 || (v > 0.0) == (a > 0.0)) && v == a - b * k;
    let whole = a == floor(a) && b == floor(b) && abs(a) < 16777216.0;
    if (whole && proper && ea == 0.0 && eb == 0.0) {
        return 0.0;
    }
    var e = ea + abs(k) * eb + whole_step * (abs(b * k) + abs(v));
    // A truncated quotient within its bound of a whole number may be the
    // CPU's plus or minus one: the remainder is then off by the divisor.
    let margin = bound_quotient(q, a, b, ea, eb) + whole_step * abs(q);
    if (floor(abs(q) - margin) != floor(abs(q) + margin)) {
        e = e + abs(b) + eb;
    }
    return inexact(e);
}

fn bound_power(v: f32, a: f32, b: f32, ea: f32, eb: f32) -> f32 {
    if (b == 0.0 && eb == 0.0) {
        return 0.0;
    }
    let m = abs(a);
    if (m == 0.0 && ea == 0.0 && b > eb) {
        return 0.0;
    }
    if (!(m > ea)) {
        return unbounded();
    }
    let l2 = log2(m);
    // The 64-bit base is anywhere within ea of m: its logarithm, which an
    // error of the exponent multiplies, is at most the larger at either end.
    let ln_most = max(abs(log(m - ea)), abs(log(m + ea)));
    let rho = abs(b) * ea / (m - ea) + (ln_most * 1.01 + 1e-6) * eb;
    if (!(rho <= 1.0)) {
        return unbounded();
    }
    let t = b * l2;
    let log2_error = 4.7683716e-7 + 3.0 * whole_step * abs(l2);
    let device = 0.6931472 * 1.01 * (abs(b) * log2_error + whole_step * abs(t)) + (3.0 + 2.0 * abs(t)) * whole_step;
    return inexact(abs(v) * (rho + rho * rho + device));
}

fn bound_exp(v: f32, a: f32, ea: f32) -> f32 {
    var grown = ea + ea * ea;
    if (ea > 1.0) {
        grown = exp(ea);
    }
    return inexact(abs(v) * (grown * 1.01 + (3.0 + 2.0 * abs(a)) * whole_step));
}

fn bound_ln(v: f32, a: f32, ea: f32) -> f32 {
    let room = a - ea;
    if (!(room > 0.0)) {
        return unbounded();
    }
    return inexact(ea / room * 1.01 + select(0.0, 4.7683716e-7, a >= 0.5 && a <= 2.0) + 3.0 * whole_step * abs(v));
}

fn bound_log10(v: f32, a: f32, ea: f32) -> f32 {
    return inexact(bound_ln(v * ln_10, a, ea) * 0.4343 + 4.0 * whole_step * abs(v));
}

fn bound_root(v: f32, ea: f32) -> f32 {
    var moved = sqrt(ea);
    if (v > 0.0) {
        moved = min(moved, ea / v);
    }
    return inexact(moved * 1.01 + 5.0 * whole_step * v);
}

fn bound_trig(a: f32, ea: f32) -> f32 {
    return min(2.0, ea + trig_accuracy * (1.0 + abs(a)));
}

fn bound_tan(v: f32, a: f32, ea: f32) -> f32 {
    let c = abs(cos(a));
    let s = abs(sin(a));
    let e = ea + trig_accuracy * (1.0 + abs(a));
    let room = c - e;
    if (!(room > 0.0)) {
        return unbounded();
    }
    return inexact(e * (c + s) / (c * room) * 1.01 + 5.0 * whole_step * abs(v));
}

fn bound_step(a: f32, ea: f32) -> f32 {
    if (ea == 0.0) {
        return 0.0;
    }
    let margin = ea + whole_step * abs(a);
    if (floor(a - margin) == floor(a + margin) && ceil(a - margin) == ceil(a + margin)) {
        return 0.0;
    }
    return ea + 1.0;
}

fn check_verdict(r: f32, e: f32) {
    if (!(abs(r) > e * verdict_margin) && e != 0.0) {
        verdict_uncertain = true;
    }
}
)";

// A workgroup holds at most workgroup_samples samples: it adds 1 per
// satisfying sample, uncertain_weight per sample whose verdict rounding may
// have changed (counted with its device verdict) and guarded_weight per
// guarded one, and writes minus the guarded samples when there is any, else
// its total, below guarded_weight and exact in 32 bits.
constexpr std::string_view kReduceCountKernel = R"(
var<workgroup> shared_count: array<u32, workgroup_samples>;

@compute @workgroup_size(workgroup_samples)
fn reduce_count_kernel(
    @builtin(global_invocation_id) global_id: vec3<u32>,
    @builtin(local_invocation_id) local_id: vec3<u32>,
    @builtin(workgroup_id) group_id: vec3<u32>,
) {
    let tid = local_id.x;
    let gid = global_id.x;
    var count = 0u;
    if (gid < params.n_samples) {
        let bits = results[gid];
        if (bits == 0x7fc00001u) {
            count = uncertain_weight + 1u;
        } else if (bits == 0x7fc00002u) {
            count = uncertain_weight;
        } else if ((bits & 0x7fffffffu) > 0x7f800000u) {
            count = guarded_weight;
        } else if (bitcast<f32>(bits) >= params.threshold) {
            count = 1u;
        }
    }
    shared_count[tid] = count;
    workgroupBarrier();
    for (var s = workgroup_samples / 2u; s > 0u; s = s >> 1u) {
        if (tid < s) {
            shared_count[tid] = shared_count[tid] + shared_count[tid + s];
        }
        workgroupBarrier();
    }
    if (tid == 0u) {
        let total = shared_count[0];
        if (total >= guarded_weight) {
            reduction_buffer[group_id.x] = -f32(total / guarded_weight);
        } else {
            reduction_buffer[group_id.x] = f32(total);
        }
    }
}
)";

}  // namespace

std::string wgsl_const_line(const DeviceNumber& number) {
    std::string line = "const " + std::string(number.name) + " = ";
    append_second_form(line, number.value);
    line += ";\n";
    return line;
}

std::string wgsl_const_line(const DeviceCount& count) {
    return "const " + std::string(count.name) + " = " + std::to_string(count.value) + "u;\n";
}

namespace {

/// A newline and the const lines of the numbers `block` declares.
std::string const_lines(DeviceBlock block) {
    std::string lines = "\n";
    for (const DeviceNumber& n : kDeviceNumbers)
        if (n.block == block) lines += wgsl_const_line(n);
    return lines;
}

}  // namespace

std::string_view wgsl_params_header() { return kParamsHeader; }
std::string_view wgsl_rng_library() { return kRngLibrary; }
std::string_view wgsl_draw_residual() {
    static const std::string text = draw_residual_source();
    return text;
}
std::string_view wgsl_sample_guards() {
    static const std::string text = const_lines(DeviceBlock::SampleGuards) + std::string(kSampleGuards);
    return text;
}
std::string_view wgsl_reduce_count_kernel() {
    static const std::string text = [] {
        std::string t = "\n";
        for (const DeviceCount& c : kDeviceCounts) t += wgsl_const_line(c);
        return t + std::string(kReduceCountKernel);
    }();
    return text;
}
std::string_view wgsl_rounding_bounds() {
    static const std::string text = const_lines(DeviceBlock::RoundingBounds) + std::string(kRoundingBounds);
    return text;
}

}  // namespace korvel::gpu
