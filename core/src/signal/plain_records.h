// The fast reading of the data records of delimited text: records without
// quotes whose cells are plain numbers, parsed in chunks on the worker pool
// straight into their columns. Private to the trace ingest.
//
// It decides only the common case. Anything else it declines, and the reader
// then reads the rest of the text record by record, which gives every error
// with its text and position: a quote anywhere, a record of another width, a
// cell that is no number (or not valid UTF-8). Where it accepts, each value is
// the one the record reader would give: the cells it cannot read cheaply
// (Unicode white space, inf and nan, values out of range) go through the same
// trimming and the same decimal parser.
//
// The bytes come in chunks that end just after the line end that ends a
// record (or hold only line ends), either as views into a text held in memory
// or read from a file into a few buffers that are used again and again, so a
// file is never held whole. One chunk is read while others are parsed; the
// columns grow chunk by chunk, in order, each value written once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "file_io.h"

namespace korvel::signal::detail {

/// The default size of the chunks handed to the workers.
inline constexpr std::size_t kPlainChunkBytes = std::size_t{256} << 10;

/// What the fast reading made of the data records.
struct PlainRead {
    /// One column per field: the records read, in record order (no columns
    /// at all when no record was read).
    std::vector<std::vector<double>> columns;
    /// Whether every record was read. Otherwise the records from `resume_at`
    /// on are the record reader's to read, and those before it were read as
    /// it reads them.
    bool complete = false;
    /// Where the record reader takes over: just after the line end that
    /// ends the last record read (where that reader stands after reading it),
    /// or `begin` when none was read.
    std::size_t resume_at = 0;
    /// The line feeds in [begin, resume_at).
    std::uint64_t line_feeds = 0;
    /// Why reading the file failed; the records then count for nothing.
    std::optional<file_io::FileFailure> failure;
};

/// Reads the records of `text` from `begin` (just after the line end of the
/// header) to the end: one column per field, `width` fields per record. The
/// text is cut into chunks of about `chunk_bytes`; the result does not depend
/// on the cut.
PlainRead read_plain_records(std::string_view text, std::size_t begin, char delimiter, std::size_t width,
                             std::size_t chunk_bytes = kPlainChunkBytes);

/// The same over a file: `head` holds the bytes from the file's start that
/// were read already (the header, up to `begin`, and possibly more), and
/// `file` stands just after them. Offsets are the file's.
PlainRead read_plain_records(file_io::ReadFile& file, std::string_view head, std::size_t begin, char delimiter,
                             std::size_t width, std::size_t chunk_bytes = kPlainChunkBytes);

}  // namespace korvel::signal::detail
