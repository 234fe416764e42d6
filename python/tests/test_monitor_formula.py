import math

import pytest

from korvel import Config, EvaluationError, Formula, Monitor, OnlineMonitor, TimeMode, Trace

from test_monitor_offline import offline_trace


def test_monitor_construction_and_properties():
    m = Monitor("x>0")
    assert repr(m) == "Monitor(x > 0)"
    assert repr(Monitor("always[0, 5](x > 0)")) == "Monitor(always[0, 5](x > 0))"
    assert repr(m.config) == "Config(time=TimeMode.Discrete)"
    assert str(m.formula) == "x > 0"
    assert m.formula is not m.formula
    assert isinstance(m.formula, Formula)
    f = Formula.parse("y < 1")
    from_formula = Monitor(f, Config(TimeMode.Dense))
    assert str(from_formula.formula) == "y < 1"
    assert from_formula.config.time == TimeMode.Dense
    assert Monitor(f, None).config.time == TimeMode.Discrete
    assert m.last_probability() is None


def test_monitor_offline_dense():
    # Linear between samples: the dense value of eventually[0,0.5] at 0 is x(0.5) = 0.
    t = Trace([0.0, 1.0], {"x": [-1.0, 1.0]})
    f = Formula.parse("eventually[0,0.5](x > 0)")
    dense = Monitor(f, Config(TimeMode.Dense))
    assert dense.robustness(t) == f.robustness_dense(t) == 0.0
    assert Monitor(f).robustness(t) == -1.0
    assert dense.robustness_signal(t).tolist() == f.robustness_dense_signal(t).tolist()
    assert dense.violations(t) == []
    with pytest.raises(EvaluationError, match="^cannot evaluate robustness over an empty trace"):
        dense.robustness(Trace([], {"x": []}))


def test_monitor_offline_matches_formula_methods():
    t = offline_trace()
    f = Formula.parse("always[0,1](x > -1.5)")
    assert Monitor(f).robustness(t) == f.robustness(t)
    assert Monitor(f).robustness_signal(t).tolist() == f.robustness_signal(t).tolist()
    assert [(s.start, s.end) for s in Monitor(f).violations(t)] == [(s.start, s.end) for s in f.violations(t)]


