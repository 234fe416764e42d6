#include "optim/simplex_tableau.h"
#include "optim/simplex_testing.h"

#include <bit>  // countr_zero

namespace korvel::optim::simplex {

namespace {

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

// The pivot once the tableau has left the finite state: every entry of the
// first `live` columns, read densely, so that the NaN a product with 0
// turns into reaches every comparison as a dense pass leaves it.
void pivot_dense(Tableau& t, const double* factors, std::size_t row, std::size_t column, std::size_t live,
                 double divisor) {
    const std::size_t m = t.m;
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
}

}  // namespace

void pivot(Tableau& t, Pricing& p, std::size_t row, std::size_t column, std::size_t live, std::size_t checked) {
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
        pivot_dense(t, factors, row, column, live, divisor);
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

namespace {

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

}  // namespace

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

namespace {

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

}  // namespace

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

}  // namespace korvel::optim::simplex

namespace korvel::optim {

using namespace simplex;

namespace {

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
    return simplex_iterate(rows, rhs, basis, cost, simplex::never_stop);
}

void simplex_pivot(Matrix& rows, std::vector<double>& rhs, std::vector<std::size_t>& basis,
                   std::size_t row, std::size_t column) {
    Tableau t = tableau_of(rows, rhs, basis, 0);
    Pricing p;
    pivot(t, p, row, column, t.width);
    copy_back(t, rows, rhs, basis);
}

}  // namespace korvel::optim
