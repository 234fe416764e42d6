#include "gpu/validate.h"

#include <mutex>
#include <optional>
#include <string>

#include "gpu/device.h"

namespace korvel::gpu {
namespace {

struct FirstError {
    bool found = false;
    std::uint64_t line = 0, column = 0;
    std::string message;
};

// Dawn reports every WGSL diagnostic alike ("Error while parsing WGSL"),
// parser and resolver. The parser's messages open with these words; every
// other error is the validator's.
bool is_parse_error(std::string_view message) {
    constexpr std::string_view kParserOpenings[] = {
        "expected ",   "unable to parse", "unexpected ",    "unterminated ",
        "invalid character", "missing ",  "unrecognized ",  "reserved ",
        "identifiers must not",
    };
    for (std::string_view opening : kParserOpenings)
        if (message.substr(0, opening.size()) == opening) return true;
    return false;
}

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

}  // namespace

Result<void> validate_wgsl(std::string_view source) {
    if (!webgpu_api())
        return err::TranspileFailed{"generated shader could not be validated: the WebGPU runtime is missing (" +
                                    webgpu_missing_reason() + ")"};
    // One Null-backend device serves every validation of the process; the
    // lock keeps its error scopes from interleaving.
    // It is never released: the process may end while the runtime tears
    // itself down, and a device released after that would touch freed state.
    static std::mutex lock;
    static auto* validator = new std::optional<GpuResult<GpuDevice>>();
    std::lock_guard<std::mutex> guard(lock);
    if (!*validator) validator->emplace(GpuDevice::request("korvel wgsl validation", AdapterChoice::Null));
    const GpuResult<GpuDevice>& held = **validator;
    if (!held.ok())
        return err::TranspileFailed{"generated shader could not be validated: " + held.error().message()};
    const GpuDevice& device = held.value();

    device.push_validation_scope();
    wgpu::ShaderSourceWGSL wgsl{{nullptr, static_cast<std::uint32_t>(wgpu::SType::ShaderSourceWGSL)}, text(source)};
    wgpu::ShaderModuleDescriptor desc{&wgsl.chain, text("korvel generated shader")};
    OwnedShaderModule module(api().wgpuDeviceCreateShaderModule(device.device(), &desc));
    FirstError first;
    wgpu::CompilationInfoCallbackInfo on_info{
        nullptr, wgpu::CallbackMode::WaitAnyOnly,
        [](wgpu::CompilationInfoRequestStatus status, const wgpu::CompilationInfo* info, void* out, void*) {
            auto* f = static_cast<FirstError*>(out);
            if (status != wgpu::CompilationInfoRequestStatus::Success || !info) return;
            for (std::size_t i = 0; i < info->message_count && !f->found; ++i) {
                const wgpu::CompilationMessage& m = info->messages[i];
                if (m.type != wgpu::CompilationMessageType::Error) continue;
                f->found = true;
                f->line = m.line_num;
                f->column = m.line_pos;
                f->message = to_string(m.message);
            }
        },
        &first, nullptr};
    device.wait(api().wgpuShaderModuleGetCompilationInfo(module.get(), on_info));
    std::optional<std::string> scope = device.pop_error_scope();
    if (!scope && !first.found) return {};
    if (!first.found)  // an error without a positioned WGSL diagnostic
        return err::TranspileFailed{"generated shader did not validate: " + first_line(*scope)};
    std::string where = std::to_string(first.line) + ":" + std::to_string(first.column) + ": " + first.message;
    return err::TranspileFailed{std::string(is_parse_error(first.message) ? "generated shader did not parse: "
                                                                          : "generated shader did not validate: ") +
                                where};
}

}  // namespace korvel::gpu
