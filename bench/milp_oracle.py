"""The mixed-integer search against HiGHS on a seeded sweep larger than the
test's: scalar plants with horizons up to --longest steps (growth a^H up to
about 1e9), two-state plants up to --two-state-longest, and the named cases
of python/tests/test_milp_oracle.py, whose reference program and checks it
reuses (a^H is the spectral radius to the horizon). Prints one line per
case the search gets wrong (or, with --all, per case), then the count of
wrong answers by growth band, how many of the wrong ones ended within
1 s, how many ran to a limit and how many ended having dropped a node. Searches that do not end with every node settled (as they report
their end) count as unfinished and are checked only for their box and for
never claiming more than the optimum, except the test's MUST_FINISH cases,
for which running to a limit is wrong.

Run: PYTHONPATH=build/python /usr/bin/python3 bench/milp_oracle.py [--seed 1] [--count 224] [--longest 36]
     [--two-state 60] [--two-state-longest 12] [--all]
The exit status is 1 when any case is wrong.
"""
import argparse
import math
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python", "tests"))

import test_milp_oracle as oracle  # noqa: E402


BANDS = [(1e4, "a^H < 1e4"), (2e4, "1e4 <= a^H < 2e4"), (1e9 * 1.0001, "2e4 <= a^H <= 1e9"), (math.inf, "a^H > 1e9")]


def band_of(growth):
    return next(label for limit, label in BANDS if growth < limit)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--count", type=int, default=224)
    parser.add_argument("--longest", type=int, default=36)
    parser.add_argument("--two-state", type=int, default=60, help="seeded two-state plants")
    parser.add_argument("--two-state-longest", type=int, default=12)
    parser.add_argument("--all", action="store_true", help="print every case, not only the wrong ones")
    args = parser.parse_args()

    cases = (oracle.cases_by_name() + oracle.cases_found_by_the_sweep()
             + oracle.seeded_scalar_cases(args.seed, args.count, args.longest) + oracle.two_state_cases()
             + oracle.seeded_two_state_cases(args.seed, args.two_state, args.two_state_longest))
    bands = {}
    print(f"{'case':62} {'a^H':>9} {'s':>6} {'optimum':>22} {'search':>22}  verdict")
    unsettled = 0
    for name, plant, req, closed in cases:
        try:
            optimum = oracle.reference_optimum(plant, req, None if closed is None else closed(plant, req))
        except AssertionError as e:
            unsettled += 1
            print(f"{name[:62]:62} reference unsettled: {e}")
            continue
        outcome = oracle.run_search(plant, req)
        problem = oracle.mismatch(plant, req, optimum, outcome, name in oracle.MUST_FINISH)
        growth = plant.growth()
        tally = bands.setdefault(band_of(growth), [0, 0, 0, 0, 0])
        tally[0] += 1
        if outcome.end in ("deadline", "node cap"):
            tally[3] += 1
        if outcome.end == "dropped unsettled":
            tally[4] += 1
        if problem is not None:
            tally[1] += 1
            if outcome.seconds < 1.0:
                tally[2] += 1
        if problem is not None or args.all:
            found = ("error" if outcome.inputs is None
                     else repr(plant.robustness(oracle.Formula.parse(oracle.text(req)), outcome.inputs)))
            best = "-" if optimum is None else repr(optimum.value)
            verdict = "ok" if problem is None else problem
            print(f"{name[:62]:62} {growth:9.2g} {outcome.seconds:6.2f} {best:>22} {found:>22}  {verdict}")
            print(f"{'':62} {oracle.text(req)}")
    print()
    print(f"{'growth':20} {'cases':>6} {'wrong':>6} {'wrong within 1 s':>17} {'ran to a limit':>15} "
          f"{'dropped a node':>15}")
    for _, band in BANDS:
        if band in bands:
            total, wrong, early, slow, dropped = bands[band]
            print(f"{band:20} {total:6} {wrong:6} {early:17} {slow:15} {dropped:15}")
    if unsettled:
        print(f"{unsettled} cases left out: HiGHS's answer could not be certified")
    wrong = sum(t[1] for t in bands.values())
    return 1 if wrong or unsettled else 0


if __name__ == "__main__":
    sys.exit(main())
