/*
 * Loads a trace by choosing a reader from the file extension alone, without looking at the
 * content. MAT and SQLite readers are handed the path, while delimited text is opened here and
 * parsed with a comma or a tab. Each error built here carries the path, whether the extension, the
 * file access or the parsing failed.
 */
#include "signal/files.h"

#include "file_io.h"
#include "signal/ingest.h"
#include "signal/mat.h"
#include "signal/sqlite_reader.h"

namespace korvel::signal {

namespace {

enum class Reader { Comma, Tab, Mat, Sqlite };

struct Refused {
    std::string_view extension;
    const char* message;
};

// Matched against the lower-cased extension, so entries must be lower case to be found.
constexpr Refused kRefused[] = {
    {"h5", "HDF5 files need the `hdf5` feature enabled"},
    {"hdf5", "HDF5 files need the `hdf5` feature enabled"},
    {"pq", "Parquet files need the `parquet` feature enabled"},
    {"parquet", "Parquet files need the `parquet` feature enabled"},
    {"ipc", "Arrow IPC files need the `arrow` feature enabled"},
    {"arrow", "Arrow IPC files need the `arrow` feature enabled"},
    {"feather", "Arrow IPC files need the `arrow` feature enabled"},
    {"mcap", "MCAP files need the `mcap` feature enabled"},
};

}  // namespace

Result<Trace> read_trace_file(std::string_view path) {
    std::string ext(file_io::file_extension(path).value_or(""));
    // Folds ASCII letters only, independent of the locale, so "CSV" and "csv" choose the same
    // reader.
    for (char& c : ext) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    Reader reader;
    if (ext == "csv" || ext == "txt") {
        reader = Reader::Comma;
    } else if (ext == "tsv") {
        reader = Reader::Tab;
    } else if (ext == "mat") {
        reader = Reader::Mat;
    } else if (ext == "db" || ext == "sqlite" || ext == "sqlite3") {
        reader = Reader::Sqlite;
    } else {
        for (const auto& r : kRefused) {
            if (r.extension == ext) return ingest_error(r.message, path);
        }
        return ingest_error("unrecognized file extension '" + ext + "'", path);
    }
    switch (reader) {
        case Reader::Mat: return read_mat_trace(path);
        case Reader::Sqlite: return read_sqlite_trace(path);
        case Reader::Comma:
        case Reader::Tab: break;
    }
    const auto unreadable = [&](const file_io::FileFailure& failure) {
        return ingest_error("could not open the file: " + failure.text, path);
    };
    file_io::ReadFile file;
    if (auto failure = file.open(path)) return unreadable(*failure);
    auto read = read_delimited_file(file, reader == Reader::Tab ? '\t' : ',');
    // Two failure layers are kept apart: a file that could not be read, and one that was read but
    // did not parse.
    if (const auto* failure = std::get_if<file_io::FileFailure>(&read)) return unreadable(*failure);
    auto& trace = std::get<Result<Trace>>(read);
    if (!trace.ok()) return attach_trace_path(std::move(trace).error(), path);
    // The name refers into the variant, so without the move the trace would be copied.
    return std::move(trace);
}

}  // namespace korvel::signal
