// The dense robustness signal read at the sample times: the evaluation that
// reads windows and connectives at the sample times only must give, to the
// bit, the values of the whole piecewise-linear signal read there.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "semantics/dense.h"
#include "test_helpers.h"

namespace korvel::semantics {
namespace {

using namespace test_helpers;

// pwl_window_extremum_at_points, checked against the same reading with the
// values asked for a stretch at a time (pwl_window_extremum_over): asked in
// ascending order, each at most once, and the same outcome, values and flags
// to the bit, but where the streamed one declines for want of the whole
// signal (fewer than two points, a point at -0).
bool window_at_points(const std::vector<double>& times, const std::vector<double>& values, Extremum kind, double a,
                      double b, std::span<double> out, bool* negative_zero = nullptr, bool* held = nullptr) {
    bool zero = true, held_any = false;
    const bool ok = pwl_window_extremum_at_points(times, values, kind, a, b, out, &zero, &held_any);
    std::vector<double> streamed(times.size());
    std::size_t asked = 0;
    const PointValuesFill fill = [&](std::size_t from, std::size_t to, double* dst) {
        EXPECT_TRUE(asked <= from && from < to && to <= values.size()) << from << ".." << to << " after " << asked;
        std::copy(values.begin() + static_cast<std::ptrdiff_t>(from), values.begin() + static_cast<std::ptrdiff_t>(to),
                  dst);
        asked = to;
        return true;
    };
    bool streamed_zero = true, streamed_held = false;
    const bool streamed_ok =
        pwl_window_extremum_over(times, fill, kind, a, b, streamed, &streamed_zero, &streamed_held);
    bool zero_time = false;
    for (const double t : times) zero_time |= t == 0.0 && std::signbit(t);
    if (times.size() < 2 || zero_time) {
        EXPECT_FALSE(streamed_ok);
    } else {
        EXPECT_EQ(streamed_ok, ok);
        if (ok && streamed_ok) {
            EXPECT_EQ(streamed_zero, zero);
            EXPECT_EQ(streamed_held, held_any);
            for (std::size_t i = 0; i < times.size(); ++i) {
                EXPECT_TRUE(same_bits(streamed[i], out[i])) << "streamed, at " << i;
                if (!same_bits(streamed[i], out[i])) break;
            }
        }
    }
    if (negative_zero) *negative_zero = zero;
    if (held) *held = held_any;
    return ok;
}

std::string describe(const Formula& f, const signal::Trace& tr) {
    std::string s = formula::format_formula(f) + " over times";
    for (double t : tr.times()) s += " " + std::to_string(t);
    return s;
}

TEST(DenseSamples, HandCasesMatchTheWholeSignal) {
    const Formula x_lt_1 = cmp("x", Comparison::Less, 1);
    struct Case {
        const char* name;
        signal::Trace trace;
        Formula f;
        bool settled;  // the sampled evaluation settles it alone
    };
    std::vector<Case> cases;
    const signal::Trace grid = make_trace({0, 1, 2, 3, 4, 5}, {{"x", {1, 3, 1, -2, 1, 4}}, {"y", {2, 0, 1, 1, -1, 0}}});
    cases.push_back({"window at the root", grid, Formula::always(iv(0, 2), gt0("x")), true});
    cases.push_back({"past window at the root", grid, Formula::once(iv(0, 1.5), gt0("x")), true});
    cases.push_back({"window with equal bounds", grid, Formula::eventually(iv(1, 1), gt0("x")), true});
    cases.push_back({"unbounded window", grid, Formula::always(from(0), gt0("y")), true});
    cases.push_back({"connectives over windows", grid,
                     Formula::implication(Formula::negation(Formula::eventually(iv(0, 1), gt0("x"))),
                                          Formula::disjunction(Formula::historically(iv(0, 2), gt0("y")), gt0("x"))),
                     true});
    // Offsets that land between samples: the values at the samples are read
    // off the window's own segments.
    cases.push_back({"window shifted off the samples", grid, Formula::always(iv(0.5, 2.5), gt0("x")), true});
    cases.push_back({"equality crossings under a window", grid,
                     Formula::always(iv(0, 1), cmp("x", Comparison::Equal, 2)), true});
    cases.push_back({"until at the root", grid, Formula::until(iv(0, 2), gt0("x"), gt0("y")), true});
    // The last samples' windows (the first ones', looking back) lie past the
    // trace's end: no point of the window signal, which holds the end's value
    // there.
    cases.push_back({"window off 0 reaching past the end", grid, Formula::always(iv(2, 3), gt0("x")), true});
    cases.push_back({"past window off 0 reaching before the start", grid, Formula::once(iv(2, 3), gt0("x")), true});
    cases.push_back({"connective of windows past the end", grid,
                     Formula::conjunction(Formula::eventually(iv(2, 3), gt0("x")), Formula::always(iv(2, 4), gt0("y"))),
                     true});
    cases.push_back({"value held past the end beside a predicate", grid,
                     Formula::disjunction(Formula::always(iv(2, 3), gt0("x")), gt0("y")), true});
    // The other operand is a whole signal with no point at the sample time
    // where the first holds its value: their minimum there is read between
    // the combined signal's own points, which sampling does not have.
    cases.push_back({"value held past the end beside a whole signal", grid,
                     Formula::conjunction(Formula::always(iv(0.5, 0.5), gt0("x")), Formula::always(iv(2, 3), gt0("y"))),
                     false});
    // x < 1 at x = 1 is -0; read between samples it is -0 only where the
    // signal falls towards the next point, which a sampled result lacks.
    cases.push_back({"-0 followed by a fall", make_trace({0, 1, 2}, {{"x", {0, 1, 2}}}),
                     Formula::always(iv(0, 0), x_lt_1), false});
    cases.push_back({"-0 read as +0 beneath a window", make_trace({0, 1, 2}, {{"x", {2, 1, 0}}}),
                     Formula::always(iv(0, 0), x_lt_1), true});
    cases.push_back({"-0 at the ends reads as itself", make_trace({0, 1, 2}, {{"x", {1, 0, 1}}}),
                     Formula::always(iv(0, 0), x_lt_1), true});
    cases.push_back({"negated +0", make_trace({0, 1, 2}, {{"x", {0, 1, 0}}}),
                     Formula::negation(Formula::eventually(iv(0, 0), cmp("x", Comparison::Greater, 1))), false});
    cases.push_back({"one sample", make_trace({3}, {{"x", {2}}}), Formula::always(iv(0, 1), gt0("x")), false});
    cases.push_back({"two samples", make_trace({3, 4}, {{"x", {2, -1}}}), Formula::always(iv(0, 1), gt0("x")), true});
    cases.push_back({"a sample at -0", make_trace({-1, -0.0, 1}, {{"x", {2, -1, 3}}}),
                     Formula::always(iv(0, 1), gt0("x")), false});
    cases.push_back({"a sample at +0", make_trace({-1, 0.0, 1}, {{"x", {2, -1, 3}}}),
                     Formula::always(iv(0, 1), gt0("x")), true});
    cases.push_back({"times spanning more than the largest double", make_trace({-1e308, 0, 1e308}, {{"x", {2, -1, 3}}}),
                     Formula::always(iv(0, 1), gt0("x")), false});
    cases.push_back({"infinite and NaN differences",
                     make_trace({0, 1, 2, 3}, {{"x", {1, -1, 2, 0}}, {"y", {1, 1, -2, 0}}}),
                     Formula::conjunction(
                         Formula::eventually(iv(0, 1), pred(bin(BinaryOp::Mul, var("x"), lit(1e308 * 10)), Comparison::Greater, lit(0))),
                         Formula::always(iv(0, 2), pred(bin(BinaryOp::Mul, var("x"), lit(kInf)), Comparison::Greater,
                                                        bin(BinaryOp::Mul, var("y"), lit(kInf))))),
                     true});
    cases.push_back({"the first error", grid, Formula::conjunction(Formula::always(iv(0, 1), gt0("x")), gt0("missing")), false});
    for (const Case& c : cases) {
        const Result<std::vector<double>> want = dense_robustness_samples_generic(c.f, c.trace);
        expect_same_values(dense_robustness_samples(c.f, c.trace), want, c.name);
        const Result<std::optional<std::vector<double>>> fast = dense_robustness_samples_sampled(c.f, c.trace);
        if (!want.ok()) {
            EXPECT_FALSE(fast.ok()) << c.name;
            continue;
        }
        ASSERT_TRUE(fast.ok()) << c.name;
        EXPECT_EQ(fast->has_value(), c.settled) << c.name;
        if (fast->has_value()) expect_same_values(**fast, want, c.name);
    }
}

// Random formulas of windows, connectives, Until and Since over random
// traces: integer values (ties, zeros of both signs), reals, values whose
// differences overflow, infinite and NaN predicate values; times on grids
// that window offsets hit, irregular, nearly equal, crossing zero or far from
// it. The sampled evaluation, where it settles a case, gives the whole
// signal's readings to the bit, and the public entry always does.
TEST(DenseSamples, RandomFormulasMatchTheWholeSignal) {
    std::mt19937_64 rng(2026);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    auto below = [&](std::size_t k) { return static_cast<std::size_t>(unit(rng) * static_cast<double>(k)); };
    const double lowers[] = {0, 0, 0, 0.5, 1, 2};
    const std::optional<double> uppers[] = {0, 0.5, 1, 2, 2.5, 3, std::nullopt};
    auto interval = [&]() {
        const double lo = lowers[below(6)];
        std::optional<double> hi = uppers[below(7)];
        if (hi && *hi < lo) hi = below(3) == 0 ? lo : lo + *hi;
        return iv(lo, hi);
    };
    auto leaf = [&]() {
        switch (below(9)) {
        case 0: return gt0("x");
        case 1: return cmp("x", Comparison::Less, 1);
        case 2: return cmp("y", Comparison::LessEqual, 0);
        case 3: return pred(var("x"), Comparison::Equal, var("y"));
        case 4: return cmp("x", Comparison::NotEqual, 0.5);
        case 5: return pred(var("y"), Comparison::Less, bin(BinaryOp::Mul, lit(0.5), var("x")));
        case 6: return pred(bin(BinaryOp::Mul, var("x"), lit(1e308)), Comparison::Greater, lit(0));
        case 7: return pred(bin(BinaryOp::Mul, var("x"), lit(kInf)), Comparison::GreaterEqual, var("y"));
        default: return pred(var("x"), Comparison::Greater, bin(BinaryOp::Add, var("y"), lit(1)));
        }
    };
    // Explicit depth: each step wraps the formula built so far.
    auto random_formula = [&]() {
        Formula f = leaf();
        const std::size_t depth = 1 + below(4);
        for (std::size_t d = 0; d < depth; ++d) {
            switch (below(12)) {
            case 0: f = Formula::always(interval(), std::move(f)); break;
            case 1: f = Formula::eventually(interval(), std::move(f)); break;
            case 2: f = Formula::historically(interval(), std::move(f)); break;
            case 3: f = Formula::once(interval(), std::move(f)); break;
            case 4: f = Formula::negation(std::move(f)); break;
            case 5: f = Formula::conjunction(std::move(f), Formula::always(interval(), leaf())); break;
            case 6: f = Formula::disjunction(Formula::once(interval(), leaf()), std::move(f)); break;
            case 7: f = Formula::implication(std::move(f), leaf()); break;
            case 8: f = Formula::until(interval(), leaf(), std::move(f)); break;
            case 9: f = Formula::since(interval(), std::move(f), leaf()); break;
            case 10: f = Formula::conjunction(leaf(), std::move(f)); break;
            default: f = Formula::eventually(interval(), Formula::always(interval(), std::move(f))); break;
            }
        }
        return f;
    };
    auto random_trace = [&]() {
        const std::size_t n = 1 + below(40);
        std::vector<double> t(n), x(n), y(n);
        const std::size_t times = below(6), values = below(4);
        double now = below(3) == 0 ? -static_cast<double>(below(8)) * 0.5 : 1e6;
        for (std::size_t i = 0; i < n; ++i) {
            t[i] = now;
            switch (times) {
            case 0: now += 1; break;
            case 1: now += 0.5; break;
            case 2: now += 0.05 + unit(rng); break;
            case 3: now = below(2) ? std::nextafter(now + 1e-12, kInf) : now + 0.5; break;
            case 4: now += 0.1; break;
            default: now += 0.25 * static_cast<double>(1 + below(4)); break;
            }
            for (double* v : {&x[i], &y[i]}) {
                switch (values) {
                case 0: *v = static_cast<double>(below(7)) - 3; break;
                case 1: *v = unit(rng) * 4 - 2; break;
                case 2: *v = below(2) ? 9e307 : -9e307; break;
                default: *v = below(3) == 0 ? 0.0 : std::floor(unit(rng) * 4) * 0.5 - 1; break;
                }
            }
        }
        return make_trace(t, {{"x", x}, {"y", y}});
    };
    std::size_t settled = 0, declined = 0;
    const int rounds = 6000;
    for (int round = 0; round < rounds; ++round) {
        const signal::Trace tr = random_trace();
        const Formula f = random_formula();
        const std::string label = "round " + std::to_string(round) + ": " + describe(f, tr);
        const Result<std::vector<double>> want = dense_robustness_samples_generic(f, tr);
        expect_same_values(dense_robustness_samples(f, tr), want, label);
        const Result<std::optional<std::vector<double>>> fast = dense_robustness_samples_sampled(f, tr);
        ASSERT_EQ(fast.ok(), want.ok()) << label;
        if (!fast.ok()) continue;
        if (fast->has_value()) {
            ++settled;
            expect_same_values(**fast, want, label);
        } else {
            ++declined;
        }
        if (HasFatalFailure()) return;
    }
    // Both paths are exercised: most cases settle by sampling alone.
    EXPECT_GT(settled, static_cast<std::size_t>(rounds) / 3);
    EXPECT_GT(declined, 100u);
}

// Times of a trace: grids that window offsets hit exactly and grids they
// miss by rounding, jitter, irregular gaps, a grid broken by an irregular
// stretch, times far from zero and times through zero.
std::vector<double> test_times(std::size_t kind, std::size_t n, std::mt19937_64& rng) {
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<double> t(n);
    double now = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double k = static_cast<double>(i);
        switch (kind) {
        case 0: t[i] = k; break;
        case 1: t[i] = k * 0.1; break;
        case 2: t[i] = k * 0.001; break;
        case 3: t[i] = k + (i > 0 ? (unit(rng) - 0.5) * 2e-10 : 0.0); break;
        case 4: t[i] = (now += 0.05 + unit(rng)); break;
        case 5: t[i] = 1e7 + k * 0.25; break;
        case 6: t[i] = k - static_cast<double>(n / 2); break;  // through +0
        default: t[i] = i < n / 3 || i > n / 2 ? k : (now = std::max(now, k - 1) + 0.3 * unit(rng) + 0.01); break;
        }
        if (kind == 7 && i > 0 && !(t[i] > t[i - 1])) t[i] = std::nextafter(t[i - 1], kInf);
    }
    return t;
}

// Values of a predicate: reals, small integers (ties and zeros of both
// signs), and reals with zeros of both signs, values whose differences
// overflow and (`finite` false) infinities and NaN sprinkled in.
std::vector<double> test_values(std::size_t kind, std::size_t n, std::mt19937_64& rng, bool finite = false) {
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::normal_distribution<double> normal;
    const double rare[] = {-0.0, 0.0, 1e308, -1e308, kInf, -kInf, kNaN, -0.0};
    std::vector<double> v(n);
    for (double& x : v) {
        switch (kind) {
        case 0: x = normal(rng); break;
        case 1: x = std::floor(unit(rng) * 5) - 2; break;
        case 2: x = std::floor(unit(rng) * 5) - 2 == 0 ? -0.0 : std::floor(unit(rng) * 3) - 1; break;
        default:
            x = unit(rng) < 0.1 ? rare[static_cast<std::size_t>(unit(rng) * (finite ? 4 : 8))] : normal(rng);
            break;
        }
    }
    return v;
}

// A window from or up to 0 read at its operand's own points: the chunked
// passes give, to the bit, the former scan's values and the whole window
// signal's values at those points, over traces long enough to cross chunks
// and windows longer than a chunk. Windows with no zero offset and a point
// at -0 take the former scan and must agree with it too, including the times
// near an end whose windows see only the held value, where the whole signal
// is constant between its points, and report such held times alike. Where
// the result says no value is -0, none is.
TEST(DenseSamples, WindowAtItsOwnPointsMatchesTheWholeWindow) {
    std::mt19937_64 rng(77);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    auto below = [&](std::size_t k) { return static_cast<std::size_t>(unit(rng) * static_cast<double>(k)); };
    struct Window {
        double a, b;  // in units of the trace's typical step
    };
    const Window windows[] = {{0, 0},    {0, 1e-12}, {0, 0.5},  {0, 1},       {0, 3},     {0, 100},
                              {0, 5000}, {0, kInf},  {-0.0, 2}, {-1e-12, 0},  {-1, 0},    {-3, 0},
                              {-100, 0}, {-kInf, 0}, {-2, -0.0}, {1, 2},      {-3, -1},   {-5, -2},
                              {3, 5}};
    const std::size_t lengths[] = {2, 3, 17, 200, 4096, 4097, 9000};
    const double steps[] = {1, 0.1, 0.001, 1, 1, 0.25, 1, 1};
    for (int round = 0; round < 500; ++round) {
        const std::size_t time_kind = below(8);
        const std::size_t n = lengths[below(7)];
        std::vector<double> times = test_times(time_kind, n, rng);
        if (round % 50 == 49) times[n / 2] = times[n / 2] == 0.0 ? -0.0 : times[n / 2];  // a point at -0
        const std::vector<double> values = test_values(below(4), n, rng);
        const Window w = windows[below(std::size(windows))];
        const double a = w.a * steps[time_kind], b = w.b * steps[time_kind];
        PwlSignal s{times, values};
        for (Extremum kind : {Extremum::Min, Extremum::Max}) {
            const std::string label = "round " + std::to_string(round) + " times " + std::to_string(time_kind) +
                                      " n " + std::to_string(n) + " [" + std::to_string(a) + ", " +
                                      std::to_string(b) + "]" + (kind == Extremum::Min ? " min" : " max");
            std::vector<double> got(n), want(n);
            bool negative_zero = true, got_held = false, want_held = false;
            const bool got_ok =
                window_at_points(times, values, kind, a, b, got, &negative_zero, &got_held);
            const bool want_ok = pwl_window_extremum_at(s, kind, a, b, times, want, &want_held);
            ASSERT_EQ(got_ok, want_ok) << label;
            if (!want_ok) continue;
            // Whether some time reads a held constant decides how a
            // connective above may read the result.
            EXPECT_EQ(got_held, want_held) << label;
            const PwlSignal whole = pwl_window_extremum(s, kind, a, b);
            std::size_t k = 0;
            for (std::size_t i = 0; i < n; ++i) {
                ASSERT_TRUE(same_bits(got[i], want[i])) << label << " at " << i << ": " << got[i] << " vs " << want[i];
                while (k < whole.size() && whole.times[k] < times[i]) ++k;
                ASSERT_LT(k, whole.size()) << label;
                if (whole.times[k] == times[i]) {
                    ASSERT_TRUE(same_bits(got[i], whole.values[k])) << label << " at " << i;
                } else {
                    // Between two points of the window signal: it holds the
                    // value there, constant from one to the other.
                    ASSERT_GT(k, 0u) << label << " at " << i;
                    ASSERT_TRUE(same_bits(got[i], whole.values[k - 1])) << label << " at " << i;
                    ASSERT_TRUE(same_bits(got[i], whole.values[k])) << label << " at " << i;
                }
                if (!negative_zero) {
                    ASSERT_FALSE(got[i] == 0.0 && std::signbit(got[i])) << label << " at " << i;
                }
            }
        }
    }
}

// A grid the window's edges hit exactly but for one point moved off it, at
// each place in turn: the moved point is no point of the window signal (nor
// are its partners' times), wherever it falls among the evenly spaced points
// around it, first or last of a run of them included. Reading at the samples
// declines or settles it, and reports held times, as reading the whole
// window at those times does.
TEST(DenseSamples, WindowAtItsOwnPointsWithOneOddPoint) {
    struct Window {
        double a, b;
    };
    const Window windows[] = {{1, 2}, {3, 5}, {-3, -1}, {-5, -2}, {-2, 3}};
    const std::size_t n = 150;
    for (const Window& w : windows) {
        for (std::size_t moved = 0; moved < n; ++moved) {
            std::vector<double> times(n), values(n);
            for (std::size_t i = 0; i < n; ++i) {
                times[i] = static_cast<double>(i);
                values[i] = static_cast<double>((i * 7) % 5) - 2.5;
            }
            times[moved] += 0.5;
            const PwlSignal s{times, values};
            for (Extremum kind : {Extremum::Min, Extremum::Max}) {
                const std::string label = "[" + std::to_string(w.a) + ", " + std::to_string(w.b) + "] moved " +
                                          std::to_string(moved) + (kind == Extremum::Min ? " min" : " max");
                std::vector<double> got(n), want(n);
                bool got_held = false, want_held = false;
                const bool got_ok = window_at_points(times, values, kind, w.a, w.b, got, nullptr, &got_held);
                const bool want_ok = pwl_window_extremum_at(s, kind, w.a, w.b, times, want, &want_held);
                ASSERT_EQ(got_ok, want_ok) << label;
                if (!want_ok) continue;
                EXPECT_EQ(got_held, want_held) << label;
                for (std::size_t i = 0; i < n; ++i) {
                    ASSERT_TRUE(same_bits(got[i], want[i])) << label << " at " << i;
                }
            }
        }
    }
}

// A window off 0 read at times where its window lies wholly past an end of
// the operand: settled where the whole signal holds that end's value from
// the candidate before the time to the one after, declined where rounding
// leaves the nearest candidate's window short of the end (its value then
// comes from the operand's last segment). Every settled value is the whole
// signal's reading.
TEST(DenseSamples, WindowsPastAnEndSettleWhereTheSignalIsHeld) {
    struct Case {
        const char* name;
        std::vector<double> times;
        double a, b;
        bool settled;
    };
    const Case cases[] = {
        {"future window, grid", {0, 1, 2, 3, 4, 5}, 2, 3, true},
        {"past window, grid", {0, 1, 2, 3, 4, 5}, -3, -2, true},
        {"unbounded future window", {0, 1, 2, 3, 4, 5}, 2, kInf, true},
        {"unbounded past window", {0, 1, 2, 3, 4, 5}, -kInf, -2, true},
        // 5.3 - 1.1 + 1.1 rounds below 5.3: the window at that candidate
        // ends on the last segment.
        {"future window short of the end by rounding", {4.19, 4.25, 5.3}, 1.1, 2, false},
        // 7 + 2.3 - 2.3 rounds above 7.
        {"past window short of the start by rounding", {7, 8, 9.3}, -4, -2.3, false},
    };
    for (const Case& c : cases) {
        std::vector<double> values;
        for (std::size_t i = 0; i < c.times.size(); ++i) values.push_back(static_cast<double>((i * 7) % 5) - 2.5);
        const PwlSignal s{c.times, values};
        for (Extremum kind : {Extremum::Min, Extremum::Max}) {
            std::vector<double> got(c.times.size());
            EXPECT_EQ(window_at_points(c.times, values, kind, c.a, c.b, got), c.settled) << c.name;
            if (!c.settled) continue;
            const PwlSignal whole = pwl_window_extremum(s, kind, c.a, c.b);
            for (std::size_t i = 0; i < c.times.size(); ++i) {
                EXPECT_TRUE(same_bits(got[i], pwl_value_at(whole, c.times[i]))) << c.name << " at " << c.times[i];
            }
        }
    }
}

// Windows off 0 over points whose spacing changes at the first sample of a
// chunk read in one pass (4096), so that the chunk's first window starts
// past every point the chunk before read: steps of 1 up to that sample and
// of 1/64 after it under a future window, the other way round under a past
// one, at the first chunk's end or the second's (after the values held have
// been moved once). The edges hit points, so each time settles; the folds
// after the jump read the values of the points they cover, as the whole
// window does. Each case has values of its own, so that values a former
// case left behind read the same nowhere, and the first window after the
// jump has its least and greatest values inside.
TEST(DenseSamples, WindowsJumpingPastTheValuesAChunkRead) {
    constexpr std::size_t kChunk = 4096;
    struct Case {
        const char* name;
        bool future;
        std::size_t change;  // the first sample after the step of 1 between the two spacings
        double a, b;
    };
    const Case cases[] = {
        {"future window", true, kChunk, 1, 1.5},
        {"future window, a chunk later", true, 2 * kChunk, 1, 1.5},
        {"past window", false, kChunk, -1.5, -1},
        {"past window, a chunk later", false, 2 * kChunk, -1.5, -1},
    };
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    for (const Case& c : cases) {
        const std::size_t n = 3 * kChunk;
        std::vector<double> times(n), values(n);
        for (std::size_t i = 1; i < n; ++i) {
            times[i] = times[i - 1] + (i == c.change || (i < c.change) == c.future ? 1.0 : 1.0 / 64);
        }
        for (double& v : values) v = unit(rng);
        std::size_t inside = 0;
        for (std::size_t k = 0; k < n; ++k) {
            if (times[k] > times[c.change] + c.a && times[k] < times[c.change] + c.b) {
                values[k] = inside++ == 0 ? 10.0 : -10.0;
            }
        }
        ASSERT_GE(inside, 2u) << c.name;
        const PwlSignal s{times, values};
        for (Extremum kind : {Extremum::Min, Extremum::Max}) {
            const std::string label = std::string(c.name) + (kind == Extremum::Min ? " min" : " max");
            SCOPED_TRACE(label);
            std::vector<double> got(n), want(n);
            ASSERT_TRUE(window_at_points(times, values, kind, c.a, c.b, got));
            ASSERT_TRUE(pwl_window_extremum_at(s, kind, c.a, c.b, times, want));
            for (std::size_t i = 0; i < n; ++i) {
                ASSERT_TRUE(same_bits(got[i], want[i])) << "at " << i << ": " << got[i] << " vs " << want[i];
            }
        }
    }
}

// A -0 value at each place around the boundaries of the chunks that the
// windows at their own points are read in, on a grid that the window edges
// hit exactly: a -0 read as an edge is +0 where the next value is not below
// zero, so the place checked for -0 must cover every edge a chunk reads,
// the first and the last included. Compared to the bit with the former scan
// and with the whole window's points.
TEST(DenseSamples, NegativeZeroAtAChunkBoundaryReadsAsTheWholeWindow) {
    constexpr std::size_t kChunk = 4096;  // the samples read in one pass
    const std::size_t n = 3 * kChunk + 5;
    std::vector<double> times(n);
    for (std::size_t i = 0; i < n; ++i) times[i] = static_cast<double>(i);
    struct Window {
        double a, b;
    };
    const Window windows[] = {{0, 3}, {-3, 0}, {0, 1}, {-1, 0}, {0, 0}};
    for (const Window& w : windows) {
        for (const std::size_t boundary : {kChunk, 2 * kChunk}) {
            for (std::size_t at = boundary - 8; at <= boundary + 8; ++at) {
                for (const double next : {1.0, -1.0}) {
                    std::vector<double> values(n);
                    for (std::size_t i = 0; i < n; ++i) values[i] = 1.0 + static_cast<double>(i % 3);
                    values[at] = -0.0;
                    values[at + 1] = next;
                    const PwlSignal s{times, values};
                    for (Extremum kind : {Extremum::Min, Extremum::Max}) {
                        const std::string label = "[" + std::to_string(w.a) + ", " + std::to_string(w.b) +
                                                  "] -0 at " + std::to_string(at) + " next " +
                                                  std::to_string(next) + (kind == Extremum::Min ? " min" : " max");
                        std::vector<double> got(n), want(n);
                        ASSERT_TRUE(window_at_points(times, values, kind, w.a, w.b, got)) << label;
                        ASSERT_TRUE(pwl_window_extremum_at(s, kind, w.a, w.b, times, want)) << label;
                        const PwlSignal whole = pwl_window_extremum(s, kind, w.a, w.b);
                        std::size_t k = 0;  // the whole window's point at times[i]
                        for (std::size_t i = 0; i < n; ++i) {
                            ASSERT_TRUE(same_bits(got[i], want[i]))
                                << label << " at " << i << ": " << got[i] << " vs " << want[i];
                            while (k < whole.size() && whole.times[k] < times[i]) ++k;
                            ASSERT_TRUE(k < whole.size() && whole.times[k] == times[i]) << label << " at " << i;
                            ASSERT_TRUE(same_bits(got[i], whole.values[k])) << label << " at " << i;
                        }
                    }
                }
            }
        }
    }
}

// The public entry over traces that cross several chunks: windows over
// predicates (with and without crossings, negated ones), connectives and
// negations over them, past windows, windows over negations; each equal to
// the whole signal read at the sample times, and the common shapes settled
// without it.
TEST(DenseSamples, LongTracesMatchTheWholeSignal) {
    std::mt19937_64 rng(4242);
    struct Case {
        const char* text;
        bool settles;  // settled by sampling alone over normally distributed values
    };
    const Case cases[] = {
        {"always[0,100](x > 0)", true},
        {"eventually[0,1000](x < 0.5)", true},
        {"historically[0,7](x >= y)", true},
        {"once[0,2.5](-x > 0)", true},
        {"always[0,3](x == 0.5)", true},
        {"always[0,10](not (x > 0))", true},
        {"not (always[0,10](x > 0))", true},
        {"always[0,10](x > 0) and (y > 0)", true},
        {"(x > 0) or eventually[0,1](y <= 0)", true},
        {"always[0,5](x > 0) -> once[0,5](y > 0)", true},
        {"always[1,4](x > 0)", false},
        {"once[2,5](x > 0) and eventually[1,3](y > 0)", false},
        {"eventually[0,10](always[0,5](x > y))", false},
    };
    for (std::size_t time_kind = 0; time_kind < 8; ++time_kind) {
        for (std::size_t value_kind = 0; value_kind < 4; ++value_kind) {
            const std::size_t n = 9000;
            const std::vector<double> times = test_times(time_kind, n, rng);
            const signal::Trace tr = make_trace(
                times, {{"x", test_values(value_kind, n, rng, true)}, {"y", test_values(value_kind, n, rng, true)}});
            for (const Case& c : cases) {
                const Formula f = parse(c.text);
                const std::string label = std::string(c.text) + " times " + std::to_string(time_kind) + " values " +
                                          std::to_string(value_kind);
                const Result<std::vector<double>> want = dense_robustness_samples_generic(f, tr);
                expect_same_values(dense_robustness_samples(f, tr), want, label);
                // Into a buffer that holds other values: every one is written.
                std::vector<double> into(n, kNaN);
                ASSERT_TRUE(dense_robustness_samples_into(f, tr, into).ok()) << label;
                expect_same_values(into, want, label + " into a buffer");
                const Result<std::optional<std::vector<double>>> fast = dense_robustness_samples_sampled(f, tr);
                ASSERT_TRUE(fast.ok()) << label;
                if (fast->has_value()) expect_same_values(**fast, want, label);
                if (c.settles && value_kind == 0) {
                    EXPECT_TRUE(fast->has_value()) << label;
                }
                if (HasFatalFailure()) return;
            }
        }
    }
}

}  // namespace
}  // namespace korvel::semantics
