/*
 * Computes a smooth robustness value of a temporal logic formula at every sample of a trace. The
 * formula is compiled once into a flat list of nodes, operands before parents, so evaluation is a
 * single forward loop in which each node turns its operands' signals into its own. Signals live in
 * numbered slots, planned in advance either to reuse memory or to keep operand values for a
 * backward pass. The slots belong to a scratch object shared by calls on the same thread, so a
 * result has to be copied out before the scratch is released or used again.
 */
#include "synthesis/smooth.h"

#include <cmath>
#include <limits>
#include <utility>
#include <variant>

#include "formula/formula_walk.h"
#include "large_buffer.h"
#include "semantics/time_window.h"
#include "synthesis/smooth_program.h"

namespace korvel::synthesis {

using formula::Formula;
using formula::FormulaKind;

namespace detail {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Until and Since compare candidate times with this tolerance, tighter than
// the 1e-9 of windows.
constexpr double kUntilTolerance = 1e-12;

thread_local SmoothScratch tls_scratch;

// The running soft minimum S of the left operand of until and since, one
// value joining at a time. LogSumExp folds pairwise, S := soft_and(S, x);
// the arithmetic-geometric form is the soft minimum of every value joined so
// far, kept as the running sums of that soft minimum (count, logarithms,
// violated values), which add in joining order.
class RunningSoftMin {
public:
    RunningSoftMin(SoftKind kind, double temperature) : kind_(kind), k_(temperature) {}

    // In the arithmetic-geometric form, positive values give their geometric mean: 4 and 9 give
    // exp(ln 36 / 2) = 6. Once a value is zero or negative, the result is the sum of those values
    // over the full count, so adding -2 gives -2/3. Plus infinity is skipped because it would
    // swamp the logarithms and, as the neutral element of a minimum, must not raise the count.
    void join(double x) {
        if (kind_ == SoftKind::LogSumExp) {
            s_ = soft_and(s_, x, kind_, k_);
            return;
        }
        if (x == kInf) return;
        count_ += 1.0;
        if (!(x > 0.0)) all_positive_ = false;
        if (x <= 0.0) violated_ += x;
        if (all_positive_) logs_ += std::log(x);
    }

    double value() const {
        if (kind_ == SoftKind::LogSumExp) return s_;
        // An empty minimum is plus infinity, which also avoids dividing by zero.
        if (count_ == 0.0) return kInf;
        return all_positive_ ? std::exp(logs_ / count_) : violated_ / count_;
    }

private:
    SoftKind kind_;
    double k_;
    double s_ = kInf;
    double count_ = 0.0, logs_ = 0.0, violated_ = 0.0;
    bool all_positive_ = true;
};

// Scans the candidate times c from j onwards for each start j. The left operand is joined up to c
// - 1 before rhs[c] is used, so it has to hold from j up to but not including c, also at samples
// before the window opens. With times 0, 1, 2 and window [1, 2], start 0 offers rhs[1] with
// lhs[0], then rhs[2] with lhs[0] and lhs[1]. Needs at least one sample, and out must not overlap
// the operands.
void soft_until(std::span<const double> t, const double* lhs, const double* rhs, double* out, double lo,
                double hi, SoftKind kind, double k, std::vector<double>& contributions) {
    const std::size_t n = t.size();
    const double last = t[n - 1] + kUntilTolerance;
    for (std::size_t j = 0; j < n; ++j) {
        // The window opens after the last sample, so no candidate exists.
        if (t[j] + lo > last) {
            out[j] = -kInf;
            continue;
        }
        const double lower = (t[j] + lo) - kUntilTolerance;
        const double upper = (t[j] + hi) + kUntilTolerance;  // +inf when unbounded
        contributions.clear();
        RunningSoftMin s(kind, k);
        for (std::size_t c = j; c < n; ++c) {
            if (c > j) s.join(lhs[c - 1]);
            if (t[c] > upper) break;
            if (t[c] >= lower) contributions.push_back(soft_and(rhs[c], s.value(), kind, k));
        }
        out[j] = soft_max(contributions, kind, k);
    }
}

// Mirrors soft_until backwards in time: the left operand has to hold after c up to and including
// u. It has the same need for a non-empty trace and a separate output.
void soft_since(std::span<const double> t, const double* lhs, const double* rhs, double* out, double lo,
                double hi, SoftKind kind, double k, std::vector<double>& contributions) {
    const std::size_t n = t.size();
    for (std::size_t u = 0; u < n; ++u) {
        const double upper = (t[u] - lo) + kUntilTolerance;
        const double lower = (t[u] - hi) - kUntilTolerance;  // -inf when unbounded
        contributions.clear();
        RunningSoftMin s(kind, k);
        // Testing before the decrement visits u down to 0 without wrapping the unsigned index.
        for (std::size_t c = u + 1; c-- > 0;) {
            if (c < u) s.join(lhs[c + 1]);
            if (t[c] < lower) break;
            if (t[c] <= upper) contributions.push_back(soft_and(rhs[c], s.value(), kind, k));
        }
        out[u] = soft_max(contributions, kind, k);
    }
}

}  // namespace

SmoothScratch& thread_scratch() { return tls_scratch; }

// Counts capacity rather than size, since a shrunk vector keeps its memory. Above the limit the
// whole scratch is replaced, which invalidates pointers into its slots.
void release_if_large(SmoothScratch& scratch) {
    std::size_t doubles = scratch.contributions.capacity() + scratch.weights.capacity();
    for (const std::vector<double>& s : scratch.slots) doubles += s.capacity();
    for (const std::vector<double>& a : scratch.adjoints) doubles += a.capacity();
    if (doubles * sizeof(double) > kScratchRetainedBytes) scratch = SmoothScratch{};
}

// Expresses past operators as offsets from the current time by negating and swapping the bounds:
// Historically over [1, 3] becomes [-3, -1]. Callers must pass one of the four window operators,
// as other kinds would be taken for Once.
SoftWindow soft_window_of(const SmoothNode& node) {
    switch (node.kind) {
    case FormulaKind::Always: return {Extreme::Min, node.lo, node.hi};
    case FormulaKind::Eventually: return {Extreme::Max, node.lo, node.hi};
    case FormulaKind::Historically: return {Extreme::Min, -node.hi, -node.lo};
    default: return {Extreme::Max, -node.hi, -node.lo};  // Once
    }
}

// Moves the half-open run [first_, last_) to the samples in the window of sample i. Both ends only
// move forward, so the times must be sorted and i must not decrease; in return a full sweep costs
// linear time. With times 0 to 3 and window [1, 2], i = 0 gives [1, 3) and i = 3 the empty run [4,
// 4).
void WindowRun::advance_to(std::size_t i) {
    const std::size_t n = t_.size();
    const double lower = semantics::lower_edge(t_[i], a_);
    while (first_ < n && t_[first_] < lower) ++first_;
    // Every sample before `first_` lies below the lower edge, hence at or
    // before the upper one: the run's end never falls behind its start.
    if (last_ < first_) last_ = first_;
    const double upper = semantics::upper_edge(t_[i], b_);
    while (last_ < n && t_[last_] <= upper) ++last_;
}

SmoothProgram::SmoothProgram(const Formula& formula) {
    std::vector<std::uint32_t> done;  // the nodes of finished subtrees whose parent is not emitted yet
    // Predicate and P have no operand to compile.
    auto enter = [](const Formula& f) {
        return f.kind() == FormulaKind::Probabilistic ? formula::Visit::Skip : formula::Visit::Operands;
    };
    auto leave = [&](const Formula& f) {
        SmoothNode node{f.kind()};
        if (node.kind == FormulaKind::Predicate) {
            node.predicate = static_cast<std::uint32_t>(predicates_.size());
            predicates_.push_back(
                semantics::PredicateProgram::compile(std::get<formula::Predicate>(f.node), variables_));
        }
        if (const formula::TemporalInterval* iv = f.interval()) {
            node.lo = iv->lower;
            node.hi = semantics::upper_or_infinity(iv->upper);
        }
        if (node.kind != FormulaKind::Predicate && node.kind != FormulaKind::Probabilistic) {
            if (f.children().size() == 2) {
                // The right operand finished last, so it is on top of the stack and has to be
                // popped first.
                node.right = done.back();
                done.pop_back();
            }
            node.left = done.back();
            done.pop_back();
        }
        if (node.kind == FormulaKind::Until || node.kind == FormulaKind::Since) has_until_or_since_ = true;
        nodes_.push_back(node);
        done.push_back(static_cast<std::uint32_t>(nodes_.size() - 1));
        return true;
    };
    formula::walk_formula(formula, enter, leave);

    // Slots under both plans, in one walk over the nodes.
    for (int plan = 0; plan < 2; ++plan) {
        const bool tape = plan == static_cast<int>(SlotPlan::Tape);
        std::vector<std::uint32_t> free_slots;
        std::size_t& count = slot_count_[plan];
        // Freed slots are reused before a new one is counted, so slot_count_ ends as the peak
        // demand. For (a and b) or c, the value plan needs two slots, because c takes the one b
        // gave up; the tape plan needs five, one per node.
        auto alloc = [&]() -> std::uint32_t {
            if (free_slots.empty()) return static_cast<std::uint32_t>(count++);
            const std::uint32_t s = free_slots.back();
            free_slots.pop_back();
            return s;
        };
        for (SmoothNode& node : nodes_) {
            std::uint32_t& slot = node.slot[plan];
            // Operands come earlier in nodes_, so their slots under this plan are already set.
            const std::uint32_t ls = nodes_[node.left].slot[plan];
            const std::uint32_t rs = nodes_[node.right].slot[plan];
            switch (node.kind) {
            case FormulaKind::Predicate:
            case FormulaKind::Probabilistic:
                slot = alloc();
                break;
            case FormulaKind::Not:
            case FormulaKind::Next:
                slot = ls;  // in place: the backward pass never reads the operand
                break;
            case FormulaKind::And:
            case FormulaKind::Or:
            case FormulaKind::Implies:
                if (tape) {
                    slot = alloc();
                } else {
                    // Writing over the left operand works because sample i of the result reads
                    // only sample i of the operands.
                    slot = ls;
                    free_slots.push_back(rs);
                }
                break;
            case FormulaKind::Until:
            case FormulaKind::Since:  // never differentiated: operands go
                // Allocating before freeing keeps the result out of its operands' slots, which are
                // still read while it is written.
                slot = alloc();
                free_slots.push_back(ls);
                free_slots.push_back(rs);
                break;
            case FormulaKind::Always:
            case FormulaKind::Eventually:
            case FormulaKind::Historically:
            case FormulaKind::Once:
                slot = alloc();  // a window reads its operand while writing
                if (!tape) free_slots.push_back(ls);
                break;
            }
        }
    }
}

// Fills the slots of the given plan; the same plan must be used to read the root. On an error the
// slots hold partial results.
Result<void> SmoothProgram::evaluate(const signal::Trace& trace, SoftKind kind, double k, SlotPlan plan,
                                     SmoothScratch& scratch) const {
    const std::size_t n = trace.len();
    const std::span<const double> t(trace.times());
    const int p = static_cast<int>(plan);

    const auto& names = variables_.names();
    scratch.columns.resize(names.size());
    for (std::size_t v = 0; v < names.size(); ++v) {
        const std::vector<double>* col = trace.get(names[v]);
        // A variable missing from the trace is passed on as a null column.
        scratch.columns[v] = col ? col->data() : nullptr;
    }
    // The slot list only grows, so a smaller program leaves the buffers of a larger one for later
    // use. Resizing ends before the loop takes pointers into the slots.
    if (scratch.slots.size() < slot_count_[p]) scratch.slots.resize(slot_count_[p]);
    for (std::size_t s = 0; s < slot_count_[p]; ++s) resize_large(scratch.slots[s], n);
    auto out = [&](std::size_t node) { return scratch.slots[nodes_[node].slot[p]].data(); };

    for (std::size_t idx = 0; idx < nodes_.size(); ++idx) {
        const SmoothNode& node = nodes_[idx];
        double* o = out(idx);
        switch (node.kind) {
        case FormulaKind::Predicate: {
            Result<void> r = predicates_[node.predicate].run(trace, scratch.columns,
                                                             semantics::PredicateOutput::Robustness,
                                                             std::span<double>(o, n), scratch.program);
            if (!r.ok()) return std::move(r).error();
            break;
        }
        case FormulaKind::Probabilistic:
            // One such node anywhere in the formula fails the whole evaluation.
            return err::NeedsStatistics{};
        case FormulaKind::Not: {
            const double* c = out(node.left);
            for (std::size_t i = 0; i < n; ++i) o[i] = -c[i];
            break;
        }
        case FormulaKind::Next: {
            const double* c = out(node.left);
            // Operand and result share a slot, so the loop must ascend to read each value before
            // overwriting it. The signal 3, 5, 2 becomes 5, 2 and minus infinity, as the last
            // sample has no successor.
            for (std::size_t i = 0; i + 1 < n; ++i) o[i] = c[i + 1];
            if (n > 0) o[n - 1] = -kInf;
            break;
        }
        case FormulaKind::And:
        case FormulaKind::Or:
        case FormulaKind::Implies: {
            const double* l = out(node.left);
            const double* r = out(node.right);
            if (node.kind == FormulaKind::And) {
                for (std::size_t i = 0; i < n; ++i) o[i] = soft_and(l[i], r[i], kind, k);
            } else if (node.kind == FormulaKind::Or) {
                for (std::size_t i = 0; i < n; ++i) o[i] = soft_or(l[i], r[i], kind, k);
            } else {
                for (std::size_t i = 0; i < n; ++i) o[i] = soft_implies(l[i], r[i], kind, k);
            }
            break;
        }
        case FormulaKind::Always:
        case FormulaKind::Eventually:
        case FormulaKind::Historically:
        case FormulaKind::Once: {
            const SoftWindow w = soft_window_of(node);
            const double* c = out(node.left);
            // Each node needs a fresh run, because the sweep starts again at sample 0 and a run
            // cannot move back.
            WindowRun run(t, w.a, w.b);
            for (std::size_t i = 0; i < n; ++i) {
                run.advance_to(i);
                const std::span<const double> window(c + run.first(), run.last() - run.first());
                o[i] = w.extreme == Extreme::Min ? soft_min(window, kind, k) : soft_max(window, kind, k);
            }
            break;
        }
        case FormulaKind::Until:
            if (n > 0)
                soft_until(t, out(node.left), out(node.right), o, node.lo, node.hi, kind, k,
                           scratch.contributions);
            break;
        case FormulaKind::Since:
            if (n > 0)
                soft_since(t, out(node.left), out(node.right), o, node.lo, node.hi, kind, k,
                           scratch.contributions);
            break;
        }
    }
    return {};
}

}  // namespace detail

Result<std::vector<double>> smooth_robustness_signal(const Formula& formula, const signal::Trace& trace,
                                                     SoftKind kind, double temperature) {
    const detail::SmoothProgram program(formula);
    detail::SmoothScratch& scratch = detail::thread_scratch();
    Result<void> r = program.evaluate(trace, kind, temperature, detail::SlotPlan::Values, scratch);
    if (!r.ok()) {
        detail::release_if_large(scratch);
        return std::move(r).error();
    }
    // The root is emitted last, so its signal is that of the last node. It is copied before the
    // release below, which may free the slot.
    const double* root = program.output(program.nodes().size() - 1, detail::SlotPlan::Values, scratch);
    std::vector<double> values(root, root + trace.len());
    detail::release_if_large(scratch);
    return values;
}

Result<double> smooth_robustness(const Formula& formula, const signal::Trace& trace, SoftKind kind,
                                 double temperature) {
    // The value at the first sample stands for the whole trace, so an empty trace has to be
    // rejected before front() is called.
    if (trace.is_empty()) return err::EmptyTrace{};
    Result<std::vector<double>> values = smooth_robustness_signal(formula, trace, kind, temperature);
    if (!values.ok()) return std::move(values).error();
    return values->front();
}

}  // namespace korvel::synthesis
