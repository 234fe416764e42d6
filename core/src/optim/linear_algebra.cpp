/*
 * Solves symmetric positive-definite systems by Cholesky factorisation and finds the eigenvalues
 * and eigenvectors of symmetric matrices by Jacobi rotations. Both check that the input is square
 * and then work on flat row-major arrays, with entry (i, j) at i * n + j. Symmetry itself is a
 * precondition that is not checked. One factor can serve many right-hand sides, while an
 * eigensolver object reuses its arrays, so each successful decompose replaces the previous result.
 */
#include "optim/linear_algebra.h"

#include <cmath>
#include <limits>
#include <string>

namespace korvel::optim {

// Names the first row whose length differs from the number of rows. An empty matrix passes, so the
// callers have to cope with n = 0.
Result<void> check_square(const Matrix& a, const char* subject) {
    const std::size_t n = a.size();
    for (std::size_t i = 0; i < n; ++i) {
        if (a[i].size() != n)
            return CoreError::invalid_config(
                subject, "matrix must be square: it has " + std::to_string(n) + " rows but row " +
                             std::to_string(i) + " has " + std::to_string(a[i].size()) + " entries");
    }
    return {};
}

// Works column by column, since column j needs only the columns before it. It reads just the
// diagonal and the part of a below it. For {{4, 2}, {2, 5}} the first pivot is 2, the entry below
// it 2 / 2 = 1, and the second pivot sqrt(5 - 1) = 2.
Result<CholeskyFactor> CholeskyFactor::factor(const Matrix& a, const char* subject) {
    if (Result<void> shape = check_square(a, subject); !shape.ok()) return std::move(shape).error();
    const std::size_t n = a.size();
    std::vector<double> l(n * n, 0.0);
    for (std::size_t j = 0; j < n; ++j) {
        double d = a[j][j];
        for (std::size_t k = 0; k < j; ++k) d = d - l[j * n + k] * l[j * n + k];
        // Zero is refused along with negative values, because the entries below are divided by the
        // pivot.
        if (d <= 0.0) return CoreError::invalid_config(subject, "matrix is not positive-definite");
        const double pivot = std::sqrt(d);
        l[j * n + j] = pivot;
        for (std::size_t i = j + 1; i < n; ++i) {
            double f = a[i][j];
            for (std::size_t k = 0; k < j; ++k) f = f - l[i * n + k] * l[j * n + k];
            l[i * n + j] = f / pivot;
        }
    }
    return CholeskyFactor(n, std::move(l));
}

// Both spans need n entries; the lengths are not checked here. b and x may be the same storage,
// since b[i] is read before x[i] is written and not needed again.
void CholeskyFactor::solve_into(std::span<const double> b, std::span<double> x) const {
    const std::size_t n = n_;
    // Forward: L y = b, y kept in x.
    for (std::size_t i = 0; i < n; ++i) {
        double acc = b[i];
        for (std::size_t k = 0; k < i; ++k) acc = acc - at(i, k) * x[k];
        x[i] = acc / at(i, i);
    }
    // Back: L^T x = y, from the last row up; row i of L^T is column i of L.
    for (std::size_t i = n; i-- > 0;) {
        double acc = x[i];
        for (std::size_t k = i + 1; k < n; ++k) acc = acc - at(k, i) * x[k];
        x[i] = acc / at(i, i);
    }
}

// Runs the two substitutions of solve_into on all n unit vectors at once, so the result is the
// inverse of the factored matrix.
std::vector<double> CholeskyFactor::unit_solutions() const {
    const std::size_t n = n_;
    // x[j * n + i]: component j of the solution for e_i. The inner loops run
    // across the n right-hand sides, independent of each other.
    std::vector<double> x(n * n, 0.0);
    for (std::size_t j = 0; j < n; ++j) x[j * n + j] = 1.0;
    for (std::size_t j = 0; j < n; ++j) {
        double* row = x.data() + j * n;
        for (std::size_t k = 0; k < j; ++k) {
            const double ljk = at(j, k);
            // Row k is already final, divided by its pivot, which is why the rows have to be taken
            // in order.
            const double* done = x.data() + k * n;
            for (std::size_t i = 0; i < n; ++i) row[i] = row[i] - ljk * done[i];
        }
        const double pivot = at(j, j);
        for (std::size_t i = 0; i < n; ++i) row[i] = row[i] / pivot;
    }
    for (std::size_t j = n; j-- > 0;) {
        double* row = x.data() + j * n;
        for (std::size_t k = j + 1; k < n; ++k) {
            const double lkj = at(k, j);
            const double* done = x.data() + k * n;
            for (std::size_t i = 0; i < n; ++i) row[i] = row[i] - lkj * done[i];
        }
        const double pivot = at(j, j);
        for (std::size_t i = 0; i < n; ++i) row[i] = row[i] / pivot;
    }
    return x;
}

Result<std::vector<double>> cholesky_solve(const Matrix& a, std::span<const double> b) {
    constexpr const char* subject = "linear solve";
    // factor repeats this check, but making it here first reports a non-square matrix as such and
    // not as a mismatch with b.
    if (Result<void> shape = check_square(a, subject); !shape.ok()) return std::move(shape).error();
    const std::size_t n = a.size();
    if (b.size() != n) {
        const std::string ns = std::to_string(n);
        return CoreError::invalid_config(subject, "the " + ns + "x" + ns +
                                                      " matrix does not match the right-hand side of length " +
                                                      std::to_string(b.size()));
    }
    Result<CholeskyFactor> factor = CholeskyFactor::factor(a, subject);
    if (!factor.ok()) return std::move(factor).error();
    std::vector<double> x(n);
    factor->solve_into(b, x);
    return x;
}

namespace {

// Reaching this limit is not an error: decompose returns the values it has by then.
constexpr int kMaxSweeps = 100;
// Compared with a sum of squares, so it stands for an off-diagonal norm of about 1e-14. It is
// absolute and does not scale with the matrix.
constexpr double kOffDiagonalTolerance = 1e-28;
constexpr double kSmallestNormal = std::numeric_limits<double>::min();  // 2.2250738585072014e-308

// +1 for +0.0 and every positive value, -1 for -0.0 and every negative one,
// NaN for NaN.
double sign_of(double x) { return std::isnan(x) ? x : std::copysign(1.0, x); }

}  // namespace

Result<void> SymmetricEigensolver::decompose(const Matrix& input) {
    if (Result<void> shape = check_square(input, "eigendecomposition"); !shape.ok()) return shape;
    const std::size_t n = input.size();
    std::vector<double>& a = a_;
    std::vector<double>& v = v_;
    a.resize(n * n);
    // v must be cleared because only its diagonal is set below, whereas every entry of a is
    // overwritten.
    v.assign(n * n, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < n; ++j) a[i * n + j] = input[i][j];
        v[i * n + i] = 1.0;
    }

    for (int sweep = 1; sweep <= kMaxSweeps && n > 0; ++sweep) {
        double off = 0.0;
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t j = i + 1; j < n; ++j) off = off + a[i * n + j] * a[i * n + j];
        if (off <= kOffDiagonalTolerance) break;

        for (std::size_t p = 0; p < n; ++p) {
            for (std::size_t q = p + 1; q < n; ++q) {
                const double apq = a[p * n + q];
                // An entry this small counts as zero already; dividing by it could overflow theta
                // or divide by zero.
                if (std::fabs(apq) <= kSmallestNormal) continue;
                // t is the tangent of the smaller angle that zeroes a[p][q], so it is at most 1 in
                // size. For {{2, 1}, {1, 2}} theta is 0, and sign_of gives 1 where a sign of 0
                // would mean no rotation. Then t = 1, c = s = 0.707, and the diagonal becomes 1
                // and 3.
                const double theta = (a[q * n + q] - a[p * n + p]) / (apq + apq);
                // The two fused multiply-adds are part of the result's bits.
                const double t = sign_of(theta) / (std::fabs(theta) + std::sqrt(std::fma(theta, theta, 1.0)));
                const double c = 1.0 / std::sqrt(std::fma(t, t, 1.0));
                const double s = t * c;
                // The columns are rotated in a full pass before the rows, which together keep the
                // matrix similar to the input. Both old values are saved first, since each new one
                // needs both.
                for (std::size_t k = 0; k < n; ++k) {
                    const double kp = a[k * n + p];
                    const double kq = a[k * n + q];
                    a[k * n + p] = c * kp - s * kq;
                    a[k * n + q] = s * kp + c * kq;
                }
                for (std::size_t j = 0; j < n; ++j) {
                    const double pj = a[p * n + j];
                    const double qj = a[q * n + j];
                    a[p * n + j] = c * pj - s * qj;
                    a[q * n + j] = s * pj + c * qj;
                }
                // v collects the product of all rotations, so its columns end as the eigenvectors.
                for (std::size_t k = 0; k < n; ++k) {
                    const double kp = v[k * n + p];
                    const double kq = v[k * n + q];
                    v[k * n + p] = c * kp - s * kq;
                    v[k * n + q] = s * kp + c * kq;
                }
            }
        }
    }

    result_.values.resize(n);
    result_.vectors.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        // The values come in diagonal order, not sorted by size.
        result_.values[i] = a[i * n + i];
        std::vector<double>& row = result_.vectors[i];
        row.resize(n);
        // Column i of v becomes row i of the result, so vectors[i] belongs to values[i].
        for (std::size_t k = 0; k < n; ++k) row[k] = v[k * n + i];
    }
    return {};
}

// One-off form with a solver of its own; repeated calls can share one SymmetricEigensolver and its
// arrays.
Result<Eigendecomposition> symmetric_eigendecomposition(const Matrix& a) {
    SymmetricEigensolver solver;
    if (Result<void> done = solver.decompose(a); !done.ok()) return std::move(done).error();
    return solver.result();
}

}  // namespace korvel::optim
