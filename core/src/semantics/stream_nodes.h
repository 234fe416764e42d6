// The node kinds of the streaming tree: the stateless ones (atom, negation,
// next, Boolean junction) and the window nodes of the temporal operators.
#pragma once

#include <cstddef>
#include <limits>
#include <memory>
#include <optional>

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

/// The operator-free part of a formula, run as a compiled program.
class AtomNode final : public StreamNode {
public:
    explicit AtomNode(expr::ExprProgram program) : program_(std::move(program)) {}
    Result<StreamVerdict> update(double time, std::span<const double> slots) override;
    void reset() override {}

private:
    expr::ExprProgram program_;
};

class NotNode final : public StreamNode {
public:
    explicit NotNode(std::unique_ptr<StreamNode> child) : child_(std::move(child)) {}
    Result<StreamVerdict> update(double time, std::span<const double> slots) override;
    void reset() override { child_->reset(); }

private:
    std::unique_ptr<StreamNode> child_;
};

class NextNode final : public StreamNode {
public:
    explicit NextNode(std::unique_ptr<StreamNode> child) : child_(std::move(child)) {}
    Result<StreamVerdict> update(double time, std::span<const double> slots) override;
    void reset() override;

private:
    std::unique_ptr<StreamNode> child_;
    bool seen_ = false;
};

enum class JunctionOp : std::uint8_t { And, Or, Implies };

/// How the verdicts of a junction's branches are lined up in time.
enum class Alignment : std::uint8_t { Direct, OneUnbounded, DelayLeft, DelayRight };

class JunctionNode final : public StreamNode {
public:
    JunctionNode(JunctionOp op, std::unique_ptr<StreamNode> left, std::unique_ptr<StreamNode> right,
                 Alignment mode, double lag_difference);
    Result<StreamVerdict> update(double time, std::span<const double> slots) override;
    void reset() override;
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
    std::unique_ptr<StreamNode> left_;
    std::unique_ptr<StreamNode> right_;
    detail::Ring<Entry> buffer_;
};

/// Always (minimum) and Eventually (maximum) over a future window.
class FutureWindowNode final : public StreamNode {
public:
    enum class Kind : std::uint8_t { Always, Eventually };
    FutureWindowNode(Kind kind, double lower, std::optional<double> upper,
                     std::unique_ptr<StreamNode> child);
    Result<StreamVerdict> update(double time, std::span<const double> slots) override;
    void reset() override;
    const detail::Ring<detail::TimedValue>& window() const { return window_; }

private:
    void insert(detail::TimedValue e);

    Kind kind_;
    double lo_;
    std::optional<double> b_;
    std::unique_ptr<StreamNode> child_;
    bool started_ = false;
    double t0_ = 0.0;
    detail::Ring<detail::TimedValue> window_;
    double extremum_;
};

class UntilNode final : public StreamNode {
public:
    UntilNode(double lower, std::optional<double> upper, std::unique_ptr<StreamNode> left,
              std::unique_ptr<StreamNode> right);
    Result<StreamVerdict> update(double time, std::span<const double> slots) override;
    void reset() override;

private:
    struct Sample {
        double time;
        double left;
        double right;
    };

    double lo_;
    std::optional<double> b_;
    std::unique_ptr<StreamNode> left_;
    std::unique_ptr<StreamNode> right_;
    bool started_ = false;
    double t0_ = 0.0;
    detail::Ring<Sample> samples_;
    double left_min_ = detail::kInf;
    double best_ = -detail::kInf;
};

class SinceNode final : public StreamNode {
public:
    SinceNode(double lower, std::optional<double> upper, std::unique_ptr<StreamNode> left,
              std::unique_ptr<StreamNode> right);
    Result<StreamVerdict> update(double time, std::span<const double> slots) override;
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
    std::unique_ptr<StreamNode> left_;
    std::unique_ptr<StreamNode> right_;
    detail::Ring<Candidate> window_;
    detail::Ring<Candidate> pending_;
};

/// Historically (minimum) and Once (maximum) over a past window.
class PastWindowNode final : public StreamNode {
public:
    enum class Kind : std::uint8_t { Historically, Once };
    PastWindowNode(Kind kind, double lower, std::optional<double> upper,
                   std::unique_ptr<StreamNode> child);
    Result<StreamVerdict> update(double time, std::span<const double> slots) override;
    void reset() override;

private:
    Kind kind_;
    double lo_;
    double b_;
    std::unique_ptr<StreamNode> child_;
    detail::Ring<detail::TimedValue> delay_;
    detail::Ring<detail::TimedValue> window_;
};

/// The error of a node that needs present data and got a pending verdict.
CoreError present_data_needed();

}  // namespace korvel::semantics
