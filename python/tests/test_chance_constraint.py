"""ChanceConstraint and ChanceReport: construction, validation against a
stochastic system with a known satisfaction probability, reproducibility
from the seed, and every refusal."""
import math

import pytest

from helpers import run_in_thread
from korvel import (ChanceConstraint, ChanceReport, EvaluationError, Formula, KorvelError, NoiseModel,
                    SemanticError, SimExpr, SimModel, stats)

PREFIX = "invalid chance constraint configuration: "
x = SimExpr.prev(0)


def uniform_model():
    """x is drawn uniformly from [0, 1] and then held: P(x < p) = p."""
    return SimModel(["x"], 1.0, 2, [SimExpr.noise(0)], [x], [NoiseModel.uniform(0.0, 1.0)])


def constant_model(value):
    return SimModel(["x"], 1.0, 1, [SimExpr.constant(value)], [x], [])


def reference_count(model, spec, seed, samples):
    """Realization i simulated from seed + i (wrapping), one after another."""
    f = Formula.parse(spec)
    return sum(f.robustness(model.simulate(seed=(seed + i) % 2**64)) >= 0 for i in range(samples))


def test_known_satisfaction_probability_at_a_fixed_seed():
    model = uniform_model()
    report = ChanceConstraint(Formula.parse("x < 0.3"), 0.25).validate(model.to_stochastic_system(), 4000, 7)
    k = reference_count(model, "x < 0.3", 7, 4000)
    assert report.estimate == k / 4000
    assert report.estimate == pytest.approx(0.3, abs=0.03)
    assert report.samples == 4000
    assert report.lower_bound == stats.wilson_interval(k, 4000, 0.95).lower
    assert report.lower_bound < report.estimate
    assert report.holds is True
    assert repr(report) == f"ChanceReport(estimate={report.estimate!r}, lower_bound={report.lower_bound!r}, holds=true)"


def test_defaults_and_reproducibility():
    system = uniform_model().to_stochastic_system()
    c = ChanceConstraint(Formula.parse("x < 0.5"), 0.4)
    first = c.validate(system)
    assert first.samples == 1000
    again = c.validate(system, samples=1000, seed=42)
    assert (first.estimate, first.lower_bound, first.holds) == (again.estimate, again.lower_bound, again.holds)
    assert first.estimate == reference_count(uniform_model(), "x < 0.5", 42, 1000) / 1000
    # The largest seed wraps: its sample 1 is seeded with 0.
    wrapped = c.validate(system, samples=2, seed=2**64 - 1)
    assert wrapped.estimate == reference_count(uniform_model(), "x < 0.5", 2**64 - 1, 2) / 2


def test_all_and_none_satisfied():
    system = constant_model(1.0).to_stochastic_system()
    z = stats.z_score(0.95)
    report = ChanceConstraint(Formula.parse("x >= 1"), 0.99).validate(system, 1000)
    assert report.estimate == 1.0
    assert report.lower_bound == pytest.approx(1 / (1 + z * z / 1000), rel=1e-15)
    assert report.holds is True
    none = ChanceConstraint(Formula.parse("x < 0"), 0.0).validate(system, 50)
    assert (none.estimate, none.lower_bound, none.holds) == (0.0, 0.0, True)
    assert repr(none) == "ChanceReport(estimate=0, lower_bound=0, holds=true)"
    assert ChanceConstraint(Formula.parse("x < 0"), 0.01).validate(system, 50).holds is False
    # Tightening raises the bar of the verdict only.
    tight = ChanceConstraint(Formula.parse("x >= 1"), 0.9, tightening=0.1).validate(system, 1000)
    assert tight.estimate == 1.0 and tight.holds is False


def test_confidence_just_below_one_gives_a_zero_lower_bound():
    # The largest confidence below 1 has an infinite z quantile: the Wilson
    # lower end is 0, never NaN.
    system = constant_model(1.0).to_stochastic_system()
    level = 1 - 2**-53
    report = ChanceConstraint(Formula.parse("x >= 1"), 0.5, confidence=level).validate(system, 100)
    assert (report.estimate, report.lower_bound, report.holds) == (1.0, 0.0, False)
    assert ChanceConstraint(Formula.parse("x >= 1"), 0.0, confidence=level).validate(system, 100).holds is True


@pytest.mark.parametrize("probability, message", [
    (-0.1, "target probability -0.1 must be in [0, 1]"),
    (1.5, "target probability 1.5 must be in [0, 1]"),
    (math.nan, "target probability NaN must be in [0, 1]"),
])
def test_target_probability_refusals(probability, message):
    with pytest.raises(EvaluationError) as e:
        ChanceConstraint(Formula.parse("x > 0"), probability)
    assert str(e.value) == PREFIX + message


@pytest.mark.parametrize("confidence, samples, message", [
    (0.9, 0, "samples must be positive"),
    (1.0, 0, "samples must be positive"),
    (1.0, 10, "confidence level 1 must be in (0, 1)"),
    (2.5, 10, "confidence level 2.5 must be in (0, 1)"),
])
def test_validation_refusals(confidence, samples, message):
    system = uniform_model().to_stochastic_system()
    with pytest.raises(EvaluationError) as e:
        ChanceConstraint(Formula.parse("x > 0"), 0.5, confidence=confidence).validate(system, samples)
    assert str(e.value) == PREFIX + message


@pytest.mark.parametrize("confidence", [0.0, -1.0, math.nan])
def test_confidence_not_above_zero_means_95_percent(confidence):
    system = uniform_model().to_stochastic_system()
    default = ChanceConstraint(Formula.parse("x < 0.5"), 0.4).validate(system, 200)
    given = ChanceConstraint(Formula.parse("x < 0.5"), 0.4, confidence).validate(system, 200)
    assert given.lower_bound == default.lower_bound


@pytest.mark.parametrize("spec, error, message", [
    ("y > 0", SemanticError, "no value available for variable `y`"),
    ("P >= 0.5 (x > 0)", EvaluationError, None),
])
def test_sample_errors_are_raised(spec, error, message):
    system = uniform_model().to_stochastic_system()
    with pytest.raises(error) as e:
        ChanceConstraint(Formula.parse(spec), 0.5).validate(system, 500)
    if message:
        assert str(e.value).startswith(message)


def test_arguments():
    system = uniform_model().to_stochastic_system()
    with pytest.raises(TypeError, match="argument 'spec': 'str' object cannot be cast as 'Formula'"):
        ChanceConstraint("x > 0", 0.5)
    c = ChanceConstraint(Formula.parse("x > 0"), 0.5)
    with pytest.raises(TypeError, match="argument 'system': 'SimModel' object cannot be cast as 'StochasticSystem'"):
        c.validate(uniform_model())
    with pytest.raises(OverflowError):
        c.validate(system, samples=-1)
    with pytest.raises(TypeError, match="argument 'seed'"):
        c.validate(system, seed=1.5)
    with pytest.raises(TypeError, match=r"cannot create '(builtins|_korvel)\.ChanceReport' instances"):
        ChanceReport()
    report = c.validate(system, 10)
    for name in ("estimate", "lower_bound", "samples", "holds"):
        with pytest.raises(AttributeError):
            setattr(report, name, 1)
    assert ChanceConstraint.__text_signature__ == "(spec, probability, confidence=0.0, tightening=0.0)"
    assert ChanceConstraint.__doc__ == "A probabilistic satisfaction requirement validated against a stochastic system."
    assert ChanceConstraint.validate.__text_signature__ == "($self, system, samples=1000, seed=42)"
    assert ChanceConstraint.validate.__doc__.startswith(
        "Estimate satisfaction over `samples` realizations and report the bound.")
    assert ChanceReport.__doc__ == "A chance-constraint report."


def test_system_must_be_used_on_its_thread():
    system = uniform_model().to_stochastic_system()
    c = ChanceConstraint(Formula.parse("x > 0"), 0.5)
    out = run_in_thread(lambda: c.validate(system, 10))
    assert "error" in out and not isinstance(out["error"], KorvelError)
    assert c.validate(system, 10).estimate == 1.0
