#include "optim/simplex_certificates.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "optim/lp_bound.h"

namespace korvel::optim::simplex {

namespace {

// The most each column can be at a point that keeps the rows and these
// bounds, from the ranges the rows imply (`imply_ranges`): a shifted
// column's variable's upper end, a reflected one's lower end, the positive
// and the negative part of a split variable's range, and for a program
// row's slack the most the row's activity over the ranges leaves it (raised
// by that sum's rounding). +inf where nothing bounds it. The ranges hold for
// every such point whatever `imply_ranges` concludes: each narrowing it made
// does.
void implied_caps(const StandardForm& f, const MilpProblem& program, std::span<const double> lower,
                  std::span<const double> upper, std::vector<double>& cap) {
    std::vector<double> lo(lower.begin(), lower.end());
    std::vector<double> hi(upper.begin(), upper.end());
    imply_ranges(program, lo, hi);
    auto narrow = [&](std::size_t q, double c) {
        if (!std::isnan(c)) cap[q] = std::max(0.0, c);
    };
    for (std::size_t v = 0; v < program.variable_count(); ++v) {
        const std::size_t q = f.first_column[v];
        switch (f.kinds[v]) {
        case ColumnKind::ShiftedLower: narrow(q, hi[v] - lower[v]); break;
        case ColumnKind::ReflectedUpper: narrow(q, upper[v] - lo[v]); break;
        case ColumnKind::SplitFree:
            narrow(q, hi[v]);
            narrow(q + 1, -lo[v]);
            break;
        }
    }
    for (std::size_t k = 0; k < program.rows.size(); ++k) {
        const MilpRow& row = program.rows[k];
        if (row.sense == RowSense::Equal) continue;
        // The slack is rhs - a x under LessEqual, a x - rhs under
        // GreaterEqual: at most the row's side minus the activity's least,
        // or its most minus the side.
        const bool less = row.sense == RowSense::LessEqual;
        double most = less ? row.rhs : -row.rhs;
        double summed = std::fabs(row.rhs);
        for (const auto& [v, a] : row.terms) {
            if (a == 0.0) continue;
            const double term = less ? -low_term(a, lo[v], hi[v]) : high_term(a, lo[v], hi[v]);
            most += term;
            summed += std::fabs(term);
        }
        if (!is_finite(most) || !is_finite(summed)) continue;
        narrow(f.slack_of_row[f.bound_rows + k], most + rounding_bound(row.terms.size() + 1, summed));
    }
}

}  // namespace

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
    std::vector<std::size_t> count(artificial_start, 0);
    double rhs_sum = 0.0;
    double rhs_size = 0.0;
    auto add = [&](std::size_t q, double term) {
        weight[q] += term;
        size[q] += std::fabs(term);
        ++count[q];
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
        for_each_entry(f, row, r, [&](std::size_t q, double entry) { add(q, yr * entry); });
    }
    // The cap of each column that has one: its bound row's width.
    std::vector<double> cap(artificial_start, std::numeric_limits<double>::infinity());
    for (std::size_t v = 0; v < n; ++v) {
        const std::uint32_t r = f.bound_row_of[v];
        if (r == kNoRow) continue;
        cap[f.first_column[v]] = upper[v] - lower[v];
        cap[f.slack_of_row[r]] = upper[v] - lower[v];
    }
    // A column with no bound row that the sum weighs below 0 by more than
    // the sum's own rounding counts at the most the rows let it be: a share
    // of its magnitudes alone would not do, since rows with right-hand side
    // 0 (the dynamics) or rows that cancel raise those magnitudes and not
    // the margin.
    std::vector<double> implied(artificial_start, std::numeric_limits<double>::infinity());
    bool open_below = false;
    for (std::size_t q = 0; q < artificial_start; ++q) {
        open_below |= !is_finite(cap[q]) && weight[q] < -rounding_bound(count[q], size[q]);
    }
    if (open_below) implied_caps(f, program, lower, upper, implied);
    double least = 0.0;
    double least_size = 0.0;
    for (std::size_t q = 0; q < artificial_start; ++q) {
        if (weight[q] >= 0.0) continue;
        double c = cap[q];
        if (!is_finite(c)) {
            if (!(weight[q] >= -kPivotTolerance * size[q])) return false;
            // Within its rounding the sum's sign is not known: taken as 0,
            // as every sum here is. Where no range caps the column, the
            // share above is all that is asked of it.
            if (!(weight[q] < -rounding_bound(count[q], size[q])) || !is_finite(implied[q])) continue;
            c = implied[q];
        }
        least += weight[q] * c;
        least_size += std::fabs(weight[q] * c);
    }
    return rhs_sum - least < -kFeasibilityTolerance * std::max(1.0, rhs_size + least_size);
}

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
        for_each_entry(f, row, f.bound_rows + k, [&](std::size_t q, double entry) { add(entry * ray[q]); });
        if (!kept(sum, size)) return false;
    }
    double gain = 0.0;
    for (std::size_t q = 0; q < f.structural; ++q) gain += f.column_cost[q] * ray[q];
    return gain > kPivotTolerance;
}

}  // namespace korvel::optim::simplex

namespace korvel::optim {

using simplex::is_finite;

bool keeps_bounds_and_rows(const MilpProblem& program, std::span<const double> lower, std::span<const double> upper,
                           const std::vector<double>& x) {
    for (std::size_t v = 0; v < x.size(); ++v) {
        if (!is_finite(x[v])) return false;
        const double below = kFeasibilityTolerance * std::max(1.0, std::fabs(lower[v]));
        const double above = kFeasibilityTolerance * std::max(1.0, std::fabs(upper[v]));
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
        const double slack = kFeasibilityTolerance * size;
        const bool kept = row.sense == RowSense::LessEqual      ? lhs <= rhs + slack
                          : row.sense == RowSense::GreaterEqual ? lhs >= rhs - slack
                                                                : std::fabs(lhs - rhs) <= slack;
        if (!kept) return false;
    }
    return true;
}

}  // namespace korvel::optim
