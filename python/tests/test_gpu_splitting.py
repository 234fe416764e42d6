"""Formula.check_rare_event_gpu and GpuSplittingEstimate: argument types, the
order of the checks before any device, and runs on a CPU Vulkan driver
through the test-only adapter switch."""
import math
import os

import pytest

import _korvel
from _korvel import (EvaluationError, Formula, NoiseModel, RareEventConfig, SemanticError, SimExpr,
                     SimModel)

from helpers import MODULE_DIR, needs_lavapipe, needs_runtime


def walk(step=1.0, noise=None, horizon=10, dt=1.0):
    nxt = SimExpr.prev(0) + SimExpr.constant(step)
    if noise is not None:
        nxt = nxt + SimExpr.noise(0)
    return SimModel(["x"], dt, horizon, [SimExpr.constant(0.0)], [nxt], [] if noise is None else [noise])


def p_of(text):
    return Formula.parse("P<=0.01(" + text + ")")


def test_signature_and_argument_types():
    assert Formula.check_rare_event_gpu.__text_signature__ == "($self, model, config=None)"
    assert Formula.check_rare_event_gpu.__doc__ == \
        "Estimate a rare violation probability on the GPU by multilevel splitting."
    f = p_of("always (x < 5)")
    with pytest.raises(TypeError, match="model"):
        f.check_rare_event_gpu(42)
    with pytest.raises(TypeError, match="config"):
        f.check_rare_event_gpu(walk(), 42)


@needs_runtime
@pytest.mark.parametrize("text, particles, error, message", [
    ("always (x < 5)", 16, SemanticError, None),
    ("P<=0.01(eventually (x < 5))", 15, EvaluationError,
     "the GPU splitter needs an always-shaped inner formula; run check_rare_event on the CPU"),
    ("P<=0.01(always[1, 5] (x < 5))", 16, EvaluationError,
     "the GPU splitter needs an always window starting at 0, got lower bound 1; run check_rare_event on the CPU"),
    ("P<=0.01(always (eventually (x < 5)))", 16, EvaluationError,
     "the GPU splitter needs an atemporal inner predicate; run check_rare_event on the CPU"),
    ("P<=0.01(always (x < 5))", 15, EvaluationError, "at least 16 particles are required, got 15"),
    ("P<=0.01(always (speed < 5))", 16, SemanticError, "speed"),
])
def test_checks_before_any_device(text, particles, error, message):
    with pytest.raises(error) as info:
        Formula.parse(text).check_rare_event_gpu(walk(), RareEventConfig(particles=particles))
    if message is not None:
        assert message in str(info.value)


@needs_runtime
def test_a_nan_margin_is_refused():
    with pytest.raises(EvaluationError) as info:
        p_of("always (x < 5)").check_rare_event_gpu(walk(), RareEventConfig(particles=16, margin=float("nan")))
    assert str(info.value) == "invalid gpu splitting configuration: margin must be a number, got NaN"


@needs_runtime
def test_bootstrap_noise_after_the_particle_check():
    model = walk(noise=NoiseModel.bootstrap([0.5, -0.5]))
    with pytest.raises(EvaluationError, match="at least 16 particles"):
        p_of("always (x < 5)").check_rare_event_gpu(model, RareEventConfig(particles=15))
    with pytest.raises(EvaluationError) as info:
        p_of("always (x < 5)").check_rare_event_gpu(model, RareEventConfig(particles=16))
    assert str(info.value) == \
        "GPU run failed: the bootstrap noise family has no GPU sampler; this runs on the CPU"


@needs_runtime
@needs_lavapipe
def test_runs_on_a_cpu_driver_with_the_test_switch():
    import _korvel_testing
    _korvel_testing.gpu_accept_cpu_adapters(True)
    try:
        est = p_of("always (x < 5)").check_rare_event_gpu(walk(), RareEventConfig(particles=16))
        assert isinstance(est, _korvel.GpuSplittingEstimate)
        assert (est.violation_probability, est.particles, est.levels) == (1.0, 16, 0)
        assert repr(est) == "GpuSplittingEstimate(violation_probability=1, particles=16, levels=0)"
        noisy = p_of("always (x < 6)").check_rare_event_gpu(
            walk(0.0, NoiseModel.gaussian(0.0, 1.0)), RareEventConfig(particles=256))
        assert 0.01 < noisy.violation_probability < 0.2  # about 0.04
        assert 1 <= noisy.levels <= 64
        # Default settings: 4096 particles.
        assert p_of("always (x < 5)").check_rare_event_gpu(walk()).particles == 4096
    finally:
        _korvel_testing.gpu_accept_cpu_adapters(False)


ESTIMATE = """
import _korvel, _korvel_testing
from _korvel import Formula, LiftingRegistry, NoiseModel, SmcConfig, Trace
_korvel_testing.gpu_accept_cpu_adapters({switch})
reg = LiftingRegistry()
reg.register("x", NoiseModel.gaussian(0.0, 1.0))
trace = Trace([0.0, 1.0, 2.0, 3.0], {{"x": [0.5, 0.5, 0.5, 0.5]}})
for text in ["P >= 0.6 (x > 0)", "P >= 0.6 (always[0, 1] (x > 0))"]:
    r = Formula.parse(text).check(trace, reg, SmcConfig(samples=100000, seed=3))
    print(_korvel.gpu.is_available(), r.satisfactions, r.probability)
"""


@needs_runtime
@needs_lavapipe
def test_the_sampling_estimate_counts_on_the_gpu_when_one_is_available():
    # Each process settles its availability flag once: with the switch the
    # CPU driver counts, without it the CPU pool does. The two generators
    # differ, so the counts do, while both estimate the same probabilities.
    import subprocess
    import sys
    runs = {}
    for switch in (True, False):
        env = {k: v for k, v in os.environ.items() if not k.startswith("PYTHON")}
        env["PYTHONPATH"] = MODULE_DIR
        r = subprocess.run([sys.executable, "-c", ESTIMATE.format(switch=switch)], env=env,
                           capture_output=True, text=True, timeout=300)
        assert r.returncode == 0, r.stderr
        assert r.stderr == ""
        runs[switch] = [line.split() for line in r.stdout.splitlines()]
    for gpu, cpu, expected in zip(runs[True], runs[False], [0.6915, 0.6915 ** 2]):
        assert (gpu[0], cpu[0]) == ("True", "False")
        assert gpu[1] != cpu[1]
        assert abs(float(gpu[2]) - expected) < 0.01
        assert abs(float(cpu[2]) - expected) < 0.01
