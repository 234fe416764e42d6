#include "optim/simplex.h"
#include "optim/simplex_testing.h"

#include <algorithm>
#include <bit>      // bit_cast, countr_zero
#include <cmath>
#include <cstring>  // memcpy
#include <limits>
#include <utility>

#include "large_buffer.h"
#include "optim/basis_watch.h"

namespace korvel::optim {

namespace {

constexpr double kPivotTolerance = 1e-9;
constexpr double kInfeasibilityTolerance = kFeasibilityTolerance;
constexpr double kForbiddenBasicCost = -1e18;
constexpr double kMinusInf = -std::numeric_limits<double>::infinity();

// What a relaxation keeps per row and per column beside the entries and bits
// of its two tableaux: their right-hand sides, bases, column links and
// magnitudes, the standard form's maps, the pricing, the basis watch and a
// solution; about 110 bytes, rounded up.
constexpr std::uint64_t kLineBytes = 128;

enum class ColumnKind : std::uint8_t { ShiftedLower, ReflectedUpper, SplitFree };

bool is_finite(double x) { return std::fabs(x) <= std::numeric_limits<double>::max(); }

// The largest |x| of the entries, +inf when one of them is not finite. Two
// entries to a lane; x - x is +0, all bits clear, exactly when x is finite.
double largest_magnitude(const double* entries, std::size_t count) {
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
// outlasted its wander budget (below).
enum class RunEnd : std::uint8_t { Optimal, Unbounded, Stopped, Repeated, Wandered };

// The wander budget of a run of the standard rule over m rows and `live`
// columns: kWanderPivotsPerLine (m + live) + kWanderPivotsBase pivots,
// counted from the run's start. A simplex run mostly ends within a small
// multiple of its rows and columns in pivots, so ten times them leaves the
// runs that end alone; the base keeps a small tableau from changing rule on
// a run that is merely long.
constexpr std::uint64_t kWanderPivotsPerLine = 10;
constexpr std::uint64_t kWanderPivotsBase = 1000;
// A run that stepped backwards and whose right-hand sides have grown past
// this factor times the largest it started from has lost its rows to
// rounding: its values are no basis's solution any more, and it changes
// rule at once instead of at its budget.
constexpr double kWanderGrowth = 0x1p40;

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

LadderRung rung_of(Rule rule) {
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

double basic_cost_of(double c) { return c == kMinusInf ? kForbiddenBasicCost : c; }

// Column q minus factor x p over the rows listed in `rows` (the others have a
// factor of 0).
void subtract_listed(double* column, const std::vector<std::uint32_t>& rows, const double* factors, double p) {
    for (const std::uint32_t i : rows) column[i] -= factors[i] * p;
}

// The same over every row: a row whose factor is 0 keeps its value (only a
// zero can change its sign) while p is finite. Two rows to a lane, each with
// the scalar operations.
void subtract_all(double* column, std::size_t m, const double* factors, double p) {
    using Pair = double __attribute__((vector_size(16)));
    const Pair pp = {p, p};
    std::size_t i = 0;
    for (; i + 4 <= m; i += 4) {
        Pair c0;
        Pair c1;
        Pair f0;
        Pair f1;
        std::memcpy(&c0, column + i, sizeof c0);
        std::memcpy(&c1, column + i + 2, sizeof c1);
        std::memcpy(&f0, factors + i, sizeof f0);
        std::memcpy(&f1, factors + i + 2, sizeof f1);
        const Pair v0 = c0 - f0 * pp;
        const Pair v1 = c1 - f1 * pp;
        std::memcpy(column + i, &v0, sizeof v0);
        std::memcpy(column + i + 2, &v1, sizeof v1);
    }
    for (; i < m; ++i) column[i] -= factors[i] * p;
}

// One pivot over the first `live` columns (the others are never read again).
// Only the first `checked` of them (all by default) decide whether the
// tableau stays finite: the basis inverse that phase 2 keeps beside its
// columns is read only for prices, which are checked on their own.
void pivot(Tableau& t, Pricing& p, std::size_t row, std::size_t column, std::size_t live,
           std::size_t checked = std::numeric_limits<std::size_t>::max()) {
    const std::size_t m = t.m;
    const double divisor = t.entry(row, column);
    // Every other row's entry in the pivot column, read before that column
    // changes.
    const double* const pivot_column = t.column(t.source[column]);
    const double pivot_sign = t.sign[column];
    p.factors.resize(m);
    double* const factors = p.factors.data();
    for (std::size_t i = 0; i < m; ++i) factors[i] = pivot_sign * pivot_column[i];
    factors[row] = 0.0;
    if (!t.finite) {
        for (std::size_t q = 0; q < live; ++q) t.at(row, q) /= divisor;
        t.rhs[row] /= divisor;
        for (std::size_t q = 0; q < live; ++q) {
            const double pq = t.at(row, q);
            double* const c = t.column(q);
            for (std::size_t i = 0; i < m; ++i) {
                if (i == row || factors[i] == 0.0) continue;
                c[i] -= factors[i] * pq;
            }
        }
        for (std::size_t i = 0; i < m; ++i) {
            if (i == row || factors[i] == 0.0) continue;
            t.rhs[i] -= factors[i] * t.rhs[row];
        }
        t.basis[row] = column;
        return;
    }
    // The rows with a factor are listed without a branch per row: most
    // factors are zero, and which ones is hard to predict.
    p.pivot_rows.resize(m);
    std::size_t rows = 0;
    for (std::size_t i = 0; i < m; ++i) {
        p.pivot_rows[rows] = static_cast<std::uint32_t>(i);
        rows += static_cast<std::size_t>(factors[i] != 0.0);
    }
    p.pivot_rows.resize(rows);
    // The pivot row's nonzero entries below `live`, in ascending order; its
    // bits of entries that turned out 0 are cleared.
    p.pivot_row.clear();
    std::uint64_t* const row_bits = t.bits_of(row);
    for (std::size_t w = 0; w * 64 < live; ++w) {
        std::uint64_t word = row_bits[w];
        if (live - w * 64 < 64) word &= (std::uint64_t{1} << (live - w * 64)) - 1;
        while (word != 0) {
            const std::size_t q = w * 64 + static_cast<std::size_t>(std::countr_zero(word));
            word &= word - 1;
            if (t.at(row, q) != 0.0) {
                p.pivot_row.push_back(static_cast<std::uint32_t>(q));
            } else {
                row_bits[w] &= ~(std::uint64_t{1} << (q % 64));
            }
        }
    }
    const std::size_t count = p.pivot_row.size();
    bool finite = true;
    for (std::size_t j = 0; j < count; ++j) {
        double& entry = t.at(row, p.pivot_row[j]);
        entry /= divisor;
        finite &= p.pivot_row[j] >= checked || is_finite(entry);
    }
    t.rhs[row] /= divisor;
    // A dense pass reads the rows whose factor is 0 as x - 0 p, which is x
    // only while p is finite; sparse columns of a tall tableau take the list.
    const bool dense = finite && 4 * rows >= m;
    // An entry becomes x - f p, no larger than |x| + |f| |p| before
    // rounding, and the pivot row's entry becomes p; the slack covers the
    // rounding of the entries and of the bound.
    const double reach = largest_magnitude(factors, m) + 1.0;
    for (std::size_t j = 0; j < count; ++j) {
        const std::size_t q = p.pivot_row[j];
        const double pq = t.at(row, q);
        double* const c = t.column(q);
        if (dense) {
            subtract_all(c, m, factors, pq);
        } else {
            subtract_listed(c, p.pivot_rows, factors, pq);
        }
        const double bound = (t.magnitude[q] + reach * std::fabs(pq)) * (1.0 + 0x1p-40);
        t.magnitude[q] = bound <= kUncheckedMagnitude ? bound : largest_magnitude(c, m);
        finite &= q >= checked || is_finite(t.magnitude[q]);
    }
    const std::size_t words = t.words;
    // A changed entry of another row lies in a column where the pivot row
    // has a bit; the pivot column is 0 there now.
    for (const std::uint32_t i : p.pivot_rows) {
        t.rhs[i] -= factors[i] * t.rhs[row];
        std::uint64_t* const bits = t.bits_of(i);
        for (std::size_t w = 0; w < words; ++w) bits[w] |= row_bits[w];
        bits[t.source[column] / 64] &= ~(std::uint64_t{1} << (t.source[column] % 64));
    }
    t.basis[row] = column;
    if (!finite) t.leave_finite();
}

// Basic costs and the rows that carry one; every column's sum is due.
void price_all(const Tableau& t, Pricing& p, const double* cost, std::size_t columns) {
    p.basic_cost.resize(t.m);
    p.active.clear();
    for (std::size_t r = 0; r < t.m; ++r) {
        p.basic_cost[r] = basic_cost_of(cost[t.basis[r]]);
        if (p.basic_cost[r] != 0.0) p.active.push_back(static_cast<std::uint32_t>(r));
    }
    p.weighted.assign(columns, -0.0);
    p.due.assign(columns, 1);
    p.candidates.assign((columns + 63) / 64, ~std::uint64_t{0});
    if (columns % 64 != 0) p.candidates.back() = (std::uint64_t{1} << (columns % 64)) - 1;
}

void mark_due(Pricing& p, std::size_t q) {
    p.due[q] = 1;
    p.candidates[q / 64] |= std::uint64_t{1} << (q % 64);
}

// After a pivot on `row`: its basic cost, and the columns whose entries
// changed have their sums due. Every other column's entries kept their
// values (a pivot-row entry of 0 changes nothing but the sign of a zero), so
// its sum stands.
void price_after_pivot(const Tableau& t, Pricing& p, const double* cost, std::size_t row) {
    const double c = basic_cost_of(cost[t.basis[row]]);
    const bool was_active = p.basic_cost[row] != 0.0;
    p.basic_cost[row] = c;
    if (was_active != (c != 0.0)) {
        const auto at = std::lower_bound(p.active.begin(), p.active.end(), static_cast<std::uint32_t>(row));
        if (was_active) {
            p.active.erase(at);
        } else {
            p.active.insert(at, static_cast<std::uint32_t>(row));
        }
    }
    for (const std::uint32_t q : p.pivot_row) {
        if (q >= p.due.size()) continue;
        mark_due(p, q);
        const std::uint32_t a = t.alias[q];
        if (a < p.due.size()) mark_due(p, a);
    }
}

// The first column that improves, `columns` when none does. A due sum is
// taken when the scan reaches its column, over the rows with a basic cost in
// order: columns past the entering one may change again before they are
// read. A column that is not due and did not improve when last read still
// does not, so the scan visits only the candidates.
std::size_t entering_column(const Tableau& t, Pricing& p, const double* cost, std::size_t columns) {
    if (t.finite) {
        double* const w = p.weighted.data();
        for (std::size_t word = 0; word < p.candidates.size(); ++word) {
            std::uint64_t bits = p.candidates[word];
            while (bits != 0) {
                const std::size_t q = word * 64 + static_cast<std::size_t>(std::countr_zero(bits));
                bits &= bits - 1;
                if (cost[q] != kMinusInf) {
                    if (p.due[q]) {
                        const double* const c = t.column(t.source[q]);
                        const double s = t.sign[q];
                        double sum = -0.0;
                        for (const std::uint32_t r : p.active) sum += p.basic_cost[r] * (s * c[r]);
                        w[q] = sum;
                        p.due[q] = 0;
                    }
                    if (cost[q] - w[q] > kPivotTolerance) return q;
                }
                p.candidates[word] &= ~(std::uint64_t{1} << (q % 64));
            }
        }
        return columns;
    }
    for (std::size_t r = 0; r < t.m; ++r) p.basic_cost[r] = basic_cost_of(cost[t.basis[r]]);
    for (std::size_t q = 0; q < columns; ++q) {
        if (cost[q] == kMinusInf) continue;
        double weighted = -0.0;
        const double* const c = t.column(q);
        for (std::size_t r = 0; r < t.m; ++r) weighted += p.basic_cost[r] * c[r];
        if (cost[q] - weighted > kPivotTolerance) return q;
    }
    return columns;
}

// The leaving row of the standard rule for an entering column with these
// entries (times `sign`), `t.m` when no entry exceeds the tolerance.
std::size_t standard_leaving(const Tableau& t, const double* entries, double sign,
                             double least = kPivotTolerance) {
    std::size_t leaving = t.m;
    double best = std::numeric_limits<double>::infinity();
    for (std::size_t r = 0; r < t.m; ++r) {
        const double entry = sign * entries[r];
        if (!(entry > least)) continue;
        const double ratio = t.rhs[r] / entry;
        if (ratio < best - kPivotTolerance) {
            leaving = r;
            best = ratio;
        } else if (ratio < best + kPivotTolerance && leaving != t.m && t.basis[r] < t.basis[leaving]) {
            leaving = r;
            best = ratio;
        }
    }
    return leaving;
}

// The least entry the relative rule pivots on in a column with these
// entries: the pivot tolerance times the column's largest magnitude, at
// least 1. Where the column holds large entries an exact 0 is often
// rounding's residue of their differences, a little above the absolute
// tolerance.
double relative_least(const Tableau& t, const double* entries) {
    return kPivotTolerance * std::max(1.0, largest_magnitude(entries, t.m));
}

// The same under the relative rule: entries above `relative_least` only, and
// of the rows whose ratio ties with the smallest (within the tolerance) the
// one with the largest entry leaves, the smaller basic column on a tie.
std::size_t relative_leaving(const Tableau& t, const double* entries, double sign) {
    const double least = relative_least(t, entries);
    double best = std::numeric_limits<double>::infinity();
    for (std::size_t r = 0; r < t.m; ++r) {
        const double entry = sign * entries[r];
        if (entry > least) best = std::min(best, t.rhs[r] / entry);
    }
    std::size_t leaving = t.m;
    double largest = 0.0;
    for (std::size_t r = 0; r < t.m; ++r) {
        const double entry = sign * entries[r];
        if (!(entry > least) || !(t.rhs[r] / entry < best + kPivotTolerance)) continue;
        if (entry > largest || (entry == largest && t.basis[r] < t.basis[leaving])) {
            leaving = r;
            largest = entry;
        }
    }
    return leaving;
}

// The same under Harris's rule, in two passes.
std::size_t harris_leaving(const Tableau& t, const double* entries, double sign) {
    double best = std::numeric_limits<double>::infinity();
    for (std::size_t r = 0; r < t.m; ++r) {
        const double entry = sign * entries[r];
        if (!(entry > kPivotTolerance)) continue;
        const double ratio = (std::max(t.rhs[r], 0.0) + kPivotTolerance) / entry;
        if (ratio < best) best = ratio;
    }
    std::size_t leaving = t.m;
    double largest = 0.0;
    for (std::size_t r = 0; r < t.m; ++r) {
        const double entry = sign * entries[r];
        if (!(entry > kPivotTolerance) || !(std::max(t.rhs[r], 0.0) / entry <= best)) continue;
        if (entry > largest || (entry == largest && t.basis[r] < t.basis[leaving])) {
            leaving = r;
            largest = entry;
        }
    }
    return leaving;
}

// The same under the smallest-index rule: right-hand sides below 0 read as
// 0, so no ratio is negative, and only exact ties go to the smaller basic
// column. An infinite ratio (an infinite right-hand side) ties with no row
// chosen yet, and is not chosen, as under the standard rule.
std::size_t smallest_leaving(const Tableau& t, const double* entries, double sign) {
    std::size_t leaving = t.m;
    double best = std::numeric_limits<double>::infinity();
    for (std::size_t r = 0; r < t.m; ++r) {
        const double entry = sign * entries[r];
        if (!(entry > kPivotTolerance)) continue;
        const double ratio = std::max(t.rhs[r], 0.0) / entry;
        if (ratio < best || (ratio == best && leaving != t.m && t.basis[r] < t.basis[leaving])) {
            leaving = r;
            best = ratio;
        }
    }
    return leaving;
}

// Primal simplex on the tableau. `cost` has an entry per column; only the
// first `live` columns may enter (every later one costs -inf), and the
// pivots keep the first `keep` (at least `live`) up to date: phase 2 keeps
// the artificial columns, which hold the basis inverse its multipliers are
// read from. A run caught going round a cycle of bases ends as `Repeated`,
// one past its budget as `Wandered`. The later rules' budget is at least
// `later_budget`: twice the pivots the standard rule took on the same
// program, so that a long run the standard rule could not finish is not cut
// short under the next.
RunEnd iterate(Tableau& t, Pricing& p, const double* cost, std::size_t width, std::size_t live, std::size_t keep,
               Rule rule, StopTest should_stop, std::uint64_t& pivots, std::uint64_t later_budget) {
    for (std::size_t q = 0; q < width; ++q) {
        if (t.finite && cost[q] != kMinusInf && !is_finite(cost[q])) t.leave_finite();
    }
    if (t.finite) {
        price_all(t, p, cost, live);
    } else {
        p.basic_cost.resize(t.m);
    }
    BasisWatch watch(t.basis, p.watch);
    bool stepped_back = false;
    // Past this, a run that stepped backwards has left its rows behind.
    const double reach = std::max(1.0, largest_magnitude(t.rhs.data(), t.m)) * kWanderGrowth;
    const std::uint64_t wander_budget =
        kWanderPivotsPerLine * (static_cast<std::uint64_t>(t.m) + live) + kWanderPivotsBase;
    std::uint64_t run = 0;
    for (;;) {
        const std::size_t entering = entering_column(t, p, cost, live);
        if (entering == live) return RunEnd::Optimal;
        const double* const entries = t.column(t.source[entering]);
        const double sign = t.sign[entering];
        const std::size_t leaving = rule == Rule::Standard   ? standard_leaving(t, entries, sign)
                                    : rule == Rule::Relative ? relative_leaving(t, entries, sign)
                                    : rule == Rule::RelativeSmallest
                                        ? standard_leaving(t, entries, sign, relative_least(t, entries))
                                    : rule == Rule::Harris ? harris_leaving(t, entries, sign)
                                                           : smallest_leaving(t, entries, sign);
        if (leaving == t.m) return RunEnd::Unbounded;
        // A step of the standard rule that goes backwards by more than the
        // tolerance (a right-hand side a little below 0 from rounding over an
        // entry a little above it) leaves the feasible region, which no exact
        // pivot does. Runs that took one mostly end soon all the same, and
        // keep their pivots; those that then outlast the wander budget are
        // wandering through ever larger entries and change rule there.
        if (rule == Rule::Standard || rule == Rule::Relative || rule == Rule::RelativeSmallest) {
            if (t.rhs[leaving] / (sign * entries[leaving]) < -kPivotTolerance) stepped_back = true;
            if (stepped_back && (run >= wander_budget || !(largest_magnitude(t.rhs.data(), t.m) <= reach)))
                return RunEnd::Wandered;
        }
        // The later rules take over only where the standard rule's result
        // failed, and none of them has a proof that its run ends: each run
        // gets the wander budget, or `later_budget` when that is larger,
        // whether or not it stepped backwards, so that one relaxation cannot
        // spend the search's time on a run that wanders.
        if (rule != Rule::Standard && run >= std::max(wander_budget, later_budget)) return RunEnd::Wandered;
        if (should_stop()) return RunEnd::Stopped;
        if (rule == Rule::Smallest && t.rhs[leaving] < 0.0) t.rhs[leaving] = 0.0;
        const std::size_t left = t.basis[leaving];
        pivot(t, p, leaving, entering, keep, live);
        ++pivots;
        ++run;
        if (t.finite) price_after_pivot(t, p, cost, leaving);
        if (watch.repeats(left, entering)) return RunEnd::Repeated;
    }
}

// The standard form of a program under given bounds: its columns, and the
// initial tableau with every row's sign and right-hand side.
struct StandardForm {
    std::vector<ColumnKind> kinds;
    std::vector<std::size_t> first_column;
    std::size_t structural = 0;
    std::vector<double> column_cost;
    std::vector<std::uint32_t> bound_row_of;  ///< per variable; m when it has no bound row
    std::size_t bound_rows = 0;
    std::size_t artificial_start = 0;
    Tableau initial;
    std::vector<double> sign;  ///< per row, the s its entries were multiplied by
    std::vector<std::uint32_t> slack_of_row;  ///< per row: its slack column, kNoRow for an equality
    bool finite = true;        ///< every coefficient of the program is finite
};

constexpr std::uint32_t kNoRow = std::numeric_limits<std::uint32_t>::max();

ColumnKind kind_of(double lo, double hi) {
    if (std::isfinite(lo)) return ColumnKind::ShiftedLower;
    if (std::isfinite(hi)) return ColumnKind::ReflectedUpper;
    return ColumnKind::SplitFree;
}

// A variable of this kind and upper bound gets the row y <= upper - lower.
bool has_bound_row(ColumnKind kind, double hi) { return kind == ColumnKind::ShiftedLower && std::isfinite(hi); }

// The right-hand side of program row `source` before its sign.
double program_rhs(const MilpRow& source, const std::vector<ColumnKind>& kinds, std::span<const double> lower,
                   std::span<const double> upper) {
    double rhs = source.rhs;
    for (const auto& [v, c] : source.terms) {
        switch (kinds[v]) {
        case ColumnKind::ShiftedLower: rhs -= c * lower[v]; break;
        case ColumnKind::ReflectedUpper: rhs -= c * upper[v]; break;
        case ColumnKind::SplitFree: break;
        }
    }
    return rhs;
}

// Writes row r's right-hand side and sign; flips the row's structural and
// slack entries when its sign changes.
void set_row_rhs(Tableau& t, std::vector<double>& sign, std::size_t r, double rhs, std::size_t artificial_start) {
    const double s = rhs < 0.0 ? -1.0 : 1.0;
    if (s != sign[r]) {
        for (std::size_t q = 0; q < artificial_start; ++q) t.at(r, q) = -t.at(r, q);
        // The row's artificial entry keeps its sign, so it becomes the
        // other multiple of its slack column.
        const std::size_t artificial = artificial_start + r;
        if (t.source[artificial] != artificial) t.sign[artificial] = -t.sign[artificial];
        sign[r] = s;
    }
    t.rhs[r] = s * rhs;
}

void build_standard_form(StandardForm& f, const MilpProblem& problem, std::span<const double> lower,
                         std::span<const double> upper) {
    const std::size_t n = problem.variable_count();
    f.kinds.resize(n);
    f.first_column.resize(n);
    f.column_cost.clear();
    f.structural = 0;
    f.finite = true;
    for (std::size_t v = 0; v < n; ++v) {
        const double c = problem.cost[v];
        f.kinds[v] = kind_of(lower[v], upper[v]);
        f.first_column[v] = f.structural;
        switch (f.kinds[v]) {
        case ColumnKind::ShiftedLower:
            f.column_cost.push_back(c);
            f.structural += 1;
            break;
        case ColumnKind::ReflectedUpper:
            f.column_cost.push_back(-c);
            f.structural += 1;
            break;
        case ColumnKind::SplitFree:
            f.column_cost.push_back(c);
            f.column_cost.push_back(-c);
            f.structural += 2;
            break;
        }
    }
    f.bound_row_of.assign(n, kNoRow);
    f.bound_rows = 0;
    for (std::size_t v = 0; v < n; ++v) {
        if (has_bound_row(f.kinds[v], upper[v])) f.bound_row_of[v] = static_cast<std::uint32_t>(f.bound_rows++);
    }
    const std::size_t m = f.bound_rows + problem.rows.size();
    std::size_t slacks = 0;
    for (const MilpRow& row : problem.rows) slacks += row.sense != RowSense::Equal;
    slacks += f.bound_rows;
    f.artificial_start = f.structural + slacks;
    Tableau& t = f.initial;
    t.reshape(m, f.artificial_start + m);
    std::fill(t.entries.begin(), t.entries.end(), 0.0);
    t.finite = true;
    f.sign.assign(m, 1.0);
    f.slack_of_row.assign(m, kNoRow);
    // Entries with sign +1, right-hand sides, then each row's sign.
    std::size_t slack = f.structural;
    for (std::size_t v = 0; v < n; ++v) {
        const std::uint32_t r = f.bound_row_of[v];
        if (r == kNoRow) continue;
        t.at(r, f.first_column[v]) = 1.0;
        f.slack_of_row[r] = static_cast<std::uint32_t>(slack);
        t.at(r, slack++) = 1.0;
        t.at(r, f.artificial_start + r) = 1.0;
        t.basis[r] = f.artificial_start + r;
        set_row_rhs(t, f.sign, r, upper[v] - lower[v], f.artificial_start);
    }
    for (std::size_t k = 0; k < problem.rows.size(); ++k) {
        const MilpRow& source = problem.rows[k];
        const std::size_t r = f.bound_rows + k;
        for (const auto& [v, c] : source.terms) {
            const std::size_t col = f.first_column[v];
            switch (f.kinds[v]) {
            case ColumnKind::ShiftedLower: t.at(r, col) += c; break;
            case ColumnKind::ReflectedUpper: t.at(r, col) += -c; break;
            case ColumnKind::SplitFree:
                t.at(r, col) += c;
                t.at(r, col + 1) += -c;
                break;
            }
            // Repeated terms of one variable may overflow where each
            // coefficient is finite; once an entry is not finite it stays so.
            f.finite &= is_finite(t.at(r, col));
        }
        if (source.sense != RowSense::Equal) f.slack_of_row[r] = static_cast<std::uint32_t>(slack);
        if (source.sense == RowSense::LessEqual) t.at(r, slack++) = 1.0;
        else if (source.sense == RowSense::GreaterEqual) t.at(r, slack++) = -1.0;
        t.at(r, f.artificial_start + r) = 1.0;
        t.basis[r] = f.artificial_start + r;
        set_row_rhs(t, f.sign, r, program_rhs(source, f.kinds, lower, upper), f.artificial_start);
    }
    t.finite = f.finite;
    if (t.finite) {
        for (std::size_t v = 0; v < n; ++v) {
            if (f.kinds[v] == ColumnKind::SplitFree) t.link(f.first_column[v] + 1, f.first_column[v], -1.0);
        }
        for (std::size_t r = 0; r < m; ++r) {
            if (f.slack_of_row[r] != kNoRow) {
                t.link(f.artificial_start + r, f.slack_of_row[r], t.at(r, f.slack_of_row[r]));
            }
        }
    }
    t.mark_nonzeros();
}

// Whether the tableau at the end of phase 1 proves the program infeasible
// under these bounds. Its phase-1 prices (the basic costs times the
// artificial columns, which start as the identity) give a multiplier y per
// row of the program's standard form; by Farkas's lemma no point with every
// column at least 0 keeps the rows when y times every column's entries is at
// least 0 while y times the right-hand sides is below 0. Both are summed
// from the program itself, not from the pivoted tableau, so a tableau that
// rounding has sent off its rows proves nothing. A column that its bound
// row caps at u (a variable boxed on both sides, and that row's slack) may
// have a sum w below 0: every point then keeps y times the rows at least
// the sum of w u over those columns, so the right-hand sides' sum must be
// below that by more than 1e-6 times the size of both sums (at least 1e-6);
// there, prices that rounding left a little off 0 cannot hide a proof. Every
// other column's sum must be at least -1e-9 times the sum of its terms'
// magnitudes.
bool proves_infeasible(const StandardForm& f, const Tableau& t, const MilpProblem& program,
                       std::span<const double> lower, std::span<const double> upper) {
    const std::size_t m = t.m;
    const std::size_t artificial_start = f.artificial_start;
    // The price of each row: the basic cost, -1 on an artificial, times the
    // row's entry in each artificial column.
    std::vector<double> price(m, 0.0);
    for (std::size_t i = 0; i < m; ++i) {
        if (t.basis[i] < artificial_start) continue;
        for (std::size_t r = 0; r < m; ++r) price[r] -= t.entry(i, artificial_start + r);
    }
    // A price below the pivot tolerance relative to the largest is rounding
    // left where an exact pivot leaves 0.
    const double largest = largest_magnitude(price.data(), m);
    for (double& y : price) {
        if (std::fabs(y) <= kPivotTolerance * largest) y = 0.0;
    }
    std::vector<double> weight(artificial_start, 0.0);
    std::vector<double> size(artificial_start, 0.0);
    double rhs_sum = 0.0;
    double rhs_size = 0.0;
    auto add = [&](std::size_t q, double term) {
        weight[q] += term;
        size[q] += std::fabs(term);
    };
    // y of row r as the program states it: its price times the sign the
    // row was multiplied by.
    auto add_rhs = [&](std::size_t r, double rhs) {
        const double yr = rhs < 0.0 ? -price[r] : price[r];
        rhs_sum += yr * rhs;
        rhs_size += std::fabs(yr * rhs);
        return yr;
    };
    const std::size_t n = program.variable_count();
    for (std::size_t v = 0; v < n; ++v) {
        const std::uint32_t r = f.bound_row_of[v];
        if (r == kNoRow) continue;
        const double yr = add_rhs(r, upper[v] - lower[v]);
        add(f.first_column[v], yr);
        add(f.slack_of_row[r], yr);
    }
    for (std::size_t k = 0; k < program.rows.size(); ++k) {
        const MilpRow& row = program.rows[k];
        const std::size_t r = f.bound_rows + k;
        const double yr = add_rhs(r, program_rhs(row, f.kinds, lower, upper));
        for (const auto& [v, c] : row.terms) {
            const std::size_t col = f.first_column[v];
            switch (f.kinds[v]) {
            case ColumnKind::ShiftedLower: add(col, yr * c); break;
            case ColumnKind::ReflectedUpper: add(col, -yr * c); break;
            case ColumnKind::SplitFree:
                add(col, yr * c);
                add(col + 1, -yr * c);
                break;
            }
        }
        if (row.sense == RowSense::LessEqual) add(f.slack_of_row[r], yr);
        if (row.sense == RowSense::GreaterEqual) add(f.slack_of_row[r], -yr);
    }
    // The cap of each column that has one: its bound row's width.
    std::vector<double> cap(artificial_start, std::numeric_limits<double>::infinity());
    for (std::size_t v = 0; v < n; ++v) {
        const std::uint32_t r = f.bound_row_of[v];
        if (r == kNoRow) continue;
        cap[f.first_column[v]] = upper[v] - lower[v];
        cap[f.slack_of_row[r]] = upper[v] - lower[v];
    }
    double least = 0.0;
    double least_size = 0.0;
    for (std::size_t q = 0; q < artificial_start; ++q) {
        if (weight[q] >= 0.0) continue;
        if (is_finite(cap[q])) {
            least += weight[q] * cap[q];
            least_size += std::fabs(weight[q] * cap[q]);
        } else if (!(weight[q] >= -kPivotTolerance * size[q])) {
            return false;
        }
    }
    return rhs_sum - least < -kInfeasibilityTolerance * std::max(1.0, rhs_size + least_size);
}

// The prices of the tableau at the end of phase 2, one per row of the
// standard form as the tableau holds it: the basic costs (0 on a slack or an
// artificial left basic) times the artificial columns, which hold the basis
// inverse.
std::vector<double> phase_two_prices(const StandardForm& f, const Tableau& t) {
    const std::size_t m = t.m;
    std::vector<double> price(m, 0.0);
    for (std::size_t i = 0; i < m; ++i) {
        const double c = t.basis[i] < f.structural ? f.column_cost[t.basis[i]] : 0.0;
        if (c == 0.0) continue;
        for (std::size_t r = 0; r < m; ++r) price[r] += c * t.entry(i, f.artificial_start + r);
    }
    return price;
}

// The same prices as multipliers of the program's rows as they are written
// (the bound rows' are left out).
std::vector<double> program_multipliers(const StandardForm& f, const MilpProblem& program,
                                        std::span<const double> lower, std::span<const double> upper,
                                        const std::vector<double>& price) {
    std::vector<double> y(program.rows.size());
    for (std::size_t k = 0; k < program.rows.size(); ++k) {
        const double yr = price[f.bound_rows + k];
        y[k] = program_rhs(program.rows[k], f.kinds, lower, upper) < 0.0 ? -yr : yr;
    }
    return y;
}

// Whether the tableau where phase 2 found column `entering` unbounded
// proves the program unbounded: the ray that raises that column by 1 and
// moves every basic column by minus its entry must keep every column at
// least 0 (an entry above 1e-9 fails, as does any nonzero entry in a row
// whose artificial column is basic), keep every row of the program (the
// ray's sum over each row, taken from the program, within 1e-9 times the
// sum of its terms' magnitudes, or 1e-9), and raise the objective by more
// than 1e-9. A rule that finds no row to leave because it ignores small
// entries, or a tableau that rounding has sent off its rows, proves
// nothing.
bool proves_unbounded(const StandardForm& f, const Tableau& t, const MilpProblem& program, std::size_t entering) {
    const std::size_t artificial_start = f.artificial_start;
    std::vector<double> ray(artificial_start, 0.0);
    ray[entering] = 1.0;
    for (std::size_t r = 0; r < t.m; ++r) {
        const double entry = t.entry(r, entering);
        if (!(entry <= kPivotTolerance)) return false;
        if (t.basis[r] >= artificial_start) {
            if (entry != 0.0) return false;
            continue;
        }
        ray[t.basis[r]] = -entry;
    }
    auto kept = [](double sum, double size) { return std::fabs(sum) <= kPivotTolerance * std::max(1.0, size); };
    for (std::size_t v = 0; v < program.variable_count(); ++v) {
        const std::uint32_t r = f.bound_row_of[v];
        if (r == kNoRow) continue;
        const double a = ray[f.first_column[v]];
        const double b = ray[f.slack_of_row[r]];
        if (!kept(a + b, std::fabs(a) + std::fabs(b))) return false;
    }
    for (std::size_t k = 0; k < program.rows.size(); ++k) {
        const MilpRow& row = program.rows[k];
        double sum = 0.0;
        double size = 0.0;
        auto add = [&](double term) {
            sum += term;
            size += std::fabs(term);
        };
        for (const auto& [v, c] : row.terms) {
            const std::size_t col = f.first_column[v];
            switch (f.kinds[v]) {
            case ColumnKind::ShiftedLower: add(c * ray[col]); break;
            case ColumnKind::ReflectedUpper: add(-c * ray[col]); break;
            case ColumnKind::SplitFree:
                add(c * ray[col]);
                add(-c * ray[col + 1]);
                break;
            }
        }
        const std::uint32_t slack = f.slack_of_row[f.bound_rows + k];
        if (row.sense == RowSense::LessEqual) add(ray[slack]);
        if (row.sense == RowSense::GreaterEqual) add(-ray[slack]);
        if (!kept(sum, size)) return false;
    }
    double gain = 0.0;
    for (std::size_t q = 0; q < f.structural; ++q) gain += f.column_cost[q] * ray[q];
    return gain > kPivotTolerance;
}

}  // namespace

bool keeps_bounds_and_rows(const MilpProblem& program, std::span<const double> lower, std::span<const double> upper,
                           const std::vector<double>& x) {
    for (std::size_t v = 0; v < x.size(); ++v) {
        if (!is_finite(x[v])) return false;
        const double below = kInfeasibilityTolerance * std::max(1.0, std::fabs(lower[v]));
        const double above = kInfeasibilityTolerance * std::max(1.0, std::fabs(upper[v]));
        if (x[v] < lower[v] - below || x[v] > upper[v] + above) return false;
    }
    for (const MilpRow& row : program.rows) {
        double rhs = row.rhs;
        for (const auto& [v, c] : row.terms) {
            if (lower[v] == upper[v]) rhs -= c * lower[v];
        }
        double lhs = 0.0;
        double size = std::max(1.0, std::fabs(rhs));
        for (const auto& [v, c] : row.terms) {
            const double term = lower[v] == upper[v] ? c * (x[v] - lower[v]) : c * x[v];
            lhs += term;
            size += std::fabs(term);
        }
        if (!is_finite(lhs) || !is_finite(size) || !is_finite(rhs)) return false;
        const double slack = kInfeasibilityTolerance * size;
        const bool kept = row.sense == RowSense::LessEqual      ? lhs <= rhs + slack
                          : row.sense == RowSense::GreaterEqual ? lhs >= rhs - slack
                                                                : std::fabs(lhs - rhs) <= slack;
        if (!kept) return false;
    }
    return true;
}

namespace {

// The point a tableau stands for: every structural column 0 but a basic
// one, which takes its row's right-hand side, mapped back onto the program's
// variables, and its objective.
void read_point(const StandardForm& f, const Tableau& t, const MilpProblem& program, std::span<const double> lower,
                std::span<const double> upper, LpSolution& solution) {
    const std::vector<double>& cost = program.cost;
    const std::size_t n = cost.size();
    std::vector<double> column_value(f.structural, 0.0);
    for (std::size_t r = 0; r < t.m; ++r) {
        if (t.basis[r] < f.structural) column_value[t.basis[r]] = t.rhs[r];
    }
    solution.values.resize(n);
    // The objective is summed in order and its loops are kept rolled: an
    // unrolled copy may add with its two operands swapped, which is the same
    // sum except where both are NaN (costs of -inf, +inf or NaN), where it
    // returns the other one's sign.
    double objective = 0.0;
#pragma GCC unroll 1
    for (std::size_t v = 0; v < n; ++v) {
        const double y = column_value[f.first_column[v]];
        switch (f.kinds[v]) {
        case ColumnKind::ShiftedLower:
            objective += cost[v] * lower[v];
            solution.values[v] = lower[v] + y;
            break;
        case ColumnKind::ReflectedUpper:
            objective += cost[v] * upper[v];
            solution.values[v] = upper[v] - y;
            break;
        case ColumnKind::SplitFree: solution.values[v] = y - column_value[f.first_column[v] + 1]; break;
        }
    }
#pragma GCC unroll 1
    for (std::size_t q = 0; q < f.structural; ++q) objective += f.column_cost[q] * column_value[q];
    solution.objective = objective;
}

// Both phases on a tableau in its initial state. `abandoned` tells that a
// run went round a cycle of bases or wandered past its budget, or that
// phase 1 ended short of a feasible basis without proving the program
// infeasible (`proves_infeasible`): the outcome is then Undecided, and the
// next rule may take over.
LpOutcome run_phases(const StandardForm& f, Tableau& t, Pricing& p, const MilpProblem& program,
                     std::span<const double> lower, std::span<const double> upper, Rule rule,
                     StopTest should_stop, bool& abandoned, std::uint64_t later_budget) {
    LpOutcome outcome;
    abandoned = false;
    const std::size_t m = t.m;
    const std::size_t width = t.width;
    const std::size_t artificial_start = f.artificial_start;
    std::vector<double> phase(width, 0.0);
    for (std::size_t q = artificial_start; q < width; ++q) phase[q] = -1.0;
    const RunEnd first =
        iterate(t, p, phase.data(), width, width, width, rule, should_stop, outcome.pivots, later_budget);
    if (first != RunEnd::Optimal) {
        // Phase 1 is bounded by 0, so a run that finds it unbounded has
        // left the rows behind.
        outcome.stopped = first == RunEnd::Stopped;
        abandoned = !outcome.stopped;
        outcome.status = abandoned ? LpStatus::Undecided : LpStatus::NoSolution;
        return outcome;
    }
    double residual = 0.0;
    for (std::size_t r = 0; r < m; ++r) {
        if (t.basis[r] >= artificial_start) residual += t.rhs[r];
    }
    if (residual > kInfeasibilityTolerance) {
        abandoned = !proves_infeasible(f, t, program, lower, upper);
        outcome.status = abandoned ? LpStatus::Undecided : LpStatus::Infeasible;
        return outcome;
    }
    // From here on artificial columns never enter; their entries are kept,
    // for they hold the basis inverse the optimum's multipliers are read
    // from (`phase_two_prices`). The stop test is read before each of these
    // pivots too: a large tableau may have thousands of them. A row keeps its
    // artificial basic at a value up to the infeasibility tolerance, which
    // a pivot on a tiny entry would divide into a large step for every other
    // row; the standard rule (and every rule but `Relative`) pivots on the
    // first entry above the pivot tolerance, `Relative` on the row's largest
    // entry, and only when it is above the tolerance relative to the row's
    // magnitude.
    for (std::size_t r = 0; r < m; ++r) {
        if (t.basis[r] < artificial_start) continue;
        std::size_t chosen = artificial_start;
        if (rule == Rule::Relative) {
            double largest = 0.0;
            for (std::size_t q = 0; q < artificial_start; ++q) {
                const double entry = std::fabs(t.entry(r, q));
                if (entry > largest) {
                    largest = entry;
                    chosen = q;
                }
            }
            if (!(largest > kPivotTolerance * std::max(1.0, std::fabs(t.rhs[r]) / kInfeasibilityTolerance)))
                chosen = artificial_start;
        } else {
            for (std::size_t q = 0; q < artificial_start; ++q) {
                if (std::fabs(t.entry(r, q)) > kPivotTolerance) {
                    chosen = q;
                    break;
                }
            }
        }
        if (chosen == artificial_start) continue;
        if (should_stop()) {
            outcome.stopped = true;
            outcome.status = LpStatus::NoSolution;
            return outcome;
        }
        pivot(t, p, r, chosen, width, artificial_start);
        ++outcome.pivots;
    }
    for (std::size_t q = 0; q < f.structural; ++q) phase[q] = f.column_cost[q];
    for (std::size_t q = f.structural; q < artificial_start; ++q) phase[q] = 0.0;
    for (std::size_t q = artificial_start; q < width; ++q) phase[q] = kMinusInf;
    const RunEnd second =
        iterate(t, p, phase.data(), width, artificial_start, width, rule, should_stop, outcome.pivots, later_budget);
    if (second != RunEnd::Optimal) {
        outcome.stopped = second == RunEnd::Stopped;
        abandoned = second == RunEnd::Repeated || second == RunEnd::Wandered ||
                    (second == RunEnd::Unbounded &&
                     !proves_unbounded(f, t, program, entering_column(t, p, phase.data(), artificial_start)));
        outcome.status = abandoned ? LpStatus::Undecided : LpStatus::NoSolution;
        return outcome;
    }

    // The point the tableau stands for stands when it keeps the program's
    // bounds and rows. Its multipliers go with it: they bound the
    // relaxation's optimum whatever their accuracy, and so show a point the
    // pivots stopped at short of it (`multiplier_bound`).
    read_point(f, t, program, lower, upper, outcome.solution);
    outcome.multipliers = program_multipliers(f, program, lower, upper, phase_two_prices(f, t));
    if (keeps_bounds_and_rows(program, lower, upper, outcome.solution.values)) {
        outcome.status = LpStatus::Optimal;
        return outcome;
    }
    abandoned = true;
    outcome.status = LpStatus::Undecided;
    return outcome;
}

constexpr auto never_stop = [] { return false; };

// Both phases from the initial tableau that `prepare` returns, under the
// standard rule first. Its result stands when it is an optimum that keeps
// the program's bounds (`lower`, `upper`) and rows (`keeps_bounds_and_rows`),
// infeasibility that its phase 1 proves (`proves_infeasible`), or phase 2
// unbounded: the pivots are then those of the standard rule alone.
// Otherwise (an optimum that breaks a bound or a row, as a pivot on an entry
// that is rounding's residue of an exact 0 leaves; a phase 1 that ends short
// of a feasible basis without proving that there is none; a run that goes
// round a cycle of bases or wanders past its budget) the solve starts over
// under the next rule of the ladder, and so on. When no rule settles it the
// outcome is Undecided, with the point and multipliers of the last run that
// ended phase 2. A stop ends the ladder. The pivots of every attempt are
// counted.
template <class Prepare>
LpOutcome solve_phases(Prepare&& prepare, Pricing& p, const MilpProblem& program, std::span<const double> lower,
                       std::span<const double> upper, StopTest should_stop) {
    std::uint64_t spent = 0;
    std::uint64_t standard = 0;  // the standard rule's pivots
    LpOutcome outcome;
    // The last run that reached the end of phase 2: its point and
    // multipliers go with an undecided outcome.
    LpOutcome reached;
    for (const Rule rule : {Rule::Standard, Rule::Relative, Rule::RelativeSmallest, Rule::Harris, Rule::Smallest}) {
        bool abandoned = false;
        auto [form, tableau] = prepare();
        outcome = run_phases(*form, *tableau, p, program, lower, upper, rule, should_stop, abandoned, 2 * standard);
        if (rule == Rule::Standard) standard = outcome.pivots;
        outcome.pivots += spent;
        spent = outcome.pivots;
        outcome.rung = rung_of(rule);
        if (!abandoned) return outcome;
        if (!outcome.multipliers.empty()) {
            reached.multipliers = std::move(outcome.multipliers);
            reached.solution = std::move(outcome.solution);
        }
    }
    outcome.status = LpStatus::Undecided;
    outcome.rung = LadderRung::Undecided;
    outcome.multipliers = std::move(reached.multipliers);
    outcome.solution = std::move(reached.solution);
    return outcome;
}

bool same_bits(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

// Without rows the width is 0 while the costs still name `columns` columns.
Tableau tableau_of(Matrix& rows, std::vector<double>& rhs, std::vector<std::size_t>& basis, std::size_t columns) {
    Tableau t;
    const std::size_t width = rows.empty() ? columns : rows[0].size();
    t.reshape(rows.size(), width);
    for (std::size_t r = 0; r < rows.size(); ++r) {
        for (std::size_t q = 0; q < width; ++q) {
            t.at(r, q) = rows[r][q];
            t.finite &= is_finite(rows[r][q]);
        }
    }
    t.mark_nonzeros();
    t.rhs = rhs;
    t.basis = basis;
    return t;
}

void copy_back(const Tableau& t, Matrix& rows, std::vector<double>& rhs, std::vector<std::size_t>& basis) {
    for (std::size_t r = 0; r < rows.size(); ++r) {
        for (std::size_t q = 0; q < t.width; ++q) rows[r][q] = t.at(r, q);
    }
    rhs = t.rhs;
    basis = t.basis;
}

}  // namespace

bool simplex_iterate(Matrix& rows, std::vector<double>& rhs, std::vector<std::size_t>& basis,
                     const std::vector<double>& cost, StopTest should_stop, LadderRung& ended) {
    Tableau t = tableau_of(rows, rhs, basis, cost.size());
    Pricing p;
    std::uint64_t pivots = 0;
    std::uint64_t standard = 0;
    RunEnd end = RunEnd::Repeated;
    ended = LadderRung::Undecided;
    for (const Rule rule : {Rule::Standard, Rule::Harris, Rule::Smallest}) {
        if (rule != Rule::Standard) t = tableau_of(rows, rhs, basis, cost.size());
        end = iterate(t, p, cost.data(), cost.size(), cost.size(), cost.size(), rule, should_stop, pivots, 2 * standard);
        if (rule == Rule::Standard) standard = pivots;
        if (end != RunEnd::Repeated && end != RunEnd::Wandered) {
            ended = rung_of(rule);
            break;
        }
    }
    copy_back(t, rows, rhs, basis);
    return end == RunEnd::Optimal;
}

bool simplex_iterate(Matrix& rows, std::vector<double>& rhs, std::vector<std::size_t>& basis,
                     const std::vector<double>& cost, StopTest should_stop) {
    LadderRung ended = LadderRung::Standard;
    return simplex_iterate(rows, rhs, basis, cost, should_stop, ended);
}

bool simplex_iterate(Matrix& rows, std::vector<double>& rhs, std::vector<std::size_t>& basis,
                     const std::vector<double>& cost) {
    return simplex_iterate(rows, rhs, basis, cost, never_stop);
}

void simplex_pivot(Matrix& rows, std::vector<double>& rhs, std::vector<std::size_t>& basis,
                   std::size_t row, std::size_t column) {
    Tableau t = tableau_of(rows, rhs, basis, 0);
    Pricing p;
    pivot(t, p, row, column, t.width);
    copy_back(t, rows, rhs, basis);
}

TableauSize tableau_size(const MilpProblem& program) {
    TableauSize size;
    std::size_t bound_rows = 0;
    for (std::size_t v = 0; v < program.variable_count(); ++v) {
        const ColumnKind kind = kind_of(program.lower[v], program.upper[v]);
        size.columns += kind == ColumnKind::SplitFree ? 2 : 1;
        bound_rows += has_bound_row(kind, program.upper[v]);
    }
    for (const MilpRow& row : program.rows) size.columns += row.sense != RowSense::Equal;
    size.rows = bound_rows + program.rows.size();
    // The bound rows' slacks, then an artificial column per row.
    size.columns += bound_rows + size.rows;
    return size;
}

TableauSize tableau_size_at_least(const MilpProblem& program) {
    TableauSize size;
    size.rows = program.rows.size();
    size.columns = program.variable_count() + program.rows.size();
    return size;
}

struct LpRelaxation::State {
    const MilpProblem* program;
    StandardForm prepared;
    std::vector<std::vector<std::uint32_t>> rows_of;  ///< per variable: the program rows naming it
    StandardForm fresh;                               ///< for bounds that change a column's kind
    Tableau work;
    Pricing pricing;
    std::vector<char> touched;
};

LpRelaxation::LpRelaxation(const MilpProblem& program) : state_(std::make_unique<State>()) {
    State& s = *state_;
    s.program = &program;
    build_standard_form(s.prepared, program, program.lower, program.upper);
    s.rows_of.resize(program.variable_count());
    for (std::size_t k = 0; k < program.rows.size(); ++k) {
        for (const auto& term : program.rows[k].terms) {
            std::vector<std::uint32_t>& list = s.rows_of[term.first];
            if (list.empty() || list.back() != k) list.push_back(static_cast<std::uint32_t>(k));
        }
    }
}

LpRelaxation::~LpRelaxation() = default;
LpRelaxation::LpRelaxation(LpRelaxation&&) noexcept = default;
LpRelaxation& LpRelaxation::operator=(LpRelaxation&&) noexcept = default;

std::uint64_t LpRelaxation::bytes_for(const TableauSize& size) {
    // A count past 64 bits saturates.
    constexpr std::uint64_t kAll = std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t m = size.rows;
    const std::uint64_t width = size.columns;
    const std::uint64_t words = (width + 63) / 64;
    const std::uint64_t per_row = 8 * (width + words);
    if (m != 0 && per_row > kAll / 2 / m) return kAll;
    const std::uint64_t lines = kLineBytes * (m + width);
    const std::uint64_t tableaux = 2 * m * per_row;
    return tableaux > kAll - lines ? kAll : tableaux + lines;
}

LpOutcome LpRelaxation::solve(std::span<const double> lower, std::span<const double> upper,
                              StopTest should_stop) {
    State& s = *state_;
    const MilpProblem& program = *s.program;
    const StandardForm& f = s.prepared;
    const std::size_t n = program.variable_count();
    bool same_shape = true;
    for (std::size_t v = 0; v < n && same_shape; ++v) {
        const ColumnKind kind = kind_of(lower[v], upper[v]);
        same_shape = kind == f.kinds[v] && has_bound_row(kind, upper[v]) == (f.bound_row_of[v] != kNoRow);
    }
    if (!same_shape) {
        auto prepare = [&] {
            build_standard_form(s.fresh, program, lower, upper);
            return std::pair{&s.fresh, &s.fresh.initial};
        };
        return solve_phases(prepare, s.pricing, program, lower, upper, should_stop);
    }
    // The prepared initial tableau with the rows that `lower` and `upper`
    // change rewritten.
    auto prepare = [&] {
        Tableau& t = s.work;
        const Tableau& initial = f.initial;
        t.reshape(initial.m, initial.width);
        // A column read from another is never read itself. A program without
        // rows has no entries, and its empty buffer may have no address at
        // all, which memcpy must not be given.
        for (std::size_t q = 0; q < initial.width && initial.m != 0; ++q) {
            if (initial.source[q] != q) continue;
            std::memcpy(t.column(q), initial.column(q), initial.m * sizeof(double));
        }
        t.rhs = initial.rhs;
        t.basis = initial.basis;
        t.finite = initial.finite;
        t.nonzero = initial.nonzero;
        t.source = initial.source;
        t.sign = initial.sign;
        t.alias = initial.alias;
        t.magnitude = initial.magnitude;
        std::vector<double> sign = f.sign;
        s.touched.assign(program.rows.size(), 0);
        for (std::size_t v = 0; v < n; ++v) {
            if (same_bits(lower[v], program.lower[v]) && same_bits(upper[v], program.upper[v])) continue;
            const std::uint32_t r = f.bound_row_of[v];
            if (r != kNoRow) set_row_rhs(t, sign, r, upper[v] - lower[v], f.artificial_start);
            for (const std::uint32_t k : s.rows_of[v]) s.touched[k] = 1;
        }
        for (std::size_t k = 0; k < program.rows.size(); ++k) {
            if (!s.touched[k]) continue;
            set_row_rhs(t, sign, f.bound_rows + k, program_rhs(program.rows[k], f.kinds, lower, upper),
                        f.artificial_start);
        }
        return std::pair{&f, &t};
    };
    return solve_phases(prepare, s.pricing, program, lower, upper, should_stop);
}

LpOutcome LpRelaxation::solve(std::span<const double> lower, std::span<const double> upper) {
    return solve(lower, upper, never_stop);
}

LpOutcome solve_lp_relaxation(const MilpProblem& problem, StopTest should_stop) {
    StandardForm f;
    Pricing p;
    auto prepare = [&] {
        build_standard_form(f, problem, problem.lower, problem.upper);
        return std::pair{&f, &f.initial};
    };
    return solve_phases(prepare, p, problem, problem.lower, problem.upper, should_stop);
}

LpOutcome solve_lp_relaxation(const MilpProblem& problem) { return solve_lp_relaxation(problem, never_stop); }

}  // namespace korvel::optim
