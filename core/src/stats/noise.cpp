#include "stats/noise.h"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <type_traits>
#include <utility>

#include "number_format.h"
#include "stats/intervals.h"
#include "stats/rng.h"

namespace korvel::stats {

namespace {

constexpr double kMinNormal = 2.2250738585072014e-308;  // 2^-1022

// One family's validation: checks run in order and only the first failure is
// kept, so a constructor reads as its list of checks.
class Checks {
public:
    explicit Checks(const char* subject) : subject_(subject) {}

    Checks& finite(double x, const char* word) {
        return require(std::isfinite(x), [&] { return std::string(word) + " must be finite, got " + display_number(x); });
    }
    Checks& positive(double x, const char* word) {
        return require(x > 0.0, [&] { return std::string(word) + " must be positive, got " + display_number(x); });
    }
    Checks& non_negative(double x, const char* word) {
        return require(!(x < 0.0), [&] { return std::string(word) + " must be non-negative, got " + display_number(x); });
    }
    template <class Message>
    Checks& require(bool ok, Message&& message) {
        if (!error_ && !ok) {
            if constexpr (std::is_invocable_v<Message>) {
                error_ = CoreError(err::InvalidNoiseModel{subject_, message()});
            } else {
                error_ = CoreError(err::InvalidNoiseModel{subject_, std::string(message)});
            }
        }
        return *this;
    }
    const std::optional<CoreError>& error() const { return error_; }

private:
    const char* subject_;
    std::optional<CoreError> error_;
};

}  // namespace

#define KORVEL_NOISE_RETURN(checks, ...)              \
    do {                                              \
        if ((checks).error()) return *(checks).error(); \
        return NoiseModel(__VA_ARGS__);               \
    } while (false)

Result<NoiseModel> NoiseModel::dirac(double value) {
    Checks c("Dirac");
    c.finite(value, "value");
    KORVEL_NOISE_RETURN(c, noise::Dirac{value});
}

Result<NoiseModel> NoiseModel::gaussian(double mean, double std_dev) {
    Checks c("Gaussian");
    c.finite(mean, "mean").finite(std_dev, "standard deviation").non_negative(std_dev, "standard deviation");
    KORVEL_NOISE_RETURN(c, noise::Gaussian{mean, std_dev});
}

Result<NoiseModel> NoiseModel::uniform(double low, double high) {
    Checks c("Uniform");
    c.finite(low, "lower bound").finite(high, "upper bound").require(!(low > high), [&] {
        return "lower bound " + display_number(low) + " exceeds upper bound " + display_number(high);
    });
    KORVEL_NOISE_RETURN(c, noise::Uniform{low, high});
}

Result<NoiseModel> NoiseModel::log_normal(double mu, double sigma) {
    Checks c("LogNormal");
    c.finite(mu, "log-mean").finite(sigma, "log-standard-deviation").non_negative(sigma, "log-standard-deviation");
    KORVEL_NOISE_RETURN(c, noise::LogNormal{mu, sigma});
}

Result<NoiseModel> NoiseModel::exponential(double rate) {
    Checks c("Exponential");
    c.finite(rate, "rate").positive(rate, "rate");
    KORVEL_NOISE_RETURN(c, noise::Exponential{rate});
}

Result<NoiseModel> NoiseModel::gamma(double shape, double scale) {
    Checks c("Gamma");
    c.finite(shape, "shape").finite(scale, "scale").positive(shape, "shape").positive(scale, "scale");
    KORVEL_NOISE_RETURN(c, noise::Gamma{shape, scale});
}

Result<NoiseModel> NoiseModel::beta(double alpha, double beta) {
    Checks c("Beta");
    c.finite(alpha, "alpha").finite(beta, "beta").positive(alpha, "alpha").positive(beta, "beta");
    KORVEL_NOISE_RETURN(c, noise::Beta{alpha, beta});
}

Result<NoiseModel> NoiseModel::weibull(double shape, double scale) {
    Checks c("Weibull");
    c.finite(shape, "shape").positive(shape, "shape").finite(scale, "scale").positive(scale, "scale");
    KORVEL_NOISE_RETURN(c, noise::Weibull{shape, scale});
}

Result<NoiseModel> NoiseModel::rayleigh(double scale) {
    Checks c("Rayleigh");
    c.finite(scale, "scale").positive(scale, "scale");
    KORVEL_NOISE_RETURN(c, noise::Rayleigh{scale});
}

Result<NoiseModel> NoiseModel::gumbel(double location, double scale) {
    Checks c("Gumbel");
    c.finite(location, "location").finite(scale, "scale").positive(scale, "scale");
    KORVEL_NOISE_RETURN(c, noise::Gumbel{location, scale});
}

Result<NoiseModel> NoiseModel::cauchy(double location, double scale) {
    Checks c("Cauchy");
    c.finite(location, "location").finite(scale, "scale").positive(scale, "scale");
    KORVEL_NOISE_RETURN(c, noise::Cauchy{location, scale});
}

Result<NoiseModel> NoiseModel::student_t(double df, double location, double scale) {
    Checks c("StudentT");
    c.finite(df, "degrees of freedom")
        .positive(df, "degrees of freedom")
        .finite(location, "location")
        .finite(scale, "scale")
        .positive(scale, "scale");
    KORVEL_NOISE_RETURN(c, noise::StudentT{df, location, scale});
}

Result<NoiseModel> NoiseModel::truncated_normal(double mean, double std_dev, double lower, double upper) {
    Checks c("TruncatedNormal");
    c.finite(mean, "mean")
        .finite(std_dev, "standard deviation")
        .positive(std_dev, "standard deviation")
        .finite(lower, "lower bound")
        .finite(upper, "upper bound")
        .require(lower < upper, [&] {
            return "lower bound " + display_number(lower) + " must be strictly below upper bound " +
                   display_number(upper);
        });
    KORVEL_NOISE_RETURN(c, noise::TruncatedNormal{mean, std_dev, lower, upper});
}

Result<NoiseModel> NoiseModel::poisson(double rate) {
    Checks c("Poisson");
    c.finite(rate, "rate").positive(rate, "rate");
    KORVEL_NOISE_RETURN(c, noise::Poisson{rate});
}

Result<NoiseModel> NoiseModel::binomial(std::uint64_t n, double p) {
    Checks c("Binomial");
    c.require(n > 0, "number of trials must be positive")
        .finite(p, "success probability")
        .require(p >= 0.0 && p <= 1.0, [&] { return "success probability must be in [0, 1], got " + display_number(p); });
    KORVEL_NOISE_RETURN(c, noise::Binomial{n, p});
}

Result<NoiseModel> NoiseModel::bootstrap(std::vector<double> residuals) {
    Checks c("Bootstrap");
    c.require(!residuals.empty(), "residuals must be non-empty");
    for (double r : residuals) {
        if (!std::isfinite(r)) {
            c.require(false, [&] { return "every residual must be finite, found " + display_number(r); });
            break;
        }
    }
    KORVEL_NOISE_RETURN(c, noise::Bootstrap{std::move(residuals)});
}

Result<NoiseModel> NoiseModel::mixture(std::vector<double> weights, std::vector<NoiseModel> components) {
    Checks c("Mixture");
    c.require(!components.empty(), "a mixture needs at least one component")
        .require(weights.size() == components.size(), [&] {
            return "weights length (" + std::to_string(weights.size()) + ") must equal components length (" +
                   std::to_string(components.size()) + ")";
        });
    if (!c.error()) {
        for (std::size_t i = 0; i < weights.size(); ++i) {
            const double w = weights[i];
            if (!std::isfinite(w) || w < 0.0) {
                c.require(false, [&] {
                    return "weight at index " + std::to_string(i) + " must be finite and non-negative, got " +
                           display_number(w);
                });
                break;
            }
        }
    }
    double total = 0.0;
    for (double w : weights) total += w;
    c.require(total > 0.0, "weights must sum to a positive value");
    KORVEL_NOISE_RETURN(c, noise::Mixture{std::move(weights), total, std::move(components)});
}

#undef KORVEL_NOISE_RETURN

namespace {

struct Moments {
    double mean;
    double variance;
};

// Where the closed forms below lose precision. In a tail (a standardised
// bound at least kTailStart beyond the mean on the window's side) the
// distribution function sits within a few ulps of 0 or 1, so Z and the
// inversion of the sampler cancel; in a narrow window the variance is a
// small difference of terms near 1. Both are worked in a frame at the
// window's bound nearer the mean instead, where nothing cancels. Elsewhere
// the closed forms hold to better than 1e-9 and are kept as they are.
constexpr double kTailStart = 3.0;
constexpr double kNarrowWidth = 0.25;

/// (x - y) / s, also where the difference alone overflows but the quotient
/// does not (x and y then have opposite signs, so the two quotients cannot
/// cancel).
double scaled_difference(double x, double y, double s) {
    if (std::isinf(x - y)) return x / s - y / s;
    return (x - y) / s;
}

/// The truncated normal seen from the bound nearer the mean: standardised
/// distances t >= 0 into the window, with density proportional to
/// exp(-t (a + t / 2)) on [0, w].
struct TailFrame {
    double a;         ///< standardised distance of that bound from the mean (>= 0 in a tail; inf when it overflows)
    double w;         ///< standardised window width (may be inf)
    bool from_upper;  ///< the frame starts at the upper bound and t runs downwards
};

/// The standardised bounds of a truncated normal.
std::pair<double, double> standardised_bounds(const noise::TruncatedNormal& t) {
    return {scaled_difference(t.lower, t.mean, t.std_dev), scaled_difference(t.upper, t.mean, t.std_dev)};
}

/// The window's width in standard deviations, taken from the bounds in the
/// model's own units: the difference of the two standardised bounds loses
/// the width's digits to the bounds' rounding when they lie far from the
/// mean and close together.
double standardised_width(const noise::TruncatedNormal& t) {
    return scaled_difference(t.upper, t.lower, t.std_dev);
}

std::optional<TailFrame> tail_frame(const noise::TruncatedNormal& t, double a, double b) {
    if (a >= kTailStart) return TailFrame{a, standardised_width(t), false};
    if (b <= -kTailStart) return TailFrame{-b, standardised_width(t), true};
    return std::nullopt;
}

/// Beyond this standardised distance of the near bound the window's density
/// exp(-t (a + t / 2)) is the exponential exp(-a t) to far below an ulp
/// (t is of order 1 / a), and the quadrature of the tail frame, whose
/// products are of order a^-3, would soon reach subnormal numbers.
constexpr double kFarFrame = 0x1p320;

/// A tail frame at least kFarFrame deviations from the mean, also where that
/// distance overflows: an exponential from the near bound, of scale s / a in
/// the model's units, cut at the far bound.
struct FarFrame {
    double scale;  ///< s / a; from s^2 / d where a overflows (d the bound's distance from the mean), then below 2^-1022
    double width;  ///< the window's width in units of `scale` (may be inf)
};

std::optional<FarFrame> far_frame(const noise::TruncatedNormal& t, const TailFrame& f) {
    if (!(f.a >= kFarFrame)) return std::nullopt;
    if (std::isfinite(f.a)) return FarFrame{t.std_dev / f.a, f.a * f.w};
    const double d = f.from_upper ? t.mean - t.upper : t.lower - t.mean;
    const double scale = t.std_dev * (t.std_dev / d);
    return FarFrame{scale, scale > 0.0 ? (t.upper - t.lower) / scale : INFINITY};
}

/// Mean and variance of t under the weights `at` gives at quadrature nodes:
/// `at(i)` returns {t, weight} of node i of `nodes`, the variance taken in a
/// second pass about the mean so that it keeps its relative precision.
template <class At>
Moments frame_moments(int nodes, At&& at) {
    double mass = 0.0, first = 0.0;
    for (int i = 0; i < nodes; ++i) {
        const auto [t, weight] = at(i);
        mass += weight;
        first += weight * t;
    }
    // A window narrower than the weights can resolve (a width below 1e-300
    // deviations or so) holds its mass at the near bound.
    if (!(mass > 0.0)) return {0.0, 0.0};
    const double mean = first / mass;
    double second = 0.0;
    for (int i = 0; i < nodes; ++i) {
        const auto [t, weight] = at(i);
        second += weight * (t - mean) * (t - mean);
    }
    return {mean, second / mass};
}

/// Moments of t in a tail frame. With s = t (a + t / 2) the density becomes
/// exp(-s) / (a + t(s)) ds, smooth on unit panels of s; past s = 40 the mass
/// left is below 1e-17 of the whole.
Moments tail_moments(const TailFrame& f) {
    const double s_end = std::min(f.w * (f.a + 0.5 * f.w), 40.0);
    const int panels = std::max(1, static_cast<int>(std::ceil(s_end)));
    const double width = s_end / panels;
    return frame_moments(panels * 8, [&](int i) {
        const double s = width * (i / 8 + 0.5 * (detail::kGaussNodes[i % 8] + 1.0));
        // t(s) = -a + sqrt(a^2 + 2 s), in a form that neither cancels nor overflows.
        const double r = 2.0 * s / f.a;
        const double t = r / (1.0 + std::sqrt(1.0 + r / f.a));
        return std::pair{t, width * detail::kGaussWeights[i % 8] * std::exp(-s) / (f.a + t)};
    });
}

/// Moments of the unit exponential cut at x (x may be inf): by quadrature
/// on unit panels up to 40, in closed form beyond, where neither cancels
/// (a cut at 40 would lose x^2 e^-x, 7e-15, of the variance). Once e^-x
/// underflows the cut is as good as none, and r^2 e^-x would be inf times 0
/// for x past 1e154.
Moments cut_exponential_moments(double x) {
    if (x > 40.0) {
        const double e = std::exp(-x), r = x / -std::expm1(-x);
        if (e == 0.0) return {1.0, 1.0};
        return {1.0 - r * e, 1.0 - r * r * e};
    }
    const int panels = std::max(1, static_cast<int>(std::ceil(x)));
    const double width = x / panels;
    return frame_moments(panels * 8, [&](int i) {
        const double u = width * (i / 8 + 0.5 * (detail::kGaussNodes[i % 8] + 1.0));
        return std::pair{u, width * detail::kGaussWeights[i % 8] * std::exp(-u)};
    });
}

/// Moments of t over a narrow window [0, w] at standardised bound a.
Moments narrow_moments(double a, double w) {
    return frame_moments(8, [&](int i) {
        const double t = 0.5 * w * (detail::kGaussNodes[i] + 1.0);
        return std::pair{t, detail::kGaussWeights[i] * std::exp(-t * (a + 0.5 * t))};
    });
}

// Moments of a truncated normal.
Moments truncated_normal_moments(const noise::TruncatedNormal& t) {
    const double m = t.mean, s = t.std_dev;
    const auto [a, b] = standardised_bounds(t);
    if (const auto frame = tail_frame(t, a, b)) {
        if (const auto far = far_frame(t, *frame)) {
            const Moments in = cut_exponential_moments(far->width);
            const double mean = far->scale * in.mean;
            return {frame->from_upper ? t.upper - mean : t.lower + mean, far->scale * far->scale * in.variance};
        }
        const Moments in = tail_moments(*frame);
        const double mean = frame->from_upper ? t.upper - s * in.mean : t.lower + s * in.mean;
        return {mean, s * s * in.variance};
    }
    if (const double w = standardised_width(t); w < kNarrowWidth) {
        const Moments in = narrow_moments(a, w);
        return {t.lower + s * in.mean, s * s * in.variance};
    }
    auto phi = [](double x) { return std::exp(-0.5 * x * x) / 2.5066282746310002; };
    auto cdf = [](double x) { return (std::erf(x * 0.7071067811865476) + 1.0) * 0.5; };
    const double z = cdf(b) - cdf(a);
    const double pa = phi(a), pb = phi(b);
    const double a_pa = std::isinf(a) ? 0.0 : a * pa;
    const double b_pb = std::isinf(b) ? 0.0 : b * pb;
    const double ratio = (pa - pb) / z;
    // The mean scales the density difference before dividing by Z; the
    // variance squares the ratio itself.
    return {m + s * (pa - pb) / z, s * s * (1.0 + (a_pa - b_pb) / z - ratio * ratio)};
}

// The moments of a family other than Mixture, whose moments come from its
// components' (see `moments` below).
std::optional<double> leaf_mean(const NoiseModel::Kind& kind) {
    using namespace noise;
    return std::visit(
        [](const auto& k) -> std::optional<double> {
            using T = std::decay_t<decltype(k)>;
            if constexpr (std::is_same_v<T, Dirac>) {
                return k.value;
            } else if constexpr (std::is_same_v<T, Gaussian>) {
                return k.mean;
            } else if constexpr (std::is_same_v<T, Uniform>) {
                return (k.low + k.high) * 0.5;
            } else if constexpr (std::is_same_v<T, LogNormal>) {
                return std::exp(k.mu + 0.5 * k.sigma * k.sigma);
            } else if constexpr (std::is_same_v<T, Exponential>) {
                return 1.0 / k.lambda;
            } else if constexpr (std::is_same_v<T, Gamma>) {
                return k.shape * k.scale;
            } else if constexpr (std::is_same_v<T, Beta>) {
                return k.alpha / (k.alpha + k.beta);
            } else if constexpr (std::is_same_v<T, Weibull>) {
                return k.scale * std::tgamma(1.0 + 1.0 / k.shape);
            } else if constexpr (std::is_same_v<T, Rayleigh>) {
                return k.scale * 1.2533141373155001;
            } else if constexpr (std::is_same_v<T, Gumbel>) {
                return k.location + 0.5772156649015329 * k.scale;
            } else if constexpr (std::is_same_v<T, Cauchy>) {
                return std::nullopt;
            } else if constexpr (std::is_same_v<T, StudentT>) {
                if (k.df > 1.0) return k.location;
                return std::nullopt;
            } else if constexpr (std::is_same_v<T, TruncatedNormal>) {
                return truncated_normal_moments(k).mean;
            } else if constexpr (std::is_same_v<T, Poisson>) {
                return k.lambda;
            } else if constexpr (std::is_same_v<T, Binomial>) {
                return static_cast<double>(k.n) * k.p;
            } else if constexpr (std::is_same_v<T, Bootstrap>) {
                double sum = 0.0;
                for (double r : k.residuals) sum += r;
                return sum / static_cast<double>(k.residuals.size());
            } else {
                static_assert(std::is_same_v<T, Mixture>);
                return std::nullopt;  // not a leaf; never asked
            }
        },
        kind);
}

std::optional<double> leaf_variance(const NoiseModel::Kind& kind) {
    using namespace noise;
    return std::visit(
        [](const auto& k) -> std::optional<double> {
            using T = std::decay_t<decltype(k)>;
            if constexpr (std::is_same_v<T, Dirac>) {
                return 0.0;
            } else if constexpr (std::is_same_v<T, Gaussian>) {
                return k.std_dev * k.std_dev;
            } else if constexpr (std::is_same_v<T, Uniform>) {
                const double w = k.high - k.low;
                return w * w / 12.0;
            } else if constexpr (std::is_same_v<T, LogNormal>) {
                const double s2 = k.sigma * k.sigma;
                return (std::exp(s2) - 1.0) * std::exp(2.0 * k.mu + s2);
            } else if constexpr (std::is_same_v<T, Exponential>) {
                return 1.0 / (k.lambda * k.lambda);
            } else if constexpr (std::is_same_v<T, Gamma>) {
                return k.shape * (k.scale * k.scale);
            } else if constexpr (std::is_same_v<T, Beta>) {
                const double s = k.alpha + k.beta;
                return k.alpha * k.beta / ((s * s) * (s + 1.0));
            } else if constexpr (std::is_same_v<T, Weibull>) {
                const double g1 = std::tgamma(1.0 + 1.0 / k.shape);
                return k.scale * k.scale * (std::tgamma(1.0 + 2.0 / k.shape) - g1 * g1);
            } else if constexpr (std::is_same_v<T, Rayleigh>) {
                return k.scale * k.scale * 0.42920367320510344;
            } else if constexpr (std::is_same_v<T, Gumbel>) {
                return 1.6449340668482264 * (k.scale * k.scale);
            } else if constexpr (std::is_same_v<T, Cauchy>) {
                return std::nullopt;
            } else if constexpr (std::is_same_v<T, StudentT>) {
                if (k.df > 2.0) return k.scale * k.scale * k.df / (k.df - 2.0);
                return std::nullopt;
            } else if constexpr (std::is_same_v<T, TruncatedNormal>) {
                return truncated_normal_moments(k).variance;
            } else if constexpr (std::is_same_v<T, Poisson>) {
                return k.lambda;
            } else if constexpr (std::is_same_v<T, Binomial>) {
                return static_cast<double>(k.n) * k.p * (1.0 - k.p);
            } else if constexpr (std::is_same_v<T, Bootstrap>) {
                const double n = static_cast<double>(k.residuals.size());
                double sum = 0.0;
                for (double r : k.residuals) sum += r;
                const double mean = sum / n;
                double ss = 0.0;
                for (double r : k.residuals) ss += (r - mean) * (r - mean);
                return ss / n;
            } else {
                static_assert(std::is_same_v<T, Mixture>);
                return std::nullopt;  // not a leaf; never asked
            }
        },
        kind);
}

struct MaybeMoments {
    std::optional<double> mean;
    std::optional<double> variance;  ///< computed only where asked for
};

// Mean (and variance when `with_variance`) of every model in one bottom-up
// pass: each component's moments are computed once, however deep.
MaybeMoments moments(const NoiseModel& model, bool with_variance) {
    auto leaf = [&](const NoiseModel& m) {
        return MaybeMoments{leaf_mean(m.kind()), with_variance ? leaf_variance(m.kind()) : std::nullopt};
    };
    auto mixture = [&](const noise::Mixture& k, std::span<MaybeMoments> parts) {
        // The mean: the weighted sum of the components' means, in component
        // order; undefined when one of them is.
        MaybeMoments out;
        double sum = 0.0;
        for (std::size_t i = 0; i < parts.size(); ++i) {
            if (!parts[i].mean) return out;
            sum += (k.weights[i] / k.total) * *parts[i].mean;
        }
        out.mean = sum;
        if (!with_variance) return out;
        // The second moment about 0, less the squared mean.
        double second = 0.0;
        for (std::size_t i = 0; i < parts.size(); ++i) {
            const auto& m = parts[i].mean;
            const auto& v = parts[i].variance;
            if (!m || !v) return out;
            second += (k.weights[i] / k.total) * (*m * *m + *v);
        }
        out.variance = second - *out.mean * *out.mean;
        return out;
    };
    return fold_models<MaybeMoments>(model, leaf, mixture);
}

}  // namespace

std::optional<double> NoiseModel::mean() const { return moments(*this, false).mean; }

std::optional<double> NoiseModel::variance() const { return moments(*this, true).variance; }

NoiseModel::NoiseModel(const NoiseModel& other)
    : NoiseModel(fold_models<NoiseModel>(
          other,
          // A leaf's data copies as it is; a mixture's data is copied here and
          // its components come from the fold, never from a native recursion.
          [](const NoiseModel& m) { return NoiseModel(m.kind_); },
          [](const noise::Mixture& k, std::span<NoiseModel> parts) {
              std::vector<NoiseModel> components(std::make_move_iterator(parts.begin()),
                                                 std::make_move_iterator(parts.end()));
              return NoiseModel(noise::Mixture{k.weights, k.total, std::move(components)});
          })) {}

NoiseModel& NoiseModel::operator=(const NoiseModel& other) {
    if (this != &other) *this = NoiseModel(other);
    return *this;
}

NoiseModel::~NoiseModel() {
    auto* mix = std::get_if<noise::Mixture>(&kind_);
    if (mix == nullptr || mix->components.empty()) return;
    // Take the tree apart one level at a time on a work list: each model
    // freed here has already handed its components to the list, so the
    // default member-wise destruction never goes more than one level down.
    std::vector<NoiseModel> pending = std::move(mix->components);
    while (!pending.empty()) {
        NoiseModel last = std::move(pending.back());
        pending.pop_back();
        if (auto* m = std::get_if<noise::Mixture>(&last.kind_)) {
            for (NoiseModel& c : m->components) pending.push_back(std::move(c));
            m->components.clear();
        }
    }
}

namespace {

/// ln of Mills' ratio (1 - Phi(x)) / phi(x) for x >= kTailStart, from its
/// continued fraction 1 / (x + 1 / (x + 2 / (x + 3 / (x + ...)))), which
/// there converges to full precision within 64 terms (24 from x = 5 on).
double log_mills_ratio(double x) {
    const int terms = x < 5.0 ? 64 : 24;
    double f = x;
    for (int k = terms; k > 0; --k) f = x + k / f;
    return -std::log(f);
}

/// ln R(a + t) - ln R(a), R Mills' ratio, to the relative precision of a
/// small difference: the two continued fractions of `log_mills_ratio` run
/// side by side with their difference, so nothing cancels as t shrinks.
double log_mills_ratio_change(double a, double t) {
    const int terms = a < 5.0 ? 64 : 24;
    double f = a + t, g = a, d = t;  // the innermost terms and their difference
    for (int k = terms; k > 0; --k) {
        d = t - k * d / (f * g);
        f = (a + t) + k / f;
        g = a + k / g;
    }
    return -std::log1p(d / g);
}

/// One draw from a tail window by inverting its distribution function in
/// the frame at the bound nearer the mean: with G(t) = ln(Q(a + t) / Q(a)),
/// Q the upper tail of the standard normal, the draw solves
/// G(t) = ln(1 - v (1 - e^G(w))). G is concave and falling and the start
/// lies past the root, so Newton's steps come down to it monotonically.
double tail_draw(const TailFrame& f, double v) {
    const double lm_a = log_mills_ratio(f.a);
    // Across a window that spans less than one e-fold of the density, G
    // stays small and the difference of the two Mills ratios would leave it
    // few digits (5 of 16 across [0, 1e-12] a thousand deviations out).
    const bool narrow = f.w * (f.a + 0.5 * f.w) < 1.0;
    auto g = [&](double t) {
        const double change = narrow ? log_mills_ratio_change(f.a, t) : log_mills_ratio(f.a + t) - lm_a;
        return -t * (f.a + 0.5 * t) + change;
    };
    const double target = std::log1p(v * std::expm1(g(f.w)));
    if (std::isinf(target)) return f.w;  // the far end of an unbounded window
    // The root of -t (a + t / 2) = target, without the Mills-ratio term.
    const double r = -2.0 * target / f.a;
    double t = std::min(r / (1.0 + std::sqrt(1.0 + r / f.a)), f.w);
    for (int i = 0; i < 60; ++i) {
        const double step = (g(t) - target) * std::exp(log_mills_ratio(f.a + t));
        const double next = std::clamp(t + step, 0.0, f.w);
        if (!(std::fabs(next - t) > 4e-16 * next)) {
            t = next;
            break;
        }
        t = next;
    }
    return t;
}

// Up to this many trials a binomial draw counts uniform draws below p, as
// it always has; that costs about a millisecond here. Above it the count
// comes from an exact sampler whose cost does not grow with n.
constexpr std::uint64_t kBinomialCountingLimit = std::uint64_t{1} << 18;

/// Binomial count for small n r (r = min(p, 1 - p), n r < 30) by inversion
/// from 0, restarted past ten standard deviations above the mean, where less
/// than 1e-20 of the mass lies.
double binomial_inversion(double n, double r, SeededRng& rng) {
    const double q = 1.0 - r;
    const double start = std::exp(n * std::log1p(-r));
    const double mean = n * r;
    const double bound = std::min(n, mean + 10.0 * std::sqrt(mean * q + 1.0));
    double x = 0.0, px = start, u = rng.unit_uniform();
    while (u > px) {
        x += 1.0;
        if (x > bound) {
            x = 0.0;
            px = start;
            u = rng.unit_uniform();
        } else {
            u -= px;
            px = ((n - x + 1.0) * r * px) / (x * q);
        }
    }
    return x;
}

/// Stirling's series correction of ln Gamma at x: 1/(12x) - 1/(360x^3) +
/// 1/(1260x^5) - 1/(1680x^7) + 1/(1188x^9), over the common denominator
/// 166320. (The published BTPE has 13680 for 13860 here.)
double stirling_tail(double x) {
    const double x2 = x * x;
    return (13860.0 - (462.0 - (132.0 - (99.0 - 140.0 / x2) / x2) / x2) / x2) / x / 166320.0;
}

/// Binomial count for n r >= 30 by Kachitvichyanukul and Schmeiser's BTPE
/// (triangle, parallelograms and exponential tails with a squeeze and an
/// exact test by Stirling's formula). The exact test takes its logarithms of
/// ratios near 1 through log1p of the integer differences, which keeps it
/// exact when n is far beyond 2^53.
double binomial_btpe(double n, double r, SeededRng& rng) {
    const double q = 1.0 - r;
    const double nrq = n * r * q;
    const double fm = n * r + r;
    const double m = std::floor(fm);
    const double p1 = std::floor(2.195 * std::sqrt(nrq) - 4.6 * q) + 0.5;
    const double xm = m + 0.5, xl = xm - p1, xr = xm + p1;
    const double c = 0.134 + 20.5 / (15.3 + m);
    double al = (fm - xl) / (fm - xl * r);
    const double lam_l = al * (1.0 + al / 2.0);
    const double ar = (xr - fm) / (xr * q);
    const double lam_r = ar * (1.0 + ar / 2.0);
    const double p2 = p1 * (1.0 + 2.0 * c), p3 = p2 + c / lam_l, p4 = p3 + c / lam_r;
    for (;;) {
        const double u = rng.unit_uniform() * p4;
        double v = rng.unit_uniform();
        double y;
        if (u <= p1) return std::floor(xm - p1 * v + u);  // the triangle: accepted at once
        if (u <= p2) {  // the parallelograms
            const double x = xl + (u - p1) / c;
            v = v * c + 1.0 - std::fabs(m - x + 0.5) / p1;
            if (v > 1.0) continue;
            y = std::floor(x);
        } else if (u <= p3) {  // the left exponential tail
            y = std::floor(xl + std::log(v) / lam_l);
            if (y < 0.0 || v == 0.0) continue;
            v = v * (u - p2) * lam_l;
        } else {  // the right exponential tail
            y = std::floor(xr - std::log(v) / lam_r);
            if (y > n || v == 0.0) continue;
            v = v * (u - p3) * lam_r;
        }
        const double k = std::fabs(y - m);
        if (k <= 20.0 || k >= nrq / 2.0 - 1.0) {
            // The pmf ratio f(y) / f(m) by its recursion, over at most k
            // factors counted as integers (m + j may not grow past 2^53).
            const double s = r / q, a = s * (n + 1.0);
            double f = 1.0;
            const auto steps = static_cast<std::uint64_t>(k);
            for (std::uint64_t j = 1; j <= steps; ++j) {
                const double i = std::min(y, m) + static_cast<double>(j);
                if (m < y) {
                    f *= a / i - s;
                } else {
                    f /= a / i - s;
                }
            }
            if (v > f) continue;
            return y;
        }
        const double rho = (k / nrq) * ((k * (k / 3.0 + 0.625) + 0.16666666666666666) / nrq + 0.5);
        const double t = -k * k / (2.0 * nrq);
        const double log_v = std::log(v);
        if (log_v < t - rho) return y;
        if (log_v > t + rho) continue;
        if (log_v > binomial_log_pmf_ratio(n, r, m, y)) continue;
        return y;
    }
}

/// A binomial draw for n above the counting limit.
double binomial_large(std::uint64_t n, double p, SeededRng& rng) {
    if (p == 0.0) return 0.0;
    if (p == 1.0) return static_cast<double>(n);
    const double nd = static_cast<double>(n);
    const double r = std::min(p, 1.0 - p);
    const double y = nd * r < 30.0 ? binomial_inversion(nd, r, rng) : binomial_btpe(nd, r, rng);
    // Back to an integer count within [0, n] (n itself may not be a double).
    const std::uint64_t count = y >= nd ? n : static_cast<std::uint64_t>(y);
    return static_cast<double>(p > 0.5 ? n - count : count);
}

}  // namespace

double binomial_log_pmf_ratio(double n, double r, double m, double y) {
    // ln m! - ln y! + ln (n - m)! - ln (n - y)! + (y - m) ln(r / q), each
    // factorial by Stirling's formula at its argument plus one; the ratios
    // near 1 go through log1p of integer differences, which keeps them exact
    // when n is far beyond 2^53. The corrections of y! and (n - y)! enter
    // with a minus sign (the published algorithm adds all four).
    const double q = 1.0 - r;
    const double x1 = y + 1.0, f1 = m + 1.0, z = n + 1.0 - m, w = n - y + 1.0;
    return (m + 0.5) * std::log1p((m - y) / x1) + (n - m + 0.5) * std::log1p((y - m) / w) +
           (y - m) * std::log(w * r / (x1 * q)) + stirling_tail(f1) + stirling_tail(z) - stirling_tail(x1) -
           stirling_tail(w);
}

double sample_truncated_normal(const noise::TruncatedNormal& t, double u) {
    const auto [a, b] = standardised_bounds(t);
    if (const auto frame = tail_frame(t, a, b)) {
        // u runs from the lower bound to the upper one in both tails.
        const double v = frame->from_upper ? 1.0 - u : u;
        double into;  // the distance from the near bound, in the model's units
        if (const auto far = far_frame(t, *frame)) {
            // The cut exponential's own inverse distribution function.
            into = far->scale > 0.0 ? -std::log1p(v * std::expm1(-far->width)) * far->scale : 0.0;
        } else {
            into = t.std_dev * tail_draw(*frame, v);
        }
        const double x = frame->from_upper ? t.upper - into : t.lower + into;
        return std::min(std::max(x, t.lower), t.upper);
    }
    auto cdf = [&](double bound) { return (std::erf(((bound - t.mean) / t.std_dev) * 0.7071067811865476) + 1.0) * 0.5; };
    const double pa = cdf(t.lower), pb = cdf(t.upper);
    double p = (pb - pa) * u + pa;
    p = std::min(std::max(p, kMinNormal), 0.9999999999999998);
    const double q = normal_quantile(p);
    double x = t.mean + t.std_dev * q;
    if (x < t.lower) x = t.lower;
    if (x > t.upper) x = t.upper;
    return x;
}

double NoiseModel::sample(SeededRng& rng) const {
    // A mixture picks one component and samples it with the same generator;
    // the descent is a loop, so any nesting depth draws in the same order.
    const NoiseModel* model = this;
    while (const auto* k = model->get_if<noise::Mixture>()) {
        double r = rng.unit_uniform() * k->total;
        std::size_t chosen = k->components.size() - 1;
        for (std::size_t i = 0; i < k->weights.size(); ++i) {
            r = r - k->weights[i];
            if (r <= 0.0) {
                chosen = i;
                break;
            }
        }
        model = &k->components[chosen];
    }
    return model->sample_leaf(rng);
}

double NoiseModel::sample_leaf(SeededRng& rng) const {
    using namespace noise;
    switch (family()) {
        case NoiseFamily::Dirac:
            return std::get<Dirac>(kind_).value;
        case NoiseFamily::Gaussian: {
            const auto& k = std::get<Gaussian>(kind_);
            return rng.standard_normal() * k.std_dev + k.mean;
        }
        case NoiseFamily::Uniform: {
            const auto& k = std::get<Uniform>(kind_);
            return k.low + (k.high - k.low) * rng.unit_uniform();
        }
        case NoiseFamily::LogNormal: {
            const auto& k = std::get<LogNormal>(kind_);
            return std::exp(rng.standard_normal() * k.sigma + k.mu);
        }
        case NoiseFamily::Exponential: {
            const auto& k = std::get<Exponential>(kind_);
            return -std::log(1.0 - rng.unit_uniform()) / k.lambda;
        }
        case NoiseFamily::Gamma: {
            const auto& k = std::get<Gamma>(kind_);
            return rng.sample_gamma(k.shape, k.scale);
        }
        case NoiseFamily::Beta: {
            const auto& k = std::get<Beta>(kind_);
            const double x = rng.sample_gamma(k.alpha, 1.0);
            const double y = rng.sample_gamma(k.beta, 1.0);
            return x + y > 0.0 ? x / (x + y) : 0.5;
        }
        case NoiseFamily::Weibull: {
            const auto& k = std::get<Weibull>(kind_);
            return std::pow(-std::log(1.0 - rng.unit_uniform()), 1.0 / k.shape) * k.scale;
        }
        case NoiseFamily::Rayleigh: {
            const auto& k = std::get<Rayleigh>(kind_);
            return std::sqrt(std::log(1.0 - rng.unit_uniform()) * -2.0) * k.scale;
        }
        case NoiseFamily::Gumbel: {
            const auto& k = std::get<Gumbel>(kind_);
            const double u = rng.unit_uniform();
            return k.location - std::log(-std::log(std::max(u, kMinNormal))) * k.scale;
        }
        case NoiseFamily::Cauchy: {
            const auto& k = std::get<Cauchy>(kind_);
            return std::tan((rng.unit_uniform() - 0.5) * 3.141592653589793) * k.scale + k.location;
        }
        case NoiseFamily::StudentT: {
            const auto& k = std::get<StudentT>(kind_);
            const double z = rng.standard_normal();
            const double q = rng.sample_gamma(0.5 * k.df, 2.0);
            return (z * k.scale) / std::max(std::sqrt(q / k.df), kMinNormal) + k.location;
        }
        case NoiseFamily::TruncatedNormal:
            return sample_truncated_normal(std::get<TruncatedNormal>(kind_), rng.unit_uniform());
        case NoiseFamily::Poisson:
            return rng.poisson(std::get<Poisson>(kind_).lambda);
        case NoiseFamily::Binomial: {
            const auto& k = std::get<Binomial>(kind_);
            if (k.n > kBinomialCountingLimit) return binomial_large(k.n, k.p, rng);
            std::uint64_t hits = 0;
            for (std::uint64_t i = 0; i < k.n; ++i) hits += rng.unit_uniform() < k.p ? 1 : 0;
            return static_cast<double>(hits);
        }
        case NoiseFamily::Bootstrap: {
            const auto& r = std::get<Bootstrap>(kind_).residuals;
            return r[rng.uniform_index_below(r.size())];
        }
        case NoiseFamily::Mixture: break;  // resolved to a component by `sample`
    }
    return 0.0;  // unreachable: every other family is handled above
}

namespace {

void append_field(std::string& out, bool& first, std::string_view name) {
    if (!first) out += ", ";
    first = false;
    out += name;
    out += ": ";
}

// One argument of a family's constructor, by its type and position.
template <class A>
A field_argument(NoiseFieldValues& values, std::size_t i) {
    if constexpr (std::is_same_v<A, double>) return values.numbers[i];
    else if constexpr (std::is_same_v<A, std::uint64_t>) return values.count;
    else if constexpr (std::is_same_v<A, std::vector<double>>) return std::move(values.list);
    else return std::move(values.components);
}

template <class... A>
Result<NoiseModel> call_constructor(Result<NoiseModel> (*make)(A...), NoiseFieldValues& values) {
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
        return make(field_argument<A>(values, I)...);
    }(std::index_sequence_for<A...>{});
}

}  // namespace

const char* family_name(NoiseFamily family) { return noise_form(family).name.data(); }

Result<NoiseModel> make_noise_model(NoiseFamily family, NoiseFieldValues&& values) {
#define KORVEL_NOISE_MAKE(name, make, ...) \
    case NoiseFamily::name: return call_constructor(&NoiseModel::make, values);
    switch (family) { KORVEL_NOISE_FAMILIES(KORVEL_NOISE_MAKE, KORVEL_NOISE_MAKE, KORVEL_NOISE_NO_FIELDS) }
#undef KORVEL_NOISE_MAKE
    return NoiseModel::dirac(0.0);  // unreachable: every family is listed
}

void NoiseModel::append_repr(std::string& out) const {
    // Opens a model's text: its fields, and for a mixture the opening of its
    // component list, whose entries the walk writes in between.
    auto open_model = [&out](const NoiseModel& model) {
        out += "NoiseModel { kind: ";
        out += family_name(model.family());
        out += " { ";
        bool first = true;
        auto field = [&](std::string_view name, const auto& value) {
            using T = std::decay_t<decltype(value)>;
            append_field(out, first, name);
            if constexpr (std::is_same_v<T, noise::Number>) {
                append_second_form(out, value);
            } else if constexpr (std::is_same_v<T, noise::Count>) {
                out += std::to_string(value);
            } else if constexpr (std::is_same_v<T, noise::Numbers>) {
                out += '[';
                for (std::size_t i = 0; i < value.size(); ++i) {
                    if (i) out += ", ";
                    append_second_form(out, value[i]);
                }
                out += ']';
            } else {
                static_assert(std::is_same_v<T, noise::Models>);
                out += '[';
            }
        };
        std::visit([&](const auto& k) { noise::for_each_field(k, field); }, model.kind());
    };
    struct Printer {
        decltype(open_model)& open;
        std::string& out;
        void enter(const NoiseModel& model) { open(model); }
        void component(const NoiseModel&, std::size_t i) {
            if (i) out += ", ";
        }
        void leave(const NoiseModel& model) {
            if (model.family() == NoiseFamily::Mixture) out += ']';
            out += " } }";
        }
    };
    walk_models(*this, Printer{open_model, out});
}

std::string NoiseModel::repr() const {
    std::string out;
    append_repr(out);
    return out;
}

}  // namespace korvel::stats
