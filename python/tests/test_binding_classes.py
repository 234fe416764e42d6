"""Class objects: names, docstrings, signatures, kinds, borrows, thread binding."""
import gc
import sys

import pytest

import _korvel
import _korvel_testing as t
from helpers import run_in_thread

# name, constructor text signature (None: no constructor), description
CLASSES = [
    ("TimeMode", None, "How time between samples is read."),
    ("Config", "(time=...)", "Monitor settings."),
    ("Robustness", None, "A robustness verdict."),
    ("Interval", None, "A time span [start, end] where a property does not hold."),
    ("Interpolation", None, "How a value between two samples is read off a dense-time trace."),
    ("Trace", "(times, signals=None)", "A multivariate signal."),
    ("PreparedTrace", None, "A trace with its interpolation coefficients precomputed."),
    ("RingBuffer", "(capacity)",
     "A fixed-capacity window over the most recent samples, with rolling statistics."),
    ("Expr", None, "A term in a predicate."),
    ("Formula", None, "A signal temporal logic formula."),
    ("Monitor", "(formula, config=None)", "A monitor over one formula."),
    ("OnlineMonitor", "(formula)", "A streaming monitor that folds one timestamped sample at a time."),
    ("MultiMonitor", "()", "Several streaming formulas under one clock."),
    ("FormulaBank", "()", "A batch of named formulas evaluated together over one trace."),
    ("ConfidenceInterval", None, "A binomial proportion confidence interval at a stated level."),
    ("IntervalMethod", None, "The estimator a confidence interval is built with."),
    ("NoiseModel", None, "A fitted or declared sensor noise distribution."),
    ("NoiseInteraction", None, "How a noise draw combines with a sensor reading when lifting."),
    ("LiftingRegistry", "()", "The per-variable noise models used to lift a trace."),
    ("SmcConfig", "(samples=10000, confidence=0.95, seed=42, method=...)",
     "Settings for statistical model checking by sampling."),
    ("SmcResult", None, "The outcome of a statistical check."),
    ("RobustnessDistribution", None,
     "Summary statistics of the robustness values across the sampled ensemble."),
    ("SprtConfig", "(p0, p1, alpha=0.05, beta=0.05, max_samples=100000, seed=42)",
     "SPRT settings."),
    ("SprtResult", None, "The result of a sequential test."),
    ("SprtVerdict", None, "The verdict of a sequential probability ratio test."),
    ("BayesConfig", "(threshold, bayes_factor=100.0, max_samples=100000, seed=42)",
     "Bayesian sequential test settings."),
    ("BayesResult", None, "The result of a Bayesian test."),
    ("BayesVerdict", None, "The verdict of a Bayesian sequential test."),
    ("SimExpr", None, "A term in a declarative stochastic update."),
    ("SimModel", "(variables, dt, horizon, init, advance, noise)", "A declarative stochastic model."),
    ("StochasticSystem", None, "A stochastic system ready for sampling."),
    ("RareEventConfig", "(particles=4096, margin=0.0, seed=42)",
     "Adaptive multilevel splitting settings for rare-event estimation."),
    ("RareEventResult", None, "The outcome of a rare-event estimate."),
    ("SoftKind", None, "The soft minimum and maximum kind used by the smooth interpreter."),
    ("SmoothConfig", "(temperature=10.0, kind=...)", "Smooth-robustness settings."),
    ("Backend", None, "The optimization backend the synthesizer uses."),
    ("Bounds", "(lower, upper)", "Per-coordinate input bounds for synthesis."),
    ("SystemModel", None, "A dynamical system the synthesizer drives."),
    ("SynthesisResult", None, "The synthesized input and its robustness."),
    ("SafetyFilter", "(bounds)", "A least-restrictive safety shield."),
    ("ChanceConstraint", "(spec, probability, confidence=0.0, tightening=0.0)",
     "A probabilistic satisfaction requirement validated against a stochastic system."),
    ("ChanceReport", None, "A chance-constraint report."),
    ("Witness", None, "A witnessing trajectory."),
    ("CmaConfig", "(population=0, max_generations=300, initial_step=0.3, tol_step=1e-11, seed=42)",
     "CMA-ES settings used by the falsifier and the black-box backend."),
    ("Controller", "(model, spec, input_width, budget_ns, bounds=None, smooth=None)",
     "A receding-horizon controller that emits a control input within a deadline."),
    ("SpecBuilder", "(name)", "A premade specification, customized by variant and parameter."),
    ("GpuSplittingEstimate", None, "A fixed-effort multilevel-splitting estimate produced on the GPU."),
]


def test_the_table_covers_the_47_classes():
    names = [name for name, _, _ in CLASSES]
    assert len(names) == 47
    assert [n for n in _korvel.__all__ if isinstance(getattr(_korvel, n), type)
            and not issubclass(getattr(_korvel, n), BaseException)] == names


@pytest.mark.parametrize("name, signature, doc", CLASSES, ids=[c[0] for c in CLASSES])
def test_class_shape(name, signature, doc):
    cls = getattr(_korvel, name)
    assert cls.__module__ == "builtins"
    assert cls.__name__ == name and cls.__qualname__ == name
    assert cls.__doc__ == doc
    assert cls.__text_signature__ == signature
    assert cls.__bases__ == (object,)
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


# Classes whose constructors have not arrived refuse to be called; once their
# owner supplies one, it is the owner's to test.
@pytest.mark.parametrize("name", [c[0] for c in CLASSES if c[1] is None])
def test_classes_without_constructor_refuse_creation(name):
    cls = getattr(_korvel, name)
    with pytest.raises(TypeError) as e:
        cls()
    assert str(e.value) == f"cannot create 'builtins.{name}' instances"


def test_objects_have_no_attribute_dictionary():
    b = t.Box(1.0)
    with pytest.raises(AttributeError):
        b.unknown = 1
    with pytest.raises(AttributeError):
        t.Pair.__dict__["first"].__set__(t.make_pair(1.0, 2.0), 3.0)
    assert not hasattr(b, "__dict__")


def test_blocks_from_several_files_merge():
    b = t.Box(1.5)
    b.label = "abc"
    assert b.doubled() == 3.0          # from a second block in another file
    assert b.shout == "ABC"
    assert b.read() == 1.5             # from the first block
    assert t.Box.kind() == "static"
    assert t.Box.doubled.__text_signature__ == "()"
    assert t.Box.doubled.__doc__ == "Twice the value."


def test_slots_of_a_block():
    b = t.Box(2.0)
    b.count = 3
    assert repr(b) == "Box(2.000000)"
    assert len(b) == 3
    assert 2.0 in b and 3.0 not in b
    assert b + 1 == 3.0 and 1 + b == 3.0
    assert pow(b, 3, 7) == pow(b, 3) == (2.0, 3.0)
    with pytest.raises(TypeError):
        "x" in b


def test_operators_with_and_without_reflected_form():
    b, c = t.Box(5.0), t.Box(2.0)
    assert b - 1 == 4.0 and 1 - b == -4.0 and b - c == 3.0
    with pytest.raises(TypeError, match="unsupported operand"):
        b - "x"   # forward declines, "x" is no Box: NotImplemented
    assert b & c == 10.0
    for expr in (lambda: b & 3, lambda: 3 & b):
        with pytest.raises(TypeError, match="unsupported operand"):
            expr()


# Borrow conflicts: what runs inside a borrow, and what it meets.
@pytest.mark.parametrize("outer, inner, error", [
    ("read_during", lambda b: b.read(), None),
    ("read_during", lambda b: b.write(1.0), "Already borrowed"),
    ("write_during", lambda b: b.read(), "Already mutably borrowed"),
    ("write_during", lambda b: b.write(1.0), "Already borrowed"),
    ("read_during", lambda b: setattr(b, "value", 1.0), "Already borrowed"),
    ("write_during", lambda b: b.value, "Already mutably borrowed"),
    ("write_during", lambda b: t.box_value(b), "Already mutably borrowed"),
    ("write_during", lambda b: t.Box().copy_from(b), "Already mutably borrowed"),
])
def test_borrow_conflicts(outer, inner, error):
    b = t.Box(5.0)
    if error is None:
        assert getattr(b, outer)(lambda: inner(b)) == 5.0
    else:
        with pytest.raises(RuntimeError) as e:
            getattr(b, outer)(lambda: inner(b))
        assert str(e.value) == error
        assert type(e.value) is RuntimeError
    # every borrow is released after the call, on failure too
    b.write(6.0)
    assert b.read() == 6.0


def test_self_copy_conflicts_and_releases():
    b = t.Box(1.0)
    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        b.copy_from(b)
    b.write(2.0)
    assert b.value == 2.0


def test_thread_bound_object_used_on_another_thread_is_an_internal_fault():
    p = t.Pinned()
    assert p.poke() == 1
    out = run_in_thread(p.poke)
    err = out["error"]
    assert isinstance(err, t.InternalFault) and not isinstance(err, Exception)
    assert "_korvel_testing::Pinned is unsendable, but sent to another thread" in str(err)
    assert p.poke() == 2  # unchanged by the refused call


def test_thread_bound_object_dropped_on_another_thread_is_reported():
    reports = []
    old_hook = sys.unraisablehook
    sys.unraisablehook = lambda u: reports.append(u)
    try:
        holder = [t.Pinned()]
        run_in_thread(lambda: holder.pop() and None)
        gc.collect()
    finally:
        sys.unraisablehook = old_hook
    assert len(reports) == 1
    assert type(reports[0].exc_value) is RuntimeError
    assert str(reports[0].exc_value) == (
        "_korvel_testing::Pinned is unsendable, but is being dropped on another thread")


def test_thread_bound_object_dropped_on_its_thread_is_silent():
    reports = []
    old_hook = sys.unraisablehook
    sys.unraisablehook = lambda u: reports.append(u)
    try:
        p = t.Pinned()
        del p
        gc.collect()
    finally:
        sys.unraisablehook = old_hook
    assert reports == []


def test_mutable_objects_are_usable_from_other_threads():
    b = t.Box(4.0)
    assert run_in_thread(b.read) == {"value": 4.0}


def test_a_class_that_cannot_be_built():
    for _ in range(2):  # not cached: every use tries again
        with pytest.raises(RuntimeError) as e:
            t.build_broken()
        assert str(e.value) == "An error occurred while initializing class Broken"
        assert type(e.value.__cause__) is RuntimeError
        assert str(e.value.__cause__) == "item 'same' given twice in class Broken"


def test_object_of_a_class_that_cannot_be_built():
    reports = []
    old_hook = sys.unraisablehook
    sys.unraisablehook = lambda u: reports.append(u)
    try:
        with pytest.raises(t.InternalFault) as e:
            t.new_broken()
    finally:
        sys.unraisablehook = old_hook
    assert e.value.args == ("failed to create type object for `Broken`",)
    assert [str(r.exc_value) for r in reports] == ["An error occurred while initializing class Broken"]
