"""The probabilistic streaming monitor against a plain model: one ordinary monitor of the body
per particle, fed values lifted with the generator model seeded with seed + i."""
import math
import random

import pytest

import stats_rng_model as rng_model
from korvel import (EvaluationError, LiftingRegistry, NoiseInteraction, NoiseModel, OnlineMonitor,
                    SemanticError, SmcConfig)

ADD = NoiseInteraction.Additive
MUL = NoiseInteraction.Multiplicative
M64 = 2**64 - 1

MODELS = [
    (("gaussian", 0.0, 1.0), ADD),
    (("uniform", 0.5, 1.5), MUL),
    (("bootstrap", [-1.0, 0.0, 2.0]), ADD),
    (("dirac", 0.3), ADD),
    (("exponential", 2.0), MUL),
]
MAKERS = {"gaussian": NoiseModel.gaussian, "uniform": NoiseModel.uniform,
          "exponential": NoiseModel.exponential, "dirac": NoiseModel.dirac,
          "bootstrap": NoiseModel.bootstrap}
BODIES = [
    "x > 0",
    "always[0,2] x > 0.5",
    "eventually[0,1] (x + y > 1)",
    "(x - y > 0) until[0,2] (y > 0.5)",
    "historically[0,1] x > -0.5 or not (y < 0)",
    "once[1,2] (x > y)",
    "next (x > 0.5 or y < 0)",
    "always[0,3] (eventually[0,1] (y > 0.8))",
    "(x > 0) implies historically[0,2] (once[0,1] (y < 1))",
]
COMPARISONS = [">=", ">", "<=", "<"]
HOLDS = {">=": lambda a, b: a >= b, ">": lambda a, b: a > b,
         "<=": lambda a, b: a <= b, "<": lambda a, b: a < b}


class Model:
    """Each particle an ordinary monitor of the body; draws per particle, names in byte order."""

    def __init__(self, body, comparison, threshold, models, samples, seed, names=("x", "y")):
        self.trees = [OnlineMonitor(body) for _ in range(samples)]
        self.names = sorted({n for n in names if OnlineMonitor(body).symbol_index(n) is not None},
                            key=lambda s: s.encode())
        self.rngs = [rng_model.Rng((seed + i) & M64) for i in range(samples)]
        self.models = dict(models)
        self.comparison, self.threshold = comparison, threshold
        self.last = None
        self.probability = None
        self.failed_at = []  # the particle index of each update a particle's error stopped

    def reset(self):
        for t in self.trees:
            t.reset()
        self.last = None
        self.probability = None

    def update(self, t, values):
        for n in self.names:
            if n not in values:
                raise SemanticError(f"no value for {n}")
            if not math.isfinite(values[n]):
                raise EvaluationError("not finite")
        if self.last is not None and not t > self.last:
            raise EvaluationError("non-increasing time")
        self.last = t
        high = low = 0
        for i, (tree, rng) in enumerate(zip(self.trees, self.rngs)):
            lifted = {}
            for n in self.names:
                if n in self.models:
                    model, interaction = self.models[n]
                    d = rng_model.sample(model, rng)
                    lifted[n] = values[n] + d if interaction == ADD else values[n] * d
                else:
                    lifted[n] = values[n]
            try:
                r = tree.update(t, lifted)
            except Exception:
                self.failed_at.append(i)
                raise  # an error stops here, as the node does
            lo, hi = (r.value, r.value) if r.resolved else (r.lower, r.upper)
            high += hi >= 0
            low += lo >= 0
        n = len(self.trees)
        p_high, p_low = high / n, low / n
        self.probability = p_low
        a = HOLDS[self.comparison](p_high, self.threshold)
        b = HOLDS[self.comparison](p_low, self.threshold)
        if a == b:
            return (True, math.inf if a else -math.inf)
        return (False, None)


def registry(models):
    r = LiftingRegistry()
    for name, ((family, *params), interaction) in models.items():
        r.register(name, MAKERS[family](*params), interaction)
    return r


def outcome(r):
    return (True, r.value) if r.resolved else (False, None)


def check_same(real, model, t, values):
    try:
        want = model.update(t, values)
    except Exception as e:  # the real monitor must fail the same way
        with pytest.raises(type(e)):
            real.update(t, values)
        assert real.last_probability() == model.probability
        return
    got = real.update(t, values)
    assert outcome(got) == want
    if not got.resolved:
        assert (got.lower, got.upper) == (-math.inf, math.inf) and math.isnan(got.value)
        assert got.satisfied is False
    else:
        assert got.satisfied is (got.value > 0)
    assert real.last_probability() == model.probability


@pytest.mark.parametrize("case", range(60))
def test_random_monitors_match_the_particle_model(case):
    rnd = random.Random(case)
    body = rnd.choice(BODIES)
    comparison = rnd.choice(COMPARISONS)
    threshold = rnd.choice([0.0, 0.25, 0.5, 0.75, 1.0])
    models = {n: rnd.choice(MODELS) for n in ("x", "y") if rnd.random() < 0.7}
    samples = rnd.randint(1, 6)
    seed = rnd.choice([0, 42, M64, M64 - 2, rnd.getrandbits(64)])
    formula = f"P {comparison} {threshold} ({body})"
    config = SmcConfig(samples=samples, seed=seed)
    real = OnlineMonitor.with_lifting(formula, registry(models), config)
    model = Model(body, comparison, threshold, models, samples, seed)
    t = 0.0
    for step in range(12):
        if step == 6:
            real.reset()
            model.reset()
            t = 0.0
        t += rnd.choice([0.5, 1.0, 1.5]) if step not in (3, 9) else 0.0  # a repeated time fails
        values = {"x": rnd.uniform(-1, 2), "y": rnd.uniform(-1, 2)}
        if step == 4:
            values["x"] = math.nan  # refused before any particle draws
        check_same(real, model, t, values)


def test_a_failing_particle_stops_the_update():
    # y's draws of 0 make some particles divide by zero; the particles after the first failure
    # neither draw nor advance, and the last probability stays
    models = {"y": (("bootstrap", [0.0, 1.0, 1.0, 1.0]), MUL), "x": (("gaussian", 0.0, 1.0), ADD)}
    body = "eventually[0,2] (x / y > 0)"
    stopped_midway = 0
    for seed in range(6):
        config = SmcConfig(samples=4, seed=seed)
        real = OnlineMonitor.with_lifting(f"P >= 0.5 ({body})", registry(models), config)
        model = Model(body, ">=", 0.5, models, 4, seed)
        for t in range(6):
            check_same(real, model, float(t), {"x": 0.2 * t - 0.5, "y": 1.0})
        stopped_midway += sum(1 for i in model.failed_at if i > 0)
    assert stopped_midway > 0  # some update failed after earlier particles had advanced


@pytest.mark.parametrize("seed", [M64, M64 - 1])
def test_particle_seeds_wrap(seed):
    models = {"x": (("gaussian", 0.0, 1.0), ADD)}
    real = OnlineMonitor.with_lifting("P >= 0.5 (x > 0)", registry(models),
                                      SmcConfig(samples=3, seed=seed))
    model = Model("x > 0", ">=", 0.5, models, 3, seed)
    for t in range(5):
        check_same(real, model, float(t), {"x": 0.1})


@pytest.mark.parametrize("value, expected", [
    # an infinite draw passes into the particle: inf * 0.5 = inf satisfies, inf * 0 is NaN and counts
    # for neither end
    (0.5, (True, math.inf, 1.0)),
    (0.0, (True, -math.inf, 0.0)),
])
def test_non_finite_lifted_values_reach_the_particles(value, expected):
    r = LiftingRegistry()
    r.register("x", NoiseModel.log_normal(710.0, 0.0), MUL)
    m = OnlineMonitor.with_lifting("P >= 0.5 (x >= 0)", r, SmcConfig(samples=3))
    got = m.update(0.0, {"x": value})
    assert (got.resolved, got.value, m.last_probability()) == expected


@pytest.mark.parametrize("body", [
    "always[0,10] (x > -1) and eventually[2,6] (y > 0)",
    "(x > 0) since[0,8] (y > 1)",
    "historically[0,12] (x > -0.9)",
    "(x > -0.5) until[1,9] (y > 1.4)",
])
def test_windows_that_outgrow_their_first_storage(body):
    # dozens of samples in a window, so each particle's window storage grows several times
    models = {"x": (("gaussian", 0.0, 0.5), ADD), "y": (("uniform", 0.8, 1.2), MUL)}
    rnd = random.Random(body)
    for seed in (7, M64):
        real = OnlineMonitor.with_lifting(f"P > 0.5 ({body})", registry(models), SmcConfig(samples=3, seed=seed))
        model = Model(body, ">", 0.5, models, 3, seed)
        t = 0.0
        for step in range(120):
            if step == 70:
                real.reset()
                model.reset()
                t = 0.0
            t += rnd.choice([0.25, 0.5])
            check_same(real, model, t, {"x": rnd.uniform(-1, 1), "y": rnd.uniform(0, 2)})


def test_multi_monitor_reads_duplicate_identifiers_as_the_parts_say():
    # probability(id) reads the first entry of an identifier, probabilities() the last
    from korvel import MultiMonitor
    models = {"x": (("gaussian", 0.0, 1.0), ADD)}
    mm = MultiMonitor()
    mm.add_probabilistic("a", "P >= 0.5 (x > 0)", registry(models), SmcConfig(samples=5, seed=1))
    mm.add("b", "x > 0")
    mm.add_probabilistic("a", "P >= 0.5 (x > 0)", registry(models), SmcConfig(samples=5, seed=2))
    first = Model("x > 0", ">=", 0.5, models, 5, 1)
    second = Model("x > 0", ">=", 0.5, models, 5, 2)
    for t in range(6):
        values = {"x": 0.3 * t - 0.7}
        out = mm.update(float(t), values)
        first.update(float(t), values)
        assert outcome(out["a"]) == second.update(float(t), values)
        assert mm.probability("a") == first.probability
        assert mm.probabilities() == {"a": second.probability, "b": None}


def test_draws_follow_the_byte_order_of_the_names():
    # upper case before lower case, a non-ASCII name last; w has no model and draws nothing
    names = ["\u00e9", "zz", "a", "B", "w"]
    models = {"\u00e9": (("gaussian", 0.0, 1.0), ADD), "zz": (("uniform", -1.0, 1.0), ADD),
              "a": (("exponential", 1.0), MUL), "B": (("gaussian", 1.0, 2.0), ADD)}
    body = "always[0,1] (B + a - zz * \u00e9 > w)"
    real = OnlineMonitor.with_lifting(f"P >= 0.4 ({body})", registry(models), SmcConfig(samples=5, seed=3))
    model = Model(body, ">=", 0.4, models, 5, 3, names=names)
    assert model.names == ["B", "a", "w", "zz", "\u00e9"]
    rnd = random.Random(5)
    for t in range(10):
        check_same(real, model, float(t), {n: rnd.uniform(-1, 1) for n in names})
