// Files on disk, read whole or piece by piece: the one opening and reading
// of a file's bytes, the one test of "a regular file", and the extension
// rules that choose a reader from a path.
//
// Only regular files are read: a FIFO may block forever and a device may
// never end, so anything else is refused before any read.
//
// Two path readings decide a file's extension; they differ on purpose and
// both end with the same rule for a file name (`name_extension`):
//
//   path            file_extension  path_extension
//   "x.csv"         "csv"           "csv"
//   "dir/x.tsv/"    "tsv"           "tsv"      one trailing '/' ignored
//   "a//b.mat//"    "mat"           none       only file_extension skips
//   "x.db/."        "db"            none       empty and "." components
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace korvel::file_io {

/// Why a file could not be read: at the open or at a read, with the system's
/// text for the error and its number (0 when the failure is not a system
/// error: a NUL in the path, a file that is not regular or too large).
struct FileFailure {
    bool at_open;
    std::string text;
    int os_error = 0;
};

/// A regular file opened for reading, read from its start piece by piece.
/// `open` makes the checks `read_file` makes before its first read (a NUL in
/// the path, anything but a regular file refused, a FIFO never waited on),
/// so that a reader that wants the bytes in pieces opens files exactly as
/// `read_file` does.
class ReadFile {
public:
    ReadFile() = default;
    ~ReadFile();
    ReadFile(ReadFile&& other) noexcept : fd_(other.fd_), size_(other.size_) { other.fd_ = -1; }
    ReadFile& operator=(ReadFile&&) = delete;
    ReadFile(const ReadFile&) = delete;
    ReadFile& operator=(const ReadFile&) = delete;

    /// Opens `path`; nullopt on success, else why it failed (`at_open` set).
    std::optional<FileFailure> open(std::string_view path);

    /// The file's size when it was opened: a hint, since it may grow or
    /// shrink while it is read.
    std::size_t size_hint() const { return size_; }

    /// Reads up to `bytes` at `to` from where the last read ended (retrying
    /// when interrupted): the count read, 0 at the end of the file, or why
    /// the read failed (`at_open` false).
    std::variant<std::size_t, FileFailure> read(char* to, std::size_t bytes);

    /// Reads the file from `offset` to its end into `out` (a reader going
    /// back to bytes it has read already); on failure `out` holds the bytes
    /// read before it.
    std::optional<FileFailure> read_from(std::size_t offset, std::string& out);

private:
    int fd_ = -1;
    std::size_t size_ = 0;
};

/// Reads the whole file at `path` into `out` with POSIX open/read; after a
/// failed read `out` holds the bytes read before it. Only a regular file is
/// read (anything else fails at the open, see `refuse_non_regular`). A path
/// holding a NUL byte is refused before any system call (a C API would open
/// the shorter path before the NUL). A file longer than `max_bytes` is
/// refused with `too_large_text(max_bytes)`: at the open when its size says
/// so, at the read when it grows past the limit, so that no more than one
/// byte past the limit is ever held.
std::optional<FileFailure> read_file(std::string_view path, std::string& out,
                                     std::size_t max_bytes = static_cast<std::size_t>(-1));

/// The text given for a file longer than `max_bytes`.
std::string too_large_text(std::size_t max_bytes);

/// The reason to refuse the path before opening it: it names something that
/// exists and is not a regular file. A directory gives the system's text for
/// EISDIR, anything else (a FIFO, a device, a socket) `kNotRegularFile`.
/// None for a regular file, and for a path that cannot be examined, whose
/// open then reports why.
std::optional<std::string> refuse_non_regular(const char* path);

/// Whether `path` names an existing regular file (after following links).
/// False for a path holding a NUL byte.
bool is_regular_file(std::string_view path);

/// The text given for a path that holds a NUL byte.
inline constexpr std::string_view kNulInPath = "path contains a NUL byte";

/// The text given for a file that is neither regular nor a directory.
inline constexpr std::string_view kNotRegularFile = "not a regular file";

/// The extension of a file name: the text after its last '.' when that dot
/// is not the name's first character; none otherwise.
std::optional<std::string_view> name_extension(std::string_view name);

/// The extension of the path's file name, its last normal component
/// (separators and "." components are skipped). None when there is no file
/// name (empty path, trailing "..") or the name has no extension. Chooses a
/// trace reader.
std::optional<std::string_view> file_extension(std::string_view path);

/// The extension of the path's final component as written ('/' separated,
/// one trailing '/' ignored). None when that component is "." or "..", or
/// has no extension. Chooses a template reader.
std::optional<std::string_view> path_extension(std::string_view path);

}  // namespace korvel::file_io
