"""Per-update cost of a probabilistic OnlineMonitor from Python, beside the
plain monitor of its body in the same run, and the lift of a trace.

Prints microseconds per update for the default 10000 particles over
P >= 0.9 (always[0,10](x > 0)) with Gaussian noise, the resident memory
per particle after construction and after the updates, and lifted values
per second for LiftingRegistry.lift on a 10^6-sample, 3-signal trace.
Run with PYTHONPATH=build/python /usr/bin/python3 bench/lifting.py.
"""

import os

from korvel import LiftingRegistry, NoiseModel, OnlineMonitor, Trace
from timing import best_of

UPDATES = 50
PARTICLES = 10000  # the default samples setting


def resident_bytes():
    """The process's resident memory, from /proc (0 where it cannot be read)."""
    try:
        with open("/proc/self/statm") as f:
            pages = int(f.read().split()[1])
    except (OSError, ValueError, IndexError):
        return 0
    return pages * os.sysconf("SC_PAGE_SIZE")


def registry(*names):
    r = LiftingRegistry()
    for name in names:
        r.register(name, NoiseModel.gaussian(0.0, 0.5))
    return r


def feed(m, start):
    def run():
        for i in range(UPDATES):
            m.update(start[0] + i, {"x": 1.0})
        start[0] += UPDATES
    return run


def main():
    plain = OnlineMonitor("always[0,10](x > 0)")
    seconds = best_of(feed(plain, [0.0]))
    print(f"{'plain body, one update':<44} {seconds / UPDATES * 1e6:10.2f} us/update")
    # The default settings give 10000 particles (SmcConfig has no Python
    # constructor yet, so other counts are measured by bench_lifting).
    before = resident_bytes()
    m = OnlineMonitor.with_lifting("P >= 0.9 (always[0,10](x > 0))", registry("x"))
    built = resident_bytes()
    seconds = best_of(feed(m, [0.0]))
    running = resident_bytes()
    print(f"{'10000 particles, one update':<44} {seconds / UPDATES * 1e6:10.2f} us/update")
    print(f"{'  resident bytes per particle, built':<44} {(built - before) / PARTICLES:10.0f}")
    print(f"{'  resident bytes per particle, running':<44} {(running - before) / PARTICLES:10.0f}")

    n = 1_000_000
    times = [float(i) for i in range(n)]
    values = [(i % 100) * 0.01 for i in range(n)]
    trace = Trace(times, {"a": values, "b": values, "c": values})
    r = registry("a", "b", "c")
    seconds = best_of(lambda: r.lift(trace, 1))
    print(f"{'LiftingRegistry.lift, 3 x 10^6 values':<44} {3 * n / seconds / 1e6:10.1f} M values/s")


if __name__ == "__main__":
    main()
