// MATLAB level-5 MAT files: the numeric arrays of a file, and the trace they
// make.
//
// The reader takes the whole file in memory and trusts nothing in it: every
// tag size is checked against the bytes that remain before anything is
// allocated, dimension products are overflow-checked, and compressed elements
// are inflated to the end of their zlib stream, which must end with the
// element and match its check value. Only the inner element (the size its
// tag declares, which must be reachable by deflate from the compressed bytes)
// is kept; output grows as the stream really produces it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "error.h"
#include "signal/trace.h"

namespace korvel::signal {

/// Numeric array classes, valued as in the file format.
enum class MatClass : std::uint8_t {
    Double = 6, Single, Int8, UInt8, Int16, UInt16, Int32, UInt32, Int64, UInt64,
};

/// One numeric array: its values were converted to the array's class and then
/// to double (64-bit integers to the nearest double), in stored (column-major)
/// order.
struct MatArray {
    std::string name;
    std::vector<std::uint64_t> dims;
    MatClass cls;
    std::vector<double> real;
    std::optional<std::vector<double>> imag;
};

enum class MatFailure { Io, Parse, Conversion, Internal };

/// "An I/O error occurred", "An error occurred while parsing the file", ...
const char* mat_failure_text(MatFailure failure);

/// Receives one line (without its line break) per top-level data element that
/// is neither a matrix nor compressed; such elements are skipped.
using MatNotice = std::function<void(std::string_view line)>;

/// Writes the line and a line break to standard output and flushes it.
void print_mat_notice(std::string_view line);

/// The numeric arrays of a level-5 MAT file held in `bytes`, in file order.
/// Character, cell, structure, object, sparse and opaque arrays are skipped.
std::variant<std::vector<MatArray>, MatFailure> read_mat_arrays(std::string_view bytes,
                                                                const MatNotice& notice);

/// The trace of the MAT file at `path`: the time array chosen by name (else
/// the first array), every other array a signal of its real part.
Result<Trace> read_mat_trace(std::string_view path);

}  // namespace korvel::signal
