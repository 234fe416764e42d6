"""Offline robustness from Python: ns per sample, discrete and dense time.

Run: PYTHONPATH=build/python /usr/bin/python3 bench/robustness.py [max_exponent]

Formulas: always[0, 100](x > 0), eventually[0, 10](always[0, 5](x > y)), an
Until and a Since, over traces of 10^4, 10^6 and 10^7 samples (up to
10^max_exponent, default 7). Each row reports the best of a few runs of
robustness_signal / robustness_dense_signal, and robustness (the value at the
first sample, evaluated up to the horizon only) per call, averaged over 1000
calls.

Then Until and Since over windows that cover the trace and unbounded ones,
beside the same operators over [0, 10], on 10^4 to 10^6 samples (signals
only): the cost per sample should not depend on the window length.
"""
import sys

import numpy as np

from korvel import Formula, Trace
from timing import best_of

FORMULAS = [
    "always[0, 100](x > 0)",
    "eventually[0, 10](always[0, 5](x > y))",
    "(x > 0 until[0, 10] y > 0)",
    "(x > 0 since[0, 10] y > 0)",
]

LONG_WINDOWS = [
    "(x > 0 until[0, 10] y > 0)",
    "(x > 0 until[0, 1e6] y > 0)",
    "(x > 0 until[1, inf] y > 0)",
    "(x > 0 since[0, 10] y > 0)",
    "(x > 0 since[0, 1e6] y > 0)",
    "(x > 0 since[0, inf] y > 0)",
]


def long_windows(top):
    for exponent in (4, 5, 6):
        if exponent > top:
            continue
        n = 10 ** exponent
        i = np.arange(n, dtype=float)
        trace = Trace(i, {"x": np.sin(0.01 * i) + 0.2, "y": np.cos(0.013 * i)})
        for text in LONG_WINDOWS:
            f = Formula.parse(text)
            discrete = best_of(lambda: f.robustness_signal(trace), 3) / n * 1e9
            dense = best_of(lambda: f.robustness_dense_signal(trace), 3) / n * 1e9
            print(f"n=10^{exponent} {text:42s} discrete {discrete:8.1f} ns/sample"
                  f"  dense {dense:8.1f} ns/sample")


def main():
    top = int(sys.argv[1]) if len(sys.argv) > 1 else 7
    for exponent in (4, 6, 7):
        if exponent > top:
            continue
        n = 10 ** exponent
        i = np.arange(n, dtype=float)
        trace = Trace(i, {"x": np.sin(0.01 * i) + 0.2, "y": np.cos(0.013 * i)})
        repeats = 5 if n <= 10 ** 6 else 2
        for text in FORMULAS:
            f = Formula.parse(text)
            discrete = best_of(lambda: f.robustness_signal(trace), repeats) / n * 1e9
            dense = best_of(lambda: f.robustness_dense_signal(trace), repeats) / n * 1e9
            start = best_of(lambda: [f.robustness(trace) for _ in range(1000)], 3) / 1000 * 1e6
            print(f"n=10^{exponent} {text:42s} discrete {discrete:8.1f} ns/sample"
                  f"  dense {dense:8.1f} ns/sample  at start {start:8.1f} us")
    long_windows(top)


if __name__ == "__main__":
    main()
