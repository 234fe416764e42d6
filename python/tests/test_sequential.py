"""The sequential tests: Formula.check_sequential, Monitor.check_sequential
(Wald's SPRT) and Formula.check_bayesian, with their verdicts and results."""
import math

import pytest

from korvel import (BayesConfig, BayesResult, BayesVerdict, EvaluationError, Formula, LiftingRegistry,
                    Monitor, NoiseModel, SemanticError, SmcConfig, SprtConfig, SprtResult, SprtVerdict,
                    Trace)

# x is 1 throughout: x > 0 holds on every draw and x > 2 on none.
STEADY = Trace([0.0, 1.0, 2.0], {"x": [1.0, 1.0, 1.0]})
HOLDS = Formula.parse("P >= 0.7 (x > 0)")
FAILS = Formula.parse("P >= 0.7 (x > 2)")
S = math.log(0.9) - math.log(0.5)
F = math.log(1.0 - 0.9) - math.log(1.0 - 0.5)


def sprt_runs(f, trace, lifting, config):
    """The same test through the formula and through a monitor of it."""
    return [f.check_sequential(trace, lifting, config), Monitor(f).check_sequential(trace, lifting, config)]


@pytest.mark.parametrize("formula, max_samples, verdict, samples, log_likelihood", [
    ("P >= 0.7 (x > 0)", 100000, SprtVerdict.AcceptH1, 6, 0.0),
    ("P >= 0.7 (x > 2)", 100000, SprtVerdict.AcceptH0, 2, 0.0),
    ("P >= 0.7 (x >= 1)", 100000, SprtVerdict.AcceptH1, 6, 0.0),  # robustness 0 is a success
    ("P < 0.01 (x > 0)", 100000, SprtVerdict.AcceptH1, 6, 0.0),  # P's own bound is not read
    ("P >= 0.7 (x > 0)", 4, SprtVerdict.Inconclusive, 4, ((S + S) + S) + S),
    ("P >= 0.7 (x > 2)", 1, SprtVerdict.Inconclusive, 1, F),
])
def test_sprt_decisions(formula, max_samples, verdict, samples, log_likelihood):
    config = SprtConfig(0.5, 0.9, max_samples=max_samples)
    for r in sprt_runs(Formula.parse(formula), STEADY, LiftingRegistry(), config):
        assert type(r) is SprtResult
        assert r.verdict == verdict and type(r.verdict) is SprtVerdict
        assert r.samples == samples and type(r.samples) is int
        assert r.log_likelihood == log_likelihood and type(r.log_likelihood) is float
        assert repr(r) == f"SprtResult(verdict={verdict!r}, samples={samples})"


def test_sprt_draws_are_the_samples_of_the_estimate():
    # Replaying Wald's rule over the estimate's per-sample outcomes (the
    # estimate of a formula whose probability is read exactly from one
    # sample at a time) gives the same count.
    trace = Trace([0.0], {"x": [0.2]})
    reg = LiftingRegistry()
    reg.register("x", NoiseModel.gaussian(0.0, 1.0))
    f = Formula.parse("P >= 0.5 (x > 0)")
    config = SprtConfig(0.4, 0.6, 0.01, 0.01, seed=77)
    r = f.check_sequential(trace, reg, config)
    assert r.verdict in (SprtVerdict.AcceptH0, SprtVerdict.AcceptH1) and r.samples > 5
    s, fl = math.log(0.6) - math.log(0.4), math.log(0.4) - math.log(0.6)
    ratio = 0.0
    for i in range(r.samples):
        one = f.check(trace, reg, SmcConfig(samples=1, seed=77 + i))
        ratio += s if one.satisfactions == 1 else fl
    assert ratio >= math.log(99) or ratio <= math.log(1 / 99)
    assert (ratio > 0) == (r.verdict == SprtVerdict.AcceptH1)
    again = f.check_sequential(trace, reg, config)
    assert (again.verdict, again.samples) == (r.verdict, r.samples)


SPRT = "invalid SPRT configuration: "


@pytest.mark.parametrize("config, message", [
    (SprtConfig(0.5, 0.5), "p0 (0.5) must be below p1 (0.5)"),
    (SprtConfig(0, 0.5), "p0 must be in (0, 1), got 0"),
    (SprtConfig(math.nan, 2), "p0 must be in (0, 1), got NaN"),
    (SprtConfig(0.5, 1), "p1 must be in (0, 1), got 1"),
    (SprtConfig(0.5, 0.9, alpha=1), "alpha must be in (0, 1), got 1"),
    (SprtConfig(0.5, 0.9, beta=-0.25, max_samples=0), "beta must be in (0, 1), got -0.25"),
    # Error rates adding up to 1 or more would let one failing draw accept H1.
    (SprtConfig(0.5, 0.9, alpha=0.9, beta=0.9, max_samples=0), "alpha (0.9) and beta (0.9) must add up to less than 1"),
    (SprtConfig(0.5, 0.9, max_samples=0), "max_samples must be positive"),
])
def test_sprt_settings_are_checked_first(config, message):
    empty = Trace([], {"x": []})
    for f in (Formula.parse("x > 0"), HOLDS):
        with pytest.raises(EvaluationError) as e:
            f.check_sequential(empty, LiftingRegistry(), config)
        assert e.value.args == (SPRT + message,)
        with pytest.raises(EvaluationError) as e:
            Monitor(f).check_sequential(empty, LiftingRegistry(), config)
        assert e.value.args == (SPRT + message,)


@pytest.mark.parametrize("formula, trace, kind, match", [
    ("x > 0", STEADY, SemanticError, "wrapped in the probabilistic operator"),
    ("P >= 0.5 (x > 0)", Trace([], {"x": []}), EvaluationError, "empty trace"),
    ("P >= 0.5 (z > 0)", STEADY, SemanticError, "no value available for variable `z`"),
])
def test_formula_trace_and_draw_errors(formula, trace, kind, match):
    f = Formula.parse(formula)
    calls = [lambda: f.check_sequential(trace, LiftingRegistry(), SprtConfig(0.5, 0.9)),
             lambda: Monitor(f).check_sequential(trace, LiftingRegistry(), SprtConfig(0.5, 0.9)),
             lambda: f.check_bayesian(trace, LiftingRegistry(), BayesConfig(0.5))]
    for call in calls:
        with pytest.raises(kind, match=match):
            call()


@pytest.mark.parametrize("formula, config, verdict, samples, posterior", [
    ("P >= 0.7 (x > 0)", BayesConfig(0.5), BayesVerdict.Holds, 6, 1 - 2**-7),
    ("P >= 0.7 (x > 2)", BayesConfig(0.5), BayesVerdict.Fails, 6, 2**-7),
    ("P >= 0.7 (x >= 1)", BayesConfig(0.5), BayesVerdict.Holds, 6, 1 - 2**-7),
    ("P >= 0.7 (x > 0)", BayesConfig(0.5, max_samples=3), BayesVerdict.Inconclusive, 3, 1 - 2**-4),
    ("P >= 0.7 (x > 0)", BayesConfig(0.5, bayes_factor=1.5), BayesVerdict.Holds, 1, 0.75),
])
def test_bayes_decisions(formula, config, verdict, samples, posterior):
    r = Formula.parse(formula).check_bayesian(STEADY, LiftingRegistry(), config)
    assert type(r) is BayesResult
    assert r.verdict == verdict and type(r.verdict) is BayesVerdict
    assert r.samples == samples
    assert r.posterior == pytest.approx(posterior, abs=1e-15)
    assert repr(r) == f"BayesResult(verdict={verdict!r}, samples={samples})"


BAYES = "invalid Bayesian SMC configuration: "


@pytest.mark.parametrize("config, message", [
    (BayesConfig(1.0, 1.0, 0), "threshold must be in (0, 1), got 1"),
    (BayesConfig(math.inf), "threshold must be in (0, 1), got inf"),
    (BayesConfig(0.5, 1.0, 0), "bayes_factor must exceed 1, got 1"),
    (BayesConfig(0.5, math.nan), "bayes_factor must exceed 1, got NaN"),
    (BayesConfig(0.5, 100.0, 0), "max_samples must be positive"),
])
def test_bayes_settings_are_checked_first(config, message):
    with pytest.raises(EvaluationError) as e:
        Formula.parse("x > 0").check_bayesian(Trace([], {"x": []}), LiftingRegistry(), config)
    assert e.value.args == (BAYES + message,)


def test_verdict_enums():
    assert [repr(v) for v in (SprtVerdict.AcceptH0, SprtVerdict.AcceptH1, SprtVerdict.Inconclusive)] == [
        "SprtVerdict.AcceptH0", "SprtVerdict.AcceptH1", "SprtVerdict.Inconclusive"]
    assert [int(v) for v in (BayesVerdict.Holds, BayesVerdict.Fails, BayesVerdict.Inconclusive)] == [0, 1, 2]
    assert repr(BayesVerdict.Fails) == "BayesVerdict.Fails"


def test_config_is_required_and_typed():
    for call in (lambda c: HOLDS.check_sequential(STEADY, LiftingRegistry(), c),
                 lambda c: Monitor(HOLDS).check_sequential(STEADY, LiftingRegistry(), c),
                 lambda c: HOLDS.check_bayesian(STEADY, LiftingRegistry(), c)):
        with pytest.raises(TypeError, match="argument 'config'"):
            call(SmcConfig())
        with pytest.raises(TypeError, match="argument 'config'"):
            call(None)
    with pytest.raises(TypeError):
        HOLDS.check_sequential(STEADY, LiftingRegistry())
    with pytest.raises(TypeError, match="argument 'trace'"):
        HOLDS.check_bayesian(None, LiftingRegistry(), BayesConfig(0.5))
    with pytest.raises(TypeError, match="argument 'lifting'"):
        Monitor(HOLDS).check_sequential(STEADY, None, SprtConfig(0.5, 0.9))


@pytest.mark.parametrize("method, signature, doc", [
    (Formula.check_sequential, "($self, trace, lifting, config)",
     "Decide a probabilistic formula by Wald's sequential probability ratio test."),
    (Monitor.check_sequential, "($self, trace, lifting, config)",
     "Decide the monitored formula by Wald's sequential probability ratio test."),
    (Formula.check_bayesian, "($self, trace, lifting, config)",
     "Decide a probabilistic formula by a Bayesian sequential test."),
])
def test_docstrings(method, signature, doc):
    assert method.__text_signature__ == signature
    assert method.__doc__ == doc
