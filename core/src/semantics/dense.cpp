#include "semantics/dense.h"

#include <algorithm>
#include <cstdint>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include "formula/formula_walk.h"
#include "large_buffer.h"
#include "minmax.h"
#include "semantics/predicate_program.h"
#include "semantics/time_window.h"

namespace korvel::semantics {

using formula::Formula;
using formula::FormulaKind;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

const char* const kNonLinear =
    "dense-time evaluation needs linear predicates; rewrite it or use discrete robustness";
const char* const kNext = "next in dense time; use discrete robustness for it";

// Whether a predicate's signal gets points of its own between samples: the
// zero crossings of |difference| for equality and inequality.
bool has_crossings(const formula::Predicate& p) {
    return p.op == formula::Comparison::Equal || p.op == formula::Comparison::NotEqual;
}

// A predicate's difference at the sample times, negated for < and <=, so
// that a signal without crossings is the one through these values: its
// compiled program, run over any stretch of samples.
class PredicateDifferences {
public:
    /// Unsupported for a predicate that is not linear; other errors surface
    /// where the values are computed.
    static Result<PredicateDifferences> compile(const formula::Predicate& p, const signal::Trace& trace) {
        PredicateDifferences d;
        d.predicate_ = &p;
        d.trace_ = &trace;
        VariableTable variables;
        d.program_ = PredicateProgram::compile(p, variables);
        if (!d.program_.is_linear()) return err::Unsupported{kNonLinear};
        for (const std::string& name : variables.names()) {
            const std::vector<double>* col = trace.get(name);
            d.columns_.push_back(col ? col->data() : nullptr);
        }
        return d;
    }

    /// The values at samples from..to into out.
    Result<void> fill(std::size_t from, std::size_t to, double* out) const {
        thread_local ProgramScratch scratch;
        thread_local std::vector<const double*> columns;
        columns.assign(columns_.begin(), columns_.end());
        for (const double*& c : columns) c = c ? c + from : nullptr;
        Result<void> r = program_.run(*trace_, columns, PredicateOutput::Difference, {out, to - from}, scratch, from);
        if (!r.ok()) return r;
        if (predicate_->op == formula::Comparison::Less || predicate_->op == formula::Comparison::LessEqual) {
            negate(out, to - from);
        }
        return {};
    }

    /// The values at the first n samples, in a buffer taken from the pool.
    Result<std::vector<double>> first(std::size_t n) const {
        std::vector<double> d = detail::take_buffer_of_size(n);
        Result<void> r = fill(0, n, d.data());
        if (!r.ok()) {
            detail::give_buffer(std::move(d));
            return std::move(r).error();
        }
        return d;
    }

private:
    static void negate(double* v, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) v[i] = -v[i];
    }

    const formula::Predicate* predicate_ = nullptr;
    const signal::Trace* trace_ = nullptr;
    PredicateProgram program_;
    std::vector<const double*> columns_;
};

// The predicate's difference at the first n samples (a buffer taken from the
// pool), negated for < and <=.
Result<std::vector<double>> predicate_values(const formula::Predicate& p, const signal::Trace& trace,
                                             std::size_t n) {
    Result<PredicateDifferences> d = PredicateDifferences::compile(p, trace);
    if (!d.ok()) return std::move(d).error();
    return d->first(n);
}

// The signal through the values at the first n sample times (strictly
// increasing, so already normalised); `values` is taken over.
PwlSignal signal_through_samples(const signal::Trace& trace, std::size_t n, std::vector<double>&& values) {
    const std::vector<double>& times = trace.times();
    PwlSignal s{detail::take_buffer(), std::move(values)};
    reserve_large(s.times, n);
    s.times.assign(times.begin(), times.begin() + static_cast<std::ptrdiff_t>(n));
    normalize_pwl(s);
    return s;
}

Result<PwlSignal> predicate_signal(const formula::Predicate& p, const signal::Trace& trace,
                                   std::size_t n) {
    Result<std::vector<double>> d = predicate_values(p, trace, n);
    if (!d.ok()) return std::move(d).error();
    if (has_crossings(p)) {
        PwlSignal s = abs_with_crossings({trace.times().data(), n}, *d, p.op == formula::Comparison::Equal);
        detail::give_buffer(std::move(d).value());
        return s;
    }
    return signal_through_samples(trace, n, std::move(d).value());
}

void negate_values(std::span<double> v) {
    for (double& x : v) x = -x;
}

void negate(PwlSignal& s) { negate_values(s.values); }

}  // namespace

Result<PwlSignal> dense_robustness_pwl(const Formula& root, const signal::Trace& trace,
                                       std::size_t n) {
    std::vector<PwlSignal> values;  // the signals of the operands not yet combined
    std::optional<CoreError> failure;
    auto enter = [&](const Formula& f) {
        switch (f.kind()) {
        case FormulaKind::Predicate: {
            Result<PwlSignal> s = predicate_signal(std::get<formula::Predicate>(f.node), trace, n);
            if (!s.ok()) {
                failure = std::move(s).error();
                return formula::Visit::Stop;
            }
            values.push_back(std::move(s).value());
            return formula::Visit::Skip;
        }
        // Next and P fail without evaluating their operand.
        case FormulaKind::Next: failure = err::Unsupported{kNext}; return formula::Visit::Stop;
        case FormulaKind::Probabilistic: failure = err::NeedsStatistics{}; return formula::Visit::Stop;
        default: return formula::Visit::Operands;
        }
    };
    auto leave = [&](const Formula& f) {
        switch (f.kind()) {
        case FormulaKind::Predicate: break;  // its signal was made as it was entered
        case FormulaKind::Not: negate(values.back()); break;
        case FormulaKind::Always:
        case FormulaKind::Eventually:
        case FormulaKind::Historically:
        case FormulaKind::Once: {
            const formula::TemporalInterval* iv = f.interval();
            const double lo = iv->lower, hi = upper_or_infinity(iv->upper);
            const bool future = f.kind() == FormulaKind::Always || f.kind() == FormulaKind::Eventually;
            const Extremum kind = f.kind() == FormulaKind::Always || f.kind() == FormulaKind::Historically
                                      ? Extremum::Min
                                      : Extremum::Max;
            PwlSignal w = future ? pwl_window_extremum(values.back(), kind, lo, hi)
                                 : pwl_window_extremum(values.back(), kind, -hi, -lo);
            detail::recycle(std::move(values.back()));
            values.back() = std::move(w);
            break;
        }
        default: {  // And, Or, Implies, Until, Since
            const formula::TemporalInterval* iv = f.interval();
            PwlSignal b = std::move(values.back());
            values.pop_back();
            PwlSignal& a = values.back();
            PwlSignal c;
            switch (f.kind()) {
            case FormulaKind::And: c = pwl_combine(a, b, Combine::Min); break;
            case FormulaKind::Or: c = pwl_combine(a, b, Combine::Max); break;
            case FormulaKind::Implies:
                negate(a);
                c = pwl_combine(a, b, Combine::Max);
                break;
            case FormulaKind::Until: c = dense_until(a, b, iv->lower, upper_or_infinity(iv->upper)); break;
            default: c = dense_since(a, b, iv->lower, upper_or_infinity(iv->upper)); break;
            }
            detail::recycle(std::move(a));
            detail::recycle(std::move(b));
            a = std::move(c);
            break;
        }
        }
        return true;
    };
    if (!formula::walk_formula(root, enter, leave)) return std::move(*failure);
    return std::move(values.back());
}

namespace {

// The whole signal read at every sample time, into out (trace not empty).
Result<void> whole_signal_at_samples(const Formula& formula, const signal::Trace& trace, std::span<double> out) {
    Result<PwlSignal> s = dense_robustness_pwl(formula, trace, trace.len());
    if (!s.ok()) return std::move(s).error();
    pwl_values_at(*s, trace.times(), out);
    detail::recycle(std::move(s).value());
    return {};
}

}  // namespace

Result<std::vector<double>> dense_robustness_samples_generic(const Formula& formula,
                                                             const signal::Trace& trace) {
    if (trace.is_empty()) return err::EmptyTrace{};
    std::vector<double> out;
    resize_large(out, trace.len());
    Result<void> r = whole_signal_at_samples(formula, trace, out);
    if (!r.ok()) return std::move(r).error();
    return out;
}

namespace {

// A subformula's result in the evaluation that reads at the sample times.
//   - Signal: `pwl` is the whole signal, as dense_robustness_pwl builds it.
//   - Points: the whole signal is the one through the sample times with the
//     values `at` (a predicate without crossings, or its negation); it is
//     built only where a whole signal is needed.
//   - Sampled: read at the sample times only. At every sample time the
//     whole signal has a point of its own (the first at the first sample,
//     the last at the last), or is constant between two points around it;
//     `at` holds those points' values or constants. The signal itself is
//     never built.
//   - Out: Sampled, with the values in the caller's result instead of `at`
//     (the root's value, or one that only negations lie above).
//   - Window: a window from 0 over the Points result `at`, not built yet:
//     the window from 0 read at the sample times above it reads both windows
//     at once, and builds this one only where that cannot settle its values.
//   - Abs: an equality or inequality predicate, negated or not: the whole
//     signal is abs_with_crossings of the differences `at`, negated when
//     `abs_negate`, built only where its crossings are needed. At the sample
//     times it reads as the signal through the values -|at| (|at|) does: a
//     zero there has no crossing after it.
//   - Combined: the min or max `combine` of the Points results `at` and
//     `operand`, not built yet: the window from 0 read at the sample times
//     above it reads it without its crossings where they cannot decide its
//     values, and builds it otherwise.
struct Value {
    enum class Kind { Signal, Points, Sampled, Out, Window, Abs, Combined };
    struct Offsets {
        Extremum kind;
        double a, b;
    };
    Kind kind = Kind::Signal;
    PwlSignal pwl;
    std::vector<double> at;
    bool negative_zero = true;  ///< false only when no value of `at` is -0
    bool held = false;          ///< some value of `at` is a constant's rather than a point's
    Offsets window{};           ///< a Window's kind and offsets
    bool sample_points = false; ///< a Signal with a point at every sample time
    bool abs_negate = false;    ///< an Abs result's signal is -|difference|
    std::vector<double> operand{};   ///< a Combined result's second operand
    Combine combine = Combine::Min;  ///< a Combined result's min or max
    /// A Points or Window result over a predicate whose values are not
    /// computed yet (`at` is empty): the window above it, read at the sample
    /// times, reads them a stretch at a time, or computes them whole. Only
    /// such a window's operand is deferred, so no other reading meets it.
    std::shared_ptr<const PredicateDifferences> deferred{};

    bool has_values() const { return kind == Kind::Points || kind == Kind::Sampled; }
    /// Whether a min or max with this result has a point at every sample
    /// time (or, beside a held value, a constant run around it).
    bool settles_connective() const { return kind != Kind::Signal || sample_points; }
};

void release(Value&& v) {
    if (v.kind == Value::Kind::Combined) {
        detail::give_buffer(std::move(v.at));
        detail::give_buffer(std::move(v.operand));
    } else if (v.has_values() || v.kind == Value::Kind::Window || v.kind == Value::Kind::Abs) {
        detail::give_buffer(std::move(v.at));
    } else {
        detail::recycle(std::move(v.pwl));
    }
}

// Whether a result's whole signal has a point at every sample time: a
// signal through them, the absolute value of one with its crossings added,
// a min or max of two such, or a whole signal known to.
bool has_sample_points(const Value& v) {
    return v.kind == Value::Kind::Points || v.kind == Value::Kind::Abs || v.kind == Value::Kind::Combined ||
           (v.kind == Value::Kind::Signal && v.sample_points);
}

// The whole signal of a result that is not Sampled.
PwlSignal& whole_signal(Value& v, const signal::Trace& trace) {
    if (v.kind == Value::Kind::Combined) {
        v.pwl = pwl_combine_at_points({trace.times().data(), v.at.size()}, v.at, v.operand, v.combine);
        detail::give_buffer(std::move(v.at));
        detail::give_buffer(std::move(v.operand));
        v.at = {};
        v.operand = {};
        v.sample_points = true;
        v.kind = Value::Kind::Signal;
    }
    if (v.kind == Value::Kind::Abs) {
        v.pwl = abs_with_crossings({trace.times().data(), v.at.size()}, v.at, v.abs_negate);
        detail::give_buffer(std::move(v.at));
        v.at = {};
        v.sample_points = true;
        v.kind = Value::Kind::Signal;
    }
    if (v.kind == Value::Kind::Points || v.kind == Value::Kind::Window) {
        v.pwl = signal_through_samples(trace, v.at.size(), std::move(v.at));
        v.at = {};
        v.sample_points = v.kind == Value::Kind::Points;
        if (v.kind == Value::Kind::Window) {
            PwlSignal w = pwl_window_extremum(v.pwl, v.window.kind, v.window.a, v.window.b);
            detail::recycle(std::move(v.pwl));
            v.pwl = std::move(w);
        }
        v.kind = Value::Kind::Signal;
    }
    return v.pwl;
}

// A window from 0 into the future: over a predicate's points, the window
// above it may read both at once.
bool is_window_from_zero(const Formula& f) {
    return (f.kind() == FormulaKind::Always || f.kind() == FormulaKind::Eventually) && f.interval()->lower == 0.0;
}

// Whether a value between the first and the last is -0.
bool has_inner_negative_zero(std::span<const double> v) {
    return v.size() > 2 && has_negative_zero_value(v.data() + 1, v.data() + v.size() - 1);
}

// The values -|d| (|d| when not `negate`) of an Abs result at the sample
// times, into out: the points through which its signal reads the same there.
void abs_values(std::span<const double> d, bool negate, std::span<double> out) {
    for (std::size_t i = 0; i < d.size(); ++i) {
        const double a = std::fabs(d[i]);
        out[i] = negate ? -a : a;
    }
}

// Reads a result at the sample times into `out` (n values), as a forward
// scan over its signal reads it. A Sampled point's value is its reading,
// except a -0 between the first and the last sample: that reads as -0 or +0
// depending on the next point, which a Sampled result does not have. False
// then.
bool read_at_samples(const Value& v, std::span<const double> times, std::span<double> out) {
    switch (v.kind) {
    case Value::Kind::Signal: pwl_values_at(v.pwl, times, out); return true;
    case Value::Kind::Points:
        // At its own points the signal reads their values, but for a -0
        // between the first and the last (see Sampled below).
        if (has_inner_negative_zero(v.at)) {
            pwl_values_at(times, v.at, times, out);
        } else {
            std::copy(v.at.begin(), v.at.end(), out.begin());
        }
        return true;
    case Value::Kind::Window:
    case Value::Kind::Combined: return false;  // only the window above it reads it
    case Value::Kind::Abs: {
        std::vector<double> w = detail::take_buffer_of_size(v.at.size());
        abs_values(v.at, v.abs_negate, w);
        pwl_values_at(times, w, times, out);
        detail::give_buffer(std::move(w));
        return true;
    }
    case Value::Kind::Sampled:
    case Value::Kind::Out: break;
    }
    if (v.negative_zero && has_inner_negative_zero(v.at)) return false;
    std::copy(v.at.begin(), v.at.end(), out.begin());
    return true;
}

// The readings at the sample times of an operand of a connective read
// there: read_at_samples, without a copy where the readings are the values
// themselves (a Points or Sampled result without a -0 between its first and
// last value; a point's own value is its reading but for such a -0). Null
// where read_at_samples is false; `scratch` holds the readings otherwise.
const double* sampled_readings(const Value& v, std::span<const double> times, std::vector<double>& scratch) {
    if (v.has_values() && !(v.negative_zero && has_inner_negative_zero(v.at))) return v.at.data();
    resize_large(scratch, times.size());
    if (v.kind == Value::Kind::Abs) {
        abs_values(v.at, v.abs_negate, scratch);
        if (!has_inner_negative_zero(scratch)) return scratch.data();
    }
    return read_at_samples(v, times, scratch) ? scratch.data() : nullptr;
}

// The robustness at every sample time from results read there only: a
// connective reads its operands at the sample times, so a window or
// connective beneath it that has a point of its own at each of them yields
// only those values, without its crossings. Each value is the one
// dense_robustness_pwl's signal holds there, from the same arithmetic, so
// the readings agree to the bit; where that cannot be shown (a -0 read
// between samples) the result is false and the caller evaluates the whole
// signal. Errors are those of dense_robustness_pwl: operands are visited in
// the same order.
//
// The walk asks `operand_frame` what a subformula asks of each operand as it
// enters it, and hands the subformula to its kind's handler as it leaves it,
// with the operands' results on top of `values_`. A handler replaces them
// with the subformula's result and returns true, returns false where the
// sampled readings cannot be shown exact, or an error; either ends the walk.
class SampledEvaluation {
public:
    SampledEvaluation(const signal::Trace& trace, std::span<double> out)
        : trace_(trace), times_(trace.times()), n_(times_.size()), out_(out) {}

    Result<bool> run(const Formula& root);

private:
    // A subformula on the walk, with what its parent asks of its result.
    struct Frame {
        const Formula* f;
        bool read_at_samples;  ///< the parent reads this result at the sample times only
        bool to_out;           ///< this result, negated or not, is the result: its values go to `out`
        /// a window over Points stays a Window, a connective of Points
        /// Combined, for the window from 0 above it
        bool unbuilt = false;
        /// a predicate under a window read at the sample times, or under
        /// the operand window of a window from 0 read there: its values are
        /// left to that window, which reads them a stretch at a time
        bool deferred = false;
    };

    Frame operand_frame(const Frame& parent, const Formula& operand) const;
    Result<bool> leave(const Frame& fr);
    Result<bool> on_predicate(const Frame& fr);
    Result<bool> on_not(const Frame& fr);
    Result<bool> on_window(const Frame& fr);
    Result<bool> window_at_samples(const Frame& fr, Extremum kind, bool future, double a, double b, Value& v);
    Result<bool> on_connective(const Frame& fr);
    Result<bool> on_until_since(const Frame& fr);
    void combine_whole(const Formula& f, Value& a, Value&& b);
    bool finish();

    void release_all() {
        for (Value& v : values_) release(std::move(v));
    }
    // Values that are the result are written straight to `out`.
    std::vector<double> result_buffer(bool to_out) const {
        return to_out ? std::vector<double>{} : detail::take_buffer_of_size(n_);
    }
    std::span<double> result_values(bool to_out, std::vector<double>& at) const {
        return to_out ? out_ : std::span<double>(at);
    }
    static Value sampled(bool to_out, std::vector<double>&& at, bool negative_zero, bool held) {
        return Value{to_out ? Value::Kind::Out : Value::Kind::Sampled, {}, std::move(at), negative_zero, held};
    }
    // A deferred predicate's values, read by the window above it a stretch
    // at a time, or computed whole where the stretches cannot settle the
    // window's values (which reports the predicate's error, if any).
    static PointValuesFill stretches_of(const PredicateDifferences& d) {
        return PointValuesFill([&d](std::size_t from, std::size_t to, double* o) { return d.fill(from, to, o).ok(); });
    }
    Result<void> compute_deferred(Value& v) const {
        Result<std::vector<double>> whole = v.deferred->first(n_);
        v.deferred.reset();
        if (!whole.ok()) return std::move(whole).error();
        v.at = std::move(whole).value();
        return {};
    }

    const signal::Trace& trace_;
    const std::vector<double>& times_;
    std::size_t n_;
    std::span<double> out_;
    std::vector<Value> values_;
};

Result<bool> SampledEvaluation::run(const Formula& root) {
    std::vector<Frame> frames;  // the subformulas entered and not yet left
    std::optional<Result<bool>> stopped;
    auto enter = [&](const Formula& f) {
        // Next and P fail without evaluating their operand.
        if (f.kind() == FormulaKind::Next) {
            stopped.emplace(err::Unsupported{kNext});
            return formula::Visit::Stop;
        }
        if (f.kind() == FormulaKind::Probabilistic) {
            stopped.emplace(err::NeedsStatistics{});
            return formula::Visit::Stop;
        }
        frames.push_back(frames.empty() ? Frame{&f, true, true} : operand_frame(frames.back(), f));
        return formula::Visit::Operands;
    };
    auto leave_node = [&](const Formula&) {
        const Frame done = frames.back();
        frames.pop_back();
        Result<bool> r = leave(done);
        if (r.ok() && *r) return true;
        stopped.emplace(std::move(r));
        return false;
    };
    if (!formula::walk_formula(root, enter, leave_node)) {
        release_all();
        return std::move(*stopped);
    }
    return finish();
}

// What a subformula asks of its operand's result.
SampledEvaluation::Frame SampledEvaluation::operand_frame(const Frame& parent, const Formula& operand) const {
    const Formula& f = *parent.f;
    const bool demanded = parent.read_at_samples;
    switch (f.kind()) {
    case FormulaKind::Not: return {&operand, demanded, parent.to_out};
    case FormulaKind::Always:
    case FormulaKind::Eventually:
    case FormulaKind::Historically:
    case FormulaKind::Once: {
        const bool future = f.kind() == FormulaKind::Always || f.kind() == FormulaKind::Eventually;
        const double a = future ? f.interval()->lower : -upper_or_infinity(f.interval()->upper);
        // A window off 0 over a window from 0 reads as the window from 0 of
        // the same length at later samples.
        const bool nested = demanded && future &&
                            ((a == 0.0 && (is_window_from_zero(operand) || operand.kind() == FormulaKind::And ||
                                           operand.kind() == FormulaKind::Or ||
                                           operand.kind() == FormulaKind::Implies)) ||
                             (a > 0.0 && is_window_from_zero(operand)));
        // A predicate under a window read at the sample times, or under such
        // a window's operand window, leaves its values to that window.
        const bool deferred =
            operand.kind() == FormulaKind::Predicate && (parent.unbuilt ? is_window_from_zero(f) : demanded);
        return {&operand, false, false, nested, deferred};
    }
    default: {  // And, Or, Implies, Until, Since
        const bool connective = f.kind() == FormulaKind::And || f.kind() == FormulaKind::Or ||
                                f.kind() == FormulaKind::Implies;
        return {&operand, demanded && connective, false};
    }
    }
}

Result<bool> SampledEvaluation::leave(const Frame& fr) {
    switch (fr.f->kind()) {
    case FormulaKind::Predicate: return on_predicate(fr);
    case FormulaKind::Not: return on_not(fr);
    case FormulaKind::Always:
    case FormulaKind::Eventually:
    case FormulaKind::Historically:
    case FormulaKind::Once: return on_window(fr);
    case FormulaKind::And:
    case FormulaKind::Or:
    case FormulaKind::Implies: return on_connective(fr);
    default: return on_until_since(fr);  // Next and P end the walk as they are entered
    }
}

// A predicate: its differences at the samples, or under a window read there
// the compiled program that gives them, left to that window.
Result<bool> SampledEvaluation::on_predicate(const Frame& fr) {
    const formula::Predicate& p = std::get<formula::Predicate>(fr.f->node);
    if (fr.deferred && !has_crossings(p)) {
        Result<PredicateDifferences> d = PredicateDifferences::compile(p, trace_);
        if (!d.ok()) return std::move(d).error();
        values_.push_back(Value{Value::Kind::Points, {}, {}});
        values_.back().deferred = std::make_shared<const PredicateDifferences>(std::move(d).value());
        return true;
    }
    Result<std::vector<double>> d = predicate_values(p, trace_, n_);
    if (!d.ok()) return std::move(d).error();
    if (has_crossings(p)) {
        values_.push_back(Value{Value::Kind::Abs, {}, std::move(d).value()});
        values_.back().abs_negate = p.op == formula::Comparison::Equal;
    } else {
        values_.push_back(Value{Value::Kind::Points, {}, std::move(d).value()});
    }
    return true;
}

Result<bool> SampledEvaluation::on_not(const Frame&) {
    Value& v = values_.back();
    if (v.kind == Value::Kind::Out) {
        negate_values(out_);
        v.negative_zero = true;  // a +0 turns into -0
    } else if (v.has_values()) {
        negate_values(v.at);
        v.negative_zero = true;
    } else if (v.kind == Value::Kind::Abs) {
        v.abs_negate = !v.abs_negate;
    } else {
        negate(v.pwl);
    }
    return true;
}

// A window: left unbuilt for the window from 0 above it, read at the sample
// times where its parent reads it there and that can be shown exact, else
// built whole.
Result<bool> SampledEvaluation::on_window(const Frame& fr) {
    const Formula& f = *fr.f;
    const formula::TemporalInterval* iv = f.interval();
    const double lo = iv->lower, hi = upper_or_infinity(iv->upper);
    const bool future = f.kind() == FormulaKind::Always || f.kind() == FormulaKind::Eventually;
    const Extremum kind =
        f.kind() == FormulaKind::Always || f.kind() == FormulaKind::Historically ? Extremum::Min : Extremum::Max;
    const double a = future ? lo : -hi, b = future ? hi : -lo;
    Value& v = values_.back();
    if (fr.unbuilt && v.kind == Value::Kind::Points) {
        v.kind = Value::Kind::Window;
        v.window = {kind, a, b};
        return true;
    }
    if (fr.read_at_samples) {
        Result<bool> read = window_at_samples(fr, kind, future, a, b, v);
        if (!read.ok() || *read) return read;
    }
    PwlSignal& operand = whole_signal(v, trace_);
    PwlSignal w = pwl_window_extremum(operand, kind, a, b);
    detail::recycle(std::move(operand));
    operand = std::move(w);
    v.sample_points = false;
    return true;
}

// The window over [t + a, t + b] of the operand's result `v`, read at the
// sample times alone: true where v is then the sampled result; false where
// that cannot be shown exact, with v left for the whole window to be built
// from (possibly as its whole signal by now).
Result<bool> SampledEvaluation::window_at_samples(const Frame& fr, Extremum kind, bool future, double a, double b,
                                                  Value& v) {
    const bool to_out = fr.to_out;
    std::vector<double> at = result_buffer(to_out);
    const std::span<double> dst = result_values(to_out, at);
    bool negative_zero = true, held = false;
    if (v.kind == Value::Kind::Window) {
        // Values it settles are never -0. A window off 0 reads the window
        // from 0 over [t, t + b - a] at t + a.
        negative_zero = false;
        bool settled = false;
        const bool shifted = a != 0.0;
        const double from_zero_b = shifted ? b - a : b;
        const bool reads = !shifted || pwl_window_from_zero_shifts(times_, a, b, &held);
        if (v.deferred) {
            settled = reads && pwl_nested_windows_over(times_, stretches_of(*v.deferred), v.window.kind, v.window.b,
                                                       kind, from_zero_b, dst);
            Result<void> r = settled ? Result<void>{} : compute_deferred(v);
            if (!r.ok()) {
                detail::give_buffer(std::move(at));
                return std::move(r).error();
            }
        }
        if (!settled && reads) {
            settled = pwl_nested_windows_at_points(times_, v.at, v.window.kind, v.window.b, kind, from_zero_b, dst);
        }
        if (settled && shifted) pwl_shift_window_from_zero(times_, a, dst);
        if (!settled) {
            negative_zero = true;
            (void)whole_signal(v, trace_);
        }
    }
    if (v.kind == Value::Kind::Combined) {
        if (pwl_window_over_combined_at_points(times_, v.at, v.operand, v.combine, kind, b, dst, &negative_zero)) {
            release(std::move(v));
            v = sampled(to_out, std::move(at), negative_zero, false);
            return true;
        }
        negative_zero = true;
        (void)whole_signal(v, trace_);
    }
    if (v.kind == Value::Kind::Abs) {
        // A window from 0 reads at the sample times without the crossings
        // where they cannot decide its values.
        if (future && a == 0.0 &&
            pwl_window_over_abs_at_points(times_, v.at, v.abs_negate, kind, b, dst, &negative_zero)) {
            release(std::move(v));
            v = sampled(to_out, std::move(at), negative_zero, false);
            return true;
        }
        negative_zero = true;
        (void)whole_signal(v, trace_);
    }
    if (v.kind == Value::Kind::Points && v.deferred) {
        if (pwl_window_extremum_over(times_, stretches_of(*v.deferred), kind, a, b, dst, &negative_zero, &held)) {
            release(std::move(v));
            v = sampled(to_out, std::move(at), negative_zero, held);
            return true;
        }
        Result<void> r = compute_deferred(v);
        if (!r.ok()) {
            detail::give_buffer(std::move(at));
            return std::move(r).error();
        }
    }
    const bool exact = v.kind == Value::Kind::Window ||
                       (v.kind == Value::Kind::Points
                            ? pwl_window_extremum_at_points(times_, v.at, kind, a, b, dst, &negative_zero, &held)
                            : pwl_window_extremum_at(v.pwl, kind, a, b, times_, dst, &held));
    if (exact) {
        release(std::move(v));
        v = sampled(to_out, std::move(at), negative_zero, held);
        return true;
    }
    detail::give_buffer(std::move(at));
    return false;
}

// And, Or and Implies: read at the sample times where the parent reads them
// there, left Combined for the window from 0 above, or built whole.
Result<bool> SampledEvaluation::on_connective(const Frame& fr) {
    const Formula& f = *fr.f;
    const bool to_out = fr.to_out;
    Value b = std::move(values_.back());
    values_.pop_back();
    Value& a = values_.back();
    if (f.kind() == FormulaKind::Implies) {
        if (a.has_values()) {
            negate_values(a.at);
            a.negative_zero = true;
        } else if (a.kind == Value::Kind::Abs) {
            a.abs_negate = !a.abs_negate;
        } else {
            negate(a.pwl);
        }
    }
    if (fr.read_at_samples && (a.settles_connective() || b.settles_connective())) {
        // At every sample time the combined signal has a point (one operand
        // has), whose value is the min or max of the operands read there, or
        // both operands are constant around it and so is their min or max. A
        // whole signal may have neither a point nor a constant run there:
        // beside a held value, its min or max read between its points is not
        // settled here.
        const bool held = a.held || b.held;
        if (held && (a.kind == Value::Kind::Signal || b.kind == Value::Kind::Signal)) {
            release(std::move(b));
            return false;
        }
        std::vector<double> ra = result_buffer(to_out), sa = detail::take_buffer(), sb = detail::take_buffer();
        const std::span<double> da = result_values(to_out, ra);
        const double* xa = sampled_readings(a, times_, sa);
        const double* xb = xa ? sampled_readings(b, times_, sb) : nullptr;
        if (xa && xb) {
            if (f.kind() == FormulaKind::And) {
                for (std::size_t i = 0; i < n_; ++i) da[i] = min_ignoring_nan(xa[i], xb[i]);
            } else {
                for (std::size_t i = 0; i < n_; ++i) da[i] = max_ignoring_nan(xa[i], xb[i]);
            }
        }
        release(std::move(a));
        release(std::move(b));
        detail::give_buffer(std::move(sa));
        detail::give_buffer(std::move(sb));
        if (!(xa && xb)) {
            detail::give_buffer(std::move(ra));
            values_.pop_back();
            return false;
        }
        a = sampled(to_out, std::move(ra), true, held);
        return true;
    }
    if (a.kind == Value::Kind::Points && b.kind == Value::Kind::Points) {
        // Both signals pass through the sample times: combined without
        // building either, and under a window from 0 only where that window
        // cannot read them as they are.
        const Combine op = f.kind() == FormulaKind::And ? Combine::Min : Combine::Max;
        if (fr.unbuilt) {
            a.kind = Value::Kind::Combined;
            a.operand = std::move(b.at);
            a.combine = op;
            return true;
        }
        PwlSignal c = pwl_combine_at_points(times_, a.at, b.at, op);
        release(std::move(a));
        release(std::move(b));
        a = Value{Value::Kind::Signal, std::move(c), {}};
        a.sample_points = true;
        return true;
    }
    combine_whole(f, a, std::move(b));
    return true;
}

// Until and Since: read at the sample times alone where the parent reads
// them there and every sample time is a point of the result, else built
// whole.
Result<bool> SampledEvaluation::on_until_since(const Frame& fr) {
    const Formula& f = *fr.f;
    const bool to_out = fr.to_out;
    Value b = std::move(values_.back());
    values_.pop_back();
    Value& a = values_.back();
    // `read` writes the values at the sample times, or declines; the result
    // is then those values.
    auto read_until_since = [&](auto read) {
        const formula::TemporalInterval* iv = f.interval();
        std::vector<double> ra = result_buffer(to_out);
        if (!read(f.kind() == FormulaKind::Until, iv->lower, upper_or_infinity(iv->upper),
                  result_values(to_out, ra))) {
            detail::give_buffer(std::move(ra));
            return false;
        }
        release(std::move(a));
        release(std::move(b));
        a = sampled(to_out, std::move(ra), true, false);
        return true;
    };
    if (fr.read_at_samples && a.kind == Value::Kind::Points && b.kind == Value::Kind::Points && a.at.size() == n_ &&
        b.at.size() == n_) {
        // Both operands pass through the sample times, so these are the
        // aligned times and every sample time is a point of the result: its
        // value there is computed alone, without the result's other points.
        const bool done = read_until_since([&](bool until, double lo, double hi, std::span<double> da) {
            return until ? dense_until_at_points(times_, a.at, b.at, lo, hi, da)
                         : dense_since_at_points(times_, a.at, b.at, lo, hi, da);
        });
        if (done) return true;
    }
    if (fr.read_at_samples && (has_sample_points(a) || has_sample_points(b))) {
        // One whole signal has a point at every sample time, so each is an
        // aligned time and a point of the result, read there alone.
        const PwlSignal& pa = whole_signal(a, trace_);
        const PwlSignal& pb = whole_signal(b, trace_);
        const bool done = read_until_since([&](bool until, double lo, double hi, std::span<double> da) {
            return until ? dense_until_at(pa, pb, lo, hi, times_, da) : dense_since_at(pa, pb, lo, hi, times_, da);
        });
        if (done) return true;
    }
    combine_whole(f, a, std::move(b));
    return true;
}

// The binary operator's whole signal from its operands' whole signals, into a.
void SampledEvaluation::combine_whole(const Formula& f, Value& a, Value&& b) {
    const formula::TemporalInterval* iv = f.interval();
    PwlSignal& pa = whole_signal(a, trace_);
    PwlSignal& pb = whole_signal(b, trace_);
    // The combined signal has the points of both operands, and so does
    // Until's or Since's: every aligned time is a candidate.
    const bool sample_points = a.sample_points || b.sample_points;
    PwlSignal c;
    switch (f.kind()) {
    case FormulaKind::And: c = pwl_combine(pa, pb, Combine::Min); break;
    case FormulaKind::Or:
    case FormulaKind::Implies: c = pwl_combine(pa, pb, Combine::Max); break;
    case FormulaKind::Until: c = dense_until(pa, pb, iv->lower, upper_or_infinity(iv->upper)); break;
    default: c = dense_since(pa, pb, iv->lower, upper_or_infinity(iv->upper)); break;
    }
    detail::recycle(std::move(pa));
    detail::recycle(std::move(pb));
    pa = std::move(c);
    a.sample_points = sample_points;
}

// The root's result read at the sample times into `out`.
bool SampledEvaluation::finish() {
    Value& v = values_.back();
    if (v.kind == Value::Kind::Out) {
        const bool exact = !(v.negative_zero && has_inner_negative_zero(out_));
        release(std::move(v));
        return exact;
    }
    const bool exact = read_at_samples(v, times_, out_);
    release(std::move(v));
    return exact;
}

Result<bool> sampled_robustness(const Formula& root, const signal::Trace& trace, std::span<double> out) {
    return SampledEvaluation(trace, out).run(root);
}

}  // namespace

namespace {

// The sampled readings equal the whole signal's where every sample time is a
// point of it with a finite run to the next (the times span a finite range)
// and no time is -0, so that a point time and the sample time it matches
// have the same bits.
bool sampling_applies(const std::vector<double>& times) {
    const auto zero = std::lower_bound(times.begin(), times.end(), 0.0);
    const bool negative_zero = zero != times.end() && *zero == 0.0 && std::signbit(*zero);
    return times.size() >= 2 && std::isfinite(times.back() - times.front()) && !negative_zero;
}

}  // namespace

Result<std::optional<std::vector<double>>> dense_robustness_samples_sampled(const Formula& formula,
                                                                            const signal::Trace& trace) {
    if (trace.is_empty()) return err::EmptyTrace{};
    if (!sampling_applies(trace.times())) return std::optional<std::vector<double>>{};
    std::vector<double> out;
    resize_large(out, trace.len());
    Result<bool> done = sampled_robustness(formula, trace, out);
    if (!done.ok()) return std::move(done).error();
    if (!*done) return std::optional<std::vector<double>>{};
    return std::optional<std::vector<double>>{std::move(out)};
}

Result<void> dense_robustness_samples_into(const Formula& formula, const signal::Trace& trace,
                                           std::span<double> out) {
    if (trace.is_empty()) return err::EmptyTrace{};
    if (sampling_applies(trace.times())) {
        Result<bool> done = sampled_robustness(formula, trace, out);
        if (!done.ok()) return std::move(done).error();
        if (*done) return {};
    }
    return whole_signal_at_samples(formula, trace, out);
}

Result<std::vector<double>> dense_robustness_samples(const Formula& formula,
                                                     const signal::Trace& trace) {
    if (trace.is_empty()) return err::EmptyTrace{};
    std::vector<double> out;
    resize_large(out, trace.len());
    Result<void> r = dense_robustness_samples_into(formula, trace, out);
    if (!r.ok()) return std::move(r).error();
    return out;
}

// Why a prefix gives the whole evaluation's value, to the bit. Say a prefix
// signal agrees with the whole one through time e when both have the same
// points (times and values) up to e and the same first point after e, its
// value up to the sign of a zero: every reading at or before e is then the
// same (a zero's sign at the far end of a segment changes neither a reading
// inside it nor a crossing, which needs a non-zero difference at both
// ends). The root read at the first time needs agreement through that time,
// and each operator passes a demand on to its operands:
//   - A predicate agrees through e once the first sample after e is in the
//     prefix: its points are the samples and the crossings between two.
//   - Not, And, Or and Implies agree through e when their operands do: their
//     points up to the first after e are the operands' points and the
//     crossings between them, with values read there. At that first point a
//     -0 of an operand whose prefix ends there reads as -0, but may read as
//     +0 inside the whole signal: the zero whose sign the agreement leaves
//     open. Windows, Until and Since read their operands only where those
//     agree, so their values are exact.
//   - A window [t + a, t + b] has points at the ends of its operand, at the
//     operand's points shifted by -a and -b, and at crossings between two
//     neighbours of those. Let w bound its first point after e. Every point
//     up to w, and its value, comes from the operand's points and readings
//     up to w + b; and the prefix operand's last point, which the whole
//     operand may not have, must lie past w, and so must its shifts. So the
//     operand must agree through max(w, w + b). A past window's points lie
//     up to its upper bound after the points they come from, so w can lie
//     far past e: its last segment inside the prefix would otherwise end at
//     the prefix's last point instead of the whole signal's next one.
//   - Until [lo, hi] has points at its operands' points and those shifted by
//     -lo and -hi, each with a value read from [t, t + hi]: its operands must
//     agree through w + hi. Since reads [t - hi, t]: through w.
// The bound w on the first point after x: a point of a signal comes from a
// sample time through the shifts of the windows above it, so with s the sum
// of those shifts along one path down (the left operand's where there are
// two: every operand point is a point of the result), the first point after
// x lies at or before the first sample after x + s, shifted back by s. That
// path can leave the signal's range: where it reads a window below before
// the first time, that window's first point after it is the first time, t0,
// which the shifts between the two carry back by their sum, to t0 + s' - s
// with s' that window's own sum; the largest sum along the path bounds it. A
// reading past the last time demands, at the same place, agreement past
// the last time, and so the whole trace. Sums are widened by a slack that
// covers their rounding, so every bound errs towards a longer prefix.
std::size_t dense_prefix_at_start(const Formula& root, const signal::Trace& trace) {
    const std::vector<double>& times = trace.times();
    const std::size_t len = times.size();
    const double t0 = times.front();
    // The subformulas, each after its operands (the order the walk leaves
    // them in, the root last), with the window offsets a <= b (lo and hi for
    // Until and Since), the sum of shifts s down the path of left operands,
    // the largest such sum along that path, and the time through which the
    // signal must agree.
    struct Node {
        const Formula* f;
        std::size_t operand[2];
        std::size_t operands;
        double a, b;
        double shift, largest_shift;
        double need;
    };
    std::vector<Node> nodes;
    std::vector<std::size_t> finished;  // nodes whose formula is not left yet
    std::vector<double> widths;         // each interval's part of the scale, in the order of leaving
    // Next and P fail whatever the trace; their operands are not read.
    auto enter = [](const Formula& f) {
        const bool opaque = f.kind() == FormulaKind::Next || f.kind() == FormulaKind::Probabilistic;
        return opaque ? formula::Visit::Skip : formula::Visit::Operands;
    };
    auto leave = [&](const Formula& f) {
        Node node{&f, {0, 0}, 0, 0.0, 0.0, 0.0, 0.0, 0.0};
        if (const formula::TemporalInterval* iv = f.interval()) {
            const double lo = iv->lower, hi = upper_or_infinity(iv->upper);
            const bool past = f.kind() == FormulaKind::Historically || f.kind() == FormulaKind::Once;
            node.a = past ? -hi : lo;
            node.b = past ? -lo : hi;
            widths.push_back(std::fabs(lo) + (std::isfinite(hi) ? hi : 0.0));
        }
        if (enter(f) == formula::Visit::Operands) node.operands = f.children().size();
        for (std::size_t k = 0; k < node.operands; ++k) {
            node.operand[k] = finished[finished.size() - node.operands + k];
        }
        finished.resize(finished.size() - node.operands);
        if (node.operands > 0) {
            const Node& left = nodes[node.operand[0]];
            node.shift = left.shift;
            switch (f.kind()) {
            case FormulaKind::Always:
            case FormulaKind::Eventually:
            case FormulaKind::Historically:
            case FormulaKind::Once:
                // Points shifted by -b where b is finite, else by -a.
                node.shift += std::isfinite(node.b) ? node.b : node.a;
                break;
            default: break;
            }
            node.largest_shift = std::max(node.shift, left.largest_shift);
        }
        finished.push_back(nodes.size());
        nodes.push_back(node);
        return true;
    };
    formula::walk_formula(root, enter, leave);
    nodes.back().need = t0;
    // The scale takes the intervals from the root down, right operands
    // before left: the reverse of the order of leaving.
    double scale = std::max(std::fabs(t0), std::fabs(times.back()));
    for (auto w = widths.rbegin(); w != widths.rend(); ++w) scale += *w;
    // Each sum rounds by at most half an ulp of the scale; a few per node.
    const double slack = 4.0 * kTimeTolerance + scale * std::ldexp(static_cast<double>(nodes.size() + 4), -48);
    // The first sample after y (len when none).
    auto first_after = [&](double y) {
        return static_cast<std::size_t>(std::upper_bound(times.begin(), times.end(), y) - times.begin());
    };
    // A bound on the node's first point after x; +inf when there may be none.
    auto next_point = [&](const Node& node, double x) {
        const std::size_t j = first_after(x + node.shift + slack);
        if (j == len) return kInf;
        return std::max(times[j] - node.shift, t0 + (node.largest_shift - node.shift)) + slack;
    };
    std::size_t n = 1;
    // Formulas come after their operands, so a backward pass sees them first.
    for (std::size_t i = nodes.size(); i-- > 0;) {
        const Node& node = nodes[i];
        const double e = node.need;
        if (!(e < kInf)) return len;
        double operands_need = e;
        switch (node.f->kind()) {
        case FormulaKind::Predicate: {
            const std::size_t j = first_after(e + slack);
            if (j == len) return len;
            n = std::max(n, j + 1);
            continue;
        }
        case FormulaKind::Always:
        case FormulaKind::Eventually:
        case FormulaKind::Historically:
        case FormulaKind::Once: {
            const double w = next_point(node, e);
            operands_need = std::max(w, w + node.b) + slack;
            break;
        }
        case FormulaKind::Until: operands_need = next_point(node, e) + node.b + slack; break;
        case FormulaKind::Since: operands_need = next_point(node, e) + slack; break;
        default: break;
        }
        for (std::size_t k = 0; k < node.operands; ++k) nodes[node.operand[k]].need = operands_need;
    }
    return n;
}

namespace {

// The window from 0 at the root over a window from 0 over a predicate
// without crossings (under negations or not), at the first sample of the
// first n: read without building the inner window's signal, the value the
// whole evaluation over those samples reads there. std::nullopt where the
// formula has another shape or the nested reading cannot settle the value;
// errors are those of the predicate, the only operand the evaluation visits.
Result<std::optional<double>> nested_windows_at_start(const Formula& root, const signal::Trace& trace,
                                                      std::size_t n) {
    const Formula& window = *root.children()[0];
    if (!is_window_from_zero(window)) return std::optional<double>{};
    const Formula* leaf = window.children()[0];
    bool negated = false;
    while (leaf->kind() == FormulaKind::Not) {
        leaf = std::get<formula::Not>(leaf->node).child.get();
        negated = !negated;
    }
    if (leaf->kind() != FormulaKind::Predicate) return std::optional<double>{};
    const formula::Predicate& p = std::get<formula::Predicate>(leaf->node);
    if (has_crossings(p)) return std::optional<double>{};
    Result<std::vector<double>> d = predicate_values(p, trace, n);
    if (!d.ok()) return std::move(d).error();
    if (negated) negate_values(*d);
    const Extremum inner = window.kind() == FormulaKind::Always ? Extremum::Min : Extremum::Max;
    const Extremum outer = root.kind() == FormulaKind::Always ? Extremum::Min : Extremum::Max;
    double value;
    const bool settled =
        pwl_nested_windows_at_points({trace.times().data(), n}, *d, inner, upper_or_infinity(window.interval()->upper),
                                     outer, upper_or_infinity(root.interval()->upper), {&value, 1});
    detail::give_buffer(std::move(d).value());
    if (!settled) return std::optional<double>{};
    return std::optional<double>{value};
}

}  // namespace

Result<double> dense_robustness_at_start(const Formula& formula, const signal::Trace& trace) {
    if (trace.is_empty()) return err::EmptyTrace{};
    // Predicates that fail in dense time fail alike at every sample, so the
    // prefix reports the same first error as the whole trace.
    const std::size_t n = dense_prefix_at_start(formula, trace);
    const double start = trace.times()[0];
    if (formula.kind() == FormulaKind::Always || formula.kind() == FormulaKind::Eventually) {
        if (is_window_from_zero(formula)) {
            Result<std::optional<double>> nested = nested_windows_at_start(formula, trace, n);
            if (!nested.ok()) return std::move(nested).error();
            if (*nested) return **nested;
        }
        // A future window at the root: the first time is the first point of
        // its signal, whose value comes from the operand's signal alone,
        // without the window's own signal and its crossings. The operand is
        // the one the whole evaluation builds over the same prefix.
        Result<PwlSignal> operand = dense_robustness_pwl(*formula.children()[0], trace, n);
        if (!operand.ok()) return std::move(operand).error();
        const formula::TemporalInterval* iv = formula.interval();
        const double lo = iv->lower, hi = upper_or_infinity(iv->upper);
        const Extremum kind = formula.kind() == FormulaKind::Always ? Extremum::Min : Extremum::Max;
        double value;
        if (!pwl_window_extremum_at(*operand, kind, lo, hi, {&start, 1}, {&value, 1})) {
            // A start at zero that a -0 could make ambiguous: read the
            // window's signal as the whole evaluation does.
            PwlSignal w = pwl_window_extremum(*operand, kind, lo, hi);
            value = pwl_value_at(w, start);
            detail::recycle(std::move(w));
        }
        detail::recycle(std::move(operand).value());
        return value;
    }
    Result<PwlSignal> s = dense_robustness_pwl(formula, trace, n);
    if (!s.ok()) return std::move(s).error();
    const double value = pwl_value_at(*s, start);
    detail::recycle(std::move(s).value());
    return value;
}

}  // namespace korvel::semantics
