"""Soft extrema, smooth robustness, the Cholesky solve, the Jacobi
eigendecomposition and the dense QP against a plain-Python reference that
performs the same floating-point operations in the same order: every result
must agree bit for bit, NaN and signed zeros included."""
import math
import random
import struct
from fractions import Fraction

import numpy as np
import pytest

from korvel import Expr, SmoothConfig, SoftKind, Trace, synthesis

INF = math.inf

# ---------------- soft extrema
def temp_ok(k):
    return k > 0.0 and k <= 1.7976931348623157e308

def lse_min(xs, k):
    m = INF
    for x in xs:
        if not math.isnan(x) and x < m:
            m = x
    if math.isinf(m) or not temp_ok(k):
        return m
    s = 0.0
    for x in xs:
        if math.isnan(x):
            s = math.nan
            continue
        s = s + math.exp(-k * (x - m)) if x != INF else s + 0.0
    return m - math.log(s) / k if not math.isnan(s) else math.nan

def lse_max(xs, k):
    m = -INF
    for x in xs:
        if not math.isnan(x) and x > m:
            m = x
    if math.isinf(m) or not temp_ok(k):
        return m
    s = 0.0
    for x in xs:
        if math.isnan(x):
            s = math.nan
            continue
        s = s + math.exp(k * (x - m)) if x != -INF else s + 0.0
    return m + math.log(s) / k if not math.isnan(s) else math.nan

def agm_min(xs):
    vals = [x for x in xs if x != INF]
    c = len(vals)
    if c == 0:
        return INF
    if all(x > 0 for x in vals):
        L = 0.0
        for x in vals:
            L = L + math.log(x)
        return math.exp(L / c)
    s = 0.0
    for x in vals:
        if x <= 0:
            s = s + x
    return s / c

def agm_max(xs):
    vals = [x for x in xs if x != -INF]
    c = len(vals)
    if c == 0:
        return -INF
    if all(x < 0 for x in vals):
        L = 0.0
        for x in vals:
            L = L + math.log(-x)
        return -math.exp(L / c)
    s = 0.0
    for x in vals:
        if x >= 0:
            s = s + x
    return s / c

def smin(xs, kind, k):
    return lse_min(xs, k) if kind == 0 else agm_min(xs)

def smax(xs, kind, k):
    return lse_max(xs, k) if kind == 0 else agm_max(xs)

# ---------------- signals. formula: tuples
# ('pred', name, op, c) meaning name op c ; ('not',f) ('and',f,g) ('or',f,g) ('implies',f,g)
# ('always'|'eventually'|'historically'|'once', lo, hi, f) ('next', f) ('until'|'since', lo, hi, f, g)
def signal(f, t, sig, kind, k):
    n = len(t)
    op = f[0]
    if op == 'pred':
        _, name, cmp, c = f
        out = []
        for i in range(n):
            l, r = sig[name][i], c
            if cmp in ('<', '<='): out.append(r - l)
            elif cmp in ('>', '>='): out.append(l - r)
            elif cmp == '==': out.append(-abs(l - r))
            else: out.append(abs(l - r))
        return out
    if op == 'not':
        return [-v for v in signal(f[1], t, sig, kind, k)]
    if op in ('and', 'or', 'implies'):
        a = signal(f[1], t, sig, kind, k); b = signal(f[2], t, sig, kind, k)
        if op == 'and': return [smin([x, y], kind, k) for x, y in zip(a, b)]
        if op == 'or': return [smax([x, y], kind, k) for x, y in zip(a, b)]
        return [smax([-x, y], kind, k) for x, y in zip(a, b)]
    if op == 'next':
        c = signal(f[1], t, sig, kind, k)
        return c[1:] + [-INF]
    if op in ('always', 'eventually', 'historically', 'once'):
        lo, hi, g = f[1], f[2], f[3]
        hi = INF if hi is None else hi
        c = signal(g, t, sig, kind, k)
        if op in ('always', 'eventually'): a, b = lo, hi
        else: a, b = -hi, -lo
        agg = smin if op in ('always', 'historically') else smax
        out = []
        for i in range(n):
            w = [c[j] for j in range(n) if t[j] >= (t[i] + a) - 1e-9 and t[j] <= (t[i] + b) + 1e-9]
            out.append(agg(w, kind, k))
        return out
    if op == 'until':
        lo, hi = f[1], (INF if f[2] is None else f[2])
        L = signal(f[3], t, sig, kind, k); R = signal(f[4], t, sig, kind, k)
        out = []
        for j in range(n):
            if t[j] + lo > t[n - 1] + 1e-12:
                out.append(-INF); continue
            contrib = []
            S = INF; lst = []
            for kk in range(j, n):
                if kk > j:
                    lst.append(L[kk - 1])
                    S = smin([S, L[kk - 1]], kind, k) if kind == 0 else agm_min(lst)
                if t[kk] > (t[j] + hi) + 1e-12: break
                if t[kk] >= (t[j] + lo) - 1e-12:
                    contrib.append(smin([R[kk], S], kind, k))
            out.append(smax(contrib, kind, k))
        return out
    if op == 'since':
        lo, hi = f[1], (INF if f[2] is None else f[2])
        L = signal(f[3], t, sig, kind, k); R = signal(f[4], t, sig, kind, k)
        out = []
        for u in range(n):
            contrib = []
            S = INF; lst = []
            for kk in range(u, -1, -1):
                if kk < u:
                    lst.append(L[kk + 1])
                    S = smin([S, L[kk + 1]], kind, k) if kind == 0 else agm_min(lst)
                if t[kk] < (t[u] - hi) - 1e-12: break
                if t[kk] <= (t[u] - lo) + 1e-12:
                    contrib.append(smin([R[kk], S], kind, k))
            out.append(smax(contrib, kind, k))
        return out
    raise ValueError(op)

# ---------------- linear algebra
class Err(Exception):
    pass

def check_square(A):
    n = len(A)
    for i, row in enumerate(A):
        if len(row) != n:
            raise Err(f"matrix must be square: it has {n} rows but row {i} has {len(row)} entries")

def cholesky_solve(A, b):
    check_square(A)
    n = len(A)
    if len(b) != n:
        raise Err(f"the {n}x{n} matrix does not match the right-hand side of length {len(b)}")
    L = [[0.0] * n for _ in range(n)]
    for j in range(n):
        d = float(A[j][j])
        for kk in range(j):
            d = d - L[j][kk] * L[j][kk]
        if d <= 0:
            raise Err("matrix is not positive-definite")
        L[j][j] = math.sqrt(d) if not math.isnan(d) else d
        for i in range(j + 1, n):
            f = float(A[i][j])
            for kk in range(j):
                f = f - L[i][kk] * L[j][kk]
            L[i][j] = f / L[j][j]
    y = [0.0] * n
    for i in range(n):
        acc = float(b[i])
        for kk in range(i):
            acc = acc - L[i][kk] * y[kk]
        y[i] = acc / L[i][i]
    x = [0.0] * n
    for i in range(n - 1, -1, -1):
        acc = y[i]
        for r in range(i + 1, n):
            acc = acc - L[r][i] * x[r]
        x[i] = acc / L[i][i]
    return x

def fma(a, b, c):
    if all(math.isfinite(v) for v in (a, b, c)):
        try:
            return float(Fraction(a) * Fraction(b) + Fraction(c))
        except OverflowError:
            return a * b + c
    return a * b + c

def sgn(x):
    if math.isnan(x): return x
    return math.copysign(1.0, x)

def eigen(A):
    check_square(A)
    n = len(A)
    a = [[float(v) for v in row] for row in A]
    V = [[1.0 if i == j else 0.0 for j in range(n)] for i in range(n)]
    sweep = 1
    while True:
        if n == 0: break
        off = 0.0
        for i in range(n):
            for j in range(i + 1, n):
                off = off + a[i][j] * a[i][j]
        if off <= 1e-28: break
        for p in range(n):
            for q in range(p + 1, n):
                if abs(a[p][q]) <= 2.2250738585072014e-308: continue
                th = (a[q][q] - a[p][p]) / (a[p][q] + a[p][q])
                t = sgn(th) / (abs(th) + math.sqrt(fma(th, th, 1.0)))
                c = 1.0 / math.sqrt(fma(t, t, 1.0))
                s = t * c
                for kk in range(n):
                    kp, kq = a[kk][p], a[kk][q]
                    a[kk][p] = c * kp - s * kq; a[kk][q] = s * kp + c * kq
                for j in range(n):
                    pj, qj = a[p][j], a[q][j]
                    a[p][j] = c * pj - s * qj; a[q][j] = s * pj + c * qj
                for kk in range(n):
                    kp, kq = V[kk][p], V[kk][q]
                    V[kk][p] = c * kp - s * kq; V[kk][q] = s * kp + c * kq
        if sweep == 100: break
        sweep += 1
    return [a[i][i] for i in range(n)], [[V[kk][i] for kk in range(n)] for i in range(n)]

def solve_qp(P, q, G, h, max_iters=200):
    n, m = len(q), len(h)
    if len(P) != n or any(len(r) != n for r in P):
        raise Err(f"P must be {n}x{n} to match q of length {n}, but it is {len(P)}x{len(P[0]) if P else 0}")
    if len(G) != m or any(len(r) != n for r in G):
        raise Err(f"G must be {m}x{n}, one row per constraint in h and one column per variable, "
                  f"but it is {len(G)}x{len(G[0]) if G else 0}")
    Pinv = []
    for i in range(n):
        e = [0.0] * n; e[i] = 1.0
        Pinv.append(cholesky_solve(P, e))

    def vvec(lam):
        v = []
        for i in range(n):
            s = 0.0
            for kk in range(m):
                s = s + G[kk][i] * lam[kk]
            v.append(q[i] + s)
        return v

    def mul(v):
        w = []
        for i in range(n):
            s = 0.0
            for j in range(n):
                s = s + Pinv[i][j] * v[j]
            w.append(s)
        return w

    def dual(lam):
        v = vvec(lam); w = mul(v)
        wv = 0.0
        for i in range(n): wv = wv + w[i] * v[i]
        lh = 0.0
        for kk in range(m): lh = lh + lam[kk] * h[kk]
        g = []
        for kk in range(m):
            s = 0.0
            for i in range(n): s = s + G[kk][i] * w[i]
            g.append(-s - h[kk])
        return wv * -0.5 - lh, g

    def proj(x):
        return [0.0 if math.isnan(v) else (0.0 if v < 0.0 else v) for v in x]

    x = proj([0.0] * m)
    f, g = dual(x)
    best, bestv = list(x), f
    step = 1.0
    if max_iters > 0:
        for _ in range(max_iters):
            cand = proj([g[kk] * step + x[kk] for kk in range(m)])
            v, g2 = dual(cand)
            if v > f:
                x, f, g = cand, v, g2
                if v > bestv:
                    best, bestv = list(cand), v
                step = step * 1.2
            else:
                step = step * 0.5
                if step < 1e-12: break
    w = mul(vvec(best))
    return [-v for v in w]


# ---------------------------------------------------------------------------
def bits(a):
    return "nan" if math.isnan(a) else struct.pack("<d", a)


def same_list(got, exp):
    return len(got) == len(exp) and all(bits(float(g)) == bits(float(e)) for g, e in zip(got, exp))


def outcome(fn, *args):
    try:
        return "ok", fn(*args)
    except Exception as e:  # the refusal texts are compared
        return "err", str(e)


rng = random.Random(7)
SPECIAL = [INF, -INF, math.nan, 0.0, -0.0, 1e-300, 1e300]
LISTS = [[], [math.nan], [1.0, math.nan], [INF, INF], [INF, 4.0], [-INF, 4.0], [0.0, -0.0], [1e308, -1e308],
         [-2.0, 3.0], [4.0, 9.0], [math.nan, INF]] + [
    [rng.choice(SPECIAL) if rng.random() < .2 else rng.uniform(-5, 5) for _ in range(rng.randint(0, 7))]
    for _ in range(60)]
TEMPERATURES = [10.0, 0.3, 5e-324, 1e300, 1.7976931348623157e308, INF, -1.0, 0.0, math.nan]


def test_soft_extrema_match_the_reference():
    for xs in LISTS:
        for k in TEMPERATURES:
            assert bits(synthesis.soft_min(xs, k)) == bits(lse_min(xs, k)), (xs, k)
            assert bits(synthesis.soft_max(xs, k)) == bits(lse_max(xs, k)), (xs, k)


def build(f):
    op = f[0]
    if op == 'pred':
        _, name, cmp, c = f
        e = Expr.var(name)
        return {'<': lambda: e < c, '<=': lambda: e <= c, '>': lambda: e > c, '>=': lambda: e >= c,
                '==': lambda: e == c, '!=': lambda: e != c}[cmp]()
    if op == 'not':
        return ~build(f[1])
    if op in ('and', 'or', 'implies'):
        a, b = build(f[1]), build(f[2])
        return a & b if op == 'and' else a | b if op == 'or' else a >> b
    if op == 'next':
        return build(f[1]).next()
    if op in ('always', 'eventually', 'historically', 'once'):
        return getattr(build(f[3]), op)(f[1], f[2])
    return getattr(build(f[3]), op)(build(f[4]), f[1], f[2])


PX, PY = ('pred', 'x', '>', 0.0), ('pred', 'y', '<', 1.0)
PQ, PN = ('pred', 'y', '==', 0.5), ('pred', 'x', '!=', -1.0)
FORMULAS = [
    PQ, ('and', PQ, PN), ('implies', PX, PY), ('next', ('next', PX)), ('always', 5, 6, PX), ('eventually', 5, 6, PX),
    ('always', 0, None, ('historically', 0, 1.5, ('or', PX, ('next', PY)))),
    ('eventually', 0, None, ('once', 0, 1, ('and', PX, PY))), ('until', 0, 0, PX, PY), ('until', 3, 4, PX, PY),
    ('always', 0, None, ('once', 0, None, ('until', 0, 1, PY, PX))),
    ('eventually', 0, None, ('until', 0.5, 2.5, ('implies', PX, PY), ('not', PY))),
    ('always', 0, 3, ('since', 0, 2, PX, PY)), ('always', 0, None, ('since', 1, None, PN, PQ)),
]


def random_traces():
    out = [([0.0, 1e-10, 1.0, 1.0 + 5e-10, 2.0], {'x': [1.0, 2.0, -1.0, 0.5, 3.0], 'y': [0.5, -1.0, 2.0, 1.0, -2.0]})]
    for n in (1, 2, 6, 9):
        for _ in range(4):
            t = sorted(rng.sample(range(3 * n), n))
            t = [v / 3 for v in t]
            pick = lambda: rng.choice([0.0, -0.0, 1.0, 0.5, -1.0]) if rng.random() < .3 else round(rng.uniform(-3, 3), 2)
            out.append((t, {'x': [pick() for _ in t], 'y': [pick() for _ in t]}))
    return out


@pytest.mark.parametrize("kind", [0, 1])
def test_smooth_robustness_matches_the_reference(kind):
    traces = random_traces()
    for f in FORMULAS:
        formula = build(f)
        for t, sig in traces:
            for k in (10.0, 0.7, 1e300):
                cfg = SmoothConfig(k, SoftKind.LogSumExp if kind == 0 else SoftKind.ArithmeticGeometricMean)
                got = formula.smooth_robustness(Trace(t, sig), cfg)
                assert bits(got) == bits(signal(f, t, sig, kind, k)[0]), (f, t, sig, k)


def rand_spd(n):
    a = np.array([[rng.gauss(0, 1) for _ in range(n)] for _ in range(n)])
    return (a @ a.T + n * np.eye(n)).tolist()


def rand_sym(n):
    a = np.array([[rng.gauss(0, 1) for _ in range(n)] for _ in range(n)])
    return ((a + a.T) / 2).tolist()


def test_cholesky_solve_matches_the_reference():
    cases = [([[4, 99], [2, 3]], [2, 1]), ([[1, 2], [2, 1]], [1, 1]), ([[1, 0], [0]], [1, 1]), ([[1]], [1, 2]),
             ([[math.nan]], [1.0]), ([[INF]], [1.0]), ([[1e-320]], [1.0])]
    cases += [(rand_spd(n), [rng.gauss(0, 1) for _ in range(n)]) for n in range(1, 7) for _ in range(3)]
    for a, b in cases:
        got = outcome(lambda: list(synthesis.solve_spd(a, b)))
        exp = outcome(cholesky_solve, a, b)
        assert got[0] == exp[0], (a, b)
        assert got[1].endswith(exp[1]) if got[0] == "err" else same_list(got[1], exp[1]), (a, b)


def test_symmetric_eigen_matches_the_reference():
    cases = [[[2, 1], [1, 2]], [[1, 1e-300], [1e-300, 1]], [[-0.0, 1], [1, 0.0]], [[1, -1], [-1, 1]],
             [[1, 1, 1], [1, 1, 1], [1, 1, 1]], [[1e200, 1e200], [1e200, 1e200]], [[math.nan, 1], [1, 1]]]
    cases += [rand_sym(n) for n in range(2, 8) for _ in range(3)]
    for a in cases:
        values, vectors = synthesis.symmetric_eigen(a)
        exp_values, exp_vectors = eigen(a)
        assert same_list(values, exp_values), a
        assert len(vectors) == len(exp_vectors) and all(same_list(g, e) for g, e in zip(vectors, exp_vectors)), a


def test_solve_qp_matches_the_reference():
    cases = [([[1]], [-2], [[1]], [1], 200), ([[1]], [0], [[1], [-1]], [-1, -1], 50),
             ([[1]], [math.nan], [[1]], [0], 20), ([[2]], [-4], [[1], [1]], [1, INF], 300)]
    for n in range(1, 5):
        for m in range(0, 5):
            p, q = rand_spd(n), [rng.gauss(0, 1) for _ in range(n)]
            g, h = [[rng.gauss(0, 1) for _ in range(n)] for _ in range(m)], [rng.gauss(0, 1) for _ in range(m)]
            cases += [(p, q, g, h, it) for it in (0, 1, 7, 200)]
    for p, q, g, h, it in cases:
        assert same_list(synthesis.solve_qp(p, q, g, h, it), solve_qp(p, q, g, h, it)), (p, q, g, h, it)
