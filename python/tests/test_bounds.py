"""Bounds: the per-coordinate input box, its validation and its projection."""
import math

import numpy as np
import pytest

from korvel import Bounds, EvaluationError

INF = math.inf
NAN = math.nan
PREFIX = "invalid synthesis configuration: "


def same(a, b):
    """Equal lists of floats, NaN equal to NaN."""
    return len(a) == len(b) and all(x == y or (math.isnan(x) and math.isnan(y)) for x, y in zip(a, b))


@pytest.mark.parametrize("lower, upper, message", [
    ([NAN], [1.0, 2.0], "lower and upper bounds must have the same length"),
    ([1.0], [0.0], "every lower bound must be at most its upper bound"),
    # NaN anywhere is found before an inverted pair at an earlier coordinate.
    ([5.0, 0.0, 0.0], [1.0, 1.0, NAN],
     "bound at coordinate 2 is NaN (lower 0, upper NaN); use a finite value or an infinity"),
    ([NAN], [-INF], "bound at coordinate 0 is NaN (lower NaN, upper -inf); use a finite value or an infinity"),
    ([0.5, 2.5], [0.5, NAN],
     "bound at coordinate 1 is NaN (lower 2.5, upper NaN); use a finite value or an infinity"),
    ([INF], [-INF], "every lower bound must be at most its upper bound"),
])
def test_refusals(lower, upper, message):
    with pytest.raises(EvaluationError) as e:
        Bounds(lower, upper)
    assert e.value.args == (PREFIX + message,)


@pytest.mark.parametrize("lower, upper", [
    ([], []),
    ([-INF], [-INF]),
    ([-INF, 2.0, 0.0], [3.0, 2.0, INF]),
    ((1, 2), np.array([3.0, 4.0])),
])
def test_accepted_boxes_keep_their_values(lower, upper):
    b = Bounds(lower, upper)
    assert b.lower == [float(x) for x in lower]
    assert b.upper == [float(x) for x in upper]
    assert b.dimension == len(lower)
    assert type(b.lower) is list and b.lower is not b.lower


def test_unbounded():
    b = Bounds.unbounded(2)
    assert b.lower == [-INF, -INF]
    assert b.upper == [INF, INF]
    assert Bounds.unbounded(0).dimension == 0
    assert Bounds.unbounded.__doc__ == "Open bounds over `dimension` coordinates."
    assert Bounds.unbounded.__text_signature__ == "(dimension)"


@pytest.mark.parametrize("box, point, expected", [
    (Bounds.unbounded(2), [NAN, 5.0], [-INF, 5.0]),
    (Bounds([0.0, 1.0], [1.0, 1.0]), [NAN, -3.0, 7.0], [0.0, 1.0, 7.0]),
    (Bounds([0.0, 1.0], [1.0, 1.0]), [0.5], [0.5]),
    (Bounds([-1.0, -1.0], [1.0, 1.0]), [-INF, INF], [-1.0, 1.0]),
    (Bounds([], []), [NAN, 3.0], [NAN, 3.0]),
    (Bounds.unbounded(0), [], []),
])
def test_clamp(box, point, expected):
    given = list(point)
    out = box.clamp(point)
    assert same(out, expected)
    assert same(point, given)  # the argument is not changed


def test_clamp_doc():
    assert Bounds.clamp.__doc__ == "Project a point into the box, returning the clamped copy."
    assert Bounds.clamp.__text_signature__ == "($self, point)"


@pytest.mark.parametrize("call, message", [
    (lambda: Bounds("ab", [1.0]), "argument 'lower': "),
    (lambda: Bounds([1.0], ["x"]), "argument 'upper': "),
    (lambda: Bounds.unbounded(-1), None),
    (lambda: Bounds.unbounded(1.5), "argument 'dimension': "),
    (lambda: Bounds([0.0], [1.0]).clamp(None), "argument 'point': "),
    (lambda: Bounds([0.0], [1.0]).clamp("1"), "argument 'point': "),
])
def test_argument_errors(call, message):
    with pytest.raises((TypeError, OverflowError)) as e:
        call()
    if message is None:
        assert type(e.value) is OverflowError
    else:
        assert type(e.value) is TypeError
        assert str(e.value).startswith(message)


def test_no_setters():
    b = Bounds([0.0], [1.0])
    for name in ("lower", "upper", "dimension"):
        with pytest.raises(AttributeError):
            setattr(b, name, [2.0])


def test_unbounded_beyond_memory_is_a_memory_error():
    with pytest.raises(MemoryError):
        Bounds.unbounded(2**64 - 1)


@pytest.mark.parametrize("call, message", [
    (lambda: Bounds(lower=[0.0]), "Bounds.__new__() missing 1 required positional argument: 'upper'"),
    (lambda: Bounds(), "Bounds.__new__() missing 2 required positional arguments: 'lower' and 'upper'"),
])
def test_missing_arguments(call, message):
    with pytest.raises(TypeError) as e:
        call()
    assert str(e.value) == message
