"""CmaConfig: defaults, positional and keyword construction, unchecked
settable fields."""
import math

import pytest

from korvel import CmaConfig

FIELDS = ["population", "max_generations", "initial_step", "tol_step", "seed"]


def values(c):
    return [getattr(c, f) for f in FIELDS]


def test_defaults():
    c = CmaConfig()
    assert values(c) == [0, 300, 0.3, 1e-11, 42]
    assert [type(v) for v in values(c)] == [int, int, float, float, int]


@pytest.mark.parametrize("args, kwargs, expected", [
    ((6, 10, 0.5, 0.0, 7), {}, [6, 10, 0.5, 0.0, 7]),
    ((), {"seed": 2**64 - 1, "population": 3}, [3, 300, 0.3, 1e-11, 2**64 - 1]),
    ((1,), {"tol_step": -1}, [1, 300, 0.3, -1.0, 42]),
    ((), {"initial_step": math.inf}, [0, 300, math.inf, 1e-11, 42]),
])
def test_construction_stores_values_unchecked(args, kwargs, expected):
    assert values(CmaConfig(*args, **kwargs)) == expected


def test_setters_store_values_unchecked():
    c = CmaConfig()
    c.population = 12
    c.max_generations = 0
    c.initial_step = math.nan
    c.tol_step = 1
    c.seed = 0
    assert c.population == 12 and c.max_generations == 0 and c.seed == 0
    assert math.isnan(c.initial_step)
    assert c.tol_step == 1.0 and type(c.tol_step) is float


@pytest.mark.parametrize("field, value, kind", [
    ("population", "x", TypeError),
    ("max_generations", 1.5, TypeError),
    ("initial_step", "0.3", TypeError),
    ("tol_step", None, TypeError),
    ("seed", -1, OverflowError),
    ("population", 2**64, OverflowError),
])
def test_conversion_failures_name_the_field(field, value, kind):
    with pytest.raises(kind) as e:
        CmaConfig(**{field: value})
    if kind is TypeError:
        assert str(e.value).startswith(f"argument '{field}': ")
    c = CmaConfig()
    with pytest.raises(kind) as e:
        setattr(c, field, value)
    if kind is TypeError:
        assert str(e.value).startswith(f"argument '{field}': ")
    assert values(c) == [0, 300, 0.3, 1e-11, 42]


@pytest.mark.parametrize("field", FIELDS)
def test_delete_refused(field):
    c = CmaConfig()
    with pytest.raises(AttributeError) as e:
        delattr(c, field)
    assert str(e.value) == "can't delete attribute"


def test_docstring():
    assert CmaConfig.__text_signature__ == (
        "(population=0, max_generations=300, initial_step=0.3, tol_step=1e-11, seed=42)")
    assert CmaConfig.__doc__.endswith("CMA-ES settings used by the falsifier and the black-box backend.")
