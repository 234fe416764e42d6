// A window from 0 over another window from 0, read at the sample times
// without building the inner window's signal: every value it settles must be,
// to the bit, the whole inner signal's outer window read at those times, and
// the public entry must agree with the whole evaluation where it declines.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "semantics/dense.h"
#include "test_helpers.h"

namespace korvel::semantics {
namespace {

using namespace test_helpers;

constexpr std::size_t kChunk = 4096;  // the samples the passes take at a time

struct Nesting {
    Extremum inner;
    double inner_b;
    Extremum outer;
    double outer_b;
};

std::string describe(const Nesting& w, std::size_t n) {
    auto name = [](Extremum k) { return k == Extremum::Min ? "min" : "max"; };
    return std::string(name(w.outer)) + "[0," + std::to_string(w.outer_b) + "](" + name(w.inner) + "[0," +
           std::to_string(w.inner_b) + "]) over " + std::to_string(n) + " points";
}

// Runs the nested reading and the reading of the whole inner signal. Where
// the nested one settles, so does the whole one, with the same bits. Returns
// whether the nested one settled.
bool expect_nested_matches(const std::vector<double>& times, const std::vector<double>& values, const Nesting& w,
                           const std::string& label) {
    const std::size_t n = times.size();
    std::vector<double> got(n), want(n);
    const bool settled =
        pwl_nested_windows_at_points(times, values, w.inner, w.inner_b, w.outer, w.outer_b, got);
    // The same reading with the values asked for a stretch at a time: each
    // point once, in ascending order, and the same outcome to the bit.
    std::vector<double> streamed(n);
    std::size_t asked = 0;
    const PointValuesFill fill = [&](std::size_t from, std::size_t to, double* dst) {
        EXPECT_EQ(from, asked) << label;
        EXPECT_TRUE(from < to && to <= n) << label;
        std::copy(values.begin() + static_cast<std::ptrdiff_t>(from),
                  values.begin() + static_cast<std::ptrdiff_t>(to), dst);
        asked = to;
        return true;
    };
    EXPECT_EQ(pwl_nested_windows_over(times, fill, w.inner, w.inner_b, w.outer, w.outer_b, streamed), settled)
        << label;
    if (!settled) return false;
    for (std::size_t i = 0; i < n; ++i) {
        EXPECT_TRUE(same_bits(streamed[i], got[i])) << label << " streamed, at " << i;
        if (!same_bits(streamed[i], got[i])) break;
    }
    const PwlSignal whole = pwl_window_extremum(PwlSignal{times, values}, w.inner, 0.0, w.inner_b);
    EXPECT_TRUE(pwl_window_extremum_at(whole, w.outer, 0.0, w.outer_b, times, want)) << label;
    for (std::size_t i = 0; i < n; ++i) {
        EXPECT_TRUE(same_bits(got[i], want[i])) << label << " at " << i << ": " << got[i] << " vs " << want[i];
        if (!same_bits(got[i], want[i])) break;
    }
    // The first value alone (the single value at the start) is the same.
    double first = 0.0;
    EXPECT_TRUE(pwl_nested_windows_at_points(times, values, w.inner, w.inner_b, w.outer, w.outer_b, {&first, 1}))
        << label;
    EXPECT_TRUE(same_bits(first, want[0])) << label << " first value alone";
    return true;
}

std::vector<double> grid(std::size_t n, double step = 1.0, double start = 0.0) {
    std::vector<double> t(n);
    for (std::size_t i = 0; i < n; ++i) t[i] = start + static_cast<double>(i) * step;
    return t;
}

// Cases that reach each branch: gaps whose crossings decide (an inner
// window's value peaking inside a gap, on a chunk's first gap too, where the
// state of the gap before comes from the previous chunk), plateaus where
// crossings tie with the points, windows longer than the trace, very short
// traces, zero-length and unbounded windows, and the inputs it declines
// (zeros, -0, NaN, infinities, values too large for the plain forms, times
// whose shifted edges miss the points, a point at -0, one point).
TEST(DenseNested, HandCasesMatchTheWholeInnerSignal) {
    struct Case {
        const char* name;
        std::vector<double> times, values;
        Nesting w;
        bool settled;
    };
    const Extremum lo = Extremum::Min, hi = Extremum::Max;
    // An inner minimum over 3 points peaks inside the gap before j where the
    // values just outside [j, j + 2] both lie below those inside.
    auto peak_before = [](std::size_t n, std::size_t j) {
        std::vector<double> v(n, 3.0);
        for (std::size_t i = 0; i < n; ++i) v[i] = 3.0 + 0.25 * static_cast<double>(i % 5);
        v[j - 1] = 1.0;
        v[j + 3] = 2.0;
        return v;
    };
    std::vector<double> peak_chunk = peak_before(kChunk + 50, kChunk);
    std::vector<double> trough_chunk = peak_chunk;
    for (double& x : trough_chunk) x = -x;
    // Subnormal values 2^-30 apart in time: the product in the edge form
    // underflows to a multiple of the smallest subnormal, which the division
    // by the run scales up 2^30 times. Inside the gap before point 2 the
    // lower edge (from v1 to v2) meets the upper one where the form of the
    // falling edge reads about 2^28 units below b, the smallest value of
    // either window at the gap's ends, while the edge's end lies 2^20 units
    // above b: the lower edge falls with a window of two steps, the upper
    // one (from v4 to v5) with a window of three.
    const double unit = std::numeric_limits<double>::denorm_min(), b = 0x1p31, above = b + 0x1p20;
    auto in_units = [&](std::vector<double> v, double sign) {
        for (double& x : v) x *= sign * unit;
        return v;
    };
    const std::vector<double> lower_falls = {above + 3 * 0x1p28, above + 3 * 0x1p28, above, b,
                                             above + 0x1p28,     above + 0x1p28,     above + 0x1p28};
    const std::vector<double> upper_falls = {above, above, above + 0x1p29, b, above + 3 * 0x1p28, above, above, above};
    // Values of normal size: the steep lower edge from v1 to v2 meets the
    // upper one just before point 2, where its form reads about 2^-40 below
    // v2, past `low`, 8 units in the last place below v2 and the smallest value
    // at the gap's ends.
    const double steep = 0x1.77506afb3344ep+14, edge_end = 0x1.000000005d420p+0, low = 0x1.000000005d3fcp+0,
                 rise = 0x1.000000005f420p+0;
    const std::vector<double> steep_fall = {steep, steep, edge_end, low, rise, rise, rise};
    std::vector<double> steep_rise = steep_fall;
    for (double& x : steep_rise) x = -x;
    std::vector<Case> cases = {
        {"peak inside a gap", grid(12), peak_before(12, 4), {lo, 3, hi, 2}, true},
        {"peak in a chunk's first gap", grid(kChunk + 50), peak_chunk, {lo, 3, hi, 5}, true},
        {"trough in a chunk's first gap", grid(kChunk + 50), trough_chunk, {hi, 3, lo, 5}, true},
        {"same kinds across a chunk's first gap", grid(kChunk + 50), peak_chunk, {lo, 3, lo, 5}, true},
        {"plateaus", grid(10), {1, 1, 2, 2, 1, 1, 3, 3, 3, 1}, {lo, 2, hi, 3}, true},
        {"plateaus, same kinds", grid(10), {1, 1, 2, 2, 1, 1, 3, 3, 3, 1}, {hi, 2, hi, 3}, true},
        {"falling and rising edges, same kinds", grid(8), {5, 1, 4, -2, 3, -1, 6, 2}, {lo, 1, lo, 2}, true},
        {"windows longer than the trace", grid(6), {2, -1, 3, 1, -2, 4}, {lo, 100, hi, 1000}, true},
        {"outer window longer than the trace", grid(6), {2, -1, 3, 1, -2, 4}, {hi, 2, lo, 50}, true},
        {"two points", grid(2), {1, -1}, {lo, 1, hi, 1}, true},
        {"three points", grid(3), {1, -1, 2}, {lo, 1, hi, 1}, true},
        {"zero-length windows", grid(5), {1, -1, 2, -3, 4}, {lo, 0, hi, 0}, true},
        {"unbounded windows", grid(5), {1, -1, 2, -3, 4}, {lo, kInf, hi, kInf}, true},
        {"a grid of tenths", grid(30, 0.5), std::vector<double>(30, 1.5), {lo, 1.5, hi, 2}, true},
        {"times far from zero", grid(40, 0.25, 1e7), peak_before(40, 10), {lo, 0.75, hi, 2.5}, true},
        {"times through zero", grid(21, 1, -10), peak_before(21, 10), {lo, 3, hi, 4}, true},
        {"subnormal values on a fine grid, falling lower edge", grid(7, 0x1p-30), in_units(lower_falls, 1),
         {lo, 0x1p-29, lo, 0x1p-30}, true},
        {"subnormal values on a fine grid, rising lower edge", grid(7, 0x1p-30), in_units(lower_falls, -1),
         {hi, 0x1p-29, hi, 0x1p-30}, true},
        {"subnormal values on a fine grid, falling upper edge", grid(8, 0x1p-30), in_units(upper_falls, 1),
         {lo, 3 * 0x1p-30, lo, 0x1p-30}, true},
        {"subnormal values on a fine grid, rising upper edge", grid(8, 0x1p-30), in_units(upper_falls, -1),
         {hi, 3 * 0x1p-30, hi, 0x1p-30}, true},
        {"a steep falling edge rounding past its end", grid(7, 3, -2), steep_fall, {lo, 6, lo, 3}, true},
        {"a steep rising edge rounding past its end", grid(7, 3, -2), steep_rise, {hi, 6, hi, 3}, true},
        {"a zero value", grid(5), {1, 0, 2, -3, 4}, {lo, 1, hi, 2}, false},
        {"a zero value last, past the pairs", grid(5), {1, -1, 2, -3, 0}, {lo, 1, hi, 2}, false},
        {"a -0 value", grid(5), {1, -0.0, 2, -3, 4}, {lo, 1, hi, 2}, false},
        {"a NaN value", grid(5), {1, kNaN, 2, -3, 4}, {lo, 1, hi, 2}, false},
        {"an infinite value", grid(5), {1, kInf, 2, -3, 4}, {lo, 1, hi, 2}, false},
        {"values near the largest double", grid(5), {1.7e308, -1.7e308, 2, -3, 4}, {lo, 1, hi, 2}, false},
        {"inner edges off the points", grid(6), {1, -1, 2, -3, 4, 5}, {lo, 1.5, hi, 2}, false},
        {"outer edges off the points", grid(6), {1, -1, 2, -3, 4, 5}, {lo, 1, hi, 2.5}, false},
        // Every shift back lands on a point, but 5.5 + 1.1 falls just short
        // of the last point, 6.6000000000000005, and is read off it.
        {"an edge just short of a point", grid(7, 1.1), {1, -1, 2, -3, 4, 5, -6}, {lo, 1.1, hi, 0}, false},
        // Every edge is a point or past the last one, moving on by one point,
        // but 4.6 - 0.6 misses 4.0, so the inner signal has a point of its
        // own there.
        {"a shift back off the points", {3.7, 4.0, 4.3, 4.6}, {1, -1, 2, -3}, {lo, 0.6, hi, 0}, false},
        {"times spanning too far for the plain forms", {0, 0x1p600, 0x1p601}, {1, -1, 2}, {lo, 0x1p600, hi, 0x1p600},
         false},
        {"uneven times", {0, 1, 1.5, 3, 4}, {1, -1, 2, -3, 4}, {lo, 1, hi, 2}, false},
        {"a point at -0", {-1, -0.0, 1, 2}, {1, -1, 2, -3}, {lo, 1, hi, 1}, false},
        {"one point", {0}, {1}, {lo, 1, hi, 1}, false},
    };
    for (const Case& c : cases) {
        const std::string label = std::string(c.name) + ": " + describe(c.w, c.times.size());
        EXPECT_EQ(expect_nested_matches(c.times, c.values, c.w, label), c.settled) << label;
        if (!c.settled) {
            // Each declined case fails a check over the whole trace or the
            // first sample's windows, which the first value alone makes too.
            double first = 0.0;
            EXPECT_FALSE(pwl_nested_windows_at_points(c.times, c.values, c.w.inner, c.w.inner_b, c.w.outer, c.w.outer_b,
                                                      {&first, 1}))
                << label << " first value alone";
        }
    }
}

// Random nestings of both kinds over random traces: grids the edges hit or
// miss, jitter, times far from zero; normal values, small integers (ties
// and plateaus, where crossings meet the points), values close to the bound
// of the plain forms, and rare zeros, infinities and NaN; lengths across
// chunk boundaries. Every settled value matches, and the plain cases settle.
TEST(DenseNested, RandomNestingsMatchTheWholeInnerSignal) {
    std::mt19937_64 rng(515);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::normal_distribution<double> normal;
    auto below = [&](std::size_t k) { return static_cast<std::size_t>(unit(rng) * static_cast<double>(k)); };
    const std::size_t lengths[] = {2, 3, 5, 17, 200, kChunk - 1, kChunk + 1, 2 * kChunk + 37};
    const double spans[] = {0, 0.5, 1, 2, 3, 7, 10, 100, 1000, kInf};
    std::size_t settled = 0, plain_cases = 0;
    for (int round = 0; round < 1200; ++round) {
        const std::size_t n = lengths[below(8)];
        const std::size_t time_kind = below(4), value_kind = below(4);
        const double step = time_kind == 1 ? 0.25 : 1.0;
        std::vector<double> times = grid(n, step, time_kind == 2 ? 1e6 : 0.0);
        if (time_kind == 3) {
            for (std::size_t i = 1; i < n; ++i) times[i] += (unit(rng) - 0.5) * 1e-6;
        }
        std::vector<double> values(n);
        for (double& x : values) {
            switch (value_kind) {
            case 0: x = normal(rng); break;
            case 1: x = static_cast<double>(1 + below(3)) * (below(2) ? 1.0 : -1.0); break;
            case 2: x = normal(rng) * 1e149; break;
            default: {
                const double rare[] = {0.0, -0.0, kInf, kNaN};
                x = unit(rng) < 0.002 ? rare[below(4)] : normal(rng);
                break;
            }
            }
        }
        const Nesting w{below(2) ? Extremum::Min : Extremum::Max, spans[below(10)] * step,
                        below(2) ? Extremum::Min : Extremum::Max, spans[below(10)] * step};
        const std::string label = "round " + std::to_string(round) + " times " + std::to_string(time_kind) +
                                  " values " + std::to_string(value_kind) + ": " + describe(w, n);
        const bool got = expect_nested_matches(times, values, w, label);
        settled += got;
        auto whole = [](double span) { return std::isinf(span) || std::floor(span) == span; };
        if (time_kind < 3 && value_kind < 3 && whole(w.inner_b / step) && whole(w.outer_b / step)) {
            ++plain_cases;
            EXPECT_TRUE(got) << label;
        }
        if (HasFailure()) return;
    }
    EXPECT_GT(plain_cases, 100u);
    EXPECT_GT(settled, plain_cases);
}

// Traces of many chunks, where the per-gap folds the outer windows read are
// kept only from the first one still read: outer windows far shorter than
// a chunk (that stretch is dropped and the rest moved to the front), about
// a chunk long and longer (the stretch grows), and reaching past the end.
// Values of small integers tie often, so a fold that read a moved value at
// the wrong place would show.
TEST(DenseNested, LongTracesMatchWhateverTheOuterWindowsReachBack) {
    std::mt19937_64 rng(2718);
    std::uniform_int_distribution<int> small(-3, 3);
    const std::size_t n = 6 * kChunk + 123;
    const std::vector<double> times = grid(n);
    std::vector<double> normal_values(n), integer_values(n);
    std::normal_distribution<double> normal;
    for (std::size_t i = 0; i < n; ++i) {
        normal_values[i] = normal(rng);
        const int k = small(rng);
        integer_values[i] = k == 0 ? 0.5 : static_cast<double>(k);
    }
    const double outer_spans[] = {1, 7, 100, kChunk - 1, kChunk + 3, 2.5 * kChunk, 7 * kChunk, kInf};
    // Inner windows of a few points, and longer than a chunk (the values
    // they read ahead are held the same way).
    const double inner_spans[] = {5, 2.5 * kChunk};
    for (const std::vector<double>* values : {&normal_values, &integer_values}) {
        for (const double outer_b : outer_spans) {
            for (const Extremum inner : {Extremum::Min, Extremum::Max}) {
                for (const Extremum outer : {Extremum::Min, Extremum::Max}) {
                  for (const double inner_b : inner_spans) {
                    const Nesting w{inner, inner_b, outer, outer_b};
                    const std::string label = std::string(values == &normal_values ? "normal" : "integer") +
                                              " values: " + describe(w, n);
                    EXPECT_TRUE(expect_nested_matches(times, *values, w, label)) << label;
                    if (HasFailure()) return;
                  }
                }
            }
        }
    }
}

// Where the values cannot all be given, the streamed reading declines,
// whichever stretch fails.
TEST(DenseNested, StreamedReadingDeclinesWhereItsValuesFail) {
    const std::size_t n = 3 * kChunk + 5;
    const std::vector<double> times = grid(n);
    std::vector<double> values(n);
    for (std::size_t i = 0; i < n; ++i) values[i] = std::sin(0.1 * static_cast<double>(i)) + 2.0;
    for (const std::size_t bad : {std::size_t{0}, kChunk + 1, n - 1}) {
        const PointValuesFill fill = [&](std::size_t from, std::size_t to, double* dst) {
            std::copy(values.begin() + static_cast<std::ptrdiff_t>(from),
                      values.begin() + static_cast<std::ptrdiff_t>(to), dst);
            return !(from <= bad && bad < to);
        };
        std::vector<double> out(n);
        EXPECT_FALSE(pwl_nested_windows_over(times, fill, Extremum::Min, 3.0, Extremum::Max, 10.0, out))
            << "failing at " << bad;
    }
}

// A window off 0, [a, b], over a window from 0 reads what the window from 0
// over [0, b - a] reads a later sample on: shifted, the nested reading gives
// the values read off the whole inner signal to the bit, and the shift is
// declined where a t + a or an upper edge falls between samples, or the two
// upper edges are not the same sample.
TEST(DenseNested, WindowsOffZeroReadTheWindowFromZeroAtLaterSamples) {
    struct Case {
        const char* name;
        std::vector<double> times;
        double a, b;
        bool shifts, held;
    };
    const Case cases[] = {
        {"grid", grid(12), 2, 5, true, true},
        {"half grid", grid(12, 0.5, -3), 1, 1.5, true, true},
        {"unbounded", grid(12), 3, kInf, true, true},
        {"window of one instant", grid(12), 2, 2, true, true},
        {"offset past the whole trace", grid(5), 10, 12, true, true},
        {"uneven, edges on samples", {0, 1, 3, 4, 6, 7, 9}, 3, 6, true, true},
        {"t + a between samples", grid(12), 1.5, 5, false, false},
        {"t + b between samples", grid(12), 2, 5.5, false, false},
        {"uneven, upper edges on different samples", {0, 1, 2, 4, 5, 7, 8}, 1, 3, false, false},
        {"time at -0", {-0.0, 1, 2, 3, 4, 5, 6, 7}, 2, 5, false, false},
        {"zero offset", grid(12), 0, 5, false, false},
        // 0.1 + 0.30000000000000004 is 0.4, but 0.4 - 0.30000000000000004
        // is below 0.1: the window signal has no point at 0.1 and is read
        // there between its points.
        {"t + a a sample, t no sample's shift", grid(6, 0.1), 3 * 0.1, 6 * 0.1, false, false},
        // 6 + 2.1 lies past 6.3, but (6.3 - 2.1) + 2.1 falls short of 6.3:
        // the window signal is not yet the held constant at 6 and is read
        // there between its points.
        {"t + a past the trace, the signal not yet held at t", {3.9, 6.0, 6.3}, 2.1, 2.1, false, false},
    };
    for (const Case& c : cases) {
        bool held = !c.held;
        EXPECT_EQ(pwl_window_from_zero_shifts(c.times, c.a, c.b, &held), c.shifts) << c.name;
        if (c.shifts) {
            EXPECT_EQ(held, c.held) << c.name;
        }
    }
    // Where the window off 0 reads the nested windows from 0 shifted, the
    // values are the whole inner signal's window read at the samples, and a
    // held value is flagged wherever the whole signal flags one. Returns
    // whether the shift was taken.
    auto shift_matches = [](const std::vector<double>& t, const std::vector<double>& v, Extremum inner,
                            double inner_b, Extremum outer, double a, double b, const std::string& label) {
        const std::size_t n = t.size();
        std::vector<double> got(n);
        bool held = false;
        if (!pwl_window_from_zero_shifts(t, a, b, &held) ||
            !pwl_nested_windows_at_points(t, v, inner, inner_b, outer, b - a, got)) {
            return false;
        }
        pwl_shift_window_from_zero(t, a, got);
        const PwlSignal whole = pwl_window_extremum(PwlSignal{t, v}, inner, 0.0, inner_b);
        std::vector<double> want(n);
        bool want_held = false;
        EXPECT_TRUE(pwl_window_extremum_at(whole, outer, a, b, t, want, &want_held)) << label;
        EXPECT_TRUE(held || !want_held) << label;
        for (std::size_t i = 0; i < n; ++i) {
            EXPECT_TRUE(same_bits(got[i], want[i])) << label << " at " << i << ": " << got[i] << " vs " << want[i];
            if (!same_bits(got[i], want[i])) break;
        }
        return true;
    };
    std::mt19937_64 rng(2525);
    std::normal_distribution<double> normal;
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::size_t compared = 0;
    for (int round = 0; round < 600; ++round) {
        const std::size_t n = 2 + static_cast<std::size_t>(unit(rng) * (round % 10 == 0 ? 9000 : 60));
        std::vector<double> t = grid(n, round % 3 == 0 ? 0.5 : 1.0);
        if (round % 7 == 0) {
            for (double& x : t) x += std::floor(unit(rng) * 3);  // uneven, ascending
            for (std::size_t i = 1; i < n; ++i) t[i] = std::max(t[i], t[i - 1] + 0.5);
        }
        std::vector<double> v(n);
        for (double& x : v) x = round % 2 ? normal(rng) : std::floor(normal(rng) * 2) + 0.5;
        const Extremum inner = unit(rng) < 0.5 ? Extremum::Min : Extremum::Max;
        const Extremum outer = unit(rng) < 0.5 ? Extremum::Min : Extremum::Max;
        const double inner_b = std::floor(unit(rng) * 6);
        const double a = 0.5 * std::floor(1 + unit(rng) * 8);
        const double b = unit(rng) < 0.1 ? kInf : a + std::floor(unit(rng) * 8);
        compared += shift_matches(t, v, inner, inner_b, outer, a, b, "round " + std::to_string(round));
        if (HasFailure()) return;
    }
    EXPECT_GT(compared, 200u);
    // Offsets and times in tenths, whose sums and differences round: a shift
    // taken gives what the whole signal reads at its own points.
    std::size_t tenths = 0;
    for (int round = 0; round < 1200; ++round) {
        const std::size_t n = 2 + static_cast<std::size_t>(unit(rng) * 40);
        const std::vector<double> t = grid(n, 0.1, round % 2 ? 0.0 : -1.0);
        std::vector<double> v(n);
        for (double& x : v) x = normal(rng);
        const Extremum inner = unit(rng) < 0.5 ? Extremum::Min : Extremum::Max;
        const Extremum outer = unit(rng) < 0.5 ? Extremum::Min : Extremum::Max;
        const double inner_b = std::floor(unit(rng) * 6) * 0.1;
        const double a = std::floor(1 + unit(rng) * 8) * 0.1;
        const double b = a + std::floor(unit(rng) * 8) * 0.1;
        tenths += shift_matches(t, v, inner, inner_b, outer, a, b, "tenths round " + std::to_string(round));
        if (HasFailure()) return;
    }
    EXPECT_GT(tenths, 20u);
}

// The public entries over formulas with nested windows, settled by the
// nested reading or by the whole evaluation: the same values to the bit as
// reading the whole signal, negated operands and connectives above included,
// and the single value at the start the same as its first value.
TEST(DenseNested, FormulasMatchTheWholeSignal) {
    std::mt19937_64 rng(99);
    std::normal_distribution<double> normal;
    const char* formulas[] = {
        "eventually[0,10](always[0,3](x > y))",
        "always[0,4](eventually[0,2](x < 0.5))",
        "always[0,6](always[0,2](not (x > y)))",
        "eventually[0,3](eventually[0,3](y >= 0))",
        "not (eventually[0,5](always[0,1](x > 0)))",
        "eventually[0,5](always[0,2](x > 0)) and (y > 0)",
        "eventually[0,4](always[0,2](not (not (x <= y))))",
        "always[0,1000](eventually[0,100](x > y))",
        "eventually[1,5](always[0,2](x > 0))",
        "eventually[2,5](always[0,3](x > 0))",
        "always[0.5,inf](eventually[0,1](x > y))",
        "always[1.5,4](eventually[0,2](x > y))",
        "not (always[3,3](eventually[0,2](x < y))) or (y > 0)",
        "eventually[0,5](always[1,2](x > 0))",
        "eventually[0,5](always[0,2](x == y))",
        "eventually[0,2.5](always[0,2](x > y))",
        "eventually[0,10](always[0,3](2 * x - y / 4 > 0.5))",
        "always[0,2000](eventually[0,1500](x + 1 < y))",
    };
    // Up to several chunks: the predicate's values are computed a stretch at
    // a time under nested windows.
    for (const std::size_t n : {std::size_t{1}, std::size_t{2}, std::size_t{9}, std::size_t{300}, std::size_t{5000},
                                3 * kChunk + 17}) {
        for (const int data : {0, 1}) {
            std::vector<double> x(n), y(n);
            for (std::size_t i = 0; i < n; ++i) {
                x[i] = data == 0 ? normal(rng) : std::floor(normal(rng) * 2);
                y[i] = data == 0 ? normal(rng) : std::floor(normal(rng) * 2);
            }
            const signal::Trace tr = make_trace(grid(n, 0.5), {{"x", x}, {"y", y}});
            for (const char* text : formulas) {
                const Formula f = parse(text);
                const std::string label = std::string(text) + " over " + std::to_string(n) + " samples, data " +
                                          std::to_string(data);
                const Result<std::vector<double>> want = dense_robustness_samples_generic(f, tr);
                const Result<std::vector<double>> got = dense_robustness_samples(f, tr);
                ASSERT_TRUE(want.ok() && got.ok()) << label;
                ASSERT_EQ(got->size(), want->size()) << label;
                for (std::size_t i = 0; i < n; ++i) {
                    ASSERT_TRUE(same_bits((*got)[i], (*want)[i]))
                        << label << " at " << i << ": " << (*got)[i] << " vs " << (*want)[i];
                }
                // The single value at the start, from the samples it depends on.
                const Result<double> first = dense_robustness_at_start(f, tr);
                ASSERT_TRUE(first.ok()) << label;
                ASSERT_TRUE(same_bits(*first, (*want)[0])) << label << " at the start: " << *first << " vs "
                                                           << (*want)[0];
            }
        }
    }
}

}  // namespace
}  // namespace korvel::semantics
