/*
 * Pins down the exact message and kind of each error variant, the attaching of a path, and the
 * basic states of Result. Two tables together hold at least one row for each kind; every row is
 * built as a CoreError, then asked for its kind and its text. Nothing ties the tables to the list
 * of variants, so a new variant needs a row added by hand. Any change of wording in the message
 * templates has to be made here as well.
 */
#include "error.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace korvel {
namespace {

// Covers the variants from Parse to GpuFailed; the later ones have their own table below.
TEST(CoreError, MessagesByVariant) {
    // Infinity and NaN are among the inputs because the error for a non-finite number must itself
    // be able to print one.
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        // Rows can give a bare err struct here, since CoreError converts from any of its variants
        // implicitly.
        CoreError error;
        ErrorKind kind;
        const char* message;
    };
    // Rows with two numbers use different ones, so that swapped fields show up: a trace length of
    // 3 with 2 samples must read "has 2 samples". The trace-read row sets both a row number and a
    // path, yet expects only the message text; its "row 2" is part of that text.
    const Case cases[] = {
        {CoreError::parse(3, 7, "unexpected `)`"), ErrorKind::Parse,
         "parse error at line 3, column 7: unexpected `)`"},
        {err::UnknownVariable{"x"}, ErrorKind::UnknownVariable,
         "no value available for variable `x`; add a signal named `x` to the trace, or include "
         "it in the streaming update"},
        {err::DivisionByZero{"x / 0"}, ErrorKind::DivisionByZero,
         "division by zero while evaluating `x / 0`"},
        {err::UnknownFunction{"foo", 2}, ErrorKind::UnknownFunction,
         "unknown function `foo` applied to 2 argument(s); supported functions are abs, sqrt, "
         "exp, ln, log, sin, cos, tan, floor, ceil, min, max"},
        {err::ArityMismatch{"abs", 1, 2}, ErrorKind::ArityMismatch,
         "function `abs` takes 1 argument(s) but got 2"},
        {err::NonIncreasingTime{2.0, 1.5}, ErrorKind::NonIncreasingTime,
         "trace times must strictly increase, but time 1.5 does not follow 2"},
        {err::NonFinite{"value", std::nan("")}, ErrorKind::NonFinite,
         "a trace value was not finite: NaN"},
        {err::NonFinite{"time", inf}, ErrorKind::NonFinite, "a trace time was not finite: inf"},
        {err::SignalLengthMismatch{"x", 3, 2}, ErrorKind::SignalLengthMismatch,
         "signal `x` has 2 samples but the trace has 3 time points"},
        {err::EmptyTrace{}, ErrorKind::EmptyTrace,
         "cannot evaluate robustness over an empty trace; add at least one timed sample first"},
        {err::PackedLengthMismatch{3, 2}, ErrorKind::PackedLengthMismatch,
         "the packed update slice has 2 values but the formula needs 3"},
        {err::NeedsStatistics{}, ErrorKind::NeedsStatistics,
         "the probabilistic operator `P` needs statistical evaluation; deterministic robustness "
         "is undefined for it"},
        {err::Unsupported{"nested P"}, ErrorKind::Unsupported, "unsupported: nested P"},
        {err::InvalidNoiseModel{"Gaussian", "std must be positive, got -1"},
         ErrorKind::InvalidNoiseModel, "invalid Gaussian noise model: std must be positive, got -1"},
        {err::NotProbabilistic{}, ErrorKind::NotProbabilistic,
         "statistical checking needs a formula wrapped in the probabilistic operator `P`"},
        {CoreError::trace_read("row 2: bad", 2).with_path("a.csv"), ErrorKind::TraceRead,
         "could not read trace: row 2: bad"},
        {err::FitFailed{"Gaussian MLE", "too few"}, ErrorKind::FitFailed,
         "could not fit a Gaussian MLE model: too few"},
        {CoreError::invalid_config("synthesis", "bad"), ErrorKind::InvalidConfig,
         "invalid synthesis configuration: bad"},
        {err::SplittingFailed{4, 2, "nan"}, ErrorKind::SplittingFailed,
         "adaptive splitting failed at particle 4, level 2: nan"},
        {err::TranspileFailed{"x"}, ErrorKind::TranspileFailed,
         "could not transpile to a GPU shader: x"},
        {err::GpuFailed{"y"}, ErrorKind::GpuFailed, "GPU run failed: y"},
    };
    for (const auto& c : cases) {
        // Messages are unique within the table, so this identifies the failing row.
        SCOPED_TRACE(c.message);
        // The kind is the variant's index cast to the enum, so this also checks that both follow
        // the same order.
        EXPECT_EQ(c.error.kind(), c.kind);
        EXPECT_EQ(c.error.message(), c.message);
    }
}

// The NaN threshold has its own row because it too counts as outside [0, 1] and must be printable.
TEST(CoreError, MessagesOfTheJsonAndProbabilityVariants) {
    struct Case {
        CoreError error;
        ErrorKind kind;
        const char* message;
    };
    const Case cases[] = {
        {err::InvalidJson{"formula", "missing field `rhs` at line 5 column 3"}, ErrorKind::InvalidJson,
         "invalid formula JSON: missing field `rhs` at line 5 column 3"},
        {err::ThresholdOutOfRange{1.5}, ErrorKind::ThresholdOutOfRange,
         "probability threshold 1.5 is outside [0, 1]"},
        {err::ThresholdOutOfRange{std::nan("")}, ErrorKind::ThresholdOutOfRange,
         "probability threshold NaN is outside [0, 1]"},
        {err::UnknownComparison{"=>"}, ErrorKind::UnknownComparison,
         "probability comparison must be one of >=, >, <=, <, got '=>'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(c.error.kind(), c.kind);
        EXPECT_EQ(c.error.message(), c.message);
    }
}

TEST(CoreError, PathAttachesOnlyToTraceRead) {
    CoreError e = CoreError::trace_read("bad");
    // The byte 0xff can never occur in UTF-8. The call changes e in place, so its returned
    // reference can be ignored.
    e.with_path("dir/\xff.csv");
    // An assertion that stops the test, because the next line dereferences the pointer.
    ASSERT_NE(e.get_if<err::TraceRead>(), nullptr);
    // EF BF BD is U+FFFD in UTF-8: the one bad byte is replaced and the rest of the path is kept.
    EXPECT_EQ(*e.get_if<err::TraceRead>()->path, "dir/\xEF\xBF\xBD.csv");
    CoreError other = err::EmptyTrace{};
    // On another variant the call must do nothing, neither fail nor turn the error into a
    // TraceRead.
    other.with_path("x");
    EXPECT_EQ(other.kind(), ErrorKind::EmptyTrace);
}

TEST(Result, HoldsValueOrError) {
    Result<int> good = 3;
    ASSERT_TRUE(good.ok());
    EXPECT_EQ(*good, 3);
    // Works through the templated constructor of Result. Going from the struct to CoreError and
    // then to Result would take two user-defined conversions, which this form of initialisation
    // does not allow.
    Result<int> bad = err::EmptyTrace{};
    // Must hold before error() is read, as asking a successful result for its error throws.
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().kind(), ErrorKind::EmptyTrace);
    // For void, default construction means success: no error is stored.
    Result<void> v;
    EXPECT_TRUE(v.ok());
    Result<void> fv = err::NeedsStatistics{};
    EXPECT_FALSE(fv.ok());
}

}  // namespace
}  // namespace korvel
