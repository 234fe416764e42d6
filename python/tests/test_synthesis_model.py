"""A plain-Python model of the searches behind synthesis.synthesize, Formula.falsify and
Formula.find_counterexample, compared bit for bit with the library.

The model repeats the documented arithmetic in its documented order: the SplitMix64 stream and its
Box-Muller deviates, every CMA-ES generation (sampling, fused candidate step, stable total-order
ranking, recombination, step-size and path updates, covariance update), the projected gradient
ascent with its central differences and step rules, the restarts of the falsifier and the backend
choice of synthesize. Only the building blocks with their own tests are borrowed from the library:
the eigendecomposition (synthesis.symmetric_eigen), the exact robustness (Formula.robustness) and
the smooth robustness (Formula.smooth_robustness) of a trace rolled out here.
"""
import math
import struct
from fractions import Fraction

import pytest

from korvel import Backend, Bounds, CmaConfig, Formula, SmoothConfig, SoftKind, SystemModel, Trace, synthesis

MASK = (1 << 64) - 1
TWO_PI = 6.283185307179586


# ---------------------------------------------------------------- the generator

class SplitMix64:
    def __init__(self, seed):
        self.state = seed & MASK
        self.draws = 0

    def next(self):
        self.state = (self.state + 0x9E3779B97F4A7C15) & MASK
        z = self.state
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK
        self.draws += 1
        return z ^ (z >> 31)

    def uniform(self):
        return (self.next() >> 11) * 2.0 ** -53

    def normal(self):
        u1 = self.uniform()
        u2 = self.uniform()
        return math.sqrt(-2.0 * math.log(max(u1, 2.0 ** -1022))) * math.cos(TWO_PI * u2)


def fma(a, b, c):
    """a * b + c rounded once (exact rational arithmetic, then one rounding to the nearest double)."""
    if not (math.isfinite(a) and math.isfinite(b) and math.isfinite(c)):
        return a * b + c
    exact = Fraction(a) * Fraction(b) + Fraction(c)
    if exact == 0:
        return a * b + c  # the sign of an exact zero follows the unfused sum
    return float(exact)


def total_order_key(x):
    """IEEE 754 total order as an integer key (NaN with the sign bit clear above +inf, -0 below +0)."""
    bits = struct.unpack("<q", struct.pack("<d", x))[0]
    return bits ^ ((1 << 63) - 1) if bits < 0 else bits


def clamp(lower, upper, x):
    x = list(x)
    for i in range(min(len(x), len(lower), len(upper))):
        x[i] = lower[i] if math.isnan(x[i]) else min(upper[i], max(lower[i], x[i]))
    return x


# ---------------------------------------------------------------- the model under search

class Linear:
    """x_{k+1} = A x_k + B u_k, each component the row of A times x plus the row of B times u_k."""

    def __init__(self, a, b, x0, names, dt, horizon):
        self.a, self.b, self.x0, self.names, self.dt, self.horizon = a, b, list(x0), names, dt, horizon
        self.width = len(b[0]) if b else 0

    @property
    def n(self):
        return self.horizon * self.width

    def system_model(self):
        return SystemModel.linear(self.a, self.b, self.x0, self.names, self.dt, self.horizon)

    def rollout(self, u, x0=None):
        assert len(u) == self.n
        x = list(self.x0 if x0 is None else x0)
        states = [x]
        times = [0.0]
        for k in range(self.horizon):
            uk = u[k * self.width:(k + 1) * self.width]
            nxt = []
            for i in range(len(self.a)):
                ax = 0.0
                for j in range(len(x)):
                    ax += self.a[i][j] * x[j]
                bu = 0.0
                for j in range(self.width):
                    bu += self.b[i][j] * uk[j]
                nxt.append(ax + bu)
            x = nxt
            states.append(x)
            times.append(times[-1] + self.dt)
        return Trace(times, {name: [s[i] for s in states] for i, name in enumerate(self.names)})


def dot(a, b):
    s = 0.0
    for x, y in zip(a, b):
        s += x * y
    return s


def cma_sample(rows, scale, z, n):
    """sum_i b_i scale_i (b_i . z); each term is b_ij times the product (b_i . z) scale_i."""
    out = [0.0] * n
    for i, row in enumerate(rows):
        if i >= len(scale):
            break
        d = dot(row, z) * scale[i]
        for j in range(n):
            out[j] += row[j] * d
    return out


# ---------------------------------------------------------------- CMA-ES

class CmaError(Exception):
    pass


def cma_es_batched(objective, start, n, lower, upper, population=0, max_generations=300,
                   initial_step=0.3, tol_step=1e-11, seed=42, trace_of=None):
    lam = population if population != 0 else 4 + math.floor(3.0 * math.log(max(float(n), 1.0)))
    mu = lam // 2 if lam >= 2 else 1
    raw = [math.log(mu + 0.5) - math.log(i) for i in range(1, mu + 1)]
    total = 0.0
    for w in raw:
        total += w
    weights = [w / total for w in raw]
    sq = 0.0
    for w in weights:
        sq += w * w
    mueff = 1.0 / sq
    nf = float(n)
    c1 = 2.0 / ((nf + 1.3) * (nf + 1.3) + mueff)
    cmu_rhs = 2.0 * (mueff - 2.0 + 1.0 / mueff) / ((nf + 2.0) * (nf + 2.0) + mueff)
    cmu = cmu_rhs if math.isnan(1.0 - c1) else (1.0 - c1 if math.isnan(cmu_rhs) else min(1.0 - c1, cmu_rhs))

    m = clamp(lower, upper, start)
    sigma = initial_step
    cov = [[1.0 if i == j else 0.0 for j in range(n)] for i in range(n)]
    ps = [0.0] * n
    pc = [0.0] * n
    rng = SplitMix64(seed)
    best = list(m)
    scores = objective([list(m)])
    if not scores:
        raise CmaError("the batch objective returned no score for the start point")
    best_score = scores[0]
    if not math.isfinite(best_score):
        raise CmaError("the objective is not finite at the start point")
    if max_generations == 0:
        return best, best_score, rng

    cs = (mueff + 2.0) / (nf + mueff + 5.0)
    root = math.sqrt((mueff - 1.0) / (nf + 1.0))
    if math.isnan(root):
        root = 0.0
    ds = 1.0 + 2.0 * max(0.0, root - 1.0) + cs
    ratio = cs / ds
    chi = math.sqrt(nf) * (1.0 - 1.0 / (4.0 * nf) + 1.0 / (21.0 * nf * nf))
    cc = (4.0 + mueff / nf) / (nf + 4.0 + 2.0 * mueff / nf)
    ps_coef = math.sqrt(cs * (2.0 - cs) * mueff)
    pc_coef = math.sqrt(cc * (2.0 - cc) * mueff)
    keep_s = 1.0 - cs
    keep_c = 1.0 - cc
    keep_cov = 1.0 - c1 - cmu
    threshold = (1.4 + 2.0 / (nf + 1.0)) * chi

    g = 0
    while g < max_generations:
        values, vectors = synthesis.symmetric_eigen(cov)
        values = list(values)
        dd = []
        dinv = []
        for e in values:
            d = math.sqrt(max(e, 0.0)) if not math.isnan(e) else 0.0
            dd.append(d)
            dinv.append(1.0 / d if d > 0.0 else 0.0)
        xs, ys = [], []
        for _ in range(lam):
            z = [rng.normal() for _ in range(n)]
            y = cma_sample(vectors, dd, z, n)
            x = clamp(lower, upper, [fma(sigma, y[j], m[j]) for j in range(n)])
            xs.append(x)
            ys.append(y)
        if trace_of is not None:
            trace_of.append([list(x) for x in xs])
        scores = objective([list(x) for x in xs])
        if len(scores) != lam:
            raise CmaError(f"the batch objective returned {len(scores)} scores for {lam} candidates")
        for k in range(lam):
            if scores[k] > best_score:
                best, best_score = list(xs[k]), scores[k]
        order = sorted(range(lam), key=lambda k: -total_order_key(scores[k]))
        yw = [0.0] * n
        for i in range(min(lam, mu)):
            y = ys[order[i]]
            for j in range(n):
                yw[j] += weights[i] * y[j]
        for j in range(n):
            m[j] = m[j] + sigma * yw[j]
        zw = cma_sample(vectors, dinv, yw, n)
        for j in range(n):
            ps[j] = keep_s * ps[j] + ps_coef * zw[j]
        norm2 = 0.0
        for v in ps:
            norm2 += v * v
        norm = math.sqrt(norm2)
        f = math.exp((norm / chi - 1.0) * ratio)
        if tol_step > 0.0 and sigma * f < tol_step:
            return best, best_score, rng
        sigma = sigma * f
        hsig = 1.0 if norm / math.sqrt(1.0 - keep_s ** (2 * (g + 1))) < threshold else 0.0
        for j in range(n):
            pc[j] = keep_c * pc[j] + hsig * pc_coef * yw[j]
        a = keep_cov + (1.0 - hsig) * c1 * cc * (2.0 - cc)
        for i in range(n):
            for j in range(n):
                s = 0.0
                for k in range(min(lam, mu)):
                    y = ys[order[k]]
                    s += weights[k] * y[i] * y[j]
                cov[i][j] = pc[i] * c1 * pc[j] + cov[i][j] * a + cmu * s
        g += 1
    return best, best_score, rng


# ---------------------------------------------------------------- gradient ascent

def finite_difference(objective, x):
    value = objective(x)
    x = list(x)
    grad = []
    for i in range(len(x)):
        keep = x[i]
        x[i] = keep + 1e-6
        fp = objective(x)
        x[i] = keep - 1e-6
        fm = objective(x)
        x[i] = keep
        grad.append((fp - fm) / 2e-6)
    return value, grad


def projected_gradient_ascent(objective, start, lower, upper, k, negate=False):
    def evaluate(point):
        v, g = finite_difference(objective, point)
        return (-v, [-e for e in g]) if negate else (v, g)

    x = clamp(lower, upper, start)
    v, g = evaluate(x)
    best, best_value = list(x), v
    s = 1.0
    for _ in range(k):
        cand = list(x)
        for i in range(min(len(g), len(x))):
            cand[i] = x[i] + s * g[i]
        cand = clamp(lower, upper, cand)
        v2, g2 = evaluate(cand)
        if v2 > v:
            x, v, g = cand, v2, g2
            if v2 > best_value:
                best, best_value = list(cand), v2
            s = 1.2 * s
        else:
            s = 0.5 * s
            if s < 1e-12:
                break
    return best, best_value


# ---------------------------------------------------------------- the three entry points

def smooth_objective(model, spec, temperature=10.0, kind=SoftKind.LogSumExp, x0=None):
    config = SmoothConfig(temperature, kind)
    return lambda u: spec.smooth_robustness(model.rollout(u, x0), config)


def synthesize_model(model, spec, lower=None, upper=None, temperature=10.0, kind=SoftKind.LogSumExp,
                     backend=Backend.Auto, max_iters=0, population=0):
    n = model.n
    if lower is None:
        lower, upper = [-math.inf] * n, [math.inf] * n
    max_iters = max_iters or 200
    start = [0.0] * n
    if backend == Backend.Auto:
        assert not (all(map(math.isfinite, lower)) and all(map(math.isfinite, upper))), "MILP not modelled"
        backend = Backend.Gradient
    objective = smooth_objective(model, spec, temperature, kind)
    if backend == Backend.Gradient:
        u, _ = projected_gradient_ascent(objective, start, lower, upper, max_iters)
    else:
        assert backend == Backend.CmaEs
        u, _, _ = cma_es_batched(lambda xs: [objective(x) for x in xs], start, n, lower, upper,
                                 population=population, max_generations=max_iters)
    robustness = spec.robustness(model.rollout(u))
    return u, robustness, backend


def falsify_model(model, spec, lower, upper, population=0, max_generations=300, initial_step=0.3,
                  tol_step=1e-11, seed=42, restarts=1):
    def batch(xs):
        return [-spec.robustness(model.rollout(x)) for x in xs]

    settings = dict(population=population, max_generations=max_generations, initial_step=initial_step,
                    tol_step=tol_step)
    best, score, _ = cma_es_batched(batch, [0.0] * model.n, model.n, lower, upper, seed=seed, **settings)
    seeds = [seed]  # the seeds of the runs made, for checking the restart rule by hand
    k = 1
    while k < restarts and not score > 0.0:
        seeds.append((seed + k) & MASK)
        point, s, _ = cma_es_batched(batch, [0.0] * model.n, model.n, lower, upper,
                                     seed=(seed + k) & MASK, **settings)
        if s > score:
            best, score = point, s
        k += 1
    return best, spec.robustness(model.rollout(best)), seeds


def counterexample_model(model, spec, lower, upper, max_iters=200, temperature=10.0, kind=SoftKind.LogSumExp):
    objective = smooth_objective(model, spec, temperature, kind)
    u, _ = projected_gradient_ascent(objective, [0.0] * model.n, lower, upper, max_iters, negate=True)
    return u, spec.robustness(model.rollout(u))


# ---------------------------------------------------------------- fixtures

def integrator(horizon, x0=0.0):
    return Linear([[1.0]], [[1.0]], [x0], ["x"], 1.0, horizon)


def plant():
    return Linear([[1.0, 0.1], [0.0, 0.9]], [[0.5, 0.0], [0.1, 1.0]], [0.0, 0.0], ["x", "y"], 1.0, 3)


def same_bits(a, b):
    a, b = list(a), list(b)
    return len(a) == len(b) and all(struct.pack("<d", x) == struct.pack("<d", y) for x, y in zip(a, b))


# ---------------------------------------------------------------- the generator itself

def test_splitmix_matches_the_published_generator():
    # The reference outputs of SplitMix64 seeded with 1234567.
    rng = SplitMix64(1234567)
    assert [rng.next() for _ in range(5)] == [6457827717110365317, 3203168211198807973, 9817491932198370423,
                                              4593380528125082431, 16408922859458223821]


# ---------------------------------------------------------------- CMA-ES through Formula.falsify

FALSIFY_CASES = [
    # model, spec, lower, upper, CmaConfig settings, restarts
    (integrator(1), "always(x < 0.5)", [-1.0], [1.0], dict(max_generations=25), 1),
    (integrator(1), "always(x < 5)", [-1.0], [1.0], dict(max_generations=8, population=1), 1),
    (integrator(3), "always(x < 1.5)", [-1.0] * 3, [1.0] * 3, dict(max_generations=12), 1),
    (integrator(3), "always(x < 9)", [-1.0] * 3, [1.0] * 3, dict(max_generations=6, population=5), 3),
    # Restarts with seeds 2^64 - 2, 2^64 - 1, 0 and 1 (wrapping), none of them finding a violation.
    (integrator(3), "always(x < 9)", [-1.0] * 3, [1.0] * 3, dict(max_generations=4, seed=2 ** 64 - 2), 4),
    # A violation in the first run: no restart.
    (integrator(3), "always(x < 0.1)", [-1.0] * 3, [1.0] * 3, dict(max_generations=5), 4),
    (integrator(3), "eventually(x > 0.2)", [-1.0], [0.5], dict(max_generations=10, population=2), 1),
    (integrator(2), "always(x < 3)", [-1.0] * 2, [1.0] * 2, dict(max_generations=5, initial_step=0.0), 1),
    (integrator(2), "always(x < 3)", [-1.0] * 2, [1.0] * 2, dict(max_generations=5, initial_step=-0.5,
                                                                 tol_step=0.0), 1),
    (integrator(2), "always(x < 3)", [-1.0] * 2, [1.0] * 2, dict(max_generations=60, tol_step=1e-3), 1),
    (plant(), "always(x < 1 and abs(y) < 1.5)", [-1.0] * 6, [1.0] * 6, dict(max_generations=10), 1),
    (plant(), "always(x < 4)", [-math.inf] * 6, [math.inf] * 6, dict(max_generations=6, population=7), 1),
    # Candidates below 0 score NaN (with the sign of the negated robustness); they rank by the total order.
    (integrator(2), "next(sqrt(x) < 0.8)", [-1.0] * 2, [1.0] * 2, dict(max_generations=8), 1),
    # A candidate on the lower bound scores +inf and becomes the best.
    (integrator(2), "always(ln(x + 1) > -1)", [-1.0] * 2, [1.0] * 2, dict(max_generations=8, initial_step=2.0), 1),
]


@pytest.mark.parametrize("model, spec, lower, upper, settings, restarts", FALSIFY_CASES)
def test_falsify_equals_the_model_bit_for_bit(model, spec, lower, upper, settings, restarts):
    f = Formula.parse(spec)
    expected, robustness, _ = falsify_model(model, f, lower, upper, restarts=restarts, **settings)
    w = f.falsify(model.system_model(), Bounds(lower, upper), CmaConfig(**settings), restarts=restarts)
    assert same_bits(w.input.tolist(), expected)
    assert same_bits([w.robustness], [robustness])


# ---------------------------------------------------------------- CMA-ES behind synthesize

@pytest.mark.parametrize("model, spec, lower, upper, max_iters, population, smooth", [
    (integrator(1), "always(x > 0.3)", None, None, 12, 0, (10.0, SoftKind.LogSumExp)),
    (integrator(3), "eventually[0, 3](x > 2)", [-1.0] * 3, [1.0] * 3, 10, 0, (10.0, SoftKind.LogSumExp)),
    (integrator(3), "always[1, 3](x > 0.5 and x < 1)", [-2.0] * 2, [2.0] * 2, 8, 3,
     (4.0, SoftKind.ArithmeticGeometricMean)),
    (plant(), "eventually[0, 3](x > 1) and always(abs(y) < 2)", [-2.0] * 6, [2.0] * 6, 6, 0,
     (10.0, SoftKind.LogSumExp)),
])
def test_cma_backend_equals_the_model_bit_for_bit(model, spec, lower, upper, max_iters, population, smooth):
    f = Formula.parse(spec)
    temperature, kind = smooth
    expected, robustness, ran = synthesize_model(model, f, lower, upper, temperature, kind, Backend.CmaEs,
                                                 max_iters, population)
    r = synthesis.synthesize(model.system_model(), f, bounds=None if lower is None else Bounds(lower, upper),
                             smooth=SmoothConfig(temperature, kind), backend=Backend.CmaEs,
                             max_iters=max_iters, population=population)
    assert r.backend == ran == Backend.CmaEs
    assert same_bits(r.input.tolist(), expected)
    assert same_bits([r.robustness], [robustness])


# ---------------------------------------------------------------- gradient ascent

@pytest.mark.parametrize("model, spec, lower, upper, max_iters, smooth", [
    (integrator(1), "always(x > 0.3)", None, None, 6, None),
    (integrator(3), "eventually[0, 3](x > 2)", [-1.0] * 3, [1.0] * 3, 15, None),
    (integrator(3), "always[1, 3](x > 0.5 and x < 1)", [-2.0] * 2, [2.0] * 2, 10,
     (4.0, SoftKind.ArithmeticGeometricMean)),
    (plant(), "eventually[0, 3](x > 1) and always(abs(y) < 2)", [-2.0] * 6, [2.0] * 6, 8, None),
    # NaN everywhere: every candidate (NaN, projected to the lower bound) is refused until the step
    # falls below 1e-12.
    (integrator(2), "sqrt(x - 1) > 0", [-1.0] * 2, [1.0] * 2, 300, None),
    # A flat objective proposes the same point and halves its step.
    (integrator(2), "x > 1", None, None, 60, None),
])
def test_gradient_backend_equals_the_model_bit_for_bit(model, spec, lower, upper, max_iters, smooth):
    f = Formula.parse(spec)
    temperature, kind = smooth or (10.0, SoftKind.LogSumExp)
    expected, robustness, ran = synthesize_model(model, f, lower, upper, temperature, kind, Backend.Gradient,
                                                 max_iters)
    r = synthesis.synthesize(model.system_model(), f, bounds=None if lower is None else Bounds(lower, upper),
                             smooth=None if smooth is None else SmoothConfig(temperature, kind),
                             backend=Backend.Gradient, max_iters=max_iters)
    assert r.backend == ran
    assert same_bits(r.input.tolist(), expected)
    assert same_bits([r.robustness], [robustness])
    if lower is None:
        auto = synthesis.synthesize(model.system_model(), f, max_iters=max_iters,
                                    smooth=None if smooth is None else SmoothConfig(temperature, kind))
        assert auto.backend == Backend.Gradient and same_bits(auto.input.tolist(), expected)


@pytest.mark.parametrize("model, spec, lower, upper, max_iters", [
    (integrator(3), "always(x < 1.5)", [-1.0] * 3, [1.0] * 3, 200),
    (integrator(3), "always(x < 1.5)", [-1.0, 0.25], [1.0, 1.0], 0),
    (plant(), "always(x < 0.8 and abs(y) < 1)", [-1.0] * 6, [1.0] * 6, 12),
])
def test_find_counterexample_equals_the_model_bit_for_bit(model, spec, lower, upper, max_iters):
    f = Formula.parse(spec)
    expected, robustness = counterexample_model(model, f, lower, upper, max_iters)
    w = f.find_counterexample(model.system_model(), Bounds(lower, upper), max_iters=max_iters)
    assert same_bits(w.input.tolist(), expected)
    assert same_bits([w.robustness], [robustness])


@pytest.mark.parametrize("initial, u, smooth", [
    ([0.5], [0.25, -0.5, 1.0], None),
    ([-2.0], [1.0, 1.0, 1.0], (3.0, SoftKind.ArithmeticGeometricMean)),
])
def test_smooth_gradient_equals_the_model_bit_for_bit(initial, u, smooth):
    model = integrator(3)
    f = Formula.parse("eventually[0, 3](x > 1) and always(x > -3)")
    temperature, kind = smooth or (10.0, SoftKind.LogSumExp)
    expected = finite_difference(smooth_objective(model, f, temperature, kind, x0=initial), u)
    value, gradient = f.smooth_gradient(model.system_model(), initial, u,
                                        None if smooth is None else SmoothConfig(temperature, kind))
    assert same_bits([value] + gradient, [expected[0]] + expected[1])
