#include "optim/simplex_certificates.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <limits>
#include <string>
#include <vector>

#include "optim/milp_problem.h"
#include "optim/simplex_standard_form.h"
#include "optim/simplex_tableau.h"

namespace korvel::optim::simplex {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// A tableau at the end of phase 1 whose prices are `y`, one per row of the
// standard form (bound rows first) as the row is written: only row 0 keeps
// its artificial basic, and its entries in the artificial columns are minus
// the prices, in the sign each row was multiplied by.
Tableau tableau_with_prices(const StandardForm& f, const std::vector<double>& y) {
    const std::size_t m = f.initial.m;
    Tableau t;
    t.reshape(m, f.artificial_start + m);
    std::fill(t.entries.begin(), t.entries.end(), 0.0);
    for (std::size_t r = 0; r < m; ++r) t.basis[r] = 0;
    t.basis[0] = f.artificial_start;
    for (std::size_t r = 0; r < m; ++r) t.at(0, f.artificial_start + r) = -f.sign[r] * y[r];
    return t;
}

void add_row(MilpProblem& p, std::vector<std::pair<std::uint32_t, double>> terms, RowSense sense, double rhs) {
    MilpRow row;
    row.terms = std::move(terms);
    row.sense = sense;
    row.rhs = rhs;
    p.rows.push_back(std::move(row));
}

// A program, multipliers offered as its infeasibility proof, and a point
// that keeps it when it is feasible.
struct Offer {
    MilpProblem program;
    std::vector<double> y;
    std::vector<double> point;  ///< empty when the program is infeasible
};

// x >= 0 and z >= 0, 1e9 <= x <= 2e9, and x - z = 0 written twice with
// opposite signs. Multipliers -1 on the first row and K on each of the last
// two leave x the weight -1 (z's cancel), while the two rows that cancel
// raise the magnitudes x's weight sums to 1 + 2K: a share of that size,
// however small, admits the weight once K is large enough. The right-hand
// sides sum to -1e9, which looks like a proof; yet x = z = 1e9 keeps every
// row. Counted at the most the rows let x be, 2e9, the weight undoes it.
Offer cancelling_rows() {
    Offer o;
    const std::uint32_t x = o.program.add_variable(0.0, kInf);
    const std::uint32_t z = o.program.add_variable(0.0, kInf);
    add_row(o.program, {{x, 1.0}}, RowSense::GreaterEqual, 1e9);
    add_row(o.program, {{x, 1.0}}, RowSense::LessEqual, 2e9);
    add_row(o.program, {{x, 1.0}, {z, -1.0}}, RowSense::Equal, 0.0);
    add_row(o.program, {{z, 1.0}, {x, -1.0}}, RowSense::Equal, 0.0);
    o.y = {-1.0, 0.0, 6e8, 6e8};
    o.point = {1e9, 1e9};
    return o;
}

// The shape of a reach requirement on an unstable plant: free states x_0 =
// 1, x_{k+1} = a x_k (rows with right-hand side 0), and x_H >= c. Growth
// a^H is about 1e8. The exact proof for c above a^H takes the multiplier
// a^(H-1-k) on step k's row; here each is shrunk by the factor
// (1 - rho) / (1 + rho) per step back, which leaves every state the weight
// -rho times the magnitudes it sums: one of its two split columns has that
// weight, within a share of 1e-9 when rho is below it. Each state's term
// then reaches about 2 rho a^H at its value a^k, the margin 1e-6 of both
// sums about 2e-6 a^H, so from about a thousand states on the terms left
// out outweigh the margin.
Offer unstable_chain(double c_over_reach, double rho) {
    constexpr std::size_t kSteps = 1200;
    constexpr double a = 1.0155;
    Offer o;
    std::vector<std::uint32_t> x;
    for (std::size_t k = 0; k <= kSteps; ++k) x.push_back(o.program.add_variable(-kInf, kInf));
    add_row(o.program, {{x[0], 1.0}}, RowSense::Equal, 1.0);
    for (std::size_t k = 0; k < kSteps; ++k) add_row(o.program, {{x[k + 1], 1.0}, {x[k], -a}}, RowSense::Equal, 0.0);
    std::vector<double> point(kSteps + 1, 1.0);
    for (std::size_t k = 1; k <= kSteps; ++k) point[k] = a * point[k - 1];
    const double c = c_over_reach * point[kSteps];
    add_row(o.program, {{x[kSteps], 1.0}}, RowSense::GreaterEqual, c);
    // Rows: the start, step 0 .. step H-1, the requirement.
    const double shrink = (1.0 - rho) / (1.0 + rho);
    std::vector<double> y(kSteps + 2);
    y[kSteps + 1] = -1.0;
    y[kSteps] = shrink;
    for (std::size_t k = kSteps; k-- > 1;) y[k] = a * y[k + 1] * shrink;
    y[0] = a * y[1] * shrink;
    o.y = std::move(y);
    if (c_over_reach <= 1.0) o.point = std::move(point);
    return o;
}

// No point keeps a feasible program's rows and also the proof's sum, so an
// offer on a feasible program must fail whatever its multipliers. Free
// columns and columns with no upper bound are where a check can go wrong:
// a negative weight there multiplies a value the bounds do not limit. The
// two feasible programs pass a check that admits every weight within 1e-9
// of its magnitudes; the infeasible ones must still pass with the same
// weights.
TEST(ProvesInfeasible, NoOfferProvesAFeasibleProgramInfeasible) {
    struct Case {
        std::string name;
        Offer offer;
        bool infeasible;
    };
    const std::vector<Case> cases = {
        {"rows that cancel inflate a column's size", cancelling_rows(), false},
        {"weights short of 0 by 1e-9 of their size over a thousand growing states", unstable_chain(1.0 - 1e-7, 0.99e-9),
         false},
        {"the same weights where the requirement is out of reach by 1e-4", unstable_chain(1.0 + 1e-4, 0.99e-9), true},
        {"the exact multipliers where the requirement is out of reach by 1e-4", unstable_chain(1.0 + 1e-4, 0.0), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const MilpProblem& p = c.offer.program;
        if (!c.infeasible) {
            ASSERT_TRUE(keeps_bounds_and_rows(p, p.lower, p.upper, c.offer.point));
        }
        StandardForm f;
        build_standard_form(f, p, p.lower, p.upper);
        ASSERT_EQ(f.initial.m, c.offer.y.size());
        const Tableau t = tableau_with_prices(f, c.offer.y);
        EXPECT_EQ(proves_infeasible(f, t, p, p.lower, p.upper), c.infeasible);
    }
}

}  // namespace
}  // namespace korvel::optim::simplex
