#include "gpu/rounding_rule.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <variant>
#include <vector>

#include "formula/formula_walk.h"
#include "formula/term_walk.h"
#include "functions.h"
#include "gpu/noise_slot.h"
#include "gpu/wgsl_library.h"
#include "semantics/time_window.h"

// A switch over an operation lists every one: a new operator or function
// fails the build until it has its rule.
#pragma GCC diagnostic error "-Wswitch"

namespace korvel::gpu {

namespace {

constexpr double kUnbounded = std::numeric_limits<double>::infinity();
/// The largest |argument| of floor and ceil, and |quotient| of a remainder,
/// whose 32-bit step (at most 2^-23 of it) is within 2^-12 of the fraction's
/// range: rounding then moves a fraction across a threshold, or a truncated
/// quotient by one, for about 2^-12 of the samples at most.
constexpr double kLargestFractioned = 0x1p11;
/// A product of two values this large stays finite in 32 bits.
constexpr double kMaxFactor = 0x1p100;
/// See Facts::cancellations.
constexpr int kMaxCancellations = 32;
/// A double's sine or cosine is at least about 2^-61 away from 0.
constexpr int kTrigCancellations = 3;
/// The absolute accuracy a device owes for sin and cos (WGSL: 2^-11 on
/// [-pi, pi]); a recorded argument whose sine or cosine is nearer 0 than
/// this has no sign the device is sure to keep.
constexpr double kTrigAccuracy = 0x1p-11;
/// A bound past this may leave the 32-bit range in one more operation.
constexpr double kLargestSafe = 0x1p126;
/// The device's numbers (wgsl_library.h) as its kernels read them.
constexpr float kDivisor32 = kDivisorFloor.f32();
constexpr float kNormal32 = kSmallestNormal.f32();

/// What the rules know of a term's value in the two precisions.
struct Facts {
    bool keeps_zero = false;   ///< 0 in 64 bits implies 0 in 32
    bool meets_guard = false;  ///< 0 in 64 bits implies below 1e-9 in 32
    bool plain = false;        ///< a literal, a recorded value or a spread lifted one
    bool spread = false;       ///< varies by a spread draw: a lifted variable, or a plain sum or difference with one
    bool nonnegative = false;  ///< never below 0, in either precision (NaN aside)
    bool positive = false;     ///< never 0 nor below it in 64 bits (NaN aside)
    bool keeps_sign = false;   ///< never above 0 in one precision and below it in the other
    bool strict = false;       ///< the same sign in both precisions, 0 counting as a sign of its own
    bool settled = false;      ///< fixed by the trace and the formula, whether or not its values are known
    /// Meets a guard of the kernel with fixed values, so in every sample: a
    /// fixed divisor below 1e-9 in 32 bits (a divisor 0 in 64 bits, where the
    /// CPU raises, is one of them by require_divisor), a fixed argument of
    /// sqrt, ln, log or exp outside what the guard passes, a fixed power the
    /// guard marks.
    bool guarded = false;
    double bound = kUnbounded; ///< at least |value| in either precision
    /// Each difference near 0 may leave its 32-bit value up to 2^30 times
    /// its 64-bit one (a sine or cosine near a root counts as three), and
    /// only more than 1044 such bits can keep from 0 a product that
    /// underflows in 64 bits.
    int cancellations = 0;
    /// A value fixed by the trace and the formula: its 64-bit values (one
    /// per time the kernel reads, or one for a literal) and the 32-bit
    /// values the kernel computes in their place; empty otherwise.
    std::vector<double> exact;
    std::vector<float> rounded;

    bool fixed() const { return !exact.empty(); }
};

int sign_of(double x) { return (x > 0.0) - (x < 0.0); }

/// The facts of a fixed value, read value by value.
void settle(Facts& z) {
    z.keeps_zero = z.meets_guard = z.keeps_sign = z.strict = z.nonnegative = z.positive = true;
    z.bound = 0.0;
    for (std::size_t i = 0; i < z.exact.size(); ++i) {
        const double e = z.exact[i];
        const double r = z.rounded[i];
        if (e == 0.0 && r != 0.0) z.keeps_zero = false;
        if (e == 0.0 && !(std::fabs(r) < kDivisor32)) z.meets_guard = false;
        if ((e > 0.0 && r < 0.0) || (e < 0.0 && r > 0.0) || std::isnan(e) != std::isnan(r)) z.keeps_sign = false;
        if (sign_of(e) != sign_of(r) || (r != 0.0 && !(std::fabs(r) >= kNormal32))) z.strict = false;
        if (!(e >= 0.0 && r >= 0.0)) z.nonnegative = false;
        if (!(e > 0.0)) z.positive = false;
        z.bound = std::max({z.bound, std::fabs(e), std::fabs(r)});
        if (std::isnan(e) || std::isnan(r)) z.bound = kUnbounded;
    }
}

/// `z` with the fixed values op(a) in each precision.
template <class Op64, class Op32>
void fix_unary(Facts& z, const Facts& a, Op64 op64, Op32 op32) {
    for (std::size_t i = 0; i < a.exact.size(); ++i) {
        z.exact.push_back(op64(a.exact[i]));
        z.rounded.push_back(op32(a.rounded[i]));
    }
}

/// `z` with the fixed values op(a, b), a literal's one value meeting each of
/// the other's.
template <class Op64, class Op32>
void fix_binary(Facts& z, const Facts& a, const Facts& b, Op64 op64, Op32 op32) {
    const std::size_t n = std::max(a.exact.size(), b.exact.size());
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t ia = a.exact.size() == 1 ? 0 : i;
        const std::size_t ib = b.exact.size() == 1 ? 0 : i;
        if (ia >= a.exact.size() || ib >= b.exact.size()) break;
        z.exact.push_back(op64(a.exact[ia], b.exact[ib]));
        z.rounded.push_back(op32(a.rounded[ia], b.rounded[ib]));
    }
}

/// Whether the guard of a fixed argument fires for one of its 32-bit values.
template <class Fires>
bool fires_for_some(const Facts& a, Fires fires) {
    return std::any_of(a.rounded.begin(), a.rounded.end(), fires);
}

/// Whether power()'s guard fires for a and b.
bool power_guard_fires(float a, float b) {
    if (b == 0.0f || (a == 0.0f && b > 0.0f)) return false;
    const float r = std::pow(std::fabs(a), b);
    const bool defined = a > 0.0f || (a < 0.0f && b == std::floor(b));
    return !(defined && std::fabs(r) >= kNormal32 && std::fabs(r) <= kLargestNormal.f32());
}

/// The kernel's power as power() computes it, in 32 bits.
float device_power(float a, float b) {
    if (b == 0.0f) return 1.0f;
    return std::pow(a, b);
}

/// The largest |value| of a variable's recorded values; infinite when one
/// is not finite in 32 bits or the signal is missing.
double recorded_bound(const std::vector<double>* values) {
    if (values == nullptr) return kUnbounded;
    double bound = 0.0;
    for (const double v : *values) {
        if (!std::isfinite(static_cast<float>(v))) return kUnbounded;
        bound = std::max(bound, std::fabs(v));
    }
    return bound;
}

/// Whether every recorded value plus (or times) any whole draw from 0 to
/// `most` is exact in 32 bits: then the lifted atoms are the CPU's.
bool atoms_stay_exact(std::span<const double> values, double most, bool additive) {
    auto exact = [](double x) { return static_cast<double>(static_cast<float>(x)) == x; };
    if (!(most < 0x1p24)) return false;
    int draw_bits = 0;
    while (std::ldexp(1.0, draw_bits) <= most) ++draw_bits;
    for (const double v : values) {
        if (!exact(v)) return false;
        if (additive) {
            // v + k is a multiple of v's lowest bit (or of 1): exact up to
            // v + most when v + 1 and v + most are.
            if (!exact(v + 1.0) || !exact(v + most)) return false;
        } else if (v != 0.0) {
            int exponent = 0;
            double mantissa = std::frexp(std::fabs(v), &exponent);
            int bits = 0;
            while (mantissa != std::floor(mantissa)) {
                mantissa *= 2.0;
                ++bits;
            }
            if (bits + draw_bits > 24 || !std::isfinite(static_cast<float>(v * most))) return false;
        }
    }
    return true;
}

// ---------------------------------------------------------------------------
// One function per leaf and operation. A rule that declines fills `why`.

Facts literal_facts(double value) {
    Facts z;
    z.plain = z.settled = true;
    z.exact = {value};
    z.rounded = {static_cast<float>(value)};
    settle(z);
    return z;
}

/// A variable of the kernel, as classify_variables read it.
Facts variable_facts(const KernelVariable& v, std::optional<std::string>& why) {
    Facts z;
    if (!v.read_finite) {
        why = "a recorded value beyond the 32-bit range is evaluated on the CPU";
        return z;
    }
    if (v.draw == KernelVariable::Draw::None) {
        z.plain = z.settled = true;
        for (const double x : v.read) {
            z.exact.push_back(x);
            z.rounded.push_back(static_cast<float>(x));
        }
        if (z.fixed()) settle(z);
        z.bound = v.recorded;
        return z;
    }
    const stats::NoiseModel& model = v.entry->model;
    const bool additive = v.entry->interaction == stats::NoiseInteraction::Additive;
    // Below the normal range a 32-bit recorded value keeps fewer bits (none
    // where a device flushes it), and a draw multiplies what it lost.
    if (!additive && std::any_of(v.read.begin(), v.read.end(), [](double x) {
            return x != 0.0 && !(std::fabs(static_cast<float>(x)) >= kNormal32);
        })) {
        why = "a recorded value below the normal 32-bit range under multiplicative noise is evaluated on the CPU";
        return z;
    }
    const DrawSpread spread = draw_spread(model);
    const double draw = gpu_draw_bound(model);
    z.bound = additive ? v.recorded + draw : v.recorded * draw;
    if (std::isnan(z.bound)) z.bound = kUnbounded;
    if (v.draw == KernelVariable::Draw::Fixed) {
        // A draw that never varies (Dirac, a zero-width Gaussian or Uniform)
        // makes the lifted value fixed: its location, rounded to 32 bits.
        const double m = *model.mean();
        const float m32 = static_cast<float>(m);
        for (const double x : v.read) {
            z.exact.push_back(additive ? x + m : x * m);
            const float x32 = static_cast<float>(x);
            z.rounded.push_back(additive ? x32 + m32 : x32 * m32);
        }
        if (z.fixed()) {
            const double bound = z.bound;
            settle(z);
            z.bound = std::max(z.bound, bound);
            z.settled = true;
            return z;
        }
    }
    if (v.draw == KernelVariable::Draw::Fixed || v.draw == KernelVariable::Draw::Whole) {
        // Draws of single values.
        if (!v.whole_exact) {
            why = "discrete noise whose lifted values are not exact in 32 bits is evaluated on the CPU";
            return z;
        }
        z.keeps_zero = z.keeps_sign = true;
        z.cancellations = 1;  // the recorded value plus the draw
        return z;
    }
    // The draw itself must be resolved against its own location: the law of
    // its 32-bit values is then the CPU's law to within 2^-12. Near 0 the
    // steps of a device that flushes values below the normal range are
    // 2^-126 wide.
    const double location = std::fabs(spread.location);
    if (v.draw == KernelVariable::Draw::Piled || !(spread.scale >= kResolution * location) ||
        !(spread.scale >= 0x1p12 * kNormal32)) {
        why = "noise spread over fewer than 2^12 32-bit steps of the value it perturbs is evaluated on the CPU";
        return z;
    }
    // Added to a recorded value it does not resolve, the sum rounds by more
    // than 2^-12 of the draw: near a threshold the kernel's rounding bounds
    // count the samples that may turn, but near 0 its sign may turn too, so
    // the sign rules take nothing from it.
    if (additive && !(spread.scale >= kResolution * (location + v.recorded))) return z;
    z.plain = z.spread = true;
    z.keeps_zero = z.keeps_sign = z.strict = true;
    return z;
}

Facts add_facts(const Facts& a, const Facts& b) {
    Facts z;
    if (a.fixed() && b.fixed()) {
        fix_binary(z, a, b, [](double x, double y) { return x + y; }, [](float x, float y) { return x + y; });
        settle(z);
    } else {
        const bool plain_pair = a.plain && b.plain;
        z.positive = (a.nonnegative && b.positive) || (a.positive && b.nonnegative);
        z.nonnegative = a.nonnegative && b.nonnegative;
        z.keeps_zero = plain_pair || z.positive;
        z.keeps_sign = plain_pair || z.nonnegative;
        z.spread = plain_pair && (a.spread || b.spread);
        z.strict = z.spread || z.positive;
        z.bound = a.bound + b.bound;
    }
    z.cancellations = a.cancellations + b.cancellations + 1;
    return z;
}

Facts sub_facts(const Facts& a, const Facts& b) {
    Facts z;
    if (a.fixed() && b.fixed()) {
        fix_binary(z, a, b, [](double x, double y) { return x - y; }, [](float x, float y) { return x - y; });
        settle(z);
    } else {
        const bool plain_pair = a.plain && b.plain;
        z.keeps_zero = z.keeps_sign = plain_pair;
        z.spread = z.strict = plain_pair && (a.spread || b.spread);
        z.bound = a.bound + b.bound;
    }
    z.cancellations = a.cancellations + b.cancellations + 1;
    return z;
}

Facts mul_facts(const Facts& a, const Facts& b) {
    Facts z;
    const int cancellations = a.cancellations + b.cancellations;
    if (a.fixed() && b.fixed()) {
        fix_binary(z, a, b, [](double x, double y) { return x * y; }, [](float x, float y) { return x * y; });
        settle(z);
    } else {
        const bool bounded = a.bound <= kMaxFactor && b.bound <= kMaxFactor;
        z.keeps_zero = a.keeps_zero && b.keeps_zero && bounded && cancellations <= kMaxCancellations;
        z.nonnegative = a.nonnegative && b.nonnegative;
        z.keeps_sign = a.keeps_sign && b.keeps_sign;
        z.strict = a.strict && b.strict && bounded;
        z.bound = a.bound * b.bound;
    }
    z.cancellations = cancellations;
    return z;
}

Facts div_facts(const Facts& a, const Facts& b) {
    Facts z;
    if (a.fixed() && b.fixed()) {
        // Where the 32-bit divisor is below 1e-9 the kernel's guard meets the
        // sample; the plain quotient stands for the value there.
        fix_binary(z, a, b, [](double x, double y) { return x / y; }, [](float x, float y) { return x / y; });
        settle(z);
    } else {
        // A quotient underflows in 64 bits only past 2^-974 with a divisor
        // below 2^100; its 32-bit divisor is at least 1e-9 or guarded.
        z.keeps_zero = a.keeps_zero && b.bound <= kMaxFactor && a.cancellations <= kMaxCancellations / 2;
        z.nonnegative = a.nonnegative && b.nonnegative;
        z.keeps_sign = a.keeps_sign && b.keeps_sign;
        z.strict = a.strict && b.strict && b.bound <= kMaxFactor;
    }
    z.cancellations = a.cancellations + b.cancellations + 5;  // a divisor up to 2^130 times smaller in 32 bits
    return z;
}

Facts mod_facts(const Facts& a, const Facts& b, std::optional<std::string>& why) {
    Facts z;
    // Fixed values are read as the kernel computes them, x - y * trunc(x / y)
    // in 32 bits, where the quotient is small enough for that to be near
    // exact; the CPU takes fmod.
    bool small_quotients = a.fixed() && b.fixed();
    if (small_quotients) {
        fix_binary(z, a, b, [](double x, double y) { return std::fmod(x, y); },
                   [](float x, float y) { return std::fabs(y) < kDivisor32 ? 0.0f : x - y * std::trunc(x / y); });
        for (std::size_t i = 0; i < z.exact.size(); ++i) {
            const std::size_t ia = a.exact.size() == 1 ? 0 : i;
            const std::size_t ib = b.exact.size() == 1 ? 0 : i;
            if (!(std::fabs(a.exact[ia]) <= 0x1p12 * std::fabs(b.exact[ib]))) small_quotients = false;
        }
    }
    if (small_quotients) {
        settle(z);
        z.cancellations = a.cancellations + b.cancellations + 1;
        return z;
    }
    // The device's remainder keeps a fraction of the divisor that shrinks
    // with the quotient: past 2^11 a 32-bit step of the dividend, and the
    // rounding of x / y before trunc, take more than 2^-12 of it. A fixed
    // divisor bounds the quotient; one the guard meets is left to the guard.
    if (b.fixed() && !fires_for_some(b, [](float d) { return std::fabs(d) < kDivisor32; })) {
        double smallest = kUnbounded;
        for (std::size_t i = 0; i < b.exact.size(); ++i)
            smallest = std::min({smallest, std::fabs(b.exact[i]), std::fabs(static_cast<double>(b.rounded[i]))});
        if (!why && !(a.bound <= kLargestFractioned * smallest)) {
            why = "a remainder whose quotient may pass 2^11 is evaluated on the CPU";
            return z;
        }
    }
    z.exact.clear();
    z.rounded.clear();
    z.nonnegative = a.nonnegative;
    z.bound = a.bound;
    z.cancellations = a.cancellations + b.cancellations + 1;
    return z;
}

/// Whether a fixed exponent is integral, and odd, alike in both precisions.
bool exponent_keeps_parity(const Facts& b) {
    for (std::size_t i = 0; i < b.exact.size(); ++i) {
        const double e = b.exact[i];
        const double r = b.rounded[i];
        const bool integral = std::floor(e) == e;
        if (integral != (std::floor(r) == r)) return false;
        if (integral && std::fabs(e) < 0x1p53 && (std::fmod(e, 2.0) != 0.0) != (std::fmod(r, 2.0) != 0.0))
            return false;
    }
    return true;
}

Facts pow_facts(const Facts& a, const Facts& b, std::optional<std::string>& why) {
    Facts z;
    if (!a.nonnegative && !(a.keeps_sign && ((b.fixed() && exponent_keeps_parity(b)) || b.spread))) {
        why = "a power of a base that may be negative, whose sign or exponent 32 bits may change, is evaluated on "
              "the CPU";
        return z;
    }
    if (a.fixed() && b.fixed()) {
        fix_binary(z, a, b, [](double x, double y) { return std::pow(x, y); }, device_power);
        settle(z);
        Facts fires;
        fix_binary(fires, a, b, [](double, double) { return 0.0; },
                   [](float x, float y) { return power_guard_fires(x, y) ? 1.0f : 0.0f; });
        z.guarded = fires_for_some(fires, [](float f) { return f != 0.0f; });
        return z;
    }
    constexpr double kMaxExponent = 8.0;
    const bool small_exponent = b.plain && b.bound <= kMaxExponent;
    z.keeps_zero = a.keeps_zero && small_exponent && a.bound <= 0x1p12 &&
                   a.cancellations * kMaxExponent <= kMaxCancellations;
    // An even exponent makes any base's power nonnegative; otherwise the
    // power has its base's sign (a negative base with a fractional exponent
    // meets the kernel's guard).
    bool even = b.fixed();
    for (const double e : b.exact) even = even && std::fmod(e, 2.0) == 0.0;
    z.nonnegative = a.nonnegative || even;
    z.keeps_sign = z.nonnegative || a.keeps_sign;
    z.strict = a.strict && (b.fixed() || b.spread);
    if (small_exponent && b.nonnegative) z.bound = std::pow(std::max(a.bound, 1.0), b.bound);
    z.cancellations = a.cancellations * static_cast<int>(kMaxExponent);
    return z;
}

Facts abs_facts(const Facts& a) {
    Facts z;
    if (a.fixed()) {
        fix_unary(z, a, [](double x) { return std::fabs(x); }, [](float x) { return std::fabs(x); });
        settle(z);
    } else {
        z.keeps_zero = a.keeps_zero;
        z.meets_guard = a.meets_guard || a.keeps_zero;
        z.nonnegative = z.keeps_sign = true;
        z.positive = a.positive;
        z.strict = a.strict;
        z.bound = a.bound;
    }
    z.cancellations = a.cancellations;
    return z;
}

/// The argument of sqrt, ln and log must keep its sign, 0 included.
void require_strict_argument(const Facts& a, const char* f, std::optional<std::string>& why) {
    if (!a.strict)
        why = std::string("the argument of ") + f + ", whose sign 32 bits may change, is evaluated on the CPU";
}

Facts sqrt_facts(const Facts& a, std::optional<std::string>& why) {
    // A root of a value never below 0 is defined in both precisions; where
    // 32 bits make it 0 and 64 bits a small positive value, the roots differ
    // by a value the kernel's rounding bounds carry.
    if (!a.nonnegative) require_strict_argument(a, "sqrt", why);
    Facts z;
    if (a.fixed()) {
        fix_unary(z, a, [](double x) { return std::sqrt(x); }, [](float x) { return std::sqrt(std::max(x, 0.0f)); });
        settle(z);
        z.guarded = fires_for_some(a, [](float x) { return !(x >= 0.0f); });
    } else {
        z.keeps_zero = a.keeps_zero;
        z.meets_guard = a.meets_guard || a.keeps_zero;
        z.nonnegative = z.keeps_sign = true;
        z.positive = a.positive;
        z.strict = a.strict;
        z.bound = std::sqrt(a.bound);
    }
    z.cancellations = a.cancellations;
    return z;
}

Facts exp_facts(const Facts& a) {
    Facts z;
    if (a.fixed()) {
        fix_unary(z, a, [](double x) { return std::exp(x); },
                  [](float x) { return std::exp(std::clamp(x, -kExpLimit.f32(), kExpLimit.f32())); });
        settle(z);
        z.guarded = fires_for_some(a, [](float x) { return !(std::fabs(x) <= kExpLimit.f32()); });
        return z;
    }
    // exp is 0 in 64 bits only below -745, where the kernel's clamped exp
    // is still below 1e-9 but no longer 0 (nor infinite above 709), so it
    // meets the divisor guard only as the whole divisor, or in min, max, abs
    // and sqrt; and only where rounding keeps its argument below -87.
    const bool simple = a.plain || a.spread;
    z.meets_guard = z.strict = simple && a.bound <= 0x1p30;
    z.nonnegative = z.keeps_sign = true;
    return z;
}

Facts log_facts(const Facts& a, FunctionId f, std::optional<std::string>& why) {
    require_strict_argument(a, f == FunctionId::Ln ? "ln" : "log", why);
    Facts z;
    if (a.fixed()) {
        if (f == FunctionId::Ln) {
            fix_unary(z, a, [](double x) { return std::log(x); },
                      [](float x) { return std::log(std::max(x, kLogFloor.f32())); });
        } else {
            fix_unary(z, a, [](double x) { return std::log10(x); },
                      [](float x) { return std::log(std::max(x, kLogFloor.f32())) / kLn10.f32(); });
        }
        settle(z);
        z.guarded = fires_for_some(a, [](float x) { return !(x >= kNormal32); });
        return z;
    }
    z.keeps_zero = z.keeps_sign = a.plain;  // 0 only at a plain 1
    z.strict = a.spread;
    // 0 has no logarithm in 64 bits; a subnormal's is above -745
    if (a.positive && std::isfinite(a.bound)) z.bound = 746.0 + std::log(std::max(a.bound, 1.0));
    z.cancellations = a.cancellations + 1;
    return z;
}

/// sin, cos and tan. A fixed argument is read value by value, its result
/// kept only where it is further from 0 than the device's accuracy; a
/// spread one turns the sign only within a step of a root.
Facts trig_facts(const Facts& a, FunctionId f) {
    Facts z;
    const bool finite_argument = a.bound <= kMaxFactor;  // sin, cos and tan of infinity are NaN
    if (a.fixed()) {
        const auto op64 = [f](double x) {
            return f == FunctionId::Sin ? std::sin(x) : f == FunctionId::Cos ? std::cos(x) : std::tan(x);
        };
        const auto op32 = [f](float x) {
            return f == FunctionId::Sin ? std::sin(x) : f == FunctionId::Cos ? std::cos(x) : std::tan(x);
        };
        // tan is sin / cos: both must be sure of their signs. A value nearer
        // a root than the device's accuracy has no sign or zero to keep, and
        // nothing computed from it is read value by value either.
        for (const double x : a.exact) {
            const bool sin_near = std::fabs(std::sin(x)) < kTrigAccuracy;
            const bool cos_near = std::fabs(std::cos(x)) < kTrigAccuracy;
            const bool near_root = f == FunctionId::Sin ? sin_near : f == FunctionId::Cos ? cos_near
                                                                                           : sin_near || cos_near;
            if (near_root) {
                if (f != FunctionId::Tan) z.bound = 1.0;
                z.cancellations = a.cancellations + kTrigCancellations;
                return z;
            }
        }
        fix_unary(z, a, op64, op32);
        settle(z);
        return z;
    }
    if (f == FunctionId::Cos) {
        z.keeps_zero = finite_argument;
    } else {
        z.keeps_zero = a.keeps_zero && finite_argument;
    }
    z.keeps_sign = z.strict = a.spread && finite_argument;
    if (f != FunctionId::Tan) z.bound = 1.0;
    z.cancellations = a.cancellations + kTrigCancellations;
    return z;
}

Facts rounding_facts(const Facts& a, FunctionId f, std::optional<std::string>& why) {
    Facts z;
    // Past 2^11 a 32-bit step of the argument takes more than 2^-12 of the
    // fraction floor and ceil cut off (past 2^24, all of it).
    if (!why && !a.fixed() && !(a.bound <= kLargestFractioned)) {
        why = std::string(f == FunctionId::Floor ? "floor" : "ceil") +
              " of a value that may pass 2^11 is evaluated on the CPU";
        return z;
    }
    if (a.fixed()) {
        if (f == FunctionId::Floor) {
            fix_unary(z, a, [](double x) { return std::floor(x); }, [](float x) { return std::floor(x); });
        } else {
            fix_unary(z, a, [](double x) { return std::ceil(x); }, [](float x) { return std::ceil(x); });
        }
        settle(z);
        return z;
    }
    z.bound = a.bound + 1.0;
    return z;
}

Facts min_max_facts(const Facts& a, const Facts& b, FunctionId f) {
    Facts z;
    const bool min = f == FunctionId::Min;
    if (a.fixed() && b.fixed()) {
        fix_binary(
            z, a, b, [min](double x, double y) { return min ? std::fmin(x, y) : std::fmax(x, y); },
            [min](float x, float y) { return min ? std::fmin(x, y) : std::fmax(x, y); });
        settle(z);
        return z;
    }
    const bool signed_pair = a.keeps_sign && b.keeps_sign;
    z.keeps_zero = a.keeps_zero && b.keeps_zero && signed_pair;
    z.meets_guard = (a.meets_guard || a.keeps_zero) && (b.meets_guard || b.keeps_zero) && signed_pair;
    z.nonnegative = min ? a.nonnegative && b.nonnegative : a.nonnegative || b.nonnegative;
    z.positive = min ? a.positive && b.positive : a.positive || b.positive;
    z.keeps_sign = signed_pair;
    z.strict = a.strict && b.strict;
    z.bound = std::max(a.bound, b.bound);
    z.cancellations = std::max(a.cancellations, b.cancellations);
    return z;
}

Facts binary_facts(formula::BinaryOp op, const Facts& a, const Facts& b, std::optional<std::string>& why) {
    switch (op) {
    case formula::BinaryOp::Add: return add_facts(a, b);
    case formula::BinaryOp::Sub: return sub_facts(a, b);
    case formula::BinaryOp::Mul: return mul_facts(a, b);
    case formula::BinaryOp::Div: return div_facts(a, b);
    case formula::BinaryOp::Mod: return mod_facts(a, b, why);
    case formula::BinaryOp::Pow: return pow_facts(a, b, why);
    }
    return {};  // unreachable: every operator has its case
}

Facts call_facts(FunctionId f, std::span<const Facts> args, std::optional<std::string>& why) {
    switch (f) {
    case FunctionId::Abs: return abs_facts(args[0]);
    case FunctionId::Sqrt: return sqrt_facts(args[0], why);
    case FunctionId::Exp: return exp_facts(args[0]);
    case FunctionId::Ln:
    case FunctionId::Log:
        return log_facts(args[0], f, why);
    case FunctionId::Sin:
    case FunctionId::Cos:
    case FunctionId::Tan:
        return trig_facts(args[0], f);
    case FunctionId::Floor:
    case FunctionId::Ceil:
        return rounding_facts(args[0], f, why);
    case FunctionId::Min:
    case FunctionId::Max:
        return min_max_facts(args[0], args[1], f);
    }
    return {};  // unreachable: every function has its case
}

/// The divisor of a division or remainder must keep its zero (or meet the
/// kernel's guard where it is 0) and its sign.
void require_divisor(const Facts& divisor, std::optional<std::string>& why) {
    if (!(divisor.meets_guard || divisor.keeps_zero) || !divisor.keeps_sign)
        why = "a divisor whose zero or sign rounding may change in 32 bits is evaluated on the CPU";
}

/// A comparison that reads no noisy variable has one verdict per time;
/// rounding must keep it: its robustness, read value by value, keeps its
/// sign, 0 included. One whose values are not known (a sine near a root, a
/// remainder) is not trusted.
bool comparison_keeps_its_verdict(const Facts& lhs, const Facts& rhs) {
    if (!lhs.settled || !rhs.settled || lhs.guarded || rhs.guarded) return true;
    if (!lhs.fixed() || !rhs.fixed()) return false;
    return sub_facts(lhs, rhs).strict;
}

/// After a node's facts: a positive value is never 0 in 64 bits.
void finish(Facts& z) {
    if (z.positive) z.keeps_zero = true;
    z.meets_guard = z.meets_guard || z.keeps_zero;
}

// ---------------------------------------------------------------------------
// Windows. Trace times and bounds carry no noise, so which samples a window
// admits is fixed by the trace and the formula: the rule reads it for every
// sample the kernel evaluates, as the kernel does and as the CPU does.

/// The samples [begin, end) a window admits for one sample.
struct Admitted {
    std::size_t begin = 0;
    std::size_t end = 0;

    bool operator==(const Admitted& o) const {
        return (begin >= end && o.begin >= o.end) || (begin == o.begin && end == o.end);
    }
};

/// The samples at or after `lower` and at or before `upper`, among [from, to).
Admitted admitted_between(std::span<const double> times, double lower, double upper, std::size_t from,
                          std::size_t to) {
    const auto first = times.begin() + static_cast<std::ptrdiff_t>(from);
    const auto last = times.begin() + static_cast<std::ptrdiff_t>(to);
    const auto b = std::partition_point(first, last, [lower](double s) { return !(s >= lower); });
    const auto e = std::partition_point(b, last, [upper](double s) { return s <= upper; });
    return {static_cast<std::size_t>(b - times.begin()), static_cast<std::size_t>(e - times.begin())};
}

/// The samples the CPU admits for sample i: the shared edges, widened by the
/// time tolerance; until and since read witnesses from i on and up to i.
Admitted cpu_admitted(formula::FormulaKind kind, const formula::TemporalInterval& w, std::span<const double> t,
                      std::size_t i) {
    using semantics::lower_edge;
    using semantics::upper_edge;
    const std::size_t n = t.size();
    const double lo = w.lower;
    const double hi = semantics::upper_or_infinity(w.upper);
    switch (kind) {
    case formula::FormulaKind::Always:
    case formula::FormulaKind::Eventually:
        return admitted_between(t, lower_edge(t[i], lo), upper_edge(t[i], hi), 0, n);
    case formula::FormulaKind::Historically:
    case formula::FormulaKind::Once:
        return admitted_between(t, lower_edge(t[i], -hi), upper_edge(t[i], -lo), 0, n);
    case formula::FormulaKind::Until:
        if (t[i] + lo > t[n - 1] + kTimeTolerance) return {};
        return admitted_between(t, lower_edge(t[i], lo), upper_edge(t[i], hi), i, n);
    case formula::FormulaKind::Since:
        return admitted_between(t, lower_edge(t[i], -hi), upper_edge(t[i], -lo), 0, i + 1);
    case formula::FormulaKind::Predicate:
    case formula::FormulaKind::Not:
    case formula::FormulaKind::And:
    case formula::FormulaKind::Or:
    case formula::FormulaKind::Implies:
    case formula::FormulaKind::Next:
    case formula::FormulaKind::Probabilistic:
        break;
    }
    return {};  // only the windowed operators have an interval
}

/// The samples the kernel admits for sample i, computed as its lowering
/// writes them in 32 bits: windows compare t_j with t_i plus or minus the
/// 32-bit bound, without tolerance; until and since widen by a 32-bit 1e-9
/// and read no witness when the window starts past the last sample (until)
/// or ends before the first (since).
Admitted device_admitted(formula::FormulaKind kind, const formula::TemporalInterval& w, std::span<const double> t,
                         std::size_t i) {
    constexpr double kInf = std::numeric_limits<double>::infinity();
    constexpr float kTolerance = kWindowTolerance.f32();
    const std::size_t n = t.size();
    const float ti = static_cast<float>(t[i]);
    const float lo = static_cast<float>(w.lower);
    const std::optional<float> hi = w.upper ? std::optional(static_cast<float>(*w.upper)) : std::nullopt;
    switch (kind) {
    case formula::FormulaKind::Always:
    case formula::FormulaKind::Eventually:
        return admitted_between(t, ti + lo, hi ? static_cast<double>(ti + *hi) : kInf, 0, n);
    case formula::FormulaKind::Historically:
    case formula::FormulaKind::Once:
        return admitted_between(t, hi ? static_cast<double>(ti - *hi) : -kInf, ti - lo, 0, n);
    case formula::FormulaKind::Until: {
        const float ws = ti + lo;
        if (!(ws <= static_cast<float>(t[n - 1]))) return {};
        return admitted_between(t, ws - kTolerance, hi ? static_cast<double>((ti + *hi) + kTolerance) : kInf, i, n);
    }
    case formula::FormulaKind::Since: {
        const float we = ti - lo;
        if (!(we >= static_cast<float>(t[0]))) return {};
        return admitted_between(t, hi ? static_cast<double>((ti - *hi) - kTolerance) : -kInf, we + kTolerance, 0,
                                i + 1);
    }
    case formula::FormulaKind::Predicate:
    case formula::FormulaKind::Not:
    case formula::FormulaKind::And:
    case formula::FormulaKind::Or:
    case formula::FormulaKind::Implies:
    case formula::FormulaKind::Next:
    case formula::FormulaKind::Probabilistic:
        break;
    }
    return {};  // only the windowed operators have an interval
}

/// Whether some window of `inner` admits, for some sample the kernel
/// evaluates (every one: outer windows read them all), other samples in 32
/// bits than the CPU does.
bool windows_differ(const formula::Formula& inner, std::span<const double> times) {
    bool differ = false;
    formula::walk_formula(
        inner,
        [&](const formula::Formula& f) {
            const formula::TemporalInterval* w = f.interval();
            if (w == nullptr || times.empty()) return formula::Visit::Operands;
            for (std::size_t i = 0; i < times.size() && !differ; ++i)
                differ = !(cpu_admitted(f.kind(), *w, times, i) == device_admitted(f.kind(), *w, times, i));
            return differ ? formula::Visit::Stop : formula::Visit::Operands;
        },
        [](const formula::Formula&) { return true; });
    return differ;
}

/// Whether a lifted value of some registered signal, at some time, may
/// pass 2^126: the CPU lifts every registered signal of the trace at every
/// time, read by the formula or not, and raises where a lifted value is not
/// finite in 64 bits; the kernel draws only the formula's variables.
/// Families whose draws have no bound are judged by their location and
/// scale: their rare larger draws remain unhandled.
bool lifted_values_may_overflow(const signal::Trace& trace, const stats::LiftingRegistry& registry) {
    for (const std::string& name : registry.variables()) {
        const std::vector<double>* values = trace.get(name);
        const stats::LiftingEntry* entry = registry.find(name);
        if (values == nullptr || entry == nullptr) continue;
        const bool additive = entry->interaction == stats::NoiseInteraction::Additive;
        double draw = gpu_draw_bound(entry->model);
        if (!std::isfinite(draw)) {
            // No bound (or one past the 64-bit range): the draw's size and
            // location stand for it.
            const DrawSpread spread = draw_spread(entry->model);
            draw = std::fabs(spread.location) + spread.scale;
            if (std::isnan(draw)) draw = 0.0;
            if (!additive) draw = std::max(draw, 1.0);
        }
        for (const double v : *values) {
            const double bound = additive ? std::fabs(v) + draw : std::fabs(v) * draw;
            if (!(std::fabs(v) <= kLargestSafe) || !(bound <= kLargestSafe)) return true;
        }
    }
    return false;
}

}  // namespace

std::vector<KernelVariable> classify_variables(std::span<const std::string> names, const signal::Trace& trace,
                                               const stats::LiftingRegistry& registry, bool temporal) {
    std::vector<KernelVariable> variables;
    variables.reserve(names.size());
    for (const std::string& name : names) {
        KernelVariable v;
        v.name = name;
        const std::vector<double>* values = trace.get(name);
        v.present = values != nullptr;
        if (values != nullptr && !values->empty()) v.read = temporal ? std::span(*values) : std::span(*values).first(1);
        v.recorded = recorded_bound(values);
        v.entry = registry.find(name);
        v.read_finite = std::all_of(v.read.begin(), v.read.end(),
                                    [](double x) { return std::isfinite(static_cast<float>(x)); });
        // Exact and normal (or 0): a device that flushes values below the
        // normal range would move a subnormal one by up to 2^-126.
        v.read_exact = std::all_of(v.read.begin(), v.read.end(), [](double x) {
            const float f = static_cast<float>(x);
            return static_cast<double>(f) == x && (f == 0.0f || std::fabs(f) >= kNormal32);
        });
        if (v.entry != nullptr) {
            const stats::NoiseModel& model = v.entry->model;
            const DrawSpread spread = draw_spread(model);
            if (spread.kind == DrawSpread::Kind::Atoms) {
                // A draw of no width (a Dirac, a Gaussian of width 0) is its location.
                const std::optional<double> variance = model.variance();
                v.draw = variance && *variance == 0.0 && model.mean() ? KernelVariable::Draw::Fixed
                                                                      : KernelVariable::Draw::Whole;
                v.whole_exact = atoms_stay_exact(v.read, gpu_draw_bound(model),
                                                 v.entry->interaction == stats::NoiseInteraction::Additive);
            } else {
                v.draw = spread.kind == DrawSpread::Kind::Spread ? KernelVariable::Draw::Spread
                                                                 : KernelVariable::Draw::Piled;
            }
        }
        variables.push_back(v);
    }
    return variables;
}

LoadRounding load_rounding(const KernelVariable& v) {
    if (!v.present || !v.read_exact) return LoadRounding::Twice;
    switch (v.draw) {
    case KernelVariable::Draw::None: return LoadRounding::Exact;
    case KernelVariable::Draw::Spread:
    case KernelVariable::Draw::Piled:
        return LoadRounding::Once;
    // A draw of no width is its location, which rounds to 32 bits as a
    // recorded value does.
    case KernelVariable::Draw::Fixed: return LoadRounding::Twice;
    case KernelVariable::Draw::Whole: return v.whole_exact ? LoadRounding::Exact : LoadRounding::Twice;
    }
    return LoadRounding::Twice;  // unreachable: every kind has its case
}

std::optional<std::string> rounding_may_change_verdicts(const formula::Formula& inner, const signal::Trace& trace,
                                                        const stats::LiftingRegistry& registry,
                                                        std::span<const KernelVariable> variables) {
    // An atemporal kernel reads a variable's first value, a temporal one all.
    const bool temporal = formula::formula_is_temporal(inner);
    if (lifted_values_may_overflow(trace, registry))
        return "a lifted value that may leave the 32-bit range is evaluated on the CPU";
    if (temporal && windows_differ(inner, trace.times()))
        return "a window whose samples 32-bit times and bounds change is evaluated on the CPU";
    std::vector<Facts> facts;
    std::optional<std::string> why;
    auto leave = [&](const formula::Expr& e) {
        Facts z;
        if (const auto* l = std::get_if<formula::Literal>(&e.node)) {
            z = literal_facts(l->value);
        } else if (const auto* v = std::get_if<formula::Variable>(&e.node)) {
            const auto k = std::find_if(variables.begin(), variables.end(),
                                        [&](const KernelVariable& x) { return x.name == v->name; });
            // A name outside `variables` fails the lowering instead.
            if (k != variables.end()) z = variable_facts(*k, why);
        } else if (const auto* b = std::get_if<formula::Binary>(&e.node)) {
            const Facts rhs = std::move(facts.back());
            facts.pop_back();
            const Facts lhs = std::move(facts.back());
            facts.pop_back();
            const bool divides = b->op == formula::BinaryOp::Div || b->op == formula::BinaryOp::Mod;
            if (divides) require_divisor(rhs, why);
            z = binary_facts(b->op, lhs, rhs, why);
            // A square (x * x) is never below 0 in either precision.
            if (b->op == formula::BinaryOp::Mul && !z.fixed() && *b->lhs == *b->rhs)
                z.nonnegative = z.keeps_sign = true;
            z.settled = lhs.settled && rhs.settled;
            z.guarded = z.guarded || lhs.guarded || rhs.guarded ||
                        (divides && std::any_of(rhs.rounded.begin(), rhs.rounded.end(),
                                                [](float d) { return std::fabs(d) < kDivisor32; }));
        } else {
            const auto& call = std::get<formula::Call>(e.node);
            const std::size_t n = call.args.size();
            const std::vector<Facts> args(std::make_move_iterator(facts.end() - static_cast<std::ptrdiff_t>(n)),
                                          std::make_move_iterator(facts.end()));
            facts.resize(facts.size() - n);
            const FunctionEntry* f = find_function(call.name);
            // A name or count outside the table fails the lowering instead.
            if (f != nullptr && f->arity == n) z = call_facts(f->id, args, why);
            z.settled = std::all_of(args.begin(), args.end(), [](const Facts& a) { return a.settled; });
            z.guarded = z.guarded || std::any_of(args.begin(), args.end(), [](const Facts& a) { return a.guarded; });
        }
        finish(z);
        if (!why && !z.guarded && std::isfinite(z.bound) && z.bound > kLargestSafe)
            why = "a value that may leave the 32-bit range is evaluated on the CPU";
        facts.push_back(std::move(z));
        return !why;
    };
    formula::walk_formula(
        inner,
        [&](const formula::Formula& f) {
            if (const auto* p = std::get_if<formula::Predicate>(&f.node)) {
                facts.clear();
                for (const formula::Expr* side : {&p->lhs, &p->rhs}) {
                    if (!formula::walk_term(*side, [](const formula::Expr&) { return true; }, leave))
                        return formula::Visit::Stop;
                }
                if (!comparison_keeps_its_verdict(facts[0], facts[1])) {
                    why = "a comparison of recorded values and constants whose verdict 32-bit rounding may change "
                          "is evaluated on the CPU";
                    return formula::Visit::Stop;
                }
            }
            return formula::Visit::Operands;
        },
        [](const formula::Formula&) { return true; });
    return why;
}

}  // namespace korvel::gpu
