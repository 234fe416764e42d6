#include "signal/ingest.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "signal/test_support.h"

namespace korvel::signal {
namespace {

struct Expected {
    std::vector<double> times;
    NamedColumns columns;  // in byte order of the names
};

using testing_support::expect_trace;

TEST(DelimitedText, ReadsTraces) {
    struct Case {
        std::string text;
        char delimiter;
        Expected expected;
    };
    const Case cases[] = {
        {"t,x\n0,1\n1,2", ',', {{0, 1}, {{"x", {1, 2}}}}},
        {"t,x\r\n0,1\r\n1,2\r\n", ',', {{0, 1}, {{"x", {1, 2}}}}},
        {"t,x\r0,1\r1,2\r", ',', {{0, 1}, {{"x", {1, 2}}}}},
        {"time,speed\n", ',', {{}, {{"speed", {}}}}},
        {"time\n0\n1\n", ',', {{0, 1}, {}}},
        // No candidate name: column 0 holds the times.
        {"speed,x\n5,1\n6,2", ',', {{5, 6}, {{"x", {1, 2}}}}},
        // Priority beats position; the remaining columns keep their names.
        {"x,t,Time\n1,2,3", ',', {{3}, {{"t", {2}}, {"x", {1}}}}},
        {"TIME,time\n1,2", ',', {{1}, {{"time", {2}}}}},
        // Names are matched trimmed and lower-cased, but kept as written.
        {" time ,x\n1,2", ',', {{1}, {{"x", {2}}}}},
        {"t, x\n1,2", ',', {{1}, {{" x", {2}}}}},
        {"\xE2\x80\x83" "Elapsed_Time\xC2\xA0,y\n1,2", ',', {{1}, {{"y", {2}}}}},
        // A repeated name: the later column replaces the earlier one.
        {"time,x,x\n0,1,2\n1,3,4", ',', {{0, 1}, {{"x", {2, 4}}}}},
        // Cells are trimmed of Unicode white space before parsing.
        {"t,x\n 0 ,\t1\n1\xE3\x80\x80,\xC2\x85" "2", ',', {{0, 1}, {{"x", {1, 2}}}}},
        // Number forms: signs, bare points, exponents, overflow to nothing.
        {"t,a,b,c\n-1,+5.,.5,1e-400\n2,5.25E1,-0,1e2", ',',
         {{-1, 2}, {{"a", {5, 52.5}}, {"b", {0.5, -0.0}}, {"c", {0, 100}}}}},
        // Blank lines anywhere are skipped.
        {"\n\r\nt,x\n\n0,1\r\n\r\n\n1,2\n\n", ',', {{0, 1}, {{"x", {1, 2}}}}},
        // Quoting: delimiters and line breaks inside quotes, doubled quotes.
        {"t,\"a,b\",\"c\"\"d\",\"e\nf\"\n\"2.5\",1,2,3", ',',
         {{2.5}, {{"a,b", {1}}, {"c\"d", {2}}, {"e\nf", {3}}}}},
        // Lenient quoting: text after a closing quote and quotes inside an
        // unquoted field are kept; an open quote runs to the end.
        {"t,\"x\"y,a\"b\"\n1,2,3", ',', {{1}, {{"a\"b\"", {3}}, {"xy", {2}}}}},
        {"t,x\n1,\"2", ',', {{1}, {{"x", {2}}}}},
        // A byte order mark before the header is skipped.
        {"\xEF\xBB\xBFtime,x\n0,1", ',', {{0}, {{"x", {1}}}}},
        // TSV: a comma is an ordinary character.
        {"t\tx,y\n0\t1\n1\t2", '\t', {{0, 1}, {{"x,y", {1, 2}}}}},
        {"t\t\"a\tb\"\n0\t1", '\t', {{0}, {{"a\tb", {1}}}}},
    };
    for (const auto& c : cases) {
        auto r = read_delimited_trace(c.text, c.delimiter);
        ASSERT_TRUE(r.ok()) << c.text << " -> " << r.error().message();
        expect_trace(*r, c.expected.times, c.expected.columns, c.text);
    }
}

TEST(DelimitedText, Failures) {
    struct Case {
        std::string text;
        char delimiter;
        std::optional<std::uint64_t> row;
        const char* message;
    };
    const Case cases[] = {
        {"", ',', std::nullopt, "the input has no columns"},
        {"\n\r\n\r", ',', std::nullopt, "the input has no columns"},
        {"\xEF\xBB\xBF\n", ',', std::nullopt, "the input has no columns"},
        {"t,x\n0,", ',', 2, "row 2: could not parse x value ''"},
        {"timestamp,x\nabc,1", ',', 2, "row 2: could not parse time value 'abc'"},
        {"t,x\n0,1\n1, 0x10 ", ',', 3, "row 3: could not parse x value '0x10'"},
        {"t,x\n0,1 000", ',', 2, "row 2: could not parse x value '1 000'"},
        // The column word of the time cell is always "time".
        {"elapsed,x\n1e,1", ',', 2, "row 2: could not parse time value '1e'"},
        // A quoted field holding the delimiter is one field, not a number.
        {"t,x\n0,\"1,5\"", ',', 2, "row 2: could not parse x value '1,5'"},
        {"t,x\n0,1,2", ',', 2,
         "row 2: CSV error: record 1 (line: 2, byte: 4): found record with 3 fields, but the "
         "previous record has 2 fields"},
        // With CR LF the LF is consumed with the next record: one line lower.
        {"t,x\r\n0,1,2", ',', 2,
         "row 2: CSV error: record 1 (line: 1, byte: 4): found record with 3 fields, but the "
         "previous record has 2 fields"},
        // Blank lines do not count as rows; the position is taken before them.
        {"t,x\n0,1\n\n\n1", ',', 3,
         "row 3: CSV error: record 2 (line: 3, byte: 8): found record with 1 fields, but the "
         "previous record has 2 fields"},
        // A line of blanks is a record of one field.
        {"t,x\n0,1\n  \n", ',', 3,
         "row 3: CSV error: record 2 (line: 3, byte: 8): found record with 1 fields, but the "
         "previous record has 2 fields"},
        // A byte order mark counts as consumed bytes.
        {"\xEF\xBB\xBFt,x\n0", ',', 2,
         "row 2: CSV error: record 1 (line: 2, byte: 7): found record with 1 fields, but the "
         "previous record has 2 fields"},
        // Line breaks inside quotes count as lines.
        {"t,\"a\nb\"\n0", ',', 2,
         "row 2: CSV error: record 1 (line: 3, byte: 8): found record with 1 fields, but the "
         "previous record has 2 fields"},
        {"t,x\n0,\xFF", ',', 2,
         "row 2: CSV parse error: record 1 (line 2, field: 1, byte: 4): invalid utf-8: invalid "
         "UTF-8 in field 1 near byte index 0"},
        {"t,x\n0,1\n1,ab\xC3(", ',', 3,
         "row 3: CSV parse error: record 2 (line 3, field: 1, byte: 8): invalid utf-8: invalid "
         "UTF-8 in field 1 near byte index 2"},
        // Width is reported before encoding.
        {"t,x\n\xFF", ',', 2,
         "row 2: CSV error: record 1 (line: 2, byte: 4): found record with 1 fields, but the "
         "previous record has 2 fields"},
        {"t,x\xED\xA0\x80\n0,1", ',', std::nullopt,
         "CSV parse error: record 0 (line 1, field: 1, byte: 0): invalid utf-8: invalid UTF-8 in "
         "field 1 near byte index 1"},
        {"\n\xEF\xBB\xBF" "a\xC0\x80", ',', std::nullopt,
         "CSV parse error: record 0 (line 1, field: 0, byte: 0): invalid utf-8: invalid UTF-8 in "
         "field 0 near byte index 4"},
        // Checks of the built trace: no row.
        {"t,x\nnan,1", ',', std::nullopt, "a trace time was not finite: NaN"},
        {"t,x\n0,INF", ',', std::nullopt, "a trace value was not finite: inf"},
        {"t,x\n0,-Infinity", ',', std::nullopt, "a trace value was not finite: -inf"},
        {"t,x\n0,1\n2,1\n1,1", ',', std::nullopt,
         "trace times must strictly increase, but time 1 does not follow 2"},
        {"t,x\n1e400,1", ',', std::nullopt, "a trace time was not finite: inf"},
        // In TSV a comma is not a delimiter.
        {"t\tx\n0\t1,5", '\t', 2, "row 2: could not parse x value '1,5'"},
    };
    for (const auto& c : cases) {
        auto r = read_delimited_trace(c.text, c.delimiter);
        ASSERT_FALSE(r.ok()) << c.text;
        const auto* e = r.error().get_if<err::TraceRead>();
        ASSERT_NE(e, nullptr) << c.text;
        EXPECT_EQ(e->message, c.message) << c.text;
        EXPECT_EQ(e->row, c.row) << c.text;
        EXPECT_FALSE(e->path.has_value());
        EXPECT_EQ(r.error().message(), std::string("could not read trace: ") + c.message);
    }
}

TEST(DelimitedText, FirstFailingCellWins) {
    // The time cell is parsed first, then the signal cells left to right.
    auto r = read_delimited_trace("x,t,y\nbad,worse,1", ',');
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().get_if<err::TraceRead>()->message, "row 2: could not parse time value 'worse'");
    r = read_delimited_trace("x,t,y\na,0,b", ',');
    EXPECT_EQ(r.error().get_if<err::TraceRead>()->message, "row 2: could not parse x value 'a'");
}

TEST(TimeColumn, ChosenByPriorityThenPosition) {
    struct Case {
        std::vector<std::string> names;
        std::optional<std::size_t> index;
    };
    const Case cases[] = {
        {{}, std::nullopt},
        {{"speed", "x"}, std::nullopt},
        {{"t", "Time"}, 1},
        {{"TIME", "time"}, 0},
        {{"epoch", "elapsed_time", "elapsed", "time_ns"}, 3},
        {{"time_ms", "time_sec", "time_s"}, 2},
        {{"x", "\tT\n"}, 1},
        {{"time s", "times", "t0"}, std::nullopt},
        // The Kelvin sign lower-cases to k and the dotted capital I to i plus a
        // combining dot: neither makes a candidate.
        {{"T\xC4\xB0ME"}, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(find_time_column(c.names), c.index) << (c.names.empty() ? "" : c.names[0]);
    }
}

TEST(NamedColumns, ToTrace) {
    auto ok = columns_to_trace({{"x", {1, 2}}, {"Time", {0, 1}}, {"a", {3, 4}}}, "f.mat");
    ASSERT_TRUE(ok.ok()) << ok.error().message();
    expect_trace(*ok, {0, 1}, {{"a", {3, 4}}, {"x", {1, 2}}}, "columns");
    // The last of several columns of one name wins, wherever the others sort.
    ok = columns_to_trace({{"t", {0}}, {"b", {1}}, {"a", {2}}, {"b", {3}}, {"c", {4}}, {"b", {5}}}, "f.mat");
    ASSERT_TRUE(ok.ok()) << ok.error().message();
    expect_trace(*ok, {0}, {{"a", {2}}, {"b", {5}}, {"c", {4}}}, "repeated names");

    struct Case {
        NamedColumns columns;
        const char* message;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {
        {{}, "the file has no numeric columns"},
        {{{"t", {0, 1}}, {"x", {1}}}, "signal `x` has 1 samples but the trace has 2 time points"},
        {{{"t", {0, nan}}}, "a trace time was not finite: NaN"},
        {{{"a", {1, 0}}}, "trace times must strictly increase, but time 0 does not follow 1"},
        // Columns are checked in list order, not name order, and a column
        // that a later one of the same name would replace is still checked.
        {{{"t", {0, 1}}, {"b", {nan, 0}}, {"a", {1}}}, "a trace value was not finite: NaN"},
        {{{"t", {0, 1}}, {"x", {1, 2, 3}}, {"x", {nan, 0}}},
         "signal `x` has 3 samples but the trace has 2 time points"},
    };
    for (const auto& c : cases) {
        auto r = columns_to_trace(c.columns, "dir/\xFF.mat");
        ASSERT_FALSE(r.ok()) << c.message;
        const auto* e = r.error().get_if<err::TraceRead>();
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->message, c.message);
        EXPECT_EQ(e->row, std::nullopt);
        EXPECT_EQ(e->path, "dir/\xEF\xBF\xBD.mat");
    }
}

// Random mutations of valid texts: every outcome is a trace or a TraceRead,
// and the reader always terminates.
TEST(DelimitedText, SurvivesMutatedInput) {
    const std::string seeds[] = {
        "\xEF\xBB\xBFtime,x,\"y\"\"z\"\r\n0,1,2\r\n1,\"3\",4\n\n2,5e1,-inf\n",
        "t\tx\n0\t1\n1\t2\n",
    };
    const char alphabet[] = {',', '\t', '"', '\r', '\n', '0', '1', '.', 'e', '-', ' ',
                             '\xEF', '\xBB', '\xBF', '\xC3', '\xFF', 'n', 'a'};
    std::mt19937_64 rng(20261216);
    for (int iter = 0; iter < 4000; ++iter) {
        std::string text = seeds[iter % 2];
        const int edits = 1 + static_cast<int>(rng() % 6);
        for (int k = 0; k < edits; ++k) {
            const std::size_t pos = text.empty() ? 0 : rng() % (text.size() + 1);
            const char ch = alphabet[rng() % sizeof(alphabet)];
            switch (rng() % 3) {
                case 0: text.insert(text.begin() + static_cast<std::ptrdiff_t>(pos), ch); break;
                case 1: if (pos < text.size()) text.erase(pos, 1); break;
                default: if (pos < text.size()) text[pos] = ch; break;
            }
        }
        for (char delim : {',', '\t'}) {
            auto r = read_delimited_trace(text, delim);
            if (!r.ok()) {
                EXPECT_EQ(r.error().kind(), ErrorKind::TraceRead) << text;
            } else {
                for (std::size_t i = 1; i < r->len(); ++i) EXPECT_LT(r->times()[i - 1], r->times()[i]);
            }
        }
    }
}

}  // namespace
}  // namespace korvel::signal
