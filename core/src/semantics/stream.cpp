#include "semantics/stream.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <variant>

#include "formula/formula_walk.h"
#include "semantics/stream_nodes.h"

namespace korvel::semantics {

using namespace formula;

namespace {

constexpr const char* kFutureNested =
    "a future-time operator nested inside a past-time operator or the operand of until, since, "
    "or next; evaluate this formula offline instead";
constexpr const char* kMixedJunction =
    "a boolean junction mixing a next-delayed branch with a time-delayed one; monitor them as "
    "separate formulas, or evaluate this one offline";
constexpr const char* kProbabilistic = "probabilistic operators need the statistical monitor";

// Formulas built in code nest without limit, so every walk below over a
// formula goes over an explicit stack (or the post-order list of its nodes),
// and so do the program compiler of a temporal-free part and the node tree;
// no depth reaches the native stack, and none is refused.

constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

/// The formula nodes of one formula (terms are not visited) in post-order,
/// with what the checks and the builder ask of every subformula, each fact
/// computed once from the facts of the operands.
struct FlatFormula {
    struct Node {
        const Formula* f;
        std::uint32_t left = kNone;   ///< the only operand, or the left one
        std::uint32_t right = kNone;  ///< the right operand
        bool future = false;          ///< an Always, Eventually, Until or Next occurs in it
        bool plain = false;           ///< only predicates and Boolean operators occur in it
        StreamDelay delay;
    };
    std::vector<Node> nodes;  ///< every node after its operands; the root last

    explicit FlatFormula(const Formula& root);
    const Node& root() const { return nodes.back(); }

    /// `walk_tree` over the node indices, from the root: the order of a
    /// walk over the formula itself.
    template <class Enter, class Leave>
    bool walk(Enter&& enter, Leave&& leave) const {
        auto operands = [&](std::uint32_t i) {
            const Node& n = nodes[i];
            return OperandIndices{{n.left, n.right}, n.left == kNone ? 0u : n.right == kNone ? 1u : 2u};
        };
        return walk_tree(static_cast<std::uint32_t>(nodes.size() - 1), operands, enter, leave);
    }
};

FlatFormula::FlatFormula(const Formula& root) {
    // Each node is laid out when it is left, after its operands: the walk's
    // order of leaving is the post-order, left operand first.
    std::vector<std::uint32_t> finished;  ///< nodes whose parent is not laid out yet
    auto leave = [&](const Formula& f) {
        Node x;
        x.f = &f;
        if (f.children().size() == 2) {
            x.right = finished.back();
            finished.pop_back();
        }
        if (f.kind() != FormulaKind::Predicate) {
            x.left = finished.back();
            finished.pop_back();
        }
        const Node* l = x.left != kNone ? &nodes[x.left] : nullptr;
        const Node* r = x.right != kNone ? &nodes[x.right] : nullptr;
        switch (f.kind()) {
            case FormulaKind::Predicate: x.plain = true; break;
            case FormulaKind::Not:
                x.future = l->future;
                x.plain = l->plain;
                x.delay = l->delay;
                break;
            case FormulaKind::And:
            case FormulaKind::Or:
            case FormulaKind::Implies:
                x.future = l->future || r->future;
                x.plain = l->plain && r->plain;
                if (!l->delay.bounded || !r->delay.bounded) {
                    x.delay = StreamDelay::unbounded();
                } else {
                    x.delay = {true, std::max(l->delay.time, r->delay.time),
                               std::max(l->delay.steps, r->delay.steps)};
                }
                break;
            case FormulaKind::Always:
            case FormulaKind::Eventually: {
                x.future = true;
                const auto& upper = f.interval()->upper;
                if (!l->delay.bounded || !upper) {
                    x.delay = StreamDelay::unbounded();
                } else {
                    x.delay = {true, l->delay.time + *upper, l->delay.steps};
                }
                break;
            }
            case FormulaKind::Until: {
                // The operands hold no future operator, so only the bound counts.
                x.future = true;
                const auto& upper = std::get<Until>(f.node).interval.upper;
                x.delay = upper ? StreamDelay{true, *upper, 0} : StreamDelay::unbounded();
                break;
            }
            case FormulaKind::Next:
                x.future = true;
                x.delay = l->delay;
                if (x.delay.bounded) x.delay.steps += 1;
                break;
            case FormulaKind::Since: x.future = l->future || r->future; break;
            case FormulaKind::Historically:
            case FormulaKind::Once: x.future = l->future; break;
            case FormulaKind::Probabilistic:
                x.future = l->future;
                x.delay = l->delay;
                break;
        }
        nodes.push_back(x);
        finished.push_back(static_cast<std::uint32_t>(nodes.size() - 1));
        return true;
    };
    walk_formula(root, [](const Formula&) { return Visit::Operands; }, leave);
}

// The monitorability check: the first violation in the order of a walk from
// the root, left operand before right, wins. A node's own test on its
// operands comes before the walks into them, except a junction's, which
// comes after both.
Result<void> check_flat(const FlatFormula& flat) {
    const char* violation = nullptr;
    auto enter = [&](std::uint32_t i) {
        const FlatFormula::Node& n = flat.nodes[i];
        switch (n.f->kind()) {
            case FormulaKind::Until:
            case FormulaKind::Since:
                if (flat.nodes[n.left].future || flat.nodes[n.right].future) violation = kFutureNested;
                break;
            case FormulaKind::Next:
            case FormulaKind::Historically:
            case FormulaKind::Once:
                if (flat.nodes[n.left].future) violation = kFutureNested;
                break;
            default: break;
        }
        return violation ? Visit::Stop : Visit::Operands;
    };
    auto leave = [&](std::uint32_t i) {
        const FlatFormula::Node& n = flat.nodes[i];
        const FormulaKind kind = n.f->kind();
        if (kind == FormulaKind::And || kind == FormulaKind::Or || kind == FormulaKind::Implies) {
            const StreamDelay& dl = flat.nodes[n.left].delay;
            const StreamDelay& dr = flat.nodes[n.right].delay;
            if (dl.bounded && dr.bounded && dl.steps != dr.steps) violation = kMixedJunction;
        }
        return violation == nullptr;
    };
    if (!flat.walk(enter, leave)) return err::Unsupported{violation};
    return {};
}

// The builder.

using OperatorPtr = std::unique_ptr<OperatorNode>;

/// The node of a junction whose own delay is `lag`, over operands with the
/// given delays.
OperatorPtr junction_node(JunctionOp op, const StreamDelay& lag, const StreamDelay& dl, const StreamDelay& dr) {
    Alignment mode = Alignment::Direct;
    double lag_difference = 0.0;
    if (dl.bounded != dr.bounded) {
        mode = Alignment::OneUnbounded;
    } else if (dl.bounded) {
        if (dl.time < dr.time) {
            mode = Alignment::DelayLeft;
            lag_difference = dr.time - dl.time;
        } else if (dl.time > dr.time) {
            mode = Alignment::DelayRight;
            lag_difference = dl.time - dr.time;
        }
    }
    return std::make_unique<JunctionNode>(op, mode, lag_difference, lag);
}

/// The node of an operator whose operands are built; not for a temporal-free
/// subformula (an atom) or P.
OperatorPtr operator_node(const FlatFormula& flat, const FlatFormula::Node& n) {
    const Formula& f = *n.f;
    switch (f.kind()) {
        case FormulaKind::Not: return std::make_unique<NotNode>();
        case FormulaKind::And:
            return junction_node(JunctionOp::And, n.delay, flat.nodes[n.left].delay, flat.nodes[n.right].delay);
        case FormulaKind::Or:
            return junction_node(JunctionOp::Or, n.delay, flat.nodes[n.left].delay, flat.nodes[n.right].delay);
        case FormulaKind::Implies:
            return junction_node(JunctionOp::Implies, n.delay, flat.nodes[n.left].delay, flat.nodes[n.right].delay);
        case FormulaKind::Always: {
            const auto& iv = std::get<Always>(f.node).interval;
            return std::make_unique<FutureWindowNode>(FutureWindowNode::Kind::Always, iv.lower, iv.upper, n.delay);
        }
        case FormulaKind::Eventually: {
            const auto& iv = std::get<Eventually>(f.node).interval;
            return std::make_unique<FutureWindowNode>(FutureWindowNode::Kind::Eventually, iv.lower, iv.upper,
                                                      n.delay);
        }
        case FormulaKind::Historically: {
            const auto& iv = std::get<Historically>(f.node).interval;
            return std::make_unique<PastWindowNode>(PastWindowNode::Kind::Historically, iv.lower, iv.upper);
        }
        case FormulaKind::Once: {
            const auto& iv = std::get<Once>(f.node).interval;
            return std::make_unique<PastWindowNode>(PastWindowNode::Kind::Once, iv.lower, iv.upper);
        }
        case FormulaKind::Until: {
            const auto& iv = std::get<Until>(f.node).interval;
            return std::make_unique<UntilNode>(iv.lower, iv.upper);
        }
        case FormulaKind::Since: {
            const auto& iv = std::get<Since>(f.node).interval;
            return std::make_unique<SinceNode>(iv.lower, iv.upper);
        }
        case FormulaKind::Next: return std::make_unique<NextNode>();
        case FormulaKind::Predicate:
        case FormulaKind::Probabilistic: break;  // an atom, or refused before
    }
    return nullptr;
}

/// Builds the tree in post-order. A temporal-free subformula becomes one
/// atom, compiled in place of its subtree; a P is refused where it is met.
/// Both are leaves of the walk, so the first failure is the one a build from
/// the root, left operand before right, meets first.
Result<std::unique_ptr<StreamTree>> build_flat(const FlatFormula& flat, std::span<const std::string> names) {
    std::vector<StreamTree::Entry> entries;
    std::uint32_t operand_count = 0;
    std::vector<std::uint32_t> firsts;    ///< where the operand verdicts of each open operator start
    std::vector<std::uint32_t> finished;  ///< entries whose parent is not built yet
    std::optional<CoreError> failure;
    auto append = [&](OperatorPtr node, std::uint32_t first_operand, std::uint32_t arity) {
        finished.push_back(static_cast<std::uint32_t>(entries.size()));
        entries.push_back({std::move(node), first_operand, arity, 0, false});
    };
    auto enter = [&](std::uint32_t i) {
        const FlatFormula::Node& n = flat.nodes[i];
        if (n.plain) {
            auto program = expr::compile_atomic_formula(*n.f, names);
            if (!program) {
                failure = std::move(program).error();
                return Visit::Stop;
            }
            append(std::make_unique<AtomNode>(std::move(*program)), 0, 0);
            return Visit::Skip;
        }
        if (n.f->kind() == FormulaKind::Probabilistic) {
            failure = err::Unsupported{kProbabilistic};
            return Visit::Stop;
        }
        firsts.push_back(operand_count);
        operand_count += n.right != kNone ? 2 : 1;
        return Visit::Operands;
    };
    auto leave = [&](std::uint32_t i) {
        const FlatFormula::Node& n = flat.nodes[i];
        if (n.plain) return true;  // an atom, built when entered
        OperatorPtr node = operator_node(flat, n);
        const std::uint32_t arity = n.right != kNone ? 2 : 1;
        const std::uint32_t first = firsts.back();
        firsts.pop_back();
        // The operands' entries, left to right, learn where their verdicts go.
        const bool present = node->needs_present_operands();
        for (std::uint32_t side = 0; side < arity; ++side) {
            StreamTree::Entry& operand = entries[finished[finished.size() - arity + side]];
            operand.result = first + side;
            if (present) operand.present = true;
        }
        finished.resize(finished.size() - arity);
        append(std::move(node), first, arity);
        return true;
    };
    if (!flat.walk(enter, leave)) return std::move(*failure);
    entries.back().result = operand_count;  // the root's output follows the operands'
    return std::make_unique<StreamTree>(std::move(entries), operand_count);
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

bool contains_future(const Formula& f) { return FlatFormula(f).root().future; }

StreamDelay stream_delay(const Formula& f) { return FlatFormula(f).root().delay; }

Result<void> check_monitorable(const Formula& f) { return check_flat(FlatFormula(f)); }

NameList monitored_names(const Formula& formula) {
    return std::make_shared<const std::vector<std::string>>(formula_variables(formula));
}

Result<std::unique_ptr<StreamTree>> build_stream_tree(const Formula& f, std::span<const std::string> names) {
    return build_flat(FlatFormula(f), names);
}

Result<std::unique_ptr<StreamNode>> build_stream_node(const Formula& f, std::span<const std::string> names) {
    auto tree = build_flat(FlatFormula(f), names);
    if (!tree) return std::move(tree).error();
    return std::unique_ptr<StreamNode>(std::move(*tree));
}

StreamMonitor::StreamMonitor(NameList names, std::unique_ptr<StreamNode> root)
    : slots_(names->size(), 0.0), names_(std::move(names)), root_(std::move(root)) {}

Result<StreamMonitor> compile_stream_monitor(const Formula& formula) {
    const FlatFormula flat(formula);
    if (auto r = check_flat(flat); !r) return std::move(r).error();
    NameList names = monitored_names(formula);
    auto root = build_flat(flat, *names);
    if (!root) return std::move(root).error();
    return StreamMonitor(std::move(names), std::unique_ptr<StreamNode>(std::move(*root)));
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
