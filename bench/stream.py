"""Per-sample cost of streaming from Python.

OnlineMonitor.update (dict per sample), update_packed (list per sample) and
run (a whole trace in one call) for a 3-operator and a 10-operator formula,
MultiMonitor.update with 100 formulas under one clock, and whole streams of
10,000 and 200,000 samples through windows over the whole history fed a
falling signal (their cost per sample must not grow with the stream).
Prints ns per sample. Run with PYTHONPATH=build/python /usr/bin/python3 bench/stream.py.
"""

import math

from korvel import MultiMonitor, OnlineMonitor, Trace
from timing import best_of

THREE = "always[0,1](x > 0 and eventually[0,0.5](y < 2))"
TEN = ("((always[0,1](x > 0) and eventually[0,2](y < 1)) or "
       "(historically[0,1](z > -1) and once[0,0.5](x < 5))) and "
       "not((x > 0) since[0,1] (y > 0))")

N = 20000
DT = 0.01


def samples(n):
    xs, ys, zs = [], [], []
    for i in range(n):
        t = DT * i
        xs.append(math.sin(t * 3.1))
        ys.append(math.cos(t * 1.7) * 2)
        zs.append(math.sin(t * 0.3 + 1))
    return [DT * i for i in range(n)], xs, ys, zs


def report(label, seconds, n):
    print(f"{label:<44} {seconds / n * 1e9:10.1f} ns/sample")


def bench_formula(name, text):
    times, xs, ys, zs = samples(N)
    dicts = [{"x": x, "y": y, "z": z} for x, y, z in zip(xs, ys, zs)]
    rows = [[x, y, z] for x, y, z in zip(xs, ys, zs)]
    trace = Trace(times, {"x": xs, "y": ys, "z": zs})
    m = OnlineMonitor(text)
    # Slot order is the ascending order of the names: the rows give x, y, z,
    # and a formula without z ignores the surplus value.
    assert [m.symbol_index(v) for v in "xyz"][:m.variable_count] == list(range(m.variable_count))

    def by_dict():
        m.reset()
        for t, d in zip(times, dicts):
            m.update(t, d)

    def by_packed():
        m.reset()
        for t, r in zip(times, rows):
            m.update_packed(t, r)

    def by_run():
        m.reset()
        m.run(trace)

    report(f"{name} OnlineMonitor.update", best_of(by_dict), N)
    report(f"{name} OnlineMonitor.update_packed", best_of(by_packed), N)
    report(f"{name} OnlineMonitor.run", best_of(by_run), N)


def bench_multi():
    n = 2000
    times, xs, ys, zs = samples(n)
    dicts = [{"x": x, "y": y, "z": z} for x, y, z in zip(xs, ys, zs)]
    mm = MultiMonitor()
    for k in range(100):
        mm.add(f"f{k}", THREE if k % 2 == 0 else TEN)

    def tick():
        mm.reset()
        for t, d in zip(times, dicts):
            mm.update(t, d)

    report("MultiMonitor(100 formulas).update", best_of(tick), n)


UNBOUNDED_PAST = "((x > 0) since (y > 0)) and once(y > 0) and historically[0.5, inf](y < 2000000)"


def bench_unbounded_past():
    # One update_packed per sample, keeping no verdict: a list of every
    # verdict (as `run` returns) costs more per sample the longer it grows.
    for n in (10000, 200000):
        times = [DT * i for i in range(n)]
        rows = [[1e7, 1e6 - i] for i in range(n)]
        m = OnlineMonitor(UNBOUNDED_PAST)

        def stream():
            m.reset()
            for t, r in zip(times, rows):
                m.update_packed(t, r)

        report(f"unbounded past, {n} samples: update_packed", best_of(stream), n)


if __name__ == "__main__":
    bench_formula("3 operators:", THREE)
    bench_formula("10 operators:", TEN)
    bench_multi()
    bench_unbounded_past()
