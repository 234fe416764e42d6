"""Many noisy values, each at 5 to 6 standard deviations: a requirement that
every one of V Gaussian variables stays past a tail point fails in about V
times that tail's probability of the samples. In both tails the device's
count of failing samples lies within 5 standard errors of the normal law,
and its verdict is the CPU's. (The device's normal draw before its angle
was finalised drew nothing below -5.14, so it counted no failure in the
lower tail and held the requirement the CPU refutes, and drew 7 times the
law past 5.5.)"""
import json
import math

import pytest

from test_gpu_sampling import both_sides, pytestmark  # noqa: F401 (skips without a device)

norm = pytest.importorskip("scipy.stats").norm

VARIABLES = 50
SAMPLES = 1000000

# tail: (comparison each variable meets, tail probability of one variable,
# failing samples at most for the requirement to hold). The law expects 5.0
# failures below -5.2, so the requirement that none fails is refuted, and
# 0.95 past 5.5, so that at most 4 fail holds; the draw before the
# finaliser gave 0 and 6.6.
TAILS = {
    "lower": ("> -5.2", norm.sf(5.2), 0),
    "upper": ("< 5.5", norm.sf(5.5), 4),
}

SCRIPT = """
import json, sys
import _korvel, _korvel_testing
from _korvel import Formula, LiftingRegistry, NoiseModel, SmcConfig, Trace
_korvel_testing.gpu_accept_cpu_adapters(sys.argv[1] == "gpu")
variables, samples = int(sys.argv[2]), int(sys.argv[3])
names = ["x%d" % i for i in range(variables)]
reg = LiftingRegistry()
for name in names:
    reg.register(name, NoiseModel.gaussian(0.0, 1.0))
trace = Trace([0.0], {name: [0.0] for name in names})
out = {"available": _korvel.gpu.is_available()}
for tail, (comparison, allowed) in json.loads(sys.argv[4]).items():
    formula = " and ".join(name + " " + comparison for name in names)
    threshold = 1.0 - (allowed + 0.5) / samples
    r = Formula.parse("P >= %r (%s)" % (threshold, formula)).check(trace, reg, SmcConfig(samples=samples, seed=1))
    out[tail] = [samples - r.satisfactions, r.holds]
print(json.dumps(out))
"""


@pytest.fixture(scope="module")
def runs():
    spec = {tail: (comparison, allowed) for tail, (comparison, _, allowed) in TAILS.items()}
    out = both_sides(SCRIPT, str(VARIABLES), str(SAMPLES), json.dumps(spec))
    got = {side: json.loads(text) for side, text in out.items()}
    assert (got["gpu"]["available"], got["cpu"]["available"]) == (True, False)
    return got


@pytest.mark.parametrize("tail", list(TAILS))
def test_many_values_in_a_far_tail_keep_the_law_and_the_verdict(runs, tail):
    _, p, allowed = TAILS[tail]
    # The probability that some variable of a sample is past its point.
    q = -math.expm1(VARIABLES * math.log1p(-p))
    expected, se = SAMPLES * q, math.sqrt(SAMPLES * q * (1.0 - q))
    (gpu_failures, gpu_holds), (cpu_failures, cpu_holds) = runs["gpu"][tail], runs["cpu"][tail]
    assert abs(gpu_failures - expected) <= 5.0 * se, (gpu_failures, expected)
    assert abs(cpu_failures - expected) <= 5.0 * se, (cpu_failures, expected)
    assert gpu_holds == cpu_holds == (cpu_failures <= allowed)


def test_the_device_counted(runs):
    # Its generator is not the CPU pool's: a handed-over estimate would
    # repeat the CPU's counts.
    assert [runs["gpu"][tail] for tail in TAILS] != [runs["cpu"][tail] for tail in TAILS]
