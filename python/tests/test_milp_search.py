"""The mixed-integer search against optima known in closed form.

On a positive plant (every entry of A and B at least 0) each state of every
step grows with every input, so a requirement whose predicates all read
`state > c` is best met by every input at its upper bound, and one whose
predicates all read `state < c` by every input at its lower bound: the
optimum is the robustness of that rollout. The table draws such plants
(stable, marginal, unstable up to a growth a^H of about 1e9) and
requirements (reach, stay, reach-and-stay, until) from a seed; a search
that ends before its 5 s budget must return the optimum within 1e-6
relative, one that does not must at least never claim better, or, where
its root relaxation was undecided and nothing else was found (or the
budget ran out before the root was solved), fail naming that cause."""
import math
import random
import time

import numpy as np
import pytest

from korvel import Backend, Bounds, EvaluationError, Formula, SystemModel, synthesis
from test_synthesis import rollout_robustness

# A search that took this long may have been stopped by its 5 s budget.
BUDGET_NEAR = 4.0

UNDECIDED_ROOT = ("invalid MILP synthesis configuration: the root relaxation's numbers are too large for the "
                  "simplex to trust its result (no pivot rule reached a point that keeps the program's bounds and "
                  "rows); use Backend::Gradient for a program this large")
TIMED_OUT = ("invalid MILP synthesis configuration: the 5 s time budget ran out before the root relaxation was "
             "solved; use Backend::Gradient for a program this large")


def check_search(args, spec_text, lower, upper, optimum):
    a, b, x0, names, dt, horizon = args
    width = len(b[0])
    spec = Formula.parse(spec_text)
    start = time.monotonic()
    try:
        r = synthesis.synthesize(SystemModel.linear(*args), spec,
                                 bounds=Bounds([lower] * (horizon * width), [upper] * (horizon * width)),
                                 backend=Backend.Milp)
    except EvaluationError as e:
        # Only a search that ran to its budget may end without inputs, and
        # then only for its undecided root or a root the budget cut short.
        assert time.monotonic() - start >= BUDGET_NEAR
        assert e.args[0] in (UNDECIDED_ROOT, TIMED_OUT)
        return
    elapsed = time.monotonic() - start
    assert r.backend == Backend.Milp
    assert np.all(r.input >= lower) and np.all(r.input <= upper)
    assert r.robustness == rollout_robustness(args, spec, r.input.tolist())
    assert r.holds == (r.robustness >= 0.0)
    tolerance = 1e-6 * max(1.0, abs(optimum))
    assert r.robustness <= optimum + tolerance
    if elapsed < BUDGET_NEAR:
        assert r.robustness == pytest.approx(optimum, rel=1e-6, abs=1e-6), (r.robustness, optimum, elapsed)


def extreme_optimum(args, spec_text, value):
    """The robustness of the rollout of every input at `value`."""
    a, b, x0, names, dt, horizon = args
    return rollout_robustness(args, Formula.parse(spec_text), [value] * (horizon * len(b[0])))


def reach_of(args, value):
    """Each state's value at every step under every input at `value`."""
    a, b, x0, names, dt, horizon = args
    x = np.array(x0, dtype=float)
    states = [x.copy()]
    for _ in range(horizon):
        x = np.array(a) @ x + np.array(b) @ np.full(len(b[0]), value)
        states.append(x.copy())
    return np.array(states)


def seeded_table(seed=62, count=36):
    """Plants and requirements whose thresholds sit inside the span the
    extreme inputs reach, so that the search has something to trade."""
    rng = random.Random(seed)
    shapes = ["reach", "stay", "reach-and-stay", "until"]
    cases = []
    for i in range(count):
        if i % 3 == 2:
            # Two states: a position and speed, stable, marginal or
            # unstable in its speed.
            growth = rng.choice([0.8, 1.0, 1.3, 2.0])
            horizon = rng.randint(4, 9)
            a = [[1.0, 1.0], [0.0, growth]]
            b = [[0.5], [1.0]]
            x0 = [round(rng.uniform(-1, 1), 3), round(rng.uniform(-1, 1), 3)]
            names = ["p", "v"]
        else:
            growth = rng.choice([0.5, 0.9, 1.0, 1.5, 2.0, 3.0, 5.0, 10.0])
            top = int(math.log(1e9) / math.log(growth)) if growth > 1 else 12
            horizon = rng.randint(4, min(top, 12))
            a = [[growth]]
            b = [[1.0]]
            x0 = [round(rng.uniform(-1, 1), 3)]
            names = ["x"]
        upper = rng.choice([1.0, 10.0])
        lower = -upper
        args = (a, b, x0, names, 1.0, horizon)
        shape = shapes[i % len(shapes)]
        above = i % 2 == 0
        side = upper if above else lower
        states = reach_of(args, side)[:, 0]
        sign = ">" if above else "<"
        name = names[0]

        def threshold(k, fraction):
            # Between the state at step k under no input and under the extreme one.
            still = reach_of(args, 0.0)[k, 0]
            return round(still + fraction * (states[k] - still), 6)

        late = rng.randint(1, horizon)
        if shape == "reach":
            text = f"eventually[0, {late}]({name} {sign} {threshold(late, rng.uniform(0.3, 1.2))})"
        elif shape == "stay":
            start = rng.randint(0, horizon - 1)
            text = f"always[{start}, {horizon}]({name} {sign} {threshold(start, rng.uniform(0.2, 0.9))})"
        elif shape == "reach-and-stay":
            hold = rng.randint(0, max(0, horizon - late))
            text = f"eventually[0, {late}](always[0, {hold}]({name} {sign} {threshold(late, rng.uniform(0.3, 1.1))}))"
        else:
            text = (f"({name} {sign} {threshold(late // 2, -0.3)}) until[0, {late}] "
                    f"({name} {sign} {threshold(late, rng.uniform(0.4, 1.1))})")
        cases.append(pytest.param(args, text, lower, upper, side, id=f"{i}-{shape}-a{growth}-H{horizon}"))
    return cases


@pytest.mark.parametrize("args, text, lower, upper, side", seeded_table())
def test_search_reaches_the_optimum_of_a_positive_plant(args, text, lower, upper, side):
    check_search(args, text, lower, upper, extreme_optimum(args, text, side))


# The cases the search once got wrong, with their optima: zero inputs keep
# x inside (-1, 1) from 0 (the first); all inputs 10 peak at step 11 (the
# second, by closed form and by an independent solver; its search needs
# most of its budget); all inputs 1 reach 11111 (the third).
@pytest.mark.parametrize("args, text, bound, optimum", [
    (([[5.0]], [[1.0]], [0.0], ["x"], 1.0, 8), "always(x < 1 and x > -1)", 1.0, 1.0),
    (([[1.5]], [[1.0]], [-0.3], ["x"], 1.0, 27),
     "eventually[0, 11.7](always[0, 4.6](x > 935000 and x < 1210000))", 10.0, -933316.0),
    (([[10.0]], [[1.0]], [0.0], ["x"], 1.0, 8), "eventually(x > 11100000)", 1.0, 11111.0),
])
def test_search_returns_the_optimum_where_it_once_did_not(args, text, bound, optimum):
    if text.startswith("eventually[0, 11.7]"):
        # The closed form: every input at 10 peaks at step 11.
        assert extreme_optimum(args, text, bound) == pytest.approx(optimum, rel=1e-8)
    check_search(args, text, -bound, bound, optimum)
