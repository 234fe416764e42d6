// GpuError, the error of the GPU paths, its display texts and its conversion
// to CoreError::GpuFailed; GpuResult<T>, a value or a GpuError.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include "error.h"

namespace korvel::gpu {

namespace gpu_err {
struct NoAdapter {};
struct DeviceRequest { std::string message; };  ///< the platform's device-request error
struct Readback { std::string message; };       ///< the platform's poll or map error
struct ShaderCompile { std::string message; };  ///< the captured validation error
struct SampleLimit { std::uint64_t requested; std::uint64_t limit; };
struct UnsupportedNoise { const char* family; };  ///< fixed word: "bootstrap", "mixture"
/// Samples of a tile a guard of the 32-bit evaluation met: a divisor within
/// 1e-9 of zero, a root or logarithm outside its domain, an exponential
/// outside [-87, 87], a power the device evaluates otherwise (the sampling
/// estimate then counts on the CPU).
struct GuardFired { std::uint64_t samples; };
/// Samples, so far, whose verdict 32-bit rounding may have changed (their
/// robustness within its rounding bound of 0), more than the sampling
/// estimate lets a device count hold.
struct UncertainVerdicts { std::uint64_t samples; };
}  // namespace gpu_err

class GpuError {
public:
    using Variant = std::variant<gpu_err::NoAdapter, gpu_err::DeviceRequest, gpu_err::Readback,
                                 gpu_err::ShaderCompile, gpu_err::SampleLimit,
                                 gpu_err::UnsupportedNoise, gpu_err::GuardFired,
                                 gpu_err::UncertainVerdicts>;

    template <class V, class = std::enable_if_t<std::is_constructible_v<Variant, V&&>>>
    GpuError(V&& v) : value_(std::forward<V>(v)) {}  // NOLINT: implicit by design

    const Variant& variant() const { return value_; }
    template <class V> const V* get_if() const { return std::get_if<V>(&value_); }

    /// The display text ("no compatible GPU adapter is present", ...).
    std::string message() const;
    /// CoreError::GpuFailed carrying the display text.
    CoreError to_core_error() const { return err::GpuFailed{message()}; }

private:
    Variant value_;
};

/// Either a value of T or one GpuError.
template <class T>
using GpuResult = BasicResult<T, GpuError>;

}  // namespace korvel::gpu
