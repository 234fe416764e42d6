#include "file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>  // strerror_r
#include <limits>

namespace korvel::file_io {

namespace {

// strerror_r comes in two shapes (XSI returns int, GNU returns the text).
[[maybe_unused]] const char* strerror_text(int, const char* buf) { return buf; }
[[maybe_unused]] const char* strerror_text(const char* text, const char*) { return text; }

std::string system_error_text(int error) {
    char buf[256] = {0};
    return strerror_text(strerror_r(error, buf, sizeof buf), buf);
}

// Why a file of this type is not read: only a regular file has an end that
// a read reaches (a FIFO may block forever, a device may never end).
std::optional<FileFailure> non_regular_failure(mode_t mode) {
    if (S_ISREG(mode)) return std::nullopt;
    if (S_ISDIR(mode)) return FileFailure{true, system_error_text(EISDIR), EISDIR};
    return FileFailure{true, std::string(kNotRegularFile)};
}

FileFailure system_failure(bool at_open, int error) { return FileFailure{at_open, system_error_text(error), error}; }

}  // namespace

std::string too_large_text(std::size_t max_bytes) {
    return "file is larger than " + std::to_string(max_bytes) + " bytes";
}

std::optional<std::string> refuse_non_regular(const char* path) {
    struct stat st;
    if (::stat(path, &st) != 0) return std::nullopt;
    if (auto failure = non_regular_failure(st.st_mode)) return std::move(failure->text);
    return std::nullopt;
}

ReadFile::~ReadFile() {
    if (fd_ >= 0) ::close(fd_);
}

std::optional<FileFailure> ReadFile::open(std::string_view path) {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    if (path.find('\0') != std::string_view::npos) return FileFailure{true, std::string(kNulInPath)};
    const std::string cpath(path);
    // Refused before the open, which some devices act upon; checked again on
    // the open file, which cannot be swapped. Opening without blocking keeps
    // a FIFO from waiting for a writer.
    struct stat before;
    if (::stat(cpath.c_str(), &before) == 0) {
        if (auto failure = non_regular_failure(before.st_mode)) return failure;
    }
    int raw;
    do {
        raw = ::open(cpath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    } while (raw < 0 && errno == EINTR);
    if (raw < 0) return system_failure(true, errno);
    fd_ = raw;
    const auto fail = [this](std::optional<FileFailure> failure) {
        ::close(fd_);
        fd_ = -1;
        return failure;
    };
    struct stat st;
    if (::fstat(fd_, &st) != 0) return fail(system_failure(true, errno));
    if (auto failure = non_regular_failure(st.st_mode)) return fail(std::move(failure));
    const int flags = ::fcntl(fd_, F_GETFL);
    if (flags < 0 || ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK) < 0) return fail(system_failure(true, errno));
    size_ = st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0;
    return std::nullopt;
}

std::variant<std::size_t, FileFailure> ReadFile::read(char* to, std::size_t bytes) {
    while (true) {
        const ssize_t got = ::read(fd_, to, bytes);
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno != EINTR) return system_failure(false, errno);
    }
}

namespace {

/// Reads `file` from where it stands to its end into `out` (cleared first),
/// expecting about `expected` bytes; a file that holds more than `max_bytes`
/// fails with `too_large_text` once one byte past the limit is read.
std::optional<FileFailure> read_to_end(ReadFile& file, std::string& out, std::size_t expected,
                                       std::size_t max_bytes) {
    // The size is a hint: the file may grow or shrink while it is read. One
    // byte more than the size lets the read that finds the end go without
    // growing the buffer. Never more than one byte past the limit, which is
    // how a file that grew past it is told from one that ends at it.
    const std::size_t cap = max_bytes == static_cast<std::size_t>(-1) ? max_bytes : max_bytes + 1;
    out.resize(std::min(expected > 0 ? expected + 1 : 65536, cap));
    std::size_t used = 0;
    while (true) {
        if (used == out.size()) {
            if (used > max_bytes) {
                out.clear();
                return FileFailure{false, too_large_text(max_bytes)};
            }
            out.resize(std::min(out.size() * 2, cap));
        }
        auto got = file.read(out.data() + used, out.size() - used);
        if (auto* failure = std::get_if<FileFailure>(&got)) {
            out.resize(used);
            return std::move(*failure);
        }
        const std::size_t n = std::get<std::size_t>(got);
        if (n == 0) break;
        used += n;
    }
    out.resize(used);
    return std::nullopt;
}

}  // namespace

std::optional<FileFailure> ReadFile::read_from(std::size_t offset, std::string& out) {
    out.clear();
    if (offset > static_cast<std::size_t>(std::numeric_limits<off_t>::max())) return system_failure(false, EOVERFLOW);
    if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) return system_failure(false, errno);
    return read_to_end(*this, out, size_ > offset ? size_ - offset : 0, static_cast<std::size_t>(-1));
}

std::optional<FileFailure> read_file(std::string_view path, std::string& out, std::size_t max_bytes) {
    out.clear();
    ReadFile file;
    if (auto failure = file.open(path)) return failure;
    if (file.size_hint() > max_bytes) return FileFailure{true, too_large_text(max_bytes)};
    return read_to_end(file, out, file.size_hint(), max_bytes);
}

bool is_regular_file(std::string_view path) {
    if (path.find('\0') != std::string_view::npos) return false;
    const std::string cpath(path);
    struct stat st;
    return ::stat(cpath.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<std::string_view> name_extension(std::string_view name) {
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return name.substr(dot + 1);
}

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
    return name_extension(name);
}

std::optional<std::string_view> path_extension(std::string_view path) {
    if (!path.empty() && path.back() == '/') path.remove_suffix(1);
    const std::size_t slash = path.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (last == "." || last == "..") return std::nullopt;
    return name_extension(last);
}

}  // namespace korvel::file_io
