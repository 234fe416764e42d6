// Trace ingest shared by every reader: delimited text (CSV/TSV with a header
// row), the choice of the time column by name, and the conversion of a list
// of named numeric columns into a checked Trace.
//
// Every failure is one `err::TraceRead`. Its `row` is set only for failures
// tied to a data record of delimited text (the header is row 1, the first
// data record row 2); its `path` is set by the file readers.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "error.h"
#include "file_io.h"
#include "signal/trace.h"

namespace korvel::signal {

/// Named columns in source order; names may repeat (a later one replaces an
/// earlier one when the trace is built).
using NamedColumns = std::vector<std::pair<std::string, std::vector<double>>>;

/// Candidate names of the time column, highest priority first. Time values
/// are used as read: no name implies a unit conversion.
inline constexpr std::array<std::string_view, 10> kTimeColumnNames = {
    "time", "timestamp", "t", "time_s", "time_sec",
    "time_ms", "time_ns", "elapsed", "elapsed_time", "epoch",
};

/// Reads delimited text with a header row (`delimiter` is ',' or '\t') into
/// a trace. The time column is chosen by `find_time_column` (else column 0),
/// every other column becomes a signal. Failures carry no path.
Result<Trace> read_delimited_trace(std::string_view text, char delimiter);

/// `read_delimited_trace` over the bytes of an open file (`file` stands at
/// its start), read in pieces as they are parsed, never held whole unless a
/// record needs the record reader early. A failed read is returned as such,
/// for the caller to word.
std::variant<Result<Trace>, file_io::FileFailure> read_delimited_file(file_io::ReadFile& file, char delimiter);

/// The index of the time column: for each candidate in priority order, the
/// first name equal to it after trimming white space and lower-casing.
std::optional<std::size_t> find_time_column(std::span<const std::string> names);

/// `Trace::create(times)` then `add_signal` for each column in order; a
/// CoreError becomes a TraceRead holding that error's message (no row, no
/// path).
Result<Trace> build_trace_from_columns(std::vector<double> times, NamedColumns columns);

/// Picks the time column among `columns` by name (else the first), builds the
/// trace from the rest in order; failures carry `path`. An empty list fails
/// with "the file has no numeric columns".
Result<Trace> columns_to_trace(NamedColumns columns, std::string_view path);

/// The TraceRead failure with no row, `message`, and `path` attached.
CoreError ingest_error(std::string message, std::string_view path);

/// `error` with `path` attached when it is a TraceRead (any earlier path is
/// replaced); any other variant unchanged.
CoreError attach_trace_path(CoreError error, std::string_view path);

/// "row {row}: {message}" as a TraceRead with `row` set.
CoreError row_error(std::uint64_t row, std::string_view message);

namespace detail {

/// `read_delimited_trace` one record at a time, on the calling thread: the
/// reading of the text from where the fast reading of plain records declines
/// it (quotes, failures), and the reference it is tested against.
Result<Trace> read_delimited_records(std::string_view text, char delimiter);

/// `read_delimited_trace` with the data records cut into chunks of about
/// `chunk_bytes` for the workers (the result does not depend on it).
Result<Trace> read_delimited_trace(std::string_view text, char delimiter, std::size_t chunk_bytes);

/// `read_delimited_file` with chunks of about `chunk_bytes` (read so too).
std::variant<Result<Trace>, file_io::FileFailure> read_delimited_file(file_io::ReadFile& file, char delimiter,
                                                                      std::size_t chunk_bytes);

}  // namespace detail

}  // namespace korvel::signal
