/*
 * Checks the formula and term trees through their public functions: printing, child and interval
 * access, depth, variables, validation, copying and equality. Trees are built by the Formula and
 * Expr factories or the shared helpers, and most tests run them through a table that pairs each
 * input with its exact expected result. The expected texts are compared character by character, so
 * a change in spacing, number format or error wording shows up here. The tests keep no state in
 * common, but some lean on functions that others check, such as formula_variables to identify
 * operands. The last test repeats the main operations on trees hundreds of thousands of levels
 * deep.
 */
#include "formula/formula.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "test_helpers.h"

namespace korvel::formula {
namespace {

using namespace test_helpers;

// Parentheses appear only where dropping them would change the tree. Subtraction groups to the
// left, so a nested subtraction needs them on the right operand only; power groups to the right,
// so there the left operand needs them. Negation has no operator of its own: it is a subtraction
// from 0, which is why it is wrapped under a multiplication.
TEST(FormulaTree, TermsPrintWithTheFewestParentheses) {
    using B = BinaryOp;
    struct Case {
        Expr term;
        const char* printed;
    };
    // The number rows fix the literal format: a whole value drops its fraction (2.0 gives 2),
    // negative zero keeps its sign, and 1e-7 is written out without an exponent.
    Case cases[] = {
        {bin(B::Sub, bin(B::Sub, var("a"), var("b")), var("c")), "a - b - c"},
        {bin(B::Sub, var("a"), bin(B::Sub, var("b"), var("c"))), "a - (b - c)"},
        {bin(B::Pow, bin(B::Pow, var("a"), var("b")), var("c")), "(a ^ b) ^ c"},
        {bin(B::Pow, var("a"), bin(B::Pow, var("b"), var("c"))), "a ^ b ^ c"},
        {bin(B::Mul, Expr::negation(var("x")), lit(2)), "(0 - x) * 2"},
        {bin(B::Mul, bin(B::Add, var("x"), lit(1)), lit(2)), "(x + 1) * 2"},
        {bin(B::Add, var("x"), bin(B::Mul, lit(1), lit(2))), "x + 1 * 2"},
        {bin(B::Div, var("a"), bin(B::Mul, var("b"), var("c"))), "a / (b * c)"},
        {bin(B::Mod, bin(B::Div, var("a"), var("b")), var("c")), "a / b % c"},
        {bin(B::Pow, bin(B::Mul, var("a"), var("b")), bin(B::Add, var("c"), lit(1))), "(a * b) ^ (c + 1)"},
        {Expr::call("min", [] {
             // The argument vector is filled by a lambda that is called on the spot, which lets
             // the whole term sit inside the array initializer.
             std::vector<Expr> a;
             a.push_back(var("a"));
             a.push_back(var("b"));
             return a;
         }()),
         "min(a, b)"},
        {Expr::call("abs", [] {
             std::vector<Expr> a;
             a.push_back(bin(B::Sub, var("x"), lit(1)));
             return a;
         }()),
         "abs(x - 1)"},
        {Expr::call("f", {}), "f()"},
        {lit(2.0), "2"},
        {lit(2.5), "2.5"},
        {lit(-0.0), "-0"},
        {lit(-1), "-1"},
        {lit(1e-7), "0.0000001"},
        {lit(kInf), "inf"},
        {lit(-kInf), "-inf"},
        {lit(kNaN), "NaN"},
        {var("naïve name"), "naïve name"},
    };
    // Rows are bound by reference, since copying one would clone its whole term.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.printed);
        EXPECT_EQ(format_expr(c.term), c.printed);
    }
    // The exact binary value nearest to 1e300 is not a round number, so the expected 1 followed by
    // 300 zeros shows that the short decimal digits are padded with zeros instead of printing the
    // stored value in full.
    EXPECT_EQ(format_expr(lit(1e300)), "1" + std::string(300, '0'));
}

// Two-operand connectives always bring their own parentheses, whatever surrounds them, while a
// comparison brings none. That is why P over an until prints a double pair: one from P around its
// body and one from the until.
TEST(FormulaTree, FormulasPrintWithTheirOwnParenthesesAndIntervals) {
    // A default interval starts at 0 and has no upper bound, which prints as [0, inf].
    const TemporalInterval unbounded{};
    const TemporalInterval zero_five{0, 5};
    struct Case {
        Formula formula;
        const char* printed;
    };
    Case cases[] = {
        {gt0("x"), "x > 0"},
        {Formula::negation(gt0("x")), "not(x > 0)"},
        {Formula::conjunction(gt0("a"), gt0("b")), "(a > 0 and b > 0)"},
        {Formula::disjunction(gt0("a"), gt0("b")), "(a > 0 or b > 0)"},
        {Formula::implication(gt0("a"), gt0("b")), "(a > 0 implies b > 0)"},
        {Formula::always(unbounded, gt0("x")), "always[0, inf](x > 0)"},
        {Formula::eventually({0, 10}, gt0("x")), "eventually[0, 10](x > 0)"},
        {Formula::until(zero_five, gt0("a"), gt0("b")), "(a > 0 until[0, 5] b > 0)"},
        {Formula::next(gt0("x")), "next(x > 0)"},
        {Formula::since({1, 2.5}, gt0("a"), gt0("b")), "(a > 0 since[1, 2.5] b > 0)"},
        {Formula::historically({-0.0, 3}, gt0("x")), "historically[-0, 3](x > 0)"},
        {Formula::once({2, std::nullopt}, gt0("x")), "once[2, inf](x > 0)"},
        {Formula::probabilistic(ProbComparison::GreaterEqual, 0.9,
                                Formula::until(zero_five, gt0("a"), gt0("b"))),
         "P>=0.9((a > 0 until[0, 5] b > 0))"},
        {Formula::probabilistic(ProbComparison::Less, 1, gt0("x")), "P<1(x > 0)"},
        {Formula::predicate(var("a"), Comparison::LessEqual, var("b")), "a <= b"},
        {Formula::predicate(var("a"), Comparison::GreaterEqual, var("b")), "a >= b"},
        {Formula::predicate(var("a"), Comparison::Equal, var("b")), "a == b"},
        {Formula::predicate(var("a"), Comparison::NotEqual, var("b")), "a != b"},
        {Formula::predicate(var("a"), Comparison::Less, var("b")), "a < b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.printed);
        EXPECT_EQ(format_formula(c.formula), c.printed);
    }
}

// Every kind names its operands in order and its interval, if it has one.
TEST(FormulaTree, ChildrenAndInterval) {
    struct Case {
        Formula f;
        std::vector<std::string> operands;  // the variable of each operand's predicate
        std::optional<TemporalInterval> interval;
    };
    using P = ProbComparison;
    Case cases[] = {
        {gt0("x"), {}, std::nullopt},
        {Formula::negation(gt0("a")), {"a"}, std::nullopt},
        {Formula::conjunction(gt0("a"), gt0("b")), {"a", "b"}, std::nullopt},
        {Formula::disjunction(gt0("a"), gt0("b")), {"a", "b"}, std::nullopt},
        {Formula::implication(gt0("a"), gt0("b")), {"a", "b"}, std::nullopt},
        {Formula::always(iv(1, 2), gt0("a")), {"a"}, iv(1, 2)},
        {Formula::eventually(iv(3), gt0("a")), {"a"}, iv(3)},
        {Formula::until(iv(0, 4), gt0("a"), gt0("b")), {"a", "b"}, iv(0, 4)},
        {Formula::next(gt0("a")), {"a"}, std::nullopt},
        {Formula::since(iv(5, 6), gt0("a"), gt0("b")), {"a", "b"}, iv(5, 6)},
        {Formula::historically(iv(7, 8), gt0("a")), {"a"}, iv(7, 8)},
        {Formula::once(iv(9), gt0("a")), {"a"}, iv(9)},
        {Formula::probabilistic(P::Greater, 0.5, gt0("a")), {"a"}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(format_formula(c.f));
        std::vector<std::string> operands;
        // Each operand in the table is a predicate over a single variable, so its first variable
        // name identifies it. Collecting the names in iteration order makes the comparison below
        // check left-to-right order as well as content.
        for (const Formula* child : c.f.children()) operands.push_back(formula_variables(*child).at(0));
        EXPECT_EQ(operands, c.operands);
        // The loop above iterates over the range, whereas index-based walkers depend on size(), so
        // the count is checked on its own.
        EXPECT_EQ(c.f.children().size(), c.operands.size());
        // The pointer is null for kinds without an interval, which include next and P even though
        // each has an operand.
        const TemporalInterval* interval = c.f.interval();
        // This must be an ASSERT: it leaves the test on a mismatch, so the block below never
        // dereferences an empty expected optional.
        ASSERT_EQ(interval != nullptr, c.interval.has_value());
        if (interval) {
            EXPECT_EQ(interval->lower, c.interval->lower);
            EXPECT_EQ(interval->upper, c.interval->upper);
        }
    }
}

TEST(FormulaTree, DepthTemporalTestAndVariables) {
    // Here a or-node holds an and-node that holds predicates, giving 3 levels; a lone predicate
    // counts as 1.
    Formula nested = Formula::disjunction(Formula::conjunction(gt0("a"), gt0("b")), gt0("c"));
    EXPECT_EQ(formula_depth(gt0("x")), 1u);
    EXPECT_EQ(formula_depth(Formula::negation(gt0("x"))), 2u);
    EXPECT_EQ(formula_depth(nested), 3u);

    // P is not temporal in itself; the answer comes from its body. Next does count as temporal
    // although it carries no interval.
    EXPECT_TRUE(formula_is_temporal(
        Formula::probabilistic(ProbComparison::GreaterEqual, 0.9, Formula::always({0, 5}, gt0("x")))));
    EXPECT_FALSE(formula_is_temporal(Formula::probabilistic(ProbComparison::GreaterEqual, 0.9, gt0("x"))));
    EXPECT_FALSE(formula_is_temporal(Formula::negation(gt0("x"))));
    EXPECT_TRUE(formula_is_temporal(Formula::conjunction(gt0("x"), Formula::next(gt0("y")))));

    // The arguments are given as b, a and the second predicate names a again, so the expected a,
    // b, c shows that names are both sorted and listed once.
    std::vector<Expr> args;
    args.push_back(var("b"));
    args.push_back(var("a"));
    Formula f = Formula::conjunction(
        Formula::predicate(Expr::call("max", std::move(args)), Comparison::Greater, lit(0)),
        Formula::predicate(bin(BinaryOp::Add, var("a"), var("c")), Comparison::Less, lit(2)));
    EXPECT_EQ(formula_variables(f), (std::vector<std::string>{"a", "b", "c"}));
    // Order goes by byte value and not alphabetically: B is 0x42 and a is 0x61, so the capital
    // comes first.
    EXPECT_EQ(formula_variables(Formula::conjunction(gt0("a"), gt0("B"))),
              (std::vector<std::string>{"B", "a"}));
    // A name that is a prefix of another sorts before it.
    EXPECT_EQ(formula_variables(Formula::conjunction(gt0("ab"), gt0("a"))),
              (std::vector<std::string>{"a", "ab"}));
    // Bytes compare unsigned: the UTF-8 of é (0xC3 0xA9) sorts after z.
    EXPECT_EQ(formula_variables(Formula::conjunction(gt0("é"), gt0("z"))),
              (std::vector<std::string>{"z", "é"}));
}

TEST(FormulaTree, ValidateInterval) {
    struct Case {
        double lower;
        std::optional<double> upper;
        const char* message;  ///< null: valid
    };
    // NaN needs rows of its own because every ordered comparison with it is false, so a check such
    // as lower < 0 would let it through. Equal bounds are valid, as in [0, 0], and an infinite
    // upper bound is refused because unbounded is expressed by an empty optional.
    const Case cases[] = {
        {-1, std::nullopt,
         "invalid interval configuration: an interval lower bound must be finite and at least 0, found -1"},
        {kInf, std::nullopt,
         "invalid interval configuration: an interval lower bound must be finite and at least 0, found inf"},
        {kNaN, 1.0,
         "invalid interval configuration: an interval lower bound must be finite and at least 0, found NaN"},
        {0, kInf,
         "invalid interval configuration: an interval upper bound must be finite; leave it unbounded for inf, "
         "found inf"},
        {0, kNaN,
         "invalid interval configuration: an interval upper bound must be finite; leave it unbounded for inf, "
         "found NaN"},
        {5, 2.0, "invalid interval configuration: interval lower bound 5 is greater than upper bound 2"},
        {-0.0, std::nullopt, nullptr},
        {0, 0.0, nullptr},
        {1.5, 10.0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lower);
        Result<TemporalInterval> r = validate_interval(c.lower, c.upper);
        if (c.message) {
            // Ends the test on an unexpected success, so the error is read only from a failed
            // result.
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().kind(), ErrorKind::InvalidConfig);
            EXPECT_EQ(r.error().message(), c.message);
        } else {
            ASSERT_TRUE(r.ok());
            // Plain equality holds between -0.0 and 0.0, so EXPECT_EQ would not notice if the sign
            // of the -0.0 row were lost.
            EXPECT_TRUE(same_number(r->lower, c.lower));
            EXPECT_EQ(r->upper, c.upper);
        }
    }
}

TEST(FormulaTree, ProbabilityCheck) {
    struct Case {
        double threshold;
        const char* comparison;
        // Empty when the input must be refused; such a row has to supply a message, because the
        // failure branch compares against it.
        std::optional<ProbComparison> valid;
        const char* message;  ///< when not valid
    };
    // Both ends of [0, 1] are accepted, and -0.0 counts as 0. The comparison text must match
    // exactly: a leading space, an empty text or == is refused, and the message quotes it
    // unchanged.
    const Case cases[] = {
        {0.9, ">=", ProbComparison::GreaterEqual, nullptr},
        {0, ">", ProbComparison::Greater, nullptr},
        {1, "<=", ProbComparison::LessEqual, nullptr},
        {-0.0, "<", ProbComparison::Less, nullptr},
        {1.5, ">=", std::nullopt, "probability threshold 1.5 is outside [0, 1]"},
        {-0.25, ">=", std::nullopt, "probability threshold -0.25 is outside [0, 1]"},
        {kNaN, ">=", std::nullopt, "probability threshold NaN is outside [0, 1]"},
        {kInf, ">=", std::nullopt, "probability threshold inf is outside [0, 1]"},
        // The threshold is checked first.
        {1.5, "=", std::nullopt, "probability threshold 1.5 is outside [0, 1]"},
        {0.5, "=>", std::nullopt, "probability comparison must be one of >=, >, <=, <, got '=>'"},
        {0.5, " >=", std::nullopt, "probability comparison must be one of >=, >, <=, <, got ' >='"},
        {0.5, "", std::nullopt, "probability comparison must be one of >=, >, <=, <, got ''"},
        {0.5, "==", std::nullopt, "probability comparison must be one of >=, >, <=, <, got '=='"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.comparison);
        SCOPED_TRACE(c.threshold);
        Result<ProbComparison> r = validate_probability(c.threshold, c.comparison);
        if (c.valid) {
            ASSERT_TRUE(r.ok()) << r.error().message();
            EXPECT_EQ(*r, *c.valid);
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().message(), c.message);
        }
    }
}

TEST(FormulaTree, CloneIsDeepAndEqual) {
    // The NaN literal is deliberate: the copy can equal the original only if equality treats two
    // NaN literals as the same, unlike the built-in == on doubles.
    Formula f = Formula::probabilistic(
        ProbComparison::Greater, 0.5,
        Formula::until({1, 4}, Formula::predicate(Expr::negation(var("x")), Comparison::Less, lit(kNaN)),
                       Formula::once({}, gt0("y"))));
    Formula copy = clone_formula(f);
    EXPECT_EQ(copy, f);
    EXPECT_EQ(format_formula(copy), format_formula(f));
    const auto& p = std::get<Probabilistic>(copy.node);
    // Different addresses prove that the body was duplicated and is not shared between the two
    // trees.
    EXPECT_NE(p.body.get(), std::get<Probabilistic>(f.node).body.get());

    // Copy construction and assignment are deep as well.
    Formula assigned = gt0("z");
    // The target already holds another formula, so this also covers replacing an existing tree.
    assigned = f;
    const Formula constructed(f);
    EXPECT_EQ(assigned, f);
    EXPECT_EQ(constructed, f);
    EXPECT_NE(std::get<Probabilistic>(assigned.node).body.get(), std::get<Probabilistic>(f.node).body.get());
    Expr term = Expr::negation(var("x"));
    Expr term_copy(term);
    EXPECT_EQ(term_copy, term);
    // A negation is stored as a Binary with 0 on the left, so its operand x is found in rhs.
    EXPECT_NE(std::get<Binary>(term_copy.node).rhs.get(), std::get<Binary>(term.node).rhs.get());

    // Equality sees every field.
    EXPECT_FALSE(Formula::always({0, 5}, gt0("x")) == Formula::always({0, 6}, gt0("x")));
    // A missing upper bound differs from every finite one.
    EXPECT_FALSE(Formula::always({0, 5}, gt0("x")) == Formula::always({0, std::nullopt}, gt0("x")));
    // Interval and operand are the same here; only the operator differs.
    EXPECT_FALSE(Formula::always({0, 5}, gt0("x")) == Formula::eventually({0, 5}, gt0("x")));
    EXPECT_FALSE(gt0("x") == gt0("y"));
    // Literals 0.0 and -0.0 count as different, and two NaNs as equal, the reverse of what == on
    // doubles gives in both cases.
    EXPECT_FALSE(Formula::predicate(lit(0.0), Comparison::Less, var("x")) ==
                 Formula::predicate(lit(-0.0), Comparison::Less, var("x")));
    EXPECT_TRUE(Formula::predicate(lit(kNaN), Comparison::Less, var("x")) ==
                Formula::predicate(lit(kNaN), Comparison::Less, var("x")));
}

// Trees far deeper than any native stack could walk recursively.
TEST(FormulaTree, DeepTreesAreCopiedComparedPrintedAndDestroyed) {
    constexpr std::size_t kDepth = 300'000;
    Formula f = gt0("x");
    // Starts at 1 because the predicate is already one level, so f ends up exactly kDepth levels
    // deep. Moving f matters: a copy is deep, so copying at each step would make the loop
    // quadratic.
    for (std::size_t i = 1; i < kDepth; ++i) f = Formula::negation(std::move(f));
    Expr e = var("x");
    for (std::size_t i = 0; i < kDepth; ++i) e = bin(BinaryOp::Add, std::move(e), lit(1));
    Formula g = Formula::conjunction(std::move(f), Formula::predicate(std::move(e), Comparison::Less, lit(0)));

    Formula copy = clone_formula(g);
    EXPECT_TRUE(copy == g);
    // The and-node adds one level to the kDepth of its left side. The equally deep sum inside the
    // right predicate adds nothing, since terms do not count towards formula depth.
    EXPECT_EQ(formula_depth(g), kDepth + 1);
    EXPECT_FALSE(formula_is_temporal(g));
    EXPECT_EQ(formula_variables(g), std::vector<std::string>{"x"});
    std::string text = format_formula(g);
    EXPECT_EQ(text.substr(0, 9), "(not(not(");
    // Adds up the text from left to right: the opening parenthesis, each "not(", "x > 0", the
    // closing parentheses, " and ", then x, each " + 1", " < 0" and the last parenthesis. With a
    // kDepth of 2 this would be "(not(x > 0) and x + 1 + 1 < 0)", 30 characters.
    EXPECT_EQ(text.size(), 1 + 4 * (kDepth - 1) + 5 + (kDepth - 1) + 5 + 1 + 4 * kDepth + 4 + 1);

    // Chains growing on the right with a leaf on the left of every node:
    // 0 - (0 - (... - x)) and (y > 0 and (y > 0 and ...)).
    Expr neg = var("x");
    for (std::size_t i = 0; i < kDepth; ++i) neg = Expr::negation(std::move(neg));
    Formula conj = gt0("x");
    for (std::size_t i = 0; i < kDepth; ++i) conj = Formula::conjunction(gt0("y"), std::move(conj));
    const Expr neg_copy = clone_expr(neg);
    const Formula conj_copy = clone_formula(conj);
    EXPECT_TRUE(neg_copy == neg);
    EXPECT_TRUE(conj_copy == conj);
    // The innermost "0 - x" has 5 characters, and each further level adds 6: "0 - (" in front and
    // ")" behind. Two levels give "0 - (0 - x)", which is 11.
    EXPECT_EQ(format_expr(neg_copy).size(), 6 * (kDepth - 1) + 5);
    EXPECT_EQ(formula_depth(conj_copy), kDepth + 1);
}

}  // namespace
}  // namespace korvel::formula
