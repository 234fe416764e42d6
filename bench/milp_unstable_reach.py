"""The mixed-integer search on unstable reach requirements whose optima are
known in closed form (python/tests/test_milp_search.py's
`unstable_reach_table`, larger and with the full 5 s budget): scalar and
two-state positive plants of growth 1e5 to 1e9 under eventually(x > c),
eventually(x < c) and their `or`. Prints one line per case that is wrong
(or, with --all, per case), then, by table, how the searches ended (as
they report it), how many ended with every node settled but away from the
optimum, how many ended before the budget with a node dropped unsettled and
how far those were from the optimum, and the nodes with every binary fixed
solved again as their reduced program (no pivot rule settled them, or their
optimum's inputs fell short of it) and how many of those it settled.

Run: PYTHONPATH=build/python /usr/bin/python3 bench/milp_unstable_reach.py [--seed 66] [--count 60]
     [--two-state 30] [--all]
The exit status is 1 when a search that ended with every node settled
missed the optimum.
"""
import argparse
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python", "tests"))

import test_milp_oracle as oracle  # noqa: E402
import test_milp_search as tables  # noqa: E402


def run_table(label, cases, show_all):
    ends = {}
    wrong = 0
    dropped_off = []
    fixed_undecided = fixed_reduced = 0
    seconds = []
    for param in cases:
        args, text, lower, upper, optimum = param.values
        a, b, x0, names, dt, horizon = args
        plant = oracle.Plant(a, b, x0, names, horizon, lower, upper, dt)
        outcome = oracle.run_search(plant, text)
        ends[outcome.end] = ends.get(outcome.end, 0) + 1
        fixed_undecided += outcome.fixed_undecided
        fixed_reduced += outcome.fixed_reduced
        seconds.append(outcome.seconds)
        problem = oracle.mismatch(plant, text, oracle.Optimum(optimum, closed=optimum), outcome)
        own = None if outcome.inputs is None else plant.robustness(oracle.Formula.parse(text), outcome.inputs)
        if outcome.end == "dropped unsettled" and own is not None:
            dropped_off.append(abs(own - optimum) / max(1.0, abs(optimum)))
        wrong += problem is not None
        if problem is not None or show_all:
            print(f"{param.id[:60]:60} {outcome.end:18} {outcome.seconds:6.2f} s {optimum:>20.2f} "
                  f"{'-' if own is None else f'{own:20.2f}'}  {problem or 'ok'}")
    seconds.sort()
    print(f"{label}: {len(cases)} cases; ends {ends}; exhausted but wrong {wrong}; "
          f"dropped unsettled off by at most {max(dropped_off, default=0.0):.2g} relative; "
          f"fully fixed nodes solved reduced {fixed_undecided}, settled so {fixed_reduced}; "
          f"seconds median {seconds[len(seconds) // 2]:.2f}, max {seconds[-1]:.2f}")
    return wrong


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seed", type=int, default=66)
    parser.add_argument("--count", type=int, default=60)
    parser.add_argument("--two-state", type=int, default=30)
    parser.add_argument("--all", action="store_true")
    args = parser.parse_args()
    wrong = run_table("scalar", tables.unstable_reach_table(args.seed, args.count), args.all)
    wrong += run_table("two-state", tables.unstable_reach_table(args.seed + 1, args.two_state, states=2), args.all)
    return 1 if wrong else 0


if __name__ == "__main__":
    sys.exit(main())
