"""Smooth robustness from Python: SmoothConfig, synthesis.soft_min and
synthesis.soft_max, Formula.smooth_robustness and
Formula.smooth_value_and_gradient."""
import math

import pytest

from helpers import run_on_small_stack, same, trace
from korvel import (EvaluationError, Expr, Formula, SemanticError, SmoothConfig, SoftKind, Trace,
                    synthesis)

x = Expr.var("x")
y = Expr.var("y")
LN2 = math.log(2)
EMPTY = "cannot evaluate robustness over an empty trace; add at least one timed sample first"
NEEDS_STATS = ("the probabilistic operator `P` needs statistical evaluation; "
               "deterministic robustness is undefined for it")
UNTIL_SINCE = ("unsupported: the reverse-mode gradient of until or since; "
               "use the finite-difference gradient")
AGM_GRADIENT = ("invalid smooth gradient configuration: "
                "the reverse-mode gradient supports only the log-sum-exp smoothing")


def temperature_message(got):
    return f"invalid smooth robustness configuration: temperature must be finite and positive, got {got}"


# ---------------------------------------------------------------------------
# SmoothConfig.

def test_smooth_config_defaults_and_repr():
    c = SmoothConfig()
    assert c.temperature == 10.0 and type(c.temperature) is float
    assert c.kind == SoftKind.LogSumExp
    assert repr(c) == "SmoothConfig(temperature=10, kind=SoftKind.LogSumExp)"
    c = SmoothConfig(0.25, SoftKind.ArithmeticGeometricMean)
    assert repr(c) == "SmoothConfig(temperature=0.25, kind=SoftKind.ArithmeticGeometricMean)"
    assert repr(SmoothConfig(kind=SoftKind.ArithmeticGeometricMean, temperature=-math.inf)) == \
        "SmoothConfig(temperature=-inf, kind=SoftKind.ArithmeticGeometricMean)"


def test_smooth_config_stores_any_temperature():
    c = SmoothConfig(temperature=-1.0)
    assert c.temperature == -1.0
    c.temperature = math.nan
    assert math.isnan(c.temperature)
    c.temperature = 3  # any object float() accepts
    assert c.temperature == 3.0 and type(c.temperature) is float
    c.kind = SoftKind.ArithmeticGeometricMean
    assert c.kind == SoftKind.ArithmeticGeometricMean and int(c.kind) == 1


@pytest.mark.parametrize("field, value", [("temperature", None), ("kind", None), ("temperature", "10"),
                                          ("kind", 0), ("kind", SoftKind)])
def test_smooth_config_conversion_failures_name_the_field(field, value):
    with pytest.raises(TypeError) as e:
        SmoothConfig(**{field: value})
    assert str(e.value).startswith(f"argument '{field}': ")
    c = SmoothConfig()
    with pytest.raises(TypeError) as e:
        setattr(c, field, value)
    assert str(e.value).startswith(f"argument '{field}': ")


@pytest.mark.parametrize("field", ["temperature", "kind"])
def test_smooth_config_fields_cannot_be_deleted(field):
    with pytest.raises(AttributeError, match="can't delete attribute"):
        delattr(SmoothConfig(), field)


# ---------------------------------------------------------------------------
# soft_min and soft_max.

NAN = math.nan
INF = math.inf

# (values, temperature, soft_min, soft_max)
SOFT = [
    ([], 10.0, INF, -INF),
    ([3.0], 10.0, 3.0, 3.0),
    ([3.0], 5e-324, 3.0, 3.0),
    ([1.0, NAN], 10.0, NAN, NAN),
    ([NAN], 10.0, INF, -INF),
    ([NAN, NAN], 10.0, INF, -INF),
    ([INF, 2.0], 10.0, 2.0, INF),
    ([-INF, 2.0], 10.0, -INF, 2.0),
    ([INF, -INF], 10.0, -INF, INF),
    ([1, 2], -1.0, 1.0, 2.0),
    ([1, 2], 0.0, 1.0, 2.0),
    ([1, 2], INF, 1.0, 2.0),
    ([1, 2], NAN, 1.0, 2.0),
    ([0.0, 0.0], 10.0, -LN2 / 10, LN2 / 10),
    ((1, 1, 1, 1), 2.0, 1 - math.log(4) / 2, 1 + math.log(4) / 2),
]


@pytest.mark.parametrize("values, temperature, low, high", SOFT)
def test_soft_min_and_max(values, temperature, low, high):
    got_low = synthesis.soft_min(values, temperature)
    got_high = synthesis.soft_max(values=values, temperature=temperature)
    assert type(got_low) is float and type(got_high) is float
    for got, want in ((got_low, low), (got_high, high)):
        if math.isfinite(want) and want not in (1.0, 2.0, 3.0):
            assert got == pytest.approx(want, rel=1e-15)
        else:
            assert same(got, want)


def test_soft_extrema_approach_the_extrema_as_temperature_grows():
    values = [0.5, -1.25, 2.0, 1.75]
    gaps = [(synthesis.soft_max(values, k) - 2.0, -1.25 - synthesis.soft_min(values, k))
            for k in (1.0, 10.0, 100.0)]
    for (a, b), (c, d) in zip(gaps, gaps[1:]):
        assert 0 <= c < a and 0 <= d < b
    assert gaps[-1][0] < 1e-10


@pytest.mark.parametrize("call, parameter", [
    (lambda: synthesis.soft_min("12", 1.0), "values"),
    (lambda: synthesis.soft_min([1, "a"], 1.0), "values"),
    (lambda: synthesis.soft_max([1], "hot"), "temperature"),
    (lambda: synthesis.soft_max([1], None), "temperature"),
])
def test_soft_argument_types(call, parameter):
    with pytest.raises(TypeError) as e:
        call()
    assert str(e.value).startswith(f"argument '{parameter}': ")


def test_soft_arguments_are_required():
    with pytest.raises(TypeError):
        synthesis.soft_min([1, 2])


# ---------------------------------------------------------------------------
# Formula.smooth_robustness.

T = trace([0, 1, 2, 3], x=[1.0, -2.0, 0.5, 3.0], y=[0.5, 1.0, -1.0, 2.0])


@pytest.mark.parametrize("formula, config, expected", [
    (x > 0, None, 1.0),
    ((x > 0) & (y > 0), None, synthesis.soft_min([1.0, 0.5], 10.0)),
    ((x > 0) | (y > 0), SmoothConfig(2.0), synthesis.soft_max([1.0, 0.5], 2.0)),
    ((x > 0).always(0, 2), SmoothConfig(3.0), synthesis.soft_min([1.0, -2.0, 0.5], 3.0)),
    ((x > 0).eventually(1, 1), None, -2.0),
    ((x > 0).once(1), None, -INF),
    ((x > 0).next(), None, -2.0),
    # Arithmetic-geometric form: the mean of the violated values over the count.
    ((x > 0).always(0, 2), SmoothConfig(kind=SoftKind.ArithmeticGeometricMean), -2.0 / 3),
    ((x > 0).until(y > 0, 0, 0), None, 0.5),
])
def test_smooth_robustness_values(formula, config, expected):
    got = formula.smooth_robustness(T, config)
    assert type(got) is float
    assert got == pytest.approx(expected, rel=1e-15) if math.isfinite(expected) else got == expected


def test_smooth_robustness_approaches_robustness():
    f = ((x > 0).always(0, 2) | (y < 0.5).eventually(0, 1)) & (x > y).historically(0, 1).next()
    exact = f.robustness(T)
    gaps = [abs(f.smooth_robustness(T, SmoothConfig(k)) - exact) for k in (1.0, 10.0, 100.0, 1e4)]
    assert gaps[-1] < gaps[0] and gaps[-1] < 1e-3


@pytest.mark.parametrize("temperature, got", [(0.0, "0"), (-1.0, "-1"), (INF, "inf"), (NAN, "NaN"),
                                              (-0.0, "-0")])
@pytest.mark.parametrize("method", ["smooth_robustness", "smooth_value_and_gradient"])
def test_temperature_is_checked_first(method, temperature, got):
    empty = Trace([], {})
    with pytest.raises(EvaluationError) as e:
        getattr(x > 0, method)(empty, SmoothConfig(temperature, SoftKind.ArithmeticGeometricMean))
    assert e.value.args == (temperature_message(got),)


@pytest.mark.parametrize("method", ["smooth_robustness", "smooth_value_and_gradient"])
def test_smallest_temperature_passes(method):
    getattr(x > 0, method)(T, SmoothConfig(5e-324))


@pytest.mark.parametrize("method", ["smooth_robustness", "smooth_value_and_gradient"])
@pytest.mark.parametrize("formula, trace_, exception, message", [
    (x > 0, Trace([], {}), EvaluationError, EMPTY),
    ((x > 0).probability(0.9), T, EvaluationError, NEEDS_STATS),
    ((x > 0) & (Expr.var("w") > 0), T, SemanticError,
     "no value available for variable `w`; add a signal named `w` to the trace, "
     "or include it in the streaming update"),
    (x / (y - y) > 0, T, EvaluationError, "division by zero while evaluating `x / y - y`"),
])
def test_smooth_failures(method, formula, trace_, exception, message):
    with pytest.raises(exception) as e:
        getattr(formula, method)(trace_)
    assert e.value.args == (message,)


@pytest.mark.parametrize("call, parameter", [
    (lambda: (x > 0).smooth_robustness([0, 1]), "trace"),
    (lambda: (x > 0).smooth_robustness(T, 10.0), "config"),
    (lambda: (x > 0).smooth_value_and_gradient(T, SoftKind.LogSumExp), "config"),
    (lambda: (x > 0).smooth_value_and_gradient(None), "trace"),
])
def test_smooth_argument_types(call, parameter):
    with pytest.raises(TypeError) as e:
        call()
    assert str(e.value).startswith(f"argument '{parameter}': ")


# ---------------------------------------------------------------------------
# Formula.smooth_value_and_gradient.

def test_gradient_result_shape():
    value, gradients = (x > 3).smooth_value_and_gradient(T)
    assert value == -2.0 and type(value) is float
    assert gradients == {"x": [1.0, 0.0, 0.0, 0.0], "y": [0.0, 0.0, 0.0, 0.0]}
    assert all(type(v) is list for v in gradients.values())
    value, gradients = (x < 3).smooth_value_and_gradient(trace([7.5], x=[1.0], z=[4.0]), SmoothConfig(2.0))
    assert (value, gradients) == (2.0, {"x": [-1.0], "z": [0.0]})


def test_gradient_of_equality_where_terms_meet():
    _, g = (x == y).smooth_value_and_gradient(trace([0, 1], x=[2.0, 1.0], y=[2.0, 0.0]))
    assert g == {"x": [-1.0, 0.0], "y": [1.0, 0.0]}


def test_gradient_of_always_is_the_softmin_weights():
    k = 4.0
    values = [0.3, -0.1, 0.2, 0.05, -2.0]
    value, g = (x > 0).always(0, 3).smooth_value_and_gradient(trace(list(range(5)), x=values), SmoothConfig(k))
    assert value == pytest.approx(synthesis.soft_min(values[:4], k), rel=1e-15)
    weights = [math.exp(-k * v) for v in values[:4]]
    assert g["x"][:4] == pytest.approx([w / sum(weights) for w in weights], rel=1e-14)
    assert g["x"][4] == 0.0


def test_gradient_matches_central_differences():
    # Relative error bound 1e-6 with step 1e-6 (truncation about h^2 k^2,
    # rounding about 1e-16 / h).
    f = (((x * y > 0.1) | (abs(x) - y < 0.5).eventually(0, 2)) & (x + 2 * y >= 0).historically(0, 1).next())
    times = [0, 0.5, 1, 1.5, 2, 2.5]
    sig = {"x": [0.3, -0.7, 1.1, 0.2, -0.4, 0.9], "y": [0.8, 0.1, -0.5, 0.6, 1.2, -0.3]}
    config = SmoothConfig(3.0)
    _, g = f.smooth_value_and_gradient(Trace(times, sig), config)
    h = 1e-6
    for name in sig:
        for i in range(len(times)):
            up = {k: list(v) for k, v in sig.items()}
            down = {k: list(v) for k, v in sig.items()}
            up[name][i] += h
            down[name][i] -= h
            numeric = (f.smooth_robustness(Trace(times, up), config)
                       - f.smooth_robustness(Trace(times, down), config)) / (2 * h)
            assert abs(g[name][i] - numeric) <= 1e-6 * max(1.0, abs(numeric)), (name, i)


@pytest.mark.parametrize("formula", [
    (x > 0).until(y > 0),
    (x > 0).since(y > 0, 0, 1),
    (x > 0) | (x > 0).until(y > 0, 9, 10).always(5, 6),  # where every adjoint is 0
])
def test_gradient_refuses_until_and_since(formula):
    formula.smooth_robustness(T)  # the value itself is defined
    with pytest.raises(SemanticError) as e:
        formula.smooth_value_and_gradient(T)
    assert e.value.args == (UNTIL_SINCE,)


def test_gradient_refuses_arithmetic_geometric_smoothing():
    with pytest.raises(EvaluationError) as e:
        (x > 0).smooth_value_and_gradient(T, SmoothConfig(kind=SoftKind.ArithmeticGeometricMean))
    assert e.value.args == (AGM_GRADIENT,)
    # Only after the empty trace.
    with pytest.raises(EvaluationError) as e:
        (x > 0).smooth_value_and_gradient(Trace([], {}), SmoothConfig(kind=SoftKind.ArithmeticGeometricMean))
    assert e.value.args == (EMPTY,)


DEEP = """
from korvel import Expr, SmoothConfig, Trace
f = Expr.var("x") > 0
for i in range(3000):
    f = ~f if i % 2 else f & (Expr.var("x") < 2)
t = Trace([0, 1], {"x": [1.0, 1.5]})
value = f.smooth_robustness(t)
gradient_value, gradients = f.smooth_value_and_gradient(t, SmoothConfig(2.0))
assert value == value and gradient_value == gradient_value and len(gradients["x"]) == 2
"""


def test_deep_formulas_on_a_small_stack():
    # 3000 nested operators evaluated and differentiated on a thread with a
    # 64 KiB stack, in a child interpreter.
    r = run_on_small_stack(DEEP, stack=64 * 1024)
    assert r.returncode == 0, r.stderr
