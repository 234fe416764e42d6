"""SafetyFilter: projection into the box and the barriers, argument
conversion and every refusal."""
import itertools
import math

import numpy as np
import pytest
import scipy.optimize

from korvel import Bounds, EvaluationError, SafetyFilter

PREFIX = "invalid safety filter configuration: "
inf, nan = math.inf, math.nan


def box(n=2, low=-1.0, high=1.0):
    return Bounds([low] * n, [high] * n)


def test_without_barriers_the_nominal_input_is_clamped():
    f = SafetyFilter(box())
    inside = f.filter([0.25, -0.5])
    assert isinstance(inside, np.ndarray) and inside.dtype == np.float64 and inside.shape == (2,)
    assert inside.tolist() == [0.25, -0.5]
    assert f.filter([3.0, -7.0]).tolist() == [1.0, -1.0]
    assert f.filter((0.5, 0.5), barriers=[]).tolist() == [0.5, 0.5]


@pytest.mark.parametrize("bounds, nominal, barriers, projection", [
    (box(low=-10, high=10), [0, 0], [([1, 1], 1)], [0.5, 0.5]),
    (Bounds([-10, -10], [0.2, 10]), [0, 0], [([1, 1], 1)], [0.2, 0.8]),
    (Bounds([-inf, -inf], [inf, inf]), [0, 0], [([1, 0], 1), ([0, 1], 2)], [1, 2]),
    (box(low=-5, high=5), [3, 1], [((-1, 0), -2)], [2, 1]),
])
def test_projects_an_unsafe_input_onto_the_safe_set(bounds, nominal, barriers, projection):
    u = SafetyFilter(bounds).filter(nominal, barriers)
    assert np.all(u >= np.array(bounds.lower)) and np.all(u <= np.array(bounds.upper))
    for a, b in barriers:
        s = float(np.dot(a, u))
        assert b - s <= (abs(s) + abs(b) + 1) * 2.0 ** -47
    assert u == pytest.approx(projection, abs=1e-7)


def test_barriers_accept_any_sequences_and_numbers():
    f = SafetyFilter(box(low=-10, high=10))
    u = f.filter(np.array([0.0, 0.0]), barriers=(([True, 1], np.float64(1)),))
    assert u == pytest.approx([0.5, 0.5], abs=1e-9)


@pytest.mark.parametrize("nominal, barriers, message", [
    ([1], [], "the nominal input has width 1 but the filter's bounds have width 2; pass a nominal input of "
              "width 2, or build the filter with bounds of width 1"),
    ([0, nan], [], "the nominal input is NaN at index 1; every coordinate must be finite"),
    ([-inf, inf], [], "the nominal input is -inf at index 0; every coordinate must be finite"),
    ([0, 0], [([1, 1], 0), ([1], 0)], "barrier 1 has 1 coefficients but the input has width 2"),
    ([0, 0], [([1, inf], 0)], "barrier 0 is inf at coefficient 1; every coefficient and bound must be finite"),
    ([0, 0], [([1, 0], nan)], "barrier 0 has a bound of NaN; every coefficient and bound must be finite"),
    ([0, 0], [([0, 0], 0.5)], "the barriers and the actuator box have no common feasible input"),
    ([0, 0], [([1, 0], 5)], "the barriers and the actuator box have no common feasible input"),
])
def test_refusals(nominal, barriers, message):
    with pytest.raises(EvaluationError) as e:
        SafetyFilter(box()).filter(nominal, barriers)
    assert str(e.value) == PREFIX + message


def test_a_barrier_is_met_within_a_relative_tolerance():
    # u is pinned at its upper side 1e20 while the barrier asks for 1e6 more:
    # the miss lies within (|a . u| + |b| + 1) 2^-47 and the input is accepted.
    u = SafetyFilter(Bounds([0.0], [1e20])).filter([0.0], [([1.0], 1e20 + 1e6)])
    assert u.tolist() == [1e20]
    with pytest.raises(EvaluationError, match="no common feasible input"):
        SafetyFilter(Bounds([0.0], [1e20])).filter([0.0], [([1.0], 1e20 + 1e7)])


@pytest.mark.parametrize("barriers, message", [
    (None, "argument 'barriers': 'NoneType' object cannot be cast as 'Sequence'"),
    ("ab", "argument 'barriers': a str is not taken as a sequence of values"),
    ([[[1, 0], 1]], "argument 'barriers': 'list' object cannot be cast as 'tuple'"),
    ([([1, 0], 1, 2)], "argument 'barriers': expected tuple of length 2, but got tuple of length 3"),
    ([([1, 0],)], "argument 'barriers': expected tuple of length 2, but got tuple of length 1"),
    ([("10", 1)], "argument 'barriers': a str is not taken as a sequence of values"),
    ([([1, 0], "1")], "argument 'barriers': must be real number, not str"),
])
def test_barrier_conversion(barriers, message):
    with pytest.raises(TypeError) as e:
        SafetyFilter(box()).filter([0, 0], barriers)
    assert str(e.value) == message


def test_construction():
    with pytest.raises(TypeError, match="argument 'bounds': 'list' object cannot be cast as 'Bounds'"):
        SafetyFilter([0, 1])
    with pytest.raises(TypeError, match="argument 'nominal'"):
        SafetyFilter(box()).filter("ab")
    assert SafetyFilter.__text_signature__ == "(bounds)"
    assert SafetyFilter.__doc__ == "A least-restrictive safety shield."
    assert SafetyFilter.filter.__text_signature__ == "($self, nominal, barriers=...)"
    assert SafetyFilter.filter.__doc__.startswith(
        "Project `nominal` into the bounds and the barriers `a . u >= b`.")
    with pytest.raises(TypeError):
        type("Sub", (SafetyFilter,), {})


# ------------------------------------------------ projections the dual ascent cannot reach
# The reference projection is found independently of the library: every set
# of at most n rows of box and barriers is tried as the active set, and the
# one whose equality-constrained projection is feasible with non-negative
# multipliers is the minimiser (it is unique).
def kkt_projection(lower, upper, nominal, barriers):
    n = len(nominal)
    rows, rhs = [], []  # rows . u <= rhs
    for j in range(n):
        e = np.eye(n)[j]
        if math.isfinite(upper[j]):
            rows.append(e), rhs.append(upper[j])
        if math.isfinite(lower[j]):
            rows.append(-e), rhs.append(-lower[j])
    for a, b in barriers:
        rows.append(-np.asarray(a, dtype=float)), rhs.append(-b)
    g, h, y = np.array(rows), np.array(rhs), np.asarray(nominal, dtype=float)
    for size in range(n + 1):
        for active in itertools.combinations(range(len(h)), size):
            gs = g[list(active)]
            if size and np.linalg.matrix_rank(gs) < size:
                continue
            mu = np.linalg.solve(gs @ gs.T, gs @ y - h[list(active)]) if size else np.zeros(0)
            if np.any(mu < -1e-12):
                continue
            u = y - gs.T @ mu
            if np.all(g @ u <= h + 1e-12 * (1 + np.abs(h))):
                return u
    return None


def wedge(n, eps):
    """|u0| <= eps (u1 + ... + u_{n-1}): a wedge around (0, 1, ..., 1)."""
    return [([1.0] + [eps] * (n - 1), 0.0), ([-1.0] + [eps] * (n - 1), 0.0)]


WEDGE_NOMINALS = [[0.5, -1.0, 0.0, 0.0], [0.5, 0.5, 0.2, -0.1], [-0.8, 0.9, 0.9, 0.9], [0.3, 2.0, -0.5, 1.5],
                  [-0.05, 0.02, -0.3, 0.4]]


@pytest.mark.parametrize("n", [2, 3, 4])
@pytest.mark.parametrize("eps", [0.1, 0.01, 1e-3, 1e-4])
def test_narrow_wedges_give_the_euclidean_projection(n, eps):
    lower, upper = [-1.0] * n, [1.0] * n
    f = SafetyFilter(Bounds(lower, upper))
    for nominal in WEDGE_NOMINALS:
        nominal = nominal[:n]
        expected = kkt_projection(lower, upper, nominal, wedge(n, eps))
        u = f.filter(nominal, wedge(n, eps))
        assert np.all(u >= -1.0) and np.all(u <= 1.0)
        for a, b in wedge(n, eps):
            s = float(np.dot(a, u))
            assert b - s <= (abs(s) + abs(b) + 1) * 2.0 ** -47
        # Exact where the active-set solve answers, within the dual ascent's
        # reach where one of the two attempts is accepted.
        assert u == pytest.approx(expected, abs=1e-7), nominal


def test_the_wedge_of_the_report_is_projected_to_its_apex():
    f = SafetyFilter(box())
    u = f.filter([0.5, -1.0], [([1.0, 0.01], 0.0), ([-1.0, 0.01], 0.0)])
    assert u == pytest.approx([0.0, 0.0], abs=1e-12)


@pytest.mark.parametrize("lower, upper, nominal, barriers, projection", [
    ([-1.0], [1.0], [0.0], [([1e308], 1e308)], [1.0]),
    ([-1.0], [1.0], [0.0], [([1e300], 1e300)], [1.0]),
    ([-1.0, -1.0], [1.0, 1.0], [0.0, 0.0], [([1e308, 1e308], 1e308)], [0.5, 0.5]),
    ([-1.0, -1.0], [1.0, 1.0], [0.0, 0.0], [([1e300, 0.0], 5e299), ([0.0, 1.0], 0.25)], [0.5, 0.25]),
])
def test_barriers_at_the_top_of_the_float_range(lower, upper, nominal, barriers, projection):
    u = SafetyFilter(Bounds(lower, upper)).filter(nominal, barriers)
    assert u == pytest.approx(projection, abs=1e-12)


@pytest.mark.parametrize("lower, upper, barriers", [
    # The wedge's apex lies above the box.
    ([-1.0, -1.0], [1.0, 1.0], [([1.0, 0.01], 0.0101), ([-1.0, 0.01], 0.0101)]),
    # Parallel barriers 1e-6 apart.
    ([-1.0, -1.0], [1.0, 1.0], [([1.0, 0.0], 0.5), ([-1.0, 0.0], -0.5 + 1e-6)]),
    # Three half-spaces around an empty triangle, in three coordinates.
    ([-5.0] * 3, [5.0] * 3, [([1.0, 0.0, 0.0], 1.0), ([0.0, 1.0, 0.0], 1.0), ([-1.0, -1.0, 0.0], -1.0)]),
    # A narrow wedge in four coordinates, pushed past the box by its bound.
    ([-1.0] * 4, [1.0] * 4, [([1.0, 1e-3, 1e-3, 1e-3], 0.004), ([-1.0, 1e-3, 1e-3, 1e-3], 0.004)]),
    ([-1.0, -1.0], [1.0, 1.0], [([1e308, 0.0], 1e308), ([-1.0, 0.0], -0.5)]),
])
def test_sets_without_a_common_point_are_refused(lower, upper, barriers):
    # Independently: the linear program over box and barriers (each barrier
    # divided by its largest coefficient) is infeasible.
    scale = [max(abs(v) for v in a) for a, _ in barriers]
    rows = [[-v / k for v in a] for (a, _), k in zip(barriers, scale)]
    rhs = [-b / k for (_, b), k in zip(barriers, scale)]
    lp = scipy.optimize.linprog(np.zeros(len(lower)), A_ub=rows, b_ub=rhs, bounds=list(zip(lower, upper)))
    assert lp.status == 2
    with pytest.raises(EvaluationError) as e:
        SafetyFilter(Bounds(lower, upper)).filter([0.0] * len(lower), barriers)
    assert str(e.value) == PREFIX + "the barriers and the actuator box have no common feasible input"
