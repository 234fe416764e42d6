"""synthesis.solve_qp, solve_spd and symmetric_eigen: exact results of small
cases, every refusal, and randomised checks against numpy and scipy."""
import math

import numpy as np
import pytest
from scipy import linalg as sla
from scipy import optimize as sopt

from korvel import EvaluationError, synthesis

C = 0.7071067811865475


def spd(rng, n):
    m = rng.standard_normal((n, n))
    return m @ m.T + n * np.eye(n)


def symmetric(rng, n):
    m = rng.standard_normal((n, n))
    return (m + m.T) / 2


# ---------------------------------------------------------------------------
# solve_spd
# ---------------------------------------------------------------------------
@pytest.mark.parametrize("matrix, rhs, x", [
    ([[4, 2], [2, 3]], [2, 1], [0.5, 0.0]),
    ([[4, 99], [2, 3]], [2, 1], [0.5, 0.0]),  # the entry above the diagonal is not read
    ([[4]], [2], [0.5]),
    ([], [], []),
])
def test_solve_spd_exact(matrix, rhs, x):
    out = synthesis.solve_spd(matrix, rhs)
    assert isinstance(out, np.ndarray) and out.dtype == np.float64 and out.ndim == 1
    assert out.tolist() == x


@pytest.mark.parametrize("matrix, rhs, message", [
    ([[1, 2], [2, 1]], [1, 1], "matrix is not positive-definite"),
    ([[0, 0], [0, 1]], [1, 1], "matrix is not positive-definite"),
    ([[-1]], [1], "matrix is not positive-definite"),
    ([[1, 0], [0]], [1, 1], "matrix must be square: it has 2 rows but row 1 has 1 entries"),
    ([[1, 0]], [1], "matrix must be square: it has 1 rows but row 0 has 2 entries"),
    ([[1]], [1, 2], "the 1x1 matrix does not match the right-hand side of length 2"),
])
def test_solve_spd_refusals(matrix, rhs, message):
    with pytest.raises(EvaluationError) as e:
        synthesis.solve_spd(matrix, rhs)
    assert e.value.args == ("invalid linear solve configuration: " + message,)


@pytest.mark.parametrize("n", [1, 2, 5, 12])
def test_solve_spd_matches_scipy(n):
    rng = np.random.default_rng(100 + n)
    for _ in range(5):
        a = spd(rng, n)
        b = rng.standard_normal(n)
        x = synthesis.solve_spd(a, b)
        np.testing.assert_allclose(x, sla.solve(a, b, assume_a="pos"), rtol=1e-10, atol=1e-12)
        np.testing.assert_allclose(a @ x, b, rtol=1e-10, atol=1e-10)
        # Only the lower triangle is read.
        garbage = np.tril(a) + np.triu(rng.standard_normal((n, n)), 1)
        assert synthesis.solve_spd(garbage, b).tolist() == x.tolist()


# ---------------------------------------------------------------------------
# symmetric_eigen
# ---------------------------------------------------------------------------
@pytest.mark.parametrize("matrix, values, vectors", [
    ([[2, 0], [0, 1]], [2.0, 1.0], [[1.0, 0.0], [0.0, 1.0]]),  # diagonal order, no rotation
    ([[2, 1], [1, 2]], [0.9999999999999998, 2.9999999999999996], [[C, -C], [C, C]]),
    ([[3, 0, 0], [0, -1, 0], [0, 0, 2]], [3.0, -1.0, 2.0], [[1, 0, 0], [0, 1, 0], [0, 0, 1]]),
    ([[-2.5]], [-2.5], [[1.0]]),
])
def test_symmetric_eigen_exact(matrix, values, vectors):
    vals, vecs = synthesis.symmetric_eigen(matrix)
    assert isinstance(vals, np.ndarray) and vals.dtype == np.float64
    assert vals.tolist() == values
    assert type(vecs) is list and all(type(v) is list for v in vecs)
    assert vecs == vectors


def test_symmetric_eigen_empty():
    vals, vecs = synthesis.symmetric_eigen([])
    assert isinstance(vals, np.ndarray) and vals.shape == (0,)
    assert vecs == []


@pytest.mark.parametrize("matrix, message", [
    ([[1, 2], [3]], "matrix must be square: it has 2 rows but row 1 has 1 entries"),
    ([[1, 2]], "matrix must be square: it has 1 rows but row 0 has 2 entries"),
    ([[]], "matrix must be square: it has 1 rows but row 0 has 0 entries"),
])
def test_symmetric_eigen_refusals(matrix, message):
    with pytest.raises(EvaluationError) as e:
        synthesis.symmetric_eigen(matrix)
    assert e.value.args == ("invalid eigendecomposition configuration: " + message,)


@pytest.mark.parametrize("n", [2, 3, 6, 15])
def test_symmetric_eigen_matches_numpy(n):
    rng = np.random.default_rng(200 + n)
    for _ in range(5):
        a = symmetric(rng, n)
        vals, vecs = synthesis.symmetric_eigen(a)
        v = np.array(vecs)
        np.testing.assert_allclose(np.sort(vals), np.linalg.eigvalsh(a), atol=1e-12)
        np.testing.assert_allclose(v @ v.T, np.eye(n), atol=1e-12)  # orthonormal rows
        np.testing.assert_allclose(a @ v.T, v.T * vals, atol=1e-11)  # row i belongs to value i


def test_symmetric_eigen_with_nan_returns_after_the_sweep_limit():
    vals, vecs = synthesis.symmetric_eigen([[1.0, math.nan], [math.nan, 1.0]])
    assert len(vals) == 2 and len(vecs) == 2


# ---------------------------------------------------------------------------
# solve_qp
# ---------------------------------------------------------------------------
@pytest.mark.parametrize("args, kwargs, u", [
    (([[1]], [-2], [[1]], [1]), {}, [1.0]),                     # the constraint is active
    (([[1]], [-2], [], []), {}, [2.0]),                         # unconstrained: -P^-1 q
    (([[1]], [-2], [[1]], [1]), {"max_iters": 0}, [2.0]),       # no trial step
    (([[1]], [-2], [[1]], [1], 0), {}, [2.0]),
    (([[1, 5], [0, 1]], [-1, -3], [], []), {}, [1.0, 3.0]),     # P read as the identity
    (([[1, 0, 0], [0, 1, 0], [0, 0, 1]], [-0.5, 2, -4], [], []), {}, [0.5, -2.0, 4.0]),
    (([], [], [], []), {}, []),
])
def test_solve_qp_exact(args, kwargs, u):
    out = synthesis.solve_qp(*args, **kwargs)
    assert isinstance(out, np.ndarray) and out.dtype == np.float64 and out.ndim == 1
    assert out.tolist() == u


@pytest.mark.parametrize("args, message", [
    (([[1, 2], [2, 1]], [0, 0], [], []), "invalid linear solve configuration: matrix is not positive-definite"),
    (([[1, 0, 0], [0, 1, 0], [0, 0, 1]], [0, 0], [], []),
     "invalid quadratic program configuration: P must be 2x2 to match q of length 2, but it is 3x3"),
    (([], [1], [], []),
     "invalid quadratic program configuration: P must be 1x1 to match q of length 1, but it is 0x0"),
    (([[1, 0], [0, 1]], [0, 0], [[1, 0], [1]], [1, 1]),
     "invalid quadratic program configuration: G must be 2x2, one row per constraint in h and one "
     "column per variable, but it is 2x2"),
    (([[1]], [0], [], [1]),
     "invalid quadratic program configuration: G must be 1x1, one row per constraint in h and one "
     "column per variable, but it is 0x0"),
])
def test_solve_qp_refusals(args, message):
    with pytest.raises(EvaluationError) as e:
        synthesis.solve_qp(*args)
    assert e.value.args == (message,)


@pytest.mark.parametrize("call, kind, name", [
    (lambda: synthesis.solve_qp("p", [1], [], []), TypeError, "p"),
    (lambda: synthesis.solve_qp([[1]], [1], [[1]], [1], max_iters=-1), OverflowError, None),
    (lambda: synthesis.solve_qp([[1]], [1], [[1]], [1], max_iters=1.5), TypeError, "max_iters"),
    (lambda: synthesis.solve_qp([[1]], ["x"], [], []), TypeError, "q"),
    (lambda: synthesis.solve_spd([[1]], None), TypeError, "rhs"),
    (lambda: synthesis.symmetric_eigen(3), TypeError, "matrix"),
    (lambda: synthesis.symmetric_eigen(["ab"]), TypeError, "matrix"),
])
def test_argument_errors(call, kind, name):
    with pytest.raises(kind) as e:
        call()
    assert type(e.value) is kind
    if name is not None:
        assert str(e.value).startswith(f"argument '{name}': ")


@pytest.mark.parametrize("n, m", [(2, 3), (4, 4), (6, 8)])
def test_solve_qp_matches_a_reference_solver_on_feasible_programs(n, m):
    rng = np.random.default_rng(300 + n * 10 + m)
    for _ in range(3):
        p = spd(rng, n)
        q = rng.standard_normal(n) * 3
        g = rng.standard_normal((m, n))
        h = rng.random(m) + 0.1  # u = 0 is strictly feasible
        u = synthesis.solve_qp(p, q, g, h, max_iters=20000)
        ref = sopt.minimize(lambda x: 0.5 * x @ p @ x + q @ x, np.zeros(n), jac=lambda x: p @ x + q,
                            constraints=[{"type": "ineq", "fun": lambda x: h - g @ x, "jac": lambda x: -g}],
                            method="SLSQP", options={"ftol": 1e-14, "maxiter": 1000})
        assert ref.success
        obj = 0.5 * u @ p @ u + q @ u
        assert obj == pytest.approx(ref.fun, rel=1e-4, abs=1e-4)
        assert np.all(g @ u <= h + 1e-4)


def test_solve_qp_infeasible_constraints_are_not_reported():
    # u <= -1 and u >= 1: no point satisfies both; a point still comes back.
    u = synthesis.solve_qp([[1]], [0], [[1], [-1]], [-1, -1], max_iters=30)
    assert u.shape == (1,)


def test_docstrings():
    assert synthesis.solve_qp.__doc__ == (
        "Solve the small quadratic program `min 1/2 uPu + qu` subject to `Gu <= h`.")
    assert synthesis.solve_spd.__doc__ == "Solve `A x = b` for a symmetric positive-definite `A`."
    assert synthesis.symmetric_eigen.__doc__ == (
        "The eigenvalues, then the eigenvectors as rows, of a symmetric matrix.")
