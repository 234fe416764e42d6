#include "semantics/window.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "test_helpers.h"

namespace korvel::semantics {
namespace {

using namespace test_helpers;

std::vector<double> run(const std::vector<double>& t, const std::vector<double>& v, double a,
                        double b, Extremum kind, std::size_t count) {
    std::vector<double> out(count, 12345.0);
    std::vector<double> scratch;
    sliding_window_extremum(t, v, a, b, kind, out, scratch);
    return out;
}

// The window read off its definition, sample by sample: NaN values are
// skipped and, among equal values, the later sample is the one kept.
std::vector<double> naive(const std::vector<double>& t, const std::vector<double>& v, double a,
                          double b, Extremum kind) {
    std::vector<double> out(t.size());
    for (std::size_t i = 0; i < t.size(); ++i) {
        bool found = false;
        double best = kind == Extremum::Max ? -kInf : kInf;
        for (std::size_t j = 0; j < t.size(); ++j) {
            if (!(t[j] <= (t[i] + b) + 1e-9 && t[j] >= (t[i] + a) - 1e-9)) continue;
            if (std::isnan(v[j])) continue;
            const bool take = kind == Extremum::Max ? v[j] >= best : v[j] <= best;
            if (!found || take) best = v[j];
            found = true;
        }
        out[i] = best;
    }
    return out;
}

struct Case {
    const char* name;
    std::vector<double> t;
    std::vector<double> v;
    double a, b;
    Extremum kind;
    std::vector<double> expected;
};

TEST(SlidingWindow, HandComputedWindows) {
    const std::vector<Case> cases = {
        {"eventually [1, 2] past the last sample is empty", {0, 1, 2, 5}, {1, 2, 3, 4}, 1, 2,
         Extremum::Max, {3, 3, -kInf, -kInf}},
        {"always [1, 2] past the last sample is empty", {0, 1, 2, 5}, {1, 2, 3, 4}, 1, 2,
         Extremum::Min, {2, 3, kInf, kInf}},
        {"upper edge widened by 1e-9 admits 1 + 1e-9", {0, 1 + 1e-9}, {-1, 5}, 0, 1, Extremum::Max,
         {5, 5}},
        {"upper edge widened by 1e-9 refuses 1 + 2e-9", {0, 1 + 2e-9}, {-1, 5}, 0, 1,
         Extremum::Max, {-1, 5}},
        {"lower edge widened by 1e-9", {0, 1 - 1e-9, 2}, {7, 3, 9}, 1, 1, Extremum::Max,
         {3, 9, -kInf}},
        {"unbounded future window covers the rest", {0, 1, 2, 3}, {4, -1, 2, 0}, 0, kInf,
         Extremum::Min, {-1, -1, 0, 0}},
        {"unbounded past window covers the history", {0, 1, 2, 3}, {4, -1, 2, 0}, -kInf, -0.0,
         Extremum::Max, {4, 4, 4, 4}},
        {"past window [1, 2] back from each sample", {0, 1, 2, 3, 4}, {5, 1, 4, 2, 3}, -2, -1,
         Extremum::Min, {kInf, 5, 1, 1, 2}},
        {"NaN never enters the queue", {0, 1, 2}, {kNaN, 3, kNaN}, 0, 1, Extremum::Max,
         {3, 3, -kInf}},
        {"a window of only NaN values is empty", {0, 1, 2}, {kNaN, kNaN, kNaN}, 0, 5,
         Extremum::Min, {kInf, kInf, kInf}},
        {"equal values: the later zero is kept", {0, 1}, {-0.0, 0.0}, 0, 1, Extremum::Max,
         {0.0, 0.0}},
        {"infinite values are ordinary values", {0, 1, 2}, {kInf, -kInf, 1}, 0, 1, Extremum::Min,
         {-kInf, -kInf, 1}},
    };
    for (const Case& c : cases) {
        const std::vector<double> got = run(c.t, c.v, c.a, c.b, c.kind, c.t.size());
        ASSERT_EQ(got.size(), c.expected.size()) << c.name;
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_TRUE(same_bits(got[i], c.expected[i]))
                << c.name << " at " << i << ": " << got[i] << " vs " << c.expected[i];
        }
    }
}

TEST(SlidingWindow, QueueGrowsPastItsFirstCapacity) {
    // Rising values under a minimum (falling under a maximum) keep every
    // index of the window queued.
    std::vector<double> t(300), up(300), down(300);
    for (std::size_t i = 0; i < t.size(); ++i) {
        t[i] = static_cast<double>(i);
        up[i] = static_cast<double>(i);
        down[i] = -static_cast<double>(i);
    }
    for (double b : {kInf, 100.0}) {
        EXPECT_EQ(run(t, up, 0, b, Extremum::Min, t.size()), naive(t, up, 0, b, Extremum::Min)) << b;
        EXPECT_EQ(run(t, down, 0, b, Extremum::Max, t.size()), naive(t, down, 0, b, Extremum::Max)) << b;
        EXPECT_EQ(run(t, up, -b, 0, Extremum::Max, t.size()), naive(t, up, -b, 0, Extremum::Max)) << b;
    }
}

TEST(SlidingWindow, OnlyTheRequestedLeadingOutputsAreWritten) {
    const std::vector<double> t{0, 1, 2, 3};
    const std::vector<double> v{3, 1, 2, 0};
    const std::vector<double> got = run(t, v, 0, 1, Extremum::Min, 2);
    EXPECT_EQ(got, (std::vector<double>{1, 1}));
}

TEST(SlidingWindow, MatchesTheDefinitionOnRandomTraces) {
    std::mt19937_64 rng(20261216);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const double offsets[] = {-kInf, -3.0, -1.0, -0.5, -0.0, 0.0, 0.5, 1.0, 2.5, kInf};
    for (int round = 0; round < 300; ++round) {
        const std::size_t n = 1 + static_cast<std::size_t>(unit(rng) * 60);
        std::vector<double> t(n), v(n);
        double time = unit(rng) * 4 - 2;
        for (std::size_t i = 0; i < n; ++i) {
            t[i] = time;
            const double r = unit(rng);
            // Gaps below, at and above the tolerance, and whole steps.
            time += r < 0.1 ? 5e-10 : r < 0.2 ? 1e-9 : r < 0.6 ? 0.5 : unit(rng);
            const double w = unit(rng);
            v[i] = w < 0.1 ? kNaN : w < 0.2 ? 0.0 : w < 0.25 ? -0.0 : w < 0.3 ? kInf
                 : std::floor(unit(rng) * 7) - 3;
        }
        const double a = offsets[static_cast<std::size_t>(unit(rng) * 9)];
        double b = offsets[static_cast<std::size_t>(unit(rng) * 10)];
        if (b < a) b = a;
        for (Extremum kind : {Extremum::Min, Extremum::Max}) {
            const std::vector<double> got = run(t, v, a, b, kind, n);
            const std::vector<double> want = naive(t, v, a, b, kind);
            for (std::size_t i = 0; i < n; ++i) {
                ASSERT_TRUE(same_bits(got[i], want[i]))
                    << "round " << round << " sample " << i << " a=" << a << " b=" << b;
            }
        }
    }
}

TEST(SlidingWindow, LongTracesReuseTheScratchAcrossWindowLengths) {
    // Windows of a few to a few hundred samples, gaps that empty a window
    // now and then, and one scratch for every pass, short after long.
    std::mt19937_64 rng(77);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const std::size_t n = 2000;
    std::vector<double> t(n), v(n);
    double time = 0;
    for (std::size_t i = 0; i < n; ++i) {
        t[i] = time;
        time += unit(rng) < 0.01 ? 40.0 : unit(rng) < 0.5 ? 1.0 : 0.25;
        const double w = unit(rng);
        v[i] = w < 0.05 ? kNaN : w < 0.1 ? -0.0 : w < 0.15 ? 0.0 : std::floor(unit(rng) * 20) - 10;
    }
    std::vector<double> scratch;
    const double windows[][2] = {{0, 300}, {0, 2}, {-150, -3}, {5, 5}, {-kInf, -10}, {1, kInf}, {-0.5, 0.5}};
    for (const auto& [a, b] : windows) {
        for (Extremum kind : {Extremum::Min, Extremum::Max}) {
            std::vector<double> got(n, 12345.0);
            sliding_window_extremum(t, v, a, b, kind, got, scratch);
            const std::vector<double> want = naive(t, v, a, b, kind);
            for (std::size_t i = 0; i < n; ++i) {
                ASSERT_TRUE(same_bits(got[i], want[i])) << "[" << a << ", " << b << "] sample " << i;
            }
        }
    }
}

TEST(SlidingWindow, SamplesUpTo) {
    const std::vector<double> t{0, 1, 2, 3};
    EXPECT_EQ(samples_up_to(t, 0, 1), 2u);
    EXPECT_EQ(samples_up_to(t, 0, 1 - 1e-9), 2u);
    EXPECT_EQ(samples_up_to(t, 0, -1), 0u);
    EXPECT_EQ(samples_up_to(t, 1, kInf), 4u);
}

}  // namespace
}  // namespace korvel::semantics

namespace korvel::semantics {
namespace {

using namespace test_helpers;

// The front of a monotone queue after values pushed in order, or none.
template <Extremum kind, Ties ties>
double front_after(const std::vector<double>& pushed) {
    auto value = [](double v) { return v; };
    MonotoneQueue<kind, ties, double, decltype(value)> q(value);
    for (double v : pushed) q.push(v);
    return q.extremum_or(12345.0);
}

TEST(MonotoneQueue, TiesAndNaN) {
    struct Case {
        const char* name;
        double got;
        double want;
    };
    const Case cases[] = {
        {"min keeps the newer zero", front_after<Extremum::Min, Ties::KeepNewer>({0.0, -0.0}), -0.0},
        {"min keeps the older zero", front_after<Extremum::Min, Ties::KeepOlder>({0.0, -0.0}), 0.0},
        {"max keeps the newer zero", front_after<Extremum::Max, Ties::KeepNewer>({-0.0, 0.0}), 0.0},
        {"max keeps the older zero", front_after<Extremum::Max, Ties::KeepOlder>({-0.0, 0.0}), -0.0},
        {"smaller value wins", front_after<Extremum::Min, Ties::KeepOlder>({3, 1, 2}), 1},
        {"NaN never queued", front_after<Extremum::Max, Ties::KeepNewer>({kNaN, kNaN}), 12345.0},
        {"NaN ignored beside a number", front_after<Extremum::Max, Ties::KeepNewer>({kNaN, -kInf, kNaN}), -kInf},
    };
    for (const Case& c : cases) EXPECT_TRUE(same_bits(c.got, c.want)) << c.name << ": " << c.got;
}

TEST(MonotoneQueue, ExpiryUncoversTheNextExtremum) {
    // Entries are (time, value); the window drops times before its edge.
    struct Entry {
        double time, value;
    };
    auto value = [](const Entry& e) { return e.value; };
    MonotoneQueue<Extremum::Max, Ties::KeepOlder, Entry, decltype(value)> q(value);
    for (Entry e : {Entry{0, 5}, Entry{1, 2}, Entry{2, 4}, Entry{3, 4}, Entry{4, 1}}) q.push(e);
    const double want[] = {5, 4, 4, 4, 1};  // after dropping times below 0, 1, 2, 3, 4
    for (int edge = 0; edge < 5; ++edge) {
        q.expire([edge](const Entry& e) { return e.time < edge; });
        EXPECT_EQ(q.extremum_or(-kInf), want[edge]) << edge;
    }
    // Of the two equal 4s the older stays in front until it leaves.
    q.clear();
    for (Entry e : {Entry{2, 4}, Entry{3, 4}}) q.push(e);
    EXPECT_EQ(q.front().time, 2);
}

TEST(MonotoneQueue, RingAdoptsAndReturnsItsStorage) {
    std::vector<std::size_t> storage;
    storage.reserve(100);
    const std::size_t* data = storage.data();
    Ring<std::size_t> ring(std::move(storage));
    EXPECT_EQ(ring.capacity(), 64u);  // the largest power of two that fits
    for (std::size_t i = 0; i < 64; ++i) ring.push_back(i);
    EXPECT_EQ(ring.capacity(), 64u);
    std::vector<std::size_t> back = ring.release();
    EXPECT_EQ(back.data(), data);  // no reallocation on the way
    EXPECT_TRUE(ring.empty());
    EXPECT_EQ(ring.capacity(), 0u);
}

}  // namespace
}  // namespace korvel::semantics
