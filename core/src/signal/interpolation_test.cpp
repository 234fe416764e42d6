/*
 * These tests pin the spline table builder and the resampling kernel against each other and
 * against numbers worked by hand. Most build a table from times and values, pass it with a kind
 * and a list of queries to the resampler, and compare one output per query. Exact equality is
 * demanded where the arithmetic is exact or both sides take the same branch; a tolerance appears
 * where two formulas round differently. Random cases use fixed seeds, and no state passes between
 * tests.
 */
#include "signal/interpolation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace korvel::signal {
namespace {

using Kind = Interpolation;

TEST(NaturalSpline, HandComputedSegments) {
    struct Case {
        std::vector<double> t, v;
        std::vector<SplineSegment> segments;
    };
    // Third row: both intervals are 1 and the slopes are 1 and -1, so alpha is (-1 - 1) * 3 = -6,
    // l is 4 and the middle c is -1.5. The first segment then gets b = 1 + 1.5 / 3 = 1.5 and d =
    // -1.5 / 3 = -0.5.
    const Case cases[] = {
        {{0, 1}, {2, 5}, {{3, 0, 0}}},                       // two samples: the straight line
        {{1, 3}, {4, 0}, {{-2, 0, 0}}},
        {{0, 1, 2}, {0, 1, 0}, {{1.5, 0, -0.5}, {0, -1.5, 0.5}}},
        {{0, 1, 3, 4}, {1, 2, 0, 1}, {{1.5, 0, -0.5}, {0, -1.5, 0.5}, {0, 1.5, -0.5}}},
        {{0, 1, 2, 3}, {5, 5, 5, 5}, {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}}},
    };
    for (const Case& c : cases) {
        // Compares doubles exactly, so a new row needs inputs whose coefficients come out without
        // rounding error.
        EXPECT_EQ(natural_spline_coefficients(c.t, c.v), c.segments) << "first time " << c.t[0];
    }
}

TEST(NaturalSpline, ReusedOutputIsOverwritten) {
    // Starts longer than the two segments needed, with nonzero filler, so a stale entry or a wrong
    // length would show.
    std::vector<SplineSegment> table(7, SplineSegment{9, 9, 9});
    natural_spline_coefficients(std::vector<double>{0, 1, 2}, std::vector<double>{0, 1, 0}, table);
    EXPECT_EQ(table, (std::vector<SplineSegment>{{1.5, 0, -0.5}, {0, -1.5, 0.5}}));
}

// On random data the table must describe a C2 piecewise cubic that passes
// through every sample and has zero curvature at both ends.
TEST(NaturalSpline, RandomDataIsInterpolatingAndNatural) {
    std::mt19937_64 gen(7);
    // The lower bound of 0.05 keeps the times strictly increasing, as the solver requires, and
    // keeps its divisions by interval length well away from zero.
    std::uniform_real_distribution<double> step(0.05, 2.0), val(-10.0, 10.0);
    for (int trial = 0; trial < 50; ++trial) {
        // Ranges from 3 to 42 samples; two samples would take the straight-line shortcut and skip
        // the tridiagonal solve.
        const std::size_t n = 3 + trial % 40;
        std::vector<double> t(n), v(n);
        double now = val(gen);
        for (std::size_t i = 0; i < n; ++i) {
            t[i] = now;
            now += step(gen);
            v[i] = val(gen);
        }
        const auto table = natural_spline_coefficients(t, v);
        ASSERT_EQ(table.size(), n - 1);
        // Exact, because the first c is assigned zero; curvature at the far end is recomputed from
        // rounded coefficients and can only be near zero.
        EXPECT_EQ(table.front().c, 0.0);
        for (std::size_t i = 0; i + 1 < n; ++i) {
            const auto& s = table[i];
            const double h = t[i + 1] - t[i];
            // Value, slope and curvature are the segment's cubic and its first two derivatives at
            // dx = h, the right edge of the interval.
            const double value_end = v[i] + ((s.d * h + s.c) * h + s.b) * h;
            const double slope_end = s.b + (2 * s.c + 3 * s.d * h) * h;
            const double curv_end = 2 * s.c + 6 * s.d * h;
            EXPECT_NEAR(value_end, v[i + 1], 1e-9) << trial << " " << i;
            // Interior edges must match the next segment's b and doubled c, its slope and
            // curvature at dx = 0. The last segment has no successor, so the natural end condition
            // is checked instead.
            if (i + 2 < n) {
                EXPECT_NEAR(slope_end, table[i + 1].b, 1e-8) << trial << " " << i;
                EXPECT_NEAR(curv_end, 2 * table[i + 1].c, 1e-8) << trial << " " << i;
            } else {
                EXPECT_NEAR(curv_end, 0.0, 1e-8) << trial;
            }
        }
    }
}

struct QueryCase {
    const char* name;
    std::vector<double> t, v;
    Kind kind;
    std::vector<double> queries, expected;
};

TEST(ResampleSignal, HandComputedValues) {
    const std::vector<double> t3{0, 1, 2}, v3{0, 1, 0};
    const std::vector<double> t4{0, 1, 3, 4}, v4{1, 2, 0, 1};
    // Spline hat at 0.5 uses segment {1.5, 0, -0.5}: ((-0.5 * 0.5 + 0) * 0.5 + 1.5) * 0.5 =
    // 0.6875.
    const QueryCase cases[] = {
        {"spline hat", t3, v3, Kind::CubicSpline, {0.5, 1.5}, {0.6875, 0.6875}},
        {"linear hat", t3, v3, Kind::Linear, {0.5, 1.5}, {0.5, 0.5}},
        {"hold hat", t3, v3, Kind::ZeroOrderHold, {0.5, 1.5}, {0, 1}},
        {"spline uneven", t4, v4, Kind::CubicSpline, {0.5, 2, 3.5}, {1.6875, 1, 0.3125}},
        {"linear uneven", t4, v4, Kind::Linear, {0.5, 2, 3.5}, {1.5, 1, 0.5}},
        {"hold uneven", t4, v4, Kind::ZeroOrderHold, {0.5, 2, 3.5}, {1, 2, 0}},
        // (dv * dx) / h + v0: the product comes before the division, so this
        // is the correctly rounded 10/3 and not 10 * (1/3).
        {"linear order", {0, 3}, {0, 10}, Kind::Linear, {1}, {10.0 / 3.0}},
        {"linear negative", {-2, 2}, {4, -4}, Kind::Linear, {-1, 0, 1.5}, {2, 0, -3}},
        {"no queries", t3, v3, Kind::CubicSpline, {}, {}},
        // Queries need not be ordered for the kernel itself.
        {"unordered", t4, v4, Kind::ZeroOrderHold, {3.5, 0.5, 5, -1}, {0, 1, 1, 1}},
    };
    for (const QueryCase& c : cases) {
        // Stays empty for the linear and hold kinds, which never read a table.
        std::vector<SplineSegment> owned;
        if (c.kind == Kind::CubicSpline) owned = natural_spline_coefficients(c.t, c.v);
        EXPECT_EQ(resample_signal(c.t, c.v, owned, c.kind, c.queries), c.expected) << c.name;
    }
}

TEST(ResampleSignal, EndsAndSampleTimesForEveryKind) {
    const std::vector<double> t{-1, 0.5, 2, 7}, v{3, -2, 8, 1};
    const auto table = natural_spline_coefficients(t, v);
    // Covers far outside, just outside and exactly on each sample. These paths copy a stored value
    // without interpolating, so all three kinds must agree exactly.
    const std::vector<double> queries{-1e300, -1.5, -1, 0.5, 2, 7, 7.25, 1e300};
    const std::vector<double> expected{3, 3, 3, -2, 8, 1, 1, 1};
    for (Kind kind : {Kind::Linear, Kind::ZeroOrderHold, Kind::CubicSpline}) {
        EXPECT_EQ(resample_signal(t, v, table, kind, queries), expected) << int(kind);
    }
}

TEST(ResampleSignal, OneSampleHoldsItsValueEverywhere) {
    const std::vector<double> t{4}, v{-6.5};
    for (Kind kind : {Kind::Linear, Kind::ZeroOrderHold, Kind::CubicSpline}) {
        // With one sample the first and last times coincide, so each query stops at an end check
        // and no interval is searched. The empty table is also the full n-1 = 0 segments.
        EXPECT_EQ(resample_signal(t, v, {}, kind, std::vector<double>{-3, 4, 4.5, 1e9}),
                  (std::vector<double>{-6.5, -6.5, -6.5, -6.5}));
    }
}

// Two samples give the straight-line segment, evaluated in the spline's own
// order, so the numbers agree with the linear ones up to rounding.
TEST(ResampleSignal, SplineOnTwoSamplesFollowsTheLine) {
    std::mt19937_64 gen(11);
    std::uniform_real_distribution<double> u(-5, 5);
    std::vector<double> queries(200);
    for (double& q : queries) q = u(gen);
    const std::vector<double> t{-3.25, 4.1}, v{0.7, -1.9};
    // The spline computes (dv / h) * dx and the linear kind (dv * dx) / h, hence the tolerance.
    // Queries beyond the samples clamp to the same end values in both.
    const auto spline = resample_signal(t, v, natural_spline_coefficients(t, v), Kind::CubicSpline, queries);
    const auto linear = resample_signal(t, v, {}, Kind::Linear, queries);
    for (std::size_t k = 0; k < queries.size(); ++k) EXPECT_NEAR(spline[k], linear[k], 1e-15) << queries[k];
    // Values that are exact in binary agree bit for bit.
    const std::vector<double> t1{0, 2}, v1{1, 3};
    // The slope is (3 - 1) / 2 = 1, so 0.5 reads 1 + 0.5 = 1.5 with no rounding in either order.
    EXPECT_EQ(resample_signal(t1, v1, natural_spline_coefficients(t1, v1), Kind::CubicSpline,
                              std::vector<double>{0.5, 1, 1.75}),
              (std::vector<double>{1.5, 2, 2.75}));
}

TEST(ResampleSignal, SplineWithoutTableIsLinear) {
    std::mt19937_64 gen(12);
    std::uniform_real_distribution<double> u(-5, 5);
    std::vector<double> queries(200);
    for (double& q : queries) q = u(gen);
    const std::vector<double> t{-4, -1, 0.5, 3}, v{1, 7, -2, 2};
    // Exact equality holds because an empty table sends the spline kind through the linear branch
    // itself.
    EXPECT_EQ(resample_signal(t, v, {}, Kind::CubicSpline, queries),
              resample_signal(t, v, {}, Kind::Linear, queries));
}

TEST(ResampleSignal, LargeValuesOverflowToInfinity) {
    // The kernel reports what the arithmetic gives; callers check finiteness.
    const std::vector<double> t{0, 1}, v{-1.7e308, 1.7e308};
    // The difference of the two values, 3.4e308, exceeds the double range before it is scaled by
    // dx, although the true midpoint is 0.
    const auto out = resample_signal(t, v, {}, Kind::Linear, std::vector<double>{0.5});
    EXPECT_TRUE(std::isinf(out[0]));
}

}  // namespace
}  // namespace korvel::signal

namespace korvel::signal {
namespace {

// Each query is answered on its own: the same query gives the same value
// whether the queries come sorted, reversed or shuffled.
TEST(ResampleSignal, QueryOrderDoesNotChangeValues) {
    std::mt19937_64 gen(3);
    std::uniform_real_distribution<double> step(0.001, 3.0), val(-50, 50);
    std::vector<double> t(300), v(300);
    double now = 0;
    for (std::size_t i = 0; i < t.size(); ++i) {
        t[i] = now += step(gen);
        v[i] = val(gen);
    }
    // Reaches past both ends of the samples, so clamped queries are mixed with interpolated ones.
    std::uniform_real_distribution<double> where(-5, now + 5);
    std::vector<double> sorted(2000);
    for (double& q : sorted) q = where(gen);
    sorted.insert(sorted.end(), t.begin(), t.begin() + 50);  // exact sample times
    std::sort(sorted.begin(), sorted.end());
    std::vector<double> shuffled = sorted;
    // Sorted queries let the search gallop forward from its previous index; shuffled ones often
    // step backwards and force a bisection of the whole range.
    std::shuffle(shuffled.begin(), shuffled.end(), gen);
    const auto table = natural_spline_coefficients(t, v);
    for (Interpolation kind : {Interpolation::Linear, Interpolation::ZeroOrderHold, Interpolation::CubicSpline}) {
        const auto a = resample_signal(t, v, table, kind, sorted);
        const auto b = resample_signal(t, v, table, kind, shuffled);
        for (std::size_t k = 0; k < shuffled.size(); ++k) {
            // Finds the first sorted query equal to this one. Duplicates do no harm, since equal
            // queries must give equal values.
            const auto pos = std::lower_bound(sorted.begin(), sorted.end(), shuffled[k]) - sorted.begin();
            ASSERT_EQ(b[k], a[static_cast<std::size_t>(pos)]) << shuffled[k];
        }
        // One query at a time, no hint carried over.
        for (std::size_t k = 0; k < sorted.size(); k += 37) {
            // Each call starts again with a hint of zero, whereas a[k] was computed with the hint
            // left by earlier queries.
            ASSERT_EQ(resample_signal(t, v, table, kind, std::span<const double>(&sorted[k], 1))[0], a[k]);
        }
    }
}

}  // namespace
}  // namespace korvel::signal
