"""Cost of the binding layer's call path and conversions.

Run: PYTHONPATH=build/python /usr/bin/python3 bench/binding.py
Uses the test-only module _korvel_testing, built beside _korvel.
"""
import numpy as np

import _korvel_testing as t
from timing import per_call


def main():
    box = t.Box(1.0)
    rows = [
        ("call, 1 float argument", "t.f64(1.5)", 200000, {}),
        ("call, 2 positional + 2 keyword", "t.signature(1, 2, c=3, d=4)", 200000, {}),
        ("method with shared borrow", "box.read()", 200000, {"box": box}),
        ("field read", "box.value", 200000, {"box": box}),
        ("field write", "box.value = 2.0", 200000, {"box": box}),
    ]
    for n in (1000, 1000000):
        values = list(np.arange(n, dtype=float))
        rows += [
            (f"float list of {n}", "t.float_count(v)", max(1, 2000000 // n), {"v": values}),
            (f"float64 array of {n}", "t.float_count(v)", max(1, 2000000 // n), {"v": np.array(values)}),
            (f"array result of {n}", "t.array(k)", max(1, 2000000 // n), {"k": n}),
        ]
    for label, stmt, number, names in rows:
        seconds = per_call(stmt, number, {"t": t, **names})
        print(f"{label:36s} {seconds * 1e9:12.0f} ns")


if __name__ == "__main__":
    main()
