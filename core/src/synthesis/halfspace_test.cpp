/*
 * Pins down the half-space extraction and the warm-start shift with hand-computed numbers. The
 * rollout, shape and recursion tests share one small two-state model whose forms can be followed
 * on paper. Formulas are read at step 0 and their half-spaces compared exactly, order included,
 * while the refused shapes only need to give no result.
 */
#include "synthesis/halfspace.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "small_stack_test_util.h"
#include "test_helpers.h"

namespace korvel::synthesis {
namespace {

using namespace test_helpers;
using formula::parse_formula;

// x(k+1) = x(k) + u(k), y(k+1) = 2 y(k), from (1, 3) over 2 steps with dt 1:
// u has 2 coordinates; x at step k is 1 + u_0 + ... + u_{k-1}, y is fixed.
AffineRollout rollout() {
    // The expected constants follow from the measured (1, 3), so a 9 leaking in from the model
    // would fail the tests.
    Result<LinearModel> m = LinearModel::create({{1.0, 0.0}, {0.0, 2.0}}, {{1.0}, {0.0}}, {9.0, 9.0}, {"x", "y"}, 1.0, 2);
    EXPECT_TRUE(m.ok());
    const std::vector<double> measured{1.0, 3.0};
    return build_affine_rollout(*m, measured);
}

using Spaces = std::vector<std::pair<std::vector<double>, double>>;

// HalfSpace declares no equality, so the forms are flattened to pairs that vectors can compare.
Spaces as_pairs(const std::vector<HalfSpace>& spaces) {
    Spaces out;
    for (const HalfSpace& h : spaces) out.emplace_back(h.form.coefficients, h.form.constant);
    return out;
}

TEST(BuildAffineRollout, StatesAsFormsOfTheInputs) {
    const AffineRollout r = rollout();
    ASSERT_EQ(r.steps.size(), 3u);
    EXPECT_EQ(r.steps[0][0].coefficients, (std::vector<double>{0.0, 0.0}));
    EXPECT_EQ(r.steps[0][0].constant, 1.0);
    EXPECT_EQ(r.steps[2][0].coefficients, (std::vector<double>{1.0, 1.0}));
    EXPECT_EQ(r.steps[2][0].constant, 1.0);
    // y doubles twice from the measured 3, so 3 * 2 * 2 = 12.
    EXPECT_EQ(r.steps[2][1].constant, 12.0);

    // A short measurement counts its missing entries as 0.
    Result<LinearModel> m = LinearModel::create({{1.0, 0.0}, {0.0, 2.0}}, {{1.0}, {0.0}}, {9.0, 9.0}, {"x", "y"}, 1.0, 1);
    const std::vector<double> short_state{5.0};
    EXPECT_EQ(build_affine_rollout(*m, short_state).steps[1][1].constant, 0.0);
}

TEST(FormulaToHalfSpaces, AcceptedShapes) {
    struct Case {
        const char* text;
        Spaces spaces;
    };
    // At step 0, x is 1, so `x > 3` gives 1 - 3 = -2 with zero coefficients. At step 1, 2 * x is 2
    // + 2 u_0 and y / 3 is 6 / 3, which leaves 2 u_0 + 0. The window [0, 5] is cut to steps 0 to
    // 2, the end of the horizon. The -0.0 entries compare equal to 0.0.
    const Case cases[] = {
        {"x > 3", {{{0.0, 0.0}, -2.0}}},
        {"x >= 3", {{{0.0, 0.0}, -2.0}}},
        {"x < 3", {{{-0.0, -0.0}, 2.0}}},
        {"not (x < 3)", {{{0.0, 0.0}, -2.0}}},
        {"x == 3", {{{-0.0, -0.0}, 2.0}, {{0.0, 0.0}, -2.0}}},
        {"always[0, 5](x > 3)", {{{0.0, 0.0}, -2.0}, {{1.0, 0.0}, -2.0}, {{1.0, 1.0}, -2.0}}},
        {"always[1, 1](2 * x > y / 3)", {{{2.0, 0.0}, 0.0}}},
        {"(x > 3) and always[2, 2](x * 2 <= 4)", {{{0.0, 0.0}, -2.0}, {{-2.0, -2.0}, 2.0}}},
        {"always[5, 6](x > 3)", {}},
        // At step 0 x is fixed, so x * y and y / x are affine there.
        {"x * y > 0", {{{0.0, 0.0}, 3.0}}},
        {"y / x > 0", {{{0.0, 0.0}, 3.0}}},
    };
    const AffineRollout r = rollout();
    for (const Case& c : cases) {
        std::optional<std::vector<HalfSpace>> spaces = formula_to_half_spaces(r, parse(c.text), 0);
        ASSERT_TRUE(spaces.has_value()) << c.text;
        EXPECT_EQ(as_pairs(*spaces), c.spaces) << c.text;
    }
}

TEST(FormulaToHalfSpaces, RefusedShapes) {
    const AffineRollout r = rollout();
    // From step 1 on x depends on u_0, so x * x and y / x stop being affine there. One bad operand
    // refuses the whole conjunction, whichever side it is on.
    for (const char* text :
         {"not (x == 3)", "x != 3", "(x > 0) or (x > 1)", "(x > 0) -> (x > 1)", "eventually(x > 0)",
          "(x > 0) until (x > 1)", "next(x > 0)", "once(x > 0)", "historically(x > 0)",
          "(x > 0) since (x > 1)", "P >= 0.5 (x > 0)", "not (not (x > 0))", "always[1, 1](x * x > 0)",
          "always[1, 1](y / x > 0)", "x % 2 > 0", "x ^ 2 > 0", "abs(x) > 0", "x / 0 > 0", "z > 0",
          "(z > 0) and (x > 0)", "(x > 0) and always(z > 0)"}) {
        EXPECT_FALSE(formula_to_half_spaces(r, parse(text), 0).has_value()) << text;
    }
}

TEST(FormulaToHalfSpaces, DeepConjunctionsUseNoNativeRecursion) {
    expect_finishes_on_small_stack([] {
        const AffineRollout r = rollout();
        Formula f = cmp("x", Comparison::Greater, 0.0);
        // Each pass nests the formula one level deeper on the right; with the starting predicate
        // that makes 100001 half-spaces.
        for (int i = 0; i < 100000; ++i) f = Formula::conjunction(cmp("x", Comparison::Greater, 0.0), std::move(f));
        std::optional<std::vector<HalfSpace>> spaces = formula_to_half_spaces(r, f, 0);
        ASSERT_TRUE(spaces.has_value());
        EXPECT_EQ(spaces->size(), 100001u);
    });
}

TEST(ShiftWarmStart, DropsTheFirstStepAndRepeatsTheLast) {
    const std::vector<double> u{1, 2, 3, 4, 5, 6};
    EXPECT_EQ(shift_warm_start(u, 2), (std::vector<double>{3, 4, 5, 6, 5, 6}));
    // With m equal to the length, everything is dropped and then repeated, so u comes back
    // unchanged.
    EXPECT_EQ(shift_warm_start(u, 6), u);
    EXPECT_EQ(shift_warm_start(u, 1), (std::vector<double>{2, 3, 4, 5, 6, 6}));
}

}  // namespace
}  // namespace korvel::synthesis
