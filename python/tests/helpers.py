"""Helpers shared by several test modules."""
import gc
import glob
import math
import os
import subprocess
import sys
import threading

import pytest

import _korvel
from korvel import EvaluationError, Expr, Trace

# ---------------------------------------------------------------------------
# The GPU paths: the WebGPU runtime the build places beside the module, and
# Mesa's software Vulkan driver, the adapter the kernels run on under the
# test-only switch when the machine has no GPU.

MODULE_DIR = os.path.dirname(os.path.abspath(_korvel.__file__))
RUNTIME = os.path.join(MODULE_DIR, "libwebgpu_wrapper.so")
LAVAPIPE = glob.glob("/usr/share/vulkan/icd.d/lvp_icd*.json")

needs_runtime = pytest.mark.skipif(not os.path.exists(RUNTIME),
                                   reason="the WebGPU runtime was not fetched (scripts/gpu_runtime.sh)")
needs_lavapipe = pytest.mark.skipif(not LAVAPIPE, reason="Mesa's lavapipe Vulkan driver is not installed")


def run_in_thread(fn):
    """Call fn on a new thread; {"value": result} or {"error": exception}.

    BaseException is caught too: the fault raised for a thread-bound object
    used from another thread is not an Exception.
    """
    out = {}

    def target():
        try:
            out["value"] = fn()
        except BaseException as e:  # noqa: B902 - InternalFault is a BaseException
            out["error"] = e

    # Garbage of earlier tests can hold thread-bound objects in reference
    # cycles; collect it here, on their own thread, not on the new one.
    gc.collect()
    th = threading.Thread(target=target)
    th.start()
    th.join()
    return out


def trace_columns(trace):
    """{name: values as a list of floats} for every variable of a trace."""
    return {name: trace[name].tolist() for name in trace.variables}


_SMALL_STACK_RUNNER = """
import sys, threading, traceback
threading.stack_size({stack})
failed = []


def body():
    scope = {{}}
    try:
        exec(compile({code!r}, "<case>", "exec"), scope)
    except BaseException:
        traceback.print_exc()
        failed.append(True)
    finally:
        scope.clear()  # thread-bound objects are freed on their own thread


th = threading.Thread(target=body)
th.start()
th.join()
sys.exit(1 if failed else 0)
"""


def run_on_small_stack(code, stack=1 << 20):
    """Run the Python source `code` in a new interpreter, on a thread whose
    stack holds `stack` bytes (1 MiB by default).

    A crash there, such as a stack overflow, ends only that interpreter, so a
    regression fails the calling test instead of ending the test run. Returns
    the CompletedProcess: return code 0 when the code ran to its end, 1 with
    the traceback in stderr when it raised, another code when it crashed.
    """
    script = _SMALL_STACK_RUNNER.format(stack=stack, code=code)
    return subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          timeout=300)


def trace(times, **signals):
    """A Trace of the given times and named signals."""
    return Trace(times, signals)


def same(a, b):
    """Equal floats with the same sign of zero, or both NaN."""
    if math.isnan(a) or math.isnan(b):
        return math.isnan(a) and math.isnan(b)
    return a == b and math.copysign(1, a) == math.copysign(1, b)


SPEC_PREFIX = "invalid specification configuration: "


def expect_spec_error(message, call, *args):
    """call(*args) raises EvaluationError whose text is SPEC_PREFIX, the
    template reader's error subject, followed by `message`."""
    with pytest.raises(EvaluationError) as e:
        call(*args)
    assert str(e.value) == SPEC_PREFIX + message


def random_formula(rng, depth, parsable=False):
    """A random formula built with the builders and operators of Expr and
    Formula, at most `depth` operators deep: every term and formula operator,
    comparisons with plain floats, names that need quoting, signed zeros,
    tiny and huge constants, bounded and unbounded windows. `parsable` keeps
    to identifier names and non-negative constants, whose printed form parses
    back to the same tree."""
    names = ["x", "y", "speed", "\u00e9", "P1"]
    constants = [0.0, 1.0, 2.5, 0.25, 1e-7, 1e21, 1e300]
    if not parsable:
        names += ["a\"q", "speed \"1\"", ""]
        constants += [-3.0, -0.0]
    comparisons = [lambda a, c: a < c, lambda a, c: a <= c, lambda a, c: a > c,
                   lambda a, c: a >= c, lambda a, c: a == c, lambda a, c: a != c]
    arithmetic = [lambda a, c: a + c, lambda a, c: a - c, lambda a, c: a * c,
                  lambda a, c: a / c, lambda a, c: a % c, lambda a, c: a ** c]

    def term(d):
        k = rng.randrange(7 if d > 0 else 2)
        if k == 0:
            return Expr.var(rng.choice(names))
        if k == 1:
            return Expr.constant(rng.choice(constants))
        if k == 2:
            return rng.choice(arithmetic)(term(d - 1), term(d - 1))
        if k == 3:
            return -term(d - 1)
        if k == 4:
            return abs(term(d - 1))
        if k == 5:
            return term(d - 1).min(term(d - 1)) if rng.random() < 0.5 else term(d - 1).max(term(d - 1))
        return term(d - 1).call("f")

    def formula(d):
        if d <= 0:
            rhs = rng.choice(constants) if rng.random() < 0.25 else term(2)
            return rng.choice(comparisons)(term(2), rhs)
        lower = rng.choice([0, 0.5, 2, 3])
        upper = rng.choice([None, 3, 10, 1e20])
        sub = formula(d - 1)
        return rng.choice([
            lambda: ~sub, lambda: sub & formula(rng.randrange(d)), lambda: sub | formula(rng.randrange(d)),
            lambda: sub >> formula(rng.randrange(d)), lambda: sub.always(lower, upper),
            lambda: sub.eventually(lower, upper), lambda: sub.until(formula(rng.randrange(d)), lower, upper),
            lambda: sub.next(), lambda: sub.since(formula(rng.randrange(d)), lower, upper),
            lambda: sub.historically(lower, upper), lambda: sub.once(lower, upper),
            lambda: sub.probability(rng.choice([0, 0.25, 1, rng.random()]), rng.choice([">=", ">", "<=", "<"])),
        ])()

    return formula(depth)
