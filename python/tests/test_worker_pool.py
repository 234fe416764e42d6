"""Pooled calls when the process may not start every worker it asks for, or
runs out of memory in one: the call returns the result it returns with every
worker, or raises MemoryError, and the next call works again. Each case runs
in a child interpreter, so that an abort fails the test instead of ending the
run. A preloaded library plays the crowded host: the child sees 8 CPUs
whatever the machine has, and thread starts fail with EAGAIN once a budget
the child sets is spent."""
import json
import os
import subprocess
import sys

import _korvel
import pytest

SHIM = os.path.join(os.path.dirname(os.path.abspath(_korvel.__file__)), "korvel_thread_limit_shim.so")

# The start of every child: the shim's controls, and the inputs of the four
# pooled calls with a function per call that returns its result as plain
# values (floats as hex, so that equality is bit for bit).
_PRELUDE = r'''
import ctypes, json, sys
from korvel import (ChanceConstraint, Formula, LiftingRegistry, NoiseModel, SimExpr, SimModel, SmcConfig,
                    Trace)
shim = ctypes.CDLL(sys.argv[1])  # already preloaded: the same library


def bits(*values):
    return [float(v).hex() if isinstance(v, float) else v for v in values]


def noisy_speed(points):
    trace = Trace([0.1 * t for t in range(points)],
                  {"speed": [25.0 + (t % 7) for t in range(points)], "limit": [30.0] * points})
    lifting = LiftingRegistry()
    lifting.register("speed", NoiseModel.gaussian(0.0, 2.0))
    return trace, lifting


def smc(r):
    return bits(r.probability, r.interval.lower, r.interval.upper, r.satisfactions, r.holds)


def check():
    trace, lifting = noisy_speed(60)
    p = Formula.parse("P >= 0.9 (always[0, 5](speed < limit))")
    return smc(p.check(trace, lifting, SmcConfig(samples=20000, seed=7)))


def check_distribution():
    trace, lifting = noisy_speed(60)
    p = Formula.parse("P >= 0.9 (always[0, 5](speed < limit))")
    r, d = p.check_distribution(trace, lifting, SmcConfig(samples=20000, seed=7))
    return smc(r) + bits(d.count, d.mean, d.variance, d.min, d.max)


def validate():
    x = SimExpr.prev(0)
    walk = SimModel(["x"], 0.1, 50, [SimExpr.constant(0.0)], [0.9 * x + SimExpr.noise(0)],
                    [NoiseModel.gaussian(0.0, 0.3)])
    r = ChanceConstraint(Formula.parse("always[0, 5](x < 0.8)"), 0.8).validate(walk.to_stochastic_system(),
                                                                                   5000, 11)
    return bits(r.estimate, r.lower_bound, r.holds)


def csv_read():
    # About 2.4 MB: chunks enough for every thread of the pool.
    lines = ["t,x,y"] + ["%d,%d.%03d,%d" % (t, t % 977, t % 1000, -t) for t in range(150000)]
    trace = Trace.from_csv("\n".join(lines) + "\n")
    return {name: [float(v).hex() for v in trace[name].tolist()[::997]] + [len(trace[name])]
            for name in trace.variables}


CALLS = {"check": check, "check_distribution": check_distribution, "validate": validate, "csv_read": csv_read}
'''

# Every call under a budget of thread starts (its starts and refused starts
# counted), then every call again with no budget; their results.
_LIMITED_STARTS = _PRELUDE + r'''
out = {}
for phase, budget in (("limited", int(sys.argv[2])), ("again", -1)):
    shim.thread_limit_set_budget(budget)
    for name, call in CALLS.items():
        shim.thread_limit_reset_counts()
        result = call()
        out.setdefault(name, {})[phase] = {"result": result, "started": shim.thread_limit_started(),
                                           "refused": shim.thread_limit_refused()}
print(json.dumps(out))
'''

# A sampling estimate over a long trace (a working copy of it per thread)
# under an address-space limit of the child's present size plus a headroom:
# its outcome, then the next call's with no limit.
_OUT_OF_ADDRESS_SPACE = _PRELUDE + r'''
import resource
headroom = int(sys.argv[2]) << 20
trace, lifting = noisy_speed(200000)
p = Formula.parse("P >= 0.9 (always[0, 5](speed < limit))")
config = SmcConfig(samples=256, seed=7)
call = lambda: smc(p.check(trace, lifting, config))
size = int(next(line for line in open("/proc/self/status") if line.startswith("VmSize:")).split()[1]) << 10
soft, hard = resource.getrlimit(resource.RLIMIT_AS)
resource.setrlimit(resource.RLIMIT_AS, (size + headroom, hard))
try:
    limited = call()
except MemoryError:
    limited = "MemoryError"
resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
print(json.dumps({"limited": limited, "again": call()}))
'''


def run_child(script, *args):
    """The JSON a child prints, or a failure that shows how it ended."""
    env = dict(os.environ, LD_PRELOAD=SHIM)
    done = subprocess.run([sys.executable, "-c", script, SHIM, *map(str, args)], capture_output=True, text=True,
                          env=env, timeout=300)
    assert done.returncode == 0, "the child ended with %d:\n%s" % (done.returncode, done.stderr[-3000:])
    return json.loads(done.stdout)


@pytest.fixture(scope="module")
def shim():
    if not os.path.exists(SHIM):
        pytest.skip("the thread-limit library is not built")
    return SHIM


@pytest.mark.parametrize("budget", [0, 1, 3])
def test_pooled_calls_finish_on_the_threads_that_start(shim, budget):
    """With none, one or three of the seven workers allowed to start, each
    pooled call (the sampling estimate, check_distribution, validate, a CSV
    read of many chunks) returns what it returns with every worker, with no
    abort and no InternalFault. The next calls, with nothing refused, start
    the missing workers and return the same."""
    out = run_child(_LIMITED_STARTS, budget)
    assert list(out) == ["check", "check_distribution", "validate", "csv_read"]
    assert sum(runs["limited"]["started"] for runs in out.values()) <= budget
    assert out["check"]["again"]["started"] >= 7 - budget  # the pool grows again
    for name, runs in out.items():
        assert runs["limited"]["refused"] >= 1, name  # the call asked for more threads than could start
        assert runs["again"]["refused"] == 0, name
        assert runs["limited"]["result"] == runs["again"]["result"], name


@pytest.mark.parametrize("headroom_mb", [4, 16, 32, 64, 96])
def test_workers_out_of_address_space(shim, headroom_mb):
    """Workers whose stacks or working traces do not fit: the call raises
    MemoryError or returns the result, and the next call returns the
    result."""
    out = run_child(_OUT_OF_ADDRESS_SPACE, headroom_mb)
    assert out["limited"] in ("MemoryError", out["again"])
