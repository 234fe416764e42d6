"""NoiseModel.to_json, from_json and from_file."""
import os

import pytest

from korvel import EvaluationError, NoiseModel

N = NoiseModel
GAUSSIAN = '{"kind":{"Gaussian":{"mean":0.0,"std_dev":1.5}}}'
MIXTURE = (
    '{"kind":{"Mixture":{"weights":[0.25,0.75],"total":1.0,"components":['
    '{"kind":{"Gaussian":{"mean":0.0,"std_dev":1.5}}},{"kind":{"Binomial":{"n":10,"p":0.25}}}]}}}'
)


def test_writes_the_documented_examples():
    g = N.gaussian(0, 1.5)
    assert g.to_json() == GAUSSIAN
    assert N.mixture([0.25, 0.75], [g, N.binomial(10, 0.25)]).to_json() == MIXTURE


@pytest.mark.parametrize("text", [GAUSSIAN, MIXTURE])
def test_round_trip(text):
    model = N.from_json(text)
    assert model.to_json() == text


def test_from_json_failures_are_evaluation_errors_with_positions():
    with pytest.raises(EvaluationError) as info:
        N.from_json('{"kind":{"Gaussian":{"mean":0}}}')
    assert str(info.value) == "invalid noise model JSON: missing field `std_dev` at line 1 column 30"
    with pytest.raises(EvaluationError) as info:
        N.from_json('{"kind":{"Gaussian":{"mean":0,"std_dev":-1}}}')
    assert str(info.value) == (
        "invalid noise model JSON: invalid Gaussian noise model: "
        "standard deviation must be non-negative, got -1"
    )


def test_text_and_path_must_be_str(tmp_path):
    with pytest.raises(TypeError, match="argument 'text'"):
        N.from_json(b"{}")
    with pytest.raises(TypeError, match="argument 'path'"):
        N.from_file(tmp_path / "m.json")


def test_from_file(tmp_path):
    good = tmp_path / "good.json"
    good.write_text(MIXTURE)
    assert N.from_file(str(good)).to_json() == MIXTURE

    bad = tmp_path / "bad.json"
    bad.write_text("{\n}")
    with pytest.raises(EvaluationError) as info:
        N.from_file(str(bad))
    assert str(info.value) == f"invalid noise model JSON in {bad}: missing field `kind` at line 2 column 1"

    missing = str(tmp_path / "missing.json")
    with pytest.raises(EvaluationError) as info:
        N.from_file(missing)
    assert str(info.value).startswith(f"could not read {missing}: ")

    with pytest.raises(EvaluationError) as info:
        N.from_file(str(tmp_path))
    assert str(info.value).startswith(f"could not read {tmp_path}: ")

    with pytest.raises(EvaluationError) as info:
        N.from_file("a\0b")
    assert str(info.value) == "could not read a\0b: path contains a NUL byte"


@pytest.mark.skipif(not os.path.exists("/dev/null"), reason="needs /dev/null")
def test_from_file_refuses_devices():
    with pytest.raises(EvaluationError, match="could not read /dev/null: not a regular file"):
        N.from_file("/dev/null")


def test_docstrings():
    assert not N.to_json.__doc__
    assert not N.from_json.__doc__
    assert N.from_file.__doc__ == "Load a model from a JSON file."
    assert N.from_file.__text_signature__ == "(path)"
