"""Resampling and ring-buffer costs seen from Python.

Run: PYTHONPATH=build/python /usr/bin/python3 bench/resample.py
"""
import numpy as np

from korvel import Interpolation, RingBuffer, Trace
from timing import per_call


def main():
    rows = []
    for n in (1000, 100000):
        times = np.arange(n) * 0.01
        trace = Trace(times, {f"s{c}": np.sin(times * (c + 1)) for c in range(8)})
        queries = (np.arange(n) + 0.5) * (times[-1] / n)
        number = max(1, 200000 // n)
        for kind in (Interpolation.Linear, Interpolation.ZeroOrderHold, Interpolation.CubicSpline):
            rows.append((f"resample {kind!r}, {n} x 8", "trace.resample(q, k)", number,
                         {"trace": trace, "q": queries, "k": kind}))
            rows.append((f"prepared {kind!r}, {n} x 8", "p.resample(q)", number,
                         {"p": trace.prepare(kind), "q": queries}))
    rb = RingBuffer(1024)
    for i in range(2048):
        rb.push(i, 1.0)
    clock = iter(range(2048, 10**9))
    rows.append(("RingBuffer.push (evicting)", "rb.push(next(c), 1.0)", 200000, {"rb": rb, "c": clock}))
    rows.append(("RingBuffer.mean", "rb.mean()", 200000, {"rb": rb}))
    rows.append(("RingBuffer.at_time", "rb.at_time(t)", 200000, {"rb": rb, "t": 1500.0}))
    for label, stmt, number, names in rows:
        print(f"{label:48s} {per_call(stmt, number, names) * 1e6:12.2f} us")


if __name__ == "__main__":
    main()
