"""Controller: the receding-horizon law over a linear model, its convex and
gradient paths, the warm start, argument conversion and every refusal.

No test depends on the machine's speed: with a budget of 0 the gradient
path runs exactly one iteration, and budgeted runs are checked only for
what holds whatever the budget bought (result width, inputs in the box)."""
import itertools
import math

import numpy as np
import pytest
from scipy.optimize import linprog

from helpers import run_in_thread
from korvel import (Backend, Bounds, Controller, EvaluationError, Formula, KorvelError, SemanticError,
                    SmoothConfig, SoftKind, SystemModel, synthesis)

DT, HORIZON = 0.2, 10
BAND = "always[0, 2](p <= 1 and p >= -1)"   # convex: affine predicates under always
REACH = "eventually[0, 2](p >= 0.5)"        # outside the convex fragment: gradient path


def double_integrator(x0=(0.0, 0.0)):
    """Position p and velocity v under an acceleration input, over ten steps."""
    return SystemModel.linear([[1.0, DT], [0.0, 1.0]], [[0.5 * DT * DT], [DT]], list(x0), ["p", "v"], DT, HORIZON)


def box(n=HORIZON, lo=-2.0, hi=2.0):
    return Bounds([lo] * n, [hi] * n)


def test_keeps_a_double_integrator_in_a_band_over_a_closed_loop():
    c = Controller(double_integrator(), Formula.parse(BAND), 1, 0, box())
    p, v = 0.8, 0.5  # heading out of the band
    for step in range(60):
        u = c.control([p, v])
        assert isinstance(u, np.ndarray) and u.dtype == np.float64 and u.shape == (1,)
        assert -2.0 <= u[0] <= 2.0
        p, v = p + DT * v + 0.5 * DT * DT * u[0], v + DT * u[0]
        assert abs(p) <= 1.0, step
    assert abs(p) < 0.1 and abs(v) < 0.1  # settled at the band's centre


def test_impossible_requirement_still_yields_inputs_in_the_box():
    # The convex plan carries no feasibility status: p >= 5 cannot be met
    # from rest with |u| <= 1 within two seconds, and the controller still
    # answers, raising the smallest margin (the window's earliest step) by
    # accelerating as hard as its box allows.
    c = Controller(double_integrator(), Formula.parse("always[0.4, 2](p >= 5)"), 1, 0, box(lo=-1, hi=1))
    u = c.control([0.0, 0.0])
    assert u.shape == (1,) and -1.0 <= u[0] <= 1.0
    assert u[0] == pytest.approx(1.0, abs=1e-6)


def test_gradient_path_without_budget_is_one_iteration_from_the_warm_start():
    model, spec, bounds = double_integrator(), Formula.parse(REACH), box(lo=-1, hi=1)
    # One iteration of gradient ascent from zeros, from the model's x0.
    plan = synthesis.synthesize(model, spec, bounds, backend=Backend.Gradient, max_iters=1).input
    c = Controller(model, spec, 2, 0, bounds)
    assert c.control([0.0, 0.0]).tolist() == plan[:2].tolist()


@pytest.mark.parametrize("spec", [BAND, REACH])
def test_width_equal_to_the_input_dimension_returns_the_whole_plan(spec):
    c = Controller(double_integrator(), Formula.parse(spec), HORIZON, 0, box(lo=-1, hi=1))
    first = c.control([0.5, 0.0])
    assert first.shape == (HORIZON,)
    assert np.all(np.abs(first) <= 1.0)


def test_a_box_of_another_dimension_limits_only_its_coordinates():
    c = Controller(double_integrator(), Formula.parse(BAND), HORIZON, 0, Bounds([0.25] * 3, [0.5] * 3))
    u = c.control([0.0, 0.0])
    assert u.shape == (HORIZON,)
    assert np.all((u[:3] >= 0.25) & (u[:3] <= 0.5))


@pytest.mark.parametrize("budget_ns", [1_000_000, 20_000_000])
def test_budgeted_gradient_path_keeps_width_and_box(budget_ns):
    c = Controller(double_integrator(), Formula.parse(REACH), 1, budget_ns, box(lo=-0.5, hi=0.5))
    p, v = 0.0, 0.0
    for _ in range(3):
        u = c.control([p, v])
        assert u.shape == (1,) and -0.5 <= u[0] <= 0.5
        p, v = p + DT * v, v + DT * u[0]


def test_defaults_open_box_and_smooth_settings():
    c = Controller(double_integrator(), Formula.parse(BAND), 1, 0)
    assert c.control([0.0, 0.0]).shape == (1,)
    c = Controller(double_integrator(), Formula.parse(REACH), 1, 0, None, SmoothConfig(5.0, SoftKind.LogSumExp))
    assert c.control([0.0, 0.0]).shape == (1,)


@pytest.mark.parametrize("width, message", [
    (0, "input width 0 must be in 1..=10"),
    (11, "input width 11 must be in 1..=10"),
])
def test_input_width_is_checked_by_control(width, message):
    c = Controller(double_integrator(), Formula.parse(BAND), width, 0)
    with pytest.raises(EvaluationError) as e:
        c.control([0.0, 0.0])
    assert str(e.value) == "invalid controller configuration: " + message


def test_a_model_without_inputs_accepts_no_width():
    model = SystemModel.linear([[1.0, 0.0], [0.0, 1.0]], [[], []], [0.0, 0.0], ["p", "v"], DT, HORIZON)
    c = Controller(model, Formula.parse(BAND), 1, 0)
    with pytest.raises(EvaluationError) as e:
        c.control([0.0, 0.0])
    assert str(e.value) == "invalid controller configuration: input width 1 must be in 1..=0"


@pytest.mark.parametrize("temperature, shown", [(0.0, "0"), (-1.0, "-1"), (math.inf, "inf"), (math.nan, "NaN")])
def test_temperature_is_checked_at_construction(temperature, shown):
    with pytest.raises(EvaluationError) as e:
        Controller(double_integrator(), Formula.parse(BAND), 1, 0, smooth=SmoothConfig(temperature))
    assert str(e.value) == ("invalid smooth robustness configuration: temperature must be finite and positive, got "
                            + shown)


def test_errors_of_the_gradient_path_are_raised():
    c = Controller(double_integrator(), Formula.parse("eventually(q > 0)"), 1, 0)
    with pytest.raises(SemanticError, match="no value available for variable `q`"):
        c.control([0.0, 0.0])


@pytest.mark.parametrize("kwargs, error, match", [
    (dict(model=None), TypeError, "argument 'model': 'NoneType' object cannot be cast as 'SystemModel'"),
    (dict(spec="p > 0"), TypeError, "argument 'spec': 'str' object cannot be cast as 'Formula'"),
    (dict(input_width=-1), OverflowError, ""),
    (dict(budget_ns=1.5), TypeError, "argument 'budget_ns'"),
    (dict(bounds=[1, 2]), TypeError, "argument 'bounds': 'list' object cannot be cast as 'Bounds'"),
    (dict(smooth=1.0), TypeError, "argument 'smooth': 'float' object cannot be cast as 'SmoothConfig'"),
])
def test_argument_conversion(kwargs, error, match):
    args = dict(model=double_integrator(), spec=Formula.parse(BAND), input_width=1, budget_ns=0)
    args.update(kwargs)
    with pytest.raises(error, match=match):
        Controller(**args)


def test_surface():
    assert Controller.__text_signature__ == "(model, spec, input_width, budget_ns, bounds=None, smooth=None)"
    assert Controller.__doc__ == "A receding-horizon controller that emits a control input within a deadline."
    assert Controller.control.__text_signature__ == "($self, state)"
    assert Controller.control.__doc__.startswith(
        "Emit the next control input for the measured `state`, within the deadline.")
    c = Controller(double_integrator(), Formula.parse(BAND), 1, 0)
    with pytest.raises(TypeError, match="argument 'state'"):
        c.control("pv")
    with pytest.raises(TypeError):
        type("Sub", (Controller,), {})


def test_control_holds_the_exclusive_borrow_while_reading_the_state():
    c = Controller(double_integrator(), Formula.parse(BAND), 1, 0)

    class ReentrantState:
        def __len__(self):
            return 2

        def __getitem__(self, i):
            if i >= 2:
                raise IndexError(i)
            c.control([0.0, 0.0])
            return 0.0

    with pytest.raises(RuntimeError, match="Already borrowed"):
        c.control(ReentrantState())
    assert c.control([0.0, 0.0]).shape == (1,)


def test_controller_is_bound_to_its_thread():
    c = Controller(double_integrator(), Formula.parse(BAND), 1, 0)
    out = run_in_thread(lambda: c.control([0.0, 0.0]))
    assert "error" in out and not isinstance(out["error"], KorvelError)
    assert "Controller" in str(out["error"])
    assert c.control([0.0, 0.0]).shape == (1,)


def test_a_plan_longer_than_memory_is_a_memory_error():
    # The warm start holds one value per packed input; a horizon whose plan
    # no vector can hold is refused like any other allocation that cannot be met.
    model = SystemModel.linear([[1.0]], [[1.0]], [0.0], ["p"], 1.0, 2**62)
    for bounds in (None, Bounds([-1.0], [1.0])):
        with pytest.raises(MemoryError):
            Controller(model, Formula.parse(BAND), 1, 0, bounds)


@pytest.mark.parametrize("state", [[math.nan, 0.0], [0.0, math.inf], [-math.inf, math.nan]])
@pytest.mark.parametrize("spec", [BAND, REACH])
def test_a_measured_state_that_is_not_finite_is_refused_on_either_path(spec, state):
    # On the convex path such a state would only turn into NaN constants in
    # the program and a plan as if the band held; both paths refuse it, and
    # the warm start is left as it was.
    c = Controller(double_integrator(), Formula.parse(spec), 1, 0, box())
    first = c.control([0.5, 0.0])
    with pytest.raises(EvaluationError, match="a trace value was not finite"):
        c.control(state)
    again = Controller(double_integrator(), Formula.parse(spec), 1, 0, box())
    again.control([0.5, 0.0])
    assert c.control([0.5, 0.0]).tolist() == again.control([0.5, 0.0]).tolist()
    assert first.shape == (1,)


# ------------------------------------------------ a convex step the dual ascent leaves unconverged
def margin_program_solution(gain, lower, upper, x_lo, x_hi, horizon):
    """The convex step's program for x_{k+1} = x_k + gain u_k from 0, solved
    here independently: over z = (u, t), minimise |z|^2 / 2 - w t, that is
    project (0, ..., 0, w) onto the rows (the box, and a . u + c >= t for
    x_k >= x_lo, k = 1..H, and x_k <= x_hi, k = 0..H; w twice the largest
    margin a box input can give). The active set is found by enumeration:
    the one whose equality-constrained projection is feasible with
    non-negative multipliers."""
    halves = []
    for k in range(1, horizon + 1):
        halves.append((np.array([gain if j < k else 0.0 for j in range(horizon)]), -x_lo))
    for k in range(horizon + 1):
        halves.append((-np.array([gain if j < k else 0.0 for j in range(horizon)]), x_hi))
    w = max(2 * max(abs(c) + sum(max(abs(lower), abs(upper)) * abs(v) for v in a) for a, c in halves), 100.0)
    rows, rhs = [], []  # rows . z <= rhs
    for j in range(horizon):
        e = np.eye(horizon + 1)[j]
        rows += [e, -e]
        rhs += [upper, -lower]
    for a, c in halves:
        rows.append(np.append(-a, 1.0))
        rhs.append(c)
    g, h, y = np.array(rows), np.array(rhs), np.append(np.zeros(horizon), w)
    norms = np.linalg.norm(g, axis=1)
    g, h = g / norms[:, None], h / norms
    for size in range(horizon + 2):
        for active in itertools.combinations(range(len(h)), size):
            gs = g[list(active)]
            if size and np.linalg.matrix_rank(gs) < size:
                continue
            mu = np.linalg.solve(gs @ gs.T, gs @ y - h[list(active)]) if size else np.zeros(0)
            z = y - gs.T @ mu
            if np.all(mu >= -1e-9) and np.all(g @ z <= h + 1e-9 * (1 + np.abs(h) + np.abs(z).max())):
                return z[:horizon]
    raise AssertionError("no active set")


@pytest.mark.parametrize("gain", [1.0, 10.0, 100.0, 1000.0])
def test_the_convex_plan_meets_a_reachable_requirement_whatever_the_input_gain(gain):
    # x must reach [1, 1.2] at step 1 and stay there, with |u| <= 2. At gain
    # 100 the dual ascent's point after its 4000 steps lies far outside the
    # box and the band (x would reach 200); it is not used, and the program
    # is solved exactly instead.
    model = SystemModel.linear([[1.0]], [[gain]], [0.0], ["x"], 1.0, 3)
    spec = Formula.parse("always[1, 3] (x >= 1) and always (x <= 1.2)")
    plan = Controller(model, spec, 3, 0, box(3)).control([0.0])
    x = np.cumsum(gain * plan)
    assert np.all(x >= 1.0) and np.all(x <= 1.2), x
    assert plan == pytest.approx(margin_program_solution(gain, -2.0, 2.0, 1.0, 1.2, 3), abs=1e-6)
    # The first step alone, as the report's call asks for it.
    assert Controller(model, spec, 1, 0, box(3)).control([0.0]).tolist() == plan[:1].tolist()


# ------------------------------------------------ a tight requirement the dual ascent's plan misses
def band_rows(A, B, x0, horizon):
    """x_k = a_k . u + c_k of the first state component, k = 1..horizon."""
    A, B = np.array(A), np.array(B)
    gain, free = np.zeros((len(x0), horizon)), np.array(x0, float)
    rows = []
    for k in range(horizon):
        gain, free = A @ gain, A @ free
        gain[:, k] += B[:, 0]
        rows.append((gain[0].copy(), free[0]))
    return rows


def best_band_margin(rows, limit, band):
    """The largest t with band - |x_k| >= t at every step and |u| <= limit:
    the LP over the convex step's own rows."""
    horizon = len(rows[0][0])
    a_ub = [np.append(s * a, 1.0) for a, _ in rows for s in (1.0, -1.0)]
    b_ub = [band - s * c for _, c in rows for s in (1.0, -1.0)]
    lp = linprog(np.append(np.zeros(horizon), -1.0), A_ub=a_ub, b_ub=b_ub,
                 bounds=[(-limit, limit)] * horizon + [(None, None)])
    assert lp.status == 0, lp.message
    return -lp.fun


def tight_band_case(seed, horizon=5):
    """A random three-state model whose band |x| < b over steps 1..H leaves
    the best plan a margin of 0.005 to 0.05."""
    rng = np.random.default_rng(seed)
    A = np.round(rng.uniform(-1.6, 1.6, (3, 3)), 3).tolist()
    B = np.round(rng.uniform(-1.0, 1.0, (3, 1)), 3).tolist()
    x0 = np.round(rng.uniform(-1.0, 1.0, 3), 3).tolist()
    limit = round(rng.uniform(0.2, 1.5), 3)
    smallest_swing = -best_band_margin(band_rows(A, B, x0, horizon), limit, 0.0)
    return A, B, x0, limit, round(smallest_swing + rng.uniform(0.005, 0.05), 3)


@pytest.mark.parametrize("A, B, x0, limit, band", [
    # The reported model: the ascent's plan reaches x = -1.305 (robustness
    # -0.0148) where a plan with margin 0.0407 exists.
    ([[1.185, -1.549, -1.237], [0.254, 0.258, 0.478], [0.692, 0.580, -0.849]], [[-0.764], [-0.361], [-0.920]],
     [0.557, 0.657, 0.384], 0.807, 1.29),
    # Random tight bands; the first eight broke the requirement before.
    *[tight_band_case(seed) for seed in (316, 329, 334, 422, 431, 481, 584, 591, 0, 1, 2)],
])
def test_the_convex_plan_meets_a_tight_requirement_a_plan_with_margin_can_meet(A, B, x0, limit, band):
    horizon = 5
    rows = band_rows(A, B, x0, horizon)
    assert best_band_margin(rows, limit, band) > 0
    spec = Formula.parse(f"always[1, inf](x < {band} and x > -{band})")
    model = SystemModel.linear(A, B, x0, ["x", "y", "z"], 1.0, horizon)
    plan = Controller(model, spec, horizon, 0, Bounds([-limit] * horizon, [limit] * horizon)).control(x0)
    assert np.all(np.abs(plan) <= limit)
    # Rolled out step by step, as the model runs.
    x = np.array(x0, float)
    for u in plan:
        x = np.array(A) @ x + np.array(B)[:, 0] * u
        assert band - abs(x[0]) >= 0, (plan, x)
