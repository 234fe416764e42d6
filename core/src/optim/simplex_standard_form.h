// The standard form of a program under given variable bounds, which the
// simplex pivots: every variable mapped onto columns that are at least 0,
// every row given a slack (unless it is an equality) and an artificial
// column, and every row's right-hand side made at least 0 by its sign. Here
// too is the way back: a tableau's point and prices read as the program's
// values and row multipliers.
//
// Columns, in order: the structural ones (a variable with a finite lower
// bound is shifted by it, y = x - lower; one with only a finite upper bound
// is reflected at it, y = upper - x; a free one is split, x = y+ - y-), then
// the slacks (the bound rows' first), then an artificial column per row.
// Rows, in order: a bound row y + s = upper - lower per variable boxed on
// both sides, then the program's rows. How a program row's terms land on
// these columns is stated once, in `for_each_entry`, which the initial
// tableau and both certificates read; a second copy of the mapping could
// drift from the first and let a certificate prove something of another
// program.
//
// Each row of the initial tableau is the row as written times its sign
// (`sign`), so the artificial columns start as the identity and basic at
// right-hand sides at least 0. Where every coefficient is finite, a split
// variable's second column and each artificial column beside a slack are
// linked to the column they are a multiple of (see `Tableau`).
#pragma once

#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "optim/milp_problem.h"
#include "optim/simplex.h"
#include "optim/simplex_tableau.h"

namespace korvel::optim::simplex {

enum class ColumnKind : std::uint8_t { ShiftedLower, ReflectedUpper, SplitFree };

inline constexpr std::uint32_t kNoRow = std::numeric_limits<std::uint32_t>::max();

/// The standard form of a program under given bounds: its columns, and the
/// initial tableau with every row's sign and right-hand side.
struct StandardForm {
    std::vector<ColumnKind> kinds;
    std::vector<std::size_t> first_column;
    std::size_t structural = 0;
    std::vector<double> column_cost;
    std::vector<std::uint32_t> bound_row_of;  ///< per variable; kNoRow when it has no bound row
    std::size_t bound_rows = 0;
    std::size_t artificial_start = 0;
    Tableau initial;
    std::vector<double> sign;  ///< per row, the s its entries were multiplied by
    std::vector<std::uint32_t> slack_of_row;  ///< per row: its slack column, kNoRow for an equality
    bool finite = true;        ///< every coefficient of the program is finite
};

inline ColumnKind kind_of(double lo, double hi) {
    if (std::isfinite(lo)) return ColumnKind::ShiftedLower;
    if (std::isfinite(hi)) return ColumnKind::ReflectedUpper;
    return ColumnKind::SplitFree;
}

/// A variable of this kind and upper bound gets the row y <= upper - lower.
inline bool has_bound_row(ColumnKind kind, double hi) {
    return kind == ColumnKind::ShiftedLower && std::isfinite(hi);
}

/// The entries of program row `row`, which is row `r` of the standard form,
/// in its structural and slack columns before the row's sign:
/// `fn(column, coefficient)` for each term in order (a term of a reflected
/// variable at minus its coefficient, one of a split variable at +c and -c on
/// its two columns), then for the slack (+1 under LessEqual, -1 under
/// GreaterEqual). Repeated terms of one variable come once each, to be summed
/// by the caller in this order.
template <class Fn>
void for_each_entry(const StandardForm& f, const MilpRow& row, std::size_t r, Fn&& fn) {
    for (const auto& [v, c] : row.terms) {
        const std::size_t col = f.first_column[v];
        switch (f.kinds[v]) {
        case ColumnKind::ShiftedLower: fn(col, c); break;
        case ColumnKind::ReflectedUpper: fn(col, -c); break;
        case ColumnKind::SplitFree:
            fn(col, c);
            fn(col + 1, -c);
            break;
        }
    }
    if (row.sense == RowSense::LessEqual) fn(static_cast<std::size_t>(f.slack_of_row[r]), 1.0);
    if (row.sense == RowSense::GreaterEqual) fn(static_cast<std::size_t>(f.slack_of_row[r]), -1.0);
}

/// The right-hand side of program row `source` before its sign.
double program_rhs(const MilpRow& source, const std::vector<ColumnKind>& kinds, std::span<const double> lower,
                   std::span<const double> upper);

/// Writes row r's right-hand side and sign; flips the row's structural and
/// slack entries when its sign changes.
void set_row_rhs(Tableau& t, std::vector<double>& sign, std::size_t r, double rhs, std::size_t artificial_start);

void build_standard_form(StandardForm& f, const MilpProblem& problem, std::span<const double> lower,
                         std::span<const double> upper);

/// The point a tableau stands for: every structural column 0 but a basic
/// one, which takes its row's right-hand side, mapped back onto the
/// program's variables, and its objective.
void read_point(const StandardForm& f, const Tableau& t, const MilpProblem& program, std::span<const double> lower,
                std::span<const double> upper, LpSolution& solution);

/// The prices of the tableau at the end of phase 2, one per row of the
/// standard form as the tableau holds it: the basic costs (0 on a slack or an
/// artificial left basic) times the artificial columns, which hold the basis
/// inverse.
std::vector<double> phase_two_prices(const StandardForm& f, const Tableau& t);

/// The same prices as multipliers of the program's rows as they are written
/// (the bound rows' are left out).
std::vector<double> program_multipliers(const StandardForm& f, const MilpProblem& program,
                                        std::span<const double> lower, std::span<const double> upper,
                                        const std::vector<double>& price);

}  // namespace korvel::optim::simplex
