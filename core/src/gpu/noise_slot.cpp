#include "gpu/noise_slot.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace korvel::gpu {

namespace noise = stats::noise;
using stats::NoiseModel;

namespace {

constexpr double kUnbounded = std::numeric_limits<double>::infinity();

using Params = std::array<double, 4>;

/// The spread of a family whose mean and variance say it.
DrawSpread spread_of_moments(const NoiseModel& model) {
    const std::optional<double> mean = model.mean();
    const std::optional<double> variance = model.variance();
    if (!mean || !variance) return {};
    return {DrawSpread::Kind::Spread, std::sqrt(*variance), *mean};
}

/// Spread, or Atoms for a draw of no width.
DrawSpread spread_or_atoms(const NoiseModel& model, bool no_width) {
    if (no_width) return {DrawSpread::Kind::Atoms};
    return spread_of_moments(model);
}

// The table's columns for each family. The primary template has no
// definition: a family of the list without its specialisation fails to
// compile. Each row gives
//   code      the kernel's family code (0: no GPU sampler, `word` names it);
//   drawing   draw_residual's statements for the code, indented for the
//             body of its `if`;
//   params    the parameters p0..p3 the slot carries;
//   bound     gpu_draw_bound;
//   spread    draw_spread;
//   decline   inexact_device_sampler.
template <class F>
struct GpuSampler;

template <>
struct GpuSampler<noise::Dirac> {
    static constexpr std::uint32_t code = 5;
    static constexpr std::string_view drawing = "        return p0;\n";
    static Params params(const noise::Dirac& m) { return {m.value}; }
    static double bound(const noise::Dirac& m) { return std::fabs(m.value); }
    static DrawSpread spread(const NoiseModel&, const noise::Dirac&) { return {DrawSpread::Kind::Atoms}; }
    static std::optional<std::string> decline(const noise::Dirac&) { return std::nullopt; }
};

template <>
struct GpuSampler<noise::Gaussian> {
    static constexpr std::uint32_t code = 1;
    static constexpr std::string_view drawing = "        return p0 + p1 * rand_normal(rng);\n";
    static Params params(const noise::Gaussian& m) { return {m.mean, m.std_dev}; }
    static double bound(const noise::Gaussian& m) { return std::fabs(m.mean) + 64.0 * m.std_dev; }
    static DrawSpread spread(const NoiseModel& model, const noise::Gaussian& m) {
        return spread_or_atoms(model, m.std_dev == 0.0);
    }
    static std::optional<std::string> decline(const noise::Gaussian&) { return std::nullopt; }
};

template <>
struct GpuSampler<noise::Uniform> {
    static constexpr std::uint32_t code = 4;
    static constexpr std::string_view drawing = "        return p0 + (p1 - p0) * rand_f32(rng);\n";
    static Params params(const noise::Uniform& m) { return {m.low, m.high}; }
    static double bound(const noise::Uniform& m) { return std::max(std::fabs(m.low), std::fabs(m.high)); }
    static DrawSpread spread(const NoiseModel& model, const noise::Uniform& m) {
        return spread_or_atoms(model, m.low == m.high);
    }
    static std::optional<std::string> decline(const noise::Uniform&) { return std::nullopt; }
};

template <>
struct GpuSampler<noise::LogNormal> {
    static constexpr std::uint32_t code = 2;
    static constexpr std::string_view drawing = "        return exp(p0 + p1 * rand_normal(rng));\n";
    static Params params(const noise::LogNormal& m) { return {m.mu, m.sigma}; }
    static double bound(const noise::LogNormal&) { return kUnbounded; }
    static DrawSpread spread(const NoiseModel& model, const noise::LogNormal&) { return spread_of_moments(model); }
    static std::optional<std::string> decline(const noise::LogNormal& m) {
        const double exponent = std::fabs(m.mu) + 7.0 * m.sigma;
        if (!(exponent <= 87.0))
            return std::string("a log-normal draw that may leave the 32-bit range is evaluated on the CPU");
        // The exponent's 32-bit rounding and exp's steps, 2^-23 (3 + 4 |x|)
        // in all, must stay within 2^-12 of sigma, as any draw's must.
        if (!(m.sigma >= kResolution * (3.0 + 4.0 * exponent)))
            return std::string("a log-normal whose 32-bit exponent does not resolve its spread is drawn on the CPU");
        return std::nullopt;
    }
};

template <>
struct GpuSampler<noise::Exponential> {
    static constexpr std::uint32_t code = 3;
    static constexpr std::string_view drawing = "        return -log(max(1.0 - rand_f32(rng), 1e-38)) / p0;\n";
    static Params params(const noise::Exponential& m) { return {m.lambda}; }
    static double bound(const noise::Exponential& m) { return 128.0 / m.lambda; }
    static DrawSpread spread(const NoiseModel& model, const noise::Exponential&) { return spread_of_moments(model); }
    static std::optional<std::string> decline(const noise::Exponential&) { return std::nullopt; }
};

// sample_gamma draws a shape s below 1 as a gamma of shape s + 1 times
// U^(1/s), which falls below the smallest normal 32-bit float (and may be
// flushed to 0) with probability exp(-87.3 s); the CPU's 64-bit draw keeps
// such values positive. Below this shape that share passes 2^-12.
constexpr double kSmallestGammaShape = 0.0953;  // ln(2^12) / 87.3

// sample_gamma's acceptance test multiplies the device's log of v, which
// WGSL lets miss by 2^-21 near 1, by d = s - 1/3: past this shape that moves
// the law by more than 2^-12.
constexpr double kLargestGammaShape = 2048.0;

std::optional<std::string> gamma_shape_rule(double shape) {
    if (!(shape >= kSmallestGammaShape))
        return std::string("a gamma shape below 0.0953, whose 32-bit draws underflow, is drawn on the CPU");
    if (!(shape <= kLargestGammaShape))
        return std::string("a gamma shape above 2048, whose acceptance test the device's log moves, is drawn on "
                           "the CPU");
    return std::nullopt;
}

// A StudentT divides by the root of its chi-square draw 2 G U^(1/s) (s =
// df / 2), and where a device flushes that to 0 the kernel's floor of 1e-38
// turns a draw near 10^19 into one near 10^38. The uniform is at least
// 2^-32, so a flush needs a small uniform and a small G together: below
// this df that has a probability above 2^-60, which the most samples a run
// takes (kMaxGpuSamples, about 2^56) could meet.
constexpr double kSmallestStudentDf = 0.61;

template <>
struct GpuSampler<noise::Gamma> {
    static constexpr std::uint32_t code = 11;
    static constexpr std::string_view drawing = "        return sample_gamma(p0, p1, rng);\n";
    static Params params(const noise::Gamma& m) { return {m.shape, m.scale}; }
    static double bound(const noise::Gamma&) { return kUnbounded; }
    static DrawSpread spread(const NoiseModel& model, const noise::Gamma&) { return spread_of_moments(model); }
    static std::optional<std::string> decline(const noise::Gamma& m) {
        // Its draws pass shape + 64 sqrt(shape) + 64 scales with a
        // probability below e^-60; past 2^126 they may leave the 32-bit range.
        if (!(m.scale * (m.shape + 64.0 * std::sqrt(m.shape) + 64.0) <= 0x1p126))
            return std::string("a gamma whose draws may leave the 32-bit range is drawn on the CPU");
        return gamma_shape_rule(m.shape);
    }
};

template <>
struct GpuSampler<noise::Beta> {
    static constexpr std::uint32_t code = 12;
    static constexpr std::string_view drawing =
        "        let gx = sample_gamma(p0, 1.0, rng);\n"
        "        let gy = sample_gamma(p1, 1.0, rng);\n"
        "        if (gx + gy > 0.0) {\n"
        "            return gx / (gx + gy);\n"
        "        }\n"
        "        return 0.5;\n";
    static Params params(const noise::Beta& m) { return {m.alpha, m.beta}; }
    static double bound(const noise::Beta&) { return 1.0; }
    static DrawSpread spread(const NoiseModel& model, const noise::Beta& m) {
        // With beta < 1 the draws pile up just below 1, where gy underflows.
        if (m.beta < 1.0) return {};
        return spread_of_moments(model);
    }
    static std::optional<std::string> decline(const noise::Beta& m) {
        if (std::optional<std::string> why = gamma_shape_rule(m.alpha)) return why;
        return gamma_shape_rule(m.beta);
    }
};

template <>
struct GpuSampler<noise::Weibull> {
    static constexpr std::uint32_t code = 6;
    static constexpr std::string_view drawing =
        "        return p1 * pow(-log(max(1.0 - rand_f32(rng), 1e-38)), 1.0 / p0);\n";
    static Params params(const noise::Weibull& m) { return {m.shape, m.scale}; }
    static double bound(const noise::Weibull&) { return kUnbounded; }
    static DrawSpread spread(const NoiseModel& model, const noise::Weibull&) { return spread_of_moments(model); }
    static std::optional<std::string> decline(const noise::Weibull&) { return std::nullopt; }
};

template <>
struct GpuSampler<noise::Rayleigh> {
    static constexpr std::uint32_t code = 7;
    static constexpr std::string_view drawing =
        "        return p0 * sqrt(-2.0 * log(max(1.0 - rand_f32(rng), 1e-38)));\n";
    static Params params(const noise::Rayleigh& m) { return {m.scale}; }
    static double bound(const noise::Rayleigh& m) { return 16.0 * m.scale; }
    static DrawSpread spread(const NoiseModel& model, const noise::Rayleigh&) { return spread_of_moments(model); }
    static std::optional<std::string> decline(const noise::Rayleigh&) { return std::nullopt; }
};

template <>
struct GpuSampler<noise::Gumbel> {
    static constexpr std::uint32_t code = 8;
    static constexpr std::string_view drawing =
        "        return p0 - p1 * log(-log(max(rand_f32(rng), 1e-38)));\n";
    static Params params(const noise::Gumbel& m) { return {m.location, m.scale}; }
    static double bound(const noise::Gumbel& m) { return std::fabs(m.location) + 64.0 * m.scale; }
    static DrawSpread spread(const NoiseModel& model, const noise::Gumbel&) { return spread_of_moments(model); }
    static std::optional<std::string> decline(const noise::Gumbel&) { return std::nullopt; }
};

template <>
struct GpuSampler<noise::Cauchy> {
    static constexpr std::uint32_t code = 9;
    static constexpr std::string_view drawing =
        "        return p0 + p1 * tan(3.141592653589793 * (rand_f32(rng) - 0.5));\n";
    static Params params(const noise::Cauchy& m) { return {m.location, m.scale}; }
    static double bound(const noise::Cauchy&) { return kUnbounded; }
    static DrawSpread spread(const NoiseModel&, const noise::Cauchy& m) {
        return {DrawSpread::Kind::Spread, m.scale, m.location};
    }
    static std::optional<std::string> decline(const noise::Cauchy&) { return std::nullopt; }
};

template <>
struct GpuSampler<noise::StudentT> {
    static constexpr std::uint32_t code = 13;
    static constexpr std::string_view drawing =
        "        let z = rand_normal(rng);\n"
        "        let chi2 = sample_gamma(p0 * 0.5, 2.0, rng);\n"
        "        return p1 + noise_params[b + 4u] * z / max(sqrt(chi2 / p0), 1e-38);\n";
    static Params params(const noise::StudentT& m) { return {m.df, m.location, m.scale}; }
    static double bound(const noise::StudentT&) { return kUnbounded; }
    static DrawSpread spread(const NoiseModel&, const noise::StudentT& m) {
        return {DrawSpread::Kind::Spread, m.scale, m.location};
    }
    static std::optional<std::string> decline(const noise::StudentT& m) {
        if (!(m.df >= kSmallestStudentDf))
            return std::string("a Student t df below 0.61, whose 32-bit gamma draw may meet the kernel's floor, is "
                               "drawn on the CPU");
        return gamma_shape_rule(m.df * 0.5);
    }
};

/// The normal's mass between `lower` and `upper` standard scores, from the
/// tail that keeps precision (only compared with 1/8; NaN for NaN bounds).
double normal_mass(double lower, double upper) {
    const double r = 1.0 / std::sqrt(2.0);
    if (lower > 0.0) return 0.5 * (std::erfc(lower * r) - std::erfc(upper * r));
    return 0.5 * (std::erfc(-upper * r) - std::erfc(-lower * r));
}

template <>
struct GpuSampler<noise::TruncatedNormal> {
    static constexpr std::uint32_t code = 10;
    static constexpr std::string_view drawing =
        "        let lo = noise_params[b + 4u];\n"
        "        let hi = noise_params[b + 5u];\n"
        "        let clamped = clamp(p0, lo, hi);\n"
        "        for (var attempt = 0u; attempt < 256u; attempt = attempt + 1u) {\n"
        "            let x = p0 + p1 * rand_normal(rng);\n"
        "            if (x >= lo && x <= hi) {\n"
        "                return x;\n"
        "            }\n"
        "        }\n"
        "        return clamped;\n";
    static Params params(const noise::TruncatedNormal& m) { return {m.mean, m.std_dev, m.lower, m.upper}; }
    static double bound(const noise::TruncatedNormal& m) { return std::max(std::fabs(m.lower), std::fabs(m.upper)); }
    static DrawSpread spread(const NoiseModel& model, const noise::TruncatedNormal&) {
        return spread_of_moments(model);
    }
    static std::optional<std::string> decline(const noise::TruncatedNormal& m) {
        // The window as the kernel reads it, in 32 bits.
        const double mean = static_cast<float>(m.mean);
        const double sd = static_cast<float>(m.std_dev);
        const double lower = static_cast<float>(m.lower);
        const double upper = static_cast<float>(m.upper);
        const double mass =
            sd > 0.0 && std::isfinite(sd) ? normal_mass((lower - mean) / sd, (upper - mean) / sd) : std::nan("");
        if (!(mass >= 0.125))
            return std::string("a truncated-normal window holding less than 1/8 of the normal's mass is drawn "
                               "approximately on the GPU; this runs on the CPU");
        return std::nullopt;
    }
};

// The product's factors are mixed uniforms: a tiny plain one is followed by
// a small one, which would reach the lower tail too often.
template <>
struct GpuSampler<noise::Poisson> {
    static constexpr std::uint32_t code = 14;
    static constexpr std::string_view drawing =
        "        if (p0 < 30.0) {\n"
        "            let threshold = exp(-p0);\n"
        "            var k = 0u;\n"
        "            var product = 1.0;\n"
        "            for (var step = 0u; step < 1024u; step = step + 1u) {\n"
        "                k = k + 1u;\n"
        "                product = product * rand_f32_mixed(rng);\n"
        "                if (product <= threshold) {\n"
        "                    break;\n"
        "                }\n"
        "            }\n"
        "            return f32(k - 1u);\n"
        "        }\n"
        "        return max(round(p0 + sqrt(p0) * rand_normal(rng)), 0.0);\n";
    static Params params(const noise::Poisson& m) { return {m.lambda}; }
    static double bound(const noise::Poisson&) { return 1024.0; }
    static DrawSpread spread(const NoiseModel&, const noise::Poisson&) { return {DrawSpread::Kind::Atoms}; }
    static std::optional<std::string> decline(const noise::Poisson& m) {
        if (!(static_cast<float>(m.lambda) < 30.0f))
            return std::string("a Poisson mean of 30 or more is drawn approximately on the GPU; this runs on the CPU");
        return std::nullopt;
    }
};

// The kernel counts a binomial's trials one uniform draw each, from a trial
// count read in 32 bits; the CPU counts them only up to this many.
constexpr double kBinomialCountedTrials = 262144.0;  // 2^18

template <>
struct GpuSampler<noise::Binomial> {
    static constexpr std::uint32_t code = 15;
    static constexpr std::string_view drawing =
        "        let trials = u32(p0);\n"
        "        var hits = 0u;\n"
        "        for (var trial = 0u; trial < trials; trial = trial + 1u) {\n"
        "            if (rand_f32(rng) < p1) {\n"
        "                hits = hits + 1u;\n"
        "            }\n"
        "        }\n"
        "        return f32(hits);\n";
    static Params params(const noise::Binomial& m) { return {static_cast<double>(m.n), m.p}; }
    static double bound(const noise::Binomial& m) { return static_cast<double>(m.n); }
    static DrawSpread spread(const NoiseModel&, const noise::Binomial&) { return {DrawSpread::Kind::Atoms}; }
    static std::optional<std::string> decline(const noise::Binomial& m) {
        if (!(static_cast<float>(m.n) <= kBinomialCountedTrials))
            return std::string("a binomial of more than 262144 trials is counted trial by trial on the GPU; this "
                               "runs on the CPU");
        if ((m.p > 0.0 && m.p < 0x1p-22) || 1.0 - m.p < 0x1p-14)
            return std::string("a binomial p within the 32-bit uniform's resolution of 0 or 1 is drawn on the CPU");
        return std::nullopt;
    }
};

template <>
struct GpuSampler<noise::Bootstrap> {
    static constexpr std::uint32_t code = 0;
    static constexpr std::string_view word = "bootstrap";
    static constexpr std::string_view drawing = "";
    static Params params(const noise::Bootstrap&) { return {}; }
    static double bound(const noise::Bootstrap&) { return kUnbounded; }
    static DrawSpread spread(const NoiseModel&, const noise::Bootstrap&) { return {}; }
    static std::optional<std::string> decline(const noise::Bootstrap&) {
        return std::string("the bootstrap noise family has no GPU sampler; this runs on the CPU");
    }
};

template <>
struct GpuSampler<noise::Mixture> {
    static constexpr std::uint32_t code = 0;
    static constexpr std::string_view word = "mixture";
    static constexpr std::string_view drawing = "";
    static Params params(const noise::Mixture&) { return {}; }
    static double bound(const noise::Mixture&) { return kUnbounded; }
    static DrawSpread spread(const NoiseModel&, const noise::Mixture&) { return {}; }
    static std::optional<std::string> decline(const noise::Mixture&) {
        return std::string("the mixture noise family has no GPU sampler; this runs on the CPU");
    }
};

template <class F>
constexpr std::string_view word_of() {
    if constexpr (GpuSampler<F>::code == 0) {
        return GpuSampler<F>::word;
    } else {
        return {};
    }
}

#define KORVEL_GPU_NOISE_ROW(family, ...)                                                           \
    GpuNoiseRow{stats::NoiseFamily::family, GpuSampler<noise::family>::code, word_of<noise::family>(), \
                GpuSampler<noise::family>::drawing},
constexpr std::array<GpuNoiseRow, stats::kNoiseFamilyCount> kGpuNoiseTable{
    {KORVEL_NOISE_FAMILIES(KORVEL_GPU_NOISE_ROW, KORVEL_GPU_NOISE_ROW, KORVEL_NOISE_NO_FIELDS)}};
#undef KORVEL_GPU_NOISE_ROW

/// Codes are 1, 2, ... without gaps among the families that have one, in
/// any family order: draw_residual's ladder needs each once.
constexpr bool codes_are_a_ladder() {
    std::uint32_t most = 0;
    std::size_t coded = 0;
    for (const GpuNoiseRow& row : kGpuNoiseTable) {
        if (row.code == 0) continue;
        ++coded;
        most = std::max(most, row.code);
        for (const GpuNoiseRow& other : kGpuNoiseTable)
            if (&other != &row && other.code == row.code) return false;
    }
    return most == coded;
}
static_assert(codes_are_a_ladder(), "GPU family codes run from 1 without gaps or repeats");

template <class Column>
auto visit_row(const NoiseModel& model, Column column) {
    return std::visit([&](const auto& m) { return column(GpuSampler<std::decay_t<decltype(m)>>{}, m); },
                      model.kind());
}

}  // namespace

std::span<const GpuNoiseRow> gpu_noise_table() { return kGpuNoiseTable; }

GpuResult<GpuNoiseCode> noise_model_to_gpu_slot(const NoiseModel& model) {
    const GpuNoiseRow& row = kGpuNoiseTable[static_cast<std::size_t>(model.family())];
    if (row.code == 0) return gpu_err::UnsupportedNoise{row.word.data()};
    return GpuNoiseCode{row.code, visit_row(model, [](auto s, const auto& m) { return s.params(m); })};
}

GpuNoiseSlot gpu_noise_slot(const GpuNoiseCode& code, bool multiplicative) {
    GpuNoiseSlot slot{};
    slot[0] = static_cast<float>(code.code);
    slot[1] = multiplicative ? 1.0f : 0.0f;
    for (std::size_t i = 0; i < 4; ++i) slot[2 + i] = static_cast<float>(code.params[i]);
    return slot;
}

std::string draw_residual_source() {
    std::vector<const GpuNoiseRow*> ladder;
    for (const GpuNoiseRow& row : kGpuNoiseTable)
        if (row.code != 0) ladder.push_back(&row);
    std::sort(ladder.begin(), ladder.end(), [](const auto* a, const auto* b) { return a->code < b->code; });
    std::string out =
        "\nfn draw_residual(slot: u32, rng: ptr<function, u32>) -> f32 {\n"
        "    let b = 8u * slot;\n"
        "    let p0 = noise_params[b + 2u];\n"
        "    let p1 = noise_params[b + 3u];\n"
        "    let family = noise_params[b];\n";
    for (std::size_t i = 0; i + 1 < ladder.size(); ++i) {
        out += "    if (family < " + std::to_string(ladder[i]->code) + ".5) {\n";
        out += ladder[i]->drawing;
        out += "    }\n";
    }
    // The last code takes what is left, one level out.
    std::string_view last = ladder.back()->drawing;
    while (!last.empty()) {
        const std::size_t end = last.find('\n') + 1;
        out += last.substr(4, end - 4);
        last.remove_prefix(end);
    }
    out += "}\n";
    return out;
}

double gpu_draw_bound(const NoiseModel& model) {
    return visit_row(model, [](auto s, const auto& m) { return s.bound(m); });
}

DrawSpread draw_spread(const NoiseModel& model) {
    return visit_row(model, [&](auto s, const auto& m) { return s.spread(model, m); });
}

std::optional<std::string> inexact_device_sampler(const NoiseModel& model) {
    return visit_row(model, [](auto s, const auto& m) { return s.decline(m); });
}

std::uint64_t binomial_trials(const NoiseModel& model) {
    const auto* binomial = std::get_if<noise::Binomial>(&model.kind());
    return binomial == nullptr || binomial->p == 0.0 ? 0 : binomial->n;
}

}  // namespace korvel::gpu
