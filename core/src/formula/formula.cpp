// Construction, destruction, copy and equality of the trees. Every walk uses
// an explicit stack so that arbitrarily deep trees cannot overflow the native
// stack.
#include "formula/formula.h"

#include <algorithm>  // sort, unique
#include <array>
#include <cmath>  // isnan, signbit, isfinite
#include <initializer_list>
#include <type_traits>
#include <utility>

#include "number_format.h"

namespace korvel::formula {

namespace {

// The columns of the operator tables of formula.h, indexed by enumerator.
#define KORVEL_SPELLING(name, spelling, ...) spelling,
// The JSON names are the enumerators themselves turned into strings, so renaming a member in a
// table also changes the JSON form.
#define KORVEL_NAME(name, ...) #name,
#define KORVEL_PRECEDENCE(name, spelling, precedence) precedence,
// Each array expands the same table as its enum, so element i belongs to the enumerator with value
// i: Div is the fourth row, has the value 3, and kBinarySpelling[3] is "/".
constexpr std::string_view kBinarySpelling[] = {KORVEL_BINARY_OPS(KORVEL_SPELLING)};
constexpr std::string_view kBinaryName[] = {KORVEL_BINARY_OPS(KORVEL_NAME)};
constexpr int kBinaryPrecedence[] = {KORVEL_BINARY_OPS(KORVEL_PRECEDENCE)};
constexpr std::string_view kComparisonSpelling[] = {KORVEL_COMPARISONS(KORVEL_SPELLING)};
constexpr std::string_view kComparisonName[] = {KORVEL_COMPARISONS(KORVEL_NAME)};
constexpr std::string_view kProbSpelling[] = {KORVEL_PROB_COMPARISONS(KORVEL_SPELLING)};
constexpr std::string_view kProbName[] = {KORVEL_PROB_COMPARISONS(KORVEL_NAME)};
#undef KORVEL_SPELLING
#undef KORVEL_NAME
#undef KORVEL_PRECEDENCE

// Whether `e` (possibly null) has children of its own.
bool compound(const Expr* e) {
    if (e == nullptr) return false;
    // Moving a Binary out leaves a shell that is still a Binary but holds two null pointers; such
    // a shell has to count as childless.
    if (const auto* b = std::get_if<Binary>(&e->node)) return b->lhs != nullptr || b->rhs != nullptr;
    if (const auto* k = std::get_if<Call>(&e->node)) return !k->args.empty();
    return false;
}

// True when `e` has a child that itself has children; only then can the
// default member-wise destruction recurse more than one level.
bool has_grandchildren(const Expr& e) {
    if (const auto* b = std::get_if<Binary>(&e.node)) return compound(b->lhs.get()) || compound(b->rhs.get());
    if (const auto* k = std::get_if<Call>(&e.node)) {
        for (const Expr& a : k->args)
            if (compound(&a)) return true;
    }
    return false;
}

// Moves the compound children of `e` onto `out`; leaf children stay and die
// with `e`. Parking leaves on `out` as well would let it grow with the length
// of a one-sided chain (0 - (0 - (0 - ...))), a fresh heap block per tree.
void detach_children(Expr& e, std::vector<Expr>& out) {
    if (auto* b = std::get_if<Binary>(&e.node)) {
        for (std::unique_ptr<Expr>* child : {&b->lhs, &b->rhs}) {
            if (compound(child->get())) {
                // The move takes the child's operands and leaves a shell in its box, so the reset
                // below frees the box without descending. When the vector grows it moves its
                // elements, which relies on Expr's move constructor being noexcept; otherwise it
                // would copy them deeply.
                out.push_back(std::move(**child));
                child->reset();
            }
        }
    } else if (auto* k = std::get_if<Call>(&e.node)) {
        for (Expr& a : k->args)
            if (compound(&a)) out.push_back(std::move(a));
        // Clearing has to wait until the compound arguments are moved out: what dies here is then
        // only shells and leaves.
        k->args.clear();
    }
}

// The formula children of a node, in order (at most two).
template <class F>
auto children_of(F& f) {
    using Ptr = std::conditional_t<std::is_const_v<F>, const std::unique_ptr<Formula>*,
                                   std::unique_ptr<Formula>*>;
    // The slots address the owning pointers rather than the formulas, so the destructor can move a
    // child out and reset its box through them. Slots from count onward stay null.
    struct Out {
        std::array<Ptr, 2> slot{nullptr, nullptr};
        int count = 0;
    } out;
    std::visit(
        [&](auto& n) {
            using T = std::decay_t<decltype(n)>;
            if constexpr (std::is_same_v<T, Not> || std::is_same_v<T, Next> ||
                          std::is_same_v<T, Always> || std::is_same_v<T, Eventually> ||
                          std::is_same_v<T, Historically> || std::is_same_v<T, Once>) {
                out.slot[0] = &n.child;
                out.count = 1;
            } else if constexpr (std::is_same_v<T, Probabilistic>) {
                out.slot[0] = &n.body;
                out.count = 1;
            } else if constexpr (std::is_same_v<T, Predicate>) {
                // A predicate also has lhs and rhs, but they are Expr values, so it must be caught
                // before the last branch.
                out.count = 0;
            } else {
                // What remains must have two formula operands: And, Or, Implies, Until and Since.
                // A new alternative with a single child has to join a list above, or this branch
                // does not compile.
                out.slot[0] = &n.lhs;
                out.slot[1] = &n.rhs;
                out.count = 2;
            }
        },
        f.node);
    // The slots point into f.node, so they dangle once another alternative is assigned to it.
    return out;
}

bool has_grandchildren(const Formula& f) {
    auto c = children_of(f);
    for (int i = 0; i < c.count; ++i) {
        const Formula* child = c.slot[i]->get();
        if (child == nullptr) continue;
        // The count alone does not prove that a grandchild exists: a moved-from Not still reports
        // one child, whose pointer is null. Hence the test of the pointer itself.
        auto cc = children_of(*child);
        for (int j = 0; j < cc.count; ++j)
            if (*cc.slot[j]) return true;
    }
    return false;
}

}  // namespace

// These seven lookups use the enumerator's value directly as the index, so op must be one of the
// declared members.
std::string_view spelling(BinaryOp op) { return kBinarySpelling[static_cast<std::size_t>(op)]; }
std::string_view spelling(Comparison op) { return kComparisonSpelling[static_cast<std::size_t>(op)]; }
std::string_view spelling(ProbComparison op) { return kProbSpelling[static_cast<std::size_t>(op)]; }
int precedence(BinaryOp op) { return kBinaryPrecedence[static_cast<std::size_t>(op)]; }
std::string_view name_of(BinaryOp op) { return kBinaryName[static_cast<std::size_t>(op)]; }
std::string_view name_of(Comparison op) { return kComparisonName[static_cast<std::size_t>(op)]; }
std::string_view name_of(ProbComparison op) { return kProbName[static_cast<std::size_t>(op)]; }

// ---------------------------------------------------------------------------
// Expr

Expr::~Expr() {
    // A node with only leaves below it, such as x + 1, is left to the member-wise destruction and
    // needs no work list. This early return also ends the nested destructor calls for the nodes
    // emptied below.
    if (!has_grandchildren(*this)) return;
    std::vector<Expr> pending;
    detach_children(*this, pending);
    while (!pending.empty()) {
        // The node must leave the vector before pop_back destroys its slot, and it must be a local
        // value rather than a reference, because detach_children may make the vector reallocate.
        Expr e = std::move(pending.back());
        pending.pop_back();
        // Afterwards `e` holds no compound child, so its destructor returns at the first test. For
        // (a + b) * (c + d) both sums are parked first; then c + d is popped and dies with its
        // leaves, and a + b follows.
        detach_children(e, pending);
    }
}

Expr& Expr::operator=(Expr&& other) noexcept {
    // Without this test a self-move would carry the tree into `old` and destroy it there.
    if (this != &other) {
        // `other` may be a subtree of this tree. Moving the whole tree into `old` keeps that
        // subtree's heap node alive until the next line has emptied it.
        Expr old(std::move(*this));  // the old tree dies iteratively with `old`
        node = std::move(other.node);
    }
    return *this;
}

// clone_expr builds its result from default nodes and moves. If it copied an Expr instead, it
// would call this constructor again without end.
Expr::Expr(const Expr& other) : Expr(clone_expr(other)) {}

Expr& Expr::operator=(const Expr& other) {
    // The clone is complete before the old tree is touched, so an exception during the copy leaves
    // this tree unchanged, and `other` may be a part of it.
    if (this != &other) *this = clone_expr(other);
    return *this;
}

Expr Expr::binary(BinaryOp op, Expr lhs, Expr rhs) {
    // The terms arrive by value: an rvalue argument is only moved into its box, while an lvalue
    // argument has already been copied deeply.
    return Expr(Binary{op, std::make_unique<Expr>(std::move(lhs)), std::make_unique<Expr>(std::move(rhs))});
}
Expr Expr::call(std::string name, std::vector<Expr> args) { return Expr(Call{std::move(name), std::move(args)}); }
Expr Expr::literal(double value) { return Expr(Literal{value}); }
Expr Expr::variable(std::string name) { return Expr(Variable{std::move(name)}); }
Expr Expr::negation(Expr operand) { return binary(BinaryOp::Sub, literal(0.0), std::move(operand)); }

// ---------------------------------------------------------------------------
// Formula

FormulaChildren Formula::children() const {
    const auto c = children_of(*this);
    FormulaChildren out;
    // The result borrows plain pointers from the boxes, so it is valid only as long as this
    // formula keeps its node.
    for (int i = 0; i < c.count; ++i) out.items[static_cast<std::size_t>(i)] = c.slot[i]->get();
    out.count = static_cast<std::size_t>(c.count);
    return out;
}

const TemporalInterval* Formula::interval() const {
    return std::visit(
        [](const auto& n) -> const TemporalInterval* {
            // The choice depends on whether the alternative has a member called interval, so a new
            // alternative with one is covered without a change here. The pointer returned aims
            // into this node.
            if constexpr (requires { n.interval; }) {
                return &n.interval;
            } else {
                return nullptr;
            }
        },
        node);
}

Formula::~Formula() {
    if (!has_grandchildren(*this)) return;
    std::vector<Formula> pending;
    // Only children with children of their own are parked; the others die
    // with their parent at once (see detach_children of Expr).
    auto detach = [&pending](Formula& f) {
        auto c = children_of(f);
        for (int i = 0; i < c.count; ++i) {
            // A predicate has a count of 0 and stays with its parent; its two terms are released
            // by the destructor of Expr. The null test covers children that were moved out
            // earlier.
            if (*c.slot[i] && children_of(**c.slot[i]).count > 0) {
                pending.push_back(std::move(**c.slot[i]));
                c.slot[i]->reset();
            }
        }
    };
    detach(*this);
    while (!pending.empty()) {
        // As in the destructor of Expr, the nested destructor of `f` finds nothing to park. For
        // not (not (not p)) the two inner negations pass through `pending` one after the other,
        // and p dies with the innermost.
        Formula f = std::move(pending.back());
        pending.pop_back();
        detach(f);
    }
}

Formula& Formula::operator=(Formula&& other) noexcept {
    if (this != &other) {
        // As in Expr, this keeps `other` alive when it is a subtree of the formula being replaced.
        Formula old(std::move(*this));
        node = std::move(other.node);
    }
    return *this;
}

Formula::Formula(const Formula& other) : Formula(clone_formula(other)) {}

Formula& Formula::operator=(const Formula& other) {
    if (this != &other) *this = clone_formula(other);
    return *this;
}

namespace {
// The builders wrap each formula argument here, which gives it its owner and keeps children
// non-null. Cloning and comparison rely on that and dereference children without a test.
std::unique_ptr<Formula> boxed(Formula f) { return std::make_unique<Formula>(std::move(f)); }
}  // namespace

Formula Formula::predicate(Expr lhs, Comparison op, Expr rhs) {
    return Formula(Predicate{std::move(lhs), op, std::move(rhs)});
}
Formula Formula::negation(Formula child) { return Formula(Not{boxed(std::move(child))}); }
Formula Formula::conjunction(Formula lhs, Formula rhs) {
    return Formula(And{boxed(std::move(lhs)), boxed(std::move(rhs))});
}
Formula Formula::disjunction(Formula lhs, Formula rhs) {
    return Formula(Or{boxed(std::move(lhs)), boxed(std::move(rhs))});
}
Formula Formula::implication(Formula lhs, Formula rhs) {
    return Formula(Implies{boxed(std::move(lhs)), boxed(std::move(rhs))});
}
Formula Formula::always(TemporalInterval interval, Formula child) {
    // The builders store the interval as given; checking its bounds is the separate step
    // validate_interval.
    return Formula(Always{interval, boxed(std::move(child))});
}
Formula Formula::eventually(TemporalInterval interval, Formula child) {
    return Formula(Eventually{interval, boxed(std::move(child))});
}
Formula Formula::until(TemporalInterval interval, Formula lhs, Formula rhs) {
    return Formula(Until{interval, boxed(std::move(lhs)), boxed(std::move(rhs))});
}
Formula Formula::next(Formula child) { return Formula(Next{boxed(std::move(child))}); }
Formula Formula::since(TemporalInterval interval, Formula lhs, Formula rhs) {
    return Formula(Since{interval, boxed(std::move(lhs)), boxed(std::move(rhs))});
}
Formula Formula::historically(TemporalInterval interval, Formula child) {
    return Formula(Historically{interval, boxed(std::move(child))});
}
Formula Formula::once(TemporalInterval interval, Formula child) {
    return Formula(Once{interval, boxed(std::move(child))});
}
Formula Formula::probabilistic(ProbComparison op, double threshold, Formula body) {
    // Threshold and comparison are stored unchecked as well; see validate_probability.
    return Formula(Probabilistic{op, threshold, boxed(std::move(body))});
}

// ---------------------------------------------------------------------------
// Copy

Expr clone_expr(const Expr& source) {
    Expr root;
    // Each entry pairs a source node with a placeholder that already sits in its final place in
    // the copy. The placeholders must not move while a pointer to them is on the list.
    std::vector<std::pair<const Expr*, Expr*>> work{{&source, &root}};
    // Leaves are copied on the spot: left on the work list, the leaves of a
    // one-sided chain ((x + 1) + 1) + ... would pile up there.
    auto copy = [&work](const Expr& from, Expr& to) {
        if (const auto* l = std::get_if<Literal>(&from.node)) {
            to.node = *l;
        } else if (const auto* v = std::get_if<Variable>(&from.node)) {
            to.node = *v;
        } else {
            work.emplace_back(&from, &to);
        }
    };
    // For ((x + 1) + 1) the list holds one entry at a time: first the whole term, then x + 1,
    // whose leaves are copied at once.
    while (!work.empty()) {
        auto [from, to] = work.back();
        work.pop_back();
        switch (from->kind()) {
        case ExprKind::Binary: {
            const auto& b = std::get<Binary>(from->node);
            to->node = Binary{b.op, std::make_unique<Expr>(), std::make_unique<Expr>()};
            auto& nb = std::get<Binary>(to->node);
            copy(*b.rhs, *nb.rhs);
            copy(*b.lhs, *nb.lhs);
            break;
        }
        case ExprKind::Call: {
            const auto& c = std::get<Call>(from->node);
            // The vector gets its final size at once, because pointers to its elements go onto the
            // work list and later growth would invalidate them.
            to->node = Call{c.name, std::vector<Expr>(c.args.size())};
            auto& nc = std::get<Call>(to->node);
            // The index is unsigned, so it is tested before it is decremented: two arguments give
            // 1, then 0, and an empty list gives no pass.
            for (std::size_t i = c.args.size(); i-- > 0;) copy(c.args[i], nc.args[i]);
            break;
        }
        // The two leaf cases are reached only when the source itself is a leaf; other leaves are
        // handled by the lambda.
        case ExprKind::Literal: to->node = std::get<Literal>(from->node); break;
        case ExprKind::Variable: to->node = std::get<Variable>(from->node); break;
        }
    }
    return root;
}

Predicate clone_predicate(const Predicate& p) { return Predicate{clone_expr(p.lhs), p.op, clone_expr(p.rhs)}; }

Formula clone_formula(const Formula& source) {
    // Formula has no default constructor, so a Not without a child serves as placeholder. The
    // destructor tolerates its null child, so a half-built copy can be released if an allocation
    // throws.
    Formula root(Not{});
    std::vector<std::pair<const Formula*, Formula*>> work{{&source, &root}};
    while (!work.empty()) {
        auto [from, to] = work.back();
        work.pop_back();
        std::visit(
            [&](const auto& n) {
                using T = std::decay_t<decltype(n)>;
                if constexpr (std::is_same_v<T, Predicate>) {
                    // Reached only when the whole source is a predicate; predicates further down
                    // are copied in the loop over the children.
                    to->node = clone_predicate(n);
                } else if constexpr (std::is_same_v<T, Not> || std::is_same_v<T, Next>) {
                    to->node = T{std::make_unique<Formula>(Not{})};
                } else if constexpr (std::is_same_v<T, And> || std::is_same_v<T, Or> ||
                                     std::is_same_v<T, Implies>) {
                    to->node = T{std::make_unique<Formula>(Not{}), std::make_unique<Formula>(Not{})};
                } else if constexpr (std::is_same_v<T, Until> || std::is_same_v<T, Since>) {
                    to->node = T{n.interval, std::make_unique<Formula>(Not{}), std::make_unique<Formula>(Not{})};
                } else if constexpr (std::is_same_v<T, Probabilistic>) {
                    to->node = T{n.op, n.threshold, std::make_unique<Formula>(Not{})};
                } else {
                    // Always, Eventually, Historically and Once are left: an interval followed by
                    // one child.
                    to->node = T{n.interval, std::make_unique<Formula>(Not{})};
                }
            },
            from->node);
        // Predicates are copied on the spot, for the reason given in clone_expr.
        auto src = children_of(*from);
        // The slots of the copy may be taken only now, after its node has received its final
        // alternative. Both sides hold the same one, so the count of the source fits both.
        auto dst = children_of(*to);
        for (int i = src.count; i-- > 0;) {
            if (const auto* p = std::get_if<Predicate>(&(*src.slot[i])->node))
                (*dst.slot[i])->node = clone_predicate(*p);
            else
                work.emplace_back(src.slot[i]->get(), dst.slot[i]->get());
        }
    }
    return root;
}

// ---------------------------------------------------------------------------
// Equality

bool same_number(double a, double b) {
    // NaN is unequal to itself, so without this test a tree with a NaN literal would differ from
    // its own copy.
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
    // The == operator takes 0 and -0 for equal; only the sign bit tells them apart.
    return a == b && std::signbit(a) == std::signbit(b);
}

bool operator==(const TemporalInterval& a, const TemporalInterval& b) {
    if (!same_number(a.lower, b.lower)) return false;
    // An absent bound equals only another absent one: [0, inf) and [0, 5] differ here. After this
    // test, checking one side for a value is enough.
    if (a.upper.has_value() != b.upper.has_value()) return false;
    return !a.upper || same_number(*a.upper, *b.upper);
}

bool operator==(const Expr& a, const Expr& b) {
    std::vector<std::pair<const Expr*, const Expr*>> work{{&a, &b}};
    while (!work.empty()) {
        auto [x, y] = work.back();
        work.pop_back();
        // Equal kinds are the precondition for the std::get calls on `y` below, which would throw
        // on another alternative.
        if (x->kind() != y->kind()) return false;
        switch (x->kind()) {
        case ExprKind::Binary: {
            const auto& bx = std::get<Binary>(x->node);
            const auto& by = std::get<Binary>(y->node);
            if (bx.op != by.op) return false;
            work.emplace_back(bx.rhs.get(), by.rhs.get());
            work.emplace_back(bx.lhs.get(), by.lhs.get());
            break;
        }
        case ExprKind::Call: {
            const auto& cx = std::get<Call>(x->node);
            const auto& cy = std::get<Call>(y->node);
            // The sizes must match before the loop uses one index for both argument lists.
            if (cx.name != cy.name || cx.args.size() != cy.args.size()) return false;
            for (std::size_t i = cx.args.size(); i-- > 0;) work.emplace_back(&cx.args[i], &cy.args[i]);
            break;
        }
        case ExprKind::Literal:
            if (!same_number(std::get<Literal>(x->node).value, std::get<Literal>(y->node).value)) return false;
            break;
        case ExprKind::Variable:
            if (std::get<Variable>(x->node).name != std::get<Variable>(y->node).name) return false;
            break;
        }
    }
    return true;
}

bool operator==(const Predicate& a, const Predicate& b) { return a.op == b.op && a.lhs == b.lhs && a.rhs == b.rhs; }

bool operator==(const Formula& a, const Formula& b) {
    std::vector<std::pair<const Formula*, const Formula*>> work{{&a, &b}};
    while (!work.empty()) {
        auto [x, y] = work.back();
        work.pop_back();
        if (x->kind() != y->kind()) return false;
        bool same = std::visit(
            [&](const auto& n) {
                using T = std::decay_t<decltype(n)>;
                // The kinds were compared above, so `y` holds the same alternative and this get
                // cannot throw.
                const T& m = std::get<T>(y->node);
                if constexpr (std::is_same_v<T, Predicate>) {
                    // The terms have to be compared here, because children_of reports no children
                    // for a predicate.
                    return n == m;
                } else if constexpr (std::is_same_v<T, Probabilistic>) {
                    return n.op == m.op && same_number(n.threshold, m.threshold);
                } else if constexpr (requires { n.interval; }) {
                    return n.interval == m.interval;
                } else {
                    // Not, And, Or, Implies and Next carry no data besides their children, which
                    // are compared by the pairs pushed below.
                    return true;
                }
            },
            x->node);
        if (!same) return false;
        auto cx = children_of(*x);
        auto cy = children_of(*y);
        for (int i = cx.count; i-- > 0;) work.emplace_back(cx.slot[i]->get(), cy.slot[i]->get());
    }
    return true;
}

// ---------------------------------------------------------------------------
// Walks

std::size_t formula_depth(const Formula& formula) {
    std::size_t deepest = 0;
    // Each entry carries its own level, so no return path is needed to add up the depth. For
    // always over (p and q) the levels are 1, 2, 3 and 3, which gives 3. Arithmetic terms do not
    // count.
    std::vector<std::pair<const Formula*, std::size_t>> work{{&formula, 1}};
    while (!work.empty()) {
        auto [f, level] = work.back();
        work.pop_back();
        if (level > deepest) deepest = level;
        auto c = children_of(*f);
        for (int i = 0; i < c.count; ++i) work.emplace_back(c.slot[i]->get(), level + 1);
    }
    return deepest;
}

bool formula_is_temporal(const Formula& formula) {
    std::vector<const Formula*> work{&formula};
    while (!work.empty()) {
        const Formula* f = work.back();
        work.pop_back();
        switch (f->kind()) {
        case FormulaKind::Always:
        case FormulaKind::Eventually:
        case FormulaKind::Until:
        case FormulaKind::Next:
        case FormulaKind::Since:
        case FormulaKind::Historically:
        case FormulaKind::Once: return true;
        // These kinds do not decide the answer, so the search goes on in their children, including
        // the body of a Probabilistic. Without a default label a compiler can warn when
        // FormulaKind gains a member.
        case FormulaKind::Predicate:
        case FormulaKind::Not:
        case FormulaKind::And:
        case FormulaKind::Or:
        case FormulaKind::Implies:
        case FormulaKind::Probabilistic: break;
        }
        auto c = children_of(*f);
        for (int i = c.count; i-- > 0;) work.push_back(c.slot[i]->get());
    }
    return false;
}

std::vector<std::string> formula_variables(const Formula& formula) {
    std::vector<std::string> names;
    std::vector<const Formula*> formulas{&formula};
    // The work runs in two phases: the formulas are walked first to gather both terms of each
    // predicate, then the terms are walked for names. The pointers borrow from `formula`, which is
    // not changed meanwhile.
    std::vector<const Expr*> terms;
    while (!formulas.empty()) {
        const Formula* f = formulas.back();
        formulas.pop_back();
        if (const auto* p = std::get_if<Predicate>(&f->node)) {
            terms.push_back(&p->lhs);
            terms.push_back(&p->rhs);
        }
        auto c = children_of(*f);
        for (int i = c.count; i-- > 0;) formulas.push_back(c.slot[i]->get());
    }
    while (!terms.empty()) {
        const Expr* e = terms.back();
        terms.pop_back();
        switch (e->kind()) {
        case ExprKind::Binary: {
            const auto& b = std::get<Binary>(e->node);
            terms.push_back(b.lhs.get());
            terms.push_back(b.rhs.get());
            break;
        }
        case ExprKind::Call:
            // Only the arguments are followed; the name of the function is not a variable and is
            // left out.
            for (const Expr& a : std::get<Call>(e->node).args) terms.push_back(&a);
            break;
        case ExprKind::Literal: break;
        case ExprKind::Variable: names.push_back(std::get<Variable>(e->node).name); break;
        }
    }
    // std::unique removes only neighbouring duplicates, so sorting must come first: x, y, x
    // becomes x, x, y and then x, y. It also makes the result independent of the order of the
    // walk.
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

Result<TemporalInterval> validate_interval(double lower, std::optional<double> upper) {
    // The finiteness test is needed for NaN as well, since NaN < 0 is false and would pass the
    // second test alone.
    if (!std::isfinite(lower) || lower < 0.0) {
        return CoreError::invalid_config(
            "interval", "an interval lower bound must be finite and at least 0, found " + display_number(lower));
    }
    if (upper && !std::isfinite(*upper)) {
        return CoreError::invalid_config(
            "interval",
            "an interval upper bound must be finite; leave it unbounded for inf, found " + display_number(*upper));
    }
    // Both bounds are finite by now, so the comparison is meaningful. Equal bounds are accepted:
    // [2, 2] is a valid interval.
    if (upper && lower > *upper) {
        return CoreError::invalid_config("interval", "interval lower bound " + display_number(lower) +
                                                         " is greater than upper bound " + display_number(*upper));
    }
    return TemporalInterval{lower, upper};
}

Result<ProbComparison> validate_probability(double threshold, std::string_view comparison) {
    // The range test is written as a negation so that NaN, for which both comparisons are false,
    // is refused. Both 0 and 1 are allowed.
    if (!(threshold >= 0.0 && threshold <= 1.0)) return err::ThresholdOutOfRange{threshold};
    // The position in the table is the enumerator's value, which makes the cast valid: "<="
    // matches at index 2, which is LessEqual. The text must match exactly, so one with a space
    // around it is unknown.
    for (std::size_t i = 0; i < kProbComparisonCount; ++i)
        if (kProbSpelling[i] == comparison) return static_cast<ProbComparison>(i);
    return err::UnknownComparison{std::string(comparison)};
}

}  // namespace korvel::formula
