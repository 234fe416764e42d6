#include "gpu/backend.h"

#include "gpu/device.h"
#include "stats/gpu_seam.h"

namespace korvel::gpu {

void install_backend() { stats::install_gpu_backend({&probe_gpu_device, nullptr}); }

}  // namespace korvel::gpu
