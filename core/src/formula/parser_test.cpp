/*
 * Checks that formula text parses to the expected tree or fails with the expected message and
 * position, and that printing and parsing agree with each other. Parsed trees are observed mainly
 * through format_formula, so a printer change can break the parser tables as well. Fixed tables
 * cover precedence, aliases, error positions and the nesting limit. Two seeded loops then widen
 * the search: Generator builds trees directly and sends them through print and parse, while the
 * token loop starts from text that need not be a formula. The generators use constant seeds, so a
 * failing input can be met again by rerunning the test.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>

#include "formula/formula.h"

namespace korvel::formula {
namespace {

// Folds both outcomes into one string, so a table row can expect either a canonical form or a
// failure. An error gets the prefix "error: " and its full message with the position, as in the
// `3x > 0` row, where the number ends before `x` and the error lands on column 2.
std::string printed(std::string_view text) {
    Result<Formula> r = parse_formula(text);
    if (!r.ok()) return "error: " + r.error().message();
    return format_formula(*r);
}

// Builds the deeply nested inputs of NestingLimit; an n of zero or less gives an empty string.
std::string repeat(std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// Each row pins how the parser groups its input, made visible by the printer putting parentheses
// around each binary formula operator. The rows fix that `since` binds tighter than `until`,
// `until` tighter than `and`, then `or`, then `implies`. `until`, `since` and `implies` group to
// the right, `and` and `or` to the left.
TEST(Parser, PrintedForms) {
    struct Case {
        std::string text;
        std::string printed;
    };
    // The expected text shows the tree, not the input's spelling: aliases become one word,
    // redundant parentheses vanish and a missing interval becomes [0, inf]. Unary minus comes out
    // as a subtraction from 0 and binds tighter than `^`, so `-x ^ 2` gives `(0 - x) ^ 2`. The
    // sign of a zero bound or threshold is kept, which is why `-0` stays `-0`.
    const Case cases[] = {
        // Predicates and terms.
        {"x>0", "x > 0"},
        {"x > -1", "x > 0 - 1"},
        {"-x ^ 2 > 0", "(0 - x) ^ 2 > 0"},
        {"- - x < 1", "0 - (0 - x) < 1"},
        {"2 ^ 3 ^ 2 > x", "2 ^ 3 ^ 2 > x"},
        {"(2 ^ 3) ^ 2 > x", "(2 ^ 3) ^ 2 > x"},
        {"a - b - c == 0", "a - b - c == 0"},
        {"a - (b - c) != 0", "a - (b - c) != 0"},
        {"a / b * c <= a % b / c", "a / b * c <= a % b / c"},
        {"(x + 1) * 2 > 0", "(x + 1) * 2 > 0"},
        {"x + 1 * 2 > 0", "x + 1 * 2 > 0"},
        {"(x) > 0", "x > 0"},
        {"((x)) >= (y)", "x >= y"},
        {"f() > 0", "f() > 0"},
        {"max(a,b) < min(a, b + 1, c)", "max(a, b) < min(a, b + 1, c)"},
        {"abs(x - 1) < 1e-3", "abs(x - 1) < 0.001"},
        {"x > 1e20", "x > 100000000000000000000"},
        {"x > 1e-7", "x > 0.0000001"},
        {"3x > 0", "error: parse error at line 1, column 2: expected a comparison (<, <=, >, >=, ==, !=), found "
                   "variable `x`"},
        // Boolean operators, precedence and associativity.
        {"a > 0 and b > 0 or c > 0 implies d > 0 implies e > 0",
         "(((a > 0 and b > 0) or c > 0) implies (d > 0 implies e > 0))"},
        {"a > 0 or b > 0 or c > 0", "((a > 0 or b > 0) or c > 0)"},
        {"a > 0 and b > 0 and c > 0", "((a > 0 and b > 0) and c > 0)"},
        {"a > 0 -> b > 0 -> c > 0", "(a > 0 implies (b > 0 implies c > 0))"},
        {"a > 0 until b > 0 until c > 0", "(a > 0 until[0, inf] (b > 0 until[0, inf] c > 0))"},
        {"a > 0 until b > 0 since c > 0", "(a > 0 until[0, inf] (b > 0 since[0, inf] c > 0))"},
        {"a > 0 since b > 0 since c > 0", "(a > 0 since[0, inf] (b > 0 since[0, inf] c > 0))"},
        {"a > 0 since b > 0 until c > 0", "((a > 0 since[0, inf] b > 0) until[0, inf] c > 0)"},
        {"a > 0 and b > 0 until c > 0", "(a > 0 and (b > 0 until[0, inf] c > 0))"},
        {"!a > 0 && b > 0 || c > 0", "((not(a > 0) and b > 0) or c > 0)"},
        {"(x > 0) and (y > 0)", "(x > 0 and y > 0)"},
        {"((x > 0))", "x > 0"},
        {"(x > 0 or y > 0) and z > 0", "((x > 0 or y > 0) and z > 0)"},
        // Prefix operators.
        {"G x > 0", "always[0, inf](x > 0)"},
        {"G (F x > 0)", "always[0, inf](eventually[0, inf](x > 0))"},
        {"always x > 0 and y > 0", "(always[0, inf](x > 0) and y > 0)"},
        {"always (eventually x > 0)", "always[0, inf](eventually[0, inf](x > 0))"},
        {"not (always x > 0)", "not(always[0, inf](x > 0))"},
        {"always not x > 0", "always[0, inf](not(x > 0))"},
        {"globally[0, 10] x > 0", "always[0, 10](x > 0)"},
        {"finally[2,inf] x > 0", "eventually[2, inf](x > 0)"},
        {"H[1, 2] x > 0", "historically[1, 2](x > 0)"},
        {"O x > 0", "once[0, inf](x > 0)"},
        {"X x > 0", "next(x > 0)"},
        {"next (next x > 0)", "next(next(x > 0))"},
        {"a > 0 U[0, 5] b > 0", "(a > 0 until[0, 5] b > 0)"},
        {"a > 0 S[1, 2.5] b > 0", "(a > 0 since[1, 2.5] b > 0)"},
        {"always[0, -0] x > 0", "always[0, -0](x > 0)"},
        {"always[-0, 5] x > 0", "always[-0, 5](x > 0)"},
        {"always[3, 3] x > 0", "always[3, 3](x > 0)"},
        {"always[1e-3, 1e3] x > 0", "always[0.001, 1000](x > 0)"},
        // The probabilistic operator.
        {"P>=0.9(a > 0 U[0,5] b > 0)", "P>=0.9((a > 0 until[0, 5] b > 0))"},
        {"P>=1(x > 0)", "P>=1(x > 0)"},
        {"P<=0(x > 0)", "P<=0(x > 0)"},
        {"P > 0.5 (x > 0)", "P>0.5(x > 0)"},
        {"P < 0.5 (always x > 0)", "P<0.5(always[0, inf](x > 0))"},
        {"P >= -0 (x > 0)", "P>=-0(x > 0)"},
        {"not P >= 0.1 (x > 0)", "not(P>=0.1(x > 0))"},
        {"always P >= 0.1 (x > 0)", "always[0, inf](P>=0.1(x > 0))"},
        // Comments, lines and Unicode names.
        {"# heading\nx > 0 # trailing\n", "x > 0"},
        {"速度 > 0 and é² < 1", "(速度 > 0 and é² < 1)"},
    };
    // EXPECT_EQ lets the loop go on after a mismatch, so one run reports each wrong row, and the
    // trace names the input it came from.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(printed(c.text), c.printed);
    }
}

// Pins message and position together. A wrong token is reported where it stands, but a bound or
// threshold with a bad value is reported at the start of its construct: `always[5, 1]` points at
// the `[` in column 7, and `  P >= 1.5` points at the `P` in column 3.
TEST(Parser, Errors) {
    // Aliases are reported under one name: `G > 0` says it found `always`. The hint therefore
    // lists the reserved spellings, so that a user who meant a signal called G can see the clash.
    const std::string always_hint = "`G`, `globally`, and `always` are reserved for the always operator";
    const std::string threshold_tail =
        " must lie between 0 and 1; `P` is reserved for the probabilistic operator, so rename the signal if you "
        "meant a variable P";
    // Lines and columns start at 1, and columns count characters rather than bytes: in `é > 0 and
    // 速度` the end of input is column 13, although the UTF-8 text is longer. After a newline the
    // column starts again at 1.
    struct Case {
        std::string text;
        std::uint64_t line, column;
        std::string message;
    };
    // Several rows hold two mistakes and so fix which one wins. `x > > 1 $` reports the `$`, so a
    // bad character beats an earlier grammar error. `P > 2` reports the threshold before the
    // missing body, and `always[inf, -5]` reports the infinite lower bound before comparing the
    // bounds. In `(x + 1 > 0) + 1` the `+` after the closing parenthesis makes the parser treat
    // the content as a term, so the `>` inside is the error.
    const Case cases[] = {
        {"", 1, 1, "expected a value or `(`, found end of input"},
        {"   ", 1, 4, "expected a value or `(`, found end of input"},
        {"x", 1, 2, "expected a comparison (<, <=, >, >=, ==, !=), found end of input"},
        {"x > 0 y", 1, 7, "unexpected variable `y` after a complete formula"},
        {"x > 0 )", 1, 7, "unexpected `)` after a complete formula"},
        {"a until b", 1, 3, "expected a comparison (<, <=, >, >=, ==, !=), found `until`"},
        {"a < b < c", 1, 7, "unexpected `<` after a complete formula"},
        {"always eventually x > 0", 1, 8,
         "expected a value or `(`, found `eventually`; `F`, `finally`, and `eventually` are reserved for the "
         "eventually operator"},
        {"not always x > 0", 1, 5, "expected a value or `(`, found `always`; " + always_hint},
        {"G > 0", 1, 1, "expected a value, found `always`; " + always_hint},
        {"globally >= 0", 1, 1, "expected a value, found `always`; " + always_hint},
        {"x > G", 1, 5, "expected a value or `(`, found `always`; " + always_hint},
        {"U > 0", 1, 1, "expected a value or `(`, found `until`; `U` and `until` are reserved for the until operator"},
        {"X == 1", 1, 1, "expected a value, found `next`; `X` and `next` are reserved for the next operator"},
        {"S > 1", 1, 1, "expected a value or `(`, found `since`; `S` and `since` are reserved for the since operator"},
        {"H < 1", 1, 1,
         "expected a value, found `historically`; `H` and `historically` are reserved for the historically operator"},
        {"O != 1", 1, 1, "expected a value, found `once`; `O` and `once` are reserved for the once operator"},
        {"x > P", 1, 5,
         "expected a value or `(`, found `P`; `P` is reserved for the probabilistic operator"},
        {"x > inf", 1, 5, "expected a value or `(`, found `inf`"},
        {"x > not", 1, 5, "expected a value or `(`, found `not`"},
        {"x > and", 1, 5, "expected a value or `(`, found `and`"},
        {"x > 0 and", 1, 10, "expected a value or `(`, found end of input"},
        {"P > 0", 1, 6, "expected `(` to open the probabilistic body, found end of input"},
        {"P > 2", 1, 1, "probability threshold 2" + threshold_tail},
        {"P > 0.5 x > 0", 1, 9, "expected `(` to open the probabilistic body, found variable `x`"},
        {"P + 1 > 0", 1, 3, "`P` must be followed by >=, >, <=, or <, found `+`"},
        {"P == 0.5 (x > 0)", 1, 3, "`P` must be followed by >=, >, <=, or <, found `==`"},
        {"P != 0.5 (x > 0)", 1, 3, "`P` must be followed by >=, >, <=, or <, found `!=`"},
        {"P >= -0.5 (x > 0)", 1, 1, "probability threshold -0.5" + threshold_tail},
        {"  P >= 1.5 (x > 0)", 1, 3, "probability threshold 1.5" + threshold_tail},
        {"P >= x (x > 0)", 1, 6, "expected a probability threshold, found variable `x`"},
        {"P >= 0.5 (x > 0", 1, 16, "expected `)` to close the probabilistic body, found end of input"},
        {"always[-1, 5] x > 0", 1, 7, "an interval's lower bound must be at least 0, found -1"},
        {"always[1, -5] x > 0", 1, 7, "interval lower bound 1 is greater than upper bound -5"},
        {"always[5, 1] x > 0", 1, 7, "interval lower bound 5 is greater than upper bound 1"},
        {"always[inf, 5] x > 0", 1, 7, "an interval's lower bound cannot be `inf`"},
        {"always[inf, -5] x > 0", 1, 7, "an interval's lower bound cannot be `inf`"},
        {"always[0 5] x > 0", 1, 10, "expected `,` between the interval bounds, found number 5"},
        {"always[0, 5 x > 0", 1, 13, "expected `]` to close the interval, found variable `x`"},
        {"always[-inf, 5] x > 0", 1, 9, "expected an interval bound, found `inf`"},
        {"always[a, 5] x > 0", 1, 8, "expected a number or `inf`, found variable `a`"},
        {"always[, 5] x > 0", 1, 8, "expected a number or `inf`, found `,`"},
        {"a > 0 until[2, 1] b > 0", 1, 12, "interval lower bound 2 is greater than upper bound 1"},
        {"next[0, 1] x > 0", 1, 5, "expected a value or `(`, found `[`"},
        {"(x > 0", 1, 7, "expected `)` to close the group, found end of input"},
        {"(x + 1 > 0", 1, 11, "expected `)` to close the group, found end of input"},
        {"(x + 1 > 0) + 1", 1, 8, "expected `)` to close the parentheses, found `>`"},
        {"f(a,) > 0", 1, 5, "expected a value or `(`, found `)`"},
        {"f(a b) > 0", 1, 5, "expected `)` to close the argument list, found variable `b`"},
        {"x = 1", 1, 3, "stray `=`; write `==` to compare for equality"},
        {"x > > 1 $", 1, 9, "unexpected character `$`"},
        {"x > 0 and\n  y $ 1", 2, 5, "unexpected character `$`"},
        {"x > 0 and\n  (y > 1", 2, 9, "expected `)` to close the group, found end of input"},
        {"é > 0 and 速度", 1, 13, "expected a comparison (<, <=, >, >=, ==, !=), found end of input"},
        {"x > 0 # comment\n  until", 2, 8, "expected a value or `(`, found end of input"},
        {"x > 1e999", 1, 5, "number `1e999` is out of range; use `inf` for an unbounded interval"},
        {"always[0, 1e] x > 0", 1, 11, "number `1e` needs a digit after the exponent"},
        {"x > 10 and y", 1, 13, "expected a comparison (<, <=, >, >=, ==, !=), found end of input"},
        {"always[0, 10 x > 0", 1, 14, "expected `]` to close the interval, found variable `x`"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Result<Formula> r = parse_formula(c.text);
        // The streamed text is evaluated only when the assertion fails, that is when the result
        // does hold a formula, so reading *r there is valid. ASSERT also leaves the test at once,
        // which keeps the r.error() calls below from running on a success.
        ASSERT_FALSE(r.ok()) << format_formula(*r);
        // The typed error carries message, line and column separately; the null check must come
        // before the fields are read.
        const auto* e = r.error().get_if<err::Parse>();
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->message, c.message);
        EXPECT_EQ(e->line, c.line);
        EXPECT_EQ(e->column, c.column);
        // The general message() must be put together from the same three fields, since callers
        // such as printed() see only that text.
        EXPECT_EQ(r.error().message(), "parse error at line " + std::to_string(c.line) + ", column " +
                                           std::to_string(c.column) + ": " + c.message);
    }
}

// Finds the exact edge of the depth limit for each construct by pairing the largest accepted count
// with the next one, which must fail. Operators that group to the left, such as `and` and `+`, use
// up depth just as `not` or `^` does, so a long flat-looking chain is rejected too.
TEST(Parser, NestingLimit) {
    const std::string limit = "formula nests deeper than the limit of 256";
    // Yields operators + 1 comparisons joined by op; each step adds the length of op plus 7
    // characters, which the expected columns rely on.
    auto chain = [](std::string_view op, int operators) {
        std::string s = "x > 0";
        for (int i = 0; i < operators; ++i) s.append(" ").append(op).append(" x > 0");
        return s;
    };
    // "x" followed by n copies of `piece`, compared with 0.
    auto infix = [](std::string_view piece, int n) {
        // With ")" as the piece this also closes term parentheses: two opening ones followed by
        // infix(")", 2) give `((x)) > 0`.
        std::string s = "x";
        s += repeat(piece, n);
        s += " > 0";
        return s;
    };
    // n copies of `piece` before "x > 0".
    auto prefix = [](std::string_view piece, int n) {
        std::string s = repeat(piece, n);
        s += "x > 0";
        return s;
    };
    struct Case {
        std::string label;
        std::string text;
        std::uint64_t column;  ///< 0: parses
    };
    // Failing columns are computed from the text and point at the operand that goes one level too
    // deep. Each " and x > 0" is 10 characters, so the operand after the 251st `and` starts at 251
    // * 10 + 1 = 2511. Parentheses cost more than operators: 62 groups or 125 term parentheses fit
    // where 250 `not` do. Changing the parser's depth accounting means working out these counts
    // again.
    const Case cases[] = {
        {"62 groups", prefix("(", 62) + repeat(")", 62), 0},
        {"63 groups", prefix("(", 63) + repeat(")", 63), 64},
        {"125 term parentheses", repeat("(", 125) + infix(")", 125), 0},
        {"126 term parentheses", repeat("(", 126) + infix(")", 126), 127},
        {"250 and", chain("and", 250), 0},
        {"251 and", chain("and", 251), 251 * 10 + 1},
        {"250 or", chain("or", 250), 0},
        {"251 or", chain("or", 251), 251 * 9 + 1},
        {"250 implies", chain("implies", 250), 0},
        {"251 implies", chain("implies", 251), 251 * 14 + 1},
        {"250 until", chain("until", 250), 0},
        {"250 +", infix(" + x", 250), 0},
        {"251 +", infix(" + x", 251), 251 * 4 + 1},
        {"250 *", infix(" * x", 250), 0},
        {"250 not", prefix("not ", 250), 0},
        {"251 not", prefix("not ", 251), 251 * 4 + 1},
        {"125 minus", prefix("-", 125), 0},
        {"250 ^", infix(" ^ x", 250), 0},
        {"251 ^", infix(" ^ x", 251), 251 * 4 + 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Result<Formula> r = parse_formula(c.text);
        // Column 0 can mark success because real columns start at 1.
        if (c.column == 0) {
            EXPECT_TRUE(r.ok()) << r.error().message();
        } else {
            ASSERT_FALSE(r.ok());
            const auto* e = r.error().get_if<err::Parse>();
            ASSERT_NE(e, nullptr);
            EXPECT_EQ(e->message, limit);
            EXPECT_EQ(e->line, 1u);
            EXPECT_EQ(e->column, c.column);
        }
    }
}

// ---------------------------------------------------------------------------
// Round trip: generated trees print to text that parses back to the same tree.

class Generator {
public:
    // The same seed restarts the same sequence of draws; each later call moves the shared engine
    // on, so a tree depends on the trees made before it.
    explicit Generator(std::uint64_t seed) : rng_(seed) {}

    // Builds a random formula with at most `budget` operators above any predicate. Each level
    // passes budget - 1 down and a spent budget forces a predicate, which ends the recursion;
    // drawing kind 0 can end a branch earlier. The bound of 13 must match the cases: 0 to 11 are
    // listed and 12 falls to the default.
    Formula formula(int budget) {
        const int kind = budget <= 0 ? 0 : pick(13);
        switch (kind) {
        // The cast needs pick's bound to match the enum's size; an operator added to the enum
        // would not be generated until the bound is raised.
        case 0: return Formula::predicate(term(3), static_cast<Comparison>(pick(6)), term(3));
        case 1: return Formula::negation(formula(budget - 1));
        // Both operand calls draw from the same engine and C++ does not fix the order of
        // arguments, so one seed may give different trees under different compilers.
        case 2: return Formula::conjunction(formula(budget - 1), formula(budget - 1));
        case 3: return Formula::disjunction(formula(budget - 1), formula(budget - 1));
        case 4: return Formula::implication(formula(budget - 1), formula(budget - 1));
        case 5: return Formula::always(interval(), formula(budget - 1));
        case 6: return Formula::eventually(interval(), formula(budget - 1));
        case 7: return Formula::until(interval(), formula(budget - 1), formula(budget - 1));
        case 8: return Formula::next(formula(budget - 1));
        case 9: return Formula::since(interval(), formula(budget - 1), formula(budget - 1));
        case 10: return Formula::historically(interval(), formula(budget - 1));
        case 11: return Formula::once(interval(), formula(budget - 1));
        default:
            // pick(11) / 10.0 gives 0, 0.1 and so on up to 1, so both ends of the allowed
            // threshold range are tried.
            return Formula::probabilistic(static_cast<ProbComparison>(pick(4)), pick(11) / 10.0,
                                          formula(budget - 1));
        }
    }

    // A budget of zero or less leaves only the two leaf kinds, a variable or a literal, which ends
    // the recursion. The bounds passed to pick must follow the lengths of the arrays here.
    Expr term(int budget) {
        // Several names sit close to reserved words: `g` beside `G`, `Pressure` starting with `P`
        // and `inff` starting with `inf`. They must still read back as plain variables.
        static const char* const kNames[] = {"x", "y", "speed", "a_1", "é", "Pressure", "g", "inff"};
        static const char* const kFunctions[] = {"abs", "min", "max", "f", "sqrt"};
        const int kind = budget <= 0 ? pick(2) : pick(5);
        switch (kind) {
        case 0: return Expr::variable(kNames[pick(8)]);
        case 1: {
            // Literals are non-negative because the parser reads `-1` as `0 - 1`; a negative
            // literal would print but come back as a different tree. The very large and very small
            // values test that no digits are lost.
            const double numbers[] = {0, 1, 2.5, 0.1, 1e-7, 1e21, 123456.789, 1e-300};
            return Expr::literal(numbers[pick(8)]);
        }
        case 2: return Expr::binary(static_cast<BinaryOp>(pick(6)), term(budget - 1), term(budget - 1));
        case 3: return Expr::negation(term(budget - 1));
        default: {
            std::vector<Expr> args;
            // Zero to two arguments, so the empty list `f()` occurs as well.
            const int n = pick(3);
            for (int i = 0; i < n; ++i) args.push_back(term(budget - 1));
            return Expr::call(kFunctions[pick(5)], std::move(args));
        }
        }
    }

private:
    // Gives a value from 0 to n - 1; n must be positive, since a remainder by zero is undefined.
    int pick(int n) { return static_cast<int>(rng_() % static_cast<std::uint64_t>(n)); }

    // Sorting the two draws keeps lower <= upper, which the parser demands: 10 and 0.5 become
    // [0.5, 10], and equal draws give a single point. About one in three has no upper bound, which
    // prints as `inf`.
    TemporalInterval interval() {
        const double bounds[] = {0, 0.5, 1, 2, 10, 1e6};
        const double a = bounds[pick(6)];
        const double b = bounds[pick(6)];
        if (pick(3) == 0) return TemporalInterval{std::min(a, b), std::nullopt};
        return TemporalInterval{std::min(a, b), std::max(a, b)};
    }

    std::mt19937_64 rng_;
};

TEST(Parser, PrintedFormParsesBackToTheSameTree) {
    Generator gen(20261216);
    for (int i = 0; i < 2000; ++i) {
        // i % 6 cycles the budget from 0 to 5, mixing bare predicates with nested trees.
        Formula f = gen.formula(i % 6);
        const std::string text = format_formula(f);
        SCOPED_TRACE(text);
        Result<Formula> back = parse_formula(text);
        ASSERT_TRUE(back.ok()) << back.error().message();
        // Comparing trees is stricter than comparing text: a printer that dropped digits of
        // 123456.789 could still reach a stable text, but the value read back would differ.
        EXPECT_TRUE(*back == f);
        EXPECT_EQ(format_formula(*back), text);
    }
}

// Random token soup: every text either fails with a positioned message or
// parses to a formula whose printed form is a fixed point of parse-and-print.
TEST(Parser, ArbitraryTextParsesOrFailsCleanly) {
    static const char* const kPieces[] = {
        "x", "y", "é", "f", "G", "F", "U", "X", "S", "H", "O", "P", "inf", "not", "and", "or", "->", "&&",
        "until", "since", "always", "0", "1", "0.5", "2e3", "(", ")", "(", ")", "[", "]", ",", "-", "+", "*",
        "/", "%", "^", "<", "<=", ">", ">=", "==", "!=", "!", " ", "\n", "#c\n", "1e", "=", "$",
    };
    std::mt19937_64 rng(42);
    int parsed = 0;
    for (int i = 0; i < 20000; ++i) {
        std::string text;
        const int length = 1 + static_cast<int>(rng() % 24);
        // A space follows a piece only half the time, so neighbours can fuse into other tokens:
        // `<` and `=` become `<=`, and `x` and `y` become `xy`.
        for (int k = 0; k < length; ++k) {
            text += kPieces[rng() % std::size(kPieces)];
            if (rng() % 2 == 0) text += ' ';
        }
        SCOPED_TRACE(text);
        Result<Formula> r = parse_formula(text);
        if (!r.ok()) {
            const auto* e = r.error().get_if<err::Parse>();
            ASSERT_NE(e, nullptr);
            EXPECT_GE(e->line, 1u);
            EXPECT_GE(e->column, 1u);
            EXPECT_FALSE(e->message.empty());
            continue;
        }
        ++parsed;
        // The first print may differ from the random input, so only the second is compared: once
        // printed, a formula must reparse and print unchanged.
        const std::string once = format_formula(*r);
        Result<Formula> again = parse_formula(once);
        ASSERT_TRUE(again.ok()) << once << ": " << again.error().message();
        EXPECT_EQ(format_formula(*again), once);
    }
    // Without this the loop would pass even if each text were rejected and the print check had not
    // run.
    EXPECT_GT(parsed, 0);
}

}  // namespace
}  // namespace korvel::formula
