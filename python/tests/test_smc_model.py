"""A plain-Python model of the sampling estimate and of the two sequential
tests, compared exactly with the library.

The model draws its samples with the library's own LiftingRegistry.lift and
scores them with Formula.robustness (the discrete robustness at the first
sample); everything after that -- counts, probability, interval wiring,
holds, the robustness summary, Wald's log-likelihood walk, the Bayesian
posterior and every verdict -- is recomputed here and must agree bit for bit.
"""
import math
from decimal import Decimal

import pytest

from korvel import (BayesConfig, BayesVerdict, EvaluationError, Formula, IntervalMethod,
                    LiftingRegistry, Monitor, NoiseInteraction, NoiseModel, SemanticError, SmcConfig, SprtConfig,
                    SprtVerdict, Trace, stats)

U64 = 1 << 64


def num(x):
    """Numbers in messages and reprs: shortest round-trip digits, no exponent,
    integral values without a fraction."""
    if math.isnan(x):
        return "NaN"
    if math.isinf(x):
        return "inf" if x > 0 else "-inf"
    s = format(Decimal(repr(float(x))), "f")
    if "." in s:
        s = s.rstrip("0").rstrip(".")
    return s


def invalid(subject, message):
    return f"invalid {subject} configuration: {message}"


NOT_P = "statistical checking needs a formula wrapped in the probabilistic operator `P`"
EMPTY = "cannot evaluate robustness over an empty trace; add at least one timed sample first"
SMC = "statistical model checking"


# --- scoring of one draw -------------------------------------------------------------------

def draw_robustness(inner, trace, reg, seed, i):
    """Robustness of sample i (draw i + 1): the trace lifted with seed + i."""
    return inner.robustness(reg.lift(trace, seed=(seed + i) % U64))


# --- the sampling estimate -----------------------------------------------------------------

HOLDS = {">=": lambda p, t: p >= t, ">": lambda p, t: p > t,
         "<=": lambda p, t: p <= t, "<": lambda p, t: p < t}


def model_check(comparison, threshold, inner, trace, reg, samples, confidence, seed, method,
                conservative=False):
    values = [draw_robustness(inner, trace, reg, seed, i) for i in range(samples)]
    k = sum(1 for r in values if r >= 0)
    p = float(k) / float(samples)
    if conservative:
        iv = stats.clopper_pearson(k, samples, confidence)
    else:
        iv = stats.interval(k, samples, confidence, method=method)
    return (p, k, samples, HOLDS[comparison](p, threshold), iv.lower, iv.upper, iv.level), values


def model_summary(values):
    n = len(values)
    total = 0.0
    for v in values:
        total += v
    mean = total / n
    sq = 0.0
    for v in values:
        sq += (v - mean) * (v - mean)
    variance = sq / n
    lo, hi = math.inf, -math.inf
    for v in values:
        if not math.isnan(v):
            lo = min(lo, v)
            hi = max(hi, v)
    return (n, mean, variance, lo, hi)


def same(a, b):
    """Exact equality of tuples of numbers, NaN equal to NaN."""
    assert len(a) == len(b)
    for x, y in zip(a, b):
        if isinstance(x, float) and math.isnan(x):
            assert isinstance(y, float) and math.isnan(y), (a, b)
        else:
            assert x == y and type(x) is type(y), (a, b)


def result_fields(r):
    return (r.probability, r.satisfactions, r.samples, r.holds,
            r.interval.lower, r.interval.upper, r.interval.level)


def wavy(n=12):
    return Trace([0.25 * i for i in range(n)], {"x": [0.3 + math.sin(0.7 * i) for i in range(n)],
                                                "y": [1.0 + 0.1 * i for i in range(n)]})


def registry(**models):
    reg = LiftingRegistry()
    for name, model in models.items():
        reg.register(name, model)
    return reg


GAUSS = registry(x=NoiseModel.gaussian(0.0, 0.5))


def mixed():
    """Several models, one multiplicative, one for a variable no trace has:
    every sample draws for each lifted signal whether the formula reads it
    or not."""
    reg = LiftingRegistry()
    reg.register("x", NoiseModel.bootstrap([-0.4, 0.1, 0.3, 0.7]))
    reg.register("y", NoiseModel.uniform(0.8, 1.3), NoiseInteraction.Multiplicative)
    reg.register("z", NoiseModel.gaussian(0.0, 1.0))
    return reg


LIFTINGS = {"gauss": lambda: registry(x=NoiseModel.gaussian(0.0, 0.5)), "mixed": mixed}

CASES = [
    # (comparison, threshold, inner text, samples, confidence, seed, method)
    (">=", 0.5, "always[0, 1] (x > 0)", 257, 0.95, 42, IntervalMethod.Wilson),
    (">", 0.25, "eventually[0, 2] (x > 1.2)", 100, 0.9, 7, IntervalMethod.ClopperPearson),
    ("<=", 0.6, "x > 0.3 and y < 1.5", 150, 0.99, U64 - 3, IntervalMethod.Jeffreys),
    ("<", 0.1, "(x > 0) until[0, 1] (y > 1.2)", 64, 0.5, 0, IntervalMethod.AgrestiCoull),
]


@pytest.mark.parametrize("lifting", ["gauss", "mixed"])
@pytest.mark.parametrize("comparison, threshold, inner, samples, confidence, seed, method", CASES)
def test_estimate_matches_model(comparison, threshold, inner, samples, confidence, seed, method, lifting):
    trace = wavy()
    reg = LIFTINGS[lifting]()
    phi = Formula.parse(inner)
    f = Formula.parse(f"P {comparison} {threshold} ({inner})")
    config = SmcConfig(samples, confidence, seed, method)
    want, values = model_check(comparison, threshold, phi, trace, reg, samples, confidence,
                               seed, method)
    same(result_fields(f.check(trace, reg, config)), want)
    # The conservative check keeps the estimate and takes Clopper-Pearson
    # whatever the configured method.
    conservative, _ = model_check(comparison, threshold, phi, trace, reg, samples, confidence,
                                  seed, method, conservative=True)
    same(result_fields(f.check_conservative(trace, reg, config)), conservative)
    r, dist = f.check_distribution(trace, reg, config)
    same(result_fields(r), want)
    same((dist.count, dist.mean, dist.variance, dist.min, dist.max), model_summary(values))
    assert dist.std_dev == math.sqrt(dist.variance)
    assert repr(dist) == (f"RobustnessDistribution(count={dist.count}, mean={num(dist.mean)}, "
                          f"std_dev={num(dist.std_dev)})")
    assert repr(r) == f"SmcResult(probability={num(r.probability)}, holds={str(r.holds).lower()})"


def test_monitor_check_uses_the_default_settings():
    # The Monitor's sampling settings can only be the defaults from Python.
    trace, f = wavy(6), Formula.parse("P >= 0.5 (x > 0.2)")
    same(result_fields(Monitor(f).check(trace, GAUSS)), result_fields(f.check(trace, GAUSS)))
    same(result_fields(Monitor(f).check(trace, GAUSS)),
         result_fields(f.check(trace, GAUSS, SmcConfig(10000, 0.95, 42, IntervalMethod.Wilson))))


def test_nan_robustness_is_no_success_and_skipped_by_min_max():
    # sqrt of a negative lifted value is NaN: such a sample fails, makes the
    # mean NaN, and is skipped by min and max.
    trace = Trace([0.0, 1.0], {"x": [0.1, 0.1]})
    inner = "sqrt(x) > 0.2"
    phi = Formula.parse(inner)
    f = Formula.parse(f"P >= 0.3 ({inner})")
    config = SmcConfig(80, 0.95, 3)
    want, values = model_check(">=", 0.3, phi, trace, GAUSS, 80, 0.95, 3, IntervalMethod.Wilson)
    assert any(math.isnan(v) for v in values) and not all(math.isnan(v) for v in values)
    same(result_fields(f.check(trace, GAUSS, config)), want)
    r, dist = f.check_distribution(trace, GAUSS, config)
    same(result_fields(r), want)
    same((dist.count, dist.mean, dist.variance, dist.min, dist.max), model_summary(values))
    assert math.isnan(dist.std_dev)


@pytest.mark.parametrize("text, config, trace, error, message", [
    ("x > 0", SmcConfig(samples=0), Trace([], {}), SemanticError, NOT_P),
    ("P >= 0.5 (x > 0)", SmcConfig(samples=0, confidence=2.0), Trace([], {}), EvaluationError,
     invalid(SMC, "samples must be at least 1; a verdict from zero draws has no evidence behind it")),
    ("P >= 0.5 (x > 0)", SmcConfig(confidence=1.0), Trace([], {}), EvaluationError,
     invalid(SMC, "confidence 1 must lie between 0 and 1, exclusive; for a 95% interval use 0.95")),
    ("P >= 0.5 (x > 0)", SmcConfig(confidence=0), Trace([], {}), EvaluationError,
     invalid(SMC, "confidence 0 must lie between 0 and 1, exclusive; for a 95% interval use 0.95")),
    ("P >= 0.5 (x > 0)", SmcConfig(confidence=-0.25), Trace([], {}), EvaluationError,
     invalid(SMC, "confidence -0.25 must lie between 0 and 1, exclusive; for a 95% interval use 0.95")),
    ("P >= 0.5 (x > 0)", SmcConfig(confidence=float("nan")), Trace([], {}), EvaluationError,
     invalid(SMC, "confidence NaN must lie between 0 and 1, exclusive; for a 95% interval use 0.95")),
    ("P >= 0.5 (x > 0)", SmcConfig(confidence=1e-7), Trace([], {}), EvaluationError, EMPTY),
    ("P >= 0.5 (x > 0)", SmcConfig(samples=1), Trace([0.0], {"y": [1.0]}), SemanticError, None),
])
def test_estimate_checks_in_order(text, config, trace, error, message):
    f = Formula.parse(text)
    calls = [lambda: f.check(trace, GAUSS, config), lambda: f.check_conservative(trace, GAUSS, config),
             lambda: f.check_distribution(trace, GAUSS, config)]
    if config.samples == 10000 and config.confidence == 0.95:
        calls.append(lambda: Monitor(f).check(trace, GAUSS))
    for call in calls:
        with pytest.raises(error) as info:
            call()
        if message is not None:
            assert info.value.args == (message,)


# --- Wald's SPRT ---------------------------------------------------------------------------

def sprt_validate(p0, p1, alpha, beta, max_samples):
    def unit(name, v):
        if not (math.isfinite(v) and 0 < v < 1):
            return invalid("SPRT", f"{name} must be in (0, 1), got {num(v)}")
        return None
    for name, v in (("p0", p0), ("p1", p1)):
        if unit(name, v):
            return unit(name, v)
    if not p0 < p1:
        return invalid("SPRT", f"p0 ({num(p0)}) must be below p1 ({num(p1)})")
    for name, v in (("alpha", alpha), ("beta", beta)):
        if unit(name, v):
            return unit(name, v)
    if not (alpha < 1 - beta and beta < 1 - alpha):
        return invalid("SPRT", f"alpha ({num(alpha)}) and beta ({num(beta)}) must add up to less than 1")
    if max_samples < 1:
        return invalid("SPRT", "max_samples must be positive")
    return None


def model_sprt(inner, trace, reg, p0, p1, alpha, beta, max_samples, seed):
    a = math.log((1 - beta) / alpha)
    b = math.log(beta / (1 - alpha))
    s = math.log(p1) - math.log(p0)
    f = math.log(1 - p1) - math.log(1 - p0)
    lam = 0.0
    for n in range(1, max_samples + 1):
        r = draw_robustness(inner, trace, reg, seed, n - 1)
        lam = lam + (s if r >= 0 else f)
        if lam >= a:
            return (SprtVerdict.AcceptH1, n, 0.0)
        if lam <= b:
            return (SprtVerdict.AcceptH0, n, 0.0)
    return (SprtVerdict.Inconclusive, max_samples, lam)


SPRT_CASES = [
    # (inner, p0, p1, alpha, beta, max_samples, seed)
    ("always[0, 1] (x > 0)", 0.3, 0.7, 0.05, 0.05, 200, 42),
    ("always[0, 1] (x > 0)", 0.45, 0.55, 0.01, 0.02, 300, 9),
    ("x > 0.3", 0.2, 0.4, 0.1, 0.2, 150, U64 - 2),
    ("x > 0.3", 0.49, 0.51, 0.05, 0.05, 40, 5),        # too few draws to decide
    ("sqrt(x) > 0.5", 0.3, 0.6, 0.05, 0.1, 200, 11),   # NaN draws are failures
    ("x > 0.3", 5e-324, 0.5, 1e-300, 0.999999, 60, 2),  # extreme rates and error bounds
    ("x > 0.3", 0.5, 1 - 2.0 ** -53, 1e-9, 1 - 2.0 ** -28, 60, 3),
]


@pytest.mark.parametrize("lifting", ["gauss", "mixed"])
@pytest.mark.parametrize("inner, p0, p1, alpha, beta, max_samples, seed", SPRT_CASES)
def test_sprt_matches_model(inner, p0, p1, alpha, beta, max_samples, seed, lifting):
    trace = wavy()
    reg = LIFTINGS[lifting]()
    f = Formula.parse(f"P >= 0.99 ({inner})")
    config = SprtConfig(p0, p1, alpha, beta, max_samples, seed)
    want = model_sprt(Formula.parse(inner), trace, reg, p0, p1, alpha, beta, max_samples, seed)
    for r in (f.check_sequential(trace, reg, config), Monitor(f).check_sequential(trace, reg, config)):
        got = (r.verdict, r.samples, r.log_likelihood)
        assert got == want
        assert type(r.log_likelihood) is float
        assert repr(r) == f"SprtResult(verdict={want[0]!r}, samples={want[1]})"


NAN, INF = float("nan"), float("inf")

SPRT_BAD = [
    (0.0, 0.5, 0.05, 0.05, 10),
    (NAN, 0.5, 0.05, 0.05, 10),
    (0.2, 1.0, 0.05, 0.05, 10),
    (0.2, INF, 0.05, 0.05, 10),
    (0.5, 0.5, 0.05, 0.05, 10),
    (0.7, 0.3, 0.05, 0.05, 10),
    (0.2, 0.5, 1.0, 0.05, 10),
    (0.2, 0.5, 0.05, -0.5, 10),
    (0.2, 0.5, 0.05, NAN, 0),
    (0.2, 0.5, 0.05, 0.05, 0),
    (1.5, 0.5, 2.0, 2.0, 0),
    (0.2, 0.1, 2.0, 2.0, 0),
    # Error rates adding up to 1 or more put the bounds on the wrong sides.
    (0.1, 0.9, 0.9, 0.9, 10),
    (0.5, 1 - 2.0 ** -53, 1 - 2.0 ** -53, 1e-9, 60),
    (0.2, 0.5, 0.5, 0.5, 10),
]


@pytest.mark.parametrize("p0, p1, alpha, beta, max_samples", SPRT_BAD)
def test_sprt_settings_are_checked_first(p0, p1, alpha, beta, max_samples):
    config = SprtConfig(p0, p1, alpha, beta, max_samples)
    want = sprt_validate(p0, p1, alpha, beta, max_samples)
    assert want is not None
    # Before the formula's root and before the trace.
    for f in (Formula.parse("x > 0"), Formula.parse("P >= 0.5 (x > 0)")):
        for call in (f.check_sequential, Monitor(f).check_sequential):
            with pytest.raises(EvaluationError) as info:
                call(Trace([], {}), LiftingRegistry(), config)
            assert info.value.args == (want,)


def test_sprt_subnormal_rates_pass_validation():
    config = SprtConfig(5e-324, 0.5, 5e-324, 0.5, 3)
    assert sprt_validate(5e-324, 0.5, 5e-324, 0.5, 3) is None
    trace = Trace([0.0], {"x": [1.0]})
    r = Formula.parse("P >= 0.5 (x > 0)").check_sequential(trace, LiftingRegistry(), config)
    assert (r.verdict, r.samples, r.log_likelihood) == model_sprt(
        Formula.parse("x > 0"), trace, LiftingRegistry(), 5e-324, 0.5, 5e-324, 0.5, 3, 42)


@pytest.mark.parametrize("text, error, message", [
    ("x > 0", SemanticError, NOT_P),
    ("P >= 0.5 (x > 0)", EvaluationError, EMPTY),
])
def test_sequential_root_then_trace(text, error, message):
    f = Formula.parse(text)
    for call in (lambda: f.check_sequential(Trace([], {}), GAUSS, SprtConfig(0.2, 0.4)),
                 lambda: Monitor(f).check_sequential(Trace([], {}), GAUSS, SprtConfig(0.2, 0.4)),
                 lambda: f.check_bayesian(Trace([], {}), GAUSS, BayesConfig(0.5))):
        with pytest.raises(error) as info:
            call()
        assert info.value.args == (message,)


# --- the Bayesian test ---------------------------------------------------------------------

LANCZOS = [0.99999999999980993, 676.5203681218851, -1259.1392167224028, 771.32342877765313,
           -176.61502916214059, 12.507343278686905, -0.13857109526572012, 9.9843695780195716e-6,
           1.5056327351493116e-7]


def ln_gamma(z):
    w = z - 1
    a = LANCZOS[0]
    for i in range(1, 9):
        a += LANCZOS[i] / (w + i)
    t = w + 7.5
    return 0.9189385332046727 + (w + 0.5) * math.log(t) - t + math.log(a)


def beta_cf(a, b, x):
    tiny, eps = 1e-300, 1e-14
    c = 1.0
    d = 1.0 - (a + b) * x / (a + 1.0)
    if abs(d) < tiny:
        d = tiny
    d = 1.0 / d
    h = d
    for m in range(1, 200):
        al = m * (b - m) * x / ((a + 2.0 * m - 1.0) * (a + 2.0 * m))
        d = 1.0 + al * d
        c = 1.0 + al / c
        if abs(d) < tiny:
            d = tiny
        if abs(c) < tiny:
            c = tiny
        d = 1.0 / d
        h = h * (d * c)
        be = -(a + m) * (a + b + m) * x / ((a + 2.0 * m) * (a + 2.0 * m + 1.0))
        d = 1.0 + be * d
        c = 1.0 + be / c
        if abs(d) < tiny:
            d = tiny
        if abs(c) < tiny:
            c = tiny
        d = 1.0 / d
        delta = d * c
        h = h * delta
        if abs(delta - 1.0) < eps:
            break
    return h


def inc_beta(a, b, x):
    if x <= 0:
        return 0.0
    if x >= 1:
        return 1.0
    front = math.exp(ln_gamma(a + b) - ln_gamma(a) - ln_gamma(b) + a * math.log(x)
                     + b * math.log(1.0 - x))
    if x < (a + 1.0) / (a + b + 2.0):
        return front * beta_cf(a, b, x) / a
    return 1.0 - front * beta_cf(b, a, 1.0 - x) / b


def bayes_validate(t, b, max_samples):
    if not (math.isfinite(t) and 0 < t < 1):
        return invalid("Bayesian SMC", f"threshold must be in (0, 1), got {num(t)}")
    if not (math.isfinite(b) and b > 1):
        return invalid("Bayesian SMC", f"bayes_factor must exceed 1, got {num(b)}")
    if max_samples < 1:
        return invalid("Bayesian SMC", "max_samples must be positive")
    return None


def model_bayes(inner, trace, reg, t, b, max_samples, seed):
    k = 0
    for n in range(1, max_samples + 1):
        r = draw_robustness(inner, trace, reg, seed, n - 1)
        if r >= 0:
            k += 1
        big_f = inc_beta(k + 1.0, n - k + 1.0, t)
        if t * (1 - big_f) >= (b * big_f) * (1 - t):
            return (BayesVerdict.Holds, n, 1 - big_f)
        if big_f * (1 - t) >= (b * (1 - big_f)) * t:
            return (BayesVerdict.Fails, n, 1 - big_f)
    return (BayesVerdict.Inconclusive, max_samples,
            1 - inc_beta(k + 1.0, max_samples - k + 1.0, t))


BAYES_CASES = [
    # (inner, threshold, bayes_factor, max_samples, seed)
    ("always[0, 1] (x > 0)", 0.5, 100.0, 300, 42),
    ("x > 0.3", 0.4, 20.0, 300, 3),
    ("x > 0.3", 0.55, 1000.0, 25, U64 - 1),            # undecided within the budget
    ("eventually[0, 2] (x > 1.2)", 0.1, 1.5, 200, 8),
    ("sqrt(x) > 0.5", 0.3, 10.0, 200, 12),
    ("x > -5", 0.5, 100.0, 50, 0),                      # every draw holds
    ("x > 0.3", 1e-9, 1e6, 100, 4),                      # thresholds near the ends
    ("x > 0.3", 1 - 2.0 ** -40, 3.0, 100, 5),
    ("x > 0.3", 0.5, 1 + 2.0 ** -52, 100, 6),            # the smallest factor above 1
]


@pytest.mark.parametrize("lifting", ["gauss", "mixed"])
@pytest.mark.parametrize("inner, threshold, bayes_factor, max_samples, seed", BAYES_CASES)
def test_bayes_matches_model(inner, threshold, bayes_factor, max_samples, seed, lifting):
    trace = wavy()
    reg = LIFTINGS[lifting]()
    f = Formula.parse(f"P < 0.01 ({inner})")
    r = f.check_bayesian(trace, reg, BayesConfig(threshold, bayes_factor, max_samples, seed))
    want = model_bayes(Formula.parse(inner), trace, reg, threshold, bayes_factor, max_samples, seed)
    assert (r.verdict, r.samples, r.posterior) == want
    assert repr(r) == f"BayesResult(verdict={want[0]!r}, samples={want[1]})"


def test_bayes_known_posteriors():
    # A uniform prior and six straight successes (failures) give 1 - 2^-7 (2^-7).
    trace = Trace([0.0], {"x": [1.0]})
    for inner, verdict, posterior in (("x > 0", BayesVerdict.Holds, 1 - 2.0 ** -7),
                                      ("x > 2", BayesVerdict.Fails, 2.0 ** -7)):
        r = Formula.parse(f"P >= 0.5 ({inner})").check_bayesian(trace, LiftingRegistry(), BayesConfig(0.5))
        assert (r.verdict, r.samples) == (verdict, 6)
        assert r.posterior == posterior == model_bayes(Formula.parse(inner), trace, LiftingRegistry(),
                                                       0.5, 100.0, 100000, 42)[2]


BAYES_BAD = [
    (1.0, 100.0, 10), (0.0, 100.0, 10), (NAN, 100.0, 10), (-INF, 100.0, 10),
    (0.5, 1.0, 10), (0.5, NAN, 10), (0.5, INF, 10), (0.5, 0.25, 10),
    (0.5, 100.0, 0),
    (1.0, 1.0, 0), (0.5, 1.0, 0),
]


@pytest.mark.parametrize("threshold, bayes_factor, max_samples", BAYES_BAD)
def test_bayes_settings_are_checked_first(threshold, bayes_factor, max_samples):
    want = bayes_validate(threshold, bayes_factor, max_samples)
    assert want is not None
    config = BayesConfig(threshold, bayes_factor, max_samples)
    for f in (Formula.parse("x > 0"), Formula.parse("P >= 0.5 (x > 0)")):
        with pytest.raises(EvaluationError) as info:
            f.check_bayesian(Trace([], {}), LiftingRegistry(), config)
        assert info.value.args == (want,)


# --- the settings classes ------------------------------------------------------------------

@pytest.mark.parametrize("make, text", [
    (lambda: SmcConfig(), "SmcConfig(samples=10000, confidence=0.95, seed=42)"),
    (lambda: SmcConfig(0, float("nan"), U64 - 1, IntervalMethod.Jeffreys),
     f"SmcConfig(samples=0, confidence=NaN, seed={U64 - 1})"),
    (lambda: SmcConfig(5, 1e-7, 0), "SmcConfig(samples=5, confidence=0.0000001, seed=0)"),
    (lambda: SmcConfig(5, 1e22, 0), "SmcConfig(samples=5, confidence=10000000000000000000000, seed=0)"),
    (lambda: SmcConfig(5, -INF, 0), "SmcConfig(samples=5, confidence=-inf, seed=0)"),
])
def test_smc_config_repr(make, text):
    assert repr(make()) == text


def test_settings_defaults_and_argument_order():
    c = SmcConfig()
    assert (c.samples, c.confidence, c.seed, c.method) == (10000, 0.95, 42, IntervalMethod.Wilson)
    s = SprtConfig(0.1, 0.2)
    assert (s.p0, s.p1, s.alpha, s.beta, s.max_samples, s.seed) == (0.1, 0.2, 0.05, 0.05, 100000, 42)
    s = SprtConfig(0.1, 0.2, 0.3, 0.4, 5, 6)
    assert (s.p0, s.p1, s.alpha, s.beta, s.max_samples, s.seed) == (0.1, 0.2, 0.3, 0.4, 5, 6)
    b = BayesConfig(0.3)
    assert (b.threshold, b.bayes_factor, b.max_samples, b.seed) == (0.3, 100.0, 100000, 42)
    b = BayesConfig(0.3, 2, 7, 8)
    assert (b.threshold, b.bayes_factor, b.max_samples, b.seed) == (0.3, 2.0, 7, 8)
    assert type(b.bayes_factor) is float
    c = SmcConfig(1, 1, 2, IntervalMethod.Jeffreys)
    assert (c.samples, c.confidence, c.seed, c.method) == (1, 1.0, 2, IntervalMethod.Jeffreys)
    assert type(c.confidence) is float


def test_a_failing_draw_counts_only_within_the_budget():
    # Near the top of the float range some lifts overflow; the first such
    # draw ends every test that reaches it, and no test draws past its budget.
    trace = Trace([0.0, 1.0], {"x": [1e308, 1e308]})
    reg = registry(x=NoiseModel.gaussian(0.0, 1e308))
    phi = Formula.parse("x > 0")
    f = Formula.parse("P >= 0.5 (x > 0)")
    failing = []
    for i in range(40):
        try:
            reg.lift(trace, seed=i)
        except EvaluationError as e:
            failing.append((i, e.args))
    first, args = failing[0]
    assert first >= 1
    ok = SmcConfig(samples=first, seed=0)
    same(result_fields(f.check(trace, reg, ok)),
         model_check(">=", 0.5, phi, trace, reg, first, 0.95, 0, IntervalMethod.Wilson)[0])
    assert f.check_sequential(trace, reg, SprtConfig(0.4, 0.6, max_samples=first, seed=0)).samples == first
    assert f.check_bayesian(trace, reg, BayesConfig(0.5, 1e9, max_samples=first, seed=0)).samples == first
    for call in (lambda: f.check(trace, reg, SmcConfig(samples=first + 1, seed=0)),
                 lambda: f.check_distribution(trace, reg, SmcConfig(samples=first + 1, seed=0)),
                 lambda: f.check_sequential(trace, reg, SprtConfig(0.4, 0.6, max_samples=first + 1, seed=0)),
                 lambda: f.check_bayesian(trace, reg, BayesConfig(0.5, 1e9, max_samples=first + 1, seed=0))):
        with pytest.raises(EvaluationError) as info:
            call()
        assert info.value.args == args
