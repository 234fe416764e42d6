#include "signal/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "large_buffer.h"
#include "signal/ingest.h"
#include "signal/mat.h"
#include "signal/sqlite_reader.h"

namespace korvel::signal {

namespace {

// strerror_r comes in two shapes (XSI returns int, GNU returns the text).
[[maybe_unused]] const char* strerror_text(int, const char* buf) { return buf; }
[[maybe_unused]] const char* strerror_text(const char* text, const char*) { return text; }

std::string system_error_text(int error) {
    char buf[256] = {0};
    return strerror_text(strerror_r(error, buf, sizeof buf), buf);
}

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

enum class Reader { Comma, Tab, Mat, Sqlite };

struct Refused {
    std::string_view extension;
    const char* message;
};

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

namespace detail {

namespace {

// Why a file of this type is not read: only a regular file has an end that
// a read reaches (a FIFO may block forever, a device may never end).
std::optional<std::string> non_regular_text(mode_t mode) {
    if (S_ISREG(mode)) return std::nullopt;
    if (S_ISDIR(mode)) return system_error_text(EISDIR);
    return std::string(kNotRegularFile);
}

}  // namespace

std::optional<std::string> refuse_non_regular(const char* path) {
    struct stat st;
    if (::stat(path, &st) != 0) return std::nullopt;
    return non_regular_text(st.st_mode);
}

std::optional<FileFailure> read_file(std::string_view path, std::string& out) {
    out.clear();
    if (path.find('\0') != std::string_view::npos) return FileFailure{true, std::string(kNulInPath)};
    const std::string cpath(path);
    // Refused before the open, which some devices act upon; checked again on
    // the open file, which cannot be swapped. Opening without blocking keeps
    // a FIFO from waiting for a writer.
    if (auto why = refuse_non_regular(cpath.c_str())) return FileFailure{true, std::move(*why)};
    int raw;
    do {
        raw = ::open(cpath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    } while (raw < 0 && errno == EINTR);
    if (raw < 0) return FileFailure{true, system_error_text(errno)};
    Fd fd(raw);
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return FileFailure{true, system_error_text(errno)};
    if (auto why = non_regular_text(st.st_mode)) return FileFailure{true, std::move(*why)};
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) < 0) {
        return FileFailure{true, system_error_text(errno)};
    }
    // The size is a hint: the file may grow or shrink while it is read. One
    // byte more than the size lets the read that finds the end go without
    // growing the buffer.
    const std::size_t size = st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0;
    out.reserve(size > 0 ? size + 1 : 65536);
    advise_huge_pages(out.data(), out.capacity());
    out.resize(size > 0 ? size + 1 : 65536);
    std::size_t used = 0;
    while (true) {
        if (used == out.size()) out.resize(out.size() * 2);
        ssize_t got = ::read(fd.get(), out.data() + used, out.size() - used);
        if (got < 0) {
            if (errno == EINTR) continue;
            const int error = errno;
            out.resize(used);
            return FileFailure{false, system_error_text(error)};
        }
        if (got == 0) break;
        used += static_cast<std::size_t>(got);
    }
    out.resize(used);
    return std::nullopt;
}

}  // namespace detail

std::optional<std::string_view> file_extension(std::string_view path) {
    // The last normal component: separators and "." components are ignored,
    // and a trailing ".." leaves no file name.
    std::string_view name;
    bool have = false;
    std::size_t i = 0;
    while (i < path.size()) {
        std::size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        std::string_view part = path.substr(i, j - i);
        if (!part.empty() && part != ".") {
            name = part;
            have = true;
        }
        i = j + 1;
    }
    if (!have || name == "..") return std::nullopt;
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return name.substr(dot + 1);
}

Result<Trace> read_trace_file(std::string_view path) {
    std::string ext(file_extension(path).value_or(""));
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
    std::string bytes;
    if (auto failure = detail::read_file(path, bytes)) {
        return ingest_error("could not open the file: " + failure->text, path);
    }
    auto trace = read_delimited_trace(bytes, reader == Reader::Tab ? '\t' : ',');
    if (!trace.ok()) return attach_trace_path(std::move(trace).error(), path);
    return trace;
}

}  // namespace korvel::signal
