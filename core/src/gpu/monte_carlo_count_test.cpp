/*
 * Checks the GPU path for counting satisfied Monte Carlo samples, from kernel generation to the
 * final estimate. The first group of tests stops at prepare_sampling_kernel and pins down which
 * formulas, noise models and traces it takes and the message it declines the others with. The
 * second group turns a prepared kernel into a device context, reads back per-sample robustness or
 * a count, and compares these with the CPU evaluator, with known values or with the moments of the
 * noise. Fixed seeds tie separate device calls to the same draws, which is what lets counts be
 * compared exactly. Tests skip when the runtime or an adapter is absent, and the last one runs in
 * a child process because GPU availability is settled once per process.
 */
#include "gpu/monte_carlo_count.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "gpu/backend.h"
#include "gpu/device.h"
#include "gpu/runtime.h"
#include "gpu/sampling_kernel.h"
#include "semantics/discrete.h"
#include "stats/gpu_seam.h"
#include "stats/monte_carlo.h"
#include "stats/noise.h"
#include "test_helpers.h"

namespace korvel::gpu {
namespace {

using namespace test_helpers;
using formula::parse_formula;
using stats::LiftingRegistry;
using stats::NoiseModel;

// GTEST_SKIP returns from the enclosing function, so this belongs directly in a TEST body and not
// in a helper that returns a value. The caller supplies the closing semicolon.
#define SKIP_WITHOUT_RUNTIME() \
    if (!webgpu_api()) GTEST_SKIP() << webgpu_missing_reason()

/// A context for `kernel` on whatever adapter runs kernels here, CPU
/// adapters allowed; nothing (with the reason) when there is none.
std::optional<GpuMonteCarloContext> kernel_context(const SamplingKernel& kernel, std::string& why) {
    // The flag is raised just around context creation and lowered again before the result is
    // examined, so a failed creation leaves it lowered too. It is set to false rather than to its
    // earlier value, so a caller that had raised it must raise it again.
    testing::set_accept_cpu_adapters(true);
    GpuResult<GpuMonteCarloContext> c = create_monte_carlo_context(kernel.source, kernel.temporal);
    testing::set_accept_cpu_adapters(false);
    if (!c.ok()) {
        // `why` is written on this path alone. Callers rely on that: a non-empty reason means no
        // usable adapter and leads to a skip, while an empty one beside a missing result means a
        // real failure.
        why = c.error().message();
        return std::nullopt;
    }
    return std::move(c).value();
}

// ---------------------------------------------------------------------------
// Before any device: the kernel and the reasons to decline.

TEST(SamplingKernel, GeneratedKernelsValidate) {
    SKIP_WITHOUT_RUNTIME();
    // Four samples with zero and negative values of y. The values matter little here, since the
    // test stops at preparing the kernel and draws nothing.
    const signal::Trace trace = make_trace({0, 1, 2, 3}, {{"x", {1, 2, 3, 4}}, {"y", {0, -1, 0, 1}}});
    LiftingRegistry registry;
    registry.register_model("x", NoiseModel::gaussian(0, 1).value());
    // Multiplicative on y beside the default additive on x, so kernels reading both variables
    // contain both ways of applying noise.
    registry.register_model("y", NoiseModel::gamma(2, 1).value(), stats::NoiseInteraction::Multiplicative);
    // The first three formulas are atemporal and cover the Boolean connectives, the comparisons
    // and the arithmetic functions; the last two are temporal and cover the future and past
    // operators with bounded, unbounded and absent intervals. A new operator in the formula
    // language needs a place in this list to have its shader text validated.
    const char* formulas[] = {
        "x > 1",
        "x / y > 0 and x % 2 < 1 or not (x == y) implies x != 3",
        "sqrt(x) + exp(y) - ln(x) * log(y) + abs(sin(x)) + cos(tan(y)) + floor(x) - ceil(-x) + min(x, y) "
        "- max(x, 1) ^ 2 > 0",
        "always[0, 2](x > 1) and (y < 0 or not (next (y > 1)))",
        "(x > 0 until[1, 2] y > 0) or (x > 0 since y > 0) or once[1, 2](x > 0) or historically (x > 0) "
        "or eventually[1, inf](x > 0) or (x > 0 until y > 0) or (x < 0 since[0, 1] y > 0)",
    };
    for (const char* text : formulas) {
        SCOPED_TRACE(text);
        Result<SamplingKernel> k = prepare_sampling_kernel(parse(text), trace, registry, stats::kGpuMinSamples);
        ASSERT_TRUE(k.ok()) << k.error().message();
        // This flag is later handed to create_monte_carlo_context together with the source, so it
        // has to describe the kernel that was really generated.
        EXPECT_EQ(k->temporal, formula::formula_is_temporal(parse(text)));
        // Eight noise parameters per variable the formula reads: `x > 1` yields 8 entries, the
        // formulas over x and y yield 16. Registered models for unread variables add nothing.
        EXPECT_EQ(k->noise_params.size(), 8 * formula::formula_variables(parse(text)).size());
    }
}

TEST(SamplingKernel, NonFiniteAndUnrepresentableLiteralsAreRefused) {
    SKIP_WITHOUT_RUNTIME();
    const signal::Trace trace = make_trace({0, 1}, {{"x", {1, 2}}});
    // The expected fragments come from shader validation. Both infinities are reported as 'inf',
    // whatever the sign, and 1e39 is finite in 64 bits but above the largest 32-bit float, about
    // 3.4e38.
    const struct {
        double literal;
        bool temporal;
        const char* message;
    } cases[] = {
        {kInf, false, "unresolved value 'inf'"},
        {-kInf, true, "unresolved value 'inf'"},
        {kNaN, false, "unresolved value 'NaN'"},
        {1e39, false, "cannot be represented as 'f32'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.literal);
        // The formula is built from nodes and not parsed, which puts the exact double, infinities
        // and NaN included, into the literal.
        Formula f = pred(var("x"), Comparison::Greater, lit(c.literal));
        // Wrapping in `always` sends the same predicate through the temporal kernel, so literals
        // are checked in both kinds of generated source.
        if (c.temporal) f = Formula::always({}, std::move(f));
        Result<SamplingKernel> k = prepare_sampling_kernel(f, trace, LiftingRegistry{}, stats::kGpuMinSamples);
        ASSERT_FALSE(k.ok());
        EXPECT_EQ(k.error().kind(), ErrorKind::TranspileFailed);
        const std::string message = k.error().message();
        // rfind with position 0 can match only at the start, which makes this a prefix test. The
        // text after the prefix is the validator's own, so the next check looks for a fragment of
        // it and not for the whole.
        EXPECT_EQ(message.rfind("could not transpile to a GPU shader: generated shader did not validate: ", 0), 0u)
            << message;
        EXPECT_NE(message.find(c.message), std::string::npos) << message;
    }
}

TEST(SamplingKernel, DeclineRules) {
    SKIP_WITHOUT_RUNTIME();
    // Times are computed as i * step. Step 1 gives integers that 32 bits hold exactly, while step
    // 0.1 gives 0.1 and 0.2, which they do not; one pair of rows uses that to show that the
    // exactness rule binds temporal formulas alone.
    auto times = [](std::size_t n, double step) {
        std::vector<double> t(n);
        for (std::size_t i = 0; i < n; ++i) t[i] = static_cast<double>(i) * step;
        return t;
    };
    // Every signal x0, x1, ... is constantly 1. The rows depend on this: with additive noise D the
    // variable x0 reads as 1 + D, so `x0 - 1` is D itself, and without noise it is exactly 0.
    auto trace_of = [&](std::size_t n, std::size_t variables, double step = 1.0) {
        Result<signal::Trace> t = signal::Trace::create(times(n, step));
        // EXPECT and not ASSERT, because a fatal assertion returns void and this lambda returns a
        // trace.
        for (std::size_t v = 0; v < variables; ++v)
            EXPECT_TRUE(t->add_signal("x" + std::to_string(v), std::vector<double>(n, 1.0)).ok());
        return std::move(t).value();
    };
    // wide(3) gives `eventually (x0 > 0 and x1 > 0 and x2 > 0)`. Adding variables leaves the node
    // count alone, so the rows built from it meet the limit on variables times samples: 16 * 512 =
    // 8192 cells pass and 17 * 512 = 8704 do not.
    auto wide = [](std::size_t variables) {  // eventually over x0 > 0 and ... : two nodes
        std::string text = "x0 > 0";
        for (std::size_t v = 1; v < variables; ++v) text += " and x" + std::to_string(v) + " > 0";
        return "eventually (" + text + ")";
    };
    // A bootstrap model declines the run only if the formula reads its variable. The second
    // registry puts one on a name no formula uses, next to a Gaussian on x0, and must be accepted.
    LiftingRegistry bootstrap_x0;
    bootstrap_x0.register_model("x0", NoiseModel::bootstrap({0.1, -0.1}).value());
    LiftingRegistry bootstrap_unused;
    bootstrap_unused.register_model("unused", NoiseModel::bootstrap({0.1, -0.1}).value());
    bootstrap_unused.register_model("x0", NoiseModel::gaussian(0, 1).value());
    // Samplers the kernel draws only approximately: a Poisson mean of 30 or
    // more as the kernel reads it (29.9999999 is 30 in 32 bits), and a
    // truncated normal whose window holds less than 1/8 of the mass
    // (P(1.15 < Z) = 0.1251, P(1.16 < Z) = 0.1230).
    auto model = [](Result<NoiseModel> m, stats::NoiseInteraction i = stats::NoiseInteraction::Additive) {
        LiftingRegistry r;
        // The factory result is unwrapped without a check, so the parameters passed to `model`
        // must be ones NoiseModel accepts. Rows that expect a refusal therefore use valid models
        // that the GPU path declines, not malformed ones.
        r.register_model("x0", std::move(m).value(), i);
        return r;
    };
    const LiftingRegistry poisson_29_9 = model(NoiseModel::poisson(29.9));
    // Multiplicative on purpose: the limit on the mean concerns the sampler and holds however the
    // draw is applied.
    const LiftingRegistry poisson_30 = model(NoiseModel::poisson(30), stats::NoiseInteraction::Multiplicative);
    // Just below 32 neighbouring 32-bit floats lie about 1.9e-6 apart, so 30 - 1e-7 rounds to 30.
    // A check made on the 64-bit mean would let this one through.
    const LiftingRegistry poisson_near_30 = model(NoiseModel::poisson(29.9999999));
    const LiftingRegistry poisson_1e6 = model(NoiseModel::poisson(1e6));
    // The window from -1 to 2 standard deviations holds about 0.82 of the mass, far above the 1/8
    // limit.
    const LiftingRegistry tn_central = model(NoiseModel::truncated_normal(0, 1, -1, 2));
    const LiftingRegistry tn_eighth = model(NoiseModel::truncated_normal(0, 1, 1.15, 50));
    const LiftingRegistry tn_below_eighth = model(NoiseModel::truncated_normal(0, 1, 1.16, 50));
    // The upper end lies (7.6 - 10) / 2 = -1.2 standard deviations from the mean and the lower end
    // at -25, so the window holds P(Z < -1.2) = 0.1151, just under 1/8. It checks the lower tail
    // and a mean and deviation other than 0 and 1.
    const LiftingRegistry tn_lower_tail = model(NoiseModel::truncated_normal(10, 2, -40, 7.6));
    const LiftingRegistry tn_3_4 = model(NoiseModel::truncated_normal(0, 1, 3, 4));
    const LiftingRegistry tn_2_5_9 = model(NoiseModel::truncated_normal(0, 1, 2.5, 9));
    // This window sits at the peak of the density, yet is so narrow that it holds only about 4e-7
    // of the mass. Being central is not enough to be accepted.
    const LiftingRegistry tn_narrow = model(NoiseModel::truncated_normal(0, 1, 0, 1e-6));
    // In 64 bits the window holds practically all the mass. The deviation 1e-50 is below the
    // smallest positive 32-bit float, about 1.4e-45, so it reads as 0 there and the window test
    // has to refuse it.
    const LiftingRegistry tn_tiny_sd = model(NoiseModel::truncated_normal(0, 1e-50, -1, 1));
    const LiftingRegistry gaussian_x0 = model(NoiseModel::gaussian(0, 1));
    // With deviation 0 the draw is exactly 2, and x0 is the fixed value 1 + 2 = 3.
    const LiftingRegistry gaussian_sd_0 = model(NoiseModel::gaussian(2, 0));
    // Next to the recorded 1 a 32-bit step is about 1.2e-7, so a draw near 1e-15 disappears in the
    // sum. The deviation is still not 0, so the lift does not count as a fixed value.
    const LiftingRegistry gaussian_narrow = model(NoiseModel::gaussian(0, 1e-15));
    // The rows divide by `x0 - 2`, which is 0 when the Beta draw is 1. With a second shape below 1
    // the density grows without bound towards 1, so draws crowd onto that zero; with a second
    // shape of exactly 1 the density stays finite there and the formula is accepted.
    const LiftingRegistry beta_at_1 = model(NoiseModel::beta(5, 0.5));
    const LiftingRegistry beta_5_1 = model(NoiseModel::beta(5, 1));
    const LiftingRegistry binomial_2_18 = model(NoiseModel::binomial(std::uint64_t{1} << 18, 0.5));
    // One trial past the per-draw limit of 2^18 = 262144. The shift is done on a 64-bit integer,
    // which the 2^40 below needs.
    const LiftingRegistry binomial_above_2_18 = model(NoiseModel::binomial((std::uint64_t{1} << 18) + 1, 0.5));
    const LiftingRegistry binomial_2_40 = model(NoiseModel::binomial(std::uint64_t{1} << 40, 1e-9));
    // These texts are compared in full with the returned message, so rewording a reason in the
    // kernel preparation means changing it here as well.
    const char* const poisson_refused =
        "GPU run failed: a Poisson mean of 30 or more is drawn approximately on the GPU; this runs on the CPU";
    const char* const window_refused =
        "GPU run failed: a truncated-normal window holding less than 1/8 of the normal's mass is drawn "
        "approximately on the GPU; this runs on the CPU";
    const char* const divisor_refused =
        "GPU run failed: a divisor whose zero or sign rounding may change in 32 bits is evaluated on the CPU";
    const char* const unresolved =
        "GPU run failed: noise spread over fewer than 2^12 32-bit steps of the value it perturbs is evaluated on "
        "the CPU";
    const char* const p_refused =
        "GPU run failed: a binomial p within the 32-bit uniform's resolution of 0 or 1 is drawn on the CPU";
    // In 32 bits 1 - 1e-9 rounds to 1, since the floats just below 1 are about 6e-8 apart.
    const LiftingRegistry binomial_near_1 = model(NoiseModel::binomial(65536, 1.0 - 1e-9));
    // The two ends are not treated alike: p = 1 is refused while p = 0, below, is accepted.
    const LiftingRegistry binomial_1 = model(NoiseModel::binomial(10, 1.0));
    const LiftingRegistry binomial_tiny = model(NoiseModel::binomial(10, 1e-7));
    const LiftingRegistry binomial_0 = model(NoiseModel::binomial(10, 0.0));
    // 1 - 2^-14 is exact in 32 bits and far enough from 1 to be accepted, so it marks the
    // permitted side of the resolution rule.
    const LiftingRegistry binomial_edge = model(NoiseModel::binomial(10, 1.0 - 0x1p-14));
    // The largest 32-bit float is about e^88.7. With mu = 85 and sigma = 1 a draw 3.8 deviations
    // above the mean already passes it, even though the median is representable.
    const LiftingRegistry log_normal_far = model(NoiseModel::log_normal(85.0, 1.0));
    // 0.05 and 0.1 lie on either side of the 0.0953 limit on small gamma shapes.
    const LiftingRegistry gamma_small = model(NoiseModel::gamma(0.05, 1.0));
    const LiftingRegistry gamma_tenth = model(NoiseModel::gamma(0.1, 1.0));
    // Near 1 a 32-bit step is 2^-23. A deviation of 2^-11 spans 2^-11 / 2^-23 = 2^12 steps, which
    // is just enough; 2^-12, on the next line, spans 2^11.
    const LiftingRegistry gaussian_12_steps = model(NoiseModel::gaussian(0, 0x1p-11));
    const LiftingRegistry gaussian_11_steps = model(NoiseModel::gaussian(0, 0x1p-12));
    // The same narrow deviation as the line above, but the noise is itself centred at 1. Its steps
    // are then measured against its own location and fall short of 2^12, so it is refused where
    // the one centred at 0 is accepted.
    const LiftingRegistry gaussian_at_1_11_steps = model(NoiseModel::gaussian(1, 0x1p-12));
    const char* const trials_refused =
        "GPU run failed: a binomial of more than 262144 trials is counted trial by trial on the GPU; this runs on "
        "the CPU";
    // The samplers' measured limits (noise_slot.h): a log-normal's 32-bit
    // exponent must resolve its spread (at mu = 80, sigma at least 0.15990;
    // at mu = 0, 1.4851e-3), gamma and beta shapes at most 2048, a Student t
    // df from 0.61 to 4096, and a run's binomial trials at most 2^26.
    const LiftingRegistry log_normal_80_narrow = model(NoiseModel::log_normal(80.0, 4.9e-4));
    const LiftingRegistry log_normal_80_below = model(NoiseModel::log_normal(80.0, 0.1598));
    const LiftingRegistry log_normal_80_at = model(NoiseModel::log_normal(80.0, 0.16));
    const LiftingRegistry log_normal_0_below = model(NoiseModel::log_normal(0.0, 1.48e-3));
    const LiftingRegistry log_normal_0_at = model(NoiseModel::log_normal(0.0, 1.49e-3));
    const LiftingRegistry gamma_2048 = model(NoiseModel::gamma(2048.0, 1.0));
    const LiftingRegistry gamma_above_2048 = model(NoiseModel::gamma(2048.01, 1.0));
    const LiftingRegistry gamma_4e6 = model(NoiseModel::gamma(4e6, 1.0));
    const LiftingRegistry beta_2048 = model(NoiseModel::beta(2048.0, 2048.0));
    // One shape above 2048 is enough to refuse a Beta, and it is refused with the gamma shape
    // message.
    const LiftingRegistry beta_3000 = model(NoiseModel::beta(2.0, 3000.0));
    const LiftingRegistry t_small = model(NoiseModel::student_t(0.2, 0.0, 1.0));
    const LiftingRegistry t_below = model(NoiseModel::student_t(0.6, 0.0, 1.0));
    const LiftingRegistry t_at = model(NoiseModel::student_t(0.61, 0.0, 1.0));
    // A Student t with df degrees of freedom rests on a gamma of shape df / 2. So 4096 gives shape
    // 2048 and passes, while 4097 gives 2048.5 and is refused with the gamma shape message and not
    // the df one.
    const LiftingRegistry t_4096 = model(NoiseModel::student_t(4096.0, 0.0, 1.0));
    const LiftingRegistry t_above_4096 = model(NoiseModel::student_t(4097.0, 0.0, 1.0));
    // The run limit is 2^26 = 67,108,864 trials. Over 10^6 samples 67 trials make 67,000,000 and
    // pass; 68 make 68,000,000 and do not.
    const LiftingRegistry binomial_67 = model(NoiseModel::binomial(67, 0.5));
    const LiftingRegistry binomial_68 = model(NoiseModel::binomial(68, 0.5));
    // For a temporal formula the draws at all three times count: 22 * 3 * 10^6 = 66,000,000 passes
    // and 23 * 3 * 10^6 = 69,000,000 does not. An atemporal formula reads one time, so 23 trials
    // pass there.
    const LiftingRegistry binomial_22 = model(NoiseModel::binomial(22, 0.3));
    const LiftingRegistry binomial_23 = model(NoiseModel::binomial(23, 0.3));
    // Counted like the others, 2^18 trials over 10^6 samples would be thousands of times past the
    // run limit. With p = 0 the model is accepted, so such trials must not be added to the total.
    const LiftingRegistry binomial_0_2_18 = model(NoiseModel::binomial(std::uint64_t{1} << 18, 0.0));
    // Trials are summed over the variables read: 33 + 33 = 66 per sample passes and 34 + 34 = 68
    // does not. The 34 pair is also used with a formula reading x0 alone, where x1's trials must
    // not count.
    LiftingRegistry binomial_pair_33;
    binomial_pair_33.register_model("x0", NoiseModel::binomial(33, 0.5).value());
    binomial_pair_33.register_model("x1", NoiseModel::binomial(33, 0.5).value());
    LiftingRegistry binomial_pair_34;
    binomial_pair_34.register_model("x0", NoiseModel::binomial(34, 0.5).value());
    binomial_pair_34.register_model("x1", NoiseModel::binomial(34, 0.5).value());
    const char* const exponent_refused =
        "GPU run failed: a log-normal whose 32-bit exponent does not resolve its spread is drawn on the CPU";
    const char* const shape_refused =
        "GPU run failed: a gamma shape above 2048, whose acceptance test the device's log moves, is drawn on the "
        "CPU";
    const char* const df_refused =
        "GPU run failed: a Student t df below 0.61, whose 32-bit gamma draw may meet the kernel's floor, is drawn "
        "on the CPU";
    const char* const run_refused =
        "GPU run failed: a run whose binomial draws count more than 2^26 trials, whose sums the 32-bit generator "
        "draws from another law, is counted on the CPU";
    constexpr std::uint64_t kMillion = 1000000;

    // Each row varies one thing and keeps clear of the other limits, so the message shows which
    // rule fired. Boundary rows come in pairs, such as 2^18 trials over 256 samples, exactly 2^26
    // and accepted, against 257 samples, refused. When a limit moves, both rows of its pair must
    // move with it.
    const struct {
        const char* what;
        Formula formula;
        signal::Trace trace;
        // Points at one of the registries above, which must outlive the table. Null stands for a
        // run without noise.
        const LiftingRegistry* registry;
        const char* message;  ///< nullptr: accepted
        // Rows leave this at the default unless they test the total of binomial trials, the one
        // rule here that depends on the number of samples.
        std::uint64_t samples = stats::kGpuMinSamples;
    } cases[] = {
        {"no variable", parse("1 > 0"), trace_of(3, 1), nullptr, "GPU run failed: the formula reads no variable"},
        {"bootstrap on a formula variable", parse("x0 > 0"), trace_of(3, 1), &bootstrap_x0,
         "GPU run failed: the bootstrap noise family has no GPU sampler; this runs on the CPU"},
        {"bootstrap elsewhere", parse("x0 > 0"), trace_of(3, 1), &bootstrap_unused, nullptr},
        {"Poisson 29.9", parse("x0 > 0"), trace_of(3, 1), &poisson_29_9, nullptr},
        {"Poisson 30", parse("x0 > 0"), trace_of(3, 1), &poisson_30, poisson_refused},
        {"Poisson 29.9999999", parse("always (x0 > 0)"), trace_of(3, 1), &poisson_near_30, poisson_refused},
        {"Poisson 1e6", parse("x0 > 0"), trace_of(3, 1), &poisson_1e6, poisson_refused},
        {"truncated normal, central window", parse("x0 > 0"), trace_of(3, 1), &tn_central, nullptr},
        {"truncated normal, 0.1251 of the mass", parse("x0 > 0"), trace_of(3, 1), &tn_eighth, nullptr},
        {"truncated normal, 0.1230 of the mass", parse("x0 > 0"), trace_of(3, 1), &tn_below_eighth,
         window_refused},
        {"truncated normal, lower tail", parse("x0 > 0"), trace_of(3, 1), &tn_lower_tail, window_refused},
        {"truncated normal [3, 4]", parse("x0 > 0"), trace_of(3, 1), &tn_3_4, window_refused},
        {"truncated normal [2.5, 9]", parse("always (x0 > 0)"), trace_of(3, 1), &tn_2_5_9, window_refused},
        {"truncated normal, narrow window", parse("x0 > 0"), trace_of(3, 1), &tn_narrow, window_refused},
        {"truncated normal, sd 0 in 32 bits", parse("x0 > 0"), trace_of(3, 1), &tn_tiny_sd, window_refused},
        // Divisors: 0 in 64 bits must be 0 in 32 bits too.
        {"a difference of plain values", parse("x0 / (x0 - 0.5) > 0"), trace_of(3, 1), &gaussian_x0, nullptr},
        {"a product of plain differences", parse("x0 / ((x0 - 1) * sqrt(abs(x0 + 1))) > 0"), trace_of(3, 1),
         &gaussian_x0, nullptr},
        {"a sum above 0", parse("x0 / (abs(x0 * x0 - 3) + exp(x0) + 0.5) > 0"), trace_of(3, 1), &gaussian_x0,
         nullptr},
        {"a sum of a computed value and a literal", parse("x0 / (x0 + 2 - 2.5) > 0"), trace_of(3, 1), &gaussian_x0,
         divisor_refused},
        {"floor", parse("x0 / floor(x0) > 0"), trace_of(3, 1), &gaussian_x0, divisor_refused},
        {"a remainder's divisor", parse("always (x0 % (x0 * 3 - 1) > 0)"), trace_of(3, 1), &gaussian_x0,
         divisor_refused},
        {"a remainder as divisor", parse("x0 / (x0 % 2) > 0"), trace_of(3, 1), &gaussian_x0, divisor_refused},
        {"a Poisson-lifted variable minus a literal", parse("x0 / (x0 - 1) > 0"), trace_of(3, 1), &poisson_29_9,
         divisor_refused},
        // A zero-width lift is a fixed value, read value by value: 1 + 2 - 1
        // is 2 in both precisions.
        {"a zero-width Gaussian lift minus a literal", parse("x0 / (x0 - 1) > 0"), trace_of(3, 1), &gaussian_sd_0,
         nullptr},
        {"a zero-width Gaussian lift alone", parse("x0 / x0 > 0"), trace_of(3, 1), &gaussian_sd_0, nullptr},
        // A lift its draw does not resolve is counted sample by sample, but
        // its sign is not taken as kept.
        {"a Gaussian lift narrower than 32 bits", parse("x0 / (x0 - 1) > 0"), trace_of(3, 1), &gaussian_narrow,
         divisor_refused},
        {"a Gaussian lift narrower than 32 bits alone", parse("x0 - 1 > 0"), trace_of(3, 1), &gaussian_narrow,
         nullptr},
        {"sqrt of a Gaussian lift over 2^11 steps", parse("sqrt(x0 - 1) > 0"), trace_of(3, 1), &gaussian_11_steps,
         "GPU run failed: the argument of sqrt, whose sign 32 bits may change, is evaluated on the CPU"},
        {"Beta with beta < 1", parse("x0 / (x0 - 2) > 0"), trace_of(3, 1), &beta_at_1, unresolved},
        {"Beta with beta = 1", parse("x0 / (x0 - 2) > 0"), trace_of(3, 1), &beta_5_1, nullptr},
        // A sine of a spread draw turns its sign in 32 bits only within a step
        // of a root; one of a recorded value near a root is refused below.
        {"min with a sine", parse("x0 / min(x0 - 1, sin(x0)) > 0"), trace_of(3, 1), &gaussian_x0, nullptr},
        {"min with abs", parse("x0 / min(x0 - 1, abs(x0)) > 0"), trace_of(3, 1), &gaussian_x0, nullptr},
        {"exp in a product", parse("x0 / (x0 * exp(x0)) > 0"), trace_of(3, 1), &gaussian_x0, divisor_refused},
        {"exp alone", parse("x0 / exp(x0) > 0"), trace_of(3, 1), &gaussian_x0, nullptr},
        {"a power of 1e20", parse("x0 / x0 ^ 1e20 > 0"), trace_of(3, 1), &gaussian_x0, divisor_refused},
        {"a square", parse("x0 / (x0 - 1) ^ 2 > 0"), trace_of(3, 1), &gaussian_x0, nullptr},
        {"a factor past 2^100", parse("x0 / ((x0 - 1) * 1e31) > 0"), trace_of(3, 1), &gaussian_x0, divisor_refused},
        {"a factor below 2^100", parse("x0 / ((x0 - 1) * 1e29) > 0"), trace_of(3, 1), &gaussian_x0, nullptr},
        {"binomial of 2^18 trials over 256 samples", parse("x0 > 0"), trace_of(3, 1), &binomial_2_18, nullptr, 256},
        {"binomial of 2^18 trials over 257 samples", parse("x0 > 0"), trace_of(3, 1), &binomial_2_18, run_refused,
         257},
        {"binomial of 2^18 trials with p = 0", parse("x0 > 0"), trace_of(3, 1), &binomial_0_2_18, nullptr, kMillion},
        // 67 and 68 trials a sample over 10^6 samples; 22 and 23 at each of
        // 3 times; two variables of 33 and 34.
        {"binomial of 67 trials", parse("x0 > 0"), trace_of(3, 1), &binomial_67, nullptr, kMillion},
        {"binomial of 68 trials", parse("x0 > 0"), trace_of(3, 1), &binomial_68, run_refused, kMillion},
        {"binomial of 22 trials at 3 times", parse("always (x0 > 0)"), trace_of(3, 1), &binomial_22, nullptr,
         kMillion},
        {"binomial of 23 trials at 3 times", parse("always (x0 > 0)"), trace_of(3, 1), &binomial_23, run_refused,
         kMillion},
        {"binomial of 23 trials read once", parse("x0 > 0"), trace_of(3, 1), &binomial_23, nullptr, kMillion},
        {"two binomials of 33 trials", parse("x0 + x1 > 0"), trace_of(3, 2), &binomial_pair_33, nullptr, kMillion},
        {"two binomials of 34 trials", parse("x0 + x1 > 0"), trace_of(3, 2), &binomial_pair_34, run_refused,
         kMillion},
        {"a binomial on a variable the formula does not read", parse("x0 > 0"), trace_of(3, 2), &binomial_pair_34,
         nullptr, kMillion},
        {"log-normal (80, 4.9e-4)", parse("x0 > 0"), trace_of(3, 1), &log_normal_80_narrow, exponent_refused},
        {"log-normal (80, 0.1598)", parse("x0 > 0"), trace_of(3, 1), &log_normal_80_below, exponent_refused},
        {"log-normal (80, 0.16)", parse("x0 > 0"), trace_of(3, 1), &log_normal_80_at, nullptr},
        {"log-normal (0, 1.48e-3)", parse("x0 > 0"), trace_of(3, 1), &log_normal_0_below, exponent_refused},
        {"log-normal (0, 1.49e-3)", parse("x0 > 0"), trace_of(3, 1), &log_normal_0_at, nullptr},
        {"gamma shape 2048", parse("x0 > 0"), trace_of(3, 1), &gamma_2048, nullptr},
        {"gamma shape 2048.01", parse("x0 > 0"), trace_of(3, 1), &gamma_above_2048, shape_refused},
        {"gamma shape 4e6", parse("x0 > 0"), trace_of(3, 1), &gamma_4e6, shape_refused},
        {"beta (2048, 2048)", parse("x0 > 0"), trace_of(3, 1), &beta_2048, nullptr},
        {"beta (2, 3000)", parse("x0 > 0"), trace_of(3, 1), &beta_3000, shape_refused},
        {"Student t df 0.2", parse("x0 > 0"), trace_of(3, 1), &t_small, df_refused},
        {"Student t df 0.6", parse("x0 > 0"), trace_of(3, 1), &t_below, df_refused},
        {"Student t df 0.61", parse("x0 > 0"), trace_of(3, 1), &t_at, nullptr},
        {"Student t df 4096", parse("x0 > 0"), trace_of(3, 1), &t_4096, nullptr},
        {"Student t df 4097", parse("x0 > 0"), trace_of(3, 1), &t_above_4096, shape_refused},
        // A binomial p within the 32-bit uniform's resolution of 0 or 1.
        {"binomial p = 1 - 1e-9", parse("x0 > 0"), trace_of(3, 1), &binomial_near_1, p_refused},
        {"binomial p = 1", parse("x0 > 0"), trace_of(3, 1), &binomial_1, p_refused},
        {"binomial p = 1e-7", parse("x0 > 0"), trace_of(3, 1), &binomial_tiny, p_refused},
        {"binomial p = 0", parse("x0 > 0"), trace_of(3, 1), &binomial_0, nullptr},
        {"binomial p = 1 - 2^-14", parse("x0 > 0"), trace_of(3, 1), &binomial_edge, nullptr},
        {"log-normal past the 32-bit range", parse("x0 > 0"), trace_of(3, 1), &log_normal_far,
         "GPU run failed: a log-normal draw that may leave the 32-bit range is evaluated on the CPU"},
        // Noise over at least 2^12 32-bit steps of its own location; one
        // over fewer steps of the recorded value (trace_of records 1) is
        // counted sample by sample.
        {"a Gaussian over 2^12 steps", parse("x0 > 1.5"), trace_of(3, 1), &gaussian_12_steps, nullptr},
        {"a Gaussian over 2^11 steps", parse("x0 > 1.5"), trace_of(3, 1), &gaussian_11_steps, nullptr},
        {"a Gaussian located at 1 over 2^11 steps", parse("x0 > 1.5"), trace_of(3, 1), &gaussian_at_1_11_steps,
         unresolved},
        // Arguments of sqrt, ln and log, and bases of powers, whose sign 32
        // bits may turn; recorded values are read value by value.
        {"sqrt of a recorded difference 0 in 32 bits", parse("sqrt(x0 - 1.0000000001) >= 0"), trace_of(3, 1),
         nullptr, "GPU run failed: the argument of sqrt, whose sign 32 bits may change, is evaluated on the CPU"},
        {"ln of a computed sum", parse("ln(x0 * x0 - 1) >= 0"), trace_of(3, 1), &gaussian_x0,
         "GPU run failed: the argument of ln, whose sign 32 bits may change, is evaluated on the CPU"},
        {"sqrt of a lifted difference", parse("sqrt(x0 - 0.5) >= 0"), trace_of(3, 1), &gaussian_x0, nullptr},
        {"a power of a computed base by a computed exponent", parse("(x0 * x0 - 2) ^ (x0 + 1) > 0"),
         trace_of(3, 1), &gaussian_x0,
         "GPU run failed: a power of a base that may be negative, whose sign or exponent 32 bits may change, is "
         "evaluated on the CPU"},
        {"a power whose exponent is integral only in 32 bits", parse("(x0 - 5) ^ 2.0000000001 > 0"),
         trace_of(3, 1), &gaussian_x0,
         "GPU run failed: a power of a base that may be negative, whose sign or exponent 32 bits may change, is "
         "evaluated on the CPU"},
        {"a sine of a recorded value near its root", parse("x0 / sin(x0 - 1 + 3.141592653589793) > 0"),
         trace_of(3, 1), nullptr, divisor_refused},
        // A comparison that reads no noisy variable keeps its verdict in 32
        // bits: 1 > 1.00000001 is false, f32(1) > f32(1.00000001) is a tie.
        {"a recorded value against a literal it ties in 32 bits", parse("x1 > 1.00000001 and x0 > 0"),
         trace_of(3, 2), &gaussian_x0,
         "GPU run failed: a comparison of recorded values and constants whose verdict 32-bit rounding may change "
         "is evaluated on the CPU"},
        {"a recorded value away from a literal", parse("x1 > 0.5 and x0 > 0"), trace_of(3, 2), &gaussian_x0,
         nullptr},
        {"a gamma shape below 0.0953", parse("x0 > 0"), trace_of(3, 1), &gamma_small,
         "GPU run failed: a gamma shape below 0.0953, whose 32-bit draws underflow, is drawn on the CPU"},
        {"a gamma shape of 0.1", parse("x0 > 0"), trace_of(3, 1), &gamma_tenth, nullptr},
        {"binomial of 2^18 + 1 trials", parse("x0 > 0"), trace_of(3, 1), &binomial_above_2_18, trials_refused},
        {"binomial of 2^40 trials", parse("always (x0 > 0)"), trace_of(3, 1), &binomial_2_40, trials_refused},
        {"one-sample temporal", parse("always (x0 > 0)"), trace_of(1, 1), nullptr,
         "could not transpile to a GPU shader: a temporal window needs at least two samples, got 1"},
        {"one-sample atemporal", parse("x0 > 0"), trace_of(1, 1), nullptr, nullptr},
        {"513 samples", parse("always (x0 > 0)"), trace_of(513, 1), nullptr,
         "could not transpile to a GPU shader: trace length 513 exceeds the GPU temporal limit of 512; this runs "
         "on the CPU"},
        {"17 variables over 512 samples", parse(wide(17)), trace_of(512, 17), nullptr,
         "could not transpile to a GPU shader: a 17-variable formula over 512 samples exceeds the GPU temporal "
         "cell limit; this runs on the CPU"},
        {"16 variables over 512 samples", parse(wide(16)), trace_of(512, 16), nullptr, nullptr},
        {"17 nodes over 512 samples", parse("not not not not not not not not not not not not not not not "
                                             "(always (x0 > 0))"),
         trace_of(512, 1), nullptr,
         "could not transpile to a GPU shader: the formula lowers to 17 temporal nodes over 512 samples, past the "
         "GPU private-memory budget; this runs on the CPU"},
        {"a time not exact in 32 bits", parse("always (x0 > 0)"), trace_of(3, 1, 0.1), nullptr,
         "GPU run failed: a trace time is not exact in 32 bits"},
        {"the same trace, atemporal", parse("x0 > 0"), trace_of(3, 1, 0.1), nullptr, nullptr},
        {"a missing signal", parse("x0 > x1"), trace_of(3, 1), nullptr,
         "GPU run failed: the trace has no signal `x1`"},
        {"P inside", Formula::conjunction(gt0("x0"), Formula::probabilistic(formula::ProbComparison::Less, 0.5,
                                                                              gt0("x0"))),
         trace_of(3, 1), nullptr,
         "could not transpile to a GPU shader: the GPU path cannot evaluate `P` here; run this formula on the "
         "CPU monitor"},
    };
    // Stands in for a null registry pointer. Both branches of the conditional below are const
    // lvalues of the same type, so no registry is copied.
    const LiftingRegistry none;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Result<SamplingKernel> k =
            prepare_sampling_kernel(c.formula, c.trace, c.registry ? *c.registry : none, c.samples);
        if (c.message == nullptr) {
            EXPECT_TRUE(k.ok()) << k.error().message();
        } else {
            // A fatal assertion, since error() is read next. When a kernel is accepted that should
            // have been declined, the test ends at that row and later rows are not tried; a wrong
            // refusal or a wrong message lets the loop go on.
            ASSERT_FALSE(k.ok());
            EXPECT_EQ(k.error().message(), c.message);
        }
    }
}

// ---------------------------------------------------------------------------
// On a device: the kernels against the CPU evaluator.

/// Random formulas over x, y, z whose arithmetic stays where the GPU's
/// guards do not act (logarithms and roots of positive values, divisors
/// away from 0), so the GPU must agree with the CPU up to 32-bit rounding.
class FormulaGenerator {
public:
    // The seed fixes the stream of random numbers. Where two generating calls stand in one
    // concatenation the language leaves their order open, so another compiler may build other
    // formulas from the same seed; the tests therefore report the formula text and not just its
    // index.
    explicit FormulaGenerator(std::uint32_t seed) : rng_(seed) {}

    // At depth 0 only the first three choices are open, all leaves, which ends the recursion.
    // Variables hold two of those three, so constants are the rarer leaf.
    std::string term(int depth) {
        const int choice = depth <= 0 ? pick(3) : pick(14);
        switch (choice) {
        case 0: return variable();
        case 1: return constant();
        case 2: return variable();
        case 3: return "(" + term(depth - 1) + " + " + term(depth - 1) + ")";
        case 4: return "(" + term(depth - 1) + " - " + term(depth - 1) + ")";
        // Multiplying by a constant of at most 2 in size, and not by another term, keeps values
        // small enough for one fixed tolerance to fit.
        case 5: return "(" + term(depth - 1) + " * " + constant() + ")";
        // The divisor is at least 1, and at most 3 for the trace values of -2 to 2, so the guard
        // against vanishing divisors cannot fire.
        case 6: return "(" + term(depth - 1) + " / (abs(" + variable() + ") + 1))";
        // Both operands are built from plain variables. A remainder jumps where the dividend
        // crosses a multiple of the divisor, so a computed dividend off by one rounding could land
        // on the other side and differ by a whole divisor. Multiples of 1/8 are exact and avoid
        // that.
        case 7: return "(" + variable() + " % (abs(" + variable() + ") + 0.5))";
        // The argument is at least 1, away from the singularity at 0, where a small rounding error
        // would turn into a large one.
        case 8: return "ln(abs(" + term(depth - 1) + ") + 1)";
        case 9: return "log(abs(" + term(depth - 1) + ") + 2)";
        case 10: return "sqrt(abs(" + term(depth - 1) + "))";
        // With x, y and z between -2 and 2 the result lies between e^-1 and e, so nested use
        // cannot overflow.
        case 11: return "exp(" + variable() + " * 0.5)";
        case 12: return std::string(pick(2) ? "sin(" : "cos(") + term(depth - 1) + ")";
        default: return std::string(pick(2) ? "min(" : "max(") + term(depth - 1) + ", " + term(depth - 1) + ")";
        }
    }

    std::string predicate() {
        static const char* kCmp[] = {"<", "<=", ">", ">=", "==", "!="};
        // Term depths 2 and 1 bound the size of a comparison, whatever depth the surrounding
        // formula has.
        return "(" + term(2) + " " + kCmp[pick(6)] + " " + term(1) + ")";
    }

    // Depth is an upper bound: the default case may end a branch early with a predicate, so trees
    // come out uneven.
    std::string atemporal(int depth) {
        if (depth <= 0) return predicate();
        switch (pick(5)) {
        case 0: return "(not " + atemporal(depth - 1) + ")";
        case 1: return "(" + atemporal(depth - 1) + " and " + atemporal(depth - 1) + ")";
        case 2: return "(" + atemporal(depth - 1) + " or " + atemporal(depth - 1) + ")";
        case 3: return "(" + atemporal(depth - 1) + " implies " + atemporal(depth - 1) + ")";
        default: return predicate();
        }
    }

    std::string temporal(int depth) {
        // Depth 0 falls back to a small atemporal formula. Since the last four choices below are
        // plain connectives, a result may hold no temporal operator at all and then runs on the
        // atemporal kernel.
        if (depth <= 0) return atemporal(1);
        switch (pick(11)) {
        case 0: return "always" + interval() + " (" + temporal(depth - 1) + ")";
        case 1: return "eventually" + interval() + " (" + temporal(depth - 1) + ")";
        case 2: return "historically" + interval() + " (" + temporal(depth - 1) + ")";
        case 3: return "once" + interval() + " (" + temporal(depth - 1) + ")";
        case 4: return "(next (" + temporal(depth - 1) + "))";
        case 5: return "(" + temporal(depth - 1) + " until" + interval() + " " + temporal(depth - 1) + ")";
        case 6: return "(" + temporal(depth - 1) + " since" + interval() + " " + temporal(depth - 1) + ")";
        case 7: return "(not (" + temporal(depth - 1) + "))";
        case 8: return "(" + temporal(depth - 1) + " and " + atemporal(1) + ")";
        case 9: return "(" + temporal(depth - 1) + " or " + temporal(depth - 1) + ")";
        default: return "(" + atemporal(1) + " implies " + temporal(depth - 1) + ")";
        }
    }

private:
    // Returns 0 to n - 1 and needs n > 0. Dividing as unsigned keeps the result from being
    // negative.
    int pick(int n) { return static_cast<int>(rng_() % static_cast<std::uint32_t>(n)); }
    std::string variable() { return std::string(1, "xyz"[pick(3)]); }
    // Yields values from -2 to 2: a pick of 21 gives `5.0 / 8`, which is 0.625. The quotient has
    // no parentheses of its own; after a `*` it may group either way with the same result, because
    // dividing by 8 is exact.
    std::string constant() {
        // Multiples of 1/8 are exact in both precisions.
        return std::to_string(pick(33) - 16) + ".0 / 8";
    }
    // lo is 0 to 2 and a bounded upper end is lo plus 0 to 3, so lo <= hi holds and [2, 5] is the
    // farthest window. One in four is unbounded. From the later samples of an 8-sample trace such
    // windows reach past the end, which exercises truncated and empty windows.
    std::string interval() {
        const int lo = pick(3);
        if (pick(4) == 0) return "[" + std::to_string(lo) + ", inf]";
        return "[" + std::to_string(lo) + ", " + std::to_string(lo + pick(4)) + "]";
    }
    // Shared by all the methods, and each draw advances it. An extra call anywhere changes every
    // formula generated after it.
    std::mt19937 rng_;
};

/// A noise-free trace of 8 samples at integer times, values multiples of 1/8.
signal::Trace noise_free_trace(std::uint32_t seed) {
    std::mt19937 rng(seed);
    auto column = [&] {
        std::vector<double> v(8);
        // The cast to int comes before the subtraction, as the unsigned remainder minus 16 would
        // wrap for values below 16. The result runs from -2 to 2.
        for (double& x : v) x = static_cast<double>(static_cast<int>(rng() % 33) - 16) / 8.0;
        return v;
    };
    // Elements of a braced list are evaluated from left to right, so x, y and z take their columns
    // from the generator in a fixed order.
    return make_trace({0, 1, 2, 3, 4, 5, 6, 7}, {{"x", column()}, {"y", column()}, {"z", column()}});
}

/// The GPU's robustness of every one of `samples` samples, or nothing with a
/// skip reason.
std::optional<std::vector<float>> gpu_values(const Formula& f, const signal::Trace& trace,
                                             const LiftingRegistry& registry, std::uint32_t samples,
                                             std::string& why) {
    Result<SamplingKernel> k = prepare_sampling_kernel(f, trace, registry, samples);
    if (!k.ok()) {
        // Records a failure and leaves `why` empty. Callers then stop at their own assertion
        // instead of skipping, so a declined kernel cannot pass for a missing adapter.
        ADD_FAILURE() << k.error().message();
        return std::nullopt;
    }
    std::optional<GpuMonteCarloContext> context = kernel_context(*k, why);
    if (!context) return std::nullopt;
    // Tile index 0 and seed 42 are fixed, so calls with the same kernel repeat the same draws.
    GpuResult<std::vector<float>> values = detail::gpu_sample_robustness(*context, *k, Tile{0, samples}, 42);
    if (!values.ok()) {
        ADD_FAILURE() << values.error().message();
        return std::nullopt;
    }
    return std::move(values).value();
}

/// Equal up to 32-bit rounding, infinities equal. A sample whose verdict the
/// kernel marked uncertain (some comparison within its rounding bound of 0)
/// carries only its verdict, which must still be the CPU's here.
void expect_close(double cpu, float gpu) {
    // The bit pattern is copied out because NaNs cannot be told apart by comparing them as floats;
    // the two markers differ only in their low bits.
    std::uint32_t bits = 0;
    std::memcpy(&bits, &gpu, sizeof bits);
    if (bits == 0x7fc00001u || bits == 0x7fc00002u) {
        // The first marker stands for satisfied and the second for violated. Robustness of exactly
        // 0 counts as satisfied, the same rule the counts use.
        EXPECT_EQ(bits == 0x7fc00001u, cpu >= 0.0);
        return;
    }
    // Must come before the tolerance check: the difference of two equal infinities is NaN, and
    // EXPECT_NEAR would reject it.
    if (std::isinf(cpu)) {
        EXPECT_EQ(static_cast<double>(gpu), cpu);
        return;
    }
    // The tolerance is absolute up to size 1 and relative beyond: a CPU value of 50 allows 0.005.
    // A NaN other than the two markers fails here, since no comparison with it holds.
    EXPECT_NEAR(static_cast<double>(gpu), cpu, 1e-4 * std::max(1.0, std::fabs(cpu)));
}

TEST(SamplingKernelOnDevice, AgreesWithTheCpuOnNoiseFreeInputs) {
    SKIP_WITHOUT_RUNTIME();
    std::vector<std::string> formulas = {
        // Fixed cases at the edges of the windows.
        "next (next (next (next (next (next (next (x > 0)))))))",  // next at the last sample: -inf
        "always[10, 20](x > 0)",                                    // no sample in the window: +inf
        "eventually[10, inf](x > 0)",
        "historically[0, 2](x > y) and once[1, 3](y < z)",
        "(x > 0 until[0, 3] y > 0) or (z < 1 since[1, 2] x > y)",
    };
    // The twelve atemporal formulas are drawn before the twelve temporal ones from the same
    // generator, so changing the first count also changes the temporal formulas.
    FormulaGenerator gen(20261216);
    for (int i = 0; i < 12; ++i) formulas.push_back(gen.atemporal(3));
    for (int i = 0; i < 12; ++i) formulas.push_back(gen.temporal(3));
    for (std::size_t i = 0; i < formulas.size(); ++i) {
        SCOPED_TRACE(formulas[i]);
        const Formula f = parse(formulas[i]);
        // The index is the trace's seed, so each formula gets its own values, and one inserted in
        // the list shifts the traces of those after it.
        const signal::Trace trace = noise_free_trace(static_cast<std::uint32_t>(i));
        const Result<double> cpu = semantics::robustness_at_start(f, trace);
        ASSERT_TRUE(cpu.ok()) << cpu.error().message();
        std::string why;
        // Without noise all three samples must give the same robustness, so each one is compared
        // with the single CPU value.
        std::optional<std::vector<float>> gpu = gpu_values(f, trace, LiftingRegistry{}, 3, why);
        if (!gpu && !why.empty()) GTEST_SKIP() << why;
        ASSERT_TRUE(gpu);
        ASSERT_EQ(gpu->size(), 3u);
        for (const float g : *gpu) expect_close(*cpu, g);
    }
}

TEST(SamplingKernelOnDevice, GuardedArithmetic) {
    SKIP_WITHOUT_RUNTIME();
    // The kernels compute in 32 bits and guard what would trap or overflow.
    const signal::Trace trace = make_trace({0}, {{"x", {5}}, {"y", {0}}, {"n", {-8}}, {"tiny", {1e-10}}});
    // A sample whose divisor comes within 1e-9 of zero, or whose root,
    // logarithm, exponential or power leaves what the device evaluates as
    // the CPU, reports NaN, whatever the rest of the formula.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // A NaN value marks a row that must trip a guard, and its tolerance is unused. The comparisons
    // that expect a number are against 0, which makes the robustness equal to the left side: `x /
    // (y + 0.5)` is 5 / 0.5 = 10. In the row with `or`, the satisfied `x > 1` must not hide the
    // remainder by tiny on the other side. exp(500) is finite in 64 bits but far outside 32.
    const struct {
        const char* formula;
        double value;
        double tolerance;
    } cases[] = {
        {"x / y > 0", nan, 0.0},
        {"x % y > 0", nan, 0.0},
        {"x / tiny > 0", nan, 0.0},  // not 0 on the CPU, yet no 32-bit quotient agrees with it
        {"x > 1 or x % tiny > 2", nan, 0.0},
        {"x / (y + 0.5) > 0", 10.0, 0.0},
        {"ln(y) > 0", nan, 0.0},
        {"log(n) > 0", nan, 0.0},
        {"sqrt(n) > 0", nan, 0.0},
        {"exp(x * 100) > 0", nan, 0.0},
        {"exp(n * 100) > 0", nan, 0.0},
        {"n ^ 0.5 > 0", nan, 0.0},
        {"y ^ -1 > 0", nan, 0.0},
        {"ln(x) > 0", std::log(5.0), 1e-6},
        {"log(x) > 0", std::log10(5.0), 1e-6},
        {"sqrt(x) > 0", std::sqrt(5.0), 1e-6},
        {"exp(n) > 0", std::exp(-8.0), 1e-9},
        {"n ^ 3 > 0", -512.0, 1e-3},
        {"n ^ 2 > 0", 64.0, 1e-4},
        {"y ^ 0 > 0", 1.0, 0.0},
        {"y ^ 2 > 0", 0.0, 0.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.formula);
        std::string why;
        std::optional<std::vector<float>> gpu = gpu_values(parse(c.formula), trace, LiftingRegistry{}, 1, why);
        if (!gpu && !why.empty()) GTEST_SKIP() << why;
        ASSERT_TRUE(gpu);
        // NaN expectations are handled apart because EXPECT_NEAR cannot succeed when either side
        // is NaN.
        if (std::isnan(c.value)) {
            EXPECT_TRUE(std::isnan((*gpu)[0])) << (*gpu)[0];
        } else {
            EXPECT_NEAR((*gpu)[0], c.value, c.tolerance);
        }
    }
}

TEST(SamplingKernelOnDevice, VanishedDivisorsHandTheCountToTheCpu) {
    SKIP_WITHOUT_RUNTIME();
    // w and y are 0 plus Binomial(1, 0.5) where their trace is 0: about half
    // of the samples divide by 0. The tile reports exactly the samples whose
    // value came back NaN, for the atemporal kernel and for a temporal one
    // whose divisor vanishes at a later time; a divisor away from 0 counts
    // as before.
    const signal::Trace trace = make_trace(
        {0, 1, 2}, {{"w", {0, 1, 1}}, {"x", {1, 1, 1}}, {"y", {1, 1, 0}}, {"z", {1, 2, 3}}});
    // w is 0 at the first time and y at the last, and both gain a 0 or 1 with equal chance. In the
    // third row the first sample of y becomes 1 or 2, so the quotient is 1/2 or 1/3 against 0.4
    // and about half of the samples satisfy. In the fourth the noise is not read, and 1, 1/2 and
    // 1/3 satisfy in every sample.
    LiftingRegistry registry;
    registry.register_model("w", NoiseModel::binomial(1, 0.5).value());
    registry.register_model("y", NoiseModel::binomial(1, 0.5).value());
    const struct {
        const char* formula;
        bool vanishes;
    } cases[] = {
        {"x / w > 0", true},
        {"eventually (x % y > 0)", true},
        {"x / (abs(y) + 1) > 0.4", false},
        {"always (x / z > 0)", false},
    };
    constexpr std::uint32_t kSamples = 1000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.formula);
        Result<SamplingKernel> k = prepare_sampling_kernel(parse(c.formula), trace, registry, kSamples);
        ASSERT_TRUE(k.ok()) << k.error().message();
        std::string why;
        std::optional<GpuMonteCarloContext> context = kernel_context(*k, why);
        if (!context) GTEST_SKIP() << why;
        // The seed 5 and the sample count must match those of gpu_count_satisfying below. The two
        // calls then see the same draws, and their totals can be compared for equality rather than
        // roughly.
        GpuResult<std::vector<float>> values = detail::gpu_sample_robustness(*context, *k, Tile{0, kSamples}, 5);
        ASSERT_TRUE(values.ok()) << values.error().message();
        std::uint64_t nan = 0, satisfying = 0;
        for (const float v : *values) {
            nan += std::isnan(v);
            // A NaN compares false, so a sample with a vanished divisor is not counted as
            // satisfying.
            satisfying += v >= 0.0f;
        }
        GpuResult<std::uint64_t> count = gpu_count_satisfying(*context, *k, kSamples, 5);
        if (c.vanishes) {
            // 500 are expected with a standard deviation of about 16, so the bounds lie more than
            // six deviations away.
            EXPECT_GT(nan, 400u);
            EXPECT_LT(nan, 600u);
            ASSERT_FALSE(count.ok());
            // The count is withheld altogether when a guard fired, and the error carries the
            // number of affected samples, so the caller gets no partial count.
            const auto* vanished = count.error().get_if<gpu_err::GuardFired>();
            ASSERT_NE(vanished, nullptr) << count.error().message();
            EXPECT_EQ(vanished->samples, nan);
        } else {
            EXPECT_EQ(nan, 0u);
            ASSERT_TRUE(count.ok()) << count.error().message();
            EXPECT_EQ(*count, satisfying);
            EXPECT_GT(*count, 400u);
        }
    }
}

TEST(SamplingKernelOnDevice, NoiseIsDrawnPerSample) {
    SKIP_WITHOUT_RUNTIME();
    // x = 1 plus N(0, 1): the values are 1 + draws, and differ per sample;
    // times Dirac(2) they are exactly 2.
    const signal::Trace trace = make_trace({0, 1}, {{"x", {1, 1}}});
    LiftingRegistry additive;
    additive.register_model("x", NoiseModel::gaussian(0, 1).value());
    std::string why;
    // The robustness of `x > 0` is x itself, so the returned values are directly the recorded 1
    // plus the draw.
    std::optional<std::vector<float>> noisy = gpu_values(parse("x > 0"), trace, additive, 2000, why);
    if (!noisy && !why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(noisy);
    double sum = 0, sq = 0;
    for (const float v : *noisy) {
        sum += v;
        // Widened before multiplying, so the square is formed in 64 bits.
        sq += static_cast<double>(v) * v;
    }
    const double mean = sum / 2000, var = sq / 2000 - mean * mean;
    // Over 2000 samples the standard error is about 0.022 for the mean and 0.032 for the variance,
    // so both tolerances are more than four standard errors wide.
    EXPECT_NEAR(mean, 1.0, 0.1);
    EXPECT_NEAR(var, 1.0, 0.15);

    LiftingRegistry dirac;
    dirac.register_model("x", NoiseModel::dirac(2).value(), stats::NoiseInteraction::Multiplicative);
    // This goes through the temporal kernel, where `always` takes the smaller of two samples that
    // are both 1 * 2. Nothing is rounded, hence the exact comparison.
    std::optional<std::vector<float>> scaled = gpu_values(parse("always (x > 0)"), trace, dirac, 4, why);
    ASSERT_TRUE(scaled);
    for (const float v : *scaled) EXPECT_EQ(v, 2.0f);
}

TEST(SamplingKernelOnDevice, TilesCoverEverySampleOnce) {
    SKIP_WITHOUT_RUNTIME();
    // 16,776,961 samples run as a full tile and a tile of one sample, whose
    // generator is keyed by tile index 1.
    const signal::Trace trace = make_trace({0}, {{"x", {0}}});
    LiftingRegistry registry;
    registry.register_model("x", NoiseModel::gaussian(0, 1).value());
    Result<SamplingKernel> k = prepare_sampling_kernel(parse("x > 0"), trace, registry, kTileSamples + 1);
    ASSERT_TRUE(k.ok());
    std::string why;
    std::optional<GpuMonteCarloContext> context = kernel_context(*k, why);
    if (!context) GTEST_SKIP() << why;
    // Both counts use seed 7, so the full tile contributes the same number to each and their
    // difference is the single sample of the second tile.
    GpuResult<std::uint64_t> full = gpu_count_satisfying(*context, *k, kTileSamples, 7);
    GpuResult<std::uint64_t> both = gpu_count_satisfying(*context, *k, kTileSamples + 1, 7);
    ASSERT_TRUE(full.ok() && both.ok());
    // Reads the first sample of tile 0 and the only sample of tile 1. If the generator restarted
    // alike in every tile, the two values would be equal.
    GpuResult<std::vector<float>> first = detail::gpu_sample_robustness(*context, *k, Tile{0, 1}, 7);
    GpuResult<std::vector<float>> last = detail::gpu_sample_robustness(*context, *k, Tile{1, 1}, 7);
    ASSERT_TRUE(first.ok() && last.ok());
    EXPECT_NE((*first)[0], (*last)[0]);
    // The difference is unsigned. Should the longer run count fewer, it would wrap to a huge
    // number and fail, not pass unnoticed.
    EXPECT_EQ(*both - *full, (*last)[0] >= 0.0f ? 1u : 0u);
    // About half of the samples are positive.
    EXPECT_NEAR(static_cast<double>(*full) / kTileSamples, 0.5, 0.001);

    // The limit is 16,776,960 samples a tile times 4,294,967,295 tiles, that is 2^32 - 1, which
    // makes the 72056494509523200 in the message. One more sample must be refused by an error and
    // not attempted.
    GpuResult<std::uint64_t> over = gpu_count_satisfying(*context, *k, kMaxGpuSamples + 1, 7);
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error().message(),
              "72056494509523201 samples exceeds the GPU limit of 72056494509523200; the CPU path handles larger "
              "runs");
}

/// The estimate through the seam, in a process of its own: the
/// availability flag is settled once per process, and this one is settled
/// with CPU adapters allowed. Exits 0 when the GPU count was used.
[[noreturn]] void estimate_through_the_seam() {
    // Reports through stderr and the exit code, since the parent test sees nothing else of this
    // process. _Exit leaves at once, without running static destructors or exit handlers.
    auto fail = [](const std::string& why) {
        std::fprintf(stderr, "%s\n", why.c_str());
        std::_Exit(1);
    };
    // Has to precede install_backend and the first availability query, because the answer is then
    // kept for the life of the process. It is not lowered again, as the process ends with this
    // function.
    testing::set_accept_cpu_adapters(true);
    install_backend();
    if (!stats::gpu_available()) fail("the availability flag is false");
    const signal::Trace trace = make_trace({0, 1, 2}, {{"x", {0.5, 0.5, 0.5}}});
    LiftingRegistry registry;
    registry.register_model("x", NoiseModel::gaussian(0, 1).value());
    const Formula inner = parse_formula("x > 0").value();
    const Formula f = Formula::probabilistic(formula::ProbComparison::GreaterEqual, 0.6, inner);
    stats::SmcConfig config;
    config.samples = 100000;
    config.seed = 11;
    // Counts the formula inside the probability operator with the same trace, noise, sample count
    // and seed as the estimate below. These must stay in step with `config`, or the comparison of
    // the two counts means nothing.
    const std::optional<std::uint64_t> direct = gpu::gpu_monte_carlo_count(inner, trace, registry, 100000, 11);
    if (!direct) fail("the GPU attempt declined");
    Result<stats::SmcResult> estimate = stats::monte_carlo_check(f, trace, registry, config);
    if (!estimate.ok()) fail(estimate.error().message());
    // The exact match is the evidence that the estimate took its count from the GPU, as the result
    // is not otherwise asked where it was computed.
    if (estimate->satisfactions != *direct) fail("the estimate did not use the GPU count");
    // The standard error at 100,000 samples is about 0.0015, so 0.01 leaves wide room. 0.6915 is
    // above the threshold of 0.6, so the formula must also be reported as holding.
    if (std::fabs(estimate->probability - 0.6915) > 0.01 || !estimate->holds)  // P(N(0.5, 1) > 0)
        fail("probability " + std::to_string(estimate->probability));
    // With 99,999 samples the estimate counts on the CPU pool.
    config.samples = 99999;
    Result<stats::SmcResult> small = stats::monte_carlo_check(f, trace, registry, config);
    // Uses the same config as the estimate, including the lowered sample count, so an equal count
    // shows that the CPU path was taken.
    Result<std::uint64_t> cpu = stats::cpu_count_satisfying(inner, trace, registry, config);
    if (!small.ok() || !cpu.ok() || small->satisfactions != *cpu) fail("99999 samples did not count on the CPU");
    std::_Exit(0);
}

TEST(SamplingEstimateOnDevice, MonteCarloCheckCountsOnTheGpu) {
    SKIP_WITHOUT_RUNTIME();
    std::string why;
    // A trial kernel that shows whether an adapter exists. Without this check a machine that has
    // none would see the child exit with 1 and the test fail instead of skipping.
    Result<SamplingKernel> k =
        prepare_sampling_kernel(parse("x > 0"), make_trace({0}, {{"x", {0}}}), {}, stats::kGpuMinSamples);
    ASSERT_TRUE(k.ok());
    if (!kernel_context(*k, why)) GTEST_SKIP() << why;
    // In this style the child starts the test program afresh and runs this test up to the
    // statement below, instead of continuing from a fork. It thus begins with the availability
    // flag unsettled, whatever earlier tests did.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The exit code decides the result: 0 comes only from the end of the function, after all its
    // checks have passed.
    EXPECT_EXIT(estimate_through_the_seam(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace korvel::gpu
