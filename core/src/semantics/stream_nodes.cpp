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
    : entries_(std::move(entries)), outputs_(operand_count + 1) {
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
    const std::span<const NodeOutput> all(outputs_);
    for (std::size_t i = 0, last = entries_.size() - 1;; ++i) {
        Entry& e = entries_[i];
        NodeOutput& out = outputs_[e.result];
        out.finals.clear();
        out.only_verdict = false;
        if (auto r = update_node(i, e, all.subspan(e.first_operand, e.arity), out); !r) return std::move(r).error();
        if (i == last) return out.verdict;
        if (e.present && !out.verdict.exact()) return present_data_needed();
    }
}

Result<StreamVerdict> StreamTree::update(double time, std::span<const double> slots) {
    return run([&](std::size_t, Entry& e, std::span<const NodeOutput> operands, NodeOutput& out) {
        return e.node->update(time, slots, operands, out);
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
    return run([&](std::size_t i, Entry& e, std::span<const NodeOutput> operands, NodeOutput& out) {
        return e.node->update_state(block + offsets_[i], time, slots, operands, out);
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


namespace {

/// The storage a window buffer over a window of bound `bound` starts with.
std::size_t window_start(WindowStart start, std::optional<double> bound) {
    return start == WindowStart::Small ? kSmallWindowStart : window_capacity(bound);
}

/// A log whose ring takes `reservation` entries at first.
template <class E>
SampleLog<E> sample_log(std::size_t reservation) {
    SampleLog<E> log;
    log.ring = detail::Ring<E>(reservation);
    return log;
}

/// Hands on a value that became final.
void emit(NodeOutput& out, double time, double value) { out.finals.push_back({time, value}); }

/// The output of a node whose verdict's value is the one value that became
/// final: the value of the current sample for a node without lag.
void present(NodeOutput& out, double time, double value) {
    out.verdict = StreamVerdict::Exact(value);
    out.about = time;
    out.only_verdict = true;
}

}  // namespace

// ---------------------------------------------------------------- stateless

Result<void> AtomNode::update(double time, std::span<const double> slots, std::span<const NodeOutput>,
                              NodeOutput& out) {
    auto r = expr::run_expr_program(program_, slots);
    if (!r) return std::move(r).error();
    present(out, time, *r);
    return {};
}

Result<void> NotNode::update(double, std::span<const double>, std::span<const NodeOutput> operands,
                             NodeOutput& out) {
    const NodeOutput& in = operands[0];
    out.verdict = in.verdict.negated();
    out.about = in.about;
    out.only_verdict = in.only_verdict;
    if (!in.only_verdict) {
        for (const SampleValue& v : in.finals) emit(out, v.time, -v.value);
    }
    return {};
}

Result<void> NextNode::step(NextState& s, double time, std::span<const double>,
                            std::span<const NodeOutput> operands, NodeOutput& out) const {
    if (!s.seen) {
        s.seen = true;
        s.previous = time;
        out.verdict = StreamVerdict::Pending(-kInf, kInf);
        out.about = time;
        return {};
    }
    // The operand's value now is the value of next at the previous sample,
    // which the verdict speaks of.
    present(out, s.previous, operands[0].verdict.value());
    s.previous = time;
    return {};
}

// ----------------------------------------------------------------- junction

namespace {

JunctionState junction_state(std::size_t reservation) {
    JunctionState s;
    s.log = sample_log<JunctionEntry>(reservation);
    s.said = detail::Ring<SaidPending>(reservation);
    return s;
}

StreamVerdict combine(bool conjunction, StreamVerdict a, StreamVerdict b) {
    auto m = [conjunction](double x, double y) { return conjunction ? min_ignoring_nan(x, y) : max_ignoring_nan(x, y); };
    if (a.exact() && b.exact()) return StreamVerdict::Exact(m(a.value(), b.value()));
    if (a.exact()) return StreamVerdict::Pending(m(b.lower, a.value()), m(b.upper, a.value()));
    if (b.exact()) return StreamVerdict::Pending(m(a.lower, b.value()), m(a.upper, b.value()));
    return StreamVerdict::Pending(m(a.lower, b.lower), m(a.upper, b.upper));
}

constexpr StreamVerdict kUnknown = StreamVerdict::Pending(-kInf, kInf);

}  // namespace

JunctionNode::JunctionNode(JunctionOp op, Alignment mode, double lag_difference, StreamDelay lag)
    : StatefulNode(junction_state(window_capacity(std::nullopt))),
      op_(op),
      mode_(mode),
      lag_difference_(lag_difference),
      lag_(lag) {}


JunctionState JunctionNode::fresh(WindowStart start) const {
    return junction_state(window_start(start, std::nullopt));
}

void JunctionNode::clear(JunctionState& s) const {
    s.log.clear();
    s.next[0] = s.next[1] = 0;
    s.said.clear();
}

StreamVerdict JunctionNode::combine_verdicts(StreamVerdict a, StreamVerdict b) const {
    if (op_ == JunctionOp::Implies) return combine(false, a.negated(), b);
    return combine(op_ == JunctionOp::And, a, b);
}

/// The junction's value at a sample both branches have made final.
double JunctionNode::combined(const JunctionEntry& x) const {
    return combine_verdicts(StreamVerdict::Exact(x.branch[0]), StreamVerdict::Exact(x.branch[1])).value();
}

/// What branch `side` says about the sample the junction's verdict speaks
/// of. The branch that runs ahead is taken as it stood at `horizon`
/// (lag_difference earlier): its value once final by then, else its
/// verdict of the latest update by then if that verdict was pending about
/// this sample, else nothing. (A later exact verdict by then about another
/// sample would say nothing of this one; the pending one still holds it.)
StreamVerdict JunctionNode::branch_verdict(const JunctionState& s, int side, const NodeOutput& branch,
                                           double horizon) const {
    const JunctionEntry& r = s.log.ring[s.log.report];
    const bool known = (r.flags >> side) & 1;
    const bool delayed = (mode_ == Alignment::DelayLeft && side == 0) || (mode_ == Alignment::DelayRight && side == 1);
    if (!delayed) {
        if (branch.about == r.time) return branch.verdict;
        return known ? StreamVerdict::Exact(r.branch[side]) : kUnknown;
    }
    if (known && r.final_at <= horizon) return StreamVerdict::Exact(r.branch[side]);
    const auto& said = s.said;
    if (!said.empty() && said.front().at <= horizon && said.front().about == r.time) {
        return StreamVerdict::Pending(said.front().lower, said.front().upper);
    }
    return kUnknown;
}

Result<void> JunctionNode::step(JunctionState& s, double time, std::span<const double>,
                                std::span<const NodeOutput> operands, NodeOutput& out) const {
    if (mode_ == Alignment::OneUnbounded) {
        out.verdict = kUnknown;
        out.about = time;
        return {};
    }
    if (!lag_.bounded) {
        // Both branches speak of the first sample for good.
        out.verdict = combine_verdicts(operands[0].verdict, operands[1].verdict);
        out.about = operands[0].about;
        return {};
    }
    if (lag_.time == 0.0 && lag_.steps == 0) {
        // Branches without lag are final at the current sample at every
        // update in which the junction runs: nothing to line up or keep.
        present(out, time, combine_verdicts(operands[0].verdict, operands[1].verdict).value());
        return {};
    }
    auto& log = s.log;
    auto& ring = log.ring;
    const int delayed = mode_ == Alignment::DelayLeft ? 0 : mode_ == Alignment::DelayRight ? 1 : -1;
    if (delayed >= 0 && !operands[delayed].verdict.exact()) {
        // An exact verdict needs no record: its sample's value is final by then.
        const NodeOutput& o = operands[delayed];
        s.said.push_back({time, o.about, o.verdict.lower, o.verdict.upper});
    }
    ring.push_back(JunctionEntry{time});
    for (int side = 0; side < 2; ++side) {
        log.take_finals(s.next[side], operands[side], [&](JunctionEntry& x, double value) {
            x.branch[side] = value;
            if (side == delayed) x.final_at = time;
            x.flags |= static_cast<std::uint8_t>(1u << side);
        });
    }
    for (const std::size_t ready = std::min(s.next[0], s.next[1]); log.final < ready; ++log.final) {
        const JunctionEntry& x = ring[log.final];
        constexpr std::uint8_t both = JunctionEntry::kLeft | JunctionEntry::kRight;
        if ((x.flags & both) == both) emit(out, x.time, combined(x));  // else lost by a branch: never final
    }

    log.advance_report(time, lag_);
    const double horizon = upper_edge(time, -lag_difference_);
    while (s.said.size() >= 2 && s.said[1].at <= horizon) s.said.pop_front();
    const JunctionEntry& r = ring[log.report];
    out.about = r.time;
    if (log.report < log.final) {
        constexpr std::uint8_t both = JunctionEntry::kLeft | JunctionEntry::kRight;
        out.verdict = (r.flags & both) == both ? StreamVerdict::Exact(combined(r)) : kUnknown;
    } else {
        out.verdict = combine_verdicts(branch_verdict(s, 0, operands[0], horizon),
                                       branch_verdict(s, 1, operands[1], horizon));
    }
    log.drop(std::min(log.report, log.final), s.next[0], s.next[1]);
    return {};
}

// ------------------------------------------------------- future windows

namespace {

FutureWindowState future_window_state(FutureWindowNode::Kind kind, std::size_t log, std::size_t window) {
    FutureWindowState s;
    s.log = sample_log<WindowEntry>(log);
    s.window = detail::Ring<TimedValue>(window);
    s.extremum = kind == FutureWindowNode::Kind::Always ? kInf : -kInf;
    return s;
}

}  // namespace

FutureWindowNode::FutureWindowNode(Kind kind, double lower, std::optional<double> upper, StreamDelay lag)
    : StatefulNode(future_window_state(kind, window_capacity(std::nullopt), window_capacity(upper))),
      kind_(kind),
      lo_(lower),
      b_(upper),
      lag_(lag) {}

FutureWindowState FutureWindowNode::fresh(WindowStart start) const {
    return future_window_state(kind_, window_start(start, std::nullopt), window_start(start, b_));
}

void FutureWindowNode::clear(FutureWindowState& s) const {
    s.log.clear();
    s.operand_next = 0;
    s.queued = 0;
    s.window.clear();
    s.started = false;
    s.t0 = 0.0;
    s.extremum = identity();
}

/// Offers the window the operand values of the samples up to `edge`.
void FutureWindowNode::queue_up_to(FutureWindowState& s, double edge) const {
    const auto& ring = s.log.ring;
    const Extremum kind = kind_ == Kind::Always ? Extremum::Min : Extremum::Max;
    for (; s.queued < s.operand_next && ring[s.queued].time <= edge; ++s.queued) {
        const WindowEntry& x = ring[s.queued];
        if (x.known) push_monotone(s.window, TimedValue{x.time, x.operand}, timed_value, kind, Ties::KeepNewer);
    }
}

/// The extremum of the operand values known so far in the window of the
/// sample at `at` (not final yet), the empty-window value when there are none.
double FutureWindowNode::known_extremum(FutureWindowState& s, std::size_t at) const {
    const bool always = kind_ == Kind::Always;
    const auto& ring = s.log.ring;
    const double t = ring[at].time;
    const double open = lower_edge(t, lo_);
    const double close = upper_edge(t, *b_);
    if (at == s.log.final) {
        // The oldest open window: no later window reaches back past its start.
        queue_up_to(s, close);
        expire_front(s.window, [&](const TimedValue& e) { return e.time < open; });
        return s.window.empty() ? identity() : s.window.front().value;
    }
    double h = identity();
    auto fold = [&](double time, double v) {
        if (time >= open && time <= close) h = always ? min_ignoring_nan(h, v) : max_ignoring_nan(h, v);
    };
    for (std::size_t i = 0; i < s.window.size(); ++i) fold(s.window[i].time, s.window[i].value);
    for (std::size_t i = s.queued; i < s.operand_next; ++i) {
        if (ring[i].known) fold(ring[i].time, ring[i].operand);
    }
    return h;
}

Result<void> FutureWindowNode::step(FutureWindowState& s, double t, std::span<const double>,
                                    std::span<const NodeOutput> operands, NodeOutput& out) const {
    const bool always = kind_ == Kind::Always;
    const NodeOutput& in = operands[0];
    if (!lag_.bounded) {
        // The window of the first sample never completes; its extremum so
        // far bounds the value from one side.
        if (!s.started) {
            s.started = true;
            s.t0 = t;
        }
        const double open = lower_edge(s.t0, lo_);
        in.for_each_final([&](const SampleValue& v) {
            if (v.time >= open) {
                s.extremum = always ? min_ignoring_nan(s.extremum, v.value) : max_ignoring_nan(s.extremum, v.value);
            }
        });
        out.about = s.t0;
        out.verdict = always ? StreamVerdict::Pending(-kInf, s.extremum) : StreamVerdict::Pending(s.extremum, kInf);
        return {};
    }
    auto& log = s.log;
    auto& ring = log.ring;
    ring.push_back(WindowEntry{t});
    log.take_finals(s.operand_next, in, [](WindowEntry& x, double value) {
        x.operand = value;
        x.known = true;
    });
    // A window is complete once time has passed its end and the operand is
    // final at every sample up to it.
    const double b = *b_;
    for (; log.final < ring.size(); ++log.final) {
        WindowEntry& x = ring[log.final];
        if (!admits_upper(x.time, t, -b)) break;
        const double close = upper_edge(x.time, b);
        if (s.operand_next < ring.size() && ring[s.operand_next].time <= close) break;
        queue_up_to(s, close);
        const double open = lower_edge(x.time, lo_);
        expire_front(s.window, [&](const TimedValue& e) { return e.time < open; });
        x.value = s.window.empty() ? identity() : s.window.front().value;
        emit(out, x.time, x.value);
    }

    log.advance_report(t, lag_);
    out.about = ring[log.report].time;
    if (log.report < log.final) {
        out.verdict = StreamVerdict::Exact(ring[log.report].value);
    } else {
        const double h = known_extremum(s, log.report);
        out.verdict = always ? StreamVerdict::Pending(-kInf, h) : StreamVerdict::Pending(h, kInf);
    }
    log.drop(std::min({log.report, log.final, s.operand_next, s.queued}), s.operand_next, s.queued);
    return {};
}

// ----------------------------------------------------------------- until

namespace {

UntilState until_state(std::size_t reservation) {
    UntilState s;
    s.log = sample_log<UntilEntry>(reservation);
    return s;
}

}  // namespace

UntilNode::UntilNode(double lower, std::optional<double> upper)
    : StatefulNode(until_state(window_capacity(upper))), lo_(lower), b_(upper) {}

UntilState UntilNode::fresh(WindowStart start) const { return until_state(window_start(start, b_)); }

void UntilNode::clear(UntilState& s) const {
    s.log.clear();
    s.pending_valid = false;
    s.folded = 0;
    s.started = false;
    s.t0 = 0.0;
    s.left_min = kInf;
    s.best = -kInf;
}

Result<void> UntilNode::step(UntilState& s, double t, std::span<const double>,
                             std::span<const NodeOutput> operands, NodeOutput& out) const {
    const double a = operands[0].verdict.value();
    const double r = operands[1].verdict.value();
    if (!b_) {
        // The window of the first sample never completes: the best witness
        // so far is a lower bound, and nothing caps the value from above.
        if (!s.started) {
            s.started = true;
            s.t0 = t;
        }
        if (t >= lower_edge(s.t0, lo_)) s.best = max_ignoring_nan(s.best, min_ignoring_nan(s.left_min, r));
        s.left_min = min_ignoring_nan(s.left_min, a);
        out.about = s.t0;
        out.verdict = StreamVerdict::Pending(s.best, kInf);
        return {};
    }
    const double b = *b_;
    auto& log = s.log;
    auto& ring = log.ring;
    ring.push_back({t, a, r});
    for (; log.final < ring.size() && admits_upper(ring[log.final].time, t, -b); ++log.final) {
        UntilEntry& x = ring[log.final];
        const double open = lower_edge(x.time, lo_);
        const double close = upper_edge(x.time, b);
        double e = kInf;
        double result = -kInf;
        for (std::size_t i = log.final; i < ring.size() && ring[i].time <= close; ++i) {
            const UntilEntry& w = ring[i];
            if (w.time >= open) result = max_ignoring_nan(result, min_ignoring_nan(e, w.right));
            e = min_ignoring_nan(e, w.left);
        }
        x.value = result;
        emit(out, x.time, result);
    }

    log.advance_report(t, StreamDelay{true, b, 0});
    const UntilEntry& rep = ring[log.report];
    out.about = rep.time;
    if (log.report < log.final) {
        out.verdict = StreamVerdict::Exact(rep.value);
    } else {
        // The witnesses so far, folded as they arrive while the verdict
        // speaks of the same sample.
        if (!s.pending_valid || s.pending_time != rep.time) {
            s.pending_valid = true;
            s.pending_time = rep.time;
            s.folded = 0;
            s.best = -kInf;
            s.left_min = kInf;
        }
        const double open = lower_edge(rep.time, lo_);
        for (std::size_t i = log.report + s.folded; i < ring.size(); ++i, ++s.folded) {
            const UntilEntry& w = ring[i];
            if (w.time >= open) s.best = max_ignoring_nan(s.best, min_ignoring_nan(s.left_min, w.right));
            s.left_min = min_ignoring_nan(s.left_min, w.left);
        }
        out.verdict = StreamVerdict::Pending(s.best, kInf);
    }
    log.drop(std::min(log.report, log.final));
    return {};
}

// ----------------------------------------------------------------- since

namespace {

/// A delayed window whose rings take `delay` and `window` entries at first
/// and whose fold of the entries past the delay starts at `fold_start`.
template <class Entry>
DelayedWindowState<Entry> delayed_window(std::size_t delay, std::size_t window, double fold_start) {
    DelayedWindowState<Entry> s;
    s.delay = detail::Ring<Entry>(delay);
    s.window = detail::Ring<Entry>(window);
    s.past = fold_start;
    return s;
}

double left_of(const SinceCandidate& c) { return c.left_min; }

}  // namespace

SinceNode::SinceNode(double lower, std::optional<double> upper)
    : StatefulNode(delayed_window<SinceCandidate>(window_capacity(lower), window_capacity(upper), -kInf)),
      lo_(lower),
      upper_(upper),
      b_(upper_or_infinity(upper)) {}

SinceState SinceNode::fresh(WindowStart start) const {
    return delayed_window<SinceCandidate>(window_start(start, lo_), window_start(start, upper_), -kInf);
}

Result<void> SinceNode::step(SinceState& s, double t, std::span<const double>,
                             std::span<const NodeOutput> operands, NodeOutput& out) const {
    using Candidate = SinceCandidate;
    const double a = operands[0].verdict.value();
    const double r = operands[1].verdict.value();
    auto& window = s.window;
    auto& delay = s.delay;
    const double ready = t - lo_ + kTimeTolerance;

    if (!upper_) {
        // Every sample at least lo old is a witness. Their best score, each
        // witness's right value capped by the left values after it up to
        // the newest sample old enough, follows the recurrence
        //   past = max(right, min(past, left))
        // as samples come of age; the left values of the samples still in
        // the delay (a minimum queue over them in `window`) cap it further.
        // Entries hold the left value in `left_min`.
        delay.push_back({t, r, a});
        push_monotone(window, SinceCandidate{t, r, a}, left_of, Extremum::Min, Ties::KeepNewer);
        for (; !delay.empty() && delay.front().time <= ready; delay.pop_front()) {
            const Candidate& m = delay.front();
            s.past = max_ignoring_nan(min_ignoring_nan(m.right, kInf), min_ignoring_nan(s.past, m.left_min));
        }
        expire_front(window, [&](const Candidate& c) { return c.time <= ready; });
        present(out, t, min_ignoring_nan(s.past, window.empty() ? kInf : window.front().left_min));
        return {};
    }

    for (std::size_t i = 0, n = delay.size(); i < n; ++i)
        delay[i].left_min = min_ignoring_nan(delay[i].left_min, a);
    for (std::size_t i = 0, n = window.size(); i < n; ++i)
        window[i].left_min = min_ignoring_nan(window[i].left_min, a);

    delay.push_back({t, r, kInf});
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
    present(out, t, result);
    return {};
}

// ---------------------------------------------------------- past windows

PastWindowNode::PastWindowNode(Kind kind, double lower, std::optional<double> upper)
    : StatefulNode(delayed_window<TimedValue>(window_capacity(lower), window_capacity(upper),
                                              kind == Kind::Historically ? kInf : -kInf)),
      kind_(kind),
      lo_(lower),
      upper_(upper),
      b_(upper_or_infinity(upper)) {}

PastWindowState PastWindowNode::fresh(WindowStart start) const {
    return delayed_window<TimedValue>(window_start(start, lo_), window_start(start, upper_), identity());
}

Result<void> PastWindowNode::step(PastWindowState& s, double t, std::span<const double>,
                                  std::span<const NodeOutput> operands, NodeOutput& out) const {
    const bool minimum = kind_ == Kind::Historically;
    auto& delay = s.delay;
    auto& window = s.window;

    const Extremum kind = minimum ? Extremum::Min : Extremum::Max;
    delay.push_back({t, operands[0].verdict.value()});
    const double ready = t - lo_ + kTimeTolerance;
    if (!upper_) {
        // The whole history once lo old: one running extremum, which a
        // newer value takes over on a tie as the queue's front would.
        for (; !delay.empty() && delay.front().time <= ready; delay.pop_front()) {
            const double v = delay.front().value;
            if (!std::isnan(v) && displaces(v, s.past, kind, Ties::KeepNewer)) s.past = v;
        }
        present(out, t, s.past);
        return {};
    }
    while (!delay.empty() && delay.front().time <= ready) {
        push_monotone(window, delay.front(), timed_value, kind, Ties::KeepNewer);
        delay.pop_front();
    }
    const double oldest = t - b_ - kTimeTolerance;
    while (!window.empty() && window.front().time < oldest) window.pop_front();
    present(out, t, window.empty() ? identity() : window.front().value);
    return {};
}

}  // namespace korvel::semantics
