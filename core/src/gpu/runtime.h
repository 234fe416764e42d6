// Loading the WebGPU runtime: Dawn's C API in libwebgpu_wrapper.so, looked
// for beside the binary that holds this code (the Python module, or a test
// or benchmark program), loaded on first need with dlopen and every function
// resolved with dlsym. Without it the library works and the GPU paths
// decline; webgpu_missing_reason() says why.
#pragma once

#include <string>

#include "gpu/webgpu.h"

namespace korvel::gpu {

/// The file name of the runtime.
inline constexpr const char* kWebGpuLibraryName = "libwebgpu_wrapper.so";

/// The process's runtime, loaded on the first call (once, thread-safe) and
/// kept until the process ends; nullptr when it cannot be loaded.
const wgpu::Api* webgpu_api();

/// Why webgpu_api() is nullptr ("" once loaded), for messages.
const std::string& webgpu_missing_reason();

/// Where webgpu_api() looks: kWebGpuLibraryName in the directory of the
/// binary this code is linked into.
std::string default_webgpu_path();

/// One load attempt from `path`, uncached: fills `api` and returns "" on
/// success (the library then stays loaded), or returns the reason and
/// unloads it. A library lacking any function of the table is refused.
std::string load_webgpu_from(const std::string& path, wgpu::Api& api);

}  // namespace korvel::gpu
