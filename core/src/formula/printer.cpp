// The printed form of formulas and terms. Both printers run over an explicit
// stack of pending pieces (a subtree to print or fixed text to write), so
// that the depth of a tree never reaches the native stack.
#include <type_traits>
#include <vector>

#include "formula/formula.h"
#include "number_format.h"

namespace korvel::formula {

namespace {

// One pending piece of a term's printed form.
struct TermPiece {
    const Expr* expr;       ///< the subtree to print, or null for `text`
    int min_precedence;     ///< parentheses are needed below this precedence
    std::string_view text;  ///< fixed text, when `expr` is null
};

// Appends the term to out, leaving what is already there. The stack must be empty on entry, as the
// loop runs until it is drained; it is empty again on return, so callers can reuse it.
void print_term(std::string& out, const Expr& root, std::vector<TermPiece>& pending) {
    pending.push_back({&root, 0, {}});
    while (!pending.empty()) {
        // Copied before the pop, because the pushes below may reallocate the vector and would
        // invalidate a reference into it.
        TermPiece piece = pending.back();
        pending.pop_back();
        if (piece.expr == nullptr) {
            out += piece.text;
            continue;
        }
        const Expr& e = *piece.expr;
        switch (e.kind()) {
        case ExprKind::Literal: append_display_number(out, std::get<Literal>(e.node).value); break;
        case ExprKind::Variable: out += std::get<Variable>(e.node).name; break;
        case ExprKind::Call: {
            const auto& c = std::get<Call>(e.node);
            out += c.name;
            out += '(';
            pending.push_back({nullptr, 0, ")"});
            // Arguments go on last to first so that they pop in reading order: max(a, b) pushes
            // ")", b, ", " and a. Testing before the decrement keeps the unsigned index from
            // wrapping and handles an empty list.
            for (std::size_t i = c.args.size(); i-- > 0;) {
                pending.push_back({&c.args[i], 0, {}});
                if (i > 0) pending.push_back({nullptr, 0, ", "});
            }
            break;
        }
        case ExprKind::Binary: {
            const auto& b = std::get<Binary>(e.node);
            const int p = precedence(b.op);
            // The left operand may share the operator's precedence but the right must exceed it:
            // `a - b - c` stays bare while `a - (b - c)` keeps its parentheses. `^` is the
            // reverse, with minimums 4 on the left and 3 on the right, so `2 ^ 3 ^ 2` is bare and
            // `(2 ^ 3) ^ 2` is not.
            const bool parenthesised = p < piece.min_precedence;
            const bool power = b.op == BinaryOp::Pow;
            if (parenthesised) {
                out += '(';
                pending.push_back({nullptr, 0, ")"});
            }
            // Pushed in reverse: left operand, " op ", right operand.
            pending.push_back({b.rhs.get(), power ? 3 : p + 1, {}});
            pending.push_back({nullptr, 0, " "});
            pending.push_back({nullptr, 0, spelling(b.op)});
            pending.push_back({nullptr, 0, " "});
            pending.push_back({b.lhs.get(), power ? 4 : p, {}});
            break;
        }
        }
    }
}

// One pending piece of a formula's printed form.
struct FormulaPiece {
    // Selects which of the members below is meaningful; the others keep empty values.
    enum class Kind { Formula, Text, Interval } kind;
    const Formula* formula = nullptr;
    std::string_view text;
    const TemporalInterval* interval = nullptr;
};

void print_interval(std::string& out, const TemporalInterval& interval) {
    out += '[';
    append_display_number(out, interval.lower);
    out += ", ";
    // An absent upper bound means unbounded and is written as the `inf` that the parser accepts.
    if (interval.upper)
        append_display_number(out, *interval.upper);
    else
        out += "inf";
    out += ']';
}

}  // namespace

void append_expr(std::string& out, const Expr& expr) {
    std::vector<TermPiece> pending;
    print_term(out, expr, pending);
}

std::string format_expr(const Expr& expr) {
    std::string out;
    append_expr(out, expr);
    return out;
}

// Appends the formula to out. Binary formulas are parenthesised regardless of context, so no
// precedence is tracked here, unlike in print_term.
void append_formula(std::string& out, const Formula& formula) {
    using K = FormulaPiece::Kind;
    // Pieces hold raw pointers into the tree, which must stay unchanged until the loop ends.
    std::vector<FormulaPiece> pending{{K::Formula, &formula, {}, nullptr}};
    // Shared by the predicates to reuse its memory; print_term hands it back empty.
    std::vector<TermPiece> term_stack;
    // Stores only a view, so it must be given text that outlives the loop; the calls below pass
    // string literals.
    auto text = [&](std::string_view t) { pending.push_back({K::Text, nullptr, t, nullptr}); };
    auto sub = [&](const std::unique_ptr<Formula>& f) { pending.push_back({K::Formula, f.get(), {}, nullptr}); };
    auto interval = [&](const TemporalInterval& i) { pending.push_back({K::Interval, nullptr, {}, &i}); };

    while (!pending.empty()) {
        FormulaPiece piece = pending.back();
        pending.pop_back();
        if (piece.kind == K::Text) {
            out += piece.text;
            continue;
        }
        if (piece.kind == K::Interval) {
            print_interval(out, *piece.interval);
            continue;
        }
        // Each template is pushed in reverse order of its parts.
        std::visit(
            [&](const auto& n) {
                using T = std::decay_t<decltype(n)>;
                // Terms hold no formulas, so both sides can be written at once instead of being
                // pushed.
                if constexpr (std::is_same_v<T, Predicate>) {
                    print_term(out, n.lhs, term_stack);
                    out += ' ';
                    out += spelling(n.op);
                    out += ' ';
                    print_term(out, n.rhs, term_stack);
                } else if constexpr (std::is_same_v<T, Not> || std::is_same_v<T, Next>) {
                    out += std::is_same_v<T, Not> ? "not(" : "next(";
                    text(")");
                    sub(n.child);
                } else if constexpr (std::is_same_v<T, And> || std::is_same_v<T, Or> ||
                                     std::is_same_v<T, Implies>) {
                    // Text before the first child goes straight to out, the rest onto the stack.
                    // For `(a and b)` the pushes are ")", b, " and " and a, which pop in reading
                    // order.
                    out += '(';
                    text(")");
                    sub(n.rhs);
                    text(std::is_same_v<T, And> ? " and " : std::is_same_v<T, Or> ? " or " : " implies ");
                    sub(n.lhs);
                } else if constexpr (std::is_same_v<T, Until> || std::is_same_v<T, Since>) {
                    out += '(';
                    text(")");
                    sub(n.rhs);
                    text(" ");
                    // Pushed, not printed, because the left operand must come out before it.
                    interval(n.interval);
                    text(std::is_same_v<T, Until> ? " until" : " since");
                    sub(n.lhs);
                } else if constexpr (std::is_same_v<T, Probabilistic>) {
                    out += 'P';
                    out += spelling(n.op);
                    append_display_number(out, n.threshold);
                    out += '(';
                    text(")");
                    sub(n.body);
                } else {
                    // Takes the node types not matched above, and what is not one of the three
                    // named ones prints as `once`. A new node type with an interval and a child
                    // would compile here and get that name, so give it its own branch.
                    out += std::is_same_v<T, Always>       ? "always"
                           : std::is_same_v<T, Eventually> ? "eventually"
                           : std::is_same_v<T, Historically> ? "historically"
                                                             : "once";
                    // Nothing of this node is still waiting to be printed before the interval, so
                    // it can be written directly.
                    print_interval(out, n.interval);
                    out += '(';
                    text(")");
                    sub(n.child);
                }
            },
            piece.formula->node);
    }
}

std::string format_formula(const Formula& formula) {
    std::string out;
    append_formula(out, formula);
    return out;
}

}  // namespace korvel::formula
