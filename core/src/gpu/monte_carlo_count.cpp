#include "gpu/monte_carlo_count.h"

#include <algorithm>
#include <cmath>
#include <cstring>  // memcpy
#include <limits>
#include <variant>
#include <vector>

#include "formula/formula_walk.h"
#include "formula/term_walk.h"
#include "gpu/device.h"
#include "gpu/noise_slot.h"
#include "gpu/validate.h"
#include "gpu/wgsl_library.h"

namespace korvel::gpu {

namespace {

CoreError declined(std::string why) { return err::GpuFailed{std::move(why)}; }

/// One GpuNoiseSlot per name: the registry's model for that name, or no noise.
Result<std::vector<float>> noise_slots(std::span<const std::string> names, const stats::LiftingRegistry& registry) {
    std::vector<float> params(names.size() * kNoiseSlotFloats, 0.0f);
    for (std::size_t s = 0; s < names.size(); ++s) {
        const stats::LiftingEntry* entry = registry.find(names[s]);
        if (entry == nullptr) continue;
        GpuResult<GpuNoiseCode> code = noise_model_to_gpu_slot(entry->model);
        if (!code.ok()) return code.error().to_core_error();
        const GpuNoiseSlot slot =
            gpu_noise_slot(*code, entry->interaction == stats::NoiseInteraction::Multiplicative);
        if (std::optional<std::string> why = inexact_device_sampler(slot)) return declined(std::move(*why));
        std::copy(slot.begin(), slot.end(), params.begin() + static_cast<std::ptrdiff_t>(s * kNoiseSlotFloats));
    }
    return params;
}

constexpr double kUnbounded = std::numeric_limits<double>::infinity();

/// How a variable's lifted value relates to its 64-bit value, as far as an
/// exact 0 of a divisor goes.
enum class Lifting {
    Recorded,  ///< no noise: the 32-bit value is the rounded 64-bit one
    Spread,    ///< a draw spread over many 32-bit steps of the value
    Atoms,     ///< exact draws (Dirac, Poisson, Binomial, a zero-width Gaussian or Uniform)
    Other,     ///< a draw that piles up within a few 64-bit steps of some value
};

/// The largest |value| of a variable's recorded values; infinite when one
/// is not finite in 32 bits or the signal is missing.
double recorded_bound(const std::string& name, const signal::Trace& trace) {
    const std::vector<double>* values = trace.get(name);
    if (values == nullptr) return kUnbounded;
    double bound = 0.0;
    for (const double v : *values) {
        if (!std::isfinite(static_cast<float>(v))) return kUnbounded;
        bound = std::max(bound, std::fabs(v));
    }
    return bound;
}

/// A bound on |draw| in both precisions (the device draws within about 7
/// standard normal units and 88 exponential ones), infinite for the
/// heavy-tailed families.
double draw_bound(const stats::NoiseModel& model) {
    namespace n = stats::noise;
    if (const auto* m = model.get_if<n::Dirac>()) return std::fabs(m->value);
    if (const auto* m = model.get_if<n::Gaussian>()) return std::fabs(m->mean) + 64.0 * m->std_dev;
    if (const auto* m = model.get_if<n::Uniform>()) return std::max(std::fabs(m->low), std::fabs(m->high));
    if (const auto* m = model.get_if<n::TruncatedNormal>()) return std::max(std::fabs(m->lower), std::fabs(m->upper));
    if (model.get_if<n::Beta>() != nullptr) return 1.0;
    if (const auto* m = model.get_if<n::Exponential>()) return 128.0 / m->lambda;
    if (const auto* m = model.get_if<n::Rayleigh>()) return 16.0 * m->scale;
    if (const auto* m = model.get_if<n::Gumbel>()) return std::fabs(m->location) + 64.0 * m->scale;
    if (model.get_if<n::Poisson>() != nullptr) return 1024.0;
    if (const auto* m = model.get_if<n::Binomial>()) return static_cast<double>(m->n);
    return kUnbounded;
}

/// Which Lifting a registered model gives a variable whose recorded values
/// are at most `recorded` in size. A draw counts as spread when its scale is
/// at least 2^-20 of the lifted value's size, about 8 steps of 32 bits: an
/// exact value the CPU meets with some probability is then met at least as
/// often by the coarser 32-bit value. A narrower draw piles up on a few
/// 64-bit values whose 32-bit sums with the recorded value may round to a
/// neighbour, as does Beta's draw at 1 when beta < 1.
Lifting lifting_of(const stats::LiftingEntry& entry, double recorded) {
    namespace n = stats::noise;
    const stats::NoiseModel& model = entry.model;
    if (model.get_if<n::Dirac>() != nullptr || model.get_if<n::Poisson>() != nullptr ||
        model.get_if<n::Binomial>() != nullptr)
        return Lifting::Atoms;
    if (const auto* m = model.get_if<n::Gaussian>(); m != nullptr && m->std_dev == 0.0) return Lifting::Atoms;
    if (const auto* m = model.get_if<n::Uniform>(); m != nullptr && m->low == m->high) return Lifting::Atoms;
    if (const auto* m = model.get_if<n::Beta>(); m != nullptr && m->beta < 1.0) return Lifting::Other;
    double scale = 0.0;
    double location = 0.0;
    if (const auto* m = model.get_if<n::Cauchy>()) {
        scale = m->scale;
        location = m->location;
    } else if (const auto* m = model.get_if<n::StudentT>()) {
        scale = m->scale;
        location = m->location;
    } else {
        const std::optional<double> mean = model.mean();
        const std::optional<double> variance = model.variance();
        if (!mean || !variance) return Lifting::Other;
        scale = std::sqrt(*variance);
        location = *mean;
    }
    double size = std::fabs(location);
    if (entry.interaction == stats::NoiseInteraction::Additive) size += recorded;
    return scale > 0.0 && scale >= 0x1p-20 * size ? Lifting::Spread : Lifting::Other;
}

/// The kernel marks a sample whose divisor is within 1e-9 of 0 and hands
/// the estimate to the CPU, which raises where its 64-bit divisor is exactly
/// 0. A divisor that is 0 in 64 bits must then be below 1e-9 in 32 bits too,
/// and this walk accepts only divisors built where rounding cannot make the
/// difference:
/// - a difference or sum of two plain values (a literal, a recorded value,
///   or one lifted by a spread draw) is 0 exactly when they are equal, in
///   either precision; a sum of a value at least 0 and one above 0 is never
///   0; exact draws keep a lone variable's 0;
/// - products, quotients and powers are 0 where an operand is, as long as
///   no operand can overflow 32 bits (0 times infinity is NaN), a power has
///   a plain exponent of at most 8, and the operands hold fewer than about
///   33 cancellations: each difference near 0 may leave its 32-bit value up
///   to 2^30 times its 64-bit one (a sine or cosine near a root counts as
///   three), and only more than 1044 such bits can keep from 0 a product
///   that underflows in 64 bits;
/// - abs, sqrt, sin and tan are 0 where their operand is; min and max where
///   one operand is and the others keep their sign in 32 bits, which a sine
///   or cosine near a root does not; ln and log only at a plain 1; cos is
///   never 0; exp only below -745, where the kernel's clamped exp is still
///   below 1e-9 but no longer 0 (nor infinite above 709), so it counts only
///   as the whole divisor, or in min, max, abs and sqrt.
/// Anything else (a sum of computed values, a remainder, floor, ceil, a
/// variable whose draw piles up near one value) may cancel to 0 in 64 bits
/// and not in 32, and sends the estimate to the CPU.
bool divisors_keep_their_zeros(const formula::Formula& inner, const signal::Trace& trace,
                               const stats::LiftingRegistry& registry) {
    struct Facts {
        bool keeps_zero = false;   ///< 0 in 64 bits implies 0 in 32
        bool meets_guard = false;  ///< 0 in 64 bits implies below 1e-9 in 32
        bool plain = false;        ///< a literal, a recorded value or a spread lifted one
        bool nonnegative = false;  ///< never below 0, in either precision (NaN aside)
        bool positive = false;     ///< never 0 nor below it in 64 bits (NaN aside)
        bool keeps_sign = false;   ///< never above 0 in one precision and below it in the other
        double bound = kUnbounded; ///< at least |value| in either precision
        int cancellations = 0;     ///< see above
    };
    constexpr double kMaxFactor = 0x1p100;  // a product of two stays finite in 32 bits
    constexpr int kMaxCancellations = 32;
    constexpr int kTrigCancellations = 3;  // a double's sine or cosine is at least about 2^-61 away from 0
    std::vector<Facts> facts;
    bool keeps = true;
    auto leave = [&](const formula::Expr& e) {
        Facts z;
        if (const auto* l = std::get_if<formula::Literal>(&e.node)) {
            z.keeps_zero = z.plain = z.keeps_sign = true;
            z.nonnegative = l->value >= 0.0;
            z.positive = l->value > 0.0;
            z.bound = std::fabs(l->value);
        } else if (const auto* v = std::get_if<formula::Variable>(&e.node)) {
            const double recorded = recorded_bound(v->name, trace);
            const stats::LiftingEntry* entry = registry.find(v->name);
            const Lifting lifting = entry == nullptr ? Lifting::Recorded : lifting_of(*entry, recorded);
            z.plain = lifting == Lifting::Recorded || lifting == Lifting::Spread;
            z.keeps_zero = z.keeps_sign = lifting != Lifting::Other;
            z.cancellations = lifting == Lifting::Atoms ? 1 : 0;  // the recorded value plus the draw
            if (entry == nullptr) {
                z.bound = recorded;
            } else {
                const double draw = draw_bound(entry->model);
                z.bound = entry->interaction == stats::NoiseInteraction::Additive ? recorded + draw : recorded * draw;
                if (std::isnan(z.bound)) z.bound = kUnbounded;
            }
        } else if (const auto* b = std::get_if<formula::Binary>(&e.node)) {
            const Facts rhs = facts.back();
            facts.pop_back();
            const Facts lhs = facts.back();
            facts.pop_back();
            const bool plain_pair = lhs.plain && rhs.plain;
            const int cancellations = lhs.cancellations + rhs.cancellations;
            switch (b->op) {
                case formula::BinaryOp::Add:
                    z.positive = (lhs.nonnegative && rhs.positive) || (lhs.positive && rhs.nonnegative);
                    z.nonnegative = lhs.nonnegative && rhs.nonnegative;
                    z.keeps_zero = plain_pair || z.positive;
                    z.keeps_sign = plain_pair || z.nonnegative;
                    z.bound = lhs.bound + rhs.bound;
                    z.cancellations = cancellations + 1;
                    break;
                case formula::BinaryOp::Sub:
                    z.keeps_zero = z.keeps_sign = plain_pair;
                    z.bound = lhs.bound + rhs.bound;
                    z.cancellations = cancellations + 1;
                    break;
                case formula::BinaryOp::Mul:
                    z.keeps_zero = lhs.keeps_zero && rhs.keeps_zero && lhs.bound <= kMaxFactor &&
                                   rhs.bound <= kMaxFactor && cancellations <= kMaxCancellations;
                    z.nonnegative = lhs.nonnegative && rhs.nonnegative;
                    z.keeps_sign = lhs.keeps_sign && rhs.keeps_sign;
                    z.bound = lhs.bound * rhs.bound;
                    z.cancellations = cancellations;
                    break;
                case formula::BinaryOp::Div:
                    // A quotient underflows in 64 bits only past 2^-974 with a divisor
                    // below 2^100; its 32-bit divisor is at least 1e-9 or guarded.
                    z.keeps_zero = lhs.keeps_zero && rhs.bound <= kMaxFactor &&
                                   lhs.cancellations <= kMaxCancellations / 2;
                    z.nonnegative = lhs.nonnegative && rhs.nonnegative;
                    z.keeps_sign = lhs.keeps_sign && rhs.keeps_sign;
                    z.cancellations = cancellations + 5;  // a divisor up to 2^130 times smaller in 32 bits
                    break;
                case formula::BinaryOp::Pow: {
                    constexpr double kMaxExponent = 8.0;
                    const bool small_exponent = rhs.plain && rhs.bound <= kMaxExponent;
                    z.keeps_zero = lhs.keeps_zero && small_exponent && lhs.bound <= 0x1p12 &&
                                   lhs.cancellations * kMaxExponent <= kMaxCancellations;
                    z.keeps_sign = lhs.nonnegative;
                    if (small_exponent && rhs.nonnegative) z.bound = std::pow(std::max(lhs.bound, 1.0), rhs.bound);
                    z.cancellations = lhs.cancellations * static_cast<int>(kMaxExponent);
                    break;
                }
                case formula::BinaryOp::Mod:
                    z.nonnegative = lhs.nonnegative;
                    z.bound = lhs.bound;
                    z.cancellations = cancellations + 1;
                    break;
            }
            if ((b->op == formula::BinaryOp::Div || b->op == formula::BinaryOp::Mod) &&
                !(rhs.meets_guard || rhs.keeps_zero))
                keeps = false;
        } else {
            const auto& call = std::get<formula::Call>(e.node);
            bool all_keep = true;
            bool all_meet = true;
            bool all_plain = true;
            bool all_nonnegative = true;
            bool all_positive = true;
            bool all_signed = true;
            bool any_nonnegative = false;
            bool any_positive = false;
            double bound = 0.0;
            int cancellations = 0;
            for (std::size_t i = 0; i < call.args.size(); ++i) {
                const Facts& a = facts.back();
                all_keep = all_keep && a.keeps_zero;
                all_meet = all_meet && (a.meets_guard || a.keeps_zero);
                all_plain = all_plain && a.plain;
                all_nonnegative = all_nonnegative && a.nonnegative;
                all_positive = all_positive && a.positive;
                all_signed = all_signed && a.keeps_sign;
                any_nonnegative = any_nonnegative || a.nonnegative;
                any_positive = any_positive || a.positive;
                bound = std::max(bound, a.bound);
                cancellations = std::max(cancellations, a.cancellations);
                facts.pop_back();
            }
            const bool finite_argument = bound <= kMaxFactor;  // sin, cos and tan of infinity are NaN
            const std::string& f = call.name;
            if (f == "exp") {
                z.meets_guard = z.nonnegative = z.keeps_sign = true;
            } else if (f == "cos") {
                z.keeps_zero = finite_argument;
                z.bound = 1.0;
                z.cancellations = cancellations + kTrigCancellations;
            } else if (f == "ln" || f == "log") {
                z.keeps_zero = z.keeps_sign = all_plain;
                // 0 has no logarithm in 64 bits; a subnormal's is above -745
                if (all_positive && std::isfinite(bound)) z.bound = 746.0 + std::log(std::max(bound, 1.0));
                z.cancellations = cancellations + 1;
            } else if (f == "abs" || f == "sqrt") {
                z.keeps_zero = all_keep;
                z.meets_guard = all_meet;
                z.nonnegative = z.keeps_sign = true;
                z.positive = all_positive;
                z.bound = f == "abs" ? bound : std::sqrt(bound);
                z.cancellations = cancellations;
            } else if (f == "min" || f == "max") {
                z.keeps_zero = all_keep && all_signed;
                z.meets_guard = all_meet && all_signed;
                z.nonnegative = f == "min" ? all_nonnegative : any_nonnegative;
                z.positive = f == "min" ? all_positive : any_positive;
                z.keeps_sign = all_signed;
                z.bound = bound;
                z.cancellations = cancellations;
            } else if (f == "sin" || f == "tan") {
                z.keeps_zero = all_keep && finite_argument;
                if (f == "sin") z.bound = 1.0;
                z.cancellations = cancellations + kTrigCancellations;
            } else if (f == "floor" || f == "ceil") {
                z.bound = bound + 1.0;
            }
        }
        if (z.positive) z.keeps_zero = true;  // never 0 in 64 bits
        z.meets_guard = z.meets_guard || z.keeps_zero;
        facts.push_back(z);
        return keeps;
    };
    formula::walk_formula(
        inner,
        [&](const formula::Formula& f) {
            if (const auto* p = std::get_if<formula::Predicate>(&f.node)) {
                for (const formula::Expr* side : {&p->lhs, &p->rhs}) {
                    facts.clear();
                    if (!formula::walk_term(*side, [](const formula::Expr&) { return true; }, leave))
                        return formula::Visit::Stop;
                }
            }
            return formula::Visit::Operands;
        },
        [](const formula::Formula&) { return true; });
    return keeps;
}

/// A fragment checked before the whole kernel: alone but for the divisor
/// guard its divisions call.
Result<void> validate_fragment(std::string_view fragment) {
    std::string text(wgsl_divisor_guard());
    text += fragment;
    return validate_wgsl(text);
}

constexpr std::string_view kTimesBinding = "\n@group(0) @binding(5) var<storage, read> times_buf: array<f32>;\n\n";

Result<SamplingKernel> prepare_temporal(const formula::Formula& inner, const signal::Trace& trace,
                                        std::span<const std::string> names, SamplingKernel kernel) {
    const std::uint64_t t = trace.len();
    const std::uint64_t v = names.size();
    if (t < 2)
        return err::TranspileFailed{"a temporal window needs at least two samples, got " + std::to_string(t)};
    if (t > kMaxTemporalTimes)
        return err::TranspileFailed{"trace length " + std::to_string(t) + " exceeds the GPU temporal limit of " +
                                    std::to_string(kMaxTemporalTimes) + "; this runs on the CPU"};
    if (v > kMaxTemporalCells / t)
        return err::TranspileFailed{"a " + std::to_string(v) + "-variable formula over " + std::to_string(t) +
                                    " samples exceeds the GPU temporal cell limit; this runs on the CPU"};
    Result<TemporalFragment> fragment = temporal_fragment(inner, names, t);
    if (!fragment.ok()) return std::move(fragment).error();
    if (Result<void> ok = validate_fragment(fragment->text); !ok) return std::move(ok).error();

    kernel.source = std::string(wgsl_params_header());
    kernel.source += wgsl_rng_library();
    kernel.source += wgsl_divisor_guard();
    kernel.source += kTimesBinding;
    kernel.source += fragment->text;
    kernel.source += "\n\n";
    kernel.source += wgsl_draw_residual();
    kernel.source += '\n';
    kernel.source += temporal_simulation_kernel(t, v);
    kernel.source += '\n';
    kernel.source += wgsl_reduce_count_kernel();
    if (Result<void> ok = validate_wgsl(kernel.source); !ok) return std::move(ok).error();

    kernel.base_state.reserve(v * t);
    for (const std::string& name : names) {
        const std::vector<double>* values = trace.get(name);
        if (values == nullptr || values->size() != t) return declined("the trace has no signal `" + name + "`");
        for (const double x : *values) kernel.base_state.push_back(static_cast<float>(x));
    }
    kernel.times.reserve(t);
    for (const double time : trace.times()) {
        const float f = static_cast<float>(time);
        if (!(static_cast<double>(f) == time)) return declined("a trace time is not exact in 32 bits");
        kernel.times.push_back(f);
    }
    kernel.temporal = true;
    return kernel;
}

Result<SamplingKernel> prepare_atemporal(const formula::Formula& inner, const signal::Trace& trace,
                                         std::span<const std::string> names, SamplingKernel kernel) {
    Result<std::string> fragment = atemporal_fragment(inner, names);
    if (!fragment.ok()) return std::move(fragment).error();
    if (Result<void> ok = validate_fragment(*fragment); !ok) return std::move(ok).error();

    kernel.source = std::string(wgsl_params_header());
    kernel.source += wgsl_rng_library();
    kernel.source += wgsl_divisor_guard();
    kernel.source += '\n';
    kernel.source += *fragment;
    kernel.source += "\n\n";
    kernel.source += wgsl_draw_residual();
    kernel.source += '\n';
    kernel.source += atemporal_simulation_kernel(names.size());
    kernel.source += '\n';
    kernel.source += wgsl_reduce_count_kernel();
    if (Result<void> ok = validate_wgsl(kernel.source); !ok) return std::move(ok).error();

    kernel.base_state.reserve(names.size());
    for (const std::string& name : names) {
        const std::vector<double>* values = trace.get(name);
        if (values == nullptr || values->empty()) return declined("the trace has no signal `" + name + "`");
        kernel.base_state.push_back(static_cast<float>(values->front()));
    }
    return kernel;
}

/// The 16-byte uniform block of the sampling kernels.
struct CountParams {
    std::uint32_t n_samples;
    std::uint32_t seed;
    float threshold;
    std::uint32_t tile_index;
};
static_assert(sizeof(CountParams) == 16);

GpuError readback_error(const ReadbackFailure& failure) { return gpu_err::Readback{failure.message}; }

/// What one tile counted.
struct TileCount {
    std::uint64_t satisfying = 0;
    std::uint64_t vanished_divisors = 0;  ///< samples whose divisor vanished
};

/// One tile: the simulation and reduction passes, and the read-back of the
/// per-workgroup counts into `counts` (and of the sample values into
/// `robustness` when given).
GpuResult<TileCount> run_tile(const GpuMonteCarloContext& context, const SamplingKernel& kernel, Tile tile,
                              std::uint64_t seed, std::vector<float>& counts, std::vector<float>* robustness) {
    const GpuDevice& d = context.device;
    const wgpu::Api& a = api();
    namespace usage = wgpu::buffer_usage;
    const std::uint32_t groups = tile_workgroups(tile.samples);
    const CountParams params{tile.samples, static_cast<std::uint32_t>(seed), 0.0f, tile.index};
    auto failed = [](const CoreError& e) -> GpuError { return gpu_err::Readback{e.message()}; };

    Result<OwnedBuffer> params_buf = d.create_buffer_with("params", usage::Uniform, &params, sizeof params);
    if (!params_buf.ok()) return failed(params_buf.error());
    Result<OwnedBuffer> base = d.create_buffer_with("base state", usage::Storage, kernel.base_state.data(),
                                                    kernel.base_state.size() * sizeof(float));
    if (!base.ok()) return failed(base.error());
    Result<OwnedBuffer> noise = d.create_buffer_with("noise params", usage::Storage, kernel.noise_params.data(),
                                                     kernel.noise_params.size() * sizeof(float));
    if (!noise.ok()) return failed(noise.error());
    Result<OwnedBuffer> times{OwnedBuffer{}};
    if (kernel.temporal) {
        times = d.create_buffer_with("times", usage::Storage, kernel.times.data(),
                                     kernel.times.size() * sizeof(float));
        if (!times.ok()) return failed(times.error());
    }
    const std::uint64_t result_bytes = std::uint64_t{tile.samples} * sizeof(float);
    Result<OwnedBuffer> results = d.create_buffer("results", usage::Storage | usage::CopySrc, result_bytes);
    if (!results.ok()) return failed(results.error());
    const std::uint64_t count_bytes = std::uint64_t{groups} * sizeof(float);
    Result<OwnedBuffer> reduction = d.create_buffer("reduction", usage::Storage | usage::CopySrc, count_bytes);
    if (!reduction.ok()) return failed(reduction.error());
    Result<OwnedBuffer> readback = d.create_buffer("readback", usage::MapRead | usage::CopyDst, count_bytes);
    if (!readback.ok()) return failed(readback.error());
    Result<OwnedBuffer> values_back{OwnedBuffer{}};
    if (robustness != nullptr) {
        values_back = d.create_buffer("results readback", usage::MapRead | usage::CopyDst, result_bytes);
        if (!values_back.ok()) return failed(values_back.error());
    }

    std::vector<wgpu::Buffer> bound{params_buf->get(), results->get(), reduction->get(), base->get(),
                                    noise->get()};
    if (kernel.temporal) bound.push_back(times->get());
    OwnedBindGroup group = d.create_bind_group("count bind group", context.layout.get(), bound);

    const wgpu::CommandEncoderDescriptor encoder_desc{nullptr, text("count encoder")};
    OwnedCommandEncoder encoder(a.wgpuDeviceCreateCommandEncoder(d.device(), &encoder_desc));
    auto pass = [&](const char* label, const OwnedComputePipeline& pipeline) {
        const wgpu::ComputePassDescriptor pass_desc{nullptr, text(label), nullptr};
        OwnedComputePass p(a.wgpuCommandEncoderBeginComputePass(encoder.get(), &pass_desc));
        a.wgpuComputePassEncoderSetPipeline(p.get(), pipeline.get());
        a.wgpuComputePassEncoderSetBindGroup(p.get(), 0, group.get(), 0, nullptr);
        a.wgpuComputePassEncoderDispatchWorkgroups(p.get(), groups, 1, 1);
        a.wgpuComputePassEncoderEnd(p.get());
    };
    pass("simulation", context.simulation);
    pass("reduce count", context.reduce);
    a.wgpuCommandEncoderCopyBufferToBuffer(encoder.get(), reduction->get(), 0, readback->get(), 0, count_bytes);
    if (robustness != nullptr)
        a.wgpuCommandEncoderCopyBufferToBuffer(encoder.get(), results->get(), 0, values_back->get(), 0,
                                               result_bytes);
    OwnedCommandBuffer commands(a.wgpuCommandEncoderFinish(encoder.get(), nullptr));
    d.submit(commands.get());

    counts.resize(groups);
    if (std::optional<ReadbackFailure> f = d.read_back(readback->get(), counts.data(), count_bytes))
        return readback_error(*f);
    if (robustness != nullptr) {
        robustness->resize(tile.samples);
        if (std::optional<ReadbackFailure> f = d.read_back(values_back->get(), robustness->data(), result_bytes))
            return readback_error(*f);
    }
    if (std::optional<std::string> e = d.take_uncaptured_error()) return gpu_err::Readback{*e};
    return TileCount{sum_workgroup_counts(counts), vanished_divisor_samples(counts)};
}

}  // namespace

Result<SamplingKernel> prepare_sampling_kernel(const formula::Formula& inner, const signal::Trace& trace,
                                               const stats::LiftingRegistry& registry) {
    const std::vector<std::string> names = formula::formula_variables(inner);
    if (names.empty()) return declined("the formula reads no variable");
    if (!divisors_keep_their_zeros(inner, trace, registry))
        return declined("a divisor that rounding may keep from 0 in 32 bits is evaluated on the CPU");
    Result<std::vector<float>> noise = noise_slots(names, registry);
    if (!noise.ok()) return std::move(noise).error();
    SamplingKernel kernel;
    kernel.noise_params = std::move(*noise);
    if (formula::formula_is_temporal(inner)) return prepare_temporal(inner, trace, names, std::move(kernel));
    return prepare_atemporal(inner, trace, names, std::move(kernel));
}

GpuResult<std::uint64_t> gpu_count_satisfying(const GpuMonteCarloContext& context, const SamplingKernel& kernel,
                                              std::uint64_t samples, std::uint64_t seed) {
    if (samples > kMaxGpuSamples) return gpu_err::SampleLimit{samples, kMaxGpuSamples};
    std::uint64_t total = 0;
    std::vector<float> counts;
    const std::uint64_t tiles = tile_count(samples);
    for (std::uint64_t i = 0; i < tiles; ++i) {
        GpuResult<TileCount> n = run_tile(context, kernel, tile_at(samples, i), seed, counts, nullptr);
        if (!n.ok()) return std::move(n).error();
        if (n->vanished_divisors != 0) return gpu_err::VanishedDivisor{n->vanished_divisors};
        total += n->satisfying;  // wraps
    }
    return total;
}

std::optional<std::uint64_t> gpu_monte_carlo_count(const formula::Formula& inner, const signal::Trace& trace,
                                                   const stats::LiftingRegistry& registry, std::uint64_t samples,
                                                   std::uint64_t seed) {
    Result<SamplingKernel> kernel = prepare_sampling_kernel(inner, trace, registry);
    if (!kernel.ok()) return std::nullopt;
    GpuResult<GpuMonteCarloContext> context = create_monte_carlo_context(kernel->source, kernel->temporal);
    if (!context.ok()) return std::nullopt;
    GpuResult<std::uint64_t> count = gpu_count_satisfying(*context, *kernel, samples, seed);
    if (!count.ok()) return std::nullopt;
    return *count;
}

namespace detail {

GpuResult<std::vector<float>> gpu_sample_robustness(const GpuMonteCarloContext& context,
                                                    const SamplingKernel& kernel, Tile tile, std::uint64_t seed) {
    std::vector<float> counts;
    std::vector<float> values;
    GpuResult<TileCount> n = run_tile(context, kernel, tile, seed, counts, &values);
    if (!n.ok()) return std::move(n).error();
    return values;
}

}  // namespace detail

}  // namespace korvel::gpu
