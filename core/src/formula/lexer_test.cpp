/*
 * Checks the tokenizer by turning its whole result into strings and comparing them with tables of
 * expected strings. Each token becomes its described form plus line and column, and an error
 * becomes a single string, so one list comparison covers kinds, names, values and positions
 * together. The first test holds texts that lex completely, the second texts that fail. The
 * expectations therefore also pin the wording of describe_token and of the error messages, and a
 * change of wording needs a change here.
 */
#include "formula/lexer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvel::formula::detail {
namespace {

// A token as "kind-name@line:column", with the described form as name.
std::string show(const Token& t) {
    // Keyword spellings that share a kind give the same string, so `G` and `always` are told apart
    // only by their positions.
    return describe_token(t) + "@" + std::to_string(t.line) + ":" + std::to_string(t.column);
}

// The names in the tokens are views into `text`, which stays alive in the caller while the strings
// are built.
std::vector<std::string> lex(std::string_view text) {
    std::vector<Token> tokens;
    std::optional<SyntaxError> error = tokenize_formula(text, tokens);
    std::vector<std::string> out;
    if (error) {
        // There is a space before the `@` here, unlike in the token strings.
        out.push_back("error " + error->message + " @" + std::to_string(error->line) + ":" +
                      std::to_string(error->column));
        // Tokens read before the error are left out, because the vector holds no meaningful
        // content after a failure.
        return out;
    }
    for (const Token& t : tokens) out.push_back(show(t));
    return out;
}

using Lexed = std::vector<std::string>;

// Each list ends with the End token, whose position shows that trailing blanks and comments were
// counted: `x >= 1 # limit` has 14 characters and ends at column 15.
TEST(Lexer, TokensAndPositions) {
    struct Case {
        std::string text;
        Lexed tokens;
    };
    // Columns count characters, not bytes. In the case with U+3000 and U+00A0, the tab is column
    // 1, `a` is 2, the two wide blanks are 3 and 4, and `>` is 5.
    const Case cases[] = {
        {"", {"end of input@1:1"}},
        {"  # only a comment\n\t", {"end of input@2:2"}},
        {"x >= 1 # limit", {"variable `x`@1:1", "`>=`@1:3", "number 1@1:6", "end of input@1:15"}},
        {"a > 0\n  and b", {"variable `a`@1:1", "`>`@1:3", "number 0@1:5", "`and`@2:3", "variable `b`@2:7",
                            "end of input@2:8"}},
        {"a > 0\r\nand b", {"variable `a`@1:1", "`>`@1:3", "number 0@1:5", "`and`@2:1", "variable `b`@2:5",
                            "end of input@2:6"}},
        {"a\u2028b\u2029c\u0085d", {"variable `a`@1:1", "variable `b`@1:3", "variable `c`@1:5", "variable `d`@1:7",
                                    "end of input@1:8"}},
        {"\ta\u3000\u00a0>", {"variable `a`@1:2", "`>`@1:5", "end of input@1:6"}},
        {"é > 1", {"variable `é`@1:1", "`>`@1:3", "number 1@1:5", "end of input@1:6"}},
        {"x² + 速度 # é\n>", {"variable `x²`@1:1", "`+`@1:4", "variable `速度`@1:6", "`>`@2:1", "end of input@2:2"}},
        {"_a1 ª", {"variable `_a1`@1:1", "variable `ª`@1:5", "end of input@1:6"}},
        {"x&&y", {"variable `x`@1:1", "`and`@1:2", "variable `y`@1:4", "end of input@1:5"}},
        {"x & y", {"variable `x`@1:1", "`and`@1:3", "variable `y`@1:5", "end of input@1:6"}},
        {"x and y", {"variable `x`@1:1", "`and`@1:3", "variable `y`@1:7", "end of input@1:8"}},
        {"x||y|z or", {"variable `x`@1:1", "`or`@1:2", "variable `y`@1:4", "`or`@1:5", "variable `z`@1:6",
                       "`or`@1:8", "end of input@1:10"}},
        {"a->b", {"variable `a`@1:1", "`implies`@1:2", "variable `b`@1:4", "end of input@1:5"}},
        {"x-1", {"variable `x`@1:1", "`-`@1:2", "number 1@1:3", "end of input@1:4"}},
        {"x->1", {"variable `x`@1:1", "`implies`@1:2", "number 1@1:4", "end of input@1:5"}},
        {"!x != y", {"`not`@1:1", "variable `x`@1:2", "`!=`@1:4", "variable `y`@1:7", "end of input@1:8"}},
        {"<<=>>===", {"`<`@1:1", "`<=`@1:2", "`>`@1:4", "`>=`@1:5", "`==`@1:7", "end of input@1:9"}},
        {"()[],+*/%^", {"`(`@1:1", "`)`@1:2", "`[`@1:3", "`]`@1:4", "`,`@1:5", "`+`@1:6", "`*`@1:7", "`/`@1:8",
                        "`%`@1:9", "`^`@1:10", "end of input@1:11"}},
        {"G globally always F finally eventually",
         {"`always`@1:1", "`always`@1:3", "`always`@1:12", "`eventually`@1:19", "`eventually`@1:21",
          "`eventually`@1:29", "end of input@1:39"}},
        {"U until X next S since H historically O once P inf not",
         {"`until`@1:1", "`until`@1:3", "`next`@1:9", "`next`@1:11", "`since`@1:16", "`since`@1:18",
          "`historically`@1:24", "`historically`@1:26", "`once`@1:39", "`once`@1:41", "`P`@1:46", "`inf`@1:48",
          "`not`@1:52", "end of input@1:55"}},
        {"g Globally AND Inf infinity nexts p Pressure",
         {"variable `g`@1:1", "variable `Globally`@1:3", "variable `AND`@1:12", "variable `Inf`@1:16",
          "variable `infinity`@1:20", "variable `nexts`@1:29", "variable `p`@1:35", "variable `Pressure`@1:37",
          "end of input@1:45"}},
        {"3x x2", {"number 3@1:1", "variable `x`@1:2", "variable `x2`@1:4", "end of input@1:6"}},
        {"1e5 1E-3 .5 5. 1.5e+2 1e-999 0.1",
         {"number 100000@1:1", "number 0.001@1:5", "number 0.5@1:10", "number 5@1:13", "number 150@1:16",
          "number 0@1:23", "number 0.1@1:30", "end of input@1:33"}},
        {"1.2.3", {"number 1.2@1:1", "number 0.3@1:4", "end of input@1:6"}},
    };
    // The trace names the text in a failure message, and EXPECT_EQ lets the remaining cases run
    // after a mismatch.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(lex(c.text), c.tokens);
    }
}

// Positions are those of the start of the offending token, so the bad exponent in `x > 1else` is
// reported at column 5, where the number begins.
TEST(Lexer, Errors) {
    struct Case {
        std::string text;
        std::string error;
    };
    // `x > > 1 $` shows that the lexer does not judge the order of tokens: the doubled `>` passes,
    // and only the `$` at column 9 is reported.
    const Case cases[] = {
        {"1e", "error number `1e` needs a digit after the exponent @1:1"},
        {"x > 1else", "error number `1e` needs a digit after the exponent @1:5"},
        {"1.5e+", "error number `1.5e+` needs a digit after the exponent @1:1"},
        {"2E-x", "error number `2E-` needs a digit after the exponent @1:1"},
        {"x > 1e999", "error number `1e999` is out of range; use `inf` for an unbounded interval @1:5"},
        {"x = 1", "error stray `=`; write `==` to compare for equality @1:3"},
        {"x $ 1", "error unexpected character `$` @1:3"},
        {"x ~ 1", "error unexpected character `~` @1:3"},
        {"x > .y", "error unexpected character `.` @1:5"},
        {"x > > 1 $", "error unexpected character `$` @1:9"},
        {"é\n  €", "error unexpected character `€` @2:3"},
        {"x > 1 \u200b", "error unexpected character `\u200b` @1:7"},
        {"\u00b2x", "error unexpected character `²` @1:1"},
        {"x\xff", "error unexpected character `\uFFFD` @1:2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Compares with a list of exactly one string, so a text that lexes without an error fails
        // the case.
        EXPECT_EQ(lex(c.text), Lexed{c.error});
    }
}

}  // namespace
}  // namespace korvel::formula::detail
