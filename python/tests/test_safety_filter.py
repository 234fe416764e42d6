"""SafetyFilter: projection into the box and the barriers, argument
conversion and every refusal."""
import itertools
import math
from fractions import Fraction

import numpy as np
import pytest

from korvel import Bounds, EvaluationError, SafetyFilter

PREFIX = "invalid safety filter configuration: "
inf, nan = math.inf, math.nan
inf = math.inf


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
# The reference projection is found independently of the library, by
# active-set enumeration in exact rational arithmetic (every float is a
# rational): every set of at most n rows of box and barriers is tried as the
# active set, and the one whose equality-constrained projection is feasible
# with non-negative multipliers is the minimiser (it is unique).
def rational_projection(lower, upper, nominal, barriers):
    n = len(nominal)
    rows, rhs = [], []  # rows . u <= rhs
    for j in range(n):
        e = [Fraction(int(i == j)) for i in range(n)]
        if math.isfinite(upper[j]):
            rows.append(e), rhs.append(Fraction(upper[j]))
        if math.isfinite(lower[j]):
            rows.append([-v for v in e]), rhs.append(-Fraction(lower[j]))
    for a, b in barriers:
        rows.append([-Fraction(v) for v in a]), rhs.append(-Fraction(b))
    y = [Fraction(v) for v in nominal]

    def solve(m, v):  # Gauss-Jordan; None when singular
        k = len(v)
        m = [row[:] + [v[i]] for i, row in enumerate(m)]
        for c in range(k):
            pivot = next((r for r in range(c, k) if m[r][c] != 0), None)
            if pivot is None:
                return None
            m[c], m[pivot] = m[pivot], m[c]
            for r in range(k):
                if r != c and m[r][c] != 0:
                    f = m[r][c] / m[c][c]
                    m[r] = [x - f * z for x, z in zip(m[r], m[c])]
        return [m[i][k] / m[i][i] for i in range(k)]

    for size in range(n + 1):
        for active in itertools.combinations(range(len(rhs)), size):
            gs = [rows[i] for i in active]
            gram = [[sum(p * q for p, q in zip(r1, r2)) for r2 in gs] for r1 in gs]
            mu = solve(gram, [sum(p * q for p, q in zip(r, y)) - rhs[i] for r, i in zip(gs, active)])
            if mu is None or any(v < 0 for v in mu):
                continue
            u = [y[c] - sum(mu[i] * gs[i][c] for i in range(size)) for c in range(n)]
            if all(sum(p * q for p, q in zip(r, u)) <= h for r, h in zip(rows, rhs)):
                return [float(v) for v in u]
    return None


def assert_in_box_and_accepted(u, lower, upper, barriers):
    """u lies in the box and meets every barrier within the filter's
    acceptance tolerance, its products summed exactly."""
    assert np.all(u >= np.array(lower)) and np.all(u <= np.array(upper))
    for a, b in barriers:
        s = math.fsum(x * y for x, y in zip(a, u.tolist()))
        assert b - s <= (abs(s) + abs(b) + 1) * 2.0 ** -47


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
        expected = rational_projection(lower, upper, nominal, wedge(n, eps))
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


# A barrier with coefficients past 1e154 is worked on divided through by its
# largest coefficient; the input that comes back must still meet the
# caller's barrier as given, where b = 0 leaves almost no slack.
@pytest.mark.parametrize("lower, upper, nominal, barriers, projection", [
    ([-1.0], [2.0], [-0.34], [([-1e200], 0.0), ([1.0], 0.0), ([1e144], 0.0)], [0.0]),
    ([-1.0], [2.0], [-2.0], [([-1e200], 0.0), ([1.0], 0.0), ([1e144], 0.0)], [0.0]),
    ([-0.098], [1.588], [-0.343], [([-7.518540794622406e+162], 0.0), ([1.0], 0.0), ([1.275814120086374e+144], 0.0)],
     [0.0]),
])
def test_scaled_barriers_hold_as_the_caller_gave_them(lower, upper, nominal, barriers, projection):
    u = SafetyFilter(Bounds(lower, upper)).filter(nominal, barriers)
    for a, b in barriers:
        s = math.fsum(x * y for x, y in zip(a, u.tolist()))
        assert b - s <= (abs(s) + abs(b) + 1) * 2.0 ** -47
    assert u == pytest.approx(projection, abs=1e-12)


# Barriers 0 and 1 nearly parallel through the origin, barrier 2 closing
# the cone they leave: the origin is the one common point. Rounding of the
# step onto barriers 0 and 1 must not prove the set empty.
def test_a_set_of_one_point_gives_that_point():
    lower, upper = [-inf, -1.720760534163371], [inf, 0.5924309737800182]
    nominal = [226.8981698522738, 643.5829378396946]
    barriers = [([4.542927647898365e-10, -1.0], 0.0), ([-1.3386594544148353e-06, 1.0], 0.0),
                ([0.4141060920896377, -0.1470085725692011], 0.0),
                ([3.854774289975762e+208, -8.485220521589468e+217], 0.0)]
    assert rational_projection(lower, upper, nominal, barriers) == [0.0, 0.0]
    u = SafetyFilter(Bounds(lower, upper)).filter(nominal, barriers)
    assert_in_box_and_accepted(u, lower, upper, barriers)
    assert u == pytest.approx([0.0, 0.0], abs=1e-12)


@pytest.mark.parametrize("lower, upper, barriers", [
    # The wedge's apex lies above the box.
    ([-1.0, -1.0], [1.0, 1.0], [([1.0, 0.01], 0.0101), ([-1.0, 0.01], 0.0101)]),
    # Parallel barriers 1e-9 apart.
    ([-1.0, -1.0], [1.0, 1.0], [([1.0, 0.0], 0.5), ([-1.0, 0.0], -0.5 + 1e-9)]),
    # Three half-spaces around an empty triangle, in three coordinates.
    ([-5.0] * 3, [5.0] * 3, [([1.0, 0.0, 0.0], 1.0), ([0.0, 1.0, 0.0], 1.0), ([-1.0, -1.0, 0.0], -1.0)]),
    # A narrow wedge in four coordinates, pushed past the box by its bound.
    ([-1.0] * 4, [1.0] * 4, [([1.0, 1e-3, 1e-3, 1e-3], 0.004), ([-1.0, 1e-3, 1e-3, 1e-3], 0.004)]),
    ([-1.0, -1.0], [1.0, 1.0], [([1e308, 0.0], 1e308), ([-1.0, 0.0], -0.5)]),
])
def test_sets_without_a_common_point_are_refused(lower, upper, barriers):
    # Independently: no active set gives a point in box and barriers.
    assert rational_projection(lower, upper, [0.0] * len(lower), barriers) is None
    with pytest.raises(EvaluationError) as e:
        SafetyFilter(Bounds(lower, upper)).filter([0.0] * len(lower), barriers)
    assert str(e.value) == PREFIX + "the barriers and the actuator box have no common feasible input"


# Rows nearly parallel to a side of the box (an angle of 6e-9): the closest
# point sits where both hold, a third barrier within 1e-11 of it. Keeping
# margins on the two nearly parallel rows moves the point far along the
# thin direction between them and off the third; the set is not empty.
# Rounding in so thin a corner is amplified by the angle's reciprocal,
# hence the looser comparison with the exact projection.
def test_a_corner_between_nearly_parallel_rows_is_found():
    lower, upper = [-inf, -1.8184878703566563, -1.0097944311583227], [inf, 1.4512985127786353, 2.7641245014528733]
    nominal = [24.27118586648811, 1.0775738967949167, -0.7948396429215911]
    barriers = [([2.525715414126865e-162, 5.05143082825373e-162, -2.525715414126865e-162], -1.6562365824389122e-161),
                ([0.004569747094645572, -5.566213506237184, -0.002358211666739253], 10.109052139937432),
                ([-5.856858709215143e-09, -1.0, 3.1385167938788046e-09], 1.8184878870850725)]
    expected = rational_projection(lower, upper, nominal, barriers)
    u = SafetyFilter(Bounds(lower, upper)).filter(nominal, barriers)
    assert_in_box_and_accepted(u, lower, upper, barriers)
    assert u == pytest.approx(expected, abs=1e-6)


# The nominal input lies millions of units out, so the exact solve meets its
# rows to about 1e-9, far above the acceptance test's 1e-14 for a barrier
# with b near 0; the set has an interior all the same.
def test_a_far_nominal_input_is_projected_onto_a_thin_barrier():
    lower = [-1.0760981895595985, -0.6776543176068683, 0.0, -inf]
    upper = [1.1727165559321397, 1.1575844228110883, 2.8154413888730563, inf]
    nominal = [-4293938.487713987, 0.660802231494376, -20904.874519230834, 1.5802176245122022]
    barriers = [([0.0, 5.136073818971312e-105, -2.20571081715764e-104, 7.23325115704326e-104], -1.6206660424183614e-103),
                ([-8.857022409182044e-10, -6.3148255766065726e-09, 1.0, 6.9555989017587555e-09], -1.6403354900279313e-08),
                ([6.395076836965114e+218, 4.857401205043096e+218, 0.0, -5.079496947642924e+218], 1.871210607581465e+219)]
    expected = rational_projection(lower, upper, nominal, barriers)
    u = SafetyFilter(Bounds(lower, upper)).filter(nominal, barriers)
    assert_in_box_and_accepted(u, lower, upper, barriers)
    assert u == pytest.approx(expected, abs=1e-6)


# Nearly opposite barriers whose common part lies thousands of units out:
# the closest point is far from the nominal input, and the rows there cancel
# terms of thousands down to the size of b. The exact solve keeps every
# active row by a margin of a few rounding units of those terms, so that the
# barriers hold where the filter tests them again.
@pytest.mark.parametrize("lower, upper, nominal, barriers", [
    ([-2.41, -inf, -2.4, -0.97], [2.5, inf, 0.95, 1.76], [1.576, 2.169, -2.85, -0.046],
     [([-1.0, -4.136684303360842e-06, 8.646936303113141e-06, 1.8939293223204116e-05], 0.46),
      ([1.0, 8.807771159372784e-06, 1.526504843698827e-05, -3.840277262360535e-06], 0.24),
      ([-0.366, 1.65, 0.417, -1.048], -0.722), ([-1.535, 0.483, 1.434, -0.999], -0.483)]),
    ([-inf, -inf, -2.09, -inf], [0.07, inf, inf, inf], [1.009, 2.448, 1.171, 3.174],
     [([-0.489, 1.107, -0.444, -1.191], -0.889),
      ([1.0, 2.2959100258709617e-05, -2.5203629060610615e-05, 2.2864767931490614e-05], 0.24),
      ([-1.0, -3.205681019998696e-06, 5.5009494918175725e-06, 1.491412957394642e-05], -0.752),
      ([-1.666, 1.802, 0.6, 1.73], -0.277)]),
    ([-inf, -0.24, -inf], [inf, inf, inf], [-1.791, -0.951, -3.412],
     [([0.573, 0.893, -1.876], -0.436), ([1.0, 0.0009039055826493478, 0.00048666361864164765], -0.319),
      ([0.276, 0.507, 0.093], -0.283), ([-1.0, -0.0008701219009803467, 0.000413799828359415], 0.701)]),
    # Barriers 0 and 1 are the same half-space to within 1e-11 of a unit;
    # the closest point, 11440 out, lies on barrier 0 with barrier 1 held by
    # 3e-11. The nominal input lies 35642 out, and rounding at that scale
    # must not decide which of the two twins is active.
    ([-2.0, -2.3603805602146, -0.9136895244693095], [2.0, 2.0, inf],
     [-2.461907619077273, 1.1336447381582033, -35641.713011249325],
     [([-1.0, -1.841813088539918e-09, -8.088683220946847e-09], 0.0),
      ([-2.092663932051129e+280, -3.854293704500832e+271, -1.6926890141615037e+272], 0.0),
      ([-0.2661087786133258, -1.5107082846348492, 0.4719440554230716], -1.3443183226993178),
      ([0.38124740315612504, -1.469277293061436, 0.0], 0.6098843228074111),
      ([-6.695843868885613e-06, 1.0, 3.628648188682841e-05], 0.0)]),
    # Barriers 1 and 3 are the twins: the closest point lies 275082 out,
    # where barrier 3 meets barrier 0, nearly opposite to it, and barrier 1
    # holds it by 3e-12.
    ([-inf, 0.13178522246359758, -2.343081264324241], [2.2825873185748238, 2.9629737577482054, inf],
     [8647640.652387146, 0.903257561818771, -2.3665146016434733],
     [([1.0, 2.3040570306514206e-07, 7.235982958767368e-06], 1.604954992459008),
      ([-1.0, 4.187699828874408e-10, 8.728080370862275e-09], 0.3879336093355141),
      ([2.4898037770580586e-05, 3.1544205003139245e-06, 1.0], 1.2994123646224454),
      ([-1.0, 4.187699847845469e-10, 8.72808035968807e-09], 0.3879336093355743)]),
    # Four coordinates, barrier 1 a twin of barrier 0 at 1e74 times its
    # size, the closest point 1.3e10 out.
    ([-0.33733120916664205, -1.790408841646732, -0.6318544904952437, -inf],
     [2.302469544447118, -0.4326773565129338, inf, -1.8112675121823723],
     [1.6254431633590665, -5762684.353324227, 363628.03866692784, 2.803335003197436],
     [([2.5107822370151075e-09, 1.0, 3.305945216013038e-11, 7.660162440126156e-10], 0.0),
      ([2.7686831291364385e+65, 1.1027173477328112e+74, 3.645523140333338e+63, 8.446994008812688e+64], 0.0),
      ([0.7657769740229452, -0.7266492367413644, 0.11600792513283312, -1.6819354370654882], -0.17059645669641998),
      ([-3.1881863844821565e-06, -1.0827389882314115e-05, 0.00017480727629379825, 1.0], 0.5282177527678731)]),
    # Barriers 0 and 1 nearly opposite, the nominal input 286983 out: the
    # long step between them must still end at their closest point.
    ([-1.4418480365387165, -inf, -inf, -1.7840677413090162], [2.9927314908486515, inf, 0.053719623792571, inf],
     [-286983.20738896047, 0.6668606198424465, 2.9240552979396597, 2.16720766108691],
     [([2.3989959240829924e-07, 1.2850490930983541e-11, -1.1359814002768876e-09, -1.0], 6.797238193667758e-07),
      ([0.00042033734290175084, -4.1177959297561e-08, -1.3798032402262484e-07, 1.0], 0.0),
      ([5.108776994465325e+165, 2.736573678686477e+161, -2.4191271607348174e+163, -2.12954797405592e+172],
       1.4475044820833292e+166)]),
])
def test_a_closest_point_far_out_is_found(lower, upper, nominal, barriers):
    expected = np.array(rational_projection(lower, upper, nominal, barriers))
    u = SafetyFilter(Bounds(lower, upper)).filter(nominal, barriers)
    assert_in_box_and_accepted(u, lower, upper, barriers)
    assert np.linalg.norm(u - expected) <= 1e-9 * np.linalg.norm(expected)


# Two nearly opposite barriers 1e-3 apart (one of them above the float
# range's square root, so divided through) leave no common point with the
# box, but their thin gap runs off along the two open sides of the box. A
# solve that follows it ends near 1e15, where the terms of a . u cancel to
# within their own rounding and the sum taken in index order can meet the
# bound by chance: the barrier is missed there by 2.5e-3 of its scale.
def test_no_point_far_along_an_empty_gap_is_accepted():
    lower = [-2.306915335214668, -2.0, -2.0, -2.51739913683284]
    upper = [math.inf, 2.0, 2.0, math.inf]
    nominal = [-0.3058429610800033, 0.722693017579366, 3143656.8263831236, -2.741864734704965]
    barriers = [
        ([-0.6799332702172843, -0.691742520971069, -0.17654228691512805, 0.16737937061851052],
         -0.6016587516154905),
        ([0.24233018580290713, -0.47082663639498884, 0.777306973606351, 0.33969431595574995],
         -1.1828286735860494),
        ([1.1762405475841051e+169, 1.1966697870133668e+169, 3.05406729125575e+168, -2.8955547724217678e+168],
         1.0408409724520608e+169),
    ]
    assert rational_projection(lower, upper, nominal, barriers) is None
    with pytest.raises(EvaluationError) as e:
        SafetyFilter(Bounds(lower, upper)).filter(nominal, barriers)
    assert str(e.value) == PREFIX + "the barriers and the actuator box have no common feasible input"


# A barrier with tiny coefficients next to the corner the projection lies
# on. The solve leaves the point a few ulps of the far nominal input off a
# side; stepping back across it puts the tiny barrier a hair on the wrong
# side, and the repair passes, whose margin is absolute, then move the
# coordinates by that margin over the barrier's squared norm (up to 1e230)
# and never settle. Sets of one point and a narrow wedge.
@pytest.mark.parametrize("lower, upper, nominal, barriers", [
    ([-0.44246593211718177, -2.0], [2.0, 2.864221767161626], [2007410.6316747232, 2280697.5927856094],
     [([-9.5367431640625e-07, -1.0], 0.8749985694885254), ([0.0, 3.02546243347603e-123], -2.647279629291526e-123),
      ([1.6279332111523082e+237, 0.0], 2.4418998167284623e+237)]),
    ([-0.18572401932088628, -2.0, -2.0], [1.0, 1.0, 2.0], [-84833453.61595443, 0.8098974631901683, -1.2434511159425412],
     [([2.6187124863169135e+151, 0.0, 0.0], 1.3093562431584567e+151),
      ([-1.2513019344894381e-147, -1.2513019344894381e-147, -1.2513019344894381e-147], 1.4077146763006178e-147),
      ([0.0, 0.0, 4.616489308892868e-128], -5.193550472504476e-128),
      ([0.0, 7.029552803973744e+159, 0.0], -3.514776401986872e+159)]),
    ([-1.0, -2.0, -inf, -2.0], [0.9184980307470002, 1.0, inf, 2.0],
     [0.2472396336207936, -4174539.7211754, -0.22172671585933879, -0.7556101784771037],
     [([0.0, 0.0, 0.0, 1.3597132616109238e+185], 1.1897491039095583e+185),
      ([-1.3817869688151111e-76, -1.3177747429038154e-82, -1.4149498560666738e-73, -1.4149498560666738e-73],
       -4.067289941224783e-73),
      ([0.0, 0.0, 3.0, 0.0], 6.0), ([0.0, 9.5367431640625e-07, 0.0, 0.0], -1.0728836059570312e-06),
      ([3.0, 0.0, 0.0, 0.0], -1.5)]),
    ([-1.0, -0.34431597038078454], [2.0, inf], [-2.0623148507764433, -286680.69106596464],
     [([-1.037374749637138e+32, 5.523741268629633e+32], -1.4315524528217797e+31),
      ([4.349272106416609e-09, -2.3340156108292202e-08], 5.63559346097545e-10),
      ([-0.18318952253168588, 0.9830776158701474], -0.02373688401954413),
      ([0.18457613309629367, -0.982818218737693], 0.025471066857084)]),
])
def test_a_barrier_with_tiny_coefficients_beside_the_projection(lower, upper, nominal, barriers):
    expected = np.array(rational_projection(lower, upper, nominal, barriers))
    u = SafetyFilter(Bounds(lower, upper)).filter(nominal, barriers)
    assert_in_box_and_accepted(u, lower, upper, barriers)
    assert np.max(np.abs(u - expected)) <= 1e-9 * max(1.0, np.max(np.abs(expected)))
