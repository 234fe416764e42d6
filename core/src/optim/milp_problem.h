// A mixed-integer program as the solvers read it: per variable its bounds
// and cost, and the rows over the variables. The mixed-integer encoding of
// synthesis builds one; the simplex solves its linear relaxations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace korvel::optim {

enum class RowSense : std::uint8_t { LessEqual = 0, GreaterEqual = 1, Equal = 2 };

/// How far a relaxation's point may break a row or a bound and still keep
/// it, relative to the row's size (or the bound's, at least 1).
inline constexpr double kFeasibilityTolerance = 1e-6;

struct MilpRow {
    std::vector<std::pair<std::uint32_t, double>> terms;  ///< in insertion order
    double rhs = 0.0;
    RowSense sense = RowSense::Equal;
};

/// A mixed-integer program: per variable (by index) its bounds and cost, and
/// the rows. Maximised by the solver.
struct MilpProblem {
    std::vector<double> lower;
    std::vector<double> upper;
    std::vector<double> cost;
    std::vector<MilpRow> rows;

    /// Appends a variable with cost 0 and returns its index.
    std::uint32_t add_variable(double lo, double hi) {
        lower.push_back(lo);
        upper.push_back(hi);
        cost.push_back(0.0);
        return static_cast<std::uint32_t>(lower.size() - 1);
    }
    std::size_t variable_count() const { return lower.size(); }
};

}  // namespace korvel::optim
