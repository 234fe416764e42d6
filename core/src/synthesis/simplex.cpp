/*
 * Forwards the overloads without a stop test to the full ones with a constantly false test, and
 * does the dense Gauss-Jordan pivot in place.
 */
#include "synthesis/simplex.h"

namespace korvel::synthesis {

namespace {
constexpr bool never_stop() { return false; }
}  // namespace

bool simplex_iterate(Matrix& rows, std::vector<double>& rhs, std::vector<std::size_t>& basis,
                     const std::vector<double>& cost) {
    return simplex_iterate(rows, rhs, basis, cost, never_stop);
}

void simplex_pivot(Matrix& rows, std::vector<double>& rhs, std::vector<std::size_t>& basis,
                   std::size_t row, std::size_t column) {
    // Copied, since the division below overwrites this entry with 1; it must be nonzero.
    const double p = rows[row][column];
    std::vector<double>& pivot_row = rows[row];
    for (double& entry : pivot_row) entry /= p;
    rhs[row] /= p;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (i == row) continue;
        // Also copied: with f = 3 the loop turns this entry into 3 - 3 * 1 = 0 while later columns
        // still need 3.
        const double f = rows[i][column];
        if (f == 0.0) continue;
        for (std::size_t q = 0; q < pivot_row.size(); ++q) rows[i][q] -= f * pivot_row[q];
        rhs[i] -= f * rhs[row];
    }
    basis[row] = column;
}

LpOutcome solve_lp_relaxation(const MilpProblem& problem) {
    return solve_lp_relaxation(problem, never_stop);
}

}  // namespace korvel::synthesis
