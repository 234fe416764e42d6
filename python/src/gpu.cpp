// The submodule gpu: is_available(), over the process-wide availability
// flag of the GPU paths; and the lookup of the test-only switch that lets
// the GPU paths accept CPU adapters.
#include <dlfcn.h>

#include <atomic>
#include <string>
#include <string_view>

#include "binding.h"
#include "gpu/device.h"
#include "stats/gpu_seam.h"

namespace korvel::py {
namespace {

Ref gpu_is_available(PyObject*, PyObject*) { return bool_to_py(stats::gpu_available()); }
const ProvideFunction provide_is_available("gpu.is_available", gpu_is_available);

// The switch lives in the private test module, which exports it as
// `korvel_testing_accepts_cpu_adapters`; this module exports nothing but its
// entry point. The switch is looked up only in the test module that sits
// beside this one, and only when that module is already loaded, so nothing
// new is ever loaded and a release install without it never accepts a CPU
// adapter.
using SwitchQuery = int (*)();
std::atomic<SwitchQuery> g_switch_query{nullptr};

SwitchQuery find_switch_query() {
    Dl_info self{};
    if (dladdr(reinterpret_cast<void*>(&find_switch_query), &self) == 0 || self.dli_fname == nullptr)
        return nullptr;
    // "<dir>/_korvel<suffix>" has the sibling "<dir>/_korvel_testing<suffix>".
    constexpr std::string_view kStem = "_korvel";
    const std::string_view path(self.dli_fname);
    const std::size_t slash = path.rfind('/');
    const std::size_t base = slash == std::string_view::npos ? 0 : slash + 1;
    if (path.substr(base, kStem.size()) != kStem) return nullptr;
    const std::string sibling = std::string(path.substr(0, base)) + "_korvel_testing" +
                                std::string(path.substr(base + kStem.size()));
    void* handle = dlopen(sibling.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) return nullptr;
    void* query = dlsym(handle, "korvel_testing_accepts_cpu_adapters");
    dlclose(handle);  // drops only this lookup's reference; the module stays loaded
    return reinterpret_cast<SwitchQuery>(query);
}

bool test_module_accepts_cpu_adapters() {
    SwitchQuery query = g_switch_query.load();
    if (query == nullptr) {
        query = find_switch_query();
        if (query == nullptr) return false;  // not loaded yet: asked again next time
        g_switch_query.store(query);         // an extension module is never unloaded
    }
    return query() != 0;
}

}  // namespace

void install_gpu_test_switch() { gpu::testing::set_accept_cpu_adapters_source(&test_module_accepts_cpu_adapters); }

}  // namespace korvel::py
