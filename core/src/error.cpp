/*
 * Turns a CoreError into its display text. A visitor picks the lambda for the variant held, which
 * fills a template through render, or appends fixed text when there are no fields to show. render
 * hands each field to the put overload for its type, so numbers and strings are formatted in one
 * place. Everything is appended to the caller's string, and message() is the same path started
 * from an empty one.
 */
#include "error.h"

#include <charconv>  // to_chars

#include "functions.h"
#include "number_format.h"
#include "unicode.h"

namespace korvel {
namespace {

// A null fixed word prints as nothing, since appending a null pointer would be undefined.
void put(std::string& out, const char* s) { out.append(s ? s : ""); }
void put(std::string& out, const std::string& s) { out.append(s); }
void put(std::string& out, std::uint64_t n) {
    // The largest 64-bit value has 20 digits, so the conversion cannot run out of room. No
    // terminator is written; r.ptr marks the end.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, n);
    out.append(buf, r.ptr);
}
void put(std::string& out, double x) { append_display_number(out, x); }

/// Renders "a{}b{}c" with the given fields in order.
template <class... Args>
void render(std::string& out, std::string_view tmpl, const Args&... args) {
    // Copies the template up to the next placeholder, writes the field and cuts both off the
    // front. With "takes {} argument(s) but got {}" and 1, 2, the first call leaves " argument(s)
    // but got {}". Fields go straight to out and are not scanned again, so a message that itself
    // contains {} prints as it stands. The template must have one placeholder for each argument,
    // because a failed find is not handled here.
    auto next = [&](const auto& arg) {
        auto pos = tmpl.find("{}");
        out.append(tmpl.substr(0, pos));
        put(out, arg);
        tmpl.remove_prefix(pos + 2);
    };
    (next(args), ...);
    out.append(tmpl);
}

// Joins the lambdas into one callable whose overloads std::visit chooses between by type. A
// variant added to the list without a lambda here fails to compile.
template <class... Ts>
struct Overloaded : Ts... { using Ts::operator()...; };
// Lets the lambda types be deduced from the braces, as they cannot be spelled out.
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

}  // namespace

void core_error_message(const CoreError& error, std::string& out) {
    std::visit(
        Overloaded{
            [&](const err::Parse& e) {
                render(out, "parse error at line {}, column {}: {}", e.line, e.column, e.message);
            },
            [&](const err::UnknownVariable& e) {
                // The name fills two placeholders, so it is passed twice.
                render(out,
                       "no value available for variable `{}`; add a signal named `{}` to the "
                       "trace, or include it in the streaming update",
                       e.name, e.name);
            },
            [&](const err::DivisionByZero& e) {
                render(out, "division by zero while evaluating `{}`", e.expression);
            },
            [&](const err::UnknownFunction& e) {
                render(out, "unknown function `{}` applied to {} argument(s); supported functions are ",
                       e.name, e.arguments);
                // The list of names comes from the function table's own code and completes the
                // sentence, which is why the template ends in a space.
                append_function_names(out);
            },
            [&](const err::ArityMismatch& e) {
                render(out, "function `{}` takes {} argument(s) but got {}", e.name, e.expected,
                       e.given);
            },
            [&](const err::NonIncreasingTime& e) {
                // The arguments follow the sentence, not the struct: previous 2 and offending 1.5
                // read as "time 1.5 does not follow 2". The length mismatches below also swap
                // their fields.
                render(out, "trace times must strictly increase, but time {} does not follow {}",
                       e.offending, e.previous);
            },
            [&](const err::NonFinite& e) {
                render(out, "a trace {} was not finite: {}", e.what, e.value);
            },
            [&](const err::SignalLengthMismatch& e) {
                render(out, "signal `{}` has {} samples but the trace has {} time points", e.name,
                       e.samples, e.trace_len);
            },
            [&](const err::EmptyTrace&) {
                put(out,
                    "cannot evaluate robustness over an empty trace; add at least one timed "
                    "sample first");
            },
            [&](const err::PackedLengthMismatch& e) {
                render(out, "the packed update slice has {} values but the formula needs {}",
                       e.given, e.needed);
            },
            [&](const err::NeedsStatistics&) {
                put(out,
                    "the probabilistic operator `P` needs statistical evaluation; "
                    "deterministic robustness is undefined for it");
            },
            [&](const err::Unsupported& e) { render(out, "unsupported: {}", e.construct); },
            [&](const err::InvalidNoiseModel& e) {
                render(out, "invalid {} noise model: {}", e.kind, e.message);
            },
            [&](const err::NotProbabilistic&) {
                put(out,
                    "statistical checking needs a formula wrapped in the probabilistic "
                    "operator `P`");
            },
            [&](const err::TraceRead& e) { render(out, "could not read trace: {}", e.message); },
            [&](const err::FitFailed& e) {
                render(out, "could not fit a {} model: {}", e.kind, e.message);
            },
            [&](const err::InvalidConfig& e) {
                render(out, "invalid {} configuration: {}", e.subject, e.message);
            },
            [&](const err::SplittingFailed& e) {
                render(out, "adaptive splitting failed at particle {}, level {}: {}", e.particle,
                       e.level, e.message);
            },
            [&](const err::TranspileFailed& e) {
                render(out, "could not transpile to a GPU shader: {}", e.message);
            },
            [&](const err::GpuFailed& e) { render(out, "GPU run failed: {}", e.message); },
            [&](const err::InvalidJson& e) { render(out, "invalid {} JSON: {}", e.what, e.message); },
            [&](const err::ThresholdOutOfRange& e) {
                render(out, "probability threshold {} is outside [0, 1]", e.threshold);
            },
            [&](const err::UnknownComparison& e) {
                render(out, "probability comparison must be one of >=, >, <=, <, got '{}'", e.text);
            },
        },
        error.variant());
}

std::string CoreError::message() const {
    std::string s;
    core_error_message(*this, s);
    return s;
}

// The path is stored but does not appear in the message. The returned reference allows chaining;
// on a temporary it is valid only until the end of the full expression, so copy the error out
// before then.
CoreError& CoreError::with_path(std::string_view path) {
    if (auto* t = std::get_if<err::TraceRead>(&value_)) t->path = unicode::utf8_lossy(path);
    return *this;
}

}  // namespace korvel
