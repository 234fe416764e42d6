"""A second, independent model of the library's seeded generator and its
samplers, written from the algorithm description in plain Python.

Python floats are IEEE doubles and the math module calls the platform's C
mathematics library, so this model reproduces the native draws bit for bit.
The known-answer table core/src/stats/rng_known_answers.txt was produced with
it; test_stats_rng.py checks that the model still agrees with the table and
the native tests check the library against the same table.
"""

import math
import struct

M32 = 0xFFFFFFFF
M64 = 0xFFFFFFFFFFFFFFFF


def pcg32_key(seed):
    state = seed & M64
    key = []
    for _ in range(8):
        state = (state * 6364136223846793005 + 11634580027462260723) & M64
        x = ((((state >> 18) ^ state) >> 27)) & M32
        r = state >> 59
        key.append(((x >> r) | (x << ((32 - r) & 31))) & M32)
    return key


def rotl(v, c):
    return ((v << c) | (v >> (32 - c))) & M32


def quarter(x, a, b, c, d):
    x[a] = (x[a] + x[b]) & M32; x[d] = rotl(x[d] ^ x[a], 16)
    x[c] = (x[c] + x[d]) & M32; x[b] = rotl(x[b] ^ x[c], 12)
    x[a] = (x[a] + x[b]) & M32; x[d] = rotl(x[d] ^ x[a], 8)
    x[c] = (x[c] + x[d]) & M32; x[b] = rotl(x[b] ^ x[c], 7)


def chacha_block(state, double_rounds):
    x = list(state)
    for _ in range(double_rounds):
        quarter(x, 0, 4, 8, 12); quarter(x, 1, 5, 9, 13)
        quarter(x, 2, 6, 10, 14); quarter(x, 3, 7, 11, 15)
        quarter(x, 0, 5, 10, 15); quarter(x, 1, 6, 11, 12)
        quarter(x, 2, 7, 8, 13); quarter(x, 3, 4, 9, 14)
    return [(a + b) & M32 for a, b in zip(x, state)]


def bits_to_double(bits):
    return struct.unpack("<d", struct.pack("<Q", bits))[0]


def double_to_bits(x):
    return struct.unpack("<Q", struct.pack("<d", x))[0]


def _ziggurat(r, v, f, f_inv):
    x = [0.0] * 257
    x[0] = v / f(r)
    x[1] = r
    for i in range(1, 255):  # the last step would leave (0, 1]; the top edge is 0
        x[i + 1] = f_inv(v / x[i] + f(x[i]))
    x[256] = 0.0
    fv = [f(x[i]) for i in range(256)] + [1.0]
    return x, fv


NORMAL_R = 3.654152885361009
EXP_R = 7.69711747013105
NX, NF = _ziggurat(NORMAL_R, 0.00492867323399,
                   lambda t: math.exp(-t * t / 2.0), lambda y: math.sqrt(-2.0 * math.log(y)))
EX, EF = _ziggurat(EXP_R, 0.0039496598225815571993, lambda t: math.exp(-t), lambda y: -math.log(y))


class Rng:
    def __init__(self, seed=None, key=None):
        self.key = list(key) if key is not None else pcg32_key(seed)
        self.counter = 0
        self.buf = [0] * 64
        self.index = 64
        self.paths = []  # sampler paths taken, for the known-answer labels

    def refill(self):
        state = [0x61707865, 0x3320646E, 0x79622D32, 0x6B206574] + self.key + [0, 0, 0, 0]
        out = []
        for b in range(4):
            c = (self.counter + b) & M64
            state[12], state[13] = c & M32, c >> 32
            out += chacha_block(state, 4)
        self.buf = out
        self.counter += 4
        self.index = 0

    def draw32(self):
        if self.index >= 64:
            self.refill()
        w = self.buf[self.index]
        self.index += 1
        return w

    def draw64(self):
        if self.index <= 62:
            v = self.buf[self.index] | (self.buf[self.index + 1] << 32)
            self.index += 2
            return v
        if self.index == 63:
            lo = self.buf[63]
            self.refill()
            self.index = 1
            return lo | (self.buf[0] << 32)
        self.refill()
        self.index = 2
        return self.buf[0] | (self.buf[1] << 32)

    def unit_uniform(self):
        return float(self.draw64() >> 11) * 1.1102230246251565e-16

    def open_unit_uniform(self):
        return bits_to_double((0x3FF << 52) | (self.draw64() >> 12)) - 0.9999999999999999

    def _below32(self, n):
        m = self.draw32() * n
        hi, lo = m >> 32, m & M32
        if lo <= (1 << 32) - n:
            return hi
        h2 = (self.draw32() * n) >> 32
        return hi + 1 if lo + h2 >= (1 << 32) else hi

    def uniform_index_below(self, n):
        if n < (1 << 32):
            return self._below32(n)
        return self.uniform_index_inclusive(n - 1)

    def uniform_index_inclusive(self, i):
        if i < (1 << 32):
            r = (i + 1) & M32
            return self.draw32() if r == 0 else self._below32(r)
        if i == M64:
            return self.draw64()
        r = i + 1
        m = self.draw64() * r
        hi, lo = m >> 64, m & M64
        if lo > (1 << 64) - r:
            h2 = (self.draw64() * r) >> 64
            if lo + h2 >= (1 << 64):
                hi += 1
        return hi

    def standard_normal(self):
        while True:
            g = self.draw64()
            i = g & 0xFF
            u = bits_to_double((0x400 << 52) | (g >> 12)) - 3.0
            x = u * NX[i]
            if abs(x) < NX[i + 1]:
                self.paths.append("layer")
                return x
            if i == 0:
                while True:
                    a = math.log(self.open_unit_uniform()) / NORMAL_R
                    b = math.log(self.open_unit_uniform())
                    if not (a * a > -2.0 * b):
                        break
                self.paths.append("tail")
                return a - NORMAL_R if u < 0.0 else NORMAL_R - a
            w = self.unit_uniform()
            if (NF[i] - NF[i + 1]) * w + NF[i + 1] < math.exp(-0.5 * x * x):
                self.paths.append("wedge")
                return x
            self.paths.append("reject")

    def standard_exponential(self):
        while True:
            g = self.draw64()
            i = g & 0xFF
            u = bits_to_double((0x3FF << 52) | (g >> 12)) - 0.9999999999999999
            x = u * EX[i]
            if x < EX[i + 1]:
                self.paths.append("layer")
                return x
            if i == 0:
                self.paths.append("tail")
                return EXP_R - math.log(self.unit_uniform())
            w = self.unit_uniform()
            if (EF[i] - EF[i + 1]) * w + EF[i + 1] < math.exp(-x):
                self.paths.append("wedge")
                return x
            self.paths.append("reject")

    def gamma(self, shape, scale):
        if shape < 1.0:
            u = self.unit_uniform()
            g = self.gamma(shape + 1.0, scale)
            return math.pow(u, 1.0 / shape) * g
        d = shape + (-0.3333333333333333)
        c = 1.0 / math.sqrt(9.0 * d)
        while True:
            z = self.standard_normal()
            v = c * z + 1.0
            v = v * v * v
            if v <= 0.0:
                self.paths.append("gamma-nonpositive")
                continue
            w = self.unit_uniform()
            z2 = z * z
            if 1.0 + (-0.0331 * z2) * z2 > w:
                self.paths.append("gamma-squeeze")
                return scale * (d * v)
            if 0.5 * z2 + d * (math.log(v) + (1.0 - v)) > (math.log(w) if w > 0 else -math.inf):
                self.paths.append("gamma-log")
                return scale * (d * v)
            self.paths.append("gamma-reject")

    def poisson(self, lam):
        if not (lam > 0.0) or math.isinf(lam) or lam > 1.844e19:
            return lam
        if lam < 12.0:
            e = math.exp(-lam)
            p = self.unit_uniform()
            k = 0.0
            while p > e:
                p = p * self.unit_uniform()
                k += 1.0
            self.paths.append("multiply")
            return k
        s = math.sqrt(lam)
        d = lam * lam * 6.0
        big_l = float(math.floor(lam + (-1.1484)))
        c = 0.1069 / lam
        omega = 0.3989422804014327 / s
        b1 = 0.041666666666666664 / lam
        b2 = 0.3 * b1 * b1
        c3 = 0.14285714285714285 * b1 * b2
        c2 = b2 - 15.0 * c3
        c1 = (b1 - 6.0 * b2) + 45.0 * c3
        c0 = ((1.0 - b1) + 3.0 * b2) - 15.0 * c3
        fact = [1.0, 1.0, 2.0, 6.0, 24.0, 120.0, 720.0, 5040.0, 40320.0, 362880.0]
        a = [-0.5000000002, 0.3333333343, -0.2499998565, 0.1999997049, -0.1666848753,
             0.1428833286, -0.1241963125, 0.1101687109, -0.1142650302, 0.1055093006]

        def step_p(k):
            if k < 10.0:
                px = -lam
                py = math.pow(lam, k) / fact[int(k)]
            else:
                v = (lam - k) / k
                dl = 1.0 / (12.0 * k)
                dl = dl * dl * dl * (-4.8) + dl
                if abs(v) <= 0.25:
                    pv = a[9]
                    for j in range(8, -1, -1):
                        pv = a[j] + v * pv
                    px = pv * ((v * v) * k) - dl
                else:
                    px = math.log(1.0 + v) * k - (lam - k) - dl
                py = 0.3989422804014327 / math.sqrt(k)
            x = ((k - lam) + 0.5) / s
            fx = (-0.5 * x) * x
            t = c3
            for cc in (c2, c1, c0):
                t = t * x * x + cc
            return px, py, fx, omega * t

        g = self.standard_normal() * s + lam
        if g >= 0.0:
            k = float(math.floor(g))
            if k >= big_l:
                self.paths.append("pd-normal")
                return k
            u = self.unit_uniform()
            diff = lam - k
            if d * u >= diff * diff * diff:
                self.paths.append("pd-squeeze")
                return k
            px, py, fx, fy = step_p(k)
            if (1.0 - u) * fy <= math.exp(px - fx) * py:
                self.paths.append("pd-quotient")
                return k
        while True:
            e = self.standard_exponential()
            r = 2.0 * self.unit_uniform() - 1.0
            t = 1.8 + (-e if r < 0.0 else e)
            if t <= -0.6744:
                continue
            k = float(math.floor(t * s + lam))
            px, py, fx, fy = step_p(k)
            if math.exp(px + e) * py - math.exp(fx + e) * fy >= abs(r) * c:
                self.paths.append("pd-exponential")
                return k


A = [-3.969683028665376e+01, 2.209460984245205e+02, -2.759285104469687e+02,
     1.383577518672690e+02, -3.066479806614716e+01, 2.506628277459239e+00]
B = [-5.447609879822406e+01, 1.615858368580409e+02, -1.556989798598866e+02,
     6.680131188771972e+01, -1.328068155288572e+01]
C = [-7.784894002430293e-03, -3.223964580411365e-01, -2.400758277161838e+00,
     -2.549732539343734e+00, 4.374664141464968e+00, 2.938163982698783e+00]
D = [7.784695709041462e-03, 3.224671290700398e-01, 2.445134137142996e+00,
     3.754408661907416e+00]


def normal_quantile(p):
    if p <= 0.0:
        return -math.inf
    if p >= 1.0:
        return math.inf
    if p != p:
        return p

    def tail(q):
        return (((((C[0] * q + C[1]) * q + C[2]) * q + C[3]) * q + C[4]) * q + C[5]) / \
            ((((D[0] * q + D[1]) * q + D[2]) * q + D[3]) * q + 1.0)

    if p < 0.02425:
        x = tail(math.sqrt(-2.0 * math.log(p)))
    elif p <= 1.0 - 0.02425:
        q = p - 0.5
        r = q * q
        x = (((((A[0] * r + A[1]) * r + A[2]) * r + A[3]) * r + A[4]) * r + A[5]) * q / \
            (((((B[0] * r + B[1]) * r + B[2]) * r + B[3]) * r + B[4]) * r + 1.0)
    else:
        x = -tail(math.sqrt(-2.0 * math.log(1.0 - p)))
    e = 0.5 * math.erfc(-x * 0.7071067811865476) - p
    u = e * 2.5066282746310002 * math.exp(x * x / 2.0)
    return x - u / (1.0 + x * u / 2.0)


MIN_NORMAL = 2.2250738585072014e-308
TAIL_START = 3.0


def log_mills_ratio(x):
    """ln((1 - Phi(x)) / phi(x)) for x >= 3 by the continued fraction."""
    f = x
    for k in range(64 if x < 5.0 else 24, 0, -1):
        f = x + k / f
    return -math.log(f)


def log_mills_ratio_change(a, t):
    """ln R(a + t) - ln R(a), the two continued fractions run side by side
    with their difference."""
    f, g, d = a + t, a, t
    for k in range(64 if a < 5.0 else 24, 0, -1):
        d = t - k * d / (f * g)
        f = (a + t) + k / f
        g = a + k / g
    return -math.log1p(d / g)


def tail_draw(a, w, v):
    """Distance into a tail window [a, a + w] (standardised, a >= 3) whose
    upper-tail mass ratio is 1 - v (1 - Q(a + w) / Q(a)), by Newton's method
    on G(t) = ln(Q(a + t) / Q(a))."""
    lm_a = log_mills_ratio(a)
    narrow = w * (a + 0.5 * w) < 1.0  # less than one e-fold of the density

    def g(t):
        change = log_mills_ratio_change(a, t) if narrow else log_mills_ratio(a + t) - lm_a
        return -t * (a + 0.5 * t) + change
    x = v * math.expm1(g(w))
    if x == -1.0:  # the far end of an unbounded window
        return w
    target = math.log1p(x)
    r = -2.0 * target / a
    t = min(r / (1.0 + math.sqrt(1.0 + r / a)), w)
    for _ in range(60):
        step = (g(t) - target) * math.exp(log_mills_ratio(a + t))
        nxt = min(max(t + step, 0.0), w)
        if not abs(nxt - t) > 4e-16 * nxt:
            return nxt
        t = nxt
    return t


def sample(model, rng):
    """One draw from a model given as (family, params...)."""
    fam, *a = model
    if fam == "dirac":
        return a[0]
    if fam == "gaussian":
        return rng.standard_normal() * a[1] + a[0]
    if fam == "uniform":
        return a[0] + (a[1] - a[0]) * rng.unit_uniform()
    if fam == "log_normal":
        return math.exp(rng.standard_normal() * a[1] + a[0])
    if fam == "exponential":
        return -math.log(1.0 - rng.unit_uniform()) / a[0]
    if fam == "gamma":
        return rng.gamma(a[0], a[1])
    if fam == "beta":
        x = rng.gamma(a[0], 1.0)
        y = rng.gamma(a[1], 1.0)
        return x / (x + y) if x + y > 0.0 else 0.5
    if fam == "weibull":
        return math.pow(-math.log(1.0 - rng.unit_uniform()), 1.0 / a[0]) * a[1]
    if fam == "rayleigh":
        return math.sqrt(math.log(1.0 - rng.unit_uniform()) * -2.0) * a[0]
    if fam == "gumbel":
        u = rng.unit_uniform()
        return a[0] - math.log(-math.log(max(u, MIN_NORMAL))) * a[1]
    if fam == "cauchy":
        return math.tan((rng.unit_uniform() - 0.5) * 3.141592653589793) * a[1] + a[0]
    if fam == "student_t":
        df, loc, scale = a
        z = rng.standard_normal()
        q = rng.gamma(0.5 * df, 2.0)
        return (z * scale) / max(math.sqrt(q / df), MIN_NORMAL) + loc
    if fam == "truncated_normal":
        m, s, lo, hi = a
        u = rng.unit_uniform()
        za, zb = (lo - m) / s, (hi - m) / s
        # The width from the bounds themselves, not from za and zb.
        if za >= TAIL_START:
            return min(max(lo + s * tail_draw(za, (hi - lo) / s, u), lo), hi)
        if zb <= -TAIL_START:
            return min(max(hi - s * tail_draw(-zb, (hi - lo) / s, 1.0 - u), lo), hi)

        def cdf(bound):
            return (math.erf(((bound - m) / s) * 0.7071067811865476) + 1.0) * 0.5
        pa, pb = cdf(lo), cdf(hi)
        p = (pb - pa) * u + pa
        p = min(max(p, MIN_NORMAL), 0.9999999999999998)
        x = m + s * normal_quantile(p)
        return min(max(x, lo), hi)
    if fam == "poisson":
        return rng.poisson(a[0])
    if fam == "binomial":
        n, p = a
        return float(sum(1 for _ in range(n) if rng.unit_uniform() < p))
    if fam == "bootstrap":
        return a[0][rng.uniform_index_below(len(a[0]))]
    if fam == "mixture":
        weights, comps = a
        total = 0.0
        for w in weights:
            total += w
        r = rng.unit_uniform() * total
        chosen = len(comps) - 1
        for i, w in enumerate(weights):
            r = r - w
            if r <= 0.0:
                chosen = i
                break
        return sample(comps[chosen], rng)
    raise ValueError(fam)


# Named models shared with the native tests' known-answer table.
MODELS = {
    "dirac": ("dirac", 2.5),
    "gaussian": ("gaussian", 1.5, 2.0),
    "gaussian_flat": ("gaussian", 3.0, 0.0),
    "uniform": ("uniform", -1.0, 3.0),
    "log_normal": ("log_normal", 0.5, 0.25),
    "exponential": ("exponential", 2.0),
    "gamma": ("gamma", 3.0, 0.5),
    "gamma_small": ("gamma", 0.5, 2.0),
    "beta": ("beta", 2.0, 5.0),
    "beta_small": ("beta", 0.3, 0.4),
    "weibull": ("weibull", 1.5, 2.0),
    "rayleigh": ("rayleigh", 1.5),
    "gumbel": ("gumbel", 1.0, 2.0),
    "cauchy": ("cauchy", 0.0, 1.0),
    "student_t": ("student_t", 3.0, 1.0, 2.0),
    "truncated_normal": ("truncated_normal", 0.0, 1.0, -1.0, 2.0),
    "truncated_tail": ("truncated_normal", 0.0, 1.0, 8.0, 9.0),
    "poisson": ("poisson", 3.5),
    "poisson_below_pd": ("poisson", 11.9),
    "poisson_pd": ("poisson", 12.0),
    "poisson_large": ("poisson", 1000.0),
    "binomial": ("binomial", 10, 0.3),
    "bootstrap": ("bootstrap", [1.0, 2.0, 3.0, 4.0, 5.0]),
    "mixture": ("mixture", [1.0, 3.0], [("gaussian", 0.0, 1.0), ("exponential", 2.0)]),
    "nested": ("mixture", [0.0, 1.0, 2.0],
               [("dirac", -1.0), ("mixture", [1.0, 1.0], [("uniform", 0.0, 1.0), ("dirac", 5.0)]),
                ("gamma", 2.0, 1.0)]),
}


def fnv1a64(values):
    """FNV-1a over the little-endian bytes of each double's bit pattern."""
    h = 0xCBF29CE484222325
    for v in values:
        for byte in struct.pack("<d", v):
            h = ((h ^ byte) * 0x100000001B3) & M64
    return h
