// The submodule gpu: is_available(), over the process-wide availability
// flag of the GPU paths.
#include "binding.h"
#include "gpu/device.h"
#include "stats/gpu_seam.h"

namespace korvel::py {
namespace {

Ref gpu_is_available(PyObject*, PyObject*) { return bool_to_py(stats::gpu_available()); }
const ProvideFunction provide_is_available("gpu.is_available", gpu_is_available);

}  // namespace
}  // namespace korvel::py

// Test-only: lets the module's adapter requests accept CPU adapters, so the
// kernel tests run on machines without a GPU. It is an exported C symbol,
// not reachable from Python; the private test module finds it with dlsym.
extern "C" __attribute__((visibility("default"))) void korvel_testing_accept_cpu_adapters(int accept) {
    korvel::gpu::testing::set_accept_cpu_adapters(accept != 0);
}
