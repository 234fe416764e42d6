// The optimisers synthesis can run.
#pragma once

#include <cstdint>

namespace korvel::synthesis {

/// Values are the positions of the Python enum class `Backend`.
enum class Backend : std::uint8_t {
    Auto = 0,      ///< the synthesis entry picks one from the model and formula
    Gradient = 1,  ///< gradient search on smooth robustness
    CmaEs = 2,     ///< covariance matrix adaptation, black-box
    Milp = 3,      ///< mixed-integer encoding over an affine model
};

}  // namespace korvel::synthesis
