import math

import numpy as np
import pytest

from korvel import Config, EvaluationError, Monitor, OnlineMonitor, SemanticError, TimeMode, Trace

from test_monitor import VERDICT_CASES, verdicts, exact, pending

INF = math.inf


@pytest.mark.parametrize("text,samples,expected", VERDICT_CASES)
def test_run_matches_update(text, samples, expected):
    m = OnlineMonitor(text)
    names = sorted({k for _, v in samples for k in v if m.symbol_index(k) is not None})
    times = [t for t, _ in samples]
    trace = Trace(times, {n: [v[n] for _, v in samples] for n in names})
    assert verdicts(m.run(trace)) == expected


# ------------------------------------------------------------- Monitor offline

def offline_trace():
    return Trace([0.0, 1.0, 2.0, 3.0], {"x": [1.0, -1.0, -2.0, 3.0]})


def test_monitor_offline_discrete():
    m = Monitor("x > 0")
    t = offline_trace()
    assert m.robustness(t) == 1.0
    sig = m.robustness_signal(t)
    assert isinstance(sig, np.ndarray) and sig.dtype == np.float64
    assert sig.tolist() == [1.0, -1.0, -2.0, 3.0]
    spans = m.violations(t)
    assert len(spans) == 1
    assert (spans[0].start, spans[0].end) == (1, 2)
    assert repr(spans[0]) == "Interval(start=1, end=2)"


def test_monitor_offline_dense_near_the_top_of_the_range():
    # Differences of these values overflow a double; the dense signal must
    # still read the sample values and report the violated sample.
    t = Trace([0, 1, 2], {"x": [9e307, -9e307, 9e307]})
    m = Monitor("x > 0", Config(TimeMode.Dense))
    assert m.robustness_signal(t).tolist() == [9e307, -9e307, 9e307]
    assert [(s.start, s.end) for s in m.violations(t)] == [(1, 1)]


@pytest.mark.parametrize("method", ["robustness", "robustness_signal", "violations"])
def test_monitor_offline_empty_trace(method):
    m = Monitor("x > 0")
    with pytest.raises(EvaluationError, match="^cannot evaluate robustness over an empty trace"):
        getattr(m, method)(Trace([], {"x": []}))


def test_monitor_offline_probabilistic_formula():
    with pytest.raises(EvaluationError, match="the probabilistic operator `P` needs statistical evaluation"):
        Monitor("P>=0.9(x > 0)").robustness(Trace([0.0], {"x": [1.0]}))


def test_monitor_offline_leaves_the_stream_alone():
    m = Monitor("x > 0")
    m.update(10, {"x": 1})
    m.robustness(offline_trace())
    with pytest.raises(EvaluationError, match="does not follow"):
        m.update(10, {"x": 1})


def test_online_run():
    m = OnlineMonitor("eventually(x > 0)")
    with pytest.raises(SemanticError, match="variable `x`"):
        m.run(Trace([0.0, 1.0], {"y": [1.0, 2.0]}))
    # nothing was fed
    assert m.update(0, {"x": -1}).lower == -1
    m.reset()

    w = OnlineMonitor("always[0,1](x > 0)")
    t = Trace([0.0, 1.0, 2.0], {"x": [5.0, 3.0, 4.0], "unused": [0.0, 0.0, 0.0]})
    first = w.run(t)
    assert verdicts(first) == [pending(-INF, 5), exact(3), exact(3)]
    with pytest.raises(EvaluationError, match="does not follow"):
        w.run(t)
    w.reset()
    assert verdicts(w.run(t)) == verdicts(first)
    w.reset()
    assert w.run(Trace([], {"x": []})) == []
    with pytest.raises(TypeError, match="argument 'trace'"):
        w.run({"x": [1.0]})


def test_online_run_failure_keeps_fed_samples():
    m = OnlineMonitor("1 / x > 0")
    with pytest.raises(EvaluationError, match="division by zero"):
        m.run(Trace([0.0, 1.0, 2.0], {"x": [1.0, 0.0, 2.0]}))
    with pytest.raises(EvaluationError, match="time 1 does not follow 1"):
        m.update(1, {"x": 1})
    assert m.update(1.5, {"x": 4}).value == 0.25




# ------------------------------------- streaming verdicts against offline ones

def spoken_of(times, k, lag):
    """The sample a verdict at sample k speaks of: the latest at or before t - lag (else the first)."""
    return max([j for j in range(k + 1) if times[j] <= times[k] - lag + 1e-9], default=0)


@pytest.mark.parametrize("text,lag", [
    ("(z > 0) implies eventually[0, 0.25](x > 0)", 0.25),
    ("always[0, 1]((z > 0) implies eventually[0, 0.25](x > 0))", 1.25),
    ("eventually[0.05, 0.3](x > 0) and always[0, 0.15](z < 0.5)", 0.3),
])
@pytest.mark.parametrize("clock", ["10 Hz", "jittered"])
def test_stream_verdicts_are_the_offline_values_at_their_samples(text, lag, clock):
    rng = np.random.default_rng(1)
    n = 200
    if clock == "10 Hz":
        t = np.round(np.arange(n) * 0.1, 10)
    else:
        t = np.cumsum(rng.uniform(0.05, 0.15, n))
    z = rng.choice([-1.0, 1.0], n)
    x = rng.normal(0, 1, n)
    trace = Trace(t, {"x": x, "z": z})
    offline = Monitor(text).robustness_signal(trace)
    m = OnlineMonitor(text)
    streamed = [m.update(float(a), {"x": float(b), "z": float(c)}) for a, b, c in zip(t, x, z)]
    m.reset()
    assert verdicts(m.run(trace)) == verdicts(streamed)
    times = t.tolist()
    resolved = 0
    for k, r in enumerate(streamed):
        want = offline[spoken_of(times, k, lag)]
        if r.resolved:
            assert r.value == want, (k, r.value, want)
            resolved += 1
        else:
            assert r.lower <= want <= r.upper, (k, r.lower, r.upper, want)
    assert resolved > n * 3 // 4
