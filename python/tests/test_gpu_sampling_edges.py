"""More estimates at the edges of 32-bit evaluation, each held against its
exact probability (or the CPU's error) in the GPU process and in the CPU
process of test_gpu_sampling: guarded functions inside other operations and
temporal windows, the exponential's clamp from below, powers of negative
bases and of 0, noise that 32 bits cannot resolve for the heavy-tailed and
the bounded families, a threshold half a 32-bit step from its 64-bit place,
draws past the 32-bit range and divisors past it. Whether the device counts
or hands the estimate to the CPU pool is left open: either way the count
must be one of the CPU's law."""
import math

import pytest

from test_gpu_sampling import SAMPLES, assert_both_near, pytestmark, run_cases  # noqa: F401 (skips without a device)

stats = pytest.importorskip("scipy.stats")
norm = stats.norm
N01 = ("gaussian", (0.0, 1.0))

# name: (formula, recorded values (a list per variable, one value per
# second), noise of x, noise of y or None, exact probability or None where
# the CPU raises division by zero)
CASES = {
    # guarded functions whose guarded value reaches the verdict through other operations
    "max(sqrt(x), -1)": ("max(sqrt(x), -1) < -0.5", {"x": [0.0]}, N01, None, 0.5),
    "sqrt(x) >= 0 or y > 0": ("sqrt(x) >= 0 or y > 0", {"x": [0.0], "y": [0.0]}, N01, N01, 0.75),
    "ln(x) > -100": ("ln(x) > -100", {"x": [0.0]}, N01, None, 0.5),
    "ln of values below 1e-38": ("ln(x) < -88", {"x": [0.0]}, ("uniform", (1e-45, 1e-38)), None,
                                 (math.exp(-88.0) - 1e-45) / (1e-38 - 1e-45)),
    "eventually ln over 3 samples": ("eventually (ln(x) > -100)", {"x": [0.0] * 3}, N01, None, 0.875),
    # the exponential's clamp: past 87 above, below -87
    "always exp past 87": ("always (exp(x) > 8e37)", {"x": [87.5, 87.5]}, ("gaussian", (0.0, 0.1)), None,
                           norm.sf((math.log(8e37) - 87.5) / 0.1) ** 2),
    "exp below -87": ("exp(x) < 1.5e-38", {"x": [-88.0]}, N01, None, norm.cdf(math.log(1.5e-38) + 88.0)),
    "exp below -87, scaled": ("exp(x) * 1e30 > 1e-10", {"x": [-95.0]}, N01, None,
                              norm.sf(math.log(1e-40) + 95.0)),
    # powers: a negative base with a negative exponent, 0 to a negative power
    "x ^ -1 of a negative base": ("x ^ -1 < 0", {"x": [0.0]}, N01, None, 0.5),
    "0 ^ -2": ("x ^ -2 > 1e30", {"x": [0.0]}, ("poisson", (0.7,)), None, math.exp(-0.7)),
    # noise 32 bits cannot resolve around the recorded value
    "1 + cauchy(0, 1e-10)": ("x > 1.0000000001", {"x": [1.0]}, ("cauchy", (0.0, 1e-10)), None, 0.25),
    "1 + student_t(3, 0, 1e-10)": ("x > 1.0000000001", {"x": [1.0]}, ("student_t", (3.0, 0.0, 1e-10)), None,
                                   stats.t.sf(1.0, 3.0)),
    "1 + truncated_normal(0, 1e-10, -1, 1)": ("x > 1", {"x": [1.0]}, ("truncated_normal", (0.0, 1e-10, -1.0, 1.0)),
                                              None, 0.5),
    "1 + exponential(1e8)": ("x > 1.00000001", {"x": [1.0]}, ("exponential", (1e8,)), None, math.exp(-1.0)),
    "gamma(1e14, 1)": ("x > 1e14", {"x": [0.0]}, ("gamma", (1e14, 1.0)), None, stats.gamma.sf(1e14, 1e14)),
    "1e8 + N(0, 1) minus 1e8 + N(0, 1)": ("x - y > 0.5", {"x": [1e8], "y": [1e8]}, N01, N01,
                                           norm.sf(0.5 / math.sqrt(2.0))),
    # a spread of 8 32-bit steps, the threshold half a step from its 32-bit value
    "1 + N(0, 2^-20), threshold mid-step": ("x > 1.0000010132789612", {"x": [1.0]}, ("gaussian", (0.0, 2.0 ** -20)),
                                            None, norm.sf(0.0000010132789612 / 2.0 ** -20)),
    # draws past the 32-bit range
    "log_normal(89, 1) / itself": ("x / x > 0.5", {"x": [0.0]}, ("log_normal", (89.0, 1.0)), None, 1.0),
    # a sum whose 32-bit rounding at 1e8 takes the noise's resolution, at every time of a window
    "always x + 1e8": ("always (x + y > 100000000.5)", {"x": [0.0, 0.0], "y": [1e8, 1e8]}, N01, None,
                       norm.sf(0.5) ** 2),
    # a divisor whose recorded values are past the 32-bit range
    "y - z past the 32-bit range": ("x / (y - z) > 0", {"x": [0.2], "y": [1e39], "z": [1e39]}, N01, None, None),
}


@pytest.fixture(scope="module")
def runs():
    spec = {name: (c[0], c[1], c[2], c[3]) for name, c in CASES.items()}
    got = run_cases(spec)
    assert (got["gpu"]["available"], got["cpu"]["available"]) == (True, False)
    return got


@pytest.mark.parametrize("name", list(CASES))
def test_each_count_is_one_of_the_cpu_law(runs, name):
    exact = CASES[name][4]
    gpu, cpu = runs["gpu"][name], runs["cpu"][name]
    if exact is None:
        assert cpu[0] == "EvaluationError"
        assert cpu[1].endswith("division by zero while evaluating `x / y - z`")
        assert gpu == cpu
        return
    for satisfactions, probability in (gpu, cpu):
        assert satisfactions == round(probability * SAMPLES)
    assert_both_near(gpu, cpu, exact, se_floor=1.0 / SAMPLES)
