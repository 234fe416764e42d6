"""LiftingRegistry: registration, representation and reproducible lifting."""
import math

import pytest

import stats_rng_model as rng_model
from korvel import EvaluationError, LiftingRegistry, NoiseInteraction, NoiseModel, Trace

ADD = NoiseInteraction.Additive
MUL = NoiseInteraction.Multiplicative


def base_trace():
    return Trace([0.0, 1.0, 2.0, 3.0],
                 {"b": [1.0, 2.0, 3.0, 4.0], "a": [-1.0, 0.0, 0.5, 2.0], "c": [10.0, 20.0, 30.0, 40.0]})


def test_empty_registry():
    r = LiftingRegistry()
    assert r.is_empty is True
    assert r.variables == []
    assert repr(r) == "LiftingRegistry(variables=[])"
    with pytest.raises(TypeError):
        LiftingRegistry(1)


def test_names_in_byte_order_and_replacement():
    r = LiftingRegistry()
    assert r.register("y", NoiseModel.gaussian(0.0, 1.0)) is None
    r.register("x", NoiseModel.dirac(1.0))
    assert r.variables == ["x", "y"]
    assert r.is_empty is False
    assert repr(r) == 'LiftingRegistry(variables=["x", "y"])'
    r.register("x", NoiseModel.dirac(2.0), NoiseInteraction.Multiplicative)
    assert r.variables == ["x", "y"]
    t = Trace([0.0], {"x": [3.0]})
    assert r.lift(t).get("x").tolist() == [6.0]
    r.register("\u00e9", NoiseModel.dirac(0.0))
    r.register("Z", NoiseModel.dirac(0.0))
    assert r.variables == ["Z", "x", "y", "\u00e9"]


def test_repr_escapes_names():
    r = LiftingRegistry()
    r.register('a"b\\c\n', NoiseModel.dirac(0.0))
    assert repr(r) == 'LiftingRegistry(variables=["a\\"b\\\\c\\n"])'


@pytest.mark.parametrize("models", [
    {"a": (("gaussian", 0.5, 2.0), ADD), "c": (("gaussian", 0.0, 1.0), ADD)},
    {"a": (("uniform", 0.9, 1.1), MUL), "c": (("uniform", -1.0, 1.0), ADD)},
    {"b": (("exponential", 2.0), ADD), "c": (("dirac", 0.5), MUL)},
])
@pytest.mark.parametrize("seed", [0, 42, 2**64 - 1])
def test_lift_against_the_generator_model(models, seed):
    makers = {"gaussian": NoiseModel.gaussian, "uniform": NoiseModel.uniform,
              "exponential": NoiseModel.exponential, "dirac": NoiseModel.dirac}
    r = LiftingRegistry()
    for name, ((family, *params), interaction) in models.items():
        r.register(name, makers[family](*params), interaction)
    base = base_trace()
    lifted = r.lift(base, seed)
    rng = rng_model.Rng(seed)
    for name in sorted(base.variables):
        values = base.get(name).tolist()
        if name in models:
            model, interaction = models[name]
            out = []
            for v in values:
                d = rng_model.sample(model, rng)
                out.append(v + d if interaction == ADD else v * d)
            values = out
        assert lifted.get(name).tolist() == values, name
    assert lifted.times.tolist() == base.times.tolist()


def test_same_seed_same_trace_other_seed_other_trace():
    r = LiftingRegistry()
    r.register("a", NoiseModel.gaussian(0.0, 1.0))
    t = base_trace()
    assert r.lift(t).get("a").tolist() == r.lift(t, 42).get("a").tolist()
    assert r.lift(t, seed=42).get("a").tolist() != r.lift(t, 43).get("a").tolist()


def test_lifts_that_draw_nothing():
    t = base_trace()
    r = LiftingRegistry()
    assert r.lift(t).get("a").tolist() == t.get("a").tolist()
    r.register("missing", NoiseModel.gaussian(0.0, 1.0))
    lifted = r.lift(t)
    assert lifted.variables == t.variables
    for name in t.variables:
        assert lifted.get(name).tolist() == t.get(name).tolist()
    assert len(r.lift(Trace([], {"a": []}))) == 0


def test_the_registry_keeps_its_own_model():
    r = LiftingRegistry()
    m = NoiseModel.dirac(1.0)
    r.register("a", m)
    del m
    assert r.lift(Trace([0.0], {"a": [1.0]})).get("a").tolist() == [2.0]


def test_overflowing_draw_raises():
    r = LiftingRegistry()
    r.register("a", NoiseModel.log_normal(710.0, 0.0))
    with pytest.raises(EvaluationError, match=r"^a trace value was not finite: inf$"):
        r.lift(base_trace())


@pytest.mark.parametrize("call, argument", [
    (lambda r: r.register(1, NoiseModel.dirac(0.0)), "variable"),
    (lambda r: r.register("a", 1.0), "model"),
    (lambda r: r.register("a", NoiseModel.dirac(0.0), 1), "interaction"),
    (lambda r: r.lift([0.0]), "trace"),
    (lambda r: r.lift(base_trace(), "1"), "seed"),
])
def test_argument_type_errors_name_the_argument(call, argument):
    with pytest.raises(TypeError, match=f"argument '{argument}'"):
        call(LiftingRegistry())


@pytest.mark.parametrize("seed", [-1, 2**64])
def test_seed_out_of_range(seed):
    with pytest.raises(OverflowError):
        LiftingRegistry().lift(base_trace(), seed)


def test_signatures_and_docs():
    assert LiftingRegistry.lift.__doc__ == "Draw one stochastic realization of `trace` from the registered models."
    assert LiftingRegistry.lift.__text_signature__ == "($self, trace, seed=42)"
    assert LiftingRegistry.register.__text_signature__ == "($self, variable, model, interaction=...)"
