// The node kinds of the streaming tree: the stateless ones (atom, negation,
// next, Boolean junction) and the window nodes of the temporal operators,
// and the tree that runs them.
//
// A node owns no operands. The tree keeps its nodes in one list, every node
// after its operands, and runs the list in order at each update, handing each
// node its operands' verdicts; updating, resetting and freeing a tree are
// loops over that list, so no formula depth reaches the native stack.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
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

/// One node of a `StreamTree`: an operator with its own state only. The tree
/// updates the node's operands first (left before right) and passes their
/// verdicts to `update`.
class OperatorNode {
public:
    virtual ~OperatorNode() = default;
    /// Whether the operands must be known now: a pending operand fails the
    /// update with `present_data_needed()` before the next operand is updated.
    virtual bool needs_present_operands() const { return false; }
    /// The verdict at `time`, from the operands' verdicts of this update
    /// (none for an atom, one, or left and right); exact where the node needs
    /// present operands.
    virtual Result<StreamVerdict> update(double time, std::span<const double> slots,
                                         std::span<const StreamVerdict> operands) = 0;
    /// Returns the node's own state (not its operands') to its state after
    /// construction.
    virtual void reset() = 0;
};

/// A compiled formula: its nodes in post-order (every node after its
/// operands, the left operand's nodes before the right one's), so that
/// running the list in order is the update of the tree from its root.
class StreamTree final : public StreamNode {
public:
    struct Entry {
        std::unique_ptr<OperatorNode> node;
        std::uint32_t first_operand;  ///< where the node's operand verdicts start
        std::uint32_t arity;          ///< how many operands it has (0 to 2)
        std::uint32_t result;         ///< where its verdict goes, among its parent's operands
        bool present;                 ///< whether the parent needs that verdict exact
    };
    /// `entries` in post-order, the root last; `operand_count` operand
    /// verdicts in all.
    StreamTree(std::vector<Entry> entries, std::size_t operand_count);

    Result<StreamVerdict> update(double time, std::span<const double> slots) override;
    void reset() override;

    /// The node of the whole formula.
    const OperatorNode& root_node() const { return *entries_.back().node; }

private:
    std::vector<Entry> entries_;
    std::vector<StreamVerdict> operands_;  ///< the operand verdicts of the current update
};

/// The operator-free part of a formula, run as a compiled program.
class AtomNode final : public OperatorNode {
public:
    explicit AtomNode(expr::ExprProgram program) : program_(std::move(program)) {}
    Result<StreamVerdict> update(double time, std::span<const double> slots,
                                 std::span<const StreamVerdict> operands) override;
    void reset() override {}

private:
    expr::ExprProgram program_;
};

class NotNode final : public OperatorNode {
public:
    Result<StreamVerdict> update(double time, std::span<const double> slots,
                                 std::span<const StreamVerdict> operands) override;
    void reset() override {}
};

class NextNode final : public OperatorNode {
public:
    bool needs_present_operands() const override { return true; }
    Result<StreamVerdict> update(double time, std::span<const double> slots,
                                 std::span<const StreamVerdict> operands) override;
    void reset() override { seen_ = false; }

private:
    bool seen_ = false;
};

enum class JunctionOp : std::uint8_t { And, Or, Implies };

/// How the verdicts of a junction's branches are lined up in time.
enum class Alignment : std::uint8_t { Direct, OneUnbounded, DelayLeft, DelayRight };

class JunctionNode final : public OperatorNode {
public:
    JunctionNode(JunctionOp op, Alignment mode, double lag_difference);
    Result<StreamVerdict> update(double time, std::span<const double> slots,
                                 std::span<const StreamVerdict> operands) override;
    void reset() override { buffer_.clear(); }
    Alignment alignment() const { return mode_; }
    double lag_difference() const { return lag_; }

private:
    struct Entry {
        double time;
        StreamVerdict verdict;
    };
    StreamVerdict delayed(double time, StreamVerdict v);

    JunctionOp op_;
    Alignment mode_;
    double lag_;
    detail::Ring<Entry> buffer_;
};

/// Always (minimum) and Eventually (maximum) over a future window.
class FutureWindowNode final : public OperatorNode {
public:
    enum class Kind : std::uint8_t { Always, Eventually };
    FutureWindowNode(Kind kind, double lower, std::optional<double> upper);
    Result<StreamVerdict> update(double time, std::span<const double> slots,
                                 std::span<const StreamVerdict> operands) override;
    void reset() override;
    const detail::Ring<detail::TimedValue>& window() const { return window_; }

private:
    void insert(detail::TimedValue e);

    Kind kind_;
    double lo_;
    std::optional<double> b_;
    bool started_ = false;
    double t0_ = 0.0;
    detail::Ring<detail::TimedValue> window_;
    double extremum_;
};

class UntilNode final : public OperatorNode {
public:
    UntilNode(double lower, std::optional<double> upper);
    bool needs_present_operands() const override { return true; }
    Result<StreamVerdict> update(double time, std::span<const double> slots,
                                 std::span<const StreamVerdict> operands) override;
    void reset() override;

private:
    struct Sample {
        double time;
        double left;
        double right;
    };

    double lo_;
    std::optional<double> b_;
    bool started_ = false;
    double t0_ = 0.0;
    detail::Ring<Sample> samples_;
    double left_min_ = detail::kInf;
    double best_ = -detail::kInf;
};

class SinceNode final : public OperatorNode {
public:
    SinceNode(double lower, std::optional<double> upper);
    bool needs_present_operands() const override { return true; }
    Result<StreamVerdict> update(double time, std::span<const double> slots,
                                 std::span<const StreamVerdict> operands) override;
    void reset() override;
    std::size_t window_size() const { return window_.size(); }

private:
    struct Candidate {
        double time;
        double right;
        double left_min;
    };

    double lo_;
    double b_;
    detail::Ring<Candidate> window_;
    detail::Ring<Candidate> pending_;
};

/// Historically (minimum) and Once (maximum) over a past window.
class PastWindowNode final : public OperatorNode {
public:
    enum class Kind : std::uint8_t { Historically, Once };
    PastWindowNode(Kind kind, double lower, std::optional<double> upper);
    bool needs_present_operands() const override { return true; }
    Result<StreamVerdict> update(double time, std::span<const double> slots,
                                 std::span<const StreamVerdict> operands) override;
    void reset() override;

private:
    Kind kind_;
    double lo_;
    double b_;
    detail::Ring<detail::TimedValue> delay_;
    detail::Ring<detail::TimedValue> window_;
};

/// The error of a node that needs present data and got a pending verdict.
CoreError present_data_needed();

}  // namespace korvel::semantics
