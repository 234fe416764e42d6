#include "semantics/window.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <utility>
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

// The window read off its definition on sorted times, without the edge
// loops or the folds under test: the first sample the lower edge admits is
// found by bisection, the window runs while the upper edge admits, and its
// values are scanned one by one (NaN skipped, the later of equal values
// kept).
std::vector<double> scan(const std::vector<double>& t, const std::vector<double>& v, double a, double b,
                         Extremum kind) {
    std::vector<double> out(t.size());
    for (std::size_t i = 0; i < t.size(); ++i) {
        const double hi = (t[i] + b) + 1e-9;
        const double lo = (t[i] + a) - 1e-9;
        std::size_t j = static_cast<std::size_t>(
            std::partition_point(t.begin(), t.end(), [lo](double s) { return !(s >= lo); }) - t.begin());
        double best = kind == Extremum::Max ? -kInf : kInf;
        for (; j < t.size() && t[j] <= hi; ++j) {
            if (std::isnan(v[j])) continue;
            if (kind == Extremum::Max ? v[j] >= best : v[j] <= best) best = v[j];
        }
        out[i] = best;
    }
    return out;
}

// Values where ties between 0 and -0, NaN runs and infinities decide
// results: small integers, signed zeros, NaN (now and then a run of them),
// and both infinities.
std::vector<double> tricky_values(std::size_t n, std::mt19937_64& rng) {
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<double> v(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double w = unit(rng);
        v[i] = w < 0.08 ? kNaN : w < 0.18 ? 0.0 : w < 0.28 ? -0.0 : w < 0.31 ? kInf : w < 0.34 ? -kInf
             : std::floor(unit(rng) * 9) - 4;
        if (w < 0.005) {
            for (std::size_t k = 0; k < 40 && i < n; ++k) v[i++] = kNaN;
        }
    }
    return v;
}

void expect_matches_scan(const std::vector<double>& t, const std::vector<double>& v, double a, double b,
                         const std::string& what) {
    std::vector<double> scratch;
    for (Extremum kind : {Extremum::Min, Extremum::Max}) {
        const std::vector<double> want = scan(t, v, a, b, kind);
        // The whole signal, and a leading part that ends inside a run.
        for (std::size_t count : {t.size(), t.size() * 2 / 3}) {
            std::vector<double> got(count, 12345.0);
            sliding_window_extremum(t, v, a, b, kind, got, scratch);
            for (std::size_t i = 0; i < count; ++i) {
                ASSERT_TRUE(same_bits(got[i], want[i]))
                    << what << " [" << a << ", " << b << "] " << (kind == Extremum::Max ? "max" : "min")
                    << " of " << count << " sample " << i << ": " << got[i] << " vs " << want[i];
            }
        }
    }
}

TEST(SlidingWindow, EvenAndUnevenSpacingMatchTheScan) {
    // Long runs of evenly spaced samples take windows of one length in a
    // stream (their edges checked a block of samples at a time); a sample
    // moved by less than the tolerance, or by just more, breaks such a run
    // at a chosen place: on and beside the boundaries of blocks of 64 and
    // 256 samples from the start.
    struct Shape {
        const char* name;
        double start, step;
        std::vector<std::pair<std::size_t, double>> moved;  // sample, shift of its time
    };
    const std::vector<Shape> shapes = {
        {"unit steps", 0, 1, {}},
        {"quarter steps far from zero", 1e6, 0.25, {}},
        {"steps of 0.1, edges between rounding neighbours", -3, 0.1, {}},
        {"steps below the edge resolution at 1e9", 1e9, 1e-7 * 3, {}},
        {"one sample 5e-10 late at a block boundary", 0, 1, {{256, 5e-10}}},
        {"one sample 3e-9 late at a block boundary", 0, 1, {{256, 3e-9}}},
        {"samples early before and after boundaries", 0, 1, {{255, -2e-9}, {257, -0.5}, {511, -5e-10}, {513, -3e-9}}},
        {"samples late on and beside short blocks", 0, 1, {{63, 2e-9}, {64, 0.25}, {129, 1e-9}, {191, 3e-9}}},
        {"a gap that empties short windows", 0, 1, {{700, 0.5}, {701, 0.75}}},
    };
    const double windows[][2] = {{0, 100}, {0, 10}, {0, 0}, {-5, -5},  {0.5, 0.5}, {0, 0.5},  {-100, 0},
                                 {3, 300}, {1, 1}, {0, 2},  {0, kInf}, {-kInf, 0}, {-kInf, kInf}, {-0.3, 0.3},
                                 {0, 1e-9}, {kInf, kInf}, {-kInf, -kInf},
                                 // Windows of a few samples, taken value by value on even spacing.
                                 {0, 1}, {0, 3}, {2, 3}, {-3, -2}, {-15, 0}, {0, 15}, {0, 16}, {1, 8}};
    std::mt19937_64 rng(41);
    for (const Shape& shape : shapes) {
        const std::size_t n = 1100;
        std::vector<double> t(n);
        for (std::size_t i = 0; i < n; ++i) t[i] = shape.start + shape.step * static_cast<double>(i);
        for (const auto& [at, shift] : shape.moved) t[at] += shift;
        const std::vector<double> v = tricky_values(n, rng);
        for (const auto& [a, b] : windows) {
            // Windows in units of the spacing.
            const double sa = std::isinf(a) ? a : a * shape.step, sb = std::isinf(b) ? b : b * shape.step;
            expect_matches_scan(t, v, sa, sb, shape.name);
            if (::testing::Test::HasFatalFailure()) return;
        }
    }
}

TEST(SlidingWindow, JitteredTimesMatchTheScan) {
    // Samples up to half a step off an even grid, so that windows of a few
    // samples change length from sample to sample (runs of one length, as
    // of the one-sample windows, break off anywhere), with bursts of close
    // samples that make the same windows longer than the short folds take,
    // and sparse stretches whose windows leave values between them unread.
    struct Shape {
        const char* name;
        double jitter;   // times i + jitter * u, u uniform in [-1, 1]
        double burst;    // the chance that a sample starts a burst of 30 samples 1e-3 apart
        double sparse;   // the chance that a gap of 5 steps follows a sample
    };
    const Shape shapes[] = {
        {"quarter step jitter", 0.25, 0, 0},
        {"jitter just under half a step", 0.49, 0, 0},
        {"jitter with bursts", 0.25, 0.01, 0},
        {"jitter with sparse stretches", 0.25, 0, 0.05},
    };
    const double windows[][2] = {{0, 0},   {0, 1},    {0, 3},   {2, 3},  {-3, -2}, {-1, 0},  {0, 15},
                                 {-15, 0}, {0, 16},  {1, 8},   {2, 2.1}, {-0.5, 0.5}, {0, 40}};
    std::mt19937_64 rng(1518);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (const Shape& shape : shapes) {
        const std::size_t n = 1500;
        std::vector<double> t;
        for (double base = 0; t.size() < n; base += 1) {
            t.push_back(base + shape.jitter * (2 * unit(rng) - 1));
            if (unit(rng) < shape.burst) {
                for (int k = 1; k < 30 && t.size() < n; ++k) t.push_back(t.back() + 1e-3);
                base = std::ceil(t.back()) + 1;
            }
            if (unit(rng) < shape.sparse) base += 5;
        }
        const std::vector<double> v = tricky_values(n, rng);
        for (const auto& [a, b] : windows) {
            expect_matches_scan(t, v, a, b, shape.name);
            if (::testing::Test::HasFatalFailure()) return;
        }
    }
}

TEST(SlidingWindow, RandomTracesMatchTheScan) {
    // Mostly even spacing with occasional gaps below, at and above the
    // tolerance and whole steps, so runs of one window length start and
    // stop anywhere; windows of every length up to about the trace, empty
    // ones, unbounded ones and a = b.
    std::mt19937_64 rng(20261217);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (int round = 0; round < 120; ++round) {
        const std::size_t n = 1 + static_cast<std::size_t>(unit(rng) * unit(rng) * 2500);
        const double step = unit(rng) < 0.5 ? 1.0 : 0.1 + unit(rng);
        const double odd = unit(rng) * 0.02;
        std::vector<double> t(n);
        double time = (unit(rng) - 0.5) * 100;
        for (std::size_t i = 0; i < n; ++i) {
            t[i] = time;
            const double r = unit(rng);
            time += r >= odd ? step : r < odd / 4 ? 5e-10 : r < odd / 2 ? 1e-9 : r < odd * 3 / 4 ? step + 2e-9 : step * 3.5;
        }
        const std::vector<double> v = tricky_values(n, rng);
        auto offset = [&]() {
            const double r = unit(rng);
            if (r < 0.05) return -kInf;
            if (r < 0.1) return kInf;
            if (r < 0.2) return 0.0;
            const double length = std::floor(unit(rng) * unit(rng) * static_cast<double>(n)) * step;
            return (unit(rng) < 0.3 ? -length : length) + (unit(rng) < 0.2 ? step / 2 : 0.0);
        };
        double a = offset(), b = unit(rng) < 0.1 ? a : offset();
        if (b < a) std::swap(a, b);
        if (a == kInf) b = kInf;
        expect_matches_scan(t, v, a, b, "round " + std::to_string(round));
        if (::testing::Test::HasFatalFailure()) return;
    }
}

TEST(SlidingWindow, DirectCallsOfOneWindowStateMatchTheScan) {
    // One SlidingExtremum fed windows that never move back, in any mix of
    // single windows and runs of one length (long and short runs, runs that
    // end just before, at and after a cut, lengths that change between
    // runs, empty windows), against a scan of each window.
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (int round = 0; round < 200; ++round) {
        const std::size_t n = 3000;
        const std::vector<double> v = tricky_values(n, rng);
        std::vector<double> scratch;
        SlidingExtremum<Extremum::Min> lowest(v.data(), scratch);
        std::vector<double> scratch2;
        SlidingExtremum<Extremum::Max> highest(v.data(), scratch2);
        auto scan_of = [&](std::size_t l, std::size_t e, Extremum kind) {
            double best = kind == Extremum::Max ? -kInf : kInf;
            for (std::size_t j = l; j < e; ++j) {
                if (!std::isnan(v[j]) && (kind == Extremum::Max ? v[j] >= best : v[j] <= best)) best = v[j];
            }
            return best;
        };
        std::size_t l = 0, e = 0;
        for (int call = 0; call < 40; ++call) {
            const std::size_t max_len = unit(rng) < 0.5 ? 12 : 400;
            e = std::min(n, std::max(e, l + static_cast<std::size_t>(unit(rng) * static_cast<double>(max_len))));
            if (unit(rng) < 0.1) l = std::min(e + 1, n);  // an empty window
            const std::size_t room = n - std::max(l, e);
            if (unit(rng) < 0.5 || room == 0) {
                const double got_min = lowest.over(l, e), got_max = highest.over(l, e);
                ASSERT_TRUE(same_bits(got_min, scan_of(l, e, Extremum::Min))) << round << " over " << l << ", " << e;
                ASSERT_TRUE(same_bits(got_max, scan_of(l, e, Extremum::Max))) << round << " over " << l << ", " << e;
            } else {
                const std::size_t count = 1 + static_cast<std::size_t>(unit(rng) * unit(rng) * static_cast<double>(room));
                std::vector<double> mins(count), maxs(count);
                lowest.over_shifted(l, e, mins);
                highest.over_shifted(l, e, maxs);
                for (std::size_t k = 0; k < count; ++k) {
                    ASSERT_TRUE(same_bits(mins[k], scan_of(l + k, e + k, Extremum::Min)))
                        << round << " shifted " << l << ", " << e << " output " << k;
                    ASSERT_TRUE(same_bits(maxs[k], scan_of(l + k, e + k, Extremum::Max)))
                        << round << " shifted " << l << ", " << e << " output " << k;
                }
                l += count - 1;
                e += count - 1;
            }
            l += static_cast<std::size_t>(unit(rng) * 3);
            l = std::min(l, n);
        }
    }
}

TEST(SlidingWindow, ShortWindowFoldsMatchTheScanAndTheTwoFolds) {
    // Windows of every length up to kShortWindow values and just past it,
    // for counts that end inside a vector, on a round of the short folds and
    // past several rounds, over values where the NaN rule and the tie rule
    // decide: the short folds (called alone and through over_shifted)
    // against a scan of each window and against `over`, which takes single
    // windows through the two folds whatever their length. Bit patterns are
    // compared, so a -0 in place of 0 fails.
    std::mt19937_64 rng(1517);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    struct Values {
        const char* name;
        double (*draw)(std::mt19937_64&);
    };
    const Values pools[] = {
        {"mixed", nullptr},  // tricky_values: NaN runs, zeros, infinities, small integers
        {"zeros of both signs",
         [](std::mt19937_64& g) { return std::uniform_real_distribution<double>(0.0, 1.0)(g) < 0.5 ? 0.0 : -0.0; }},
        {"NaN beside zeros of both signs",
         [](std::mt19937_64& g) {
             const double r = std::uniform_real_distribution<double>(0.0, 1.0)(g);
             return r < 0.6 ? kNaN : r < 0.8 ? 0.0 : -0.0;
         }},
        {"infinities and NaN", [](std::mt19937_64& g) {
             const double r = std::uniform_real_distribution<double>(0.0, 1.0)(g);
             return r < 0.3 ? kNaN : r < 0.65 ? kInf : -kInf;
         }},
        {"only NaN", [](std::mt19937_64&) { return kNaN; }},
    };
    const std::size_t counts[] = {1, 2, 3, 5, 8, 511, 512, 513, 1027};
    auto scan_of = [](const std::vector<double>& v, std::size_t l, std::size_t e, Extremum kind) {
        double best = kind == Extremum::Max ? -kInf : kInf;
        for (std::size_t j = l; j < e; ++j) {
            if (!std::isnan(v[j]) && (kind == Extremum::Max ? v[j] >= best : v[j] <= best)) best = v[j];
        }
        return best;
    };
    for (const Values& pool : pools) {
        for (std::size_t w = 1; w <= kShortWindow + 2; ++w) {
            for (std::size_t count : counts) {
                const std::size_t l = static_cast<std::size_t>(unit(rng) * 4);  // windows off the first value
                std::vector<double> v = tricky_values(l + count + w, rng);
                if (pool.draw != nullptr) {
                    for (double& x : v) x = pool.draw(rng);
                }
                const std::string what = std::string(pool.name) + " w=" + std::to_string(w) +
                                         " count=" + std::to_string(count) + " from " + std::to_string(l);
                for (Extremum kind : {Extremum::Min, Extremum::Max}) {
                    std::vector<double> alone(count, 12345.0), pairs(count, 12345.0), shifted(count, 12345.0),
                        single(count, 12345.0);
                    if (w <= kShortWindow) {
                        // The form this processor runs, and the two-lane one
                        // a processor without AVX2 runs.
                        if (kind == Extremum::Max) {
                            short_window_folds<Extremum::Max>(v.data() + l, w, alone.data(), count);
                            short_window_folds_in_pairs<Extremum::Max>(v.data() + l, w, pairs.data(), count);
                        } else {
                            short_window_folds<Extremum::Min>(v.data() + l, w, alone.data(), count);
                            short_window_folds_in_pairs<Extremum::Min>(v.data() + l, w, pairs.data(), count);
                        }
                    }
                    std::vector<double> scratch, scratch2;
                    if (kind == Extremum::Max) {
                        SlidingExtremum<Extremum::Max>(v.data(), scratch).over_shifted(l, l + w, shifted);
                        SlidingExtremum<Extremum::Max> folds(v.data(), scratch2);
                        for (std::size_t k = 0; k < count; ++k) single[k] = folds.over(l + k, l + k + w);
                    } else {
                        SlidingExtremum<Extremum::Min>(v.data(), scratch).over_shifted(l, l + w, shifted);
                        SlidingExtremum<Extremum::Min> folds(v.data(), scratch2);
                        for (std::size_t k = 0; k < count; ++k) single[k] = folds.over(l + k, l + k + w);
                    }
                    for (std::size_t k = 0; k < count; ++k) {
                        const double want = scan_of(v, l + k, l + k + w, kind);
                        const char* name = kind == Extremum::Max ? " max" : " min";
                        if (w <= kShortWindow) {
                            ASSERT_TRUE(same_bits(alone[k], want))
                                << what << name << " alone at " << k << ": " << alone[k] << " vs " << want;
                            ASSERT_TRUE(same_bits(pairs[k], want))
                                << what << name << " in pairs at " << k << ": " << pairs[k] << " vs " << want;
                        }
                        ASSERT_TRUE(same_bits(shifted[k], want))
                            << what << name << " shifted at " << k << ": " << shifted[k] << " vs " << want;
                        ASSERT_TRUE(same_bits(single[k], want))
                            << what << name << " single at " << k << ": " << single[k] << " vs " << want;
                    }
                }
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
