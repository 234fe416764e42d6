/*
 * Converts formula, term and interval trees to compact JSON text and back. For writing,
 * `TreeWriter` walks the tree with its own stack of pending steps and sends each token to a
 * `json::Writer`. For reading, `read_formula`, `read_predicate`, `read_interval` and `read_expr`
 * descend by plain recursion over one shared `json::Reader`, which only moves forward, so they
 * must ask for fields in exactly the order the text holds them. Both directions go through the
 * same name tables, where a name's position is its variant index. Read failures travel as thrown
 * `json::Error` objects until `read_text` turns them into an `InvalidJson` result.
 */
#include "formula/json_form.h"

#include <array>
#include <cmath>  // isnan
#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "json.h"
#include "number_format.h"

namespace korvel::formula {
namespace {

// The writer indexes this table with `node.index()`, and the reader casts the index of a matched
// name to `FormulaKind`, so the table, the variant and the enum must share one order. Swapping
// "And" and "Or" here alone would still round-trip, but would write a conjunction as "Or" and
// change the meaning of stored documents.
constexpr std::string_view kFormulaNames[] = {
    "Predicate", "Not",   "And",          "Or",   "Implies", "Always",       "Eventually",
    "Until",     "Next",  "Since",        "Historically",    "Once",         "Probabilistic"};
// Bound in the same way to the order of `Expr::Node` and `ExprKind`: "Call" sits at index 1 in all
// three.
constexpr std::string_view kExprNames[] = {"Binary", "Call", "Literal", "Variable"};

// These checks catch a variant added without a name or the reverse, but compare counts only, so
// two names in the wrong order still compile.
static_assert(std::size(kFormulaNames) == std::variant_size_v<Formula::Node>);
static_assert(std::size(kExprNames) == std::variant_size_v<Expr::Node>);

std::string_view formula_name(const Formula& f) { return kFormulaNames[f.node.index()]; }

/// The JSON names of an enumeration with `N` members, in member order.
template <class Enum, std::size_t N>
const std::array<std::string_view, N>& names_of() {
    // Built on the first call and then shared, so the returned reference stays valid for the rest
    // of the program. The views are kept just as long, which means `name_of` has to return text of
    // static lifetime.
    static const auto names = [] {
        std::array<std::string_view, N> a{};
        // Relies on the members having the values 0 to N - 1 without gaps. `read_name` makes the
        // opposite cast, from table position to member.
        for (std::size_t i = 0; i < N; ++i) a[i] = name_of(static_cast<Enum>(i));
        return a;
    }();
    return names;
}
const auto& binary_names() { return names_of<BinaryOp, kBinaryOpCount>(); }
const auto& comparison_names() { return names_of<Comparison, kComparisonCount>(); }
const auto& prob_names() { return names_of<ProbComparison, kProbComparisonCount>(); }

// ---------------------------------------------------------------------------
// Writing, with an explicit stack of pending steps so that no tree depth
// reaches the native stack.

struct Step {
    // `Formula` and `Expr` steps expand into further steps; the other three write a fixed piece of
    // text and add nothing to the stack.
    enum class Kind : std::uint8_t { Formula, Expr, PredicateOp, EndArray, EndObject };
    Kind kind;
    // Borrowed from the tree being written, which must stay alive and unchanged until `run`
    // returns. The two closing kinds leave it null.
    const void* node = nullptr;  ///< Formula, Expr or Predicate, by kind
};

// Text goes out at once, while whatever must come later waits on a last-in, first-out stack. For
// Implies(a, b) the writer emits `{"Implies":[` and pushes the object closer, the array closer, b
// and a. Popping then yields a, b, `]` and `}`, with all steps of a finished before b is touched.
class TreeWriter {
public:
    explicit TreeWriter(std::string& out) : w_(out) {}

    void run(Step first) {
        steps_.push_back(first);
        while (!steps_.empty()) {
            // Copied and popped before the dispatch, because the handlers push onto `steps_`: a
            // push may reallocate the vector and leave a reference into it dangling, and a later
            // pop would remove the wrong step.
            const Step s = steps_.back();
            steps_.pop_back();
            switch (s.kind) {
            case Step::Kind::Formula: formula(*static_cast<const Formula*>(s.node)); break;
            case Step::Kind::Expr: expr(*static_cast<const Expr*>(s.node)); break;
            // Comes off the stack once the whole left side has been written. It ends with the key
            // "rhs" and no value, since the next step on the stack is the right side, which
            // supplies it.
            case Step::Kind::PredicateOp: {
                const auto& p = *static_cast<const Predicate*>(s.node);
                w_.key("op");
                w_.string(name_of(p.op));
                w_.key("rhs");
                break;
            }
            case Step::Kind::EndArray: w_.end_array(); break;
            case Step::Kind::EndObject: w_.end_object(); break;
            }
        }
    }

    // Needs no pending steps, as an interval has no nested trees. That lets `formula` call it in
    // the middle of a variant and `write_interval_json` call it without `run`.
    void interval(const TemporalInterval& i) {
        w_.begin_object();
        w_.key("lower");
        w_.number(i.lower);
        w_.key("upper");
        // An infinite bound is also written as null by the number form. For the upper bound this
        // reads back as unbounded; for the lower bound it gives text that `read_interval` refuses.
        if (i.upper) {
            w_.number(*i.upper);
        } else {
            w_.null();
        }
        w_.end_object();
    }

private:
    // Opens {"Name": and, for several fields, its array; queues the closers.
    void open_variant(std::string_view name, bool array) {
        w_.begin_object();
        w_.key(name);
        // Pushed ahead of the array closer and of any children, so it is popped last and the brace
        // closes after everything inside it.
        push_end(Step::Kind::EndObject);
        if (array) {
            w_.begin_array();
            push_end(Step::Kind::EndArray);
        }
    }
    void push_end(Step::Kind kind) { steps_.push_back({kind}); }
    // Children are queued last first so that they are written in order.
    void push(const Formula& f) { steps_.push_back({Step::Kind::Formula, &f}); }
    void push(const Expr& e) { steps_.push_back({Step::Kind::Expr, &e}); }

    // Whatever precedes the first child is written here immediately: the name, the brackets, an
    // interval, an operator or a threshold. Children are only queued, so this call returns before
    // any of them is written. Separating commas are left to `json::Writer`.
    void formula(const Formula& f) {
        const std::string_view name = formula_name(f);
        std::visit(
            [&](const auto& n) {
                using T = std::decay_t<decltype(n)>;
                if constexpr (std::is_same_v<T, Predicate>) {
                    // No array here: the variant has one field, the record opened on the next
                    // line, so two object closers end up on the stack.
                    open_variant(name, false);
                    w_.begin_object();
                    push_end(Step::Kind::EndObject);
                    w_.key("lhs");
                    // The key "lhs" is already out, so the left side must be the next step popped.
                    // Pushing right side, operator step, left side gives the order lhs, op, rhs,
                    // followed by the two closing braces.
                    push(n.rhs);
                    steps_.push_back({Step::Kind::PredicateOp, &n});
                    push(n.lhs);
                } else if constexpr (std::is_same_v<T, Not> || std::is_same_v<T, Next>) {
                    open_variant(name, false);
                    push(*n.child);
                } else if constexpr (std::is_same_v<T, And> || std::is_same_v<T, Or> ||
                                     std::is_same_v<T, Implies>) {
                    open_variant(name, true);
                    push(*n.rhs);
                    push(*n.lhs);
                } else if constexpr (std::is_same_v<T, Until> || std::is_same_v<T, Since>) {
                    open_variant(name, true);
                    interval(n.interval);
                    push(*n.rhs);
                    push(*n.lhs);
                } else if constexpr (std::is_same_v<T, Probabilistic>) {
                    open_variant(name, true);
                    w_.string(name_of(n.op));
                    // Written as it stands, without a range check. A non-finite threshold becomes
                    // null, which `read_f64` refuses when the text is read back.
                    w_.number(n.threshold);
                    push(*n.body);
                } else {  // Always, Eventually, Historically, Once
                    // A new alternative of `Formula::Node` without a branch of its own lands here
                    // and compiles only if it has both `interval` and `child`.
                    open_variant(name, true);
                    interval(n.interval);
                    push(*n.child);
                }
            },
            f.node);
    }

    void expr(const Expr& e) {
        const std::string_view name = kExprNames[e.node.index()];
        std::visit(
            [&](const auto& n) {
                using T = std::decay_t<decltype(n)>;
                if constexpr (std::is_same_v<T, Binary>) {
                    open_variant(name, true);
                    w_.string(name_of(n.op));
                    push(*n.rhs);
                    push(*n.lhs);
                } else if constexpr (std::is_same_v<T, Call>) {
                    open_variant(name, true);
                    w_.string(n.name);
                    w_.begin_array();
                    // This closer lies above the outer array's closer, so the argument list ends
                    // before the variant's own array. A call without arguments queues nothing in
                    // between and gives `["f",[]]`.
                    push_end(Step::Kind::EndArray);
                    for (auto a = n.args.rbegin(); a != n.args.rend(); ++a) push(*a);
                } else {  // Literal, Variable: nothing nested
                    // With no children to wait for, the object is opened and closed in place and
                    // the stack stays untouched.
                    w_.begin_object();
                    w_.key(name);
                    if constexpr (std::is_same_v<T, Literal>) {
                        w_.number(n.value);
                    } else {
                        w_.string(n.name);
                    }
                    w_.end_object();
                }
            },
            e.node);
    }

    json::Writer w_;
    // Holds the closers of every open level and the siblings not written yet. It grows on the heap
    // with the depth of the tree and is empty again when `run` returns.
    std::vector<Step> steps_;
};

// ---------------------------------------------------------------------------
// Reading. Native recursion here is bounded by the reader's nesting limit:
// every level of the tree opens at least one JSON object.

using json::Reader;

Formula read_formula(Reader& r);
Expr read_expr(Reader& r);

/// Reads the array of a tuple variant, e.g. "tuple variant Formula::Until"
/// with 3 elements; `body(next)` reads the elements, calling `next()` before
/// each one.
template <class Body>
auto read_tuple(Reader& r, std::string_view type, std::string_view variant, std::size_t count,
                Body&& body) {
    // Two wordings of the same expectation: `expected` is for a value that is not an array at all,
    // `with_count` for an array that ends too early.
    std::string expected = "tuple variant ";
    expected += type;
    expected += "::";
    expected += variant;
    std::string with_count = expected;
    with_count += " with ";
    with_count += std::to_string(count);
    with_count += " elements";
    return r.read_seq(expected, [&] {
        std::size_t read = 0;
        auto next = [&] {
            // `read` counts the elements found so far, so it is raised only after this test. An
            // Until with an interval and a single operand fails on its third `next()` with
            // "invalid length 2".
            if (!r.next_element()) r.fail(json::invalid_length(read, with_count));
            ++read;
        };
        // The bodies take `next` by value, but it captures by reference, so each copy still
        // advances this one `read` counter.
        return body(next);
    });
}

/// A variant that holds content: a bare name is refused.
void need_content(Reader& r, json::Variant v, std::string_view expected) {
    // Callers pass "newtype variant" for a single field and "tuple variant" for an array of
    // fields. The test must come before the content is read, since a bare name such as `"Not"` has
    // none to consume.
    if (!v.has_content) r.fail_unit_variant(expected);
}

/// A member of a fieldless enumeration: "Name" or {"Name": null}.
template <class Enum, std::size_t N>
Enum read_name(Reader& r, const std::array<std::string_view, N>& names) {
    return r.read_enum(names, [&](json::Variant v) {
        // In the object form the null is still unread at this point and has to be consumed before
        // the reader can close the object.
        if (v.has_content) r.read_unit();
        return static_cast<Enum>(v.index);
    });
}

/// Refuses an interval whose lower bound is above its upper bound, or NaN,
/// as the parser and the builders do; the evaluators assume lower <= upper.
/// A negative lower bound stays: past operators read it.
void check_bounds(Reader& r, const TemporalInterval& interval) {
    // The explicit NaN test matters when there is no upper bound, where a NaN lower bound would
    // otherwise pass. A NaN upper bound needs no test of its own, because the comparison is then
    // false. Equal bounds such as [2, 2] pass.
    if (!std::isnan(interval.lower) && (!interval.upper || interval.lower <= *interval.upper)) return;
    auto number = [](double x) { return std::isnan(x) ? std::string("NaN") : json_number(x); };
    std::string found = "lower bound `" + number(interval.lower) + "`";
    // Without an upper bound only a NaN lower bound gets this far, and the message then names the
    // lower bound alone.
    if (interval.upper) found += " above upper bound `" + number(*interval.upper) + "`";
    r.fail("invalid value: " + found + ", expected an interval whose lower bound is at most its upper bound");
}

TemporalInterval read_interval(Reader& r) {
    return r.read_struct("struct Interval", [&](json::Form form) {
        // Null has to be tried first, as `read_f64` refuses it. Both forms of the interval share
        // this helper, so null means unbounded in either.
        auto read_upper = [&]() -> std::optional<double> {
            if (r.read_null()) return std::nullopt;
            return r.read_f64();
        };
        TemporalInterval interval;
        // The array form needs both elements: `[0]` fails with "invalid length 1", although the
        // object form `{"lower":0}` is accepted.
        if (form == json::Form::Array) {
            constexpr std::string_view expected = "struct Interval with 2 elements";
            if (!r.next_element()) r.fail(json::invalid_length(0, expected));
            interval.lower = r.read_f64();
            if (!r.next_element()) r.fail(json::invalid_length(1, expected));
            interval.upper = read_upper();
            check_bounds(r, interval);
            return interval;
        }
        bool have_lower = false;
        // A separate flag is needed because `interval.upper` is empty both before the member is
        // seen and after an explicit null. Testing the value instead would let
        // `{"upper":null,"upper":1}` through.
        bool have_upper = false;
        std::string key;
        while (r.next_key(key)) {
            if (key == "lower") {
                // Tested before the colon and the value are read, so the reported position is the
                // end of the repeated key.
                if (have_lower) r.fail(json::duplicate_field("lower"));
                r.colon();
                interval.lower = r.read_f64();
                have_lower = true;
            } else if (key == "upper") {
                if (have_upper) r.fail(json::duplicate_field("upper"));
                r.colon();
                interval.upper = read_upper();
                have_upper = true;
            } else {
                r.colon();
                // The value of an unknown member must still be consumed, or the next `next_key`
                // would start in the middle of it.
                r.skip_value();
            }
        }
        if (!have_lower) r.fail(json::missing_field("lower"));
        // Members may come in any order, so the bounds can be compared only after the object has
        // ended.
        check_bounds(r, interval);
        return interval;  // a missing "upper" is unbounded
    });
}

Predicate read_predicate(Reader& r) {
    return r.read_struct("struct Predicate", [&](json::Form form) {
        // Empty until read, so in the object form these also serve as the "already seen" flags for
        // duplicate and missing members.
        std::optional<Expr> lhs, rhs;
        std::optional<Comparison> op;
        if (form == json::Form::Array) {
            constexpr std::string_view expected = "struct Predicate with 3 elements";
            if (!r.next_element()) r.fail(json::invalid_length(0, expected));
            lhs = read_expr(r);
            if (!r.next_element()) r.fail(json::invalid_length(1, expected));
            op = read_name<Comparison>(r, comparison_names());
            if (!r.next_element()) r.fail(json::invalid_length(2, expected));
            rhs = read_expr(r);
        } else {
            std::string key;
            while (r.next_key(key)) {
                if (key == "lhs") {
                    if (lhs) r.fail(json::duplicate_field("lhs"));
                    r.colon();
                    lhs = read_expr(r);
                } else if (key == "op") {
                    if (op) r.fail(json::duplicate_field("op"));
                    r.colon();
                    op = read_name<Comparison>(r, comparison_names());
                } else if (key == "rhs") {
                    if (rhs) r.fail(json::duplicate_field("rhs"));
                    r.colon();
                    rhs = read_expr(r);
                } else {
                    r.colon();
                    r.skip_value();
                }
            }
            // When several members are missing, the first in the order lhs, op, rhs is the one
            // reported.
            if (!lhs) r.fail(json::missing_field("lhs"));
            if (!op) r.fail(json::missing_field("op"));
            if (!rhs) r.fail(json::missing_field("rhs"));
        }
        // All three are set here: the array branch has read each of them, and the object branch
        // has failed on any that is absent.
        return Predicate{std::move(*lhs), *op, std::move(*rhs)};
    });
}

Expr read_expr(Reader& r) {
    return r.read_enum(kExprNames, [&](json::Variant v) -> Expr {
        const std::string_view name = kExprNames[v.index];
        switch (static_cast<ExprKind>(v.index)) {
        case ExprKind::Binary:
            need_content(r, v, "tuple variant");
            return read_tuple(r, "Expr", name, 3, [&](auto next) {
                next();
                const auto op = read_name<BinaryOp>(r, binary_names());
                next();
                // Each operand is read in a statement of its own. As arguments of one call they
                // could be read in either order, since C++ leaves that order unspecified, and the
                // operands might then be swapped.
                Expr lhs = read_expr(r);
                next();
                Expr rhs = read_expr(r);
                return Expr::binary(op, std::move(lhs), std::move(rhs));
            });
        case ExprKind::Call:
            need_content(r, v, "tuple variant");
            return read_tuple(r, "Expr", name, 2, [&](auto next) {
                next();
                std::string function = r.read_string();
                next();
                // The arguments form an inner array with its own end, so any number is accepted,
                // including none. Whether the function exists or takes that many is not checked.
                std::vector<Expr> args = r.read_seq("a sequence", [&] {
                    std::vector<Expr> a;
                    while (r.next_element()) a.push_back(read_expr(r));
                    return a;
                });
                return Expr::call(std::move(function), std::move(args));
            });
        case ExprKind::Literal:
            need_content(r, v, "newtype variant");
            // Null is refused here, so a NaN or infinite literal, which is written as null, does
            // not read back.
            return Expr::literal(r.read_f64());
        case ExprKind::Variable:
            need_content(r, v, "newtype variant");
            return Expr::variable(r.read_string());
        }
        // Each name in the table has a case above that returns, so this is reached only if table
        // and enum have drifted apart. `fail` does not return, which is why no value follows.
        r.fail("read_expr(): unknown variant index");
    });
}

Formula read_formula(Reader& r) {
    return r.read_enum(kFormulaNames, [&](json::Variant v) -> Formula {
        const std::string_view name = kFormulaNames[v.index];
        // Kept in a local so that the lambdas of the shared cases below can still tell which
        // variant they are building.
        const auto kind = static_cast<FormulaKind>(v.index);
        switch (kind) {
        case FormulaKind::Predicate:
            need_content(r, v, "newtype variant");
            return Formula(read_predicate(r));
        case FormulaKind::Not:
            need_content(r, v, "newtype variant");
            return Formula::negation(read_formula(r));
        case FormulaKind::Next:
            need_content(r, v, "newtype variant");
            return Formula::next(read_formula(r));
        // These three share the layout [lhs, rhs], so they are read alike and differ only in the
        // builder called at the end.
        case FormulaKind::And:
        case FormulaKind::Or:
        case FormulaKind::Implies:
            need_content(r, v, "tuple variant");
            return read_tuple(r, "Formula", name, 2, [&](auto next) {
                next();
                Formula lhs = read_formula(r);
                next();
                Formula rhs = read_formula(r);
                if (kind == FormulaKind::And) return Formula::conjunction(std::move(lhs), std::move(rhs));
                if (kind == FormulaKind::Or) return Formula::disjunction(std::move(lhs), std::move(rhs));
                return Formula::implication(std::move(lhs), std::move(rhs));
            });
        case FormulaKind::Always:
        case FormulaKind::Eventually:
        case FormulaKind::Historically:
        case FormulaKind::Once:
            need_content(r, v, "tuple variant");
            return read_tuple(r, "Formula", name, 2, [&](auto next) {
                next();
                const TemporalInterval interval = read_interval(r);
                next();
                Formula child = read_formula(r);
                switch (kind) {
                case FormulaKind::Always: return Formula::always(interval, std::move(child));
                case FormulaKind::Eventually: return Formula::eventually(interval, std::move(child));
                case FormulaKind::Historically: return Formula::historically(interval, std::move(child));
                // Stands for `Once`, the one kind of this group not named above, and gives the
                // lambda a return on every path.
                default: return Formula::once(interval, std::move(child));
                }
            });
        case FormulaKind::Until:
        case FormulaKind::Since:
            need_content(r, v, "tuple variant");
            return read_tuple(r, "Formula", name, 3, [&](auto next) {
                next();
                // The interval comes first, ahead of both operands, just as `TreeWriter::formula`
                // writes it.
                const TemporalInterval interval = read_interval(r);
                next();
                Formula lhs = read_formula(r);
                next();
                Formula rhs = read_formula(r);
                if (kind == FormulaKind::Until) return Formula::until(interval, std::move(lhs), std::move(rhs));
                return Formula::since(interval, std::move(lhs), std::move(rhs));
            });
        case FormulaKind::Probabilistic:
            need_content(r, v, "tuple variant");
            return read_tuple(r, "Formula", name, 3, [&](auto next) {
                next();
                // Probabilistic operators have their own name table, so "Equal", valid in a
                // predicate, is refused here.
                const auto op = read_name<ProbComparison>(r, prob_names());
                next();
                const double threshold = r.read_f64();
                next();
                Formula body = read_formula(r);
                return Formula::probabilistic(op, threshold, std::move(body));
            });
        }
        r.fail("read_formula(): unknown variant index");
    });
}

// Every failure names a position: one that no enclosing array or record
// placed (a bare variant name where content is needed, at the top or inside
// variant objects only) points where the reader stopped.
template <class T, class Read>
Result<T> read_text(std::string_view text, const char* what, Read read) {
    json::Error e;
    auto value = json::read_document(text, e, [&](Reader& r) {
        try {
            return read(r);
        } catch (json::Error& failure) {
            // The failure is caught by reference, so the position filled in here stays in the
            // object that the bare `throw` passes on to `read_document`.
            r.place(failure);
            throw;
        }
    });
    // `what` is the noun in the rendered message, as in "invalid formula JSON: ...".
    if (!value) return err::InvalidJson{what, e.text()};
    return std::move(*value);
}

}  // namespace

std::string write_formula_json(const Formula& formula) {
    std::string out;
    // The writer is a temporary that lives for this statement only; the finished text is left in
    // `out`.
    TreeWriter(out).run({Step::Kind::Formula, &formula});
    return out;
}

std::string write_expr_json(const Expr& expr) {
    std::string out;
    TreeWriter(out).run({Step::Kind::Expr, &expr});
    return out;
}

std::string write_interval_json(const TemporalInterval& interval) {
    std::string out;
    TreeWriter(out).interval(interval);
    return out;
}

Result<Formula> read_formula_json(std::string_view text) {
    return read_text<Formula>(text, "formula", read_formula);
}

Result<Expr> read_expr_json(std::string_view text) {
    return read_text<Expr>(text, "term", read_expr);
}

Result<TemporalInterval> read_interval_json(std::string_view text) {
    return read_text<TemporalInterval>(text, "interval", read_interval);
}

}  // namespace korvel::formula
