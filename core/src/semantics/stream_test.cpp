/*
 * Checks the stream monitor against verdicts worked out by hand, exact error messages and storage
 * limits. Most verdict tests are tables: `run_cases` compiles a formula, feeds it timed samples in
 * slot order, compares each verdict and repeats the stream after a reset. Other tests go below the
 * compiled monitor and build node trees directly, to look at alignment, window storage and guards
 * that compilation would keep out of reach. The rest cover formulas thousands of operators deep on
 * a small stack, the ring buffer, and many tree copies that share one layout. Times must increase
 * strictly between resets.
 */
#include "semantics/stream.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "semantics/discrete.h"
#include "semantics/stream_nodes.h"
#include "semantics/stream_test_util.h"
#include "signal/trace.h"
#include "small_stack_test_util.h"
#include "test_helpers.h"

namespace korvel::semantics {
namespace {

using namespace test_helpers;

// The value of this predicate is sqrt(x) itself, so x = 4 gives 2 and a negative x gives NaN. That
// is how the tests get a NaN into a window, since the monitor refuses NaN as an input value.
Formula sqrt_pos(const char* name) {
    std::vector<Expr> a;
    a.push_back(var(name));
    return Formula::predicate(Expr::call("sqrt", std::move(a)), Comparison::Greater, lit(0));
}

StreamVerdict E(double x) { return StreamVerdict::Exact(x); }

/// The node of the whole formula in a tree built by `build_stream_node`.
const OperatorNode& root_node(const std::unique_ptr<StreamNode>& tree) {
    // A cast to a reference throws std::bad_cast if the tree has another type, so a wrong type
    // cannot slip through as a null pointer.
    return dynamic_cast<const StreamTree&>(*tree).root_node();
}
// The bounds enclose the value still to come; (-kInf, kInf) means that nothing is known about it
// yet.
StreamVerdict P(double l, double u) { return StreamVerdict::Pending(l, u); }

// NaN counts as equal to NaN here, which a plain == would deny. Positive and negative zero still
// compare equal, so the test of tree copies uses the stricter `same_bits`.
bool same(double a, double b) {
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
    return a == b;
}
// The kind is compared too, so a pending verdict whose bounds are both 2 differs from Exact(2).
bool same(const StreamVerdict& a, const StreamVerdict& b) {
    return a.kind == b.kind && same(a.lower, b.lower) && same(a.upper, b.upper);
}
std::string show(const StreamVerdict& v) {
    if (v.exact()) return "Exact(" + std::to_string(v.value()) + ")";
    return "Pending(" + std::to_string(v.lower) + ", " + std::to_string(v.upper) + ")";
}

struct Sample {
    double time;
    std::vector<double> values;  // in slot order (ascending names)
};

// `expected` holds one verdict for each entry of `samples`, at the same index, and the replay
// after the reset uses the same list.
struct VerdictCase {
    const char* text;
    std::function<Formula()> make;
    std::vector<Sample> samples;
    std::vector<StreamVerdict> expected;
};

// An ASSERT that fails in here returns from this helper, so the later cases of the table do not
// run. A wrong verdict is only an EXPECT, and the rest of its stream is still compared.
void run_cases(const std::vector<VerdictCase>& cases) {
    for (const auto& c : cases) {
        auto m = compile_stream_monitor(c.make());
        ASSERT_TRUE(m.ok()) << c.text << ": " << m.error().message();
        // Checked before the loop because `expected` is indexed by the sample number below.
        ASSERT_EQ(c.samples.size(), c.expected.size()) << c.text;
        for (std::size_t i = 0; i < c.samples.size(); ++i) {
            auto r = stream_update_packed(*m, c.samples[i].values, c.samples[i].time);
            ASSERT_TRUE(r.ok()) << c.text << " sample " << i << ": " << r.error().message();
            EXPECT_TRUE(same(*r, c.expected[i]))
                << c.text << " sample " << i << ": got " << show(*r) << ", want " << show(c.expected[i]);
        }
        // After a reset the same stream gives the same verdicts again.
        reset(*m);
        // The replay goes back to the first sample's time, which the monitor accepts only because
        // the reset cleared its clock. Window contents left over from the first pass would show up
        // as different verdicts.
        for (std::size_t i = 0; i < c.samples.size(); ++i) {
            auto r = stream_update_packed(*m, c.samples[i].values, c.samples[i].time);
            ASSERT_TRUE(r.ok()) << c.text << " replay " << i;
            EXPECT_TRUE(same(*r, c.expected[i])) << c.text << " replay " << i << ": got " << show(*r);
        }
    }
}

// While a window is open, an always can only fall and an eventually can only rise, so the samples
// seen so far give one bound and the other stays infinite. For always[0,2] on 5, 3, 4, 1 at times
// 0 to 3, the upper bound goes 5, 3. At time 2 the window of time 0 closes with min(5, 3, 4) = 3,
// and at time 3 the window of time 1 gives min(3, 4, 1) = 1.
TEST(StreamMonitor, FutureWindowVerdicts) {
    run_cases({
        {"always[0,2] x > 0",
         [] { return Formula::always(iv(0, 2), gt0("x")); },
         {{0, {5}}, {1, {3}}, {2, {4}}, {3, {1}}},
         {P(-kInf, 5), P(-kInf, 3), E(3), E(1)}},
        {"eventually[1,2] x > 0: the sample at 0 lies before the window of time 0",
         [] { return Formula::eventually(iv(1, 2), gt0("x")); },
         {{0, {5}}, {1, {3}}, {2, {4}}},
         {P(-kInf, kInf), P(3, kInf), E(4)}},
        {"eventually[0,1] x > 0 slides; after a gap it speaks of 1.5, the latest sample at or before t - 1",
         [] { return Formula::eventually(iv(0, 1), gt0("x")); },
         {{0, {1}}, {0.5, {-2}}, {1, {-3}}, {1.5, {-1}}, {3, {-5}}},
         {P(1, kInf), P(1, kInf), E(1), E(-1), E(-1)}},
        {"always x > 0 without an upper bound never resolves",
         [] { return Formula::always(iv(0), gt0("x")); },
         {{0, {5}}, {1, {3}}, {2, {4}}},
         {P(-kInf, 5), P(-kInf, 3), P(-kInf, 3)}},
        {"eventually[1, inf] x > 0 counts samples from t0 + 1 on",
         [] { return Formula::eventually(iv(1), gt0("x")); },
         {{0, {5}}, {1, {-3}}, {2, {4}}},
         {P(-kInf, kInf), P(-3, kInf), P(4, kInf)}},
        {"always[0,1] next x > 0 starts at the first exact child verdict",
         [] { return Formula::always(iv(0, 1), Formula::next(gt0("x"))); },
         {{0, {1}}, {1, {2}}, {2, {3}}, {3, {4}}},
         {P(-kInf, kInf), P(-kInf, 2), E(2), E(3)}},
        {"always[0,1] sqrt(x) > 0: a NaN value never enters the window",
         [] { return Formula::always(iv(0, 1), sqrt_pos("x")); },
         {{0, {-1}}, {0.5, {4}}, {1, {9}}},
         {P(-kInf, kInf), P(-kInf, 2), E(2)}},
        {"always[0,1] sqrt(x) > 0 over NaN values only: an empty window is +inf",
         [] { return Formula::always(iv(0, 1), sqrt_pos("x")); },
         {{0, {-1}}, {1, {-4}}},
         {P(-kInf, kInf), E(kInf)}},
        {"always[0.5,1] x > 0 after a gap speaks of the sample at 0, whose window holds no sample",
         [] { return Formula::always(iv(0.5, 1), gt0("x")); },
         {{0, {1}}, {3, {2}}},
         {P(-kInf, kInf), E(kInf)}},
    });
}

// A witness is worth the minimum of its right value and the left values before it, not at it, and
// the verdict is the best witness. In the first case the witness at 0 gives -2 and the one at 1
// gives min(1, 5) = 1, so the result is 1. A later witness can only raise the maximum, so a
// pending verdict has a finite lower bound once a witness has been seen, and no upper bound.
TEST(StreamMonitor, UntilVerdicts) {
    run_cases({
        {"x > 0 until[0,1] y > 0",
         [] { return Formula::until(iv(0, 1), gt0("x"), gt0("y")); },
         {{0, {1, -2}}, {1, {3, 5}}},
         {P(-2, kInf), E(1)}},
        {"x > 0 until y > 0 without an upper bound",
         [] { return Formula::until(iv(0), gt0("x"), gt0("y")); },
         {{0, {-5, -3}}, {1, {10, 4}}},
         {P(-3, kInf), P(-3, kInf)}},
        {"x > 0 until[2, inf] y > 0: early samples only feed the left minimum",
         [] { return Formula::until(iv(2), gt0("x"), gt0("y")); },
         {{0, {1, 5}}, {1, {2, 6}}, {2, {3, 1}}, {3, {-4, 9}}},
         {P(-kInf, kInf), P(-kInf, kInf), P(1, kInf), P(1, kInf)}},
        {"x > 0 until[1,2] y > 0 slides",
         [] { return Formula::until(iv(1, 2), gt0("x"), gt0("y")); },
         {{0, {4, 9}}, {1, {2, 3}}, {2, {5, 1}}, {3, {6, 8}}, {4, {-1, 7}}},
         // about 0: witnesses at 1 (min(4, 3)) and 2 (min(4, 2, 1)); about 1:
         // 2 gives min(2, 1), 3 gives min(2, 5, 8); about 2: 3 gives min(5, 8),
         // 4 gives min(5, 6, 7).
         {P(-kInf, kInf), P(3, kInf), E(3), E(2), E(5)}},
    });
}

// Past operators are exact from the first sample, even with nothing in the window: once then gives
// -inf and historically +inf. In a since, the left values count after the witness, not at it. For
// x = 1, -1, 4 and y = 2, 0, -3, the last verdict is the best of min(2, -1, 4), min(0, 4) and -3,
// which is 0. The `next` case closes the table as the one that starts out pending.
TEST(StreamMonitor, PastVerdicts) {
    run_cases({
        {"historically[0,1] x > 0",
         [] { return Formula::historically(iv(0, 1), gt0("x")); },
         {{0, {3}}, {0.5, {1}}, {2, {2}}},
         {E(3), E(1), E(2)}},
        {"once[1,2] x > 0: nothing is old enough at first",
         [] { return Formula::once(iv(1, 2), gt0("x")); },
         {{0, {3}}, {1, {1}}, {2.5, {2}}},
         {E(-kInf), E(3), E(1)}},
        {"historically x > 0 over the whole history",
         [] { return Formula::historically(iv(0), gt0("x")); },
         {{0, {3}}, {1, {5}}, {2, {-1}}, {3, {4}}},
         {E(3), E(3), E(-1), E(-1)}},
        {"historically[0,1] sqrt(x) > 0: NaN stays out of the window",
         [] { return Formula::historically(iv(0, 1), sqrt_pos("x")); },
         {{0, {-1}}, {0.5, {4}}},
         {E(kInf), E(2)}},
        {"x > 0 since y > 0",
         [] { return Formula::since(iv(0), gt0("x"), gt0("y")); },
         {{0, {1, 2}}, {1, {-1, 0}}, {2, {4, -3}}},
         {E(2), E(0), E(0)}},
        {"x > 0 since[1,2] y > 0",
         [] { return Formula::since(iv(1, 2), gt0("x"), gt0("y")); },
         {{0, {1, 2}}, {1, {5, -1}}, {2, {3, 7}}, {3, {6, 0}}, {4, {2, 1}}},
         // at 1: witness 0 gives min(2, 5); at 2: witnesses 0 (min(2, 5, 3)) and
         // 1 (min(-1, 3)); at 3: 1 gives min(-1, 3, 6), 2 gives min(7, 6); at 4:
         // 2 gives min(7, 6, 2), 3 gives min(0, 2).
         {E(-kInf), E(2), E(2), E(6), E(2)}},
        {"next x > 0",
         [] { return Formula::next(gt0("x")); },
         {{0, {1}}, {1, {2}}, {2, {-3}}},
         {P(-kInf, kInf), E(2), E(-3)}},
    });
}

// A junction must combine values about the same sample, so the faster branch is held back by the
// difference in lag. In the first case the left verdict of time 0, P(-kInf, 1), is used at time 1,
// and the exact min(1, 2) = 1 of time 1 meets max(5, -1, 0) = 5 at time 2. With one unbounded
// branch the two sides speak of different samples and no bound is given. An implication is the
// maximum of the negated left side and the right side.
TEST(StreamMonitor, JunctionVerdicts) {
    run_cases({
        {"2 > 1 has no variables",
         [] { return Formula::predicate(lit(2), Comparison::Greater, lit(1)); },
         {{0, {}}, {1, {}}},
         {E(1), E(1)}},
        {"always[0,1] x > 0 and eventually[0,2] y > 0 delays the left branch by 1",
         [] {
             return Formula::conjunction(Formula::always(iv(0, 1), gt0("x")),
                                         Formula::eventually(iv(0, 2), gt0("y")));
         },
         {{0, {1, 5}}, {1, {2, -1}}, {2, {3, 0}}, {3, {4, 2}}},
         {P(-kInf, kInf), P(-kInf, 1), E(1), E(2)}},
        {"eventually[0,2] y > 0 or always[0,1] x > 0 delays the right branch",
         [] {
             return Formula::disjunction(Formula::eventually(iv(0, 2), gt0("y")),
                                         Formula::always(iv(0, 1), gt0("x")));
         },
         {{0, {1, 5}}, {1, {2, -1}}, {2, {3, 0}}, {3, {4, 2}}},
         {P(5, kInf), P(5, kInf), E(5), E(2)}},
        {"always x > 0 and y > 0 mixes an unbounded branch",
         [] { return Formula::conjunction(Formula::always(iv(0), gt0("x")), gt0("y")); },
         {{0, {1, 2}}, {1, {3, 4}}},
         {P(-kInf, kInf), P(-kInf, kInf)}},
        {"historically x > 0 implies once y > 0 combines present verdicts",
         [] {
             return Formula::implication(Formula::historically(iv(0), gt0("x")),
                                         Formula::once(iv(0), gt0("y")));
         },
         {{0, {1, -2}}, {1, {-3, -1}}},
         {E(-1), E(3)}},
        {"not eventually[0,1] x > 0 mirrors the bounds",
         [] { return Formula::negation(Formula::eventually(iv(0, 1), gt0("x"))); },
         {{0, {2}}, {1, {-1}}},
         {P(-kInf, -2), E(-2)}},
        {"next x > 0 and next y > 0",
         [] { return Formula::conjunction(Formula::next(gt0("x")), Formula::next(gt0("y"))); },
         {{0, {1, 2}}, {1, {3, 4}}},
         {P(-kInf, kInf), E(3)}},
    });
}

TEST(StreamMonitor, CompileRefusals) {
    // The three messages are compared in full, so a change of wording in the compiler has to be
    // repeated here.
    const char* kFuture =
        "unsupported: a future-time operator nested inside a past-time operator or the operand of "
        "until, since, or next; evaluate this formula offline instead";
    const char* kJunction =
        "unsupported: a boolean junction mixing a next-delayed branch with a time-delayed one; "
        "monitor them as separate formulas, or evaluate this one offline";
    const char* kProb = "unsupported: probabilistic operators need the statistical monitor";
    struct Case {
        const char* text;
        std::function<Formula()> make;
        const char* message;
    };
    // A next delays by samples and a window by time, and the time between samples is not fixed, so
    // no constant delay lines the two up. Even an undelayed `y > 0` beside a next is refused for
    // this reason.
    const std::vector<Case> cases = {
        {"next (x > 0) and y > 0",
         [] { return Formula::conjunction(Formula::next(gt0("x")), gt0("y")); }, kJunction},
        {"historically[0,5](eventually[0,1] x > 0)",
         [] { return Formula::historically(iv(0, 5), Formula::eventually(iv(0, 1), gt0("x"))); },
         kFuture},
        {"(x > 0) until (next y > 0)",
         [] { return Formula::until(iv(0), gt0("x"), Formula::next(gt0("y"))); }, kFuture},
        {"(always x > 0) since y > 0",
         [] { return Formula::since(iv(0), Formula::always(iv(0, 1), gt0("x")), gt0("y")); },
         kFuture},
        {"next next-free? next(always x > 0)",
         [] { return Formula::next(Formula::always(iv(0, 1), gt0("x"))); }, kFuture},
        {"P >= 0.9 (x > 0)",
         [] { return Formula::probabilistic(formula::ProbComparison::GreaterEqual, 0.9, gt0("x")); },
         kProb},
        {"always (P >= 0.9 (x > 0)): the operator-free test does not let P through",
         [] {
             // The operand has no temporal operator, yet it must not be turned into a plain
             // program like a predicate, so the refusal has to come from inside the window as
             // well.
             return Formula::always(iv(0, 1), Formula::probabilistic(
                                                  formula::ProbComparison::GreaterEqual, 0.9, gt0("x")));
         },
         kProb},
        {"the first violation in walk order wins",
         [] {
             // The left branch breaks the nesting rule and the right branch the junction rule. The
             // left one is met first, so its message is the one reported.
             return Formula::conjunction(Formula::once(iv(0), Formula::next(gt0("x"))),
                                         Formula::conjunction(Formula::next(gt0("x")), gt0("y")));
         },
         kFuture},
    };
    for (const auto& c : cases) {
        auto m = compile_stream_monitor(c.make());
        ASSERT_FALSE(m.ok()) << c.text;
        EXPECT_EQ(m.error().message(), c.message) << c.text;
    }
}

TEST(StreamMonitor, DeepTemporalFreePartsCompileOnASmallStack) {
    // A temporal-free part (a predicate and the Boolean operators over it)
    // becomes one program whatever its depth, terms included, on a 1 MiB
    // thread stack; so do parts under a deep chain of windows.
    expect_finishes_on_small_stack([] {
        // Large enough that one stack frame per level would need more than the 1 MiB available as
        // soon as a frame takes about 53 bytes.
        const int depth = 20000;
        // The parity of n decides the sign: depth + 1 = 20001 negations turn 3 into -3, while the
        // 20000 used under the windows leave the value unchanged.
        auto negations = [](Formula f, int n) {
            for (int i = 0; i < n; ++i) f = Formula::negation(std::move(f));
            return f;
        };
        // The depth lies in the arithmetic term here, not in the formula: x plus 20000 ones,
        // compared with 0, is worth 20003 for x = 3.
        auto sum = [](int n) {
            Expr e = var("x");
            for (int i = 0; i < n; ++i) e = Expr::binary(BinaryOp::Add, std::move(e), lit(1));
            return Formula::predicate(std::move(e), Comparison::Greater, lit(0));
        };
        // With a single sample in the stream, each historically[0,1] returns its operand's value,
        // so the chain does not alter the expected result.
        auto windows = [](Formula f, int n) {
            for (int i = 0; i < n; ++i) f = Formula::historically(iv(0, 1), std::move(f));
            return f;
        };
        // Level i contributes x + i, so for x = 3 the smallest values are the innermost 3 and the
        // 3 of level 0, and the minimum of the chain is 3.
        auto conjunctions = [](int n) {
            Formula f = gt0("x");
            for (int i = 0; i < n; ++i) f = Formula::conjunction(cmp("x", Comparison::Greater, -i), std::move(f));
            return f;
        };
        struct Case {
            const char* name;
            std::function<Formula()> make;
            double value;  // of the first update with x = 3
        };
        const std::vector<Case> cases = {
            {"negations", [&] { return negations(gt0("x"), depth + 1); }, -3},
            {"a sum", [&] { return sum(depth); }, 3 + depth},
            {"a chain of conjunctions", [&] { return conjunctions(depth); }, 3},
            {"negations under windows", [&] { return windows(negations(sum(depth), depth), depth); }, 3 + depth},
        };
        for (const Case& c : cases) {
            auto m = compile_stream_monitor(c.make());
            ASSERT_TRUE(m.ok()) << c.name << ": " << m.error().message();
            // A new monitor and one update are enough, since the depth has by then been through
            // compilation, evaluation and, at the end of the loop body, destruction.
            EXPECT_TRUE(same(*stream_update_packed(*m, std::vector<double>{3}, 0), E(c.value))) << c.name;
        }
    });
}

TEST(StreamMonitor, DeepFormulasStreamOnASmallStack) {
    // Chains of every operator, far deeper than a recursive walk could go on
    // a 1 MiB stack, are checked, compiled, updated, reset and freed on a
    // thread of that size, and agree with offline robustness on a grid.
    expect_finishes_on_small_stack([] {
        const int depth = 10000;
        // With any wider window, 10000 nested levels would add up to a lag far longer than the
        // eight samples of the trace, and no verdict would become exact.
        const TemporalInterval zero = iv(0, 0);  // future windows without lag
        const TemporalInterval past = iv(0, 0.2);
        auto y_pos = [] { return gt0("y"); };
        // Wraps x > 0 in `depth` layers from the inside out. Moving the formula along saves a copy
        // at each layer.
        auto chain = [&](const std::function<Formula(Formula)>& wrap) {
            Formula f = gt0("x");
            for (int i = 0; i < depth; ++i) f = wrap(std::move(f));
            return f;
        };
        struct Case {
            const char* name;
            std::function<Formula()> make;
        };
        const std::vector<Case> cases = {
            {"always", [&] { return chain([&](Formula f) { return Formula::always(zero, std::move(f)); }); }},
            {"eventually",
             [&] { return chain([&](Formula f) { return Formula::eventually(zero, std::move(f)); }); }},
            {"historically",
             [&] { return chain([&](Formula f) { return Formula::historically(past, std::move(f)); }); }},
            {"once", [&] { return chain([&](Formula f) { return Formula::once(past, std::move(f)); }); }},
            {"since, nested on the right",
             [&] { return chain([&](Formula f) { return Formula::since(past, y_pos(), std::move(f)); }); }},
            {"since, nested on the left",
             [&] { return chain([&](Formula f) { return Formula::since(past, std::move(f), y_pos()); }); }},
            {"not over once",
             [&] { return chain([&](Formula f) { return Formula::negation(Formula::once(past, std::move(f))); }); }},
            {"and, nested on the left",
             [&] {
                 // The chain grows through the left operand, while the right one stays a small
                 // window. The disjunction below grows on the right, so a walk that loops over one
                 // side and recurses into the other would be caught.
                 return chain([&](Formula f) {
                     return Formula::conjunction(std::move(f), Formula::historically(past, y_pos()));
                 });
             }},
            {"or, nested on the right",
             [&] {
                 return chain([&](Formula f) { return Formula::disjunction(Formula::once(past, y_pos()), std::move(f)); });
             }},
            {"implies between windows",
             [&] {
                 // Each level has a window on both sides, so the levels cannot merge into one
                 // temporal-free program.
                 return chain([&](Formula f) {
                     return Formula::implication(Formula::always(zero, std::move(f)), Formula::once(past, y_pos()));
                 });
             }},
            {"until over a since chain",
             [&] {
                 // The until adds a lag of 0.1, one sample on this grid, above a chain that has
                 // none. This case and the next over historically are the two with a pending first
                 // verdict.
                 return Formula::until(iv(0, 0.1), y_pos(), chain([&](Formula f) {
                                           return Formula::since(past, y_pos(), std::move(f));
                                       }));
             }},
            {"next over a historically chain",
             [&] {
                 return Formula::next(
                     chain([&](Formula f) { return Formula::historically(past, std::move(f)); }));
             }},
        };
        std::vector<double> times, xs, ys;
        for (int i = 0; i < 8; ++i) {
            times.push_back(0.1 * i);
            xs.push_back(std::sin(1.7 * i) * 3);
            ys.push_back(std::cos(0.9 * i) * 2);
        }
        const signal::Trace trace = make_trace(times, {{"x", xs}, {"y", ys}});
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            const Formula f = c.make();
            ASSERT_TRUE(check_monitorable(f).ok());
            const StreamDelay delay = stream_delay(f);
            ASSERT_TRUE(delay.bounded);
            // Turns the time part into grid steps, rounded to the nearest, and adds the part that
            // already counts samples.
            const std::size_t lag = static_cast<std::size_t>(std::llround(delay.time / 0.1)) + delay.steps;
            auto offline = robustness_signal(f, trace);
            ASSERT_TRUE(offline.ok()) << offline.error().message();
            auto m = compile_stream_monitor(f);
            ASSERT_TRUE(m.ok()) << m.error().message();
            std::vector<StreamVerdict> first_run;
            // The first run is checked against the offline values and recorded; the second, after
            // the reset, only has to repeat it.
            for (int run = 0; run < 2; ++run) {
                for (std::size_t i = 0; i < times.size(); ++i) {
                    const std::vector<double> row = {xs[i], ys[i]};
                    // A chain over x alone has one variable. The slots are in ascending name
                    // order, so x comes before y and the first value is the right one.
                    auto v = stream_update_packed(*m, std::span(row).first(m->variable_count()), times[i]);
                    ASSERT_TRUE(v.ok()) << v.error().message();
                    if (run == 1) {
                        EXPECT_TRUE(same(*v, first_run[i])) << "after reset, at sample " << i;
                        continue;
                    }
                    first_run.push_back(*v);
                    if (i < lag) {
                        EXPECT_FALSE(v->exact()) << "at sample " << i;
                    } else {
                        ASSERT_TRUE(v->exact()) << "at sample " << i;
                        EXPECT_EQ(v->value(), (*offline)[i - lag]) << "at sample " << i;
                    }
                }
                reset(*m);
            }
        }
    });
}

TEST(StreamMonitor, NodesNeedingPresentDataRefuseAPendingOperand) {
    // The tree's own guard: a node that needs present data refuses a pending
    // operand before the next operand is updated. The monitorability check
    // keeps such trees out of compiled monitors, so they are built here.
    const std::vector<std::string> names = {"x", "y"};
    // The next is pending at the first sample because its value comes from the second one, so the
    // since node meets a left operand that is not exact.
    auto tree = build_stream_node(
        Formula::since(iv(0), Formula::next(gt0("x")), Formula::once(iv(0, 1), gt0("y"))), names);
    ASSERT_TRUE(tree.ok());
    auto r = (*tree)->update(0, std::vector<double>{1, 2});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "unsupported: a future-time operator nested where only present data is available");
}

// Delays are written as {bounded, time, steps}. Upper bounds of nested windows add up, as in 1 + 2
// = 3 for always[0,1] over eventually[1,2], and nested next operators count steps. The two parts
// stay separate, so eventually[0,1] over a next has a delay of one time unit and one sample.
TEST(StreamMonitor, DelaysAndAlignment) {
    struct Case {
        const char* text;
        std::function<Formula()> make;
        StreamDelay delay;
    };
    const std::vector<Case> cases = {
        {"x > 0", [] { return gt0("x"); }, {true, 0, 0}},
        {"always[0,1] eventually[1,2] x > 0",
         [] { return Formula::always(iv(0, 1), Formula::eventually(iv(1, 2), gt0("x"))); }, {true, 3, 0}},
        {"next next x > 0", [] { return Formula::next(Formula::next(gt0("x"))); }, {true, 0, 2}},
        {"eventually[0,1] next x > 0",
         [] { return Formula::eventually(iv(0, 1), Formula::next(gt0("x"))); }, {true, 1, 1}},
        {"x until[0,4] y", [] { return Formula::until(iv(1, 4), gt0("x"), gt0("y")); }, {true, 4, 0}},
        {"always x > 0", [] { return Formula::always(iv(0), gt0("x")); }, StreamDelay::unbounded()},
        {"always x > 0 or y > 0",
         [] { return Formula::disjunction(Formula::always(iv(0), gt0("x")), gt0("y")); },
         StreamDelay::unbounded()},
        {"since over future-free operands", [] { return Formula::since(iv(0, 3), gt0("x"), gt0("y")); },
         {true, 0, 0}},
    };
    for (const auto& c : cases) {
        const StreamDelay d = stream_delay(c.make());
        EXPECT_EQ(d.bounded, c.delay.bounded) << c.text;
        // An unbounded delay has no meaningful time or steps, so these are compared for bounded
        // ones only.
        if (d.bounded) {
            EXPECT_EQ(d.time, c.delay.time) << c.text;
            EXPECT_EQ(d.steps, c.delay.steps) << c.text;
        }
    }

    const std::vector<std::string> names = {"x", "y"};
    auto node = build_stream_node(Formula::conjunction(Formula::always(iv(0, 1), gt0("x")),
                                                       Formula::eventually(iv(0, 2), gt0("y"))),
                                  names);
    ASSERT_TRUE(node.ok());
    auto* junction = dynamic_cast<const JunctionNode*>(&root_node(*node));
    ASSERT_NE(junction, nullptr);
    // The always is settled after 1 and the eventually after 2, so the left verdicts wait for the
    // difference of 1.
    EXPECT_EQ(junction->alignment(), Alignment::DelayLeft);
    EXPECT_EQ(junction->lag_difference(), 1.0);
    auto unbounded = build_stream_node(Formula::conjunction(Formula::always(iv(0), gt0("x")), gt0("y")), names);
    ASSERT_TRUE(unbounded.ok());
    EXPECT_EQ(dynamic_cast<const JunctionNode*>(&root_node(*unbounded))->alignment(), Alignment::OneUnbounded);
}

TEST(StreamMonitor, UpdateErrors) {
    using Pairs = std::vector<std::pair<std::string_view, double>>;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Names y first on purpose: slots and error reports follow the sorted names, not the order in
    // the formula, so the packed values below are x, then y.
    auto xy = [] { return Formula::conjunction(gt0("y"), gt0("x")); };

    {  // a missing variable is the first monitored name without a pair
        auto m = compile_stream_monitor(xy());
        auto r = stream_update(*m, Pairs{}, 0);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().get_if<err::UnknownVariable>()->name, "x");
        r = stream_update(*m, Pairs{{"x", 1}}, 0);
        EXPECT_EQ(r.error().get_if<err::UnknownVariable>()->name, "y");
        // and nothing was accepted: time 0 is still free
        EXPECT_FALSE(m->last_time());
    }
    {  // pairs come in any order; the first pair of a name wins; extras are ignored
        auto m = compile_stream_monitor(xy());
        // The result is min(5, 2) = 2. Had the second pair for x counted, it would be -7.
        auto r = stream_update(*m, Pairs{{"z", 9}, {"y", 2}, {"x", 5}, {"x", -7}}, 0);
        ASSERT_TRUE(r.ok());
        EXPECT_TRUE(same(*r, E(2)));
    }
    {  // values are examined before the time
        auto m = compile_stream_monitor(xy());
        ASSERT_TRUE(stream_update(*m, Pairs{{"x", 1}, {"y", 1}}, 5).ok());
        // Time 1 is also wrong after time 5, so the message shows which check runs first.
        auto r = stream_update(*m, Pairs{{"x", nan}, {"y", 1}}, 1);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(), "a trace value was not finite: NaN");
        r = stream_update_packed(*m, std::vector<double>{1, kInf}, 1);
        EXPECT_EQ(r.error().message(), "a trace value was not finite: inf");
        // Repeating the last time is refused as well; times must increase strictly.
        r = stream_update(*m, Pairs{{"x", 1}, {"y", 1}}, 5);
        EXPECT_EQ(r.error().kind(), ErrorKind::NonIncreasingTime);
        r = stream_update_packed(*m, std::vector<double>{1, 1}, 4);
        const auto* e = r.error().get_if<err::NonIncreasingTime>();
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->previous, 5.0);
        EXPECT_EQ(e->offending, 4.0);
        r = stream_update_packed(*m, std::vector<double>{1, 1}, nan);
        EXPECT_EQ(r.error().message(), "a trace time was not finite: NaN");
        r = stream_update_packed(*m, std::vector<double>{1, 1}, -kInf);
        EXPECT_EQ(r.error().message(), "a trace time was not finite: -inf");
        // None of the refused updates moved the clock, so it still stands at 5 and 5.5 is
        // accepted.
        EXPECT_TRUE(stream_update_packed(*m, std::vector<double>{1, 1}, 5.5).ok());
    }
    {  // packed: too few values fail, surplus is ignored
        auto m = compile_stream_monitor(xy());
        auto r = stream_update_packed(*m, std::vector<double>{3}, 0);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(), "the packed update slice has 1 values but the formula needs 2");
        // The NaN sits in the surplus third slot, which is not examined. The verdict is min(3, 1)
        // = 1.
        r = stream_update_packed(*m, std::vector<double>{3, 1, nan}, 0);
        ASSERT_TRUE(r.ok());
        EXPECT_TRUE(same(*r, E(1)));
    }
    {  // a failure inside the tree keeps the advanced time; later updates go on
        auto m = compile_stream_monitor(
            Formula::predicate(Expr::binary(BinaryOp::Div, var("x"), var("y")), Comparison::Greater, lit(0)));
        auto r = stream_update_packed(*m, std::vector<double>{1, 0}, 1);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(), "division by zero while evaluating `x / y`");
        // The division failed after the time had been accepted, so time 1 is used up and sending
        // corrected values for it is refused. The update at time 2 then gives 1 / 2 = 0.5.
        EXPECT_EQ(stream_update_packed(*m, std::vector<double>{1, 2}, 1).error().kind(),
                  ErrorKind::NonIncreasingTime);
        EXPECT_TRUE(same(*stream_update_packed(*m, std::vector<double>{1, 2}, 2), E(0.5)));
    }
    {  // the first update accepts any finite time; reset frees the clock
        auto m = compile_stream_monitor(gt0("x"));
        EXPECT_TRUE(stream_update_packed(*m, std::vector<double>{1}, -1e6).ok());
        reset(*m);
        EXPECT_FALSE(m->last_time());
        // This time lies before the one used ahead of the reset, so it is accepted only if the
        // clock was really cleared.
        EXPECT_TRUE(stream_update_packed(*m, std::vector<double>{1}, -2e6).ok());
    }
}

TEST(StreamMonitor, NamesAndSlots) {
    auto m = compile_stream_monitor(
        Formula::conjunction(gt0("y"), Formula::predicate(Expr::binary(BinaryOp::Add, var("x"), var("B")),
                                                          Comparison::Less, var("y"))));
    ASSERT_TRUE(m.ok());
    // Names are sorted by character code, which puts the upper-case B before x and y. Lookup by
    // name is case-sensitive too, so "b" finds nothing.
    EXPECT_EQ(m->variables(), (std::vector<std::string>{"B", "x", "y"}));
    EXPECT_EQ(m->variable_count(), 3u);
    EXPECT_EQ(symbol_index(*m, "B"), 0u);
    EXPECT_EQ(symbol_index(*m, "y"), 2u);
    EXPECT_FALSE(symbol_index(*m, "b"));
    EXPECT_FALSE(last_probability(*m));
    // min(y, y - (B + x)) with B = 1, x = 2, y = 4
    EXPECT_TRUE(same(*stream_update_packed(*m, std::vector<double>{1, 2, 4}, 0), E(1)));
}

// The expected capacities fit 256 entries per unit of the bound, rounded up and kept between 16
// and 4096: 0.1 gives 25.6 and so 26, 0.01 is lifted to 16, and 100 is cut to 4096. A missing,
// negative, infinite or NaN bound gets the minimum of 16.
TEST(StreamMonitor, WindowCapacity) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        std::optional<double> bound;
        std::size_t capacity;
    };
    const std::vector<Case> cases = {
        {0.5, 128}, {0.01, 16}, {100, 4096}, {0, 16}, {std::nullopt, 16},
        {1, 256},   {0.1, 26},  {-1, 16},    {kInf, 16}, {nan, 16},
    };
    for (const auto& c : cases) {
        // In a failure message, -99 stands for a missing bound.
        EXPECT_EQ(window_capacity(c.bound), c.capacity) << (c.bound ? *c.bound : -99);
    }
}

TEST(StreamMonitor, WindowStorageIsReservedOnFirstUse) {
    // A monitor that has not seen a sample holds no window storage, so a
    // large ensemble of idle monitors costs little.
    const std::vector<std::string> names = {"x"};
    auto node = build_stream_node(Formula::always(iv(0, 100), gt0("x")), names);
    ASSERT_TRUE(node.ok());
    auto* window = dynamic_cast<const FutureWindowNode*>(&root_node(*node));
    ASSERT_NE(window, nullptr);
    // Building the tree must not reserve anything; the first push below then takes the whole
    // reservation for a bound of 100 at once.
    EXPECT_EQ(window->window().capacity(), 0u);
    const double x = 1.0;
    ASSERT_TRUE((*node)->update(0, std::span<const double>(&x, 1)).ok());
    EXPECT_GE(window->window().capacity(), 4096u);
}

TEST(StreamRing, GrowsWithoutDroppingAcrossTheWrap) {
    detail::Ring<int> q(4);
    for (int i = 0; i < 3; ++i) q.push_back(i);
    q.pop_front();
    q.pop_front();  // head is now in the middle of the storage
    // The ring was asked for room for 4 and ends up with 18 entries, 2 to 19, so it has to grow
    // while its head is away from the start. The loop below checks that index 0 is still the
    // oldest entry and the order is kept.
    for (int i = 3; i < 20; ++i) q.push_back(i);
    ASSERT_EQ(q.size(), 18u);
    for (std::size_t i = 0; i < q.size(); ++i) EXPECT_EQ(q[i], static_cast<int>(i) + 2);
    EXPECT_EQ(q.front(), 2);
    EXPECT_EQ(q.back(), 19);
    q.pop_back();
    EXPECT_EQ(q.back(), 18);
    // Clearing must keep the storage, so a window that is reset does not have to allocate again.
    const std::size_t cap = q.capacity();
    q.clear();
    EXPECT_TRUE(q.empty());
    EXPECT_EQ(q.capacity(), cap);
}

TEST(StreamMonitor, LongStreamsMatchTheWindowDefinition) {
    // A bounded window over a stream much longer than its reservation: the
    // exact verdicts are the window extrema computed directly.
    auto m = compile_stream_monitor(Formula::eventually(iv(0.25, 2), gt0("x")));
    ASSERT_TRUE(m.ok());
    std::vector<double> times, xs;
    for (int i = 0; i < 3000; ++i) {
        times.push_back(i * 0.01);
        xs.push_back(std::sin(i * 0.37) * 10 + (i % 7));
    }
    for (std::size_t i = 0; i < times.size(); ++i) {
        auto r = stream_update_packed(*m, std::span<const double>(&xs[i], 1), times[i]);
        ASSERT_TRUE(r.ok());
        // The time the verdict speaks of, 2 before the newest sample. Until it reaches the first
        // sample the verdict has to be pending; the 1e-9 absorbs rounding in i * 0.01.
        const double s = times[i] - 2;
        if (s < times[0] - 1e-9) {
            ASSERT_FALSE(r->exact());
            continue;
        }
        double want = -kInf;
        // The upper edge of the window is s + 2, the newest sample itself, so stopping at j = i
        // leaves only the lower edge to test.
        for (std::size_t j = 0; j <= i; ++j) {
            if (times[j] >= s + 0.25 - 1e-9) want = std::max(want, xs[j]);
        }
        ASSERT_TRUE(r->exact());
        ASSERT_EQ(r->value(), want) << "at " << times[i];
    }
}

TEST(StreamTreeCopies, EachCopyRunsAsItsOwnTree) {
    // Copies of one layout against as many separately built trees, each copy
    // and its tree fed the same samples (different from copy to copy, with
    // NaN and infinities the monitor would refuse but a particle may see):
    // verdicts equal to the bit, the same errors, and resets that agree.
    // Each block starts with caller bytes, which the copies never touch.
    const std::vector<std::string> names = {"x", "y"};
    constexpr std::size_t kExtra = 40;
    // Fed to the trees directly, since a compiled monitor would refuse these values at its input
    // check.
    const double odd[] = {kNaN, kInf, -kInf};
    RandomStreamFormula gen(1216);
    constexpr std::size_t kCopies = 3;
    for (int round = 0; round < 400; ++round) {
        const Formula f = gen.next();
        SCOPED_TRACE(formula::format_formula(f));
        std::vector<std::unique_ptr<StreamNode>> trees;
        // One separate tree per copy is the reference; any state that leaks between copies makes a
        // copy drift from its own tree.
        for (std::size_t i = 0; i < kCopies; ++i) trees.push_back(std::move(build_stream_node(f, names)).value());
        auto layout = build_stream_tree(f, names);
        ASSERT_TRUE(layout.ok());
        StreamTreeCopies copies(std::move(*layout), kCopies, StateShape{kExtra, 8});
        ASSERT_EQ(copies.size(), kCopies);
        for (std::size_t i = 0; i < kCopies; ++i) {
            ASSERT_EQ(reinterpret_cast<std::uintptr_t>(copies.extra(i)) % 8, 0u);
            // Each copy's bytes get a different fill, 0xA0, 0xA1 or 0xA2, so a write from a
            // neighbouring copy shows up as well as one from its own state.
            std::memset(copies.extra(i), static_cast<int>(0xA0 + i), kExtra);
        }
        double t = static_cast<double>(gen.pick(3));
        for (int step = 0; step < 40; ++step) {
            // Resets come at random steps, in the middle of a stream, and the time runs on
            // afterwards. They reach all copies and all trees together.
            if (gen.pick(25) == 0) {
                for (auto& tree : trees) tree->reset();
                copies.reset();
            }
            for (std::size_t i = 0; i < kCopies; ++i) {
                double values[2];
                for (double& v : values) v = gen.pick(30) == 0 ? odd[gen.pick(3)] : gen.value();
                auto want = trees[i]->update(t, values);
                auto got = copies.update(i, t, values);
                ASSERT_EQ(got.ok(), want.ok()) << "step " << step << " copy " << i;
                if (!want.ok()) {
                    ASSERT_EQ(got.error().message(), want.error().message());
                    // The stream goes on after an error, so the state that a failed update leaves
                    // behind must also agree between copy and tree.
                    continue;
                }
                ASSERT_EQ(got->kind, want->kind) << "step " << step << " copy " << i;
                ASSERT_TRUE(same_bits(got->lower, want->lower) && same_bits(got->upper, want->upper))
                    << "step " << step << " copy " << i << ": " << show(*got) << " vs " << show(*want);
            }
            // All copies share one clock; only their values differ.
            t += gen.step();
        }
        for (std::size_t i = 0; i < kCopies; ++i) {
            for (std::size_t b = 0; b < kExtra; ++b) {
                ASSERT_EQ(std::to_integer<int>(copies.extra(i)[b]), static_cast<int>(0xA0 + i));
            }
        }
    }
}

TEST(StreamTreeCopies, StateBlocksHoldNoWindowStorage) {
    // A copy is its nodes' states side by side: a few words per window, with
    // the window entries themselves taken on the first push.
    const std::vector<std::string> names = {"x", "y"};
    // Two windows with a bound of 100 would each reserve 4096 entries, so keeping the entries
    // inside the block would go far past the limit of 512 bytes.
    auto layout = build_stream_tree(
        Formula::conjunction(Formula::always(iv(0, 100), gt0("x")), Formula::once(iv(1, 100), gt0("y"))), names);
    ASSERT_TRUE(layout.ok());
    const StateShape shape = (*layout)->copy_shape();
    EXPECT_LE(shape.size, 512u);
    // A size that is a multiple of the alignment lets copies lie back to back with each one still
    // aligned.
    EXPECT_EQ(shape.size % shape.align, 0u);
    StreamTreeCopies copies(std::move(*layout), 10);
    // No caller bytes are requested here, so a block is exactly as large as the state.
    EXPECT_EQ(copies.copy_bytes(), shape.size);
    // A stateless body makes empty copies that still update.
    auto plain = build_stream_tree(gt0("x"), names);
    ASSERT_TRUE(plain.ok());
    EXPECT_EQ((*plain)->copy_shape().size, 0u);
    StreamTreeCopies none(std::move(*plain), 2);
    // The values fill the slots of x and y; the formula reads only x, so the verdict is 1.
    const double v[] = {1, 0};
    EXPECT_EQ(*none.update(1, 0, v), E(1));
}

}  // namespace
}  // namespace korvel::semantics
