// The multivariate signal: strictly increasing finite sample times and named
// finite columns sampled at exactly those times.
//
// Every trace in the library is built through the two checked operations
// `Trace::create` and `Trace::add_signal`, so every holder of a `Trace` may
// rely on the invariants:
//   - every time is finite and each is strictly greater than its predecessor;
//   - every column is exactly as long as the times and holds finite values;
//   - names are unique and kept in ascending byte order (bytes compared as
//     unsigned values, a prefix first), which is the order of every walk.
// Columns are contiguous `std::vector<double>` and are addressed either by
// name (binary search) or by their index in that byte order.
#pragma once

#include <cstddef>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace korvel::signal {

class Trace {
public:
    /// One column as seen by a walk over the trace.
    struct Column {
        const std::string& name;
        const std::vector<double>& values;
    };

    /// The empty trace: no times, no columns.
    Trace() = default;

    /// A trace with the given times and no columns. Checks in index order and
    /// stops at the first failure: at each index finiteness first
    /// (NonFinite "time"), then strict increase over the predecessor
    /// (NonIncreasingTime). An empty list is accepted.
    static Result<Trace> create(std::vector<double> times);

    /// `create` over a copy of `times`, with the same checks in the same
    /// order and the same errors; the copy is checked block by block while
    /// each block is still in cache, so `times` is read once. The values
    /// checked are those copied, whatever happens to `times` meanwhile.
    static Result<Trace> create_copy(std::span<const double> times);

    /// The times 0, 1, ..., len-1 and no columns (valid by construction).
    /// Throws std::bad_alloc (or std::length_error) when len cannot be held.
    static Trace indexed(std::size_t len);

    /// Stores `values` under `name`, replacing the column of that name if it
    /// exists. Fails with SignalLengthMismatch when the length differs from
    /// the number of times (values not looked at), then with NonFinite
    /// "value" for the first non-finite value. On failure the trace is
    /// unchanged.
    Result<void> add_signal(std::string name, std::vector<double> values);

    /// A column that passed the checks of `add_signal` against a trace of
    /// `len` times; only `check_column` makes one, so the values of every
    /// such column are known to be finite.
    class CheckedColumn {
    public:
        const std::string& name() const { return name_; }
    private:
        friend class Trace;
        CheckedColumn(std::string name, std::vector<double> values)
            : name_(std::move(name)), values_(std::move(values)) {}
        std::string name_;
        std::vector<double> values_;
    };

    /// The checks of `add_signal`, in the same order and with the same
    /// errors; on success the column is handed back checked, to be added by
    /// `add_checked_columns` without reading its values again.
    Result<CheckedColumn> check_column(std::string name, std::vector<double> values) const;

    /// `check_column` over a copy of `values`, checked while it is copied as
    /// by `create_copy` (the length first, before any value is read).
    Result<CheckedColumn> check_column_copy(std::string name, std::span<const double> values) const;

    /// Adds checked columns as `add_signal` would in list order (a later
    /// column of a repeated name replaces an earlier one), but sorted by name
    /// first, so that each lands after the names added before it instead of
    /// shifting them all: n log n for n columns, not n squared. Only the
    /// lengths are compared again (a column checked against another trace
    /// may differ): SignalLengthMismatch for the first such column in name
    /// order, the columns before it staying added.
    Result<void> add_checked_columns(std::vector<CheckedColumn> columns);

    /// The values of a column copied and checked as by `check_column_copy`
    /// ahead of the trace that takes them (see `create_copy` with columns),
    /// or the array to copy when it is taken.
    class CopiedColumn {
    private:
        friend class Trace;
        explicit CopiedColumn(std::span<const double> source) : source_(source) {}
        std::span<const double> source_;
        std::optional<Result<std::vector<double>>> copy_;  ///< empty: not copied ahead
        std::exception_ptr failure_;                        ///< what the copy threw
    };

    /// `create_copy(times)`, while other threads copy and check the values
    /// of the arrays among `columns` that are as long as the times (of half
    /// a MiB and more; one thread alone cannot fill fresh memory at memory
    /// speed). `copies` receives one entry per column, in order, for
    /// `check_column_copied`; the arrays not copied ahead (smaller, of
    /// another length, or with no thread to copy them) are read when taken
    /// and must stay unchanged until then. Whatever the columns hold, a
    /// failure of the times is returned as `create_copy` returns it.
    static Result<Trace> create_copy(std::span<const double> times,
                                     std::span<const std::span<const double>> columns,
                                     std::vector<CopiedColumn>& copies);

    /// `check_column_copy` of a column copied by `create_copy`: the same
    /// checks in the same order with the same errors (the length first), and
    /// what its copy threw (out of memory) is thrown here.
    Result<CheckedColumn> check_column_copied(std::string name, CopiedColumn column) const;

    /// The checks of `add_signal` alone, in the same order and with the same
    /// errors, storing nothing.
    Result<void> check_signal(std::string_view name, std::span<const double> values) const;

    /// Number of sample times.
    std::size_t len() const { return times_.size(); }
    /// True when there are no times (columns are not consulted).
    bool is_empty() const { return times_.empty(); }
    const std::vector<double>& times() const { return times_; }

    /// Number of columns.
    std::size_t signal_count() const { return names_.size(); }
    /// The column of exactly this name, or nullptr when there is none.
    const std::vector<double>* get(std::string_view name) const;
    bool contains(std::string_view name) const { return index_of(name).has_value(); }
    /// Position of the name in byte order, or nullopt when absent.
    std::optional<std::size_t> index_of(std::string_view name) const;

    /// Columns by index in byte order (index < signal_count()).
    const std::string& name_at(std::size_t index) const { return names_[index]; }
    const std::vector<double>& values_at(std::size_t index) const { return columns_[index]; }
    Column column_at(std::size_t index) const { return {names_[index], columns_[index]}; }
    /// The names in ascending byte order.
    const std::vector<std::string>& names() const { return names_; }

    /// Walks the columns in ascending byte order of their names.
    class Iterator {
    public:
        Iterator(const Trace* t, std::size_t i) : t_(t), i_(i) {}
        Column operator*() const { return t_->column_at(i_); }
        Iterator& operator++() { ++i_; return *this; }
        bool operator==(const Iterator& o) const { return i_ == o.i_; }
        bool operator!=(const Iterator& o) const { return i_ != o.i_; }
    private:
        const Trace* t_;
        std::size_t i_;
    };
    Iterator begin() const { return {this, 0}; }
    Iterator end() const { return {this, names_.size()}; }

    /// TRUSTED, NOT VALIDATED: the values of column `index` for rewriting in
    /// place. The length cannot change through the span; the caller promises
    /// that every value it writes is finite. Meant for producers (lifting)
    /// that compute finite values by construction and must not pay a copy.
    std::span<double> values_mut_unchecked(std::size_t index) { return columns_[index]; }

    /// Copies are deep (the trace owns its lists); `Trace(const Trace&)` does
    /// the same, this spells it out at call sites.
    Trace copy() const { return *this; }

private:
    std::vector<double> times_;
    std::vector<std::string> names_;           ///< ascending byte order
    std::vector<std::vector<double>> columns_;  ///< parallel to names_

    /// Stores a column whose checks have passed.
    void insert_column(std::string name, std::vector<double> values);
};

}  // namespace korvel::signal
