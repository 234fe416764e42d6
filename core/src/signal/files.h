// Trace files: the reader is chosen by the file's extension.
//
//   csv, txt  delimited text with the comma      tsv      with the tab
//   mat       MATLAB level 5                     db, sqlite, sqlite3  SQLite
//   h5, hdf5, pq, parquet, ipc, arrow, feather, mcap: recognized and refused
//
// Every failure is an `err::TraceRead` carrying the path as given. The
// extension is `file_io::file_extension` (file_io.h).
#pragma once

#include <string_view>

#include "error.h"
#include "signal/trace.h"

namespace korvel::signal {

/// Reads the trace stored at `path`, dispatching on the lower-cased
/// extension.
Result<Trace> read_trace_file(std::string_view path);

}  // namespace korvel::signal
