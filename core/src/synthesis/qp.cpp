/*
 * Solves min 1/2 u'Pu + q'u subject to G u <= h by climbing its dual, which has one multiplier per
 * constraint and no limit on them but lambda >= 0. solve_dense_qp checks the shapes, inverts P
 * once, and lets the ascent ask QpDual for values and gradients; the best multipliers are then
 * turned back into u. QpDual keeps its intermediate vectors as members, so an evaluation
 * overwrites those of the one before, and one object must not be evaluated from two threads at
 * once.
 */
#include "synthesis/qp.h"

#include <algorithm>
#include <limits>
#include <string>

namespace korvel::synthesis {

namespace detail {

// Entry [j * n + i] is component j of the solution of P x = e_i, the layout apply_inverse walks. A
// P that is not positive definite is refused here, which also ensures that the minimiser is
// unique.
Result<std::vector<double>> invert_by_columns(const Matrix& p) {
    Result<CholeskyFactor> factor = CholeskyFactor::factor(p);
    if (!factor.ok()) return std::move(factor).error();
    return factor->unit_solutions();
}

QpDual::QpDual(std::span<const double> p_inverse, std::span<const double> q, const Matrix& g,
               std::span<const double> h)
    : q_(q), g_(g), h_(h), p_inverse_(p_inverse), g_columns_(q.size() * h.size()), v_(q.size()),
      w_(q.size()) {
    // Stores G by columns so that the gradient loop reads consecutive memory: with m = 4, g[2][1]
    // lands at 1 * 4 + 2 = 6. Nothing is checked here; g must have h.size() rows of at least
    // q.size() entries.
    const std::size_t n = q.size();
    const std::size_t m = h.size();
    for (std::size_t k = 0; k < m; ++k)
        for (std::size_t i = 0; i < n; ++i) g_columns_[i * m + k] = g[k][i];
}

// The products below run over the matrix column by column so that the inner
// loops are independent across the output entries (and vectorise), while each
// entry still sums its terms one at a time in increasing index order.

void QpDual::combine(std::span<const double> lambda) {
    // Forms v = q + G'lambda, which both the dual value and the primal point start from.
    const std::size_t n = q_.size();
    const std::size_t m = h_.size();
    std::fill(v_.begin(), v_.end(), 0.0);
    for (std::size_t k = 0; k < m; ++k) {
        const std::vector<double>& row = g_[k];
        const double l = lambda[k];
        for (std::size_t i = 0; i < n; ++i) v_[i] = v_[i] + row[i] * l;
    }
    // q is added last, not used as the starting value: floating-point sums depend on their order,
    // and the results are compared exactly.
    for (std::size_t i = 0; i < n; ++i) v_[i] = q_[i] + v_[i];
}

void QpDual::apply_inverse(std::span<double> out) const {
    const std::size_t n = q_.size();
    std::fill(out.begin(), out.end(), 0.0);
    for (std::size_t j = 0; j < n; ++j) {
        const double* column = p_inverse_.data() + j * n;
        const double vj = v_[j];
        for (std::size_t i = 0; i < n; ++i) out[i] = out[i] + column[i] * vj;
    }
}

// The value is -1/2 v'w - lambda'h with w = P^-1 v. As u = -w, the gradient equals G u - h,
// positive where a constraint is violated. For P = 1, q = -2, u <= 1 and lambda = 0: v = w = -2,
// value -2, gradient 2 - 1 = 1.
double QpDual::value_and_gradient(std::span<const double> lambda, std::span<double> gradient) {
    const std::size_t n = q_.size();
    const std::size_t m = h_.size();
    combine(lambda);
    apply_inverse(w_);
    double wv = 0.0;
    for (std::size_t i = 0; i < n; ++i) wv = wv + w_[i] * v_[i];
    double lh = 0.0;
    for (std::size_t k = 0; k < m; ++k) lh = lh + lambda[k] * h_[k];
    // gradient_k = -(G_k . w) - h_k, the dot products gathered in `gradient`.
    std::fill(gradient.begin(), gradient.end(), 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        const double* column = g_columns_.data() + i * m;
        const double wi = w_[i];
        for (std::size_t k = 0; k < m; ++k) gradient[k] = gradient[k] + column[k] * wi;
    }
    for (std::size_t k = 0; k < m; ++k) gradient[k] = -gradient[k] - h_[k];
    return wv * -0.5 - lh;
}

std::vector<double> QpDual::primal(std::span<const double> lambda) {
    combine(lambda);
    std::vector<double> u(q_.size());
    apply_inverse(u);
    for (double& x : u) x = -x;
    return u;
}

DualAscent projected_dual_ascent(QpDual& dual, std::vector<double> start, const Bounds& box,
                                 std::uint64_t max_iters) {
    const std::size_t m = start.size();
    std::vector<double> x = std::move(start);
    clamp_into_bounds(box, x);
    std::vector<double> gradient(m);
    double f = dual.value_and_gradient(x, gradient);
    // The copy gives out.best its full length, which the std::copy below relies on.
    DualAscent out{x, f, 0};
    if (max_iters == 0) return out;

    // Working vectors for the whole ascent: a trial step allocates nothing.
    std::vector<double> candidate(m);
    std::vector<double> candidate_gradient(m);
    double step = 1.0;
    for (std::uint64_t trial = 0; trial < max_iters; ++trial) {
        out.trials = trial + 1;
        for (std::size_t k = 0; k < m; ++k) candidate[k] = gradient[k] * step + x[k];
        clamp_into_bounds(box, candidate);
        const double value = dual.value_and_gradient(candidate, candidate_gradient);
        // Strict, so an equal value or a NaN counts as a rejection and shrinks the step.
        if (value > f) {
            // Swapping keeps both buffers in use; the old contents are overwritten by the next
            // trial.
            x.swap(candidate);
            gradient.swap(candidate_gradient);
            f = value;
            if (value > out.best_value) {
                std::copy(x.begin(), x.end(), out.best.begin());
                out.best_value = value;
            }
            step = step * 1.2;
        } else {
            step = step * 0.5;
            // From a step of 1, 40 rejections in a row end the ascent: 2^-39 is about 1.8e-12,
            // 2^-40 about 9.1e-13.
            if (step < 1e-12) break;
        }
    }
    return out;
}

}  // namespace detail

Result<std::vector<double>> solve_dense_qp(const Matrix& p, std::span<const double> q, const Matrix& g,
                                           std::span<const double> h, std::uint64_t max_iters) {
    constexpr const char* subject = "quadratic program";
    const std::size_t n = q.size();
    const std::size_t m = h.size();
    // Both shapes are checked before any work, since the code below indexes P and G without bounds
    // checks.
    if (!has_shape(p, n, n)) {
        const std::string ns = std::to_string(n);
        return CoreError::invalid_config(subject, "P must be " + ns + "x" + ns + " to match q of length " + ns +
                                                      ", but it is " + std::to_string(p.size()) + "x" +
                                                      std::to_string(first_row_width(p)));
    }
    if (!has_shape(g, m, n)) {
        return CoreError::invalid_config(
            subject, "G must be " + std::to_string(m) + "x" + std::to_string(n) +
                         ", one row per constraint in h and one column per variable, but it is " +
                         std::to_string(g.size()) + "x" + std::to_string(first_row_width(g)));
    }
    Result<std::vector<double>> inverse = detail::invert_by_columns(p);
    if (!inverse.ok()) return std::move(inverse).error();

    detail::QpDual dual(*inverse, q, g, h);
    constexpr double inf = std::numeric_limits<double>::infinity();
    Result<Bounds> multiplier_box = validate_bounds(std::vector<double>(m, 0.0), std::vector<double>(m, inf));
    const detail::DualAscent ascent =
        detail::projected_dual_ascent(dual, std::vector<double>(m, 0.0), *multiplier_box, max_iters);
    // u meets the constraints only as closely as the ascent converged. With P = 1, q = -2, u <= 1
    // and no trials the result is 2.
    return dual.primal(ascent.best);
}

}  // namespace korvel::synthesis
