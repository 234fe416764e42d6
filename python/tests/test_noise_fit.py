"""NoiseModel.residuals and the fits."""
import numpy as np
import pytest

from korvel import EvaluationError, NoiseInteraction, NoiseModel

N = NoiseModel
ADD, MUL = NoiseInteraction.Additive, NoiseInteraction.Multiplicative


@pytest.mark.parametrize(
    "truth, sensor, interaction, expected",
    [
        ([1, 2], [1.5, 2.5], ADD, [0.5, 0.5]),
        ([1, 2], [1.5, 2.5], MUL, [1.5, 1.25]),
        ([0, 2], [5, 3], MUL, [1.5]),
    ],
)
def test_residuals(truth, sensor, interaction, expected):
    r = N.residuals(truth, sensor, interaction)
    assert isinstance(r, np.ndarray) and r.dtype == np.float64 and r.ndim == 1
    assert r.tolist() == expected


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: N.residuals([], [], ADD), "residual computation model: need at least one calibration pair"),
        (lambda: N.residuals([1, 2, 3], [1, 2], MUL),
         "residual computation model: ground truth has 3 points but the sensor has 2"),
        (lambda: N.residuals([1e-10, 0], [1, 1], MUL),
         "residual computation model: every ground-truth value is zero, so no multiplicative residual is defined"),
        (lambda: N.fit_gaussian([5]), "Gaussian MLE model: need at least 2 samples, got 1"),
        (lambda: N.fit_gaussian([1, float("nan"), 3]), "Gaussian MLE model: sample 1 is not finite: NaN"),
        (lambda: N.fit_bootstrap_reservoir([], 5), "bootstrap reservoir model: need at least one sample"),
        (lambda: N.fit_bootstrap_reservoir([1], 0), "bootstrap reservoir model: max_samples must be positive"),
        (lambda: N.fit_bootstrap_reservoir([], 0), "bootstrap reservoir model: need at least one sample"),
        (lambda: N.fit_gaussian_mixture([], 0, 10), "Gaussian mixture model: need at least one component"),
        (lambda: N.fit_gaussian_mixture([1, 2], 3, 10),
         "Gaussian mixture model: need at least 3 samples for 3 components, got 2"),
    ],
)
def test_fit_failures(call, message):
    with pytest.raises(EvaluationError) as info:
        call()
    assert str(info.value) == "could not fit a " + message


def test_fit_gaussian():
    assert repr(N.fit_gaussian([1, 2, 3])) == repr(N.gaussian(2, 1))
    assert repr(N.fit_gaussian([4, 4])) == repr(N.gaussian(4, 0))


def test_bootstraps():
    assert repr(N.fit_bootstrap([0.5, -1])) == repr(N.bootstrap([0.5, -1]))
    assert repr(N.fit_bootstrap_reservoir([0.5, -1], 2)) == repr(N.bootstrap([0.5, -1]))
    samples = list(range(1000))
    first = N.fit_bootstrap_reservoir(samples, 10)
    assert repr(first) == repr(N.fit_bootstrap_reservoir(samples, 10))
    assert first.to_json().count(",") == 9


def test_gaussian_mixture_recovers_clusters():
    rng = np.random.default_rng(3)
    samples = np.concatenate([rng.normal(-4, 1, 3000), rng.normal(6, 0.5, 1000)])
    model = N.fit_gaussian_mixture(samples.tolist(), 2, 100)
    assert model.mean() == pytest.approx(samples.mean(), abs=0.05)
    shuffled = N.fit_gaussian_mixture(samples[::-1].tolist(), 2, 100)
    assert shuffled.mean() == pytest.approx(model.mean(), abs=1e-4)


def test_argument_conversion():
    with pytest.raises(TypeError, match="argument 'interaction'"):
        N.residuals([1], [1], 0)
    with pytest.raises(TypeError, match="argument 'samples'"):
        N.fit_gaussian("12")
    with pytest.raises(OverflowError):
        N.fit_bootstrap_reservoir([1], -1)
    assert repr(N.fit_gaussian_mixture(samples=[1, 2], components=True, max_iters=0)) == repr(
        N.mixture([1.0], [N.gaussian(1.5, 0.5)])
    )


def test_docstrings():
    assert N.residuals.__text_signature__ == "(truth, sensor, interaction)"
    assert N.fit_gaussian_mixture.__doc__ == "A Gaussian mixture fit by expectation-maximization."
