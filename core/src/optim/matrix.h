// Dense matrices of the synthesis numerics: lists of rows of 64-bit floats,
// as callers hand them over. Rows may differ in length until a routine checks
// the shape it needs.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace korvel::optim {

using Matrix = std::vector<std::vector<double>>;

/// Whether `m` has exactly `rows` rows, each of `width` entries.
inline bool has_shape(const Matrix& m, std::size_t rows, std::size_t width) {
    return m.size() == rows &&
           std::all_of(m.begin(), m.end(), [&](const std::vector<double>& row) { return row.size() == width; });
}

/// The length of the first row, 0 without rows: the column count that shape
/// messages show, also when a later row is the one of the wrong length.
inline std::size_t first_row_width(const Matrix& m) { return m.empty() ? 0 : m[0].size(); }

}  // namespace korvel::optim
