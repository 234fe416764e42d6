"""Reading speed of trace files: a 10^6-row CSV file and MATLAB files, and of a
CSV text with a very wide header.

Usage: PYTHONPATH=build/python /usr/bin/python3 bench/trace_read.py [rows] [repeats]

Writes the files into a temporary directory, reads each with Trace.from_path
several times and reports the best time and the rows read per second.
"""
import os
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


def main():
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
