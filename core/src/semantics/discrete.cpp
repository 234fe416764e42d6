#include "semantics/discrete.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "formula/eval.h"
#include "formula/formula_walk.h"
#include "formula/term_walk.h"
#include "large_buffer.h"
#include "minmax.h"
#include "semantics/time_window.h"
#include "semantics/window.h"

namespace korvel::semantics {

using formula::Formula;
using formula::FormulaKind;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Offsets and kind of the sliding window of a windowed operator.
struct WindowOffsets {
    Extremum kind;
    double a;
    double b;
};

WindowOffsets window_offsets(const PreparedFormula::Node& n) {
    switch (n.kind) {
    case FormulaKind::Always: return {Extremum::Min, n.lo, n.hi};
    case FormulaKind::Eventually: return {Extremum::Max, n.lo, n.hi};
    case FormulaKind::Historically: return {Extremum::Min, -n.hi, -n.lo};
    default: return {Extremum::Max, -n.hi, -n.lo};  // Once
    }
}

// Until takes the backward recurrence exactly when its window starts at or
// before the sample itself and never closes.
bool until_is_backward(double lo, double hi) { return lo <= 0.0 && hi == kInf; }

// The first j >= 0 at which before(times[j]) no longer holds (times.size()
// when it always does), for a `before` that holds on a prefix. The search
// gallops from `hint` towards the answer, so a boundary near the hint costs
// a few probes near each other in memory.
template <class Before>
std::size_t gallop(std::span<const double> times, std::size_t hint, Before before) {
    const std::size_t n = times.size();
    hint = std::min(hint, n);
    std::size_t lo = 0, hi = hint;  // the answer lies in [lo, hi]
    if (hint < n && before(times[hint])) {
        lo = hint + 1;
        std::size_t step = 1;
        while (step <= n - lo && before(times[lo + step - 1])) {
            lo += step;
            step *= 2;
        }
        hi = std::min(lo + step - 1, n);
    } else {
        std::size_t step = 1;
        while (step <= hi && !before(times[hi - step])) {
            hi -= step;
            step *= 2;
        }
        lo = step <= hi ? hi - step + 1 : 0;
    }
    return static_cast<std::size_t>(
        std::partition_point(times.begin() + static_cast<std::ptrdiff_t>(lo),
                             times.begin() + static_cast<std::ptrdiff_t>(hi), before) -
        times.begin());
}

// The first sample at or after the lower edge t + offset.
std::size_t first_admitted(std::span<const double> times, std::size_t hint, double t, double offset) {
    const double edge = lower_edge(t, offset);
    return gallop(times, hint, [edge](double s) { return edge > s; });
}

// The number of samples at or before the upper edge t + offset
// (`samples_up_to`, searched from `hint`).
std::size_t admitted_up_to(std::span<const double> times, std::size_t hint, double t, double offset) {
    const double edge = upper_edge(t, offset);
    return gallop(times, hint, [edge](double s) { return s <= edge; });
}

// Whether every divisor in `term` is free of signals. A program whose
// divisor reads a signal re-evaluates a block that meets a zero from the
// trace's own samples, which a block of shifted columns cannot do.
bool divisors_free_of_signals(const formula::Expr& term) {
    std::vector<bool> reads;  // per finished operand: whether it reads a signal
    bool free = true;
    auto enter = [](const formula::Expr&) { return true; };
    auto leave = [&](const formula::Expr& e) {
        switch (e.kind()) {
        case formula::ExprKind::Literal: reads.push_back(false); break;
        case formula::ExprKind::Variable: reads.push_back(true); break;
        case formula::ExprKind::Binary: {
            const bool right = reads.back();
            reads.pop_back();
            if (formula::is_division(std::get<formula::Binary>(e.node).op) && right) free = false;
            reads.back() = reads.back() || right;
            break;
        }
        case formula::ExprKind::Call: {
            bool any = false;
            for (std::size_t k = std::get<formula::Call>(e.node).args.size(); k > 0; --k) {
                any = any || reads.back();
                reads.pop_back();
            }
            reads.push_back(any);
            break;
        }
        }
        return true;
    };
    formula::walk_term(term, enter, leave);
    return free;
}

thread_local EvalScratch tls_scratch;

void release_if_large(EvalScratch& scratch) {
    // Every retained buffer counts, the witness folds of a long Until or
    // Since window included.
    std::size_t bytes = scratch.witnesses.capacity() * sizeof(SampleWitnessRun) +
                        scratch.lefts.capacity() * sizeof(SampleLeftRun) +
                        scratch.window.capacity() * sizeof(double);
    for (const std::vector<double>& s : scratch.slots) bytes += s.capacity() * sizeof(double);
    if (bytes > kScratchRetainedBytes) scratch = EvalScratch{};
}

}  // namespace

// ---------------------------------------------------------------------------
// Compilation.

PreparedFormula::PreparedFormula(const Formula& formula) {
    std::vector<std::uint32_t> free_slots;
    auto alloc = [&]() -> std::uint32_t {
        if (!free_slots.empty()) {
            const std::uint32_t s = free_slots.back();
            free_slots.pop_back();
            return s;
        }
        return static_cast<std::uint32_t>(slot_count_++);
    };
    // The nodes emitted for finished subtrees whose parent is not left yet.
    std::vector<std::uint32_t> done;
    auto emit = [&](Node node) {
        nodes_.push_back(node);
        done.push_back(static_cast<std::uint32_t>(nodes_.size() - 1));
        return true;
    };
    // P is evaluated whole, so its body is not compiled.
    auto enter = [](const Formula& f) {
        return f.kind() == FormulaKind::Probabilistic ? formula::Visit::Skip : formula::Visit::Operands;
    };
    auto leave = [&](const Formula& f) {
        const FormulaKind kind = f.kind();
        Node node{kind};
        switch (kind) {
        case FormulaKind::Predicate: {
            node.predicate = static_cast<std::uint32_t>(predicates_.size());
            const formula::Predicate& predicate = std::get<formula::Predicate>(f.node);
            predicates_.push_back(PredicateProgram::compile(predicate, variables_));
            blockable_ = blockable_ && divisors_free_of_signals(predicate.lhs) &&
                         divisors_free_of_signals(predicate.rhs);
            node.slot = alloc();
            return emit(node);
        }
        case FormulaKind::Probabilistic:
            blockable_ = false;
            node.slot = alloc();
            return emit(node);
        default: break;
        }
        // Operators: the operands' nodes and the interval.
        if (const formula::TemporalInterval* iv = f.interval()) {
            node.lo = iv->lower;
            node.hi = upper_or_infinity(iv->upper);
            // Blocks need windows that reach a bounded distance ahead or back.
            blockable_ = blockable_ && node.lo >= 0.0 && node.lo <= node.hi && node.hi < kInf;
        }
        if (f.children().size() == 2) {
            node.right = done.back();
            done.pop_back();
        }
        node.left = done.back();
        done.pop_back();
        const std::uint32_t ls = nodes_[node.left].slot;
        switch (kind) {
        case FormulaKind::Not:
        case FormulaKind::Next:
            node.slot = ls;
            break;
        case FormulaKind::And:
        case FormulaKind::Or:
        case FormulaKind::Implies:
            node.slot = ls;
            free_slots.push_back(nodes_[node.right].slot);
            break;
        case FormulaKind::Until:
        case FormulaKind::Since:
            node.slot = nodes_[node.right].slot;
            free_slots.push_back(ls);
            break;
        default:  // windows read their operand while writing elsewhere
            node.slot = alloc();
            free_slots.push_back(ls);
            break;
        }
        return emit(node);
    };
    formula::walk_formula(formula, enter, leave);
}

// ---------------------------------------------------------------------------
// Horizon.

std::size_t PreparedFormula::horizon(std::size_t i, std::span<const double> times,
                                     EvalScratch& scratch) const {
    const std::size_t last = times.size() - 1;
    // The search gallops forward from the sample itself: windows are short
    // against long traces, and the probes stay near each other in memory.
    auto window_end = [&](std::size_t at, double hi) -> std::size_t {
        if (hi == kInf) return last;
        const std::size_t count = admitted_up_to(times, at, times[at], hi);
        return count == 0 ? 0 : std::min(count - 1, last);
    };
    auto& arg = scratch.horizon_arg;
    auto& val = scratch.horizon_value;
    if (arg.size() < nodes_.size()) {
        arg.resize(nodes_.size());
        val.resize(nodes_.size());
    }
    arg[nodes_.size() - 1] = i;
    for (std::size_t k = nodes_.size(); k-- > 0;) {
        const Node& n = nodes_[k];
        const std::size_t a = arg[k];
        switch (n.kind) {
        case FormulaKind::Not:
        case FormulaKind::Historically:
        case FormulaKind::Once:
            arg[n.left] = a;
            break;
        case FormulaKind::And:
        case FormulaKind::Or:
        case FormulaKind::Implies:
        case FormulaKind::Since:
            arg[n.left] = a;
            arg[n.right] = a;
            break;
        case FormulaKind::Always:
        case FormulaKind::Eventually:
            arg[n.left] = window_end(a, n.hi);
            break;
        case FormulaKind::Until:
            arg[n.left] = arg[n.right] = window_end(a, n.hi);
            break;
        case FormulaKind::Next:
            arg[n.left] = std::min(a + 1, last);
            break;
        default: break;
        }
    }
    for (std::size_t k = 0; k < nodes_.size(); ++k) {
        const Node& n = nodes_[k];
        switch (n.kind) {
        case FormulaKind::Predicate: val[k] = arg[k]; break;
        case FormulaKind::Probabilistic: val[k] = last; break;
        case FormulaKind::Not:
        case FormulaKind::Historically:
        case FormulaKind::Once:
        case FormulaKind::Next:
            val[k] = val[n.left];
            break;
        case FormulaKind::And:
        case FormulaKind::Or:
        case FormulaKind::Implies:
        case FormulaKind::Since:
            val[k] = std::max(val[n.left], val[n.right]);
            break;
        case FormulaKind::Always:
        case FormulaKind::Eventually:
            val[k] = std::max(arg[k], val[n.left]);
            break;
        case FormulaKind::Until:
            val[k] = std::max({arg[k], val[n.left], val[n.right]});
            break;
        }
    }
    return val[nodes_.size() - 1];
}

// ---------------------------------------------------------------------------
// Kernels of Until and Since.

namespace detail {

void until_backward(std::span<const double> p, std::span<double> q) {
    double c = -kInf;
    for (std::size_t i = q.size(); i-- > 0;) {
        c = max_ignoring_nan(q[i], min_ignoring_nan(p[i], c));
        q[i] = c;
    }
}

void until_window(std::span<const double> times, std::span<const double> p, std::span<double> q,
                  double lo, double hi, std::size_t count, EvalScratch& scratch, std::size_t short_scan) {
    const std::size_t n = times.size();
    const double* t = times.data();
    const double last = t[n - 1] + kTimeTolerance;
    // The witnesses of sample i are j in [s, e): s = max(i, g) with g the
    // first sample admitted by the lower edge, e the first sample beyond the
    // upper edge. All three only grow with i. The left operand must hold from
    // i on, so the witnesses start from the min* of p over [i, s) (+inf when
    // empty); each witness j scores min*(m, q_j) and then hands on
    // min*(m, p_j). Results are written over q[i] only after every witness at
    // or after i has been read, and the window keeps its own folds.
    using Run = SampleWitnessRun;
    WitnessWindow<Run> witnesses(scratch.witnesses);
    auto witness = [p, q](std::size_t j) { return Run::single(p[j], q[j]); };
    WitnessWindow<SampleLeftRun> lead(scratch.lefts);
    auto left_at = [p](std::size_t k) { return SampleLeftRun::single(p[k]); };
    std::size_t g = 0, e = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const double ti = t[i];
        if (ti + lo > last) {
            q[i] = -kInf;
            continue;
        }
        const double start = lower_edge(ti, lo);
        while (g < n && t[g] < start) ++g;
        const double end = upper_edge(ti, hi);
        if (ti > end) {
            q[i] = -kInf;
            continue;
        }
        while (e < n && t[e] <= end) ++e;
        const std::size_t s = std::max(i, g);
        if (s >= e) {
            q[i] = -kInf;
            continue;
        }
        double m = kInf;
        if (s - i <= short_scan) {
            for (std::size_t k = i; k < s; ++k) m = Run::min_of(m, p[k]);
        } else {
            lead.slide(i, s, left_at);
            m = lead.fold().left;
        }
        witnesses.slide(s, e, witness);
        q[i] = witnesses.fold().value(m);
    }
}

void until_signal(std::span<const double> times, std::span<const double> p, std::span<double> q,
                  double lo, double hi, std::size_t count, EvalScratch& scratch) {
    if (until_is_backward(lo, hi)) {
        until_backward(p, q);
    } else {
        until_window(times, p, q, lo, hi, count, scratch, kShortWitnessScan);
    }
}

void since_signal(std::span<const double> times, std::span<const double> p, std::span<double> q,
                  double lo, double hi, std::size_t count, EvalScratch& scratch, std::size_t short_scan) {
    const std::size_t n = times.size();
    const double* t = times.data();
    // Samples go from the last to the first, so that each result is written
    // over q[i] after the witnesses at or before i have been read. The
    // witnesses of sample i are j in [w, r]: w the first sample admitted by
    // the lower edge t_i - hi, r = min(i, e - 1) with e the number of samples
    // at or before the upper edge t_i - lo. They are scanned from r down to w,
    // starting from the min* of p over (r, i] read downwards; witness j scores
    // min*(m, q_j) and then hands on min*(m, p_j). Positions count from the
    // last sample backwards, so the windows only move forward.
    using Run = SampleWitnessRun;
    WitnessWindow<Run> witnesses(scratch.witnesses);
    auto witness = [p, q, n](std::size_t pos) {
        const std::size_t j = n - 1 - pos;
        return Run::single(p[j], q[j]);
    };
    WitnessWindow<SampleLeftRun> lead(scratch.lefts);
    auto left_at = [p, n](std::size_t pos) { return SampleLeftRun::single(p[n - 1 - pos]); };
    std::size_t e = n, w = n;
    for (std::size_t i = count; i-- > 0;) {
        const double ti = t[i];
        const double edge = upper_edge(ti, -lo);
        while (e > 0 && t[e - 1] > edge) --e;
        const double lower = lower_edge(ti, -hi);
        while (w > 0 && t[w - 1] >= lower) --w;
        if (e == 0 || w > std::min(i, e - 1)) {
            q[i] = -kInf;
            continue;
        }
        const std::size_t r = std::min(i, e - 1);
        double m = kInf;
        if (i - r <= short_scan) {
            for (std::size_t k = i; k > r; --k) m = Run::min_of(m, p[k]);
        } else {
            lead.slide(n - 1 - i, n - 1 - r, left_at);
            m = lead.fold().left;
        }
        witnesses.slide(n - 1 - r, n - w, witness);
        q[i] = witnesses.fold().value(m);
    }
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Evaluation.

Result<void> PreparedFormula::evaluate_whole(const signal::Trace& trace, std::size_t n,
                                             std::span<double> out, EvalScratch& scratch) const {
    const std::size_t wanted = out.size();
    if (n == 0) {
        // Still report the first failing node: predicates over no samples
        // cannot fail, but P always does.
        for (const Node& node : nodes_) {
            if (node.kind == FormulaKind::Probabilistic) return err::NeedsStatistics{};
        }
        return {};
    }
    const std::span<const double> times(trace.times().data(), n);

    // Bind variables to columns once.
    const auto& names = variables_.names();
    scratch.columns.resize(names.size());
    for (std::size_t v = 0; v < names.size(); ++v) {
        const std::vector<double>* col = trace.get(names[v]);
        scratch.columns[v] = col ? col->data() : nullptr;
    }
    // Node outputs live in slots; when every output is wanted, the root's
    // slot is the caller's buffer itself.
    const std::size_t root_slot = nodes_.back().slot;
    const bool root_in_out = wanted == n;
    if (scratch.slots.size() < slot_count_) scratch.slots.resize(slot_count_);
    scratch.slot_data.resize(slot_count_);
    for (std::size_t s = 0; s < slot_count_; ++s) {
        if (root_in_out && s == root_slot) {
            scratch.slot_data[s] = out.data();
            continue;
        }
        if (scratch.slots[s].size() < n) resize_large(scratch.slots[s], n);
        scratch.slot_data[s] = scratch.slots[s].data();
    }
    double* const* slot = scratch.slot_data.data();

    // How many leading outputs each node must produce, parents first.
    auto& need = scratch.need;
    if (need.size() < nodes_.size()) need.resize(nodes_.size());
    need[nodes_.size() - 1] = wanted;
    for (std::size_t k = nodes_.size(); k-- > 0;) {
        const Node& node = nodes_[k];
        const std::size_t m = need[k];
        switch (node.kind) {
        case FormulaKind::Not:
            need[node.left] = m;
            break;
        case FormulaKind::And:
        case FormulaKind::Or:
        case FormulaKind::Implies:
        case FormulaKind::Since:
            need[node.left] = need[node.right] = m;
            break;
        case FormulaKind::Next:
            need[node.left] = std::min(m + 1, n);
            break;
        case FormulaKind::Until:
            need[node.left] = need[node.right] =
                until_is_backward(node.lo, node.hi) || m == 0 ? n : samples_up_to(times, times[m - 1], node.hi);
            break;
        case FormulaKind::Always:
        case FormulaKind::Eventually:
        case FormulaKind::Historically:
        case FormulaKind::Once:
            need[node.left] = m == 0 ? 0 : samples_up_to(times, times[m - 1], window_offsets(node).b);
            break;
        default: break;
        }
    }

    for (std::size_t k = 0; k < nodes_.size(); ++k) {
        const Node& node = nodes_[k];
        const std::size_t m = need[k];
        double* o = slot[node.slot];
        switch (node.kind) {
        case FormulaKind::Predicate: {
            Result<void> r = predicates_[node.predicate].run(
                trace, scratch.columns, PredicateOutput::Robustness, std::span<double>(o, n),
                scratch.program);
            if (!r.ok()) return std::move(r).error();
            break;
        }
        case FormulaKind::Probabilistic:
            return err::NeedsStatistics{};
        case FormulaKind::Not:
            for (std::size_t i = 0; i < m; ++i) o[i] = -o[i];
            break;
        case FormulaKind::And: {
            const double* b = slot[nodes_[node.right].slot];
            for (std::size_t i = 0; i < m; ++i) o[i] = min_ignoring_nan(o[i], b[i]);
            break;
        }
        case FormulaKind::Or: {
            const double* b = slot[nodes_[node.right].slot];
            for (std::size_t i = 0; i < m; ++i) o[i] = max_ignoring_nan(o[i], b[i]);
            break;
        }
        case FormulaKind::Implies: {
            const double* b = slot[nodes_[node.right].slot];
            for (std::size_t i = 0; i < m; ++i) o[i] = max_ignoring_nan(-o[i], b[i]);
            break;
        }
        case FormulaKind::Next:
            for (std::size_t i = 0; i < m; ++i) o[i] = i + 1 < n ? o[i + 1] : -kInf;
            break;
        case FormulaKind::Always:
        case FormulaKind::Eventually:
        case FormulaKind::Historically:
        case FormulaKind::Once: {
            const WindowOffsets w = window_offsets(node);
            const double* v = slot[nodes_[node.left].slot];
            sliding_window_extremum(times, std::span<const double>(v, n), w.a, w.b, w.kind,
                                    std::span<double>(o, m), scratch.window);
            break;
        }
        case FormulaKind::Until: {
            const double* p = slot[nodes_[node.left].slot];
            detail::until_signal(times, std::span<const double>(p, n), std::span<double>(o, n),
                                 node.lo, node.hi, m, scratch);
            break;
        }
        case FormulaKind::Since: {
            const double* p = slot[nodes_[node.left].slot];
            detail::since_signal(times, std::span<const double>(p, n), std::span<double>(o, n),
                                 node.lo, node.hi, m, scratch, kShortWitnessScan);
            break;
        }
        }
    }
    if (!root_in_out) std::copy(slot[root_slot], slot[root_slot] + wanted, out.begin());
    return {};
}

// ---------------------------------------------------------------------------
// Blocked evaluation.

bool PreparedFormula::blocks_apply(const signal::Trace& trace, std::size_t n) const {
    if (!blockable_ || n == 0) return false;
    // A missing signal fails at the first sample, reported from the trace.
    for (const std::string& name : variables_.names()) {
        if (trace.get(name) == nullptr) return false;
    }
    return true;
}

void PreparedFormula::block_ranges(std::span<const double> times, std::size_t c0, std::size_t c1,
                                   EvalScratch& scratch) const {
    const std::size_t n = times.size();
    std::size_t* first = scratch.first.data();
    std::size_t* end = scratch.need.data();
    first[nodes_.size() - 1] = c0;
    end[nodes_.size() - 1] = c1;
    auto set = [&](std::uint32_t k, std::size_t a, std::size_t b) {
        first[k] = a;
        end[k] = b;
    };
    for (std::size_t k = nodes_.size(); k-- > 0;) {
        const Node& node = nodes_[k];
        const std::size_t a = first[k], b = end[k];
        const bool empty = a >= b;
        switch (node.kind) {
        case FormulaKind::Predicate:
            // Every sample is evaluated by some block, so a failure anywhere
            // is seen.
            if (empty) {
                set(static_cast<std::uint32_t>(k), c0, c1);
            } else {
                set(static_cast<std::uint32_t>(k), std::min(a, c0), std::max(b, c1));
            }
            break;
        case FormulaKind::Not:
            set(node.left, a, b);
            break;
        case FormulaKind::And:
        case FormulaKind::Or:
        case FormulaKind::Implies:
            set(node.left, a, b);
            set(node.right, a, b);
            break;
        case FormulaKind::Next:
            set(node.left, std::min(a + 1, n), empty ? std::min(a + 1, n) : std::min(b + 1, n));
            break;
        case FormulaKind::Always:
        case FormulaKind::Eventually:
        case FormulaKind::Historically:
        case FormulaKind::Once: {
            if (empty) {
                set(node.left, a, a);
                break;
            }
            const WindowOffsets w = window_offsets(node);
            set(node.left, first_admitted(times, a, times[a], w.a),
                admitted_up_to(times, b - 1, times[b - 1], w.b));
            break;
        }
        case FormulaKind::Until: {
            // The witnesses of sample i lie at i and after it.
            const std::size_t reach = empty ? a : admitted_up_to(times, b - 1, times[b - 1], node.hi);
            set(node.left, a, reach);
            set(node.right, a, reach);
            break;
        }
        case FormulaKind::Since: {
            // The witnesses of sample i lie at i and before it, back to the
            // lower edge; the kernel computes every sample from there on.
            const std::size_t from = empty ? a : first_admitted(times, a, times[a], -node.hi);
            set(node.left, from, b);
            set(node.right, from, b);
            break;
        }
        case FormulaKind::Probabilistic: break;
        }
    }
}

bool PreparedFormula::run_blocks(const signal::Trace& trace, std::size_t n, std::size_t block,
                                 double* out, bool bounded_overlap, EvalScratch& scratch) const {
    const std::span<const double> times(trace.times().data(), n);
    const auto& names = variables_.names();
    scratch.columns.resize(names.size());
    scratch.block_columns.resize(names.size());
    for (std::size_t v = 0; v < names.size(); ++v) scratch.columns[v] = trace.get(names[v])->data();
    if (scratch.first.size() < nodes_.size()) scratch.first.resize(nodes_.size());
    if (scratch.need.size() < nodes_.size()) scratch.need.resize(nodes_.size());
    if (scratch.slots.size() < slot_count_) scratch.slots.resize(slot_count_);
    scratch.slot_data.resize(slot_count_);
    const std::size_t root_slot = nodes_.back().slot;
    const std::size_t* first = scratch.first.data();
    const std::size_t* end = scratch.need.data();
    std::size_t computed = 0;  // samples computed by all blocks so far, per node

    for (std::size_t c0 = 0; c0 < n;) {
        const std::size_t c1 = std::min(n, c0 + std::min(block, n - c0));
        block_ranges(times, c0, c1, scratch);
        // Every slot holds the samples [origin, stop) of this block.
        std::size_t origin = c0, stop = c1;
        // The root's slot can be the caller's buffer when nothing written to
        // it lies before the block, where earlier blocks' outputs are.
        bool root_in_out = true;
        for (std::size_t k = 0; k < nodes_.size(); ++k) {
            if (first[k] >= end[k]) continue;
            origin = std::min(origin, first[k]);
            stop = std::max(stop, end[k]);
            if (nodes_[k].slot == root_slot && first[k] < c0) root_in_out = false;
        }
        const std::size_t span = stop - origin;
        computed += span;
        // Give up when the overlaps cost more than the samples themselves.
        if (bounded_overlap && computed > 2 * c1) return false;
        for (std::size_t s = 0; s < slot_count_; ++s) {
            if (root_in_out && s == root_slot) {
                scratch.slot_data[s] = out + origin;
                continue;
            }
            if (scratch.slots[s].size() < span) resize_large(scratch.slots[s], span);
            scratch.slot_data[s] = scratch.slots[s].data();
        }
        double* const* slot = scratch.slot_data.data();
        // Local index of sample i in every slot: i - origin.
        for (std::size_t k = 0; k < nodes_.size(); ++k) {
            const Node& node = nodes_[k];
            const std::size_t a = first[k], b = end[k];
            if (a >= b) continue;
            double* o = slot[node.slot];
            const std::size_t la = a - origin, lb = b - origin;
            switch (node.kind) {
            case FormulaKind::Predicate: {
                for (std::size_t v = 0; v < names.size(); ++v) {
                    scratch.block_columns[v] = scratch.columns[v] + a;
                }
                Result<void> r = predicates_[node.predicate].run(
                    trace, scratch.block_columns, PredicateOutput::Robustness,
                    std::span<double>(o + la, b - a), scratch.program, a);
                if (!r.ok()) return false;
                break;
            }
            case FormulaKind::Probabilistic: return false;
            case FormulaKind::Not:
                for (std::size_t i = la; i < lb; ++i) o[i] = -o[i];
                break;
            case FormulaKind::And: {
                const double* r = slot[nodes_[node.right].slot];
                for (std::size_t i = la; i < lb; ++i) o[i] = min_ignoring_nan(o[i], r[i]);
                break;
            }
            case FormulaKind::Or: {
                const double* r = slot[nodes_[node.right].slot];
                for (std::size_t i = la; i < lb; ++i) o[i] = max_ignoring_nan(o[i], r[i]);
                break;
            }
            case FormulaKind::Implies: {
                const double* r = slot[nodes_[node.right].slot];
                for (std::size_t i = la; i < lb; ++i) o[i] = max_ignoring_nan(-o[i], r[i]);
                break;
            }
            case FormulaKind::Next:
                for (std::size_t i = a; i < b; ++i) o[i - origin] = i + 1 < n ? o[i + 1 - origin] : -kInf;
                break;
            case FormulaKind::Always:
            case FormulaKind::Eventually:
            case FormulaKind::Historically:
            case FormulaKind::Once: {
                const WindowOffsets w = window_offsets(node);
                const double* v = slot[nodes_[node.left].slot];
                sliding_window_extremum(times.subspan(origin, span), std::span<const double>(v, span),
                                        w.a, w.b, w.kind, std::span<double>(o + la, b - a),
                                        scratch.window, la);
                break;
            }
            case FormulaKind::Until: {
                // The kernel reads the trace's last time: its times run to the
                // end of the evaluated samples.
                const double* p = slot[nodes_[node.left].slot];
                const std::size_t reach = end[node.right];
                detail::until_window(times.subspan(a), std::span<const double>(p + la, reach - a),
                                     std::span<double>(o + la, reach - a), node.lo, node.hi, b - a,
                                     scratch, kShortWitnessScan);
                break;
            }
            case FormulaKind::Since: {
                const double* p = slot[nodes_[node.left].slot];
                const std::size_t from = first[node.right];
                const std::size_t lf = from - origin;
                detail::since_signal(times.subspan(from, b - from), std::span<const double>(p + lf, b - from),
                                     std::span<double>(o + lf, b - from), node.lo, node.hi, b - from,
                                     scratch, kShortWitnessScan);
                break;
            }
            }
        }
        if (!root_in_out) {
            const double* root = slot[root_slot] + (c0 - origin);
            std::copy(root, root + (c1 - c0), out + c0);
        }
        c0 = c1;
    }
    return true;
}

Result<void> PreparedFormula::evaluate(const signal::Trace& trace, std::size_t n,
                                       std::span<double> out, EvalScratch& scratch) const {
    if (out.size() == n && n > kBlockSamples && blocks_apply(trace, n) &&
        run_blocks(trace, n, kBlockSamples, out.data(), true, scratch)) {
        return {};
    }
    return evaluate_whole(trace, n, out, scratch);
}

Result<void> PreparedFormula::evaluate_in_blocks(const signal::Trace& trace, std::span<double> out,
                                                 EvalScratch& scratch, std::size_t block) const {
    const std::size_t n = out.size();
    if (block > 0 && blocks_apply(trace, n) && run_blocks(trace, n, block, out.data(), false, scratch)) {
        return {};
    }
    return evaluate_whole(trace, n, out, scratch);
}

Result<std::vector<double>> PreparedFormula::signal(const signal::Trace& trace, std::size_t n,
                                                    EvalScratch& scratch) const {
    std::vector<double> out;
    resize_large(out, n);
    Result<void> r = evaluate(trace, n, out, scratch);
    if (!r.ok()) return std::move(r).error();
    return out;
}

Result<std::vector<double>> PreparedFormula::signal(const signal::Trace& trace,
                                                    EvalScratch& scratch) const {
    return signal(trace, trace.len(), scratch);
}

Result<double> PreparedFormula::at_start(const signal::Trace& trace, EvalScratch& scratch) const {
    if (trace.is_empty()) return err::EmptyTrace{};
    const std::size_t h = horizon(0, trace.times(), scratch);
    double value = 0.0;
    Result<void> r = evaluate(trace, h + 1, std::span<double>(&value, 1), scratch);
    if (!r.ok()) return std::move(r).error();
    return value;
}

// ---------------------------------------------------------------------------
// Plain entries.

Result<void> robustness_signal_into(const Formula& formula, const signal::Trace& trace,
                                    std::span<double> out) {
    const PreparedFormula prepared(formula);
    Result<void> r = prepared.evaluate(trace, out.size(), out, tls_scratch);
    release_if_large(tls_scratch);
    return r;
}

Result<std::vector<double>> robustness_signal(const Formula& formula, const signal::Trace& trace,
                                              std::size_t n) {
    std::vector<double> out;
    resize_large(out, n);
    Result<void> r = robustness_signal_into(formula, trace, out);
    if (!r.ok()) return std::move(r).error();
    return out;
}

Result<std::vector<double>> robustness_signal(const Formula& formula, const signal::Trace& trace) {
    return robustness_signal(formula, trace, trace.len());
}

std::size_t robustness_horizon(const Formula& formula, std::size_t i,
                               std::span<const double> times) {
    const PreparedFormula prepared(formula);
    return prepared.horizon(i, times, tls_scratch);
}

Result<double> robustness_at_start(const Formula& formula, const signal::Trace& trace) {
    if (trace.is_empty()) return err::EmptyTrace{};
    const PreparedFormula prepared(formula);
    Result<double> r = prepared.at_start(trace, tls_scratch);
    release_if_large(tls_scratch);
    return r;
}

Result<double> robustness_at_start(const PreparedFormula& formula, const signal::Trace& trace,
                                   EvalScratch& scratch) {
    return formula.at_start(trace, scratch);
}

double state_score(std::span<const std::string> names, const Formula& formula,
                   std::span<const double> values) {
    return StateScorer(names, formula)(values);
}

double path_score(const Formula& formula, std::span<const std::string> names, double dt,
                  std::span<const std::vector<double>> states) {
    return PathScorer(formula)(names, dt, states);
}

StateScorer::StateScorer(std::span<const std::string> names, const Formula& formula)
    : prepared_(formula), trace_(signal::Trace::indexed(1)) {
    // A repeated name keeps one column, written by each of its positions.
    for (const std::string& name : names) (void)trace_.add_signal(name, {0.0});
    columns_.reserve(names.size());
    for (const std::string& name : names) columns_.push_back(*trace_.index_of(name));
}

double StateScorer::operator()(std::span<const double> values) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    // The values a one-sample trace would take, in order: the first missing
    // or non-finite one is a trace that cannot be built.
    for (std::size_t j = 0; j < columns_.size(); ++j) {
        const double v = j < values.size() ? values[j] : nan;
        if (!std::isfinite(v)) return nan;
        trace_.values_mut_unchecked(columns_[j])[0] = v;
    }
    Result<double> r = prepared_.at_start(trace_, scratch_);
    return r.ok() ? -*r : nan;
}

double PathScorer::operator()(std::span<const std::string> names, double dt,
                              std::span<const std::vector<double>> states) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<double> times;
    times.reserve(states.size());
    double t = 0.0;
    for (std::size_t k = 0; k < states.size(); ++k) {
        if (k > 0) t = t + dt;
        times.push_back(t);
    }
    Result<signal::Trace> trace = signal::Trace::create(std::move(times));
    if (!trace.ok()) return nan;
    for (std::size_t j = 0; j < names.size(); ++j) {
        std::vector<double> column(states.size());
        for (std::size_t k = 0; k < states.size(); ++k) {
            column[k] = j < states[k].size() ? states[k][j] : nan;
        }
        if (!trace->add_signal(names[j], std::move(column)).ok()) return nan;
    }
    if (trace->is_empty()) return nan;
    Result<double> r = prepared_.at_start(*trace, scratch_);
    if (!r.ok() || std::isnan(*r)) return nan;
    return std::clamp(-*r, -1e12, 1e12);
}

}  // namespace korvel::semantics
