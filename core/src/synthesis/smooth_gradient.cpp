/*
 * Turns an adjoint over samples into partial derivatives for each signal, working on scratch
 * storage that both entry points obtain from the same function. SmoothProgram::evaluate must run
 * first with the same trace, temperature and scratch, because Backward reads the operand values
 * that run left on the tape. Backward then walks the node array from its last entry with an
 * explicit stack, handing numbered adjoint buffers from parent to child until predicates add into
 * the caller's gradients. Each predicate is compiled when reached and differentiated one column at
 * a time. The scratch is released only after the results have been written elsewhere.
 */
#include "synthesis/smooth_gradient.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <utility>

#include "expr/opcodes.h"
#include "large_buffer.h"
#include "expr/program.h"
#include "synthesis/smooth_program.h"

namespace korvel::synthesis {

using formula::Formula;
using formula::FormulaKind;

namespace {

using detail::SlotPlan;
using detail::SmoothProgram;
using detail::SmoothScratch;
using expr::ExprInstr;
using expr::ExprOp;

constexpr const char* kUntilSinceText =
    "the reverse-mode gradient of until or since; use the finite-difference gradient";

// A value and its derivative with respect to one signal sample.
struct Dual {
    double v;
    double d;
};

// A predicate compiled for forward-mode derivatives: the code of the left
// term, of the right term, then the comparison, over the trace's columns
// (a LoadVar's index is the column's position in name order).
struct PredicateDerivative {
    std::vector<ExprInstr> code;
    // Looked up by the index of a divisor-checking instruction, to name the division in the error.
    std::vector<std::string> division_texts;
    // Free of duplicates, because the backward pass adds one full derivative per entry. For x * x
    // the column of x appears once, and that single run seeds both loads and yields 2x; a second
    // entry would double it.
    std::vector<std::uint64_t> columns;  ///< columns the terms read, ascending
    std::vector<Dual> stack;             ///< sized once to the program's depth
};

// Both terms append to one code vector, so at run time the left value lies below the right one. An
// error in the left term wins, since the right term is compiled only if the left succeeded.
Result<PredicateDerivative> compile_derivative(const formula::Predicate& p, const signal::Trace& trace) {
    auto slot_of = [&trace](const std::string& name) -> std::optional<std::uint64_t> {
        const std::optional<std::size_t> i = trace.index_of(name);
        if (!i) return std::nullopt;
        return static_cast<std::uint64_t>(*i);
    };
    PredicateDerivative pd;
    Result<void> r = expr::append_term_code(p.lhs, slot_of, pd.code, &pd.division_texts);
    if (r.ok()) r = expr::append_term_code(p.rhs, slot_of, pd.code, &pd.division_texts);
    if (!r.ok()) return std::move(r).error();
    // Coming last, the comparison folds the two term values into the one robustness value left on
    // the stack.
    ExprInstr compare;
    compare.op = ExprOp::Compare;
    compare.comparison = p.op;
    pd.code.push_back(compare);
    for (const ExprInstr& in : pd.code)
        if (in.op == ExprOp::LoadVar) pd.columns.push_back(in.index);
    // std::unique drops only adjacent repeats, so the sort has to come first.
    std::sort(pd.columns.begin(), pd.columns.end());
    pd.columns.erase(std::unique(pd.columns.begin(), pd.columns.end()), pd.columns.end());
    // Measured after the comparison is appended; run_derivative pushes without bounds checks and
    // relies on this size.
    pd.stack.resize(expr::program_stack_depth(pd.code));
    return pd;
}

// The predicate's robustness at sample i and its derivative with respect to
// column `wrt` at that sample.
Result<Dual> run_derivative(PredicateDerivative& pd, std::span<const double* const> columns, std::size_t i,
                            std::uint64_t wrt) {
    // For x * y >= 1 with x = y = 5 and wrt = x, the stack goes {5,1}, {5,0}, then {25,5} after
    // the product, {1,0} for the constant, and the comparison leaves {24,5}.
    Dual* stack = pd.stack.data();
    std::size_t top = 0;
    for (const ExprInstr& in : pd.code) {
        switch (in.op) {
        case ExprOp::LoadVar:
            stack[top++] = {columns[in.index][i], in.index == wrt ? 1.0 : 0.0};
            break;
        case ExprOp::Const:
            stack[top++] = {in.number, 0.0};
            break;
        default:
            // A unary operator replaces its operand in place; the zeros fill the unused second
            // operand.
            if (expr::operand_count(in.op) == 1) {
                const Dual a = stack[top - 1];
                stack[top - 1] = {expr::op_value(in.op, in.comparison, a.v, 0.0),
                                  expr::op_derivative(in.op, in.comparison, a.v, 0.0, a.d, 0.0)};
            } else {
                // The right operand was pushed last, so it comes off first.
                const Dual b = stack[--top];
                const Dual a = stack[top - 1];
                // This test also matches -0.0, while a NaN divisor passes through as a value.
                if (expr::checks_divisor(in.op) && b.v == 0.0)
                    return err::DivisionByZero{pd.division_texts[in.index]};
                stack[top - 1] = {expr::op_value(in.op, in.comparison, a.v, b.v),
                                  expr::op_derivative(in.op, in.comparison, a.v, b.v, a.d, b.d)};
            }
            break;
        }
    }
    return stack[0];
}

// The backward pass over a tape recorded by SmoothProgram::evaluate(Tape).
class Backward {
public:
    Backward(const SmoothProgram& program, const signal::Trace& trace, double temperature,
             std::span<std::vector<double>> gradients, SmoothScratch& scratch)
        : program_(program), trace_(trace), k_(temperature), gradients_(gradients), s_(scratch) {
        // Same order as trace.index_of, so a LoadVar index selects its column directly. The
        // pointers require the trace to stay alive and unchanged during the pass.
        for (std::size_t c = 0; c < trace.signal_count(); ++c) columns_.push_back(trace.values_at(c).data());
    }

    // Resetting the free list and used_ puts buffers kept from an earlier pass back into use. The
    // copy needs `adjoint` to be no longer than the trace, and the root is the last node because
    // the array is in post-order.
    Result<void> run(std::span<const double> adjoint) {
        const auto& nodes = program_.nodes();
        s_.adjoint_of.assign(nodes.size(), 0);
        s_.free_adjoints.clear();
        used_ = 0;
        const std::uint32_t root = alloc();
        std::copy(adjoint.begin(), adjoint.end(), s_.adjoints[root].begin());
        s_.adjoint_of[nodes.size() - 1] = root;
        // Parents before children, left subtrees before right ones: the
        // order in which predicates add into the gradients.
        s_.pending.assign(1, static_cast<std::uint32_t>(nodes.size() - 1));
        while (!s_.pending.empty()) {
            const std::uint32_t k = s_.pending.back();
            s_.pending.pop_back();
            Result<void> r = node(k);
            if (!r.ok()) return r;
        }
        return {};
    }

private:
    // Prefers a released buffer, then one left by an earlier pass, and grows the pool only when
    // both run out. The contents are zeroed because windows accumulate into them and junctions
    // leave skipped samples untouched.
    std::uint32_t alloc() {
        std::uint32_t a;
        if (!s_.free_adjoints.empty()) {
            a = s_.free_adjoints.back();
            s_.free_adjoints.pop_back();
        } else {
            a = used_++;
            if (a >= s_.adjoints.size()) s_.adjoints.emplace_back();
        }
        reserve_large(s_.adjoints[a], trace_.len());
        s_.adjoints[a].assign(trace_.len(), 0.0);
        return a;
    }

    // A node owns its adjoint buffer when visited and must either hand it to a child or put it on
    // the free list. Two pending nodes therefore never share a buffer.
    Result<void> node(std::uint32_t k) {
        const detail::SmoothNode& nd = program_.nodes()[k];
        const std::uint32_t mine = s_.adjoint_of[k];
        const std::size_t n = trace_.len();
        switch (nd.kind) {
        case FormulaKind::Predicate: {
            Result<void> r = predicate(program_.predicates()[nd.predicate].predicate(), s_.adjoints[mine].data());
            s_.free_adjoints.push_back(mine);
            return r;
        }
        case FormulaKind::Not: {
            double* a = s_.adjoints[mine].data();
            for (std::size_t i = 0; i < n; ++i) a[i] = -a[i];
            pass_on(nd.left, mine);
            return {};
        }
        case FormulaKind::Next: {
            double* a = s_.adjoints[mine].data();
            // Runs from the top down so that a[i - 1] is read before it is overwritten: {1, 0, 0}
            // becomes {0, 1, 0}. The last sample's adjoint is dropped, since next is the constant
            // -inf there.
            for (std::size_t i = n; i-- > 1;) a[i] = a[i - 1];
            a[0] = 0.0;
            pass_on(nd.left, mine);
            return {};
        }
        case FormulaKind::And:
        case FormulaKind::Or:
        case FormulaKind::Implies: {
            // The right operand's buffer waits until the whole left subtree is done, so a
            // left-nested chain of m conjunctions holds m waiting buffers.
            const std::uint32_t right = alloc();
            double* a = s_.adjoints[mine].data();  // the left operand's, in place
            double* cr = s_.adjoints[right].data();
            const double* l = program_.output(nd.left, SlotPlan::Tape, s_);
            const double* r = program_.output(nd.right, SlotPlan::Tape, s_);
            const bool implies = nd.kind == FormulaKind::Implies;
            const Extreme extreme = nd.kind == FormulaKind::And ? Extreme::Min : Extreme::Max;
            std::array<double, 2> w{};
            for (std::size_t i = 0; i < n; ++i) {
                if (a[i] == 0.0) {
                    // Turns a -0.0 left by a negation above into +0.0.
                    a[i] = 0.0;
                    continue;
                }
                const std::array<double, 2> operands{implies ? -l[i] : l[i], r[i]};
                softmax_weights(operands, extreme, k_, w);
                // The right share is taken first because the next statement overwrites a[i]. With
                // equal operands both weights are 0.5, so an adjoint of 1 splits into 0.5 and 0.5.
                cr[i] = a[i] * w[1];
                a[i] = implies ? -(w[0] * a[i]) : w[0] * a[i];
            }
            pass_on(nd.right, right);  // popped after the left subtree
            pass_on(nd.left, mine);
            return {};
        }
        case FormulaKind::Always:
        case FormulaKind::Eventually:
        case FormulaKind::Historically:
        case FormulaKind::Once: {
            // Unlike junctions, windows cannot work in place: one child sample receives shares
            // from several parent samples while their adjoints are still being read.
            const std::uint32_t child = alloc();
            const double* a = s_.adjoints[mine].data();
            double* c = s_.adjoints[child].data();
            const double* values = program_.output(nd.left, SlotPlan::Tape, s_);
            const detail::SoftWindow w = detail::soft_window_of(nd);
            detail::WindowRun run(trace_.times(), w.a, w.b);
            for (std::size_t i = 0; i < n; ++i) {
                if (a[i] == 0.0) continue;
                run.advance_to(i);
                const std::size_t first = run.first(), len = run.last() - run.first();
                // An empty window has a constant infinite value, so nothing flows to the operand.
                if (len == 0) continue;
                if (s_.weights.size() < len) s_.weights.resize(len);
                softmax_weights(std::span<const double>(values + first, len), w.extreme, k_,
                                std::span<double>(s_.weights.data(), len));
                // Adds rather than assigns, because neighbouring windows overlap on the same child
                // samples.
                for (std::size_t j = 0; j < len; ++j) c[first + j] += s_.weights[j] * a[i];
            }
            s_.free_adjoints.push_back(mine);
            pass_on(nd.left, child);
            return {};
        }
        case FormulaKind::Until:
        case FormulaKind::Since:
            return err::Unsupported{kUntilSinceText};
        case FormulaKind::Probabilistic:
            return err::NeedsStatistics{};
        }
        return {};
    }

    void pass_on(std::uint32_t child, std::uint32_t adjoint) {
        s_.adjoint_of[child] = adjoint;
        s_.pending.push_back(child);
    }

    // Runs the compiled code once per column read at each sample with a nonzero adjoint. Skipping
    // zeros also keeps 0 times an infinite derivative from putting NaN into the gradient.
    Result<void> predicate(const formula::Predicate& p, const double* a) {
        Result<PredicateDerivative> compiled = compile_derivative(p, trace_);
        if (!compiled.ok()) return std::move(compiled).error();
        PredicateDerivative& pd = *compiled;
        const std::size_t n = trace_.len();
        for (std::size_t i = 0; i < n; ++i) {
            if (a[i] == 0.0) continue;
            for (std::uint64_t c : pd.columns) {
                Result<Dual> d = run_derivative(pd, columns_, i, c);
                if (!d.ok()) return std::move(d).error();
                gradients_[c][i] += d->d * a[i];
            }
        }
        return {};
    }

    const SmoothProgram& program_;
    const signal::Trace& trace_;
    double k_;
    // Owned by the caller and only added to, so it must be zeroed beforehand if a plain gradient
    // is wanted.
    std::span<std::vector<double>> gradients_;
    SmoothScratch& s_;
    std::vector<const double*> columns_;
    std::uint32_t used_ = 0;
};

// The tape under LogSumExp, then the backward pass from `adjoint`.
Result<void> gradient_on_tape(const SmoothProgram& program, const signal::Trace& trace,
                              std::span<const double> adjoint, double temperature,
                              std::span<std::vector<double>> gradients, SmoothScratch& scratch) {
    // Checked before the walk so that a refusal leaves the gradients untouched, but after the
    // caller's evaluation so that forward errors are reported first.
    if (program.has_until_or_since()) return err::Unsupported{kUntilSinceText};
    Backward backward(program, trace, temperature, gradients, scratch);
    return backward.run(adjoint);
}

}  // namespace

Result<void> reverse_mode_gradient(const Formula& formula, const signal::Trace& trace,
                                   std::span<const double> adjoint, double temperature,
                                   std::span<std::vector<double>> gradients) {
    const SmoothProgram program(formula);
    SmoothScratch& scratch = detail::thread_scratch();
    Result<void> r = program.evaluate(trace, SoftKind::LogSumExp, temperature, SlotPlan::Tape, scratch);
    if (r.ok()) r = gradient_on_tape(program, trace, adjoint, temperature, gradients, scratch);
    detail::release_if_large(scratch);
    return r;
}

Result<SmoothGradient> smooth_value_and_gradient(const Formula& formula, const signal::Trace& trace,
                                                 const SmoothConfig& config) {
    Result<void> settings = check_smooth_settings(config);
    if (!settings.ok()) return std::move(settings).error();
    // Also guards the reads of element 0 below.
    if (trace.is_empty()) return err::EmptyTrace{};
    if (config.kind != SoftKind::LogSumExp)
        return CoreError::invalid_config("smooth gradient",
                                         "the reverse-mode gradient supports only the log-sum-exp smoothing");
    const std::size_t n = trace.len();
    const SmoothProgram program(formula);
    SmoothScratch& scratch = detail::thread_scratch();
    Result<void> r = program.evaluate(trace, SoftKind::LogSumExp, config.temperature, SlotPlan::Tape, scratch);
    SmoothGradient result{0.0, {}};
    if (r.ok()) {
        result.value = program.output(program.nodes().size() - 1, SlotPlan::Tape, scratch)[0];
        result.partials.assign(trace.signal_count(), std::vector<double>(n, 0.0));
        std::vector<double> adjoint(n, 0.0);
        // With weight 1 on sample 0 and 0 elsewhere, the weighted sum is just the value at the
        // first sample.
        adjoint[0] = 1.0;
        r = gradient_on_tape(program, trace, adjoint, config.temperature, result.partials, scratch);
    }
    detail::release_if_large(scratch);
    if (!r.ok()) return std::move(r).error();
    return result;
}

}  // namespace korvel::synthesis
