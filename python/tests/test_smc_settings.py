"""The settings classes of the statistical checks: SmcConfig, SprtConfig and
BayesConfig. Built with any values (the checks validate them), fields settable
with the constructor's conversions, deletion refused."""
import math

import pytest

from korvel import BayesConfig, IntervalMethod, SmcConfig, SprtConfig

# class, required positional arguments, [(field, default)] in constructor order
CLASSES = [
    (SmcConfig, (), [("samples", 10000), ("confidence", 0.95), ("seed", 42),
                     ("method", IntervalMethod.Wilson)]),
    (SprtConfig, (0.5, 0.9), [("p0", 0.5), ("p1", 0.9), ("alpha", 0.05), ("beta", 0.05),
                              ("max_samples", 100000), ("seed", 42)]),
    (BayesConfig, (0.5,), [("threshold", 0.5), ("bayes_factor", 100.0),
                           ("max_samples", 100000), ("seed", 42)]),
]
IDS = [c[0].__name__ for c in CLASSES]

U64_FIELDS = {"samples", "seed", "max_samples"}


def values(obj, fields):
    return [getattr(obj, f) for f, _ in fields]


@pytest.mark.parametrize("cls, required, fields", CLASSES, ids=IDS)
def test_defaults_and_types(cls, required, fields):
    obj = cls(*required)
    assert values(obj, fields) == [v for _, v in fields]
    for name, _ in fields:
        v = getattr(obj, name)
        if name in U64_FIELDS:
            assert type(v) is int
        elif name != "method":
            assert type(v) is float


@pytest.mark.parametrize("cls, required, fields", CLASSES, ids=IDS)
def test_positional_and_keyword_construction_store_values_unchecked(cls, required, fields):
    # Values no check would accept: negative, NaN, beyond 1, zero counts.
    odd = {"samples": 0, "confidence": math.nan, "seed": 2**64 - 1,
           "method": IntervalMethod.AgrestiCoull, "p0": -1, "p1": 2.5, "alpha": 0,
           "beta": math.inf, "max_samples": 0, "threshold": 1, "bayes_factor": -3}
    names = [f for f, _ in fields]
    positional = cls(*[odd[n] for n in names])
    keyword = cls(**{n: odd[n] for n in reversed(names)})
    for obj in (positional, keyword):
        got = values(obj, fields)
        for name, v in zip(names, got):
            expected = odd[name]
            if isinstance(expected, float) and math.isnan(expected):
                assert math.isnan(v)
            else:
                assert v == expected, name


@pytest.mark.parametrize("cls, required, fields", CLASSES, ids=IDS)
def test_setters_store_values_unchecked(cls, required, fields):
    obj = cls(*required)
    for name, default in fields:
        new = (IntervalMethod.Jeffreys if name == "method"
               else 0 if name in U64_FIELDS else -0.25)
        setattr(obj, name, new)
        assert getattr(obj, name) == new
    # An int given to a float field reads back as a float.
    float_field = next(f for f, _ in fields if f not in U64_FIELDS and f != "method")
    setattr(obj, float_field, 1)
    assert type(getattr(obj, float_field)) is float


@pytest.mark.parametrize("cls, required, fields", CLASSES, ids=IDS)
def test_conversion_failures_name_the_field(cls, required, fields):
    base = {f: v for (f, _), v in zip(fields, required)}
    for name, _ in fields:
        if name == "method":
            cases = [(1, TypeError)]
        elif name in U64_FIELDS:
            cases = [(-1, OverflowError), (2**64, OverflowError), (1.0, TypeError)]
        else:
            cases = [("0.5", TypeError), (None, TypeError)]
        for bad, kind in cases:
            with pytest.raises(kind) as e:
                cls(**{**base, name: bad})
            if kind is TypeError:
                assert str(e.value).startswith(f"argument '{name}': ")
            obj = cls(*required)
            with pytest.raises(kind) as e:
                setattr(obj, name, bad)
            if kind is TypeError:
                assert str(e.value).startswith(f"argument '{name}': ")
            assert values(obj, fields) == [v for _, v in fields]


@pytest.mark.parametrize("cls, required, fields", CLASSES, ids=IDS)
def test_delete_refused(cls, required, fields):
    obj = cls(*required)
    for name, _ in fields:
        with pytest.raises(AttributeError) as e:
            delattr(obj, name)
        assert str(e.value) == "can't delete attribute"


@pytest.mark.parametrize("cls, required", [(SprtConfig, (0.5,)), (BayesConfig, ())])
def test_hypotheses_are_required(cls, required):
    with pytest.raises(TypeError):
        cls(*required)


@pytest.mark.parametrize("kwargs, text", [
    ({}, "SmcConfig(samples=10000, confidence=0.95, seed=42)"),
    ({"samples": 0, "confidence": 1.0, "seed": 2**64 - 1, "method": IntervalMethod.Jeffreys},
     "SmcConfig(samples=0, confidence=1, seed=18446744073709551615)"),
    ({"confidence": math.nan}, "SmcConfig(samples=10000, confidence=NaN, seed=42)"),
    ({"confidence": -math.inf}, "SmcConfig(samples=10000, confidence=-inf, seed=42)"),
    ({"confidence": 1e-7}, "SmcConfig(samples=10000, confidence=0.0000001, seed=42)"),
])
def test_smc_config_repr(kwargs, text):
    assert repr(SmcConfig(**kwargs)) == text
