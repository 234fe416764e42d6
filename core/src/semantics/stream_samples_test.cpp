// Streaming verdicts against offline discrete-time robustness on evenly
// spaced, jittered and gapped samples, with window bounds on and off the
// spacing: each verdict speaks of the sample the formula's lag points at
// (the latest sample at or before t - lag's time, then lag's steps samples
// earlier); an exact verdict is the offline value there, a pending one
// contains it and never widens while it speaks of the same sample.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <random>
#include <string>
#include <vector>

#include "semantics/discrete.h"
#include "semantics/stream.h"
#include "semantics/stream_nodes.h"
#include "signal/trace.h"
#include "test_helpers.h"

namespace korvel::semantics {
namespace {

using namespace test_helpers;

/// Random monitorable formulas over x, y, z, at most `depth` operators deep,
/// with bounds that fall on a 0.1 grid and bounds that do not.
class SampleFormulas {
public:
    explicit SampleFormulas(std::uint32_t seed) : rng_(seed) {}

    Formula next(int depth) {
        for (;;) {
            Formula f = make(depth);
            if (check_monitorable(f).ok()) return f;
        }
    }

private:
    int uniform(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

    TemporalInterval bounds() {
        static constexpr double kLower[] = {0, 0, 0.1, 0.25, 0.3};
        static constexpr double kWidth[] = {0, 0.1, 0.2, 0.25, 0.45, 0.6};
        const double lo = kLower[uniform(0, 4)];
        if (uniform(0, 7) == 0) return iv(lo);
        return iv(lo, lo + kWidth[uniform(0, 5)]);
    }

    Formula make(int depth) {
        const int op = depth <= 0 ? 0 : uniform(0, 13);
        switch (op) {
            case 0:
            case 1: {
                static const char* names[] = {"x", "y", "z"};
                static const Comparison ops[] = {Comparison::Less, Comparison::Greater};
                return cmp(names[uniform(0, 2)], ops[uniform(0, 1)], uniform(-3, 3) * 0.25);
            }
            case 2: return Formula::negation(make(depth - 1));
            case 3: return Formula::conjunction(make(depth - 1), make(depth - 1));
            case 4: return Formula::disjunction(make(depth - 1), make(depth - 1));
            case 5: return Formula::implication(make(depth - 1), make(depth - 1));
            case 6:
            case 7: return Formula::always(bounds(), make(depth - 1));
            case 8:
            case 9: return Formula::eventually(bounds(), make(depth - 1));
            case 10: return Formula::until(bounds(), make(depth - 1), make(depth - 1));
            case 11: return Formula::since(bounds(), make(depth - 1), make(depth - 1));
            case 12: return uniform(0, 1) ? Formula::historically(bounds(), make(depth - 1))
                                          : Formula::once(bounds(), make(depth - 1));
            default: return Formula::next(make(depth - 1));
        }
    }

    std::mt19937 rng_;
};

/// n samples of x, y, z at the times `step` draws (the first at 0.3).
template <class Step>
signal::Trace sample_trace(std::size_t n, std::mt19937& rng, Step step) {
    std::uniform_int_distribution<int> pool(-6, 6);
    std::vector<double> times(n), x(n), y(n), z(n);
    double t = 0.3;
    for (std::size_t i = 0; i < n; ++i) {
        times[i] = t;
        t += step();
        x[i] = pool(rng) * 0.25;
        y[i] = pool(rng) * 0.25;
        z[i] = pool(rng) * 0.25;
    }
    return make_trace(times, {{"x", x}, {"y", y}, {"z", z}});
}

/// The sample the verdict at sample k speaks of, and whether the lag
/// points at it (rather than at no sample yet, which gives the first).
struct Spoken {
    std::size_t sample;
    bool due;
};

Spoken spoken_of(const StreamDelay& lag, std::span<const double> times, std::size_t k) {
    if (!lag.bounded) return {0, false};
    const double edge = (times[k] - lag.time) + 1e-9;
    std::size_t j = k + 1;
    while (j > 0 && times[j - 1] > edge) --j;
    if (j == 0 || j - 1 < lag.steps) return {0, false};
    return {j - 1 - lag.steps, true};
}

bool equal(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }
bool inside(double v, const StreamVerdict& p) { return std::isnan(v) || (p.lower <= v && v <= p.upper); }

/// Streams `trace` through the formula and checks every verdict; counts the
/// exact ones into `exact`.
void check_stream(const Formula& f, const signal::Trace& trace, int& exact) {
    const std::string text = formula::format_formula(f);
    auto offline = robustness_signal(f, trace);
    ASSERT_TRUE(offline.ok()) << text;
    auto m = compile_stream_monitor(f);
    ASSERT_TRUE(m.ok()) << text;
    const StreamDelay lag = stream_delay(f);
    const auto times = trace.times();
    std::vector<double> row(m->variable_count());
    StreamVerdict last{};
    std::size_t last_sample = times.size();
    for (std::size_t k = 0; k < times.size(); ++k) {
        for (std::size_t s = 0; s < row.size(); ++s) row[s] = (*trace.get(m->variables()[s]))[k];
        auto v = stream_update_packed(*m, row, times[k]);
        ASSERT_TRUE(v.ok()) << text;
        const auto [s, due] = spoken_of(lag, times, k);
        const double want = (*offline)[s];
        const std::string where = text + " at sample " + std::to_string(k) + " about " + std::to_string(s);
        if (v->exact()) {
            ASSERT_TRUE(equal(v->value(), want)) << where << ": " << v->value() << " vs " << want;
            ++exact;
        } else {
            // Once the lag points at a sample, its windows have passed.
            ASSERT_FALSE(due) << where << ": still pending";
            ASSERT_TRUE(inside(want, *v)) << where << ": [" << v->lower << ", " << v->upper << "] vs " << want;
        }
        if (s == last_sample) {
            if (last.exact()) {
                ASSERT_TRUE(v->exact() && equal(v->value(), last.value())) << where;
            } else {
                ASSERT_TRUE(v->lower >= last.lower && v->upper <= last.upper) << where << ": widened";
            }
        }
        last = *v;
        last_sample = s;
    }
}

TEST(StreamSamples, RandomFormulasOnEvenJitteredAndGappedSamples) {
    std::mt19937 rng(6901);
    std::uniform_real_distribution<double> jitter(0.05, 0.15);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const std::size_t n = 48;
    const std::vector<signal::Trace> traces = {
        sample_trace(n, rng, [] { return 0.1; }),
        sample_trace(n, rng, [] { return 0.25; }),
        sample_trace(n, rng, [&] { return jitter(rng); }),
        sample_trace(n, rng, [&] { return unit(rng) < 0.15 ? 0.4 + unit(rng) : 0.02 + 0.1 * unit(rng); }),
    };
    SampleFormulas gen(20261218);
    int exact = 0;
    for (int round = 0; round < 300; ++round) {
        const Formula f = gen.next(3);
        for (const signal::Trace& trace : traces) {
            check_stream(f, trace, exact);
            if (HasFatalFailure()) return;
        }
    }
    // The comparison must not be left to the pending side.
    EXPECT_GT(exact, 20000);
}

TEST(StreamSamples, JunctionsOfBranchesWithDifferentLags) {
    // Branches whose lags differ by amounts on and off the spacing, on
    // jittered samples: each verdict combines both branches' values at one
    // sample.
    std::mt19937 rng(69);
    std::uniform_real_distribution<double> jitter(0.05, 0.15);
    const signal::Trace even = sample_trace(60, rng, [] { return 0.1; });
    const signal::Trace jittered = sample_trace(60, rng, [&] { return jitter(rng); });
    const Formula x = cmp("x", Comparison::Greater, 0);
    const Formula y = cmp("y", Comparison::Greater, 0);
    const Formula z = cmp("z", Comparison::Less, 0.5);
    const std::vector<Formula> cases = {
        Formula::conjunction(Formula::always(iv(0, 2), y), Formula::implication(z, Formula::eventually(iv(0, 0.5), x))),
        Formula::disjunction(Formula::eventually(iv(0, 0.25), x), Formula::always(iv(0.1, 0.45), y)),
        Formula::implication(z, Formula::eventually(iv(0, 0.25), x)),
        Formula::always(iv(0, 1), Formula::implication(z, Formula::eventually(iv(0, 0.25), x))),
        Formula::conjunction(Formula::next(x), Formula::eventually(iv(0, 0.35), Formula::next(y))),
        Formula::disjunction(Formula::until(iv(0.1, 0.3), x, y),
                             Formula::negation(Formula::always(iv(0, 0.15), Formula::once(iv(0, 0.2), z)))),
        Formula::conjunction(Formula::always(iv(0), x), Formula::eventually(iv(0, 0.3), y)),
    };
    int exact = 0;
    for (const Formula& f : cases) {
        check_stream(f, even, exact);
        check_stream(f, jittered, exact);
    }
    EXPECT_GT(exact, 500);
}

struct NamedCase {
    const char* name;
    Formula f;
    std::vector<double> times;
    std::vector<std::pair<std::string, std::vector<double>>> signals;
};

TEST(StreamSamples, CasesWhereVerdictsOnceMissedTheirSample) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> jitter(0.05, 0.15);
    std::normal_distribution<double> noise(0.0, 0.2);
    std::vector<double> jittered, zs;
    double t = 0;
    for (int i = 0; i < 80; ++i) {
        jittered.push_back(t);
        zs.push_back(0.3 + noise(rng));
        t += jitter(rng);
    }
    const std::vector<NamedCase> cases = {
        {"satisfied and violated swapped across a junction of lags 2 and 0.5",
         Formula::conjunction(Formula::always(iv(0, 2), gt0("y")),
                              Formula::implication(gt0("z"), Formula::eventually(iv(0, 0.5), gt0("x")))),
         {0, 1, 2, 3, 4, 5},
         {{"x", {-1, -1, -1, -1, -1, -1}}, {"y", {5, 5, 5, 5, 5, 5}}, {"z", {-1, 1, -1, 1, -1, 1}}}},
        {"an interval that excluded -inf when no sample lies 1.5 after another",
         Formula::eventually(iv(0), Formula::eventually(iv(1.5, 1.5), gt0("y"))),
         {0, 1, 2, 3},
         {{"y", {1, 2, 3, 4}}}},
        {"a window of 0.2 over one of [0.5, 1] on samples 0, 1, 1.2",
         Formula::eventually(iv(0, 0.2), Formula::eventually(iv(0.5, 1), gt0("x"))),
         {0, 1, 1.2},
         {{"x", {0, 0, 5}}}},
        {"a future window on a logger's jittered clock",
         Formula::always(iv(0, 0.45), cmp("z", Comparison::Less, 0.3)),
         jittered,
         {{"z", zs}}},
    };
    for (const NamedCase& c : cases) {
        SCOPED_TRACE(c.name);
        int exact = 0;
        check_stream(c.f, make_trace(c.times, c.signals), exact);
    }
}

TEST(StreamSamples, UnboundedPastWindowsFoldTheirHistory) {
    // Windows over the whole history, from 0 and from a lower bound, with
    // NaN values (the square root of a negative number) on both operands:
    // the values of the offline semantics at every sample.
    auto root = [](const char* name) {
        std::vector<Expr> a;
        a.push_back(var(name));
        return Formula::predicate(Expr::call("sqrt", std::move(a)), Comparison::Greater, lit(1));
    };
    const Formula y = cmp("y", Comparison::Greater, 0);
    const std::vector<Formula> cases = {
        Formula::since(iv(0), root("x"), y),
        Formula::since(iv(0), y, root("x")),
        Formula::since(iv(0.3), root("x"), root("y")),
        Formula::since(iv(0.25), y, root("x")),
        Formula::once(iv(0), root("x")),
        Formula::historically(iv(0), root("y")),
        Formula::once(iv(0.2), root("x")),
        Formula::historically(iv(0.45), y),
        Formula::negation(Formula::since(iv(0.1), Formula::once(iv(0), root("y")), Formula::historically(iv(0, 0.3), y))),
    };
    std::mt19937 rng(690);
    std::uniform_real_distribution<double> jitter(0.05, 0.15);
    const signal::Trace trace = sample_trace(200, rng, [&] { return jitter(rng); });
    int exact = 0;
    for (const Formula& f : cases) check_stream(f, trace, exact);
    EXPECT_EQ(exact, static_cast<int>(cases.size() * 200));

    // A falling right operand keeps no candidate that has come of age: the
    // since node holds the samples of its lower bound's span only.
    const std::vector<std::string> names = {"x", "y"};
    auto tree = build_stream_node(Formula::since(iv(0.5), gt0("x"), gt0("y")), names);
    ASSERT_TRUE(tree.ok());
    const auto* since = dynamic_cast<const SinceNode*>(&dynamic_cast<const StreamTree&>(**tree).root_node());
    ASSERT_NE(since, nullptr);
    std::size_t largest = 0;
    for (int i = 0; i < 5000; ++i) {
        const double row[] = {1.0, 1000.0 - i};
        ASSERT_TRUE((*tree)->update(0.01 * i, row).ok());
        largest = std::max(largest, since->window_size());
    }
    EXPECT_LE(largest, 52u);
}

}  // namespace
}  // namespace korvel::semantics
