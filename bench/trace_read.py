"""Reading speed of trace files: a 10^6-row CSV file and MATLAB files, and of a
CSV text with a very wide header; with --arrays, of Trace(times, {"x": array})
from float64 arrays instead.

Usage: PYTHONPATH=build/python /usr/bin/python3 bench/trace_read.py [rows] [repeats]
       PYTHONPATH=build/python /usr/bin/python3 bench/trace_read.py --arrays [--rounds R] [--against DIR] [BUILD_DIR]
       PYTHONPATH=build/python /usr/bin/python3 bench/trace_read.py --ingest [--rows N] [--rounds R] [--against DIR] [BUILD_DIR]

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

--ingest times Trace.from_path against pandas.read_csv (its default C
engine, and float_precision="round_trip", the one that reads every value
exactly) on two kinds of recording, each written as CSV and as TSV: a time
column and 4 columns of 17 significant digits over many magnitudes, and a
time column and 8 columns of a logger with 6 significant digits (10^6 rows
by default), and the 17-digit CSV once more with its last cell quoted, a
file the fast reading declines at its last record. Every measurement runs in
a child process of its own that reads the file twice and reports the faster
read; the rounds go over every file and reader in turn, the order rotating
from round to round, and the table shows each reader's best over the rounds
and its ratio to pandas' default engine. pandas is skipped when it is not
installed; with --against DIR the build in DIR is timed in the same rounds.
With --cores N every child runs on N of the processors the script may use.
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


INGEST_CHILD = """
import sys, time
sys.path.insert(0, sys.argv[1])
reader, path = sys.argv[2], sys.argv[3]
sep = "\\t" if path.endswith(".tsv") else ","
if reader == "korvel":
    from _korvel import Trace
    read = lambda: Trace.from_path(path)
else:
    import pandas
    options = {"float_precision": "round_trip"} if reader == "round_trip" else {}
    read = lambda: pandas.read_csv(path, sep=sep, **options)
best = float("inf")
for _ in range(2):
    start = time.perf_counter()
    read()
    best = min(best, time.perf_counter() - start)
print(best)
"""


def write_delimited(path, header, columns, formats, sep):
    """Writes the columns (NumPy arrays) as delimited text, one printf-style
    format per column."""
    with open(path, "w") as f:
        f.write(sep.join(header) + "\n")
        rows = len(columns[0])
        step = 100_000
        line = sep.join(formats) + "\n"
        for start in range(0, rows, step):
            block = zip(*(c[start:start + step].tolist() for c in columns))
            f.write("".join(line % row for row in block))


def ingest_files(d, rows):
    """The two kinds of recording, each as CSV and as TSV: [(label, path)]."""
    rng = np.random.default_rng(41)
    t = np.arange(rows) * 1e-3
    # 17 significant digits over twenty orders of magnitude, either sign.
    wide = [rng.choice([-1.0, 1.0], rows) * rng.uniform(1, 10, rows) * 10.0 ** rng.integers(-10, 10, rows)
            for _ in range(4)]
    # A logger: a few physical quantities, two small signed ones, two counters.
    u = np.arange(rows) * 0.01
    logger = [rng.normal(50, 20, rows) for _ in range(4)] + [rng.normal(0, 1, rows) for _ in range(2)] + \
             [np.floor(rng.uniform(0, 10 ** 5, rows)) for _ in range(2)]
    files = []
    for sep, ext in ((",", "csv"), ("\t", "tsv")):
        path = os.path.join(d, f"digits17.{ext}")
        write_delimited(path, ["time", "a", "b", "c", "d"], [t] + wide, ["%r"] + ["%.17g"] * 4, sep)
        files.append((f"17 digits {ext}", path))
    for sep, ext in ((",", "csv"), ("\t", "tsv")):
        path = os.path.join(d, f"logger.{ext}")
        names = ["time"] + [f"ch{i}" for i in range(8)]
        write_delimited(path, names, [u] + logger, ["%.2f"] + ["%.6g"] * 8, sep)
        files.append((f"logger {ext}", path))
    # The 17-digit CSV with its last cell quoted: the fast reading takes
    # every record but the last, which needs the record reader.
    path = os.path.join(d, "digits17_quoted.csv")
    with open(files[0][1], "rb") as f:
        text = f.read()
    head, last = text.rstrip(b"\n").rsplit(b"\n", 1)
    cells = last.split(b",")
    cells[-1] = b'"' + cells[-1] + b'"'
    with open(path, "wb") as f:
        f.write(head + b"\n" + b",".join(cells) + b"\n")
    files.append(("17 digits quoted", path))
    return files


def ingest(argv):
    parser = argparse.ArgumentParser(prog="trace_read.py --ingest")
    parser.add_argument("build", nargs="?", default="build/python")
    parser.add_argument("--against", help="another build's python directory, timed in the same rounds")
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--cores", type=int, help="run every child on this many processors")
    args = parser.parse_args(argv)
    cpus = sorted(os.sched_getaffinity(0))
    if args.cores:
        cpus = cpus[:args.cores]
    pin = (lambda: os.sched_setaffinity(0, cpus)) if args.cores else None
    readers = [("korvel", "korvel", os.path.abspath(args.build))]
    if args.against:
        readers.append(("against", "korvel", os.path.abspath(args.against)))
    try:
        import pandas  # noqa: F401  (only to learn whether it is there)
        readers += [("pandas", "default", ""), ("round_trip", "round_trip", "")]
    except ImportError:
        print("pandas is not installed: timing korvel alone")
    with tempfile.TemporaryDirectory() as d:
        files = ingest_files(d, args.rows)
        times = {(f, r[0]): [] for f, _ in files for r in readers}
        jobs = [(f, path, r) for f, path in files for r in readers]
        loads = []
        for k in range(args.rounds):
            shift = k % len(readers)
            for label, path, (name, reader, build) in jobs[shift:] + jobs[:shift]:
                out = subprocess.run([sys.executable, "-c", INGEST_CHILD, build, reader, path],
                                     capture_output=True, text=True, check=True, preexec_fn=pin)
                times[(label, name)].append(float(out.stdout))
            loads.append(os.getloadavg()[0])
        print(f"Trace.from_path and pandas.read_csv, best of {args.rounds} rounds (each the faster of two "
              f"reads), {args.rows} rows, {len(cpus)} processors; load {min(loads):.1f} to {max(loads):.1f}")
        header = f"{'file':<18}{'MB':>7}" + "".join(f"{name + ' s':>14}" for name, _, _ in readers)
        has_pandas = any(name == "pandas" for name, _, _ in readers)
        ratios = [name for name in ("korvel", "against") if has_pandas and any(r[0] == name for r in readers)]
        print(header + "".join(f"{name + '/pandas':>16}" for name in ratios))
        for label, path in files:
            best = {name: min(times[(label, name)]) for name, _, _ in readers}
            row = f"{label:<18}{os.path.getsize(path) / 1e6:>7.1f}" + "".join(
                f"{best[name]:>14.3f}" for name, _, _ in readers)
            row += "".join(f"{best[name] / best['pandas']:>16.2f}" for name in ratios)
            print(row)


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--arrays":
        array_construction(sys.argv[2:])
        return
    if len(sys.argv) > 1 and sys.argv[1] == "--ingest":
        ingest(sys.argv[2:])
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
