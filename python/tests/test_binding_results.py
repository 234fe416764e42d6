"""Results, errors raised by bodies, field attributes and NumPy arrays."""
import gc
import math
import subprocess
import sys
import threading

import numpy as np
import pytest

import _korvel_testing as t


def test_basic_results():
    r = t.results()
    assert r[:7] == (-0.0, 2**64 - 1, -2**63, True, False, "déjà", None)
    assert math.copysign(1.0, r[0]) == -1.0
    assert r[7:] == ([1.5, -2.0], ["a", "b"], (), [])
    assert t.sample(1, 2.5) == (1.0, 2.5)
    assert t.invalid_utf8() == "a\ufffd b\ufffd"


@pytest.mark.parametrize("kind, cls, message", [
    (0, "ParseError", "parse error at line 3, column 7: unexpected token"),
    (1, "SemanticError",
     "no value available for variable `x`; add a signal named `x` to the trace, "
     "or include it in the streaming update"),
    (5, "EvaluationError", "trace times must strictly increase, but time 1.5 does not follow 2"),
    (11, "SemanticError", "unsupported: past operators here"),
    (13, "SemanticError",
     "statistical checking needs a formula wrapped in the probabilistic operator `P`"),
    (14, "EvaluationError", "could not read trace: row 3: bad"),
])
def test_core_errors_become_exceptions(kind, cls, message):
    with pytest.raises(t.KorvelError) as e:
        t.core_error(kind)
    assert type(e.value) is getattr(t, cls)
    assert isinstance(e.value, Exception)
    assert str(e.value) == message
    assert e.value.args == (message,)
    assert t.core_error(2) == 1.0  # a success passes the value through


def test_evaluation_error_raised_directly():
    with pytest.raises(t.EvaluationError) as e:
        t.evaluation_error("invalid noise model JSON: x")
    assert e.value.args == ("invalid noise model JSON: x",)


@pytest.mark.parametrize("call, text", [
    (lambda: t.fault("broken invariant"), "broken invariant"),
    (lambda: t.fault(), "internal fault in _korvel"),
    (lambda: t.std_exception(), "vector index out of range"),
    (lambda: t.new_mode(5), "5 is not a member of TimeMode"),
])
def test_internal_faults(call, text):
    with pytest.raises(t.InternalFault) as e:
        try:
            call()
        except Exception:  # an internal fault is not an Exception
            pytest.fail("caught as Exception")
    assert e.value.args == (text,)
    assert not issubclass(t.InternalFault, t.KorvelError)
    assert t.InternalFault.__bases__ == (BaseException,)


def test_result_fields():
    box = t.Box(1.0)
    p = t.make_pair(1.5, 2.5, box)
    assert (p.first, p.second, p.flag, p.count, p.levels) == (1.5, 2.5, True, 7, 4294967295)
    assert p.held is box and p.held is p.held  # the held object itself, every read
    assert p.mode == t.TimeMode.Dense and p.mode is not t.TimeMode.Dense
    assert t.make_pair(1.0, 0.0).held is None
    for name in ("first", "held", "mode"):
        with pytest.raises(AttributeError):
            setattr(p, name, 1.0)
    assert t.Pair.first.__doc__ == "" and t.Box.value.__doc__ == ""


@pytest.mark.parametrize("name, value, expected", [
    ("value", 3, 3.0),
    ("value", np.float32(0.5), 0.5),
    ("count", 2**64 - 1, 2**64 - 1),
    ("label", "x", "x"),
    ("small", 4294967295, 4294967295),
    ("mode", "Dense", 1),
])
def test_settable_fields(name, value, expected):
    b = t.Box()
    if name == "mode":
        b.mode = getattr(t.TimeMode, value)
        assert int(b.mode) == expected and b.mode == expected
    else:
        setattr(b, name, value)
        assert getattr(b, name) == expected


@pytest.mark.parametrize("name, value, error, message", [
    ("value", "x", TypeError, "argument 'value': must be real number, not str"),
    ("count", 1.5, TypeError, "argument 'count': 'float' object cannot be interpreted as an integer"),
    ("count", -1, OverflowError, "can't convert negative int to unsigned"),
    ("small", 2**32, OverflowError, "int too big to convert"),
    ("label", b"x", TypeError, "argument 'label': 'bytes' object cannot be cast as 'str'"),
    ("mode", 1, TypeError, "argument 'mode': 'int' object cannot be cast as 'TimeMode'"),
])
def test_setter_conversion_errors_keep_the_old_value(name, value, error, message):
    b = t.Box()
    old = getattr(b, name)
    with pytest.raises(error) as e:
        setattr(b, name, value)
    assert type(e.value) is error and str(e.value) == message
    assert getattr(b, name) == old


def test_deleting_a_field():
    b = t.Box(2.0)
    with pytest.raises(AttributeError) as e:
        del b.value
    assert str(e.value) == "can't delete attribute"
    assert b.value == 2.0


def test_objects_made_by_the_library():
    p = t.new_plain()
    assert type(p) is t.Plain
    with pytest.raises(TypeError, match=r"^cannot create 'builtins.Plain' instances$"):
        t.Plain()


# ---- NumPy -------------------------------------------------------------------

def test_array_result_shape_and_flags():
    a = t.array(4)
    assert a.dtype == np.float64 and a.ndim == 1 and a.shape == (4,)
    assert a.strides == (8,)
    assert a.tolist() == [0.0, 0.5, 1.0, 1.5]
    assert a.flags.writeable and a.flags.c_contiguous and a.flags.aligned
    assert not a.flags.owndata
    assert type(a.base).__name__ == "ArrayHolder"
    empty = t.array(0)
    assert empty.shape == (0,) and empty.dtype == np.float64


def test_arrays_are_independent_and_outlive_the_call():
    a, b = t.array(3), t.array(3)
    a[0] = 42.0
    assert b[0] == 0.0
    view = a[1:]
    del a
    gc.collect()
    assert view.tolist() == [0.5, 1.0]
    assert type(view.base.base).__name__ == "ArrayHolder"


def test_arrays_do_not_leak():
    # Every live holder keeps a reference to its (heap) class, so the class's
    # reference count counts the holders alive.
    holder_type = type(t.array(1).base)
    gc.collect()
    before = sys.getrefcount(holder_type)
    for _ in range(2000):
        a = t.array(1000)
        a[0] = 1.0
    del a
    gc.collect()
    assert sys.getrefcount(holder_type) == before


def test_holder_is_released_with_its_array():
    a = t.array(2)
    holder = a.base
    count = sys.getrefcount(holder)
    del a
    assert sys.getrefcount(holder) == count - 1


def test_array_results_on_another_thread():
    out = []
    th = threading.Thread(target=lambda: out.append(t.array(2).tolist()))
    th.start()
    th.join()
    assert out == [[0.0, 0.5]]


def test_module_imports_without_numpy_and_arrays_fail_until_it_is_found():
    code = """
import sys
class Block:
    def find_spec(self, name, path=None, target=None):
        if name == "numpy" or name.startswith("numpy."):
            raise ImportError("numpy is blocked")
sys.meta_path.insert(0, Block())
import _korvel, _korvel_testing as t
print(_korvel.__version__)
try:
    t.array(2)
except t.InternalFault as e:
    print(str(e).startswith("Failed to access NumPy array API capsule"), "blocked" in str(e))
sys.meta_path.pop(0)
print(t.array(2).tolist())
"""
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split("\n")[:3] == ["0.3.1", "True True", "[0.0, 0.5]"]


# The first throw on a thread needs the exception machinery's per-thread
# state. Memory is exhausted here between two calls on the thread, so that the
# second call's throw finds none left: it must still become MemoryError, not
# a loader abort of the whole process. Run in a child under an address-space
# limit; the limit is set inside the thread, after the interpreter's own set-up.
MEMORY_GONE_BEFORE_THE_FIRST_THROW = """
import ctypes, resource, sys, threading
from korvel import Bounds

libc = ctypes.CDLL(None)
libc.malloc.restype = ctypes.c_void_p
libc.malloc.argtypes = [ctypes.c_size_t]

def address_space():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024

def body():
    Bounds([0.0], [1.0])  # a call that throws nothing
    limit = address_space() + (16 << 20)
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    for size in (1 << 16, 1 << 12, 256, 32):
        while libc.malloc(size):
            pass
    try:
        Bounds.unbounded(2**62)
        print("no error")
    except MemoryError:
        print("MemoryError")

where = sys.argv[1]
if where == "main":
    body()
else:
    threading.stack_size(int(where))
    worker = threading.Thread(target=body)
    worker.start()
    worker.join()
"""


@pytest.mark.parametrize("where", ["main", str(256 << 10), str(8 << 20)])
def test_memory_exhausted_before_a_threads_first_throw_is_a_memory_error(where):
    done = subprocess.run([sys.executable, "-c", MEMORY_GONE_BEFORE_THE_FIRST_THROW, where],
                          capture_output=True, text=True, timeout=120)
    assert (done.returncode, done.stdout) == (0, "MemoryError\n"), done.stderr
