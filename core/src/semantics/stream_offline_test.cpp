// Streaming verdicts against offline discrete-time robustness on a uniform
// grid whose window bounds fall on grid points: every exact verdict equals
// the offline value at the sample it speaks of, and every pending verdict
// about the first sample contains the offline value there.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "semantics/discrete.h"
#include "semantics/stream.h"
#include "signal/trace.h"
#include "test_helpers.h"

namespace korvel::semantics {
namespace {

using namespace test_helpers;

// Runs the same trace through two evaluators, a compiled stream monitor fed one sample at a time
// and `robustness_signal` over the whole trace, and compares the results. Both tests build a
// formula, compute the offline signal, compile a fresh monitor, pack each sample in the monitor's
// slot order and update. The first test takes the expected lag from a hand-written table; the
// second draws random formulas and asks `stream_delay`. Until the lag has passed a verdict must be
// pending, and from then on exact. Exact values are compared without tolerance, so both evaluators
// must arrive at the same double.
Formula x_pos() { return cmp("x", Comparison::Greater, 0); }
Formula y_pos() { return cmp("y", Comparison::Greater, 0.2); }
Formula z_low() { return cmp("z", Comparison::Less, 0.5); }

// For a bounded formula the lag is ten samples per unit of time: upper bounds along a branch add
// up, a next adds one sample, past operators add nothing, and a junction takes the larger of its
// branches. So always[0,1] over eventually[0,0.3] gives 10 + 3 = 13.
struct Case {
    const char* text;
    std::function<Formula()> make;
    std::size_t lag;  // samples between the newest sample and the one a verdict speaks of
};

// The cast gives the largest std::size_t, so `k < c.lag` holds for all 120 samples and an
// unbounded case must stay pending to the end.
constexpr std::size_t kNever = static_cast<std::size_t>(-1);  // unbounded: always about sample 0

signal::Trace grid_trace(std::size_t n, double dt) {
    std::vector<double> times(n), x(n), y(n), z(n);
    for (std::size_t i = 0; i < n; ++i) {
        // Computed from i rather than summed step by step, so rounding does not pile up along the
        // trace.
        const double t = dt * static_cast<double>(i);
        times[i] = t;
        x[i] = std::sin(1.3 * t) + 0.3 * std::cos(5.1 * t);
        // Every fifth sample, starting with sample 0, has its sign flipped, which puts isolated
        // jumps among the smooth values for the window extrema to follow.
        y[i] = std::cos(0.7 * t + 0.4) * ((i % 5 == 0) ? -1 : 1);
        z[i] = std::sin(2.9 * t + 1) * std::cos(0.2 * t);
    }
    signal::Trace tr = std::move(signal::Trace::create(times)).value();
    // An ASSERT needs a function that returns void, so a signal that cannot be added is recorded
    // as a failure and the trace is still returned.
    EXPECT_TRUE(tr.add_signal("x", x).ok());
    EXPECT_TRUE(tr.add_signal("y", y).ok());
    EXPECT_TRUE(tr.add_signal("z", z).ok());
    return tr;
}

TEST(StreamAgainstOffline, UniformGrid) {
    const std::vector<Case> cases = {
        {"x > 0", x_pos, 0},
        {"always[0,0.5] x > 0", [] { return Formula::always({0, 0.5}, x_pos()); }, 5},
        {"eventually[0.2,1] y > 0.2", [] { return Formula::eventually({0.2, 1}, y_pos()); }, 10},
        {"always[0,1](eventually[0,0.3] y > 0.2)",
         [] { return Formula::always({0, 1}, Formula::eventually({0, 0.3}, y_pos())); }, 13},
        {"x > 0 until[0.1,0.6] y > 0.2", [] { return Formula::until({0.1, 0.6}, x_pos(), y_pos()); }, 6},
        {"x > 0 since[0.2,0.7] y > 0.2", [] { return Formula::since({0.2, 0.7}, x_pos(), y_pos()); }, 0},
        {"x > 0 since y > 0.2", [] { return Formula::since({0, {}}, x_pos(), y_pos()); }, 0},
        {"historically[0.1,0.4] z < 0.5", [] { return Formula::historically({0.1, 0.4}, z_low()); }, 0},
        {"once[0,0.8] x > 0 and z < 0.5",
         [] { return Formula::conjunction(Formula::once({0, 0.8}, x_pos()), z_low()); }, 0},
        {"once x > 0", [] { return Formula::once({0, {}}, x_pos()); }, 0},
        {"x > 0 implies eventually[0,0.3] y > 0.2",
         [] { return Formula::implication(x_pos(), Formula::eventually({0, 0.3}, y_pos())); }, 3},
        {"always[0,0.5](x > 0 implies eventually[0,0.3] y > 0.2)",
         [] {
             return Formula::always({0, 0.5},
                                    Formula::implication(x_pos(), Formula::eventually({0, 0.3}, y_pos())));
         },
         8},
        {"eventually[0,0.4] x > 0 or not always[0,0.9] z < 0.5",
         [] {
             // The branches have lags of 4 and 9 samples, and the junction's verdict is expected
             // to settle with the slower one.
             return Formula::disjunction(Formula::eventually({0, 0.4}, x_pos()),
                                         Formula::negation(Formula::always({0, 0.9}, z_low())));
         },
         9},
        {"next x > 0", [] { return Formula::next(x_pos()); }, 1},
        {"next x > 0 and next historically[0,0.3] y > 0.2",
         [] {
             // Both sides are delayed by one step, so neither has to wait for the other.
             return Formula::conjunction(Formula::next(x_pos()),
                                         Formula::next(Formula::historically({0, 0.3}, y_pos())));
         },
         1},
        {"eventually[0,0.3](next x > 0)", [] { return Formula::eventually({0, 0.3}, Formula::next(x_pos())); }, 4},
        {"always x > 0", [] { return Formula::always({0, {}}, x_pos()); }, kNever},
        {"eventually[0.5, inf] y > 0.2", [] { return Formula::eventually({0.5, {}}, y_pos()); }, kNever},
        {"x > 0 until y > 0.2", [] { return Formula::until({0, {}}, x_pos(), y_pos()); }, kNever},
        {"always(x > 0 or eventually[0,0.2] z < 0.5)",
         [] { return Formula::always({0, {}}, Formula::disjunction(x_pos(), Formula::eventually({0, 0.2}, z_low()))); },
         kNever},
        {"always x > 0 and y > 0.2", [] { return Formula::conjunction(Formula::always({0, {}}, x_pos()), y_pos()); },
         kNever},
    };
    const std::size_t n = 120;
    const signal::Trace trace = grid_trace(n, 0.1);
    std::vector<double> row(3);
    for (const auto& c : cases) {
        const Formula f = c.make();
        auto offline = robustness_signal(f, trace);
        ASSERT_TRUE(offline.ok()) << c.text << ": " << offline.error().message();
        // Each case needs a new monitor because the trace starts again at time 0 and a monitor
        // takes only increasing times.
        auto m = compile_stream_monitor(f);
        ASSERT_TRUE(m.ok()) << c.text << ": " << m.error().message();
        const auto& names = m->variables();
        for (std::size_t k = 0; k < n; ++k) {
            // Slots follow the monitor's own variable list. A formula with fewer than three
            // variables leaves the tail of `row` as it was, and a packed update ignores surplus
            // values.
            for (std::size_t s = 0; s < names.size(); ++s) row[s] = (*trace.get(names[s]))[k];
            auto v = stream_update_packed(*m, row, trace.times()[k]);
            ASSERT_TRUE(v.ok()) << c.text;
            if (k < c.lag) {
                ASSERT_FALSE(v->exact()) << c.text << " at sample " << k;
                const double first = (*offline)[0];
                EXPECT_LE(v->lower, first) << c.text << " at sample " << k;
                EXPECT_GE(v->upper, first) << c.text << " at sample " << k;
            } else {
                ASSERT_TRUE(v->exact()) << c.text << " at sample " << k;
                // Sample k settles the value at k - lag: with a lag of 5, sample 5 answers for
                // sample 0 and sample 119 for sample 114.
                EXPECT_EQ(v->value(), (*offline)[k - c.lag]) << c.text << " at sample " << k;
            }
        }
    }
}

/// Random monitorable formulas over x, y, z with window bounds on a grid of
/// step 0.1, up to a few operators deep.
class FormulaGenerator {
public:
    explicit FormulaGenerator(std::uint32_t seed) : rng_(seed) {}

    // Depth 0 forces a predicate, which ends the recursion. Above that, picks 0 and 1 also give
    // one, so a formula may stop short of its depth.
    Formula make(int depth) {
        const int pick = depth <= 0 ? 0 : uniform(0, 12);
        auto bounds = [&] {
            // Adding a width of 0 to 4 steps keeps hi from falling below lo and allows windows of
            // a single point. For example, lo = 2 and a width of 3 give [0.2, 0.5]; the largest
            // upper bound is 0.7.
            const int lo = uniform(0, 3);
            const int hi = lo + uniform(0, 4);
            return formula::TemporalInterval{lo * 0.1, hi * 0.1};
        };
        switch (pick) {
            case 0:
            case 1: {
                static const char* names[] = {"x", "y", "z"};
                static const Comparison ops[] = {Comparison::Less, Comparison::Greater, Comparison::GreaterEqual};
                return Formula::predicate(Expr::variable(names[uniform(0, 2)]), ops[uniform(0, 2)],
                                          Expr::literal(uniform(-4, 4) * 0.2));
            }
            case 2: return Formula::negation(make(depth - 1));
            case 3: return Formula::conjunction(make(depth - 1), make(depth - 1));
            case 4: return Formula::disjunction(make(depth - 1), make(depth - 1));
            case 5: return Formula::implication(make(depth - 1), make(depth - 1));
            case 6: return Formula::always(bounds(), make(depth - 1));
            case 7: return Formula::eventually(bounds(), make(depth - 1));
            case 8: return Formula::until(bounds(), make_present(depth - 1), make_present(depth - 1));
            case 9: return Formula::since(bounds(), make_present(depth - 1), make_present(depth - 1));
            case 10: return Formula::historically(bounds(), make_present(depth - 1));
            case 11: return Formula::once(bounds(), make_present(depth - 1));
            default: return Formula::next(make_present(depth - 1));
        }
    }

private:
    /// Operands of past operators, until and next hold no future operator.
    Formula make_present(int depth) {
        // Draws until a formula fits. The loop can end at any depth, because `make` may always
        // pick a plain predicate, which holds no future operator.
        for (;;) {
            Formula f = make(depth);
            if (!contains_future(f)) return f;
        }
    }
    int uniform(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

    std::mt19937 rng_;
};

TEST(StreamAgainstOffline, RandomFormulasOnAGrid) {
    const std::size_t n = 70;
    const signal::Trace trace = grid_trace(n, 0.1);
    FormulaGenerator gen(20261216);
    std::vector<double> row(3);
    int compared = 0;
    for (int k = 0; k < 400; ++k) {
        const Formula f = gen.make(4);
        // `make_present` keeps future operators out of the nested operands, but a junction can
        // still mix a next with a time window, and the monitor refuses that.
        if (!check_monitorable(f).ok()) continue;
        const StreamDelay delay = stream_delay(f);
        auto offline = robustness_signal(f, trace);
        ASSERT_TRUE(offline.ok()) << formula::format_formula(f);
        auto m = compile_stream_monitor(f);
        ASSERT_TRUE(m.ok()) << formula::format_formula(f);
        // Rounding matters here: 0.3 / 0.1 is slightly below 3 in doubles, and a bare cast would
        // cut it to 2.
        const std::size_t lag = delay.bounded
                                    ? static_cast<std::size_t>(std::llround(delay.time / 0.1)) + delay.steps
                                    : kNever;
        const auto& names = m->variables();
        for (std::size_t i = 0; i < n; ++i) {
            for (std::size_t s = 0; s < names.size(); ++s) row[s] = (*trace.get(names[s]))[i];
            auto v = stream_update_packed(*m, row, trace.times()[i]);
            ASSERT_TRUE(v.ok()) << formula::format_formula(f);
            if (v->exact()) {
                // Comes first because `i - lag` would wrap around for a smaller i. With the
                // pending branch below, it pins the switch to exact verdicts to sample `lag`
                // itself.
                ASSERT_GE(i, lag) << formula::format_formula(f) << " at sample " << i;
                ASSERT_EQ(v->value(), (*offline)[i - lag]) << formula::format_formula(f) << " at sample " << i;
                ++compared;
            } else {
                ASSERT_TRUE(lag == kNever || i < lag) << formula::format_formula(f) << " at sample " << i;
                ASSERT_LE(v->lower, (*offline)[0]) << formula::format_formula(f) << " at sample " << i;
                ASSERT_GE(v->upper, (*offline)[0]) << formula::format_formula(f) << " at sample " << i;
            }
        }
    }
    // The generator must exercise the comparison, not only the pending side.
    EXPECT_GT(compared, 5000);
}

}  // namespace
}  // namespace korvel::semantics
