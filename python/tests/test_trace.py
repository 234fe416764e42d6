"""The Trace class: construction, checks, column access and representation."""
import math
import tempfile

import numpy as np
import pytest

from _korvel import EvaluationError, Trace


# ---- construction and the checks of times and columns ----

@pytest.mark.parametrize("times, signals, length, variables", [
    ([], None, 0, []),
    ([], {"e": []}, 0, ["e"]),
    ((0, 1.5, 3), {"x": [1, 2, 3]}, 3, ["x"]),
    (range(4), {"b": range(4), "B": [0] * 4, "a": np.arange(4.0)}, 4, ["B", "a", "b"]),
    (np.array([-1.0, 0.0]), {"x1": (1, 2), "x": [3, 4], "": [5, 6]}, 2, ["", "x", "x1"]),
    ([0, 1], {"\u00e9": [1, 2], "z": [3, 4]}, 2, ["z", "\u00e9"]),
    (b"\x00\x01", None, 2, []),
])
def test_construction(times, signals, length, variables):
    t = Trace(times, signals)
    assert len(t) == length
    assert t.is_empty == (length == 0)
    assert t.variables == variables
    assert list(t) == variables
    assert t.times.tolist() == [float(v) for v in times]
    for name in variables:
        assert t[name].tolist() == [float(v) for v in signals[name]]


@pytest.mark.parametrize("times, signals, message", [
    ([0, math.nan, -5], None, "a trace time was not finite: NaN"),
    ([0, 1, 1, math.inf], None, "trace times must strictly increase, but time 1 does not follow 1"),
    ([0, 2, 1.5], None, "trace times must strictly increase, but time 1.5 does not follow 2"),
    ([-math.inf], None, "a trace time was not finite: -inf"),
    ([], {"x": [1]}, "signal `x` has 1 samples but the trace has 0 time points"),
    ([0, 1], {"x": [1, math.nan, 2]}, "signal `x` has 3 samples but the trace has 2 time points"),
    ([0, 1], {"x": [1, math.nan]}, "a trace value was not finite: NaN"),
    ([0, 1], {"ok": [1, 2], "x": [math.inf, 0]}, "a trace value was not finite: inf"),
    # Times are checked before any column is read.
    ([1, 0], {"x": [1, 2, 3]}, "trace times must strictly increase, but time 0 does not follow 1"),
])
def test_construction_errors(times, signals, message):
    with pytest.raises(EvaluationError) as e:
        Trace(times, signals)
    assert str(e.value) == message
    assert e.value.args == (message,)


# Float64 arrays are checked while they are copied, block by block; every
# other layout is converted first. Either way the trace or the error is the
# one a list gives, with faults in the first, a middle and the last block.
ARRAY_LAYOUTS = {
    "contiguous": lambda a: a.copy(),
    "read-only": lambda a: np.frombuffer(a.tobytes(), dtype=np.float64),
    "strided": lambda a: np.repeat(a, 2)[::2],
    "reversed": lambda a: a[::-1].copy()[::-1],
    "unaligned": lambda a: np.frombuffer(b"\0" + a.tobytes(), dtype=np.float64, offset=1),
    "big-endian": lambda a: a.astype(">f8"),
    "column of 2-D": lambda a: np.stack([a, a], axis=1)[:, 0],
    "subclass": lambda a: a.copy().view(type("Sub", (np.ndarray,), {})),
    "file-backed": lambda a: file_backed(a),
}


def file_backed(a):
    """The values in a read-only mapping of a file, as a plain ndarray."""
    if a.size == 0:
        return a.copy()
    with tempfile.TemporaryFile() as f:
        f.write(a.tobytes())
        f.flush()
        mapped = np.memmap(f, dtype=np.float64, mode="r", shape=a.shape)
    return np.asarray(mapped).view(np.ndarray)


def trace_or_error(times, values):
    try:
        t = Trace(times, {"x": values})
    except EvaluationError as e:
        return str(e)
    return t.times.tolist(), t["x"].tolist()


@pytest.mark.parametrize("layout", ARRAY_LAYOUTS)
@pytest.mark.parametrize("n", [0, 1, 5, 2049])
def test_arrays_give_what_lists_give(layout, n):
    to_array = ARRAY_LAYOUTS[layout]
    base = np.arange(n, dtype=np.float64) - n // 2
    cases = [(base, base)]
    for at in sorted({0, n // 2, n - 1}) if n else []:
        for fault in (math.nan, math.inf, -math.inf, base[at - 1] if at else base[-1]):
            faulty = base.copy()
            faulty[at] = fault
            cases += [(faulty, base), (base, faulty)]
    for times, values in cases:
        want = trace_or_error(times.tolist(), values.tolist())
        assert trace_or_error(to_array(times), to_array(values)) == want


# Past the size from which the leading float64 arrays among the signals are
# copied on other threads while the times are.
BIG = 2**19 + 3


def _big(fault_at=None, fault=math.nan, scale=1.0):
    a = (np.arange(BIG, dtype=np.float64) % 977) * scale
    if fault_at is not None:
        a[fault_at] = fault
    return a


def _outcome(times, signals):
    try:
        t = Trace(times, signals)
    except (EvaluationError, TypeError) as e:
        return type(e), str(e)
    return t.times.tolist(), {name: t[name].tolist() for name in t}


# The items are made when the case runs, not all held at once.
@pytest.mark.parametrize("times_fault, make_items", [
    (None, lambda: [("a", _big()), ("b", _big(scale=-2.0)), ("c", _big(scale=0.5)), ("d", _big()), ("e", _big())]),
    (None, lambda: [("a", _big()), ("b", _big(BIG // 2 + 7)), ("c", _big(0, math.inf))]),
    (None, lambda: [("a", _big(BIG - 1, -math.inf)), ("b", _big(3))]),
    ((BIG // 2 + 1, 0.0), lambda: [("a", _big(0)), ("b", _big())]),
    ((BIG - 1, math.inf), lambda: [("a", _big())]),
    # An item that is not a float64 array ends the run copied ahead; the
    # errors still come in item order.
    (None, lambda: [("a", _big()), (1, _big(5)), ("c", _big(6))]),
    (None, lambda: [("a", _big(BIG - 2)), (1, _big())]),
    (None, lambda: [("a", _big()), ("b", [1.0]), ("c", _big(9))]),
    (None, lambda: [("a", _big()), ("b", _big()[::-1]), ("c", _big(BIG // 2)), ("d", _big())]),
    (None, lambda: [("a", _big()), ("b", _big().astype(np.float32)), ("c", _big())]),
    (None, lambda: [("a", _big()[:-1]), ("b", _big(1))]),
    (None, lambda: [("a", file_backed(_big())), ("b", file_backed(_big(BIG // 2, math.inf)))]),
])
def test_large_arrays_copied_together_give_what_one_by_one_gives(times_fault, make_items):
    items = make_items()
    times = np.arange(BIG, dtype=np.float64) * 0.5 - 100.0
    if times_fault:
        times[times_fault[0]] = times_fault[1]
    # Strided arrays are converted one by one, in item order.
    strided = {k: np.repeat(v, 2)[::2] if isinstance(v, np.ndarray) else v for k, v in items}
    assert _outcome(times, dict(items)) == _outcome(np.repeat(times, 2)[::2], strided)


class _EditingFloat:
    """A number whose conversion runs `action` first."""

    def __init__(self, action):
        self.action = action

    def __float__(self):
        self.action()
        return 0.0


def test_array_after_a_converted_item_is_read_after_its_conversion():
    # Converting "b" runs Python code, which edits "a" and "c" in place: "c"
    # is read after it, as in a walk in item order, and "a" before it.
    a, c = _big(), _big()

    def edit():
        a[0] = c[0] = math.nan
    times = np.arange(BIG, dtype=np.float64)
    with pytest.raises(EvaluationError, match="^a trace value was not finite: NaN$"):
        Trace(times, {"a": a, "b": [_EditingFloat(edit)] + [0.0] * (BIG - 1), "c": c})
    assert math.isnan(a[0])
    a[0] = c[0] = 0.0
    t = Trace(times, {"a": a, "c": c, "b": [_EditingFloat(edit)] + [0.0] * (BIG - 1)})
    assert t["a"][0] == 0.0 and t["c"][0] == 0.0 and math.isnan(a[0])


def test_array_times_are_read_after_the_type_of_signals():
    with pytest.raises(TypeError, match="^argument 'signals': 'int' object cannot be cast as 'dict'$"):
        Trace(np.array([math.nan]), 5)


@pytest.mark.parametrize("call, message", [
    (lambda: Trace("012"), "argument 'times': a str is not taken as a sequence of values"),
    (lambda: Trace({1: 2}), "argument 'times': 'dict' object cannot be cast as 'Sequence'"),
    (lambda: Trace([0, "a"]), "argument 'times': must be real number, not str"),
    # The type of signals is checked before the times are.
    (lambda: Trace([1, 0], [("x", [1])]), "argument 'signals': 'list' object cannot be cast as 'dict'"),
    (lambda: Trace([math.nan], 5), "argument 'signals': 'int' object cannot be cast as 'dict'"),
    (lambda: Trace("abc", 5), "argument 'times': a str is not taken as a sequence of values"),
    # Dictionary items are converted without a parameter name.
    (lambda: Trace([0], {1: [1]}), "'int' object cannot be cast as 'str'"),
    (lambda: Trace([0], {"x": "1"}), "a str is not taken as a sequence of values"),
    (lambda: Trace([0], {"x": 1.0}), "'float' object cannot be cast as 'Sequence'"),
    (lambda: Trace(), "Trace.__new__() missing 1 required positional argument: 'times'"),
])
def test_construction_type_errors(call, message):
    with pytest.raises(TypeError) as e:
        call()
    assert str(e.value) == message


def test_signals_none_is_no_signals():
    assert Trace([0.0], None).variables == []
    assert Trace(times=[0.0], signals={"x": [1]}).variables == ["x"]


# ---- changing a trace ----

def test_add_signal_replaces_and_keeps_order():
    t = Trace([0, 1])
    for name in ["b", "B", "a"]:
        assert t.add_signal(name, [1, 2]) is None
    assert t.variables == ["B", "a", "b"]
    t.add_signal("a", (5, 6))
    assert t.variables == ["B", "a", "b"]
    assert t["a"].tolist() == [5.0, 6.0]


@pytest.mark.parametrize("values, error, message", [
    ([1], EvaluationError, "signal `x` has 1 samples but the trace has 2 time points"),
    ([1, math.inf], EvaluationError, "a trace value was not finite: inf"),
    ("12", TypeError, "argument 'values': "),
])
def test_failed_add_signal_leaves_trace(values, error, message):
    t = Trace([0, 1], {"x": [7, 8]})
    with pytest.raises(error) as e:
        t.add_signal("x", values)
    assert str(e.value).startswith(message)
    assert t["x"].tolist() == [7.0, 8.0]
    with pytest.raises(TypeError, match="^argument 'name': 'int' object cannot be cast as 'str'$"):
        t.add_signal(3, [1, 2])


def test_add_signals_is_not_all_or_nothing():
    t = Trace([0, 1])
    with pytest.raises(EvaluationError, match="signal `b` has 1 samples but the trace has 2 time points"):
        t.add_signals({"a": [1, 2], "b": [1], "c": [1, 2]})
    assert t.variables == ["a"]

    class D(dict):
        pass
    t.add_signals(D(z=[3, 4]))
    assert t.variables == ["a", "z"]
    with pytest.raises(TypeError, match="^argument 'signals': 'list' object cannot be cast as 'dict'$"):
        t.add_signals([("q", [1, 2])])


def test_add_signals_stops_at_the_first_failing_item_in_dict_order():
    # Keys out of byte order, a replaced column, then a failing item: the
    # items before it are in, the items after it are not looked at.
    t = Trace([0, 1], {"m": [9, 9]})
    with pytest.raises(EvaluationError, match="^signal `bad` has 1 samples"):
        t.add_signals({"z": [1, 2], "m": [3, 4], "b": [5, 6], "bad": [1], "a": "not numbers"})
    assert t.variables == ["b", "m", "z"]
    assert t["m"].tolist() == [3.0, 4.0]

    # A conversion failure of an earlier item comes before a length failure
    # of a later one.
    t = Trace([0, 1])
    with pytest.raises(TypeError):
        t.add_signals({"y": [1, 2], "a": "not numbers", "b": [1]})
    assert t.variables == ["y"]

    # Many keys in descending byte order all land, in byte order.
    names = [f"s{i:05d}" for i in range(3000)]
    t = Trace([0, 1], {n: [i, i] for i, n in reversed(list(enumerate(names)))})
    assert t.variables == names
    assert t["s02999"].tolist() == [2999.0, 2999.0]


class _Editing:
    """A sequence whose reading edits a dictionary or reads a trace."""

    def __init__(self, action):
        self.action = action

    def __len__(self):
        return 2

    def __getitem__(self, i):
        if i >= 2:
            raise IndexError
        if i == 0:
            self.action()
        return float(i)


def _grows(d):
    return lambda: d.__setitem__("new", [1, 2])


def _swaps_keys(d):
    # Same size, but more keys than at the start come by.
    return lambda: (d.pop("a"), d.__setitem__("c", [1, 2]))


@pytest.mark.parametrize("edit, message", [
    (_grows, "dictionary changed size during iteration"),
    (_swaps_keys, "dictionary keys changed during iteration"),
])
@pytest.mark.parametrize("add", [
    lambda d: Trace([0, 1], d),
    lambda d: Trace([0, 1]).add_signals(d),
], ids=["constructor", "add_signals"])
def test_dictionary_edited_while_added_raises_runtime_error(edit, message, add):
    d = {}
    d["a"] = _Editing(edit(d))
    d["b"] = [1, 2]
    with pytest.raises(RuntimeError, match=f"^{message}$"):
        add(d)


def test_reading_the_trace_during_add_signals_is_a_borrow_conflict():
    t = Trace([0, 1])
    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        t.add_signals({"a": _Editing(lambda: len(t))})
    assert t.variables == []


# ---- reading a trace ----

def test_access():
    t = Trace([0, 1, 2], {"speed": [1, 2, 3], "x": [4, 5, 6]})
    assert "x" in t and "y" not in t
    assert t.get("x").tolist() == [4.0, 5.0, 6.0]
    assert t.get("y") is None
    marker = object()
    assert t.get("y", marker) is marker
    assert t.get("y", None) is None
    assert t.get(name="y", default=3) == 3
    with pytest.raises(KeyError) as e:
        t["y"]
    assert e.value.args == ("y",)
    for call in (lambda: t[1], lambda: 1 in t, lambda: t.get(1)):
        with pytest.raises(TypeError, match="^argument 'name': 'int' object cannot be cast as 'str'$"):
            call()


def test_arrays_are_copies():
    t = Trace([0, 1], {"x": [1, 2]})
    for array in (t.times, t["x"], t.get("x")):
        assert array.dtype == np.float64 and array.ndim == 1
        array[:] = 99
    assert t.times.tolist() == [0.0, 1.0]
    assert t["x"].tolist() == [1.0, 2.0]
    names = t.variables
    names.append("y")
    assert t.variables == ["x"]


def test_iteration_is_a_snapshot():
    t = Trace([0], {"a": [1], "b": [2]})
    it = iter(t)
    t.add_signal("c", [3])
    assert list(it) == ["a", "b"]


@pytest.mark.parametrize("names, text", [
    ([], "Trace(len=2, variables=[])"),
    (["x", "speed"], 'Trace(len=2, variables=["speed", "x"])'),
    (['a"b', "c\\d", "it's"], 'Trace(len=2, variables=["a\\"b", "c\\\\d", "it\'s"])'),
    (["\0\t\n\r"], 'Trace(len=2, variables=["\\0\\t\\n\\r"])'),
    (["\x07\u200b\U0010ffff", "e\u0301", "\u00e9"], 'Trace(len=2, variables=["\\u{7}\\u{200b}\\u{10ffff}", "e\\u{301}", "\u00e9"])'),
])
def test_repr(names, text):
    t = Trace([0, 1], {n: [0, 0] for n in names})
    assert repr(t) == text


def test_repr_of_empty():
    assert repr(Trace([])) == "Trace(len=0, variables=[])"


@pytest.mark.parametrize("n", [0, 1, 3, np.int64(2), True])
def test_indexed(n):
    t = Trace.indexed(n)
    assert t.times.tolist() == [float(i) for i in range(int(n))]
    assert t.variables == []


@pytest.mark.parametrize("arg, error", [
    (-1, OverflowError), (2**64, OverflowError), (1.0, TypeError), ("3", TypeError), (2**63, MemoryError),
])
def test_indexed_refusals(arg, error):
    with pytest.raises(error):
        Trace.indexed(arg)


def test_class_description():
    assert Trace.__doc__ == "A multivariate signal."
    assert Trace.__text_signature__ == "(times, signals=None)"
    assert Trace.get.__doc__ == "The value array for one variable, or `default`."
    assert Trace.get.__text_signature__ == "($self, name, default=None)"
    assert Trace.add_signal.__doc__ in (None, "")
    assert Trace.add_signals.__text_signature__ == "($self, signals)"
    assert Trace.indexed.__text_signature__ == "(len)"
    assert Trace.indexed.__doc__ == "A trace on the integer grid 0, 1, ..., len-1."
    assert Trace.from_csv.__doc__ == 'Parse a trace from CSV held in a string.\n\n>>> len(Trace.from_csv("t,x\\n0,1\\n1,2"))\n2'
    assert Trace.from_tsv.__doc__ == "Parse a trace from tab-separated text."
    assert Trace.from_path.__doc__ == "Read a trace from a file, dispatching on the extension."
    assert Trace.from_path.__text_signature__ == "(path)"
