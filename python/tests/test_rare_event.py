"""Rare-event estimation by adaptive multilevel splitting: settings, results,
the shape test, the error order, known probabilities and determinism."""
import math

import numpy as np
import pytest

from helpers import run_in_thread
from korvel import (EvaluationError, Formula, KorvelError, Monitor, NoiseModel, RareEventConfig, RareEventResult,
                    SemanticError, SimExpr, SimModel, StochasticSystem)

x = SimExpr.prev(0)
C = SimExpr.constant


def gaussian_walk(horizon=10):
    """x0 = 0, x' = x + N(0, 1)."""
    return SimModel(["x"], 1.0, horizon, [C(0)], [x + SimExpr.noise(0)],
                    [NoiseModel.gaussian(0, 1)]).to_stochastic_system()


def constant_system(value, horizon=5):
    return SimModel(["x"], 1.0, horizon, [C(value)], [x], []).to_stochastic_system()


def test_config_defaults_and_settings():
    c = RareEventConfig()
    assert (c.particles, c.margin, c.seed) == (4096, 0.0, 42)
    c = RareEventConfig(10, seed=3, margin=1)
    assert (c.particles, c.margin, c.seed) == (10, 1.0, 3)
    c.particles, c.margin, c.seed = 0, -2.5, 2**64 - 1  # nothing is checked until a run
    assert (c.particles, c.margin, c.seed) == (0, -2.5, 2**64 - 1)
    for name in ("particles", "margin", "seed"):
        with pytest.raises(AttributeError, match="can't delete attribute"):
            delattr(c, name)
    with pytest.raises(OverflowError):
        RareEventConfig(particles=-1)
    with pytest.raises(TypeError, match="margin"):
        c.margin = "a"
    with pytest.raises(TypeError, match="seed"):
        c.seed = 1.5
    with pytest.raises(TypeError, match=r"cannot create '(builtins|_korvel)\.RareEventResult' instances"):
        RareEventResult()


SHAPE = ("invalid rare-event splitting configuration: the inner formula must be safety shaped, so its robustness "
         "can only fall as a trajectory grows and a violated prefix settles the run, but `{}` does not qualify; "
         "write a shape like `always[0, 10](x < 8)`, or score trajectories from `StochasticSystem::simulate` "
         "directly to estimate a liveness formula")
PARTICLES = ("invalid adaptive splitting configuration: particle count must be at least two, since a level "
             "branches a survivor")
NAN_MARGIN = "invalid adaptive splitting configuration: margin must be a number, got NaN"


@pytest.mark.parametrize("text, particles, message, margin", [
    ("P >= 0.9 (eventually[0, 5](x > 1))", 4096, SHAPE.format("eventually"), 0.0),
    ("P >= 0.9 (not (always (x > 0)))", 4096, SHAPE.format("not"), 0.0),
    ("P >= 0.9 (always (x > 0) -> x < 3)", 4096, SHAPE.format("implies"), 0.0),
    ("P >= 0.9 ((x > 0) until[0, 2] (x > 1))", 4096, SHAPE.format("until"), 0.0),
    ("P >= 0.9 (always (next (x > 0)))", 4096, SHAPE.format("next"), 0.0),
    ("P >= 0.9 (always (P >= 0.5 (x > 0)))", 4096, SHAPE.format("P"), 0.0),
    ("P >= 0.9 (eventually (x > 1) and next (x > 1))", 4096, SHAPE.format("eventually"), 0.0),
    ("P >= 0.9 (eventually (x > 1))", 0, SHAPE.format("eventually"), 0.0),
    ("P >= 0.9 (always (x < 3))", 0, PARTICLES, 0.0),
    ("P >= 0.9 (always (x < 3))", 1, PARTICLES, 0.0),
    # A NaN margin compares false with every score, so a run could never reach
    # it and would report a pass: it is refused before anything runs.
    ("P >= 0.9 (always (x < 3))", 64, NAN_MARGIN, math.nan),
    ("P >= 0.9 (always[0, 3] (x < 3))", 64, NAN_MARGIN, math.nan),
    ("P >= 0.9 (always (x < 3))", 1, PARTICLES, math.nan),
    ("P >= 0.9 (eventually (x > 1))", 64, SHAPE.format("eventually"), math.nan),
])
def test_configuration_errors_in_order(text, particles, message, margin):
    with pytest.raises(EvaluationError) as info:
        Formula.parse(text).check_rare_event(gaussian_walk(), RareEventConfig(particles=particles, margin=margin))
    assert info.value.args == (message,)


@pytest.mark.parametrize("text", [
    "P >= 0.9 (x > 0 -> always[0, 10](x < 3))",
    "P >= 0.9 (historically[0, 2](x < 3) and once[0, 1](x < 3))",
    "P >= 0.9 ((x < 3) since[0, 2] (x < 3))",
    "P >= 0.9 (not (x > 3 or x < -3))",
])
def test_safety_shapes_are_accepted(text):
    r = Formula.parse(text).check_rare_event(gaussian_walk(3), RareEventConfig(particles=8))
    assert 0.0 <= r.violation_probability <= 1.0


def test_not_probabilistic_comes_first():
    with pytest.raises(SemanticError) as info:
        Formula.parse("eventually (x > 1)").check_rare_event(gaussian_walk(), RareEventConfig(particles=0))
    assert info.value.args == ("statistical checking needs a formula wrapped in the probabilistic operator `P`",)


@pytest.mark.parametrize("init, advance, message", [
    (C(math.nan), x, "adaptive splitting failed at particle 0, level 0: score is not finite"),
    (C(1), x * 1e200, "adaptive splitting failed at particle 0, level 2: score is not finite"),
])
def test_non_finite_scores(init, advance, message):
    system = SimModel(["x"], 1.0, 5, [init], [advance], []).to_stochastic_system()
    for text in ("P >= 0.5 (always (x < 1e300))", "P >= 0.5 (always[0, 9] (x < 1e300))"):
        with pytest.raises(EvaluationError) as info:
            Formula.parse(text).check_rare_event(system, RareEventConfig(particles=4))
        assert info.value.args == (message,)


def test_initial_states_at_the_margin_and_deterministic_systems():
    f = Formula.parse("P >= 0.5 (always (x < 3))")
    r = f.check_rare_event(constant_system(3.0), RareEventConfig(particles=8))
    assert (r.violation_probability, r.probability, r.simulations, r.holds) == (1.0, 0.0, 0, False)
    assert repr(r) == "RareEventResult(probability=0, holds=false)"
    r = f.check_rare_event(constant_system(1.0), RareEventConfig(particles=8))
    assert (r.violation_probability, r.probability, r.simulations, r.holds) == (0.0, 1.0, 8 * 5, True)
    assert repr(r) == "RareEventResult(probability=1, holds=true)"
    # A margin moves the level the scores must reach: score x - 3 >= -2.5.
    r = f.check_rare_event(constant_system(1.0), RareEventConfig(particles=8, margin=-2.5))
    assert r.violation_probability == 1.0


def walk_crossing_probability(steps, level, h=0.005):
    """P(max over steps 1..n of a standard Gaussian walk from 0 >= level), by
    convolving the density of the walks still below the level on a grid."""
    lo = -10.0 * math.sqrt(steps)
    grid = np.arange(lo + h / 2, level, h)
    kernel_x = np.arange(-8.0, 8.0 + h / 2, h)
    kernel = np.exp(-0.5 * kernel_x ** 2) / math.sqrt(2 * math.pi) * h
    density = np.exp(-0.5 * grid ** 2) / math.sqrt(2 * math.pi) * h
    half = len(kernel) // 2
    for _ in range(steps - 1):
        density = np.convolve(density, kernel)[half:half + len(grid)]
    return 1.0 - density.sum()


def test_gaussian_walk_crossing_within_the_estimators_error():
    # Six seeds at 1000 particles: the mean lies within four standard errors
    # (taken from the runs' own spread) of the exact probability, about 9e-5.
    exact = walk_crossing_probability(10, 12.0)
    assert 1e-5 < exact < 1e-3
    per_state = Formula.parse("P >= 0.999 (always (x < 12))")
    per_prefix = Formula.parse("P >= 0.999 (always[0, 10] (x < 12))")
    system = gaussian_walk(10)
    estimates = []
    for seed in range(1, 7):
        r = per_state.check_rare_event(system, RareEventConfig(particles=1000, seed=seed))
        assert r.probability == 1.0 - r.violation_probability
        assert r.holds
        assert r.simulations > 1000 * 10
        assert repr(r) == f"RareEventResult(probability={r.probability!r}, holds=true)"
        estimates.append(r.violation_probability)
    # The prefix score of an always bounded by the horizon is the running
    # maximum of the state scores: the same run, draw for draw.
    q = per_prefix.check_rare_event(system, RareEventConfig(particles=1000, seed=1))
    assert q.violation_probability == estimates[0]
    mean = float(np.mean(estimates))
    sd = float(np.std(estimates, ddof=1))
    assert abs(mean - exact) <= 4 * sd / math.sqrt(len(estimates))
    assert sd < exact


def test_the_seed_decides_the_result():
    f = Formula.parse("P < 0.99 (always (x < 5))")
    system = gaussian_walk(10)
    a = f.check_rare_event(system, RareEventConfig(particles=64))
    b = f.check_rare_event(system, RareEventConfig(particles=64))
    assert (a.violation_probability, a.simulations) == (b.violation_probability, b.simulations)
    assert a.holds and 0.8 < a.probability < 0.9  # the walk reaches 5 with probability about 0.15
    c = f.check_rare_event(system, RareEventConfig(particles=64, seed=43))
    assert c.violation_probability != a.violation_probability
    # A model-equal system gives the same numbers.
    d = f.check_rare_event(gaussian_walk(10), RareEventConfig(particles=64))
    assert d.violation_probability == a.violation_probability


def test_monitor_uses_its_stored_settings():
    f = Formula.parse("P >= 0.9 (always (x < 6))")
    system = gaussian_walk(10)
    m = Monitor(f)
    a = m.check_rare(system)
    b = f.check_rare_event(system, RareEventConfig())
    c = f.check_rare_event(system)
    assert (a.violation_probability, a.simulations, a.holds) == (b.violation_probability, b.simulations, b.holds)
    assert (c.violation_probability, c.simulations) == (b.violation_probability, b.simulations)
    with pytest.raises(EvaluationError, match="safety shaped"):
        Monitor(Formula.parse("P >= 0.9 (eventually (x > 6))")).check_rare(system)


def test_argument_errors_and_thread_binding():
    f = Formula.parse("P >= 0.9 (always (x < 6))")
    model = SimModel(["x"], 1.0, 3, [C(0)], [x], [])
    with pytest.raises(TypeError, match="system"):
        f.check_rare_event(model)
    with pytest.raises(TypeError, match="config"):
        f.check_rare_event(model.to_stochastic_system(), 5)
    with pytest.raises(TypeError):
        f.check_rare_event()
    with pytest.raises(TypeError, match="system"):
        Monitor(f).check_rare(None)
    system = model.to_stochastic_system()
    out = run_in_thread(lambda: f.check_rare_event(system, RareEventConfig(particles=4)))
    assert "error" in out and not isinstance(out["error"], KorvelError)
    assert isinstance(system, StochasticSystem)


def test_huge_particle_counts_are_memory_errors():
    f = Formula.parse("P >= 0.9 (always (x < 6))")
    for particles in (2**64 - 1, 2**62, 2**40):
        with pytest.raises(MemoryError):
            f.check_rare_event(gaussian_walk(2), RareEventConfig(particles=particles))
