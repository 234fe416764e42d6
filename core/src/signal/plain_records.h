// The fast reading of the data records of delimited text: records without
// quotes whose cells are plain numbers, parsed in chunks on the worker pool
// straight into their columns. Private to the trace ingest.
//
// It decides only the common case. Anything else it declines, and the reader
// then reads the whole text record by record, which gives every error with
// its text and position: a quote anywhere, a record of another width, a cell
// that is no number (or not valid UTF-8). Where it accepts, each value is the
// one the record reader would give: the cells it cannot read cheaply (Unicode
// white space, inf and nan, values out of range) go through the same trimming
// and the same decimal parser.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace korvel::signal::detail {

/// The default size of the chunks handed to the workers.
inline constexpr std::size_t kPlainChunkBytes = std::size_t{1} << 20;

/// Reads the records of `text` from `begin` (the start of a line: just after
/// the header's line end) to the end: one column per field, `width` fields
/// per record, in record order. Nullopt when the text needs the record
/// reader (see above). The text is cut into chunks of about `chunk_bytes` at
/// line ends; the result does not depend on the cut.
std::optional<std::vector<std::vector<double>>> read_plain_records(std::string_view text, std::size_t begin,
                                                                   char delimiter, std::size_t width,
                                                                   std::size_t chunk_bytes = kPlainChunkBytes);

}  // namespace korvel::signal::detail
