"""The robustness methods of Formula, the classes FormulaBank and Interval."""
import math
import threading

import numpy as np
import pytest

from helpers import same, trace
from korvel import (Config, EvaluationError, Formula, FormulaBank, Interval, Monitor, ParseError, SemanticError,
                    TimeMode, Trace)

EMPTY = "cannot evaluate robustness over an empty trace; add at least one timed sample first"
NONLINEAR = "unsupported: dense-time evaluation needs linear predicates; rewrite it or use discrete robustness"
NEEDS_STATS = ("the probabilistic operator `P` needs statistical evaluation; "
               "deterministic robustness is undefined for it")


# (formula, times, signals, robustness at the first sample, signal)
DISCRETE = [
    ("x > 0", [0, 1, 2], {"x": [1, -2, 3]}, 1, [1, -2, 3]),
    ("x == 3", [0], {"x": [3]}, -0.0, [-0.0]),
    ("x != 3", [0], {"x": [3]}, 0.0, [0.0]),
    ("next(x > 0)", [0], {"x": [5]}, -math.inf, [-math.inf]),
    ("eventually[1, 2](x > 0)", [0, 5], {"x": [1, 2]}, -math.inf, [-math.inf, -math.inf]),
    ("always[1, 2](x > 0)", [0, 5], {"x": [1, 2]}, math.inf, [math.inf, math.inf]),
    ("(x > 0 until[0, inf] y > 0)", [0, 1, 2], {"x": [1, 1, -1], "y": [-5, -5, 2]}, 1, [1, 1, 2]),
    ("(x > 0 since[0, 1] y > 0)", [0, 1, 2], {"x": [9, 4, -1], "y": [2, -3, 5]}, 2, [2, 2, 5]),
    ("historically[0, 1](x > 0)", [0, 1, 2], {"x": [3, 1, 2]}, 3, [3, 1, 1]),
]


@pytest.mark.parametrize("text,times,signals,start,values", DISCRETE)
def test_discrete_robustness(text, times, signals, start, values):
    f = Formula.parse(text)
    t = Trace(times, signals)
    assert same(f.robustness(t), start)
    got = f.robustness_signal(t)
    assert isinstance(got, np.ndarray) and got.dtype == np.float64 and got.ndim == 1
    assert len(got) == len(times)
    assert all(same(float(g), w) for g, w in zip(got, values))


def test_upper_window_edge_is_widened_by_1e_9():
    f = Formula.parse("eventually[0, 1](x > 0)")
    assert f.robustness(trace([0, 1 + 1e-9], x=[-1, 5])) == 5
    assert f.robustness(trace([0, 1 + 2e-9], x=[-1, 5])) == -1


def test_robustness_reads_only_up_to_the_horizon():
    # y is 0 only beyond the window of the first sample.
    t = trace([0, 1, 2, 3], x=[1, 1, 1, 1], y=[1, 1, 1, 0])
    f = Formula.parse("eventually[0, 1](x / y > 0)")
    assert f.robustness(t) == 1
    with pytest.raises(EvaluationError, match="division by zero while evaluating `x / y`"):
        f.robustness_signal(t)


@pytest.mark.parametrize("method", ["robustness", "robustness_signal", "violations",
                                    "robustness_dense", "robustness_dense_signal"])
def test_empty_trace(method):
    with pytest.raises(EvaluationError) as e:
        getattr(Formula.parse("x > 0"), method)(Trace([]))
    assert e.value.args == (EMPTY,)


@pytest.mark.parametrize("method", ["robustness", "robustness_signal", "violations",
                                    "robustness_dense", "robustness_dense_signal"])
def test_errors_map_to_exceptions(method):
    t = trace([0, 1], x=[1, 2])
    with pytest.raises(EvaluationError) as e:
        getattr(Formula.parse("P >= 0.9 (x > 0)"), method)(t)
    assert e.value.args == (NEEDS_STATS,)
    with pytest.raises(SemanticError, match="no value available for variable `z`"):
        getattr(Formula.parse("z > 0"), method)(t)


@pytest.mark.parametrize("method", ["robustness", "robustness_signal", "violations",
                                    "robustness_dense", "robustness_dense_signal"])
def test_trace_argument_must_be_a_trace(method):
    f = Formula.parse("x > 0")
    with pytest.raises(TypeError) as e:
        getattr(f, method)(f)
    assert str(e.value) == "argument 'trace': 'Formula' object cannot be cast as 'Trace'"
    assert getattr(f, method)(trace=trace([0], x=[1])) is not None


def test_violations():
    f = Formula.parse("x > 0")
    spans = f.violations(trace([0, 1, 2, 3], x=[1, -1, -2, 3]))
    assert len(spans) == 1 and isinstance(spans[0], Interval)
    assert (spans[0].start, spans[0].end) == (1.0, 2.0)
    spans = f.violations(trace([0, 1, 2, 3, 4.5], x=[-1, 1, -1, 2, -3]))
    assert [(s.start, s.end) for s in spans] == [(0, 0), (2, 2), (4.5, 4.5)]
    assert f.violations(trace([0, 1], x=[0, 1])) == []
    # A NaN robustness ends a span.
    g = Formula.parse("sqrt(x) < 1")
    spans = g.violations(trace([0, 1, 2, 3, 4], x=[4, 9, -1, 16, 4]))
    assert [(s.start, s.end) for s in spans] == [(0, 1), (3, 4)]


def test_interval_class():
    span = Formula.parse("x > 0").violations(trace([1, 2.5, 3], x=[-1, -1, 1]))[0]
    assert repr(span) == "Interval(start=1, end=2.5)"
    assert type(span).__doc__ == "A time span [start, end] where a property does not hold."
    with pytest.raises(AttributeError):
        span.start = 0
    with pytest.raises(TypeError):
        Interval()


def test_dense_robustness():
    t = trace([0, 1], x=[0, 2])
    assert same(Formula.parse("x == 1").robustness_dense(t), -1)
    assert list(Formula.parse("x == 1").robustness_dense_signal(t)) == [-1, -1]
    # Held last value where discrete time has no sample in the window.
    f = Formula.parse("eventually[5, 10](x > 0)")
    assert f.robustness_dense(trace([0, 1], x=[3, 4])) == 4
    assert f.robustness(trace([0, 1], x=[3, 4])) == -math.inf
    # Dense `<` at equality is -0, discrete 0.
    g = Formula.parse("x < 3")
    assert same(g.robustness_dense(trace([0], x=[3])), -0.0)
    assert same(g.robustness(trace([0], x=[3])), 0.0)
    s = Formula.parse("(x > 0 and y > 0)").robustness_dense_signal(trace([0, 1], x=[-1, 1], y=[1, -1]))
    assert list(s) == [-1, -1]


@pytest.mark.parametrize("text,message", [
    ("x * y > 0", NONLINEAR),
    ("abs(x) > 1", NONLINEAR),
    ("next(x > 0)", "unsupported: next in dense time; use discrete robustness for it"),
])
def test_dense_refusals(text, message):
    with pytest.raises(SemanticError) as e:
        Formula.parse(text).robustness_dense(trace([0, 1], x=[1, 2], y=[1, 1]))
    assert e.value.args == (message,)


def test_dense_accepts_linear_predicates():
    t = trace([0, 1], x=[1, 2])
    assert Formula.parse("2 * x - 3 > 0").robustness_dense(t) == -1
    assert Formula.parse("x / 4 > 1").robustness_dense(t) == -0.75
    with pytest.raises(EvaluationError, match="division by zero"):
        Formula.parse("x / 0 > 1").robustness_dense(t)


def test_signal_has_the_trace_length_even_when_infinite():
    s = Formula.parse("always[2, 3](x > 0)").robustness_signal(trace([0, 1, 2], x=[1, 2, 3]))
    assert len(s) == 3 and list(s) == [3, math.inf, math.inf]


DOCS = {
    "robustness": "robustness($self, trace)\n--\n\nRobustness of the trace under discrete-time semantics.",
    "robustness_signal": "robustness_signal($self, trace)\n--\n\nRobustness at every sample.",
    "violations": "violations($self, trace)\n--\n\nThe time spans where the formula does not hold.",
    "robustness_dense": "robustness_dense($self, trace)\n--\n\nRobustness under dense-time semantics.",
    "robustness_dense_signal": "robustness_dense_signal($self, trace)\n--\n\n",
}


@pytest.mark.parametrize("name,doc", sorted(DOCS.items()))
def test_formula_method_docstrings(name, doc):
    signature, description = doc.split("\n--\n\n")
    method = getattr(Formula, name)
    assert method.__text_signature__ == signature[len(name):]
    assert method.__doc__ == (description or None)


# Results of 2 MiB and more take the blocks of freed results, which still
# hold what those held: every value must be written again. A freed result
# filled with a NaN no evaluation makes must leave no trace in the next one.
LARGE = (1 << 18) + 7  # just over 2 MiB of float64
POISON = np.array([0x7FF4DEADBEEF0001], dtype=np.int64).view(np.float64)[0]


@pytest.fixture(scope="module")
def large_trace():
    rng = np.random.default_rng(7)
    times = np.cumsum(rng.uniform(0.1, 2.0, LARGE))
    y = rng.standard_normal(LARGE)
    return Trace(times, {"x": rng.standard_normal(LARGE), "y": y, "z": np.where(np.arange(LARGE) < LARGE - 1, y, 0.0)})


def free_poisoned_on_another_thread(result):
    result[:] = POISON
    box = [result]
    del result
    worker = threading.Thread(target=box.clear)
    worker.start()
    worker.join()


def same_bits(a, b):
    return a.shape == b.shape and np.array_equal(a.view(np.int64), b.view(np.int64))


@pytest.mark.parametrize("method", ["robustness_signal", "robustness_dense_signal"])
@pytest.mark.parametrize("text", [
    "always[0, 100](x > 0)",
    "eventually[0, 100](always[0, 10](x > y))",
    "(x > 0 until[0, 5] y > 0)",
    "historically[0, 20](x - y > 0.5)",
    "eventually(x > 2)",
])
def test_large_results_overwrite_reused_blocks(large_trace, method, text):
    f = Formula.parse(text)
    first = getattr(f, method)(large_trace)
    want = first.copy()
    free_poisoned_on_another_thread(first)
    assert same_bits(getattr(f, method)(large_trace), want)


@pytest.mark.parametrize("time", [TimeMode.Discrete, TimeMode.Dense])
def test_monitor_large_results_overwrite_reused_blocks(large_trace, time):
    f = Formula.parse("eventually[0, 100](always[0, 10](x > y))")
    want = f.robustness_signal(large_trace) if time == TimeMode.Discrete else f.robustness_dense_signal(large_trace)
    m = Monitor(f, Config(time))
    free_poisoned_on_another_thread(m.robustness_signal(large_trace))
    assert same_bits(m.robustness_signal(large_trace), want)


def test_large_result_of_a_failed_evaluation_is_given_back(large_trace):
    f = Formula.parse("always[0, 10](x > 0)")
    want = f.robustness_signal(large_trace)
    free_poisoned_on_another_thread(f.robustness_signal(large_trace))
    # The division by the last sample's zero fails after the result's block
    # was taken (and its pages faulted in on a helper thread).
    with pytest.raises(EvaluationError, match="division by zero"):
        Formula.parse("x / z > 0").robustness_signal(large_trace)
    assert same_bits(f.robustness_signal(large_trace), want)


# --- FormulaBank ------------------------------------------------------------

def test_new_bank_is_empty():
    bank = FormulaBank()
    assert len(bank) == 0 and bank.ids == [] and repr(bank) == "FormulaBank(formulas=0)"
    assert bank.robustness(Trace([])) == {}
    assert bank.robustness_dense(Trace([])) == {}


def test_bank_keeps_insertion_order():
    bank = FormulaBank()
    assert bank.add("b", "x > 0") is None
    bank.add("a", Formula.parse("y > 0"))
    assert bank.ids == ["b", "a"] and repr(bank) == "FormulaBank(formulas=2)"
    t = trace([0, 1], x=[2, 3], y=[-1, 4])
    assert list(bank.robustness(t).items()) == [("b", 2), ("a", -1)]
    assert list(bank.robustness_dense(t).items()) == [("b", 2), ("a", -1)]


def test_bank_repeated_id_keeps_the_last_value_at_the_first_place():
    bank = FormulaBank()
    bank.add("a", "x > 0")
    bank.add("b", "x > 1")
    bank.add("a", "x > 5")
    assert len(bank) == 3 and bank.ids == ["a", "b", "a"]
    assert list(bank.robustness(trace([0], x=[2])).items()) == [("a", -3), ("b", 1)]


def test_bank_formula_is_a_copy():
    f = Formula.parse("x > 0")
    bank = FormulaBank()
    bank.add(id="k", formula=f)
    del f
    assert bank.robustness(trace([0], x=[4])) == {"k": 4}


def test_bank_add_refusals():
    bank = FormulaBank()
    with pytest.raises(TypeError) as e:
        bank.add("a", 3)
    assert str(e.value) == "'int' object cannot be cast as 'Formula'"
    with pytest.raises(ParseError):
        bank.add("a", "x >")
    with pytest.raises(TypeError, match="argument 'id'"):
        bank.add(1, "x > 0")
    assert len(bank) == 0


def test_bank_first_failing_entry_decides():
    bank = FormulaBank()
    bank.add("ok", "x > 0")
    bank.add("bad", "z > 0")
    bank.add("worse", "P >= 0.5 (x > 0)")
    with pytest.raises(SemanticError, match="variable `z`"):
        bank.robustness(trace([0], x=[1]))
    with pytest.raises(EvaluationError) as e:
        bank.robustness(Trace([]))
    assert e.value.args == (EMPTY,)
    assert len(bank) == 3


def test_bank_docstrings():
    assert FormulaBank.__doc__ == "A batch of named formulas evaluated together over one trace."
    assert FormulaBank.__text_signature__ == "()"
    assert FormulaBank.add.__text_signature__ == "($self, id, formula)"
    assert FormulaBank.add.__doc__ is None
    assert FormulaBank.robustness.__text_signature__ == "($self, trace)"
    assert FormulaBank.robustness.__doc__ == "The robustness of every formula over `trace`, keyed by id."
    assert FormulaBank.robustness_dense.__doc__ is None
