// The law of the device's normal draw and of the draws built on it, counted
// exactly over xorshift32's 2^32 - 1 states in the kernel's 32-bit
// arithmetic (device_draws.h, which wgsl_kernel_test holds against the
// device). A tail is listed rather than swept: a normal beyond t needs a
// radius beyond t, so its first output below 2^32 e^(-t^2 / 2), and
// xorshift32 can be inverted to the state before each such output.
#include "gpu/device_draws.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace korvel::gpu::device_draws {
namespace {

constexpr double kStates = 4294967295.0;

/// The outputs a draw beyond t (either side) may start with: those below
/// 2^32 e^(-t^2 / 2), with room for the 32-bit log and root.
std::uint32_t radius_outputs(double t) {
    return static_cast<std::uint32_t>(4294967296.0 * std::exp(-t * t / 2.0) * 1.01) + 2;
}

double normal_upper(double t) { return 0.5 * std::erfc(t / std::sqrt(2.0)); }

/// How far `count` states lie from the law's p (2^32 - 1), in standard
/// errors.
double z_of(std::uint64_t count, double law) {
    const double expected = law * kStates;
    return (static_cast<double>(count) - expected) / std::sqrt(expected * (1.0 - law));
}

// A normal draw and a log-normal one exp(0 + 1 N), as draw_residual forms
// them: the states each tail holds, at 4.5 to 6 standard deviations. The
// draw before the finaliser held 0 states below -5.2 (428 expected) and 563
// above 5.5 (82 expected).
TEST(DeviceNormalDraw, BothTailsFollowTheNormalLawTo6StandardDeviations) {
    struct Family {
        const char* name;
        std::function<float(std::uint32_t&)> draw;
        std::function<float(double)> point;  // the draw's value at a standard score
    };
    const Family families[] = {
        {"normal", [](std::uint32_t& s) { return rand_normal(s); }, [](double t) { return static_cast<float>(t); }},
        {"log-normal", [](std::uint32_t& s) { return std::exp(0.0f + 1.0f * rand_normal(s)); },
         [](double t) { return static_cast<float>(std::exp(t)); }},
    };
    for (const Family& f : families) {
        for (const double t : {4.5, 5.0, 5.2, 5.5, 5.75, 6.0}) {
            SCOPED_TRACE(std::string(f.name) + " at " + std::to_string(t));
            const float above = f.point(t), below = f.point(-t);
            std::uint64_t upper = 0, lower = 0;
            for (std::uint32_t out = 1, last = radius_outputs(t); out <= last; ++out) {
                std::uint32_t state = xorshift32_preimage(out);
                const float x = f.draw(state);
                upper += x > above;
                lower += x < below;
            }
            EXPECT_LT(std::fabs(z_of(upper, normal_upper(t))), 4.0) << upper;
            EXPECT_LT(std::fabs(z_of(lower, normal_upper(t))), 4.0) << lower;
        }
    }
}

/// The states from which sample_gamma's loop (a shape of at least 1, so
/// no boost draw) reaches a try that starts at `start`: the start itself,
/// and every state whose try was rejected after 2 outputs (v <= 0) or 3
/// and left the generator at `start`, with the states that reach it.
/// Rejections are rare, so the walk back ends within a few steps.
std::uint64_t states_reaching(std::uint32_t start, float d, float c, int depth = 0) {
    std::uint64_t n = 1;
    if (depth == 255) return n;  // the loop's last try
    for (const int outputs : {2, 3}) {
        std::uint32_t before = start;
        for (int k = 0; k < outputs; ++k) before = xorshift32_preimage(before);
        std::uint32_t state = before;
        if (gamma_try(d, c, state)) continue;
        if (state == start) n += states_reaching(before, d, c, depth + 1);
    }
    return n;
}

// gamma(2, 1) by Marsaglia and Tsang on the normal draw: the upper tail at
// its 1e-7 and 1e-8 points, the lower at 1e-8. A draw there needs an accepted try whose normal is
// beyond a standard score z (5.23 above, -3.70 below at 1e-8), which lists
// its starting states as the normal's tails do. With the draw before the
// finaliser the upper tail at 1e-8 held 1.85 times the law (70 states
// against 38).
TEST(DeviceNormalDraw, GammaTailsFollowTheGammaLaw) {
    const auto [d, c] = gamma_constants(2.0f);
    struct Tail {
        double x;
        bool upper;
        double law;  // gamma(2, 1): P(X > x) = (1 + x) e^-x
    };
    const auto upper_law = [](double x) { return (1.0 + x) * std::exp(-x); };
    const auto lower_law = [](double x) { return -std::expm1(-x) - x * std::exp(-x); };
    const Tail tails[] = {
        {19.070, true, upper_law(19.070)},
        {21.668, true, upper_law(21.668)},
        {1.4143e-4, false, lower_law(1.4143e-4)},
    };
    for (const Tail& tail : tails) {
        SCOPED_TRACE(tail.x);
        // The standard score of the try that gives x, and the outputs that
        // may start such a try.
        const double score = (std::cbrt(tail.x / d) - 1.0) / c;
        std::uint64_t count = 0;
        for (std::uint32_t out = 1, last = radius_outputs(score * 1.001); out <= last; ++out) {
            const std::uint32_t start = xorshift32_preimage(out);
            std::uint32_t state = start;
            const std::optional<float> dv = gamma_try(d, c, state);
            if (!dv || (tail.upper ? !(*dv > tail.x) : !(*dv < tail.x))) continue;
            count += states_reaching(start, d, c);
        }
        EXPECT_LT(std::fabs(z_of(count, tail.law)), 4.0) << count << " of " << tail.law * kStates;
    }
}

// gamma(0.5, 1) scales a gamma(1.5) draw by the boost U^2, so its lower tail
// is the states whose boost uniform is tiny. Listed exactly (the words
// fmix32 takes to the 2^12 smallest values, the states before them), the
// gamma(1.5) draws they scale follow gamma(1.5)'s law. Were the boost read
// from the plain output, the output after a tiny one would be small too, so
// the normal it starts would have a large radius: 23% of those draws would
// lie below 0.25 against the law's 8%, 19% above 4 against 5%, and
// gamma(0.5)'s tail at 1e-7 would hold 25% too much.
TEST(DeviceGammaDraw, ATinyBoostScalesAGammaOfItsOwnLaw) {
    constexpr std::uint32_t kListed = 1u << 12;
    const auto law = [](double x) {  // gamma(1.5, 1)'s distribution function
        return std::erf(std::sqrt(x)) - 2.0 * std::sqrt(x / std::acos(-1.0)) * std::exp(-x);
    };
    const double points[] = {0.25, 0.5, 1.0, 2.0, 4.0};
    std::uint64_t below[std::size(points)] = {};
    for (std::uint32_t k = 1; k <= kListed; ++k) {
        std::uint32_t state = xorshift32_preimage(fmix32_preimage(k));
        ASSERT_EQ(KernelDraws::mixed(state), unit_f32(k));
        // The loop after the boost is sample_gamma's for the shape 1.5.
        const float g = sample_gamma(1.5f, 1.0f, state);
        for (std::size_t i = 0; i < std::size(points); ++i) below[i] += g < points[i];
    }
    for (std::size_t i = 0; i < std::size(points); ++i) {
        const double p = law(points[i]);
        const double se = std::sqrt(kListed * p * (1.0 - p));
        EXPECT_NEAR(static_cast<double>(below[i]), kListed * p, 4.0 * se) << points[i];
    }
}

// A Poisson draw of a mean below 30 counts factors until the product of
// uniforms reaches e^-mean, so a draw of at most k needs one of its first
// k + 1 factors below e^(-mean / (k + 1)): those states are listed through
// the inverses of fmix32 and xorshift32 (each counted at its first such
// factor). With plain factors a tiny one would be followed by a small one:
// P(x <= 1) at a mean of 20 would hold 2.7 times the law.
TEST(DevicePoissonDraw, TheLowerTailFollowsThePoissonLaw) {
    struct Case {
        float mean;
        int most;  // the tail x <= most
    };
    for (const Case c : {Case{20.0f, 0}, Case{20.0f, 1}, Case{16.0f, 1}}) {
        SCOPED_TRACE(std::to_string(c.mean) + " at most " + std::to_string(c.most));
        const int factors = c.most + 1;
        const double factor_bound = std::exp(-static_cast<double>(c.mean) / factors) * 1.001;
        const auto last = static_cast<std::uint32_t>(4294967296.0 * factor_bound);
        std::uint64_t count = 0;
        for (int position = 0; position < factors; ++position) {
            for (std::uint32_t mixed = 1; mixed <= last; ++mixed) {
                std::uint32_t start = fmix32_preimage(mixed);
                for (int k = 0; k <= position; ++k) start = xorshift32_preimage(start);
                std::uint32_t state = start;
                bool earlier = false;
                for (int k = 0; k < position; ++k) earlier |= rand_f32_mixed(state) <= factor_bound;
                if (earlier) continue;
                state = start;
                count += poisson_product(c.mean, state) <= static_cast<float>(c.most);
            }
        }
        double law = 0.0, term = std::exp(-static_cast<double>(c.mean));
        for (int k = 0; k <= c.most; ++k, term *= c.mean / k) law += term;
        EXPECT_LT(std::fabs(z_of(count, law)), 4.0) << count << " of " << law * kStates;
    }
}

}  // namespace
}  // namespace korvel::gpu::device_draws
