#include "signal/mat.h"

#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <type_traits>
#include <utility>

#include "file_io.h"
#include "signal/ingest.h"
#include "unicode.h"

namespace korvel::signal {

namespace {

// Data types of data elements.
enum : std::uint32_t {
    kInt8 = 1, kUInt8 = 2, kInt16 = 3, kUInt16 = 4, kInt32 = 5, kUInt32 = 6,
    kSingle = 7, kDouble = 9, kInt64 = 12, kUInt64 = 13,
    kMatrix = 14, kCompressed = 15, kUtf8 = 16, kUtf16 = 17, kUtf32 = 18,
};

const char* type_name(std::uint32_t type) {
    switch (type) {
        case kInt8: return "Int8";
        case kUInt8: return "UInt8";
        case kInt16: return "Int16";
        case kUInt16: return "UInt16";
        case kInt32: return "Int32";
        case kUInt32: return "UInt32";
        case kSingle: return "Single";
        case kDouble: return "Double";
        case kInt64: return "Int64";
        case kUInt64: return "UInt64";
        case kMatrix: return "Matrix";
        case kCompressed: return "Compressed";
        case kUtf8: return "Utf8";
        case kUtf16: return "Utf16";
        case kUtf32: return "Utf32";
        default: return nullptr;
    }
}

std::size_t numeric_width(std::uint32_t type) {
    switch (type) {
        case kInt8: case kUInt8: return 1;
        case kInt16: case kUInt16: return 2;
        case kInt32: case kUInt32: case kSingle: return 4;
        case kDouble: case kInt64: case kUInt64: return 8;
        default: return 0;
    }
}

// Array classes that carry no numeric data for a trace: cell, structure,
// object, character, sparse, function handle, opaque.
bool is_skipped_class(std::uint32_t cls) { return (cls >= 1 && cls <= 5) || cls == 16 || cls == 17; }

// The failure that ends a read; thrown only inside this file.
struct Fail {
    MatFailure failure;
};
[[noreturn]] void fail_parse() { throw Fail{MatFailure::Parse}; }
[[noreturn]] void fail_conversion() { throw Fail{MatFailure::Conversion}; }

template <class T>
T load(const char* p, bool swap) {
    std::conditional_t<sizeof(T) == 1, std::uint8_t,
                       std::conditional_t<sizeof(T) == 2, std::uint16_t,
                                          std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>>>
        bits;
    std::memcpy(&bits, p, sizeof bits);
    if (swap && sizeof(T) > 1) {
        if constexpr (sizeof(T) == 2) bits = static_cast<std::uint16_t>((bits >> 8) | (bits << 8));
        if constexpr (sizeof(T) == 4) bits = __builtin_bswap32(bits);
        if constexpr (sizeof(T) == 8) bits = __builtin_bswap64(bits);
    }
    return std::bit_cast<T>(bits);
}

struct Element {
    std::uint32_t type;
    std::string_view data;
    std::size_t total;  ///< bytes taken in the region: tag, data and padding
};

// Reads the element at `pos` of `region`. Its declared size must fit in what
// remains. Elements are padded to 8 bytes except compressed ones; padding
// missing at the very end of a region is tolerated.
Element read_element(std::string_view region, std::size_t pos, bool swap) {
    const std::size_t remaining = region.size() - pos;
    if (remaining < 8) fail_parse();
    const std::uint32_t first = load<std::uint32_t>(region.data() + pos, swap);
    Element e;
    if ((first >> 16) != 0) {  // small element: type, size and data in 8 bytes
        e.type = first & 0xFFFF;
        const std::uint32_t size = first >> 16;
        if (size > 4) fail_parse();
        e.data = region.substr(pos + 4, size);
        e.total = 8;
        return e;
    }
    e.type = first;
    const std::uint32_t size = load<std::uint32_t>(region.data() + pos + 4, swap);
    if (size > remaining - 8) fail_parse();
    e.data = region.substr(pos + 8, size);
    e.total = 8 + static_cast<std::size_t>(size);
    if (e.type != kCompressed) e.total = std::min((e.total + 7) / 8 * 8, remaining);
    return e;
}

// ---- number conversion: stored type S to the class, then to double ----

template <class I, class S>
I to_integer(S v) {
    if constexpr (std::is_integral_v<S>) {
        if (!std::in_range<I>(v)) fail_conversion();
        return static_cast<I>(v);
    } else {
        const double d = v;
        const double lo = static_cast<double>(std::numeric_limits<I>::min());
        const double hi = std::ldexp(1.0, std::numeric_limits<I>::digits);  // exclusive
        if (!(d >= lo && d < hi) || d != std::trunc(d)) fail_conversion();
        return static_cast<I>(d);
    }
}

template <class S>
float to_single(S v) {
    if constexpr (std::is_same_v<S, double>) {
        // From 2^128 - 2^103 on, a finite double rounds beyond the float range.
        if (std::isfinite(v) && std::fabs(v) >= 0x1.ffffffp+127) fail_conversion();
    }
    return static_cast<float>(v);
}

template <class S>
double to_class_double(S v, MatClass cls) {
    switch (cls) {
        case MatClass::Double: return static_cast<double>(v);
        case MatClass::Single: return static_cast<double>(to_single(v));
        case MatClass::Int8: return to_integer<std::int8_t>(v);
        case MatClass::UInt8: return to_integer<std::uint8_t>(v);
        case MatClass::Int16: return to_integer<std::int16_t>(v);
        case MatClass::UInt16: return to_integer<std::uint16_t>(v);
        case MatClass::Int32: return to_integer<std::int32_t>(v);
        case MatClass::UInt32: return to_integer<std::uint32_t>(v);
        case MatClass::Int64: return static_cast<double>(to_integer<std::int64_t>(v));
        case MatClass::UInt64: return static_cast<double>(to_integer<std::uint64_t>(v));
    }
    throw Fail{MatFailure::Internal};
}

template <class S>
void convert_values(std::string_view data, bool swap, MatClass cls, std::vector<double>& out) {
    const std::size_t n = data.size() / sizeof(S);
    out.resize(n);
    if constexpr (std::is_same_v<S, double>) {
        if (cls == MatClass::Double && !swap) {  // as stored; memcpy needs n > 0 (data may be null)
            if (n == 0) return;
            std::memcpy(out.data(), data.data(), n * sizeof(double));
            return;
        }
    }
    for (std::size_t i = 0; i < n; ++i) out[i] = to_class_double(load<S>(data.data() + i * sizeof(S), swap), cls);
}

// The values of a numeric data element, converted for the class.
std::vector<double> numeric_part(const Element& e, std::uint64_t count, bool swap, MatClass cls) {
    const std::size_t width = numeric_width(e.type);
    if (width == 0) fail_parse();  // not a numeric stored type
    if (e.data.size() % width != 0 || e.data.size() / width != count) fail_parse();
    std::vector<double> out;
    switch (e.type) {
        case kInt8: convert_values<std::int8_t>(e.data, swap, cls, out); break;
        case kUInt8: convert_values<std::uint8_t>(e.data, swap, cls, out); break;
        case kInt16: convert_values<std::int16_t>(e.data, swap, cls, out); break;
        case kUInt16: convert_values<std::uint16_t>(e.data, swap, cls, out); break;
        case kInt32: convert_values<std::int32_t>(e.data, swap, cls, out); break;
        case kUInt32: convert_values<std::uint32_t>(e.data, swap, cls, out); break;
        case kSingle: convert_values<float>(e.data, swap, cls, out); break;
        case kDouble: convert_values<double>(e.data, swap, cls, out); break;
        case kInt64: convert_values<std::int64_t>(e.data, swap, cls, out); break;
        case kUInt64: convert_values<std::uint64_t>(e.data, swap, cls, out); break;
        default: fail_parse();
    }
    return out;
}

class Parser {
public:
    Parser(bool swap, const MatNotice& notice) : swap_(swap), notice_(notice) {}

    std::vector<MatArray> arrays;

    // A data element outside any matrix.
    void top_element(const Element& e, bool inside_compressed) {
        if (e.type == kMatrix) {
            matrix(e.data);
        } else if (e.type == kCompressed) {
            if (inside_compressed) fail_parse();
            const std::string inner = inflate_element(e.data);
            top_element(read_element(inner, 0, swap_), true);
        } else if (const char* name = type_name(e.type)) {
            std::string line = "Unsupported variable type: ";
            line += name;
            line += " (must be Matrix or Compressed)";
            if (notice_) notice_(line);
        } else {
            fail_parse();
        }
    }

private:
    // Inflates the zlib stream `in` and returns the one element it starts
    // with (tag and declared data). The stream must end exactly where `in`
    // does, and zlib checks its check value there, so a corrupted element is
    // refused rather than read as other numbers. Output grows geometrically,
    // so a tag that lies about its size costs no more memory than the stream
    // really produces; what the stream holds past the element is checked but
    // not kept.
    std::string inflate_element(std::string_view in) const {
        // Deflate expands at most about 1032:1; a larger declared size cannot
        // come from these bytes.
        const std::uint64_t reachable = static_cast<std::uint64_t>(in.size()) * 1032 + 64;
        z_stream zs{};
        if (inflateInit(&zs) != Z_OK) throw Fail{MatFailure::Internal};
        struct End {
            z_stream* zs;
            ~End() { inflateEnd(zs); }
        } end{&zs};
        zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
        zs.avail_in = static_cast<uInt>(in.size());
        std::string out;
        std::size_t produced = 0;
        std::uint64_t target = 8;
        bool tag_known = false;
        char beyond[4096];  // receives what follows the element
        int rc = Z_OK;
        while (true) {
            if (!tag_known && produced >= target) {
                const std::uint32_t first = load<std::uint32_t>(out.data(), swap_);
                target = (first >> 16) != 0 ? 8 : 8 + static_cast<std::uint64_t>(load<std::uint32_t>(out.data() + 4, swap_));
                if (target > reachable) fail_parse();
                tag_known = true;
            }
            if (rc == Z_STREAM_END) break;
            char* dest = beyond;
            std::size_t room = sizeof beyond;
            if (produced < target) {
                room = static_cast<std::size_t>(
                    std::min<std::uint64_t>(target - produced, std::max<std::size_t>(produced, 65536)));
                out.resize(produced + room);
                dest = out.data() + produced;
            }
            zs.next_out = reinterpret_cast<Bytef*>(dest);
            zs.avail_out = static_cast<uInt>(room);
            rc = inflate(&zs, Z_NO_FLUSH);
            if (dest != beyond) produced += room - zs.avail_out;
            if (rc == Z_MEM_ERROR) throw Fail{MatFailure::Internal};
            // Corrupt data, a wrong check value, a dictionary, or the input
            // exhausted before the stream's end.
            if (rc != Z_OK && rc != Z_STREAM_END) fail_parse();
        }
        // The stream must stop neither short of the element nor before the
        // element's compressed bytes end.
        if (produced < target || zs.avail_in != 0) fail_parse();
        out.resize(static_cast<std::size_t>(target));
        return out;
    }

    Element sub(std::string_view region, std::size_t& pos) const {
        if (pos >= region.size()) fail_parse();
        Element e = read_element(region, pos, swap_);
        pos += e.total;
        return e;
    }

    void matrix(std::string_view d) {
        if (d.empty()) return;  // an empty placeholder array
        std::size_t pos = 0;
        const Element flags = sub(d, pos);
        if (flags.type != kUInt32 || flags.data.size() < 8) fail_parse();
        const std::uint32_t word = load<std::uint32_t>(flags.data.data(), swap_);
        const std::uint32_t cls = word & 0xFF;
        const bool complex = (word & 0x800) != 0;
        if (is_skipped_class(cls)) return;
        if (cls < 6 || cls > 15) fail_parse();

        const Element dims_el = sub(d, pos);
        if (dims_el.type != kInt32 || dims_el.data.empty() || dims_el.data.size() % 4 != 0) fail_parse();
        MatArray a;
        a.cls = static_cast<MatClass>(cls);
        std::uint64_t count = 1;
        for (std::size_t i = 0; i < dims_el.data.size(); i += 4) {
            const std::int32_t dim = load<std::int32_t>(dims_el.data.data() + i, swap_);
            if (dim < 0) fail_parse();
            if (__builtin_mul_overflow(count, static_cast<std::uint64_t>(dim), &count)) fail_parse();
            a.dims.push_back(static_cast<std::uint64_t>(dim));
        }

        const Element name = sub(d, pos);
        if ((name.type != kInt8 && name.type != kUInt8) || !unicode::is_valid_utf8(name.data)) fail_parse();
        a.name = std::string(name.data);

        a.real = numeric_part(sub(d, pos), count, swap_, a.cls);
        if (complex) a.imag = numeric_part(sub(d, pos), count, swap_, a.cls);
        arrays.push_back(std::move(a));
    }

    bool swap_;
    const MatNotice& notice_;
};

}  // namespace

const char* mat_failure_text(MatFailure failure) {
    switch (failure) {
        case MatFailure::Io: return "An I/O error occurred";
        case MatFailure::Parse: return "An error occurred while parsing the file";
        case MatFailure::Conversion: return "An error occurred while converting number formats";
        case MatFailure::Internal: break;
    }
    return "An internal error occurred, this is a bug";
}

void print_mat_notice(std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

std::variant<std::vector<MatArray>, MatFailure> read_mat_arrays(std::string_view bytes,
                                                                const MatNotice& notice) {
    // Header: 116 bytes of text, an 8-byte subsystem offset, the version word
    // 0x0100 and the endian indicator, "IM" when written little-endian.
    if (bytes.size() < 128) return MatFailure::Parse;
    bool big;
    if (bytes[126] == 'I' && bytes[127] == 'M') {
        big = false;
    } else if (bytes[126] == 'M' && bytes[127] == 'I') {
        big = true;
    } else {
        return MatFailure::Parse;
    }
    const bool swap = big != (std::endian::native == std::endian::big);
    if (load<std::uint16_t>(bytes.data() + 124, swap) != 0x0100) return MatFailure::Parse;
    // The subsystem data (class internals of objects) is a uint8 matrix at
    // the offset the header gives; it is not a user's array. Zeros or blanks
    // mean there is none.
    std::uint64_t subsystem = load<std::uint64_t>(bytes.data() + 116, swap);
    if (subsystem == 0x2020202020202020ULL) subsystem = 0;
    try {
        Parser parser(swap, notice);
        std::size_t pos = 128;
        while (pos < bytes.size()) {
            const Element e = read_element(bytes, pos, swap);
            if (subsystem == 0 || pos != subsystem) parser.top_element(e, false);
            pos += e.total;
        }
        return std::move(parser.arrays);
    } catch (const Fail& f) {
        return f.failure;
    }
}

Result<Trace> read_mat_trace(std::string_view path) {
    // One open, one pass over the file. A read that fails before any byte
    // arrived fails like an open; otherwise the header decides first.
    std::string bytes;
    const auto read_failure = file_io::read_file(path, bytes);
    if (read_failure && (read_failure->at_open || bytes.empty())) {
        return ingest_error("could not open the file: " + read_failure->text, path);
    }
    // Version 7.3 files are HDF5 containers. Replacing invalid UTF-8 never
    // removes or creates ASCII text, so the raw bytes are searched.
    if (std::string_view(bytes).substr(0, 128).find("MATLAB 7.3") != std::string_view::npos) {
        return ingest_error("HDF5 files need the `hdf5` feature enabled", path);
    }
    if (read_failure) {
        return ingest_error(std::string("not a readable MATLAB v5 .mat file: ") + mat_failure_text(MatFailure::Io),
                            path);
    }
    auto arrays = read_mat_arrays(bytes, print_mat_notice);
    if (auto* failure = std::get_if<MatFailure>(&arrays)) {
        return ingest_error(std::string("not a readable MATLAB v5 .mat file: ") + mat_failure_text(*failure),
                            path);
    }
    NamedColumns columns;
    for (auto& a : std::get<std::vector<MatArray>>(arrays)) {
        columns.emplace_back(std::move(a.name), std::move(a.real));
    }
    return columns_to_trace(std::move(columns), path);
}

}  // namespace korvel::signal
