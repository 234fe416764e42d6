/*
 * Builds MAT files byte by byte in memory and checks what the reader makes of them: the arrays it
 * returns, the notices it gives, or the kind of failure. Writer produces headers and elements in
 * either byte order, compress wraps them in zlib streams, and read collects result and notices for
 * expect_arrays or a direct look at the failure. The later tests write such bytes to scratch files
 * and go through read_trace_file, so they also cover error messages, the choice of the time array
 * and standard output. Two tests damage valid files systematically or at random and check that the
 * reader refuses them or returns consistent arrays.
 */
#include "signal/mat.h"

#include "signal/files.h"
#include "signal/test_support.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <variant>
#include <vector>

namespace korvel::signal {
namespace {

// ---- a small writer of level-5 MAT bytes, either byte order ----

struct Writer {
    // False leaves values in host order, so the two settings mean little-endian and big-endian
    // only on a little-endian host.
    bool big = false;

    // Gives the bare bytes of one value, with neither tag nor padding. T must be trivially
    // copyable and exactly as wide as the stored type, which is why callers name it explicitly, as
    // in raw<double>(4): a plain raw(4) would write a four-byte int.
    template <class T>
    std::string raw(T v) const {
        std::string s(sizeof(T), '\0');
        std::memcpy(s.data(), &v, sizeof(T));
        if (big) std::reverse(s.begin(), s.end());
        return s;
    }
    // Each value is reversed on its own, so the order of the values stays the same in both byte
    // orders.
    template <class T>
    std::string raws(const std::vector<T>& vs) const {
        std::string s;
        for (T v : vs) s += raw(v);
        return s;
    }
    // The parts add up to the fixed 128 bytes: 116 of text padded with blanks, 8 of subsystem
    // offset, 2 of version and 2 of endian indicator. The indicator is written as literal
    // characters and not through raw, because it is what tells a reader which order the other
    // numbers have.
    std::string header(std::uint16_t version = 0x0100, std::string text = "MATLAB 5.0 MAT-file, test",
                       std::uint64_t subsystem = 0) const {
        text.resize(116, ' ');
        return text + raw(subsystem) + raw(version) + (big ? "MI" : "IM");
    }
    // A data element: tag, data and padding to 8 bytes (unless `pad` is off).
    std::string element(std::uint32_t type, const std::string& data, bool pad = true) const {
        // The size field counts the data alone, without tag or padding. For "abc" it says 3, while
        // the string grows from 8 + 3 = 11 bytes to (11 + 7) / 8 * 8 = 16.
        std::string s = raw(type) + raw(static_cast<std::uint32_t>(data.size())) + data;
        if (pad) s.resize((s.size() + 7) / 8 * 8, '\0');
        return s;
    }
    // The compact form packs size and type into one 32-bit word, size in the upper half, followed
    // by at most four data bytes. "ab" with type 1 gives 2 << 16 | 1 = 0x00020001. The result is
    // cut or filled to 8 bytes, so longer data would be lost here; the test for an oversized small
    // element therefore writes its word by hand.
    std::string small(std::uint32_t type, const std::string& data) const {
        std::string s = raw(static_cast<std::uint32_t>(data.size() << 16 | type)) + data;
        s.resize(8, '\0');
        return s;
    }
    // The class number sits in the low byte of the first word and `extra` adds flag bits above it:
    // the tests use 0x200 for logical and 0x800 for complex. The second word is left at zero.
    std::string flags(std::uint32_t cls, std::uint32_t extra = 0) const {
        return element(6, raw<std::uint32_t>(cls | extra) + raw<std::uint32_t>(0));
    }
    std::string dims(const std::vector<std::int32_t>& d) const { return element(5, raws(d)); }
    // The subelements must come in this order: flags, dimensions, name, real part, imaginary part.
    // Nothing is checked for agreement, which lets the failure tests declare three values and
    // store two, or set the complex bit and leave `imag` empty so that the imaginary part is
    // absent. `cls` is the array's class, while `stored` is the element type of the values and may
    // differ from it.
    std::string matrix(std::uint32_t cls, const std::vector<std::int32_t>& d, const std::string& name,
                       std::uint32_t stored, const std::string& values, std::uint32_t extra = 0,
                       const std::string& imag = "") const {
        std::string body = flags(cls, extra) + dims(d) + element(1, name) + element(stored, values);
        if (!imag.empty()) body += element(stored, imag);
        return element(14, body);
    }
    // A 1 by n row of class double, stored as double. Three values under a one-letter name take 88
    // bytes: 8 for the outer tag, 16 each for flags, dimensions and name, and 32 for the values.
    std::string doubles(const std::string& name, const std::vector<double>& v) const {
        return matrix(6, {1, static_cast<std::int32_t>(v.size())}, name, 9, raws(v));
    }
};

std::string compress(const std::string& data) {
    // compressBound gives the largest size the stream can need, so the buffer is always big
    // enough. compress2 then overwrites `len` with the real size, and the string must be cut to
    // it: leftover zeros would count as bytes after the stream, which the reader refuses.
    uLongf len = compressBound(data.size());
    std::string out(len, '\0');
    EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(out.data()), &len,
                        reinterpret_cast<const Bytef*>(data.data()), data.size(), 6),
              Z_OK);
    out.resize(len);
    return out;
}

struct Read {
    std::variant<std::vector<MatArray>, MatFailure> result;
    std::vector<std::string> notices;
};

Read read(const std::string& bytes) {
    Read r;
    // The line is copied into an owned string, so the notices stay valid after the callback
    // returns.
    r.result = read_mat_arrays(bytes, [&](std::string_view line) { r.notices.emplace_back(line); });
    return r;
}

struct Column {
    std::string name;
    std::vector<double> values;
};

// Compares names, order and real parts exactly, without tolerance; dimensions and imaginary parts
// are not looked at. A failed ASSERT leaves only this helper, so the calling test goes on with its
// next case.
void expect_arrays(const Read& r, const std::vector<Column>& expected, const std::string& label) {
    const auto* arrays = std::get_if<std::vector<MatArray>>(&r.result);
    // The streamed message is evaluated only when the assertion fails. At that point the variant
    // does hold a MatFailure, so std::get cannot throw.
    ASSERT_NE(arrays, nullptr) << label << ": " << mat_failure_text(std::get<MatFailure>(r.result));
    ASSERT_EQ(arrays->size(), expected.size()) << label;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ((*arrays)[i].name, expected[i].name) << label;
        EXPECT_EQ((*arrays)[i].real, expected[i].values) << label;
    }
}

TEST(MatReader, NumericClassesAndStoredTypes) {
    for (bool big : {false, true}) {
        Writer w{big};
        struct Case {
            const char* label;
            const char* name;
            std::string element;
            std::vector<double> values;
        };
        // In the matrix calls the first number is the array's class and the number after the name
        // is the stored type. The single cases expect double(0.1f) rather than 0.1, because the
        // value passes through float and keeps that rounding when widened. The empty array has
        // dimension product 0 and still carries a values element, of size zero.
        const Case cases[] = {
            {"double", "x", w.doubles("x", {1.5, -2, 1e300}), {1.5, -2, 1e300}},
            {"single", "x", w.matrix(7, {1, 2}, "x", 7, w.raws<float>({0.1f, -3})), {double(0.1f), -3}},
            {"int8", "x", w.matrix(8, {2, 1}, "x", 1, w.raws<std::int8_t>({-128, 127})), {-128, 127}},
            {"uint8", "x", w.matrix(9, {1, 1}, "x", 2, w.raws<std::uint8_t>({255})), {255}},
            {"int16", "x", w.matrix(10, {1, 2}, "x", 3, w.raws<std::int16_t>({-32768, 5})), {-32768, 5}},
            {"uint16", "x", w.matrix(11, {1, 1}, "x", 4, w.raws<std::uint16_t>({65535})), {65535}},
            {"int32", "x", w.matrix(12, {1, 1}, "x", 5, w.raws<std::int32_t>({-7})), {-7}},
            {"uint32", "x", w.matrix(13, {1, 1}, "x", 6, w.raws<std::uint32_t>({4000000000u})), {4e9}},
            // 64-bit integers beyond 2^53 round to the nearest double.
            {"int64", "x", w.matrix(14, {1, 2}, "x", 12, w.raws<std::int64_t>({(1LL << 53) + 1, -3})),
             {9007199254740992.0, -3}},
            {"uint64", "x", w.matrix(15, {1, 1}, "x", 13, w.raws<std::uint64_t>({~0ULL})), {18446744073709551616.0}},
            // Values stored in a narrower type are converted to the class.
            {"double stored as uint8", "x", w.matrix(6, {1, 3}, "x", 2, w.raws<std::uint8_t>({0, 1, 200})), {0, 1, 200}},
            {"double stored as int16", "x", w.matrix(6, {1, 1}, "x", 3, w.raws<std::int16_t>({-300})), {-300}},
            {"int8 stored as double", "x", w.matrix(8, {1, 1}, "x", 9, w.raws<double>({-5})), {-5}},
            {"single stored as double", "x", w.matrix(7, {1, 1}, "x", 9, w.raws<double>({0.1})), {double(0.1f)}},
            // Logical arrays are read as their integer class.
            {"logical", "b", w.matrix(9, {1, 2}, "b", 2, w.raws<std::uint8_t>({1, 0}), 0x200), {1, 0}},
            // Complex: the real part is kept.
            {"complex", "z", w.matrix(6, {1, 1}, "z", 9, w.raws<double>({2}), 0x800, w.raws<double>({3})), {2}},
            // A 2 by 2 matrix: column-major order as stored.
            {"matrix", "m", w.matrix(6, {2, 2}, "m", 9, w.raws<double>({1, 2, 3, 4})), {1, 2, 3, 4}},
            {"empty", "e", w.matrix(6, {0, 0}, "e", 9, ""), {}},
        };
        for (const auto& c : cases) {
            const std::string label = std::string(c.label) + (big ? " (big-endian)" : "");
            const Read r = read(w.header() + c.element);
            expect_arrays(r, {{c.name, c.values}}, label);
        }
    }
}

TEST(MatReader, FileStructure) {
    Writer w;
    const std::string t = w.doubles("t", {0, 1, 2});
    const std::string x = w.doubles("x", {5, 6, 7});
    // A small element holds a name of up to four bytes inside its tag.
    const std::string small_name =
        w.element(14, w.flags(6) + w.dims({1, 1}) + w.small(1, "ab") +
                          w.element(9, w.raw<double>(4)));
    // Class 4 is a character array. It is well formed and its values are stored as 16-bit numbers,
    // so it is left out because of its class and not because it cannot be read.
    const std::string chars = w.matrix(4, {1, 2}, "s", 4, w.raws<std::uint16_t>({'h', 'i'}));
    // Class 1 is a cell array. No cell follows the name although the dimensions announce one, so
    // the case passes only if the reader skips by class without looking for the contents.
    const std::string cell = w.element(14, w.flags(1) + w.dims({1, 1}) + w.element(1, "c"));
    struct Case {
        const char* label;
        std::string body;
        std::vector<Column> arrays;
        std::vector<std::string> notices;
    };
    // A skipped matrix, even one with an empty body, leaves no notice; only elements of another
    // type do, in file order. The compressed elements are written without padding, so the next tag
    // starts right after the last stream byte. In the trailing data case both arrays are in one
    // stream, but the inner tag covers only `t`, so `x` must not appear.
    const Case cases[] = {
        {"no elements", "", {}, {}},
        {"file order", x + t, {{"x", {5, 6, 7}}, {"t", {0, 1, 2}}}, {}},
        {"compressed", w.element(15, compress(t), false) + x, {{"t", {0, 1, 2}}, {"x", {5, 6, 7}}}, {}},
        {"skipped classes", chars + cell + w.element(14, "") + t, {{"t", {0, 1, 2}}}, {}},
        {"top-level non-matrix elements",
         w.element(9, w.raw<double>(1)) + t + w.element(16, "abc") + w.small(2, "x"),
         {{"t", {0, 1, 2}}},
         {"Unsupported variable type: Double (must be Matrix or Compressed)",
          "Unsupported variable type: Utf8 (must be Matrix or Compressed)",
          "Unsupported variable type: UInt8 (must be Matrix or Compressed)"}},
        {"non-matrix inside compressed", w.element(15, compress(w.element(18, "abcd")), false),
         {},
         {"Unsupported variable type: Utf32 (must be Matrix or Compressed)"}},
        {"small name element", small_name, {{"ab", {4}}}, {}},
        // A compressed stream running on past its element is cut at the element.
        {"trailing compressed data", w.element(15, compress(t + x), false), {{"t", {0, 1, 2}}}, {}},
    };
    for (const auto& c : cases) {
        const Read r = read(w.header() + c.body);
        expect_arrays(r, c.arrays, c.label);
        EXPECT_EQ(r.notices, c.notices) << c.label;
    }
    // The subsystem data at the offset named in the header is not an array.
    const std::string sub = w.matrix(9, {1, 3}, "", 2, "abc");
    // The offset counts from the start of the file: 128 header bytes plus the 88 of `t` give 216,
    // exactly where `sub` begins. As `sub` is a valid numeric matrix, it would show up as a second
    // array if the offset were ignored.
    expect_arrays(read(w.header(0x0100, "MATLAB 5.0", 128 + t.size()) + t + sub), {{"t", {0, 1, 2}}},
                  "subsystem");
}

TEST(MatReader, Failures) {
    Writer w;
    const std::string t = w.doubles("t", {0, 1, 2});
    const std::string z = compress(t);
    std::string corrupt = z;
    // Changes a byte in the middle of the stream, leaving the two-byte zlib header and the check
    // value at the end as they were.
    corrupt[corrupt.size() / 2] ^= 0x55;
    std::string wrong_check = z;
    wrong_check.back() ^= 0x01;  // the last byte of the check value
    // An inner tag claiming 1 GiB from a few compressed bytes.
    const std::string bomb = compress(w.raw<std::uint32_t>(14) + w.raw<std::uint32_t>(1u << 30));
    const std::string le_header = w.header();
    struct Case {
        const char* label;
        std::string bytes;
        MatFailure failure;
    };
    // Parse covers broken structure. The Conversion cases at the end of the table are structurally
    // sound, and only a value does not fit its class.
    const auto parse = MatFailure::Parse;
    // Some cases sit right at a limit. The short header is one byte under 128. Cutting 9 bytes
    // from `t` leaves 71 of the 80 its tag declares. Four dimensions of 65536 multiply to 2^64,
    // which wraps to 0 in 64 bits and would then match the empty values. The 1 GiB claim is far
    // beyond deflate's ratio of roughly 1000 to 1. For conversion, 300 exceeds the int8 maximum of
    // 127, and 1e39 exceeds the largest float, about 3.4e38.
    const Case cases[] = {
        {"empty", "", parse},
        {"short header", le_header.substr(0, 127), parse},
        {"version 4 layout", std::string(8, '\0') + "x" + std::string(200, '\0'), parse},
        {"wrong version word", w.header(0x0200) + t, parse},
        {"no endian indicator", le_header.substr(0, 126) + "XX" + t, parse},
        {"truncated element", le_header + t.substr(0, t.size() - 9), parse},
        {"truncated tag", le_header + t + "abc", parse},
        {"tag size beyond the file", le_header + w.raw<std::uint32_t>(14) + w.raw<std::uint32_t>(~0u), parse},
        {"unknown element type", le_header + w.element(8, "abcd"), parse},
        {"unknown class", le_header + w.element(14, w.flags(30) + w.dims({1, 1})), parse},
        {"flags of the wrong type", le_header + w.element(14, w.element(5, std::string(8, '\0'))), parse},
        {"negative dimension", le_header + w.matrix(6, {-1, 1}, "x", 9, ""), parse},
        {"dimension product overflows",
         le_header + w.matrix(6, {65536, 65536, 65536, 65536}, "x", 9, ""), parse},
        {"count differs from dimensions", le_header + w.matrix(6, {1, 3}, "x", 9, w.raws<double>({1, 2})), parse},
        {"size not a multiple of the width", le_header + w.matrix(6, {1, 1}, "x", 9, "abcdefg"), parse},
        {"non-numeric stored type", le_header + w.matrix(6, {1, 2}, "x", 16, "ab"), parse},
        {"missing real part", le_header + w.element(14, w.flags(6) + w.dims({1, 1}) + w.element(1, "x")), parse},
        {"missing imaginary part", le_header + w.matrix(6, {1, 1}, "x", 9, w.raw<double>(1), 0x800), parse},
        {"name not UTF-8", le_header + w.matrix(6, {1, 1}, "\xFF", 9, w.raw<double>(1)), parse},
        {"small element over four bytes", le_header + w.raw<std::uint32_t>(5u << 16 | 1) + "abcd", parse},
        {"corrupt compressed data", le_header + w.element(15, corrupt, false), parse},
        {"truncated compressed data", le_header + w.element(15, z.substr(0, z.size() / 2), false), parse},
        {"wrong check value", le_header + w.element(15, wrong_check, false), parse},
        {"check value missing", le_header + w.element(15, z.substr(0, z.size() - 4), false), parse},
        {"bytes after the stream", le_header + w.element(15, z + std::string(1, '\0'), false), parse},
        {"a second stream after the first", le_header + w.element(15, z + z, false), parse},
        {"compressed size beyond reach", le_header + w.element(15, bomb, false), parse},
        {"compressed inside compressed", le_header + w.element(15, compress(w.element(15, z, false)), false), parse},
        {"integer out of class range", le_header + w.matrix(8, {1, 1}, "x", 3, w.raw<std::int16_t>(300)),
         MatFailure::Conversion},
        {"fraction for an integer class", le_header + w.matrix(12, {1, 1}, "x", 9, w.raw<double>(0.5)),
         MatFailure::Conversion},
        {"NaN for an integer class", le_header + w.matrix(15, {1, 1}, "x", 9, w.raw<double>(NAN)),
         MatFailure::Conversion},
        {"negative for an unsigned class", le_header + w.matrix(11, {1, 1}, "x", 1, w.raw<std::int8_t>(-1)),
         MatFailure::Conversion},
        {"double beyond single range", le_header + w.matrix(7, {1, 1}, "x", 9, w.raw<double>(1e39)),
         MatFailure::Conversion},
    };
    for (const auto& c : cases) {
        const Read r = read(c.bytes);
        const auto* f = std::get_if<MatFailure>(&r.result);
        // This must be an ASSERT because the next line dereferences the pointer. It ends the whole
        // test, so later cases do not run after a file that was unexpectedly accepted.
        ASSERT_NE(f, nullptr) << c.label;
        EXPECT_EQ(*f, c.failure) << c.label;
    }
}

// Every single-bit flip inside the compressed bytes that zlib itself refuses
// (bad data, bad check value, a stream cut short or running on) fails the
// whole file, in both elements and either byte order; the intact file reads.
TEST(MatReader, CorruptedCompressedElementsAreRefused) {
    for (bool big : {false, true}) {
        Writer w{big};
        std::vector<double> t, x;
        for (int i = 0; i < 40; ++i) {
            t.push_back(i);
            x.push_back(std::sin(i));
        }
        const std::string inner[] = {w.doubles("t", t), w.doubles("x", x)};
        const std::string packed[] = {compress(inner[0]), compress(inner[1])};
        // Without padding the second tag follows directly on the first stream. The position
        // arithmetic below relies on that.
        const std::string file = w.header() + w.element(15, packed[0], false) + w.element(15, packed[1], false);
        expect_arrays(read(file), {{"t", t}, {"x", x}}, "intact");
        // The first compressed byte lies after the 128-byte header and the 8-byte tag. The loop
        // thus changes stream bytes only and leaves the tags intact.
        std::size_t start = 128 + 8;
        for (int k = 0; k < 2; ++k) {
            const std::size_t size = packed[k].size();
            std::size_t refused = 0;
            for (std::size_t pos = start; pos < start + size; ++pos) {
                for (int bit = 0; bit < 8; ++bit) {
                    std::string bytes = file;
                    bytes[pos] ^= static_cast<char>(1 << bit);
                    // Four times the original size gives room for a flip that makes the stream
                    // inflate to more than before, so that it is not refused merely for a tight
                    // buffer.
                    std::string plain(inner[k].size() * 4, '\0');
                    uLongf plain_size = plain.size();
                    // zlib's own verdict on the same bytes decides which flips count. A flip it
                    // accepts, for example in unused bits ahead of the check value, says nothing
                    // about the reader and is passed over.
                    if (uncompress(reinterpret_cast<Bytef*>(plain.data()), &plain_size,
                                   reinterpret_cast<const Bytef*>(bytes.data() + start), size) == Z_OK)
                        continue;
                    const Read r = read(bytes);
                    const auto* f = std::get_if<MatFailure>(&r.result);
                    ASSERT_NE(f, nullptr) << "element " << k << ", byte " << pos << ", bit " << bit
                                          << (big ? " (big-endian)" : "");
                    EXPECT_EQ(*f, MatFailure::Parse);
                    ++refused;
                }
            }
            // There are size * 8 flips, so this asks for more than half of them. It keeps the test
            // from passing when nearly every flip was skipped.
            EXPECT_GT(refused, size * 4) << "element " << k;  // zlib refuses most flips
            // Steps over this stream and the 8-byte tag of the next one.
            start += size + 8;
        }
    }
}

// These texts reach the user: the trace errors expected in the ToTraces test end with them word
// for word.
TEST(MatReader, FailureTexts) {
    EXPECT_STREQ(mat_failure_text(MatFailure::Io), "An I/O error occurred");
    EXPECT_STREQ(mat_failure_text(MatFailure::Parse), "An error occurred while parsing the file");
    EXPECT_STREQ(mat_failure_text(MatFailure::Conversion), "An error occurred while converting number formats");
    EXPECT_STREQ(mat_failure_text(MatFailure::Internal), "An internal error occurred, this is a bug");
}

TEST(MatFiles, ToTraces) {
    Writer w;
    testing_support::ScratchDir dir;
    const std::string t = w.doubles("t", {0, 1, 2});
    // x is a 3 by 1 column: dimensions do not matter, only the element count.
    const std::string x = w.matrix(6, {3, 1}, "x", 9, w.raws<double>({4, 5, 6}));
    const std::string chars = w.matrix(4, {1, 2}, "s", 4, w.raws<std::uint16_t>({'h', 'i'}));

    // `x` comes first in the file, so `t` can become the time axis only through its name. It is
    // also compressed, and the file extension is in upper case, neither of which may matter.
    auto r = read_trace_file(dir.write("run.MAT", w.header() + x + w.element(15, compress(t), false)));
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->times(), (std::vector<double>{0, 1, 2}));
    // The time array is not counted among the signals, which leaves `x` alone.
    ASSERT_EQ(r->signal_count(), 1u);
    EXPECT_EQ(*r->get("x"), (std::vector<double>{4, 5, 6}));

    struct Case {
        const char* name;
        std::string bytes;
        std::string message;
    };
    // Both the version word 0x0200 and the text mark this as a 7.3 file. It must give the hint
    // about HDF5 instead of the general parse message.
    std::string v73 = w.header(0x0200, "MATLAB 7.3 MAT-file, Platform: GLNXA64");
    // The failures come from different stages. In late.mat the telling text starts at byte 208, so
    // it must not trigger the HDF5 hint. length.mat and chars.mat parse without error and fail
    // only when a trace is made: one has 2 samples against 3 times, the other yields no numeric
    // array at all. In convert.mat the value -1 does not fit the unsigned 8-bit class.
    const Case cases[] = {
        {"v73.mat", v73 + std::string(512, '\0'), "HDF5 files need the `hdf5` feature enabled"},
        // The version text counts only within the first 128 bytes.
        {"late.mat", "MATLAB 5" + std::string(200, ' ') + "MATLAB 7.3", "not a readable MATLAB v5 .mat file: "
                                                                       "An error occurred while parsing the file"},
        {"short.mat", w.doubles("t", {1, 2}) + w.doubles("x", {1}) + std::string(200, '\0'),
         "not a readable MATLAB v5 .mat file: An error occurred while parsing the file"},
        {"length.mat", w.header() + t + w.doubles("x", {1, 2}),
         "signal `x` has 2 samples but the trace has 3 time points"},
        {"chars.mat", w.header() + chars, "the file has no numeric columns"},
        {"empty.mat", "", "not a readable MATLAB v5 .mat file: An error occurred while parsing the file"},
        {"convert.mat", w.header() + w.matrix(9, {1, 1}, "t", 3, w.raw<std::int16_t>(-1)),
         "not a readable MATLAB v5 .mat file: An error occurred while converting number formats"},
    };
    for (const auto& c : cases) {
        const std::string path = dir.write(c.name, c.bytes);
        auto f = read_trace_file(path);
        ASSERT_FALSE(f.ok()) << c.name;
        const auto* e = f.error().get_if<err::TraceRead>();
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->message, c.message) << c.name;
        EXPECT_EQ(e->path, path);
        // A MAT file has no text rows to point at, so the error carries only path and message.
        EXPECT_EQ(e->row, std::nullopt);
    }

    const std::string missing = dir.path() + "/missing.mat";
    auto m = read_trace_file(missing);
    EXPECT_EQ(m.error().get_if<err::TraceRead>()->message, "could not open the file: No such file or directory");
    // The explicit length 5 is needed because a plain literal would end at its leading NUL. The
    // part before the NUL names a file that exists and is readable, so a path silently cut there
    // would open it; the whole path must be refused instead.
    const std::string with_nul = dir.write("real.mat", w.header() + t) + std::string("\0.mat", 5);
    m = read_trace_file(with_nul);
    EXPECT_EQ(m.error().get_if<err::TraceRead>()->message, "could not open the file: path contains a NUL byte");
}

TEST(MatFiles, UnsupportedElementsAreReportedOnStandardOutput) {
    Writer w;
    testing_support::ScratchDir dir;
    const std::string path =
        dir.write("n.mat", w.header() + w.element(16, "abc") + w.doubles("t", {1}) + w.element(3, "ab"));
    ::testing::internal::CaptureStdout();
    // Runs between the start and end of the capture, since only output written in that span is
    // seen. The unsupported elements stand before and after the array, and the read still
    // succeeds.
    auto r = read_trace_file(path);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(out,
              "Unsupported variable type: Utf8 (must be Matrix or Compressed)\n"
              "Unsupported variable type: Int16 (must be Matrix or Compressed)\n");
}

// Random byte mutations of a valid file: every outcome is arrays or a failure
// and the reader always terminates.
TEST(MatReader, SurvivesMutatedInput) {
    Writer w;
    const std::string t = w.doubles("t", {0, 1, 2});
    // The seed mixes a plain matrix, a compressed one, an integer class and an unsupported
    // element, so random edits can hit each of these paths.
    const std::string seed = w.header() + t + w.element(15, compress(w.doubles("x", {4, 5, 6})), false) +
                             w.matrix(8, {1, 2}, "i", 1, w.raws<std::int8_t>({1, 2})) + w.element(16, "u");
    // If the unchanged seed did not read, the loop would exercise little more than early failures.
    ASSERT_TRUE(std::holds_alternative<std::vector<MatArray>>(read(seed).result));
    // The fixed seed makes every run produce the same mutations, so a failing iteration can be
    // repeated.
    std::mt19937_64 rng(1216);
    for (int iter = 0; iter < 4000; ++iter) {
        std::string bytes = seed;
        const int edits = 1 + static_cast<int>(rng() % 4);
        for (int k = 0; k < edits; ++k) {
            const std::size_t pos = rng() % bytes.size();
            switch (rng() % 4) {
                case 0: bytes[pos] = static_cast<char>(rng()); break;
                case 1: bytes[pos] ^= static_cast<char>(1u << (rng() % 8)); break;
                // At least one byte is kept, because the next edit computes rng() % bytes.size()
                // and an empty string would make that a division by zero.
                case 2: bytes.resize(std::max<std::size_t>(pos, 1)); break;
                default: bytes[pos] = static_cast<char>(0xFF); break;
            }
        }
        const Read r = read(bytes);
        // Any kind of failure is accepted here. Only a successful read has something more to
        // check.
        if (const auto* arrays = std::get_if<std::vector<MatArray>>(&r.result)) {
            for (const auto& a : *arrays) {
                std::uint64_t count = 1;
                // Whatever the damage, an accepted array must hold exactly as many real values as
                // its dimensions multiply to, for example 2 for 1 by 2. Code that indexes the
                // values by dimension depends on this.
                for (auto d : a.dims) count *= d;
                EXPECT_EQ(a.real.size(), count);
            }
        }
    }
}

}  // namespace
}  // namespace korvel::signal
