"""The mixed-integer search against optima known in closed form.

On a positive plant (every entry of A and B at least 0) each state of every
step grows with every input, so a requirement whose predicates all read
`state > c` is best met by every input at its upper bound, and one whose
predicates all read `state < c` by every input at its lower bound: the
optimum is the robustness of that rollout. A requirement that is the `or`
of one of each is best met by the better of the two. The tables draw such
plants and requirements from a seed: stable, marginal and unstable plants
up to a growth a^H of about 1e9 under reach, stay, reach-and-stay and until;
and unstable plants of growth 1e5 to 1e9 under the plainest reach, whose
thresholds lie near what every input at one bound reaches. A search that
ends with every node settled (as it reports its end) must return the
optimum within 1e-6 relative; any other must never claim more, or, where
its root relaxation was undecided and nothing else was found (or the
budget ran out before the root was solved), fail naming that cause. The
checks are test_milp_oracle.py's, whose table also holds programs on which
the search's numerics are delicate. bench/milp_unstable_reach.py runs larger tables of
the second kind."""
import math
import random

import numpy as np
import pytest

from korvel import Backend, Bounds, Formula, SystemModel, synthesis
from test_milp_oracle import Optimum, Plant, mismatch, run_search


def check_search(args, spec_text, lower, upper, optimum, seconds=5.0):
    a, b, x0, names, dt, horizon = args
    plant = Plant(a, b, x0, names, horizon, lower, upper, dt)
    problem = mismatch(plant, spec_text, Optimum(optimum, closed=optimum), run_search(plant, spec_text, seconds))
    assert problem is None, f"{spec_text} over x' = {a}x + {b}u from {x0}: {problem}"


def extreme_optimum(args, spec_text, value):
    """The robustness of the rollout of every input at `value`."""
    a, b, x0, names, dt, horizon = args
    plant = Plant(a, b, x0, names, horizon, value, value, dt)
    return plant.robustness(Formula.parse(spec_text), plant.lower)


def reach_of(args, value):
    """Each state's value at every step under every input at `value`."""
    a, b, x0, names, dt, horizon = args
    plant = Plant(a, b, x0, names, horizon, value, value, dt)
    return np.array(plant.states(plant.lower))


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


def unstable_reach_table(seed, count, states=1):
    """Unstable positive plants, x' = a x + u with a from 1.3 to 2.5 (or, with
    two states, a second state of lesser growth feeding the first), over a
    horizon whose growth a^H lies between 1e5 and 1e9, from a drawn start in
    a drawn box, under eventually(x > c), eventually(x < c) or the `or` of
    the two, each threshold between half and 1.2 times what every input at
    the matching bound reaches. Each case carries its optimum: the better
    score of every input at its upper and at its lower bound."""
    rng = random.Random(seed)
    cases = []
    for i in range(count):
        a = round(rng.uniform(1.3, 2.5), 3)
        horizon = rng.randint(math.ceil(math.log(1e5) / math.log(a)), math.floor(math.log(1e9) / math.log(a)))
        upper = rng.choice([0.5, 1.0, 5.0, 10.0])
        if states == 1:
            matrix, b, x0, names = [[a]], [[1.0]], [round(rng.uniform(-1, 1), 3)], ["x"]
        else:
            slower = round(rng.uniform(0.5, a), 3)
            matrix = [[a, round(rng.uniform(0.0, 0.5), 3)], [0.0, slower]]
            b, x0, names = [[1.0], [0.5]], [round(rng.uniform(-1, 1), 3), round(rng.uniform(-1, 1), 3)], ["x", "v"]
        args = (matrix, b, x0, names, 1.0, horizon)
        high = reach_of(args, upper)[:, 0].max()
        low = reach_of(args, -upper)[:, 0].min()
        above = f"eventually(x > {round(high * rng.uniform(0.5, 1.2), 2)})"
        below = f"eventually(x < {round(low * rng.uniform(0.5, 1.2), 2)})"
        shape = ["above", "below", "either"][i % 3]
        text = above if shape == "above" else below if shape == "below" else f"{above} or {below}"
        optimum = max(extreme_optimum(args, text, upper), extreme_optimum(args, text, -upper))
        cases.append(pytest.param(args, text, -upper, upper, optimum,
                                  id=f"{i}-{shape}-n{states}-a{a}-H{horizon}-x0{x0[0]}-U{upper:g}"))
    return cases


@pytest.mark.parametrize("args, text, lower, upper, optimum",
                         unstable_reach_table(66, 9) + unstable_reach_table(67, 3, states=2))
def test_search_reaches_the_optimum_of_an_unstable_reach(args, text, lower, upper, optimum):
    # A budget of 1 s keeps the table cheap: a search that ends at it is
    # checked only for its box and for never claiming more than the optimum.
    check_search(args, text, lower, upper, optimum, seconds=1.0)


# Reach requirements on x' = 1.5x + u (no window) with nodes whose every
# binary is fixed and that no pivot rule settles: dropped, they would let a
# search end well inside its budget at a stale incumbent far below the
# optimum. (x0, H, U, threshold); every input at +U is the optimum. Each
# ends within a second, with every node settled (a budget of 60 s keeps a
# loaded machine from cutting it short); bench/milp_unstable_reach.py runs
# two more, at 46 and 49 steps, which take 2 to 4 s.
DROPPED_OPTIMA = [(0.0, 42, 1.0, 39806394.76), (-0.516, 43, 1.0, 66279246.66), (0.282, 40, 5.0, 62158042.75)]


@pytest.mark.parametrize("x0, horizon, width, threshold", DROPPED_OPTIMA)
def test_the_search_settles_the_node_that_holds_the_optimum(x0, horizon, width, threshold):
    args = ([[1.5]], [[1.0]], [x0], ["x"], 1.0, horizon)
    text = f"eventually(x > {threshold})"
    plant = Plant(*args[:4], horizon, -width, width)
    outcome = run_search(plant, text, 60.0)
    assert outcome.end == "exhausted", (outcome.end, outcome.nodes)
    optimum = extreme_optimum(args, text, width)
    assert mismatch(plant, text, Optimum(optimum, closed=optimum), outcome) is None


def test_synthesis_returns_the_optimum_a_dropped_node_held():
    # Through the public entry: the robustness and verdict it reports must
    # be those of the optimum's rollout, +51533438.17, not the
    # -62158032.75 and `holds` false of the stale incumbent a dropped node
    # leaves.
    x0, horizon, width, threshold = DROPPED_OPTIMA[2]
    args = ([[1.5]], [[1.0]], [x0], ["x"], 1.0, horizon)
    text = f"eventually(x > {threshold})"
    optimum = extreme_optimum(args, text, width)
    r = synthesis.synthesize(SystemModel.linear([[1.5]], [[1.0]], [x0], ["x"], 1.0, horizon), Formula.parse(text),
                             bounds=Bounds([-width] * horizon, [width] * horizon), backend=Backend.Milp)
    assert r.backend == Backend.Milp
    assert abs(r.robustness - optimum) <= 1e-6 * abs(optimum), (r.robustness, optimum)
    assert r.holds
