// Monitors from templates: the settings carried from the verification table
// (present, partly present, absent, unvalidated) and the customized formula.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

#include "formula/formula.h"
#include "signal/trace.h"
#include "test_helpers.h"
#include "spec_builder/reader_test_support.h"
#include "spec_builder/readers.h"
#include "spec_builder/registry.h"
#include "spec_builder/verification.h"

namespace korvel::spec_builder {
namespace {

using test_support::from_toml;
using test_support::library;

// Has no verification table, so each case can append its own; the final newline lets an appended
// header start on a fresh line. The default of 2.0 for `c` is what turns `x < {c}` into `x < 2`
// below.
const std::string kHead =
    "[metadata]\nname = \"V\"\ndomain = \"t\"\n[parameters]\nc = { type = \"float\", default = 2.0 }\n"
    "[formulas]\ndeterministic = \"always[0, 5](x < {c})\"\nprobabilistic = \"P >= 0.9(x < {c})\"\n";

TEST(Verification, MonitorSettingsFromTheTable) {
    struct Case {
        const char* tables;
        std::uint64_t samples;
        double confidence;
        std::uint64_t particles;
    };
    // The first three rows expect untouched defaults: no table, an empty one, and sprt alone,
    // whose `max_samples = 7` must not reach the sample count. The last row holds 2^63 - 1, the
    // largest signed 64-bit integer, to show that a large budget arrives without rounding or
    // narrowing.
    const Case cases[] = {
        {"", 10000, 0.95, 4096},
        {"[verification]\n", 10000, 0.95, 4096},
        {"[verification.sprt]\np0 = 0.1\np1 = 0.2\nalpha = 0.05\nbeta = 0.05\nmax_samples = 7\n", 10000, 0.95, 4096},
        {"[verification.smc]\nconfidence = 0.9\nsample_budget = 123\n", 123, 0.9, 4096},
        {"[verification.ams]\nnum_particles = 77\nmax_steps = 3\n", 10000, 0.95, 77},
        {"[verification.smc]\nconfidence = 0.99\nsample_budget = 5\n[verification.ams]\nnum_particles = 9\n"
         "max_steps = 1\n",
         5, 0.99, 9},
        // Carried as read: the checks that use them judge them.
        {"[verification.smc]\nconfidence = 1.5\nsample_budget = 0\n[verification.ams]\nnum_particles = 0\n"
         "max_steps = 0\n",
         0, 1.5, 0},
        {"[verification.smc]\nconfidence = 0.5\nsample_budget = 9223372036854775807\n", 9223372036854775807u, 0.5,
         4096},
    };
    for (const Case& c : cases) {
        // The rows share these assertions, so a failure prints the row's TOML to tell which one
        // broke.
        SCOPED_TRACE(c.tables);
        const Result<monitor::Monitor> m = build_monitor(from_toml(kHead + c.tables));
        ASSERT_TRUE(m.ok()) << m.error().message();
        const monitor::Config& config = m->config();
        EXPECT_EQ(config.sampling.samples, c.samples);
        // Exact equality is meant: the confidence is copied, not computed, so it must match the
        // literal to the last bit.
        EXPECT_EQ(config.sampling.confidence, c.confidence);
        // No row can set the seeds, method, margin or time mode, so their expected values are
        // constants rather than columns of the table.
        EXPECT_EQ(config.sampling.seed, 42u);
        EXPECT_EQ(config.sampling.method, stats::IntervalMethod::Wilson);
        EXPECT_EQ(config.splitting.particles, c.particles);
        EXPECT_EQ(config.splitting.margin, 0.0);
        EXPECT_EQ(config.splitting.seed, 42u);
        EXPECT_EQ(config.time, monitor::TimeMode::Discrete);
        EXPECT_FALSE(m->streaming());
        // The deterministic text, never the probabilistic one.
        EXPECT_TRUE(m->formula() == *formula::parse_formula("always[0, 5](x < 2)"));
    }
}

TEST(Verification, OvershootMonitor) {
    const Result<monitor::Monitor> m = build_monitor(library("controls/overshoot"));
    ASSERT_TRUE(m.ok()) << m.error().message();
    EXPECT_EQ(m->config().sampling.samples, 1000u);
    EXPECT_EQ(m->config().sampling.confidence, 0.95);
    EXPECT_EQ(m->config().splitting.particles, 1000u);
    // Both sides are compared as formulas, so the expected text goes through the parser too.
    EXPECT_TRUE(m->formula() == *formula::parse_formula("always[0, 30](output - reference < 0.05 * 1)"));

    // The variant swaps the operands, `output - reference` becoming `reference - output`, while
    // the override of `T` moves the window's end from 30 to 45.
    SpecBuilder down = library("controls/overshoot");
    down.variants.push_back("step_down");
    down.overrides.emplace_back("T", 45.0);
    const Result<monitor::Monitor> d = build_monitor(down);
    ASSERT_TRUE(d.ok()) << d.error().message();
    EXPECT_TRUE(d->formula() == *formula::parse_formula("always[0, 45](reference - output < 0.05 * 1)"));
    // Variants and values change the formula only.
    EXPECT_EQ(d->config().sampling.samples, 1000u);
    EXPECT_EQ(d->config().splitting.particles, 1000u);

    // The monitor runs: the overshoot of 0.02 leaves a margin of 0.03.
    const signal::Trace trace =
        test_helpers::make_trace({0.0, 1.0, 2.0}, {{"output", {0.0, 1.02, 1.0}}, {"reference", {1.0, 1.0, 1.0}}});
    // The margin at each sample is 0.05 - (output - reference): 1.05 at time 0, 0.03 at 1 and 0.05
    // at 2. `always` takes the smallest, 0.03. The trace ends at 2, well before the window's end
    // at 30, and a result is still expected.
    const Result<double> rho = m->robustness(trace);
    ASSERT_TRUE(rho.ok()) << rho.error().message();
    // A tolerance is needed because 1.02 and 0.05 have no exact binary form.
    EXPECT_NEAR(*rho, 0.03, 1e-12);
}

TEST(Verification, Failures) {
    // A text that does not parse: the parser's error; the settings are still
    // readable from the template.
    const SpecBuilder broken = from_toml(
        "[metadata]\nname = \"V\"\ndomain = \"t\"\n[parameters]\n[formulas]\ndeterministic = \"always[0, 5](x <)\"\n"
        "[verification.smc]\nconfidence = 0.9\nsample_budget = 1\n");
    // Reading the template succeeds even with the malformed formula; the text is parsed only when
    // the monitor is built, so the error surfaces here.
    const Result<monitor::Monitor> m = build_monitor(broken);
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error().kind(), ErrorKind::Parse);
    EXPECT_EQ(monitor_config(broken.spec).sampling.samples, 1u);

    SpecBuilder unknown = from_toml(kHead);
    // Adding an override checks nothing by itself. The name `d` is refused when the formula is
    // built, with a message listing the one parameter that `kHead` defines.
    unknown.overrides.emplace_back("d", 1.0);
    EXPECT_EQ(build_monitor(unknown).error().message(),
              "invalid specification configuration: parameter 'd' is not defined in 'V'; available: [c]");
}

}  // namespace
}  // namespace korvel::spec_builder
