#include "semantics/discrete.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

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

thread_local EvalScratch tls_scratch;

// The per-thread scratch of the plain entries keeps its buffers for the next
// call, up to this much memory: a longer trace gives its slots back at once.
constexpr std::size_t kRetainedBytes = std::size_t{512} << 20;

void release_if_large(EvalScratch& scratch) {
    // Every retained buffer counts, the witness queue of a long Until or
    // Since window included.
    std::size_t bytes = scratch.witnesses.capacity() * sizeof(WitnessRun) +
                        scratch.queue.capacity() * sizeof(std::size_t) +
                        scratch.window.capacity() * sizeof(double);
    for (const std::vector<double>& s : scratch.slots) bytes += s.capacity() * sizeof(double);
    if (bytes > kRetainedBytes) scratch = EvalScratch{};
}

}  // namespace

// ---------------------------------------------------------------------------
// Compilation.

PreparedFormula::PreparedFormula(const Formula& formula) {
    struct Frame {
        const Formula* f;
        int stage;
        std::uint32_t left;
    };
    std::vector<Frame> stack{{&formula, 0, 0}};
    std::vector<std::uint32_t> free_slots;
    auto alloc = [&]() -> std::uint32_t {
        if (!free_slots.empty()) {
            const std::uint32_t s = free_slots.back();
            free_slots.pop_back();
            return s;
        }
        return static_cast<std::uint32_t>(slot_count_++);
    };
    auto emit = [&](Node node) -> std::uint32_t {
        nodes_.push_back(node);
        return static_cast<std::uint32_t>(nodes_.size() - 1);
    };
    // Index of the node most recently emitted for a finished subtree.
    std::uint32_t done = 0;
    while (!stack.empty()) {
        Frame& fr = stack.back();
        const Formula& f = *fr.f;
        const FormulaKind kind = f.kind();
        Node node{kind};
        switch (kind) {
        case FormulaKind::Predicate: {
            node.predicate = static_cast<std::uint32_t>(predicates_.size());
            predicates_.push_back(
                PredicateProgram::compile(std::get<formula::Predicate>(f.node), variables_));
            node.slot = alloc();
            done = emit(node);
            stack.pop_back();
            continue;
        }
        case FormulaKind::Probabilistic:
            node.slot = alloc();
            done = emit(node);
            stack.pop_back();
            continue;
        default: break;
        }
        // Operators: collect the children and the interval.
        const formula::FormulaChildren operands = f.children();
        const Formula* first = operands[0];
        const Formula* second = operands[1];
        if (const formula::TemporalInterval* iv = f.interval()) {
            node.lo = iv->lower;
            node.hi = upper_or_infinity(iv->upper);
        }
        if (fr.stage == 0) {
            fr.stage = 1;
            stack.push_back({first, 0, 0});
            continue;
        }
        if (fr.stage == 1 && second) {
            fr.stage = 2;
            fr.left = done;
            stack.push_back({second, 0, 0});
            continue;
        }
        if (second) {
            node.left = fr.left;
            node.right = done;
        } else {
            node.left = done;
        }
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
        done = emit(node);
        stack.pop_back();
    }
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
        const double edge = upper_edge(times[at], hi);
        std::size_t count;
        if (times[at] <= edge) {
            std::size_t lo = at, step = 1;
            while (step <= last - lo && times[lo + step] <= edge) {
                lo += step;
                step *= 2;
            }
            const std::size_t hi_index = std::min(lo + step, last + 1);
            count = static_cast<std::size_t>(
                std::upper_bound(times.begin() + static_cast<std::ptrdiff_t>(lo) + 1,
                                 times.begin() + static_cast<std::ptrdiff_t>(hi_index), edge) -
                times.begin());
        } else {
            count = static_cast<std::size_t>(
                std::upper_bound(times.begin(), times.begin() + static_cast<std::ptrdiff_t>(at), edge) -
                times.begin());
        }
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
    // empty); each witness j scores min*(e, q_j) and then hands on
    // min*(e, p_j). Results are written over q[i] only after every witness at
    // or after i has been queued, and the queue keeps its own copies.
    scratch.witnesses.restart(false);
    WitnessWindow witnesses(scratch.witnesses);
    auto witness = [&](std::size_t j) {
        const double qj = q[j];
        return WitnessRun::single([qj](double e) { return min_ignoring_nan(e, qj); }, p[j]);
    };
    auto left_at = [p](std::size_t k) { return p[k]; };
    LeftMinimum<decltype(left_at)> lead(left_at, std::move(scratch.queue));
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
        if (e - i <= short_scan) {
            double best = -kInf;
            if (i == s) best = std::isnan(q[i]) ? kInf : q[i];
            double m = kInf;
            for (std::size_t j = i + 1; j < e; ++j) {
                m = min_ignoring_nan(m, p[j - 1]);
                if (j < s) continue;
                best = max_ignoring_nan(best, min_ignoring_nan(m, q[j]));
            }
            q[i] = best;
            continue;
        }
        witnesses.slide(s, e, witness);
        lead.slide(i, s);
        const double m = min_ignoring_nan(kInf, lead.fold());
        q[i] = max_ignoring_nan(-kInf, witnesses.fold().value(m));
    }
    scratch.queue = lead.release();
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
    scratch.witnesses.restart(false);
    WitnessWindow witnesses(scratch.witnesses);
    auto witness = [&](std::size_t pos) {
        const std::size_t j = n - 1 - pos;
        const double qj = q[j];
        return WitnessRun::single([qj](double e) { return min_ignoring_nan(e, qj); }, p[j]);
    };
    auto left_at = [p, n](std::size_t pos) { return p[n - 1 - pos]; };
    LeftMinimum<decltype(left_at)> lead(left_at, std::move(scratch.queue));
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
        if (i - w < short_scan) {
            double best = -kInf;
            double m = kInf;
            for (std::size_t j = i + 1; j-- > w;) {
                if (j < i) m = min_ignoring_nan(m, p[j + 1]);
                if (j > r) continue;
                best = max_ignoring_nan(best, min_ignoring_nan(m, q[j]));
            }
            q[i] = best;
            continue;
        }
        witnesses.slide(n - 1 - r, n - w, witness);
        lead.slide(n - 1 - i, n - 1 - r);
        const double m = min_ignoring_nan(kInf, lead.fold());
        q[i] = max_ignoring_nan(-kInf, witnesses.fold().value(m));
    }
    scratch.queue = lead.release();
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Evaluation.

Result<void> PreparedFormula::evaluate(const signal::Trace& trace, std::size_t n,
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

Result<std::vector<double>> PreparedFormula::signal(const signal::Trace& trace,
                                                    EvalScratch& scratch) const {
    std::vector<double> out;
    resize_large(out, trace.len());
    Result<void> r = evaluate(trace, trace.len(), out, scratch);
    if (!r.ok()) return std::move(r).error();
    return out;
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

Result<std::vector<double>> robustness_signal(const Formula& formula, const signal::Trace& trace,
                                              std::size_t n) {
    const PreparedFormula prepared(formula);
    std::vector<double> out;
    resize_large(out, n);
    Result<void> r = prepared.evaluate(trace, n, out, tls_scratch);
    release_if_large(tls_scratch);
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
