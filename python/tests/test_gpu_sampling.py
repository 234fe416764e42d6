"""The GPU sampling estimate returns only counts that stand for the CPU's
answer: a divisor that vanishes, a root, logarithm, exponential or power
outside what the device evaluates as the CPU, 32-bit rounding of values,
constants and draws that could change verdicts, a Poisson mean of 30 or
more, a binomial p near 1 and a truncated normal whose window the kernel's
rejection sampler would miss send the estimate to the CPU pool, while
ordinary estimates keep counting on the device. Each case runs at 10^5 samples in a process whose availability flag
is settled with the CPU adapter switch (the GPU process) and in one without
it (the CPU process), and is held against its exact probability."""
import json
import math
import os
import subprocess
import sys

import pytest

import _korvel

scipy_stats = pytest.importorskip("scipy.stats")

MODULE_DIR = os.path.dirname(os.path.abspath(_korvel.__file__))
RUNTIME = os.path.join(MODULE_DIR, "libwebgpu_wrapper.so")
LAVAPIPE = [f for f in os.listdir("/usr/share/vulkan/icd.d") if f.startswith("lvp_icd")] \
    if os.path.isdir("/usr/share/vulkan/icd.d") else []

pytestmark = [
    pytest.mark.skipif(not os.path.exists(RUNTIME),
                       reason="the WebGPU runtime was not fetched (scripts/gpu_runtime.sh)"),
    pytest.mark.skipif(not LAVAPIPE, reason="Mesa's lavapipe Vulkan driver is not installed"),
]

SAMPLES = 100000
norm, poisson, truncnorm, binom = scipy_stats.norm, scipy_stats.poisson, scipy_stats.truncnorm, scipy_stats.binom

# name: (formula, recorded values, noise of x as (family, arguments), noise of
# y or None, exact probability or None for an error, whether the device counts:
# None where its count cannot tell, the probability being 0 or 1)
N01 = ("gaussian", (0.0, 1.0))

CASES = {
    # 1. division and remainder
    "x / 0": ("x / y > 0", {"x": 0.2, "y": 0.0}, ("gaussian", (0.0, 1.0)), None, None, False),
    "x % 0": ("x % y > 0", {"x": 0.2, "y": 0.0}, ("gaussian", (0.0, 1.0)), None, None, False),
    # not 0 for the CPU, but within 1e-9 of it for the kernel's guard
    "x / 1e-10": ("x / y > 0", {"x": 0.2, "y": 1e-10}, ("gaussian", (0.0, 1.0)), None,
                  norm.sf(0.0, loc=0.2), False),
    "x / uniform(0.5, 1.5)": ("x / y > 0", {"x": 0.2, "y": 0.0}, ("gaussian", (0.0, 1.0)),
                              ("uniform", (0.5, 1.5)), norm.sf(0.0, loc=0.2), True),
    # 2. Poisson
    "poisson(30)": ("x > 30.5", {"x": 0.0}, ("poisson", (30.0,)), None, poisson.sf(30, 30.0), False),
    "poisson(1000)": ("x > 1000.5", {"x": 0.0}, ("poisson", (1000.0,)), None, poisson.sf(1000, 1000.0), False),
    "poisson(29.9)": ("x > 30.5", {"x": 0.0}, ("poisson", (29.9,)), None, poisson.sf(30, 29.9), True),
    # 3. truncated normal
    "truncated_normal(0, 1, 3, 4)": ("x > 3.0001", {"x": 0.0}, ("truncated_normal", (0.0, 1.0, 3.0, 4.0)), None,
                                     truncnorm.sf(3.0001, 3.0, 4.0), False),
    "truncated_normal(0, 1, 2.5, 9)": ("x > 2.8", {"x": 0.0}, ("truncated_normal", (0.0, 1.0, 2.5, 9.0)), None,
                                       truncnorm.sf(2.8, 2.5, 9.0), False),
    "truncated_normal(0, 1, -1, 2)": ("x > 0.5", {"x": 0.0}, ("truncated_normal", (0.0, 1.0, -1.0, 2.0)), None,
                                      truncnorm.sf(0.5, -1.0, 2.0), True),
    # 4. guards of the 32-bit evaluation: a root or logarithm outside its
    # domain (the CPU's NaN counts as not satisfying), an exponential past
    # the 32-bit range, a power WGSL's pow leaves undefined
    "sqrt of a negative": ("sqrt(x) >= 0", {"x": 0.0}, ("gaussian", (0.0, 1.0)), None, 0.5, False),
    "ln of a negative": ("ln(x) < 0", {"x": 0.5}, ("gaussian", (0.0, 1.0)), None,
                         norm.cdf(0.5) - norm.cdf(-0.5), False),
    "exp past 87": ("exp(x) > 1e38", {"x": 88.0}, ("gaussian", (0.0, 1.0)), None,
                    norm.sf(math.log(1e38) - 88.0), False),
    "sqrt within its domain": ("sqrt(x) > 2.1", {"x": 4.0}, ("gaussian", (0.0, 0.5)), None,
                               norm.sf(2.1 ** 2, loc=4.0, scale=0.5), True),
    "ln within its domain": ("ln(x) < 1.5", {"x": 4.0}, ("gaussian", (0.0, 0.5)), None,
                             norm.cdf(math.exp(1.5), loc=4.0, scale=0.5), True),
    "exp within [-87, 87]": ("exp(x) > 5", {"x": 1.5}, ("gaussian", (0.0, 1.0)), None,
                             norm.sf(math.log(5.0) - 1.5), True),
    # power() gives 0 ^ 0 = 1 and integral powers of negative bases as the CPU
    "0 ^ 0": ("x ^ 0 >= 1", {"x": 0.0}, ("poisson", (0.7,)), None, 1.0, None),
    "0 ^ 0 beside a draw": ("x ^ 0 - x >= 0.5", {"x": 0.0}, ("poisson", (0.7,)), None, poisson.pmf(0, 0.7), True),
    "a square of a negative base": ("x ^ 2 > 1", {"x": 0.0}, ("gaussian", (0.0, 1.0)), None, 2 * norm.sf(1.0), True),
    "a cube of a negative base": ("x ^ 3 < -1", {"x": 0.0}, ("gaussian", (0.0, 1.0)), None, norm.cdf(-1.0), True),
    "a fractional power of a negative base": ("x ^ 0.5 >= 0", {"x": 0.0}, ("gaussian", (0.0, 1.0)), None, 0.5,
                                             False),
    # 5. 32-bit rounding of trace values and constants: exp(-1000) is 0 in
    # 64 bits, but y - z is 0 in 32; sin of the 32-bit pi has the other
    # sign; y - 1.0000000001 is 0 in 32 bits, so the root is 0 and not NaN;
    # noise below the 32-bit spacing at 300
    "exp of a difference rounding takes to 0": ("x / exp(y - z) > 0", {"x": 0.2, "y": 2.0 ** 34,
                                                                       "z": 2.0 ** 34 + 1000}, ("gaussian", (0.0, 1.0)),
                                                None, None, False),
    "exp of a difference": ("x / exp(y - z) > 0", {"x": 0.2, "y": 1.0, "z": 2.0}, ("gaussian", (0.0, 1.0)), None,
                            norm.sf(0.0, loc=0.2), True),
    "sin of pi": ("x / sin(y) > 0", {"x": 0.5, "y": math.pi}, ("gaussian", (0.0, 1.0)), None,
                  norm.sf(0.0, loc=0.5), False),
    "sin of 0.5": ("x / sin(y) > 0", {"x": 0.5, "y": 0.5}, ("gaussian", (0.0, 1.0)), None,
                   norm.sf(0.0, loc=0.5), True),
    "sqrt of a difference rounding takes to 0": ("sqrt(y - 1.0000000001) >= 0 or x > 1", {"x": 0.0, "y": 1.0},
                                                 ("gaussian", (0.0, 1.0)), None, norm.sf(1.0), False),
    "sqrt of a difference": ("sqrt(y - 0.5) >= 1 or x > 1", {"x": 0.0, "y": 1.0}, ("gaussian", (0.0, 1.0)), None,
                             norm.sf(1.0), True),
    "noise below the 32-bit spacing": ("x > 300.0000005", {"x": 300.0}, ("gaussian", (0.0, 1e-6)), None,
                                       norm.sf(0.5), False),
    "noise over many 32-bit steps": ("x > 300.5", {"x": 300.0}, ("gaussian", (0.0, 1.0)), None, norm.sf(0.5), True),
    # sensor noise of a few thousand 32-bit steps: the samples rounding of
    # the sum may turn are counted, and are few
    "300 plus noise of 0.1": ("x < 300.1", {"x": 300.0}, ("gaussian", (0.0, 0.1)), None, norm.cdf(1.0), True),
    "25 plus noise of 0.01": ("x < 25.02", {"x": 25.0}, ("gaussian", (0.0, 0.01)), None, norm.cdf(2.0), True),
    # such a sum keeps no sign for the sign rules
    "a divisor of 1 plus narrow noise": ("10 / (x - 1) > 0", {"x": 1.0}, ("gaussian", (0.0, 1e-5)), None, 0.5, False),
    # 6. binomial trials with p within the 32-bit uniform's resolution of 1
    "binomial(65536, 1 - 1e-9)": ("x < 65535.5", {"x": 0.0}, ("binomial", (65536, 1.0 - 1e-9)), None,
                                  1.0 - (1.0 - 1e-9) ** 65536, False),
    "binomial(200, 0.5)": ("x < 100.5", {"x": 0.0}, ("binomial", (200, 0.5)), None, binom.cdf(100, 200, 0.5), True),
    # 7. comparisons that read no noisy variable keep their verdict: 0.2
    # plus a Dirac 0.1 is 0.3 in 32 bits only; 0.1 and 0.1000000001 are one
    # 32-bit value; sin of the 32-bit pi and floor of 0.99999999 in 32 bits
    # turn
    "0.2 + dirac(0.1) == 0.3": ("x == 0.3", {"x": 0.2}, ("dirac", (0.1,)), None, 0.0, False),
    "a recorded value against a literal": ("y > 0.1000000001 and x > 0", {"x": 1.0, "y": 0.1},
                                           ("gaussian", (0.0, 1.0)), None, 0.0, False),
    "sin of a recorded pi": ("sin(y) > 0 and x > 0", {"x": 1.0, "y": math.pi}, ("gaussian", (0.0, 1.0)), None,
                             norm.cdf(1.0), False),
    "floor of 0.99999999": ("floor(y) >= 1 and x > 0", {"x": 1.0, "y": 0.99999999}, ("gaussian", (0.0, 1.0)),
                            None, 0.0, False),
    "a recorded value well away from a literal": ("y > 0.1 and x > 0", {"x": 1.0, "y": 0.2},
                                                  ("gaussian", (0.0, 1.0)), None, norm.cdf(1.0), True),
    # 8. values past the 32-bit range
    "a recorded value past 32 bits": ("y * 0.1 < 2e38 and x > 0", {"x": 1.0, "y": 1e39},
                                      ("gaussian", (0.0, 1.0)), None, norm.cdf(1.0), False),
    "a uniform past 32 bits": ("x > 0", {"x": 0.0}, ("uniform", (-3e38, 3e38)), None, 0.5, False),
    "a sum past 32 bits": ("(x + x) - x < 3e38", {"x": 0.0}, ("gaussian", (2e38, 1e37)), None, 1.0, False),
    "a product within 32 bits": ("x * 1e30 > 1e30", {"x": 0.0}, ("gaussian", (1.0, 1.0)), None, 0.5, True),
    # 9. discrete draws whose lifted values are not exact in 32 bits
    "poisson on 1e8": ("x > 100000002.5", {"x": 1e8}, ("poisson", (5.0,)), None, poisson.sf(2, 5.0), False),
    "poisson on 1000": ("x > 1002.5", {"x": 1000.0}, ("poisson", (5.0,)), None, poisson.sf(2, 5.0), True),
    "gamma(0.5, 1)": ("x > 0.5", {"x": 0.0}, ("gamma", (0.5, 1.0)), None, scipy_stats.gamma.sf(0.5, 0.5), True),
    # 10. fractions 32 bits lose: past 2^24 a value has no fraction in 32
    # bits; the device's remainder with a quotient of millions misses its
    # fraction by a step of the dividend
    "the fraction of a value past 2^24": ("x - floor(x) > 0.5", {"x": 0.0}, ("uniform", (1e7, 2e7)), None, 0.5,
                                          False),
    "x % 3 with quotients near 3e6": ("x % 3 < 0.5", {"x": 0.0}, ("uniform", (1e7, 1.1e7)), None, 1.0 / 6.0,
                                      False),
    "x % 0.1 with quotients up to 1e7": ("x % 0.1 > 0.05", {"x": 0.0}, ("uniform", (0.0, 1e6)), None, 0.5, False),
    "the fraction of a value below 10": ("x - floor(x) > 0.5", {"x": 0.0}, ("uniform", (0.0, 10.0)), None, 0.5,
                                         True),
    # 11. gamma draws past the 32-bit range
    "gamma scale 1e38": ("x * 1e-10 < 1e30", {"x": 0.0}, ("gamma", (2.0, 1e38)), None, 1.0, False),
    "gamma scale 1e30": ("x * 1e-10 < 2e20", {"x": 0.0}, ("gamma", (2.0, 1e30)), None,
                         scipy_stats.gamma.cdf(2.0, 2.0), True),
    "x % 3 with quotients below 10": ("x % 3 < 0.5", {"x": 0.0}, ("uniform", (0.0, 30.0)), None, 1.0 / 6.0, True),
    # 12. precision lost inside an expression: each variable is resolved, but
    # 32-bit rounding of a sum, a cosine, an exponential or a quotient moves
    # the compared value by more than the noise reaching it, or a fixed
    # value lands on its threshold (the device's pow of 9 and 0.5 is not
    # exactly 3); the neighbours keep their precision, and whole-number
    # counts compare exactly
    "a sum with a big recorded value": ("x + y > 100000000.5", {"x": 0.0, "y": 1e8}, N01, None, norm.sf(0.5),
                                        False),
    "a sum with a recorded value": ("x + y > 1000.5", {"x": 0.0, "y": 1000.0}, N01, None, norm.sf(0.5), True),
    "a sum with a big literal": ("x + 100000000 > 100000000.5", {"x": 0.0}, N01, None, norm.sf(0.5), False),
    "1 plus narrow noise": ("x + 1 > 1.00000005", {"x": 0.0}, ("gaussian", (0.0, 1e-6)), None, norm.sf(0.05), False),
    "exp of narrow noise": ("exp(x) > 1.00000005", {"x": 0.0}, ("gaussian", (0.0, 1e-6)), None,
                            norm.sf(math.log(1.00000005) / 1e-6), False),
    "1 - cos of a small value": ("1 - cos(x) > 1e-9", {"x": 0.0}, ("gaussian", (0.0, 1e-4)), None,
                                 2 * norm.sf(math.sqrt(2e-9) / 1e-4), False),
    "1 - cos of an ordinary value": ("1 - cos(x) > 0.3", {"x": 0.0}, N01, None,
                                     2 * (norm.sf(math.acos(0.7)) - norm.sf(2 * math.pi - math.acos(0.7))), True),
    "sin of wide noise near 1e8": ("sin(x) > 0.5", {"x": 0.0}, ("uniform", (1e8, 1.1e8)), None, 1.0 / 3.0, False),
    "sin of a product near 1e8": ("sin(x * 10000) > 0.5", {"x": 0.0}, ("uniform", (1e4, 1.1e4)), None, 1.0 / 3.0,
                                  False),
    "sin of an ordinary draw": ("sin(x) > 0.5", {"x": 0.0}, ("uniform", (0.0, 2 * math.pi)), None, 1.0 / 3.0, True),
    "9 ^ 0.5 <= 3": ("x ^ 0.5 <= 3", {"x": 9.0}, ("dirac", (0.0,)), None, 1.0, False),
    "10 ^ 3 >= 1000": ("10 ^ x >= 1000", {"x": 3.0}, ("dirac", (0.0,)), None, 1.0, False),
    "exp(1) <= e": ("exp(x) <= 2.718281828459045", {"x": 1.0}, ("dirac", (0.0,)), None, 1.0, False),
    "the larger of a recorded 0.1 and a draw": ("max(y, x) >= 0.1000000001", {"x": -5.0, "y": 0.1}, N01, None,
                                                norm.sf(5.1000000001), False),
    "subnormal noise": ("x > 1e-45", {"x": 0.0}, ("gaussian", (0.0, 1e-45)), None, norm.sf(1.0), False),
    "a quotient past 32 bits": ("x / y * 1e-10 < 1e30", {"x": 0.0, "y": 1e-8}, ("gaussian", (1e31, 1e30)), None,
                                1.0, False),
    "the distance of two draws": ("sqrt(x * x + y * y) < 1", {"x": 0.0, "y": 0.0}, N01, N01, 1 - math.exp(-0.5),
                                  True),
    "the distance of two draws, squared by ^": ("sqrt(x ^ 2 + y ^ 2) < 1", {"x": 0.0, "y": 0.0}, N01, N01,
                                                1 - math.exp(-0.5), True),
    "a poisson count equal to its mean": ("x == 20", {"x": 0.0}, ("poisson", (20.0,)), None, poisson.pmf(20, 20.0),
                                          True),
    "an even poisson count": ("x % 2 == 0", {"x": 0.0}, ("poisson", (20.0,)), None, (1 + math.exp(-40.0)) / 2, True),
    "half a poisson count": ("x * 0.5 >= 1.5", {"x": 0.0}, ("poisson", (3.0,)), None, poisson.sf(2, 3.0), True),
    # rare samples of uncertain verdict move a count near 0 by many of its
    # standard errors: 3 * 0.1 <= 0.3 holds in 32 bits only
    "a rare count on its threshold": ("x * 0.1 <= 0.3 and x > 2.5", {"x": 0.0}, ("poisson", (0.107,)), None, 0.0,
                                      False),
    # a draw of no width is its location, which rounds as a recorded value
    # does (1e6 + 0.1 is 1e6 + 0.125 in 32 bits); a recorded value below the
    # normal range keeps few bits, and a multiplicative draw scales the loss
    "a dirac's rounded location": ("x + y > 0.1", {"x": -1e6, "y": 0.0}, ("dirac", (1e6 + 0.1,)),
                                   ("gaussian", (0.0, 0.1)), 0.5, False),
    "a subnormal recorded value times a draw": ("x > 0.00015", {"x": 1.5e-42}, ("gaussian", (1e38, 1e35), "mul"),
                                                None, 0.5, False),
    "a normal recorded value times a draw": ("x > 0.00015", {"x": 1.5e-36}, ("gaussian", (1e32, 1e29), "mul"),
                                            None, 0.5, True),
}

# Shapes whose 32-bit gamma draws underflow where the CPU's 64-bit ones do not
# (the CPU's own draws then set the law, so no exact probability is held
# against them): the device must hand these to the CPU.
UNDERFLOWING = {
    "gamma(0.001, 1)": ("x <= 0", {"x": 0.0}, ("gamma", (0.001, 1.0)), None),
    "beta(0.001, 0.001)": ("x < 0.25", {"x": 0.0}, ("beta", (0.001, 0.001)), None),
    "student_t(0.1)": ("x > 1e30", {"x": 0.0}, ("student_t", (0.1, 0.0, 1.0)), None),
}


# Runs each case in a process: name -> [satisfactions, probability], or the
# error's type and text. A case gives its formula, its recorded values (a
# list per variable, one value per second unless the case gives its times)
# and the noise of x and of y.
SCRIPT = """
import json, sys
import _korvel, _korvel_testing
from _korvel import Formula, LiftingRegistry, NoiseInteraction, NoiseModel, SmcConfig, Trace
_korvel_testing.gpu_accept_cpu_adapters(sys.argv[1] == "gpu")
out = {"available": _korvel.gpu.is_available()}
for name, (formula, values, x_noise, y_noise, *times) in json.loads(sys.argv[2]).items():
    reg = LiftingRegistry()
    # A third element "mul" makes x's noise multiplicative.
    interaction = NoiseInteraction.Multiplicative if x_noise[2:] == ["mul"] else NoiseInteraction.Additive
    reg.register("x", getattr(NoiseModel, x_noise[0])(*x_noise[1]), interaction)
    if y_noise is not None:
        reg.register("y", getattr(NoiseModel, y_noise[0])(*y_noise[1]))
    n = len(next(iter(values.values())))
    trace = Trace(times[0] if times else [float(i) for i in range(n)], values)
    try:
        r = Formula.parse("P >= 0.5 (" + formula + ")").check(trace, reg, SmcConfig(samples=int(sys.argv[3]), seed=1))
        out[name] = [r.satisfactions, r.probability]
    except Exception as e:
        out[name] = [type(e).__name__, str(e)]
print(json.dumps(out))
"""


def both_sides(script, *args):
    """The output of `script` in the GPU process and in the CPU process."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("PYTHON")}
    env["PYTHONPATH"] = MODULE_DIR
    out = {}
    for side in ("gpu", "cpu"):
        r = subprocess.run([sys.executable, "-c", script, side, *args], env=env, capture_output=True, text=True,
                           timeout=600)
        assert r.returncode == 0, r.stderr
        assert r.stderr == ""
        out[side] = r.stdout
    return out


def run_cases(spec, samples=SAMPLES):
    """Runs the case script on a table of cases in the GPU and the CPU process,
    each case at `samples` samples; each side's answers by case name."""
    return {side: json.loads(out) for side, out in both_sides(SCRIPT, json.dumps(spec), str(samples)).items()}

def assert_both_near(gpu, cpu, exact, se_floor=0.0, samples=SAMPLES):
    """Each side's probability within 5 standard errors of the exact one at
    `samples` (and exactly it where the exact one is 0 or 1, unless a floor
    is given)."""
    se = max(math.sqrt(exact * (1.0 - exact) / samples), se_floor)
    for side, (satisfactions, probability) in (("gpu", gpu), ("cpu", cpu)):
        assert abs(probability - exact) <= 5 * se, (side, probability, exact)


@pytest.fixture(scope="module")
def runs():
    spec = {name: (c[0], {k: [v] for k, v in c[1].items()}, c[2], c[3]) for name, c in CASES.items()}
    got = run_cases(spec)
    assert (got["gpu"]["available"], got["cpu"]["available"]) == (True, False)
    return got


@pytest.mark.parametrize("name", list(CASES))
def test_each_estimate_is_the_cpu_answer_or_a_device_count_of_it(runs, name):
    exact, on_device = CASES[name][4], CASES[name][5]
    gpu, cpu = runs["gpu"][name], runs["cpu"][name]
    if exact is None:
        # The CPU's error, word for word.
        assert cpu[0] == "EvaluationError"
        assert cpu[1].endswith("division by zero while evaluating `" + CASES[name][0].split(" >")[0] + "`")
        assert gpu == cpu
        return
    for satisfactions, probability in (gpu, cpu):
        assert satisfactions == round(probability * SAMPLES)
    assert_both_near(gpu, cpu, exact)
    if on_device:
        assert gpu[0] != cpu[0]  # the device's generator is not the CPU pool's
    elif on_device is False:
        assert gpu == cpu  # handed to the CPU pool


# A divisor that is an exact 0 in 64 bits can round to a few units of 2^-23
# in 32 bits: here 0.7956553743222021 + 2 is 2.795655374322202 exactly, but
# f32(y) + 2 - f32(2.795655374322202) is -2.4e-7, past the kernel's 1e-9
# guard. The CPU raises; the device must not return a count instead.
ROUNDED_DIVISOR = """
import sys
import _korvel, _korvel_testing
from _korvel import Formula, LiftingRegistry, NoiseModel, SmcConfig, Trace
_korvel_testing.gpu_accept_cpu_adapters(sys.argv[1] == "gpu")
reg = LiftingRegistry(); reg.register("x", NoiseModel.gaussian(0.0, 1.0))
trace = Trace([0.0], {"x": [0.2], "y": [0.7956553743222021]})
f = Formula.parse("P >= 0.5 (x / (y + 2 - 2.795655374322202) > 0)")
try:
    print(f.check(trace, reg, SmcConfig(samples=100000, seed=1)))
except Exception as e:
    print(type(e).__name__, e)
"""


def test_a_divisor_that_is_zero_only_in_64_bits_gives_the_cpu_error():
    out = both_sides(ROUNDED_DIVISOR)
    assert out["cpu"].startswith("EvaluationError")
    assert "division by zero while evaluating" in out["cpu"]
    assert out["gpu"] == out["cpu"]


# More divisors that are an exact 0 in 64 bits but not within 1e-9 of 0 in
# 32: draws that pile up on one 64-bit value (a zero-width Gaussian or
# Uniform, a Gaussian narrower than a 32-bit step, Beta's draw at 1 when
# beta < 1), whose 32-bit sum with the recorded value rounds to a neighbour;
# a min whose other operand is a sine or cosine that changes sign in 32
# bits; 0 times a value past the 32-bit range; exp(-800), 0 in 64 bits but
# clamped to 1.6e-38 in 32, times 1e38; a power of 0.9999999999999999, which
# is 1 in 32 bits; a difference of 3.7e-9 that 32 bits makes 2, to the 40th.
# Each gives the CPU's error. Beside them, divisors of the same shapes that
# stay away from the rounding keep counting on the device.
# name: (formula, recorded values (lists: one per time), noise of y or None,
# whether the CPU raises)
ROUNDED_DIVISORS = {
    "y + gaussian(2, 0) - 2.795655374322202": (
        "x / (y - 2.795655374322202) > 0", {"y": [0.7956553743222021]}, ("gaussian", (2.0, 0.0)), True),
    "y + uniform(2, 2) - 2.795655374322202": (
        "x / (y - 2.795655374322202) > 0", {"y": [0.7956553743222021]}, ("uniform", (2.0, 2.0)), True),
    "y + gaussian(2, 1e-15) - 2.795655374322202": (
        "x / (y - 2.795655374322202) > 0", {"y": [0.7956553743222021]}, ("gaussian", (2.0, 1e-15)), True),
    "y + gaussian(0, 1e-15) across a 32-bit tie": (
        "x / (y - 1.000000059604645) > 0", {"y": [1.0000000596046448]}, ("gaussian", (0.0, 1e-15)), True),
    "y + beta(5, 0.05) - (y + 1)": (
        "x / (y - 1.0000000596046457) > 0", {"y": [5.960464566356904e-08]}, ("beta", (5.0, 0.05)), True),
    "always, y + gaussian(2, 0)": (
        "always (x / (y - 2.795655374322202) > -1e30)", {"y": [0.7956553743222021] * 2}, ("gaussian", (2.0, 0.0)),
        True),
    "min with a sine": ("x / min(y - 1, sin(z)) > 0", {"y": [1.0], "z": [3.14159265358979]}, None, True),
    "min with a cosine": ("x / min(y - 1, cos(z)) > 0", {"y": [1.0], "z": [1.5707963267948966]}, None, True),
    "0 times 1e39": ("x / ((y - 1) * z) > 0", {"y": [1.0], "z": [1e39]}, None, True),
    "1e38 times exp(-800)": ("x / (y * exp(z)) > 0", {"y": [1e38], "z": [-800.0]}, None, True),
    "0.9999999999999999 ^ 1e20": ("x / y ^ 1e20 > 0", {"y": [0.9999999999999999]}, None, True),
    "(y - 16777217) ^ 40": ("x / (y - 16777217) ^ 40 > 0", {"y": [16777217.000000004]}, None, True),
    # on the device
    "y + gaussian(0, 1) - 0.3": ("x / (y - 0.3) > 0", {"y": [0.1]}, ("gaussian", (0.0, 1.0)), False),
    "min with abs": ("x / min(y - 1, abs(z)) > 0", {"y": [2.0], "z": [0.5]}, ("gaussian", (0.0, 1.0)), False),
    "a product with a sine": ("x / ((y - 1) * sin(z)) > 0", {"y": [2.0], "z": [0.5]}, ("gaussian", (0.0, 1.0)),
                              False),
    "a square": ("x / (y - 1) ^ 2 > 0", {"y": [10.0]}, ("gaussian", (0.0, 1.0)), False),
    "exp alone": ("x / exp(y) > 0", {"y": [0.0]}, ("gaussian", (0.0, 1.0)), False),
}

@pytest.fixture(scope="module")
def rounded_runs():
    spec = {name: (formula, dict(values, x=[0.2] * len(values["y"])), ("gaussian", (0.0, 1.0)), y_noise)
            for name, (formula, values, y_noise, _) in ROUNDED_DIVISORS.items()}
    return run_cases(spec)


@pytest.mark.parametrize("name", list(ROUNDED_DIVISORS))
def test_a_divisor_rounding_keeps_from_zero_gives_the_cpu_answer(rounded_runs, name):
    raises = ROUNDED_DIVISORS[name][3]
    gpu, cpu = rounded_runs["gpu"][name], rounded_runs["cpu"][name]
    if raises:
        assert cpu[0] == "EvaluationError"
        assert "division by zero while evaluating" in cpu[1]
        assert gpu == cpu
    else:
        assert cpu[0] != "EvaluationError"
        assert gpu[0] != cpu[0]  # counted by the device's generator


@pytest.fixture(scope="module")
def underflow_runs():
    spec = {name: (c[0], {k: [v] for k, v in c[1].items()}, c[2], c[3]) for name, c in UNDERFLOWING.items()}
    return run_cases(spec)


@pytest.mark.parametrize("name", list(UNDERFLOWING))
def test_shapes_whose_32_bit_draws_underflow_are_counted_on_the_cpu(underflow_runs, name):
    assert underflow_runs["gpu"][name] == underflow_runs["cpu"][name]


# Windows whose samples 32-bit times and bounds change: 0.99999998 is 1 in
# 32 bits, and 1e6 + 0.99 rounds to 1e6 + 1, so the device's window admits
# the sample at 1 (or 1e6 + 1) that the CPU's leaves out. Noise N(0, 1) on x.
# name: (formula, recorded values, times, exact probability, whether the
# device counts)
WINDOWS = {
    "a bound 32 bits round up": ("eventually[0, 0.99999998] (x > 0)", {"x": [-1.0, 1.0]}, [0.0, 1.0],
                                 norm.sf(1.0), False),
    "an end time 32 bits round up": ("always[0, 0.99] (x > 0)", {"x": [1.0, -1.0]}, [1e6, 1e6 + 1.0],
                                     norm.cdf(1.0), False),
    "an until bound 32 bits round up": ("(x > -10) until[0, 0.99999998] (x > 0)", {"x": [-1.0, 1.0]},
                                        [0.0, 1.0], norm.sf(1.0), False),
    "a bound well inside the step": ("eventually[0, 0.99] (x > 0)", {"x": [-1.0, 1.0]}, [0.0, 1.0],
                                     norm.sf(1.0), True),
    "a bound on the next time at 1e6": ("always[0, 1] (x > 0)", {"x": [1.0, 1.0]}, [1e6, 1e6 + 1.0],
                                        norm.cdf(1.0) ** 2, True),
    "an until reaching the next time": ("(x > -10) until[0, 1.5] (x > 0)", {"x": [-1.0, 1.0]}, [0.0, 1.0],
                                        norm.sf(1.0) + (norm.cdf(1.0) - norm.cdf(-9.0)) * norm.cdf(1.0), True),
}


@pytest.fixture(scope="module")
def window_runs():
    spec = {name: (c[0], c[1], ("gaussian", (0.0, 1.0)), None, c[2]) for name, c in WINDOWS.items()}
    return run_cases(spec)


@pytest.mark.parametrize("name", list(WINDOWS))
def test_windows_32_bits_change_are_counted_on_the_cpu(window_runs, name):
    exact, on_device = WINDOWS[name][3], WINDOWS[name][4]
    gpu, cpu = window_runs["gpu"][name], window_runs["cpu"][name]
    assert_both_near(gpu, cpu, exact)
    if on_device:
        assert gpu[0] != cpu[0]  # the device's generator is not the CPU pool's
    else:
        assert gpu == cpu  # handed to the CPU pool


# Lifted values past the 64-bit range make the CPU raise, on any registered
# signal at any time, read by the formula or not; the kernel draws only the
# formula's variables, so the device must hand these to the CPU. A large
# but finite signal the formula does not read keeps the device's count.
# name: (formula, recorded values, noise of x, noise of y, exact probability
# or None for the CPU's error, whether the device counts)
LIFTED_OVERFLOW = {
    "a gaussian of sd 1e308": ("x > 0", {"x": 0.0}, ("gaussian", (0.0, 1e308)), None, None, False),
    "an overflow on a signal the formula does not read": (
        "x > 0", {"x": 0.0, "y": 1.7e308}, ("gaussian", (0.0, 1.0)), ("gaussian", (1e307, 1e306)), None, False),
    "a large signal the formula does not read": (
        "x > 0", {"x": 0.0, "y": 1e30}, ("gaussian", (0.0, 1.0)), ("gaussian", (0.0, 1.0)), 0.5, True),
}


@pytest.fixture(scope="module")
def overflow_runs():
    spec = {name: (c[0], {k: [v] for k, v in c[1].items()}, c[2], c[3]) for name, c in LIFTED_OVERFLOW.items()}
    return run_cases(spec)


def lowest_lift_error(name):
    """The error of the lowest sample whose lift fails, the samples lifted one
    after another from the case script's seed (1): the error the CPU pool
    reports on any number of workers."""
    _, values, x_noise, y_noise = LIFTED_OVERFLOW[name][:4]
    reg = _korvel.LiftingRegistry()
    reg.register("x", getattr(_korvel.NoiseModel, x_noise[0])(*x_noise[1]))
    if y_noise is not None:
        reg.register("y", getattr(_korvel.NoiseModel, y_noise[0])(*y_noise[1]))
    trace = _korvel.Trace([0.0], {k: [v] for k, v in values.items()})
    for i in range(SAMPLES):
        try:
            reg.lift(trace, 1 + i)
        except _korvel.EvaluationError as e:
            return str(e)
    return None


@pytest.mark.parametrize("name", list(LIFTED_OVERFLOW))
def test_lifted_values_past_64_bits_give_the_cpu_error(overflow_runs, name):
    exact, on_device = LIFTED_OVERFLOW[name][4], LIFTED_OVERFLOW[name][5]
    gpu, cpu = overflow_runs["gpu"][name], overflow_runs["cpu"][name]
    if exact is None:
        assert cpu == ["EvaluationError", lowest_lift_error(name)]
        assert cpu[1].startswith("a trace value was not finite: ")
        assert gpu == cpu
        return
    assert_both_near(gpu, cpu, exact)
    assert (gpu[0] != cpu[0]) == on_device
