"""The mixed-integer search's time budget and memory, seen from Python: each
call of synthesis.synthesize runs in a child process of its own, which
reports the call's wall time and its own peak resident memory. With
--baseline, the same calls against another build, side by side in the same
run, the two alternated; the baseline's children may grow their address
space by --baseline-limit GiB only (default 4), so a call that would build
a larger tableau fails there with MemoryError instead of swapping the
machine.

Run: PYTHONPATH=build/python /usr/bin/python3 bench/milp_budget.py [--baseline DIR]
"""
import argparse
import json
import os
import subprocess
import sys

CHILD = """
import json, resource, sys, time
from korvel import Backend, Bounds, Formula, SystemModel, synthesis

def address_space():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024

case, horizon, limit_gib = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
if case == "double integrator":
    model = SystemModel.linear([[1, 1], [0, 1]], [[0.5], [1]], [0, 0], ["p", "v"], 1.0, horizon)
    spec = Formula.parse("eventually(always(p > 1 and v < 0.5)) and always(eventually(p < 3))")
else:
    model = SystemModel.linear([[10.0]], [[1.0]], [0.001], ["x"], 1.0, horizon)
    spec = Formula.parse("eventually(x > 1)")
box = Bounds([-1.0] * horizon, [1.0] * horizon)
if limit_gib > 0:
    limit = address_space() + int(limit_gib * (1 << 30))
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
start = time.perf_counter()
try:
    r = synthesis.synthesize(model, spec, bounds=box, backend=Backend.Milp)
    outcome = "robustness %.4g, largest |u| %.4g" % (r.robustness, max(abs(r.input)))
except MemoryError:
    outcome = "MemoryError"
except Exception as e:
    outcome = e.args[0].split(": ", 1)[1][:40]
wall = time.perf_counter() - start
print(json.dumps({"wall": wall, "peak": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024, "outcome": outcome}))
"""

CASES = ([("double integrator", h) for h in (10, 15, 20, 25, 27, 30, 40, 50)] +
         [("unstable plant", h) for h in (25, 30, 50)])


def run(path, case, horizon, limit_gib):
    env = dict(os.environ, PYTHONPATH=path)
    done = subprocess.run([sys.executable, "-c", CHILD, case, str(horizon), str(limit_gib)], env=env,
                          capture_output=True, text=True)
    if done.returncode != 0:
        return {"wall": float("nan"), "peak": float("nan"), "outcome": done.stderr.strip().splitlines()[-1][:40]}
    return json.loads(done.stdout)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--baseline", help="the python directory of a build to compare against")
    parser.add_argument("--baseline-limit", type=float, default=4.0)
    args = parser.parse_args()
    builds = [("this build", os.environ.get("PYTHONPATH", ""), 0.0)]
    if args.baseline:
        builds.append(("baseline", args.baseline, args.baseline_limit))
    print(f"{'program':24s} {'build':10s} {'wall s':>7s} {'peak MB':>8s}  outcome")
    for case, horizon in CASES:
        for label, path, limit in builds:
            r = run(path, case, horizon, limit)
            print(f"{case + ' H=' + str(horizon):24s} {label:10s} {r['wall']:7.3f} {r['peak']:8.0f}  {r['outcome']}",
                  flush=True)


if __name__ == "__main__":
    main()
