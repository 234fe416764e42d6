"""The generator's known-answer table against an independent Python model,
and goodness of fit of the tabled draws against scipy's distributions.

The native tests replay the same table with the library, so every draw
checked here (including the 10000-draw blocks pinned by their hashes) is a
draw the library makes.
"""

import functools
import math
import pathlib

import numpy as np
import pytest
from scipy import stats

import stats_rng_model as model

TABLE = pathlib.Path(__file__).resolve().parents[2] / "core" / "src" / "stats" / "rng_known_answers.txt"


def rows():
    out = []
    for n, text in enumerate(TABLE.read_text().splitlines(), 1):
        if not text or text.startswith("#"):
            continue
        head, values = text.split(" : ")
        op, *args = head.split()
        out.append(pytest.param(op, args, values.split(), id=f"line{n}-{op}"))
    return out


def as_hex(x):
    return format(model.double_to_bits(x), "016x")


def path_of_last_draw(rng, draw):
    """Runs one draw and names the path it took (rejections included)."""
    rng.paths = []
    value = draw()
    final = rng.paths[-1]
    return value, (final if len(rng.paths) == 1 else "reject+" + final)


@pytest.mark.parametrize("op,args,values", rows())
def test_model_reproduces_table(op, args, values):
    rng = model.Rng(int(args[0]))
    if op == "key":
        assert [format(k, "08x") for k in rng.key] == values
    elif op == "draw32":
        assert [format(rng.draw32(), "08x") for _ in values] == values
    elif op == "draw64":
        assert [format(rng.draw64(), "016x") for _ in values] == values
    elif op == "unit_uniform":
        assert [as_hex(rng.unit_uniform()) for _ in values] == values
    elif op == "open_unit_uniform":
        assert [as_hex(rng.open_unit_uniform()) for _ in values] == values
    elif op == "index_below":
        assert [str(rng.uniform_index_below(int(args[1]))) for _ in values] == values
    elif op == "index_inclusive":
        assert [str(rng.uniform_index_inclusive(int(args[1]))) for _ in values] == values
    elif op == "normal":
        assert [as_hex(rng.standard_normal()) for _ in values] == values
    elif op == "exponential":
        assert [as_hex(rng.standard_exponential()) for _ in values] == values
    elif op in ("normal_at", "exponential_at"):
        draw = rng.standard_normal if op == "normal_at" else rng.standard_exponential
        for _ in range(int(args[1])):
            draw()
        value, label = path_of_last_draw(rng, draw)
        assert (as_hex(value), label) == (values[0], args[2])
    elif op == "gamma":
        shape, scale = float(args[1]), float(args[2])
        assert [as_hex(rng.gamma(shape, scale)) for _ in values] == values
    elif op == "gamma_at":
        shape, scale = float(args[1]), float(args[2])
        for _ in range(int(args[3])):
            rng.gamma(shape, scale)
        rng.paths = []
        value = rng.gamma(shape, scale)
        steps = [p for p in rng.paths if p.startswith("gamma-")]
        label = steps[-1]
        for earlier in ("gamma-nonpositive", "gamma-reject"):
            if earlier in steps[:-1]:
                label = earlier + "+" + label
                break
        assert (as_hex(value), label) == (values[0], args[4])
    elif op == "poisson":
        lam = float(args[1])
        assert [as_hex(rng.poisson(lam)) for _ in values] == values
    elif op == "poisson_at":
        lam = float(args[1])
        for _ in range(int(args[2])):
            rng.poisson(lam)
        rng.paths = []
        value = rng.poisson(lam)
        assert as_hex(value) == values[0]
        assert [p for p in rng.paths if p.startswith("pd-")][-1] == args[3]
    elif op == "sample":
        m = model.MODELS[args[1]]
        assert [as_hex(model.sample(m, rng)) for _ in values] == values
    elif op == "sample_hash":
        assert len(hashed_draws(args[1])) == int(args[2])  # checks the hash
    else:
        pytest.fail(f"unknown row {op}")


def test_first_pcg_state_of_seed_42():
    assert (42 * 6364136223846793005 + 11634580027462260723) % 2**64 == 0x1EE864530044F555


def test_rare_paths_are_tabled():
    labels = {(op, args[-1]) for op, args, _ in (p.values for p in rows()) if op.endswith("_at")}
    for needed in [("normal_at", "tail"), ("normal_at", "wedge"), ("exponential_at", "tail"),
                   ("exponential_at", "wedge"), ("poisson_at", "pd-quotient"),
                   ("poisson_at", "pd-exponential"), ("poisson_at", "pd-squeeze"),
                   ("gamma_at", "gamma-nonpositive+gamma-squeeze"), ("gamma_at", "gamma-reject+gamma-log")]:
        assert needed in labels


# --- goodness of fit of the library's tabled draws -------------------------

@functools.lru_cache(maxsize=None)
def hashed_draws(name):
    """The 10000 draws of a named model that the table pins by their hash."""
    for p in rows():
        op, args, values = p.values
        if op == "sample_hash" and args[1] == name:
            rng = model.Rng(int(args[0]))
            draws = [model.sample(model.MODELS[name], rng) for _ in range(int(args[2]))]
            assert format(model.fnv1a64(draws), "016x") == values[0]
            return np.array(draws)
    raise KeyError(name)


CONTINUOUS = [
    ("gaussian", stats.norm(1.5, 2.0).cdf),
    ("uniform", stats.uniform(-1.0, 4.0).cdf),
    ("log_normal", stats.lognorm(0.25, scale=math.exp(0.5)).cdf),
    ("exponential", stats.expon(scale=0.5).cdf),
    ("gamma", stats.gamma(3.0, scale=0.5).cdf),
    ("gamma_small", stats.gamma(0.5, scale=2.0).cdf),
    ("beta", stats.beta(2.0, 5.0).cdf),
    ("beta_small", stats.beta(0.3, 0.4).cdf),
    ("weibull", stats.weibull_min(1.5, scale=2.0).cdf),
    ("rayleigh", stats.rayleigh(scale=1.5).cdf),
    ("gumbel", stats.gumbel_r(1.0, 2.0).cdf),
    ("cauchy", stats.cauchy(0.0, 1.0).cdf),
    ("student_t", stats.t(3.0, 1.0, 2.0).cdf),
    ("truncated_normal", stats.truncnorm(-1.0, 2.0).cdf),
    ("mixture", lambda x: 0.25 * stats.norm.cdf(x) + 0.75 * stats.expon(scale=0.5).cdf(x)),
]


@pytest.mark.parametrize("name,cdf", CONTINUOUS, ids=[c[0] for c in CONTINUOUS])
def test_continuous_families_fit_scipy(name, cdf):
    draws = hashed_draws(name)
    assert stats.kstest(draws, cdf).pvalue > 1e-3


DISCRETE = [
    ("poisson", stats.poisson(3.5)),
    ("poisson_below_pd", stats.poisson(11.9)),
    ("poisson_pd", stats.poisson(12.0)),
    ("poisson_large", stats.poisson(1000.0)),
    ("binomial", stats.binom(10, 0.3)),
    ("bootstrap", stats.randint(1, 6)),
]


@pytest.mark.parametrize("name,dist", DISCRETE, ids=[d[0] for d in DISCRETE])
def test_discrete_families_fit_scipy(name, dist):
    draws = hashed_draws(name)
    assert np.all(draws == np.round(draws))
    # Bins of consecutive values, each expecting at least 20 draws; the two
    # open ends are the tails.
    lo, hi = dist.ppf(1e-4), dist.ppf(1 - 1e-4)
    edges = [-np.inf]
    acc = 0.0
    for k in np.arange(lo, hi + 1):
        acc += dist.pmf(k) * len(draws)
        if acc >= 20:
            edges.append(k + 0.5)
            acc = 0.0
    edges[-1] = np.inf
    observed, _ = np.histogram(draws, bins=edges)
    cdf_at = dist.cdf(np.floor(np.array(edges[1:-1])))
    probs = np.diff(np.concatenate([[0.0], cdf_at, [1.0]]))
    expected = probs * len(draws)
    assert stats.chisquare(observed, expected).pvalue > 1e-3


def test_truncated_normal_far_in_the_upper_tail_follows_the_distribution():
    # Eight standard deviations out, the distribution function is within a
    # few ulps of 1; the draws come from the tail's own frame instead.
    draws = hashed_draws("truncated_tail")
    assert np.all((draws >= 8.0) & (draws <= 9.0))
    assert stats.kstest(draws, stats.truncnorm(8.0, 9.0).cdf).pvalue > 1e-3


def test_point_masses_and_nested_mixture():
    assert np.all(hashed_draws("dirac") == 2.5)
    assert np.all(hashed_draws("gaussian_flat") == 3.0)
    nested = hashed_draws("nested")
    # Weight 0 for the point at -1; 1/6 on the point at 5; 1/6 uniform; 2/3 gamma(2).
    assert not np.any(nested == -1.0)
    fives = np.count_nonzero(nested == 5.0)
    assert stats.binomtest(fives, len(nested), 1 / 6).pvalue > 1e-3
    rest = nested[nested != 5.0]
    assert stats.kstest(rest, lambda x: 0.2 * stats.uniform.cdf(x) + 0.8 * stats.gamma(2.0).cdf(x)).pvalue > 1e-3
