// The fast reading of delimited text against the record-by-record reader:
// over random and adversarial texts, cut into chunks of every size, both give
// the same trace bit for bit or the same error with the same text and row.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstdlib>  // mkdtemp
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "file_io.h"
#include "signal/ingest.h"
#include "signal/plain_records.h"

namespace korvel::signal {
namespace {

std::vector<std::uint64_t> bits(const std::vector<double>& values) {
    std::vector<std::uint64_t> out;
    out.reserve(values.size());
    for (double v : values) out.push_back(std::bit_cast<std::uint64_t>(v));
    return out;
}

/// Both results are the same trace (every value bitwise) or the same error.
void expect_same(const Result<Trace>& fast, const Result<Trace>& reference, const std::string& label) {
    ASSERT_EQ(fast.ok(), reference.ok())
        << label << "\n -> " << (fast.ok() ? reference.error().message() : fast.error().message());
    if (!fast.ok()) {
        const auto* a = fast.error().get_if<err::TraceRead>();
        const auto* b = reference.error().get_if<err::TraceRead>();
        ASSERT_NE(a, nullptr) << label;
        ASSERT_NE(b, nullptr) << label;
        EXPECT_EQ(a->message, b->message) << label;
        EXPECT_EQ(a->row, b->row) << label;
        EXPECT_EQ(a->path, b->path) << label;
        return;
    }
    EXPECT_EQ(bits(fast->times()), bits(reference->times())) << label;
    ASSERT_EQ(fast->names(), reference->names()) << label;
    for (std::size_t i = 0; i < fast->signal_count(); ++i) {
        EXPECT_EQ(bits(fast->values_at(i)), bits(reference->values_at(i))) << label << " column " << i;
    }
}

/// Random delimited texts: mostly well-formed numeric tables, so that many
/// are read whole, with every kind of trouble mixed in at a low rate.
class TextMaker {
public:
    explicit TextMaker(std::uint64_t seed) : rng_(seed) {}

    std::string text(char delimiter) {
        std::string out;
        if (chance(0.05)) out += "\xEF\xBB\xBF";
        if (chance(0.05)) out += line_end();
        const std::size_t width = 1 + below(5);
        static const char* const kNames[] = {"t", "time", "x", "y", " x", "Time", "\"q,r\"", "\"a\nb\"", "z\xC3\xA9"};
        for (std::size_t f = 0; f < width; ++f) {
            if (f > 0) out += delimiter;
            out += kNames[below(std::size(kNames))];
        }
        const std::size_t rows = below(40);
        // A growing first column, so that many texts make a trace whichever
        // column holds the times (a later one only when a name says so).
        double t = -5.0 + static_cast<double>(below(10));
        for (std::size_t r = 0; r < rows; ++r) {
            out += line_end();
            while (chance(0.05)) out += line_end();
            std::size_t fields = width;
            if (chance(0.01)) fields = chance(0.5) ? width + 1 : width - 1;
            for (std::size_t f = 0; f < fields; ++f) {
                if (f > 0) out += delimiter;
                if (f == 0 && !chance(0.02)) {
                    t += chance(0.5) ? 0.25 : 1.0 + static_cast<double>(below(1000)) * 1e-3;
                    out += blanks() + std::to_string(t) + blanks();
                } else {
                    out += cell();
                }
            }
        }
        if (chance(0.5)) out += line_end();
        return out;
    }

private:
    bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng_) < p; }
    std::size_t below(std::size_t n) { return n == 0 ? 0 : rng_() % n; }

    std::string line_end() {
        static const char* const kEnds[] = {"\n", "\r\n", "\r"};
        return kEnds[below(3)];
    }

    std::string blanks() {
        if (!chance(0.1)) return "";
        static const char* const kBlanks[] = {" ", "\t", "\v", "\f", "  ", "\xC2\xA0", "\xE3\x80\x80", "\xC2\x85"};
        return kBlanks[below(std::size(kBlanks))];
    }

    std::string digits(std::size_t n) {
        std::string s;
        for (std::size_t i = 0; i < n; ++i) s += static_cast<char>('0' + below(10));
        return s;
    }

    /// A decimal of 1 to 25 digits with or without a point and an exponent.
    std::string number() {
        std::string s;
        if (chance(0.3)) s += chance(0.8) ? "-" : "+";
        const std::size_t n = 1 + below(chance(0.5) ? 8 : 25);
        std::string d = digits(n);
        if (chance(0.2)) d = std::string(below(6), '0') + d;
        if (chance(0.7)) {
            const std::size_t point = below(d.size() + 1);
            d.insert(point, ".");
        }
        s += d;
        if (chance(0.4)) {
            s += chance(0.5) ? "e" : "E";
            if (chance(0.6)) s += chance(0.5) ? "-" : "+";
            const std::size_t magnitude = chance(0.8) ? below(30) : below(400);
            s += std::to_string(magnitude);
        }
        return s;
    }

    std::string cell() {
        if (chance(0.85)) return blanks() + number() + blanks();
        static const char* const kOdd[] = {
            "", " ", "inf", "-Infinity", "nan", "NaN", "+inf", "0x10", "0X1p3", "1e", "1e+", "e5", ".", "-.5",
            "5.", "1.e5", ".e1", "1e400", "-1e400", "1e-400", "4.9e-324", "2.4703282292062328e-324",
            "2.2250738585072011e-308", "1.7976931348623157e308", "1.7976931348623159e308",
            "9007199254740993", "9007199254740992.5", "123456789012345678901234567890",
            "0.000000000000000000000000000001", "1e0000000000000000000000001", "\"1\"", "\"1,5\"", "1\"",
            "\"2.5\"x", "\xFF", "1\xFF", "\xC3(", "1 2", "--1", "+-1", "1-", "1.2.3", "1e5e5", "\xD9\xA3", "1_0",
            "\t\t7\t", "\x01", "00", "-0", "-0.0e-0",
        };
        return kOdd[below(std::size(kOdd))];
    }

    std::mt19937_64 rng_;
};

TEST(PlainRecords, SameAsTheRecordReader) {
    // KORVEL_INGEST_FUZZ_CASES raises the count for a longer run.
    std::size_t cases = 20000;
    if (const char* env = std::getenv("KORVEL_INGEST_FUZZ_CASES")) cases = std::strtoull(env, nullptr, 10);
    TextMaker maker(20261217);
    std::size_t read = 0, refused = 0;
    for (std::size_t c = 0; c < cases; ++c) {
        const char delimiter = c % 3 == 2 ? '\t' : ',';
        const std::string text = maker.text(delimiter);
        const auto reference = detail::read_delimited_records(text, delimiter);
        (reference.ok() ? read : refused) += 1;
        for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{64}, std::size_t{1} << 20}) {
            expect_same(detail::read_delimited_trace(text, delimiter, chunk), reference,
                        "case " + std::to_string(c) + " chunk " + std::to_string(chunk) + ": " + text);
            if (HasFatalFailure()) return;
        }
    }
    // The texts reach both outcomes often.
    EXPECT_GT(read, cases / 10);
    EXPECT_GT(refused, cases / 10);
}

// The same texts read from files, whose chunks are read piece by piece into
// buffers used again (lines longer than a chunk, headers longer than the
// first read, declines after chunks already read).
TEST(PlainRecords, FilesReadInPiecesSameAsTheRecordReader) {
    // A folder of its own: other runs of the suite may share the temporary
    // folder.
    std::string dir = ::testing::TempDir() + "korvel_XXXXXX";
    ASSERT_NE(::mkdtemp(dir.data()), nullptr);
    const std::string path = dir + "/records.csv";
    TextMaker maker(20261218);
    for (std::size_t c = 0; c < 1000; ++c) {
        const char delimiter = c % 3 == 2 ? '\t' : ',';
        const std::string text = maker.text(delimiter);
        {
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out << text;
        }
        const auto reference = detail::read_delimited_records(text, delimiter);
        for (std::size_t chunk : {std::size_t{1}, std::size_t{5}, std::size_t{64}, detail::kPlainChunkBytes}) {
            file_io::ReadFile file;
            ASSERT_FALSE(file.open(path).has_value());
            auto read = detail::read_delimited_file(file, delimiter, chunk);
            ASSERT_TRUE(std::holds_alternative<Result<Trace>>(read));
            expect_same(std::get<Result<Trace>>(read), reference,
                        "case " + std::to_string(c) + " chunk " + std::to_string(chunk) + ": " + text);
            if (HasFatalFailure()) return;
        }
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

// Where the fast reading declines, it stops just after the line end of the
// last record it read, with the line feeds before that counted: where the
// record reader stands after that record.
TEST(PlainRecords, DeclinesWhereTheRecordReaderStands) {
    const struct {
        std::string text;
        std::size_t chunk;
        std::size_t resume_at;
        std::uint64_t line_feeds;
        std::vector<std::vector<double>> columns;
    } cases[] = {
        {"1,2\r\n\r\n3,4\n\"5\",6\n", 1, 11, 3, {{1, 3}, {2, 4}}},
        {"1,2\r\n\r\n3,4\r\n\n\n\"5\",6\n", 1, 11, 2, {{1, 3}, {2, 4}}},
        {"1,2\r3,4\r\r\n7\n", 1, 8, 0, {{1, 3}, {2, 4}}},
        {"\n\n1,2\n\n\"5\",6\n", 1, 6, 3, {{1}, {2}}},
        {"\n\n\"5\",6\n", 1, 0, 0, {}},
        // One chunk holds it all: nothing is taken.
        {"1,2\r\n\r\n3,4\n\"5\",6\n", detail::kPlainChunkBytes, 0, 0, {}},
    };
    for (const auto& c : cases) {
        const auto r = detail::read_plain_records(c.text, 0, ',', 2, c.chunk);
        EXPECT_FALSE(r.complete) << c.text;
        EXPECT_EQ(r.resume_at, c.resume_at) << c.text;
        EXPECT_EQ(r.line_feeds, c.line_feeds) << c.text;
        EXPECT_EQ(r.columns, c.columns) << c.text;
    }
}

TEST(PlainRecords, ManyChunksKeepRecordOrderAndTheFirstError) {
    std::string text = "time,x\r\n";
    for (int i = 0; i < 5000; ++i) {
        text += std::to_string(i) + "," + std::to_string(i * 0.1) + (i % 7 == 0 ? "\n\n" : "\r\n");
    }
    for (std::size_t chunk : {std::size_t{1}, std::size_t{100}, std::size_t{4096}}) {
        auto r = detail::read_delimited_trace(text, ',', chunk);
        ASSERT_TRUE(r.ok()) << r.error().message();
        ASSERT_EQ(r->len(), 5000u);
        for (int i = 0; i < 5000; ++i) ASSERT_EQ(r->times()[i], i);
        expect_same(r, detail::read_delimited_records(text, ','), "chunk " + std::to_string(chunk));
    }
    // Errors in several chunks: the first in file order is the one reported.
    std::string bad = text;
    bad.replace(bad.find("\n4000,"), 6, "\n4000;");
    bad.replace(bad.find("\n1000,"), 6, "\n1000,1,");
    for (std::size_t chunk : {std::size_t{1}, std::size_t{100}, std::size_t{4096}}) {
        auto r = detail::read_delimited_trace(bad, ',', chunk);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().get_if<err::TraceRead>()->row, 1002u);
        expect_same(r, detail::read_delimited_records(bad, ','), "bad, chunk " + std::to_string(chunk));
    }
}

// The fast reading must take what it can (a decline costs the second,
// slower reading, which the comparisons above cannot see) and decline the
// rest.
TEST(PlainRecords, TakesPlainTextAndDeclinesTheRest) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        std::string text;
        std::vector<std::vector<double>> columns;
    };
    const Case taken[] = {
        {"", {}},  // no record: no columns
        {"\r\n\n", {}},
        {"1,2\n3,4\n", {{1, 3}, {2, 4}}},
        {"1,2\r\n3,4", {{1, 3}, {2, 4}}},
        {"1,2\r3,4\r\r\n\n5,6", {{1, 3, 5}, {2, 4, 6}}},
        {" 1 ,\t2\v\f\n", {{1}, {2}}},
        {"+1e5,-.5\n5.,-0\n", {{1e5, 5}, {-0.5, -0.0}}},
        // Cells for the general reading: Unicode white space, words, range.
        {"\xC2\xA0" "1,inf\n2,1e-400\n", {{1, 2}, {inf, 0}}},
        {"12345678901234567890123,0.1e1\n", {{12345678901234567890123.0}, {1}}},
    };
    for (const auto& c : taken) {
        for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, detail::kPlainChunkBytes}) {
            auto r = detail::read_plain_records(c.text, 0, ',', 2, chunk);
            ASSERT_TRUE(r.complete) << c.text;
            EXPECT_EQ(r.columns, c.columns) << c.text;
        }
    }
    const std::string declined[] = {
        "\"1\",2\n", "1,\"2\"\n", "1,2,3\n", "1\n", "1,2\n3\n", "x,2\n", "1,\xFF\n", "1,1e\n",
        "1,2\n \n", "1,0x10\n", "1,1 2\n",
    };
    for (const auto& text : declined) {
        for (std::size_t chunk : {std::size_t{1}, detail::kPlainChunkBytes}) {
            EXPECT_FALSE(detail::read_plain_records(text, 0, ',', 2, chunk).complete) << text;
        }
    }
    // Lines too short for records of the header's width are declined before
    // any column is made: a width no memory could hold columns for declines
    // like any other. The shortest records of a width are still taken.
    for (const std::size_t width : {std::size_t{3}, std::size_t{1} << 20, std::size_t{1} << 40}) {
        EXPECT_FALSE(detail::read_plain_records("1,2\n1,2\n", 0, ',', width).complete) << width;
    }
    for (const char* text : {"1,2", "1,2\n", "1,2\n3,4", "1,2\r\n3,4\r\n"}) {
        EXPECT_TRUE(detail::read_plain_records(text, 0, ',', 2).complete) << text;
    }
    // Record counts over long texts, whatever the line ends and blank lines.
    std::mt19937_64 rng(41);
    const char* const ends[] = {"\n", "\r\n", "\r", "\n\n", "\r\n\r\n", "\n\r"};
    std::string text;
    std::vector<double> expected;
    for (int i = 0; i < 20000; ++i) {
        text += std::to_string(i) + ends[rng() % std::size(ends)];
        expected.push_back(i);
    }
    for (std::size_t chunk : {std::size_t{1}, std::size_t{17}, std::size_t{1000}, detail::kPlainChunkBytes}) {
        auto r = detail::read_plain_records(text, 0, ',', 1, chunk);
        ASSERT_TRUE(r.complete) << chunk;
        EXPECT_EQ(r.columns[0], expected) << chunk;
    }
}

// An exponent of many digits is held at a bound while it is read; the value
// must still be the exact one when a long fraction of zeros would bring the
// bound back into the range of doubles.
TEST(PlainRecords, LongExponentsAfterLongFractions) {
    const double inf = std::numeric_limits<double>::infinity();
    const std::string zeros(99990, '0');
    const struct {
        std::string cell;
        double value;
    } cases[] = {
        {"0." + zeros + "1e1000000000", inf},
        {"-0." + zeros + "1e1000000000", -inf},
        {"0." + zeros + "1e999999", inf},
        {"0." + zeros + "1e100000", 1e9},
        {"0." + zeros + "15e100000", 1.5e9},
        {"0." + zeros + "1e99999", 1e8},
    };
    for (const auto& c : cases) {
        const std::string label = c.cell.substr(0, 8) + "..." + c.cell.substr(c.cell.size() - 14);
        const std::string text = "t,x\n0," + c.cell + "\n";
        auto fast = detail::read_plain_records(text, 4, ',', 2);
        ASSERT_TRUE(fast.complete) << label;
        EXPECT_EQ(std::bit_cast<std::uint64_t>(fast.columns[1][0]), std::bit_cast<std::uint64_t>(c.value)) << label;
        expect_same(detail::read_delimited_trace(text, ',', detail::kPlainChunkBytes),
                    detail::read_delimited_records(text, ','), label);
    }
}

}  // namespace
}  // namespace korvel::signal
