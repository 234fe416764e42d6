/*
 * These tests pin the encoder's output exactly, down to variable numbers, row order and the order
 * of terms within a row. Each encoding test builds a fresh two-state builder, encodes a formula or
 * calls a helper on it, then reads the appended rows, bounds and selectors back from the builder.
 * The six state variables take indices 0 to 5, so the encoder's own variables start at 6 and their
 * numbers reveal creation order. Reordering how variables or rows are appended therefore fails
 * tests even when the resulting program is equivalent. The shape check and the predicate
 * collection are tested on formulas alone, without a builder.
 */
#include "synthesis/milp_encoding.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "small_stack_test_util.h"
#include "test_helpers.h"

namespace korvel::synthesis {
namespace {

using namespace test_helpers;
using formula::parse_formula;
using Terms = std::vector<std::pair<std::uint32_t, double>>;

constexpr double kM = 10.0;

// Two states x, y over horizon 2 with dt 1: x at step k is variable 2k, y is
// 2k + 1; the encoder's first variable is 6.
MilpBuilder make_builder() {
    MilpBuilder b;
    b.variables = {"x", "y"};
    b.horizon = 2;
    b.dt = 1.0;
    b.big_m = kM;
    // One entry per step 0..=horizon, so this bound has to change together with `b.horizon`; a
    // window reaching the last step would otherwise index past `state_vars`.
    for (std::uint32_t k = 0; k <= 2; ++k) {
        const std::uint32_t x = b.problem.add_variable(-kInf, kInf);
        const std::uint32_t y = b.problem.add_variable(-kInf, kInf);
        b.state_vars.push_back({x, y});
    }
    return b;
}

// Terms are compared as an ordered list and numbers exactly. The expected order is the new
// variable first, then the remaining terms as the encoder appends them; the coefficients used here
// are exactly representable, so no tolerance is needed.
void expect_row(const optim::MilpRow& row, const Terms& terms, double rhs, optim::RowSense sense) {
    EXPECT_EQ(row.terms, terms);
    EXPECT_EQ(row.rhs, rhs);
    EXPECT_EQ(row.sense, sense);
}

TEST(EncodeFormulaMilp, PredicateRows) {
    struct Case {
        const char* text;
        Terms terms;
        double rhs;
    };
    // The difference is oriented so that it is positive when the comparison holds, and the row is
    // r minus its variable part = its constant. For x > 2 the difference is x - 2, giving r - x =
    // -2; for x < 2 it is 2 - x, giving r + x = 2. Strict and non-strict forms share one row. A
    // comparison of constants still gets a variable, here with r = 2.
    const Case cases[] = {
        {"x > 2", {{6, 1.0}, {0, -1.0}}, -2.0},
        {"x >= 2", {{6, 1.0}, {0, -1.0}}, -2.0},
        {"x < 2", {{6, 1.0}, {0, 1.0}}, 2.0},
        {"2 * x - y / 4 <= 1", {{6, 1.0}, {0, 2.0}, {1, -0.25}}, 1.0},
        {"x * 2 > y", {{6, 1.0}, {0, -2.0}, {1, 1.0}}, 0.0},
        {"3 > 1", {{6, 1.0}}, 2.0},
    };
    for (const Case& c : cases) {
        MilpBuilder b = make_builder();
        Result<MilpTerm> t = encode_formula_milp(b, parse(c.text), 0);
        ASSERT_TRUE(t.ok()) << c.text;
        ASSERT_TRUE(t->is_variable());
        EXPECT_EQ(t->as_variable(), 6u) << c.text;
        ASSERT_EQ(b.problem.rows.size(), 1u) << c.text;
        expect_row(b.problem.rows[0], c.terms, c.rhs, optim::RowSense::Equal);
        EXPECT_EQ(b.problem.variable_count(), 7u);
        // Robustness may have either sign, so the variable is free and only its row fixes it. A
        // lone predicate involves no choice, hence no selector.
        EXPECT_EQ(b.problem.lower[6], -kInf);
        EXPECT_EQ(b.problem.upper[6], kInf);
        EXPECT_TRUE(b.binaries.empty());
    }
}

// Cancelling x leaves a map entry with coefficient 0, and the row still lists it. Negating that
// coefficient may store -0.0, which compares equal to 0.0.
TEST(EncodeFormulaMilp, ZeroCoefficientsStayInTheRow) {
    MilpBuilder b = make_builder();
    ASSERT_TRUE(encode_formula_milp(b, parse("x - x > 0"), 0).ok());
    ASSERT_EQ(b.problem.rows.size(), 1u);
    ASSERT_EQ(b.problem.rows[0].terms.size(), 2u);
    EXPECT_EQ(b.problem.rows[0].terms[1].first, 0u);
    EXPECT_EQ(b.problem.rows[0].terms[1].second, 0.0);
}

// x == 1 becomes min(x - 1, 1 - x): variables 6 and 7 hold the differences, 8 the minimum, 9 and
// 10 the selectors. At x = 4 they are 3 and -3, so the LessEqual rows cap variable 8 at -3.
// Selector 10 = 1 forces 8 >= -3, while selector 9 = 0 relaxes its row to 8 >= 3 - 10 = -7.
// Choosing selector 9 instead would demand 8 >= 3 and be infeasible.
TEST(EncodeFormulaMilp, EqualityIsTheMinimumOfBothDifferences) {
    MilpBuilder b = make_builder();
    Result<MilpTerm> t = encode_formula_milp(b, parse("x == 1"), 0);
    ASSERT_TRUE(t.ok());
    EXPECT_EQ(t->as_variable(), 8u);
    const auto& rows = b.problem.rows;
    ASSERT_EQ(rows.size(), 7u);
    expect_row(rows[0], {{6, 1.0}, {0, -1.0}}, -1.0, optim::RowSense::Equal);
    expect_row(rows[1], {{7, 1.0}, {0, 1.0}}, 1.0, optim::RowSense::Equal);
    expect_row(rows[2], {{8, 1.0}, {6, -1.0}}, 0.0, optim::RowSense::LessEqual);
    expect_row(rows[3], {{8, 1.0}, {6, -1.0}, {9, -kM}}, -kM, optim::RowSense::GreaterEqual);
    expect_row(rows[4], {{8, 1.0}, {7, -1.0}}, 0.0, optim::RowSense::LessEqual);
    expect_row(rows[5], {{8, 1.0}, {7, -1.0}, {10, -kM}}, -kM, optim::RowSense::GreaterEqual);
    // Exactly one selector is on, so one operand bounds the result from the other side; with none
    // on, the result could drift away from the minimum by up to big-M.
    expect_row(rows[6], {{9, 1.0}, {10, 1.0}}, 1.0, optim::RowSense::Equal);
    EXPECT_EQ(b.binaries, (std::vector<std::uint32_t>{9, 10}));
    EXPECT_EQ(b.problem.lower[9], 0.0);
    EXPECT_EQ(b.problem.upper[9], 1.0);
}

// The mirror image of the minimum: the result is at least each operand, and the selected operand
// caps it. With selector 9 = 1, row 3 reads 8 - 6 <= 0; with 0 it reads 8 - 6 <= 10.
TEST(EncodeFormulaMilp, NotEqualIsTheMaximum) {
    MilpBuilder b = make_builder();
    ASSERT_TRUE(encode_formula_milp(b, parse("x != 1"), 0).ok());
    const auto& rows = b.problem.rows;
    ASSERT_EQ(rows.size(), 7u);
    expect_row(rows[2], {{8, 1.0}, {6, -1.0}}, 0.0, optim::RowSense::GreaterEqual);
    expect_row(rows[3], {{8, 1.0}, {6, -1.0}, {9, kM}}, kM, optim::RowSense::LessEqual);
    expect_row(rows[6], {{9, 1.0}, {10, 1.0}}, 1.0, optim::RowSense::Equal);
}

TEST(EncodeFormulaMilp, NegationAndImplication) {
    MilpBuilder b = make_builder();
    Result<MilpTerm> t = encode_formula_milp(b, parse("not (x > 0)"), 0);
    ASSERT_TRUE(t.ok());
    EXPECT_EQ(t->as_variable(), 7u);
    expect_row(b.problem.rows[1], {{7, 1.0}, {6, 1.0}}, 0.0, optim::RowSense::Equal);

    // lhs, rhs, then the negation of lhs, then the maximum of the two.
    MilpBuilder c = make_builder();
    t = encode_formula_milp(c, parse("(x > 0) -> (y > 0)"), 0);
    ASSERT_TRUE(t.ok());
    expect_row(c.problem.rows[0], {{6, 1.0}, {0, -1.0}}, 0.0, optim::RowSense::Equal);
    expect_row(c.problem.rows[1], {{7, 1.0}, {1, -1.0}}, 0.0, optim::RowSense::Equal);
    expect_row(c.problem.rows[2], {{8, 1.0}, {6, 1.0}}, 0.0, optim::RowSense::Equal);
    // Implication is max(-lhs, rhs). This first row of the maximum refers to variable 8, the
    // negated left side, not to variable 6.
    expect_row(c.problem.rows[3], {{9, 1.0}, {8, -1.0}}, 0.0, optim::RowSense::GreaterEqual);
    EXPECT_EQ(t->as_variable(), 9u);
}

// Which state variables the predicates of an encoding read, in row order.
std::vector<std::uint32_t> predicate_states(const MilpBuilder& b) {
    std::vector<std::uint32_t> states;
    for (const optim::MilpRow& row : b.problem.rows) {
        // Recognises rows of the form r - s = 0 with s a state variable. Selector sums are also
        // two-term equalities, but their second index is 6 or more. The -1 test means that only
        // predicates such as x > 0 are found; x < 0 has +1 there and would be missed.
        if (row.sense == optim::RowSense::Equal && row.terms.size() == 2 && row.terms[1].first < 6 &&
            row.terms[1].second == -1.0) {
            states.push_back(row.terms[1].first);
        }
    }
    return states;
}

TEST(EncodeFormulaMilp, StepsOfNextWindowsAndUntil) {
    struct Case {
        const char* text;
        std::uint64_t step;
        std::vector<std::uint32_t> states;
    };
    // From step 1, next reads x at step 2, which is variable 4, and the unbounded window stops at
    // the horizon, reading steps 1 and 2. The window [0.5, 1.5] at step 0 contains only step 1. In
    // the until case variable 0 appears twice because the left side is encoded again for each j.
    const Case cases[] = {
        {"next(x > 0)", 1, {4}},
        {"always[0, inf](x > 0)", 1, {2, 4}},
        {"eventually[1, 1](x > 0)", 0, {2}},
        {"eventually[0.5, 1.5](x > 0)", 0, {2}},
        // rhs at j, then lhs at step..j-1, for j = 0, 1, 2.
        {"(x > 0) until[0, inf] (y > 0)", 0, {1, 3, 0, 5, 0, 2}},
    };
    for (const Case& c : cases) {
        MilpBuilder b = make_builder();
        ASSERT_TRUE(encode_formula_milp(b, parse(c.text), c.step).ok()) << c.text;
        EXPECT_EQ(predicate_states(b), c.states) << c.text;
    }
}

TEST(EncodeFormulaMilp, ConstantResults) {
    struct Case {
        const char* text;
        std::uint64_t step;
        double value;
    };
    // A next beyond the horizon is -inf, and a window with no steps gives the neutral value of its
    // operator: -inf for a maximum, +inf for a minimum. The last two cases succeed despite holding
    // a past operator and a power, since the encoding never reaches those children.
    const Case cases[] = {
        {"next(x > 0)", 2, -kInf},
        {"next(next(next(x > 0)))", 0, -kInf},
        {"not (next(x > 0))", 2, kInf},
        {"eventually[5, 6](x > 0)", 0, -kInf},
        {"always[5, 6](x > 0)", 0, kInf},
        {"(x > 0) until[5, 6] (y > 0)", 0, -kInf},
        {"next(once[0, 1](x > 0))", 2, -kInf},
        {"always[5, 6](x ^ 2 > 0)", 0, kInf},
    };
    for (const Case& c : cases) {
        MilpBuilder b = make_builder();
        Result<MilpTerm> t = encode_formula_milp(b, parse(c.text), c.step);
        ASSERT_TRUE(t.ok()) << c.text;
        ASSERT_FALSE(t->is_variable()) << c.text;
        EXPECT_EQ(t->as_constant(), c.value) << c.text;
        EXPECT_EQ(b.problem.variable_count(), 6u) << c.text;
    }
}

TEST(EncodeFormulaMilp, InfiniteOperandsOfMinimumAndMaximum) {
    // -inf absorbs the minimum: no selector, although x > 0 was encoded.
    MilpBuilder b = make_builder();
    Result<MilpTerm> t = encode_formula_milp(b, parse("(x > 0) and next(y > 0)"), 2);
    ASSERT_TRUE(t.ok());
    EXPECT_FALSE(t->is_variable());
    EXPECT_EQ(t->as_constant(), -kInf);
    EXPECT_TRUE(b.binaries.empty());
    // The left operand's row remains: operands are encoded before the minimum looks at them, and
    // nothing is rolled back when one absorbs the rest.
    EXPECT_EQ(b.problem.rows.size(), 1u);

    // -inf is neutral in the maximum: the one remaining operand is the result.
    MilpBuilder c = make_builder();
    t = encode_formula_milp(c, parse("(x > 0) or next(y > 0)"), 2);
    ASSERT_TRUE(t.ok());
    EXPECT_EQ(t->as_variable(), 6u);
    EXPECT_TRUE(c.binaries.empty());
    EXPECT_EQ(c.problem.rows.size(), 1u);
}

// The +inf operand drops out of the minimum, so there are two selectors rather than three. The
// constant 3 is pinned by equal bounds on variable 6, the result is 7, and the selectors follow as
// 8 and 9.
TEST(MilpMinMax, FiniteConstantsBecomeFixedVariables) {
    MilpBuilder b = make_builder();
    const MilpTerm t = milp_min_max(b, {MilpTerm::variable(0), MilpTerm::constant(3.0), MilpTerm::constant(kInf)},
                                    MinMaxMode::Minimum);
    EXPECT_EQ(b.problem.lower[6], 3.0);
    EXPECT_EQ(b.problem.upper[6], 3.0);
    EXPECT_EQ(t.as_variable(), 7u);
    EXPECT_EQ(b.binaries, (std::vector<std::uint32_t>{8, 9}));
    EXPECT_EQ(milp_min_max(b, {}, MinMaxMode::Minimum).as_constant(), kInf);
    EXPECT_EQ(milp_min_max(b, {}, MinMaxMode::Maximum).as_constant(), -kInf);
    EXPECT_EQ(milp_negate(b, MilpTerm::constant(-kInf)).as_constant(), kInf);
}

TEST(EncodeFormulaMilp, UnsupportedShapes) {
    const std::string affine = "the MILP backend supports only affine predicate terms; ";
    struct Case {
        const char* text;
        std::string message;
    };
    // A variable divisor and a zero divisor share one text because the affine division returns
    // nothing for both, without telling them apart.
    const Case cases[] = {
        {"x * y > 0", affine + "a product of two state-dependent terms is nonlinear"},
        {"x / y > 0", "the MILP backend divides an affine term only by a nonzero constant; a variable divisor is nonlinear"},
        {"x / 0 > 0", "the MILP backend divides an affine term only by a nonzero constant; a variable divisor is nonlinear"},
        {"x % 2 > 0", affine + "modulo and power are nonlinear"},
        {"x ^ 2 > 0", affine + "modulo and power are nonlinear"},
        {"abs(x) > 0", affine + "a function call is not affine"},
        {"z > 0", "the MILP backend's predicate names a signal the affine model does not carry as a state component"},
        {"once[0, 1](x > 0)", "the MILP backend encodes only future-time STL; past operators (historically, once, since) are not yet encoded"},
        {"historically[0, 1](x > 0)", "the MILP backend encodes only future-time STL; past operators (historically, once, since) are not yet encoded"},
        {"(x > 0) since[0, 1] (y > 0)", "the MILP backend encodes only future-time STL; past operators (historically, once, since) are not yet encoded"},
        {"P >= 0.5 (x > 0)", "the MILP backend does not encode the probabilistic operator"},
        // The first error met in encoding order is the one reported.
        {"(z > 0) and (x ^ 2 > 0)", "the MILP backend's predicate names a signal the affine model does not carry as a state component"},
    };
    for (const Case& c : cases) {
        MilpBuilder b = make_builder();
        Result<MilpTerm> t = encode_formula_milp(b, parse(c.text), 0);
        ASSERT_FALSE(t.ok()) << c.text;
        EXPECT_EQ(t.error().kind(), ErrorKind::Unsupported) << c.text;
        EXPECT_EQ(t.error().message(), "unsupported: " + c.message) << c.text;
    }
}

// Every node counts here, reached or not, so next(once[0, 1](x > 0)) is refused although encoding
// it at the last step yields a constant. The name q passes because no model is consulted.
TEST(FormulaIsAffine, ByShape) {
    struct Case {
        const char* text;
        bool affine;
    };
    const Case cases[] = {
        {"x * 2 > 1", true},
        {"2 * x > 1", true},
        {"x / 4 > 1", true},
        {"x - y > 1", true},
        {"always[0, 5]((x > 0) until (not (next(q < 1))))", true},
        {"(x > 0) -> eventually(y > 0)", true},
        {"x * y > 0", false},
        {"x / y > 0", false},
        {"x / 0 > 0", false},
        {"x % 2 > 0", false},
        {"x ^ 2 > 0", false},
        {"abs(x) > 0", false},
        {"(x > 0) and (abs(y) > 0)", false},
        {"(x > 0) since[0, 1] (y > 0)", false},
        {"once[0, 1](x > 0)", false},
        {"historically[0, 1](x > 0)", false},
        {"next(once[0, 1](x > 0))", false},
        {"P >= 0.5 (x > 0)", false},
    };
    for (const Case& c : cases) EXPECT_EQ(formula_is_affine(parse(c.text)), c.affine) << c.text;
}

// Past operators are walked through, and the abs(y) predicate is left out without stopping the
// walk. The result is lhs - rhs whatever the comparison: 2 * y < x / 2 gives 2y - 0.5x, where the
// encoder would use the opposite sign.
TEST(CollectAffinePredicates, PreOrderLeftFirst) {
    std::vector<NameAffine> out;
    collect_affine_predicates(parse("((x > 1) since (abs(y) > 0)) and once(2 * y < x / 2)"), out);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].coefficients, (std::map<std::string, double>{{"x", 1.0}}));
    EXPECT_EQ(out[0].constant, -1.0);
    EXPECT_EQ(out[1].coefficients, (std::map<std::string, double>{{"x", -0.5}, {"y", 2.0}}));
    EXPECT_EQ(out[1].constant, 0.0);
}

TEST(EncodeFormulaMilp, DeepFormulasUseNoNativeRecursion) {
    expect_finishes_on_small_stack([] {
        // The formula is built and destroyed inside the lambda, so its construction and teardown
        // must manage without deep recursion as well, not just the three walks.
        Formula f = gt0("x");
        for (int i = 0; i < 100000; ++i) f = Formula::negation(std::move(f));
        MilpBuilder b = make_builder();
        Result<MilpTerm> t = encode_formula_milp(b, f, 0);
        ASSERT_TRUE(t.ok());
        EXPECT_EQ(t->as_variable(), 6u + 100000u);  // one variable per negation
        EXPECT_TRUE(formula_is_affine(f));
        std::vector<NameAffine> out;
        collect_affine_predicates(f, out);
        EXPECT_EQ(out.size(), 1u);
    });
}

}  // namespace
}  // namespace korvel::synthesis
