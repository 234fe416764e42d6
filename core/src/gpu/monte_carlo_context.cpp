/*
 * Turns a kernel source into a device with two compute pipelines ready to dispatch. Both come from
 * one module and share one explicit layout, so a single bind group can serve both passes. Creation
 * errors gather in one scope, which is looked at once, after the last object.
 */
#include "gpu/monte_carlo_context.h"

#include <span>

namespace korvel::gpu {

GpuResult<GpuMonteCarloContext> create_monte_carlo_context(std::string_view source, bool has_times) {
    GpuResult<GpuDevice> device = GpuDevice::request("korvel gpu monte carlo");
    if (!device.ok()) return std::move(device).error();
    GpuMonteCarloContext ctx{std::move(device).value(), {}, {}, {}, has_times};
    const GpuDevice& d = ctx.device;

    d.push_validation_scope();
    OwnedShaderModule module = d.create_shader_module("korvel count shader", source);
    // Without times the sixth binding is dropped, so a bind group for such a context holds five
    // buffers and a temporal one six.
    ctx.layout = d.create_bind_group_layout(
        "korvel count layout", std::span(kMonteCarloBindings).first(has_times ? 6 : 5));
    OwnedPipelineLayout pipeline_layout = d.create_pipeline_layout("korvel count pipeline layout", ctx.layout.get());
    ctx.simulation = d.create_compute_pipeline("korvel simulation", pipeline_layout.get(), module.get(),
                                               "simulation_kernel");
    ctx.reduce = d.create_compute_pipeline("korvel reduce count", pipeline_layout.get(), module.get(),
                                           "reduce_count_kernel");
    if (std::optional<std::string> e = d.pop_error_scope()) {
        // Dawn's text runs on with the source excerpt; its first line says it.
        return gpu_err::ShaderCompile{e->substr(0, e->find('\n'))};
    }
    if (!ctx.simulation || !ctx.reduce || !ctx.layout)
        return gpu_err::ShaderCompile{"the pipelines could not be created"};
    return ctx;
}

}  // namespace korvel::gpu
