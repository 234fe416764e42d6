"""Argument extraction and conversion, through the test-only module."""
import numpy as np
import pytest

import _korvel_testing as t

M = ...  # marks a parameter that was not given


@pytest.mark.parametrize("args, kwargs, result", [
    ((1, 2), {}, (1, 2, M, M)),
    ((1, 2, 3, 4), {}, (1, 2, 3, 4)),
    ((), {"b": 2, "a": 1}, (1, 2, M, M)),
    ((1,), {"b": 2, "d": 4}, (1, 2, M, 4)),
    ((1, 2), {"c": None}, (1, 2, None, M)),
])
def test_arguments_by_position_and_keyword(args, kwargs, result):
    assert t.signature(*args, **kwargs) == result


@pytest.mark.parametrize("call, message", [
    (lambda: t.signature(), "signature() missing 2 required positional arguments: 'a' and 'b'"),
    (lambda: t.signature(b=1), "signature() missing 1 required positional argument: 'a'"),
    (lambda: t.signature(1, 2, 3, 4, 5),
     "signature() takes from 2 to 4 positional arguments but 5 were given"),
    (lambda: t.method_like(1, 2, 3),
     "Thing.with_param() takes 2 positional arguments but 3 were given"),
    (lambda: t.Box(1.0, 2.0), "Box.__new__() takes from 0 to 1 positional arguments but 2 were given"),
    (lambda: t.Box(1.0).write(), "Box.write() missing 1 required positional argument: 'value'"),
    (lambda: t.f64(1, 2), "f64() takes 1 positional arguments but 2 were given"),
    (lambda: t.Pinned(1), "Pinned.__new__() takes 0 positional arguments but 1 was given"),
    (lambda: t.signature(1, 2, e=3), "signature() got an unexpected keyword argument 'e'"),
    (lambda: t.signature(1, 2, a=3), "signature() got multiple values for argument 'a'"),
    (lambda: t.method_like("x", 1.0, name="y"),
     "Thing.with_param() got multiple values for argument 'name'"),
    (lambda: t.signature(1, b=2, zz=3, a=4), "signature() got an unexpected keyword argument 'zz'"),
    (lambda: t.three(1, 2),
     "SystemModel.linear() missing 3 required positional arguments: 'horizon', 'a', and 'b'"),
    (lambda: t.three(),
     "SystemModel.linear() missing 5 required positional arguments: "
     "'variables', 'dt', 'horizon', 'a', and 'b'"),
    (lambda: t.three(1, 2, b=3),
     "SystemModel.linear() missing 2 required positional arguments: 'horizon' and 'a'"),
])
def test_argument_count_and_keyword_errors(call, message):
    with pytest.raises(TypeError) as e:
        call()
    assert str(e.value) == message
    assert type(e.value) is TypeError


class WithFloat:
    def __float__(self):
        return 2.5


class WithIndex:
    def __index__(self):
        return 7


@pytest.mark.parametrize("fn, value, expected", [
    (t.f64, 1.5, 1.5),
    (t.f64, 3, 3.0),
    (t.f64, True, 1.0),
    (t.f64, np.float64(0.25), 0.25),
    (t.f64, np.int32(-4), -4.0),
    (t.f64, WithFloat(), 2.5),
    (t.f64, WithIndex(), 7.0),
    (t.f64, -1.0, -1.0),
    (t.f64, float("inf"), float("inf")),
    (t.u64, 0, 0),
    (t.u64, 2**64 - 1, 2**64 - 1),
    (t.u64, True, 1),
    (t.u64, np.uint64(2**63), 2**63),
    (t.u64, WithIndex(), 7),
    (t.i64, -2**63, -2**63),
    (t.i64, 2**63 - 1, 2**63 - 1),
    (t.i64, np.int16(-3), -3),
    (t.text, "déjà vu", "déjà vu"),
    (t.text, type("S", (str,), {})("sub"), "sub"),
    (t.text, "", ""),
    (t.floats, [1, 2.5], [1.0, 2.5]),
    (t.floats, (1.0,), [1.0]),
    (t.floats, range(3), [0.0, 1.0, 2.0]),
    (t.floats, np.array([0.5, 1.5]), [0.5, 1.5]),
    (t.floats, np.array([0.0, 1.0, 2.0, 3.0])[::-2], [3.0, 1.0]),
    (t.floats, np.array([1.5, -0.0, np.inf]).astype(">f8"), [1.5, -0.0, np.inf]),
    (t.floats, np.array([1, 2], dtype=np.int64), [1.0, 2.0]),
    (t.floats, np.array([0.1], dtype=np.float32), [float(np.float32(0.1))]),
    (t.floats, np.zeros(0), []),
    # A float64 view one byte into a buffer is contiguous but unaligned.
    (t.floats, np.frombuffer(b"\0" + np.array([2.5, -1.0]).tobytes(), dtype=np.float64, offset=1),
     [2.5, -1.0]),
    (t.floats, np.arange(6.0).reshape(2, 3)[:, 1], [1.0, 4.0]),
    (t.floats, b"\x01\x02", [1.0, 2.0]),
    (t.floats, [], []),
    (t.matrix, [[1, 2], (3,), []], [[1.0, 2.0], [3.0], []]),
    (t.matrix, np.eye(2), [[1.0, 0.0], [0.0, 1.0]]),
    (t.matrix, np.arange(6.0).reshape(3, 2).T, [[0.0, 2.0, 4.0], [1.0, 3.0, 5.0]]),
    (t.texts, ["a", "é"], ["a", "é"]),
    (t.texts, ("x",), ["x"]),
    (t.mapping, {"x": 1, "y": 2.5}, {"x": 1.0, "y": 2.5}),
    (t.mapping, {}, {}),
])
def test_conversions_accept(fn, value, expected):
    assert fn(value) == expected


@pytest.mark.parametrize("fn, value, error, message", [
    (t.f64, "3", TypeError, "argument 'x': must be real number, not str"),
    (t.f64, None, TypeError, "argument 'x': must be real number, not NoneType"),
    (t.f64, 10**400, OverflowError, "int too large to convert to float"),
    (t.u64, 3.0, TypeError, "argument 'x': 'float' object cannot be interpreted as an integer"),
    (t.u64, "3", TypeError, "argument 'x': 'str' object cannot be interpreted as an integer"),
    (t.u64, None, TypeError, "argument 'x': 'NoneType' object cannot be interpreted as an integer"),
    (t.u64, -1, OverflowError, "can't convert negative int to unsigned"),
    (t.u64, 2**64, OverflowError, "int too big to convert"),
    (t.i64, 2**63, OverflowError, None),
    (t.i64, -2**63 - 1, OverflowError, None),
    (t.i64, 1.0, TypeError, "argument 'x': 'float' object cannot be interpreted as an integer"),
    (t.text, b"abc", TypeError, "argument 'x': 'bytes' object cannot be cast as 'str'"),
    (t.text, 3, TypeError, "argument 'x': 'int' object cannot be cast as 'str'"),
    (t.text, "\ud800", UnicodeEncodeError, None),
    (t.floats, "123", TypeError, "argument 'x': a str is not taken as a sequence of values"),
    (t.floats, {1: 2}, TypeError, "argument 'x': 'dict' object cannot be cast as 'Sequence'"),
    (t.floats, (i for i in [1.0]), TypeError,
     "argument 'x': 'generator' object cannot be cast as 'Sequence'"),
    (t.floats, {1.0}, TypeError, "argument 'x': 'set' object cannot be cast as 'Sequence'"),
    (t.floats, 1.0, TypeError, "argument 'x': 'float' object cannot be cast as 'Sequence'"),
    (t.floats, [1.0, "a"], TypeError, "argument 'x': must be real number, not str"),
    (t.floats, [1.0, 10**400], OverflowError, "int too large to convert to float"),
    (t.floats, np.array(1.0), TypeError, "argument 'x': iteration over a 0-d array"),
    (t.floats, np.array(["a"]), TypeError, None),
    (t.matrix, ["12"], TypeError, "argument 'x': a str is not taken as a sequence of values"),
    (t.matrix, [[1.0], 2.0], TypeError, "argument 'x': 'float' object cannot be cast as 'Sequence'"),
    (t.texts, "ab", TypeError, "argument 'x': a str is not taken as a sequence of values"),
    (t.texts, ["a", 1], TypeError, "argument 'x': 'int' object cannot be cast as 'str'"),
    (t.mapping, [("x", 1.0)], TypeError, "argument 'x': 'list' object cannot be cast as 'dict'"),
    (t.mapping, {"x": "1"}, TypeError, "argument 'x': must be real number, not str"),
    (t.mapping, {1: 1.0}, TypeError, "argument 'x': 'int' object cannot be cast as 'str'"),
    (t.box_value, 1.0, TypeError, "argument 'box': 'float' object cannot be cast as 'Box'"),
    (t.box_value, t.Pinned(), TypeError, "argument 'box': 'Pinned' object cannot be cast as 'Box'"),
    (t.box_values, [t.Box(), 1], TypeError, "argument 'boxes': 'int' object cannot be cast as 'Box'"),
    (t.box_values, t.Box(), TypeError, "argument 'boxes': 'Box' object cannot be cast as 'Sequence'"),
    (t.mode, 1, TypeError, "argument 'mode': 'int' object cannot be cast as 'TimeMode'"),
])
def test_conversions_refuse(fn, value, error, message):
    with pytest.raises(error) as e:
        fn(value)
    assert type(e.value) is error
    if message is not None:
        assert str(e.value) == message


def test_failure_raised_by_iteration_passes_through():
    class Broken:
        def __len__(self):
            return 3

        def __getitem__(self, i):
            raise KeyError("inner")

    with pytest.raises(KeyError):
        t.floats(Broken())


def test_wrapped_type_error_keeps_the_original_cause():
    class Bad:
        def __float__(self):
            try:
                raise ValueError("root")
            except ValueError as root:
                raise TypeError("no float") from root

    with pytest.raises(TypeError) as e:
        t.f64(Bad())
    assert str(e.value) == "argument 'x': no float"
    assert isinstance(e.value.__cause__, ValueError)


def test_type_error_subclass_is_not_wrapped():
    class MyError(TypeError):
        pass

    class Bad:
        def __float__(self):
            raise MyError("mine")

    with pytest.raises(MyError, match="^mine$"):
        t.f64(Bad())


def test_hostile_length_does_not_reserve_everything():
    class Liar:
        def __len__(self):
            return 2**62

        def __getitem__(self, i):
            if i < 3:
                return float(i)
            raise IndexError

    assert t.floats(Liar()) == [0.0, 1.0, 2.0]


def test_length_failure_is_ignored():
    class NoLen:
        def __len__(self):
            raise RuntimeError("no length")

        def __getitem__(self, i):
            if i < 2:
                return 1.0
            raise IndexError

    assert t.floats(NoLen()) == [1.0, 1.0]


def test_list_changed_by_a_conversion_is_read_safely():
    values = [1.0, 2.0, 3.0]

    class Shrinker:
        def __float__(self):
            del values[2:]
            return 0.5

    values.insert(0, Shrinker())
    assert t.floats(values) == [0.5, 1.0]


def test_object_arguments_are_cloned_or_borrowed():
    a, b = t.Box(1.0), t.Box(2.0)
    assert t.box_value(a) == 1.0
    assert t.box_values([a, b, a]) == [1.0, 2.0, 1.0]
    clones = t.clone_boxes((a, b))
    assert [c.value for c in clones] == [1.0, 2.0]
    assert clones[0] is not a
    clones[0].value = 9.0
    assert a.value == 1.0
    assert t.optional_box() is None
    assert t.optional_box(None) is None
    assert t.optional_box(b) == 2.0


def test_enum_arguments():
    tm = t.TimeMode
    assert t.mode(tm.Discrete) == 0
    assert t.mode() == 1  # the default
    with pytest.raises(TypeError, match="^argument 'mode': 'bool' object cannot be cast as 'TimeMode'$"):
        t.mode(True)
