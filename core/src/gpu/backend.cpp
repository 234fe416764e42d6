/*
 * Passes the probe and the count as plain function pointers and calls neither itself.
 */
#include "gpu/backend.h"

#include "gpu/device.h"
#include "gpu/monte_carlo_count.h"
#include "stats/gpu_seam.h"

namespace korvel::gpu {

void install_backend() { stats::install_gpu_backend({&probe_gpu_device, &gpu_monte_carlo_count}); }

}  // namespace korvel::gpu
