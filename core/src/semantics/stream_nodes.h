// The node kinds of the streaming tree: the stateless ones (atom, negation,
// next, Boolean junction) and the window nodes of the temporal operators,
// and the tree that runs them.
//
// A node owns no operands. The tree keeps its nodes in one list, every node
// after its operands, and runs the list in order at each update, handing each
// node its operands' outputs; updating, resetting and freeing a tree are
// loops over that list, so no formula depth reaches the native stack.
//
// Every value a node computes belongs to a sample (the discrete-time value
// of its subformula there), and samples are known by their times. At each
// update a node hands its parent the values that became final, oldest first
// (on unevenly spaced samples one update can finalise several samples, or
// none), and one verdict about the sample its lag points at: the latest
// sample at or before t - lag's time, then lag's steps samples earlier (the
// first sample while there is none). A window node computes its windows from
// its operand's final values, so they hold the samples the discrete-time
// windows hold; a junction combines its operands' values and verdicts about
// one and the same sample.
//
// A node's parameters and its state are apart: the tree's list doubles as
// the layout of state copies, so many runs of one formula share one set of
// nodes and each keeps only a compact block of state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "expr/program.h"
#include "semantics/monotone_queue.h"
#include "semantics/stream.h"
#include "semantics/time_window.h"

namespace korvel::semantics {

namespace detail {

inline constexpr double kInf = std::numeric_limits<double>::infinity();

template <class T>
using Ring = semantics::Ring<T>;

struct TimedValue {
    double time;
    double value;
};

}  // namespace detail

/// Where a window buffer's storage starts: at the size the window's bound
/// suggests (one tree, taken on its first push), or small, doubling as the
/// window fills (the many state copies of one layout, see `StreamTreeCopies`,
/// where a reservation per window per copy would dominate the memory).
enum class WindowStart : std::uint8_t { Sized, Small };

/// The entries a small-start window buffer takes on its first push.
inline constexpr std::size_t kSmallWindowStart = 4;

/// The bytes and alignment of one node state.
struct StateShape {
    std::size_t size = 0;
    std::size_t align = 1;
};

/// A sample's value, handed to the parent once it is final.
struct SampleValue {
    double time;
    double value;
};

/// What a node hands its parent at each update.
struct NodeOutput {
    StreamVerdict verdict{};  ///< about the sample at time `about`
    double about = 0.0;       ///< the sample the node's lag points at
    /// The values that became final at this update, oldest first: the
    /// verdict's value alone when `only_verdict` (the case of every node
    /// without lag, kept out of the list), else those of `finals`.
    bool only_verdict = false;
    std::vector<SampleValue> finals;

    template <class F>
    void for_each_final(F f) const {
        if (only_verdict) {
            f(SampleValue{about, verdict.value()});
            return;
        }
        for (const SampleValue& v : finals) f(v);
    }
};

/// One node of a `StreamTree`: an operator with its own state only. The tree
/// updates the node's operands first (left before right) and passes their
/// outputs to `update`.
///
/// Besides its own state, a node can run state kept apart from it: a copy of
/// its state built in caller storage by `construct_state`, so that many
/// copies of one tree share its nodes (the parameters and compiled programs)
/// and keep only their states.
class OperatorNode {
public:
    virtual ~OperatorNode() = default;
    /// Whether the operands must be known now: a pending operand fails the
    /// update with `present_data_needed()` before the next operand is updated.
    virtual bool needs_present_operands() const { return false; }
    /// Writes the node's output at `time` into `out` (with no final value
    /// on entry), from the operands' outputs of this update (none for an
    /// atom, one, or left and right); their verdicts are exact about `time`
    /// where the node needs present operands.
    virtual Result<void> update(double time, std::span<const double> slots,
                                std::span<const NodeOutput> operands, NodeOutput& out) = 0;
    /// Returns the node's own state (not its operands') to its state after
    /// construction.
    virtual void reset() = 0;

    /// The shape of a state copy; size 0 for a node without state.
    virtual StateShape state_shape() const { return {}; }
    /// Builds a fresh state copy (small-start windows) at `at`, which has the
    /// shape's size and alignment; takes no heap memory.
    virtual void construct_state(void* at) const noexcept { (void)at; }
    virtual void destroy_state(void* at) const noexcept { (void)at; }
    /// `reset` for the state copy at `at`.
    virtual void reset_state(void* at) const { (void)at; }
    /// `update` for the state copy at `at`: the same output from the same
    /// state and operands.
    virtual Result<void> update_state(void* at, double time, std::span<const double> slots,
                                      std::span<const NodeOutput> operands, NodeOutput& out) {
        (void)at;
        return update(time, slots, operands, out);
    }
};

/// A node whose state is a `State` value: `Node` supplies
///   `Result<void> step(State&, double, slots, operands, NodeOutput&) const`,
///   `void clear(State&) const` (back to the state after construction) and
///   `State fresh(WindowStart) const`,
/// and the node's own update and every state copy run the same `step`.
template <class Node, class State>
class StatefulNode : public OperatorNode {
public:
    Result<void> update(double time, std::span<const double> slots, std::span<const NodeOutput> operands,
                        NodeOutput& out) final {
        return node().step(state_, time, slots, operands, out);
    }
    void reset() final { node().clear(state_); }
    StateShape state_shape() const final { return {sizeof(State), alignof(State)}; }
    void construct_state(void* at) const noexcept final { ::new (at) State(node().fresh(WindowStart::Small)); }
    void destroy_state(void* at) const noexcept final { static_cast<State*>(at)->~State(); }
    void reset_state(void* at) const final { node().clear(*static_cast<State*>(at)); }
    Result<void> update_state(void* at, double time, std::span<const double> slots,
                              std::span<const NodeOutput> operands, NodeOutput& out) final {
        return node().step(*static_cast<State*>(at), time, slots, operands, out);
    }

protected:
    explicit StatefulNode(State initial) : state_(std::move(initial)) {}
    const State& own_state() const { return state_; }

private:
    const Node& node() const { return static_cast<const Node&>(*this); }
    State state_;
};

/// The samples a node with a bounded lag still needs, oldest first: entries
/// of type E (each with a `time`) from the oldest sample that some cursor of
/// the node still points at. `report` is the sample the node's verdict
/// speaks of, `final` the first sample whose value is not final.
template <class E>
struct SampleLog {
    detail::Ring<E> ring;
    std::size_t report = 0;
    std::size_t final = 0;

    /// Moves `report` to the sample the lag points at from time t.
    void advance_report(double t, const StreamDelay& lag) {
        const double edge = upper_edge(t, -lag.time);
        const std::size_t steps = static_cast<std::size_t>(lag.steps);
        while (report + steps + 1 < ring.size() && ring[report + steps + 1].time <= edge) ++report;
    }
    /// Hands each final value of a child to `set(entry, value)`, matching
    /// it by time from the child's cursor `next` on. A sample the child
    /// passes over is one it never saw (an update that failed before
    /// reaching this node), and keeps no value from it.
    template <class Set>
    void take_finals(std::size_t& next, const NodeOutput& child, Set set) {
        child.for_each_final([&](const SampleValue& v) {
            while (next < ring.size() && ring[next].time < v.time) ++next;
            if (next < ring.size() && ring[next].time == v.time) set(ring[next++], v.value);
        });
    }
    /// Drops the first `n` entries (no cursor may point before them) and
    /// moves `report`, `final` and the node's own `cursors` back by `n`.
    template <class... Cursors>
    void drop(std::size_t n, Cursors&... cursors) {
        for (std::size_t i = 0; i < n; ++i) ring.pop_front();
        report -= n;
        final -= n;
        ((cursors -= n), ...);
    }
    void clear() {
        ring.clear();
        report = final = 0;
    }
};

/// A compiled formula: its nodes in post-order (every node after its
/// operands, the left operand's nodes before the right one's), so that
/// running the list in order is the update of the tree from its root.
///
/// The tree is also the layout of its state copies: one copy is a block
/// holding every node's state at a fixed offset (`copy_shape()`), which
/// `update_copy` runs exactly as `update` runs the nodes' own states.
class StreamTree final : public StreamNode {
public:
    struct Entry {
        std::unique_ptr<OperatorNode> node;
        std::uint32_t first_operand;  ///< where the node's operand outputs start
        std::uint32_t arity;          ///< how many operands it has (0 to 2)
        std::uint32_t result;         ///< where its output goes, among its parent's operands
        bool present;                 ///< whether the parent needs that verdict exact
    };
    /// `entries` in post-order, the root last (its output goes to
    /// `operand_count`); `operand_count` operand outputs in all.
    StreamTree(std::vector<Entry> entries, std::size_t operand_count);

    Result<StreamVerdict> update(double time, std::span<const double> slots) override;
    void reset() override;

    /// The node of the whole formula.
    const OperatorNode& root_node() const { return *entries_.back().node; }

    /// The bytes and alignment of one state copy (size a multiple of the
    /// alignment, so copies can lie back to back).
    StateShape copy_shape() const { return copy_shape_; }
    void construct_copy(std::byte* block) const noexcept;
    void destroy_copy(std::byte* block) const noexcept;
    void reset_copy(std::byte* block) const;
    Result<StreamVerdict> update_copy(std::byte* block, double time, std::span<const double> slots);

private:
    template <class UpdateNode>
    Result<StreamVerdict> run(UpdateNode update_node);

    std::vector<Entry> entries_;
    std::vector<NodeOutput> outputs_;  ///< the operand outputs of the current update, then the root's
    std::vector<std::size_t> offsets_;     ///< per entry, where its state lies in a copy
    StateShape copy_shape_;
};

/// Builds the tree of one formula against the slot names, as
/// `build_stream_node` does.
Result<std::unique_ptr<StreamTree>> build_stream_tree(const formula::Formula& formula,
                                                      std::span<const std::string> names);

/// `count` copies of the state of one tree, back to back in one allocation,
/// sharing the tree's nodes: many independent runs of one formula (the
/// particles of a probabilistic monitor) at the cost of their states. Each
/// copy updates and resets exactly as a tree of its own would; window
/// storage is taken on a copy's first push, small, and doubles as needed.
///
/// A copy's block can start with `extra` bytes of the caller's own, so that
/// what the caller keeps per copy lies next to the copy's state in memory;
/// the caller builds and destroys whatever it puts there.
class StreamTreeCopies {
public:
    /// Throws std::bad_alloc when the copies cannot be held.
    StreamTreeCopies(std::unique_ptr<StreamTree> layout, std::size_t count, StateShape extra = {});
    ~StreamTreeCopies();
    StreamTreeCopies(const StreamTreeCopies&) = delete;
    StreamTreeCopies& operator=(const StreamTreeCopies&) = delete;

    std::size_t size() const { return count_; }
    /// The bytes of one copy, the caller's extra bytes included and window
    /// storage aside.
    std::size_t copy_bytes() const { return stride_; }
    /// The caller's extra bytes of copy `i` (aligned as asked).
    std::byte* extra(std::size_t i) { return block(i); }
    /// Updates copy `i` as `StreamTree::update` would update a tree of its own.
    Result<StreamVerdict> update(std::size_t i, double time, std::span<const double> slots) {
        return layout_->update_copy(block(i) + state_at_, time, slots);
    }
    /// Resets every copy.
    void reset();

private:
    std::byte* block(std::size_t i) { return storage_ + i * stride_; }

    std::unique_ptr<StreamTree> layout_;
    std::size_t count_;
    std::size_t state_at_ = 0;  ///< where the tree state starts in a block
    std::size_t stride_ = 0;
    std::size_t align_ = 0;
    std::byte* storage_ = nullptr;
};

/// The operator-free part of a formula, run as a compiled program.
class AtomNode final : public OperatorNode {
public:
    explicit AtomNode(expr::ExprProgram program) : program_(std::move(program)) {}
    Result<void> update(double time, std::span<const double> slots, std::span<const NodeOutput> operands,
                        NodeOutput& out) override;
    void reset() override {}
    /// Stateless: the program's stack is scratch of one update only.
    Result<void> update_state(void*, double time, std::span<const double> slots,
                              std::span<const NodeOutput> operands, NodeOutput& out) override {
        return AtomNode::update(time, slots, operands, out);
    }

private:
    expr::ExprProgram program_;
};

class NotNode final : public OperatorNode {
public:
    Result<void> update(double time, std::span<const double> slots, std::span<const NodeOutput> operands,
                        NodeOutput& out) override;
    void reset() override {}
    Result<void> update_state(void*, double time, std::span<const double> slots,
                              std::span<const NodeOutput> operands, NodeOutput& out) override {
        return NotNode::update(time, slots, operands, out);
    }
};

struct NextState {
    bool seen = false;
    double previous = 0.0;  ///< the time of the previous sample
};

class NextNode final : public StatefulNode<NextNode, NextState> {
public:
    NextNode() : StatefulNode(NextState{}) {}
    bool needs_present_operands() const override { return true; }

private:
    friend class StatefulNode<NextNode, NextState>;
    Result<void> step(NextState& s, double time, std::span<const double> slots,
                      std::span<const NodeOutput> operands, NodeOutput& out) const;
    void clear(NextState& s) const { s = NextState{}; }
    NextState fresh(WindowStart) const { return {}; }
};

enum class JunctionOp : std::uint8_t { And, Or, Implies };

/// How the verdicts of a junction's branches are lined up in time.
enum class Alignment : std::uint8_t { Direct, OneUnbounded, DelayLeft, DelayRight };

/// One sample as a junction with a bounded lag sees it: the branches' final
/// values as they arrive.
struct JunctionEntry {
    static constexpr std::uint8_t kLeft = 1, kRight = 2;
    double time;
    double branch[2] = {};  ///< the left and right branches' final values
    double final_at = 0.0;  ///< the time of the update that made the delayed branch's value final
    std::uint8_t flags = 0; ///< which of the two values have arrived
};

/// A pending verdict of the delayed branch: the update's time, the sample
/// it spoke of and its bounds.
struct SaidPending {
    double at;
    double about;
    double lower;
    double upper;
};

struct JunctionState {
    SampleLog<JunctionEntry> log;
    std::size_t next[2] = {0, 0};   ///< per branch, the first sample whose value has not arrived
    detail::Ring<SaidPending> said; ///< from the latest by the delayed branch's horizon on
};

class JunctionNode final : public StatefulNode<JunctionNode, JunctionState> {
public:
    /// `lag` is the junction's own lag, `lag_difference` how far the delayed
    /// branch runs ahead of the other.
    JunctionNode(JunctionOp op, Alignment mode, double lag_difference, StreamDelay lag);
    Alignment alignment() const { return mode_; }
    double lag_difference() const { return lag_difference_; }

private:
    friend class StatefulNode<JunctionNode, JunctionState>;
    Result<void> step(JunctionState& s, double time, std::span<const double> slots,
                      std::span<const NodeOutput> operands, NodeOutput& out) const;
    void clear(JunctionState& s) const;
    JunctionState fresh(WindowStart start) const;
    StreamVerdict combine_verdicts(StreamVerdict a, StreamVerdict b) const;
    StreamVerdict branch_verdict(const JunctionState& s, int side, const NodeOutput& branch, double horizon) const;
    double combined(const JunctionEntry& x) const;

    JunctionOp op_;
    Alignment mode_;
    double lag_difference_;
    StreamDelay lag_;
};

/// One sample as a future window sees it: its operand's value there, once
/// final, and the window's value, once final.
struct WindowEntry {
    double time;
    double value = 0.0;
    double operand = 0.0;
    bool known = false;  ///< whether `operand` has arrived
};

struct FutureWindowState {
    SampleLog<WindowEntry> log;
    std::size_t operand_next = 0;  ///< the first sample whose operand value has not arrived
    std::size_t queued = 0;        ///< the first sample not offered to `window` yet
    detail::Ring<detail::TimedValue> window;
    /// A window that never completes (an unbounded lag) speaks of the first
    /// sample, at t0, for good: its operand's values from t0 + lower on
    /// fold into `extremum`.
    bool started = false;
    double t0 = 0.0;
    double extremum;
};

/// Always (minimum) and Eventually (maximum) over a future window.
class FutureWindowNode final : public StatefulNode<FutureWindowNode, FutureWindowState> {
public:
    enum class Kind : std::uint8_t { Always, Eventually };
    /// `lag` is the node's own lag (unbounded without an upper bound or over
    /// an operand that never catches up).
    FutureWindowNode(Kind kind, double lower, std::optional<double> upper, StreamDelay lag);
    const detail::Ring<detail::TimedValue>& window() const { return own_state().window; }

private:
    friend class StatefulNode<FutureWindowNode, FutureWindowState>;
    Result<void> step(FutureWindowState& s, double time, std::span<const double> slots,
                      std::span<const NodeOutput> operands, NodeOutput& out) const;
    void clear(FutureWindowState& s) const;
    FutureWindowState fresh(WindowStart start) const;
    void queue_up_to(FutureWindowState& s, double edge) const;
    double known_extremum(FutureWindowState& s, std::size_t at) const;
    /// The value of a window that holds no sample.
    double identity() const { return kind_ == Kind::Always ? detail::kInf : -detail::kInf; }

    Kind kind_;
    double lo_;
    std::optional<double> b_;
    StreamDelay lag_;
};

struct UntilEntry {
    double time;
    double left;
    double right;
    double value = 0.0;  ///< once final
};

struct UntilState {
    SampleLog<UntilEntry> log;
    /// The witnesses so far of the sample the verdict speaks of while it is
    /// not final: `folded` samples from it on are in `best` and `left_min`.
    double pending_time = 0.0;
    std::size_t folded = 0;
    bool pending_valid = false;
    /// Without an upper bound the verdict speaks of the first sample, at
    /// t0, for good, and `best` and `left_min` run over every sample.
    bool started = false;
    double t0 = 0.0;
    double left_min = detail::kInf;
    double best = -detail::kInf;
};

class UntilNode final : public StatefulNode<UntilNode, UntilState> {
public:
    UntilNode(double lower, std::optional<double> upper);
    bool needs_present_operands() const override { return true; }

private:
    friend class StatefulNode<UntilNode, UntilState>;
    Result<void> step(UntilState& s, double time, std::span<const double> slots,
                      std::span<const NodeOutput> operands, NodeOutput& out) const;
    void clear(UntilState& s) const;
    UntilState fresh(WindowStart start) const;

    double lo_;
    std::optional<double> b_;
};

/// The state of a window over the past, [t - upper, t - lower]: an entry
/// waits in `delay` until it is `lower` old, then moves to `window`, which
/// lets it go once it is older than `upper`. A window without an upper
/// bound keeps no entry that has left `delay`: `past` folds them all, so its
/// work per sample is constant and its memory spans `lower` only.
template <class Entry>
struct DelayedWindowState {
    detail::Ring<Entry> delay;
    detail::Ring<Entry> window;
    double past = 0.0;

    void clear(double fold_start) {
        delay.clear();
        window.clear();
        past = fold_start;
    }
};

struct SinceCandidate {
    double time;
    double right;
    double left_min;
};

using SinceState = DelayedWindowState<SinceCandidate>;

class SinceNode final : public StatefulNode<SinceNode, SinceState> {
public:
    SinceNode(double lower, std::optional<double> upper);
    bool needs_present_operands() const override { return true; }
    std::size_t window_size() const { return own_state().window.size(); }

private:
    friend class StatefulNode<SinceNode, SinceState>;
    Result<void> step(SinceState& s, double time, std::span<const double> slots,
                      std::span<const NodeOutput> operands, NodeOutput& out) const;
    void clear(SinceState& s) const { s.clear(-detail::kInf); }
    SinceState fresh(WindowStart start) const;

    double lo_;
    std::optional<double> upper_;
    double b_;
};

using PastWindowState = DelayedWindowState<detail::TimedValue>;

/// Historically (minimum) and Once (maximum) over a past window.
class PastWindowNode final : public StatefulNode<PastWindowNode, PastWindowState> {
public:
    enum class Kind : std::uint8_t { Historically, Once };
    PastWindowNode(Kind kind, double lower, std::optional<double> upper);
    bool needs_present_operands() const override { return true; }

private:
    friend class StatefulNode<PastWindowNode, PastWindowState>;
    Result<void> step(PastWindowState& s, double time, std::span<const double> slots,
                      std::span<const NodeOutput> operands, NodeOutput& out) const;
    void clear(PastWindowState& s) const { s.clear(identity()); }
    double identity() const { return kind_ == Kind::Historically ? detail::kInf : -detail::kInf; }
    PastWindowState fresh(WindowStart start) const;

    Kind kind_;
    double lo_;
    std::optional<double> upper_;
    double b_;
};

/// The error of a node that needs present data and got a pending verdict.
CoreError present_data_needed();

}  // namespace korvel::semantics
