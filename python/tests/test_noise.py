"""NoiseModel: constructors, validation messages, moments and representation."""
import math
import subprocess
import sys

import numpy as np
import pytest
from scipy import stats

from helpers import run_on_small_stack
from korvel import EvaluationError, LiftingRegistry, NoiseModel, Trace

N = NoiseModel
inf, nan = math.inf, math.nan


def test_class_has_no_constructor():
    with pytest.raises(TypeError, match=r"cannot create '(builtins|_korvel)\.NoiseModel' instances"):
        NoiseModel()


def pair():
    return [N.gaussian(0, 1), N.gaussian(4, 1)]


INVALID = [
    (lambda: N.dirac(nan), "Dirac", "value must be finite, got NaN"),
    (lambda: N.gaussian(nan, -1), "Gaussian", "mean must be finite, got NaN"),
    (lambda: N.gaussian(0, -inf), "Gaussian", "standard deviation must be finite, got -inf"),
    (lambda: N.gaussian(0, -1e-7), "Gaussian", "standard deviation must be non-negative, got -0.0000001"),
    (lambda: N.uniform(inf, 0), "Uniform", "lower bound must be finite, got inf"),
    (lambda: N.uniform(0, nan), "Uniform", "upper bound must be finite, got NaN"),
    (lambda: N.uniform(2, 1.5), "Uniform", "lower bound 2 exceeds upper bound 1.5"),
    (lambda: N.log_normal(inf, 1), "LogNormal", "log-mean must be finite, got inf"),
    (lambda: N.log_normal(0, nan), "LogNormal", "log-standard-deviation must be finite, got NaN"),
    (lambda: N.log_normal(0, -0.5), "LogNormal", "log-standard-deviation must be non-negative, got -0.5"),
    (lambda: N.exponential(inf), "Exponential", "rate must be finite, got inf"),
    (lambda: N.exponential(0), "Exponential", "rate must be positive, got 0"),
    (lambda: N.gamma(-1, inf), "Gamma", "scale must be finite, got inf"),
    (lambda: N.gamma(-1, -2), "Gamma", "shape must be positive, got -1"),
    (lambda: N.gamma(1, -2), "Gamma", "scale must be positive, got -2"),
    (lambda: N.beta(inf, 1), "Beta", "alpha must be finite, got inf"),
    (lambda: N.beta(1, nan), "Beta", "beta must be finite, got NaN"),
    (lambda: N.beta(0, 1), "Beta", "alpha must be positive, got 0"),
    (lambda: N.beta(1, -1), "Beta", "beta must be positive, got -1"),
    (lambda: N.weibull(-1, inf), "Weibull", "shape must be positive, got -1"),
    (lambda: N.weibull(1, inf), "Weibull", "scale must be finite, got inf"),
    (lambda: N.weibull(1, 0), "Weibull", "scale must be positive, got 0"),
    (lambda: N.rayleigh(-0.25), "Rayleigh", "scale must be positive, got -0.25"),
    (lambda: N.gumbel(inf, -1), "Gumbel", "location must be finite, got inf"),
    (lambda: N.gumbel(0, 0), "Gumbel", "scale must be positive, got 0"),
    (lambda: N.cauchy(0, inf), "Cauchy", "scale must be finite, got inf"),
    (lambda: N.cauchy(0, -1), "Cauchy", "scale must be positive, got -1"),
    (lambda: N.student_t(nan, 0, 1), "StudentT", "degrees of freedom must be finite, got NaN"),
    (lambda: N.student_t(0, nan, 1), "StudentT", "degrees of freedom must be positive, got 0"),
    (lambda: N.student_t(1, nan, -1), "StudentT", "location must be finite, got NaN"),
    (lambda: N.student_t(1, 0, 0), "StudentT", "scale must be positive, got 0"),
    (lambda: N.truncated_normal(0, 0, -1, 1), "TruncatedNormal", "standard deviation must be positive, got 0"),
    (lambda: N.truncated_normal(0, 1, -inf, 1), "TruncatedNormal", "lower bound must be finite, got -inf"),
    (lambda: N.truncated_normal(0, 1, 1, 1), "TruncatedNormal",
     "lower bound 1 must be strictly below upper bound 1"),
    (lambda: N.poisson(nan), "Poisson", "rate must be finite, got NaN"),
    (lambda: N.poisson(-1), "Poisson", "rate must be positive, got -1"),
    (lambda: N.binomial(0, 2.0), "Binomial", "number of trials must be positive"),
    (lambda: N.binomial(3, nan), "Binomial", "success probability must be finite, got NaN"),
    (lambda: N.binomial(3, 1.5), "Binomial", "success probability must be in [0, 1], got 1.5"),
    (lambda: N.bootstrap([]), "Bootstrap", "residuals must be non-empty"),
    (lambda: N.bootstrap([1.0, nan, inf]), "Bootstrap", "every residual must be finite, found NaN"),
    (lambda: N.mixture([], []), "Mixture", "a mixture needs at least one component"),
    (lambda: N.mixture([1.0], pair()), "Mixture", "weights length (1) must equal components length (2)"),
    (lambda: N.mixture([1.0, -2.0], pair()), "Mixture",
     "weight at index 1 must be finite and non-negative, got -2"),
    (lambda: N.mixture([0.0, 0.0], pair()), "Mixture", "weights must sum to a positive value"),
]


@pytest.mark.parametrize("make,family,message", INVALID, ids=[f"{c[1]}-{i}" for i, c in enumerate(INVALID)])
def test_validation_messages(make, family, message):
    with pytest.raises(EvaluationError) as info:
        make()
    assert info.value.args == (f"invalid {family} noise model: {message}",)


def test_boundary_values_are_valid():
    N.gaussian(0, 0)
    N.gaussian(0, -0.0)
    N.uniform(1, 1)
    N.binomial(3, 1.0)
    N.binomial(3, 0.0)
    assert repr(N.mixture([1.0, -0.0], pair())).count("total: 1.0") == 1


REPRS = [
    (lambda: N.gaussian(0, 1), "NoiseModel { kind: Gaussian { mean: 0.0, std_dev: 1.0 } }"),
    (lambda: N.gaussian(0, 1e-7), "NoiseModel { kind: Gaussian { mean: 0.0, std_dev: 1e-7 } }"),
    (lambda: N.binomial(10, 0.5), "NoiseModel { kind: Binomial { n: 10, p: 0.5 } }"),
    (lambda: N.exponential(2), "NoiseModel { kind: Exponential { lambda: 2.0 } }"),
    (lambda: N.poisson(1e16), "NoiseModel { kind: Poisson { lambda: 1e16 } }"),
    (lambda: N.student_t(3, 1, 2), "NoiseModel { kind: StudentT { df: 3.0, location: 1.0, scale: 2.0 } }"),
    (lambda: N.truncated_normal(0, 1, -1, 2.5),
     "NoiseModel { kind: TruncatedNormal { mean: 0.0, std_dev: 1.0, lower: -1.0, upper: 2.5 } }"),
    (lambda: N.bootstrap([1, 0.5]), "NoiseModel { kind: Bootstrap { residuals: [1.0, 0.5] } }"),
    (lambda: N.mixture([1.0, 3.0], [N.dirac(0), N.exponential(2)]),
     "NoiseModel { kind: Mixture { weights: [1.0, 3.0], total: 4.0, components: [NoiseModel { kind: Dirac "
     "{ value: 0.0 } }, NoiseModel { kind: Exponential { lambda: 2.0 } }] } }"),
]


@pytest.mark.parametrize("make,text", REPRS, ids=[t[1][19:40] for t in REPRS])
def test_repr(make, text):
    assert repr(make()) == text


MOMENTS = [
    (lambda: N.cauchy(0, 1), None, None),
    (lambda: N.student_t(1, 0, 1), None, None),
    (lambda: N.student_t(2, 0, 1), 0.0, None),
    (lambda: N.mixture([1.0, 3.0], [N.gaussian(0, 1), N.gaussian(4, 1)]), 3.0, 4.0),
    (lambda: N.mixture([1.0, 1.0], [N.gaussian(0, 1), N.cauchy(0, 1)]), None, None),
    (lambda: N.mixture([1.0, 1.0], [N.gaussian(0, 1), N.student_t(1.5, 0, 1)]), 0.0, None),
    (lambda: N.bootstrap([1.0, 2.0, 3.0, 4.0]), 2.5, 1.25),
    (lambda: N.binomial(10, 0.3), 3.0, 2.1),
    (lambda: N.gamma(3, 0.5), 1.5, 0.75),
]


@pytest.mark.parametrize("make,mean,variance", MOMENTS)
def test_moments(make, mean, variance):
    m = make()
    assert m.mean() == (None if mean is None else pytest.approx(mean, abs=1e-14))
    assert m.variance() == (None if variance is None else pytest.approx(variance, abs=1e-14))


def test_moments_against_scipy():
    from scipy import stats

    cases = [
        (N.log_normal(0.5, 0.25), stats.lognorm(0.25, scale=math.exp(0.5))),
        (N.weibull(1.5, 2.0), stats.weibull_min(1.5, scale=2.0)),
        (N.rayleigh(1.5), stats.rayleigh(scale=1.5)),
        (N.gumbel(1.0, 2.0), stats.gumbel_r(1.0, 2.0)),
        (N.beta(2.0, 5.0), stats.beta(2.0, 5.0)),
        (N.truncated_normal(0.0, 1.0, -1.0, 1.0), stats.truncnorm(-1.0, 1.0)),
        (N.truncated_normal(1.0, 2.0, 0.0, 9.0), stats.truncnorm(-0.5, 4.0, loc=1.0, scale=2.0)),
        (N.student_t(5.0, 1.0, 2.0), stats.t(5.0, 1.0, 2.0)),
    ]
    for model, dist in cases:
        assert model.mean() == pytest.approx(dist.mean(), rel=1e-12), repr(model)
        assert model.variance() == pytest.approx(dist.var(), rel=1e-12), repr(model)


def test_argument_conversion():
    with pytest.raises(TypeError, match="argument 'std_dev'"):
        N.gaussian(0, "wide")
    with pytest.raises(TypeError, match="argument 'trials'"):
        N.binomial(2.5, 0.5)
    with pytest.raises(OverflowError):
        N.binomial(-1, 0.5)
    with pytest.raises(TypeError, match="argument 'residuals'"):
        N.bootstrap("123")
    with pytest.raises(TypeError, match="argument 'components'"):
        N.mixture([1.0], [N.dirac(0), 3])
    with pytest.raises(TypeError):
        N.gaussian(0)
    # Keywords, and anything Python converts to a float.
    assert repr(N.gaussian(std_dev=2, mean=True)) == "NoiseModel { kind: Gaussian { mean: 1.0, std_dev: 2.0 } }"


def test_mixture_components_are_copied():
    inner = N.bootstrap([1.0, 2.0])
    m = N.mixture([1.0], [inner])
    del inner
    assert repr(m).endswith("components: [NoiseModel { kind: Bootstrap { residuals: [1.0, 2.0] } }] } }")


def test_deep_mixtures_on_a_small_thread_stack():
    # 4000 levels of mixture: building them copies each level, and the
    # moments, the representation and freeing them walk every level.
    r = run_on_small_stack(
        "from korvel import NoiseModel\n"
        "m = NoiseModel.dirac(1.5)\n"
        "for _ in range(4000):\n"
        "    m = NoiseModel.mixture([1.0], [m])\n"
        "print(m.mean(), m.variance(), len(repr(m)))\n"
        "outer = NoiseModel.mixture([2.0], [m])\n"
        "del m\n"
        "print(outer.mean(), repr(outer)[-10:])\n")
    assert r.returncode == 0, r.stderr
    opening = len("NoiseModel { kind: Mixture { weights: [1.0], total: 1.0, components: [")
    closing = len("] } }")
    leaf = len("NoiseModel { kind: Dirac { value: 1.5 } }")
    assert r.stdout.splitlines() == [f"1.5 0.0 {4000 * (opening + closing) + leaf}", "1.5 ] } }] } }"]


# Every constructor by keyword, with its text signature and first docstring line.
CONSTRUCTORS = [
    ("dirac", "(value)", "A point mass at `value`.", {"value": 1.5},
     "Dirac { value: 1.5 }"),
    ("gaussian", "(mean, std_dev)", "A normal distribution with the given mean and standard deviation.",
     {"mean": 1, "std_dev": 2}, "Gaussian { mean: 1.0, std_dev: 2.0 }"),
    ("uniform", "(low, high)", "A uniform distribution over [low, high].", {"low": -1, "high": 1},
     "Uniform { low: -1.0, high: 1.0 }"),
    ("log_normal", "(mu, sigma)", "A log-normal distribution from the underlying normal's mu and sigma.",
     {"mu": 0.5, "sigma": 0.25}, "LogNormal { mu: 0.5, sigma: 0.25 }"),
    ("exponential", "(rate)", "An exponential distribution with the given rate.", {"rate": 3},
     "Exponential { lambda: 3.0 }"),
    ("gamma", "(shape, scale)", "A gamma distribution with the given shape and scale.",
     {"shape": 2, "scale": 0.5}, "Gamma { shape: 2.0, scale: 0.5 }"),
    ("beta", "(alpha, beta)", "A beta distribution with the given alpha and beta shape parameters.",
     {"alpha": 2, "beta": 5}, "Beta { alpha: 2.0, beta: 5.0 }"),
    ("weibull", "(shape, scale)", "A Weibull distribution with the given shape and scale.",
     {"shape": 1.5, "scale": 2}, "Weibull { shape: 1.5, scale: 2.0 }"),
    ("rayleigh", "(scale)", "A Rayleigh distribution with the given scale.", {"scale": 0.00001},
     "Rayleigh { scale: 1e-5 }"),
    ("gumbel", "(location, scale)", "A Gumbel distribution with the given location and scale.",
     {"location": 1, "scale": 2}, "Gumbel { location: 1.0, scale: 2.0 }"),
    ("cauchy", "(location, scale)", "A Cauchy distribution.", {"location": 0, "scale": 1},
     "Cauchy { location: 0.0, scale: 1.0 }"),
    ("student_t", "(df, location, scale)",
     "A Student's t distribution with `df` degrees of freedom, location, and scale.",
     {"df": 3, "location": 1, "scale": 2}, "StudentT { df: 3.0, location: 1.0, scale: 2.0 }"),
    ("truncated_normal", "(mean, std_dev, lower, upper)", "A normal distribution restricted to [lower, upper].",
     {"mean": 0, "std_dev": 1, "lower": -1, "upper": 2},
     "TruncatedNormal { mean: 0.0, std_dev: 1.0, lower: -1.0, upper: 2.0 }"),
    ("poisson", "(rate)", "A Poisson distribution with the given rate.", {"rate": 12},
     "Poisson { lambda: 12.0 }"),
    ("binomial", "(trials, probability)",
     "A binomial distribution over `trials` with success probability `probability`.",
     {"trials": 10, "probability": 0.25}, "Binomial { n: 10, p: 0.25 }"),
    ("bootstrap", "(residuals)", "The empirical distribution of a set of residuals, resampled with replacement.",
     {"residuals": (1, 2.5)}, "Bootstrap { residuals: [1.0, 2.5] }"),
    ("mixture", "(weights, components)", "A weighted mixture of component models.",
     {"weights": [2], "components": (NoiseModel.dirac(1),)},
     "Mixture { weights: [2.0], total: 2.0, components: [NoiseModel { kind: Dirac { value: 1.0 } }] }"),
]


@pytest.mark.parametrize("name,signature,doc,kwargs,kind", CONSTRUCTORS, ids=[c[0] for c in CONSTRUCTORS])
def test_constructors_by_keyword(name, signature, doc, kwargs, kind):
    import inspect

    fn = getattr(NoiseModel, name)
    assert str(inspect.signature(fn)) == signature
    assert fn.__doc__ == doc
    assert repr(fn(**kwargs)) == f"NoiseModel {{ kind: {kind} }}"


def test_moment_methods_docs():
    assert NoiseModel.mean.__doc__ == "The mean of the distribution."
    assert NoiseModel.variance.__doc__ == "The variance of the distribution."
    assert N.gaussian(1.5, 2).mean() == 1.5
    assert N.gaussian(1.5, 2).variance() == 4.0


# --- draws and moments where the distribution function cancels -------------

def lifted_draws(model, count, seed=3):
    """`count` draws of `model`, lifted onto a zero signal by the library."""
    r = LiftingRegistry()
    r.register("x", model)
    return r.lift(Trace([float(i) for i in range(count)], {"x": [0.0] * count}), seed).get("x")


@pytest.mark.parametrize("lower,upper", [(8.0, 9.0), (-9.0, -8.0), (10.0, 11.0), (30.0, 31.0), (-41.0, -40.0)])
def test_truncated_normal_far_in_a_tail_matches_scipy(lower, upper):
    m = N.truncated_normal(0.0, 1.0, lower, upper)
    ref = stats.truncnorm(lower, upper)
    assert m.mean() == pytest.approx(ref.mean(), rel=1e-12)
    # scipy's own variance holds to about 1e-7 thirty deviations out.
    assert m.variance() == pytest.approx(ref.var(), rel=1e-6)
    draws = lifted_draws(m, 4000)
    assert np.all((draws >= lower) & (draws <= upper))
    assert stats.kstest(draws, ref.cdf).pvalue > 1e-3


@pytest.mark.parametrize("mean,sd,lower,upper", [
    (0.0, 1e-310, 1.0, 2.0),  # the standardised bounds overflow through the subnormal spread
    (-1.7e308, 1.0, 1.6999999999999997e308, 1.7e308),  # ... through the distance from the mean
    (1.7e308, 1.0, -1.7e308, -1.6999999999999997e308),
])
def test_truncated_normal_beyond_the_double_range_draws_its_near_bound(mean, sd, lower, upper):
    m = N.truncated_normal(mean, sd, lower, upper)
    near = lower if lower > mean else upper
    # The mass lies within far less than an ulp of the near bound.
    assert (m.mean(), m.variance()) == (near, 0.0)
    assert np.all(lifted_draws(m, 50) == near)


def test_truncated_normal_narrow_window_far_from_the_mean():
    # [0, 1e-12] a thousand deviations below the mean: the standardised
    # bounds, both near -1000, kept only 5% of the width's digits.
    m = N.truncated_normal(1000.0, 1.0, 0.0, 1e-12)
    # 80-digit quadrature.
    assert m.mean() == pytest.approx(5.0000000008333332e-13, rel=1e-14, abs=0.0)
    assert m.variance() == pytest.approx(8.333333333333333e-26, rel=1e-13, abs=0.0)
    # So close to the bound the density is flat to 1e-9: draws are uniform.
    draws = lifted_draws(m, 4000)
    assert np.all((draws >= 0.0) & (draws <= 1e-12))
    assert stats.kstest(draws / 1e-12, "uniform").pvalue > 1e-3


def test_binomial_above_the_counting_limit_fits_scipy():
    # 10^6 trials is above the 2^18 up to which a draw counts uniform draws.
    for n, p in [(1_000_000, 0.3), (1_000_000, 4e-6), (300_000, 0.9999)]:
        dist = stats.binom(n, p)
        draws = lifted_draws(N.binomial(n, p), 5000)
        assert np.all(draws == np.round(draws))
        # Twenty bins of about equal mass, the outer two open.
        cuts = np.unique(dist.ppf(np.linspace(0.05, 0.95, 19)))
        observed = np.histogram(draws, bins=np.concatenate([[-np.inf], cuts + 0.5, [np.inf]]))[0]
        expected = np.diff(np.concatenate([[0.0], dist.cdf(cuts), [1.0]])) * len(draws)
        assert stats.chisquare(observed, expected).pvalue > 1e-3, (n, p)


def test_binomial_with_a_huge_count_returns_promptly():
    # Counting n uniform draws took seconds at 2^30 and would take centuries
    # at 2^63; a child process keeps a regression from stalling the run.
    code = """
import math
from korvel import LiftingRegistry, NoiseModel, Trace
for n, p in [(2**40, 0.5), (2**63, 0.25), (2**64 - 1, 0.999), (2**64 - 1, 1e-19)]:
    r = LiftingRegistry()
    r.register("x", NoiseModel.binomial(n, p))
    xs = r.lift(Trace([float(i) for i in range(2000)], {"x": [0.0] * 2000}), 5).get("x").tolist()
    assert all(0 <= x <= n and x == math.floor(x) for x in xs), (n, p)
    mean = sum(xs) / len(xs)
    z = (mean - n * p) / math.sqrt(n * p * (1 - p) / len(xs))
    assert abs(z) < 6, (n, p, z)
"""
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
