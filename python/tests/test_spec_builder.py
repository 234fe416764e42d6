"""SpecBuilder customization and products: parameters and variants with
every failure message, formula texts and formulas, the representation,
verification settings, monitors and lifting registries, and a round trip
through every template of the library."""
import math

import numpy as np
import pytest

from helpers import SPEC_PREFIX, expect_spec_error
from korvel import (EvaluationError, Formula, LiftingRegistry, Monitor, NoiseInteraction, NoiseModel,
                    ParseError, RareEventConfig, SimExpr, SimModel, SmcConfig, SpecBuilder, TimeMode, Trace)

OVERSHOOT_DET = "always[0, 30.0](output - reference < 0.05 * 1.0)"


def from_text(tmp_path, text, name="t.toml"):
    path = tmp_path / name
    path.write_text(text)
    return SpecBuilder.from_file(str(path))


def head(name="T1", params="", deterministic="x > 0", probabilistic=None):
    text = (f'[metadata]\nname = "{name}"\ndomain = "test"\n[parameters]\n{params}'
            f'[formulas]\ndeterministic = "{deterministic}"\n')
    if probabilistic is not None:
        text += f'probabilistic = "{probabilistic}"\n'
    return text


# --------------------------------------------------------------- customization

def test_overshoot_defaults():
    b = SpecBuilder("controls/overshoot")
    assert b.build_deterministic() == OVERSHOOT_DET
    assert b.build_probabilistic() == "P >= 0.95(" + OVERSHOOT_DET + ")"
    params = b.parameters()
    assert params == {"max_overshoot": 0.05, "step_amplitude": 1.0, "T": 30.0, "p": 0.95}
    # The template's order.
    assert list(params) == ["max_overshoot", "step_amplitude", "T", "p"]
    assert all(type(v) is float for v in params.values())
    assert b.available_variants == ["bidirectional", "step_down", "step_up"]
    assert b.parameters() is not params


@pytest.mark.parametrize("name, value, message", [
    ("max_overshoot", 1.5, "parameter 'max_overshoot' value 1.5 is outside the allowed range [0, 1]"),
    ("p", -1.0, "parameter 'p' value -1 is outside the allowed range [0, 1]"),
    ("p", 1.5, "parameter 'p' value 1.5 is outside the allowed range [0, 1]"),
    ("gain", 2.0, "parameter 'gain' is not defined in 'Overshoot'; available: [T, max_overshoot, p, step_amplitude]"),
    ("gain", float("inf"), "parameter 'gain' must be finite, got inf"),
    ("T", float("nan"), "parameter 'T' must be finite, got NaN"),
    ("T", float("-inf"), "parameter 'T' must be finite, got -inf"),
    ("t", 1.0, "parameter 't' is not defined in 'Overshoot'; available: [T, max_overshoot, p, step_amplitude]"),
])
def test_with_param_failures(name, value, message):
    b = SpecBuilder("controls/overshoot")
    expect_spec_error(message, b.with_param, name, value)
    assert repr(b) == "SpecBuilder(variants=[], params=[])"  # the receiver is unchanged


def test_with_param_accepts_range_ends_and_number_protocols():
    class Index:
        def __index__(self):
            return 1

    class Real:
        def __float__(self):
            return 0.25

    b = SpecBuilder("controls/overshoot")
    assert b.with_param("max_overshoot", 1.0).parameters()["max_overshoot"] == 1.0
    assert b.with_param("max_overshoot", 0).parameters()["max_overshoot"] == 0.0
    assert b.with_param("max_overshoot", Index()).parameters()["max_overshoot"] == 1.0
    assert b.with_param(value=Real(), name="p").parameters()["p"] == 0.25
    assert b.with_param("step_amplitude", -1.0).parameters()["step_amplitude"] == -1.0
    safe = SpecBuilder("automotive/safe_following_distance")
    expect_spec_error("parameter 'a_min_brake' value 0.05 is outside the allowed range [0.1, 20]",
                 safe.with_param, "a_min_brake", 0.05)
    for name in SpecBuilder.available():
        expect_spec_error("parameter 'p' value 1.5 is outside the allowed range [0, 1]",
                     SpecBuilder(name).with_param, "p", 1.5)


def test_with_param_argument_errors():
    b = SpecBuilder("controls/overshoot")
    with pytest.raises(TypeError, match="name"):
        b.with_param(5, "x")  # `name` is extracted first
    with pytest.raises(TypeError, match="value"):
        b.with_param("T", "x")
    with pytest.raises(TypeError):
        b.with_param("T")
    with pytest.raises(TypeError):
        b.with_variant()
    with pytest.raises(TypeError, match="variant"):
        b.with_variant(1)
    with pytest.raises(OverflowError):
        b.with_param("T", 10 ** 400)


def test_with_variant():
    b = SpecBuilder("controls/overshoot")
    expect_spec_error("variant 'sideways' not found in 'Overshoot'; available: [bidirectional, step_down, step_up]",
                 b.with_variant, "sideways")
    expect_spec_error("'Speed Limit' defines no variants", SpecBuilder("automotive/speed_limit").with_variant, "x")
    down = b.with_variant("step_down")
    assert down.build_deterministic() == "always[0, 30.0](reference - output < 0.05 * 1.0)"
    assert down.build_probabilistic() == "P >= 0.95(always[0, 30.0](reference - output < 0.05 * 1.0))"
    back = down.with_variant(variant="step_up")
    assert back.build_deterministic() == OVERSHOOT_DET
    assert repr(back) == 'SpecBuilder(variants=["step_down", "step_up"], params=[])'
    assert back.available_variants == ["bidirectional", "step_down", "step_up"]
    assert b.build_deterministic() == OVERSHOOT_DET


def test_variants_of_file_templates(tmp_path):
    plain = from_text(tmp_path, head("Plain"), "plain.toml")
    assert plain.available_variants == []
    expect_spec_error("'Plain' defines no variants", plain.with_variant, "any")
    empty = from_text(tmp_path, head("Empty") + "[variants]\n", "empty.toml")
    assert empty.available_variants == []
    expect_spec_error("variant 'any' not found in 'Empty'; available: []", empty.with_variant, "any")


def test_repeated_values_and_number_forms():
    b = SpecBuilder("controls/overshoot").with_param("T", 45).with_param("T", 60)
    assert b.parameters()["T"] == 60.0
    assert b.build_deterministic() == "always[0, 60.0](output - reference < 0.05 * 1.0)"
    assert repr(b) == 'SpecBuilder(variants=[], params=[("T", 45.0), ("T", 60.0)])'
    rows = [(45.5, "45.5"), (1e-11, "0.0"), (-0.0, "-0.0"), (7, "7.0"), (1 / 3, "0.3333333333"),
            (0.1 + 0.2, "0.3"), (-1e-11, "-0.0"), (1e20, "100000000000000000000.0")]
    for value, text in rows:
        written = SpecBuilder("controls/overshoot").with_param("T", value).build_deterministic()
        assert written == f"always[0, {text}](output - reference < 0.05 * 1.0)", value


def test_repr():
    b = SpecBuilder("controls/overshoot")
    assert repr(b.with_param("step_amplitude", 1e-5).with_param("step_amplitude", 1e16)
                .with_param("p", 0.05)) == \
        'SpecBuilder(variants=[], params=[("step_amplitude", 1e-5), ("step_amplitude", 1e16), ("p", 0.05)])'


def test_repr_quotes_names(tmp_path):
    text = head("Q") + '[variants."a\\"b\\\\c\\td\\u0301\\u0001é"]\n'
    b = from_text(tmp_path, text).with_variant('a"b\\c\td\u0301\u0001é')
    assert repr(b) == 'SpecBuilder(variants=["a\\"b\\\\c\\td\\u{301}\\u{1}é"], params=[])'


def test_settling_time_variant_defaults():
    b = SpecBuilder("controls/settling_time")
    assert b.with_variant("one_percent").parameters() == {"epsilon": 0.01, "t_s": 5.0, "T_hold": 25.0, "p": 0.95}
    five = b.with_variant("five_percent")
    assert five.parameters()["epsilon"] == 0.05
    assert "0.05" in five.build_deterministic() and "0.02" not in five.build_deterministic()
    for built in (five.with_param("epsilon", 0.03), b.with_param("epsilon", 0.03).with_variant("five_percent")):
        assert built.parameters()["epsilon"] == 0.03
        assert "0.03" in built.build_deterministic()
        assert "0.03" in built.build_probabilistic()


@pytest.mark.parametrize("name, variant, values", [
    ("aerospace/bank_angle_protection", "nominal", {"bank_max": 33.0}),
    ("controls/rise_time", "underdamped", {"rise_fraction": 1.0}),
    ("controls/rise_time", "overdamped", {"rise_fraction": 0.9}),
    ("controls/steady_state_error", "ramp_input", {"epsilon": 0.05}),
    ("financial/circuit_breaker_response", "level_2", {"halt_threshold": 0.13}),
    ("financial/circuit_breaker_response", "level_3", {"halt_threshold": 0.20}),
    ("power/frequency_band", "normal_band", {"f_min": 59.5, "f_max": 60.5}),
    ("power/low_voltage_ride_through", "category_II", {"v_floor": 0.30}),
    ("power/voltage_band", "normal_band", {"v_min": 0.95, "v_max": 1.05}),
])
def test_library_variant_defaults(name, variant, values):
    params = SpecBuilder(name).with_variant(variant).parameters()
    for key, value in values.items():
        assert params[key] == value


def test_load_factor_symmetric_variant():
    b = SpecBuilder("aerospace/load_factor_limit").with_variant("symmetric")
    assert b.build_deterministic() == "always[0, 60.0](abs(load_factor) <= 2.5)"
    assert b.build_probabilistic() == "P >= 0.99(always[0, 60.0](abs(load_factor) <= 2.5))"


def test_variant_parameters_beyond_the_template(tmp_path):
    text = head("Extra", 'a = { type = "float", default = 2.0 }\n', "x > {a} + {gain}") + \
        "[variants.wide]\nparameters.gain.default = 3.0\n"
    b = from_text(tmp_path, text)
    wide = b.with_variant("wide")
    assert wide.parameters() == {"a": 2.0, "gain": 3.0}
    assert list(wide.parameters()) == ["a", "gain"]
    assert wide.build_deterministic() == "x > 2.0 + 3.0"
    expect_spec_error("parameter 'gain' is not defined in 'Extra'; available: [a]", wide.with_param, "gain", 1.0)
    expect_spec_error("unresolved parameter '{gain}' in the formula for 'Extra'; it appears in the formula but is "
                 "not defined in [parameters]", b.build_deterministic)


# --------------------------------------------------------------- formula texts

def test_unresolved_placeholders(tmp_path):
    b = from_text(tmp_path, head("U", 'T = { type = "float", default = 1.0 }\n', "always[0, { T }](x > 0)"))
    expect_spec_error("unresolved parameter '{ T }' in the formula for 'U'; it appears in the formula but is not "
                 "defined in [parameters]", b.build_deterministic)
    expect_spec_error("unresolved parameter '{ T }' in the formula for 'U'; it appears in the formula but is not "
                 "defined in [parameters]", b.build_formula)


def test_lone_brace_passes_the_text_and_fails_the_parser(tmp_path):
    b = from_text(tmp_path, head("L", deterministic="x > 0 {"))
    assert b.build_deterministic() == "x > 0 {"
    with pytest.raises(ParseError, match="^parse error at line 1, column "):
        b.build_formula()


def test_probabilistic_text_missing(tmp_path):
    b = from_text(tmp_path, head("D", 'q = { type = "float", default = 0.9 }\n') +
                  '[variants.prob]\nformulas.probabilistic = "P >= {q}(x > 0)"\n')
    expect_spec_error("'D' does not define a probabilistic formula", b.build_probabilistic)
    expect_spec_error("'D' does not define a probabilistic formula", b.build_probabilistic_formula)
    assert b.with_variant("prob").build_probabilistic() == "P >= 0.9(x > 0)"


def test_formulas():
    b = SpecBuilder("controls/overshoot").with_param("T", 45.0)
    f = b.build_formula()
    assert isinstance(f, Formula)
    assert f.to_json() == Formula.parse("always[0, 45](output - reference < 0.05 * 1.0)").to_json()
    p = b.build_probabilistic_formula()
    assert p.to_json() == Formula.parse("P >= 0.95(always[0, 45](output - reference < 0.05 * 1.0))").to_json()
    assert b.build_formula() is not f


def test_syntax_errors_are_positioned_in_the_substituted_text(tmp_path):
    b = from_text(tmp_path, head("S", 'long_name = { type = "float", default = 12.0 }\n', "x > {long_name} +"))
    with pytest.raises(ParseError) as e:
        b.build_formula()
    with pytest.raises(ParseError) as direct:
        Formula.parse("x > 12.0 +")
    assert str(e.value) == str(direct.value)
    with pytest.raises(ParseError):
        b.build_monitor()
    assert b.smc_settings() is None


def test_signatures_and_docs():
    docs = {
        "parameters": ("($self)", "The resolved parameter values."),
        "with_param": ("($self, name, value)", "Set a parameter value, returning the customized builder."),
        "with_variant": ("($self, variant)", "Select a named variant, returning the customized builder."),
        "smc_settings": ("($self)", "The SMC settings the spec recommends as (confidence, sample_budget), or None."),
        "sprt_settings": ("($self)", "The SPRT settings as (p0, p1, alpha, beta, max_samples), or None."),
        "ams_settings": ("($self)", "The rare-event settings as (num_particles, max_steps), or None."),
        "build_monitor": ("($self)", "Build a monitor from the customized specification."),
    }
    for name, (signature, doc) in docs.items():
        member = getattr(SpecBuilder, name)
        assert member.__text_signature__ == signature, name
        assert member.__doc__ == doc, name
    for name in ("build_deterministic", "build_probabilistic", "build_formula", "build_probabilistic_formula",
                 "build_lifting_registry"):
        member = getattr(SpecBuilder, name)
        assert member.__text_signature__ == "($self)", name
        assert not member.__doc__, name
    with pytest.raises(AttributeError):
        SpecBuilder("controls/overshoot").available_variants = []


# ------------------------------------------------------- verification settings

def test_overshoot_settings():
    b = SpecBuilder("controls/overshoot")
    assert b.smc_settings() == (0.95, 1000)
    assert b.sprt_settings() == (0.9, 0.95, 0.05, 0.05, 5000)
    assert b.ams_settings() == (1000, 10000)
    assert [type(x) for x in b.smc_settings()] == [float, int]
    assert [type(x) for x in b.sprt_settings()] == [float, float, float, float, int]
    assert [type(x) for x in b.ams_settings()] == [int, int]
    custom = b.with_variant("step_down").with_param("T", 45.0)
    assert (custom.smc_settings(), custom.sprt_settings(), custom.ams_settings()) == \
        (b.smc_settings(), b.sprt_settings(), b.ams_settings())
    safe = SpecBuilder("automotive/safe_following_distance")
    assert safe.smc_settings() == (0.99, 3000)
    assert safe.ams_settings() == (2000, 10000)


@pytest.mark.parametrize("tables, smc, sprt, ams", [
    ("", None, None, None),
    ("[verification]\n", None, None, None),
    ("[verification.sprt]\np0 = 0.1\np1 = 0.2\nalpha = 0.05\nbeta = 0.01\nmax_samples = 7\n",
     None, (0.1, 0.2, 0.05, 0.01, 7), None),
    ("[verification.smc]\nconfidence = 1.5\nsample_budget = 0\n", (1.5, 0), None, None),
    ("[verification.ams]\nnum_particles = 9223372036854775807\nmax_steps = 3\n",
     None, None, (9223372036854775807, 3)),
])
def test_partial_settings(tmp_path, tables, smc, sprt, ams):
    b = from_text(tmp_path, head("V", deterministic="x > 0") + tables)
    assert (b.smc_settings(), b.sprt_settings(), b.ams_settings()) == (smc, sprt, ams)
    monitor = b.build_monitor()  # nothing is validated here
    assert isinstance(monitor, Monitor)


def test_counts_come_back_exactly(tmp_path):
    text = ('{"metadata": {"name": "J", "domain": "t"}, "parameters": {}, "formulas": {"deterministic": "x > 0"},'
            ' "verification": {"smc": {"confidence": 0.5, "sample_budget": 18446744073709551615},'
            ' "ams": {"num_particles": 18446744073709551614, "max_steps": 9007199254740993}}}')
    b = from_text(tmp_path, text, "t.json")
    assert b.smc_settings() == (0.5, 18446744073709551615)
    assert b.ams_settings() == (18446744073709551614, 9007199254740993)


# -------------------------------------------------------------------- monitors

def test_overshoot_monitor():
    m = SpecBuilder("controls/overshoot").build_monitor()
    assert m.formula.to_json() == SpecBuilder("controls/overshoot").build_formula().to_json()
    assert m.config.time == TimeMode.Discrete
    trace = Trace([0.0, 1.0, 2.0], {"output": [0.0, 1.02, 1.0], "reference": [1.0, 1.0, 1.0]})
    assert m.robustness(trace) == pytest.approx(0.03, abs=1e-12)
    down = SpecBuilder("controls/overshoot").with_variant("step_down").with_param("T", 45.0).build_monitor()
    assert down.formula.to_json() == Formula.parse("always[0, 45](reference - output < 0.05 * 1.0)").to_json()


def walk_system():
    """x0 = 0, x' = x + N(0, 1) over ten steps."""
    x = SimExpr.prev(0)
    return SimModel(["x"], 1.0, 10, [SimExpr.constant(0)], [x + SimExpr.noise(0)],
                    [NoiseModel.gaussian(0, 1)]).to_stochastic_system()


@pytest.mark.parametrize("tables, particles", [
    ("[verification.ams]\nnum_particles = 200\nmax_steps = 3\n", 200),
    ("[verification.smc]\nconfidence = 0.9\nsample_budget = 10\n", 4096),
    ("", 4096),
])
def test_monitor_splitting_settings(tmp_path, tables, particles):
    # The monitor's splitting settings are the template's particle count
    # with margin 0 and seed 42: its estimate is the one those settings give.
    text = "P >= 0.9(always[0, 10](x < 3))"
    monitor = from_text(tmp_path, head("R", deterministic=text) + tables).build_monitor()
    system = walk_system()
    got = monitor.check_rare(system)
    want = Formula.parse(text).check_rare_event(system, RareEventConfig(particles=particles, margin=0.0, seed=42))
    assert (got.probability, got.simulations) == (want.probability, want.simulations)


# ---------------------------------------------------------------------- noise

def lifted(registry, trace, seed=7):
    return {name: registry.lift(trace, seed)[name].tolist() for name in trace.variables}


def expected_registry(*entries):
    r = LiftingRegistry()
    for name, model, interaction in entries:
        r.register(name, model, interaction)
    return r


def noise_trace(*names, n=20):
    t = np.linspace(0.0, 1.0, n)
    return Trace(t.tolist(), {name: (np.sin(t * (i + 1)) + 2.0).tolist() for i, name in enumerate(names)})


@pytest.mark.parametrize("name, entries", [
    ("controls/overshoot", [("output", NoiseModel.gaussian(0.0, 0.01), NoiseInteraction.Additive)]),
    ("controls/gain_margin_proxy", [("output", NoiseModel.gaussian(1.0, 0.1), NoiseInteraction.Multiplicative)]),
    ("controls/disturbance_rejection", [("disturbance", NoiseModel.uniform(-1.0, 1.0), NoiseInteraction.Additive),
                                        ("output", NoiseModel.gaussian(0.0, 0.05), NoiseInteraction.Additive)]),
])
def test_library_noise(name, entries):
    registry = SpecBuilder(name).build_lifting_registry()
    assert isinstance(registry, LiftingRegistry)
    assert registry.variables == sorted(e[0] for e in entries)
    trace = noise_trace("output", "reference", "disturbance")
    assert lifted(registry, trace) == lifted(expected_registry(*entries), trace)


NOISE_MESSAGES = [
    ('model = "Gaussian", std_dev = "0.1", mean = 0.0',
     SPEC_PREFIX + "noise model 'Gaussian' needs a numeric parameter 'std_dev'; given [mean, std_dev]"),
    ('model = "bootstrap"',
     SPEC_PREFIX + "unknown noise model 'bootstrap'; supported: dirac, gaussian, uniform, lognormal, exponential, gamma, "
     "beta, weibull, rayleigh, gumbel, cauchy, studentt, truncatednormal, poisson, binomial. For bootstrap or "
     "mixture models, register them on a lifting registry directly"),
    ('model = "binomial", n = 2.5, p = 0.5',
     SPEC_PREFIX + "binomial 'n' must be a non-negative integer that fits a u64, got 2.5"),
    ('model = "binomial", n = 0, p = 0.5', "invalid Binomial noise model: number of trials must be positive"),
    ('model = "exponential", lambda = 0.0', "invalid Exponential noise model: rate must be positive, got 0"),
    ('model = "dirac", value = 1.0, interaction = "mult"',
     SPEC_PREFIX + "unknown noise interaction 'mult'; use 'additive' or 'multiplicative'"),
]


@pytest.mark.parametrize("entry, message", NOISE_MESSAGES)
def test_noise_messages(tmp_path, entry, message):
    if "interaction" not in entry:
        entry += ', interaction = "additive"'
    b = from_text(tmp_path, head("N") + f"[noise]\nx = {{ {entry} }}\n")
    with pytest.raises(EvaluationError) as e:
        b.build_lifting_registry()
    assert str(e.value) == message


@pytest.mark.parametrize("entry, model, interaction", [
    ('model = "NORMAL", std_dev = 0.5, interaction = "Multiplicative"', NoiseModel.gaussian(0.0, 0.5),
     NoiseInteraction.Multiplicative),
    ('model = "student_t", df = 3, interaction = "additive"', NoiseModel.student_t(3.0, 0.0, 1.0),
     NoiseInteraction.Additive),
    ('model = "StudentT", df = 3.0, interaction = "ADDITIVE"', NoiseModel.student_t(3.0, 0.0, 1.0),
     NoiseInteraction.Additive),
    ('model = "binomial", n = 10, p = 0.5, interaction = "additive"', NoiseModel.binomial(10, 0.5),
     NoiseInteraction.Additive),
])
def test_noise_entries(tmp_path, entry, model, interaction):
    registry = from_text(tmp_path, head("N") + f"[noise]\nx = {{ {entry} }}\n").build_lifting_registry()
    trace = noise_trace("x")
    assert lifted(registry, trace) == lifted(expected_registry(("x", model, interaction)), trace)


def test_noise_variants(tmp_path):
    text = (head("N") + '[noise]\noutput = { model = "gaussian", std_dev = 1.0, interaction = "additive" }\n'
            '[variants.v]\nnoise.output = { model = "uniform", low = 0.0, high = 2.0, interaction = "additive" }\n'
            'noise.extra = { model = "dirac", value = 3.0, interaction = "multiplicative" }\n')
    b = from_text(tmp_path, text)
    assert b.build_lifting_registry().variables == ["output"]
    v = b.with_variant("v").build_lifting_registry()
    assert v.variables == ["extra", "output"]
    trace = noise_trace("output", "extra")
    expected = expected_registry(("output", NoiseModel.uniform(0.0, 2.0), NoiseInteraction.Additive),
                                 ("extra", NoiseModel.dirac(3.0), NoiseInteraction.Multiplicative))
    assert lifted(v, trace) == lifted(expected, trace)
    empty = from_text(tmp_path, head("E") + "[noise]\n", "empty.toml")
    assert empty.build_lifting_registry().is_empty


def test_first_faulty_noise_entry_in_document_order(tmp_path):
    text = (head("N") + '[noise]\nzeta = { model = "first", interaction = "additive" }\n'
            'alpha = { model = "second", interaction = "additive" }\n')
    with pytest.raises(EvaluationError, match="unknown noise model 'first'"):
        from_text(tmp_path, text).build_lifting_registry()


# ------------------------------------------------------ the library, end to end

def generated_trace(variables, n=301):
    t = np.arange(n, dtype=float)
    return Trace(t.tolist(), {v: (np.sin(t * 0.1 * (i + 1)) * 0.5 + 0.5).tolist() for i, v in enumerate(variables)})


@pytest.mark.parametrize("name", SpecBuilder.available())
def test_every_template_round_trips(name):
    b = SpecBuilder(name)
    for builder in [b] + [b.with_variant(v) for v in b.available_variants]:
        text = builder.build_deterministic()
        assert "{" not in text
        formula = builder.build_formula()
        assert formula.to_json() == Formula.parse(text).to_json()
        prob = builder.build_probabilistic_formula()
        assert prob.to_json() == Formula.parse(builder.build_probabilistic()).to_json()

        monitor = builder.build_monitor()
        trace = generated_trace(formula.variables)
        rho = monitor.robustness(trace)
        assert math.isfinite(rho)
        assert rho == formula.robustness(trace)
        for i in range(3):
            verdict = monitor.update(float(i), {v: 0.5 for v in formula.variables})
        assert verdict is not None

        registry = builder.build_lifting_registry()
        assert not registry.is_empty
        noisy = generated_trace(sorted(set(formula.variables) | set(registry.variables)))
        lifted_trace = registry.lift(noisy, 3)
        assert lifted_trace.variables == noisy.variables
        assert any(lifted_trace[v].tolist() != noisy[v].tolist() for v in registry.variables)

    assert b.smc_settings() is not None
    assert b.sprt_settings()[1] == b.parameters()["p"]
    assert b.ams_settings() is not None


def sampling_outcome(result):
    i = result.interval
    return (result.probability, result.satisfactions, result.samples, result.holds, i.lower, i.upper, i.level)


@pytest.mark.parametrize("tables, samples, confidence", [
    ("[verification.smc]\nconfidence = 0.9\nsample_budget = 300\n", 300, 0.9),
    ("[verification.ams]\nnum_particles = 5\nmax_steps = 1\n", 10000, 0.95),
])
def test_monitor_sampling_settings(tmp_path, tables, samples, confidence):
    # The monitor's sampling settings are the template's budget and
    # confidence with seed 42 and the Wilson interval: its estimate is the
    # one those settings give, and differs from other settings'.
    text = "P >= 0.5(always[0, 2](x < 1.0))"
    noise = '[noise]\nx = { model = "gaussian", std_dev = 0.1, interaction = "additive" }\n'
    b = from_text(tmp_path, head("S", deterministic=text) + noise + tables)
    trace = Trace([0.0, 1.0, 2.0], {"x": [0.9, 0.95, 0.9]})
    lifting = b.build_lifting_registry()
    got = sampling_outcome(b.build_monitor().check(trace, lifting))
    formula = Formula.parse(text)
    assert got == sampling_outcome(formula.check(trace, lifting, SmcConfig(samples, confidence, 42)))
    # Sample i draws from seed + i: another seed far off draws other samples.
    assert got != sampling_outcome(formula.check(trace, lifting, SmcConfig(samples, confidence, 10 ** 6)))
    assert got[2] == samples and got[6] == confidence
