/*
 * Estimates a rare violation probability by running a roll kernel once and a resample kernel once
 * per level, while the host picks levels and survivors. Preparation turns the formula and model
 * into validated WGSL plus host settings without touching a device. The run then requests a
 * device, builds both pipelines, checks sizes and allocates buffers, in that order. Trajectories
 * stay on the device between passes; only the scores are copied back, and run_split_levels turns
 * them into the next assignment and level.
 */
#include "gpu/gpu_splitting.h"

#include <array>
#include <cmath>
#include <limits>

#include "gpu/device.h"
#include "gpu/noise_slot.h"
#include "gpu/split_levels.h"
#include "gpu/splitting_kernel.h"
#include "gpu/validate.h"
#include "gpu/wgsl_library.h"
#include "number_format.h"

namespace korvel::gpu {

using formula::Formula;
using formula::FormulaKind;

std::string GpuSplittingEstimate::repr() const {
    std::string out = "GpuSplittingEstimate(violation_probability=";
    append_display_number(out, violation_probability);
    out += ", particles=" + std::to_string(particles) + ", levels=" + std::to_string(levels) + ")";
    return out;
}

namespace {

// Compared with the particle count before the noise sources are lowered, so 15 particles with
// bootstrap noise report the count.
constexpr std::uint64_t kMinParticles = 16;
// The largest 32-bit unsigned value, compared with particles times steps times variables.
constexpr std::uint64_t kIndexSpace = 4294967295u;
// At 256 particles a workgroup this admits at most 65535 * 256 = 16776960 particles.
constexpr std::uint64_t kMaxWorkgroups = 65535;

CoreError gpu_failed(std::string message) { return err::GpuFailed{std::move(message)}; }

/// The bindings of the splitting kernels: params, trajectory, z_buf,
/// noise_params, assignment.
constexpr std::array<wgpu::BufferBindingType, 5> kSplittingBindings = {
    wgpu::BufferBindingType::Uniform,         wgpu::BufferBindingType::Storage,
    wgpu::BufferBindingType::Storage,         wgpu::BufferBindingType::ReadOnlyStorage,
    wgpu::BufferBindingType::ReadOnlyStorage,
};

// Both pipelines are built on the one layout, so a single bind group serves the roll and the
// resample passes.
struct SplittingPipelines {
    OwnedBindGroupLayout layout;
    OwnedComputePipeline roll;
    OwnedComputePipeline resample;
};

// The error scope opened here must be popped exactly once, after the last object is created. A
// return added between the push and the pop would leave it open and let it swallow errors of later
// work on the device.
Result<SplittingPipelines> create_pipelines(const GpuDevice& d, const std::string& source) {
    SplittingPipelines p;
    d.push_validation_scope();
    OwnedShaderModule module = d.create_shader_module("korvel splitting shader", source);
    p.layout = d.create_bind_group_layout("korvel splitting layout", kSplittingBindings);
    OwnedPipelineLayout pipeline_layout = d.create_pipeline_layout("korvel splitting pipeline layout", p.layout.get());
    p.roll = d.create_compute_pipeline("korvel roll", pipeline_layout.get(), module.get(), "roll_kernel");
    p.resample = d.create_compute_pipeline("korvel resample", pipeline_layout.get(), module.get(), "resample_kernel");
    // Only the first line of the validation text is kept, so the error stays a single line.
    if (std::optional<std::string> e = d.pop_error_scope())
        return gpu_failed("the splitting shader did not compile: " + e->substr(0, e->find('\n')));
    // Covers a creation that yields a null handle without an error in the scope; the passes would
    // otherwise use a null pipeline.
    if (!p.layout || !p.roll || !p.resample)
        return gpu_failed("the splitting shader did not compile: the pipelines could not be created");
    return p;
}

/// The device buffers of one run, bound as the kernels declare them.
struct SplittingBuffers {
    OwnedBuffer params;
    // One 32-bit float per particle, step and variable. It is neither uploaded nor read back, so
    // its usage is Storage alone.
    OwnedBuffer trajectory;
    OwnedBuffer z;
    OwnedBuffer noise;
    OwnedBuffer assignment;
    // WebGPU lets a mappable read buffer be a copy target but not a storage buffer, so the scores
    // are copied here from z before they are mapped.
    OwnedBuffer readback;
    OwnedBindGroup group;
};

// Expects the index-space check to have passed: with the product at most 2^32 - 1, the byte size 4
// * p * window * variables cannot wrap in 64 bits. The first failed allocation is returned, and
// the buffers already made go with b.
Result<SplittingBuffers> create_buffers(const GpuDevice& d, const SplittingRun& run, wgpu::BindGroupLayout layout) {
    namespace usage = wgpu::buffer_usage;
    const std::uint64_t p = run.particles;
    SplittingBuffers b;
    auto make = [&](OwnedBuffer& into, const char* label, wgpu::Flags flags, std::uint64_t size) -> Result<void> {
        Result<OwnedBuffer> buffer = d.create_buffer(label, flags, size);
        if (!buffer.ok()) return std::move(buffer).error();
        into = std::move(*buffer);
        return {};
    };
    if (auto r = make(b.params, "split params", usage::Uniform | usage::CopyDst, sizeof(SplittingParams)); !r)
        return std::move(r).error();
    if (auto r = make(b.trajectory, "trajectory", usage::Storage, 4 * p * run.window * run.variables); !r)
        return std::move(r).error();
    if (auto r = make(b.z, "z", usage::Storage | usage::CopySrc, 4 * p); !r) return std::move(r).error();
    // The noise parameters stay the same for the whole run, so they are uploaded at creation and
    // the buffer needs no CopyDst.
    Result<OwnedBuffer> noise = d.create_buffer_with("noise", usage::Storage, run.noise_params.data(),
                                                     run.noise_params.size() * sizeof(float));
    if (!noise.ok()) return std::move(noise).error();
    b.noise = std::move(*noise);
    if (auto r = make(b.assignment, "assignment", usage::Storage | usage::CopyDst, 4 * p); !r)
        return std::move(r).error();
    if (auto r = make(b.readback, "z readback", usage::MapRead | usage::CopyDst, 4 * p); !r)
        return std::move(r).error();
    // The order must follow kSplittingBindings. A swap of two storage buffers with the same
    // access, such as trajectory and z, would still fit the layout and give wrong scores.
    const wgpu::Buffer bound[] = {b.params.get(), b.trajectory.get(), b.z.get(), b.noise.get(), b.assignment.get()};
    b.group = d.create_bind_group("split bind group", layout, bound);
    return b;
}

/// One kernel pass over every particle, and the scores read back.
Result<std::vector<float>> gpu_split_pass(const GpuDevice& d, const SplittingBuffers& b,
                                          const OwnedComputePipeline& pipeline, std::uint64_t particles) {
    const wgpu::Api& a = api();
    // Rounds up so a partial group still runs: 16 particles need 1 group, 256 need 1 and 257 need
    // 2.
    const std::uint32_t groups = static_cast<std::uint32_t>((particles + 255) / 256);
    const wgpu::CommandEncoderDescriptor encoder_desc{nullptr, text("split encoder")};
    OwnedCommandEncoder encoder(a.wgpuDeviceCreateCommandEncoder(d.device(), &encoder_desc));
    {
        // The block ends the pass before the copy is recorded, since WebGPU allows no
        // encoder-level command while a pass is open.
        const wgpu::ComputePassDescriptor pass_desc{nullptr, text("split pass"), nullptr};
        OwnedComputePass pass(a.wgpuCommandEncoderBeginComputePass(encoder.get(), &pass_desc));
        a.wgpuComputePassEncoderSetPipeline(pass.get(), pipeline.get());
        a.wgpuComputePassEncoderSetBindGroup(pass.get(), 0, b.group.get(), 0, nullptr);
        a.wgpuComputePassEncoderDispatchWorkgroups(pass.get(), groups, 1, 1);
        a.wgpuComputePassEncoderEnd(pass.get());
    }
    // Recorded after the pass in the same command buffer, so the copy takes the scores this pass
    // wrote.
    a.wgpuCommandEncoderCopyBufferToBuffer(encoder.get(), b.z.get(), 0, b.readback.get(), 0, 4 * particles);
    OwnedCommandBuffer commands(a.wgpuCommandEncoderFinish(encoder.get(), nullptr));
    d.submit(commands.get());
    std::vector<float> z(particles);
    if (std::optional<ReadbackFailure> f = d.read_back(b.readback.get(), z.data(), 4 * particles)) {
        switch (f->kind) {
        case ReadbackFailure::Kind::Poll: return gpu_failed("GPU poll failed: " + f->message);
        case ReadbackFailure::Kind::Map: return gpu_failed("readback map failed: " + f->message);
        case ReadbackFailure::Kind::Channel: return gpu_failed("readback channel failed: " + f->message);
        }
    }
    // No error scope is open during a pass, so errors from encoding or submitting land in the
    // device's uncaptured error. Without this check a rejected pass could return whatever the
    // readback buffer held as scores.
    if (std::optional<std::string> e = d.take_uncaptured_error()) return gpu_failed("GPU poll failed: " + *e);
    return z;
}

// Called before each pass, after the size checks, which keep the particle count within 32 bits.
// Round and level are the only values that change between passes; the rest are rewritten with them
// because the block is uploaded whole.
void write_params(const GpuDevice& d, const SplittingBuffers& b, const SplittingRun& run, std::uint32_t round,
                  float level) {
    SplittingParams params;
    params.n_particles = static_cast<std::uint32_t>(run.particles);
    params.window_len = static_cast<std::uint32_t>(run.window);
    params.seed = run.seed32;
    params.level_round = round;
    params.level = level;
    d.write_buffer(b.params.get(), 0, &params, sizeof params);
}

}  // namespace

// The order of the checks decides which error is reported when several apply, and the tests fix
// it, so a new check needs a deliberate place. The formula is only borrowed: p, always and psi
// point into it. The threshold and comparison of the probabilistic node are not read.
Result<SplittingRun> prepare_gpu_splitting(const Formula& formula, const stats::SimModel& model,
                                           const stats::RareEventConfig& config) {
    const auto* p = std::get_if<formula::Probabilistic>(&formula.node);
    if (p == nullptr) return err::NotProbabilistic{};
    const auto* always = std::get_if<formula::Always>(&p->body->node);
    if (always == nullptr)
        return err::TranspileFailed{
            "the GPU splitter needs an always-shaped inner formula; run check_rare_event on the CPU"};
    if (always->interval.lower > 0.0)
        return err::TranspileFailed{"the GPU splitter needs an always window starting at 0, got lower bound " +
                                    display_number(always->interval.lower) + "; run check_rare_event on the CPU"};
    const Formula& psi = *always->child;
    if (formula::formula_is_temporal(psi))
        return err::TranspileFailed{"the GPU splitter needs an atemporal inner predicate; run check_rare_event on "
                                    "the CPU"};
    if (config.particles < kMinParticles)
        return CoreError::invalid_config("gpu splitting", "at least " + std::to_string(kMinParticles) +
                                                              " particles are required, got " +
                                                              std::to_string(config.particles));
    // No score reaches a NaN level, so a NaN margin would report no violation.
    if (std::isnan(config.margin))
        return CoreError::invalid_config("gpu splitting", "margin must be a number, got NaN");
    SplittingRun run;
    run.particles = config.particles;
    run.variables = model.variables().size();
    // With dt 0.1 and an upper bound of 0.3, the double sum 0.1 + 0.1 + 0.1 is slightly above 0.3,
    // so the window is 3 states, not 4.
    run.window = window_length(always->interval.upper, model.dt(), model.horizon());
    run.margin = static_cast<float>(config.margin);
    // Keeps the low 32 bits: (7 << 32) + 9 becomes 9, so seeds that differ only in the upper half
    // give the same run.
    run.seed32 = static_cast<std::uint32_t>(config.seed);
    // Slots are appended in the model's own order, so source i starts at float i *
    // kNoiseSlotFloats.
    for (const stats::NoiseModel& source : model.noise()) {
        GpuResult<GpuNoiseCode> code = noise_model_to_gpu_slot(source);
        if (!code.ok()) return code.error().to_core_error();
        const GpuNoiseSlot slot = gpu_noise_slot(*code, false);
        run.noise_params.insert(run.noise_params.end(), slot.begin(), slot.end());
    }
    // The noise binding is part of the layout even without sources, and a binding cannot be empty,
    // so one zero slot fills it.
    if (run.noise_params.empty()) run.noise_params.assign(kNoiseSlotFloats, 0.0f);

    // Lowered before the source is put together, so a formula the GPU cannot express, or one
    // naming an unknown variable, returns here with its own error.
    Result<std::string> functions = model_and_margin_functions(model, psi);
    if (!functions.ok()) return std::move(functions).error();
    run.source = splitting_params_header();
    run.source += wgsl_rng_library();
    run.source += wgsl_sample_guards();
    run.source += '\n';
    run.source += wgsl_draw_residual();
    run.source += '\n';
    run.source += *functions;
    run.source += '\n';
    run.source += roll_kernel(run.variables, model.dt());
    run.source += '\n';
    run.source += resample_kernel(run.variables, model.dt());
    // Catches bad WGSL, such as an infinite literal, as a transpile error before a device is
    // requested; create_pipelines would report it as a failed GPU run.
    if (Result<void> ok = validate_wgsl(run.source); !ok) return std::move(ok).error();
    return run;
}

Result<GpuSplittingEstimate> check_rare_event_gpu(const Formula& formula, const stats::SimModel& model,
                                                  const stats::RareEventConfig& config) {
    Result<SplittingRun> prepared = prepare_gpu_splitting(formula, model, config);
    if (!prepared.ok()) return std::move(prepared).error();
    const SplittingRun& run = *prepared;

    GpuResult<GpuDevice> device = GpuDevice::request("korvel splitting");
    if (!device.ok()) {
        // Only a refused device request keeps its own message; other kinds of error are reported
        // as a missing adapter.
        if (const auto* refused = device.error().get_if<gpu_err::DeviceRequest>())
            return gpu_failed("could not create a GPU device: " + refused->message);
        return gpu_failed("no compatible GPU adapter for the splitting path");
    }
    const GpuDevice& d = *device;
    Result<SplittingPipelines> pipelines = create_pipelines(d, run.source);
    if (!pipelines.ok()) return std::move(pipelines).error();

    // Particles and steps are indexed in 32 bits, and one dispatch covers
    // every particle.
    const std::uint64_t p = run.particles, q = run.window, dims = run.variables;
    // Divides rather than multiplies, so the test itself cannot wrap; q is compared with zero
    // first because it is a divisor.
    const bool overflows = q != 0 && (p > std::numeric_limits<std::uint64_t>::max() / q ||
                                      p * q > std::numeric_limits<std::uint64_t>::max() / dims);
    // For example, 1048576 particles by 4097 steps by 1 variable make 4296015872 entries, just
    // past 4294967295.
    if (overflows || p * q * dims > kIndexSpace)
        return gpu_failed("a splitting buffer of " + std::to_string(p) + " particles by " + std::to_string(q) +
                          " steps by " + std::to_string(dims) +
                          " variables exceeds the u32 index space the kernel addresses; reduce particles or the "
                          "window");
    // A run can pass the index check and fail here: 16777216 particles need 65536 groups, one too
    // many even for a two-state window.
    const std::uint64_t groups = (p + 255) / 256;
    if (groups > kMaxWorkgroups)
        return gpu_failed("a splitting run of " + std::to_string(p) + " particles needs " + std::to_string(groups) +
                          " workgroups, past the " + std::to_string(kMaxWorkgroups) +
                          " the device dispatches per dimension; reduce particles");

    Result<SplittingBuffers> buffers = create_buffers(d, run, pipelines->layout.get());
    if (!buffers.ok()) return std::move(buffers).error();
    const SplittingBuffers& b = *buffers;
    // Round 0 has no level to reach yet, so the level is minus infinity. This pass must come
    // first: it produces the scores from which the first level is chosen.
    write_params(d, b, run, 0, -std::numeric_limits<float>::infinity());
    Result<std::vector<float>> z = gpu_split_pass(d, b, pipelines->roll, p);
    if (!z.ok()) return std::move(z).error();

    // Runs one round for run_split_levels. Both writes are queued before the pass is submitted, so
    // the kernel sees this round's assignment and level. The assignment must hold no more than one
    // 32-bit entry per particle, the size of its buffer. The captures are references, valid only
    // within this call.
    auto resample = [&](const ResampleRound& round) -> Result<std::vector<float>> {
        d.write_buffer(b.assignment.get(), 0, round.assignment.data(), round.assignment.size() * 4);
        write_params(d, b, run, round.round, round.level);
        return gpu_split_pass(d, b, pipelines->resample, p);
    };
    // A failed pass inside a round ends the loop and comes back as its error, so no partial
    // estimate is returned.
    Result<SplitOutcome> outcome = run_split_levels(std::move(*z), run.margin, run.seed32, resample);
    if (!outcome.ok()) return std::move(outcome).error();
    return GpuSplittingEstimate{outcome->estimate, p, outcome->levels};
}

}  // namespace korvel::gpu
