#include "signal/trace.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace korvel::signal {

namespace {

// Failures are rare, so the checks run over blocks without an early exit,
// which the compiler turns into vector compares; only a failing block is
// walked again in order, to report its first failure exactly as a plain walk
// would.
constexpr std::size_t kCheckBlock = 1024;

// A finite x gives x * 0 == 0 and a non-finite one NaN, so a block is finite
// exactly when the sums of these products are 0. Four independent sums let
// the compiler use vector registers without reordering any addition.
bool block_is_finite(const double* v, std::size_t n) {
    double acc[4] = {0.0, 0.0, 0.0, 0.0};
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        for (std::size_t k = 0; k < 4; ++k) acc[k] += v[i + k] * 0.0;
    }
    for (; i < n; ++i) acc[0] += v[i] * 0.0;
    return acc[0] == 0.0 && acc[1] == 0.0 && acc[2] == 0.0 && acc[3] == 0.0;
}

// Every v[i] finite and v[i - 1] < v[i] for 0 < i < n. Between finite
// doubles, a < b exactly when b - a > 0 (a difference is 0 only for equal
// operands, and an overflow keeps its sign), so the smallest difference
// decides.
bool block_is_finite_increasing(const double* v, std::size_t n) {
    if (!block_is_finite(v, n)) return false;
    constexpr double kInf = std::numeric_limits<double>::infinity();
    double low[4] = {kInf, kInf, kInf, kInf};
    std::size_t i = 1;
    for (; i + 4 <= n; i += 4) {
        for (std::size_t k = 0; k < 4; ++k) low[k] = std::min(low[k], v[i + k] - v[i + k - 1]);
    }
    for (; i < n; ++i) low[0] = std::min(low[0], v[i] - v[i - 1]);
    return low[0] > 0.0 && low[1] > 0.0 && low[2] > 0.0 && low[3] > 0.0;
}

}  // namespace

Result<Trace> Trace::create(std::vector<double> times) {
    const std::size_t n = times.size();
    // Blocks overlap by one time, so that every step is inside some block.
    std::size_t start = 0;
    while (start < n) {
        const std::size_t len = std::min(kCheckBlock, n - start);
        if (!block_is_finite_increasing(times.data() + start, len)) break;
        if (start + len == n) {
            start = n;  // all checked
            break;
        }
        start += len - 1;
    }
    for (std::size_t i = start; i < n; ++i) {
        if (!std::isfinite(times[i])) return err::NonFinite{"time", times[i]};
        if (i > 0 && !(times[i - 1] < times[i])) {
            return err::NonIncreasingTime{times[i - 1], times[i]};
        }
    }
    Trace t;
    t.times_ = std::move(times);
    return t;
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
        if (block_is_finite(values.data() + start, len)) continue;
        for (double v : values.subspan(start, len)) {
            if (!std::isfinite(v)) return err::NonFinite{"value", v};
        }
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
