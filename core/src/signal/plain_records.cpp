#include "signal/plain_records.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>  // max
#include <atomic>
#include <bit>       // bit_cast, countl_zero, endian
#include <charconv>  // from_chars
#include <cstdint>
#include <cstring>  // memcpy

#include "large_buffer.h"
#include "number_format.h"
#include "signal/powers_of_five.h"
#include "unicode.h"

namespace korvel::signal::detail {

namespace {

// Every power of ten up to 1e22 is a double exactly.
constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                             1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

bool is_line_end(char c) { return c == '\n' || c == '\r'; }
bool is_digit(char c) { return static_cast<unsigned char>(c - '0') < 10; }

/// Whether the 8 bytes at `p` are all decimal digits, tested as one word
/// (never on a big-endian machine, where the word's bytes run the other way).
bool eight_digits(const char* p) {
    if constexpr (std::endian::native != std::endian::little) return false;
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    return (((w & 0xF0F0F0F0F0F0F0F0) | (((w + 0x0606060606060606) & 0xF0F0F0F0F0F0F0F0) >> 4)) ==
            0x3333333333333333);
}

/// The value of the 8 digits at `p`, read as one word.
std::uint64_t eight_digits_value(const char* p) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    w -= 0x3030303030303030;
    w = w * 10 + (w >> 8);  // pairs of digits
    constexpr std::uint64_t mask = 0x000000FF000000FF;
    constexpr std::uint64_t mul1 = 100 + (std::uint64_t{1000000} << 32);
    constexpr std::uint64_t mul2 = 1 + (std::uint64_t{10000} << 32);
    return (((w & mask) * mul1) + (((w >> 16) & mask) * mul2)) >> 32;
}

/// Appends the digits from `q` to `mantissa` (which wraps beyond 19 digits)
/// and returns where they end. Inlined: a call costs more than the digits
/// of a short number.
[[gnu::always_inline]] inline const char* read_digits(const char* q, const char* end, std::uint64_t& mantissa) {
    std::uint64_t m = mantissa;
    while (end - q >= 8 && eight_digits(q)) {
        m = m * 100000000 + eight_digits_value(q);
        q += 8;
    }
    while (q < end && is_digit(*q)) m = m * 10 + static_cast<unsigned>(*q++ - '0');
    mantissa = m;
    return q;
}

/// mantissa * 10^exponent correctly rounded, for a mantissa of at most 19
/// digits, by the Eisel-Lemire algorithm: the mantissa times a 128-bit
/// approximation of 5^exponent decides the rounding, except where the
/// product lies too close to a halfway point for the approximation to tell
/// (or the result is subnormal, infinite or zero); there it declines, and the
/// caller goes to the exact parser.
std::optional<double> eisel_lemire(std::uint64_t mantissa, long exponent) {
    if (mantissa == 0 || exponent < kSmallestPowerOfFive || exponent > kLargestPowerOfFive) return std::nullopt;
    const int lz = std::countl_zero(mantissa);
    const std::uint64_t w = mantissa << lz;
    const std::size_t index = 2 * static_cast<std::size_t>(exponent - kSmallestPowerOfFive);
    using u128 = unsigned __int128;
    u128 product = static_cast<u128>(w) * kPowersOfFive[index];
    auto high = static_cast<std::uint64_t>(product >> 64);
    auto low = static_cast<std::uint64_t>(product);
    // The bits below the 55 kept ones all set: the truncated low word of the
    // power may carry into them, so it is added too.
    constexpr std::uint64_t kPrecisionMask = ~std::uint64_t{0} >> 55;
    if ((high & kPrecisionMask) == kPrecisionMask) {
        const u128 second = static_cast<u128>(w) * kPowersOfFive[index + 1];
        const auto carry_in = static_cast<std::uint64_t>(second >> 64);
        low += carry_in;
        if (carry_in > low) ++high;
    }
    if (low == ~std::uint64_t{0}) return std::nullopt;  // the approximation cannot decide
    const int upper = static_cast<int>(high >> 63);
    std::uint64_t bits = high >> (upper + 64 - 52 - 3);
    // The binary exponent: floor(log2(10^exponent)) + 63 + upper - lz, biased.
    const long power2 = ((((152170 + 65536) * exponent) >> 16) + 63) + upper - lz + 1023;
    if (power2 <= 0) return std::nullopt;                     // subnormal
    if (low <= 1 && (bits & 3) == 1) return std::nullopt;    // maybe a tie
    bits += bits & 1;  // round half up (ties were declined above)
    bits >>= 1;
    long biased = power2;
    if (bits >= (std::uint64_t{2} << 52)) {
        bits = std::uint64_t{1} << 52;
        ++biased;
    }
    bits &= ~(std::uint64_t{1} << 52);
    if (biased >= 0x7FF) return std::nullopt;  // infinite
    return std::bit_cast<double>(bits | (static_cast<std::uint64_t>(biased) << 52));
}

/// A cell's surrounding white space that is ASCII (line ends never occur in
/// a field, and the delimiter is never part of one).
bool is_blank(char c, char delimiter) {
    return (c == ' ' || c == '\t' || c == '\v' || c == '\f') && c != delimiter;
}

/// Where the field starting at `p` ends: at the delimiter, a line end or `end`.
const char* field_end(const char* p, const char* end, char delimiter) {
    while (p < end && *p != delimiter && !is_line_end(*p)) ++p;
    return p;
}

/// The cell [field, field_end) read as the record reader reads it: checked
/// for UTF-8, trimmed of Unicode white space, parsed by `parse_decimal`.
/// Returns the end of the field, or nullptr when the cell is no number or
/// holds a quote (whose reading needs the record reader).
[[gnu::noinline]] const char* read_general_cell(const char* field, const char* end, char delimiter, double& out) {
    const char* stop = field_end(field, end, delimiter);
    const std::string_view cell(field, static_cast<std::size_t>(stop - field));
    if (cell.find('"') != std::string_view::npos || !unicode::is_valid_utf8(cell)) return nullptr;
    const auto value = parse_decimal(unicode::trim_white_space(cell), DecimalSyntax{true, true});
    if (!value) return nullptr;
    out = *value;
    return stop;
}

/// Reads the cell starting at `p` into `out` and returns where its field
/// ends, or nullptr to decline. The common forms (ASCII blanks around an
/// optionally signed decimal) are read here; a value of at most 19
/// significant digits that is an integer below 2^53 times or over a power of
/// ten up to 1e22 is that one correctly rounded operation, other values of
/// at most 19 significant digits go to `eisel_lemire`, and what it declines and longer ones to from_chars
/// (correctly rounded too), which `parse_decimal` would also use on the same
/// digits. Every way gives the one correctly rounded value. Whatever else
/// the cell holds goes to `read_general_cell`.
[[gnu::always_inline]] inline const char* read_cell(const char* p, const char* end, char delimiter, double& out) {
    const char* const field = p;
    while (p < end && is_blank(*p, delimiter)) ++p;
    bool negative = false;
    if (p < end && (*p == '-' || *p == '+')) {
        negative = *p == '-';
        ++p;
    }
    const char* const body = p;
    std::uint64_t mantissa = 0;  // wraps beyond 19 digits, and is then not used
    const char* q = read_digits(p, end, mantissa);
    std::size_t digits = static_cast<std::size_t>(q - p);
    std::size_t fraction = 0;
    if (q < end && *q == '.') {
        const char* f = ++q;
        q = read_digits(q, end, mantissa);
        fraction = static_cast<std::size_t>(q - f);
        digits += fraction;
    }
    if (digits == 0) return read_general_cell(field, end, delimiter, out);
    long exponent = 0;
    if (q < end && (*q == 'e' || *q == 'E')) {
        const char* e = q + 1;
        bool down = false;
        if (e < end && (*e == '+' || *e == '-')) {
            down = *e == '-';
            ++e;
        }
        if (e == end || !is_digit(*e)) return read_general_cell(field, end, delimiter, out);
        while (e < end && is_digit(*e)) {
            if (exponent < 100000) exponent = exponent * 10 + (*e - '0');
            ++e;
        }
        if (down) exponent = -exponent;
        q = e;
    }
    const char* const number_end = q;
    while (q < end && is_blank(*q, delimiter)) ++q;
    if (q < end && *q != delimiter && !is_line_end(*q)) return read_general_cell(field, end, delimiter, out);

    // An exponent held at its bound above is no exact scale: from_chars reads
    // those digits whole.
    const bool exact_scale = exponent < 100000 && exponent > -100000;
    const long scale = exponent - static_cast<long>(fraction);
    // Leading zeros add nothing to the mantissa, which is exact as long as
    // the digits after them are at most 19.
    std::size_t significant = digits;
    if (digits > 19) {
        for (const char* z = body; z < number_end && (*z == '0' || *z == '.'); ++z) significant -= *z == '0';
    }
    double value;
    if (exact_scale && significant <= 19 && mantissa <= (std::uint64_t{1} << 53) && scale >= -22 && scale <= 22) {
        value = static_cast<double>(mantissa);
        value = scale < 0 ? value / kPow10[-scale] : value * kPow10[scale];
    } else if (const auto fast = exact_scale && significant <= 19 ? eisel_lemire(mantissa, scale) : std::nullopt) {
        value = *fast;
    } else {
        const auto res = std::from_chars(body, number_end, value, std::chars_format::general);
        if (res.ec != std::errc{} || res.ptr != number_end) return read_general_cell(field, end, delimiter, out);
    }
    out = negative ? -value : value;
    return q;
}

/// The number of records in [b, e), which starts a line: each starts at a
/// byte that is no line end and follows a line end (or is `b`).
std::size_t count_records(const char* b, const char* e) {
    std::size_t count = 0;
    bool after_end = true;  // whether the byte before the next one is a line end
    const char* p = b;
#if defined(__SSE2__)
    // Per block of 16 bytes: the line-end bytes, shifted by one byte (with
    // the last one of the block before) to mark the bytes that follow one;
    // the starts are counted by summing their low bits.
    const __m128i lf = _mm_set1_epi8('\n');
    const __m128i cr = _mm_set1_epi8('\r');
    const __m128i one = _mm_set1_epi8(1);
    __m128i previous = _mm_set1_epi8(-1);  // `b` follows a line end
    __m128i sums = _mm_setzero_si128();
    for (; e - p >= 16; p += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i ends = _mm_or_si128(_mm_cmpeq_epi8(v, lf), _mm_cmpeq_epi8(v, cr));
        const __m128i follows = _mm_or_si128(_mm_slli_si128(ends, 1), _mm_srli_si128(previous, 15));
        const __m128i starts = _mm_andnot_si128(ends, follows);
        sums = _mm_add_epi64(sums, _mm_sad_epu8(_mm_and_si128(starts, one), _mm_setzero_si128()));
        previous = ends;
    }
    count += static_cast<std::size_t>(_mm_cvtsi128_si64(sums)) +
             static_cast<std::size_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
    after_end = (_mm_movemask_epi8(previous) & 0x8000) != 0;
#endif
    for (; p < e; ++p) {
        const bool here = is_line_end(*p);
        count += static_cast<std::size_t>(after_end && !here);
        after_end = here;
    }
    return count;
}

/// Parses the records of [b, e) (which starts a line and ends after a line
/// end or at the text's end) into rows [row, row + rows) of `columns`. False
/// to decline, or when `stop` is raised meanwhile.
bool parse_chunk(const char* b, const char* e, char delimiter, std::size_t width, double* const* columns,
                 std::size_t row, std::size_t rows, const std::atomic<bool>& stop) {
    const std::size_t last = row + rows;
    const char* p = b;
    while (true) {
        while (p < e && is_line_end(*p)) ++p;
        if (p == e) break;
        if (row == last || stop.load(std::memory_order_relaxed)) return false;
        for (std::size_t f = 0; f < width; ++f) {
            p = read_cell(p, e, delimiter, columns[f][row]);
            if (p == nullptr) return false;
            if (f + 1 < width) {
                if (p == e || *p != delimiter) return false;  // too few fields
                ++p;
            } else if (p < e && *p == delimiter) {
                return false;  // too many fields
            }
        }
        ++row;
    }
    return row == last;
}

/// The start of the line after `p`: just past the next line end, or `end`.
const char* next_line(const char* p, const char* end) {
    while (p < end && !is_line_end(*p)) ++p;
    return p < end ? p + 1 : end;
}

}  // namespace

std::optional<std::vector<std::vector<double>>> read_plain_records(std::string_view text, std::size_t begin,
                                                                   char delimiter, std::size_t width,
                                                                   std::size_t chunk_bytes) {
    const char* const start = text.data() + begin;
    const char* const end = text.data() + text.size();
    const std::size_t bytes = static_cast<std::size_t>(end - start);
    const std::size_t chunk_count = std::max<std::size_t>(1, bytes / std::max<std::size_t>(chunk_bytes, 1));
    // Chunks start at line starts, so no record spans two of them (a quote
    // could make one, which some chunk then declines).
    std::vector<const char*> cuts{start};
    for (std::size_t k = 1; k < chunk_count; ++k) {
        const char* nominal = std::max(start + k * (bytes / chunk_count), cuts.back());
        cuts.push_back(next_line(nominal, end));
    }
    cuts.push_back(end);

    const auto for_each_chunk = [&](auto&& body) {
        if (chunk_count == 1) {
            body(std::size_t{0});
            return;
        }
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, chunk_count, 1),
                          [&](const tbb::blocked_range<std::size_t>& r) {
                              for (std::size_t k = r.begin(); k < r.end(); ++k) body(k);
                          });
    };

    std::vector<std::size_t> first_row(chunk_count + 1, 0);
    for_each_chunk([&](std::size_t k) { first_row[k + 1] = count_records(cuts[k], cuts[k + 1]); });
    for (std::size_t k = 0; k < chunk_count; ++k) first_row[k + 1] += first_row[k];
    const std::size_t rows = first_row[chunk_count];
    // Every cell taken here holds at least one byte and the cells of a record
    // are parted by delimiters, so a record takes at least 2 * width - 1
    // bytes and a line end parts it from the next: rows records need at
    // least 2 * width * rows - 1 bytes. Lines too short for that cannot all
    // be records of this width, and sizing the columns for them would take
    // width times lines of memory (gigabytes for a wide header over a short
    // text) only to decline at the first record. Past this test the columns
    // take at most four times the text's bytes.
    if (rows > 0 && rows > (bytes + 1) / (2 * width)) return std::nullopt;

    std::vector<std::vector<double>> columns(width);
    std::vector<double*> out(width);
    for (std::size_t f = 0; f < width; ++f) {
        resize_large(columns[f], rows);
        out[f] = columns[f].data();
    }
    std::atomic<bool> declined{false};
    for_each_chunk([&](std::size_t k) {
        if (!parse_chunk(cuts[k], cuts[k + 1], delimiter, width, out.data(), first_row[k],
                         first_row[k + 1] - first_row[k], declined)) {
            declined.store(true, std::memory_order_relaxed);
        }
    });
    if (declined.load()) return std::nullopt;
    return columns;
}

}  // namespace korvel::signal::detail
