"""Reading speed of trace files: a 10^6-row CSV file and MATLAB files, and of a
CSV text with a very wide header; with --arrays, of Trace(times, {"x": array})
from float64 arrays instead.

Usage: PYTHONPATH=build/python /usr/bin/python3 bench/trace_read.py [rows] [repeats]
       PYTHONPATH=build/python /usr/bin/python3 bench/trace_read.py --arrays [--rounds R] [--against DIR] [BUILD_DIR]

Writes the files into a temporary directory, reads each with Trace.from_path
several times and reports the best time and the rows read per second.

--arrays times Trace(times, {"x": x}) at n = 10^4 ... 10^7 (times and x fresh
NumPy arrays, the trace dropped after each call), in ns per sample per
column. Each measurement runs in a child process of its own, so that each
starts with the same heap, and with --against DIR every round runs this build
(BUILD_DIR, build/python by default) and the build in DIR one after the
other, alternating which goes first; it prints the best and the median over
the rounds of each, and the median of the per-round ratios (this build over
DIR's).
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile

import numpy as np
import scipy.io

from _korvel import Trace
from timing import best_with_result


def write_csv(path, t, columns):
    with open(path, "w") as f:
        f.write("time," + ",".join(columns) + "\n")
        data = np.column_stack([t] + list(columns.values()))
        # Shortest round-trip digits, as exported data usually has.
        for row in data.tolist():
            f.write(",".join(map(repr, row)))
            f.write("\n")


ARRAY_CHILD = """
import sys, time
sys.path.insert(0, sys.argv[1])
import numpy as np
from _korvel import Trace
n, repeats = int(sys.argv[2]), int(sys.argv[3])
t = np.arange(n, dtype=float)
x = np.random.default_rng(5).standard_normal(n)
best = float("inf")
for _ in range(repeats):
    start = time.perf_counter()
    Trace(t, {"x": x})
    best = min(best, time.perf_counter() - start)
print(best / n / 2 * 1e9)
"""


def array_construction(argv):
    parser = argparse.ArgumentParser(prog="trace_read.py --arrays")
    parser.add_argument("build", nargs="?", default="build/python")
    parser.add_argument("--against", help="another build's python directory, run alternately")
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args(argv)
    builds = {"this": os.path.abspath(args.build)}
    if args.against:
        builds["against"] = os.path.abspath(args.against)
    sizes = [10 ** 4, 10 ** 5, 10 ** 6, 10 ** 7]
    results = {name: {n: [] for n in sizes} for name in builds}
    for r in range(args.rounds):
        for n in sizes:
            # About 0.3 s of calls per measurement, at least five.
            repeats = max(5, min(2000, 3 * 10 ** 6 // n))
            order = list(builds.items())
            if r % 2:
                order.reverse()
            for name, path in order:
                out = subprocess.run([sys.executable, "-c", ARRAY_CHILD, path, str(n), str(repeats)],
                                     capture_output=True, text=True, check=True)
                results[name][n].append(float(out.stdout))
    print(f"Trace(times, {{'x': array}}), ns per sample per column, {args.rounds} rounds; load {os.getloadavg()[0]:.1f}")
    header = f"{'n':>9}" + "".join(f"{name + ' best':>14}{name + ' median':>16}" for name in builds)
    print(header + (f"{'ratio':>8}" if args.against else ""))
    for n in sizes:
        row = f"{n:>9}" + "".join(f"{min(results[k][n]):>14.2f}{statistics.median(results[k][n]):>16.2f}"
                                  for k in builds)
        if args.against:
            ratios = [a / b for a, b in zip(results["this"][n], results["against"][n])]
            row += f"{statistics.median(ratios):>8.2f}"
        print(row)


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--arrays":
        array_construction(sys.argv[2:])
        return
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    repeats = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    rng = np.random.default_rng(7)
    t = np.arange(rows) * 1e-3
    columns = {"speed": rng.normal(20.0, 3.0, rows), "angle": np.sin(t)}
    with tempfile.TemporaryDirectory() as d:
        files = []
        csv = os.path.join(d, "run.csv")
        write_csv(csv, t, columns)
        files.append(("csv", csv))
        for compressed in (False, True):
            mat = os.path.join(d, "run_z.mat" if compressed else "run.mat")
            scipy.io.savemat(mat, {"time": t, **columns}, do_compression=compressed)
            files.append(("mat compressed" if compressed else "mat", mat))
        print(f"{'file':<16}{'MB':>8}{'best s':>10}{'rows/s':>14}")
        for label, path in files:
            seconds, trace = best_with_result(lambda: Trace.from_path(path), repeats)
            assert len(trace) == rows and trace.variables == ["angle", "speed"]
            mb = os.path.getsize(path) / 1e6
            print(f"{label:<16}{mb:>8.1f}{seconds:>10.3f}{rows / seconds:>14,.0f}")

    # Wide text: many columns named in descending order over a few rows and
    # many blank lines; the cost must stay linear in the size of the text.
    width = 100_000
    text = "time," + ",".join(f"c{i:07d}" for i in range(width, 0, -1)) + "\n"
    text += "0," * width + "1\n" + "\n" * 100_000
    seconds, trace = best_with_result(lambda: Trace.from_csv(text), repeats)
    assert len(trace) == 1 and len(trace.variables) == width
    print(f"{'csv wide text':<16}{len(text) / 1e6:>8.1f}{seconds:>10.3f}{width / seconds:>14,.0f} columns/s")


if __name__ == "__main__":
    main()
