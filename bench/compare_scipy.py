"""This library beside vectorised NumPy/SciPy baselines, on the same data in
the same run.

Run: PYTHONPATH=build/python /usr/bin/python3 bench/compare_scipy.py [--huge] [--csv-rows N]

Robustness: the full discrete robustness signal (returned as a new NumPy
array) of each formula below over random data with unit sample spacing,
against the same windows computed by scipy.ndimage's minimum_filter1d /
maximum_filter1d over the predicate's difference. n = 10^4 ... 10^6, and
10^7 with --huge. Each row is the best of a few runs. The baseline is timed
twice: in this process, and in a child process on the same data whose glibc
malloc is tuned to reuse freed memory (no mmap'd blocks, the heap never
trimmed: TUNED_MALLOC below), where its fresh temporaries cost nothing to
touch. The ratio is this library's time, in this process with the allocator
as it is, over the tuned baseline's (below 1: this library is faster). The
baseline's window is checked against the library's results once per size.

Flatness (with --huge): the discrete signal, and after the dense table the
dense one, at 10^7 against 10^5 in interleaved rounds, with 10^5 timed both
warm (its data in the cache from the call before) and cold.

Dense time: robustness_dense_signal and robustness_dense (the single value
at the first sample) beside the discrete ones, for every formula above.

Trace construction: Trace(times, {"x": array}) against a NumPy copy of both
arrays plus a finiteness check (ns per sample per column).

CSV: Trace.from_path on a generated file of N rows (default 10^6) by 4 columns
of 17 significant digits, against pandas.read_csv with its default engine and
with float_precision="round_trip", when pandas is installed (the rows are
skipped otherwise).

Both sides run with the process's allocator as it is: glibc's malloc with its
default settings unless MALLOC_* variables say otherwise (they are printed),
and transparent huge pages as the kernel offers them (printed).
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

import numpy as np
from scipy.ndimage import maximum_filter1d, minimum_filter1d

from korvel import Formula, Trace
from timing import best_of, best_with_result

FORMULAS = [
    ("always[0,100](x > 0)", ("min", 100, None)),
    ("eventually[0,100](always[0,10](x > y))", ("max", 100, ("min", 10))),
    ("always[0,1000](x > 0)", ("min", 1000, None)),
    ("eventually[0,1000](always[0,100](x > y))", ("max", 1000, ("min", 100))),
]


def window(kind, length, values):
    """kind over [i, i + length] (unit spacing), the end held: a forward window."""
    f = minimum_filter1d if kind == "min" else maximum_filter1d
    # origin shifts the window of size length + 1 so that it starts at i.
    return f(values, size=length + 1, origin=-(length // 2), mode="nearest")


def baseline(spec, x, y):
    kind, length, inner = spec
    if inner is None:
        return window(kind, length, x)
    return window(kind, length, window(inner[0], inner[1], x - y))


# glibc's malloc taking every block from the heap and never giving the heap
# back, so that a freed temporary's pages are reused by the next allocation.
TUNED_MALLOC = {"MALLOC_MMAP_MAX_": "0", "MALLOC_TRIM_THRESHOLD_": str(1 << 40)}


def robustness_data(n):
    rng = np.random.default_rng(12345 + n)
    return np.arange(n, dtype=float), rng.standard_normal(n), rng.standard_normal(n)


def baseline_times(sizes, repeats):
    """{n: [seconds per formula]} of the baseline in this process."""
    out = {}
    for n in sizes:
        _, x, y = robustness_data(n)
        out[n] = [best_of(lambda: baseline(spec, x, y), repeats) for _, spec in FORMULAS]
    return out


def tuned_baseline_times(sizes, repeats):
    """baseline_times measured in a child process under TUNED_MALLOC."""
    env = dict(os.environ, **TUNED_MALLOC)
    args = [sys.executable, os.path.abspath(__file__), "--baseline-child",
            ",".join(map(str, sizes)), "--repeats", str(repeats)]
    done = subprocess.run(args, env=env, check=True, capture_output=True, text=True)
    return {int(n): v for n, v in json.loads(done.stdout).items()}


def allocator_settings():
    names = sorted(k for k in os.environ if k.startswith("MALLOC_") or k == "GLIBC_TUNABLES")
    tuned = ", ".join(f"{k}={os.environ[k]}" for k in names) or "none (glibc defaults)"
    try:
        with open("/sys/kernel/mm/transparent_hugepage/enabled") as f:
            thp = f.read().strip()
    except OSError:
        thp = "unknown"
    return tuned, thp


def robustness_rows(sizes, repeats):
    tuned = tuned_baseline_times(sizes, repeats)
    print(f"{'formula':44} {'n':>9} {'korvel':>10} {'scipy':>10} {'tuned':>10} {'ratio':>7}"
          "   (ns/sample; ratio = korvel / tuned scipy)")
    for n in sizes:
        t, x, y = robustness_data(n)
        trace = Trace(t, {"x": x, "y": y})
        for k, (text, spec) in enumerate(FORMULAS):
            f = Formula.parse(text)
            ours, got = best_with_result(lambda: f.robustness_signal(trace), repeats)
            base, want = best_with_result(lambda: baseline(spec, x, y), repeats)
            # Away from the end (where the library's windows shrink and the
            # baseline holds the last value) both compute the same minima.
            reach = spec[1] + (spec[2][1] if spec[2] else 0)
            if n > reach and not np.array_equal(got[: n - reach], want[: n - reach]):
                print(f"  MISMATCH for {text} at n={n}")
            tb = tuned[n][k]
            print(f"{text:44} {n:>9} {ours / n * 1e9:>10.2f} {base / n * 1e9:>10.2f} "
                  f"{tb / n * 1e9:>10.2f} {ours / tb:>7.2f}")
    print()


def flatness_rows(repeats, method="robustness_signal"):
    """The full signal's ns/sample at 10^7 against 10^5, in rounds.

    The tables that time each size on their own do so minutes apart, so the
    ratio of two rows carries the machine's drift, and at 10^5 the repeated
    calls find the trace and the result in the cache (2.4 MB), where at 10^7
    they stream from memory. Here every round times one call of each: 10^5
    warm (right after an untimed call on the same data), 10^5 cold (after
    writing a buffer larger than the last-level cache) and 10^7; each column
    is the best of the rounds. `method` is the Formula method timed."""
    small, large = 10 ** 5, 10 ** 7
    traces = {}
    for n in (small, large):
        t, x, y = robustness_data(n)
        traces[n] = Trace(t, {"x": x, "y": y})
    evict = np.zeros(1 << 24)  # 128 MiB
    print(f"{method:44} {'1e5 warm':>9} {'1e5 cold':>9} {'1e7':>9} {'/warm':>7} {'/cold':>7}"
          "   (ns/sample, best of rounds)")
    for text, _ in FORMULAS:
        signal = getattr(Formula.parse(text), method)
        best = {"warm": float("inf"), "cold": float("inf"), "large": float("inf")}
        for _ in range(repeats):
            signal(traces[small])
            start = time.perf_counter()
            signal(traces[small])
            best["warm"] = min(best["warm"], time.perf_counter() - start)
            evict += 1.0
            start = time.perf_counter()
            signal(traces[small])
            best["cold"] = min(best["cold"], time.perf_counter() - start)
            start = time.perf_counter()
            signal(traces[large])
            best["large"] = min(best["large"], time.perf_counter() - start)
        warm, cold = best["warm"] / small * 1e9, best["cold"] / small * 1e9
        big = best["large"] / large * 1e9
        print(f"{text:44} {warm:>9.2f} {cold:>9.2f} {big:>9.2f} {big / warm:>7.2f} {big / cold:>7.2f}")
    print()


def dense_rows(sizes, repeats):
    rng = np.random.default_rng(777)
    print(f"{'formula':44} {'n':>9} {'discrete':>10} {'dense':>10} {'ratio':>7}   (ns/sample, full signal)")
    singles = []
    for n in sizes:
        t = np.arange(n, dtype=float)
        trace = Trace(t, {"x": rng.standard_normal(n), "y": rng.standard_normal(n)})
        for text, _ in FORMULAS:
            f = Formula.parse(text)
            disc = best_of(lambda: f.robustness_signal(trace), repeats)
            dense = best_of(lambda: f.robustness_dense_signal(trace), repeats)
            print(f"{text:44} {n:>9} {disc / n * 1e9:>10.2f} {dense / n * 1e9:>10.2f} {dense / disc:>7.2f}")
            one_disc = best_of(lambda: f.robustness(trace), 5)
            one_dense = best_of(lambda: f.robustness_dense(trace), 5)
            singles.append((text, n, one_disc, one_dense))
    print()
    print(f"{'single value at the start':44} {'n':>9} {'discrete':>10} {'dense':>10} {'ratio':>7}   (us/call)")
    for text, n, one_disc, one_dense in singles:
        print(f"{text:44} {n:>9} {one_disc * 1e6:>10.2f} {one_dense * 1e6:>10.2f} {one_dense / one_disc:>7.2f}")
    print()


def construction_rows(sizes, repeats):
    print(f"{'construction':44} {'n':>9} {'korvel':>10} {'numpy':>10} {'ratio':>7}   (ns/sample/column)")
    rng = np.random.default_rng(5)
    for n in sizes:
        t = np.arange(n, dtype=float)
        x = rng.standard_normal(n)

        def numpy_copy():
            a, b = t.copy(), x.copy()
            return bool(np.isfinite(a).all() and np.isfinite(b).all() and (np.diff(a) > 0).all())

        ours = best_of(lambda: Trace(t, {"x": x}), repeats)
        base = best_of(numpy_copy, repeats)
        print(f"{'Trace(times, {x: array})':44} {n:>9} {ours / n / 2 * 1e9:>10.2f} "
              f"{base / n / 2 * 1e9:>10.2f} {ours / base:>7.2f}")
    print()


def csv_rows(rows, repeats):
    try:
        import pandas
    except ImportError:
        print("CSV: pandas is not installed; the CSV comparison is skipped")
        return
    rng = np.random.default_rng(9)
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "trace.csv")
        data = np.column_stack([np.arange(rows, dtype=float) * 0.001] + [rng.standard_normal(rows) for _ in range(3)])
        np.savetxt(path, data, fmt="%.17g", delimiter=",", header="time,a,b,c", comments="")
        size_mb = os.path.getsize(path) / 1e6
        ours = best_of(lambda: Trace.from_path(path), repeats)
        fast = best_of(lambda: pandas.read_csv(path), repeats)
        exact = best_of(lambda: pandas.read_csv(path, float_precision="round_trip"), repeats)
        print(f"CSV of {rows} rows x 4 columns, {size_mb:.1f} MB")
        print(f"{'reader':44} {'seconds':>10} {'Mrows/s':>10} {'vs korvel':>10}")
        for name, s in (("Trace.from_path", ours), ("pandas.read_csv (default engine)", fast),
                        ("pandas.read_csv (round_trip)", exact)):
            print(f"{name:44} {s:>10.3f} {rows / s / 1e6:>10.2f} {s / ours:>10.2f}")
    print()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--huge", action="store_true", help="also run n = 10^7")
    parser.add_argument("--csv-rows", type=int, default=10 ** 6)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--baseline-child", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.baseline_child:
        sizes = [int(n) for n in args.baseline_child.split(",")]
        print(json.dumps(baseline_times(sizes, args.repeats)))
        return
    sizes = [10 ** 4, 10 ** 5, 10 ** 6] + ([10 ** 7] if args.huge else [])
    tuned, thp = allocator_settings()
    print(f"date {time.strftime('%Y-%m-%d')}, {os.cpu_count()} cpus, Python {sys.version.split()[0]}, "
          f"NumPy {np.__version__}")
    print(f"allocator: malloc tuning {tuned}; transparent huge pages: {thp}")
    print("tuned baseline: a child process with " + ", ".join(f"{k}={v}" for k, v in TUNED_MALLOC.items()))
    print()
    robustness_rows(sizes, args.repeats)
    if args.huge:
        flatness_rows(max(args.repeats, 7))
    dense_rows(sizes, args.repeats)
    if args.huge:
        flatness_rows(max(args.repeats, 7), "robustness_dense_signal")
    construction_rows(sizes, args.repeats)
    csv_rows(args.csv_rows, args.repeats)


if __name__ == "__main__":
    main()
