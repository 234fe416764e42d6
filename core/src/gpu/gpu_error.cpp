/*
 * Renders a GPU error as one line of text by dispatching on the alternative it holds. Some
 * alternatives append text they carry, others insert a count or a name, and those about work the
 * GPU declines also say that the CPU takes it.
 */
#include "gpu/gpu_error.h"

namespace korvel::gpu {

std::string GpuError::message() const {
    // One overload per alternative, with no generic fallback, so an alternative that no overload
    // accepts stops the build at std::visit.
    struct Render {
        std::string operator()(const gpu_err::NoAdapter&) const {
            return "no compatible GPU adapter is present";
        }
        std::string operator()(const gpu_err::DeviceRequest& e) const {
            return "could not create a GPU device: " + e.message;
        }
        std::string operator()(const gpu_err::Readback& e) const {
            return "could not read GPU results back: " + e.message;
        }
        std::string operator()(const gpu_err::ShaderCompile& e) const {
            return "the GPU shader did not compile: " + e.message;
        }
        std::string operator()(const gpu_err::SampleLimit& e) const {
            // A request of 5000 against a limit of 4096 reads "5000 samples exceeds the GPU limit
            // of 4096", followed by the CPU hint.
            return std::to_string(e.requested) + " samples exceeds the GPU limit of " +
                   std::to_string(e.limit) + "; the CPU path handles larger runs";
        }
        std::string operator()(const gpu_err::UnsupportedNoise& e) const {
            return std::string("the ") + e.family + " noise family has no GPU sampler; this runs on the CPU";
        }
        std::string operator()(const gpu_err::GuardFired& e) const {
            std::string text = "a guard of the 32-bit evaluation fired in ";
            text += std::to_string(e.samples);
            text += " samples; this estimate runs on the CPU";
            return text;
        }
        std::string operator()(const gpu_err::UncertainVerdicts& e) const {
            return "32-bit rounding may have changed the verdict of " + std::to_string(e.samples) +
                   " samples; this estimate runs on the CPU";
        }
    };
    return std::visit(Render{}, value_);
}

}  // namespace korvel::gpu
