/*
 * Checks that resampling a trace in one call and through a prepared copy give the same columns and
 * the same errors, and pins the values with small hand-computable traces. Expected results are
 * compared exactly, not within a tolerance, so the fixed inputs have answers that a double holds
 * exactly. A randomized test then compares the two routes bit for bit, and the last test changes
 * the source after preparing to show that the prepared copy keeps its own data.
 */
#include "signal/prepared_trace.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "test_helpers.h"

namespace korvel::signal {
namespace {

using Kind = Interpolation;
constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
// The loops below run the same checks under each of these; an interpolation absent from this list
// is not covered by them.
constexpr Kind kinds[] = {Kind::Linear, Kind::ZeroOrderHold, Kind::CubicSpline};

using test_helpers::make_trace;

// Compares bytes rather than values, so 0.0 and -0.0 differ and a NaN equals a NaN of the same
// bits, neither of which holds for ==.
bool bit_identical(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

// The names are asserted first because the loop indexes both traces by a's column count. A failed
// ASSERT leaves only this helper, not the test that called it.
void expect_same_trace(const Trace& a, const Trace& b) {
    ASSERT_TRUE(bit_identical(a.times(), b.times()));
    ASSERT_EQ(a.names(), b.names());
    for (std::size_t i = 0; i < a.signal_count(); ++i) {
        EXPECT_TRUE(bit_identical(a.values_at(i), b.values_at(i))) << a.name_at(i);
    }
}

TEST(Resample, ColumnsReadOffAtTheQueries) {
    // "x" is given before "a", while the result must list "a" first, in byte order. The uneven
    // time steps (1, 2, 1) make the spline depend on the interval widths.
    const Trace src = make_trace({0, 1, 3, 4}, {{"x", {1, 2, 0, 1}}, {"a", {0, 4, 8, 0}}});
    struct Case {
        Kind kind;
        std::vector<double> queries;
        std::vector<double> a, x;
    };
    // Queries outside 0..4 take the end values. At 2, halfway from a = 4 to a = 8, linear gives 6
    // and the hold keeps 4. The spline has zero second derivative at both ends and 1.5 and -10.5
    // at times 1 and 3, which lifts the 6 to 8.25. With no queries, both columns must still exist,
    // empty.
    const Case cases[] = {
        {Kind::CubicSpline, {-1, 0.5, 2, 3.5, 9}, {0, 1.90625, 8.25, 4.65625, 0}, {1, 1.6875, 1, 0.3125, 1}},
        {Kind::Linear, {-1, 0.5, 2, 3.5, 9}, {0, 2, 6, 4, 0}, {1, 1.5, 1, 0.5, 1}},
        {Kind::ZeroOrderHold, {-1, 0.5, 2, 3.5, 9}, {0, 0, 4, 8, 0}, {1, 1, 2, 0, 1}},
        {Kind::CubicSpline, {}, {}, {}},
    };
    for (const Case& c : cases) {
        auto r = resample(src, c.queries, c.kind);
        ASSERT_TRUE(r.ok()) << r.error().message();
        EXPECT_EQ(r->times(), c.queries);
        EXPECT_EQ(r->names(), (std::vector<std::string>{"a", "x"}));
        EXPECT_EQ(*r->get("a"), c.a) << int(c.kind);
        EXPECT_EQ(*r->get("x"), c.x) << int(c.kind);
    }
}

TEST(Resample, SingleSampleAndColumnlessSources) {
    const Trace one = make_trace({2}, {{"v", {-3}}});
    for (Kind kind : kinds) {
        auto r = resample(one, std::vector<double>{0, 2, 5}, kind);
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(*r->get("v"), (std::vector<double>{-3, -3, -3}));
        // One time leaves no interval to fit, so even the spline kind stores no table and each
        // query reads the single sample.
        EXPECT_FALSE(PreparedTrace::prepare(one, kind).entries()[0].table.has_value());
    }
    auto bare = resample(Trace::indexed(3), std::vector<double>{0.5}, Kind::Linear);
    ASSERT_TRUE(bare.ok());
    EXPECT_EQ(bare->len(), 1u);
    EXPECT_EQ(bare->signal_count(), 0u);
}

TEST(Resample, Errors) {
    const Trace src = make_trace({0, 1, 2}, {{"x", {0, 1, 0}}});
    const Trace empty = make_trace({}, {});
    // Between the samples, b's difference overflows to +inf and c's to -inf. The expected "inf"
    // therefore shows that b is reported first, although c was added before it.
    const Trace overflow =
        make_trace({0, 1}, {{"a", {0, 1}}, {"c", {1.7e308, -1.7e308}}, {"b", {-1.7e308, 1.7e308}}});
    struct Case {
        const char* name;
        // A reference, so the traces above must outlive the cases; the message pointers into
        // empty_text need the same.
        const Trace& source;
        std::vector<double> queries;
        const char* message;
    };
    const std::string empty_text =
        "cannot evaluate robustness over an empty trace; add at least one timed sample first";
    const Case cases[] = {
        {"empty source", empty, {0, 1}, empty_text.c_str()},
        {"empty source before bad queries", empty, {nan, 1, 0}, empty_text.c_str()},
        {"empty source, no queries", empty, {}, empty_text.c_str()},
        {"decreasing", src, {0, 2, 1}, "trace times must strictly increase, but time 1 does not follow 2"},
        {"repeated", src, {0.5, 0.5}, "trace times must strictly increase, but time 0.5 does not follow 0.5"},
        {"NaN query", src, {0, nan}, "a trace time was not finite: NaN"},
        {"infinite query", src, {-inf}, "a trace time was not finite: -inf"},
        {"finiteness before order", src, {1, inf, 0}, "a trace time was not finite: inf"},
        // The first column in name order that overflows is reported.
        {"overflow", overflow, {0.5}, "a trace value was not finite: inf"},
    };
    for (const Case& c : cases) {
        for (Kind kind : kinds) {
            // A hold returns a stored sample without arithmetic, so nothing overflows and there is
            // no error to expect.
            if (std::strcmp(c.name, "overflow") == 0 && kind == Kind::ZeroOrderHold) continue;
            auto direct = resample(c.source, c.queries, kind);
            ASSERT_FALSE(direct.ok()) << c.name;
            EXPECT_EQ(direct.error().message(), c.message) << c.name << " " << int(kind);
            // Preparing returns no error itself, even for an empty or overflowing source; the
            // failure appears when the prepared trace is resampled.
            auto prepared = PreparedTrace::prepare(c.source, kind).resample(c.queries);
            ASSERT_FALSE(prepared.ok()) << c.name;
            EXPECT_EQ(prepared.error().message(), c.message) << c.name << " " << int(kind);
        }
    }
}

TEST(PreparedTrace, TablesExactlyForSplinesOverSeveralTimes) {
    const Trace src = make_trace({0, 1, 2}, {{"b", {0, 1, 0}}, {"a", {1, 1, 1}}});
    for (Kind kind : kinds) {
        const PreparedTrace p = PreparedTrace::prepare(src, kind);
        EXPECT_EQ(p.interp(), kind);
        EXPECT_EQ(p.times(), src.times());
        ASSERT_EQ(p.entries().size(), 2u);
        EXPECT_EQ(p.entries()[0].name, "a");
        EXPECT_EQ(p.entries()[1].values, (std::vector<double>{0, 1, 0}));
        EXPECT_EQ(p.entries()[1].table.has_value(), kind == Kind::CubicSpline);
    }
    const PreparedTrace spline = PreparedTrace::prepare(src, Kind::CubicSpline);
    const auto& table = *spline.entries()[1].table;
    // Each segment holds the linear, quadratic and cubic coefficients in the offset from its left
    // time. The first gives 0 + 1.5 - 0.5 = 1 at offset 1, the second 1 - 1.5 + 0.5 = 0, matching
    // the samples of b.
    EXPECT_EQ(table, (std::vector<SplineSegment>{{1.5, 0, -0.5}, {0, -1.5, 0.5}}));
    EXPECT_TRUE(PreparedTrace::prepare(make_trace({}, {}), Kind::CubicSpline).entries().empty());
}

TEST(PreparedTrace, BitIdenticalToOneShotResampling) {
    std::mt19937_64 gen(5);
    std::uniform_real_distribution<double> step(0.01, 1.5), val(-100, 100);
    for (int trial = 0; trial < 20; ++trial) {
        // Sizes run 1, 8, 15, ... up to 134, so the first trial also covers the single-sample
        // case.
        const std::size_t n = 1 + trial * 7;
        std::vector<double> times(n);
        double now = val(gen);
        // Each step is at least 0.01, which keeps the times strictly increasing as make_trace
        // needs.
        for (double& t : times) t = (now += step(gen));
        Trace src = make_trace(times, {});
        for (const char* name : {"speed", "alt", "Z", ""}) {
            std::vector<double> v(n);
            for (double& x : v) x = val(gen);
            ASSERT_TRUE(src.add_signal(name, v).ok());
        }
        std::vector<double> queries;
        for (double q = times.front() - 1; q < times.back() + 1; q += step(gen) / 3) queries.push_back(q);
        // The loop stops below the last time plus 1, so this query still increases and lies past
        // the end.
        queries.push_back(times.back() + 2);
        for (Kind kind : kinds) {
            auto direct = resample(src, queries, kind);
            const PreparedTrace prepared = PreparedTrace::prepare(src, kind);
            auto again = prepared.resample(queries);
            ASSERT_TRUE(direct.ok() && again.ok());
            expect_same_trace(*direct, *again);
        }
    }
}

TEST(PreparedTrace, SharesNothingWithItsSource) {
    Trace src = make_trace({0, 1}, {{"x", {0, 2}}});
    const PreparedTrace p = PreparedTrace::prepare(src, Kind::Linear);
    ASSERT_TRUE(src.add_signal("y", {5, 5}).ok());
    // Replaces x in the source. A prepared trace that still read the source would give 9 at 0.5
    // and list y; its own 0 and 2 give 1.
    ASSERT_TRUE(src.add_signal("x", {9, 9}).ok());
    auto r = p.resample(std::vector<double>{0.5});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->names(), (std::vector<std::string>{"x"}));
    EXPECT_EQ(*r->get("x"), (std::vector<double>{1}));
}

}  // namespace
}  // namespace korvel::signal
