"""A call whose samples fail reports the error of its lowest failing sample,
whatever the number of workers: the sampling estimate (`Formula.check`), the
robustness samples of `Formula.check_distribution` and
`ChanceConstraint.validate`, each repeated in child processes pinned to one,
two and all of this process's CPUs, while the workers that start higher up
meet failures of the other sign first."""
import json
import os
import subprocess
import sys

import pytest

from korvel import (ChanceConstraint, EvaluationError, Formula, LiftingRegistry, NoiseModel, SimExpr, SimModel,
                    SmcConfig, Trace)

REPEATS = 10
SAMPLES = 40000  # below the GPU's share: every case counts on the CPU pool

# name: (loop, formula, time points, noise family and arguments, seed, the
# lowest failing sample, the sign of its overflow). Noise of scale 1e305
# overflows about one draw in 2800, of scale 1e304 one in 28000, a gaussian
# of sd 1e308 one in 14; the noise is on x = 0 of a trace, or the increments
# of a model x(t + 1) = x(t) + noise from x(0) = 0.
CASES = {
    "check, a gaussian of sd 1e308": ("check", "x > 0", 1, ("gaussian", (0.0, 1e308)), 1, 8, "-inf"),
    "check, x > 0": ("check", "x > 0", 1, ("cauchy", (0.0, 1e305)), 21242, 9238, "-inf"),
    "check, always": ("check", "always[0, 4](x > -1)", 5, ("cauchy", (0.0, 1e304)), 1240429, 15507, "inf"),
    "check_distribution, x > 0": ("check_distribution", "x > 0", 1, ("cauchy", (0.0, 1e304)), 617289, 29994,
                                  "inf"),
    "check_distribution, always": ("check_distribution", "always[0, 4](x > -1)", 5, ("cauchy", (0.0, 1e305)),
                                   4498, 2775, "-inf"),
    "validate, x < 2": ("validate", "x < 2", 5, ("cauchy", (0.0, 1e305)), 50408, 2625, "-inf"),
    "validate, always": ("validate", "always[0, 4](x > -1e300)", 5, ("cauchy", (0.0, 1e304)), 178874, 13870,
                         "inf"),
}


def parts(name):
    """The formula, the trace and lifting or the model, and the seed of a case."""
    loop, formula, points, (family, args), seed = CASES[name][:5]
    noise = getattr(NoiseModel, family)(*args)
    if loop == "validate":
        x = SimExpr.prev(0)
        model = SimModel(["x"], 1.0, points - 1, [SimExpr.constant(0.0)], [x + SimExpr.noise(0)], [noise])
        return Formula.parse(formula), model, seed
    lifting = LiftingRegistry()
    lifting.register("x", noise)
    trace = Trace([float(t) for t in range(points)], {"x": [0.0] * points})
    return Formula.parse(formula), (trace, lifting), seed


def error_of_call(name):
    """The text of the error the case's call raises."""
    loop = CASES[name][0]
    formula, subject, seed = parts(name)
    try:
        if loop == "validate":
            ChanceConstraint(formula, 0.5).validate(subject.to_stochastic_system(), SAMPLES, seed)
        else:
            p = Formula.parse("P >= 0.5 (%s)" % formula)
            getattr(p, loop)(*subject, SmcConfig(samples=SAMPLES, seed=seed))
    except EvaluationError as e:
        return str(e)
    return None


def lowest_failure(name):
    """The lowest failing sample and its error, the samples taken one after
    another on this thread: sample i lifted (or simulated) from seed + i."""
    loop = CASES[name][0]
    formula, subject, seed = parts(name)
    for i in range(SAMPLES):
        try:
            if loop == "validate":
                realization = subject.simulate(seed=seed + i)
            else:
                trace, lifting = subject
                realization = lifting.lift(trace, seed + i)
            formula.robustness(realization)
        except EvaluationError as e:
            return i, str(e)
    return None


def errors_in_this_process():
    """Each case's distinct error texts over REPEATS calls."""
    return {name: sorted({error_of_call(name) for _ in range(REPEATS)}) for name in CASES}


# The worker pool takes its size from the CPUs the process may run on when it
# first starts, so the child is pinned before it imports the library.
CHILD = """
import json, os, sys
os.sched_setaffinity(0, json.loads(sys.argv[1]))
sys.path.insert(0, sys.argv[2])
import test_failing_samples
print(json.dumps(test_failing_samples.errors_in_this_process()))
"""


@pytest.fixture(scope="module")
def pinned_errors():
    """{number of CPUs: each case's distinct error texts} from child processes
    pinned to the first CPU, the first two and all of them."""
    cpus = sorted(os.sched_getaffinity(0))
    out = {}
    for count in sorted({1, min(2, len(cpus)), len(cpus)}):
        r = subprocess.run([sys.executable, "-c", CHILD, json.dumps(cpus[:count]), os.path.dirname(__file__)],
                           capture_output=True, text=True, timeout=600)
        assert r.returncode == 0, r.stderr
        out[count] = json.loads(r.stdout)
    return out


@pytest.mark.parametrize("name", list(CASES))
def test_a_failing_call_reports_its_lowest_failing_sample_on_any_number_of_cpus(pinned_errors, name):
    first, sign = CASES[name][5:]
    assert lowest_failure(name) == (first, "a trace value was not finite: " + sign)
    for count, errors in pinned_errors.items():
        assert errors[name] == ["a trace value was not finite: " + sign], count
    assert error_of_call(name) == "a trace value was not finite: " + sign
