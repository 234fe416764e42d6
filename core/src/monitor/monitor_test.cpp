/*
 * Checks how a monitor answers from a stream of samples and from a finished trace. The streaming
 * calls share one compiled stream, built on first need and kept across resets; a formula that
 * cannot stream fails at that build. The offline calls take a whole trace, leave the stream
 * unbuilt and follow the configured time mode. The last test feeds a trace straight into a
 * compiled stream, where sample times must increase until a reset.
 */
#include "monitor/monitor.h"

#include "semantics/dense.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "test_helpers.h"

namespace korvel::monitor {
namespace {

using namespace test_helpers;
using semantics::compile_stream_monitor;
using semantics::dense_robustness_at_start;
using semantics::dense_robustness_samples;
using semantics::StreamMonitor;
using semantics::StreamVerdict;

// An exact verdict passes its value through. A pending one gives the midpoint when both bounds are
// finite, (-2 + 4) / 2 = 1, the infinite bound when just one is, and NaN when both are. The row
// with 1e308 and 1.7e308 needs a midpoint formed without adding the bounds first, because their
// sum overflows to infinity.
TEST(RobustnessFromVerdict, Table) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        StreamVerdict verdict;
        double value;
        bool satisfied;
    };
    const std::vector<Case> cases = {
        {StreamVerdict::Exact(2), 2, true},
        {StreamVerdict::Exact(0), 0, true},
        {StreamVerdict::Exact(-0.0), -0.0, true},
        {StreamVerdict::Exact(-0.5), -0.5, false},
        {StreamVerdict::Exact(nan), nan, false},
        {StreamVerdict::Exact(kInf), kInf, true},
        {StreamVerdict::Pending(-kInf, kInf), nan, false},
        {StreamVerdict::Pending(-2, 4), 1, true},
        {StreamVerdict::Pending(-4, 2), -1, false},
        {StreamVerdict::Pending(3, kInf), kInf, true},
        {StreamVerdict::Pending(-kInf, 5), -kInf, false},
        {StreamVerdict::Pending(1e308, 1.7e308), 1.35e308, true},
        {StreamVerdict::Pending(-1.7e308, -1e308), -1.35e308, false},
    };
    for (const auto& c : cases) {
        const Robustness r = robustness_from_verdict(c.verdict);
        EXPECT_EQ(r.resolved, c.verdict.exact());
        // The table holds NaN and -0.0, where == is no use: NaN never equals itself, and -0.0
        // equals 0.0.
        EXPECT_TRUE(same_bits(r.value, c.value)) << r.value << " want " << c.value;
        // Zero of either sign counts as satisfied and NaN does not, so the flag is not simply the
        // opposite of value < 0.
        EXPECT_EQ(r.satisfied, c.satisfied) << c.value;
        EXPECT_TRUE(same_bits(r.lower, c.verdict.lower));
        EXPECT_TRUE(same_bits(r.upper, c.verdict.upper));
    }
}

// Tests below pass a bare Config{} and rely on discrete time being the default.
TEST(MonitorConfig, Defaults) {
    const Config c;
    EXPECT_EQ(c.time, TimeMode::Discrete);
    EXPECT_EQ(c.sampling.samples, 10000u);
    EXPECT_EQ(c.sampling.confidence, 0.95);
    EXPECT_EQ(c.sampling.seed, 42u);
    EXPECT_EQ(c.sampling.method, stats::IntervalMethod::Wilson);
    EXPECT_EQ(c.splitting.particles, 4096u);
    EXPECT_EQ(c.splitting.margin, 0.0);
    EXPECT_EQ(c.splitting.seed, 42u);
}

TEST(Monitor, StreamIsBuiltOnFirstUseAndKept) {
    Monitor m(Formula::always({0, 1}, gt0("x")), Config{});
    EXPECT_FALSE(m.streaming());
    m.reset();  // nothing to reset, nothing compiled
    EXPECT_FALSE(m.streaming());
    EXPECT_FALSE(m.last_probability());

    auto idx = m.symbol_index("x");
    ASSERT_TRUE(idx.ok());
    EXPECT_EQ(*idx, 0u);
    EXPECT_TRUE(m.streaming());
    // Kept for the comparison after the reset below, which must clear this stream in place and not
    // replace it.
    StreamMonitor* first = *m.stream();

    const double x = 2;
    auto r = m.update_packed(std::span<const double>(&x, 1), 0);
    ASSERT_TRUE(r.ok());
    // The window [0, 1] is still open at time 0. Its minimum can only fall from 2, so 2 is the
    // upper bound, and nothing yet limits it from below.
    EXPECT_EQ(*r, StreamVerdict::Pending(-kInf, 2));
    m.reset();
    EXPECT_EQ(*m.stream(), first);
    const std::pair<std::string_view, double> pair{"x", 2};
    // Time 0 was already fed above and is accepted again because the reset cleared the stream's
    // clock.
    EXPECT_TRUE(m.update(std::span(&pair, 1), 0).ok());
    EXPECT_FALSE(m.last_probability());
}

TEST(Monitor, AFormulaThatCannotStreamFailsEveryTime) {
    Monitor m(Formula::probabilistic(formula::ProbComparison::GreaterEqual, 0.9, gt0("x")), Config{});
    const char* text = "unsupported: probabilistic operators need the statistical monitor";
    const double x = 1;
    const std::pair<std::string_view, double> pair{"x", 1};
    // The second round shows that a failed build is not taken for a usable stream later: the same
    // error comes back.
    for (int i = 0; i < 2; ++i) {
        auto a = m.update(std::span(&pair, 1), i);
        ASSERT_FALSE(a.ok());
        EXPECT_EQ(a.error().message(), text);
        auto b = m.update_packed(std::span<const double>(&x, 1), i);
        EXPECT_EQ(b.error().message(), text);
        auto c = m.symbol_index("x");
        EXPECT_EQ(c.error().message(), text);
        EXPECT_FALSE(m.streaming());
    }
    m.reset();
    EXPECT_FALSE(m.last_probability());
}

/// A trace with the one signal x.
signal::Trace x_trace(std::vector<double> times, std::vector<double> x) {
    return make_trace(std::move(times), {{"x", std::move(x)}});
}

TEST(Monitor, OfflineQuestionsInDiscreteTime) {
    Monitor m(gt0("x"), Config{});
    const signal::Trace t = x_trace({0, 1, 2, 3}, {1, -1, -2, 3});
    EXPECT_EQ(*m.robustness(t), 1.0);
    EXPECT_EQ(*m.robustness_signal(t), (std::vector<double>{1, -1, -2, 3}));
    auto spans = m.violations(t);
    ASSERT_TRUE(spans.ok());
    ASSERT_EQ(spans->size(), 1u);
    EXPECT_EQ((*spans)[0].start, 1.0);
    // The span ends at the last sample below zero, time 2, not at time 3 where x is positive
    // again.
    EXPECT_EQ((*spans)[0].end, 2.0);
    EXPECT_FALSE(m.streaming());

    const signal::Trace empty = x_trace({}, {});
    const char* text = "cannot evaluate robustness over an empty trace; add at least one timed sample first";
    EXPECT_EQ(m.robustness(empty).error().message(), text);
    EXPECT_EQ(m.robustness_signal(empty).error().message(), text);
    EXPECT_EQ(m.violations(empty).error().message(), text);

    Monitor p(Formula::probabilistic(formula::ProbComparison::GreaterEqual, 0.9, gt0("x")), Config{});
    EXPECT_EQ(p.robustness(t).error().kind(), ErrorKind::NeedsStatistics);
}

TEST(Monitor, OfflineQuestionsInDenseTime) {
    Config dense;
    dense.time = TimeMode::Dense;
    // eventually[0,0.5] x > 0 over x = -1, 1: linear between samples, the
    // value at time 0 is x(0.5) = 0; in discrete time no sample lies in the window but the first.
    const Formula f = Formula::eventually({0, 0.5}, gt0("x"));
    Monitor m(formula::clone_formula(f), dense);
    const signal::Trace t = x_trace({0, 1}, {-1, 1});
    EXPECT_EQ(*m.robustness(t), *dense_robustness_at_start(f, t));
    EXPECT_EQ(*m.robustness(t), 0.0);
    EXPECT_EQ(*Monitor(formula::clone_formula(f), Config{}).robustness(t), -1.0);
    EXPECT_EQ(*m.robustness_signal(t), *dense_robustness_samples(f, t));
    auto spans = m.violations(t);
    ASSERT_TRUE(spans.ok());
    // Until the trace ends, the window at time t reaches up to x(t + 0.5) = 2t, which is zero at
    // time 0 and positive after. Touching zero is no violation.
    EXPECT_TRUE(spans->empty());

    const signal::Trace empty = x_trace({}, {});
    EXPECT_EQ(m.robustness(empty).error().kind(), ErrorKind::EmptyTrace);
    EXPECT_EQ(m.robustness_signal(empty).error().kind(), ErrorKind::EmptyTrace);
    EXPECT_EQ(m.violations(empty).error().kind(), ErrorKind::EmptyTrace);
}

TEST(StreamRun, FeedsTheTraceInOrderAndContinuesTheStream) {
    auto m = compile_stream_monitor(Formula::always({0, 1}, gt0("x")));
    ASSERT_TRUE(m.ok());
    const signal::Trace t = x_trace({0, 1, 2}, {5, 3, 4});
    auto r = stream_run(*m, t);
    ASSERT_TRUE(r.ok());
    // At time 1 the window closes with min(5, 3) = 3, and the later 4 leaves the verdict there.
    EXPECT_EQ(*r, (std::vector<StreamVerdict>{StreamVerdict::Pending(-kInf, 5), StreamVerdict::Exact(3),
                                              StreamVerdict::Exact(3)}));
    // The trace continues the stream: replaying it fails at its first sample.
    auto again = stream_run(*m, t);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().kind(), ErrorKind::NonIncreasingTime);
    reset(*m);
    EXPECT_EQ(*stream_run(*m, t), *r);

    // A missing signal is reported before anything is fed.
    auto two = compile_stream_monitor(Formula::conjunction(gt0("x"), gt0("w")));
    auto missing = stream_run(*two, t);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().get_if<err::UnknownVariable>()->name, "w");
    // The trace does hold x, so a recorded time would mean that a sample went in before w was
    // missed.
    EXPECT_FALSE(two->last_time());

    // A failing sample keeps the samples before it fed.
    auto div = compile_stream_monitor(Formula::predicate(
        Expr::binary(formula::BinaryOp::Div, Expr::literal(1), Expr::variable("x")), Comparison::Greater,
        Expr::literal(0)));
    const signal::Trace zero = x_trace({0, 1, 2}, {1, 0, 2});
    EXPECT_EQ(stream_run(*div, zero).error().kind(), ErrorKind::DivisionByZero);
    // 1 / x fails at the second sample, where x is 0. The stream's time is then that sample's own
    // 1.0, and the sample at time 2 was not fed.
    EXPECT_EQ(div->last_time(), 1.0);

    // No samples: no verdicts.
    EXPECT_TRUE(stream_run(*m, x_trace({}, {}))->empty());
}

}  // namespace
}  // namespace korvel::monitor
