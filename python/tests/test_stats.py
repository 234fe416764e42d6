"""The stats submodule: normal quantile, the four binomial intervals, sample
sizes, and the ConfidenceInterval and IntervalMethod classes."""
import math

import pytest
from scipy import stats as sp

from korvel import ConfidenceInterval, EvaluationError, IntervalMethod, stats

# (successes, trials, level): small and large counts, both ends, odd levels.
TABLE = [
    (0, 1, 0.95), (1, 1, 0.95), (0, 10, 0.95), (10, 10, 0.95), (3, 10, 0.9), (7, 10, 0.5),
    (50, 100, 0.95), (1, 100, 0.99), (99, 100, 0.999), (5, 1000, 0.95), (12345, 100000, 0.9),
    (2, 3, 0.6827), (999999, 1000000, 0.95),
]


def z(level):
    return sp.norm.ppf((1 + level) / 2)


def wilson(k, n, level):
    zz = z(level)
    p = k / n
    d = 1 + zz * zz / n
    c = (p + zz * zz / (2 * n)) / d
    h = zz / d * math.sqrt(p * (1 - p) / n + zz * zz / (4 * n * n))
    return max(c - h, 0.0), min(c + h, 1.0)


def agresti_coull(k, n, level):
    zz = z(level)
    nt = n + zz * zz
    pt = (k + zz * zz / 2) / nt
    h = zz * math.sqrt(pt * (1 - pt) / nt)
    return max(pt - h, 0.0), min(pt + h, 1.0)


def clopper_pearson(k, n, level):
    a = (1 - level) / 2
    lower = 0.0 if k == 0 else sp.beta.ppf(a, k, n - k + 1)
    upper = 1.0 if k == n else sp.beta.ppf(1 - a, k + 1, n - k)
    return lower, upper


def jeffreys(k, n, level):
    a = (1 - level) / 2
    lower = 0.0 if k == 0 else sp.beta.ppf(a, k + 0.5, n - k + 0.5)
    upper = 1.0 if k == n else sp.beta.ppf(1 - a, k + 0.5, n - k + 0.5)
    return lower, upper


METHODS = [
    (stats.wilson_interval, IntervalMethod.Wilson, wilson, 1e-12),
    (stats.agresti_coull, IntervalMethod.AgrestiCoull, agresti_coull, 1e-12),
    # Bisection of the continued fraction is accurate to about 1e-12 relative.
    (stats.clopper_pearson, IntervalMethod.ClopperPearson, clopper_pearson, 1e-9),
    (stats.jeffreys_interval, IntervalMethod.Jeffreys, jeffreys, 1e-9),
]


@pytest.mark.parametrize("fn,method,reference,tol", METHODS, ids=lambda x: getattr(x, "__name__", None))
@pytest.mark.parametrize("k,n,level", TABLE)
def test_intervals_against_scipy(fn, method, reference, tol, k, n, level):
    ci = fn(k, n, level)
    lower, upper = reference(k, n, level)
    assert ci.lower == pytest.approx(lower, rel=tol, abs=1e-15)
    assert ci.upper == pytest.approx(upper, rel=tol, abs=1e-15)
    assert ci.level == level
    same = stats.interval(k, n, level, method=method)
    assert (same.lower, same.upper, same.level) == (ci.lower, ci.upper, ci.level)


def test_known_intervals():
    cp = stats.clopper_pearson(0, 10, 0.95)
    assert cp.lower == 0.0 and cp.upper == pytest.approx(0.30850, abs=1e-5)
    cp = stats.clopper_pearson(10, 10, 0.95)
    assert cp.lower == pytest.approx(0.69150, abs=1e-5) and cp.upper == 1.0
    assert stats.jeffreys_interval(0, 10, 0.95).upper == pytest.approx(0.21720, abs=1e-5)
    w = stats.wilson_interval(50, 100, 0.95)
    ac = stats.agresti_coull(50, 100, 0.95)
    assert (w.lower, w.upper) == pytest.approx((0.40383, 0.59617), abs=1e-5)
    assert (ac.lower, ac.upper) == pytest.approx((w.lower, w.upper), abs=1e-12)
    # Successes above trials count as trials.
    twelve = stats.clopper_pearson(12, 10, 0.95)
    assert (twelve.lower, twelve.upper) == (cp.lower, cp.upper)


@pytest.mark.parametrize("fn", [stats.wilson_interval, stats.agresti_coull, stats.clopper_pearson,
                                stats.jeffreys_interval, stats.interval])
@pytest.mark.parametrize("trials,level", [(0, 0.95), (10, 0.0), (10, 1.0), (10, -0.5), (10, 3.0), (10, math.nan)])
def test_out_of_range_requests(fn, trials, level):
    ci = fn(3, trials, level)
    assert (ci.lower, ci.upper, ci.width) == (0.0, 1.0, 1.0)
    assert ci.level == level or (math.isnan(level) and math.isnan(ci.level))


# The largest level below 1: its z quantile is infinite.
LEVEL_NEAR_ONE = 1 - 2**-53


@pytest.mark.parametrize("fn", [stats.wilson_interval, stats.agresti_coull])
@pytest.mark.parametrize("k,n", [(0, 10), (3, 10), (10, 10), (1, 2**64 - 1)])
def test_wilson_and_agresti_coull_at_a_level_just_below_one(fn, k, n):
    ci = fn(k, n, LEVEL_NEAR_ONE)
    assert (ci.lower, ci.upper, ci.level) == (0.0, 1.0, LEVEL_NEAR_ONE)


INTERVAL_FUNCTIONS = [stats.wilson_interval, stats.clopper_pearson, stats.jeffreys_interval, stats.agresti_coull]
BIG = 2**64 - 1


@pytest.mark.parametrize("fn", INTERVAL_FUNCTIONS)
@pytest.mark.parametrize("k,n", [(0, 1), (1, 1), (0, BIG), (1, BIG), (BIG // 2, BIG), (BIG - 1, BIG), (BIG, BIG),
                                 (1, 2**53 + 1), (2**52, 2**53 + 1), (100, 2**24 + 1), (99, 2**40)])
@pytest.mark.parametrize("level", [0.95, 1e-300, 5e-324, LEVEL_NEAR_ONE])
def test_intervals_are_ordered_in_the_unit_interval_around_the_rate(fn, k, n, level):
    ci = fn(k, n, level)
    rate = float(k) / float(n)  # the rate as the library forms it
    # Wilson at k = 0 and k = n keeps its formula's residue of an ulp or so.
    slack = 1e-15 if fn is stats.wilson_interval and k in (0, n) else 0.0
    assert 0.0 <= ci.lower <= rate + slack
    assert rate - slack <= ci.upper <= 1.0
    assert ci.lower <= ci.upper


def test_beta_intervals_at_counts_near_2_to_the_64():
    # Beta(1, n) has the distribution function 1 - (1 - x)^n.
    def beta_1_n(q):
        return -math.expm1(math.log1p(-q) / float(BIG))
    one = stats.clopper_pearson(1, BIG, 0.95)
    assert one.lower == pytest.approx(beta_1_n(0.025), rel=1e-9)
    assert one.upper == pytest.approx(sp.gamma(2).ppf(0.975) / float(BIG), rel=1e-9)
    assert stats.clopper_pearson(0, BIG, 0.95).upper == pytest.approx(beta_1_n(0.975), rel=1e-9)
    # Half of them: the normal limit.
    half_width = sp.norm.ppf(0.975) * 0.5 / math.sqrt(float(BIG))
    for fn in (stats.clopper_pearson, stats.jeffreys_interval):
        ci = fn(BIG // 2, BIG, 0.95)
        assert (0.5 - ci.lower, ci.upper - 0.5) == pytest.approx((half_width, half_width), rel=1e-6)


# Bounds far below 2^-48 at huge counts: a bisection that stops at an
# absolute step of 2^-101 would give 3.94e-31 for a bound of 3.01e-36.
@pytest.mark.parametrize("fn,k,n,level", [
    (stats.clopper_pearson, 1, BIG, LEVEL_NEAR_ONE), (stats.clopper_pearson, 1, BIG, 1 - 1e-12),
    (stats.clopper_pearson, 0, BIG, 0.95),
    (stats.jeffreys_interval, 1, BIG, LEVEL_NEAR_ONE), (stats.jeffreys_interval, 1, BIG, 1 - 1e-12),
    (stats.jeffreys_interval, 1, BIG, 0.95), (stats.jeffreys_interval, 0, BIG, 0.95),
    (stats.clopper_pearson, 3, 2**40, LEVEL_NEAR_ONE),
])
def test_beta_intervals_at_huge_counts_hold_small_bounds_to_their_last_digits(fn, k, n, level):
    a, nf = (1 - level) / 2, float(n)
    if fn is stats.clopper_pearson:
        lower_shapes, upper_shapes = (k, nf - k + 1), (k + 1, nf - k)
    else:
        lower_shapes = upper_shapes = (k + 0.5, nf - k + 0.5)
    ci = fn(k, n, level)
    lower = 0.0 if k == 0 else sp.beta.ppf(a, *lower_shapes)
    upper = sp.beta.isf(a, *upper_shapes)
    # scipy's quantiles hold to about 2e-15 here, the library's to 3e-15.
    assert ci.lower == pytest.approx(lower, rel=1e-14, abs=0.0)
    assert ci.upper == pytest.approx(upper, rel=1e-14, abs=0.0)


def test_interval_default_method_and_keywords():
    a = stats.interval(3, 10, 0.9)
    b = stats.wilson_interval(3, 10, 0.9)
    assert (a.lower, a.upper, a.level) == (b.lower, b.upper, b.level)
    c = stats.interval(successes=3, trials=10, level=0.9, method=IntervalMethod.ClopperPearson)
    d = stats.clopper_pearson(3, 10, 0.9)
    assert (c.lower, c.upper) == (d.lower, d.upper)


def test_confidence_interval_object():
    ci = stats.wilson_interval(3, 10, 0.9)
    assert isinstance(ci, ConfidenceInterval)
    assert ci.width == ci.upper - ci.lower
    assert repr(stats.interval(1, 0, 0.9)) == "ConfidenceInterval(lower=0, upper=1, level=0.9)"
    lo, hi = wilson(3, 10, 0.9)
    assert repr(ci).startswith("ConfidenceInterval(lower=0.1")
    with pytest.raises(AttributeError):
        ci.lower = 0.5
    with pytest.raises(TypeError):
        ConfidenceInterval()
    assert ci.lower == pytest.approx(lo) and ci.upper == pytest.approx(hi)


def test_z_score():
    assert stats.z_score(0.95) == pytest.approx(1.959963984540054, abs=1e-15)
    assert stats.z_score(0) == 0.0
    assert stats.z_score(1) == math.inf
    assert stats.z_score(2) == math.inf
    assert stats.z_score(-1) == -math.inf
    assert math.isnan(stats.z_score(math.nan))
    for level in [0.1, 0.5, 0.9, 0.99, 0.999999]:
        assert stats.z_score(level) == pytest.approx(z(level), rel=1e-11)
    assert stats.z_score(level=0.5) == stats.z_score(0.5)


def test_sample_sizes():
    assert stats.wilson_samples(0.01, 0.95) == 9604
    assert stats.chernoff_hoeffding_samples(0.01, 0.05) == 18445
    assert stats.wilson_samples(1e-300, 0.95) == 2**64 - 1
    for eps, level in [(0.05, 0.9), (0.001, 0.99)]:
        assert stats.wilson_samples(eps, level) == math.ceil(z(level) ** 2 / (4 * eps * eps))
    assert isinstance(stats.chernoff_hoeffding_samples(0.1, 0.1), int)


SIZING_ERRORS = [
    (lambda: stats.wilson_samples(0, 0.95),
     "invalid Wilson sample sizing configuration: epsilon must be finite and positive, got 0"),
    (lambda: stats.wilson_samples(0.01, 1),
     "invalid Wilson sample sizing configuration: level must be in (0, 1), got 1"),
    (lambda: stats.wilson_samples(-1, 2),
     "invalid Wilson sample sizing configuration: epsilon must be finite and positive, got -1"),
    (lambda: stats.wilson_samples(0.01, math.nan),
     "invalid Wilson sample sizing configuration: level must be in (0, 1), got NaN"),
    (lambda: stats.chernoff_hoeffding_samples(math.inf, 0.05),
     "invalid Chernoff-Hoeffding configuration: epsilon must be finite and positive, got inf"),
    (lambda: stats.chernoff_hoeffding_samples(0.01, 0),
     "invalid Chernoff-Hoeffding configuration: delta must be in (0, 1), got 0"),
    (lambda: stats.chernoff_hoeffding_samples(0.01, 1.25),
     "invalid Chernoff-Hoeffding configuration: delta must be in (0, 1), got 1.25"),
]


@pytest.mark.parametrize("call,message", SIZING_ERRORS)
def test_sizing_errors(call, message):
    with pytest.raises(EvaluationError) as info:
        call()
    assert info.value.args == (message,)


def test_argument_errors():
    with pytest.raises(TypeError, match="argument 'successes'"):
        stats.wilson_interval(1.5, 10, 0.9)
    with pytest.raises(OverflowError):
        stats.clopper_pearson(1, -10, 0.9)
    with pytest.raises(OverflowError):
        stats.jeffreys_interval(1, 2**64, 0.9)
    with pytest.raises(TypeError, match="argument 'level'"):
        stats.agresti_coull(1, 10, "high")
    with pytest.raises(TypeError, match="argument 'method'"):
        stats.interval(1, 10, 0.9, method=1)
    with pytest.raises(TypeError):
        stats.interval(1, 10)
    assert stats.wilson_interval(True, 2**64 - 1, 0.9).upper < 1e-15


FUNCTIONS = [
    ("z_score", "z_score(level)", "The standard normal quantile at `level`."),
    ("interval", "interval(successes, trials, level, method=...)", "A confidence interval by the chosen estimator."),
    ("agresti_coull", "agresti_coull(successes, trials, level)", None),
    ("wilson_samples", "wilson_samples(epsilon, level)",
     "The Wilson sample count for a half-width `epsilon` at the given level."),
    ("clopper_pearson", "clopper_pearson(successes, trials, level)", "The Clopper-Pearson exact interval."),
    ("wilson_interval", "wilson_interval(successes, trials, level)",
     "The Wilson score interval for `successes` out of `trials` at `level`."),
    ("jeffreys_interval", "jeffreys_interval(successes, trials, level)", None),
    ("chernoff_hoeffding_samples", "chernoff_hoeffding_samples(epsilon, delta)",
     "The Chernoff-Hoeffding sample count for error `epsilon` at confidence `1 - delta`."),
]


@pytest.mark.parametrize("name,signature,doc", FUNCTIONS, ids=[f[0] for f in FUNCTIONS])
def test_function_signatures(name, signature, doc):
    fn = getattr(stats, name)
    assert fn.__text_signature__ == signature[len(name):]
    assert (fn.__doc__ or None) == doc
