#include "semantics/stream.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <variant>

#include "semantics/stream_nodes.h"

namespace korvel::semantics {

using namespace formula;
using detail::kInf;

namespace {

constexpr const char* kFutureNested =
    "a future-time operator nested inside a past-time operator or the operand of until, since, "
    "or next; evaluate this formula offline instead";
constexpr const char* kMixedJunction =
    "a boolean junction mixing a next-delayed branch with a time-delayed one; monitor them as "
    "separate formulas, or evaluate this one offline";
constexpr const char* kProbabilistic = "probabilistic operators need the statistical monitor";
constexpr const char* kTooDeep =
    "a formula nested more than 2000 levels deep (operators and terms together); evaluate this "
    "formula offline instead";

/// The compiler and the node tree walk formulas recursively, so nesting is
/// bounded well below what a thread's stack holds: about 300 bytes of stack
/// a level, so 2000 levels fit in a 1 MiB thread stack.
constexpr std::size_t kMaxNesting = 2000;

/// The deepest chain of formula and term nodes, counted without recursion.
std::size_t nesting_depth(const Formula& root) {
    struct Item {
        const Formula* f;
        const Expr* e;
        std::size_t depth;
    };
    std::vector<Item> stack{{&root, nullptr, 1}};
    std::size_t deepest = 0;
    while (!stack.empty()) {
        const Item it = stack.back();
        stack.pop_back();
        deepest = std::max(deepest, it.depth);
        if (deepest > kMaxNesting) return deepest;
        const std::size_t d = it.depth + 1;
        if (it.e) {
            if (const auto* b = std::get_if<Binary>(&it.e->node)) {
                stack.push_back({nullptr, b->lhs.get(), d});
                stack.push_back({nullptr, b->rhs.get(), d});
            } else if (const auto* c = std::get_if<Call>(&it.e->node)) {
                for (const Expr& a : c->args) stack.push_back({nullptr, &a, d});
            }
            continue;
        }
        std::visit(
            [&](const auto& n) {
                using N = std::decay_t<decltype(n)>;
                if constexpr (std::is_same_v<N, Predicate>) {
                    stack.push_back({nullptr, &n.lhs, d});
                    stack.push_back({nullptr, &n.rhs, d});
                } else if constexpr (requires { n.child; }) {
                    stack.push_back({n.child.get(), nullptr, d});
                } else if constexpr (requires { n.body; }) {
                    stack.push_back({n.body.get(), nullptr, d});
                } else {
                    stack.push_back({n.lhs.get(), nullptr, d});
                    stack.push_back({n.rhs.get(), nullptr, d});
                }
            },
            it.f->node);
    }
    return deepest;
}

template <class Node>
std::pair<const Formula*, const Formula*> operands(const Formula& f) {
    const auto& n = std::get<Node>(f.node);
    return {n.lhs.get(), n.rhs.get()};
}

/// The child of a one-operand node (the body of P).
const Formula& only_child(const Formula& f) {
    switch (f.kind()) {
        case FormulaKind::Always: return *std::get<Always>(f.node).child;
        case FormulaKind::Eventually: return *std::get<Eventually>(f.node).child;
        case FormulaKind::Next: return *std::get<Next>(f.node).child;
        case FormulaKind::Historically: return *std::get<Historically>(f.node).child;
        case FormulaKind::Once: return *std::get<Once>(f.node).child;
        case FormulaKind::Probabilistic: return *std::get<Probabilistic>(f.node).body;
        default: return *std::get<Not>(f.node).child;  // callers pass one-operand nodes only
    }
}

/// Facts about the subformulas of one formula, each computed once: the
/// checks and the builder ask them at every level, which would otherwise
/// cost time quadratic in the nesting depth.
class Facts {
public:
    /// An Always, Eventually, Until or Next occurs in the subtree.
    bool future(const Formula& f) {
        if (auto it = future_.find(&f); it != future_.end()) return it->second;
        bool v = false;
        switch (f.kind()) {
            case FormulaKind::Predicate: v = false; break;
            case FormulaKind::Always:
            case FormulaKind::Eventually:
            case FormulaKind::Until:
            case FormulaKind::Next: v = true; break;
            case FormulaKind::Not:
            case FormulaKind::Historically:
            case FormulaKind::Once:
            case FormulaKind::Probabilistic: v = future(only_child(f)); break;
            case FormulaKind::And: v = either<And>(f, &Facts::future); break;
            case FormulaKind::Or: v = either<Or>(f, &Facts::future); break;
            case FormulaKind::Implies: v = either<Implies>(f, &Facts::future); break;
            case FormulaKind::Since: v = either<Since>(f, &Facts::future); break;
        }
        future_.emplace(&f, v);
        return v;
    }

    /// The subtree holds only predicates and Boolean connectives.
    bool plain(const Formula& f) {
        if (auto it = plain_.find(&f); it != plain_.end()) return it->second;
        bool v = false;
        switch (f.kind()) {
            case FormulaKind::Predicate: v = true; break;
            case FormulaKind::Not: v = plain(only_child(f)); break;
            case FormulaKind::And: v = both<And>(f, &Facts::plain); break;
            case FormulaKind::Or: v = both<Or>(f, &Facts::plain); break;
            case FormulaKind::Implies: v = both<Implies>(f, &Facts::plain); break;
            default: v = false; break;
        }
        plain_.emplace(&f, v);
        return v;
    }

    StreamDelay delay(const Formula& f) {
        if (auto it = delay_.find(&f); it != delay_.end()) return it->second;
        StreamDelay d;
        switch (f.kind()) {
            case FormulaKind::Predicate:
            case FormulaKind::Since:
            case FormulaKind::Historically:
            case FormulaKind::Once: break;
            case FormulaKind::Not:
            case FormulaKind::Probabilistic: d = delay(only_child(f)); break;
            case FormulaKind::And: d = junction_delay<And>(f); break;
            case FormulaKind::Or: d = junction_delay<Or>(f); break;
            case FormulaKind::Implies: d = junction_delay<Implies>(f); break;
            case FormulaKind::Always: d = window_delay(std::get<Always>(f.node).interval, only_child(f)); break;
            case FormulaKind::Eventually:
                d = window_delay(std::get<Eventually>(f.node).interval, only_child(f));
                break;
            case FormulaKind::Until: {
                // The operands hold no future operator, so only the bound counts.
                const auto& upper = std::get<Until>(f.node).interval.upper;
                d = upper ? StreamDelay{true, *upper, 0} : StreamDelay::unbounded();
                break;
            }
            case FormulaKind::Next:
                d = delay(only_child(f));
                if (d.bounded) d.steps += 1;
                break;
        }
        delay_.emplace(&f, d);
        return d;
    }

private:
    template <class Node>
    bool either(const Formula& f, bool (Facts::*test)(const Formula&)) {
        auto [l, r] = operands<Node>(f);
        return (this->*test)(*l) || (this->*test)(*r);
    }
    template <class Node>
    bool both(const Formula& f, bool (Facts::*test)(const Formula&)) {
        auto [l, r] = operands<Node>(f);
        return (this->*test)(*l) && (this->*test)(*r);
    }
    template <class Node>
    StreamDelay junction_delay(const Formula& f) {
        auto [l, r] = operands<Node>(f);
        const StreamDelay dl = delay(*l);
        const StreamDelay dr = delay(*r);
        if (!dl.bounded || !dr.bounded) return StreamDelay::unbounded();
        return {true, std::max(dl.time, dr.time), std::max(dl.steps, dr.steps)};
    }
    StreamDelay window_delay(const TemporalInterval& interval, const Formula& child) {
        const StreamDelay d = delay(child);
        if (!d.bounded || !interval.upper) return StreamDelay::unbounded();
        return {true, d.time + *interval.upper, d.steps};
    }

    std::unordered_map<const Formula*, bool> future_;
    std::unordered_map<const Formula*, bool> plain_;
    std::unordered_map<const Formula*, StreamDelay> delay_;
};

// The monitorability walk: the first violation in walk order wins, so a
// node's own test comes before the walks into its operands.

Result<void> check_walk(const Formula& f, Facts& facts);

Result<void> check_binary_temporal(const Formula& lhs, const Formula& rhs, Facts& facts) {
    if (facts.future(lhs) || facts.future(rhs)) return err::Unsupported{kFutureNested};
    if (auto r = check_walk(lhs, facts); !r) return r;
    return check_walk(rhs, facts);
}

Result<void> check_unary_past(const Formula& child, Facts& facts) {
    if (facts.future(child)) return err::Unsupported{kFutureNested};
    return check_walk(child, facts);
}

Result<void> check_junction(const Formula& lhs, const Formula& rhs, Facts& facts) {
    if (auto r = check_walk(lhs, facts); !r) return r;
    if (auto r = check_walk(rhs, facts); !r) return r;
    const StreamDelay dl = facts.delay(lhs);
    const StreamDelay dr = facts.delay(rhs);
    if (dl.bounded && dr.bounded && dl.steps != dr.steps) return err::Unsupported{kMixedJunction};
    return {};
}

Result<void> check_walk(const Formula& f, Facts& facts) {
    switch (f.kind()) {
        case FormulaKind::Predicate: return {};
        case FormulaKind::Not:
        case FormulaKind::Probabilistic:
        case FormulaKind::Always:
        case FormulaKind::Eventually: return check_walk(only_child(f), facts);
        case FormulaKind::Until: {
            auto [l, r] = operands<Until>(f);
            return check_binary_temporal(*l, *r, facts);
        }
        case FormulaKind::Since: {
            auto [l, r] = operands<Since>(f);
            return check_binary_temporal(*l, *r, facts);
        }
        case FormulaKind::Next:
        case FormulaKind::Historically:
        case FormulaKind::Once: return check_unary_past(only_child(f), facts);
        case FormulaKind::And: {
            auto [l, r] = operands<And>(f);
            return check_junction(*l, *r, facts);
        }
        case FormulaKind::Or: {
            auto [l, r] = operands<Or>(f);
            return check_junction(*l, *r, facts);
        }
        case FormulaKind::Implies: {
            auto [l, r] = operands<Implies>(f);
            return check_junction(*l, *r, facts);
        }
    }
    return {};
}

// The builder.

using NodePtr = std::unique_ptr<StreamNode>;

Result<NodePtr> build_node(const Formula& f, std::span<const std::string> names, Facts& facts);

Result<NodePtr> build_junction(JunctionOp op, const Formula& lhs, const Formula& rhs,
                               std::span<const std::string> names, Facts& facts) {
    auto left = build_node(lhs, names, facts);
    if (!left) return left;
    auto right = build_node(rhs, names, facts);
    if (!right) return right;
    const StreamDelay dl = facts.delay(lhs);
    const StreamDelay dr = facts.delay(rhs);
    Alignment mode = Alignment::Direct;
    double lag = 0.0;
    if (dl.bounded != dr.bounded) {
        mode = Alignment::OneUnbounded;
    } else if (dl.bounded) {
        if (dl.time < dr.time) {
            mode = Alignment::DelayLeft;
            lag = dr.time - dl.time;
        } else if (dl.time > dr.time) {
            mode = Alignment::DelayRight;
            lag = dl.time - dr.time;
        }
    }
    return NodePtr(std::make_unique<JunctionNode>(op, std::move(*left), std::move(*right), mode, lag));
}

template <class Node>
Result<NodePtr> build_two(const Formula& f, std::span<const std::string> names, Facts& facts) {
    const auto& n = std::get<Node>(f.node);
    auto left = build_node(*n.lhs, names, facts);
    if (!left) return left;
    auto right = build_node(*n.rhs, names, facts);
    if (!right) return right;
    if constexpr (std::is_same_v<Node, Until>) {
        return NodePtr(std::make_unique<UntilNode>(n.interval.lower, n.interval.upper,
                                                   std::move(*left), std::move(*right)));
    } else {
        return NodePtr(std::make_unique<SinceNode>(n.interval.lower, n.interval.upper,
                                                   std::move(*left), std::move(*right)));
    }
}

template <class Node, class Make>
Result<NodePtr> build_one(const Formula& f, std::span<const std::string> names, Facts& facts, Make make) {
    const auto& n = std::get<Node>(f.node);
    auto child = build_node(only_child(f), names, facts);
    if (!child) return child;
    return make(n, std::move(*child));
}

Result<NodePtr> build_node(const Formula& f, std::span<const std::string> names, Facts& facts) {
    if (facts.plain(f)) {
        auto program = expr::compile_atomic_formula(f, names);
        if (!program) return std::move(program).error();
        return NodePtr(std::make_unique<AtomNode>(std::move(*program)));
    }
    switch (f.kind()) {
        case FormulaKind::Not:
            return build_one<Not>(f, names, facts, [](const Not&, NodePtr c) {
                return NodePtr(std::make_unique<NotNode>(std::move(c)));
            });
        case FormulaKind::And: {
            auto [l, r] = operands<And>(f);
            return build_junction(JunctionOp::And, *l, *r, names, facts);
        }
        case FormulaKind::Or: {
            auto [l, r] = operands<Or>(f);
            return build_junction(JunctionOp::Or, *l, *r, names, facts);
        }
        case FormulaKind::Implies: {
            auto [l, r] = operands<Implies>(f);
            return build_junction(JunctionOp::Implies, *l, *r, names, facts);
        }
        case FormulaKind::Always:
            return build_one<Always>(f, names, facts, [](const Always& n, NodePtr c) {
                return NodePtr(std::make_unique<FutureWindowNode>(
                    FutureWindowNode::Kind::Always, n.interval.lower, n.interval.upper, std::move(c)));
            });
        case FormulaKind::Eventually:
            return build_one<Eventually>(f, names, facts, [](const Eventually& n, NodePtr c) {
                return NodePtr(std::make_unique<FutureWindowNode>(FutureWindowNode::Kind::Eventually,
                                                                  n.interval.lower, n.interval.upper,
                                                                  std::move(c)));
            });
        case FormulaKind::Historically:
            return build_one<Historically>(f, names, facts, [](const Historically& n, NodePtr c) {
                return NodePtr(std::make_unique<PastWindowNode>(PastWindowNode::Kind::Historically,
                                                                n.interval.lower, n.interval.upper,
                                                                std::move(c)));
            });
        case FormulaKind::Once:
            return build_one<Once>(f, names, facts, [](const Once& n, NodePtr c) {
                return NodePtr(std::make_unique<PastWindowNode>(
                    PastWindowNode::Kind::Once, n.interval.lower, n.interval.upper, std::move(c)));
            });
        case FormulaKind::Until: return build_two<Until>(f, names, facts);
        case FormulaKind::Since: return build_two<Since>(f, names, facts);
        case FormulaKind::Next:
            return build_one<Next>(f, names, facts, [](const Next&, NodePtr c) {
                return NodePtr(std::make_unique<NextNode>(std::move(c)));
            });
        case FormulaKind::Probabilistic: return err::Unsupported{kProbabilistic};
        case FormulaKind::Predicate: break;  // operator-free, handled above
    }
    return err::Unsupported{kProbabilistic};
}

bool all_finite(std::span<const double> values, double& bad) {
    for (double v : values) {
        if (!std::isfinite(v)) {
            bad = v;
            return false;
        }
    }
    return true;
}

}  // namespace

bool contains_future(const Formula& f) { return Facts().future(f); }

StreamDelay stream_delay(const Formula& f) { return Facts().delay(f); }

Result<void> check_monitorable(const Formula& f) {
    if (nesting_depth(f) > kMaxNesting) return err::Unsupported{kTooDeep};
    Facts facts;
    return check_walk(f, facts);
}

NameList monitored_names(const Formula& formula) {
    return std::make_shared<const std::vector<std::string>>(formula_variables(formula));
}

Result<std::unique_ptr<StreamNode>> build_stream_node(const Formula& f, std::span<const std::string> names) {
    Facts facts;
    return build_node(f, names, facts);
}

StreamMonitor::StreamMonitor(NameList names, std::unique_ptr<StreamNode> root)
    : slots_(names->size(), 0.0), names_(std::move(names)), root_(std::move(root)) {}

Result<StreamMonitor> compile_stream_monitor(const Formula& formula) {
    if (auto r = check_monitorable(formula); !r) return std::move(r).error();
    NameList names = monitored_names(formula);
    auto root = build_stream_node(formula, *names);
    if (!root) return std::move(root).error();
    return StreamMonitor(std::move(names), std::move(*root));
}

namespace {

Result<void> accept_time(std::optional<double>& last, double time) {
    if (!std::isfinite(time)) return err::NonFinite{"time", time};
    if (last && !(time > *last)) return err::NonIncreasingTime{*last, time};
    last = time;
    return {};
}

}  // namespace

Result<StreamVerdict> stream_update(StreamMonitor& m,
                                    std::span<const std::pair<std::string_view, double>> pairs,
                                    double time) {
    const std::vector<std::string>& names = *m.names_;
    for (std::size_t i = 0; i < names.size(); ++i) {
        const auto it = std::find_if(pairs.begin(), pairs.end(),
                                     [&](const auto& p) { return p.first == names[i]; });
        if (it == pairs.end()) return err::UnknownVariable{names[i]};
        if (!std::isfinite(it->second)) return err::NonFinite{"value", it->second};
        m.slots_[i] = it->second;
    }
    if (auto r = accept_time(m.last_time_, time); !r) return std::move(r).error();
    return m.root_->update(time, m.slots_);
}

Result<StreamVerdict> stream_update_packed(StreamMonitor& m, std::span<const double> values,
                                           double time) {
    const std::size_t n = m.names_->size();
    if (values.size() < n) return err::PackedLengthMismatch{n, values.size()};
    values = values.first(n);
    double bad = 0.0;
    if (!all_finite(values, bad)) return err::NonFinite{"value", bad};
    if (auto r = accept_time(m.last_time_, time); !r) return std::move(r).error();
    return m.root_->update(time, values);
}

void reset(StreamMonitor& m) {
    m.root_->reset();
    m.last_time_.reset();
}

std::optional<std::size_t> symbol_index(const StreamMonitor& m, std::string_view name) {
    const auto& names = m.variables();
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == name) return i;
    }
    return std::nullopt;
}

}  // namespace korvel::semantics
