#include "semantics/stream_nodes.h"

#include <cmath>

namespace korvel::semantics {

using detail::kInf;
using detail::TimedValue;

CoreError present_data_needed() {
    return err::Unsupported{"a future-time operator nested where only present data is available"};
}

StreamTree::StreamTree(std::vector<Entry> entries, std::size_t operand_count)
    : entries_(std::move(entries)), operands_(operand_count) {}

Result<StreamVerdict> StreamTree::update(double time, std::span<const double> slots) {
    // Post-order is the order of the recursive update: a node's operands are
    // done, left before right, just before it. A failure ends the update
    // where the recursion would have unwound: nothing after it is touched.
    const std::span<const StreamVerdict> all(operands_);
    for (std::size_t i = 0, last = entries_.size() - 1;; ++i) {
        Entry& e = entries_[i];
        auto r = e.node->update(time, slots, all.subspan(e.first_operand, e.arity));
        if (!r || i == last) return r;
        if (e.present && !r->exact()) return present_data_needed();
        operands_[e.result] = *r;
    }
}

void StreamTree::reset() {
    for (Entry& e : entries_) e.node->reset();
}

namespace {

double timed_value(const TimedValue& e) { return e.value; }

}  // namespace

std::size_t window_capacity(std::optional<double> bound) {
    if (!bound || !(*bound > 0.0) || !std::isfinite(*bound)) return 16;
    double want = std::ceil(256.0 * *bound);
    if (want < 16.0) return 16;
    if (want > 4096.0) return 4096;
    return static_cast<std::size_t>(want);
}

// ---------------------------------------------------------------- stateless

Result<StreamVerdict> AtomNode::update(double, std::span<const double> slots,
                                       std::span<const StreamVerdict>) {
    auto r = expr::run_expr_program(program_, slots);
    if (!r) return std::move(r).error();
    return StreamVerdict::Exact(*r);
}

Result<StreamVerdict> NotNode::update(double, std::span<const double>,
                                      std::span<const StreamVerdict> operands) {
    return operands[0].negated();
}

Result<StreamVerdict> NextNode::update(double, std::span<const double>,
                                       std::span<const StreamVerdict> operands) {
    if (!seen_) {
        seen_ = true;
        return StreamVerdict::Pending(-kInf, kInf);
    }
    // The child's value now is the value of next at the previous sample.
    return StreamVerdict::Exact(operands[0].value());
}

JunctionNode::JunctionNode(JunctionOp op, Alignment mode, double lag_difference)
    : op_(op), mode_(mode), lag_(lag_difference) {}

StreamVerdict JunctionNode::delayed(double time, StreamVerdict v) {
    buffer_.push_back({time, v});
    const double c = time - lag_ + kTimeTolerance;
    while (buffer_.size() >= 2 && buffer_[1].time <= c) buffer_.pop_front();
    if (buffer_.front().time <= c) return buffer_.front().verdict;
    return StreamVerdict::Pending(-kInf, kInf);
}

namespace {

StreamVerdict combine(bool conjunction, StreamVerdict a, StreamVerdict b) {
    auto m = [conjunction](double x, double y) { return conjunction ? min_ignoring_nan(x, y) : max_ignoring_nan(x, y); };
    if (a.exact() && b.exact()) return StreamVerdict::Exact(m(a.value(), b.value()));
    if (a.exact()) return StreamVerdict::Pending(m(b.lower, a.value()), m(b.upper, a.value()));
    if (b.exact()) return StreamVerdict::Pending(m(a.lower, b.value()), m(a.upper, b.value()));
    return StreamVerdict::Pending(m(a.lower, b.lower), m(a.upper, b.upper));
}

}  // namespace

Result<StreamVerdict> JunctionNode::update(double time, std::span<const double>,
                                           std::span<const StreamVerdict> operands) {
    StreamVerdict a = operands[0];
    StreamVerdict b = operands[1];
    switch (mode_) {
        case Alignment::Direct: break;
        case Alignment::OneUnbounded: return StreamVerdict::Pending(-kInf, kInf);
        case Alignment::DelayLeft: a = delayed(time, a); break;
        case Alignment::DelayRight: b = delayed(time, b); break;
    }
    if (op_ == JunctionOp::Implies) return combine(false, a.negated(), b);
    return combine(op_ == JunctionOp::And, a, b);
}

// ------------------------------------------------------- future windows

FutureWindowNode::FutureWindowNode(Kind kind, double lower, std::optional<double> upper)
    : kind_(kind),
      lo_(lower),
      b_(upper),
      window_(window_capacity(upper)),
      extremum_(kind == Kind::Always ? kInf : -kInf) {}

void FutureWindowNode::insert(TimedValue e) {
    push_monotone(window_, e, timed_value, kind_ == Kind::Always ? Extremum::Min : Extremum::Max,
                  Ties::KeepNewer);
}

Result<StreamVerdict> FutureWindowNode::update(double t, std::span<const double>,
                                               std::span<const StreamVerdict> operands) {
    const bool always = kind_ == Kind::Always;
    const StreamVerdict v = operands[0];
    // The window keeps the end that bounds the extremum from the far side;
    // the running extremum of an unbounded window keeps the near end.
    const double window_value = always ? v.lower : v.upper;
    const double running_value = always ? v.upper : v.lower;

    if (b_ && !std::isnan(window_value)) insert({t, window_value});
    if (!started_) {
        if (!v.exact()) return StreamVerdict::Pending(-kInf, kInf);
        started_ = true;
        t0_ = t;
    }
    const double empty = always ? kInf : -kInf;
    if (b_) {
        const double b = *b_;
        if (t - b < t0_ - kTimeTolerance) {
            // The window of the first sample is not complete yet.
            const double edge = t0_ + lo_ - kTimeTolerance;
            while (!window_.empty() && window_.front().time < edge) window_.pop_front();
            const double h = window_.empty() ? empty : window_.front().value;
            return always ? StreamVerdict::Pending(-kInf, h) : StreamVerdict::Pending(h, kInf);
        }
        const double edge = t - b + lo_ - kTimeTolerance;
        while (!window_.empty() && window_.front().time < edge) window_.pop_front();
        return StreamVerdict::Exact(window_.empty() ? empty : window_.front().value);
    }
    if (t >= t0_ + lo_ - kTimeTolerance) {
        extremum_ = always ? min_ignoring_nan(extremum_, running_value) : max_ignoring_nan(extremum_, running_value);
    }
    return always ? StreamVerdict::Pending(-kInf, extremum_) : StreamVerdict::Pending(extremum_, kInf);
}

void FutureWindowNode::reset() {
    started_ = false;
    t0_ = 0.0;
    window_.clear();
    extremum_ = kind_ == Kind::Always ? kInf : -kInf;
}

// ----------------------------------------------------------------- until

UntilNode::UntilNode(double lower, std::optional<double> upper)
    : lo_(lower),
      b_(upper),
      samples_(window_capacity(upper)) {}

Result<StreamVerdict> UntilNode::update(double t, std::span<const double>,
                                        std::span<const StreamVerdict> operands) {
    const double a = operands[0].value();
    const double r = operands[1].value();

    if (!started_) {
        started_ = true;
        t0_ = t;
    }
    if (b_) {
        samples_.push_back({t, a, r});
        const double b = *b_;
        if (!(t - b < t0_ - kTimeTolerance)) {
            const double s = t - b;
            const double start = s - kTimeTolerance;
            while (!samples_.empty() && samples_.front().time < start) samples_.pop_front();
            const double open = s + lo_ - kTimeTolerance;
            double e = kInf;
            double result = -kInf;
            for (std::size_t i = 0, n = samples_.size(); i < n; ++i) {
                const Sample& x = samples_[i];
                if (x.time >= open) result = max_ignoring_nan(result, min_ignoring_nan(e, x.right));
                e = min_ignoring_nan(e, x.left);
            }
            return StreamVerdict::Exact(result);
        }
    }
    // Incomplete window (for good when unbounded): the best witness so far is
    // a lower bound, and nothing caps the value from above.
    if (t >= t0_ + lo_ - kTimeTolerance) best_ = max_ignoring_nan(best_, min_ignoring_nan(left_min_, r));
    left_min_ = min_ignoring_nan(left_min_, a);
    return StreamVerdict::Pending(best_, kInf);
}

void UntilNode::reset() {
    started_ = false;
    t0_ = 0.0;
    samples_.clear();
    left_min_ = kInf;
    best_ = -kInf;
}

// ----------------------------------------------------------------- since

SinceNode::SinceNode(double lower, std::optional<double> upper)
    : lo_(lower),
      b_(upper_or_infinity(upper)),
      window_(window_capacity(upper)),
      pending_(window_capacity(lower)) {}

Result<StreamVerdict> SinceNode::update(double t, std::span<const double>,
                                        std::span<const StreamVerdict> operands) {
    const double a = operands[0].value();
    const double r = operands[1].value();

    for (std::size_t i = 0, n = pending_.size(); i < n; ++i)
        pending_[i].left_min = min_ignoring_nan(pending_[i].left_min, a);
    for (std::size_t i = 0, n = window_.size(); i < n; ++i)
        window_[i].left_min = min_ignoring_nan(window_[i].left_min, a);

    pending_.push_back({t, r, kInf});
    const double ready = t - lo_ + kTimeTolerance;
    while (!pending_.empty() && pending_.front().time <= ready) {
        const Candidate m = pending_.front();
        pending_.pop_front();
        // A newer candidate whose left minimum and score both reach an older
        // one's stays at least as good for as long as the older one would.
        const double m_score = min_ignoring_nan(m.right, m.left_min);
        while (!window_.empty()) {
            const Candidate& o = window_.back();
            if (m.left_min >= o.left_min && m_score >= min_ignoring_nan(o.right, o.left_min)) {
                window_.pop_back();
            } else {
                break;
            }
        }
        window_.push_back(m);
    }
    const double oldest = t - b_ - kTimeTolerance;
    while (!window_.empty() && window_.front().time < oldest) window_.pop_front();

    double result = -kInf;
    for (std::size_t i = 0, n = window_.size(); i < n; ++i)
        result = max_ignoring_nan(result, min_ignoring_nan(window_[i].right, window_[i].left_min));
    return StreamVerdict::Exact(result);
}

void SinceNode::reset() {
    window_.clear();
    pending_.clear();
}

// ---------------------------------------------------------- past windows

PastWindowNode::PastWindowNode(Kind kind, double lower, std::optional<double> upper)
    : kind_(kind),
      lo_(lower),
      b_(upper_or_infinity(upper)),
      delay_(window_capacity(lower)),
      window_(window_capacity(upper)) {}

Result<StreamVerdict> PastWindowNode::update(double t, std::span<const double>,
                                             std::span<const StreamVerdict> operands) {
    const bool minimum = kind_ == Kind::Historically;

    delay_.push_back({t, operands[0].value()});
    const double ready = t - lo_ + kTimeTolerance;
    while (!delay_.empty() && delay_.front().time <= ready) {
        push_monotone(window_, delay_.front(), timed_value, minimum ? Extremum::Min : Extremum::Max,
                      Ties::KeepNewer);
        delay_.pop_front();
    }
    const double oldest = t - b_ - kTimeTolerance;
    while (!window_.empty() && window_.front().time < oldest) window_.pop_front();
    if (window_.empty()) return StreamVerdict::Exact(minimum ? kInf : -kInf);
    return StreamVerdict::Exact(window_.front().value);
}

void PastWindowNode::reset() {
    delay_.clear();
    window_.clear();
}

}  // namespace korvel::semantics
