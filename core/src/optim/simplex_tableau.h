// The simplex's tableau, its pivots and the ladder of pivot rules, shared by
// the files that build a tableau (the standard form), read it (the
// certificates) and drive it (the two phases).
//
// A tableau is dense and column-major in one buffer; its invariants (the
// linked columns, the `finite` state and its shortcuts, the magnitude bound
// of each column) are stated at `Tableau` below. Every shortcut leaves each
// entry with the same operations in the same order as a dense pass, so the
// pivots, and every value a comparison reads, are the same bit for bit
// whichever path a pivot takes: the search's results depend on that.
//
// A run pivots under one rule (`Rule`); a run that goes round a cycle of
// bases or wanders ends early (`RunEnd`), and the caller starts over from
// the initial tableau under the next rule. Which rules, in which order, and
// why: at `Rule`.
#pragma once

#include <algorithm>
#include <bit>      // bit_cast
#include <cmath>
#include <cstdint>
#include <cstring>  // memcpy
#include <limits>
#include <utility>
#include <vector>

#include "large_buffer.h"
#include "optim/basis_watch.h"
#include "optim/simplex.h"

namespace korvel::optim::simplex {

/// An entry at most this large counts as 0 where a rule picks a pivot, a
/// reduced cost must exceed it to improve, and the certificates allow it as
/// rounding's residue of an exact 0.
inline constexpr double kPivotTolerance = 1e-9;
/// The basic cost of a column whose cost is -inf (one that may never enter).
inline constexpr double kForbiddenBasicCost = -1e18;
inline constexpr double kMinusInf = -std::numeric_limits<double>::infinity();

inline constexpr auto never_stop = [] { return false; };

inline bool is_finite(double x) { return std::fabs(x) <= std::numeric_limits<double>::max(); }

// The largest |x| of the entries, +inf when one of them is not finite. Two
// entries to a lane; x - x is +0, all bits clear, exactly when x is finite.
inline double largest_magnitude(const double* entries, std::size_t count) {
    using Pair = double __attribute__((vector_size(16)));
    using Bits = std::uint64_t __attribute__((vector_size(16)));
    const Bits magnitude_bits = {~(std::uint64_t{1} << 63), ~(std::uint64_t{1} << 63)};
    Pair largest = {0.0, 0.0};
    Bits check = {0, 0};
    std::size_t i = 0;
    for (; i + 2 <= count; i += 2) {
        Pair x;
        std::memcpy(&x, entries + i, sizeof x);
        x = reinterpret_cast<Pair>(reinterpret_cast<Bits>(x) & magnitude_bits);
        largest = x > largest ? x : largest;
        check |= reinterpret_cast<Bits>(x - x);
    }
    double result = std::max(largest[0], largest[1]);
    std::uint64_t tail = check[0] | check[1];
    for (; i < count; ++i) {
        const double x = std::fabs(entries[i]);
        result = std::max(result, x);
        tail |= std::bit_cast<std::uint64_t>(x - x);
    }
    return tail == 0 ? result : std::numeric_limits<double>::infinity();
}

// Below this bound a column's entries cannot have overflowed, whatever the
// rounding of the bound itself.
constexpr double kUncheckedMagnitude = 0x1p1000;

// A column-major tableau in one buffer, with its right-hand sides and basis.
// Columns are contiguous because a pivot updates whole columns (the few with
// a nonzero entry in the pivot row), and the ratio test and the pricing read
// columns. The pivot row is found through a bit per entry, set wherever the
// entry may be nonzero, so that a pivot reads only those entries across the
// buffer.
//
// Some columns are another column times -1 or 1 by construction, and every
// pivot keeps them so, because negation commutes exactly with its division,
// products and differences: the second column of a split free variable, and
// the artificial column of a row with a slack. While `finite` holds such a
// column is read from its source column and only the sources are updated.
//
// While `finite` holds, every entry of the live columns is finite, and the
// pivots and the pricing skip work whose only effect would be the sign of a
// zero: a column whose entry in the pivot row is 0, a row whose entry in the
// pivot column is 0, a row whose basic cost is 0. Each entry still sees the
// same operations in the same order as in a dense pass, so every value that
// reaches a comparison is the same bit for bit. Once an entry overflows (or
// a cost is +inf or NaN) the products with 0 turn into NaN, which the dense
// pass reads, so the dense pass takes over.
//
// Whether an update stays finite is judged from a bound on each column's
// magnitude, carried from pivot to pivot, rather than from every entry it
// writes: the entries are read again only when the bound grows too large to
// rule out an overflow.
struct Tableau {
    std::size_t m = 0;
    std::size_t width = 0;
    std::vector<double> entries;
    std::vector<double> rhs;
    std::vector<std::size_t> basis;
    std::size_t words = 0;               ///< of the bits of one row
    std::vector<std::uint64_t> nonzero;  ///< per row: a bit per column, kept while `finite` holds
    std::vector<std::uint32_t> source;   ///< per column: the column holding its entries
    std::vector<double> sign;            ///< per column: what those entries are multiplied by
    std::vector<std::uint32_t> alias;    ///< per column: the one column it is the source of, or none
    std::vector<double> magnitude;       ///< per column holding its entries: at least their largest |x|
    bool finite = true;

    static constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

    /// Entry (r, q) as the tableau defines it.
    double entry(std::size_t r, std::size_t q) const { return sign[q] * at(r, source[q]); }

    double* column(std::size_t q) { return entries.data() + q * m; }
    std::uint64_t* bits_of(std::size_t r) { return nonzero.data() + r * words; }
    const double* column(std::size_t q) const { return entries.data() + q * m; }
    double& at(std::size_t r, std::size_t q) { return entries[q * m + r]; }
    double at(std::size_t r, std::size_t q) const { return entries[q * m + r]; }

    void reshape(std::size_t rows, std::size_t columns) {
        m = rows;
        width = columns;
        const std::size_t size = rows * columns;
        if (entries.capacity() < size) {
            std::vector<double> fresh;
            fresh.reserve(size);
            advise_huge_pages(fresh.data(), size * sizeof(double));
            entries = std::move(fresh);
        }
        entries.resize(size);
        rhs.resize(rows);
        basis.resize(rows);
        words = (columns + 63) / 64;
        nonzero.resize(rows * words);
        unlink();
    }

    // Every column holds its own entries.
    void unlink() {
        source.resize(width);
        for (std::size_t q = 0; q < width; ++q) source[q] = static_cast<std::uint32_t>(q);
        sign.assign(width, 1.0);
        alias.assign(width, kNone);
    }

    // Column q is `s` times column `from`, which must hold its own entries.
    void link(std::size_t q, std::size_t from, double s) {
        source[q] = static_cast<std::uint32_t>(from);
        sign[q] = s;
        alias[from] = static_cast<std::uint32_t>(q);
    }

    // Leaves the finite state: every column gets its entries written out,
    // for the dense pass.
    void leave_finite() {
        finite = false;
        for (std::size_t q = 0; q < width; ++q) {
            if (source[q] == q) continue;
            const double* const from = column(source[q]);
            double* const to = column(q);
            for (std::size_t r = 0; r < m; ++r) to[r] = sign[q] * from[r];
        }
        unlink();
    }

    // Every row's bits and every column's magnitude from its entries.
    void mark_nonzeros() {
        std::fill(nonzero.begin(), nonzero.end(), 0);
        magnitude.assign(width, 0.0);
        for (std::size_t q = 0; q < width; ++q) {
            if (source[q] != q) continue;
            const double* const c = column(q);
            for (std::size_t r = 0; r < m; ++r) {
                if (c[r] != 0.0) bits_of(r)[q / 64] |= std::uint64_t{1} << (q % 64);
            }
            magnitude[q] = largest_magnitude(c, m);
        }
    }
};

// How a run ended. `Repeated`: caught going round a cycle of bases.
// `Wandered`: a run of the standard rule that stepped backwards and then

// How a run ended. `Repeated`: caught going round a cycle of bases.
// `Wandered`: a run that stepped backwards and then outlasted its wander
// budget, or a later rule's run past its budget (`iterate`).
enum class RunEnd : std::uint8_t { Optimal, Unbounded, Stopped, Repeated, Wandered };

// How a run picks its leaving row; every rule enters the first column that
// improves. `Standard`: the smallest ratio, ratios within the pivot tolerance
// tie and go to the smaller basic column. In exact arithmetic this is Bland's
// rule and never meets a basis twice. In floating point a right-hand side a
// little below 0 from rounding, over an entry a little above the tolerance,
// gives a ratio well below 0 that wins this test, the pivot steps backwards,
// and the run can come back to a basis it has left and then, being
// deterministic, go round for ever; or it wanders on through ever larger
// entries, often for a million pivots before a basis comes round again.
//
// Two things change course, and the solve then starts over from the initial
// tableau under the next rule: a run of any rule caught going round a cycle
// of bases (`BasisWatch`) ends as `Repeated`, and a run of the standard rule
// that has stepped backwards by more than the tolerance ends as `Wandered`
// once it outlasts its wander budget, or as soon as its right-hand sides
// grow past kWanderGrowth times the largest it started from. A run of the
// standard rule that never steps backwards has no budget, and every run
// that ends within its budget keeps its pivots, however long. A run of any
// later rule ends as `Wandered` at the wander budget, stepped back or not.
//
// `Relative` and `RelativeSmallest` pivot only on entries above the pivot
// tolerance times the entering column's largest magnitude (at least the
// tolerance): where a column holds big-M entries, an exact 0 is often left
// as rounding's residue a little above the absolute tolerance. Of the rows
// tied with the smallest ratio, `Relative` takes the one with the largest
// entry (large pivots lose fewer digits), `RelativeSmallest` the smaller
// basic column as the standard rule does, which does not go round the
// cycles of degenerate bases that the first can.
//
// `Harris`: right-hand sides below 0 count as 0, so no step goes backwards,
// and of the rows within the tolerance of the smallest ratio (with every
// right-hand side loosened by the tolerance) the one with the largest entry
// leaves, the smaller basic column on a tie. Large pivots keep the entries
// small, which the long degenerate runs need to end near the optimum, but
// the rule has no proof that it ends.
//
// `Smallest`: Bland's rule with right-hand sides below 0 read as 0 and only
// exact ties, and a leaving row below 0 is set to 0 before the pivot, so no
// step goes backwards. In exact arithmetic it ends from any feasible basis;
// its small pivots lose more digits, so it comes last.
//
// Both later rules read right-hand sides below 0 as 0, and Harris's takes
// steps up to the tolerance past the smallest ratio, so the point the
// tableau stands for can drift off the bounds and rows: by rounding's worth
// on most programs, by any amount where the entries are large. What a run
// under them ends at is checked before it counts (`solve_phases`).
enum class Rule : std::uint8_t { Standard, Relative, RelativeSmallest, Harris, Smallest };

inline LadderRung rung_of(Rule rule) {
    return rule == Rule::Standard           ? LadderRung::Standard
           : rule == Rule::Relative         ? LadderRung::Relative
           : rule == Rule::RelativeSmallest ? LadderRung::RelativeSmallest
           : rule == Rule::Harris           ? LadderRung::Harris
                                            : LadderRung::Smallest;
}

// The buffers of the simplex runs, kept between nodes.
struct Pricing {
    std::vector<double> basic_cost;
    std::vector<double> weighted;           ///< per column: sum of basic cost x entry, rows in order
    std::vector<char> due;                  ///< per column: `weighted` is to be summed again
    std::vector<std::uint64_t> candidates;  ///< a bit per column that is due or improved when last read
    std::vector<std::uint32_t> active;      ///< rows whose basic cost is not 0, ascending
    std::vector<std::uint32_t> pivot_row;   ///< live columns with a nonzero entry in the pivot row
    std::vector<std::uint32_t> pivot_rows;  ///< other rows with a nonzero entry in the pivot column
    std::vector<double> factors;            ///< per row: its entry in the pivot column, 0 in the pivot row
    BasisWatch::Buffers watch;
};

/// One pivot over the first `live` columns (the others are never read again).
/// Only the first `checked` of them (all by default) decide whether the
/// tableau stays finite: the basis inverse that phase 2 keeps beside its
/// columns is read only for prices, which are checked on their own.
void pivot(Tableau& t, Pricing& p, std::size_t row, std::size_t column, std::size_t live,
           std::size_t checked = std::numeric_limits<std::size_t>::max());

/// The first of the first `columns` columns that improves, `columns` when
/// none does.
std::size_t entering_column(const Tableau& t, Pricing& p, const double* cost, std::size_t columns);

/// Primal simplex on the tableau. `cost` has an entry per column; only the
/// first `live` columns may enter (every later one costs -inf), and the
/// pivots keep the first `keep` (at least `live`) up to date: phase 2 keeps
/// the artificial columns, which hold the basis inverse its multipliers are
/// read from. A run caught going round a cycle of bases ends as `Repeated`,
/// one past its budget as `Wandered`. The later rules' budget is at least
/// `later_budget`: twice the pivots the standard rule took on the same
/// program, so that a long run the standard rule could not finish is not cut
/// short under the next. `pivots` counts every pivot taken.
RunEnd iterate(Tableau& t, Pricing& p, const double* cost, std::size_t width, std::size_t live, std::size_t keep,
               Rule rule, StopTest should_stop, std::uint64_t& pivots, std::uint64_t later_budget);

}  // namespace korvel::optim::simplex
