// SQLite databases as traces: the first table (by name, in byte order) is
// read whole, one column per table column.
#pragma once

#include <string>
#include <string_view>

#include "error.h"
#include "signal/trace.h"

namespace korvel::signal {

/// Opens the database read-only (extended result codes, 5000 ms busy
/// time-out), reads the table named first by "SELECT name FROM sqlite_master
/// WHERE type = 'table' ORDER BY name LIMIT 1", keeps its numeric columns and
/// builds the trace. A column with a TEXT or BLOB cell is dropped; a NULL in a
/// kept column or a non-numeric time column fails.
Result<Trace> read_sqlite_trace(std::string_view path);

/// `name` as an SQL quoted identifier: in double quotes, inner ones doubled.
std::string quote_sql_identifier(std::string_view name);

}  // namespace korvel::signal
