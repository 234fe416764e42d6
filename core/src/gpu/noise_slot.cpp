#include "gpu/noise_slot.h"

#include <cmath>

namespace korvel::gpu {

namespace noise = stats::noise;
using stats::NoiseModel;

GpuResult<GpuNoiseCode> noise_model_to_gpu_slot(const NoiseModel& model) {
    struct Convert {
        GpuResult<GpuNoiseCode> code(std::uint32_t c, double p0 = 0, double p1 = 0, double p2 = 0,
                                     double p3 = 0) const {
            return GpuNoiseCode{c, {p0, p1, p2, p3}};
        }
        GpuResult<GpuNoiseCode> operator()(const noise::Dirac& m) const { return code(5, m.value); }
        GpuResult<GpuNoiseCode> operator()(const noise::Gaussian& m) const { return code(1, m.mean, m.std_dev); }
        GpuResult<GpuNoiseCode> operator()(const noise::Uniform& m) const { return code(4, m.low, m.high); }
        GpuResult<GpuNoiseCode> operator()(const noise::LogNormal& m) const { return code(2, m.mu, m.sigma); }
        GpuResult<GpuNoiseCode> operator()(const noise::Exponential& m) const { return code(3, m.lambda); }
        GpuResult<GpuNoiseCode> operator()(const noise::Gamma& m) const { return code(11, m.shape, m.scale); }
        GpuResult<GpuNoiseCode> operator()(const noise::Beta& m) const { return code(12, m.alpha, m.beta); }
        GpuResult<GpuNoiseCode> operator()(const noise::Weibull& m) const { return code(6, m.shape, m.scale); }
        GpuResult<GpuNoiseCode> operator()(const noise::Rayleigh& m) const { return code(7, m.scale); }
        GpuResult<GpuNoiseCode> operator()(const noise::Gumbel& m) const { return code(8, m.location, m.scale); }
        GpuResult<GpuNoiseCode> operator()(const noise::Cauchy& m) const { return code(9, m.location, m.scale); }
        GpuResult<GpuNoiseCode> operator()(const noise::StudentT& m) const {
            return code(13, m.df, m.location, m.scale);
        }
        GpuResult<GpuNoiseCode> operator()(const noise::TruncatedNormal& m) const {
            return code(10, m.mean, m.std_dev, m.lower, m.upper);
        }
        GpuResult<GpuNoiseCode> operator()(const noise::Poisson& m) const { return code(14, m.lambda); }
        GpuResult<GpuNoiseCode> operator()(const noise::Binomial& m) const {
            return code(15, static_cast<double>(m.n), m.p);
        }
        GpuResult<GpuNoiseCode> operator()(const noise::Bootstrap&) const {
            return gpu_err::UnsupportedNoise{"bootstrap"};
        }
        GpuResult<GpuNoiseCode> operator()(const noise::Mixture&) const {
            return gpu_err::UnsupportedNoise{"mixture"};
        }
    };
    return std::visit(Convert{}, model.kind());
}

GpuNoiseSlot gpu_noise_slot(const GpuNoiseCode& code, bool multiplicative) {
    GpuNoiseSlot slot{};
    slot[0] = static_cast<float>(code.code);
    slot[1] = multiplicative ? 1.0f : 0.0f;
    for (std::size_t i = 0; i < 4; ++i) slot[2 + i] = static_cast<float>(code.params[i]);
    return slot;
}

namespace {

// Family codes of the samplers with a decline rule.
constexpr float kTruncatedNormalCode = 10.0f;
constexpr float kPoissonCode = 14.0f;
constexpr float kBinomialCode = 15.0f;

// The kernel counts a binomial's trials one uniform draw each, from a trial
// count read in 32 bits; the CPU counts them only up to this many.
constexpr double kBinomialCountedTrials = 262144.0;  // 2^18

/// The normal's mass between `lower` and `upper` standard scores, from the
/// tail that keeps precision (only compared with 1/8; NaN for NaN bounds).
double normal_mass(double lower, double upper) {
    const double r = 1.0 / std::sqrt(2.0);
    if (lower > 0.0) return 0.5 * (std::erfc(lower * r) - std::erfc(upper * r));
    return 0.5 * (std::erfc(-upper * r) - std::erfc(-lower * r));
}

}  // namespace

std::optional<std::string> inexact_device_sampler(const GpuNoiseSlot& slot) {
    const double p0 = slot[2];
    if (slot[0] == kPoissonCode && !(p0 < 30.0))
        return std::string("a Poisson mean of 30 or more is drawn approximately on the GPU; this runs on the CPU");
    if (slot[0] == kBinomialCode && !(p0 <= kBinomialCountedTrials))
        return std::string("a binomial of more than 262144 trials is counted trial by trial on the GPU; this runs "
                           "on the CPU");
    if (slot[0] == kTruncatedNormalCode) {
        const double sd = slot[3];
        const double mass = sd > 0.0 && std::isfinite(sd) ? normal_mass((slot[4] - p0) / sd, (slot[5] - p0) / sd)
                                                          : std::nan("");
        if (!(mass >= 0.125))
            return std::string("a truncated-normal window holding less than 1/8 of the normal's mass is drawn "
                               "approximately on the GPU; this runs on the CPU");
    }
    return std::nullopt;
}

}  // namespace korvel::gpu
