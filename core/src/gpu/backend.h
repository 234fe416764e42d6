// install_backend: hands the GPU paths' entry points (the device probe and
// the sampling count) to the sampling estimate's seam
// (stats/gpu_seam.h). Called from the Python module's initialisation and
// from tests, before anything reads the availability flag.
#pragma once

namespace korvel::gpu {

void install_backend();

}  // namespace korvel::gpu
