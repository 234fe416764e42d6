import math

import numpy as np
import pytest
from scipy.interpolate import CubicSpline, interp1d

from korvel import EvaluationError, Interpolation, PreparedTrace, Trace
from helpers import trace_columns

KINDS = [Interpolation.Linear, Interpolation.ZeroOrderHold, Interpolation.CubicSpline]
EMPTY_TRACE = "cannot evaluate robustness over an empty trace; add at least one timed sample first"


@pytest.mark.parametrize(
    "times, values, kind, queries, expected",
    [
        ([0, 1, 2], [0, 1, 0], Interpolation.CubicSpline, [0.5, 1.5], [0.6875, 0.6875]),
        ([0, 1, 2], [0, 1, 0], Interpolation.Linear, [0.5, 1.5], [0.5, 0.5]),
        ([0, 1, 2], [0, 1, 0], Interpolation.ZeroOrderHold, [0.5, 1.5], [0, 1]),
        ([0, 1, 3, 4], [1, 2, 0, 1], Interpolation.CubicSpline, [0.5, 2, 3.5], [1.6875, 1, 0.3125]),
        ([0, 1, 3, 4], [1, 2, 0, 1], Interpolation.Linear, [0.5, 2, 3.5], [1.5, 1, 0.5]),
        ([0, 1, 3, 4], [1, 2, 0, 1], Interpolation.ZeroOrderHold, [0.5, 2, 3.5], [1, 2, 0]),
        # The product comes before the division: exactly 10/3, not 10 * (1/3).
        ([0, 3], [0, 10], Interpolation.Linear, [1], [10 / 3]),
        ([0, 2], [1, 3], Interpolation.CubicSpline, [0.5, 1, 1.75], [1.5, 2, 2.75]),
    ],
)
def test_hand_computed_values(times, values, kind, queries, expected):
    out = Trace(times, {"x": values}).resample(queries, kind)
    assert list(out.times) == queries
    assert list(out["x"]) == expected


@pytest.mark.parametrize("kind", KINDS)
def test_ends_and_sample_times(kind):
    src = Trace([-1, 0.5, 2, 7], {"v": [3, -2, 8, 1]})
    out = src.resample([-1e300, -1.5, -1, 0.5, 2, 7, 7.25, 1e300], kind)
    assert list(out["v"]) == [3, 3, 3, -2, 8, 1, 1, 1]


@pytest.mark.parametrize("kind", KINDS)
def test_single_sample_everywhere(kind):
    out = Trace([4], {"v": [-6.5]}).resample([-3, 4, 4.5, 1e9], kind)
    assert list(out["v"]) == [-6.5] * 4


def random_trace(rng, n):
    times = np.cumsum(rng.uniform(0.01, 2.0, n)) - 5.0
    return times, {"a": rng.normal(0, 10, n), "b": rng.uniform(-1, 1, n) * 1e3}


def inside_queries(rng, times, m):
    return np.sort(rng.uniform(times[0], times[-1], m))


@pytest.mark.parametrize("n", [3, 4, 10, 200])
def test_against_scipy(n):
    rng = np.random.default_rng(n)
    times, signals = random_trace(rng, n)
    queries = inside_queries(rng, times, 500)
    src = Trace(times, signals)
    spline = src.resample(queries, Interpolation.CubicSpline)
    linear = src.resample(queries, Interpolation.Linear)
    hold = src.resample(queries, Interpolation.ZeroOrderHold)
    for name, values in signals.items():
        scale = np.max(np.abs(values))
        ref = CubicSpline(times, values, bc_type="natural")(queries)
        np.testing.assert_allclose(spline[name], ref, rtol=0, atol=1e-11 * scale)
        np.testing.assert_allclose(linear[name], np.interp(queries, times, values), rtol=1e-14, atol=1e-14 * scale)
        # Previous-value interpolation: bit-exact, no arithmetic involved.
        assert list(hold[name]) == list(interp1d(times, values, kind="previous")(queries))


def test_two_samples_spline_matches_linear():
    rng = np.random.default_rng(1)
    queries = np.sort(rng.uniform(-5, 5, 100))
    src = Trace([-3.25, 4.1], {"x": [0.7, -1.9]})
    np.testing.assert_allclose(
        src.resample(queries, Interpolation.CubicSpline)["x"],
        src.resample(queries, Interpolation.Linear)["x"],
        rtol=0,
        atol=1e-15,
    )


def test_result_is_a_new_trace_with_every_column():
    src = Trace([0, 1, 2], {"speed": [1, 2, 3], "B": [0, 0, 0], "a": [5, 5, 5]})
    out = src.resample([0.5, 1.5], Interpolation.Linear)
    assert isinstance(out, Trace)
    assert out.variables == ["B", "a", "speed"]
    assert trace_columns(out) == {"B": [0, 0], "a": [5, 5], "speed": [1.5, 2.5]}
    assert list(src.times) == [0, 1, 2] and list(src["speed"]) == [1, 2, 3]
    empty = src.resample([], Interpolation.CubicSpline)
    assert len(empty) == 0 and empty.variables == ["B", "a", "speed"]
    assert all(len(empty[name]) == 0 for name in empty.variables)
    bare = Trace([0, 1]).resample([0.25], Interpolation.Linear)
    assert list(bare.times) == [0.25] and bare.variables == []


def test_query_sequences_of_any_kind():
    src = Trace([0, 1, 2], {"x": [0, 2, 4]})
    for queries in ([0.5, 1.5], (0.5, 1.5), np.array([0.5, 1.5]), range(0, 2)):
        out = src.resample(queries, Interpolation.Linear)
        assert list(out["x"]) == [2 * q for q in queries]


@pytest.mark.parametrize(
    "times, signals, queries, message",
    [
        ([], {}, [0, 1], EMPTY_TRACE),
        ([], {"x": []}, [float("nan"), 1, 0], EMPTY_TRACE),
        ([], {}, [], EMPTY_TRACE),
        ([0, 1, 2], {"x": [0, 1, 0]}, [0, 2, 1], "trace times must strictly increase, but time 1 does not follow 2"),
        ([0, 1, 2], {"x": [0, 1, 0]}, [0.5, 0.5], "trace times must strictly increase, but time 0.5 does not follow 0.5"),
        ([0, 1, 2], {"x": [0, 1, 0]}, [0, float("nan")], "a trace time was not finite: NaN"),
        ([0, 1, 2], {"x": [0, 1, 0]}, [-math.inf], "a trace time was not finite: -inf"),
        ([0, 1, 2], {"x": [0, 1, 0]}, [1, math.inf, 0], "a trace time was not finite: inf"),
        # Overflow in the first column in name order that overflows.
        ([0, 1], {"a": [0, 1], "c": [1.7e308, -1.7e308], "b": [-1.7e308, 1.7e308]}, [0.5],
         "a trace value was not finite: inf"),
    ],
)
@pytest.mark.parametrize("kind", [Interpolation.Linear, Interpolation.CubicSpline])
def test_errors(times, signals, queries, message, kind):
    src = Trace(times, signals)
    with pytest.raises(EvaluationError) as direct:
        src.resample(queries, kind)
    assert direct.value.args == (message,)
    prepared = src.prepare(kind)
    with pytest.raises(EvaluationError) as again:
        prepared.resample(queries)
    assert again.value.args == (message,)


def test_argument_errors():
    src = Trace([0, 1], {"x": [0, 1]})
    with pytest.raises(TypeError, match="argument 'interp'"):
        src.resample([0.5], 2)
    with pytest.raises(TypeError, match="argument 'interp'"):
        src.prepare(2)
    with pytest.raises(TypeError, match="argument 'times'"):
        src.resample("0.5", Interpolation.Linear)
    with pytest.raises(TypeError, match="argument 'times'"):
        src.resample(None, Interpolation.Linear)
    with pytest.raises(TypeError, match="argument 'times'"):
        src.prepare(Interpolation.Linear).resample([0.5, "x"])
    # The times are converted before the kind.
    with pytest.raises(TypeError, match="argument 'times'"):
        src.resample(None, 2)
    assert list(src.resample(interp=Interpolation.Linear, times=[0.5])["x"]) == [0.5]


@pytest.mark.parametrize("kind", KINDS)
def test_prepared_is_bit_identical(kind):
    rng = np.random.default_rng(17)
    for n in (1, 2, 3, 50):
        times, signals = random_trace(rng, n)
        src = Trace(times, signals)
        queries = np.concatenate(([times[0] - 1], inside_queries(rng, times, 300), [times[-1] + 1]))
        queries = np.unique(queries)
        direct = src.resample(queries, kind)
        prepared = src.prepare(kind)
        for _ in range(2):
            again = prepared.resample(queries)
            assert again.variables == direct.variables
            for name in direct.variables:
                assert direct[name].tobytes() == again[name].tobytes()


def test_prepared_shares_nothing_with_its_source():
    src = Trace([0, 1], {"x": [0, 2]})
    prepared = src.prepare(Interpolation.Linear)
    src.add_signal("y", [5, 5])
    src.add_signal("x", [9, 9])
    out = prepared.resample([0.5])
    assert trace_columns(out) == {"x": [1]}
    empty = Trace([]).prepare(Interpolation.CubicSpline)
    assert isinstance(empty, PreparedTrace)


def test_class_surface():
    with pytest.raises(TypeError, match=r"cannot create 'builtins.PreparedTrace' instances"):
        PreparedTrace()
    assert PreparedTrace.__doc__ == "A trace with its interpolation coefficients precomputed."
    assert Trace.resample.__text_signature__ == "($self, times, interp)"
    assert Trace.prepare.__text_signature__ == "($self, interp)"
    assert Trace.prepare.__doc__ == "Fix the interpolation coefficients for repeated resampling."
    assert PreparedTrace.resample.__text_signature__ == "($self, times)"
    assert not Trace.resample.__doc__


def test_source_is_borrowed_while_the_queries_are_read():
    src = Trace([0, 1], {"x": [0, 1]})

    class Sneaky:
        def __float__(self):
            src.add_signal("y", [1, 2])
            return 0.5

    with pytest.raises(RuntimeError, match="Already borrowed"):
        src.resample([Sneaky()], Interpolation.Linear)
    assert src.variables == ["x"]
