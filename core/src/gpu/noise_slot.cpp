#include "gpu/noise_slot.h"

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

}  // namespace korvel::gpu
