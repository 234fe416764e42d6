#include "signal/trace.h"

#include "large_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace korvel::signal {
namespace {

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(Trace, CreateChecksTimesInIndexOrder) {
    struct Case {
        std::vector<double> times;
        const char* message;  // nullptr: accepted
    };
    const Case cases[] = {
        {{}, nullptr},
        {{0.0}, nullptr},
        {{-1.0, 0.0, 2.5}, nullptr},
        {{kNaN}, "a trace time was not finite: NaN"},
        {{-kInf, 0.0}, "a trace time was not finite: -inf"},
        // Finiteness at an index is checked before its order.
        {{0.0, kNaN, -5.0}, "a trace time was not finite: NaN"},
        {{0.0, 1.0, 1.0, kInf}, "trace times must strictly increase, but time 1 does not follow 1"},
        {{0.0, 2.0, 1.5}, "trace times must strictly increase, but time 1.5 does not follow 2"},
        {{0.0, -0.0}, "trace times must strictly increase, but time -0 does not follow 0"},
    };
    for (const auto& c : cases) {
        auto r = Trace::create(c.times);
        if (c.message == nullptr) {
            ASSERT_TRUE(r.ok()) << r.error().message();
            EXPECT_EQ(r->times(), c.times);
            EXPECT_EQ(r->signal_count(), 0u);
        } else {
            ASSERT_FALSE(r.ok()) << c.message;
            EXPECT_EQ(r.error().message(), c.message);
        }
    }
}

// Long inputs are checked in blocks: a failure on either side of a block's
// edge, or two failures in one block, still reports the first in index order
// with the same message as a plain walk.
TEST(Trace, LongInputsReportTheirFirstFailure) {
    const std::size_t n = 5000;
    struct Fault {
        std::size_t at;
        double value;  // written at `at`
    };
    struct Case {
        std::vector<Fault> faults;
        const char* time_message;   // nullptr: accepted
        const char* value_message;  // nullptr: accepted
    };
    const Case cases[] = {
        {{}, nullptr, nullptr},
        {{{0, kNaN}}, "a trace time was not finite: NaN", "a trace value was not finite: NaN"},
        {{{1022, kInf}}, "a trace time was not finite: inf", "a trace value was not finite: inf"},
        {{{1023, kInf}}, "a trace time was not finite: inf", "a trace value was not finite: inf"},
        {{{1024, -kInf}}, "a trace time was not finite: -inf", "a trace value was not finite: -inf"},
        {{{2046, 0.0}}, "trace times must strictly increase, but time 0 does not follow 2045", nullptr},
        {{{2047, 0.0}}, "trace times must strictly increase, but time 0 does not follow 2046", nullptr},
        {{{1023, 1022.0}}, "trace times must strictly increase, but time 1022 does not follow 1022", nullptr},
        {{{1024, 1023.0}}, "trace times must strictly increase, but time 1023 does not follow 1023", nullptr},
        {{{4999, 4998.0}}, "trace times must strictly increase, but time 4998 does not follow 4998", nullptr},
        {{{4999, kNaN}}, "a trace time was not finite: NaN", "a trace value was not finite: NaN"},
        // The earlier of two faults in one block, whatever their kinds.
        {{{3000, 1.0}, {3001, kNaN}},
         "trace times must strictly increase, but time 1 does not follow 2999", "a trace value was not finite: NaN"},
        {{{3001, -kInf}, {3000, kNaN}}, "a trace time was not finite: NaN", "a trace value was not finite: NaN"},
    };
    for (const Case& c : cases) {
        std::vector<double> times(n);
        for (std::size_t i = 0; i < n; ++i) times[i] = static_cast<double>(i);
        std::vector<double> values = times;
        for (const Fault& f : c.faults) times[f.at] = values[f.at] = f.value;
        auto t = Trace::create(times);
        if (c.time_message == nullptr) {
            EXPECT_TRUE(t.ok()) << t.error().message();
        } else {
            ASSERT_FALSE(t.ok()) << c.time_message;
            EXPECT_EQ(t.error().message(), c.time_message);
        }
        Trace indexed = Trace::indexed(n);
        auto added = indexed.add_signal("x", values);
        if (c.value_message == nullptr) {
            EXPECT_TRUE(added.ok()) << added.error().message();
        } else {
            ASSERT_FALSE(added.ok()) << c.value_message;
            EXPECT_EQ(added.error().message(), c.value_message);
        }
        // The copies check each block as it is copied, with the same result.
        auto copied = Trace::create_copy(times);
        if (c.time_message == nullptr) {
            ASSERT_TRUE(copied.ok()) << copied.error().message();
            EXPECT_EQ(copied->times(), times);
        } else {
            ASSERT_FALSE(copied.ok()) << c.time_message;
            EXPECT_EQ(copied.error().message(), c.time_message);
        }
        auto column = indexed.check_column_copy("y", values);
        if (c.value_message == nullptr) {
            EXPECT_TRUE(column.ok()) << column.error().message();
        } else {
            ASSERT_FALSE(column.ok()) << c.value_message;
            EXPECT_EQ(column.error().message(), c.value_message);
        }
    }
}

// The first failure of a plain walk over times (finiteness first at each
// index, then the step), or nothing.
std::optional<CoreError> walk_times(const std::vector<double>& times) {
    for (std::size_t i = 0; i < times.size(); ++i) {
        if (!std::isfinite(times[i])) return CoreError(err::NonFinite{"time", times[i]});
        if (i > 0 && !(times[i - 1] < times[i])) return CoreError(err::NonIncreasingTime{times[i - 1], times[i]});
    }
    return std::nullopt;
}

std::optional<CoreError> walk_values(const std::vector<double>& values) {
    for (double v : values) {
        if (!std::isfinite(v)) return CoreError(err::NonFinite{"value", v});
    }
    return std::nullopt;
}

template <class R>
void expect_error(const R& result, const std::optional<CoreError>& want) {
    ASSERT_EQ(result.ok(), !want.has_value());
    if (want) {
        EXPECT_EQ(result.error().kind(), want->kind());
        EXPECT_EQ(result.error().message(), want->message());
    }
}

// The checks of `times` as stored and as copied times, and of the same
// numbers as the values of a column, checked in place and copied: the
// plain walk's first failure, or the same values kept.
void expect_checks_match_walk(const std::vector<double>& times) {
    const auto time_failure = walk_times(times);
    auto stored = Trace::create(times);
    expect_error(stored, time_failure);
    auto copied = Trace::create_copy(times);
    expect_error(copied, time_failure);
    if (copied.ok()) {
        EXPECT_EQ(copied->times(), times);
    }
    const auto value_failure = walk_values(times);
    Trace t = Trace::indexed(times.size());
    expect_error(t.check_signal("x", times), value_failure);
    auto column = t.check_column_copy("x", times);
    expect_error(column, value_failure);
    if (column.ok()) {
        std::vector<Trace::CheckedColumn> columns;
        columns.push_back(*std::move(column));
        ASSERT_TRUE(t.add_checked_columns(std::move(columns)).ok());
        EXPECT_EQ(*t.get("x"), times);
    }
}

// The checks of stored lists and of copies against a plain walk, at lengths
// around the block size and its four-value steps (the last values of a block
// are checked one by one), unchanged and with one fault at the start, in the
// middle (the first time of a block for n = 2049) or at the end: the walk's
// first failure, or the same values kept.
TEST(Trace, ChecksOfCopiesAndListsMatchAPlainWalk) {
    const double kMax = std::numeric_limits<double>::max();
    const double kTiny = std::numeric_limits<double>::denorm_min();
    // Also on either side of the sizes from which a copy's fresh pages are
    // faulted in at once and, further, ahead of it by a helper thread.
    constexpr std::size_t kPrefault = kPrefaultBytes / sizeof(double);
    constexpr std::size_t kAhead = kFaultAheadBytes / sizeof(double);
    const std::size_t lengths[] = {0,          1,         2,         3,         5,         7,        1023,
                                   1025,       2049,      4099,      kPrefault - 1, kPrefault + 1,
                                   kAhead - 1, kAhead + 1, 3 * kAhead + 5};
    for (std::size_t n : lengths) {
        // Steps of every size, from a denormal to an overflowing difference.
        std::vector<double> base(n);
        for (std::size_t i = 0; i < n; ++i) base[i] = static_cast<double>(i) - static_cast<double>(n / 2);
        if (n >= 3) {
            base[0] = -kMax;
            base[n - 1] = kMax;
        }
        if (n >= 5) base[n / 2 + 1] = base[n / 2] + kTiny;
        SCOPED_TRACE(::testing::Message() << "n " << n);
        expect_checks_match_walk(base);
        if (n == 0) continue;
        for (std::size_t at : {std::size_t{0}, n / 2, n - 1}) {
            // -0.0, 0.0 and 1.0 are finite: they break the order at `at` (or
            // after it), or nothing where they happen to fit.
            for (double fault : {kNaN, kInf, -kInf, -0.0, 0.0, 1.0}) {
                SCOPED_TRACE(::testing::Message() << "at " << at << " fault " << fault);
                std::vector<double> times = base;
                times[at] = fault;
                expect_checks_match_walk(times);
            }
            // A time equal to its predecessor (to its successor at the
            // start), so that the order breaks exactly there.
            std::vector<double> repeated = base;
            repeated[at] = at > 0 ? base[at - 1] : base[std::min<std::size_t>(1, n - 1)];
            SCOPED_TRACE(::testing::Message() << "repeated at " << at);
            expect_checks_match_walk(repeated);
        }
    }
}

// The block checks take the numbers eight at a time, each time in a pair
// compared with the pair before it in registers: a fault at each of the
// eight places of a step, at the start, on either side of the boundary of
// two blocks and in the tail checked one by one, is found where a plain walk
// finds it. The finite faults break the order by as little as there is: a
// repeated time, the time just below its predecessor, and a time below its
// predecessor but above the one before that.
TEST(Trace, AFaultAtEachPlaceOfAStepMatchesAPlainWalk) {
    const std::size_t n = 2 * 1024 + 13;
    std::vector<double> base(n);
    for (std::size_t i = 0; i < n; ++i) base[i] = 0.5 * static_cast<double>(i) - 100.0;
    std::vector<std::size_t> places;
    for (std::size_t at = 0; at < 18; ++at) places.push_back(at);
    for (std::size_t at = 1024 - 10; at < 1024 + 18; ++at) places.push_back(at);
    for (std::size_t at = n - 13; at < n; ++at) places.push_back(at);
    for (const std::size_t at : places) {
        std::vector<double> faults = {kNaN, kInf, -kInf};
        if (at > 0) {
            faults.push_back(base[at - 1]);
            faults.push_back(std::nextafter(base[at - 1], -kInf));
        }
        if (at > 1) faults.push_back((base[at - 2] + base[at - 1]) / 2);
        for (const double fault : faults) {
            SCOPED_TRACE(::testing::Message() << "at " << at << " fault " << fault);
            std::vector<double> times = base;
            times[at] = fault;
            expect_checks_match_walk(times);
        }
    }
}

// The columns copied while the times are give exactly what copying each in
// turn after the times gives: the times' failure first, then each column's
// own first failure or values, for arrays large enough to be copied by other
// threads (more of them than there are threads, so some wait their turn;
// faults at the start, in the second half and in the last ordinary pages,
// which a helper faults in last), smaller ones, and ones of another length,
// copied only when taken.
TEST(Trace, ColumnsCopiedWithTheTimesMatchCopiesInTurn) {
    constexpr std::size_t kAhead = kFaultAheadBytes / sizeof(double);
    struct Fault {
        std::size_t column;  // the times when equal to the number of columns
        std::size_t at;
        double value;
    };
    struct Case {
        std::size_t n;
        std::vector<std::size_t> lengths;  // of the columns, n when 0
        std::vector<Fault> faults;
    };
    const std::size_t big = kAhead + 4099;
    const Case cases[] = {
        {big, {0, 0, 0, 0, 0, 0}, {}},
        {big, {0, 0, 0, 0, 0}, {{1, big / 2 + 17, kNaN}, {3, 0, kInf}, {4, big - 1, -kInf}}},
        {big, {0, 0}, {{0, big - 3, kNaN}, {1, big / 2, kInf}}},
        // The times fail whatever the columns hold.
        {big, {0, 0, 0}, {{3, big / 2 + 1, 0.0}, {0, 5, kNaN}}},
        {big, {0, 0}, {{2, big - 1, kInf}}},
        {big, {0}, {{1, 0, kNaN}}},
        // Another length: refused when taken, before any value is read.
        {big, {big - 1, 0, big + 1, 7}, {{0, 3, kNaN}, {1, big - 2, kNaN}}},
        // Copied ahead with no helper faulting pages in.
        {70001, {0, 0, 0}, {{0, 70000, kInf}, {2, 35001, kNaN}}},
        // Too small to be copied ahead.
        {3000, {0, 0, 0, 2999}, {{1, 2999, kNaN}}},
        {3000, {0}, {{1, 1023, kNaN}}},
        {big, {}, {}},
        {0, {0, 0, 1}, {}},
    };
    for (const Case& c : cases) {
        std::vector<double> times(c.n);
        for (std::size_t i = 0; i < c.n; ++i) times[i] = 0.25 * static_cast<double>(i) - 1000.0;
        std::vector<std::vector<double>> columns;
        for (std::size_t k = 0; k < c.lengths.size(); ++k) {
            std::vector<double> v(c.lengths[k] == 0 ? c.n : c.lengths[k]);
            for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<double>(i % 977) * (k % 2 ? -1.5 : 1.5);
            columns.push_back(std::move(v));
        }
        for (const Fault& f : c.faults) (f.column == columns.size() ? times : columns[f.column])[f.at] = f.value;
        std::vector<std::span<const double>> views(columns.begin(), columns.end());
        SCOPED_TRACE(::testing::Message() << "n " << c.n << ", " << columns.size() << " columns");

        auto in_turn = Trace::create_copy(times);
        std::vector<Trace::CopiedColumn> copies;
        auto together = Trace::create_copy(times, views, copies);
        ASSERT_EQ(together.ok(), in_turn.ok());
        if (!in_turn.ok()) {
            EXPECT_EQ(together.error().message(), in_turn.error().message());
            continue;
        }
        EXPECT_EQ(together->times(), times);
        ASSERT_EQ(copies.size(), columns.size());
        for (std::size_t k = 0; k < columns.size(); ++k) {
            SCOPED_TRACE(::testing::Message() << "column " << k);
            const std::string name = std::to_string(k);
            auto want = in_turn->check_column_copy(name, columns[k]);
            auto got = together->check_column_copied(name, std::move(copies[k]));
            ASSERT_EQ(got.ok(), want.ok());
            if (!want.ok()) {
                EXPECT_EQ(got.error().kind(), want.error().kind());
                EXPECT_EQ(got.error().message(), want.error().message());
                continue;
            }
            std::vector<Trace::CheckedColumn> added;
            added.push_back(*std::move(got));
            ASSERT_TRUE(together->add_checked_columns(std::move(added)).ok());
            EXPECT_EQ(*together->get(name), columns[k]);
        }
    }
}

// A column copied ahead and taken by a trace of another length is refused
// by its length, as a copy made when taken would be.
TEST(Trace, ColumnCopiedAheadTakenByAnotherTrace) {
    constexpr std::size_t n = kFaultAheadBytes / sizeof(double) + 1;
    std::vector<double> times(n);
    for (std::size_t i = 0; i < n; ++i) times[i] = static_cast<double>(i);
    const std::vector<double> column(n, kNaN);
    const std::span<const double> views[] = {column};
    std::vector<Trace::CopiedColumn> copies;
    ASSERT_TRUE(Trace::create_copy(times, views, copies).ok());
    const Trace shorter = Trace::indexed(n - 1);
    auto r = shorter.check_column_copied("x", std::move(copies[0]));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "signal `x` has " + std::to_string(n) + " samples but the trace has " +
                                       std::to_string(n - 1) + " time points");
}

TEST(Trace, AddSignalChecksLengthThenValues) {
    struct Case {
        std::vector<double> times;
        std::vector<double> values;
        ErrorKind kind;
        const char* message;  // nullptr: accepted
    };
    const Case cases[] = {
        {{}, {}, ErrorKind::EmptyTrace, nullptr},
        {{0, 1}, {3, 4}, ErrorKind::EmptyTrace, nullptr},
        {{}, {1}, ErrorKind::SignalLengthMismatch, "signal `x` has 1 samples but the trace has 0 time points"},
        // The length is checked before any value is looked at.
        {{0, 1}, {1, kNaN, 2}, ErrorKind::SignalLengthMismatch,
         "signal `x` has 3 samples but the trace has 2 time points"},
        {{0, 1}, {1, kNaN}, ErrorKind::NonFinite, "a trace value was not finite: NaN"},
        {{0, 1, 2}, {1, -kInf, kNaN}, ErrorKind::NonFinite, "a trace value was not finite: -inf"},
    };
    for (const auto& c : cases) {
        auto t = *Trace::create(c.times);
        auto r = t.add_signal("x", c.values);
        if (c.message == nullptr) {
            ASSERT_TRUE(r.ok()) << r.error().message();
            ASSERT_NE(t.get("x"), nullptr);
            EXPECT_EQ(*t.get("x"), c.values);
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().kind(), c.kind);
            EXPECT_EQ(r.error().message(), c.message);
            EXPECT_EQ(t.signal_count(), 0u);
            EXPECT_EQ(t.get("x"), nullptr);
        }
        // check_column runs the same checks and stores nothing.
        auto fresh = *Trace::create(c.times);
        auto column = fresh.check_column("x", c.values);
        EXPECT_EQ(fresh.signal_count(), 0u);
        if (c.message == nullptr) {
            ASSERT_TRUE(column.ok());
            EXPECT_EQ(column->name(), "x");
        } else {
            ASSERT_FALSE(column.ok());
            EXPECT_EQ(column.error().kind(), c.kind);
            EXPECT_EQ(column.error().message(), c.message);
        }
        // So does check_column_copy, reading no value before the length.
        auto copied = fresh.check_column_copy("x", c.values);
        EXPECT_EQ(fresh.signal_count(), 0u);
        if (c.message == nullptr) {
            ASSERT_TRUE(copied.ok());
            EXPECT_EQ(copied->name(), "x");
        } else {
            ASSERT_FALSE(copied.ok());
            EXPECT_EQ(copied.error().kind(), c.kind);
            EXPECT_EQ(copied.error().message(), c.message);
        }
    }
}

TEST(Trace, CheckedColumnsAddInNameOrderLaterRepeatWins) {
    auto t = *Trace::create({0.0, 1.0});
    ASSERT_TRUE(t.add_signal("m", {0, 0}).ok());
    std::vector<Trace::CheckedColumn> cols;
    for (const auto& [name, v] : std::vector<std::pair<std::string, double>>{
             {"z", 1}, {"a", 2}, {"m", 3}, {"a", 4}}) {
        cols.push_back(*t.check_column(name, {v, v}));
    }
    ASSERT_TRUE(t.add_checked_columns(std::move(cols)).ok());
    EXPECT_EQ(t.names(), (std::vector<std::string>{"a", "m", "z"}));
    EXPECT_EQ(*t.get("a"), (std::vector<double>{4, 4}));
    EXPECT_EQ(*t.get("m"), (std::vector<double>{3, 3}));
}

TEST(Trace, CheckedColumnOfAnotherLengthIsRefused) {
    // A column checked against a longer trace cannot break this one's
    // invariant; the columns before it in name order stay added.
    auto shorter = *Trace::create({0.0, 1.0});
    auto longer = *Trace::create({0.0, 1.0, 2.0});
    std::vector<Trace::CheckedColumn> cols;
    cols.push_back(*longer.check_column("b", {1, 2, 3}));
    cols.push_back(*shorter.check_column("a", {1, 2}));
    auto r = shorter.add_checked_columns(std::move(cols));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::SignalLengthMismatch);
    EXPECT_EQ(r.error().message(), "signal `b` has 3 samples but the trace has 2 time points");
    EXPECT_EQ(shorter.names(), (std::vector<std::string>{"a"}));
}

TEST(Trace, ColumnsKeptInByteOrderAndReplaced) {
    auto t = *Trace::create({0.0, 1.0});
    const std::vector<std::pair<std::string, double>> adds = {
        {"b", 1}, {"x1", 2}, {"B", 3}, {"a", 4}, {"x", 5}, {"", 6},
        {"\xc3\xa9", 7}, {std::string("\0z", 2), 8}, {"b", 9},
    };
    for (const auto& [name, v] : adds) ASSERT_TRUE(t.add_signal(name, {v, v}).ok());
    const std::vector<std::string> expected = {
        "", std::string("\0z", 2), "B", "a", "b", "x", "x1", "\xc3\xa9"};
    EXPECT_EQ(t.names(), expected);
    std::vector<std::string> walked;
    for (auto col : t) walked.push_back(col.name);
    EXPECT_EQ(walked, expected);
    // Replacement keeps one column of that name with the new values.
    EXPECT_EQ(*t.get("b"), (std::vector<double>{9, 9}));
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(t.index_of(expected[i]), i);
        EXPECT_EQ(&t.values_at(i), t.get(expected[i]));
    }
    EXPECT_FALSE(t.contains("c"));
    EXPECT_FALSE(t.contains("x2"));
    EXPECT_EQ(t.get("\xc3"), nullptr);
}

TEST(Trace, FailedReplacementLeavesColumn) {
    auto t = *Trace::create({0.0, 1.0});
    ASSERT_TRUE(t.add_signal("x", {1, 2}).ok());
    EXPECT_FALSE(t.add_signal("x", {1, kNaN}).ok());
    EXPECT_FALSE(t.add_signal("x", {1}).ok());
    EXPECT_EQ(*t.get("x"), (std::vector<double>{1, 2}));
}

TEST(Trace, CopyIsDeepAndUncheckedWriteStaysInPlace) {
    auto t = *Trace::create({0.0, 1.0, 2.0});
    ASSERT_TRUE(t.add_signal("y", {1, 2, 3}).ok());
    Trace c = t.copy();
    auto span = t.values_mut_unchecked(*t.index_of("y"));
    ASSERT_EQ(span.size(), 3u);
    span[1] = 20;
    EXPECT_EQ(*t.get("y"), (std::vector<double>{1, 20, 3}));
    EXPECT_EQ(*c.get("y"), (std::vector<double>{1, 2, 3}));
}

TEST(Trace, Indexed) {
    for (std::size_t n : {0u, 1u, 3u}) {
        Trace t = Trace::indexed(n);
        ASSERT_EQ(t.len(), n);
        EXPECT_EQ(t.is_empty(), n == 0);
        for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(t.times()[i], static_cast<double>(i));
    }
}

}  // namespace
}  // namespace korvel::signal
