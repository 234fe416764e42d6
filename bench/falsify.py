"""Synthesis and falsification seen from Python on a 20-step linear model with
a 2-wide input (40 packed inputs) against always[0, 20](abs(x) < 1).

Candidate scoring inside `Formula.falsify` (formula prepared once, rollout
rewritten in place, all on the native side) beside the same scoring written
as a Python loop: a NumPy rollout, a new Trace and Formula.robustness per
candidate. Then the time of each synthesis backend and of the two
counterexample searches on the same problem, whose violation is known.

Run: PYTHONPATH=build/python /usr/bin/python3 bench/falsify.py
"""
import numpy as np

from korvel import Backend, Bounds, CmaConfig, Formula, SystemModel, Trace, synthesis
from timing import best_of, best_with_result

A = [[1.0, 0.1], [0.0, 0.95]]
B = [[0.0, 0.02], [0.1, 0.0]]
HORIZON = 20


def model():
    return SystemModel.linear(A, B, [0.0, 0.0], ["x", "v"], 1.0, HORIZON)


def python_scores(spec, inputs):
    """The negated robustness of each candidate, rolled out in NumPy."""
    a, b = np.array(A), np.array(B)
    times = [float(k) for k in range(HORIZON + 1)]
    out = []
    for u in inputs:
        x = np.zeros(2)
        xs = [x]
        for k in range(HORIZON):
            x = a @ x + b @ u[2 * k:2 * k + 2]
            xs.append(x)
        xs = np.array(xs)
        out.append(-spec.robustness(Trace(times, {"x": xs[:, 0].tolist(), "v": xs[:, 1].tolist()})))
    return out


def main():
    m = model()
    spec = Formula.parse("always[0, 20](abs(x) < 1)")
    box = Bounds([-1.0] * 40, [1.0] * 40)

    # 300 generations of 15 candidates (4 + floor(3 ln 40)) and the start point;
    # tol_step 0 keeps every generation.
    generations = 300
    scored = 1 + generations * 15
    config = CmaConfig(max_generations=generations, tol_step=0.0)
    seconds, w = best_with_result(lambda: spec.falsify(m, box, config))
    print(f"{'falsify (CMA-ES), ' + str(scored) + ' candidates':52s} {seconds * 1e3:9.1f} ms"
          f"  {scored / seconds / 1e3:8.1f} k candidates/s  robustness {w.robustness:.3f}")
    rng = np.random.default_rng(7)
    inputs = rng.uniform(-1.0, 1.0, size=(500, 40))
    seconds = best_of(lambda: python_scores(spec, inputs))
    print(f"{'  Python loop: NumPy rollout + Trace + robustness':52s} {seconds / 500 * scored * 1e3:9.1f} ms"
          f"  {500 / seconds / 1e3:8.1f} k candidates/s")

    seconds, w = best_with_result(lambda: spec.falsify(m, box))
    print(f"{'falsify, default settings (to a counterexample)':52s} {seconds * 1e3:9.1f} ms"
          f"  robustness {w.robustness:.3f}")
    seconds, w = best_with_result(lambda: spec.find_counterexample(m, box))
    print(f"{'find_counterexample, 200 iterations':52s} {seconds * 1e3:9.1f} ms"
          f"  robustness {w.robustness:.3f}")

    # Synthesis, the reverse problem: bring x into [0.2, 0.8] by step 8 and
    # keep it there. The mixed-integer search runs once: it may use its whole
    # 5 s budget.
    target = Formula.parse("always[8, 20](x > 0.2 and x < 0.8)")
    for backend, repeats in ((Backend.Gradient, 3), (Backend.CmaEs, 3), (Backend.Milp, 1)):
        seconds, r = best_with_result(lambda: synthesis.synthesize(m, target, bounds=box, backend=backend),
                                      repeats)
        print(f"{'synthesize ' + repr(backend):52s} {seconds * 1e3:9.1f} ms  {r!r}")


if __name__ == "__main__":
    main()
