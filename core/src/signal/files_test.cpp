/*
 * Feeds small real files, and some paths that cannot be read, to the trace readers and compares
 * the outcome with an exact trace or an exact failure. Files are made in a scratch directory
 * private to the test: text is written as bytes, while databases are built through the SQLite
 * library, so the reader meets genuine ones. Two helpers do the comparing, one for a trace and one
 * for message, path and row. Most checks go through the extension dispatch; the table of good
 * databases calls the SQLite reader directly.
 */
#include "signal/files.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "signal/sqlite_reader.h"
#include "signal/test_support.h"
#include "unicode.h"

namespace korvel::signal {
namespace {

using testing_support::ScratchDir;

// Checks success before dereferencing the result. The fatal assertion leaves only this helper, so
// a failing case does not stop the loop that called it; `label` tells which case failed.
void expect_trace(const Result<Trace>& r, const std::vector<double>& times, const NamedColumns& columns,
                  const std::string& label) {
    ASSERT_TRUE(r.ok()) << label << ": " << r.error().message();
    testing_support::expect_trace(*r, times, columns, label);
}

// Compares the whole message, not a part of it. `row` defaults to nullopt, which is itself an
// expectation: a failure not tied to a data record must carry no row.
void expect_failure(const Result<Trace>& r, const std::string& message, const std::string& path,
                    std::optional<std::uint64_t> row = std::nullopt) {
    ASSERT_FALSE(r.ok()) << path;
    const auto* e = r.error().get_if<err::TraceRead>();
    ASSERT_NE(e, nullptr) << path;
    EXPECT_EQ(e->message, message) << path;
    // The expected path is the lossy UTF-8 form of the one passed in; for a path that is already
    // valid UTF-8 the two are the same bytes.
    EXPECT_EQ(e->path, unicode::utf8_lossy(path)) << path;
    EXPECT_EQ(e->row, row) << path;
}

// Nothing creates the directory `missing`, so a reader that tried to open one of these paths would
// report an open failure instead of the message expected here.
TEST(TraceFiles, RefusedAndUnknownWithoutOpening) {
    struct Case {
        const char* path;
        const char* message;
    };
    // Only the last path component counts, and a leading dot starts a name rather than an
    // extension, so `.csv` has none. Lower-casing touches ASCII letters only: `XLSX` is reported
    // as `xlsx`, but the bytes C3 89 (a capital E with acute) come back unchanged.
    const Case cases[] = {
        {"missing/a.h5", "HDF5 files need the `hdf5` feature enabled"},
        {"missing/a.HDF5", "HDF5 files need the `hdf5` feature enabled"},
        {"missing/a.pq", "Parquet files need the `parquet` feature enabled"},
        {"missing/a.parquet", "Parquet files need the `parquet` feature enabled"},
        {"missing/a.ipc", "Arrow IPC files need the `arrow` feature enabled"},
        {"missing/a.arrow", "Arrow IPC files need the `arrow` feature enabled"},
        {"missing/a.Feather", "Arrow IPC files need the `arrow` feature enabled"},
        {"missing/a.mcap", "MCAP files need the `mcap` feature enabled"},
        {"missing/a.xlsx", "unrecognized file extension 'xlsx'"},
        {"missing/a.XLSX", "unrecognized file extension 'xlsx'"},
        {"missing/a", "unrecognized file extension ''"},
        {"missing/.csv", "unrecognized file extension ''"},
        {"missing/a.", "unrecognized file extension ''"},
        {"missing/..", "unrecognized file extension ''"},
        {"missing/a.\xC3\x89", "unrecognized file extension '\xC3\x89'"},
    };
    for (const auto& c : cases) expect_failure(read_trace_file(c.path), c.message, c.path);
}

TEST(TraceFiles, DelimitedFiles) {
    ScratchDir dir;
    const std::string csv = "t,x\n0,1\n1,2\n";
    expect_trace(read_trace_file(dir.write("a.csv", csv)), {0, 1}, {{"x", {1, 2}}}, "csv");
    expect_trace(read_trace_file(dir.write("a.CSV", csv)), {0, 1}, {{"x", {1, 2}}}, "CSV");
    expect_trace(read_trace_file(dir.write("a.txt", csv)), {0, 1}, {{"x", {1, 2}}}, "txt");
    // Only the part after the last dot selects the reader. With the tab as delimiter, the comma in
    // `x,y` is part of one column name.
    expect_trace(read_trace_file(dir.write("a.tar.Tsv", "t\tx,y\n0\t1\n")), {0}, {{"x,y", {1}}}, "tsv");
    // 100,000 blank lines separate the header from the single record, which also lacks a final
    // line end. Blank lines yield no records, so one row is expected.
    expect_trace(read_trace_file(dir.write("big.csv", "\xEF\xBB\xBFtime,x\n" + std::string(100000, '\n') + "5,6")),
                 {5}, {{"x", {6}}}, "large");

    // The header is row 1 and `0,1` is row 2, so the bad cell `y` is in row 3; the message takes
    // the column's name from the header.
    const std::string bad = dir.write("bad.csv", "t,x\n0,1\n1,y\n");
    expect_failure(read_trace_file(bad), "row 3: could not parse x value 'y'", bad, 3);
    const std::string empty = dir.write("empty.tsv", "");
    expect_failure(read_trace_file(empty), "the input has no columns", empty);
    // Order is checked when the trace is built, after the records are read, so this failure has no
    // row although a record caused it.
    const std::string dec = dir.write("dec.csv", "t\n1\n0\n");
    expect_failure(read_trace_file(dec), "trace times must strictly increase, but time 0 does not follow 1", dec);

    const std::string missing = dir.path() + "/missing.csv";
    expect_failure(read_trace_file(missing), "could not open the file: No such file or directory", missing);
    const std::string subdir = dir.path() + "/folder.csv";
    ASSERT_EQ(::mkdir(subdir.c_str(), 0700), 0);
    expect_failure(read_trace_file(subdir), "could not open the file: Is a directory", subdir);
    // A NUL byte is refused before any system call: the file before it exists.
    const std::string real = dir.write("x", csv);
    // The explicit length 5 keeps the leading NUL; without it the literal would end there and add
    // nothing to the path.
    const std::string with_nul = real + std::string("\0.csv", 5);
    expect_failure(read_trace_file(with_nul), "could not open the file: path contains a NUL byte", with_nul);
}

TEST(TraceFiles, OnlyRegularFilesAreRead) {
    // A device stands for every file that is neither regular nor a
    // directory; /dev/null cannot hang the test should the check go.
    ScratchDir dir;
    struct Case {
        std::string ext;
        std::string failure;  // the message before the reason
    };
    // One extension for each of the three readers: delimited text, MATLAB and SQLite.
    const Case cases[] = {
        {"csv", "could not open the file"},
        {"mat", "could not open the file"},
        {"db", "could not open the database"},
    };
    for (const auto& c : cases) {
        // The link gives the device a name with the wanted extension, and the file type checked
        // must be that of the link's target.
        const std::string device = dir.path() + "/null." + c.ext;
        ASSERT_EQ(::symlink("/dev/null", device.c_str()), 0);
        expect_failure(read_trace_file(device), c.failure + ": not a regular file", device);
        const std::string folder = dir.path() + "/folder." + c.ext;
        ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
        expect_failure(read_trace_file(folder), c.failure + ": Is a directory", folder);
    }
}

// ---- SQLite databases built through SQLite itself ----

std::string make_db(const ScratchDir& dir, const std::string& name, const std::string& sql) {
    // Non-fatal expectations are used because a fatal one needs a function returning void. The
    // connection is closed before the path is returned, so the reader does not share the file with
    // an open writer.
    const std::string path = dir.path() + "/" + name;
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
    // The message was allocated by SQLite and must be released by it; a null pointer is accepted.
    sqlite3_free(error);
    sqlite3_close(db);
    return path;
}

TEST(SqliteFiles, Tables) {
    ScratchDir dir;
    struct Case {
        const char* label;
        std::string sql;
        std::vector<double> times;
        NamedColumns columns;
    };
    // Values decide whether a column is numeric, not its declared type: `speed` is INTEGER yet
    // yields 3.25, and `label` is dropped for its text despite a NULL. 9007199254740993 is 2^53 +
    // 1, which a double cannot hold, so 9007199254740992 is expected. With no rows nothing marks a
    // column as text, so `b` in the empty table stays as an empty signal.
    const Case cases[] = {
        {"mixed storage classes",
         "CREATE TABLE run (time REAL, speed INTEGER, label TEXT, any);"
         "INSERT INTO run VALUES (0, 1, 'a', 2.5), (1.5, 2, NULL, 3), (2, 3.25, 'c', 9007199254740993);",
         {0, 1.5, 2},
         {{"any", {2.5, 3, 9007199254740992.0}}, {"speed", {1, 2, 3.25}}}},
        {"blob column dropped", "CREATE TABLE b (t, v, raw); INSERT INTO b VALUES (0, 1, x'00ff');",
         {0}, {{"v", {1}}}},
        {"time column by name", "CREATE TABLE m (x, Elapsed); INSERT INTO m VALUES (7, 1), (8, 2);",
         {1, 2}, {{"x", {7, 8}}}},
        {"first table by name", "CREATE TABLE beta (t); CREATE TABLE alpha (t, a);"
                                "INSERT INTO alpha VALUES (1, 2); INSERT INTO beta VALUES (5);",
         {1}, {{"a", {2}}}},
        {"quoted table name", "CREATE TABLE \"a\"\"b\" (t, \"x y\"); INSERT INTO \"a\"\"b\" VALUES (0, 4);",
         {0}, {{"x y", {4}}}},
        {"only the time column numeric", "CREATE TABLE r (time, s); INSERT INTO r VALUES (1, 'x');", {1}, {}},
        {"empty table", "CREATE TABLE e (time REAL, a INTEGER, b TEXT);", {}, {{"a", {}}, {"b", {}}}},
        // SQLite's own tables sort first and are skipped.
        {"sqlite_sequence skipped",
         "CREATE TABLE trace (id INTEGER PRIMARY KEY AUTOINCREMENT, t REAL); INSERT INTO trace (t) VALUES (0);",
         {0}, {{"id", {1}}}},
        {"sqlite_stat1 skipped",
         "CREATE TABLE trace (t, v); CREATE INDEX by_v ON trace (v); INSERT INTO trace VALUES (0, 1); ANALYZE;",
         {0}, {{"v", {1}}}},
    };
    int n = 0;
    for (const auto& c : cases) {
        // The cases share one directory, so each needs its own file name; a reused one would open
        // the earlier database and add to its tables.
        const std::string path = make_db(dir, std::string("db") + std::to_string(n++) + ".sqlite", c.sql);
        expect_trace(read_sqlite_trace(path), c.times, c.columns, c.label);
    }
}

TEST(SqliteFiles, Failures) {
    ScratchDir dir;
    struct Case {
        const char* label;
        std::string sql;
        std::string message;
    };
    // A column holding nothing but NULLs is refused, whereas NULLs among text are dropped with
    // their column. When no name matches a time candidate, the first column is the time, which is
    // why `name` is reported. Dropping the AUTOINCREMENT table leaves only `sqlite_sequence`,
    // which does not count as a table to read.
    const Case cases[] = {
        {"no table", "CREATE VIEW v AS SELECT 1;", "no table to read: Query returned no rows"},
        {"text time column", "CREATE TABLE r (name, v); INSERT INTO r VALUES ('a', 1);",
         "the time column 'name' is not numeric"},
        {"null in a numeric column", "CREATE TABLE r (t, speed, label); INSERT INTO r VALUES (0, NULL, NULL);",
         "column 'speed' has 1 null cell(s); a trace cannot carry a missing value"},
        // The NULL check comes before the time-column check.
        {"null before time kind", "CREATE TABLE r (name, v); INSERT INTO r VALUES ('a', NULL), ('b', NULL);",
         "column 'v' has 2 null cell(s); a trace cannot carry a missing value"},
        {"null time", "CREATE TABLE r (t, v); INSERT INTO r VALUES (NULL, 1);",
         "column 't' has 1 null cell(s); a trace cannot carry a missing value"},
        {"no numeric column", "CREATE TABLE r (s, time); INSERT INTO r VALUES ('x', 'y');",
         "the time column 'time' is not numeric"},
        {"decreasing times", "CREATE TABLE r (t); INSERT INTO r VALUES (2), (1);",
         "trace times must strictly increase, but time 1 does not follow 2"},
        {"only SQLite's own table left",
         "CREATE TABLE trace (id INTEGER PRIMARY KEY AUTOINCREMENT); INSERT INTO trace VALUES (1); DROP TABLE trace;",
         "no table to read: Query returned no rows"},
        {"column name not UTF-8", "CREATE TABLE r (\"\xFF\"); INSERT INTO r VALUES (1);",
         "Invalid UTF-8 sequence in column name"},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string path = make_db(dir, std::string("f") + std::to_string(n++) + ".db", c.sql);
        expect_failure(read_trace_file(path), c.message, path);
    }

    // The extension alone picks the reader. SQLite does not look at the content until the first
    // query, so the failure is worded as one of finding a table, not of opening.
    const std::string text = dir.write("text.db", "t,x\n0,1\n");
    expect_failure(read_trace_file(text), "no table to read: file is not a database", text);
    const std::string missing = dir.path() + "/missing.sqlite3";
    std::string expected = "could not open the database: unable to open database file: ";
    expected += missing;
    expect_failure(read_trace_file(missing), expected, missing);
    // Opening read-only never creates the file.
    EXPECT_NE(::access(missing.c_str(), F_OK), 0);
    const std::string real = make_db(dir, "real.db", "CREATE TABLE r (t); INSERT INTO r VALUES (1);");
    // The files SQLite keeps beside a database must be regular too.
    for (const std::string suffix : {"-journal", "-wal", "-shm"}) {
        // SQLite appends these suffixes to the full file name, as in `real.db-wal`. The message
        // names the file beside, while the failure's path remains the database.
        const std::string beside = real + suffix;
        ASSERT_EQ(::symlink("/dev/null", beside.c_str()), 0);
        expect_failure(read_trace_file(real), "could not open the database: not a regular file: " + beside, real);
        // Each link is removed before the next is made, so one suffix is tested at a time and the
        // read after the loop finds none.
        ASSERT_EQ(::unlink(beside.c_str()), 0);
    }
    // The same database now reads, which shows that the links alone caused the refusals. Its only
    // column is the time, hence no signals.
    expect_trace(read_trace_file(real), {1}, {}, "nothing beside");
    const std::string with_nul = real + std::string("\0x.db", 5);
    expect_failure(read_trace_file(with_nul), "could not open the database: path contains a NUL byte", with_nul);
}

// SQLite can take a name starting with `file:` as a URI. `make_db` passes an absolute path, which
// does not start so; the read must use a relative one, hence the change of directory.
TEST(SqliteFiles, RelativePathStartingWithFileIsAPlainPath) {
    ScratchDir dir;
    make_db(dir, "file:t.db", "CREATE TABLE r (t, v); INSERT INTO r VALUES (1, 2);");
    char* cwd = ::getcwd(nullptr, 0);
    ASSERT_EQ(::chdir(dir.path().c_str()), 0);
    auto r = read_trace_file("file:t.db");
    // The working directory belongs to the whole process, so it is restored before the result is
    // checked.
    EXPECT_EQ(::chdir(cwd), 0);
    std::free(cwd);
    expect_trace(r, {1}, {{"v", {2}}}, "file: path");
}

TEST(SqliteFiles, QuotedIdentifier) {
    EXPECT_EQ(quote_sql_identifier("plain"), "\"plain\"");
    EXPECT_EQ(quote_sql_identifier("a\"b"), "\"a\"\"b\"");
    // The leading quote is doubled inside the enclosing pair, giving three in a row, so the rest
    // stays part of the name instead of becoming SQL.
    EXPECT_EQ(quote_sql_identifier("\"; DROP TABLE x; --"), "\"\"\"; DROP TABLE x; --\"");
    EXPECT_EQ(quote_sql_identifier(""), "\"\"");
}

}  // namespace
}  // namespace korvel::signal
