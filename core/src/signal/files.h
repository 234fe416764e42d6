// Trace files: the reader is chosen by the file's extension.
//
//   csv, txt  delimited text with the comma      tsv      with the tab
//   mat       MATLAB level 5                     db, sqlite, sqlite3  SQLite
//   h5, hdf5, pq, parquet, ipc, arrow, feather, mcap: recognized and refused
//
// Every failure is an `err::TraceRead` carrying the path as given.
#pragma once

#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"
#include "signal/trace.h"

namespace korvel::signal {

/// Reads the trace stored at `path`, dispatching on the lower-cased
/// extension.
Result<Trace> read_trace_file(std::string_view path);

/// The extension of the path's file name: the text after the last dot when
/// that dot is not the name's first character. None when there is no file
/// name (empty path, trailing "..") or no such dot.
std::optional<std::string_view> file_extension(std::string_view path);

namespace detail {

/// Why a file could not be read: at the open or at a read, with the system's
/// text for the error.
struct FileFailure {
    bool at_open;
    std::string text;
};

/// Reads the file at `path` into `out` with POSIX open/read: the whole file,
/// or with `single_read` one read of at most `limit` bytes. A path holding a
/// NUL byte is refused before any system call (a C API would open the shorter
/// path before the NUL).
std::optional<FileFailure> read_file(std::string_view path, std::string& out,
                                     bool single_read = false,
                                     std::size_t limit = std::numeric_limits<std::size_t>::max());

/// The text given for a path that holds a NUL byte.
inline constexpr std::string_view kNulInPath = "path contains a NUL byte";

}  // namespace detail
}  // namespace korvel::signal
