"""Dense robustness at the sample times against an independent model.

The model reads the trace as a continuous signal (linear between samples,
held before the first and after the last), computes each predicate exactly
with rational arithmetic, and takes window extrema and Until/Since suprema
over the continuous windows by examining every time where the extremum can
change: the window ends, the breakpoints inside, and the crossings of the
straight pieces. Connectives are read at the sample times only, so their
results are compared to the bit; windows and Until/Since within a tolerance
that covers the rounding of crossings and the 1e-9 widening of window edges.
"""

from fractions import Fraction as Q

import numpy as np
import pytest

import korvel

INF = float("inf")


class Pwl:
    """A piecewise-linear function through exact points, held outside them."""

    def __init__(self, times, values):
        self.t = list(times)
        self.v = list(values)

    def __call__(self, x):
        t, v = self.t, self.v
        if x <= t[0]:
            return v[0]
        if x >= t[-1]:
            return v[-1]
        k = max(i for i in range(len(t)) if t[i] <= x)
        if t[k] == x:
            return v[k]
        return v[k] + (x - t[k]) * (v[k + 1] - v[k]) / (t[k + 1] - t[k])

    def breaks(self, lo, hi):
        return [x for x in self.t if lo < x < hi]


def crossing(u, fu, gu, w, fw, gw):
    """The time in (u, w) where two straight pieces meet, if any."""
    du, dw = fu - gu, fw - gw
    if du == dw:
        return None
    x = u + (w - u) * du / (du - dw)
    return x if u < x < w else None


def predicate(times, x, kind, c):
    """The predicate's signal with zero crossings of |.| added."""
    qt = [Q(v) for v in times]
    d = [Q(v) - Q(c) for v in x]
    if kind == ">":
        return Pwl(qt, d)
    if kind == "<":
        return Pwl(qt, [-v for v in d])
    pts = [(qt[0], d[0])]
    for i in range(1, len(qt)):
        x0 = crossing(qt[i - 1], d[i - 1], Q(0), qt[i], d[i], Q(0))
        if x0 is not None:
            pts.append((x0, Q(0)))
        pts.append((qt[i], d[i]))
    sign = -1 if kind == "==" else 1
    return Pwl([p for p, _ in pts], [sign * abs(v) for _, v in pts])


def combine(f, g, pick):
    """The pointwise min or max of two signals, with their crossings."""
    grid = sorted(set(f.t) | set(g.t))
    times = [grid[0]]
    for u, w in zip(grid, grid[1:]):
        x = crossing(u, f(u), g(u), w, f(w), g(w))
        if x is not None:
            times.append(x)
        times.append(w)
    return Pwl(times, [pick(f(x), g(x)) for x in times])


def clamp_window(f, lo, hi):
    first, last = f.t[0], f.t[-1]
    return min(max(lo, first), last), min(max(hi, first), last)


def window_extremum(f, lo, hi, pick):
    lo, hi = clamp_window(f, lo, hi)
    return pick([f(lo), f(hi)] + [f(x) for x in f.breaks(lo, hi)])


def until_value(phi, psi, t, lo, hi):
    """sup over witnesses t' in [lo, hi] of min(psi(t'), inf of phi over [t, t')).

    Witnesses lie inside the trace: none (-inf) when the window starts after
    the last sample by more than the 1e-9 tolerance of window edges."""
    last = phi.t[-1]
    if lo > last + Q(1e-9):
        return -INF
    hi = min(hi, last)
    lo = min(lo, hi)
    # Between consecutive grid times every function is straight, and the
    # running infimum is min(its value at the piece's start, phi).
    grid = sorted({t, lo, hi, *phi.breaks(t, hi), *psi.breaks(t, hi)})
    grid = [g for g in grid if t <= g <= max(hi, t)]
    best = None
    running = phi(t)
    for i, g in enumerate(grid):
        if i > 0:
            u = grid[i - 1]
            cands = [g]
            for f1, f2 in ((psi, phi), (psi, None), (phi, None)):
                a_u = f1(u)
                a_w = f1(g)
                b_u = f2(u) if f2 else running
                b_w = f2(g) if f2 else running
                x = crossing(u, a_u, b_u, g, a_w, b_w)
                if x is not None:
                    cands.append(x)
            start_running = running
            for x in sorted(cands):
                r = min(start_running, phi(x))
                if lo <= x <= hi:
                    val = min(psi(x), r)
                    best = val if best is None else max(best, val)
            running = min(start_running, phi(g))
        elif lo <= g <= hi:
            # A witness at t itself needs nothing of phi.
            best = psi(g)
    return best


def since_value(phi, psi, t, lo, hi):
    """sup over t' in [t - hi, t - lo] of min(psi(t'), inf of phi over (t', t]), the
    mirror image of until_value."""
    def mirror(f):
        return Pwl([-x for x in reversed(f.t)], list(reversed(f.v)))

    return until_value(mirror(phi), mirror(psi), -t, -t + lo, -t + hi)


PREDS = [("x > 0.25", "x", ">", 0.25), ("y < -0.5", "y", "<", -0.5), ("x == 0.5", "x", "==", 0.5),
         ("y != 0", "y", "!=", 0.0)]
OFFSETS = [(0.0, 0.0), (0.0, 1.0), (0.5, 2.5), (1.0, 1.0), (0.0, INF), (2.0, INF), (0.3, 0.7), (0.0, 100.0), (0.0, 1e-10)]


def fmt(a, b):
    return f"[{a:g}, {'inf' if b == INF else f'{b:g}'}]"


def random_trace(rng):
    n = int(rng.integers(2, 9))
    k = rng.integers(4)
    if k == 0:
        times = np.arange(n, dtype=float)
    elif k == 3:
        # A sample at -0, between negative and positive times.
        times = np.arange(n, dtype=float) - 1.0
        times[1] = -0.0
    elif k == 1:
        times = np.cumsum(rng.choice([0.25, 0.5, 1.0, 1.5], n)) - 2.0
    else:
        times = np.round(np.cumsum(rng.uniform(0.1, 2.0, n)), 3)
    x = np.round(rng.standard_normal(n), 1)
    y = np.round(rng.standard_normal(n), 1)
    if rng.random() < 0.3:
        x[rng.integers(n)] = 0.5
    return times, x, y


def close(lib, model):
    if model == -INF or lib == -INF:
        return lib == model
    return abs(lib - float(model)) <= 1e-7 * (1.0 + abs(float(model)))


@pytest.mark.parametrize("seed", range(8))
def test_windows_until_since_and_connectives_match_the_model(seed):
    rng = np.random.default_rng(seed)
    for _ in range(40):
        times, x, y = random_trace(rng)
        trace = korvel.Trace(times, {"x": x, "y": y})
        cols = {"x": x, "y": y}
        text1, v1, k1, c1 = PREDS[rng.integers(len(PREDS))]
        text2, v2, k2, c2 = PREDS[rng.integers(len(PREDS))]
        p1 = predicate(times, cols[v1], k1, c1)
        p2 = predicate(times, cols[v2], k2, c2)
        a, b = OFFSETS[rng.integers(len(OFFSETS))]
        qa, qb = Q(a), (Q(b) if b != INF else Q(10**6))
        qt = [Q(t) for t in times]
        op = rng.integers(8)
        if op == 0:
            text = f"always{fmt(a, b)}({text1})"
            model = [window_extremum(p1, t + qa, t + qb, min) for t in qt]
        elif op == 1:
            text = f"eventually{fmt(a, b)}({text1})"
            model = [window_extremum(p1, t + qa, t + qb, max) for t in qt]
        elif op == 2:
            text = f"historically{fmt(a, b)}({text1})"
            model = [window_extremum(p1, t - qb, t - qa, min) for t in qt]
        elif op == 3:
            text = f"once{fmt(a, b)}({text1})"
            model = [window_extremum(p1, t - qb, t - qa, max) for t in qt]
        elif op == 4:
            text = f"({text1}) until{fmt(a, b)} ({text2})"
            model = [until_value(p1, p2, t, t + qa, t + qb) for t in qt]
        elif op == 5:
            text = f"({text1}) since{fmt(a, b)} ({text2})"
            model = [since_value(p1, p2, t, qa, qb) for t in qt]
        elif op == 6:
            # A window over a connective sees its crossings between samples.
            text = f"eventually{fmt(a, b)}(({text1}) and ({text2}))"
            both = combine(p1, p2, min)
            model = [window_extremum(both, t + qa, t + qb, max) for t in qt]
        else:
            text = f"historically{fmt(a, b)}(({text1}) or ({text2}))"
            either = combine(p1, p2, max)
            model = [window_extremum(either, t - qb, t - qa, min) for t in qt]
        lib = korvel.Formula.parse(text).robustness_dense_signal(trace)
        for i, (l, m) in enumerate(zip(lib, model)):
            assert close(l, m), (text, times.tolist(), x.tolist(), y.tolist(), i, l, float(m))
        # Connectives over such results are read at the sample times: their
        # values are exactly the min or max of the operands' there.
        other = f"eventually[0, 1]({text2})"
        lib_other = korvel.Formula.parse(other).robustness_dense_signal(trace)
        for conn, fn in (("and", np.minimum), ("or", np.maximum)):
            both = korvel.Formula.parse(f"({text}) {conn} ({other})").robustness_dense_signal(trace)
            np.testing.assert_array_equal(both, fn(lib, lib_other), err_msg=f"{text} {conn} {other}")
        negated = korvel.Formula.parse(f"not ({text})").robustness_dense_signal(trace)
        np.testing.assert_array_equal(negated, -np.asarray(lib), err_msg=text)
