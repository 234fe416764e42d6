"""Probabilistic streaming monitors built through a lifting registry."""
import math

import pytest

from korvel import (EvaluationError, LiftingRegistry, MultiMonitor, NoiseInteraction, NoiseModel,
                    OnlineMonitor, ParseError, SemanticError)


def gaussian_registry():
    r = LiftingRegistry()
    r.register("x", NoiseModel.gaussian(0.0, 1.0))
    return r


def test_with_lifting_streams_probabilities():
    m = OnlineMonitor.with_lifting("P >= 0.5 (x > 0)", LiftingRegistry())
    assert m.last_probability() is None
    r = m.update(0.0, {"x": 1.0})
    assert (r.resolved, r.value, r.satisfied) == (True, math.inf, True)
    assert m.last_probability() == 1.0
    r = m.update(1.0, {"x": -1.0})
    assert (r.resolved, r.value, r.satisfied) == (True, -math.inf, False)
    assert m.last_probability() == 0.0
    assert repr(m) == "OnlineMonitor(variables=1)"


def test_first_update_of_a_future_body_is_pending():
    m = OnlineMonitor.with_lifting("P >= 0.9 (eventually[0,1] x > 0)", gaussian_registry())
    r = m.update(0.0, {"x": 0.0})
    assert r.resolved is False
    assert math.isnan(r.value) and r.lower == -math.inf and r.upper == math.inf
    assert 0.3 < m.last_probability() < 0.7


def test_same_seed_same_verdicts_and_reset_gives_fresh_draws():
    samples = [(t, {"x": 0.1 * t}) for t in range(5)]

    def run(m):
        out = []
        for t, values in samples:
            out.append((repr(m.update(t, values)), m.last_probability()))
        return out

    a = OnlineMonitor.with_lifting("P >= 0.5 (always[0,2] x > 0.1)", gaussian_registry())
    b = OnlineMonitor.with_lifting("P >= 0.5 (always[0,2] x > 0.1)", gaussian_registry(), None)
    first = run(a)
    assert first == run(b)
    a.reset()
    assert a.last_probability() is None
    assert run(a) != first


def test_formula_without_p_is_the_ordinary_monitor():
    m = OnlineMonitor.with_lifting("always[0,1] x > 0", gaussian_registry())
    plain = OnlineMonitor("always[0,1] x > 0")
    for t in range(4):
        assert repr(m.update(t, {"x": t - 1.0})) == repr(plain.update(t, {"x": t - 1.0}))
        assert m.last_probability() is None


def test_registry_is_copied_at_construction():
    r = LiftingRegistry()
    m = OnlineMonitor.with_lifting("P >= 0.5 (x > 0)", r)
    r.register("x", NoiseModel.dirac(-10.0))
    assert m.update(0.0, {"x": 1.0}).value == math.inf


def test_multiplicative_zero_stays_zero():
    r = LiftingRegistry()
    r.register("x", NoiseModel.gaussian(1.0, 3.0), NoiseInteraction.Multiplicative)
    m = OnlineMonitor.with_lifting("P >= 0.99 (x >= 0 and x <= 0)", r)
    assert m.update(0.0, {"x": 0.0}).value == math.inf
    assert m.last_probability() == 1.0


@pytest.mark.parametrize("build", [
    lambda f: OnlineMonitor.with_lifting(f, LiftingRegistry()),
    lambda f: MultiMonitor().add_probabilistic("a", f, LiftingRegistry()),
])
def test_compile_errors(build):
    with pytest.raises(SemanticError, match="^unsupported: probabilistic operators need the statistical monitor$"):
        build("(P >= 0.9 (x > 0)) and y > 0")
    with pytest.raises(ParseError):
        build("x >")
    with pytest.raises(TypeError, match="^expected a Formula or its string$"):
        build(42)


@pytest.mark.parametrize("call, argument", [
    # lifting is converted before config, and config before the formula
    (lambda: OnlineMonitor.with_lifting(42, 1, 2), "lifting"),
    (lambda: OnlineMonitor.with_lifting(42, LiftingRegistry(), 2), "config"),
    (lambda: MultiMonitor().add_probabilistic(1, 42, 1), "id"),
    (lambda: MultiMonitor().add_probabilistic("a", 42, 1), "lifting"),
    (lambda: MultiMonitor().add_probabilistic("a", 42, LiftingRegistry(), "c"), "config"),
])
def test_argument_order(call, argument):
    with pytest.raises(TypeError, match=f"argument '{argument}'"):
        call()


def test_multi_monitor_probabilities():
    mm = MultiMonitor()
    mm.add("plain", "x > 0")
    assert mm.add_probabilistic("prob", "P >= 0.5 (x > 0)", LiftingRegistry()) is None
    assert mm.ids == ["plain", "prob"]
    assert mm.probabilities() == {"plain": None, "prob": None}
    out = mm.update(0.0, {"x": 2.0})
    assert out["plain"].value == 2.0 and out["prob"].value == math.inf
    assert mm.probability("prob") == 1.0
    assert mm.probability("plain") is None
    assert mm.probability("missing") is None
    assert mm.probabilities() == {"plain": None, "prob": 1.0}
    mm.reset()
    assert mm.probabilities() == {"plain": None, "prob": None}
    mm.add_probabilistic("prob", "x > 1", LiftingRegistry())
    assert len(mm) == 3


def test_update_errors_keep_the_last_probability():
    m = OnlineMonitor.with_lifting("P >= 0.5 (x / y > 0)", LiftingRegistry())
    m.update(0.0, {"x": 1.0, "y": 1.0})
    with pytest.raises(EvaluationError):
        m.update(1.0, {"x": 1.0, "y": 0.0})
    assert m.last_probability() == 1.0


def test_docs():
    assert OnlineMonitor.with_lifting.__text_signature__ == "(formula, lifting, config=None)"
    assert OnlineMonitor.with_lifting.__doc__ == "A streaming monitor for a P~p(phi) formula lifted through the registry."
    assert MultiMonitor.add_probabilistic.__text_signature__ == "($self, id, formula, lifting, config=None)"
    assert MultiMonitor.add_probabilistic.__doc__ == "Add a P~p(phi) formula tracked through a lifted particle ensemble."
