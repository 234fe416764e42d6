"""synthesis.synthesize with each backend, Formula.falsify,
Formula.find_counterexample, Formula.smooth_gradient and their results."""
import math
import os
import subprocess
import sys

import numpy as np
import pytest

from korvel import (Backend, Bounds, CmaConfig, EvaluationError, Formula, SemanticError, SmoothConfig,
                    SoftKind, SynthesisResult, SystemModel, Trace, Witness, synthesis)
from test_milp_oracle import TIMED_OUT, UNDECIDED_ROOT

TEMPERATURE = "invalid smooth robustness configuration: temperature must be finite and positive, got "


def integrator(horizon, x0=0.0):
    """x_{k+1} = x_k + u_k with steps of 1."""
    return SystemModel.linear([[1.0]], [[1.0]], [x0], ["x"], 1.0, horizon)


def plant():
    """Two coupled states driven by a 2-wide input over six steps (12 inputs)."""
    return SystemModel.linear([[1.0, 0.1], [0.0, 0.9]], [[0.5, 0.0], [0.1, 1.0]], [0.0, 0.0], ["x", "y"],
                              1.0, 6)


def box(n, lo, hi):
    return Bounds([lo] * n, [hi] * n)


def rollout_robustness(model_args, spec, u):
    """The exact robustness of the rollout of `u`, evaluated offline from a trace built here."""
    a, b, x0, names, dt, horizon = model_args
    x = np.array(x0, dtype=float)
    width = len(b[0])
    states = [x.copy()]
    for k in range(horizon):
        x = np.array(a) @ x + np.array(b) @ np.asarray(u[k * width:(k + 1) * width])
        states.append(x.copy())
    states = np.array(states)
    trace = Trace([dt * k for k in range(horizon + 1)], {n: states[:, i].tolist() for i, n in enumerate(names)})
    return spec.robustness(trace)


PLANT_ARGS = ([[1.0, 0.1], [0.0, 0.9]], [[0.5, 0.0], [0.1, 1.0]], [0.0, 0.0], ["x", "y"], 1.0, 6)
BAND = "eventually[0, 3](always[0, 2](x > 1 and x < 2)) and always(abs(y) < 3)"
AFFINE_BAND = "always[2, 6](x > 1 and x < 2) and always(y < 3 and y > -3)"


# ---------------------------------------------------------------- synthesize

@pytest.mark.parametrize("spec, kwargs, ran", [
    (BAND, {}, Backend.Gradient),
    (BAND, dict(bounds=box(12, -2, 2), backend=Backend.Gradient), Backend.Gradient),
    (BAND, dict(bounds=box(12, -2, 2), backend=Backend.CmaEs), Backend.CmaEs),
    (AFFINE_BAND, dict(bounds=box(12, -2, 2), backend=Backend.Milp), Backend.Milp),
    (AFFINE_BAND, dict(bounds=box(12, -2, 2)), Backend.Milp),
    (AFFINE_BAND, dict(bounds=box(12, -2, 2), smooth=SmoothConfig(5.0, SoftKind.ArithmeticGeometricMean),
                       backend=Backend.CmaEs), Backend.CmaEs),
])
def test_every_backend_reaches_the_target_band(spec, kwargs, ran):
    f = Formula.parse(spec)
    r = synthesis.synthesize(plant(), f, **kwargs)
    assert type(r) is SynthesisResult
    assert r.backend == ran
    assert r.holds is True
    assert r.robustness >= 0.0
    assert r.input.dtype == np.float64 and r.input.shape == (12,)
    # The reported robustness is the offline evaluator's on the rollout.
    assert r.robustness == rollout_robustness(PLANT_ARGS, f, r.input.tolist())
    if "bounds" in kwargs:
        assert np.all(np.abs(r.input) <= 2.0 + 1e-9)


def test_result_fields_and_repr():
    r = synthesis.synthesize(integrator(3), Formula.parse("always(x < 1)"))
    assert r.input is r.input
    assert isinstance(r.robustness, float) and isinstance(r.holds, bool)
    # Robustness 2.5 that holds, and -3 that does not (exact values: x never moves at time 0).
    held = synthesis.synthesize(integrator(1, x0=-1.5), Formula.parse("x < 1"), max_iters=1)
    assert held.robustness == 2.5
    assert repr(held) == "SynthesisResult(robustness=2.5, holds=true)"
    failed = synthesis.synthesize(integrator(1, x0=4.0), Formula.parse("x < 1"), max_iters=1)
    assert repr(failed) == "SynthesisResult(robustness=-3, holds=false)"
    assert failed.holds is False
    for name in ("input", "robustness", "holds", "backend"):
        with pytest.raises(AttributeError):
            setattr(r, name, None)
    with pytest.raises(TypeError):
        SynthesisResult()


def test_holds_at_zero_but_not_at_nan():
    zero = synthesis.synthesize(integrator(2), Formula.parse("x >= 0"), max_iters=1)
    assert zero.robustness == 0.0 and zero.holds is True
    nan = synthesis.synthesize(integrator(2), Formula.parse("sqrt(x - 1) > 0"), bounds=box(2, -1, 1),
                               backend=Backend.Gradient, max_iters=1)
    assert math.isnan(nan.robustness) and nan.holds is False
    assert repr(nan) == "SynthesisResult(robustness=NaN, holds=false)"


@pytest.mark.parametrize("bounds, backend", [
    (box(3, -1, 1), Backend.Milp),
    (Bounds([-1, -1, -1], [1, math.inf, 1]), Backend.Gradient),
    (Bounds([-1, -math.inf, -1], [1, 1, 1]), Backend.Gradient),
    (None, Backend.Gradient),
])
def test_auto_needs_every_bound_finite(bounds, backend):
    r = synthesis.synthesize(integrator(3), Formula.parse("always(x > 0.5)"), bounds=bounds, max_iters=5)
    assert r.backend == backend


@pytest.mark.parametrize("spec", ["always(abs(x) > 0.5)", "historically(x > 0.5)"])
def test_auto_needs_an_affine_formula(spec):
    r = synthesis.synthesize(integrator(3), Formula.parse(spec), bounds=box(3, -1, 1), max_iters=5)
    assert r.backend == Backend.Gradient


@pytest.mark.parametrize("backend", [Backend.Gradient, Backend.CmaEs])
def test_zero_iterations_mean_two_hundred(backend):
    m, f, b = integrator(4), Formula.parse("always[1, 4](x > 1 and x < 1.5)"), box(4, -3, 3)
    zero = synthesis.synthesize(m, f, bounds=b, backend=backend, max_iters=0)
    full = synthesis.synthesize(m, f, bounds=b, backend=backend, max_iters=200)
    few = synthesis.synthesize(m, f, bounds=b, backend=backend, max_iters=2)
    assert zero.input.tolist() == full.input.tolist()
    assert zero.input.tolist() != few.input.tolist()


def test_cma_es_is_reproducible():
    m, f = integrator(10), Formula.parse("eventually[0, 10](x > 3)")
    a = synthesis.synthesize(m, f, backend=Backend.CmaEs, max_iters=20)
    b = synthesis.synthesize(m, f, backend=Backend.CmaEs, max_iters=20, population=0)
    c = synthesis.synthesize(m, f, backend=Backend.CmaEs, max_iters=20, population=3)
    assert a.backend == Backend.CmaEs
    assert a.input.tolist() == b.input.tolist()
    assert a.input.tolist() != c.input.tolist()


def test_a_short_box_limits_only_its_coordinates():
    for backend in (Backend.Gradient, Backend.CmaEs):
        r = synthesis.synthesize(integrator(3), Formula.parse("eventually[3, 3](x > 5)"),
                                 bounds=Bounds([-0.5], [0.5]), backend=backend)
        assert abs(r.input[0]) <= 0.5
        assert r.holds


@pytest.mark.parametrize("temperature, shown", [(0.0, "0"), (-1.0, "-1"), (math.inf, "inf"),
                                                (math.nan, "NaN")])
def test_temperature_refusals(temperature, shown):
    with pytest.raises(EvaluationError) as e:
        synthesis.synthesize(integrator(3), Formula.parse("always(x < 1)"), smooth=SmoothConfig(temperature))
    assert e.value.args == (TEMPERATURE + shown,)


def test_subnormal_temperature_passes():
    # Its huge gradients are kept finite by the box.
    r = synthesis.synthesize(integrator(3), Formula.parse("always(x < 1)"), bounds=box(3, -1, 1),
                             smooth=SmoothConfig(5e-324), max_iters=1)
    assert r.holds


@pytest.mark.parametrize("spec, kwargs, error, text", [
    ("always(z < 1)", {}, SemanticError, "`z`"),
    ("always(z < 1)", dict(backend=Backend.CmaEs, max_iters=3), SemanticError, "`z`"),
    ("P >= 0.9 (always(x < 1))", {}, EvaluationError, "`P`"),
    # The open box goes to the mixed-integer backend unchanged, which refuses it.
    ("always(x < 1)", dict(backend=Backend.Milp), EvaluationError, "MILP"),
    ("always(x < 1)", dict(backend=Backend.Milp, bounds=box(2, -1, 1)), EvaluationError,
     "bounds cover 2 inputs but the 3-step horizon with 1 inputs per step needs 3"),
])
def test_errors_of_the_search(spec, kwargs, error, text):
    with pytest.raises(error) as e:
        synthesis.synthesize(integrator(3), Formula.parse(spec), **kwargs)
    assert text in e.value.args[0]


@pytest.mark.parametrize("kwargs, parameter", [
    (dict(model="m"), "model"),
    (dict(spec="x < 1"), "spec"),
    (dict(bounds=[[0], [1]]), "bounds"),
    (dict(smooth=1.0), "smooth"),
    (dict(backend=None), "backend"),
    (dict(backend=1), "backend"),
    (dict(max_iters="1"), "max_iters"),
    (dict(population=1.5), "population"),
])
def test_argument_types(kwargs, parameter):
    args = dict(model=integrator(3), spec=Formula.parse("always(x < 1)"))
    args.update(kwargs)
    with pytest.raises((TypeError, OverflowError)) as e:
        synthesis.synthesize(**args)
    assert str(e.value).startswith(f"argument '{parameter}': ")


@pytest.mark.parametrize("call", [
    lambda: synthesis.synthesize(integrator(3), Formula.parse("x < 1"), max_iters=-1),
    lambda: synthesis.synthesize(integrator(3), Formula.parse("x < 1"), population=2 ** 64),
    lambda: Formula.parse("x < 1").falsify(integrator(3), box(3, -1, 1), restarts=-1),
    lambda: Formula.parse("x < 1").find_counterexample(integrator(3), box(3, -1, 1), max_iters=-1),
])
def test_counts_out_of_range(call):
    with pytest.raises(OverflowError):
        call()


def test_conversion_comes_before_any_check():
    # A bad temperature and a bad backend type: the type error wins.
    with pytest.raises(TypeError):
        synthesis.synthesize(integrator(3), Formula.parse("x < 1"), smooth=SmoothConfig(0.0), backend=None)


# --------------------------------------------------------------- falsify

def test_falsify_finds_a_known_violation():
    m, f = integrator(5), Formula.parse("always(x < 2)")
    w = f.falsify(m, box(5, -1, 1))
    assert type(w) is Witness
    assert w.robustness < 0.0
    assert w.input is w.input and w.trace is w.trace
    assert w.input.dtype == np.float64 and w.input.shape == (5,)
    assert isinstance(w.trace, Trace) and len(w.trace.times) == 6
    assert w.robustness == f.robustness(w.trace)
    assert np.all(np.abs(w.input) <= 1.0)
    again = f.falsify(m, box(5, -1, 1), CmaConfig())
    assert again.input.tolist() == w.input.tolist()
    assert f.falsify(m, box(5, -1, 1), CmaConfig(seed=7)).robustness < 0.0


def test_falsify_without_a_violation_still_returns_a_witness():
    f = Formula.parse("always(x < 10)")
    w = f.falsify(integrator(4), box(4, -1, 1), CmaConfig(max_generations=10), restarts=3)
    assert w.robustness >= 0.0
    # The restarts are the same runs as the seeds 42, 43 and 44 by hand.
    runs = [f.falsify(integrator(4), box(4, -1, 1), CmaConfig(max_generations=10, seed=s)) for s in (42, 43, 44)]
    best = min(runs, key=lambda r: r.robustness)
    assert w.robustness == best.robustness


def test_falsify_with_no_generation_returns_the_projected_zero_input():
    w = Formula.parse("always(x < 2)").falsify(integrator(3), Bounds([0.5, -1, -1], [1, 1, 1]),
                                               CmaConfig(max_generations=0))
    assert w.input.tolist() == [0.5, 0.0, 0.0]
    assert w.robustness == 1.5


@pytest.mark.parametrize("spec, error", [("always(q < 2)", SemanticError), ("P >= 0.5 (x < 2)", EvaluationError)])
def test_falsify_errors(spec, error):
    with pytest.raises(error):
        Formula.parse(spec).falsify(integrator(3), box(3, -1, 1))


@pytest.mark.parametrize("kwargs, parameter", [
    (dict(model=None), "model"),
    (dict(bounds=None), "bounds"),
    (dict(config=SmoothConfig()), "config"),
    (dict(restarts="2"), "restarts"),
])
def test_falsify_argument_types(kwargs, parameter):
    args = dict(model=integrator(3), bounds=box(3, -1, 1))
    args.update(kwargs)
    with pytest.raises((TypeError, OverflowError)) as e:
        Formula.parse("x < 1").falsify(**args)
    assert str(e.value).startswith(f"argument '{parameter}': ")


# ---------------------------------------------------- find_counterexample

def test_find_counterexample_descends_to_a_violation():
    m, f = integrator(5), Formula.parse("always(x < 2)")
    w = f.find_counterexample(m, box(5, -1, 1))
    assert type(w) is Witness
    assert w.robustness < 0.0
    assert w.robustness == f.robustness(w.trace)
    assert np.all(np.abs(w.input) <= 1.0)
    none = f.find_counterexample(m, Bounds([-1, 0.25, -1, -1, -1], [1] * 5), max_iters=0)
    assert none.input.tolist() == [0.0, 0.25, 0.0, 0.0, 0.0]
    assert none.robustness == 1.75


def test_find_counterexample_refusals():
    f = Formula.parse("always(x < 2)")
    with pytest.raises(EvaluationError) as e:
        f.find_counterexample(integrator(3), box(3, -1, 1), smooth=SmoothConfig(-1.0))
    assert e.value.args == (TEMPERATURE + "-1",)
    with pytest.raises(SemanticError):
        Formula.parse("always(q < 2)").find_counterexample(integrator(3), box(3, -1, 1))
    with pytest.raises(TypeError) as e:
        f.find_counterexample(integrator(3), None)
    assert str(e.value).startswith("argument 'bounds': ")


# ---------------------------------------------------------- smooth_gradient

def test_smooth_gradient_is_central_differences_of_the_smooth_robustness():
    m, f = integrator(3), Formula.parse("eventually[0, 3](x > 1)")
    value, gradient = f.smooth_gradient(m, [0.5], [0.25, -0.5, 1.0])
    assert isinstance(value, float) and isinstance(gradient, list) and len(gradient) == 3

    def smooth_at(u):
        xs = np.cumsum([0.5] + list(u))
        return f.smooth_robustness(Trace([0.0, 1.0, 2.0, 3.0], {"x": xs.tolist()}))

    assert value == smooth_at([0.25, -0.5, 1.0])
    for i in range(3):
        plus, minus = [0.25, -0.5, 1.0], [0.25, -0.5, 1.0]
        plus[i] += 1e-6
        minus[i] -= 1e-6
        assert gradient[i] == pytest.approx((smooth_at(plus) - smooth_at(minus)) / 2e-6, rel=1e-6, abs=1e-9)
    # A cooler temperature changes the value.
    cooler, _ = f.smooth_gradient(m, [0.5], [0.25, -0.5, 1.0], SmoothConfig(2.0))
    assert cooler != value


@pytest.mark.parametrize("call, error, text", [
    (lambda f, m: f.smooth_gradient(m, [0.0], [1.0, 2.0]), EvaluationError, "has 2 values"),
    (lambda f, m: f.smooth_gradient(m, [0.0], [1.0, 2.0, 3.0, 4.0]), EvaluationError, "has 4 values"),
    (lambda f, m: f.smooth_gradient(m, [0.0], [0.0] * 3, SmoothConfig(0.0)), EvaluationError, TEMPERATURE + "0"),
])
def test_smooth_gradient_refusals(call, error, text):
    with pytest.raises(error) as e:
        call(Formula.parse("always(x < 2)"), integrator(3))
    assert text in e.value.args[0]


def test_smooth_gradient_starts_from_the_given_state():
    f = Formula.parse("x > 0")
    value, gradient = f.smooth_gradient(integrator(3), [2.5], [0.0, 0.0, 0.0])
    assert value == 2.5
    assert gradient == [0.0, 0.0, 0.0]


@pytest.mark.parametrize("name, signature, first_line", [
    ("falsify", "($self, model, bounds, config=None, restarts=1)",
     "Search for a violating trajectory with CMA-ES and random restarts."),
    ("find_counterexample", "($self, model, bounds, max_iters=200, smooth=None)",
     "Search for a violating trajectory by gradient descent on the smooth robustness."),
    ("smooth_gradient", "($self, model, initial, input, config=None)",
     "The smooth robustness and its gradient per input coordinate."),
])
def test_formula_method_signatures(name, signature, first_line):
    method = getattr(Formula, name)
    assert method.__text_signature__ == signature
    assert method.__doc__.splitlines()[0] == first_line


@pytest.mark.parametrize("call", [
    lambda f, m: f.falsify(m, box(3, -1, 1)),
    lambda f, m: synthesis.synthesize(m, f, backend=Backend.CmaEs),
])
def test_a_start_point_without_a_finite_score_is_refused(call):
    # sqrt of the negative initial state: NaN at every input.
    with pytest.raises(EvaluationError) as e:
        call(Formula.parse("sqrt(x - 1) > 0"), integrator(3))
    assert e.value.args == ("invalid cma_es_batched configuration: the objective is not finite at the start point",)


@pytest.mark.parametrize("backend, message", [
    (Backend.Gradient, "a trace value was not finite: inf"),
    (Backend.CmaEs, "a trace value was not finite: inf"),
    # The mixed-integer backend refuses the model before any rollout.
    (Backend.Milp, "the model's reachable state span is unbounded"),
])
def test_a_state_beyond_the_finite_range_ends_the_call(backend, message):
    unstable = SystemModel.linear([[1e200]], [[1.0]], [1.0], ["x"], 1.0, 3)
    with pytest.raises(EvaluationError) as e:
        synthesis.synthesize(unstable, Formula.parse("always(x < 1)"), bounds=box(3, -1, 1), backend=backend)
    assert message in e.value.args[0]


# ------------------------------------------- gradient search: candidates without a finite step
# sqrt of a state far below 100 is NaN at every input: every gradient entry
# is NaN and so is every candidate step. Where the box has no lower side the
# projected candidate would be -inf; it fails like any rejected candidate,
# and after 40 rejections the search ends with the projected zero start.
NAN_SPEC = "sqrt(x - 100) >= 0"
NAN_BOXES = [None, Bounds.unbounded(4), Bounds([-math.inf] * 4, [1.0] * 4), Bounds([-1.0] * 4, [math.inf] * 4),
             Bounds([-1.0, -math.inf, -1.0, -1.0], [1.0] * 4), box(4, -1, 1)]


@pytest.mark.parametrize("bounds", NAN_BOXES)
def test_a_nan_objective_ends_the_gradient_search_at_the_projected_start(bounds):
    r = synthesis.synthesize(integrator(4), Formula.parse(NAN_SPEC), bounds=bounds, backend=Backend.Gradient)
    assert r.input.tolist() == [0.0] * 4
    assert math.isnan(r.robustness) and r.holds is False


def test_a_nan_objective_with_the_default_backend_and_box():
    r = synthesis.synthesize(integrator(4), Formula.parse(NAN_SPEC))
    assert r.input.tolist() == [0.0] * 4 and math.isnan(r.robustness)


@pytest.mark.parametrize("bounds", NAN_BOXES[1:])
def test_a_nan_objective_ends_find_counterexample_at_the_projected_start(bounds):
    w = Formula.parse(NAN_SPEC).find_counterexample(integrator(4), bounds)
    assert w.input.tolist() == [0.0] * 4
    assert math.isnan(w.robustness)


# ------------------------------------------- mixed-integer backend: infinite dynamics

@pytest.mark.parametrize("a, b, x0", [
    ([[math.inf]], [[1.0]], [0.0]),
    ([[1.0]], [[-math.inf]], [0.0]),
    ([[0.5]], [[1.0]], [math.inf]),
])
def test_milp_refuses_infinite_dynamics_by_their_span(a, b, x0):
    # inf * 0 is NaN, which the span's maxima skip; the span is still unbounded.
    model = SystemModel.linear(a, b, x0, ["x"], 1.0, 2)
    with pytest.raises(EvaluationError) as e:
        synthesis.synthesize(model, Formula.parse("x > 0"), bounds=box(2, -1, 1), backend=Backend.Milp)
    assert e.value.args == (
        "invalid MILP synthesis configuration: the model's reachable state span is unbounded, so the big-M "
        "encoding has no finite value; the MILP backend needs finite dynamics and a finite input box",)


# ------------------------------------------- mixed-integer backend: the box and the memory bound

@pytest.mark.parametrize("horizon, may_end_without_inputs", [(25, False), (30, True)])
def test_milp_inputs_stay_in_the_box_and_score_their_own_rollout(horizon, may_end_without_inputs):
    # x grows tenfold a step, and the big-M constant with it (about 4e24 at
    # 25 steps), far beyond what the simplex resolves: solutions it reports
    # there may put inputs near 3 on a box of [-1, 1]. Only solutions that
    # keep the box are taken, the inputs returned are clamped into it all
    # the same, and the robustness and holds are those of their own rollout. At
    # 30 steps (big-M about 4e29) the root relaxation may be undecided and
    # the search may find nothing else before its budget runs out: it may
    # then end without inputs, but only with the error naming that cause.
    args = ([[10.0]], [[1.0]], [0.001], ["x"], 1.0, horizon)
    spec = Formula.parse("eventually(x > 1)")
    try:
        r = synthesis.synthesize(SystemModel.linear(*args), spec, bounds=box(horizon, -1, 1), backend=Backend.Milp)
    except EvaluationError as e:
        assert may_end_without_inputs, e.args
        assert e.args[0] in (UNDECIDED_ROOT, TIMED_OUT)
        return
    assert r.backend == Backend.Milp
    assert np.all(np.abs(r.input) <= 1.0)
    assert r.robustness == rollout_robustness(args, spec, r.input.tolist())
    assert r.holds == (r.robustness >= 0.0)


# Each program is run in a child whose address space may grow by 256 MiB
# only, so that building its relaxations, or the program itself, would fail
# there with MemoryError; the search must refuse the program first, with the
# memory bound's error, which names the bytes the relaxations would hold (at
# least) and the bound. The double integrator over 50 steps: its relaxations
# would hold about 19 GB. A nested operator over 4000 steps: the program
# alone grows with the square of the horizon (2.7 GB when built whole), so
# the encoder must stop as soon as the part built is over the bound.
OVER_THE_MEMORY_BOUND = """
import resource, sys
from korvel import Bounds, EvaluationError, Formula, SystemModel, synthesis

def address_space():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024

horizon = int(sys.argv[1])
if sys.argv[2] == "double integrator":
    model = SystemModel.linear([[1, 1], [0, 1]], [[0.5], [1]], [0, 0], ["p", "v"], 1.0, horizon)
    spec = Formula.parse("eventually(always(p > 1 and v < 0.5)) and always(eventually(p < 3))")
else:
    model = SystemModel.linear([[1.0]], [[1.0]], [0.0], ["x"], 1.0, horizon)
    spec = Formula.parse("always(eventually(x > 0.5))")
box = Bounds([-1.0] * horizon, [1.0] * horizon)
limit = address_space() + (256 << 20)
resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
try:
    synthesis.synthesize(model, spec, bounds=box)
    print("no error")
except EvaluationError as e:
    print(e.args[0])
"""


@pytest.mark.parametrize("horizon, program", [(50, "double integrator"), (4000, "nested operator")])
def test_milp_refuses_a_program_over_the_memory_bound_before_building_it(horizon, program):
    done = subprocess.run([sys.executable, "-c", OVER_THE_MEMORY_BOUND, str(horizon), program],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    head = "invalid MILP synthesis configuration: the program's relaxations would hold at least "
    assert done.stdout.startswith(head), done.stdout
    needed = int(done.stdout[len(head):].split()[0])
    quarter = os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES") // 4
    if quarter <= 2 << 30:
        bound, which = quarter, "a quarter of physical memory"
    else:
        bound, which = 2 << 30, "2 GiB, the default"
    assert needed > bound
    assert done.stdout == (f"{head}{needed} bytes, more than the memory bound of {bound} bytes ({which}); "
                           "use Backend::Gradient for a program this large\n")
