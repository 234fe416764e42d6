// The private classes of _korvel_testing, shared by its files.
#pragma once

#include "binding.h"

namespace korvel::py::testing {

enum class TestMode : std::uint8_t { Discrete, Dense };

struct BoxPayload {
    double value = 0.0;
    std::uint64_t count = 0;
    std::string label;
    std::uint32_t small = 0;
    TestMode mode = TestMode::Discrete;
};

extern ClassDef Box;

}  // namespace korvel::py::testing
