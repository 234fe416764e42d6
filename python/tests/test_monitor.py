import math

import numpy as np
import pytest

import korvel
from korvel import (
    Config,
    EvaluationError,
    Monitor,
    MultiMonitor,
    OnlineMonitor,
    ParseError,
    SemanticError,
    TimeMode,
)
from helpers import run_in_thread, run_on_small_stack

INF = math.inf


def verdicts(results):
    """(resolved, lower, upper) of each Robustness, for table comparison."""
    return [(r.resolved, r.lower, r.upper) for r in results]


def exact(v):
    return (True, v, v)


def pending(lo, hi):
    return (False, lo, hi)


# ---------------------------------------------------------------- verdict tables

VERDICT_CASES = [
    # formula, [(time, {values})...], expected (resolved, lower, upper) per update
    ("always[0,2](x > 0)",
     [(0, {"x": 5}), (1, {"x": 3}), (2, {"x": 4}), (3, {"x": 1})],
     [pending(-INF, 5), pending(-INF, 3), exact(3), exact(1)]),
    ("eventually[1,2](x > 0)",
     [(0, {"x": 5}), (1, {"x": 3}), (2, {"x": 4})],
     [pending(-INF, INF), pending(3, INF), exact(4)]),
    ("always(x > 0)",
     [(0, {"x": 5}), (1, {"x": 3}), (2, {"x": 4})],
     [pending(-INF, 5), pending(-INF, 3), pending(-INF, 3)]),
    ("x > 0 until[0,1] y > 0",
     [(0, {"x": 1, "y": -2}), (1, {"x": 3, "y": 5})],
     [pending(-2, INF), exact(1)]),
    ("x > 0 until y > 0",
     [(0, {"x": -5, "y": -3}), (1, {"x": 10, "y": 4})],
     [pending(-3, INF), pending(-3, INF)]),
    ("historically[0,1](x > 0)",
     [(0, {"x": 3}), (0.5, {"x": 1}), (2, {"x": 2})],
     [exact(3), exact(1), exact(2)]),
    ("once[1,2](x > 0)",
     [(0, {"x": 3})],
     [exact(-INF)]),
    ("x > 0 since y > 0",
     [(0, {"x": 1, "y": 2}), (1, {"x": -1, "y": 0}), (2, {"x": 4, "y": -3})],
     [exact(2), exact(0), exact(0)]),
    ("next(x > 0)",
     [(0, {"x": 1}), (1, {"x": 2})],
     [pending(-INF, INF), exact(2)]),
    ("2 > 1",
     [(0, {}), (1, {"ignored": 7})],
     [exact(1), exact(1)]),
    ("always[0,1](x > 0) and eventually[0,2](y > 0)",
     [(0, {"x": 1, "y": 5}), (1, {"x": 2, "y": -1}), (2, {"x": 3, "y": 0}), (3, {"x": 4, "y": 2})],
     [pending(-INF, INF), pending(-INF, 1), exact(1), exact(2)]),
    ("always(x > 0) and y > 0",
     [(0, {"x": 1, "y": 2}), (1, {"x": 3, "y": 4})],
     [pending(-INF, INF), pending(-INF, INF)]),
]


@pytest.mark.parametrize("text,samples,expected", VERDICT_CASES)
def test_verdict_sequences_by_class(text, samples, expected):
    # The three streaming classes give the same verdicts for the same stream.
    online = OnlineMonitor(text)
    monitor = Monitor(text)
    multi = MultiMonitor()
    multi.add("f", text)
    got_online = [online.update(t, v) for t, v in samples]
    got_monitor = [monitor.update(t, v) for t, v in samples]
    got_multi = [multi.update(t, v)["f"] for t, v in samples]
    assert verdicts(got_online) == expected
    assert verdicts(got_monitor) == expected
    assert verdicts(got_multi) == expected


@pytest.mark.parametrize("text,samples,expected", VERDICT_CASES)
def test_packed_and_run_match_update(text, samples, expected):
    m = OnlineMonitor(text)
    names = sorted({k for _, v in samples for k in v if m.symbol_index(k) is not None})
    assert m.variable_count == len(names)
    packed = [m.update_packed(t, [v[n] for n in names]) for t, v in samples]
    assert verdicts(packed) == expected


# ------------------------------------------------------------------ Robustness

def test_robustness_exact_and_pending():
    r = Monitor("x > 0").update(0, {"x": 2})
    assert (r.value, r.lower, r.upper, r.resolved, r.satisfied) == (2, 2, 2, True, True)
    assert repr(r) == "Robustness(value=2, satisfied=true)"
    assert float(r) == 2.0
    assert Monitor("x > 0").update(0, {"x": 0}).satisfied
    assert not Monitor("x > 0").update(0, {"x": -0.5}).satisfied

    p = Monitor("always[0, 1](x > 0)").update(0, {"x": 2})
    assert not p.resolved and not p.satisfied
    assert (p.value, p.lower, p.upper) == (-INF, -INF, 2)
    assert repr(p) == "Robustness(value=-inf, lower=-inf, upper=2, satisfied=false)"

    open_both = OnlineMonitor("next(x > 0)").update(0, {"x": 1})
    assert math.isnan(open_both.value) and not open_both.satisfied
    assert repr(open_both) == "Robustness(value=NaN, lower=-inf, upper=inf, satisfied=false)"

    lower_only = OnlineMonitor("eventually[0,1](x > 0)").update(0, {"x": 3})
    assert lower_only.value == INF and lower_only.satisfied


def test_robustness_bounds_of_a_junction():
    # min over two pending windows: the smaller upper bound, an open lower end.
    r = OnlineMonitor("always[0,5](x > 0) and always[0,5](y > 0)").update(0, {"x": 4, "y": 6})
    assert (r.resolved, r.lower, r.upper, r.value) == (False, -INF, 4, -INF)


def test_robustness_is_immutable():
    r = Monitor("x > 0").update(0, {"x": 1})
    with pytest.raises(AttributeError):
        r.value = 3


# ------------------------------------------------------------------ Config

def test_config():
    assert repr(Config()) == "Config(time=TimeMode.Discrete)"
    assert repr(Config(TimeMode.Dense)) == "Config(time=TimeMode.Dense)"
    assert repr(Config(time=TimeMode.Dense)) == "Config(time=TimeMode.Dense)"
    dense = Config(TimeMode.Dense)
    assert dense.time == TimeMode.Dense
    assert dense.time is not TimeMode.Dense
    assert int(TimeMode.Dense) == 1 and int(TimeMode.Discrete) == 0
    with pytest.raises(AttributeError):
        dense.time = TimeMode.Discrete


@pytest.mark.parametrize("bad", [None, 1, "Dense", 0.0])
def test_config_refuses_non_members(bad):
    with pytest.raises(TypeError, match="argument 'time'"):
        Config(bad)
    with pytest.raises(TypeError, match="argument 'time'"):
        Config(time=bad)


# ------------------------------------------------------------------ Monitor

@pytest.mark.parametrize("args,exc,match", [
    ((42,), TypeError, "^expected a Formula or its string$"),
    (("x >",), ParseError, "parse error"),
    (("x >", 5), TypeError, "argument 'config'"),
    ((42, 5), TypeError, "argument 'config'"),
])
def test_monitor_construction_errors(args, exc, match):
    with pytest.raises(exc, match=match):
        Monitor(*args)


def test_monitor_probabilistic_formula_cannot_stream():
    m = Monitor("P>=0.9(x > 0)")
    text = "unsupported: probabilistic operators need the statistical monitor"
    for _ in range(2):
        with pytest.raises(SemanticError, match=text):
            m.update(0, {"x": 1})
        with pytest.raises(SemanticError, match=text):
            m.update_packed(0, [1.0])
        with pytest.raises(SemanticError, match=text):
            m.symbol_index("x")
    assert m.reset() is None
    assert m.last_probability() is None


def test_deep_temporal_free_parts_stream_on_a_small_thread_stack():
    # 2500 negations over a predicate: the program of the part is compiled
    # without recursion, as are parts under a chain of windows.
    r = run_on_small_stack(
        "import korvel\n"
        "f = korvel.Formula.parse('x > 0')\n"
        "for _ in range(2500):\n"
        "    f = ~f\n"
        "print(korvel.OnlineMonitor(f).update(0.0, {'x': 3.0}).value)\n"
        "print(korvel.Monitor(f).update(0.0, {'x': 3.0}).value)\n"
        "for _ in range(300):\n"
        "    f = f.historically(0, 1)\n"
        "print(korvel.OnlineMonitor(f).update(0.0, {'x': 3.0}).value)\n")
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == ["3.0", "3.0", "3.0"]


# Chains of 2100 levels, past where recursive walks overflowed a 1 MiB stack
# (about 1600 since or 1760 historically levels): each streams on a thread of
# that size, resets and agrees with the offline robustness. Future windows of
# width 0 and past operands make every verdict speak of its own sample
# (next: of the one before). The native tests cover every operator deeper.
DEEP_STREAMING = """
from korvel import Formula, Monitor, OnlineMonitor, Trace

x, y = Formula.parse("x > 0"), Formula.parse("y > 0")


def chain(wrap, n=2100):
    f = x
    for _ in range(n):
        f = wrap(f)
    return f


since_chain = chain(lambda f: y.since(f, 0, 0.2))
historically_chain = chain(lambda f: f.historically(0, 0.2))
cases = {
    "always": (chain(lambda f: f.always(0, 0)), 0),
    "historically": (historically_chain, 0),
    "once": (chain(lambda f: f.once(0, 0.2)), 0),
    "since on the right": (since_chain, 0),
    "since on the left": (chain(lambda f: f.since(y, 0, 0.2)), 0),
    "until": (y.until(since_chain, 0, 0.1), 1),
    "next": (historically_chain.next(), 1),
}
times = [0.1 * i for i in range(6)]
signals = {"x": [3.0, -1.0, 2.0, 0.5, -2.0, 4.0], "y": [1.0, 2.0, -0.5, 3.0, 1.5, -1.0]}
trace = Trace(times, signals)
for name, (f, lag) in cases.items():
    offline = f.robustness_signal(trace).tolist()
    for monitor in (OnlineMonitor(f), Monitor(f)):
        runs = []
        for _ in range(2):
            verdicts = [monitor.update(t, {k: v[i] for k, v in signals.items()}) for i, t in enumerate(times)]
            runs.append([(r.resolved, r.lower, r.upper) for r in verdicts])
            monitor.reset()
        assert runs[0] == runs[1], name
        assert all(resolved for resolved, _, _ in runs[0][lag:]), name
        assert [lower for _, lower, _ in runs[0][lag:]] == offline[:len(times) - lag], name
    print(name)
"""


def test_deep_formulas_stream_on_a_small_thread_stack():
    r = run_on_small_stack(DEEP_STREAMING)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == ["always", "historically", "once", "since on the right", "since on the left",
                                     "until", "next"]


def test_monitor_symbol_index_and_packed_updates():
    m = Monitor("y > 0 and x > 1")
    assert m.symbol_index("x") == 0
    assert m.symbol_index("y") == 1
    assert m.symbol_index("z") is None
    with pytest.raises(EvaluationError, match="^the packed update slice has 1 values but the formula needs 2$"):
        m.update_packed(0, [3.0])
    assert m.update_packed(0, [3.0, 1.0, 9.0]).value == 1.0
    assert m.update_packed(1, (4, 2)).value == 2.0
    assert m.update_packed(2, np.array([5.0, 0.5])).value == 0.5


def test_monitor_time_order_and_reset():
    m = Monitor("x > 0")
    m.update(5, {"x": 1})
    with pytest.raises(EvaluationError, match="trace times must strictly increase, but time 5 does not follow 5"):
        m.update(5, {"x": 1})
    with pytest.raises(EvaluationError, match="time 4 does not follow 5"):
        m.update_packed(4, [1.0])
    m.reset()
    assert m.update(0, {"x": 2}).value == 2


@pytest.mark.parametrize("call,exc,match", [
    (lambda m: m.update(0, [1, 2]), TypeError, "argument 'values'"),
    (lambda m: m.update_packed(0, "12"), TypeError, "argument 'values'"),
    (lambda m: m.update("soon", {"x": 1}), TypeError, "argument 'time'"),
    (lambda m: m.update(0, {1: 2.0}), TypeError, "^'int' object cannot be cast as 'str'$"),
    (lambda m: m.update(0, {"x": "one"}), TypeError, None),
    # an ignored key is still a name: one without a UTF-8 form is refused
    (lambda m: m.update(0, {"x": 1, "\ud800": 2}), UnicodeEncodeError, "surrogates not allowed"),
    (lambda m: m.update(0, {}), SemanticError,
     "^no value available for variable `x`; add a signal named `x` to the trace, or include it in the streaming update$"),
    (lambda m: m.update(0, {"y": 1.0}), SemanticError, "variable `x`"),
    (lambda m: m.update(0, {"x": math.nan}), EvaluationError, "^a trace value was not finite: NaN$"),
    (lambda m: m.update(0, {"x": -math.inf}), EvaluationError, "^a trace value was not finite: -inf$"),
    (lambda m: m.update(math.inf, {"x": 1}), EvaluationError, "^a trace time was not finite: inf$"),
    (lambda m: m.update_packed(math.nan, [1.0]), EvaluationError, "^a trace time was not finite: NaN$"),
    (lambda m: m.symbol_index(3), TypeError, "argument 'name'"),
    (lambda m: m.robustness([1, 2]), TypeError, "argument 'trace'"),
])
def test_monitor_update_errors(call, exc, match):
    m = Monitor("x > 0")
    with pytest.raises(exc, match=match):
        call(m)
    # A failed update accepted nothing: time 0 is still free.
    assert m.update(0, {"x": 1}).value == 1


def test_update_values_accept_float_conversions():
    class Reading:
        def __float__(self):
            return 2.5

    class Count:
        def __index__(self):
            return 3

    class DictSubclass(dict):
        pass

    m = Monitor("x > y")
    assert m.update(0, {"x": Reading(), "y": 1}).value == 1.5
    assert m.update(1, DictSubclass(x=Count(), y=0.5)).value == 2.5
    assert m.update(2, {"y": 1, "x": True, "unrelated": 9}).value == 0


def test_update_values_the_conversion_error_reaches_the_caller():
    class Broken:
        def __float__(self):
            raise ValueError("sensor offline")

    with pytest.raises(ValueError, match="^sensor offline$"):
        Monitor("x > 0").update(0, {"x": Broken()})


def test_nonfinite_value_is_reported_before_the_time():
    m = Monitor("x > 0")
    m.update(5, {"x": 1})
    with pytest.raises(EvaluationError, match="value was not finite"):
        m.update(1, {"x": math.nan})


def test_division_by_zero_inside_the_tree_advances_the_clock():
    m = OnlineMonitor("1 / x > 0")
    with pytest.raises(EvaluationError, match="^division by zero while evaluating `1 / x`$"):
        m.update(1, {"x": 0})
    with pytest.raises(EvaluationError, match="does not follow"):
        m.update(1, {"x": 2})
    assert m.update(2, {"x": 2}).value == 0.5


# ------------------------------------------------------------ OnlineMonitor

def test_online_monitor_basics():
    m = OnlineMonitor("always[0,1](x > 0)")
    r = m.update(0, {"x": 2})
    assert not r.resolved and r.upper == 2
    with pytest.raises(EvaluationError, match="does not follow"):
        m.update(0, {"x": 2})
    assert repr(OnlineMonitor("x + y > z")) == "OnlineMonitor(variables=3)"
    xy = OnlineMonitor("x > 0 and y > 0")
    assert xy.symbol_index("y") == 1
    assert xy.symbol_index("w") is None
    assert xy.variable_count == 2
    assert xy.last_probability() is None
    xy.update(0, {"x": 1, "y": 1})
    assert xy.last_probability() is None


@pytest.mark.parametrize("arg,exc,match", [
    (42, TypeError, "^expected a Formula or its string$"),
    ("x >", ParseError, "parse error"),
    ("P>=0.9(x > 0)", SemanticError, "probabilistic operators need the statistical monitor"),
    ("historically[0,5](eventually[0,1](x > 0))", SemanticError, "future-time operator nested inside"),
    ("next(x > 0) and y > 0", SemanticError, "boolean junction mixing"),
])
def test_online_monitor_construction_errors(arg, exc, match):
    with pytest.raises(exc, match=match):
        OnlineMonitor(arg)


# ------------------------------------------------------------- MultiMonitor

def test_multi_monitor_entries():
    mm = MultiMonitor()
    assert repr(mm) == "MultiMonitor(formulas=0)"
    assert mm.update(0, {}) == {}
    mm.add("a", "x > 0")
    mm.add("b", "eventually[0,1](y > 0)")
    mm.add("a", "y > 0")
    assert len(mm) == 3 and mm.ids == ["a", "b", "a"]
    assert repr(mm) == "MultiMonitor(formulas=3)"
    out = mm.update(0, {"x": 1, "y": -2})
    assert list(out) == ["a", "b"]
    assert out["a"].value == -2
    assert verdicts([out["b"]]) == [pending(-2, INF)]
    assert mm.probabilities() == {"a": None, "b": None}
    assert mm.probability("a") is None and mm.probability("zzz") is None
    assert mm.remove("a") is True
    assert mm.ids == ["b", "a"]
    assert mm.remove("zzz") is False
    mm.reset()
    assert mm.update(0, {"x": 1, "y": 3})["a"].value == 3


def test_multi_monitor_failure_advances_the_others():
    mm = MultiMonitor()
    mm.add("div", "x / y > 0")
    mm.add("plain", "x > 0")
    with pytest.raises(EvaluationError, match="division by zero while evaluating `x / y`"):
        mm.update(1, {"x": 1, "y": 0})
    # the second entry advanced to time 1
    with pytest.raises(EvaluationError, match="does not follow"):
        mm.update(1, {"x": 1, "y": 1})


def test_multi_monitor_entries_start_their_own_streams():
    mm = MultiMonitor()
    mm.add("early", "x > 0")
    mm.update(5, {"x": 1})
    mm.add("late", "always[0,1](x > 0)")
    out = mm.update(6, {"x": 2})
    assert out["early"].value == 2 and out["late"].upper == 2


@pytest.mark.parametrize("call,exc,match", [
    (lambda mm: mm.add("a", 42), TypeError, "^'int' object cannot be cast as 'Formula'$"),
    (lambda mm: mm.add(1, "x > 0"), TypeError, "argument 'id'"),
    (lambda mm: mm.add("a", "x >"), ParseError, "parse error"),
    (lambda mm: mm.add("a", "P>=0.5(x > 0)"), SemanticError, "statistical monitor"),
    (lambda mm: mm.update(0, [("x", 1)]), TypeError, "argument 'values'"),
    (lambda mm: mm.remove(None), TypeError, "argument 'id'"),
])
def test_multi_monitor_errors(call, exc, match):
    mm = MultiMonitor()
    with pytest.raises(exc, match=match):
        call(mm)
    assert len(mm) == 0


# --------------------------------------------------------------- threads

@pytest.mark.parametrize("make,use,path", [
    (lambda: Monitor("x > 0"), lambda m: m.update(0, {"x": 1}), "_korvel::monitor::Monitor"),
    (lambda: Monitor("x > 0"), lambda m: m.last_probability(), "_korvel::monitor::Monitor"),
    (lambda: OnlineMonitor("x > 0"), lambda m: m.update_packed(0, [1.0]), "_korvel::monitor::OnlineMonitor"),
    (lambda: OnlineMonitor("x > 0"), lambda m: m.variable_count, "_korvel::monitor::OnlineMonitor"),
    (lambda: MultiMonitor(), lambda m: m.add("a", "x > 0"), "_korvel::monitor::MultiMonitor"),
    (lambda: MultiMonitor(), lambda m: len(m), "_korvel::monitor::MultiMonitor"),
])
def test_use_from_another_thread_is_a_fault(make, use, path):
    m = make()
    box = run_in_thread(lambda: use(m))
    err = box.get("error")
    assert err is not None
    assert not isinstance(err, (Exception, korvel.KorvelError))
    assert f"{path} is unsendable, but sent to another thread" in str(err)
    # the object is unchanged and still usable on its own thread
    if isinstance(m, MultiMonitor):
        assert len(m) == 0
    else:
        assert m.update(0, {"x": 1}).value == 1


def test_borrow_conflict_during_conversion():
    m = OnlineMonitor("x > 0")

    class Sneaky:
        def __float__(self):
            m.reset()
            return 1.0

    with pytest.raises(RuntimeError, match="Already"):
        m.update(0, {"x": Sneaky()})


# --------------------------------------------------------------- docstrings

DOCS = [
    (Monitor, "robustness", "robustness($self, trace)\n--\n\n"),
    (Monitor, "robustness_signal", "robustness_signal($self, trace)\n--\n\n"),
    (Monitor, "violations", "violations($self, trace)\n--\n\n"),
    (Monitor, "update", "update($self, time, values)\n--\n\n"),
    (Monitor, "update_packed", "update_packed($self, time, values)\n--\n\n"),
    (Monitor, "symbol_index", "symbol_index($self, name)\n--\n\n"),
    (Monitor, "reset", "reset($self)\n--\n\n"),
    (Monitor, "last_probability",
     "last_probability($self)\n--\n\nThe satisfaction probability estimated at the last update."),
    (OnlineMonitor, "update", "update($self, time, values)\n--\n\n"),
    (OnlineMonitor, "update_packed", "update_packed($self, time, values)\n--\n\n"),
    (OnlineMonitor, "run", "run($self, trace)\n--\n\nReplay a whole trace, returning the per-sample verdict."),
    (OnlineMonitor, "symbol_index", "symbol_index($self, name)\n--\n\n"),
    (OnlineMonitor, "reset", "reset($self)\n--\n\n"),
    (OnlineMonitor, "last_probability",
     "last_probability($self)\n--\n\nThe satisfaction probability estimated at the last update."),
    (MultiMonitor, "add", "add($self, id, formula)\n--\n\n"),
    (MultiMonitor, "remove", "remove($self, id)\n--\n\n"),
    (MultiMonitor, "reset", "reset($self)\n--\n\n"),
    (MultiMonitor, "update",
     "update($self, time, values)\n--\n\nAdvance every formula to `time` and return each verdict keyed by id."),
    (MultiMonitor, "probability",
     "probability($self, id)\n--\n\nThe last satisfaction probability for the formula with this id."),
    (MultiMonitor, "probabilities", "probabilities($self)\n--\n\nEach formula's last probability keyed by id."),
]


@pytest.mark.parametrize("cls,name,doc", DOCS, ids=[f"{c.__name__}.{n}" for c, n, _ in DOCS])
def test_method_signatures_and_docs(cls, name, doc):
    method = getattr(cls, name)
    signature, _, description = doc.partition("\n--\n\n")
    assert method.__text_signature__ == signature[len(name):]
    assert (method.__doc__ or "") == description
