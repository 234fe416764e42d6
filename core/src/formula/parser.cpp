// Recursive-descent parser of the formula text syntax. The binary operators
// of formulas and of terms are read by one precedence-climbing function over
// a table of levels (loosest first); the prefix operators, predicates and
// primaries have functions of their own. Native recursion is bounded by the
// nesting counter, which stops runaway nesting at 256.
#include <algorithm>  // min
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "formula/formula.h"
#include "formula/lexer.h"
#include "number_format.h"

namespace korvel::formula {

namespace {

using detail::SyntaxError;
using detail::Token;
using detail::TokenKind;

// Counts grammar constructs, not parentheses. A plain `x > 0` already reaches 6: the implies,
// until and since levels, the unary, the power level and the primary. Each parenthesised formula
// around it adds 4, so 62 groups reach 254 and pass, while 63 would need 258.
constexpr unsigned kNestingLimit = 256;

// Relies on the six comparison kinds being contiguous in TokenKind, from Less to NotEqual.
bool is_comparison(TokenKind k) { return k >= TokenKind::Less && k <= TokenKind::NotEqual; }

// Relies on the kinds from Minus to Caret being contiguous, with nothing but arithmetic operators
// between them.
bool is_arithmetic_operator(TokenKind k) { return k >= TokenKind::Minus && k <= TokenKind::Caret; }

// Maps by offset from Less, for instance GreaterEqual to 3, so Comparison must list its values in
// the order of the token kinds. Call it only for kinds that is_comparison accepts.
Comparison comparison_of(TokenKind k) {
    return static_cast<Comparison>(static_cast<int>(k) - static_cast<int>(TokenKind::Less));
}

/// The hint for a reserved keyword met where a value was expected, or null.
const char* keyword_hint(TokenKind k) {
    // Keywords without a case, such as `and`, `not` or `inf`, give null, so a caller has to check
    // before appending the hint.
    switch (k) {
    case TokenKind::Always: return "`G`, `globally`, and `always` are reserved for the always operator";
    case TokenKind::Eventually: return "`F`, `finally`, and `eventually` are reserved for the eventually operator";
    case TokenKind::Until: return "`U` and `until` are reserved for the until operator";
    case TokenKind::Next: return "`X` and `next` are reserved for the next operator";
    case TokenKind::Since: return "`S` and `since` are reserved for the since operator";
    case TokenKind::Historically: return "`H` and `historically` are reserved for the historically operator";
    case TokenKind::Once: return "`O` and `once` are reserved for the once operator";
    case TokenKind::P: return "`P` is reserved for the probabilistic operator";
    default: return nullptr;
    }
}

// ---------------------------------------------------------------------------
// The binary levels, loosest first. A left-associative level reads a chain
//     tighter { op tighter }
// and raises the nesting counter once per operator; a right-associative level
// reads
//     tighter [ op [interval] level ]
// and raises it once on entry. The operand of the tightest level is
// `parse_prefix_temporal` for formulas and `parse_primary` for terms.

enum class Assoc : std::uint8_t { Left, Right };

// One row of a level's table. `build` is a plain function pointer, which lets constexpr tables
// hold lambdas without captures. It takes an interval for every operator; those with `interval`
// false ignore it.
template <class Node>
struct BinaryOperator {
    TokenKind token;
    bool interval;  ///< an optional interval follows the operator
    Node (*build)(const TemporalInterval& interval, Node lhs, Node rhs);
};

// The span does not own its operators; it points at the constexpr arrays below, which live as long
// as the program.
template <class Node>
struct Level {
    Assoc assoc;
    std::span<const BinaryOperator<Node>> operators;
};

// Null means the current token does not belong to this level, which is how climb knows that the
// level ends.
template <class Node>
const BinaryOperator<Node>* find_operator(const Level<Node>& level, TokenKind kind) {
    for (const BinaryOperator<Node>& op : level.operators)
        if (op.token == kind) return &op;
    return nullptr;
}

// implies > or > and > until > since, then the prefix operators.
constexpr BinaryOperator<Formula> kImplies[] = {
    {TokenKind::Implies, false,
     [](const TemporalInterval&, Formula l, Formula r) { return Formula::implication(std::move(l), std::move(r)); }}};
constexpr BinaryOperator<Formula> kOr[] = {
    {TokenKind::Or, false,
     [](const TemporalInterval&, Formula l, Formula r) { return Formula::disjunction(std::move(l), std::move(r)); }}};
constexpr BinaryOperator<Formula> kAnd[] = {
    {TokenKind::And, false,
     [](const TemporalInterval&, Formula l, Formula r) { return Formula::conjunction(std::move(l), std::move(r)); }}};
// The true flag makes climb read an optional interval between the operator and its right operand,
// as in `a > 0 U[0,5] b > 0`.
constexpr BinaryOperator<Formula> kUntil[] = {
    {TokenKind::Until, true,
     [](const TemporalInterval& i, Formula l, Formula r) { return Formula::until(i, std::move(l), std::move(r)); }}};
constexpr BinaryOperator<Formula> kSince[] = {
    {TokenKind::Since, true,
     [](const TemporalInterval& i, Formula l, Formula r) { return Formula::since(i, std::move(l), std::move(r)); }}};
// The order of the entries is the precedence: climb starts at the front and finds the operands of
// a level in the levels behind it. So `a > 0 or b > 0 and c > 0` groups the `and` first.
constexpr Level<Formula> kFormulaLevels[] = {
    {Assoc::Right, kImplies}, {Assoc::Left, kOr}, {Assoc::Left, kAnd}, {Assoc::Right, kUntil}, {Assoc::Right, kSince},
};

// Gives each arithmetic operator its own function with the signature of `build`; the interval has
// no use in a term.
template <BinaryOp op>
Expr arithmetic(const TemporalInterval&, Expr lhs, Expr rhs) {
    return Expr::binary(op, std::move(lhs), std::move(rhs));
}

// + - > * / % > ^, then the primaries.
constexpr BinaryOperator<Expr> kAdditive[] = {
    {TokenKind::Plus, false, arithmetic<BinaryOp::Add>},
    {TokenKind::Minus, false, arithmetic<BinaryOp::Sub>},
};
constexpr BinaryOperator<Expr> kMultiplicative[] = {
    {TokenKind::Star, false, arithmetic<BinaryOp::Mul>},
    {TokenKind::Slash, false, arithmetic<BinaryOp::Div>},
    {TokenKind::Percent, false, arithmetic<BinaryOp::Mod>},
};
constexpr BinaryOperator<Expr> kPower[] = {{TokenKind::Caret, false, arithmetic<BinaryOp::Pow>}};
// The minus sign in front of a value is absent here because parse_primary reads it. It therefore
// binds tighter than `^`: `-x ^ 2` is the square of the negated x.
constexpr Level<Expr> kTermLevels[] = {
    {Assoc::Left, kAdditive}, {Assoc::Left, kMultiplicative}, {Assoc::Right, kPower},
};

// Unwinds a failed parse to `parse_formula`; never leaves this file.
struct Failure {
    SyntaxError error;
};

// Walks the token list with a single cursor, pos_, and builds the tree as the calls return. It
// keeps a reference to the tokens, so they must outlive the parser, and it needs the End token at
// the back, where the cursor stops. Errors leave as a Failure thrown by `fail`.
class Parser {
public:
    explicit Parser(const std::vector<Token>& tokens) : tokens_(tokens), closing_(tokens.size()) {
        // The index of the `)` that closes each `(`, or of the end token.
        std::vector<std::size_t> open;
        // Matches parentheses with a stack, once, so that parse_unary can look up a partner
        // instead of scanning ahead for each nested `(`. For `((x)` the `)` at index 3 closes the
        // `(` at 1, and the one at 0 gets the index of End, 4. A `)` without a partner is skipped
        // here and left to the parse.
        for (std::size_t i = 0; i < tokens.size(); ++i) {
            if (tokens[i].kind == TokenKind::LeftParen) {
                open.push_back(i);
            } else if (tokens[i].kind == TokenKind::RightParen && !open.empty()) {
                closing_[open.back()] = i;
                open.pop_back();
            }
        }
        for (std::size_t i : open) closing_[i] = tokens.size() - 1;
    }

    // formula := implies, then the end of the input
    Formula parse_formula() {
        // Stops at the first token that cannot continue the formula, hence the check for End. A
        // chained comparison such as `1 < x < 2` fails there, at the second `<`.
        Formula f = parse_implies();
        if (current().kind != TokenKind::End)
            fail(current(), "unexpected " + detail::describe_token(current()) + " after a complete formula");
        return f;
    }

private:
    // Raises the nesting counter for one construct and lowers it on scope exit.
    class Nest {
    public:
        // If raise throws, the object was never constructed and its destructor does not run. The
        // counter then stays too high, which does no harm because the failure ends the whole
        // parse.
        explicit Nest(Parser& p) : p_(p) { p_.raise(); }
        ~Nest() { --p_.nesting_; }
        Nest(const Nest&) = delete;
        Nest& operator=(const Nest&) = delete;

    private:
        Parser& p_;
    };

    const Token& current() const { return tokens_[pos_]; }
    // Clamped to the End token, so looking past the end is allowed.
    const Token& ahead(std::size_t n) const { return tokens_[std::min(pos_ + n, tokens_.size() - 1)]; }
    // Does not move past End, which keeps current() within the list at all times.
    void advance() {
        if (current().kind != TokenKind::End) ++pos_;
    }

    // Being noreturn, it may end a branch of a function that has to return a value, as in
    // parse_interval_bound and parse_primary.
    [[noreturn]] void fail(const Token& at, std::string message) const {
        throw Failure{{std::move(message), at.line, at.column}};
    }

    // Counts first and then compares, so depth 256 passes and 257 fails. The error points at the
    // token where the limit was crossed.
    void raise() {
        if (++nesting_ > kNestingLimit)
            fail(current(), "formula nests deeper than the limit of " + std::to_string(kNestingLimit));
    }

    // `what` is the phrase that follows "expected" in the message, so it brings its own
    // backquotes.
    void expect_token(TokenKind kind, const char* what) {
        if (current().kind != kind) fail(current(), std::string("expected ") + what + ", found " + describe());
        advance();
    }

    // Reads no sign; callers that allow a minus consume it first and negate the result.
    double expect_number(const char* what) {
        if (current().kind != TokenKind::Number)
            fail(current(), std::string("expected ") + what + ", found " + describe());
        const double value = current().number;
        advance();
        return value;
    }

    std::string describe() const { return detail::describe_token(current()); }

    // implies := or-chain [ "implies" implies ], or-chain := and { "or" and }, ...
    Formula parse_implies() { return climb<Formula>(kFormulaLevels, &Parser::parse_prefix_temporal); }

    // additive := multiplicative { ("+" | "-") multiplicative }, ...
    Expr parse_additive() { return climb<Expr>(kTermLevels, &Parser::parse_primary); }

    // The first of `levels` and, below it, every tighter one.
    template <class Node>
    Node climb(std::span<const Level<Node>> levels, Node (Parser::*operand)()) {
        // No level is left, so the operand function of this grammar takes over.
        if (levels.empty()) return (this->*operand)();
        const Level<Node>& level = levels.front();
        const std::span<const Level<Node>> tighter = levels.subspan(1);
        if (level.assoc == Assoc::Right) {
            // Held until the return, so it also covers the right operand, which runs through this
            // same level again.
            Nest nest(*this);
            Node left = climb(tighter, operand);
            const BinaryOperator<Node>* op = find_operator(level, current().kind);
            if (op == nullptr) return left;
            advance();
            // Read in a statement of its own because the interval comes before the right operand
            // in the text, and the order in which call arguments are evaluated is not fixed.
            const TemporalInterval interval = op->interval ? parse_interval() : TemporalInterval{};
            // The right operand starts at this level again, which makes the operator
            // right-associative: `a -> b -> c` becomes a -> (b -> c).
            return op->build(interval, std::move(left), climb(levels, operand));
        }
        Node left = climb(tighter, operand);
        unsigned chain = 0;
        while (const BinaryOperator<Node>* op = find_operator(level, current().kind)) {
            // The loop does not recurse, but each operator makes the tree one level deeper, since
            // `a or b or c` becomes (a or b) or c. Counting each one bounds that depth too: a
            // top-level chain of plain comparisons can hold 250 `or` operators, where 1 + 250 + 5
            // gives 256.
            raise();
            ++chain;
            advance();
            const TemporalInterval interval = op->interval ? parse_interval() : TemporalInterval{};
            // The right operand comes from the tighter levels only, so the next operator of this
            // level is left for the loop and joins on the left.
            left = op->build(interval, std::move(left), climb(tighter, operand));
        }
        // Gives back what the loop raised, in one step. A throw skips this, but then the parse is
        // over.
        nesting_ -= chain;
        return left;
    }

    // prefix_temporal := ("always" | "eventually" | "historically" | "once") [interval] unary
    //                  | "next" unary | unary
    Formula parse_prefix_temporal() {
        const TokenKind kind = current().kind;
        // Each of these five kinds has a text in keyword_hint, so the message below can append the
        // hint without a null check. A kind added here needs one as well.
        if (kind != TokenKind::Always && kind != TokenKind::Eventually && kind != TokenKind::Historically &&
            kind != TokenKind::Once && kind != TokenKind::Next) {
            return parse_unary();
        }
        // A signal named like a keyword, as in "G > 0".
        if (is_comparison(ahead(1).kind))
            fail(current(), "expected a value, found " + describe() + "; " + keyword_hint(kind));
        advance();
        // `next` takes no interval. Its operand is a unary, as for the other prefix operators, so
        // a prefix operator directly inside another needs parentheses: `G (F (x > 0))`.
        if (kind == TokenKind::Next) return Formula::next(parse_unary());
        // Without a `[` this consumes nothing and gives the default interval.
        TemporalInterval interval = parse_interval();
        Formula operand = parse_unary();
        switch (kind) {
        case TokenKind::Always: return Formula::always(interval, std::move(operand));
        case TokenKind::Eventually: return Formula::eventually(interval, std::move(operand));
        case TokenKind::Historically: return Formula::historically(interval, std::move(operand));
        // Only Once is left at this point, because Next has already returned.
        default: return Formula::once(interval, std::move(operand));
        }
    }

    // unary := "not" unary | "P" comparison ["-"] number "(" implies ")" | "(" implies ")" | predicate
    Formula parse_unary() {
        // Recursion through `not` passes here each time, so a long row of `not` is bounded as
        // well.
        Nest nest(*this);
        switch (current().kind) {
        // Negates just the next unary: `not x > 0 and y > 0` is (not x > 0) and y > 0.
        case TokenKind::Not: advance(); return Formula::negation(parse_unary());
        case TokenKind::P: return parse_probabilistic();
        case TokenKind::LeftParen: {
            // A parenthesis closed right before a comparison or an arithmetic
            // operator opens a term: "(x + 1) * 2 > 0", "(x) > 0".
            const std::size_t close = closing_[pos_];
            // An unclosed `(` maps to the End token and is not taken for a term. It is parsed as a
            // group, and the missing `)` is reported where one is expected.
            const bool closed = tokens_[close].kind == TokenKind::RightParen;
            const TokenKind after = tokens_[std::min(close + 1, tokens_.size() - 1)].kind;
            // The cursor is still on the `(`, which parse_primary then consumes. In `((x + 1) * 2
            // > 0)` the outer parenthesis is followed by the end and opens a group, the inner one
            // is followed by `*` and opens a term.
            if (closed && (is_comparison(after) || is_arithmetic_operator(after))) return parse_predicate();
            advance();
            Formula inner = parse_implies();
            expect_token(TokenKind::RightParen, "`)` to close the group");
            return inner;
        }
        default: return parse_predicate();
        }
    }

    Formula parse_probabilistic() {
        // Kept for the range error below, which points at the `P` itself; the reference stays
        // valid because the token list does not change.
        const Token& p = current();
        advance();
        // Set by each case that goes on; the default throws. `==` and `!=` are refused here
        // although they are comparisons elsewhere.
        ProbComparison op;
        switch (current().kind) {
        case TokenKind::GreaterEqual: op = ProbComparison::GreaterEqual; break;
        case TokenKind::Greater: op = ProbComparison::Greater; break;
        case TokenKind::LessEqual: op = ProbComparison::LessEqual; break;
        case TokenKind::Less: op = ProbComparison::Less; break;
        default: fail(current(), "`P` must be followed by >=, >, <=, or <, found " + describe());
        }
        advance();
        // A minus is accepted here only so that a negative threshold gets the range message
        // instead of a complaint about a missing number.
        const bool negative = current().kind == TokenKind::Minus;
        if (negative) advance();
        double threshold = expect_number("a probability threshold");
        if (negative) threshold = -threshold;
        // Both ends are allowed. `P > 5` fails here, and the message covers a signal that happens
        // to be named P.
        if (!(threshold >= 0.0 && threshold <= 1.0)) {
            fail(p, "probability threshold " + display_number(threshold) +
                        " must lie between 0 and 1; `P` is reserved for the probabilistic operator, so rename "
                        "the signal if you meant a variable P");
        }
        expect_token(TokenKind::LeftParen, "`(` to open the probabilistic body");
        Formula body = parse_implies();
        expect_token(TokenKind::RightParen, "`)` to close the probabilistic body");
        return Formula::probabilistic(op, threshold, std::move(body));
    }

    // interval := [ "[" bound "," bound "]" ]
    TemporalInterval parse_interval() {
        if (current().kind != TokenKind::LeftBracket) return TemporalInterval{};
        // Errors about the bounds as a pair point at the `[`, not at one of the numbers.
        const Token& open = current();
        advance();
        const std::optional<double> lower = parse_interval_bound();
        expect_token(TokenKind::Comma, "`,` between the interval bounds");
        const std::optional<double> upper = parse_interval_bound();
        expect_token(TokenKind::RightBracket, "`]` to close the interval");
        // The values are checked after the `]`, so a syntax error inside the brackets is reported
        // first. An empty `lower` means `inf`, and this check must precede the dereferences below.
        if (!lower) fail(open, "an interval's lower bound cannot be `inf`");
        if (*lower < 0.0) fail(open, "an interval's lower bound must be at least 0, found " + display_number(*lower));
        // Equal bounds pass, and an empty upper bound stands for no limit, so there is nothing to
        // compare it with.
        if (upper && *lower > *upper) {
            fail(open, "interval lower bound " + display_number(*lower) + " is greater than upper bound " +
                           display_number(*upper));
        }
        return TemporalInterval{*lower, upper};
    }

    // bound := number | "-" number | "inf"   (inf: unbounded)
    std::optional<double> parse_interval_bound() {
        switch (current().kind) {
        case TokenKind::Number: return expect_number("an interval bound");
        // Only a number may follow the minus, so `-inf` is an error.
        case TokenKind::Minus: advance(); return -expect_number("an interval bound");
        case TokenKind::Inf: advance(); return std::nullopt;
        default: fail(current(), "expected a number or `inf`, found " + describe());
        }
    }

    // predicate := additive comparison additive
    Formula parse_predicate() {
        // Reads the entire term on the left, so in `x + 1 > 0` the comparison applies to the sum.
        Expr lhs = parse_additive();
        if (!is_comparison(current().kind))
            fail(current(), "expected a comparison (<, <=, >, >=, ==, !=), found " + describe());
        // Taken before the cursor moves on to the right-hand term.
        const Comparison op = comparison_of(current().kind);
        advance();
        return Formula::predicate(std::move(lhs), op, parse_additive());
    }

    // primary := number | identifier "(" [ additive { "," additive } ] ")" | identifier
    //          | "(" additive ")" | "-" primary
    Expr parse_primary() {
        // Covers nested parentheses, call arguments and repeated minus signs, which all come back
        // through this function.
        Nest nest(*this);
        // Refers to the first token of the primary and stays valid while the cursor moves, so the
        // name and number can be read after advance.
        const Token& token = current();
        switch (token.kind) {
        case TokenKind::Number: advance(); return Expr::literal(token.number);
        case TokenKind::Identifier: {
            advance();
            // A name counts as a call only if `(` comes next. The name is copied into a string,
            // since the token only views the input text. Whether such a function exists is not
            // checked here.
            if (current().kind != TokenKind::LeftParen) return Expr::variable(std::string(token.name));
            advance();
            std::vector<Expr> args;
            // Handles `f()` apart, because the loop below expects at least one argument.
            if (current().kind == TokenKind::RightParen) {
                advance();
                return Expr::call(std::string(token.name), std::move(args));
            }
            for (;;) {
                // After a comma another argument must follow, so `f(a,)` fails at the `)`.
                args.push_back(parse_additive());
                if (current().kind != TokenKind::Comma) break;
                advance();
            }
            expect_token(TokenKind::RightParen, "`)` to close the argument list");
            return Expr::call(std::string(token.name), std::move(args));
        }
        case TokenKind::LeftParen: {
            advance();
            // Inside a term a parenthesis holds a term only, so a comparison in it fails at the
            // missing `)`.
            Expr inner = parse_additive();
            expect_token(TokenKind::RightParen, "`)` to close the parentheses");
            return inner;
        }
        case TokenKind::Minus: advance(); return Expr::negation(parse_primary());
        default: break;
        }
        std::string message = "expected a value or `(`, found " + describe();
        // Explains why a name such as `S` was refused as a value, as in `x > S`.
        if (const char* hint = keyword_hint(token.kind)) {
            message += "; ";
            message += hint;
        }
        fail(token, std::move(message));
    }

    const std::vector<Token>& tokens_;
    std::vector<std::size_t> closing_;  ///< for each `(`: its `)`, or the end token
    std::size_t pos_ = 0;
    // Number of constructs open around the cursor, raised by Nest and by the operators of
    // left-associative chains.
    unsigned nesting_ = 0;
};

}  // namespace

// The tokens view into `text` and live only during this call. Both kinds of error come back as a
// parse error with line and column.
Result<Formula> parse_formula(std::string_view text) {
    std::vector<Token> tokens;
    if (std::optional<SyntaxError> error = detail::tokenize_formula(text, tokens))
        return CoreError::parse(error->line, error->column, std::move(error->message));
    // Catches nothing but Failure, so an exception such as a failed allocation passes through to
    // the caller.
    try {
        return Parser(tokens).parse_formula();
    } catch (Failure& failure) {
        return CoreError::parse(failure.error.line, failure.error.column, std::move(failure.error.message));
    }
}

}  // namespace korvel::formula
