// The blocked evaluation of full signals against the whole-trace passes: the
// same bits and the same errors, with blocks small enough that every window,
// Next and Until/Since kernel straddles block edges on short traces.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "semantics/discrete.h"
#include "test_helpers.h"

namespace korvel::semantics {
namespace {

using namespace test_helpers;

// The vector is filled with push_back because the elements of a braced initializer list are const:
// `{std::move(a)}` would copy the expression instead of moving it.
std::vector<Expr> args(Expr a) {
    std::vector<Expr> v;
    v.push_back(std::move(a));
    return v;
}
Expr call(const char* name, Expr a) { return Expr::call(name, args(std::move(a))); }

// Evaluates f over every sample of tr in blocks of each size and compares
// with the whole-trace pass: every bit (NaN payloads included) and the
// error message.
void expect_blocks_match(const Formula& f, const signal::Trace& tr, const std::string& label,
                         EvalScratch& scratch) {
    // One prepared form serves the reference pass and all block sizes, so the block size is the
    // only thing that differs between the compared runs.
    const PreparedFormula prepared(f);
    const std::size_t n = tr.len();
    // The reference starts at 7.0 and the blocked output at -7.0, so a sample that neither pass
    // writes shows up as a mismatch rather than as equal leftovers.
    std::vector<double> whole(n, 7.0);
    const Result<void> want = prepared.evaluate_in_blocks(tr, whole, scratch, 0);
    // Size 1 makes each output a block of its own. Size 64 is longer than the 40-sample traces of
    // the hand cases, so only random traces of more than 64 samples have an inner edge at that
    // size.
    for (std::size_t block : {1, 2, 3, 7, 64}) {
        std::vector<double> got(n, -7.0);
        const Result<void> r = prepared.evaluate_in_blocks(tr, got, scratch, block);
        // A failing ASSERT returns from this helper only. The caller carries on unless it checks
        // HasFatalFailure itself.
        ASSERT_EQ(r.ok(), want.ok()) << label << " block " << block;
        // After an error only the messages are compared. The contents of the output buffers are
        // not looked at, so nothing here fixes what a failed evaluation leaves in them.
        if (!want.ok()) {
            EXPECT_EQ(r.error().message(), want.error().message()) << label << " block " << block;
            continue;
        }
        for (std::size_t i = 0; i < n; ++i) {
            // Comparing doubles with == would report two identical NaNs as different and accept
            // -0.0 for 0.0. Comparing the bit patterns avoids both.
            ASSERT_EQ(std::bit_cast<std::uint64_t>(got[i]), std::bit_cast<std::uint64_t>(whole[i]))
                << label << " block " << block << " at " << i << " of " << n << ": " << got[i]
                << " vs " << whole[i];
        }
    }
}

// The whole-trace pass is the reference for each case, so this test checks that the two ways of
// evaluating agree, not what the robustness values are.
TEST(DiscreteBlocks, HandCasesMatchTheWholeTracePass) {
    // x and y over 40 samples with ties (both zeros among them), values whose
    // logarithm is NaN or -inf and whose exponential is +inf.
    std::vector<double> t, x, y;
    // The value lists have 10 and 11 entries, so the pairing of x with y shifts by one every ten
    // samples: sample 1 pairs 0.0 with -0.0, while sample 11 pairs 0.0 with 2. The pairing would
    // repeat only after 110 samples, more than the 40 used.
    const double xs[] = {1, 0.0, -0.0, 2, 2, -1, 800, 0.0, 3, -2};
    const double ys[] = {2, -0.0, 0.0, 2, 1, 1, -3, 0.0, 2, 5, 4};
    for (std::size_t i = 0; i < 40; ++i) {
        t.push_back(static_cast<double>(i));
        x.push_back(xs[i % 10]);
        y.push_back(ys[i % 11]);
    }
    const signal::Trace regular = make_trace(t, {{"x", x}, {"y", y}});
    // Irregular times: steps at and just beyond the edge tolerance, and gaps
    // wider than the windows.
    std::vector<double> ti{0};
    const double steps[] = {1, 1e-9, 0.5, 2e-9, 3, 0.25, 1 + 1e-9, 7, 1e-10, 2};
    // The loop starts at 1, so the first gap is steps[1] and the times begin 0, 1e-9, 0.500000001.
    // steps[0] is first used at sample 10.
    for (std::size_t i = 1; i < 40; ++i) ti.push_back(ti.back() + steps[i % 10]);
    const signal::Trace irregular = make_trace(ti, {{"x", x}, {"y", y}});
    // With a single sample, Next has no successor and a window that starts ahead, such as [1.5,
    // 4], contains no sample at all.
    const signal::Trace one = make_trace({0}, {{"x", {1}}, {"y", {2}}});

    // These are lambdas rather than shared objects so that each use builds a new formula: the same
    // predicate can go into many cases, or twice into one.
    auto logx = [] { return pred(call("ln", var("x")), Comparison::Greater, lit(0)); };
    auto expx = [] { return pred(call("exp", var("x")), Comparison::Less, lit(1)); };
    auto eq = [] { return pred(var("x"), Comparison::Equal, var("y")); };
    auto xy = [] { return pred(var("x"), Comparison::Greater, var("y")); };
    struct Case {
        const char* name;
        Formula f;
    };
    std::vector<Case> cases;
    cases.push_back({"predicate alone", xy()});
    cases.push_back({"always [0, 3]", Formula::always(iv(0, 3), xy())});
    cases.push_back({"eventually [0, 3] of ties", Formula::eventually(iv(0, 3), eq())});
    // On the regular times, sample i reads only sample i + 2, and the window is empty for samples
    // 38 and 39.
    cases.push_back({"window a = b", Formula::always(iv(2, 2), logx())});
    cases.push_back({"window of zero length", Formula::eventually(iv(0, 0), expx())});
    // On unit steps, output i reads operand samples i + 2 to i + 4. With blocks of one output,
    // none of these lies in the block being computed.
    cases.push_back({"window starting ahead", Formula::eventually(iv(1.5, 4), logx())});
    // The regular trace spans 39 time units and the irregular one about 58, so the window of any
    // sample runs to the end of the trace.
    cases.push_back({"window wider than the trace", Formula::always(iv(0, 1000), xy())});
    // Reaches add up through nesting: on unit steps, output i needs the predicate up to sample i +
    // 5 + 2 = i + 7.
    cases.push_back({"nested windows",
                     Formula::eventually(iv(0, 5), Formula::always(iv(0, 2), xy()))});
    // The backward counterpart: output i needs samples i - 5 to i - 1 on unit steps, so a block
    // starts reading before its first output.
    cases.push_back({"past windows", Formula::historically(iv(1, 3), Formula::once(iv(0, 2), logx()))});
    // Sample 39 has no successor, and sample 38 has one whose own successor is missing, so the end
    // of the trace affects the last two outputs.
    cases.push_back({"next of next at the end", Formula::next(Formula::next(expx()))});
    cases.push_back({"next under a window", Formula::always(iv(0, 2), Formula::next(eq()))});
    cases.push_back({"window under next", Formula::next(Formula::once(iv(0, 3), xy()))});
    cases.push_back({"connectives of NaN and infinities",
                     Formula::implication(Formula::negation(logx()),
                                          Formula::disjunction(expx(), Formula::conjunction(eq(), logx())))});
    cases.push_back({"until", Formula::until(iv(0, 3), logx(), expx())});
    cases.push_back({"until starting ahead", Formula::until(iv(1, 2.5), xy(), eq())});
    cases.push_back({"since", Formula::since(iv(0, 3), expx(), logx())});
    cases.push_back({"since starting back", Formula::since(iv(2, 4), eq(), xy())});
    // The operands reach both ways: on unit steps, output i depends on samples from i - 2 to i + 2
    // at most.
    cases.push_back({"until under since",
                     Formula::since(iv(0, 2), Formula::until(iv(0, 2), xy(), eq()), logx())});
    // The left child looks ahead and the right one looks back, so for the same block of outputs
    // the two need different sample ranges.
    cases.push_back({"window over until at the root's slot",
                     Formula::conjunction(Formula::until(iv(0, 2), xy(), eq()), Formula::historically(iv(0, 1), logx()))});
    // The divisor is an expression, 3 - 1, but it reads no signal, so it does not rule out blocks.
    cases.push_back({"division by a constant",
                     pred(bin(BinaryOp::Div, var("x"), bin(BinaryOp::Sub, lit(3), lit(1))), Comparison::Less, var("y"))});
    // Not blocked: unbounded windows and divisors that read signals.
    cases.push_back({"unbounded window", Formula::always(from(1), xy())});
    cases.push_back({"unbounded until", Formula::until(from(0), xy(), eq())});
    // In the 40-sample traces y is first zero at sample 1, while the one-sample trace has y = 2,
    // so the divisor is both zero and non-zero across the traces.
    cases.push_back({"signal divisor", Formula::always(iv(0, 2), pred(bin(BinaryOp::Div, var("x"), var("y")),
                                                                       Comparison::Greater, lit(0)))});
    // Failures: the whole-trace pass reports the error.
    cases.push_back({"constant zero divisor under a window",
                     Formula::conjunction(Formula::always(iv(0, 2), xy()),
                                          pred(bin(BinaryOp::Mod, var("x"), lit(0)), Comparison::Less, lit(1)))});
    cases.push_back({"unknown function after a window",
                     Formula::disjunction(Formula::eventually(iv(1, 2), xy()),
                                          pred(call("nope", var("x")), Comparison::Less, lit(1)))});
    cases.push_back({"missing signal", Formula::always(iv(0, 2), gt0("z"))});
    // The same scratch goes through traces of 40, 40 and 1 samples and through all the formulas,
    // so buffers sized or filled by an earlier run must not affect a later one.
    EvalScratch scratch;
    for (const Case& c : cases) {
        expect_blocks_match(c.f, regular, std::string(c.name) + " on regular times", scratch);
        expect_blocks_match(c.f, irregular, std::string(c.name) + " on irregular times", scratch);
        expect_blocks_match(c.f, one, std::string(c.name) + " on one sample", scratch);
    }
}

// A random formula over x and y: predicates that give NaN, infinities and
// both zeros; windows mostly bounded (so blocked), some unbounded, starting
// before the sample or reversed (so evaluated whole).
Formula random_formula(std::mt19937_64& rng, int depth) {
    // At depth 0 only case 0, a predicate, can be drawn. Each recursive call passes depth - 1, so
    // this is what ends the recursion.
    std::uniform_int_distribution<int> pick(0, depth <= 0 ? 0 : 11);
    std::uniform_int_distribution<int> small(0, 5);
    auto interval = [&]() -> TemporalInterval {
        const double lo = small(rng) * 0.5;
        switch (small(rng)) {
        case 0: return iv(lo, lo);
        // About one interval in 36 is unbounded. The other draws of this case have a width of
        // 1e-9, equal to the edge tolerance.
        case 1: return small(rng) == 0 ? from(lo) : iv(lo, lo + 1e-9);
        case 2: return small(rng) == 0 ? iv(-1, lo) : iv(lo, lo + 7);
        default: return iv(lo, lo + small(rng));
        }
    };
    auto predicate = [&]() -> Formula {
        const char* name = small(rng) % 2 ? "x" : "y";
        switch (small(rng)) {
        case 0: return pred(call("ln", var(name)), Comparison::Greater, lit(small(rng) - 2.5));
        case 1: return pred(call("exp", var(name)), Comparison::Less, lit(small(rng)));
        case 2: return pred(var("x"), Comparison::Equal, var("y"));
        // A sample of 2 gives 2 / 4 = 0.5, an exact tie with the right side, and 2 is twice in the
        // pool of random_trace. The literal divisor keeps the formula open to blocks.
        case 3: return pred(bin(BinaryOp::Div, var(name), lit(4)), Comparison::NotEqual, lit(0.5));
        default: return pred(var(name), small(rng) % 2 ? Comparison::Greater : Comparison::Less, lit(small(rng) - 2.5));
        }
    };
    switch (pick(rng)) {
    case 0: return predicate();
    case 1: return Formula::negation(random_formula(rng, depth - 1));
    // C++ leaves open which operand draws from rng first, so the same seed can give different
    // formulas under different compilers. The printed formula identifies a failing round better
    // than its number does.
    case 2: return Formula::conjunction(random_formula(rng, depth - 1), random_formula(rng, depth - 1));
    case 3: return Formula::disjunction(random_formula(rng, depth - 1), random_formula(rng, depth - 1));
    case 4: return Formula::implication(random_formula(rng, depth - 1), random_formula(rng, depth - 1));
    case 5: return Formula::always(interval(), random_formula(rng, depth - 1));
    case 6: return Formula::eventually(interval(), random_formula(rng, depth - 1));
    case 7: return Formula::until(interval(), random_formula(rng, depth - 1), random_formula(rng, depth - 1));
    case 8: return Formula::since(interval(), random_formula(rng, depth - 1), random_formula(rng, depth - 1));
    case 9: return Formula::historically(interval(), random_formula(rng, depth - 1));
    case 10: return Formula::once(interval(), random_formula(rng, depth - 1));
    default: return Formula::next(random_formula(rng, depth - 1));
    }
}

// Builds n samples with strictly increasing times, since all the steps are positive. The first
// time is -2, -1, 0 or 1, so traces need not start at zero, and values repeated in the pool make
// ties between neighbouring samples common.
signal::Trace random_trace(std::mt19937_64& rng, std::size_t n) {
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const double pool[] = {-2, -1, -0.0, 0.0, 0.0, 1, 2, 2, 1000, 0.5};
    const double steps[] = {1, 0.5, 0.25, 1e-9, 2e-9, 3, 1, 0.5};
    std::vector<double> t(n), x(n), y(n);
    double time = std::floor(unit(rng) * 4) - 2;
    for (std::size_t i = 0; i < n; ++i) {
        t[i] = time;
        time += steps[static_cast<std::size_t>(unit(rng) * 8)];
        x[i] = pool[static_cast<std::size_t>(unit(rng) * 10)];
        y[i] = pool[static_cast<std::size_t>(unit(rng) * 10)];
    }
    return make_trace(t, {{"x", x}, {"y", y}});
}

TEST(DiscreteBlocks, RandomFormulasAndTracesMatchTheWholeTracePass) {
    std::mt19937_64 rng(1516);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    EvalScratch scratch;  // shared across rounds, as a worker thread would
    for (int round = 0; round < 1500; ++round) {
        // Lengths run from 1 to 60, and from 1 to 400 in every tenth round. Only those longer
        // rounds can exceed the largest block size of 64.
        const std::size_t n = 1 + static_cast<std::size_t>(unit(rng) * (round % 10 == 0 ? 400 : 60));
        const signal::Trace tr = random_trace(rng, n);
        const Formula f = random_formula(rng, 1 + round % 4);
        expect_blocks_match(f, tr, "round " + std::to_string(round) + " " + formula::format_formula(f), scratch);
        // Stops at the first mismatch, since the ASSERT inside the helper does not end this test.
        if (HasFatalFailure()) return;
    }
}

TEST(DiscreteBlocks, LongTracesMatchThroughEveryEntry) {
    // Longer than a default block: `evaluate`, `signal` and the plain
    // entries against the whole pass.
    std::mt19937_64 rng(99);
    EvalScratch scratch;
    const std::size_t block = PreparedFormula::kBlockSamples;
    std::vector<signal::Trace> traces;
    // Three full blocks and a partial one of 123 samples.
    traces.push_back(random_trace(rng, 3 * block + 123));
    // Two blocks at unit steps, then a burst of samples 1e-4 apart that the
    // windows of the second block reach all at once: the blocks give up
    // after the first one has been written, and the whole pass writes all.
    {
        std::vector<double> t, x;
        // The burst holds 10 * 16384 = 163840 samples within about 16.4 time units, so a window of
        // length 100 that starts just before it covers all of them.
        for (std::size_t i = 0; i < 12 * block; ++i) {
            t.push_back(i < 2 * block ? static_cast<double>(i) : 2.0 * block + 1e-4 * static_cast<double>(i - 2 * block));
            x.push_back(std::sin(0.37 * static_cast<double>(i)));
        }
        // Both columns hold the same data, so x > y is a tie at every sample of this trace.
        traces.push_back(make_trace(t, {{"x", x}, {"y", x}}));
    }
    std::vector<Formula> formulas;
    formulas.push_back(Formula::eventually(iv(0, 100), Formula::always(iv(0, 10), pred(var("x"), Comparison::Greater, var("y")))));
    // Since looks back up to 40 time units, so a later block must read samples that precede its
    // own outputs.
    formulas.push_back(Formula::since(iv(1, 40), gt0("x"), Formula::next(gt0("y"))));
    // Overlaps longer than the blocks themselves: evaluated whole.
    formulas.push_back(Formula::always(iv(0, 3.0 * block), gt0("x")));
    // These formulas come from the generator that already produced the first trace, so changing
    // that trace's length also changes them.
    for (int k = 0; k < 6; ++k) formulas.push_back(random_formula(rng, 3));
    for (const signal::Trace& tr : traces) {
        const std::size_t n = tr.len();
        for (const Formula& f : formulas) {
            const std::string label = formula::format_formula(f) + " over " + std::to_string(n);
            const PreparedFormula prepared(f);
            std::vector<double> whole(n), got(n);
            ASSERT_TRUE(prepared.evaluate_in_blocks(tr, whole, scratch, 0).ok()) << label;
            ASSERT_TRUE(prepared.evaluate(tr, n, got, scratch).ok()) << label;
            const Result<std::vector<double>> fresh = prepared.signal(tr, scratch);
            const Result<std::vector<double>> plain = robustness_signal(f, tr);
            // Into a buffer holding stale bits, as an unzeroed one may:
            // every element must be written.
            std::vector<double> into(n, std::bit_cast<double>(std::uint64_t{0x7ff8dead0000beef}));
            // Zeros in this buffer could hide an unwritten element wherever the robustness is 0,
            // as it is for x > y on the second trace.
            ASSERT_TRUE(robustness_signal_into(f, tr, into).ok()) << label;
            // Both results must hold a value before they are dereferenced below.
            ASSERT_TRUE(fresh.ok() && plain.ok()) << label;
            ASSERT_EQ(fresh->size(), n);
            ASSERT_EQ(plain->size(), n);
            for (std::size_t i = 0; i < n; ++i) {
                const std::uint64_t want = std::bit_cast<std::uint64_t>(whole[i]);
                ASSERT_EQ(std::bit_cast<std::uint64_t>(got[i]), want) << label << " evaluate at " << i;
                ASSERT_EQ(std::bit_cast<std::uint64_t>((*fresh)[i]), want) << label << " signal at " << i;
                ASSERT_EQ(std::bit_cast<std::uint64_t>((*plain)[i]), want) << label << " plain entry at " << i;
                ASSERT_EQ(std::bit_cast<std::uint64_t>(into[i]), want) << label << " into entry at " << i;
            }
        }
    }
}

}  // namespace
}  // namespace korvel::semantics
