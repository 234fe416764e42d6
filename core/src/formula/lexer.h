// Tokens of the formula text syntax. Private to the formula folder: the rest
// of the library parses through `parse_formula` (formula.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::formula::detail {

/// Token kinds in their fixed order.
enum class TokenKind : std::uint8_t {
    Identifier, Number, Always, Eventually, Until, Next, Since, Historically, Once, And, Or, Not,
    Implies, P, Less, LessEqual, Greater, GreaterEqual, Equal, NotEqual, LeftParen, RightParen,
    LeftBracket, RightBracket, Comma, Minus, Plus, Star, Slash, Percent, Caret, Inf, End,
};

struct Token {
    TokenKind kind;
    std::uint64_t line;    ///< 1-based line of the first character
    std::uint64_t column;  ///< 1-based column, counted in Unicode scalar values
    double number = 0.0;   ///< value of a Number token
    std::string_view name; ///< text of an Identifier token (a view into the input)
};

struct SyntaxError {
    std::string message;
    std::uint64_t line;
    std::uint64_t column;
};

/// Lexes the whole of `text` (UTF-8) into `tokens`, which then end with
/// exactly one End token. On a lexical error returns it and `tokens` holds
/// no meaningful content. Identifier tokens view into `text`.
std::optional<SyntaxError> tokenize_formula(std::string_view text, std::vector<Token>& tokens);

/// The name of a token in messages: "variable `x`", "number 3", "`always`",
/// "end of input", ...
std::string describe_token(const Token& token);

}  // namespace korvel::formula::detail
