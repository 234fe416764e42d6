"""The device's 32-bit samplers where their draws leave the CPU's law: a
log-normal whose 32-bit exponent takes 64 values per sigma, a gamma of shape
4e6 whose acceptance test the device's log moves, a binomial whose trials are
consecutive outputs of one xorshift32 stream, a Student t of df 0.2 whose
gamma draw flushes to the kernel's floor. Each goes to the CPU pool, and a
neighbour of the same family with ordinary parameters keeps counting on the
device; both held against their exact probabilities at 10^6 samples, where
the device's counts of the four were 8 to 162 standard errors off.
The binomial's limit, 2^26 trials over the run, is held with one trial count
on each side of it."""
import math

import pytest

from test_gpu_sampling import assert_both_near, pytestmark, run_cases  # noqa: F401 (skips without a device)

stats = pytest.importorskip("scipy.stats")
norm, gamma, binom, student_t = stats.norm, stats.gamma, stats.binom, stats.t

SAMPLES = 1000000
EXP_80 = 5.540656201772039e34  # exp(80 + 6.1e-6)

# name: (formula, noise of x as (family, arguments), exact probability,
# whether the device counts); x is recorded as 0
CASES = {
    "log_normal(80, 4.9e-4)": ("x > %r" % EXP_80, ("log_normal", (80.0, 4.9e-4)),
                               norm.sf((math.log(EXP_80) - 80.0) / 4.9e-4), False),
    "log_normal(80, 0.25)": ("x > %r" % EXP_80, ("log_normal", (80.0, 0.25)),
                             norm.sf((math.log(EXP_80) - 80.0) / 0.25), True),
    "gamma(4e6, 1)": ("x > 3997437.016", ("gamma", (4e6, 1.0)), gamma.sf(3997437.016, 4e6), False),
    "gamma(2048, 1)": ("x > 1990.2219", ("gamma", (2048.0, 1.0)), gamma.sf(1990.2219, 2048.0), True),
    # binomial(262144, 0.5) against x < 130234.5 (2.6e-4 on the device,
    # 5.35e-4 exact) meets the same limit at every run the device takes; the
    # CPU pool counts its 2.6e11 trials at 10^6 samples for minutes, so the
    # limit is held here on either side of it, and that draw's refusal in
    # the kernel's decline rules. 67 and 68 trials over 10^6 samples: 6.7e7
    # and 6.8e7 trials, either side of 2^26.
    "binomial(67, 0.5)": ("x < 21.5", ("binomial", (67, 0.5)), binom.cdf(21, 67, 0.5), True),
    "binomial(68, 0.5)": ("x < 21.5", ("binomial", (68, 0.5)), binom.cdf(21, 68, 0.5), False),
    "student_t(0.2, 0, 1)": ("abs(x) < 1e30", ("student_t", (0.2, 0.0, 1.0)), 1.0 - 2.0 * student_t.sf(1e30, 0.2),
                             False),
    "student_t(1, 0, 1)": ("abs(x) < 1000", ("student_t", (1.0, 0.0, 1.0)), 1.0 - 2.0 * student_t.sf(1e3, 1.0),
                           True),
}


@pytest.fixture(scope="module")
def runs():
    spec = {name: (c[0], {"x": [0.0]}, c[1], None) for name, c in CASES.items()}
    got = run_cases(spec, SAMPLES)
    assert (got["gpu"]["available"], got["cpu"]["available"]) == (True, False)
    return got


@pytest.mark.parametrize("name", list(CASES))
def test_each_sampler_keeps_the_cpu_law_or_hands_over(runs, name):
    exact, on_device = CASES[name][2], CASES[name][3]
    gpu, cpu = runs["gpu"][name], runs["cpu"][name]
    for satisfactions, probability in (gpu, cpu):
        assert satisfactions == round(probability * SAMPLES)
    # The floor: a probability of 1 - 7.5e-7 has a standard error of 8.7e-7
    # at 10^6 samples, below one sample.
    assert_both_near(gpu, cpu, exact, se_floor=1.0 / SAMPLES, samples=SAMPLES)
    if on_device:
        assert gpu[0] != cpu[0]  # the device's generator is not the CPU pool's
    else:
        assert gpu == cpu  # handed to the CPU pool
