/*
 * Reads one table of a SQLite file into memory and turns its numeric columns into a trace. The
 * path is vetted before SQLite touches it, then one query picks the table and a second walks its
 * rows, sorting each cell by its own type. Verdicts on columns wait until the last row, since a
 * late text cell can still drop a column. Each failure returns an error carrying the path, and the
 * handles are released by their destructors on every return.
 */
#include "signal/sqlite_reader.h"

#include <sqlite3.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "file_io.h"
#include "signal/ingest.h"
#include "unicode.h"

namespace korvel::signal {

namespace {

// Closes on every exit, including a failed open, which usually still leaves a handle to release;
// closing a null handle does nothing.
struct Connection {
    sqlite3* db = nullptr;
    ~Connection() { sqlite3_close_v2(db); }
};

// Declared after the connection wherever it is used, so it is finalized before the connection
// closes.
struct Statement {
    sqlite3_stmt* stmt = nullptr;
    ~Statement() { sqlite3_finalize(stmt); }
};

// A null handle means SQLite could not allocate one. The text belongs to the connection and later
// calls may overwrite it, hence the copy.
std::string db_error(sqlite3* db) {
    const char* text = db != nullptr ? sqlite3_errmsg(db) : nullptr;
    return text != nullptr ? text : "out of memory";
}

// While `numeric` holds, `values` has one entry per row read. Text and blob cells add none, so the
// values of a non-numeric column no longer line up with the rows and must not be used.
struct ColumnState {
    std::string name;
    std::vector<double> values;
    bool numeric = true;
    std::uint64_t nulls = 0;
};

}  // namespace

// For example, a"b becomes "a""b", so a quote inside the name cannot end the identifier early.
std::string quote_sql_identifier(std::string_view name) {
    std::string out = "\"";
    for (char c : name) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return out;
}

Result<Trace> read_sqlite_trace(std::string_view path) {
    // SQLite takes a C string and would stop at the NUL, opening a different file than the one
    // named.
    if (path.find('\0') != std::string_view::npos) {
        return ingest_error("could not open the database: " + std::string(file_io::kNulInPath), path);
    }
    // Builds of SQLite that take URI file names would read a relative path
    // starting with "file:" as a URI; "./" keeps it a plain path.
    std::string open_path(path);
    if (open_path.rfind("file:", 0) == 0) open_path.insert(0, "./");

    // SQLite would block on a FIFO and read a device without end, and it
    // opens the files it keeps beside the database (a hot journal, the
    // write-ahead log and its index) when they exist.
    if (auto why = file_io::refuse_non_regular(open_path.c_str())) {
        return ingest_error("could not open the database: " + *why, path);
    }
    for (const char* suffix : {"-journal", "-wal", "-shm"}) {
        const std::string beside = open_path + suffix;
        if (auto why = file_io::refuse_non_regular(beside.c_str())) {
            return ingest_error("could not open the database: " + *why + ": " + std::string(path) + suffix, path);
        }
    }
    Connection conn;
    int rc = sqlite3_open_v2(open_path.c_str(), &conn.db, SQLITE_OPEN_READONLY, nullptr);
    if (rc != SQLITE_OK) {
        return ingest_error("could not open the database: " + db_error(conn.db) + ": " + std::string(path), path);
    }
    sqlite3_extended_result_codes(conn.db, 1);
    // A database locked by another connection is retried for up to five seconds before a call
    // fails as busy.
    sqlite3_busy_timeout(conn.db, 5000);

    std::string table;
    {
        Statement q;
        // The tables SQLite keeps for itself (sqlite_sequence, sqlite_stat1,
        // ...) carry no trace; SQLite reserves their prefix in any case.
        const char* sql =
            "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\' "
            "ORDER BY name LIMIT 1";
        // The escaped underscore matches only itself; a bare one is a LIKE wildcard and would also
        // hide a table named "sqliteX".
        if (sqlite3_prepare_v2(conn.db, sql, -1, &q.stmt, nullptr) != SQLITE_OK) {
            return ingest_error("no table to read: " + db_error(conn.db), path);
        }
        rc = sqlite3_step(q.stmt);
        if (rc == SQLITE_DONE) return ingest_error("no table to read: Query returned no rows", path);
        if (rc != SQLITE_ROW) return ingest_error("no table to read: " + db_error(conn.db), path);
        if (sqlite3_column_type(q.stmt, 0) != SQLITE_TEXT) {
            return ingest_error("no table to read: the table name is not text", path);
        }
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(q.stmt, 0));
        // Asked for after the text, because fetching the text may convert it to UTF-8 and change
        // its length.
        const int bytes = sqlite3_column_bytes(q.stmt, 0);
        if (text == nullptr) return ingest_error("no table to read: " + db_error(conn.db), path);
        // Copied now, since the pointer dies with the statement at the end of this block.
        table.assign(text, static_cast<std::size_t>(bytes));
        if (!unicode::is_valid_utf8(table)) {
            return ingest_error("no table to read: the table name is not valid UTF-8", path);
        }
    }

    Statement rows;
    const std::string sql = "SELECT * FROM " + quote_sql_identifier(table);
    if (sqlite3_prepare_v2(conn.db, sql.c_str(), static_cast<int>(sql.size()), &rows.stmt, nullptr) != SQLITE_OK) {
        return ingest_error("could not read table '" + table + "': " + db_error(conn.db), path);
    }
    const int ncol = sqlite3_column_count(rows.stmt);
    std::vector<ColumnState> cols(static_cast<std::size_t>(ncol));
    for (int c = 0; c < ncol; ++c) {
        const char* name = sqlite3_column_name(rows.stmt, c);
        if (name == nullptr) return ingest_error(db_error(conn.db), path);
        cols[c].name = name;
        if (!unicode::is_valid_utf8(cols[c].name)) return ingest_error("Invalid UTF-8 sequence in column name", path);
    }

    while ((rc = sqlite3_step(rows.stmt)) == SQLITE_ROW) {
        for (int c = 0; c < ncol; ++c) {
            ColumnState& col = cols[c];
            // SQLite types belong to cells, not columns, so one column may mix integers, floats,
            // text and NULL.
            switch (sqlite3_column_type(rows.stmt, c)) {
                case SQLITE_NULL:
                    // Holds the row's place only; a column with a NULL is either dropped or
                    // refused below, so this NaN does not reach the trace.
                    col.values.push_back(std::numeric_limits<double>::quiet_NaN());
                    ++col.nulls;
                    break;
                case SQLITE_INTEGER:
                    // Integers beyond 2^53 may round: 9007199254740993 becomes 9007199254740992.
                    col.values.push_back(static_cast<double>(sqlite3_column_int64(rows.stmt, c)));
                    break;
                case SQLITE_FLOAT:
                    col.values.push_back(sqlite3_column_double(rows.stmt, c));
                    break;
                default:  // TEXT, BLOB
                    col.numeric = false;
                    break;
            }
        }
    }
    // The loop also ends on an error, and the rows read so far are then discarded rather than
    // returned as a shorter trace.
    if (rc != SQLITE_DONE) return ingest_error(db_error(conn.db), path);

    // Columns with NULL cells first, then the time column's kind.
    for (const auto& col : cols) {
        // Cells 1, NULL, 'x' make a dropped column, not an error, while a column of nothing but
        // NULLs is still numeric and fails here.
        if (col.numeric && col.nulls > 0) {
            return ingest_error("column '" + col.name + "' has " + std::to_string(col.nulls) +
                                    " null cell(s); a trace cannot carry a missing value",
                                path);
        }
    }
    std::vector<std::string> names;
    names.reserve(cols.size());
    for (const auto& col : cols) names.push_back(col.name);
    if (!cols.empty()) {
        // Searched among all the columns, dropped ones included, so a text time column is an error
        // instead of another column quietly taking its place. Without a match the first column
        // serves.
        const auto& time_col = cols[find_time_column(names).value_or(0)];
        if (!time_col.numeric) return ingest_error("the time column '" + time_col.name + "' is not numeric", path);
    }

    NamedColumns kept;
    for (auto& col : cols) {
        // Moves the data out of `cols`, so this must stay the last use of it.
        if (col.numeric) kept.emplace_back(std::move(col.name), std::move(col.values));
    }
    return columns_to_trace(std::move(kept), path);
}

}  // namespace korvel::signal
