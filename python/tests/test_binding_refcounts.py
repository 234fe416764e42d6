"""No call path leaks a reference: arguments, results and objects made."""
import sys

import numpy as np
import pytest

import _korvel_testing as t


class Opaque:
    def __float__(self):
        return 1.0


BOX = t.Box(1.5)
ITEMS = [1.0, Opaque(), 2]
CALLS = [
    ("float", t.f64, lambda: Opaque()),
    ("float refused", t.f64, lambda: "x"),
    ("u64 refused", t.u64, lambda: 1.5),
    ("u64 overflow", t.u64, lambda: -1),
    ("text", t.text, lambda: "abc"),
    ("text refused", t.text, lambda: b"abc"),
    ("float list", t.floats, lambda: [1.0, Opaque(), 2]),
    ("float list refused", t.floats, lambda: [1.0, "x"]),
    ("float array", t.floats, lambda: np.arange(3.0)),
    ("matrix", t.matrix, lambda: [[1.0], (2.0, 3.0)]),
    ("texts", t.texts, lambda: ("a", "b")),
    ("mapping", t.mapping, lambda: {"a": 1.0, "b": Opaque()}),
    ("mapping refused", t.mapping, lambda: {"a": "x"}),
    ("box", t.box_value, lambda: BOX),
    ("boxes", t.box_values, lambda: [BOX, BOX]),
    ("boxes refused", t.box_values, lambda: [BOX, 1]),
    ("clone boxes", t.clone_boxes, lambda: [BOX]),
    ("enum", t.mode, lambda: t.TimeMode.Dense),
    ("enum refused", t.mode, lambda: 1),
]


@pytest.mark.parametrize("fn, make", [c[1:] for c in CALLS], ids=[c[0] for c in CALLS])
def test_arguments_are_not_leaked(fn, make):
    arg = make()
    inner = list(arg.values()) if isinstance(arg, dict) else (
        list(arg) if isinstance(arg, (list, tuple)) else [])
    watched = [arg] + inner
    before = [sys.getrefcount(o) for o in watched]
    box_refs = sys.getrefcount(t.Box)
    for _ in range(200):
        try:
            fn(arg)
        except (TypeError, OverflowError):
            pass
    after = [sys.getrefcount(o) for o in watched]
    box_refs_after = sys.getrefcount(t.Box)  # outside the assert: its rewriting holds temporaries
    assert after == before
    assert box_refs_after == box_refs  # no Box object left behind


def test_results_hold_one_reference():
    for make in (lambda: t.make_pair(1.0, 2.0), lambda: t.results(), lambda: t.floats([1.0]),
                 lambda: t.array(3), lambda: t.Box(), lambda: t.new_mode(1)):
        r = make()
        assert sys.getrefcount(r) == 2


def test_held_objects_are_released_with_their_holder():
    held = Opaque()
    count = sys.getrefcount(held)
    p = t.make_pair(1.0, 2.0, held)
    assert sys.getrefcount(held) == count + 1
    for _ in range(100):
        p.held
    assert sys.getrefcount(held) == count + 1
    del p
    assert sys.getrefcount(held) == count


def test_failed_borrows_release_everything():
    b = t.Box(1.0)
    count = sys.getrefcount(b)
    for _ in range(100):
        with pytest.raises(RuntimeError):
            b.write_during(lambda: b.read())
    assert sys.getrefcount(b) == count
    b.write(2.0)
