/*
 * Pins the texts callers see when a GPU path refuses work, and the lowering of noise models to the
 * numbers a shader reads. Errors are built directly and compared as display text and as CoreError.
 * Noise models go through noise_model_to_gpu_slot to a family code with four doubles, and
 * gpu_noise_slot packs such a code into eight floats. Nothing here requests a device.
 */
#include "gpu/gpu_error.h"

#include <gtest/gtest.h>

#include "gpu/noise_slot.h"
#include "test_helpers.h"

namespace korvel::gpu {

namespace noise = stats::noise;
using stats::NoiseModel;
namespace {

using test_helpers::ok;

TEST(GpuError, DisplayTextsAndConversion) {
    struct Case {
        GpuError error;
        const char* text;
    };
    // Both sample counts lie above 2^53, where a double can no longer hold each integer:
    // 72056494509523201 would round to ...200 and look equal to the limit. The row therefore
    // passes only if the counts are printed as integers.
    const Case cases[] = {
        {gpu_err::NoAdapter{}, "no compatible GPU adapter is present"},
        {gpu_err::DeviceRequest{"lost"}, "could not create a GPU device: lost"},
        {gpu_err::Readback{"map"}, "could not read GPU results back: map"},
        {gpu_err::ShaderCompile{"bad"}, "the GPU shader did not compile: bad"},
        {gpu_err::SampleLimit{72056494509523201ull, 72056494509523200ull},
         "72056494509523201 samples exceeds the GPU limit of 72056494509523200; the CPU path handles "
         "larger runs"},
        {gpu_err::UnsupportedNoise{"bootstrap"},
         "the bootstrap noise family has no GPU sampler; this runs on the CPU"},
        {gpu_err::GuardFired{3}, "a guard of the 32-bit evaluation fired in 3 samples; this estimate runs on the CPU"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.error.message(), c.text);
        CoreError core = c.error.to_core_error();
        ASSERT_EQ(core.kind(), ErrorKind::GpuFailed);
        std::string shown = "GPU run failed: ";
        shown += c.text;
        EXPECT_EQ(core.message(), shown);
    }
}

TEST(GpuNoiseSlot, FamilyCodesAndParameters) {
    struct Case {
        NoiseModel model;
        std::uint32_t code;
        std::array<double, 4> params;
    };
    // Parameters keep their constructor order and unused places are zero. They are compared as
    // doubles, so narrowing to float must wait for gpu_noise_slot.
    const Case cases[] = {
        {ok(NoiseModel::dirac(2.5)), 5, {2.5, 0, 0, 0}},
        {ok(NoiseModel::gaussian(1, 2)), 1, {1, 2, 0, 0}},
        {ok(NoiseModel::uniform(-1, 3)), 4, {-1, 3, 0, 0}},
        {ok(NoiseModel::log_normal(0.5, 0.25)), 2, {0.5, 0.25, 0, 0}},
        {ok(NoiseModel::exponential(4)), 3, {4, 0, 0, 0}},
        {ok(NoiseModel::gamma(2, 3)), 11, {2, 3, 0, 0}},
        {ok(NoiseModel::beta(2, 5)), 12, {2, 5, 0, 0}},
        {ok(NoiseModel::weibull(1.5, 2)), 6, {1.5, 2, 0, 0}},
        {ok(NoiseModel::rayleigh(0.7)), 7, {0.7, 0, 0, 0}},
        {ok(NoiseModel::gumbel(1, 0.5)), 8, {1, 0.5, 0, 0}},
        {ok(NoiseModel::cauchy(0, 2)), 9, {0, 2, 0, 0}},
        {ok(NoiseModel::student_t(3, 1, 2)), 13, {3, 1, 2, 0}},
        {ok(NoiseModel::truncated_normal(0, 1, -1, 2)), 10, {0, 1, -1, 2}},
        {ok(NoiseModel::poisson(29.9)), 14, {29.9, 0, 0, 0}},
        {ok(NoiseModel::binomial(12, 0.25)), 15, {12, 0.25, 0, 0}},
    };
    for (const Case& c : cases) {
        GpuResult<GpuNoiseCode> got = noise_model_to_gpu_slot(c.model);
        ASSERT_TRUE(got.ok()) << c.model.repr();
        EXPECT_EQ(got->code, c.code) << c.model.repr();
        EXPECT_EQ(got->params, c.params) << c.model.repr();
    }

    // The slot layout is code, flag, four parameters, two zeros. 0.1 is stored as 0.1f, so the
    // comparison is exact.
    GpuNoiseSlot slot = gpu_noise_slot(*noise_model_to_gpu_slot(ok(NoiseModel::truncated_normal(0.1, 1, -1, 2))), true);
    EXPECT_EQ(slot, (GpuNoiseSlot{10.0f, 1.0f, 0.1f, 1.0f, -1.0f, 2.0f, 0.0f, 0.0f}));
    // With false the flag at index 1 is 0; the code and parameters don't affect it.
    EXPECT_EQ(gpu_noise_slot({1, {0, 1, 0, 0}}, false)[1], 0.0f);
}

TEST(GpuNoiseSlot, BootstrapAndMixtureHaveNoSampler) {
    NoiseModel boot = ok(NoiseModel::bootstrap({0.1, -0.2}));
    NoiseModel mix = ok(NoiseModel::mixture({0.5, 0.5}, {ok(NoiseModel::gaussian(0, 1)),
                                                          ok(NoiseModel::gaussian(1, 1))}));
    // The pairs hold references, so boot and mix must outlive the loop.
    for (auto& [model, word] : {std::pair<const NoiseModel&, const char*>{boot, "bootstrap"},
                                std::pair<const NoiseModel&, const char*>{mix, "mixture"}}) {
        GpuResult<GpuNoiseCode> got = noise_model_to_gpu_slot(model);
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.error().message(),
                  std::string("the ") + word + " noise family has no GPU sampler; this runs on the CPU");
    }
}

}  // namespace
}  // namespace korvel::gpu
