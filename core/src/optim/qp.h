// Small dense convex quadratic programs
//
//   minimise 1/2 u^T P u + q^T u  subject to  G u <= h,
//
// solved by projected gradient ascent on the Lagrange dual. Only the primal
// point comes back: no status, no multipliers. A caller that needs the
// constraints to hold checks them itself; with constraints that cannot all
// hold, the dual grows without bound and the point reflects the multipliers
// reached when the budget ran out.
//
// `solve_dense_qp_exact` solves the same program by a dual active-set
// method, exact up to rounding and with a status: callers use it where the
// ascent's budget has left them without an answer they can accept.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "error.h"
#include "optim/bounds.h"
#include "optim/linear_algebra.h"

namespace korvel::optim {

/// Returns u (n = len(q) values). Checks in order, each failing the solve:
///   - P not n x n: "P must be {n}x{n} to match q of length {n}, but it is
///     {rows}x{entries of the first row}" (subject "quadratic program");
///   - G not m x n for m = len(h): "G must be {m}x{n}, one row per constraint
///     in h and one column per variable, but it is {rows}x{entries of the
///     first row}" (subject "quadratic program");
///   - P not positive-definite through its lower triangle: the error of the
///     Cholesky factorisation (subject "linear solve").
/// Entries are not tested for finiteness. `max_iters` bounds the trial steps
/// of the ascent; with 0 the multipliers stay 0 and u = -P^-1 q.
Result<std::vector<double>> solve_dense_qp(const Matrix& p, std::span<const double> q, const Matrix& g,
                                           std::span<const double> h, std::uint64_t max_iters);

/// What the exact solve found.
enum class ExactQpStatus : std::uint8_t {
    Solved,      ///< `point` is the minimiser
    Infeasible,  ///< the rows have no common point
    Undecided,   ///< non-finite data, or the step limit ran out (degenerate rows)
};

struct ExactQp {
    ExactQpStatus status;
    std::vector<double> point;  ///< n values when solved, empty otherwise
};

/// Which miss makes a row violated, for a row taken at unit length.
enum class ExactQpRowTest : std::uint8_t {
    /// More than 2^-50 (|u| + |rhs|), |u| the largest point met on the way:
    /// rounding of the path never brings a row in.
    Path,
    /// More than 2^-50 (|row_j u_j| summed + |rhs|) at the current point: a
    /// row whose own terms are small beside the point (small coefficients
    /// on its large coordinates, or a start far out) is judged at its own
    /// scale, so that of two nearly parallel rows the one the minimiser
    /// lies on is the one that enters. The steps leave rounding coarser
    /// than that in u, so before every test of the rows u is moved back to
    /// the minimiser over its active rows, and onto them.
    Terms,
};

/// The same program solved exactly up to rounding by the dual active-set
/// method of Goldfarb and Idnani: from the unconstrained minimiser -P^-1 q,
/// the most violated row joins the active set, rows whose multipliers would
/// turn negative leave it, and the point stays the minimiser over the
/// active rows. A violated row that the active rows make unreachable, with
/// no active row left to release, proves the rows have no common point
/// when it misses by more than 2^-40 (|u| + |rhs|), |u| the largest point
/// met, whichever `test` picks the rows; a smaller miss is set aside as
/// rounding and checked again at the end against the same bound.
/// Each row is taken at unit Euclidean length (scaled through its largest
/// coefficient, so no sum overflows); `test` says when it is violated.
/// The minimiser comes back with every active row held by a margin of
/// n 2^-50 times its terms (|row_j u_j| summed, plus |rhs|), so that the
/// rows hold where the caller evaluates them again. Shape and
/// factorisation failures are those of `solve_dense_qp`; data that is not
/// finite gives Undecided.
Result<ExactQp> solve_dense_qp_exact(const Matrix& p, std::span<const double> q, const Matrix& g,
                                     std::span<const double> h, ExactQpRowTest test = ExactQpRowTest::Path);

namespace detail {

/// P^-1 column-major (entry (i, j) at j * n + i), row i solving P x = e_i.
/// P is factorised once and every column runs the two substitutions, which
/// gives the numbers of a full solve per column at a fraction of the cost.
Result<std::vector<double>> invert_by_columns(const Matrix& p);

/// The Lagrange dual of the program over P^-1: for multipliers lambda,
/// u(lambda) = -P^-1 (q + G^T lambda), value = (w . v)(-0.5) - lambda . h and
/// gradient_k = -(G_k . w) - h_k with v = q + G^T lambda and w = P^-1 v.
/// Holds its working vectors and a column-major copy of G, so evaluations
/// allocate nothing.
class QpDual {
public:
    /// `p_inverse` column-major, as `invert_by_columns` gives it.
    QpDual(std::span<const double> p_inverse, std::span<const double> q, const Matrix& g,
           std::span<const double> h);

    std::size_t constraints() const { return h_.size(); }
    /// The dual value at `lambda`; writes the gradient (m values).
    double value_and_gradient(std::span<const double> lambda, std::span<double> gradient);
    /// The primal point of `lambda`: u_i = -(sum_j P^-1[i][j] v_j).
    std::vector<double> primal(std::span<const double> lambda);

private:
    void combine(std::span<const double> lambda);     ///< v = q + G^T lambda
    void apply_inverse(std::span<double> out) const;  ///< out = P^-1 v

    std::span<const double> q_;
    const Matrix& g_;
    std::span<const double> h_;
    std::span<const double> p_inverse_;      ///< column-major: column j at j * n
    std::vector<double> g_columns_;          ///< G column-major: column i at i * m
    std::vector<double> v_;                  ///< n values
    std::vector<double> w_;                  ///< n values
};

/// Result of the dual ascent.
struct DualAscent {
    std::vector<double> best;  ///< the best multipliers found
    double best_value;         ///< the dual value there
    std::uint64_t trials = 0;  ///< trial steps taken
};

/// Projected gradient ascent from `start` (projected into `box` first): each
/// trial step moves to (gradient * step + x) projected into the box; a strict
/// improvement is taken and grows the step by 1.2, anything else (a NaN
/// value included) halves it; the ascent stops after `max_iters` trial steps
/// or when the step falls below 1e-12 (40 rejections in a row from 1.0).
DualAscent projected_dual_ascent(QpDual& dual, std::vector<double> start, const Bounds& box,
                                 std::uint64_t max_iters);

}  // namespace detail

}  // namespace korvel::optim
