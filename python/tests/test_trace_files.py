"""Trace.from_csv, Trace.from_tsv and Trace.from_path over generated files."""
import decimal
import math
import os
import pathlib
import random
import sqlite3
import struct
import subprocess
import sys
import zlib

import numpy as np
import pytest
import scipy.io

from _korvel import EvaluationError, Trace
from helpers import trace_columns

PREFIX = "could not read trace: "


# ---- text held in a string ----

@pytest.mark.parametrize("method, text, times, expected", [
    (Trace.from_csv, "t,x\n0,1\n1,2", [0, 1], {"x": [1, 2]}),
    (Trace.from_csv, "time,speed\n", [], {"speed": []}),
    (Trace.from_csv, "x,t,Time\n1,2,3", [3], {"t": [2], "x": [1]}),
    (Trace.from_csv, "\ufefftime,x\r\n0, 1 \r\n\r\n1,\t2", [0, 1], {"x": [1, 2]}),
    (Trace.from_csv, 't,"a,b"\n"2.5",1', [2.5], {"a,b": [1]}),
    (Trace.from_csv, "t,\u00e9\n0,1", [0], {"\u00e9": [1]}),
    (Trace.from_tsv, "t\tx,y\n0\t1\n", [0], {"x,y": [1]}),
])
def test_text(method, text, times, expected):
    trace = method(text)
    assert trace.times.tolist() == times
    assert trace_columns(trace) == expected


@pytest.mark.parametrize("method, text, message", [
    (Trace.from_csv, "", "the input has no columns"),
    (Trace.from_csv, "\n\n", "the input has no columns"),
    (Trace.from_csv, "t,x\n0,", "row 2: could not parse x value ''"),
    (Trace.from_csv, "timestamp,x\nabc,1", "row 2: could not parse time value 'abc'"),
    (Trace.from_csv, "t,x\n0,1,2", "row 2: CSV error: record 1 (line: 2, byte: 4): found record with 3 "
                                   "fields, but the previous record has 2 fields"),
    # The byte position counts the UTF-8 bytes of the text.
    (Trace.from_csv, "t,\u00e9\n0", "row 2: CSV error: record 1 (line: 2, byte: 5): found record with 1 "
                                    "fields, but the previous record has 2 fields"),
    (Trace.from_csv, "t,x\nnan,1", "a trace time was not finite: NaN"),
    (Trace.from_csv, "t,x\n0,inf", "a trace value was not finite: inf"),
    (Trace.from_csv, "t,x\n0,1\n2,1\n1,1", "trace times must strictly increase, but time 1 does not follow 2"),
    (Trace.from_csv, 't,x\n0,"1,5"', "row 2: could not parse x value '1,5'"),
    (Trace.from_tsv, "t\tx\n0\t1,5", "row 2: could not parse x value '1,5'"),
])
def test_text_errors(method, text, message):
    with pytest.raises(EvaluationError) as e:
        method(text)
    assert str(e.value) == PREFIX + message


@pytest.mark.parametrize("call, message", [
    (lambda: Trace.from_csv(5), "argument 'text': 'int' object cannot be cast as 'str'"),
    (lambda: Trace.from_tsv(b"t\n1"), "argument 'text': 'bytes' object cannot be cast as 'str'"),
    (lambda: Trace.from_path(pathlib.Path("a.csv")), "argument 'path': 'PosixPath' object cannot be cast as 'str'"),
    (lambda: Trace.from_path(b"a.csv"), "argument 'path': 'bytes' object cannot be cast as 'str'"),
])
def test_argument_types(call, message):
    with pytest.raises(TypeError) as e:
        call()
    assert str(e.value) == message


# ---- delimited files and the extension table ----

@pytest.mark.parametrize("name, text", [
    ("a.csv", "t,x\n0,1\n1,2\n"),
    ("a.CSV", "t,x\n0,1\n1,2\n"),
    ("a.txt", "t,x\n0,1\n1,2\n"),
    ("archive.tar.Tsv", "t\tx\n0\t1\n1\t2\n"),
])
def test_delimited_files(tmp_path, name, text):
    path = tmp_path / name
    path.write_text(text)
    trace = Trace.from_path(str(path))
    assert trace.times.tolist() == [0, 1]
    assert trace_columns(trace) == {"x": [1, 2]}


@pytest.mark.parametrize("name, message", [
    ("a.h5", "HDF5 files need the `hdf5` feature enabled"),
    ("a.hdf5", "HDF5 files need the `hdf5` feature enabled"),
    ("a.pq", "Parquet files need the `parquet` feature enabled"),
    ("a.parquet", "Parquet files need the `parquet` feature enabled"),
    ("a.ipc", "Arrow IPC files need the `arrow` feature enabled"),
    ("a.arrow", "Arrow IPC files need the `arrow` feature enabled"),
    ("a.feather", "Arrow IPC files need the `arrow` feature enabled"),
    ("a.MCAP", "MCAP files need the `mcap` feature enabled"),
    ("a.xlsx", "unrecognized file extension 'xlsx'"),
    ("data", "unrecognized file extension ''"),
    (".csv", "unrecognized file extension ''"),
    ("data.", "unrecognized file extension ''"),
    ("missing.csv", "could not open the file: No such file or directory"),
    ("missing.mat", "could not open the file: No such file or directory"),
    ("x\0.csv", "could not open the file: path contains a NUL byte"),
    ("x\0.mat", "could not open the file: path contains a NUL byte"),
    ("x\0.db", "could not open the database: path contains a NUL byte"),
])
def test_refusals(tmp_path, name, message):
    with pytest.raises(EvaluationError) as e:
        Trace.from_path(str(tmp_path / "nothing") + "/" + name)
    assert str(e.value) == PREFIX + message


def test_missing_database(tmp_path):
    path = str(tmp_path / "missing.sqlite3")
    with pytest.raises(EvaluationError) as e:
        Trace.from_path(path)
    assert str(e.value) == PREFIX + "could not open the database: unable to open database file: " + path
    assert not os.path.exists(path)


# Read in a child process with a time limit and a memory cap, so that a
# reader that waits on a FIFO or reads a device without end fails the test
# instead of hanging it or exhausting the machine.
READ_IN_CHILD = """
import resource, sys
resource.setrlimit(resource.RLIMIT_AS, (2 << 30, 2 << 30))
from _korvel import EvaluationError, Trace
try:
    Trace.from_path(sys.argv[1])
except EvaluationError as e:
    print(e)
"""

NOT_REGULAR = {
    "csv": "could not open the file: not a regular file",
    "tsv": "could not open the file: not a regular file",
    "mat": "could not open the file: not a regular file",
    "db": "could not open the database: not a regular file",
}


@pytest.mark.parametrize("ext", sorted(NOT_REGULAR))
@pytest.mark.parametrize("kind", ["fifo", "zero"])
def test_only_regular_files_are_read(tmp_path, kind, ext):
    path = tmp_path / f"{kind}.{ext}"
    if kind == "fifo":
        os.mkfifo(path)
    else:
        os.symlink("/dev/zero", path)
    r = subprocess.run([sys.executable, "-c", READ_IN_CHILD, str(path)], capture_output=True, text=True,
                       timeout=60)
    assert r.returncode == 0, r.stderr
    assert r.stdout == PREFIX + NOT_REGULAR[ext] + "\n"


@pytest.mark.parametrize("ext, message", [
    ("csv", "could not open the file: Is a directory"),
    ("mat", "could not open the file: Is a directory"),
    ("db", "could not open the database: Is a directory"),
])
def test_directories_are_refused(tmp_path, ext, message):
    path = tmp_path / f"folder.{ext}"
    path.mkdir()
    with pytest.raises(EvaluationError) as e:
        Trace.from_path(str(path))
    assert str(e.value) == PREFIX + message


def test_delimited_file_error_names_the_row(tmp_path):
    path = tmp_path / "bad.csv"
    path.write_bytes(b"t,x\n0,1\n1,\xff\n")
    with pytest.raises(EvaluationError) as e:
        Trace.from_path(str(path))
    assert str(e.value) == PREFIX + (
        "row 3: CSV parse error: record 2 (line 3, field: 1, byte: 8): invalid utf-8: "
        "invalid UTF-8 in field 1 near byte index 0")



def random_cells(rng, count):
    """Decimal texts of every length and magnitude Python's float() reads."""
    cells = []
    for _ in range(count):
        kind = rng.randrange(6)
        if kind == 0:
            cells.append(repr(rng.uniform(-1, 1) * 10.0 ** rng.randrange(-300, 300)))
        elif kind == 1:
            cells.append("%.17g" % (rng.uniform(-10, 10) * 10.0 ** rng.randrange(-12, 12)))
        elif kind == 2:
            cells.append("%.6g" % rng.gauss(0, 100))
        elif kind == 3:  # more digits than a double holds, exponents far out
            digits = "".join(rng.choice("0123456789") for _ in range(rng.randrange(18, 30)))
            cells.append(f"{rng.choice(['', '-', '+'])}{digits[:3]}.{digits[3:]}e{rng.randrange(-330, 300)}")
        elif kind == 4:  # subnormals and the edges of the range
            cells.append(rng.choice(["4.9e-324", "2.2250738585072011e-308", "1.7976931348623157e308",
                                     "-2.4703282292062328e-324", "1e-320", "0.0000", "-0"]))
        else:
            cells.append(f" {rng.randrange(-10 ** 6, 10 ** 6)}.{rng.randrange(10 ** 5)} ")
    return cells


@pytest.mark.parametrize("sep, ext", [(",", "csv"), ("\t", "tsv")])
def test_large_delimited_file_values_are_exact(tmp_path, sep, ext):
    # Several megabytes, so that the records are read in chunks.
    rng = random.Random(41)
    rows = 60_000
    columns = [random_cells(rng, rows) for _ in range(4)]
    lines = [sep.join(["time", "a", "b", "c", "d"])]
    lines += [sep.join([repr(i * 0.5)] + [c[i] for c in columns]) for i in range(rows)]
    path = tmp_path / f"big.{ext}"
    path.write_text("\r\n".join(lines) + "\n")
    trace = Trace.from_path(str(path))
    assert trace.times.tolist() == [i * 0.5 for i in range(rows)]
    for name, cells in zip("abcd", columns):
        expected = np.array([float(c) for c in cells])
        assert np.array_equal(trace[name].view(np.uint64), expected.view(np.uint64)), name


def near_halfway_cells(rng, count):
    """Decimals of 16 to 19 digits just below, at or just above the midpoint of
    two neighbouring doubles, and exact ties between integers: the values
    whose rounding is hardest to decide."""
    cells = []
    for _ in range(count):
        d = math.ldexp(rng.uniform(1, 2), rng.randrange(-1020, 1020))
        mid = (decimal.Decimal(d) + decimal.Decimal(math.nextafter(d, math.inf))) / 2
        with decimal.localcontext() as context:
            context.prec = rng.randrange(16, 20)
            context.rounding = rng.choice([decimal.ROUND_DOWN, decimal.ROUND_UP, decimal.ROUND_HALF_EVEN])
            cells.append(rng.choice(["", "-"]) + str(+mid))
        k = rng.randrange(53, 63)
        ulp = 2 ** (k - 52)
        cells.append(str(rng.randrange(2 ** k, 2 ** (k + 1)) // ulp * ulp + ulp // 2))
    return cells


def test_values_near_halfway_points_are_exact(tmp_path):
    rng = random.Random(4141)
    cells = near_halfway_cells(rng, 30_000)
    path = tmp_path / "halfway.csv"
    path.write_text("t,x\n" + "".join(f"{i},{c}\n" for i, c in enumerate(cells)))
    expected = np.array([float(c) for c in cells])
    assert np.array_equal(Trace.from_path(str(path))["x"].view(np.uint64), expected.view(np.uint64))


@pytest.mark.parametrize("bad_lines, message", [
    # The first error in file order, however the file is cut for reading.
    ({250_000: "x", 100_000: "1,2,3"},
     "row 100002: CSV error: record 100001 (line: 100002, byte: {}): found record with 3 fields, "
     "but the previous record has 2 fields"),
    ({250_000: '250000,"2"', 150_000: "150000,nan"}, "a trace value was not finite: NaN"),
    ({250_000: "5,abc", 100_000: '100000,"4,5"'}, "row 100002: could not parse x value '4,5'"),
])
def test_large_delimited_file_reports_the_first_error(tmp_path, bad_lines, message):
    lines = ["t,x"] + [f"{i},{i * 0.25}" for i in range(300_000)]
    for index, text in bad_lines.items():
        lines[index + 1] = text
    path = tmp_path / "bad.csv"
    path.write_text("\n".join(lines))
    byte = sum(len(line) + 1 for line in lines[:100_001])
    with pytest.raises(EvaluationError) as e:
        Trace.from_path(str(path))
    assert str(e.value) == PREFIX + message.format(byte)


# A wide header over many short lines: no line can hold a record of that
# width, so the read must fail at the first record without first sizing
# columns for width times lines values (3 GB for these 0.17 MB). The child
# may use only a little more address space than it has after the set-up. It
# runs on one CPU: every worker of the pool that parses the chunks reserves a
# stack and an allocation arena of its own (about 30 MB each), so on all of
# a machine's CPUs the cap would hold the pool's size instead of the read's.
WIDE_HEADER_IN_CHILD = """
import os, resource, sys
os.sched_setaffinity(0, [min(os.sched_getaffinity(0))])
from _korvel import EvaluationError, Trace
kind, text = sys.argv[1], sys.stdin.read()
def address_space():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024
limit = address_space() + (256 << 20)
resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
try:
    if kind == "file":
        Trace.from_path(sys.argv[2])
    else:
        Trace.from_csv(text)
    print("read")
except EvaluationError as e:
    print(e)
"""


@pytest.mark.parametrize("kind", ["text", "file"])
@pytest.mark.parametrize("lines", [
    ["1"] * 20_000,
    # One record of the full width among the short lines.
    [",".join(["1"] * 20_000)] + ["1"] * 20_000,
])
def test_wide_header_over_short_lines_fails_at_the_first_short_record(tmp_path, kind, lines):
    header = ",".join("c%d" % i for i in range(20_000))
    text = header + "\n" + "\n".join(lines) + "\n"
    short = next(i for i, line in enumerate(lines) if line == "1")
    byte = len(header) + 1 + sum(len(line) + 1 for line in lines[:short])
    path = tmp_path / "wide.csv"
    path.write_text(text)
    done = subprocess.run([sys.executable, "-c", WIDE_HEADER_IN_CHILD, kind, str(path)],
                          input=text if kind == "text" else "", capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout == PREFIX + (
        f"row {short + 2}: CSV error: record {short + 1} (line: {short + 2}, byte: {byte}): "
        "found record with 1 fields, but the previous record has 20000 fields\n")


# ---- MATLAB files written by scipy ----

NUMERIC = [np.float64, np.float32, np.int8, np.uint8, np.int16, np.uint16,
           np.int32, np.uint32, np.int64, np.uint64]


@pytest.mark.parametrize("compressed", [False, True])
@pytest.mark.parametrize("dtype", NUMERIC)
def test_mat_numeric_classes(tmp_path, dtype, compressed):
    path = str(tmp_path / "run.mat")
    values = np.array([0, 1, 2, 100, 7], dtype=dtype)
    scipy.io.savemat(path, {"t": np.arange(5.0).reshape(1, 5), "v": values.reshape(5, 1),
                            "label": "text", "flag": np.array([True, False, True, True, False])},
                     do_compression=compressed)
    trace = Trace.from_path(path)
    assert trace.times.tolist() == [0, 1, 2, 3, 4]
    assert trace_columns(trace) == {"flag": [1, 0, 1, 1, 0], "v": values.astype(np.float64).tolist()}


@pytest.mark.parametrize("compressed", [False, True])
def test_mat_values_as_stored(tmp_path, compressed):
    path = str(tmp_path / "run.mat")
    big = np.array([2**53 + 1, 2**63 + 2**11 + 1, 5], dtype=np.uint64)
    scipy.io.savemat(path, {"time": [0.5, 1.5, 2.5], "big": big, "f": np.float32([0.1, -0.2, 3e38]),
                            "m": np.array([[1, 2, 3]]).T, "z": np.array([1 + 2j, 3, 4])},
                     do_compression=compressed)
    trace = Trace.from_path(path)
    assert trace.times.tolist() == [0.5, 1.5, 2.5]
    assert trace["big"].tolist() == [float(2**53 + 1), float(2**63 + 2**11 + 1), 5.0]  # nearest
    assert trace["f"].tolist() == np.float32([0.1, -0.2, 3e38]).astype(np.float64).tolist()
    assert trace["m"].tolist() == [1, 2, 3]
    assert trace["z"].tolist() == [1, 3, 4]


def test_mat_time_array_chosen_by_name(tmp_path):
    path = str(tmp_path / "run.mat")
    scipy.io.savemat(path, {"a": [5, 6], "Elapsed": [1, 2], "b": [7, 8]})
    trace = Trace.from_path(path)
    assert trace.times.tolist() == [1, 2]
    assert trace.variables == ["a", "b"]


def mat_bytes(tmp_path, arrays, compressed=False):
    path = tmp_path / "source.mat"
    scipy.io.savemat(str(path), arrays, do_compression=compressed)
    return path.read_bytes()


def test_mat_failures(tmp_path):
    good = mat_bytes(tmp_path, {"t": np.arange(64.0), "x": np.arange(64.0)})
    zipped = mat_bytes(tmp_path, {"t": np.arange(64.0), "x": np.arange(64.0)}, compressed=True)
    v73 = b"MATLAB 7.3 MAT-file, Platform: GLNXA64, Created on: Mon Jan  1 00:00:00 2024 HDF5 schema 1.00 ."
    v73 = v73.ljust(116, b" ") + b"\0" * 8 + b"\x00\x02IM" + b"\x89HDF" + b"\0" * 400
    v4 = tmp_path / "v4.mat"
    scipy.io.savemat(str(v4), {"t": np.arange(3.0)}, format="4")
    cases = [
        (v73, "HDF5 files need the `hdf5` feature enabled"),
        (v4.read_bytes(), "not a readable MATLAB v5 .mat file: An error occurred while parsing the file"),
        (good[:-12], "not a readable MATLAB v5 .mat file: An error occurred while parsing the file"),
        (good[:100], "not a readable MATLAB v5 .mat file: An error occurred while parsing the file"),
        (zipped[:-20], "not a readable MATLAB v5 .mat file: An error occurred while parsing the file"),
        (b"", "not a readable MATLAB v5 .mat file: An error occurred while parsing the file"),
        (mat_bytes(tmp_path, {"t": [1, 2, 3], "x": [1, 2]}), "signal `x` has 2 samples but the trace has 3 time points"),
        (mat_bytes(tmp_path, {"s": "only text", "c": np.array(["a", "b"], dtype=object)}),
         "the file has no numeric columns"),
        (mat_bytes(tmp_path, {"t": [0, np.nan]}), "a trace time was not finite: NaN"),
    ]
    # A tag declaring more bytes than the file holds (the first element's size).
    oversized = bytearray(good)
    oversized[132:136] = (2**31).to_bytes(4, "little")
    cases.append((bytes(oversized), "not a readable MATLAB v5 .mat file: An error occurred while parsing the file"))
    # A compressed element holding bytes after its complete zlib stream.
    last_start, last_end = compressed_spans(zipped)[-1]
    assert last_end == len(zipped)
    trailing = bytearray(zipped + b"\0")
    trailing[last_start - 4:last_start] = (last_end - last_start + 1).to_bytes(4, "little")
    cases.append((bytes(trailing), "not a readable MATLAB v5 .mat file: An error occurred while parsing the file"))
    for i, (data, message) in enumerate(cases):
        path = tmp_path / f"case{i}.mat"
        path.write_bytes(data)
        with pytest.raises(EvaluationError) as e:
            Trace.from_path(str(path))
        assert str(e.value) == PREFIX + message, i


def compressed_spans(data):
    """(start, end) of the compressed bytes of each compressed element of a
    little-endian file whose elements carry full tags."""
    spans, pos = [], 128
    while pos < len(data):
        kind, size = struct.unpack_from("<II", data, pos)
        if kind == 15:
            spans.append((pos + 8, pos + 8 + size))
        pos += 8 + (size if kind == 15 else (size + 7) // 8 * 8)
    return spans


def test_mat_corrupted_compressed_elements_are_refused(tmp_path):
    # Every single-bit flip inside a compressed element that zlib refuses
    # (bad data, bad check value, a stream cut short): none may be read.
    t = np.arange(40.0)
    x = np.sin(t)
    data = mat_bytes(tmp_path, {"time": t, "x": x}, compressed=True)
    path = tmp_path / "flipped.mat"
    path.write_bytes(data)
    intact = Trace.from_path(str(path))
    assert intact.times.tolist() == t.tolist() and trace_columns(intact) == {"x": x.tolist()}
    spans = compressed_spans(data)
    assert len(spans) == 2
    for start, end in spans:
        refused = 0
        for pos in range(start, end):
            for bit in range(8):
                flipped = bytearray(data)
                flipped[pos] ^= 1 << bit
                try:
                    zlib.decompress(flipped[start:end])
                    continue
                except zlib.error:
                    pass
                path.write_bytes(flipped)
                with pytest.raises(EvaluationError) as e:
                    Trace.from_path(str(path))
                assert str(e.value) == PREFIX + "not a readable MATLAB v5 .mat file: " \
                    "An error occurred while parsing the file", (pos, bit)
                refused += 1
        assert refused > (end - start) * 4


def test_mat_unsupported_elements_are_printed(tmp_path, capfd):
    # A top-level element of type Double (9) written after the arrays.
    data = mat_bytes(tmp_path, {"t": [0.0, 1.0]}) + (9).to_bytes(4, "little") + (8).to_bytes(4, "little") + b"\0" * 8
    path = tmp_path / "extra.mat"
    path.write_bytes(data)
    trace = Trace.from_path(str(path))
    assert trace.times.tolist() == [0, 1]
    assert capfd.readouterr().out == "Unsupported variable type: Double (must be Matrix or Compressed)\n"


def test_mat_mutations_never_crash(tmp_path):
    seeds = [mat_bytes(tmp_path, {"t": np.arange(8.0), "x": np.arange(8, dtype=np.int16)}, compressed=c)
             for c in (False, True)]
    rng = random.Random(5)
    path = tmp_path / "m.mat"
    for i in range(300):
        data = bytearray(seeds[i % 2])
        for _ in range(rng.randint(1, 4)):
            data[rng.randrange(128, len(data))] = rng.randrange(256)
        if rng.random() < 0.2:
            del data[rng.randrange(128, len(data)):]
        path.write_bytes(bytes(data))
        try:
            Trace.from_path(str(path))
        except EvaluationError as e:
            assert str(e).startswith(PREFIX)


# ---- SQLite databases ----

def make_db(path, *statements):
    db = sqlite3.connect(str(path))
    for s in statements:
        db.execute(s) if isinstance(s, str) else db.executemany(*s)
    db.commit()
    db.close()
    return str(path)


@pytest.mark.parametrize("ext", ["db", "sqlite", "SQLite3"])
def test_sqlite_mixed_storage_classes(tmp_path, ext):
    path = make_db(tmp_path / f"run.{ext}",
                   "CREATE TABLE run (time REAL, speed INTEGER, label TEXT, raw BLOB, anything)",
                   ("INSERT INTO run VALUES (?, ?, ?, ?, ?)",
                    [(0, 1, "a", b"\x00", 2.5), (1.5, 2, None, None, 3), (2, 3.25, "c", None, 2**53 + 1)]))
    trace = Trace.from_path(path)
    assert trace.times.tolist() == [0, 1.5, 2]
    assert trace_columns(trace) == {"anything": [2.5, 3, 2.0**53], "speed": [1, 2, 3.25]}


def test_sqlite_tables(tmp_path):
    quoted = make_db(tmp_path / "q.db", 'CREATE TABLE "a""b" (t, "x y")', 'INSERT INTO "a""b" VALUES (0, 4)',
                     'CREATE TABLE "b" (t)')
    assert trace_columns(Trace.from_path(quoted)) == {"x y": [4]}
    first = make_db(tmp_path / "first.db", "CREATE TABLE beta (t)", "CREATE TABLE alpha (t, a)",
                    "INSERT INTO alpha VALUES (1, 2)")
    assert trace_columns(Trace.from_path(first)) == {"a": [2]}
    empty = make_db(tmp_path / "empty.db", "CREATE TABLE e (time REAL, a INTEGER, b TEXT)")
    trace = Trace.from_path(empty)
    assert len(trace) == 0 and trace.variables == ["a", "b"]


@pytest.mark.parametrize("statements", [
    # sqlite_sequence, kept for the AUTOINCREMENT key, sorts before trace.
    ["CREATE TABLE trace (id INTEGER PRIMARY KEY AUTOINCREMENT, t REAL)", "INSERT INTO trace (t) VALUES (0)"],
    # sqlite_stat1, written by ANALYZE.
    ["CREATE TABLE trace (t REAL, id INTEGER)", "CREATE INDEX by_id ON trace (id)",
     "INSERT INTO trace VALUES (0, 1)", "ANALYZE"],
])
def test_sqlite_own_tables_are_skipped(tmp_path, statements):
    path = make_db(tmp_path / "own.db", *statements)
    trace = Trace.from_path(path)
    assert trace.times.tolist() == [0] and trace_columns(trace) == {"id": [1]}


@pytest.mark.parametrize("suffix", ["-journal", "-wal", "-shm"])
def test_sqlite_files_beside_the_database_must_be_regular(tmp_path, suffix):
    path = make_db(tmp_path / "beside.db", "CREATE TABLE r (t)", "INSERT INTO r VALUES (1)")
    os.mkfifo(path + suffix)
    r = subprocess.run([sys.executable, "-c", READ_IN_CHILD, path], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    assert r.stdout == PREFIX + "could not open the database: not a regular file: " + path + suffix + "\n"


@pytest.mark.parametrize("statements, message", [
    (["CREATE VIEW v AS SELECT 1"], "no table to read: Query returned no rows"),
    (["CREATE TABLE r (name, v)", "INSERT INTO r VALUES ('a', 1)"], "the time column 'name' is not numeric"),
    (["CREATE TABLE r (t, speed, label)", "INSERT INTO r VALUES (0, NULL, NULL)"],
     "column 'speed' has 1 null cell(s); a trace cannot carry a missing value"),
    # Only SQLite's own sqlite_sequence is left.
    (["CREATE TABLE trace (id INTEGER PRIMARY KEY AUTOINCREMENT)", "INSERT INTO trace VALUES (1)", "DROP TABLE trace"],
     "no table to read: Query returned no rows"),
    (["CREATE TABLE r (t, x)", "INSERT INTO r VALUES (0, 1e999)"], "a trace value was not finite: inf"),
])
def test_sqlite_failures(tmp_path, statements, message):
    path = make_db(tmp_path / "f.db", *statements)
    with pytest.raises(EvaluationError) as e:
        Trace.from_path(path)
    assert str(e.value) == PREFIX + message


def test_sqlite_text_file_is_not_a_database(tmp_path):
    path = tmp_path / "text.db"
    path.write_text("t,x\n0,1\n")
    with pytest.raises(EvaluationError) as e:
        Trace.from_path(str(path))
    assert str(e.value) == PREFIX + "no table to read: file is not a database"


def test_sqlite_relative_path_starting_with_file(tmp_path, monkeypatch):
    make_db(tmp_path / "file:t.db", "CREATE TABLE r (t, v)", "INSERT INTO r VALUES (1, 2)")
    monkeypatch.chdir(tmp_path)
    assert trace_columns(Trace.from_path("file:t.db")) == {"v": [2]}
