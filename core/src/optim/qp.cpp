#include "optim/qp.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "optim/vectors.h"

namespace korvel::optim {

namespace detail {

Result<std::vector<double>> invert_by_columns(const Matrix& p) {
    Result<CholeskyFactor> factor = CholeskyFactor::factor(p);
    if (!factor.ok()) return std::move(factor).error();
    return factor->unit_solutions();
}

QpDual::QpDual(std::span<const double> p_inverse, std::span<const double> q, const Matrix& g,
               std::span<const double> h)
    : q_(q), g_(g), h_(h), p_inverse_(p_inverse), g_columns_(q.size() * h.size()), v_(q.size()),
      w_(q.size()) {
    const std::size_t n = q.size();
    const std::size_t m = h.size();
    for (std::size_t k = 0; k < m; ++k)
        for (std::size_t i = 0; i < n; ++i) g_columns_[i * m + k] = g[k][i];
}

// The products below run over the matrix column by column so that the inner
// loops are independent across the output entries (and vectorise), while each
// entry still sums its terms one at a time in increasing index order.

void QpDual::combine(std::span<const double> lambda) {
    const std::size_t n = q_.size();
    const std::size_t m = h_.size();
    std::fill(v_.begin(), v_.end(), 0.0);
    for (std::size_t k = 0; k < m; ++k) {
        const std::vector<double>& row = g_[k];
        const double l = lambda[k];
        for (std::size_t i = 0; i < n; ++i) v_[i] = v_[i] + row[i] * l;
    }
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
        if (value > f) {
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
            if (step < 1e-12) break;
        }
    }
    return out;
}

}  // namespace detail

namespace {

constexpr const char* kSubject = "quadratic program";

Result<void> check_shapes(const Matrix& p, std::size_t n, const Matrix& g, std::size_t m) {
    if (!has_shape(p, n, n)) {
        const std::string ns = std::to_string(n);
        return CoreError::invalid_config(kSubject, "P must be " + ns + "x" + ns + " to match q of length " + ns +
                                                       ", but it is " + std::to_string(p.size()) + "x" +
                                                       std::to_string(first_row_width(p)));
    }
    if (!has_shape(g, m, n)) {
        return CoreError::invalid_config(
            kSubject, "G must be " + std::to_string(m) + "x" + std::to_string(n) +
                          ", one row per constraint in h and one column per variable, but it is " +
                          std::to_string(g.size()) + "x" + std::to_string(first_row_width(g)));
    }
    return {};
}

// Rows at or below this share of their length outside the span of the
// active rows count as inside it (rounding noise of the rotations).
constexpr double kDependentShare = 1e-13;
// A row of unit length is violated when it misses by more than this share
// of |x| + |rhs| (|x| the largest met so far), or of its own terms at x
// (ExactQpRowTest::Terms); a miss within kNegligible of the first scale
// which no step can mend is rounding, not a proof that the rows have no
// common point.
constexpr double kViolation = 0x1p-50;
constexpr double kNegligible = 0x1p-40;
// The margin the final point keeps on each active row, per variable, as a
// share of the row's terms: a few times the rounding of evaluating it.
constexpr double kRefineMargin = 0x1p-50;

// The dual active-set iteration over rows n_k . x >= b_k of unit length.
// J holds L^-T rotated so that its first `active` columns span the active
// rows: R = J_1^T N is upper triangular (N the active rows as columns), and
// the remaining columns span the space in which x may move without leaving
// an active row.
class ActiveSetSolver {
public:
    ActiveSetSolver(std::size_t n, std::vector<double> j) : n_(n), j_(std::move(j)), r_(n * n, 0.0) {}

    // d = J^T row.
    void project(std::span<const double> row, std::vector<double>& d) const {
        for (std::size_t c = 0; c < n_; ++c) {
            double acc = 0.0;
            for (std::size_t i = 0; i < n_; ++i) acc += j_[c * n_ + i] * row[i];
            d[c] = acc;
        }
    }
    // z = the part of J d outside the active columns: the primal direction.
    void primal_direction(const std::vector<double>& d, std::vector<double>& z) const {
        std::fill(z.begin(), z.end(), 0.0);
        for (std::size_t c = active_.size(); c < n_; ++c)
            for (std::size_t i = 0; i < n_; ++i) z[i] += j_[c * n_ + i] * d[c];
    }
    // r = R^-1 d_1: the change of the active multipliers per unit of the new one.
    void dual_direction(const std::vector<double>& d, std::vector<double>& r) const {
        const std::size_t q = active_.size();
        r.assign(q, 0.0);
        for (std::size_t i = q; i-- > 0;) {
            double acc = d[i];
            for (std::size_t k = i + 1; k < q; ++k) acc -= r_[k * n_ + i] * r[k];
            r[i] = acc / r_[i * n_ + i];
        }
    }

    // Rotates d's entries past the active block into one, turning J with
    // it, and appends the row as a new active column of R.
    void add(std::size_t row, double multiplier, std::vector<double>& d) {
        const std::size_t q = active_.size();
        for (std::size_t c = n_; c-- > q + 1;) {
            const double a = d[c - 1], b = d[c];
            if (b == 0.0) continue;
            const double len = std::hypot(a, b);
            const double cs = a / len, sn = b / len;
            rotate_columns(c - 1, c, cs, sn);
            d[c - 1] = len;
            d[c] = 0.0;
        }
        if (d[q] < 0.0) {
            for (std::size_t i = 0; i < n_; ++i) j_[q * n_ + i] = -j_[q * n_ + i];
            d[q] = -d[q];
        }
        for (std::size_t i = 0; i <= q; ++i) r_[q * n_ + i] = d[i];
        active_.push_back(row);
        multipliers_.push_back(multiplier);
    }

    // Drops the active row at position l: R loses the column and Givens
    // rotations bring it back to triangular form, turning J alike.
    void drop(std::size_t l) {
        const std::size_t q = active_.size();
        for (std::size_t c = l; c + 1 < q; ++c)
            for (std::size_t i = 0; i < n_; ++i) r_[c * n_ + i] = r_[(c + 1) * n_ + i];
        for (std::size_t i = 0; i < n_; ++i) r_[(q - 1) * n_ + i] = 0.0;
        for (std::size_t c = l; c + 1 < q; ++c) {
            const double a = r_[c * n_ + c], b = r_[c * n_ + c + 1];
            if (b == 0.0) continue;
            const double len = std::hypot(a, b);
            const double cs = a / len, sn = b / len;
            for (std::size_t k = c; k + 1 < q; ++k) {
                const double x = r_[k * n_ + c], y = r_[k * n_ + c + 1];
                r_[k * n_ + c] = cs * x + sn * y;
                r_[k * n_ + c + 1] = -sn * x + cs * y;
            }
            rotate_columns(c, c + 1, cs, sn);
        }
        active_.erase(active_.begin() + static_cast<std::ptrdiff_t>(l));
        multipliers_.erase(multipliers_.begin() + static_cast<std::ptrdiff_t>(l));
    }

    // Moves x along the active rows to the minimiser over them: the part of
    // the gradient P x + q that the free columns J_2 see is stepped off,
    // x -= J_2 J_2^T (P x + q). J^T P J = I makes the step exact, and the
    // active rows do not see it (J_2^T N = 0). P is read through its lower
    // triangle.
    void centre(const Matrix& p, std::span<const double> q, std::vector<double>& x) const {
        std::vector<double> gradient(n_);
        for (std::size_t i = 0; i < n_; ++i) {
            double acc = 0.0;
            for (std::size_t c = 0; c < n_; ++c) acc += (c <= i ? p[i][c] : p[c][i]) * x[c];
            gradient[i] = acc + q[i];
        }
        for (std::size_t c = active_.size(); c < n_; ++c) {
            double seen = 0.0;
            for (std::size_t i = 0; i < n_; ++i) seen += j_[c * n_ + i] * gradient[i];
            for (std::size_t i = 0; i < n_; ++i) x[i] -= j_[c * n_ + i] * seen;
        }
    }

    // Moves x onto the active rows, each held with a margin of `share` times
    // its terms (|row_c x_c| summed, plus |rhs|): the smallest step (in the
    // metric of P) that does so, J_1 R^-T residual. The point the rotations
    // build drifts off the active rows by rounding in proportion to its
    // size, and a row whose terms cancel is evaluated with an error of that
    // order; the margin makes the rows hold where they are evaluated again.
    void refine(std::span<const double> rows, std::span<const double> rhs, std::vector<double>& x,
                double share) const {
        const std::size_t q = active_.size();
        std::vector<double> y(q);
        for (std::size_t i = 0; i < q; ++i) {
            double s = 0.0, terms = std::fabs(rhs[active_[i]]);
            for (std::size_t c = 0; c < n_; ++c) {
                s += rows[active_[i] * n_ + c] * x[c];
                terms += std::fabs(rows[active_[i] * n_ + c] * x[c]);
            }
            double acc = rhs[active_[i]] + share * terms - s;
            for (std::size_t k = 0; k < i; ++k) acc -= r_[i * n_ + k] * y[k];
            y[i] = acc / r_[i * n_ + i];
        }
        for (std::size_t i = 0; i < q; ++i)
            for (std::size_t c = 0; c < n_; ++c) x[c] += j_[i * n_ + c] * y[i];
    }

    std::vector<std::size_t>& active() { return active_; }
    std::vector<double>& multipliers() { return multipliers_; }
    const std::vector<double>& j() const { return j_; }

private:
    void rotate_columns(std::size_t a, std::size_t b, double cs, double sn) {
        for (std::size_t i = 0; i < n_; ++i) {
            const double x = j_[a * n_ + i], y = j_[b * n_ + i];
            j_[a * n_ + i] = cs * x + sn * y;
            j_[b * n_ + i] = -sn * x + cs * y;
        }
    }

    std::size_t n_;
    std::vector<double> j_;  ///< n x n, column-major
    std::vector<double> r_;  ///< n x n, column-major, upper triangular in the active block
    std::vector<std::size_t> active_;
    std::vector<double> multipliers_;
};

}  // namespace

Result<std::vector<double>> solve_dense_qp(const Matrix& p, std::span<const double> q, const Matrix& g,
                                           std::span<const double> h, std::uint64_t max_iters) {
    const std::size_t n = q.size();
    const std::size_t m = h.size();
    if (Result<void> shapes = check_shapes(p, n, g, m); !shapes.ok()) return std::move(shapes).error();
    Result<std::vector<double>> inverse = detail::invert_by_columns(p);
    if (!inverse.ok()) return std::move(inverse).error();

    detail::QpDual dual(*inverse, q, g, h);
    constexpr double inf = std::numeric_limits<double>::infinity();
    Result<Bounds> multiplier_box = validate_bounds(std::vector<double>(m, 0.0), std::vector<double>(m, inf));
    const detail::DualAscent ascent =
        detail::projected_dual_ascent(dual, std::vector<double>(m, 0.0), *multiplier_box, max_iters);
    return dual.primal(ascent.best);
}

Result<ExactQp> solve_dense_qp_exact(const Matrix& p, std::span<const double> q, const Matrix& g,
                                     std::span<const double> h, ExactQpRowTest test) {
    const std::size_t n = q.size();
    const std::size_t m = h.size();
    if (Result<void> shapes = check_shapes(p, n, g, m); !shapes.ok()) return std::move(shapes).error();
    Result<CholeskyFactor> factor = CholeskyFactor::factor(p);
    if (!factor.ok()) return std::move(factor).error();
    const ExactQp undecided{ExactQpStatus::Undecided, {}};
    const ExactQp infeasible{ExactQpStatus::Infeasible, {}};
    if (!all_finite(q) || !all_finite(h)) return undecided;
    for (std::size_t i = 0; i < n; ++i)
        if (!all_finite(std::span<const double>(p[i]).first(i + 1))) return undecided;

    // Rows n_k . x >= b_k with n_k = -G_k / |G_k| and b_k = -h_k / |G_k|;
    // the length is taken through the largest coefficient so that it
    // cannot overflow. A zero row demands 0 <= h_k and is then dropped.
    std::vector<double> rows(m * n, 0.0);
    std::vector<double> rhs(m, 0.0);
    std::vector<char> usable(m, 0);
    for (std::size_t k = 0; k < m; ++k) {
        if (!all_finite(g[k])) return undecided;
        const double largest = largest_magnitude(g[k]);
        if (largest == 0.0) {
            if (h[k] < 0.0) return infeasible;
            continue;
        }
        double squares = 0.0;
        for (const double v : g[k]) squares += (v / largest) * (v / largest);
        const double length = std::sqrt(squares);
        for (std::size_t i = 0; i < n; ++i) rows[k * n + i] = -(g[k][i] / largest) / length;
        rhs[k] = -(h[k] / largest) / length;
        if (!std::isfinite(rhs[k])) return undecided;
        usable[k] = 1;
    }

    // J = L^-T (upper triangular), so that J J^T = P^-1; x = -P^-1 q.
    std::vector<double> j(n * n, 0.0);
    for (std::size_t c = 0; c < n; ++c) {
        for (std::size_t i = n; i-- > 0;) {
            double acc = i == c ? 1.0 : 0.0;
            for (std::size_t k = i + 1; k < n; ++k) acc -= factor->lower(k, i) * j[c * n + k];
            j[c * n + i] = acc / factor->lower(i, i);
        }
    }
    std::vector<double> x(n, 0.0);
    for (std::size_t c = 0; c < n; ++c) {
        double jq = 0.0;
        for (std::size_t i = 0; i < n; ++i) jq += j[c * n + i] * q[i];
        for (std::size_t i = 0; i < n; ++i) x[i] -= j[c * n + i] * jq;
    }
    if (!all_finite(x)) return undecided;

    ActiveSetSolver solver(n, std::move(j));
    std::vector<char> is_active(m, 0);
    std::vector<double> d(n), z(n), r;
    const auto slack = [&](std::size_t k) {
        double s = 0.0;
        for (std::size_t i = 0; i < n; ++i) s += rows[k * n + i] * x[i];
        return s - rhs[k];
    };
    // Every add or drop of a row counts; the method ends in finitely many in
    // exact arithmetic, and this cap only stops a degenerate cycle.
    const std::size_t limit = 50 * (m + n) + 100;
    std::size_t steps = 0;
    // Rounding in x grows with the largest point met on the way, not with
    // the current one (which may be the origin at the end): the tolerances
    // scale with that.
    double reach = 0.0;
    // (sqrt(n) times the largest coordinate bounds |x| and cannot overflow
    // where the sum of squares would.)
    const double root_n = std::sqrt(static_cast<double>(n));
    const auto note_reach = [&] {
        reach = std::max(reach, largest_magnitude(x) * root_n);
    };
    note_reach();
    const auto tolerance = [&](std::size_t k, double share) { return share * (reach + std::fabs(rhs[k])); };
    // The miss beyond which a row joins the active set. At the scale of the
    // path a row whose terms are small beside it is never violated, even
    // when the minimiser lies on it and a nearly parallel twin holds it by
    // less than that scale; judged by its own terms, it enters.
    const auto violation = [&](std::size_t k) {
        if (test == ExactQpRowTest::Path) return tolerance(k, kViolation);
        double terms = std::fabs(rhs[k]);
        for (std::size_t i = 0; i < n; ++i) terms += std::fabs(rows[k * n + i] * x[i]);
        return kViolation * terms;
    };
    // Rows set aside: violated only at rounding level while the active rows
    // already pin their direction (a row and its opposite both holding, as
    // in u2 >= 0 and u2 <= 0). They are checked again at the end.
    std::vector<char> set_aside(m, 0);
    for (;;) {
        // Judged by their own terms, rows see finer than the rounding the
        // steps leave in x, and a row the active rows pin would be proved
        // out of reach by that rounding: x first goes back to the minimiser
        // over its active rows, and onto them.
        if (test == ExactQpRowTest::Terms) {
            solver.centre(p, q, x);
            for (int pass = 0; pass < 2; ++pass) solver.refine(rows, rhs, x, 0.0);
            if (!all_finite(x)) return undecided;
        }
        // The most violated row that is neither active nor set aside.
        std::size_t chosen = m;
        double worst = 0.0;
        for (std::size_t k = 0; k < m; ++k) {
            if (!usable[k] || is_active[k] || set_aside[k]) continue;
            const double s = slack(k);
            if (s < -violation(k) && s < worst) {
                worst = s;
                chosen = k;
            }
        }
        if (chosen == m) {
            const auto set_aside_hold = [&] {
                for (std::size_t k = 0; k < m; ++k)
                    if (set_aside[k] && slack(k) < -tolerance(k, kNegligible)) return false;
                return true;
            };
            const double margin = kRefineMargin * static_cast<double>(n);
            const std::vector<double> unrefined = x;
            for (int pass = 0; pass < 2; ++pass) solver.refine(rows, rhs, x, margin);
            if (!all_finite(x)) return undecided;
            if (set_aside_hold()) return ExactQp{ExactQpStatus::Solved, std::move(x)};
            // Nearly parallel active rows turn the margins into a long move
            // along the thin direction between them, which can carry x off a
            // row set aside; the point before the margins met it.
            x = unrefined;
            if (!set_aside_hold()) return undecided;
            return ExactQp{ExactQpStatus::Solved, std::move(x)};
        }
        const std::span<const double> row(rows.data() + chosen * n, n);
        double multiplier = 0.0;
        // The state before this row's steps: a row set aside leaves no trace.
        const ActiveSetSolver before = solver;
        const std::vector<double> x_before = x;
        for (;;) {
            if (++steps > limit) return undecided;
            solver.project(row, d);
            solver.primal_direction(d, z);
            solver.dual_direction(d, r);
            std::vector<double>& u = solver.multipliers();
            double partial = std::numeric_limits<double>::infinity();
            std::size_t leaving = r.size();
            for (std::size_t i = 0; i < r.size(); ++i) {
                if (r[i] > 0.0 && u[i] / r[i] < partial) {
                    partial = u[i] / r[i];
                    leaving = i;
                }
            }
            double along = 0.0, length = 0.0;
            for (std::size_t i = 0; i < n; ++i) along += z[i] * row[i];
            for (std::size_t i = 0; i < n; ++i) length += d[i] * d[i];
            const bool can_move = along > kDependentShare * kDependentShare * length;
            if (!can_move && leaving == r.size()) {
                if (-slack(chosen) > tolerance(chosen, kNegligible)) return infeasible;
                set_aside[chosen] = 1;
                for (const std::size_t k : solver.active()) is_active[k] = 0;
                solver = before;
                x = x_before;
                for (const std::size_t k : solver.active()) is_active[k] = 1;
                break;
            }
            const double full = can_move ? std::max(0.0, -slack(chosen) / along)
                                         : std::numeric_limits<double>::infinity();
            const double t = std::min(full, partial);
            if (can_move) {
                for (std::size_t i = 0; i < n; ++i) x[i] += t * z[i];
                note_reach();
            }
            for (std::size_t i = 0; i < r.size(); ++i) u[i] -= t * r[i];
            multiplier += t;
            if (can_move && full <= partial) {
                solver.add(chosen, multiplier, d);
                is_active[chosen] = 1;
                break;
            }
            is_active[solver.active()[leaving]] = 0;
            solver.drop(leaving);
        }
        if (!all_finite(x)) return undecided;
    }
}

}  // namespace korvel::optim
