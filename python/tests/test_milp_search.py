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
budget ran out before the root was solved), fail naming that cause. The
checks are test_milp_oracle.py's, whose table also holds the programs the
search once got wrong."""
import math
import random

import numpy as np
import pytest

from korvel import Formula
from test_milp_oracle import Optimum, Plant, mismatch, run_search


def check_search(args, spec_text, lower, upper, optimum):
    a, b, x0, names, dt, horizon = args
    plant = Plant(a, b, x0, names, horizon, lower, upper, dt)
    problem = mismatch(plant, spec_text, Optimum(optimum), run_search(plant, spec_text))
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
