#include "signal/trace.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <thread>
#include <utility>

#include "large_buffer.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace korvel::signal {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Failures are rare, so the checks run over blocks without an early exit;
// only a failing block is walked again in order, to report its first failure
// exactly as a plain walk would. The copies below check each block right
// after copying it, while it is in the first-level cache.
constexpr std::size_t kCheckBlock = 1024;

// Threads that copy columns while the calling thread copies the times; each
// copy from `kFaultAheadBytes` up has a helper of its own faulting its pages
// in ahead, so this makes twice as many threads at most.
constexpr std::size_t kCopyWorkers = 3;

// Columns from this size up are copied by those threads; below it, starting
// a thread costs about what copying at the same time saves.
constexpr std::size_t kCopyAheadBytes = std::size_t{512} << 10;

// x * 0 is a zero for a finite x and NaN for an infinity or NaN, so the
// value test ORs these products together (an OR keeps a NaN's all-ones
// exponent and nonzero mantissa, and makes none out of zeros), carrying no
// dependency from one value to the next but the ORs, in two chains.

// Every value of v[0, n) finite.
bool block_is_finite(const double* v, std::size_t n) {
    std::size_t i = 0;
    bool ok = true;
#if defined(__SSE2__)
    const __m128d zero = _mm_setzero_pd();
    __m128d low = zero;
    __m128d high = zero;
    for (; i + 8 <= n; i += 8) {
        low = _mm_or_pd(low, _mm_or_pd(_mm_mul_pd(_mm_loadu_pd(v + i), zero), _mm_mul_pd(_mm_loadu_pd(v + i + 2), zero)));
        high = _mm_or_pd(high,
                         _mm_or_pd(_mm_mul_pd(_mm_loadu_pd(v + i + 4), zero), _mm_mul_pd(_mm_loadu_pd(v + i + 6), zero)));
    }
    const __m128d products = _mm_or_pd(low, high);
    ok = _mm_movemask_pd(_mm_cmpunord_pd(products, products)) == 0;
#endif
    for (; i < n; ++i) ok &= v[i] * 0.0 == 0.0;
    return ok;
}

// Every time of v[0, n) finite and greater than its predecessor, the first
// compared with `before` (-inf at the start of a trace, else a finite time).
// The steps alone test finiteness but for the last time: no time is less
// than -inf or greater than +inf, and every comparison with NaN is false, so
// a NaN or an infinity anywhere else breaks a step on one side of it.
bool block_is_finite_increasing(const double* v, std::size_t n, double before) {
    std::size_t i = 0;
    bool ok = true;
#if defined(__SSE2__)
    __m128d low = _mm_setzero_pd();
    __m128d high = low;
    __m128d previous = _mm_set1_pd(before);  // the high lane holds the time before v[i]
    for (; i + 8 <= n; i += 8) {
        const __m128d a = _mm_loadu_pd(v + i);
        const __m128d b = _mm_loadu_pd(v + i + 2);
        const __m128d c = _mm_loadu_pd(v + i + 4);
        const __m128d d = _mm_loadu_pd(v + i + 6);
        // The predecessors of each pair, from the registers: {v[i-1], v[i]}
        // for a, {v[i+1], v[i+2]} for b, and so on.
        low = _mm_or_pd(low, _mm_or_pd(_mm_cmpnlt_pd(_mm_shuffle_pd(previous, a, 1), a),
                                       _mm_cmpnlt_pd(_mm_shuffle_pd(a, b, 1), b)));
        high = _mm_or_pd(high, _mm_or_pd(_mm_cmpnlt_pd(_mm_shuffle_pd(b, c, 1), c),
                                         _mm_cmpnlt_pd(_mm_shuffle_pd(c, d, 1), d)));
        previous = d;
    }
    ok = _mm_movemask_pd(_mm_or_pd(low, high)) == 0;
    if (i > 0) before = v[i - 1];
#endif
    for (; i < n; ++i) {
        ok &= before < v[i];
        before = v[i];
    }
    return ok && (n == 0 || v[n - 1] * 0.0 == 0.0);
}

// The checks of `Trace::create` over times[start, start + len), every time
// before `start` having passed them: the block test, and only when it fails
// a walk in index order for the first failure (finiteness first at each
// index, then the step).
Result<void> check_time_block(const double* times, std::size_t start, std::size_t len) {
    const double before = start > 0 ? times[start - 1] : -kInf;
    if (block_is_finite_increasing(times + start, len, before)) return {};
    for (std::size_t i = start; i < start + len; ++i) {
        if (!std::isfinite(times[i])) return err::NonFinite{"time", times[i]};
        if (i > 0 && !(times[i - 1] < times[i])) return err::NonIncreasingTime{times[i - 1], times[i]};
    }
    return {};
}

// The value checks of `Trace::check_signal` over values[start, start + len).
Result<void> check_value_block(const double* values, std::size_t start, std::size_t len) {
    if (block_is_finite(values + start, len)) return {};
    for (std::size_t i = start; i < start + len; ++i) {
        if (!std::isfinite(values[i])) return err::NonFinite{"value", values[i]};
    }
    return {};
}

// Copies `src` block by block into fresh storage and runs check(storage,
// start, len) over each block of the copy right after copying it, while it
// is in cache: the source is read from memory once, and the values checked
// are exactly those kept (whatever happens to the source meanwhile). Stops
// at the first failure.
template <class Check>
Result<std::vector<double>> copy_checked(std::span<const double> src, Check check) {
    std::vector<double> out;
    reserve_large(out, src.size());
    // Declared after `out`, so that it stops before the block can be freed.
    const FaultAhead ahead(out.data(), src.size() * sizeof(double));
    for (std::size_t start = 0; start < src.size(); start += kCheckBlock) {
        const std::size_t len = std::min(kCheckBlock, src.size() - start);
        const auto first = src.begin() + static_cast<std::ptrdiff_t>(start);
        out.insert(out.end(), first, first + static_cast<std::ptrdiff_t>(len));
        if (auto checked = check(out.data(), start, len); !checked.ok()) return std::move(checked).error();
    }
    return out;
}

}  // namespace

Result<Trace> Trace::create(std::vector<double> times) {
    const std::size_t n = times.size();
    for (std::size_t start = 0; start < n; start += kCheckBlock) {
        const std::size_t len = std::min(kCheckBlock, n - start);
        if (auto checked = check_time_block(times.data(), start, len); !checked.ok()) {
            return std::move(checked).error();
        }
    }
    Trace t;
    t.times_ = std::move(times);
    return t;
}

Result<Trace> Trace::create_copy(std::span<const double> times) {
    auto copy = copy_checked(times, check_time_block);
    if (!copy.ok()) return std::move(copy).error();
    Trace t;
    t.times_ = std::move(copy).value();
    return t;
}

Result<Trace> Trace::create_copy(std::span<const double> times, std::span<const std::span<const double>> columns,
                                 std::vector<CopiedColumn>& copies) {
    copies.clear();
    copies.reserve(columns.size());
    std::vector<std::size_t> ahead;  // the columns copied by the workers, taken in order
    for (std::size_t i = 0; i < columns.size(); ++i) {
        copies.push_back(CopiedColumn(columns[i]));
        if (columns[i].size() == times.size() && columns[i].size() >= kCopyAheadBytes / sizeof(double)) {
            ahead.push_back(i);
        }
    }
    std::atomic<std::size_t> next{0};
    std::atomic<bool> abandon{false};
    const auto work = [&] {
        while (!abandon.load(std::memory_order_relaxed)) {
            const std::size_t k = next.fetch_add(1, std::memory_order_relaxed);
            if (k >= ahead.size()) return;
            CopiedColumn& c = copies[ahead[k]];
            try {
                c.copy_ = copy_checked(c.source_, check_value_block);
            } catch (...) {
                c.failure_ = std::current_exception();
            }
        }
    };
    // Joins the workers however the times' copy ends (it may throw).
    struct Workers {
        std::vector<std::thread> threads;
        ~Workers() {
            for (std::thread& t : threads) t.join();
        }
    } workers;
    try {
        const std::size_t count = std::min(ahead.size(), kCopyWorkers);
        workers.threads.reserve(count);
        for (std::size_t i = 0; i < count; ++i) workers.threads.emplace_back(work);
    } catch (...) {
        // Fewer workers, or none: this thread copies what they leave.
    }
    Result<Trace> trace = [&] {
        try {
            return create_copy(times);
        } catch (...) {
            abandon.store(true, std::memory_order_relaxed);
            throw;
        }
    }();
    // Once the times have failed the columns are of no use; otherwise this
    // thread joins in with the columns not taken yet.
    if (trace.ok()) {
        work();
    } else {
        abandon.store(true, std::memory_order_relaxed);
    }
    return trace;
}

Result<Trace::CheckedColumn> Trace::check_column_copied(std::string name, CopiedColumn column) const {
    if (!column.copy_ && !column.failure_) return check_column_copy(std::move(name), column.source_);
    if (column.source_.size() != times_.size()) {
        return err::SignalLengthMismatch{std::move(name), times_.size(), column.source_.size()};
    }
    if (column.failure_) std::rethrow_exception(column.failure_);
    if (!column.copy_->ok()) return std::move(*column.copy_).error();
    return CheckedColumn(std::move(name), std::move(*column.copy_).value());
}

Trace Trace::indexed(std::size_t len) {
    Trace t;
    t.times_.resize(len);
    for (std::size_t i = 0; i < len; ++i) t.times_[i] = static_cast<double>(i);
    return t;
}

Result<void> Trace::check_signal(std::string_view name, std::span<const double> values) const {
    if (values.size() != times_.size()) {
        return err::SignalLengthMismatch{std::string(name), times_.size(), values.size()};
    }
    const std::size_t n = values.size();
    for (std::size_t start = 0; start < n; start += kCheckBlock) {
        const std::size_t len = std::min(kCheckBlock, n - start);
        if (auto checked = check_value_block(values.data(), start, len); !checked.ok()) return checked;
    }
    return {};
}

Result<void> Trace::add_signal(std::string name, std::vector<double> values) {
    if (auto checked = check_signal(name, values); !checked.ok()) return checked;
    insert_column(std::move(name), std::move(values));
    return {};
}

Result<Trace::CheckedColumn> Trace::check_column(std::string name, std::vector<double> values) const {
    if (auto checked = check_signal(name, values); !checked.ok()) return std::move(checked).error();
    return CheckedColumn(std::move(name), std::move(values));
}

Result<Trace::CheckedColumn> Trace::check_column_copy(std::string name, std::span<const double> values) const {
    if (values.size() != times_.size()) {
        return err::SignalLengthMismatch{std::move(name), times_.size(), values.size()};
    }
    auto copy = copy_checked(values, check_value_block);
    if (!copy.ok()) return std::move(copy).error();
    return CheckedColumn(std::move(name), std::move(copy).value());
}

Result<void> Trace::add_checked_columns(std::vector<CheckedColumn> columns) {
    std::stable_sort(columns.begin(), columns.end(),
                     [](const CheckedColumn& a, const CheckedColumn& b) { return a.name_ < b.name_; });
    for (CheckedColumn& c : columns) {
        if (c.values_.size() != times_.size()) {
            return err::SignalLengthMismatch{c.name_, times_.size(), c.values_.size()};
        }
        insert_column(std::move(c.name_), std::move(c.values_));
    }
    return {};
}

void Trace::insert_column(std::string name, std::vector<double> values) {
    // std::string compares through char_traits<char>, which orders bytes as
    // unsigned values with a prefix first: exactly the byte order we keep.
    auto it = std::lower_bound(names_.begin(), names_.end(), name);
    const auto pos = static_cast<std::size_t>(it - names_.begin());
    if (it != names_.end() && *it == name) {
        columns_[pos] = std::move(values);
        return;
    }
    // Reserve first so that neither insert below can fail after the other;
    // geometrically, since reserving one more slot reallocates every time.
    if (names_.size() == names_.capacity()) names_.reserve(std::max<std::size_t>(4, 2 * names_.size()));
    if (columns_.size() == columns_.capacity()) {
        columns_.reserve(std::max<std::size_t>(4, 2 * columns_.size()));
    }
    names_.insert(names_.begin() + static_cast<std::ptrdiff_t>(pos), std::move(name));
    columns_.insert(columns_.begin() + static_cast<std::ptrdiff_t>(pos), std::move(values));
}

std::optional<std::size_t> Trace::index_of(std::string_view name) const {
    auto it = std::lower_bound(names_.begin(), names_.end(), name,
                               [](const std::string& a, std::string_view b) { return a < b; });
    if (it == names_.end() || *it != name) return std::nullopt;
    return static_cast<std::size_t>(it - names_.begin());
}

const std::vector<double>* Trace::get(std::string_view name) const {
    auto i = index_of(name);
    return i ? &columns_[*i] : nullptr;
}

}  // namespace korvel::signal
