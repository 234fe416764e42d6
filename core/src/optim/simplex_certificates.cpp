#include "optim/simplex_certificates.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace korvel::optim::simplex {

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
