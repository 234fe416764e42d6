// Syntax trees of the requirement language and the operations every other
// part of the library performs on them without evaluating them: deep copy,
// equality, the printed form, depth, the temporal test, the variable list and
// the interval check of the builders.
//
// A `Formula` is a Signal Temporal Logic formula with past operators and the
// probabilistic operator `P`; its atoms are `Predicate`s comparing two
// arithmetic terms (`Expr`).
//
// Ownership: every node owns its children exclusively (`std::unique_ptr`, or
// a vector of values for call arguments); children are never null in a tree
// that was built through the constructors below. Trees are values: a copy
// (copy constructor, `clone_formula`, `clone_expr`) is always deep, so pass
// by reference or move where no copy is meant.
//
// Depth: trees built by the builders or read from JSON may be arbitrarily
// deep (only the parser limits nesting). Copy, equality, printing,
// destruction and the walks below use explicit stacks, never native
// recursion over the tree, so no tree depth can overflow the call stack.
//
// Walking a tree:
//   switch (f.kind()) {
//   case FormulaKind::Always: { const auto& a = std::get<Always>(f.node); ... }
//   ...
//   }
// or `std::visit` over `f.node`, or `std::get_if<And>(&f.node)`.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "error.h"

namespace korvel::formula {

// ---------------------------------------------------------------------------
// Enumerations. Each is made from its table, one row per member in
// enumerator order: the member (whose name is also its name in the JSON
// form), its spelling in the text syntax and, for the arithmetic operators,
// the printing precedence (1 for + -, 2 for * / %, 3 for ^). The tables are
// the only lists of the members; the functions below read them.

#define KORVEL_BINARY_OPS(X) \
    X(Add, "+", 1) X(Sub, "-", 1) X(Mul, "*", 2) X(Div, "/", 2) X(Mod, "%", 2) X(Pow, "^", 3)
#define KORVEL_COMPARISONS(X)                                                               \
    X(Less, "<") X(LessEqual, "<=") X(Greater, ">") X(GreaterEqual, ">=") X(Equal, "==") \
    X(NotEqual, "!=")
#define KORVEL_PROB_COMPARISONS(X) X(GreaterEqual, ">=") X(Greater, ">") X(LessEqual, "<=") X(Less, "<")

#define KORVEL_ENUMERATOR(name, ...) name,
#define KORVEL_COUNT_ONE(name, ...) +1
enum class BinaryOp : std::uint8_t { KORVEL_BINARY_OPS(KORVEL_ENUMERATOR) };
enum class Comparison : std::uint8_t { KORVEL_COMPARISONS(KORVEL_ENUMERATOR) };
enum class ProbComparison : std::uint8_t { KORVEL_PROB_COMPARISONS(KORVEL_ENUMERATOR) };
inline constexpr std::size_t kBinaryOpCount = 0 KORVEL_BINARY_OPS(KORVEL_COUNT_ONE);
inline constexpr std::size_t kComparisonCount = 0 KORVEL_COMPARISONS(KORVEL_COUNT_ONE);
inline constexpr std::size_t kProbComparisonCount = 0 KORVEL_PROB_COMPARISONS(KORVEL_COUNT_ONE);
#undef KORVEL_ENUMERATOR
#undef KORVEL_COUNT_ONE

/// "+", "-", "*", "/", "%", "^".
std::string_view spelling(BinaryOp op);
/// "<", "<=", ">", ">=", "==", "!=".
std::string_view spelling(Comparison op);
/// ">=", ">", "<=", "<".
std::string_view spelling(ProbComparison op);
/// Printing precedence: 1 for + -, 2 for * / %, 3 for ^.
int precedence(BinaryOp op);

/// The variant's name as written in the JSON form ("Add", "LessEqual", ...).
std::string_view name_of(BinaryOp op);
std::string_view name_of(Comparison op);
std::string_view name_of(ProbComparison op);

/// `probability op threshold`, the verdict of `P op threshold` for an
/// estimated probability (false when either is NaN).
inline bool probability_holds(ProbComparison op, double probability, double threshold) {
    switch (op) {
    case ProbComparison::GreaterEqual: return probability >= threshold;
    case ProbComparison::Greater: return probability > threshold;
    case ProbComparison::LessEqual: return probability <= threshold;
    case ProbComparison::Less: return probability < threshold;
    }
    return false;
}

// ---------------------------------------------------------------------------
// Arithmetic terms.

class Expr;

/// `lhs op rhs`. There is no unary minus: negation is `0 - x`.
struct Binary {
    BinaryOp op;
    std::unique_ptr<Expr> lhs;  ///< never null
    std::unique_ptr<Expr> rhs;  ///< never null
};
/// A function application; the name is checked only when evaluated.
struct Call {
    std::string name;
    std::vector<Expr> args;  ///< possibly empty
};
struct Literal {
    double value;
};
/// The name of a trace signal, taken as given (any text).
struct Variable {
    std::string name;
};

/// The kind of an Expr; the enumerator value is the variant's position.
enum class ExprKind : std::uint8_t { Binary, Call, Literal, Variable };

class Expr {
public:
    using Node = std::variant<Binary, Call, Literal, Variable>;

    Node node;

    Expr() : node(Literal{0.0}) {}
    Expr(Node n) : node(std::move(n)) {}  // NOLINT: implicit by design
    Expr(Expr&&) noexcept = default;
    Expr& operator=(Expr&& other) noexcept;
    Expr(const Expr& other);                // deep, as clone_expr
    Expr& operator=(const Expr& other);
    ~Expr();                                // iterative: any depth

    ExprKind kind() const { return static_cast<ExprKind>(node.index()); }

    static Expr binary(BinaryOp op, Expr lhs, Expr rhs);
    static Expr call(std::string name, std::vector<Expr> args);
    static Expr literal(double value);
    static Expr variable(std::string name);
    /// `Binary(Sub, Literal 0, operand)`: the tree of a unary minus.
    static Expr negation(Expr operand);
};

// ---------------------------------------------------------------------------
// Formulas.

class Formula;

/// A time bound of a temporal operator; the default is [0, inf).
struct TemporalInterval {
    double lower = 0.0;
    std::optional<double> upper;  ///< absent: unbounded

    /// Exact equality of the bounds (bit patterns compared as in `same_number`).
    friend bool operator==(const TemporalInterval& a, const TemporalInterval& b);
};

/// `lhs op rhs` holds.
struct Predicate {
    Expr lhs;
    Comparison op;
    Expr rhs;
};

struct Not { std::unique_ptr<Formula> child; };
struct And { std::unique_ptr<Formula> lhs, rhs; };
struct Or { std::unique_ptr<Formula> lhs, rhs; };
/// lhs (antecedent) implies rhs (consequent).
struct Implies { std::unique_ptr<Formula> lhs, rhs; };
struct Always { TemporalInterval interval; std::unique_ptr<Formula> child; };
struct Eventually { TemporalInterval interval; std::unique_ptr<Formula> child; };
struct Until { TemporalInterval interval; std::unique_ptr<Formula> lhs, rhs; };
struct Next { std::unique_ptr<Formula> child; };
struct Since { TemporalInterval interval; std::unique_ptr<Formula> lhs, rhs; };
struct Historically { TemporalInterval interval; std::unique_ptr<Formula> child; };
struct Once { TemporalInterval interval; std::unique_ptr<Formula> child; };
/// `P op threshold (body)`.
struct Probabilistic {
    ProbComparison op;
    double threshold;
    std::unique_ptr<Formula> body;
};

/// The kind of a Formula; the enumerator value is the variant's position.
enum class FormulaKind : std::uint8_t {
    Predicate, Not, And, Or, Implies, Always, Eventually, Until, Next, Since,
    Historically, Once, Probabilistic,
};

/// The formula operands of one node, left to right (`Formula::children`).
/// Unused slots hold null, and so does an operand that was moved out.
struct FormulaChildren {
    std::array<const Formula*, 2> items{};
    std::size_t count = 0;

    const Formula* operator[](std::size_t i) const { return items[i]; }
    std::size_t size() const { return count; }
    const Formula* const* begin() const { return items.data(); }
    const Formula* const* end() const { return items.data() + count; }
};

class Formula {
public:
    using Node = std::variant<Predicate, Not, And, Or, Implies, Always, Eventually, Until, Next,
                              Since, Historically, Once, Probabilistic>;

    Node node;

    Formula(Node n) : node(std::move(n)) {}  // NOLINT: implicit by design
    Formula(Formula&&) noexcept = default;
    Formula& operator=(Formula&& other) noexcept;
    Formula(const Formula& other);            // deep, as clone_formula
    Formula& operator=(const Formula& other);
    ~Formula();                               // iterative: any depth

    FormulaKind kind() const { return static_cast<FormulaKind>(node.index()); }
    /// None for a predicate; the operand of not, next and the temporal
    /// prefix operators and the body of `P`; the two sides of and, or,
    /// implies, until and since.
    FormulaChildren children() const;
    /// The interval of always, eventually, until, since, historically and
    /// once; null for every other kind.
    const TemporalInterval* interval() const;

    static Formula predicate(Expr lhs, Comparison op, Expr rhs);
    static Formula negation(Formula child);
    static Formula conjunction(Formula lhs, Formula rhs);
    static Formula disjunction(Formula lhs, Formula rhs);
    static Formula implication(Formula lhs, Formula rhs);
    static Formula always(TemporalInterval interval, Formula child);
    static Formula eventually(TemporalInterval interval, Formula child);
    static Formula until(TemporalInterval interval, Formula lhs, Formula rhs);
    static Formula next(Formula child);
    static Formula since(TemporalInterval interval, Formula lhs, Formula rhs);
    static Formula historically(TemporalInterval interval, Formula child);
    static Formula once(TemporalInterval interval, Formula child);
    static Formula probabilistic(ProbComparison op, double threshold, Formula body);
};

// ---------------------------------------------------------------------------
// Operations.

/// Parses the text syntax of formulas. A syntax error is CoreError::Parse
/// with the 1-based line and column (counted in characters) of the token at
/// fault; nesting deeper than 256 levels is refused.
Result<Formula> parse_formula(std::string_view text);

/// Deep copies: the copy shares nothing with the source.
Formula clone_formula(const Formula& formula);
Expr clone_expr(const Expr& expr);
Predicate clone_predicate(const Predicate& predicate);

/// Two numbers are the same when both are NaN or both have the same value and
/// sign (0 and -0 differ). Used by the structural equality of trees.
bool same_number(double a, double b);

/// Structural equality: same variants, operators, names, intervals and
/// numbers (by `same_number`).
bool operator==(const Expr& a, const Expr& b);
bool operator==(const Predicate& a, const Predicate& b);
bool operator==(const Formula& a, const Formula& b);

/// The printed form: every compound formula carries its own parentheses and
/// every interval is written, e.g. "always[0, inf]((x > 0 and y < 1))".
std::string format_formula(const Formula& formula);
/// The printed form of a term with the fewest parentheses that keep its
/// grouping: "a - (b - c)", "a ^ b ^ c", "(0 - x) * 2".
std::string format_expr(const Expr& expr);
void append_formula(std::string& out, const Formula& formula);
void append_expr(std::string& out, const Expr& expr);

/// A predicate has depth 1; every operator adds 1 to the deepest child.
std::size_t formula_depth(const Formula& formula);

/// Whether a temporal operator (always, eventually, until, next, since,
/// historically, once) occurs anywhere in the formula; `P` itself is not one.
bool formula_is_temporal(const Formula& formula);

/// Names of the variables, sorted by bytes, without duplicates.
std::vector<std::string> formula_variables(const Formula& formula);

/// The interval check of the Python builders: lower finite and >= 0, upper
/// (when present) finite and not below lower. Errors are InvalidConfig with
/// subject "interval".
Result<TemporalInterval> validate_interval(double lower, std::optional<double> upper);

/// The checks of the Python builder of `P`, in this order: the threshold
/// within [0, 1] (NaN is outside: ThresholdOutOfRange), then the comparison
/// spelled exactly ">=", ">", "<=" or "<" (UnknownComparison).
Result<ProbComparison> validate_probability(double threshold, std::string_view comparison);

}  // namespace korvel::formula
