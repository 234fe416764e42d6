"""Differential test: the safety filter's projection, the controller's convex
step and the chance report against a plain-Python model that follows the
stated rules step by step (dual ascent of the QP, box and barrier rows,
repair passes, acceptance test, affine rollout, margin weight, Wilson
lower bound). Results are compared bit for bit on small random cases."""
import math
import random

import pytest

from korvel import (Bounds, ChanceConstraint, Controller, EvaluationError, Formula, NoiseModel, SafetyFilter,
                    SimExpr, SimModel, SystemModel, stats)

INF = math.inf


# ---------------------------------------------------------------- the model
def bounds_to_rows(lower, upper):
    rows, rhs = [], []
    for j in range(min(len(lower), len(upper))):
        if math.isfinite(upper[j]):
            rows.append([1.0 if i == j else 0.0 for i in range(len(lower))])
            rhs.append(upper[j])
        if math.isfinite(lower[j]):
            rows.append([-1.0 if i == j else 0.0 for i in range(len(lower))])
            rhs.append(-lower[j])
    return rows, rhs


def clamp(lower, upper, x):
    x = list(x)
    for i in range(min(len(x), len(lower), len(upper))):
        x[i] = lower[i] if math.isnan(x[i]) else min(upper[i], max(lower[i], x[i]))
    return x


def qp_identity(q, G, h, max_iters):
    """Dual projected-gradient ascent of min 1/2 |u|^2 + q.u, G u <= h."""
    n, m = len(q), len(h)
    pinv = [[1.0 if i == j else 0.0 for j in range(n)] for i in range(n)]

    def v_of(lam):
        v = []
        for i in range(n):
            s = 0.0
            for k in range(m):
                s += G[k][i] * lam[k]
            v.append(q[i] + s)
        return v

    def w_of(v):
        w = []
        for i in range(n):
            s = 0.0
            for j in range(n):
                s += pinv[i][j] * v[j]
            w.append(s)
        return w

    def dual(lam):
        v = v_of(lam)
        w = w_of(v)
        wv = 0.0
        for i in range(n):
            wv += w[i] * v[i]
        lh = 0.0
        for k in range(m):
            lh += lam[k] * h[k]
        g = []
        for k in range(m):
            s = 0.0
            for i in range(n):
                s += G[k][i] * w[i]
            g.append(-s - h[k])
        return wv * -0.5 - lh, g

    def project(x):
        return [0.0 if math.isnan(v) else max(0.0, v) for v in x]

    x = project([0.0] * m)
    f, g = dual(x)
    best, best_f, step = x, f, 1.0
    for _ in range(max_iters):
        cand = project([g[k] * step + x[k] for k in range(m)])
        v, g2 = dual(cand)
        if v > f:
            x, f, g = cand, v, g2
            if v > best_f:
                best, best_f = cand, v
            step *= 1.2
        else:
            step *= 0.5
            if step < 1e-12:
                break
    return [-s for s in w_of(v_of(best))]


def dot(a, u):
    s = 0.0
    for j in range(min(len(a), len(u))):
        s += a[j] * u[j]
    return s


NO_COMMON = "the barriers and the actuator box have no common feasible input"


def model_filter(lower, upper, nominal, barriers):
    G, h = bounds_to_rows(lower, upper)
    for a, b in barriers:
        G.append([-v for v in a])
        h.append(-b)
    q = [-v for v in nominal]
    for budget in (500, 20000):
        u = clamp(lower, upper, qp_identity(q, G, h, budget))
        if barriers:
            for _ in range(budget):
                changed = False
                for a, b in barriers:
                    s = dot(a, u)
                    d = b - s
                    free = [j for j in range(len(a))
                            if (a[j] > 0 and u[j] < upper[j]) or (a[j] < 0 and u[j] > lower[j])]
                    norm = 0.0
                    for j in free:
                        norm += a[j] * a[j]
                    if d > 0 and norm > 0:
                        for j in free:
                            u[j] = u[j] + a[j] * (d + (abs(s) + abs(b) + 1) * 2.0 ** -49) / norm
                        changed = True
                u = clamp(lower, upper, u)
                if not changed:
                    break
        if not all(math.isfinite(v) for v in u):
            continue
        if all(b - dot(a, u) <= (abs(dot(a, u)) + abs(b) + 1) * 2.0 ** -47 for a, b in barriers):
            return u
    return NO_COMMON


def affine_rollout(A, B, n, state, horizon):
    m = len(B[0]) if B else 0
    S = m * horizon
    steps = [[([0.0] * S, state[i] if i < len(state) else 0.0) for i in range(n)]]
    for k in range(horizon):
        prev, nxt = steps[-1], []
        for i in range(n):
            coef, const = [0.0] * S, 0.0
            for j in range(n):
                for p in range(S):
                    coef[p] += A[i][j] * prev[j][0][p]
                const += A[i][j] * prev[j][1]
            for j in range(len(B[i])):
                coef[k * m + j] += B[i][j]
            nxt.append((coef, const))
        steps.append(nxt)
    return steps


def model_convex_step(half_spaces, lower, upper, S):
    largest = 0.0
    for a, c in half_spaces:
        r = abs(c)
        for j in range(min(len(a), len(lower), S)):
            r += max(abs(lower[j]), abs(upper[j])) * abs(a[j])
        if not math.isnan(r) and r > largest:
            largest = r
    w = 2 * largest if math.isfinite(largest) and 2 * largest > 100 else 100.0
    G, h = bounds_to_rows(lower, upper)
    G = [row + [0.0] for row in G]
    for a, c in half_spaces:
        G.append([-v for v in a] + [1.0])
        h.append(c)
    z = qp_identity([0.0] * S + [-w], G, h, 4000)
    return clamp(lower, upper, z[:S])


def wilson_lower(k, n, z):
    p = min(k, n) / n
    d = 1 + z * z / n
    lower = (p + z * z / (2 * n)) / d - (z / d) * math.sqrt(p * (1 - p) / n + z * z / (4 * n * n))
    return 0.0 if lower <= 0 else lower


# ---------------------------------------------------------------- safety filter
def random_filter_case(rng):
    n = rng.randint(1, 3)
    lower, upper = [], []
    for _ in range(n):
        lo = rng.choice([-INF, -2.0, -1.0, 0.0, 0.5])
        hi = rng.choice([INF, 1.0, 2.0, 3.5])
        lower.append(lo)
        upper.append(hi)
    nominal = [rng.choice([-3.0, -0.5, 0.0, 0.25, 1.5, 4.0]) for _ in range(n)]
    barriers = []
    for _ in range(rng.randint(0, 2)):
        a = [rng.choice([-1.0, 0.0, 0.5, 1.0, 2.0]) for _ in range(n)]
        barriers.append((a, rng.choice([-1.0, 0.0, 0.75, 1.0, 3.0])))
    return lower, upper, nominal, barriers


def uneven_filter_case(seed):
    """Uneven coefficients, up to four barriers: some cases are accepted only
    on the second attempt (seeds 0, 94, 122, 127 and 249), many have none."""
    rng = random.Random(1000 + seed)
    n = rng.randint(1, 3)
    lower = [rng.choice([-INF, round(rng.uniform(-3, 0), 2)]) for _ in range(n)]
    upper = [rng.choice([INF, round(rng.uniform(0, 3), 2)]) for _ in range(n)]
    nominal = [round(rng.uniform(-4, 4), 3) for _ in range(n)]
    barriers = [([round(rng.uniform(-2, 2), 3) for _ in range(n)], round(rng.uniform(-2, 3), 3))
                for _ in range(rng.randint(1, 4))]
    return lower, upper, nominal, barriers


def check_filter_case(lower, upper, nominal, barriers):
    expected = model_filter(lower, upper, nominal, barriers)
    f = SafetyFilter(Bounds(lower, upper))
    if expected == NO_COMMON:
        with pytest.raises(EvaluationError, match=NO_COMMON):
            f.filter(nominal, barriers)
    else:
        assert f.filter(nominal, barriers).tolist() == expected, (lower, upper, nominal, barriers)


@pytest.mark.parametrize("seed", range(6))
def test_safety_filter_matches_the_model(seed):
    rng = random.Random(seed)
    for _ in range(25):
        check_filter_case(*random_filter_case(rng))


@pytest.mark.parametrize("seed", [0, 94, 122, 127, 249] + list(range(1, 16)))
def test_safety_filter_matches_the_model_on_uneven_barriers(seed):
    check_filter_case(*uneven_filter_case(seed))


# ---------------------------------------------------------------- controller convex step
def lti(horizon=4, dt=0.5):
    A = [[1.0, dt], [0.0, 1.0]]
    B = [[0.5 * dt * dt, 0.0], [dt, 0.25]]
    return A, B, horizon, dt


@pytest.mark.parametrize("spec, half_spaces_of", [
    # p <= 1 at every step, then p >= -1 at every step (And keeps its order).
    ("always[0, 2](p <= 1) and always[0, 2](p >= -1)",
     lambda st: [([-v for v in s[0][0]], 1 - s[0][1]) for s in st] + [(s[0][0], s[0][1] + 1) for s in st]),
    # One window's steps in order, the two predicates of each step together.
    ("always[0.5, 1.5](v >= 0.3 and not (p > 0.2))",
     lambda st: [h for s in st[1:4] for h in ((s[1][0], s[1][1] - 0.3), ([-v for v in s[0][0]], -(s[0][1] - 0.2)))]),
    ("always[0, 2](p == 0.5)",
     lambda st: [h for s in st for h in (([-v for v in s[0][0]], -(s[0][1] - 0.5)), (s[0][0], s[0][1] - 0.5))]),
])
@pytest.mark.parametrize("lo, hi", [(-1.0, 1.0), (-0.1, 0.4), (-50.0, 50.0), (-INF, 0.5), (-INF, INF)])
@pytest.mark.parametrize("state", [[0.2, -0.4], [0.9], [0.0, 0.0, 7.0]])
def test_convex_step_matches_the_model(spec, half_spaces_of, lo, hi, state):
    A, B, horizon, dt = lti()
    S = 2 * horizon
    model = SystemModel.linear(A, B, [0.0, 0.0], ["p", "v"], dt, horizon)
    lower, upper = [lo] * S, [hi] * S
    steps = affine_rollout(A, B, 2, state, horizon)
    plan = model_convex_step(half_spaces_of(steps), lower, upper, S)
    # The whole plan comes back when the width is the input dimension; the
    # first step's inputs for a narrower width.
    for width in (2, S):
        c = Controller(model, Formula.parse(spec), width, 0, Bounds(lower, upper))
        assert c.control(state).tolist() == plan[:width]


# ---------------------------------------------------------------- chance report
def uniform_system():
    x = SimExpr.prev(0)
    return SimModel(["x"], 1.0, 1, [SimExpr.noise(0)], [x], [NoiseModel.uniform(0.0, 1.0)])


@pytest.mark.parametrize("threshold", [0.0, 0.001, 0.02, 0.5, 0.97, 1.0])
@pytest.mark.parametrize("samples, seed", [(1, 0), (7, 3), (200, 2**64 - 3)])
@pytest.mark.parametrize("confidence, level", [(0.0, 0.95), (-2.0, 0.95), (0.5, 0.5), (0.999, 0.999)])
def test_chance_report_matches_the_model(threshold, samples, seed, confidence, level):
    model = uniform_system()
    spec = f"x < {threshold}"
    f = Formula.parse(spec)
    k = 0
    for i in range(samples):
        r = f.robustness(model.simulate(seed=(seed + i) % 2**64))
        k += 1 if r >= 0 else 0
    z = stats.z_score(level)
    lower = wilson_lower(k, samples, z)
    for probability, tightening in ((0.0, 0.0), (lower, 0.0), (min(1.0, lower + 1e-3), 0.0), (lower / 2, lower / 2)):
        report = ChanceConstraint(f, probability, confidence, tightening).validate(model.to_stochastic_system(),
                                                                                  samples, seed)
        assert (report.estimate, report.samples) == (k / samples, samples)
        assert report.lower_bound == lower
        assert report.holds is (probability + tightening <= report.lower_bound)


# ---------------------------------------------------------------- warm start on the gradient path
def test_gradient_path_starts_each_call_from_the_shifted_plan():
    # The requirement reads only c, which no input moves: the gradient is 0,
    # so one iteration (budget 0) leaves its start point as it is, clamped
    # into the box. The box's lower sides rise along the plan, so the first
    # plan is the lower sides and every later call returns the first two
    # values of the previous plan shifted by two (the last two repeated).
    model = SystemModel.linear([[1.0, 0.0], [0.0, 1.0]], [[1.0], [0.0]], [0.0, 1.0], ["p", "c"], 0.5, 10)
    lower = [0.1 * j for j in range(10)]
    c = Controller(model, Formula.parse("eventually[0, 2](c >= 0)"), 2, 0, Bounds(lower, [1.0] * 10))
    plan = clamp(lower, [1.0] * 10, [0.0] * 10)
    for _ in range(7):
        assert c.control([0.0, 1.0]).tolist() == plan[:2]
        # A failed call (a measured state the rollout refuses) leaves the
        # warm start as it was.
        with pytest.raises(EvaluationError):
            c.control([0.0, math.inf])
        plan = clamp(lower, [1.0] * 10, plan[2:] + plan[8:])
