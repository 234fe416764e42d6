"""SpecBuilder against an independent model written in plain Python.

For every template of the library, read here with tomllib from the files the
library embeds: the parameter values in document order and the substituted
formula texts of every variant under random customizations, the failure
messages of out-of-range, undefined and non-finite values, the verification
settings, and the lifting registry of the noise section. Besides: the number
forms of the substituted texts and of the representation over a spread of
values, and every noise family of the table by each of its names, with its
optional parameters' defaults and the message of each missing one."""
import decimal
import math
import pathlib
import random
import tomllib

import numpy as np
import pytest

from korvel import (EvaluationError, LiftingRegistry, NoiseInteraction, NoiseModel, SpecBuilder, TimeMode,
                    Trace)

SPECS = pathlib.Path(__file__).resolve().parents[2] / "specs"
PREFIX = "invalid specification configuration: "


# ------------------------------------------------------------------ the model

def fixed_form(x):
    if math.isnan(x):
        return "NaN"
    if math.isinf(x):
        return "inf" if x > 0 else "-inf"
    if x == math.floor(x) and abs(x) < 1e15:
        return f"{x:.1f}"
    s = f"{x:.10f}".rstrip("0")
    return s + "0" if s.endswith(".") else s


def display_number(x):
    if math.isnan(x):
        return "NaN"
    if math.isinf(x):
        return "inf" if x > 0 else "-inf"
    s = format(decimal.Decimal(repr(x)), "f")
    if "." in s:
        s = s.rstrip("0").rstrip(".")
    return s


def second_form(x):
    s = repr(x)
    if "e" in s:
        mantissa, exponent = s.split("e")
        sign = "-" if exponent.startswith("-") else ""
        s = mantissa + "e" + sign + exponent.lstrip("+-").lstrip("0")
    return s


def load(name):
    with open(SPECS / f"{name}.toml", "rb") as f:
        return tomllib.load(f)


def resolve(doc, variants, params):
    """The active variant and the overrides, or the failure message."""
    title = doc["metadata"]["name"]
    table = doc.get("variants")
    active = None
    for v in variants:
        if table is None:
            return f"'{title}' defines no variants"
        if v not in table:
            return f"variant '{v}' not found in '{title}'; available: [{', '.join(sorted(table))}]"
        active = v
    overrides = {}
    for name, value in params:
        if not math.isfinite(value):
            return f"parameter '{name}' must be finite, got {display_number(value)}"
        if name not in doc["parameters"]:
            return (f"parameter '{name}' is not defined in '{title}'; available: "
                    f"[{', '.join(sorted(doc['parameters'], key=lambda s: s.encode()))}]")
        rng = doc["parameters"][name].get("range")
        if rng is not None:
            lo, hi = float(rng[0]), float(rng[1])
            if lo > value or value > hi:
                return (f"parameter '{name}' value {display_number(value)} is outside the allowed range "
                        f"[{display_number(lo)}, {display_number(hi)}]")
        overrides[name] = value
    return active, overrides


def parameter_values(doc, active, overrides):
    values = {k: float(d["default"]) for k, d in doc["parameters"].items()}
    if active is not None:
        for k, d in doc["variants"][active].get("parameters", {}).items():
            values[k] = float(d["default"])
    values.update(overrides)
    return values


def formula_text(doc, active, overrides, deterministic):
    key = "deterministic" if deterministic else "probabilistic"
    text = None
    if active is not None:
        text = doc["variants"][active].get("formulas", {}).get(key)
    if text is None:
        text = doc["formulas"].get(key)
        if text is None:
            return None
    for name, value in parameter_values(doc, active, overrides).items():
        text = text.replace("{" + name + "}", fixed_form(value))
    open_ = text.find("{")
    if open_ >= 0:
        close = text.find("}", open_ + 1)
        assert close < 0, "no library template leaves a placeholder"
    return text


def random_value(rng, d):
    r = d.get("range")
    lo, hi = (float(r[0]), float(r[1])) if r else (-1e3, 1e3)
    return rng.choice([lo, hi, rng.uniform(lo, hi), round(rng.uniform(lo, hi), rng.randint(0, 12)),
                       float(rng.randint(int(math.ceil(lo)), int(math.floor(hi)))) if hi - lo >= 1 else lo])


def customizations(doc, rng, count):
    variants = list(doc.get("variants", {}))
    names = list(doc["parameters"])
    for _ in range(count):
        vs = [rng.choice(variants) for _ in range(rng.randint(0, 2))] if variants else []
        ps = [(n, random_value(rng, doc["parameters"][n])) for n in rng.sample(names, rng.randint(0, len(names)))]
        ps += [(n, random_value(rng, doc["parameters"][n])) for n in rng.sample(names, min(1, len(names)))]
        yield vs, ps


def build(name, variants, params):
    b = SpecBuilder(name)
    for v in variants:
        b = b.with_variant(v)
    for n, value in params:
        b = b.with_param(n, value)
    return b


# ------------------------------------------------------------------ the tests

LIBRARY = SpecBuilder.available()


def test_every_library_template_is_in_the_tree():
    assert sorted(LIBRARY) == sorted(str(p.relative_to(SPECS).with_suffix("")) for p in SPECS.rglob("*.toml"))


@pytest.mark.parametrize("name", LIBRARY)
def test_library_template_against_the_model(name):
    doc = load(name)
    rng = random.Random(name)
    for variants, params in [([], [])] + list(customizations(doc, rng, 12)):
        resolved = resolve(doc, variants, params)
        assert not isinstance(resolved, str), resolved
        active, overrides = resolved
        b = build(name, variants, params)
        values = parameter_values(doc, active, overrides)
        got = b.parameters()
        assert got == values
        assert list(got) == list(values), "document order"
        assert b.build_deterministic() == formula_text(doc, active, overrides, True)
        prob = formula_text(doc, active, overrides, False)
        if prob is None:
            with pytest.raises(EvaluationError) as e:
                b.build_probabilistic()
            assert str(e.value) == PREFIX + f"'{doc['metadata']['name']}' does not define a probabilistic formula"
        else:
            assert b.build_probabilistic() == prob
        assert repr(b) == ("SpecBuilder(variants=[" + ", ".join(f'"{v}"' for v in variants) + "], params=["
                           + ", ".join(f'("{n}", {second_form(v)})' for n, v in params) + "])")
        assert b.available_variants == sorted(doc.get("variants", {}))


@pytest.mark.parametrize("name", LIBRARY)
def test_library_template_failures_against_the_model(name):
    doc = load(name)
    base = SpecBuilder(name)
    cases = [([], [("no_such_parameter", 1.0)]), ([], [("no_such_parameter", math.nan)]),
             (["no_such_variant"], [])]
    for n, d in doc["parameters"].items():
        cases.append(([], [(n, math.inf)]))
        r = d.get("range")
        if r is not None:
            lo, hi = float(r[0]), float(r[1])
            cases += [([], [(n, lo - abs(lo) * 0.5 - 0.25)]), ([], [(n, hi + abs(hi) * 0.5 + 0.25)]),
                      ([], [(n, math.nextafter(hi, math.inf))])]
    for variants, params in cases:
        message = resolve(doc, variants, params)
        assert isinstance(message, str)
        with pytest.raises(EvaluationError) as e:
            build(name, variants, params)
        assert str(e.value) == PREFIX + message
    assert repr(base) == "SpecBuilder(variants=[], params=[])"


@pytest.mark.parametrize("name", LIBRARY)
def test_library_settings_against_the_model(name):
    doc = load(name)
    ver = doc.get("verification", {})
    b = SpecBuilder(name)
    smc, sprt, ams = ver.get("smc"), ver.get("sprt"), ver.get("ams")
    assert b.smc_settings() == (None if smc is None else (float(smc["confidence"]), smc["sample_budget"]))
    assert b.sprt_settings() == (None if sprt is None else (
        float(sprt["p0"]), float(sprt["p1"]), float(sprt["alpha"]), float(sprt["beta"]), sprt["max_samples"]))
    assert b.ams_settings() == (None if ams is None else (ams["num_particles"], ams["max_steps"]))
    config = b.build_monitor().config
    assert config.time == TimeMode.Discrete


VALUES = [0.0, -0.0, 1.0, -2.0, 30.0, 45.5, 0.05, 1 / 3, 0.1 + 0.2, 1e-11, -1e-11, 5e-11, 2.5, 1e-4, 9.99e-5,
          1e-5, 123456.789, 1e15 - 1, 1e15, -1e15, 1e15 + 0.5, 1e16, 1.5e16, 1e22, 1e300, -1e300, 1.7976931348623157e308,
          5e-324, 0.12345678905, 0.99999999999, -0.99999999995, 2.0 ** 53, 2.0 ** 53 + 2, 1e-4 * 3]


def test_number_forms_in_texts_and_representation(tmp_path):
    rng = random.Random(5)
    values = VALUES + [rng.uniform(-1e6, 1e6) for _ in range(200)] + [
        math.ldexp(rng.random(), rng.randint(-60, 80)) * rng.choice([1, -1]) for _ in range(200)]
    path = tmp_path / "n.toml"
    path.write_text('[metadata]\nname = "N"\ndomain = "test"\n'
                    '[parameters]\nv = { type = "float", default = 0.0 }\n'
                    '[formulas]\ndeterministic = "x > {v}"\n')
    base = SpecBuilder.from_file(str(path))
    for v in values:
        b = base.with_param("v", v)
        assert b.build_deterministic() == "x > " + fixed_form(v), v
        assert repr(b) == f'SpecBuilder(variants=[], params=[("v", {second_form(v)})])', v


def test_model_number_forms_match_the_worked_examples():
    # The model's own footing: the forms the library documents.
    assert [fixed_form(x) for x in (30, -2, 0, -0.0, 0.05, 1 / 3, 0.1 + 0.2, 1e-11, -1e-11, 2.5)] == [
        "30.0", "-2.0", "0.0", "-0.0", "0.05", "0.3333333333", "0.3", "0.0", "-0.0", "2.5"]
    assert [second_form(x) for x in (45.0, 0.05, 1e-5, 1e16)] == ["45.0", "0.05", "1e-5", "1e16"]
    assert [display_number(x) for x in (0.0, 1.0, 1.5, -1.0, 1e-7, 1e16)] == ["0", "1", "1.5", "-1", "0.0000001",
                                                                          "10000000000000000"]


# ---------------------------------------------------------------------- noise

# Accepted names, display name, parameters in reading order (None: required,
# else the default of an optional one), and the constructor over the values.
FAMILIES = [
    (["dirac"], "Dirac", [("value", None)], NoiseModel.dirac),
    (["gaussian", "normal"], "Gaussian", [("mean", 0.0), ("std_dev", None)], NoiseModel.gaussian),
    (["uniform"], "Uniform", [("low", None), ("high", None)], NoiseModel.uniform),
    (["lognormal", "log_normal"], "LogNormal", [("mu", None), ("sigma", None)], NoiseModel.log_normal),
    (["exponential"], "Exponential", [("lambda", None)], NoiseModel.exponential),
    (["gamma"], "Gamma", [("shape", None), ("scale", None)], NoiseModel.gamma),
    (["beta"], "Beta", [("alpha", None), ("beta", None)], NoiseModel.beta),
    (["weibull"], "Weibull", [("shape", None), ("scale", None)], NoiseModel.weibull),
    (["rayleigh"], "Rayleigh", [("scale", None)], NoiseModel.rayleigh),
    (["gumbel"], "Gumbel", [("location", None), ("scale", None)], NoiseModel.gumbel),
    (["cauchy"], "Cauchy", [("location", None), ("scale", None)], NoiseModel.cauchy),
    (["studentt", "student_t"], "StudentT", [("df", None), ("location", 0.0), ("scale", 1.0)], NoiseModel.student_t),
    (["truncatednormal", "truncated_normal"], "TruncatedNormal",
     [("mean", 0.0), ("std_dev", None), ("lower", None), ("upper", None)], NoiseModel.truncated_normal),
    (["poisson"], "Poisson", [("lambda", None)], NoiseModel.poisson),
    (["binomial"], "Binomial", [("n", None), ("p", None)], lambda n, p: NoiseModel.binomial(int(n), p)),
]
# Values every family accepts, by parameter name (lower < upper, p in [0, 1]).
GOOD = {"value": 0.5, "mean": 0.25, "std_dev": 0.5, "low": -1.0, "high": 2.0, "mu": 0.1, "sigma": 0.2, "lambda": 1.5,
        "shape": 2.0, "scale": 0.75, "alpha": 2.0, "beta": 3.0, "location": -0.5, "df": 4.0, "lower": -1.0,
        "upper": 1.0, "n": 7, "p": 0.25}


def noise_doc(tmp_path, entry):
    path = tmp_path / "noise.toml"
    path.write_text('[metadata]\nname = "N"\ndomain = "t"\n[parameters]\n[formulas]\ndeterministic = "x > 0"\n'
                    f"[noise]\nx = {{ {entry} }}\n")
    return SpecBuilder.from_file(str(path))


def toml_value(v):
    return ("true" if v else "false") if isinstance(v, bool) else f'"{v}"' if isinstance(v, str) else repr(v)


def toml_entry(model, params, interaction="additive"):
    return ", ".join([f'model = "{model}"'] + [f"{k} = {toml_value(v)}" for k, v in params.items()]
                     + [f'interaction = "{interaction}"'])


def lifted(registry, names=("x",), n=16):
    t = np.linspace(0.0, 1.0, n)
    trace = Trace(t.tolist(), {name: (np.cos(t * (i + 1)) + 2.0).tolist() for i, name in enumerate(names)})
    return {name: registry.lift(trace, 11)[name].tolist() for name in names}


@pytest.mark.parametrize("names, display, params, make", FAMILIES)
def test_noise_families_against_the_model(tmp_path, names, display, params, make):
    for written in names + [names[0].upper(), names[-1].title()]:
        full = {k: GOOD[k] for k, _ in params}
        want = LiftingRegistry()
        want.register("x", make(*[float(full[k]) for k, _ in params]), NoiseInteraction.Multiplicative)
        got = noise_doc(tmp_path, toml_entry(written, full, "MULTIPLICATIVE")).build_lifting_registry()
        assert lifted(got) == lifted(want), written
    # Optional parameters left out, or given as text, take their defaults.
    required = {k: GOOD[k] for k, d in params if d is None}
    defaults = [float(GOOD[k]) if d is None else d for k, d in params]
    want = LiftingRegistry()
    want.register("x", make(*defaults), NoiseInteraction.Additive)
    for extra in ({}, {k: "1.0" for k, d in params if d is not None}):
        got = noise_doc(tmp_path, toml_entry(names[0], {**required, **extra})).build_lifting_registry()
        assert lifted(got) == lifted(want)
    # Each required parameter missing, or not a number, in turn: the first in
    # reading order is reported, with the keys given in byte order.
    for k, d in params:
        if d is not None:
            continue
        for given in ({kk: v for kk, v in required.items() if kk != k}, {**required, k: "0.5"}, {**required, k: True}):
            first = next(kk for kk, dd in params if dd is None and not isinstance(given.get(kk, ""), (int, float))
                         or dd is None and isinstance(given.get(kk), bool))
            with pytest.raises(EvaluationError) as e:
                noise_doc(tmp_path, toml_entry(names[0], given)).build_lifting_registry()
            assert str(e.value) == (PREFIX + f"noise model '{display}' needs a numeric parameter '{first}'; "
                                    f"given [{', '.join(sorted(given, key=str.encode))}]")


@pytest.mark.parametrize("name", LIBRARY)
def test_library_noise_against_the_model(name):
    doc = load(name)
    by_name = {n: (params, make) for names, _, params, make in FAMILIES for n in names}
    want = LiftingRegistry()
    for signal, entry in doc.get("noise", {}).items():
        params, make = by_name[entry["model"].lower()]
        values = [float(entry[k]) if k in entry else d for k, d in params]
        want.register(signal, make(*values), NoiseInteraction.Additive if entry["interaction"].lower() == "additive"
                      else NoiseInteraction.Multiplicative)
    b = SpecBuilder(name)
    for builder in [b] + [b.with_variant(v) for v in b.available_variants]:
        got = builder.build_lifting_registry()
        assert got.variables == sorted(doc.get("noise", {}), key=str.encode)
        if got.variables:
            assert lifted(got, got.variables) == lifted(want, got.variables)
