// The one constructor of synthesis configuration errors.
#pragma once

#include <string>

#include "error.h"

namespace korvel::optim {

/// CoreError::InvalidConfig with subject "synthesis": rendered as
/// "invalid synthesis configuration: {message}". Boxes and system models
/// report every refusal through it.
inline CoreError synthesis_config_error(std::string message) {
    return CoreError::invalid_config("synthesis", std::move(message));
}

}  // namespace korvel::optim
