"""The sampling estimate: Formula.check, check_conservative,
check_distribution and Monitor.check, with the result classes SmcResult and
RobustnessDistribution."""
import math

import pytest

from korvel import (ConfidenceInterval, EvaluationError, Formula, IntervalMethod, LiftingRegistry,
                    Monitor, NoiseModel, RobustnessDistribution, SemanticError, SmcConfig, SmcResult,
                    Trace, gpu, stats)

P_X = Formula.parse("P >= 0.5 (always[0, 1] (x > 0.5))")


def wavy_trace(n=40):
    times = [0.1 * i for i in range(n)]
    return Trace(times, {"x": [1.0 + math.sin(0.3 * i) for i in range(n)]})


def gaussian(std_dev=1.0, name="x"):
    reg = LiftingRegistry()
    reg.register(name, NoiseModel.gaussian(0.0, std_dev))
    return reg


def fields(r):
    return (r.probability, r.satisfactions, r.samples, r.holds,
            r.interval.lower, r.interval.upper, r.interval.level)


def test_check_result_shape_and_defaults():
    r = P_X.check(wavy_trace(), gaussian())
    assert type(r) is SmcResult
    assert r.samples == 10000 and type(r.samples) is int
    assert 0 < r.satisfactions < 10000 and type(r.satisfactions) is int
    assert r.probability == r.satisfactions / 10000
    assert r.holds is (r.probability >= 0.5)
    # The interval object is made once with the result and returned each time.
    assert type(r.interval) is ConfidenceInterval
    assert r.interval is r.interval
    expected = stats.wilson_interval(r.satisfactions, 10000, 0.95)
    assert (r.interval.lower, r.interval.upper, r.interval.level) == (
        expected.lower, expected.upper, 0.95)
    # None and an omitted config are the defaults, and calls repeat exactly.
    assert fields(P_X.check(wavy_trace(), gaussian(), None)) == fields(r)
    assert fields(P_X.check(wavy_trace(), gaussian(), SmcConfig())) == fields(r)
    assert fields(P_X.check(trace=wavy_trace(), lifting=gaussian(), config=SmcConfig())) == fields(r)
    with pytest.raises(AttributeError):
        r.probability = 0.5


def test_smc_result_repr():
    r = Formula.parse("P > 1 (x > 0)").check(Trace([0.0], {"x": [1.0]}), LiftingRegistry(),
                                             SmcConfig(samples=3))
    assert repr(r) == "SmcResult(probability=1, holds=false)"
    r = P_X.check(wavy_trace(), gaussian(), SmcConfig(samples=8))
    assert 0 < r.probability < 1
    assert repr(r) == f"SmcResult(probability={r.probability!r}, holds={str(r.holds).lower()})"


@pytest.mark.parametrize("formula, probability, holds", [
    ("P >= 1 (x > 0.5)", 1.0, True),
    ("P > 1 (x > 0.5)", 1.0, False),
    ("P <= 0 (x > 1.5)", 0.0, True),
    ("P < 0 (x > 1.5)", 0.0, False),
    ("P >= 1 (x >= 1)", 1.0, True),  # a robustness of exactly 0 satisfies
])
def test_without_noise_the_probability_is_exact(formula, probability, holds):
    r = Formula.parse(formula).check(wavy_trace(), LiftingRegistry(), SmcConfig(samples=25))
    assert (r.probability, r.holds, r.samples) == (probability, holds, 25)
    assert r.satisfactions == (25 if probability == 1.0 else 0)


SMC = "invalid statistical model checking configuration: "
NOT_P = "statistical checking needs a formula wrapped in the probabilistic operator `P`"
EMPTY = "cannot evaluate robustness over an empty trace; add at least one timed sample first"


def confidence_message(v):
    return (SMC + f"confidence {v} must lie between 0 and 1, exclusive; "
            "for a 95% interval use 0.95")


@pytest.mark.parametrize("formula, config, empty, kind, message", [
    ("x > 0", SmcConfig(samples=0), True, SemanticError, NOT_P),
    ("P >= 0.5 (x > 0)", SmcConfig(samples=0, confidence=2.0), True, EvaluationError,
     SMC + "samples must be at least 1; a verdict from zero draws has no evidence behind it"),
    ("P >= 0.5 (x > 0)", SmcConfig(confidence=1.0), True, EvaluationError, confidence_message("1")),
    ("P >= 0.5 (x > 0)", SmcConfig(confidence=0.0), False, EvaluationError, confidence_message("0")),
    ("P >= 0.5 (x > 0)", SmcConfig(confidence=-0.5), False, EvaluationError,
     confidence_message("-0.5")),
    ("P >= 0.5 (x > 0)", SmcConfig(confidence=math.nan), False, EvaluationError,
     confidence_message("NaN")),
    ("P >= 0.5 (x > 0)", SmcConfig(samples=10), True, EvaluationError, EMPTY),
    ("P >= 0.5 (z > 0)", SmcConfig(samples=10), False, SemanticError,
     "no value available for variable `z`; add a signal named `z` to the trace, or include it in "
     "the streaming update"),
])
def test_checks_in_order_with_their_messages(formula, config, empty, kind, message):
    f = Formula.parse(formula)
    trace = Trace([], {"x": []}) if empty else wavy_trace()
    calls = [lambda: f.check(trace, gaussian(), config),
             lambda: f.check_conservative(trace, gaussian(), config),
             lambda: f.check_distribution(trace, gaussian(), config)]
    if kind is SemanticError or message == EMPTY:
        # Failures the monitor's default settings reach as well.
        calls.append(lambda: Monitor(f).check(trace, gaussian()))
    for call in calls:
        with pytest.raises(kind) as e:
            call()
        assert e.value.args == (message,)


def test_lifting_failures_surface():
    # A huge spread overflows lifted values; the check reports the lift's
    # error, that of the lowest sample whose lift fails.
    trace, reg = wavy_trace(), gaussian(1e308)
    expected = None
    for i in range(1000):
        try:
            reg.lift(trace, 42 + i)
        except EvaluationError as e:
            expected = e.args
            break
    assert expected is not None
    for call in (Formula.parse("P >= 0.5 (x > 0)").check, Formula.parse("P >= 0.5 (x > 0)").check_distribution):
        with pytest.raises(EvaluationError) as info:
            call(trace, reg, SmcConfig(samples=1000))
        assert info.value.args == expected


@pytest.mark.parametrize("method", [IntervalMethod.Wilson, IntervalMethod.Jeffreys,
                                    IntervalMethod.AgrestiCoull, IntervalMethod.ClopperPearson])
def test_conservative_keeps_the_estimate_with_the_clopper_pearson_interval(method):
    config = SmcConfig(samples=2000, confidence=0.9, seed=5, method=method)
    plain = P_X.check(wavy_trace(), gaussian(), config)
    conservative = P_X.check_conservative(wavy_trace(), gaussian(), config)
    assert (conservative.probability, conservative.satisfactions, conservative.samples,
            conservative.holds) == (plain.probability, plain.satisfactions, plain.samples, plain.holds)
    cp = stats.clopper_pearson(plain.satisfactions, 2000, 0.9)
    assert (conservative.interval.lower, conservative.interval.upper,
            conservative.interval.level) == (cp.lower, cp.upper, 0.9)
    by_method = stats.interval(plain.satisfactions, 2000, 0.9, method)
    assert (plain.interval.lower, plain.interval.upper) == (by_method.lower, by_method.upper)


@pytest.mark.parametrize("method", [IntervalMethod.Wilson, IntervalMethod.AgrestiCoull])
def test_interval_at_a_level_just_below_one_is_the_unit_interval(method):
    # The largest confidence below 1 has an infinite z quantile.
    config = SmcConfig(samples=50, confidence=1 - 2**-53, seed=5, method=method)
    r = P_X.check(wavy_trace(), gaussian(), config)
    assert (r.interval.lower, r.interval.upper) == (0.0, 1.0)


def test_distribution_matches_the_estimate():
    config = SmcConfig(samples=3000, seed=9)
    result, dist = P_X.check_distribution(wavy_trace(), gaussian(), config)
    assert type(result) is SmcResult and type(dist) is RobustnessDistribution
    assert fields(result) == fields(P_X.check(wavy_trace(), gaussian(), config))
    assert dist.count == 3000 and type(dist.count) is int
    assert dist.min < dist.mean < dist.max
    assert dist.variance > 0 and dist.std_dev == math.sqrt(dist.variance)
    assert repr(dist) == (f"RobustnessDistribution(count=3000, mean={dist.mean!r}, "
                          f"std_dev={dist.std_dev!r})")
    with pytest.raises(AttributeError):
        dist.mean = 0.0


def test_distribution_of_an_unlifted_trace():
    trace = Trace([0.0, 1.0], {"x": [2.0, 5.0]})
    result, dist = Formula.parse("P >= 0.5 (x > 0.5)").check_distribution(
        trace, LiftingRegistry(), SmcConfig(samples=4))
    assert (result.probability, result.satisfactions, result.holds) == (1.0, 4, True)
    assert (dist.count, dist.mean, dist.variance, dist.min, dist.max, dist.std_dev) == (
        4, 1.5, 0.0, 1.5, 1.5, 0.0)
    assert repr(dist) == "RobustnessDistribution(count=4, mean=1.5, std_dev=0)"


def test_nan_robustness_is_not_satisfied_and_skipped_by_the_extrema():
    # sqrt of a negative draw is NaN.
    trace = Trace([0.0], {"x": [0.0]})
    result, dist = Formula.parse("P >= 0.4 (sqrt(x) >= 0)").check_distribution(
        trace, gaussian(), SmcConfig(samples=1000))
    assert 400 < result.satisfactions < 600
    assert math.isnan(dist.mean) and math.isnan(dist.variance) and math.isnan(dist.std_dev)
    assert 0.0 <= dist.min and dist.max > 1.0
    assert "mean=NaN, std_dev=NaN" in repr(dist)


def test_distribution_storage_that_cannot_be_had_is_a_memory_error():
    for samples in (2**64 - 1, 2**62, 2**40):
        with pytest.raises(MemoryError):
            P_X.check_distribution(wavy_trace(), gaussian(), SmcConfig(samples=samples))


def test_large_runs_without_a_gpu_count_on_the_cpu():
    config = SmcConfig(samples=100000, seed=3)
    trace = Trace([0.0], {"x": [0.0]})
    f = Formula.parse("P >= 0.3 (x > 0.5)")
    r = f.check(trace, gaussian(), config)
    result, _ = f.check_distribution(trace, gaussian(), config)
    # The distribution always counts on the CPU; without a device so does
    # the estimate, so the two agree. A GPU draws its own samples.
    if not gpu.is_available():
        assert fields(r) == fields(result)
    for estimate in (r, result):
        assert abs(estimate.probability - 0.5 * math.erfc(0.5 / math.sqrt(2))) < 0.005


def test_monitor_check_uses_the_default_sampling_settings():
    m = Monitor(P_X)
    assert fields(m.check(wavy_trace(), gaussian())) == fields(P_X.check(wavy_trace(), gaussian()))
    with pytest.raises(SemanticError, match="wrapped in the probabilistic operator"):
        Monitor(Formula.parse("x > 0")).check(wavy_trace(), gaussian())


@pytest.mark.parametrize("args, name", [
    ((None, LiftingRegistry()), "trace"),
    (([0.0], LiftingRegistry()), "trace"),
    ((Trace([0.0], {"x": [1.0]}), None), "lifting"),
    ((Trace([0.0], {"x": [1.0]}), LiftingRegistry(), 5), "config"),
])
def test_wrong_argument_types_name_the_parameter(args, name):
    for method in ("check", "check_conservative", "check_distribution"):
        with pytest.raises(TypeError, match=f"argument '{name}'"):
            getattr(P_X, method)(*args)
    if len(args) == 2:
        with pytest.raises(TypeError, match=f"argument '{name}'"):
            Monitor(P_X).check(*args)


@pytest.mark.parametrize("method, signature, doc", [
    (Formula.check, "($self, trace, lifting, config=None)",
     "Estimate the satisfaction probability by sampling the lifted trace ensemble."),
    (Formula.check_conservative, "($self, trace, lifting, config=None)",
     "The same estimate with the Clopper-Pearson interval."),
    (Formula.check_distribution, "($self, trace, lifting, config=None)",
     "The estimate together with the robustness distribution across the ensemble."),
    (Monitor.check, "($self, trace, lifting)",
     "Statistically check the monitored formula against the lifted ensemble."),
])
def test_docstrings(method, signature, doc):
    assert method.__text_signature__ == signature
    assert method.__doc__ == doc
