#include "semantics/stream.h"

#include <algorithm>
#include <cmath>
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
    "a formula nested more than 10000 levels deep (operators and terms together); evaluate this "
    "formula offline instead";

/// The compiler and the node tree walk formulas recursively, so nesting is
/// bounded well below what a thread's stack holds.
constexpr std::size_t kMaxNesting = 10000;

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

/// Whether the subtree holds only predicates and Boolean connectives.
bool operator_free(const Formula& f) {
    switch (f.kind()) {
        case FormulaKind::Predicate: return true;
        case FormulaKind::Not: return operator_free(*std::get<Not>(f.node).child);
        case FormulaKind::And: {
            const auto& n = std::get<And>(f.node);
            return operator_free(*n.lhs) && operator_free(*n.rhs);
        }
        case FormulaKind::Or: {
            const auto& n = std::get<Or>(f.node);
            return operator_free(*n.lhs) && operator_free(*n.rhs);
        }
        case FormulaKind::Implies: {
            const auto& n = std::get<Implies>(f.node);
            return operator_free(*n.lhs) && operator_free(*n.rhs);
        }
        default: return false;
    }
}

template <class Node>
std::pair<const Formula*, const Formula*> operands(const Formula& f) {
    const auto& n = std::get<Node>(f.node);
    return {n.lhs.get(), n.rhs.get()};
}

Result<void> check_walk(const Formula& f);

Result<void> check_binary_temporal(const Formula& lhs, const Formula& rhs) {
    if (contains_future(lhs) || contains_future(rhs)) return err::Unsupported{kFutureNested};
    if (auto r = check_walk(lhs); !r) return r;
    return check_walk(rhs);
}

Result<void> check_unary_past(const Formula& child) {
    if (contains_future(child)) return err::Unsupported{kFutureNested};
    return check_walk(child);
}

Result<void> check_junction(const Formula& lhs, const Formula& rhs) {
    if (auto r = check_walk(lhs); !r) return r;
    if (auto r = check_walk(rhs); !r) return r;
    const StreamDelay dl = stream_delay(lhs);
    const StreamDelay dr = stream_delay(rhs);
    if (dl.bounded && dr.bounded && dl.steps != dr.steps) return err::Unsupported{kMixedJunction};
    return {};
}

StreamDelay junction_delay(const Formula& lhs, const Formula& rhs) {
    const StreamDelay dl = stream_delay(lhs);
    const StreamDelay dr = stream_delay(rhs);
    if (!dl.bounded || !dr.bounded) return StreamDelay::unbounded();
    return {true, std::max(dl.time, dr.time), std::max(dl.steps, dr.steps)};
}

StreamDelay window_delay(const TemporalInterval& interval, const Formula& child) {
    const StreamDelay d = stream_delay(child);
    if (!d.bounded || !interval.upper) return StreamDelay::unbounded();
    return {true, d.time + *interval.upper, d.steps};
}

using NodePtr = std::unique_ptr<StreamNode>;

Result<NodePtr> build_junction(JunctionOp op, const Formula& lhs, const Formula& rhs,
                               std::span<const std::string> names) {
    auto left = build_stream_node(lhs, names);
    if (!left) return left;
    auto right = build_stream_node(rhs, names);
    if (!right) return right;
    const StreamDelay dl = stream_delay(lhs);
    const StreamDelay dr = stream_delay(rhs);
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
Result<NodePtr> build_two(const Formula& f, std::span<const std::string> names) {
    const auto& n = std::get<Node>(f.node);
    auto left = build_stream_node(*n.lhs, names);
    if (!left) return left;
    auto right = build_stream_node(*n.rhs, names);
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
Result<NodePtr> build_one(const Formula& f, std::span<const std::string> names, Make make) {
    const auto& n = std::get<Node>(f.node);
    auto child = build_stream_node(*n.child, names);
    if (!child) return child;
    return make(n, std::move(*child));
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

bool contains_future(const Formula& f) {
    switch (f.kind()) {
        case FormulaKind::Predicate: return false;
        case FormulaKind::Always:
        case FormulaKind::Eventually:
        case FormulaKind::Until:
        case FormulaKind::Next: return true;
        case FormulaKind::Not: return contains_future(*std::get<Not>(f.node).child);
        case FormulaKind::And: {
            auto [l, r] = operands<And>(f);
            return contains_future(*l) || contains_future(*r);
        }
        case FormulaKind::Or: {
            auto [l, r] = operands<Or>(f);
            return contains_future(*l) || contains_future(*r);
        }
        case FormulaKind::Implies: {
            auto [l, r] = operands<Implies>(f);
            return contains_future(*l) || contains_future(*r);
        }
        case FormulaKind::Since: {
            auto [l, r] = operands<Since>(f);
            return contains_future(*l) || contains_future(*r);
        }
        case FormulaKind::Historically: return contains_future(*std::get<Historically>(f.node).child);
        case FormulaKind::Once: return contains_future(*std::get<Once>(f.node).child);
        case FormulaKind::Probabilistic:
            return contains_future(*std::get<Probabilistic>(f.node).body);
    }
    return false;
}

namespace {

Result<void> check_walk(const Formula& f) {
    switch (f.kind()) {
        case FormulaKind::Predicate: return {};
        case FormulaKind::Not: return check_walk(*std::get<Not>(f.node).child);
        case FormulaKind::Probabilistic:
            return check_walk(*std::get<Probabilistic>(f.node).body);
        case FormulaKind::Always: return check_walk(*std::get<Always>(f.node).child);
        case FormulaKind::Eventually: return check_walk(*std::get<Eventually>(f.node).child);
        case FormulaKind::Until: {
            auto [l, r] = operands<Until>(f);
            return check_binary_temporal(*l, *r);
        }
        case FormulaKind::Since: {
            auto [l, r] = operands<Since>(f);
            return check_binary_temporal(*l, *r);
        }
        case FormulaKind::Next: return check_unary_past(*std::get<Next>(f.node).child);
        case FormulaKind::Historically: return check_unary_past(*std::get<Historically>(f.node).child);
        case FormulaKind::Once: return check_unary_past(*std::get<Once>(f.node).child);
        case FormulaKind::And: {
            auto [l, r] = operands<And>(f);
            return check_junction(*l, *r);
        }
        case FormulaKind::Or: {
            auto [l, r] = operands<Or>(f);
            return check_junction(*l, *r);
        }
        case FormulaKind::Implies: {
            auto [l, r] = operands<Implies>(f);
            return check_junction(*l, *r);
        }
    }
    return {};
}

}  // namespace

Result<void> check_monitorable(const Formula& f) {
    if (nesting_depth(f) > kMaxNesting) return err::Unsupported{kTooDeep};
    return check_walk(f);
}

StreamDelay stream_delay(const Formula& f) {
    switch (f.kind()) {
        case FormulaKind::Predicate:
        case FormulaKind::Since:
        case FormulaKind::Historically:
        case FormulaKind::Once: return {};
        case FormulaKind::Not: return stream_delay(*std::get<Not>(f.node).child);
        case FormulaKind::Probabilistic: return stream_delay(*std::get<Probabilistic>(f.node).body);
        case FormulaKind::And: {
            auto [l, r] = operands<And>(f);
            return junction_delay(*l, *r);
        }
        case FormulaKind::Or: {
            auto [l, r] = operands<Or>(f);
            return junction_delay(*l, *r);
        }
        case FormulaKind::Implies: {
            auto [l, r] = operands<Implies>(f);
            return junction_delay(*l, *r);
        }
        case FormulaKind::Always: {
            const auto& n = std::get<Always>(f.node);
            return window_delay(n.interval, *n.child);
        }
        case FormulaKind::Eventually: {
            const auto& n = std::get<Eventually>(f.node);
            return window_delay(n.interval, *n.child);
        }
        case FormulaKind::Until: {
            // The operands hold no future operator, so only the bound counts.
            const auto& n = std::get<Until>(f.node);
            if (!n.interval.upper) return StreamDelay::unbounded();
            return {true, *n.interval.upper, 0};
        }
        case FormulaKind::Next: {
            StreamDelay d = stream_delay(*std::get<Next>(f.node).child);
            if (!d.bounded) return d;
            d.steps += 1;
            return d;
        }
    }
    return {};
}

NameList monitored_names(const Formula& formula) {
    return std::make_shared<const std::vector<std::string>>(formula_variables(formula));
}

Result<NodePtr> build_stream_node(const Formula& f, std::span<const std::string> names) {
    if (operator_free(f)) {
        auto program = expr::compile_atomic_formula(f, names);
        if (!program) return std::move(program).error();
        return NodePtr(std::make_unique<AtomNode>(std::move(*program)));
    }
    switch (f.kind()) {
        case FormulaKind::Not:
            return build_one<Not>(f, names, [](const Not&, NodePtr c) {
                return NodePtr(std::make_unique<NotNode>(std::move(c)));
            });
        case FormulaKind::And: {
            auto [l, r] = operands<And>(f);
            return build_junction(JunctionOp::And, *l, *r, names);
        }
        case FormulaKind::Or: {
            auto [l, r] = operands<Or>(f);
            return build_junction(JunctionOp::Or, *l, *r, names);
        }
        case FormulaKind::Implies: {
            auto [l, r] = operands<Implies>(f);
            return build_junction(JunctionOp::Implies, *l, *r, names);
        }
        case FormulaKind::Always:
            return build_one<Always>(f, names, [](const Always& n, NodePtr c) {
                return NodePtr(std::make_unique<FutureWindowNode>(
                    FutureWindowNode::Kind::Always, n.interval.lower, n.interval.upper, std::move(c)));
            });
        case FormulaKind::Eventually:
            return build_one<Eventually>(f, names, [](const Eventually& n, NodePtr c) {
                return NodePtr(std::make_unique<FutureWindowNode>(FutureWindowNode::Kind::Eventually,
                                                                  n.interval.lower, n.interval.upper,
                                                                  std::move(c)));
            });
        case FormulaKind::Historically:
            return build_one<Historically>(f, names, [](const Historically& n, NodePtr c) {
                return NodePtr(std::make_unique<PastWindowNode>(PastWindowNode::Kind::Historically,
                                                                n.interval.lower, n.interval.upper,
                                                                std::move(c)));
            });
        case FormulaKind::Once:
            return build_one<Once>(f, names, [](const Once& n, NodePtr c) {
                return NodePtr(std::make_unique<PastWindowNode>(
                    PastWindowNode::Kind::Once, n.interval.lower, n.interval.upper, std::move(c)));
            });
        case FormulaKind::Until: return build_two<Until>(f, names);
        case FormulaKind::Since: return build_two<Since>(f, names);
        case FormulaKind::Next:
            return build_one<Next>(f, names, [](const Next&, NodePtr c) {
                return NodePtr(std::make_unique<NextNode>(std::move(c)));
            });
        case FormulaKind::Probabilistic: return err::Unsupported{kProbabilistic};
        case FormulaKind::Predicate: break;  // operator-free, handled above
    }
    return err::Unsupported{kProbabilistic};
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
