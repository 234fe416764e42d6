// The lexer runs over the whole text before parsing starts, so a lexical
// error anywhere is reported even when a syntax error comes earlier.
#include "formula/lexer.h"

#include <array>
#include <cmath>  // isfinite

#include "number_format.h"
#include "unicode.h"

namespace korvel::formula::detail {

namespace {

// One spelling of a keyword. Several entries may share a kind, so `G`, `globally` and `always`
// reach the parser as the same token.
struct Keyword {
    std::string_view text;
    TokenKind kind;
};

// Whole names only, case-sensitive.
constexpr std::array<Keyword, 22> kKeywords{{
    {"always", TokenKind::Always},
    {"globally", TokenKind::Always},
    {"G", TokenKind::Always},
    {"eventually", TokenKind::Eventually},
    {"finally", TokenKind::Eventually},
    {"F", TokenKind::Eventually},
    {"until", TokenKind::Until},
    {"U", TokenKind::Until},
    {"next", TokenKind::Next},
    {"X", TokenKind::Next},
    {"since", TokenKind::Since},
    {"S", TokenKind::Since},
    {"historically", TokenKind::Historically},
    {"H", TokenKind::Historically},
    {"once", TokenKind::Once},
    {"O", TokenKind::Once},
    {"and", TokenKind::And},
    {"or", TokenKind::Or},
    {"not", TokenKind::Not},
    {"implies", TokenKind::Implies},
    {"P", TokenKind::P},
    {"inf", TokenKind::Inf},
}};

// Names of the fixed tokens in messages, by kind (Identifier, Number and End
// are described from their payload).
constexpr std::array<std::string_view, 33> kTokenNames{
    "",           "",          "`always`", "`eventually`", "`until`", "`next`", "`since`",
    "`historically`", "`once`", "`and`",   "`or`",         "`not`",   "`implies`", "`P`",
    "`<`",        "`<=`",      "`>`",      "`>=`",         "`==`",    "`!=`",   "`(`",
    "`)`",        "`[`",       "`]`",      "`,`",          "`-`",     "`+`",    "`*`",
    "`/`",        "`%`",       "`^`",      "`inf`",        "end of input",
};
// Checks the length only. A kind inserted or moved in TokenKind needs the same change in the
// table, because describe_token indexes it by the numeric value of the kind.
static_assert(kTokenNames.size() == static_cast<std::size_t>(TokenKind::End) + 1);

bool ascii_letter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }

// U+00AA is the first alphabetic character beyond ASCII, so the bound spares the table lookup for
// everything below it.
bool starts_identifier(char32_t c) {
    return ascii_letter(c) || c == '_' || (c >= 0xAA && unicode::is_alphabetic(c));
}
// Numeric characters beyond ASCII may continue a name but not start one: `x²` is one identifier,
// while `²x` is an error at its first character.
bool continues_identifier(char32_t c) {
    return ascii_letter(c) || ascii_digit(c) || c == '_' ||
           (c >= 0xAA && (unicode::is_alphabetic(c) || unicode::is_numeric(c)));
}

std::string concat(std::string_view a, std::string_view b, std::string_view c) {
    std::string out;
    out.reserve(a.size() + b.size() + c.size());
    out.append(a).append(b).append(c);
    return out;
}

// Compares the complete name, so `nexts` stays an identifier although it begins with `next`.
TokenKind keyword_kind(std::string_view name) {
    for (const Keyword& k : kKeywords)
        if (k.text == name) return k.kind;
    return TokenKind::Identifier;
}

// Makes one pass over one text. `run` does not reset the position, so each text needs a fresh
// object, and the text must outlive the tokens, whose names point into it.
class Lexer {
public:
    explicit Lexer(std::string_view text) : text_(text) {}

    std::optional<SyntaxError> run(std::vector<Token>& tokens) {
        tokens.clear();
        for (;;) {
            // Blanks go first so that the End token carries the position after trailing blanks and
            // comments: a comment line followed by a tab ends at 2:2.
            skip_blanks();
            if (pos_ >= text_.size()) {
                tokens.push_back({TokenKind::End, line_, column_, 0.0, {}});
                return std::nullopt;
            }
            // The start position is captured before anything is consumed. End is only a
            // placeholder kind, which read_token replaces when it succeeds.
            Token token{TokenKind::End, line_, column_, 0.0, {}};
            if (auto error = read_token(token)) return error;
            tokens.push_back(token);
        }
    }

private:
    // The character at the current position, without consuming it.
    char32_t peek() const {
        // decode_utf8 moves the offset it is given, so it works on a copy here.
        std::size_t p = pos_;
        return unicode::decode_utf8(text_, p);
    }
    // Past the end this yields a zero byte, which matches no character the callers test for, so
    // they can look ahead without a bounds check.
    char peek_byte(std::size_t ahead = 0) const {
        return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : '\0';
    }
    // One decoded character is one column whatever its byte length: the two-byte `é` moves the
    // column by one and the offset by two.
    char32_t advance() {
        ++column_;
        return unicode::decode_utf8(text_, pos_);
    }
    // Consumes one ASCII byte.
    void advance_byte() {
        // Correct only on an ASCII byte; within a longer UTF-8 sequence the offset would land
        // between its bytes.
        ++pos_;
        ++column_;
    }

    // Only `\n` starts a new line; `\r` and U+2028 are white space that takes one column each. A
    // comment stops before its `\n`, so the next round of the loop counts that line break.
    void skip_blanks() {
        while (pos_ < text_.size()) {
            const char32_t c = peek();
            if (c == '\n') {
                ++pos_;
                ++line_;
                column_ = 1;
            } else if (c == '#') {
                while (pos_ < text_.size() && text_[pos_] != '\n') advance();
            } else if (unicode::is_white_space(c)) {
                advance();
            } else {
                return;
            }
        }
    }

    // Points at the start of the token rather than at pos_, which may already have moved on.
    SyntaxError error_at(const Token& token, std::string message) const {
        return {std::move(message), token.line, token.column};
    }

    // Expects pos_ on a character that is not blank. Each path either consumes the token and sets
    // its kind, or returns an error.
    std::optional<SyntaxError> read_token(Token& token) {
        const char32_t c = peek();
        if (starts_identifier(c)) {
            read_identifier(token);
            return std::nullopt;
        }
        // A leading point needs a digit behind it: `.5` is 0.5, while the point in `.y` ends up as
        // an unexpected character.
        if (ascii_digit(c) || (c == '.' && ascii_digit(static_cast<unsigned char>(peek_byte(1))))) {
            return read_number(token);
        }
        auto one = [&](TokenKind kind) {
            advance_byte();
            token.kind = kind;
            return std::nullopt;
        };
        // Takes the longer operator when it fits, so `<<=` splits into `<` and `<=`.
        auto maybe_two = [&](char second, TokenKind pair, TokenKind single) {
            advance_byte();
            if (peek_byte() == second) {
                advance_byte();
                token.kind = pair;
            } else {
                token.kind = single;
            }
            return std::nullopt;
        };
        switch (c) {
        case '(': return one(TokenKind::LeftParen);
        case ')': return one(TokenKind::RightParen);
        case '[': return one(TokenKind::LeftBracket);
        case ']': return one(TokenKind::RightBracket);
        case ',': return one(TokenKind::Comma);
        case '+': return one(TokenKind::Plus);
        case '*': return one(TokenKind::Star);
        case '/': return one(TokenKind::Slash);
        case '%': return one(TokenKind::Percent);
        case '^': return one(TokenKind::Caret);
        case '-': return maybe_two('>', TokenKind::Implies, TokenKind::Minus);
        case '<': return maybe_two('=', TokenKind::LessEqual, TokenKind::Less);
        case '>': return maybe_two('=', TokenKind::GreaterEqual, TokenKind::Greater);
        case '!': return maybe_two('=', TokenKind::NotEqual, TokenKind::Not);
        // Both outcomes are the same kind, so `&` equals `&&`, and below `|` equals `||`.
        case '&': return maybe_two('&', TokenKind::And, TokenKind::And);
        case '|': return maybe_two('|', TokenKind::Or, TokenKind::Or);
        case '=':
            if (peek_byte(1) == '=') {
                advance_byte();
                advance_byte();
                token.kind = TokenKind::Equal;
                return std::nullopt;
            }
            return error_at(token, "stray `=`; write `==` to compare for equality");
        default: break;
        }
        // Any other character, shown as it is (a byte that is not UTF-8 as U+FFFD).
        std::string shown = "unexpected character `";
        unicode::append_utf8(shown, c);
        shown += '`';
        return error_at(token, std::move(shown));
    }

    // The name is set for keywords too, since the kind is looked up from it.
    void read_identifier(Token& token) {
        const std::size_t start = pos_;
        advance();
        while (pos_ < text_.size() && continues_identifier(peek())) advance();
        token.name = text_.substr(start, pos_ - start);
        token.kind = keyword_kind(token.name);
    }

    // A sign in front is not part of the number: `-` is a token of its own, and the parser applies
    // it.
    std::optional<SyntaxError> read_number(Token& token) {
        const std::size_t start = pos_;
        bool point = false;
        for (;;) {
            const char b = peek_byte();
            if (ascii_digit(static_cast<unsigned char>(b))) {
                advance_byte();
            } else if (b == '.' && !point) {
                // Only the first point belongs to the number, so `1.2.3` gives 1.2 and then 0.3.
                point = true;
                advance_byte();
            } else {
                break;
            }
        }
        // An `e` straight after the number always starts an exponent, so `1else` fails as `1e`,
        // whereas `3x` gives 3 and `x`.
        if (peek_byte() == 'e' || peek_byte() == 'E') {
            advance_byte();
            if (peek_byte() == '+' || peek_byte() == '-') advance_byte();
            if (!ascii_digit(static_cast<unsigned char>(peek_byte()))) {
                return error_at(token, concat("number `", text_.substr(start, pos_ - start),
                                              "` needs a digit after the exponent"));
            }
            while (ascii_digit(static_cast<unsigned char>(peek_byte()))) advance_byte();
        }
        const std::string_view digits = text_.substr(start, pos_ - start);
        const std::optional<double> value = parse_decimal(digits, {.allow_plus = false, .allow_inf_nan = false});
        if (!value) return error_at(token, concat("`", digits, "` is not a valid number"));
        // Overflow as in `1e999` is an error, but `1e-999` is accepted as 0.
        if (!std::isfinite(*value)) {
            return error_at(token,
                            concat("number `", digits, "` is out of range; use `inf` for an unbounded interval"));
        }
        token.kind = TokenKind::Number;
        token.number = *value;
        return std::nullopt;
    }

    std::string_view text_;
    // A byte offset, unlike column_, which counts characters.
    std::size_t pos_ = 0;
    std::uint64_t line_ = 1;
    std::uint64_t column_ = 1;
};

}  // namespace

std::optional<SyntaxError> tokenize_formula(std::string_view text, std::vector<Token>& tokens) {
    return Lexer(text).run(tokens);
}

// Numbers are shown by value, not by spelling: `1e5` reads "number 100000".
std::string describe_token(const Token& token) {
    switch (token.kind) {
    case TokenKind::Identifier: return concat("variable `", token.name, "`");
    case TokenKind::Number: return "number " + display_number(token.number);
    default: return std::string(kTokenNames[static_cast<std::size_t>(token.kind)]);
    }
}

}  // namespace korvel::formula::detail
