/*
 * Estimates how many noisy samples of a trace satisfy a formula by generating a WGSL kernel and
 * running it tile by tile. Preparation comes before any device work: it packs the noise
 * parameters, builds and validates the source, converts the trace to 32-bit floats and declines
 * what the kernel could not count faithfully. The resulting SamplingKernel is only read from then
 * on, and its data is uploaded afresh for each tile. Per-workgroup counts are tallied on the CPU,
 * and the total is handed out only when no guard fired and few enough verdicts were uncertain.
 */
#include "gpu/monte_carlo_count.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <variant>
#include <vector>

#include "formula/formula_walk.h"
#include "gpu/device.h"
#include "gpu/noise_slot.h"
#include "gpu/rounding_rule.h"
#include "gpu/validate.h"
#include "gpu/wgsl_library.h"

namespace korvel::gpu {

namespace {

CoreError declined(std::string why) { return err::GpuFailed{std::move(why)}; }

/// One GpuNoiseSlot per name: the registry's model for that name, or no noise.
Result<std::vector<float>> noise_slots(std::span<const std::string> names, const stats::LiftingRegistry& registry) {
    // Slot s starts at s * kNoiseSlotFloats, in the order of `names`. A name without a registry
    // entry keeps its zeros, which is how the kernel is told of no noise.
    std::vector<float> params(names.size() * kNoiseSlotFloats, 0.0f);
    for (std::size_t s = 0; s < names.size(); ++s) {
        const stats::LiftingEntry* entry = registry.find(names[s]);
        if (entry == nullptr) continue;
        GpuResult<GpuNoiseCode> code = noise_model_to_gpu_slot(entry->model);
        if (!code.ok()) return code.error().to_core_error();
        // Having a slot is not enough: a model that can be encoded but would be drawn only
        // approximately is declined here.
        if (std::optional<std::string> why = inexact_device_sampler(entry->model)) return declined(std::move(*why));
        const GpuNoiseSlot slot =
            gpu_noise_slot(*code, entry->interaction == stats::NoiseInteraction::Multiplicative);
        std::copy(slot.begin(), slot.end(), params.begin() + static_cast<std::ptrdiff_t>(s * kNoiseSlotFloats));
    }
    return params;
}

/// The binomial trials one sample draws: each variable's trials (its n when
/// binomial) at each of the `draws` times the kernel lifts it.
double run_trials(std::span<const std::string> names, const stats::LiftingRegistry& registry, std::uint64_t draws) {
    // Kept in double because trials times draws, and later times the samples, could pass 64 bits.
    // A binomial of 20 trials lifted at 50 times adds 1000.
    double trials = 0.0;
    for (const std::string& name : names) {
        if (const stats::LiftingEntry* entry = registry.find(name))
            trials += static_cast<double>(binomial_trials(entry->model)) * static_cast<double>(draws);
    }
    return trials;
}

/// A fragment checked before the whole kernel: alone but for the bindings
/// (its rounding bounds read the recorded values), the guards and the
/// rounding bounds it calls.
Result<void> validate_fragment(std::string_view fragment) {
    // The generator and the entry points are left out, so an error found here points at the
    // lowered formula rather than at the kernel around it.
    std::string text(wgsl_params_header());
    text += wgsl_sample_guards();
    text += wgsl_rounding_bounds();
    text += fragment;
    return validate_wgsl(text);
}

// Part of temporal sources only. The binding number has to agree with the sixth entry of
// kMonteCarloBindings and with the times buffer coming last in the bind group.
constexpr std::string_view kTimesBinding = "\n@group(0) @binding(5) var<storage, read> times_buf: array<f32>;\n\n";

Result<SamplingKernel> prepare_temporal(const formula::Formula& inner, const signal::Trace& trace,
                                        std::span<const std::string> names, std::span<const LoadRounding> loads,
                                        SamplingKernel kernel) {
    const std::uint64_t t = trace.len();
    const std::uint64_t v = names.size();
    if (t < 2)
        return err::TranspileFailed{"a temporal window needs at least two samples, got " + std::to_string(t)};
    if (t > kMaxTemporalTimes)
        return err::TranspileFailed{"trace length " + std::to_string(t) + " exceeds the GPU temporal limit of " +
                                    std::to_string(kMaxTemporalTimes) + "; this runs on the CPU"};
    // Dividing the limit avoids the product v * t, which could wrap, and t is at least 2 here. For
    // integers the test equals v * t > limit: with a limit of 100 and t = 30, v = 4 is refused
    // since 4 > 3.
    if (v > kMaxTemporalCells / t)
        return err::TranspileFailed{"a " + std::to_string(v) + "-variable formula over " + std::to_string(t) +
                                    " samples exceeds the GPU temporal cell limit; this runs on the CPU"};
    Result<TemporalFragment> fragment = temporal_fragment(inner, names, t, loads);
    if (!fragment.ok()) return std::move(fragment).error();
    if (Result<void> ok = validate_fragment(fragment->text); !ok) return std::move(ok).error();

    kernel.source = std::string(wgsl_params_header());
    kernel.source += wgsl_rng_library();
    kernel.source += wgsl_sample_guards();
    kernel.source += wgsl_rounding_bounds();
    kernel.source += kTimesBinding;
    kernel.source += fragment->text;
    kernel.source += "\n\n";
    kernel.source += wgsl_draw_residual();
    kernel.source += '\n';
    kernel.source += temporal_simulation_kernel(t, v);
    kernel.source += '\n';
    kernel.source += wgsl_reduce_count_kernel();
    if (Result<void> ok = validate_wgsl(kernel.source); !ok) return std::move(ok).error();

    // Laid out variable by variable in the order of `names`, so variable i at time j sits at i * t
    // + j; with t = 3 the second variable starts at index 3. Each signal must have exactly t
    // values, or those after it would shift.
    kernel.base_state.reserve(v * t);
    for (const std::string& name : names) {
        const std::vector<double>* values = trace.get(name);
        if (values == nullptr || values->size() != t) return declined("the trace has no signal `" + name + "`");
        for (const double x : *values) kernel.base_state.push_back(static_cast<float>(x));
    }
    kernel.times.reserve(t);
    for (const double time : trace.times()) {
        const float f = static_cast<float>(time);
        // The round trip must give the same double: 0.5 passes, 0.1 does not. A rounded time could
        // fall on the other side of a window's edge. The negated comparison also declines a NaN
        // time.
        if (!(static_cast<double>(f) == time)) return declined("a trace time is not exact in 32 bits");
        kernel.times.push_back(f);
    }
    kernel.temporal = true;
    return kernel;
}

Result<SamplingKernel> prepare_atemporal(const formula::Formula& inner, const signal::Trace& trace,
                                         std::span<const std::string> names, std::span<const LoadRounding> loads,
                                         SamplingKernel kernel) {
    Result<std::string> fragment = atemporal_fragment(inner, names, loads);
    if (!fragment.ok()) return std::move(fragment).error();
    if (Result<void> ok = validate_fragment(*fragment); !ok) return std::move(ok).error();

    kernel.source = std::string(wgsl_params_header());
    kernel.source += wgsl_rng_library();
    kernel.source += wgsl_sample_guards();
    kernel.source += wgsl_rounding_bounds();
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
        // Only the first sample of each signal is uploaded. The trace may be longer, but this
        // kernel evaluates the formula at that sample alone.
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

/// One tile: the simulation and reduction passes, and the read-back of the
/// per-workgroup counts into `counts` (and of the sample values into
/// `robustness` when given).
GpuResult<TileCount> run_tile(const GpuMonteCarloContext& context, const SamplingKernel& kernel, Tile tile,
                              std::uint64_t seed, std::vector<float>& counts, std::vector<float>* robustness) {
    const GpuDevice& d = context.device;
    const wgpu::Api& a = api();
    namespace usage = wgpu::buffer_usage;
    const std::uint32_t groups = tile_workgroups(tile.samples);
    // Only the low 32 bits of the seed are passed, so 7 and 2^32 + 7 give the same draws. The tile
    // index sets the tiles of a run apart, and the threshold is fixed at 0.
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
    // WebGPU lets a buffer mapped for reading be nothing else but a copy destination, so the
    // shader writes to `reduction` and the counts are copied here.
    Result<OwnedBuffer> readback = d.create_buffer("readback", usage::MapRead | usage::CopyDst, count_bytes);
    if (!readback.ok()) return failed(readback.error());
    Result<OwnedBuffer> values_back{OwnedBuffer{}};
    if (robustness != nullptr) {
        values_back = d.create_buffer("results readback", usage::MapRead | usage::CopyDst, result_bytes);
        if (!values_back.ok()) return failed(values_back.error());
    }

    // The order has to follow kMonteCarloBindings. `times` is added only for a temporal kernel, so
    // the context must have been created with has_times equal to kernel.temporal, or the group
    // would not fit its layout.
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
    // Recording order is execution order: the reduction works on what the simulation wrote, and
    // the copies below take the finished counts.
    pass("simulation", context.simulation);
    pass("reduce count", context.reduce);
    a.wgpuCommandEncoderCopyBufferToBuffer(encoder.get(), reduction->get(), 0, readback->get(), 0, count_bytes);
    if (robustness != nullptr)
        a.wgpuCommandEncoderCopyBufferToBuffer(encoder.get(), results->get(), 0, values_back->get(), 0,
                                               result_bytes);
    OwnedCommandBuffer commands(a.wgpuCommandEncoderFinish(encoder.get(), nullptr));
    d.submit(commands.get());

    // The caller's vector is reused across tiles, so it is sized anew each time: a shorter last
    // tile must not leave old counts in the tally.
    counts.resize(groups);
    if (std::optional<ReadbackFailure> f = d.read_back(readback->get(), counts.data(), count_bytes))
        return readback_error(*f);
    if (robustness != nullptr) {
        robustness->resize(tile.samples);
        if (std::optional<ReadbackFailure> f = d.read_back(values_back->get(), robustness->data(), result_bytes))
            return readback_error(*f);
    }
    // No error scope is opened in this function, so an encoding or submission error shows up here,
    // and it discards counts that were read back without complaint.
    if (std::optional<std::string> e = d.take_uncaptured_error()) return gpu_err::Readback{*e};
    return tally_workgroups(counts);
}

}  // namespace

Result<SamplingKernel> prepare_sampling_kernel(const formula::Formula& inner, const signal::Trace& trace,
                                               const stats::LiftingRegistry& registry, std::uint64_t samples) {
    const std::vector<std::string> names = formula::formula_variables(inner);
    if (names.empty()) return declined("the formula reads no variable");
    Result<std::vector<float>> noise = noise_slots(names, registry);
    if (!noise.ok()) return std::move(noise).error();
    SamplingKernel kernel;
    kernel.noise_params = std::move(*noise);
    const bool temporal = formula::formula_is_temporal(inner);
    // A temporal kernel draws at each trace time, the other once per sample. With 1000 trials per
    // sample, 67108 samples stay within 2^26 and 67109 do not.
    if (run_trials(names, registry, temporal ? trace.len() : 1) * static_cast<double>(samples) > kBinomialRunTrials)
        return declined("a run whose binomial draws count more than 2^26 trials, whose sums the 32-bit generator "
                        "draws from another law, is counted on the CPU");
    const std::vector<KernelVariable> variables = classify_variables(names, trace, registry, temporal);
    // The lowering takes one of these per variable for its error bounds, because the recorded
    // values are themselves rounded when stored as 32-bit floats.
    std::vector<LoadRounding> loads;
    for (const KernelVariable& v : variables) loads.push_back(load_rounding(v));
    Result<SamplingKernel> prepared = temporal ? prepare_temporal(inner, trace, names, loads, std::move(kernel))
                                               : prepare_atemporal(inner, trace, names, loads, std::move(kernel));
    if (!prepared.ok()) return prepared;
    if (std::optional<std::string> why = rounding_may_change_verdicts(inner, trace, registry, variables))
        return declined(std::move(*why));
    return prepared;
}

GpuResult<std::uint64_t> gpu_count_satisfying(const GpuMonteCarloContext& context, const SamplingKernel& kernel,
                                              std::uint64_t samples, std::uint64_t seed) {
    if (samples > kMaxGpuSamples) return gpu_err::SampleLimit{samples, kMaxGpuSamples};
    std::uint64_t total = 0;
    std::uint64_t uncertain = 0;
    std::vector<float> counts;
    const std::uint64_t tiles = tile_count(samples);
    for (std::uint64_t i = 0; i < tiles; ++i) {
        GpuResult<TileCount> n = run_tile(context, kernel, tile_at(samples, i), seed, counts, nullptr);
        if (!n.ok()) return std::move(n).error();
        if (n->guarded != 0) return gpu_err::GuardFired{n->guarded};
        total += n->satisfying;  // wraps
        // The cap below divides in integers: at a share of 2^-12, a run of 1,000,000 samples
        // tolerates 244 uncertain ones, and a run of fewer than 4096 tolerates none.
        uncertain += n->uncertain;
        // Past the share no count can hold them: stop before the other tiles.
        if (uncertain > samples / kUncertainShare) return gpu_err::UncertainVerdicts{uncertain};
    }
    // This limit depends on the final total, so it can be applied only after the last tile. With
    // 10,000 satisfying out of 1,000,000 it is at most a quarter of the square root of 10,000,
    // which is 25.
    if (uncertain > uncertain_allowance(total, samples)) return gpu_err::UncertainVerdicts{uncertain};
    return total;
}

std::optional<std::uint64_t> gpu_monte_carlo_count(const formula::Formula& inner, const signal::Trace& trace,
                                                   const stats::LiftingRegistry& registry, std::uint64_t samples,
                                                   std::uint64_t seed) {
    // Each stage declines with an empty result and drops the reason. The kernel is prepared first,
    // so a formula it cannot take costs no device request.
    Result<SamplingKernel> kernel = prepare_sampling_kernel(inner, trace, registry, samples);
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
    // Takes the same path as a counting run but without its refusals: the tally is dropped, and
    // guarded samples stay in the values as NaN.
    GpuResult<TileCount> n = run_tile(context, kernel, tile, seed, counts, &values);
    if (!n.ok()) return std::move(n).error();
    return values;
}

}  // namespace detail

}  // namespace korvel::gpu
