#include "semantics/stream_nodes.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <new>

namespace korvel::semantics {

using detail::kInf;
using detail::TimedValue;

CoreError present_data_needed() {
    return err::Unsupported{"a future-time operator nested where only present data is available"};
}

namespace {

constexpr std::size_t round_up(std::size_t n, std::size_t align) { return (n + align - 1) / align * align; }

}  // namespace

StreamTree::StreamTree(std::vector<Entry> entries, std::size_t operand_count)
    : entries_(std::move(entries)), operands_(operand_count) {
    // Each node's state at the next offset its alignment allows; the block
    // rounded up to the largest alignment so copies lie back to back.
    std::size_t at = 0;
    std::size_t align = 1;
    offsets_.reserve(entries_.size());
    for (const Entry& e : entries_) {
        const StateShape shape = e.node->state_shape();
        if (shape.size == 0) {
            offsets_.push_back(0);
            continue;
        }
        at = round_up(at, shape.align);
        offsets_.push_back(at);
        at += shape.size;
        align = std::max(align, shape.align);
    }
    copy_shape_ = {round_up(at, align), align};
}

template <class UpdateNode>
Result<StreamVerdict> StreamTree::run(UpdateNode update_node) {
    // Post-order is the order of the recursive update: a node's operands are
    // done, left before right, just before it. A failure ends the update
    // where the recursion would have unwound: nothing after it is touched.
    const std::span<const StreamVerdict> all(operands_);
    for (std::size_t i = 0, last = entries_.size() - 1;; ++i) {
        Entry& e = entries_[i];
        auto r = update_node(i, e, all.subspan(e.first_operand, e.arity));
        if (!r || i == last) return r;
        if (e.present && !r->exact()) return present_data_needed();
        operands_[e.result] = *r;
    }
}

Result<StreamVerdict> StreamTree::update(double time, std::span<const double> slots) {
    return run([&](std::size_t, Entry& e, std::span<const StreamVerdict> operands) {
        return e.node->update(time, slots, operands);
    });
}

void StreamTree::reset() {
    for (Entry& e : entries_) e.node->reset();
}

void StreamTree::construct_copy(std::byte* block) const noexcept {
    for (std::size_t i = 0; i < entries_.size(); ++i) entries_[i].node->construct_state(block + offsets_[i]);
}

void StreamTree::destroy_copy(std::byte* block) const noexcept {
    for (std::size_t i = 0; i < entries_.size(); ++i) entries_[i].node->destroy_state(block + offsets_[i]);
}

void StreamTree::reset_copy(std::byte* block) const {
    for (std::size_t i = 0; i < entries_.size(); ++i) entries_[i].node->reset_state(block + offsets_[i]);
}

Result<StreamVerdict> StreamTree::update_copy(std::byte* block, double time, std::span<const double> slots) {
    return run([&](std::size_t i, Entry& e, std::span<const StreamVerdict> operands) {
        return e.node->update_state(block + offsets_[i], time, slots, operands);
    });
}

// ------------------------------------------------------------ state copies

StreamTreeCopies::StreamTreeCopies(std::unique_ptr<StreamTree> layout, std::size_t count, StateShape extra)
    : layout_(std::move(layout)), count_(count) {
    const StateShape shape = layout_->copy_shape();
    align_ = std::max({shape.align, extra.align, alignof(std::max_align_t)});
    state_at_ = round_up(extra.size, shape.align);
    // Blocks of neither state nor extra bytes are empty: every copy then
    // points at the one byte allocated, and nothing is ever stored there.
    const std::size_t block_align = std::max(shape.align, extra.align);
    stride_ = round_up(state_at_ + shape.size, block_align);
    if (stride_ != 0 && count_ > std::numeric_limits<std::size_t>::max() / stride_) throw std::bad_alloc();
    const std::size_t bytes = std::max<std::size_t>(stride_ * count_, 1);
    storage_ = static_cast<std::byte*>(::operator new(bytes, std::align_val_t{align_}));
    for (std::size_t i = 0; i < count_; ++i) layout_->construct_copy(block(i) + state_at_);
}

StreamTreeCopies::~StreamTreeCopies() {
    for (std::size_t i = 0; i < count_; ++i) layout_->destroy_copy(block(i) + state_at_);
    ::operator delete(storage_, std::align_val_t{align_});
}

void StreamTreeCopies::reset() {
    for (std::size_t i = 0; i < count_; ++i) layout_->reset_copy(block(i) + state_at_);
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

Result<StreamVerdict> NextNode::step(NextState& s, double, std::span<const double>,
                                     std::span<const StreamVerdict> operands) const {
    if (!s.seen) {
        s.seen = true;
        return StreamVerdict::Pending(-kInf, kInf);
    }
    // The child's value now is the value of next at the previous sample.
    return StreamVerdict::Exact(operands[0].value());
}

JunctionNode::JunctionNode(JunctionOp op, Alignment mode, double lag_difference)
    : StatefulNode(JunctionState{}), op_(op), mode_(mode), lag_(lag_difference) {}

JunctionState JunctionNode::fresh(WindowStart start) const {
    JunctionState s;
    if (start == WindowStart::Small) s.buffer = detail::Ring<JunctionState::Entry>(kSmallWindowStart);
    return s;
}

StreamVerdict JunctionNode::delayed(JunctionState& s, double time, StreamVerdict v) const {
    auto& buffer = s.buffer;
    buffer.push_back({time, v});
    const double c = time - lag_ + kTimeTolerance;
    while (buffer.size() >= 2 && buffer[1].time <= c) buffer.pop_front();
    if (buffer.front().time <= c) return buffer.front().verdict;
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

Result<StreamVerdict> JunctionNode::step(JunctionState& s, double time, std::span<const double>,
                                         std::span<const StreamVerdict> operands) const {
    StreamVerdict a = operands[0];
    StreamVerdict b = operands[1];
    switch (mode_) {
        case Alignment::Direct: break;
        case Alignment::OneUnbounded: return StreamVerdict::Pending(-kInf, kInf);
        case Alignment::DelayLeft: a = delayed(s, time, a); break;
        case Alignment::DelayRight: b = delayed(s, time, b); break;
    }
    if (op_ == JunctionOp::Implies) return combine(false, a.negated(), b);
    return combine(op_ == JunctionOp::And, a, b);
}

// ------------------------------------------------------- future windows

namespace {

/// The storage a window buffer over a window of bound `bound` starts with.
std::size_t window_start(WindowStart start, std::optional<double> bound) {
    return start == WindowStart::Small ? kSmallWindowStart : window_capacity(bound);
}

FutureWindowState future_window_state(FutureWindowNode::Kind kind, std::size_t reservation) {
    FutureWindowState s{false, 0.0, detail::Ring<TimedValue>(reservation),
                        kind == FutureWindowNode::Kind::Always ? kInf : -kInf};
    return s;
}

}  // namespace

FutureWindowNode::FutureWindowNode(Kind kind, double lower, std::optional<double> upper)
    : StatefulNode(future_window_state(kind, window_capacity(upper))), kind_(kind), lo_(lower), b_(upper) {}

FutureWindowState FutureWindowNode::fresh(WindowStart start) const {
    return future_window_state(kind_, window_start(start, b_));
}

Result<StreamVerdict> FutureWindowNode::step(FutureWindowState& s, double t, std::span<const double>,
                                             std::span<const StreamVerdict> operands) const {
    const bool always = kind_ == Kind::Always;
    const StreamVerdict v = operands[0];
    auto& window = s.window;
    // The window keeps the end that bounds the extremum from the far side;
    // the running extremum of an unbounded window keeps the near end.
    const double window_value = always ? v.lower : v.upper;
    const double running_value = always ? v.upper : v.lower;

    if (b_ && !std::isnan(window_value)) {
        push_monotone(window, TimedValue{t, window_value}, timed_value,
                      always ? Extremum::Min : Extremum::Max, Ties::KeepNewer);
    }
    if (!s.started) {
        if (!v.exact()) return StreamVerdict::Pending(-kInf, kInf);
        s.started = true;
        s.t0 = t;
    }
    const double empty = always ? kInf : -kInf;
    if (b_) {
        const double b = *b_;
        if (t - b < s.t0 - kTimeTolerance) {
            // The window of the first sample is not complete yet.
            const double edge = s.t0 + lo_ - kTimeTolerance;
            while (!window.empty() && window.front().time < edge) window.pop_front();
            const double h = window.empty() ? empty : window.front().value;
            return always ? StreamVerdict::Pending(-kInf, h) : StreamVerdict::Pending(h, kInf);
        }
        const double edge = t - b + lo_ - kTimeTolerance;
        while (!window.empty() && window.front().time < edge) window.pop_front();
        return StreamVerdict::Exact(window.empty() ? empty : window.front().value);
    }
    if (t >= s.t0 + lo_ - kTimeTolerance) {
        s.extremum = always ? min_ignoring_nan(s.extremum, running_value) : max_ignoring_nan(s.extremum, running_value);
    }
    return always ? StreamVerdict::Pending(-kInf, s.extremum) : StreamVerdict::Pending(s.extremum, kInf);
}

void FutureWindowNode::clear(FutureWindowState& s) const {
    s.started = false;
    s.t0 = 0.0;
    s.window.clear();
    s.extremum = kind_ == Kind::Always ? kInf : -kInf;
}

// ----------------------------------------------------------------- until

namespace {

UntilState until_state(std::size_t reservation) {
    UntilState s;
    s.samples = detail::Ring<UntilState::Sample>(reservation);
    return s;
}

}  // namespace

UntilNode::UntilNode(double lower, std::optional<double> upper)
    : StatefulNode(until_state(window_capacity(upper))), lo_(lower), b_(upper) {}

UntilState UntilNode::fresh(WindowStart start) const { return until_state(window_start(start, b_)); }

Result<StreamVerdict> UntilNode::step(UntilState& s, double t, std::span<const double>,
                                      std::span<const StreamVerdict> operands) const {
    const double a = operands[0].value();
    const double r = operands[1].value();
    auto& samples = s.samples;

    if (!s.started) {
        s.started = true;
        s.t0 = t;
    }
    if (b_) {
        samples.push_back({t, a, r});
        const double b = *b_;
        if (!(t - b < s.t0 - kTimeTolerance)) {
            const double from = t - b;
            const double start = from - kTimeTolerance;
            while (!samples.empty() && samples.front().time < start) samples.pop_front();
            const double open = from + lo_ - kTimeTolerance;
            double e = kInf;
            double result = -kInf;
            for (std::size_t i = 0, n = samples.size(); i < n; ++i) {
                const UntilState::Sample& x = samples[i];
                if (x.time >= open) result = max_ignoring_nan(result, min_ignoring_nan(e, x.right));
                e = min_ignoring_nan(e, x.left);
            }
            return StreamVerdict::Exact(result);
        }
    }
    // Incomplete window (for good when unbounded): the best witness so far is
    // a lower bound, and nothing caps the value from above.
    if (t >= s.t0 + lo_ - kTimeTolerance) s.best = max_ignoring_nan(s.best, min_ignoring_nan(s.left_min, r));
    s.left_min = min_ignoring_nan(s.left_min, a);
    return StreamVerdict::Pending(s.best, kInf);
}

void UntilNode::clear(UntilState& s) const {
    s.started = false;
    s.t0 = 0.0;
    s.samples.clear();
    s.left_min = kInf;
    s.best = -kInf;
}

// ----------------------------------------------------------------- since

namespace {

/// A delayed window whose rings take `delay` and `window` entries at first.
template <class Entry>
DelayedWindowState<Entry> delayed_window(std::size_t delay, std::size_t window) {
    DelayedWindowState<Entry> s;
    s.delay = detail::Ring<Entry>(delay);
    s.window = detail::Ring<Entry>(window);
    return s;
}

}  // namespace

SinceNode::SinceNode(double lower, std::optional<double> upper)
    : StatefulNode(delayed_window<SinceCandidate>(window_capacity(lower), window_capacity(upper))),
      lo_(lower),
      upper_(upper),
      b_(upper_or_infinity(upper)) {}

SinceState SinceNode::fresh(WindowStart start) const {
    return delayed_window<SinceCandidate>(window_start(start, lo_), window_start(start, upper_));
}

Result<StreamVerdict> SinceNode::step(SinceState& s, double t, std::span<const double>,
                                      std::span<const StreamVerdict> operands) const {
    using Candidate = SinceCandidate;
    const double a = operands[0].value();
    const double r = operands[1].value();
    auto& window = s.window;
    auto& delay = s.delay;

    for (std::size_t i = 0, n = delay.size(); i < n; ++i)
        delay[i].left_min = min_ignoring_nan(delay[i].left_min, a);
    for (std::size_t i = 0, n = window.size(); i < n; ++i)
        window[i].left_min = min_ignoring_nan(window[i].left_min, a);

    delay.push_back({t, r, kInf});
    const double ready = t - lo_ + kTimeTolerance;
    while (!delay.empty() && delay.front().time <= ready) {
        const Candidate m = delay.front();
        delay.pop_front();
        // A newer candidate whose left minimum and score both reach an older
        // one's stays at least as good for as long as the older one would.
        const double m_score = min_ignoring_nan(m.right, m.left_min);
        while (!window.empty()) {
            const Candidate& o = window.back();
            if (m.left_min >= o.left_min && m_score >= min_ignoring_nan(o.right, o.left_min)) {
                window.pop_back();
            } else {
                break;
            }
        }
        window.push_back(m);
    }
    const double oldest = t - b_ - kTimeTolerance;
    while (!window.empty() && window.front().time < oldest) window.pop_front();

    double result = -kInf;
    for (std::size_t i = 0, n = window.size(); i < n; ++i)
        result = max_ignoring_nan(result, min_ignoring_nan(window[i].right, window[i].left_min));
    return StreamVerdict::Exact(result);
}

// ---------------------------------------------------------- past windows

PastWindowNode::PastWindowNode(Kind kind, double lower, std::optional<double> upper)
    : StatefulNode(delayed_window<TimedValue>(window_capacity(lower), window_capacity(upper))),
      kind_(kind),
      lo_(lower),
      upper_(upper),
      b_(upper_or_infinity(upper)) {}

PastWindowState PastWindowNode::fresh(WindowStart start) const {
    return delayed_window<TimedValue>(window_start(start, lo_), window_start(start, upper_));
}

Result<StreamVerdict> PastWindowNode::step(PastWindowState& s, double t, std::span<const double>,
                                           std::span<const StreamVerdict> operands) const {
    const bool minimum = kind_ == Kind::Historically;
    auto& delay = s.delay;
    auto& window = s.window;

    delay.push_back({t, operands[0].value()});
    const double ready = t - lo_ + kTimeTolerance;
    while (!delay.empty() && delay.front().time <= ready) {
        push_monotone(window, delay.front(), timed_value, minimum ? Extremum::Min : Extremum::Max,
                      Ties::KeepNewer);
        delay.pop_front();
    }
    const double oldest = t - b_ - kTimeTolerance;
    while (!window.empty() && window.front().time < oldest) window.pop_front();
    if (window.empty()) return StreamVerdict::Exact(minimum ? kInf : -kInf);
    return StreamVerdict::Exact(window.front().value);
}

}  // namespace korvel::semantics
