"""The shape of the module: version, __all__, exceptions, submodules."""
import os
import subprocess
import sys

import pytest

import _korvel
import korvel

CLASSES_BEFORE_STATS = [
    "TimeMode", "Config", "Robustness", "Interval", "Interpolation", "Trace",
    "PreparedTrace", "RingBuffer", "Expr", "Formula", "Monitor", "OnlineMonitor",
    "MultiMonitor", "FormulaBank", "ConfidenceInterval", "IntervalMethod",
    "NoiseModel", "NoiseInteraction", "LiftingRegistry", "SmcConfig", "SmcResult",
    "RobustnessDistribution", "SprtConfig", "SprtResult", "SprtVerdict",
    "BayesConfig", "BayesResult", "BayesVerdict", "SimExpr", "SimModel",
    "StochasticSystem", "RareEventConfig", "RareEventResult",
]
CLASSES_BEFORE_SYNTHESIS = [
    "SoftKind", "SmoothConfig", "Backend", "Bounds", "SystemModel",
    "SynthesisResult", "SafetyFilter", "ChanceConstraint", "ChanceReport",
    "Witness", "CmaConfig", "Controller",
]
EXPECTED_ALL = (
    ["__version__", "KorvelError", "ParseError", "SemanticError", "EvaluationError"]
    + CLASSES_BEFORE_STATS + ["stats"] + CLASSES_BEFORE_SYNTHESIS + ["synthesis"]
    + ["SpecBuilder", "GpuSplittingEstimate", "gpu"]
)


def test_version_and_docstring():
    assert _korvel.__version__ == "0.3.1"
    assert korvel.__version__ == "0.3.1"
    assert _korvel.__doc__ == ""


def test_all_lists_the_55_names_in_order():
    assert _korvel.__all__ == EXPECTED_ALL
    assert len(EXPECTED_ALL) == 55
    assert korvel.__all__ == EXPECTED_ALL
    for name in EXPECTED_ALL:
        assert getattr(korvel, name) is getattr(_korvel, name)


@pytest.mark.parametrize("name, base, doc", [
    ("KorvelError", Exception, "Base class for KORVEL errors."),
    ("ParseError", _korvel.KorvelError, "A formula failed to parse."),
    ("SemanticError", _korvel.KorvelError, "A well-formed formula means something invalid."),
    ("EvaluationError", _korvel.KorvelError, "An evaluation, data, or fit error."),
])
def test_exception_classes(name, base, doc):
    cls = getattr(_korvel, name)
    assert cls.__bases__ == (base,)
    assert cls.__module__ == "_korvel"
    assert cls.__qualname__ == name
    assert cls.__doc__ == doc
    for unrelated in (ValueError, TypeError, RuntimeError):
        assert not issubclass(cls, unrelated)


STATS = [
    ("wilson_interval", "(successes, trials, level)",
     "The Wilson score interval for `successes` out of `trials` at `level`."),
    ("clopper_pearson", "(successes, trials, level)", "The Clopper-Pearson exact interval."),
    ("jeffreys_interval", "(successes, trials, level)", None),
    ("agresti_coull", "(successes, trials, level)", None),
    ("interval", "(successes, trials, level, method=...)",
     "A confidence interval by the chosen estimator."),
    ("z_score", "(level)", "The standard normal quantile at `level`."),
    ("chernoff_hoeffding_samples", "(epsilon, delta)",
     "The Chernoff-Hoeffding sample count for error `epsilon` at confidence `1 - delta`."),
    ("wilson_samples", "(epsilon, level)",
     "The Wilson sample count for a half-width `epsilon` at the given level."),
]
SYNTHESIS = [
    ("soft_min", "(values, temperature)",
     "The smooth (differentiable) minimum of `values` at `temperature`."),
    ("soft_max", "(values, temperature)",
     "The smooth (differentiable) maximum of `values` at `temperature`."),
    ("solve_qp", "(p, q, g, h, max_iters=200)",
     "Solve the small quadratic program `min 1/2 uPu + qu` subject to `Gu <= h`."),
    ("solve_spd", "(matrix, rhs)", "Solve `A x = b` for a symmetric positive-definite `A`."),
    ("symmetric_eigen", "(matrix)",
     "The eigenvalues, then the eigenvectors as rows, of a symmetric matrix."),
    ("synthesize",
     "(model, spec, bounds=None, smooth=None, backend=..., max_iters=0, population=0)",
     "Synthesize an input sequence that satisfies `spec` on `model`."),
]
GPU = [
    ("is_available", "()",
     "Whether a compatible GPU device is available for the accelerated paths."),
]


@pytest.mark.parametrize("module_name, functions", [
    ("stats", STATS), ("synthesis", SYNTHESIS), ("gpu", GPU),
])
def test_submodule_function_records(module_name, functions):
    sub = getattr(_korvel, module_name)
    assert sub.__name__ == module_name
    assert sub.__all__ == [name for name, _, _ in functions]
    for name, signature, doc in functions:
        f = getattr(sub, name)
        assert f.__name__ == name
        assert f.__module__ == module_name
        assert f.__self__ is sub
        assert f.__text_signature__ == signature
        assert f.__doc__ == doc


def test_submodules_are_attributes_only():
    from _korvel import stats  # noqa: F401
    assert "_korvel.stats" not in sys.modules
    with pytest.raises(ImportError):
        import _korvel.stats  # noqa: F401


def test_no_argument_function_refuses_arguments():
    with pytest.raises(TypeError):
        _korvel.gpu.is_available(1)


def run_python(code):
    env = dict(os.environ)
    return subprocess.run([sys.executable, "-c", code], env=env, capture_output=True,
                          text=True, timeout=60)


def test_second_initialisation_fails_and_first_module_stays_valid():
    r = run_python(
        "import sys, _korvel\n"
        "old = _korvel\n"
        "del sys.modules['_korvel']\n"
        "try:\n"
        "    import _korvel\n"
        "except ImportError as e:\n"
        "    print('ImportError', 'once per interpreter process' in str(e))\n"
        "print(old.__version__, len(old.__all__), repr(old.TimeMode.Dense))\n")
    assert r.returncode == 0, r.stderr
    assert r.stdout.split("\n")[:2] == ["ImportError True", "0.3.1 55 TimeMode.Dense"]
