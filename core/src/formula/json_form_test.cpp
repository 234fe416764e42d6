/*
 * Checks the JSON form from both sides: exact written text, accepted variations of it, and the
 * message and position for each kind of malformed input. Most tests are tables of cases run
 * through `read_back` or `message_of`, which reduce a result to a string so that success and
 * failure compare in the same way. Further tests probe the nesting limit and trees far too deep
 * for recursion. At the end, `TreeGenerator` builds random trees that must survive a round trip as
 * equal trees and as equal text.
 */
#include "formula/json_form.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "test_helpers.h"

namespace korvel::formula {
namespace {

using namespace test_helpers;

// Takes the left side by value and moves it on, so a whole subtree can be handed over without a
// copy.
Formula gt(Expr lhs, double x) { return Formula::predicate(std::move(lhs), Comparison::Greater, lit(x)); }
std::vector<Expr> args(Expr a, Expr b) {
    // Filled by moves: a braced list would go through `std::initializer_list`, whose elements are
    // const and can only be copied.
    std::vector<Expr> out;
    out.push_back(std::move(a));
    out.push_back(std::move(b));
    return out;
}

// The written form of x > 0, the predicate most cases below wrap.
const std::string P =
    R"({"Predicate":{"lhs":{"Variable":"x"},"op":"Greater","rhs":{"Literal":0.0}}})";

// The value read, or nullopt with the reader's own message (the text after
// "invalid formula JSON: ") in `error`.
template <class T>
std::optional<T> message_of(Result<T> read, std::string& error) {
    // `error` is left as it was on success, so a caller that reuses the string must look at the
    // returned optional first.
    if (read) return std::move(*read);
    const auto* invalid = read.error().template get_if<err::InvalidJson>();
    // Another kind of error is turned into text no table expects, so it shows up as a mismatch
    // instead of passing unnoticed.
    error = invalid ? invalid->message : "not InvalidJson: " + read.error().message();
    return std::nullopt;
}

// Folds reading and writing into one string. A case that fails to read shows the reader's message
// in the mismatch, not merely that there was no value.
std::string read_back(const std::string& text) {
    std::string error;
    auto f = message_of(read_formula_json(text), error);
    return f ? write_formula_json(*f) : "error: " + error;
}

// All thirteen formula variants appear at least once. The comparison is byte for byte, so it also
// fixes the compact layout without spaces and the order of fields.
TEST(FormulaJson, WritesOneKeyObjectsWithFieldsInOrder) {
    struct Case {
        Formula formula;
        std::string json;
    };
    // Numbers keep a fraction or an exponent: 10 is written `10.0` and 1e16 is written `1e+16`. A
    // default interval `{}` gives lower 0.0 and upper null. In the case with escaped names, the
    // two UTF-8 bytes stand in an ordinary literal between raw ones, because raw strings do not
    // process `\x` escapes.
    Case cases[] = {
        {gt(var("x"), 0), P},
        {Formula::always(iv(0, 10), gt(var("x"), 0.5)),
         R"({"Always":[{"lower":0.0,"upper":10.0},{"Predicate":{"lhs":{"Variable":"x"},)"
         R"("op":"Greater","rhs":{"Literal":0.5}}}]})"},
        {Formula::eventually({}, gt(var("x"), 0)), R"({"Eventually":[{"lower":0.0,"upper":null},)" + P + "]}"},
        {Formula::historically(iv(1, 2), gt(var("x"), 0)),
         R"({"Historically":[{"lower":1.0,"upper":2.0},)" + P + "]}"},
        {Formula::once({}, gt(var("x"), 0)), R"({"Once":[{"lower":0.0,"upper":null},)" + P + "]}"},
        {Formula::until(iv(0, 5), gt(var("x"), 0), gt(var("x"), 0)),
         R"({"Until":[{"lower":0.0,"upper":5.0},)" + P + "," + P + "]}"},
        {Formula::since({}, gt(var("x"), 0), gt(var("x"), 0)),
         R"({"Since":[{"lower":0.0,"upper":null},)" + P + "," + P + "]}"},
        {Formula::negation(gt(var("x"), 0)), R"({"Not":)" + P + "}"},
        {Formula::next(gt(var("x"), 0)), R"({"Next":)" + P + "}"},
        {Formula::conjunction(gt(var("x"), 0), gt(var("x"), 0)), R"({"And":[)" + P + "," + P + "]}"},
        {Formula::disjunction(gt(var("x"), 0), gt(var("x"), 0)), R"({"Or":[)" + P + "," + P + "]}"},
        {Formula::implication(gt(var("x"), 0), gt(var("x"), 0)), R"({"Implies":[)" + P + "," + P + "]}"},
        {Formula::probabilistic(ProbComparison::GreaterEqual, 0.95, gt(var("x"), 0)),
         R"({"Probabilistic":["GreaterEqual",0.95,)" + P + "]}"},
        // A parsed "x > -1": the minus is a subtraction from 0, not a literal.
        {Formula::predicate(var("x"), Comparison::Greater, Expr::negation(lit(1))),
         R"({"Predicate":{"lhs":{"Variable":"x"},"op":"Greater","rhs":{"Binary":["Sub",)"
         R"({"Literal":0.0},{"Literal":1.0}]}}})"},
        // Every comparison by name; numbers in the JSON number form.
        {Formula::predicate(Expr::binary(BinaryOp::Add, var("x"), lit(1)), Comparison::LessEqual, lit(1e16)),
         R"({"Predicate":{"lhs":{"Binary":["Add",{"Variable":"x"},{"Literal":1.0}]},)"
         R"("op":"LessEqual","rhs":{"Literal":1e+16}}})"},
        {Formula::predicate(Expr::call("min", args(var("a"), var("b"))), Comparison::NotEqual,
                            Expr::call("f", {})),
         R"({"Predicate":{"lhs":{"Call":["min",[{"Variable":"a"},{"Variable":"b"}]]},)"
         R"("op":"NotEqual","rhs":{"Call":["f",[]]}}})"},
        {Formula::predicate(lit(1e-7), Comparison::Equal, lit(123.0)),
         R"({"Predicate":{"lhs":{"Literal":1e-7},"op":"Equal","rhs":{"Literal":123.0}}})"},
        {Formula::predicate(lit(-0.0), Comparison::Less, lit(0.00001)),
         R"({"Predicate":{"lhs":{"Literal":-0.0},"op":"Less","rhs":{"Literal":0.00001}}})"},
        // Non-finite numbers are written as null.
        {Formula::predicate(lit(kInf), Comparison::GreaterEqual, lit(std::nan(""))),
         R"({"Predicate":{"lhs":{"Literal":null},"op":"GreaterEqual","rhs":{"Literal":null}}})"},
        {Formula::always(iv(-kInf, kInf), gt(var("x"), 0)),
         R"({"Always":[{"lower":null,"upper":null},)" + P + "]}"},
        // Names are escaped as JSON strings.
        {gt(var("a\"b\\c\n\x01\xc3\xa9"), 0),
         R"({"Predicate":{"lhs":{"Variable":"a\"b\\c\n\u0001)" "\xc3\xa9" R"("},"op":"Greater","rhs":{"Literal":0.0}}})"},
    };
    for (const auto& c : cases) {
        // The loop shares one expectation, so the trace is what tells which case failed.
        SCOPED_TRACE(c.json);
        EXPECT_EQ(write_formula_json(c.formula), c.json);
    }
    // A term on its own starts directly with its variant object, without a predicate around it.
    EXPECT_EQ(write_expr_json(Expr::binary(BinaryOp::Pow, var("x"), lit(2))),
              R"({"Binary":["Pow",{"Variable":"x"},{"Literal":2.0}]})");
}

// Each text is read and written again. The writer has a single spelling for each tree, so
// different inputs that mean the same must end in the same string.
TEST(FormulaJson, ReadsEquivalentForms) {
    // Four of the interval spellings below, with a missing upper, reordered members, an unknown
    // member and the array form, must all come out as this text.
    const std::string always_default = R"({"Always":[{"lower":0.0,"upper":null},)" + P + "]}";
    struct Case {
        std::string text;
        std::string written;
    };
    const Case cases[] = {
        {P, P},
        // Intervals: missing upper, any member order, unknown members, arrays.
        {R"({"Always":[{"lower":0},)" + P + "]}", always_default},
        {R"({"Always":[{"upper":null,"lower":0},)" + P + "]}", always_default},
        {R"({"Always":[{"lower":0,"upper":null,"note":1},)" + P + "]}", always_default},
        {R"({"Always":[[0,null],)" + P + "]}", always_default},
        {R"({"Always":[[1,2],)" + P + "]}", R"({"Always":[{"lower":1.0,"upper":2.0},)" + P + "]}"},
        // Predicates as arrays or with members in any order; names as one-key objects.
        {R"({"Predicate":[{"Variable":"x"},"Greater",{"Literal":0}]})", P},
        {R"({"Predicate":{"rhs":{"Literal":0},"op":{"Greater":null},"x":[],"lhs":{"Variable":"x"}}})", P},
        {R"({"Probabilistic":[{"Less":null},1,)" + P + "]}", R"({"Probabilistic":["Less",1.0,)" + P + "]}"},
        // Whitespace around every token.
        {" {\n\t\"Not\" :\r\n" + P + " }\n ", R"({"Not":)" + P + "}"},
        // Beyond the order of the bounds, no meaning is checked.
        {R"({"Once":[{"lower":-5,"upper":-1},)" + P + "]}", R"({"Once":[{"lower":-5.0,"upper":-1.0},)" + P + "]}"},
        {R"({"Since":[[2,2],)" + P + "," + P + "]}", R"({"Since":[{"lower":2.0,"upper":2.0},)" + P + "," + P + "]}"},
        {R"({"Probabilistic":["Greater",1.5,)" + P + "]}", R"({"Probabilistic":["Greater",1.5,)" + P + "]}"},
        {R"({"Predicate":{"lhs":{"Variable":""},"op":"Less","rhs":{"Call":["nosuch",[]]}}})",
         R"({"Predicate":{"lhs":{"Variable":""},"op":"Less","rhs":{"Call":["nosuch",[]]}}})"},
        {R"({"Predicate":{"lhs":{"Variable":"\u00e9\ud83d\ude00"},"op":"Less","rhs":{"Literal":-0}}})",
         "{\"Predicate\":{\"lhs\":{\"Variable\":\"\xc3\xa9\xf0\x9f\x98\x80\"},\"op\":\"Less\",\"rhs\":{\"Literal\":0.0}}}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(read_back(c.text), c.written);
    }
}

// Both the wording and the position are compared exactly, so a change to when the reader notices a
// problem shows here even if the message stays the same.
TEST(FormulaJson, MalformedDocumentsGiveTheReadersMessage) {
    // Lists the names in the order of the variant table. A variant added or moved there changes
    // this text too.
    const std::string formula_names =
        "`Predicate`, `Not`, `And`, `Or`, `Implies`, `Always`, `Eventually`, `Until`, `Next`, "
        "`Since`, `Historically`, `Once`, `Probabilistic`";
    struct Case {
        std::string text;
        std::string message;
    };
    // Columns count from 1, and many depend on the length of P, which is 75 bytes. In `P + " x"`
    // the stray x is therefore at column 77, and `{"Not":` followed by P ends at 7 + 75 = 82.
    // Changing P moves these numbers. The case with an empty message is a valid document, showing
    // that white space may follow the value.
    const Case cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"[1", "expected value at line 1 column 1"},
        {P + " x", "trailing characters at line 1 column 77"},
        {P + " \n\t\r ", ""},
        {R"({"Always":[[0],)" + P + "]}",
         "invalid length 1, expected struct Interval with 2 elements at line 1 column 14"},
        {R"({"Always":[{"upper":5},)" + P + "]}", "missing field `lower` at line 1 column 22"},
        {R"({"Once":[{"lower":5,"upper":-1},)" + P + "]}",
         "invalid value: lower bound `5.0` above upper bound `-1.0`, expected an interval whose lower bound is at "
         "most its upper bound at line 1 column 31"},
        {R"({"Until":[[1e-3,0],)" + P + "," + P + "]}",
         "invalid value: lower bound `0.001` above upper bound `0.0`, expected an interval whose lower bound is "
         "at most its upper bound at line 1 column 18"},
        {R"({"Eventually":[{"lower":0,"upper":null,"upper":1},)" + P + "]}",
         "duplicate field `upper` at line 1 column 46"},
        {R"({"Until":[{"lower":0},)" + P + "]}",
         "invalid length 2, expected tuple variant Formula::Until with 3 elements at line 1 column 98"},
        {R"({"Always":{}})", "invalid type: map, expected tuple variant Formula::Always at line 1 column 10"},
        {R"({"Foo":1})", "unknown variant `Foo`, expected one of " + formula_names + " at line 1 column 6"},
        {R"({"Next":"x"})", "unknown variant `x`, expected one of " + formula_names + " at line 1 column 11"},
        {R"({"And":[)" + P + "," + P + R"(],"Or":[)" + P + "," + P + "]}",
         "expected value at line 1 column 160"},
        {R"({"Not":)" + P, "EOF while parsing an object at line 1 column 82"},
        // A bare variant name where content is needed, with nothing but
        // variant objects around it, points where the reader stopped.
        {R"("Not")", "invalid type: unit variant, expected newtype variant at line 1 column 5"},
        {R"("And")", "invalid type: unit variant, expected tuple variant at line 1 column 5"},
        {R"({"Not":"Next"})", "invalid type: unit variant, expected newtype variant at line 1 column 13"},
        {R"({"And":["Not",)" + P + "]}",
         "invalid type: unit variant, expected newtype variant at line 1 column 14"},
        {R"({"Predicate":5})", "invalid type: integer `5`, expected struct Predicate at line 1 column 14"},
        {R"({"Predicate":[{"Variable":"x"},"Less"]})",
         "invalid length 2, expected struct Predicate with 3 elements at line 1 column 38"},
        {R"({"Predicate":{"lhs":{"Variable":"x"},"rhs":{"Literal":1}}})",
         "missing field `op` at line 1 column 57"},
        {R"({"Predicate":{"lhs":{"Variable":"x"},"lhs":{"Variable":"y"},"op":"Less","rhs":{"Literal":1}}})",
         "duplicate field `lhs` at line 1 column 42"},
        {R"({"Predicate":{"lhs":{"Variable":"x"},"op":"Foo","rhs":{"Literal":1}}})",
         "unknown variant `Foo`, expected one of `Less`, `LessEqual`, `Greater`, `GreaterEqual`, "
         "`Equal`, `NotEqual` at line 1 column 47"},
        {R"({"Predicate":{"lhs":{"Literal":null},"op":"Less","rhs":{"Literal":1}}})",
         "invalid type: null, expected f64 at line 1 column 35"},
        {R"({"Predicate":{"lhs":{"Call":["f",1]},"op":"Less","rhs":{"Literal":1}}})",
         "invalid type: integer `1`, expected a sequence at line 1 column 34"},
        {R"({"Predicate":{"lhs":{"Call":[1,[]]},"op":"Less","rhs":{"Literal":1}}})",
         "invalid type: integer `1`, expected a string at line 1 column 30"},
        {R"({"Predicate":{"lhs":{"Binary":["Plus",{"Literal":1},{"Literal":2}]},"op":"Less","rhs":{"Literal":1}}})",
         "unknown variant `Plus`, expected one of `Add`, `Sub`, `Mul`, `Div`, `Mod`, `Pow` at line 1 column 37"},
        {R"({"Probabilistic":["Equal",0.5,)" + P + "]}",
         "unknown variant `Equal`, expected one of `GreaterEqual`, `Greater`, `LessEqual`, `Less` at line 1 column 25"},
        {R"({"Probabilistic":["GreaterEqual",null,)" + P + "]}",
         "invalid type: null, expected f64 at line 1 column 37"},
        // A document written across lines reports the line.
        {"{\"Not\":\n  {\"Predicate\": {\n    \"lhs\": {\"Variable\": \"x\"},\n    \"op\": \"Greater\"\n  }\n}}",
         "missing field `rhs` at line 5 column 3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::string error;
        auto f = message_of(read_formula_json(c.text), error);
        // A successful read counts as the empty string. This lets the valid case share the table
        // and makes a malformed text that is wrongly accepted fail against its message.
        EXPECT_EQ(f ? std::string() : error, c.message);
    }
}

// Looks at the error as a caller receives it, with its kind and the full rendered message,
// including the prefix that `message_of` leaves out.
TEST(FormulaJson, AFailedReadIsAnInvalidJsonError) {
    // The closing brace of the outer object is left off, so the input ends where the reader still
    // expects one.
    const Result<Formula> r = read_formula_json(R"({"Not":)" + P);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidJson);
    EXPECT_EQ(r.error().message(), "invalid formula JSON: EOF while parsing an object at line 1 column 82");
}

TEST(FormulaJson, TermsReadAndWriteAlone) {
    std::string error;
    auto e = message_of(read_expr_json(R"({"Call":["max",[{"Variable":"a"},{"Literal":2}]]})"), error);
    ASSERT_TRUE(e) << error;
    // The two text forms differ for whole numbers: the formula syntax prints 2, the JSON form 2.0.
    EXPECT_EQ(format_expr(*e), "max(a, 2)");
    EXPECT_EQ(write_expr_json(*e), R"({"Call":["max",[{"Variable":"a"},{"Literal":2.0}]]})");
    // A formula is not accepted where a term is expected. The failure points at column 12, the
    // closing quote of "Predicate", because the name is looked up before its content is read.
    EXPECT_FALSE(message_of(read_expr_json(P), error));
    EXPECT_EQ(error,
              "unknown variant `Predicate`, expected one of `Binary`, `Call`, `Literal`, `Variable` "
              "at line 1 column 12");
}

TEST(FormulaJson, IntervalsReadAndWriteAlone) {
    EXPECT_EQ(write_interval_json({}), R"({"lower":0.0,"upper":null})");
    EXPECT_EQ(write_interval_json(iv(0.5, 1e16)), R"({"lower":0.5,"upper":1e+16})");
    // Infinite bounds are written as null on both sides. Only the upper one reads back, as the
    // case `{"lower":null}` below shows.
    EXPECT_EQ(write_interval_json(iv(-kInf, kInf)), R"({"lower":null,"upper":null})");
    struct Case {
        const char* text;
        std::string written;  // or the failure
    };
    // `{"upper":5}` fails at column 11, its closing brace: with members in any order, a missing
    // "lower" is known only when the object ends. The shorter array `[0]` fails too, although
    // leaving out "upper" is allowed in the object form.
    const Case cases[] = {
        {R"({"lower":0})", R"({"lower":0.0,"upper":null})"},
        {R"({"upper":null,"lower":0})", R"({"lower":0.0,"upper":null})"},
        {R"({"lower":0,"upper":null,"note":1})", R"({"lower":0.0,"upper":null})"},
        {R"([-2,-1])", R"({"lower":-2.0,"upper":-1.0})"},
        {R"([2,1])",
         "invalid value: lower bound `2.0` above upper bound `1.0`, expected an interval whose lower bound is at most "
         "its upper bound at line 1 column 5"},
        {R"([0])", "invalid length 1, expected struct Interval with 2 elements at line 1 column 3"},
        {R"({"upper":5})", "missing field `lower` at line 1 column 11"},
        {R"({"lower":null})", "invalid type: null, expected f64 at line 1 column 13"},
        {R"(0)", "invalid type: integer `0`, expected struct Interval at line 1 column 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::string error;
        auto i = message_of(read_interval_json(c.text), error);
        // One column serves both outcomes, since an interval's text and an error message cannot be
        // mistaken for each other.
        EXPECT_EQ(i ? write_interval_json(*i) : error, c.written);
    }
}

// A predicate nested in `nots` negations: each negation opens one object and
// the predicate three more.
std::string negations(int nots) {
    std::string s;
    for (int i = 0; i < nots; ++i) s += R"({"Not":)";
    s += P;
    // This overload takes a count and then a character, so it adds one closing brace for each
    // negation opened above.
    s.append(static_cast<std::size_t>(nots), '}');
    return s;
}

// Tries both sides of the limit. 124 negations and the three objects of the predicate make 127
// open at once, which is accepted; one more negation makes 128.
TEST(FormulaJson, NestingBoundary) {
    std::string error;
    auto deepest = message_of(read_formula_json(negations(124)), error);  // 127 open at once
    ASSERT_TRUE(deepest) << error;
    // The depth counts formulas and not JSON objects: 124 negations plus the predicate.
    EXPECT_EQ(formula_depth(*deepest), 125u);
    EXPECT_FALSE(message_of(read_formula_json(negations(125)), error));
    // The position is the brace that opens object 128. 125 negations of 7 bytes take 875 columns,
    // `{"Predicate":{"lhs":` takes 20 more, and the next brace is at 896.
    EXPECT_EQ(error, "recursion limit exceeded at line 1 column 896");
}

TEST(FormulaJson, DeepTreesAreWritten) {
    // Far deeper than any native recursion could go: written, then refused
    // when read back.
    constexpr int kDepth = 200000;
    Formula f = gt(var("x"), 0);
    // Moves the tree into each new level. Copying it instead would make the work grow with the
    // square of the depth.
    for (int i = 0; i < kDepth; ++i) f = Formula::negation(std::move(f));
    const std::string text = write_formula_json(f);
    EXPECT_EQ(text, negations(kDepth));
    std::string error;
    EXPECT_FALSE(message_of(read_formula_json(text), error));
    // Here the limit is met while still among the negations: 127 of them fill 889 columns, and the
    // brace of the next one is at 890.
    EXPECT_EQ(error, "recursion limit exceeded at line 1 column 890");

    Expr e = var("x");
    // Nests on the left side, which is the harder case for the writer's stack: while the left side
    // is written, each level keeps its right side and two closers waiting, about 600000 steps at
    // the deepest point.
    for (int i = 0; i < kDepth; ++i) e = Expr::binary(BinaryOp::Add, std::move(e), lit(1));
    std::string expected;
    for (int i = 0; i < kDepth; ++i) expected += R"({"Binary":["Add",)";
    expected += R"({"Variable":"x"})";
    // The right sides appear only after the innermost variable, from the inside out, each followed
    // by the closers of its own level.
    for (int i = 0; i < kDepth; ++i) expected += R"(,{"Literal":1.0}]})";
    EXPECT_EQ(write_expr_json(e), expected);
}

// Random trees over every variant, for round trips.
class TreeGenerator {
public:
    // The seed alone fixes the sequence of random numbers, as the standard defines the output of
    // this engine exactly.
    explicit TreeGenerator(std::uint64_t seed) : rng_(seed) {}

    Formula formula(int depth) {
        // At depth 0 only kind 0, a predicate, is left, which ends the recursion. The 13 must
        // equal the number of formula kinds: if it is too small, the last kinds are not generated,
        // and nothing reports it.
        const int kind = depth <= 0 ? 0 : pick(13);
        auto child = [&] { return formula(depth - 1); };
        switch (static_cast<FormulaKind>(kind)) {
        case FormulaKind::Predicate:
            // The casts need every number below 6 to be a valid `Comparison`. The depth of both
            // terms is fixed at 3, whatever the depth of the formula.
            return Formula::predicate(expr(3), static_cast<Comparison>(pick(6)), expr(3));
        case FormulaKind::Not: return Formula::negation(child());
        // The order in which the two `child()` calls run is unspecified, so one seed may give
        // different trees with different compilers. The round trip does not depend on which tree
        // comes out.
        case FormulaKind::And: return Formula::conjunction(child(), child());
        case FormulaKind::Or: return Formula::disjunction(child(), child());
        case FormulaKind::Implies: return Formula::implication(child(), child());
        case FormulaKind::Always: return Formula::always(interval(), child());
        case FormulaKind::Eventually: return Formula::eventually(interval(), child());
        case FormulaKind::Until: return Formula::until(interval(), child(), child());
        case FormulaKind::Next: return Formula::next(child());
        case FormulaKind::Since: return Formula::since(interval(), child(), child());
        case FormulaKind::Historically: return Formula::historically(interval(), child());
        case FormulaKind::Once: return Formula::once(interval(), child());
        case FormulaKind::Probabilistic:
            return Formula::probabilistic(static_cast<ProbComparison>(pick(4)), number(), child());
        }
        // Kinds 0 to 12 each return above, so this line only gives the function a value on every
        // path.
        return child();
    }

    Expr expr(int depth) {
        // At depth 0 the choice is between 2 and 3, the two leaves; above it, all four kinds are
        // possible.
        switch (depth <= 0 ? 2 + pick(2) : pick(4)) {
        case 0: return Expr::binary(static_cast<BinaryOp>(pick(6)), expr(depth - 1), expr(depth - 1));
        case 1: {
            std::vector<Expr> a;
            // The count is drawn once, before the loop, and is 0, 1 or 2, so calls with an empty
            // argument list are covered as well.
            for (int i = pick(3); i > 0; --i) a.push_back(expr(depth - 1));
            return Expr::call(name(), std::move(a));
        }
        case 2: return Expr::literal(number());
        default: return Expr::variable(name());
        }
    }

private:
    // Takes a remainder instead of using a standard distribution, whose results may differ between
    // library implementations. `n` must be positive; the slight bias towards small values does not
    // matter here.
    int pick(int n) { return static_cast<int>(rng_() % static_cast<std::uint64_t>(n)); }

    // Finite numbers of every shape the number form distinguishes.
    double number() {
        switch (pick(6)) {
        case 0: return static_cast<double>(pick(2001) - 1000);
        // Comparing with `==` treats the two zeros as equal, so a lost sign is caught only by the
        // comparison of texts in the round-trip test.
        case 1: return pick(2) ? 0.0 : -0.0;
        // The shift leaves 53 bits, as many as a double holds exactly. The exponent runs from
        // -1000 to 899, so the result stays below 2^952 and cannot overflow to infinity, which
        // would be written as null and not read back.
        case 2: return std::ldexp(static_cast<double>(rng_() >> 11), pick(1900) - 1000);
        case 3: return -std::ldexp(static_cast<double>(rng_() >> 11), pick(200) - 100);
        // Gives subnormal values, from 1 to 1000 times the smallest positive double.
        case 4: return std::numeric_limits<double>::denorm_min() * (1 + pick(1000));
        default: return static_cast<double>(pick(1000000)) / 1000.0;
        }
    }

    // Bounds of any sign, in order: a reversed interval is not read back.
    TemporalInterval interval() {
        // About half of the intervals keep this empty upper bound and are written with null.
        TemporalInterval i{number(), std::nullopt};
        if (pick(2)) {
            const double other = number();
            // The upper bound has to be set first, while `lower` still holds its first value. With
            // lower 5 and other 2 this gives upper 5, then lower 2; in the opposite order both
            // bounds would become 2.
            i.upper = std::max(i.lower, other);
            i.lower = std::min(i.lower, other);
        }
        return i;
    }

    std::string name() {
        // Includes the empty name, a quote, a backslash, a tab, control characters and multi-byte
        // UTF-8, since a name may be any string and must come back unchanged.
        static const char* const names[] = {"x", "speed_1", "", "a\"b", "back\\slash", "tab\there",
                                            "\xc3\xa9t\xc3\xa9", "\x01\x1f", "P", "min"};
        // The 10 is the number of entries above and has to change with them: too large reads past
        // the array, too small leaves names unused.
        return names[pick(10)];
    }

    // Shared by all the methods, so each value drawn depends on every draw before it.
    std::mt19937_64 rng_;
};

TEST(FormulaJson, GeneratedFormulasRoundTrip) {
    // One generator serves all 500 rounds, so a failing round cannot be repeated alone without
    // running those before it. The traced text is what allows the case to be examined separately.
    TreeGenerator gen(20261216);
    for (int i = 0; i < 500; ++i) {
        // Depth limits run from 1 to 8 in turn, which mixes small trees with large ones.
        const Formula f = gen.formula(1 + i % 8);
        const std::string text = write_formula_json(f);
        SCOPED_TRACE(text);
        std::string error;
        auto back = message_of(read_formula_json(text), error);
        ASSERT_TRUE(back) << error;
        // Compares the trees themselves, which works because the generator yields no NaN: a NaN is
        // unequal even to itself.
        EXPECT_TRUE(*back == f);
        // Stricter than the tree comparison for zeros, as 0.0 and -0.0 are written differently.
        EXPECT_EQ(write_formula_json(*back), text);

        const Expr e = gen.expr(1 + i % 6);
        // The written text is a temporary that lasts until the end of this statement, long enough
        // for the reader, which sees it through a `string_view`.
        auto term = message_of(read_expr_json(write_expr_json(e)), error);
        ASSERT_TRUE(term) << error;
        EXPECT_TRUE(*term == e);
    }
}

}  // namespace
}  // namespace korvel::formula
