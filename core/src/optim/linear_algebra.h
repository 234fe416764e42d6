// Dense linear algebra of the synthesis numerics: the symmetric
// positive-definite solve (Cholesky) and the symmetric eigendecomposition
// (cyclic Jacobi). Matrices are lists of rows; n = 0 (no rows) is a valid
// square matrix. Both routines copy what they need, change no argument and
// keep nothing between calls; NaN and infinite entries are not refused, they
// run through the arithmetic.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "error.h"
#include "optim/matrix.h"

namespace korvel::optim {

/// The lower-triangular factor L of A = L L^T, kept row-major.
class CholeskyFactor {
public:
    /// Factorises the symmetric matrix of A's lower triangle (entries above
    /// the diagonal are never read). `subject` names the caller's errors.
    /// Fails with "matrix must be square: it has {} rows but row {} has {}
    /// entries" or "matrix is not positive-definite" (a pivot <= 0; a NaN
    /// pivot runs on).
    static Result<CholeskyFactor> factor(const Matrix& a, const char* subject = "linear solve");

    std::size_t order() const { return n_; }
    /// Solves L L^T x = b by forward then back substitution, writing x into
    /// `x` (both of length order(); `x` may alias nothing else). Allocates
    /// nothing.
    void solve_into(std::span<const double> b, std::span<double> x) const;
    /// The solutions of A x = e_i for every unit vector, all substituted at
    /// once: component j of the solution for e_i at j * n + i (that is A^-1
    /// column-major, row i of A^-1 being the solution for e_i). Every entry
    /// takes the operations `solve_into` gives it, in the same order, so the
    /// values are bit for bit those of n separate solves.
    std::vector<double> unit_solutions() const;
    /// Entry (i, j) of L (0 above the diagonal).
    double lower(std::size_t i, std::size_t j) const { return at(i, j); }

private:
    CholeskyFactor(std::size_t n, std::vector<double> l) : n_(n), l_(std::move(l)) {}
    double at(std::size_t i, std::size_t j) const { return l_[i * n_ + j]; }

    std::size_t n_ = 0;
    std::vector<double> l_;  ///< n x n, zero above the diagonal
};

/// Solves A x = b for a symmetric positive-definite A (read through its lower
/// triangle). Failures are InvalidConfig with subject "linear solve": the
/// square check, then "the {n}x{n} matrix does not match the right-hand side
/// of length {}", then "matrix is not positive-definite".
Result<std::vector<double>> cholesky_solve(const Matrix& a, std::span<const double> b);

/// Eigenvalues and eigenvectors of a symmetric matrix.
struct Eigendecomposition {
    std::vector<double> values;  ///< the final diagonal, in diagonal order (not sorted)
    Matrix vectors;              ///< row i is the unit eigenvector of values[i]
};

/// Cyclic Jacobi rotations over the pairs p < q, at most 100 sweeps; each
/// sweep first stops the iteration when the sum of squares above the
/// diagonal is at most 1e-28 (absolute). A pivot of magnitude at most the
/// smallest normal double is not rotated. The input is presumed symmetric and
/// is not tested for it. Fails only the square check (InvalidConfig, subject
/// "eigendecomposition"); there is no convergence failure.
Result<Eigendecomposition> symmetric_eigendecomposition(const Matrix& a);

/// The same decomposition for callers that decompose matrices of one order
/// over and over (CMA-ES, once per generation): the working storage and the
/// result are kept between calls, so repeated calls allocate nothing.
class SymmetricEigensolver {
public:
    /// Decomposes `a` into `result()`; on failure the result is unspecified.
    Result<void> decompose(const Matrix& a);
    const Eigendecomposition& result() const { return result_; }

private:
    std::vector<double> a_;  ///< the rotated matrix, row-major
    std::vector<double> v_;  ///< the accumulated rotations, row-major
    Eigendecomposition result_;
};

/// The square check shared by the routines: the first row whose length is not
/// the number of rows fails with "matrix must be square: it has {} rows but
/// row {} has {} entries" under `subject`.
Result<void> check_square(const Matrix& a, const char* subject);

}  // namespace korvel::optim
