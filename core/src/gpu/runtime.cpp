/*
 * Finds the WebGPU library in the directory of the binary holding this code, opens it at run time
 * and fills a table of function pointers from it. The first call of either accessor at the end
 * triggers the load; its outcome is kept for the process, so a failure is not retried. An empty
 * reason string means success throughout.
 */
#include "gpu/runtime.h"

#include <dlfcn.h>


namespace korvel::gpu {
namespace {

struct Loaded {
    wgpu::Api api;
    std::string reason;  // empty once loaded
};

const Loaded& loaded() {
    // Initialised once even when several threads call at the same time; the others wait for the
    // load to end.
    static const Loaded state = [] {
        Loaded l;
        l.reason = load_webgpu_from(default_webgpu_path(), l.api);
        return l;
    }();
    return state;
}

}  // namespace

std::string default_webgpu_path() {
    Dl_info info{};
    std::string binary;
    // Looking up this function's own address yields the module that contains it, be it the program
    // or a shared library.
    if (dladdr(reinterpret_cast<const void*>(&default_webgpu_path), &info) && info.dli_fname)
        binary = info.dli_fname;
    // The main program may be reported by the name it was started with.
    if (binary.find('/') == std::string::npos) binary = "/proc/self/exe";
    char resolved[4096];
    // Follows symbolic links, so /usr/bin/x linked to /opt/k/x gives /opt/k; on failure the
    // unresolved path stays.
    if (realpath(binary.c_str(), resolved)) binary = resolved;
    auto slash = binary.rfind('/');
    std::string dir = slash == std::string::npos ? "." : binary.substr(0, slash);
    return dir + "/" + kWebGpuLibraryName;
}

std::string load_webgpu_from(const std::string& path, wgpu::Api& api) {
    // RTLD_LOCAL: the runtime carries thousands of symbols of its own
    // (abseil, Tint, SPIRV-Tools) that must not meet anything else loaded.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* e = dlerror();
        return "the WebGPU runtime could not be loaded (" + std::string(e ? e : path) + ")";
    }
    // Filled apart from `api`, which therefore stays untouched unless every name resolves.
    wgpu::Api table;
    std::string missing;
#define KORVEL_WGPU_RESOLVE(R, name, params)                                   \
    if (missing.empty()) {                                                     \
        void* sym = dlsym(handle, #name);                                      \
        if (sym)                                                               \
            table.name = reinterpret_cast<decltype(table.name)>(sym);                 \
        else                                                                   \
            missing = #name;                                                   \
    }
    KORVEL_WGPU_FUNCTIONS(KORVEL_WGPU_RESOLVE)
#undef KORVEL_WGPU_RESOLVE
    if (!missing.empty()) {
        dlclose(handle);
        return "the WebGPU runtime at " + path + " lacks " + missing;
    }
    // The handle stays open, since the table's pointers lead into the library.
    api = table;
    return {};
}

const wgpu::Api* webgpu_api() {
    const Loaded& l = loaded();
    return l.reason.empty() ? &l.api : nullptr;
}

const std::string& webgpu_missing_reason() { return loaded().reason; }

}  // namespace korvel::gpu
