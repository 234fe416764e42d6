#include "signal/plain_records.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>  // max
#include <atomic>
#include <bit>       // bit_cast, countl_zero, endian
#include <charconv>  // from_chars
#include <condition_variable>
#include <cstdint>
#include <cstring>  // memcpy
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <variant>

#include "large_buffer.h"
#include "number_format.h"
#include "signal/powers_of_five.h"
#include "unicode.h"
#include "worker_pool.h"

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

/// The records and the line feeds in a chunk.
struct LineCounts {
    std::size_t records = 0;
    std::uint64_t line_feeds = 0;
};

/// Counts the records of [b, e), which starts a line: each starts at a byte
/// that is no line end and follows a line end (or is `b`).
LineCounts count_lines(const char* b, const char* e) {
    LineCounts counts;
    bool after_end = true;  // whether the byte before the next one is a line end
    const char* p = b;
#if defined(__SSE2__)
    // Per block of 16 bytes: the line-end bytes, shifted by one byte (with
    // the last one of the block before) to mark the bytes that follow one;
    // the starts are counted by summing their low bits, the line feeds alike.
    const __m128i lf = _mm_set1_epi8('\n');
    const __m128i cr = _mm_set1_epi8('\r');
    const __m128i one = _mm_set1_epi8(1);
    __m128i previous = _mm_set1_epi8(-1);  // `b` follows a line end
    __m128i starts_sum = _mm_setzero_si128();
    __m128i feeds_sum = _mm_setzero_si128();
    for (; e - p >= 16; p += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i feeds = _mm_cmpeq_epi8(v, lf);
        const __m128i ends = _mm_or_si128(feeds, _mm_cmpeq_epi8(v, cr));
        const __m128i follows = _mm_or_si128(_mm_slli_si128(ends, 1), _mm_srli_si128(previous, 15));
        const __m128i starts = _mm_andnot_si128(ends, follows);
        starts_sum = _mm_add_epi64(starts_sum, _mm_sad_epu8(_mm_and_si128(starts, one), _mm_setzero_si128()));
        feeds_sum = _mm_add_epi64(feeds_sum, _mm_sad_epu8(_mm_and_si128(feeds, one), _mm_setzero_si128()));
        previous = ends;
    }
    counts.records = static_cast<std::size_t>(_mm_cvtsi128_si64(starts_sum)) +
                     static_cast<std::size_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(starts_sum, starts_sum)));
    counts.line_feeds = static_cast<std::uint64_t>(_mm_cvtsi128_si64(feeds_sum)) +
                        static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(feeds_sum, feeds_sum)));
    after_end = (_mm_movemask_epi8(previous) & 0x8000) != 0;
#endif
    for (; p < e; ++p) {
        const bool here = is_line_end(*p);
        counts.records += static_cast<std::size_t>(after_end && !here);
        counts.line_feeds += static_cast<std::uint64_t>(*p == '\n');
        after_end = here;
    }
    return counts;
}

/// Parses the `rows` records of [b, e) (which starts a line and ends after
/// a line end or at the input's end) into `values`, field f of record r at
/// f * rows + r. False to decline, or when `abandoned()` turns true meanwhile.
template <class Abandoned>
bool parse_chunk(const char* b, const char* e, char delimiter, std::size_t width, double* values, std::size_t rows,
                 const Abandoned& abandoned) {
    std::size_t row = 0;
    const char* p = b;
    while (true) {
        while (p < e && is_line_end(*p)) ++p;
        if (p == e) break;
        if (row == rows || abandoned()) return false;
        double* out = values + row;
        for (std::size_t f = 0; f < width; ++f, out += rows) {
            p = read_cell(p, e, delimiter, *out);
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
    return row == rows;
}

/// Where a chunk that starts at `a` may end, given the bytes [a, e) of which
/// [a, from) hold no line end: just after the first line end after the last
/// record that ends in [a, e), so that the chunk ends where the record reader
/// stands after that record. When the line ends found follow no record in the
/// chunk, the chunk is those line ends. Nullptr when [a, e) holds no line
/// end.
const char* find_cut(const char* a, const char* from, const char* e) {
    const char* q = e;
    while (q > from && !is_line_end(q[-1])) --q;
    if (q == from) return nullptr;
    const char* const last_end = q;  // just after the last line end
    --q;
    while (q > a && is_line_end(q[-1])) --q;
    return q > a ? q + 1 : last_end;
}

/// The memory of one chunk in flight: its bytes when they come from a file,
/// and its parsed values. Both live in a block shared by all chunks, sized
/// for the chunks of the nominal size; a larger chunk (a line longer than
/// that) takes memory of its own.
struct Slot {
    char* text = nullptr;
    std::size_t text_capacity = 0;
    double* values = nullptr;
    std::size_t values_capacity = 0;
    std::vector<char> own_text;
    std::vector<double> own_values;

    /// Where the `count` values of this slot's chunk lie: in the block when
    /// they fit, else in the slot's own memory.
    double* values_for(std::size_t count) { return count <= values_capacity ? values : own_values.data(); }
};

/// One chunk on its way through the reading.
struct Chunk {
    Slot* slot = nullptr;
    std::size_t index = 0;
    const char* b = nullptr;
    const char* e = nullptr;
    std::size_t offset = 0;  ///< the offset of `b` in the input
    std::size_t rows = 0;
    std::uint64_t line_feeds = 0;
    bool read = false;  ///< parsed whole
};

/// Chunks of a text held in memory: views into it.
class TextFeed {
public:
    TextFeed(std::string_view text, std::size_t begin) : text_(text), at_(begin) {}

    static constexpr bool kCopies = false;  ///< chunks need no room for their bytes

    std::size_t size_hint() const { return text_.size(); }
    std::optional<file_io::FileFailure> failure() const { return std::nullopt; }

    bool next(Chunk& chunk, std::size_t chunk_bytes) {
        if (at_ == text_.size()) return false;
        const char* const a = text_.data() + at_;
        const char* const end = text_.data() + text_.size();
        const char* from = a;
        const char* e = a + std::min<std::size_t>(chunk_bytes, static_cast<std::size_t>(end - a));
        const char* cut;
        while ((cut = find_cut(a, from, e)) == nullptr && e < end) {
            from = e;
            e += std::min<std::size_t>(chunk_bytes, static_cast<std::size_t>(end - e));
        }
        if (cut == nullptr) cut = end;
        chunk.b = a;
        chunk.e = cut;
        chunk.offset = at_;
        at_ += static_cast<std::size_t>(cut - a);
        return true;
    }

private:
    std::string_view text_;
    std::size_t at_;
};

/// Chunks of a file: each read into its slot after the bytes the chunk
/// before left over (the start of a line not yet ended).
class FileFeed {
public:
    FileFeed(file_io::ReadFile& file, std::string_view head, std::size_t begin)
        : file_(file), pending_(head.substr(begin)), offset_(begin) {}

    static constexpr bool kCopies = true;  ///< chunks are read into their slots

    std::size_t size_hint() const { return file_.size_hint(); }
    std::optional<file_io::FileFailure> failure() const { return failure_; }

    bool next(Chunk& chunk, std::size_t chunk_bytes) {
        if (failure_ || (at_end_ && pending_.empty())) return false;
        Slot& slot = *chunk.slot;
        char* buffer = slot.text;
        std::size_t capacity = slot.text_capacity;
        std::size_t length = 0;
        // A line longer than the slot holds moves the chunk to memory of
        // its own.
        const auto grow = [&](std::size_t need) {
            if (need <= capacity) return;
            capacity = std::max(need, 2 * capacity);
            if (buffer == slot.text) {
                if (slot.own_text.size() < capacity) slot.own_text.resize(capacity);
                std::memcpy(slot.own_text.data(), buffer, length);
            } else {
                slot.own_text.resize(capacity);
            }
            buffer = slot.own_text.data();
        };
        grow(pending_.size());
        std::memcpy(buffer, pending_.data(), pending_.size());
        length = pending_.size();
        std::size_t from = 0;
        const char* cut = nullptr;
        while (!at_end_) {
            grow(length + chunk_bytes);
            auto got = file_.read(buffer + length, chunk_bytes);
            if (auto* failure = std::get_if<file_io::FileFailure>(&got)) {
                failure_ = std::move(*failure);
                return false;
            }
            const std::size_t n = std::get<std::size_t>(got);
            at_end_ = n == 0;
            length += n;
            if ((cut = find_cut(buffer, buffer + from, buffer + length)) != nullptr) break;
            from = length;
        }
        if (cut == nullptr) cut = buffer + length;  // the end of the file
        if (cut == buffer) return false;            // nothing left
        chunk.b = buffer;
        chunk.e = cut;
        chunk.offset = offset_;
        const std::size_t taken = static_cast<std::size_t>(cut - buffer);
        pending_.assign(cut, length - taken);
        offset_ += taken;
        return true;
    }

private:
    file_io::ReadFile& file_;
    std::string pending_;  ///< read, not handed out yet
    std::size_t offset_;   ///< the offset of `pending_` in the file
    bool at_end_ = false;
    std::optional<file_io::FileFailure> failure_;
};

/// A short pause of a thread that waits for another, without sleeping.
void pause_briefly() {
#if defined(__SSE2__)
    for (int k = 0; k < 16; ++k) _mm_pause();
#else
    std::this_thread::yield();
#endif
}

/// The waits of the reading's stages are short and on the path of every
/// chunk: a thread that slept in one would leave its stage idle for the time
/// it takes to wake, once a chunk. So a waiting thread tries for a while
/// before it sleeps. `lock_soon` takes `lock`; `wait_soon` waits on `cv`
/// until `ready()` holds, `hold` owning its lock.
void lock_soon(std::mutex& lock) {
    for (int tries = 0; tries < 256; ++tries) {
        if (lock.try_lock()) return;
        pause_briefly();
    }
    lock.lock();
}

template <class Ready>
void wait_soon(std::condition_variable& cv, std::unique_lock<std::mutex>& hold, Ready ready) {
    for (int tries = 0; tries < 256 && !ready(); ++tries) {
        hold.unlock();
        pause_briefly();
        hold.lock();
    }
    cv.wait(hold, ready);
}

/// Parses a chunk in place: counts its records, then reads them into its
/// slot's values. A chunk after one that declined is not looked at.
void parse(Chunk& chunk, char delimiter, std::size_t width, const std::atomic<std::size_t>& first_declined) {
    const auto abandoned = [&] { return first_declined.load(std::memory_order_relaxed) < chunk.index; };
    chunk.read = false;
    if (abandoned()) return;
    const std::size_t bytes = static_cast<std::size_t>(chunk.e - chunk.b);
    const LineCounts counts = count_lines(chunk.b, chunk.e);
    chunk.rows = counts.records;
    chunk.line_feeds = counts.line_feeds;
    // Every cell taken here holds at least one byte and the cells of a
    // record are parted by delimiters, so a record takes at least
    // 2 * width - 1 bytes and a line end parts it from the next: rows records
    // need at least 2 * width * rows - 1 bytes. Lines too short for that
    // cannot all be records of this width, and room for their values would
    // take width times lines of memory (gigabytes for a wide header over
    // short lines) only to decline at the first record. Past this test the
    // values take at most four times the chunk's bytes.
    if (chunk.rows > (bytes + 1) / (2 * width)) return;
    const std::size_t count = chunk.rows * width;
    Slot& slot = *chunk.slot;
    if (count > slot.values_capacity && slot.own_values.size() < count) slot.own_values.resize(count);
    chunk.read = parse_chunk(chunk.b, chunk.e, delimiter, width, slot.values_for(count), chunk.rows, abandoned);
}

/// The sizes of the reading of `input` bytes (those after the header).
struct Layout {
    std::size_t chunk_bytes = 0;  ///< the nominal size of a chunk
    std::size_t tokens = 0;       ///< the slots: the most chunks in flight
    std::size_t threads = 0;      ///< the threads that run the stages
};

/// Two chunks for every thread and a few more keep every thread busy while
/// chunks are read and appended in order: a chunk whose parsing is held up
/// (its thread descheduled) holds back the output, and so the slots, of
/// every chunk after it. A short input needs fewer and smaller chunks, and
/// no more threads than it has chunks.
Layout plan_layout(std::size_t input, std::size_t chunk_bytes) {
    Layout layout;
    layout.chunk_bytes = std::min(std::max<std::size_t>(chunk_bytes, 1), std::max<std::size_t>(input, 64));
    const std::size_t workers = pool_width();
    layout.tokens = std::min({2 * workers + 3, std::size_t{35}, input / layout.chunk_bytes + 2});
    layout.threads = std::min({workers, layout.tokens, input / layout.chunk_bytes + 1});
    return layout;
}

/// The slots of the chunks in flight, all in one block, and beside each slot
/// the one chunk that may use it. Not synchronised: the stages take and give
/// back slots under their lock.
class SlotPool {
public:
    /// A slot holds the bytes a chunk may have when its lines are no longer
    /// than a chunk (a chunk's worth read after a chunk's worth left over;
    /// none when the chunks are views into the input) and the values of
    /// such a chunk when they take at least four bytes each (a digit, a
    /// delimiter and a little more). Chunks of more values (up to four times
    /// their bytes, see `parse`) use memory of their own.
    SlotPool(std::size_t tokens, std::size_t chunk_bytes, bool copies) : slots_(tokens), chunks_(tokens) {
        const std::size_t chunk_capacity = (2 * chunk_bytes + 63) & ~std::size_t{63};
        const std::size_t text_capacity = copies ? chunk_capacity : 0;
        const std::size_t values_capacity = chunk_capacity / 4;
        const std::size_t slot_bytes = text_capacity + values_capacity * sizeof(double);
        block_.resize(tokens * slot_bytes);
        for (std::size_t k = 0; k < tokens; ++k) {
            char* base = block_.data() + k * slot_bytes;
            slots_[k].text = base;
            slots_[k].text_capacity = text_capacity;
            slots_[k].values = reinterpret_cast<double*>(base + text_capacity);
            slots_[k].values_capacity = values_capacity;
            free_.push_back(&slots_[k]);
        }
    }

    bool has_free() const { return !free_.empty(); }

    /// A cleared chunk holding a free slot; one must be free.
    Chunk* take() {
        Slot* slot = free_.back();
        free_.pop_back();
        Chunk* chunk = &chunks_[static_cast<std::size_t>(slot - slots_.data())];
        *chunk = Chunk{};
        chunk->slot = slot;
        return chunk;
    }

    void give_back(const Chunk& chunk) { free_.push_back(chunk.slot); }

private:
    UninitVector<char> block_;
    std::vector<Slot> slots_;
    std::vector<Slot*> free_;
    std::vector<Chunk> chunks_;
};

/// The output stage: takes the parsed chunks in input order and appends
/// their records to the columns up to the first chunk that declined. So the
/// columns hold the records before that chunk, every one as the record
/// reader reads it, and `resume_at` stands just after them, where that
/// reader takes over.
class ColumnSink {
public:
    ColumnSink(std::size_t begin, std::size_t width, std::size_t size_hint)
        : begin_(begin), width_(width), size_hint_(size_hint) {
        result_.resume_at = begin;
    }

    void take(const Chunk& chunk) {
        if (declined_) return;
        if (!chunk.read) {
            declined_ = true;
            return;
        }
        line_feeds_ += chunk.line_feeds;
        if (chunk.rows > 0) {
            append(chunk, chunk.slot->values_for(chunk.rows * width_));
            result_.resume_at = chunk.offset + static_cast<std::size_t>(chunk.e - chunk.b);
            result_.line_feeds = line_feeds_;
        }
    }

    /// The result once every chunk was taken; the read is complete when no
    /// chunk declined and the input did not fail.
    PlainRead finish(std::optional<file_io::FileFailure> failure) {
        result_.failure = std::move(failure);
        result_.complete = !declined_ && !result_.failure;
        return std::move(result_);
    }

private:
    void append(const Chunk& chunk, const double* values) {
        const std::size_t need = appended_ + chunk.rows;
        if (result_.columns.empty()) result_.columns.resize(width_);
        if (need > reserved_) reserve(chunk, need);
        for (std::size_t f = 0; f < width_; ++f) {
            const double* from = values + f * chunk.rows;
            result_.columns[f].insert(result_.columns[f].end(), from, from + chunk.rows);
        }
        appended_ = need;
    }

    /// Room for the records the rest of the input holds at the rate seen up
    /// to the end of `chunk`, so that the columns seldom grow again; never
    /// more than the most records the input's bytes can hold (see `parse`).
    /// The fresh pages of the columns are faulted in ahead of the appends,
    /// on other cores where there are any (see `FaultAhead`).
    void reserve(const Chunk& chunk, std::size_t need) {
        const std::size_t chunk_end = chunk.offset + static_cast<std::size_t>(chunk.e - chunk.b);
        const std::size_t seen = chunk_end - begin_;
        const std::size_t total = std::max(size_hint_, chunk_end) - begin_;
        const double rate = static_cast<double>(need) / static_cast<double>(std::max<std::size_t>(seen, 1));
        std::size_t estimate = static_cast<std::size_t>(rate * static_cast<double>(total) * 1.01) + 16;
        estimate = std::min(estimate, (total + 1) / (2 * width_) + 1);
        reserved_ = std::max({need, estimate, reserved_ + reserved_ / 2});
        ahead_.clear();  // its helpers stop before the columns move
        for (auto& column : result_.columns) {
            reserve_large(column, reserved_);
            const std::size_t fresh = (reserved_ - column.size()) * sizeof(double);
            if (fresh >= kPrefaultBytes) {
                ahead_.push_back(std::make_unique<FaultAhead>(column.data() + column.size(), fresh));
            }
        }
    }

    PlainRead result_;
    std::size_t begin_;
    std::size_t width_;
    std::size_t size_hint_;
    std::size_t appended_ = 0;     ///< records appended to the columns
    std::uint64_t line_feeds_ = 0;  ///< in the chunks taken
    std::size_t reserved_ = 0;     ///< records the columns have room for
    bool declined_ = false;
    std::vector<std::unique_ptr<FaultAhead>> ahead_;  ///< after the columns: ends first
};

/// Runs the stages on every thread of the reading, one chunk at a time: a
/// thread reads the next chunk (one thread at a time, in input order),
/// parses it (all threads at once), and hands it to the output, which takes
/// the chunks in input order on whichever thread finds the next one ready.
/// A chunk holds one of the slots until its output; with no slot free,
/// reading waits. So the chunks in flight lie within `tokens` of the next
/// one out, and `ready_` holds chunk k at k % tokens.
template <class Feed>
class Stages {
public:
    Stages(Feed& feed, SlotPool& pool, ColumnSink& sink, const Layout& layout, char delimiter, std::size_t width)
        : feed_(feed), pool_(pool), sink_(sink), layout_(layout), delimiter_(delimiter), width_(width),
          ready_(layout.tokens, nullptr) {}

    /// The work of one thread, until the input has ended, a chunk has
    /// declined or a thread failed. A failure (an exception) stops the
    /// reading and the output on every thread and reaches the caller.
    void run() {
        try {
            while (Chunk* chunk = read_next()) {
                parse(*chunk, delimiter_, width_, first_declined_);
                if (!chunk->read) note_declined(*chunk);
                deliver(chunk);
            }
        } catch (...) {
            {
                const std::lock_guard<std::mutex> hold(lock_);
                failed_ = true;
            }
            freed_.notify_all();  // threads waiting for a slot give up
            throw;
        }
    }

private:
    /// The reading stage: the next chunk of the input in a free slot, or
    /// nullptr when the input has ended, a chunk has declined (the chunks
    /// after it count for nothing) or another thread failed.
    Chunk* read_next() {
        lock_soon(input_lock_);
        const std::lock_guard<std::mutex> serial(input_lock_, std::adopt_lock);
        if (input_over_ || first_declined_.load(std::memory_order_relaxed) < kNone) {
            input_over_ = true;
            return nullptr;
        }
        Chunk* chunk;
        {
            std::unique_lock<std::mutex> hold(lock_);
            wait_soon(freed_, hold, [&] { return failed_ || pool_.has_free(); });
            if (failed_) return nullptr;
            chunk = pool_.take();
        }
        chunk->index = next_index_;
        if (!feed_.next(*chunk, layout_.chunk_bytes)) {
            input_over_ = true;
            const std::lock_guard<std::mutex> hold(lock_);
            pool_.give_back(*chunk);
            freed_.notify_one();
            return nullptr;
        }
        ++next_index_;
        return chunk;
    }

    /// Lowers `first_declined_` to the chunk's index: the output stops at
    /// the first chunk that declined, so the chunks after the lowest one
    /// known need not be parsed.
    void note_declined(const Chunk& chunk) {
        std::size_t seen = first_declined_.load();
        while (chunk.index < seen && !first_declined_.compare_exchange_weak(seen, chunk.index)) {
        }
    }

    /// Leaves a parsed chunk to the output, and runs the output on this
    /// thread while the next chunk due is ready and no other thread runs it.
    /// The sink is used outside the lock: `outputting_` keeps it to one
    /// thread at a time.
    void deliver(Chunk* chunk) {
        std::unique_lock<std::mutex> hold(lock_);
        ready_[chunk->index % layout_.tokens] = chunk;
        if (outputting_) return;
        outputting_ = true;
        while (!failed_ && ready_[next_out_ % layout_.tokens] != nullptr) {
            Chunk* due = std::exchange(ready_[next_out_ % layout_.tokens], nullptr);
            hold.unlock();
            sink_.take(*due);
            hold.lock();
            pool_.give_back(*due);
            ++next_out_;
            freed_.notify_one();
        }
        outputting_ = false;
    }

    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

    Feed& feed_;
    SlotPool& pool_;
    ColumnSink& sink_;
    const Layout layout_;
    const char delimiter_;
    const std::size_t width_;
    /// The lowest index of a chunk known to have declined, or `kNone`. Read
    /// at every record by every parsing thread, so it keeps a cache line of
    /// its own, apart from the locks every chunk takes.
    alignas(64) std::atomic<std::size_t> first_declined_{kNone};

    alignas(64) std::mutex input_lock_;  ///< one reader at a time: the feed and the two below
    std::size_t next_index_ = 0;
    bool input_over_ = false;

    std::mutex lock_;  ///< the slots, the ones below and the output's turn
    std::condition_variable freed_;
    std::vector<Chunk*> ready_;  ///< parsed chunks waiting for their output
    std::size_t next_out_ = 0;
    bool outputting_ = false;
    bool failed_ = false;
};

/// Reads the records from `begin` on, as the feed hands out their chunks.
template <class Feed>
PlainRead read_chunks(Feed& feed, std::size_t begin, char delimiter, std::size_t width, std::size_t chunk_bytes) {
    const std::size_t input = std::max(feed.size_hint(), begin) - begin;
    const Layout layout = plan_layout(input, chunk_bytes);
    SlotPool pool(layout.tokens, layout.chunk_bytes, Feed::kCopies);
    ColumnSink sink(begin, width, feed.size_hint());
    Stages<Feed> stages(feed, pool, sink, layout, delimiter, width);
    run_on_workers(static_cast<unsigned>(layout.threads), [&](unsigned) { stages.run(); });
    return sink.finish(feed.failure());
}

}  // namespace

PlainRead read_plain_records(std::string_view text, std::size_t begin, char delimiter, std::size_t width,
                             std::size_t chunk_bytes) {
    TextFeed feed(text, begin);
    return read_chunks(feed, begin, delimiter, width, chunk_bytes);
}

PlainRead read_plain_records(file_io::ReadFile& file, std::string_view head, std::size_t begin, char delimiter,
                             std::size_t width, std::size_t chunk_bytes) {
    FileFeed feed(file, head, begin);
    return read_chunks(feed, begin, delimiter, width, chunk_bytes);
}

}  // namespace korvel::signal::detail
