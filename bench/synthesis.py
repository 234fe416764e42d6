"""Dense synthesis solvers seen from Python: synthesis.symmetric_eigen and
synthesis.solve_qp at n = 10, 50, 200, beside numpy's eigh and solve as the
baseline of what the same sizes cost in LAPACK.

Run: PYTHONPATH=build/python /usr/bin/python3 bench/synthesis.py
"""
import numpy as np

from korvel import synthesis
from timing import per_call


def spd(n):
    m = np.sin(np.arange(n * n).reshape(n, n) * 0.7 + 1.0)
    return m @ m.T / n + np.eye(n)


def main():
    rows = []
    for n in (10, 50, 200):
        p = spd(n)
        rows_p = p.tolist()
        g = np.vstack([np.eye(n), -np.eye(n)]).tolist()  # the box [-1, 1]^n
        h = [1.0] * (2 * n)
        q = [-2.0] * n
        number = max(1, 20000 // (n * n))
        names = {"s": synthesis, "np": np, "p": rows_p, "a": p, "q": q, "g": g, "h": h}
        rows.append((f"symmetric_eigen n={n}", "s.symmetric_eigen(p)", number, names))
        rows.append((f"  numpy.linalg.eigh n={n}", "np.linalg.eigh(a)", number, names))
        rows.append((f"solve_qp n={n}, {2 * n} rows, 200 steps", "s.solve_qp(p, q, g, h)", number, names))
        rows.append((f"solve_qp n={n}, {2 * n} rows, 0 steps", "s.solve_qp(p, q, g, h, 0)", number, names))
        rows.append((f"  solve_spd n={n}", "s.solve_spd(p, q)", number, names))
        rows.append((f"  numpy.linalg.solve n={n}", "np.linalg.solve(a, q)", number, names))
    for label, stmt, number, names in rows:
        print(f"{label:44s} {per_call(stmt, number, names) * 1e6:12.1f} us")


if __name__ == "__main__":
    main()
