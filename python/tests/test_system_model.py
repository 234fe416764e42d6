"""SystemModel.linear: argument conversion, the validation order and texts,
and the input dimension of the model."""
import math

import numpy as np
import pytest

from korvel import EvaluationError, SystemModel

PREFIX = "invalid synthesis configuration: "
GOOD = dict(a=[[1.0, 0.0], [0.0, 1.0]], b=[[1.0], [0.0]], x0=[0.0, 0.0], variables=["x", "y"],
            dt=0.5, horizon=2)


def linear(**changes):
    args = dict(GOOD)
    args.update(changes)
    return SystemModel.linear(**args)


@pytest.mark.parametrize("changes, message", [
    # The empty state is reported whatever else is wrong.
    (dict(x0=[], a=[], dt=math.nan), "the initial state must have at least one component"),
    # The column count shown is that of the first row.
    (dict(a=[[1.0, 0.0], [1.0]]), "A must be 2x2 to match the 2-component state, but it is 2x2"),
    (dict(a=[]), "A must be 2x2 to match the 2-component state, but it is 0x0"),
    (dict(a=[[1.0], [1.0], [1.0]], b=[]), "A must be 2x2 to match the 2-component state, but it is 3x1"),
    (dict(b=[[1.0], [1.0, 2.0]]), "B must have 2 rows, one per state, each the same width, but it has 2 rows"),
    (dict(b=[[1.0]], variables=[]),
     "B must have 2 rows, one per state, each the same width, but it has 1 rows"),
    (dict(variables=["x", "y", "z"], dt=0.0),
     "there must be one variable name per state component: 2 expected, 3 given"),
    (dict(dt=0.0, horizon=0), "dt must be finite and positive"),
    (dict(dt=-1.0), "dt must be finite and positive"),
    (dict(dt=math.nan), "dt must be finite and positive"),
    (dict(dt=math.inf), "dt must be finite and positive"),
    (dict(dt=-math.inf), "dt must be finite and positive"),
    (dict(horizon=0), "horizon must be positive"),
])
def test_validation_order_and_messages(changes, message):
    with pytest.raises(EvaluationError) as e:
        linear(**changes)
    assert e.value.args == (PREFIX + message,)


@pytest.mark.parametrize("changes, dimension", [
    ({}, 2),
    (dict(b=[[], []]), 0),  # input width 0: only the empty packed input is valid
    (dict(b=[[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]], horizon=7), 21),
    (dict(dt=5e-324), 2),  # the smallest subnormal is positive
    (dict(variables=["x", "x"]), 2),  # names need not be distinct
    (dict(a=np.eye(2), b=np.ones((2, 1)), x0=np.zeros(2), dt=np.float64(0.1), horizon=np.uint8(3)), 3),
    (dict(a=((1, 0), (0, 1)), x0=(1, 2), variables=("p", "v")), 2),
])
def test_input_dimension(changes, dimension):
    m = linear(**changes)
    assert m.input_dimension == dimension
    assert type(m.input_dimension) is int


def test_integrator_example():
    m = SystemModel.linear([[1.0]], [[1.0]], [0.0], ["x"], 0.5, 3)
    assert m.input_dimension == 3


@pytest.mark.parametrize("changes, name, kind", [
    (dict(a="ab"), "a", TypeError),
    (dict(a=["ab"]), "a", TypeError),
    (dict(a=[[1.0, "x"], [0.0, 1.0]]), "a", TypeError),
    (dict(b=1.0), "b", TypeError),
    (dict(x0="1"), "x0", TypeError),
    (dict(variables="xy"), "variables", TypeError),
    (dict(variables=["x", 1]), "variables", TypeError),
    (dict(dt="0.5"), "dt", TypeError),
    (dict(horizon=1.0), "horizon", TypeError),
    (dict(horizon=-1), None, OverflowError),
    (dict(horizon=2**64), None, OverflowError),
])
def test_argument_errors(changes, name, kind):
    with pytest.raises(kind) as e:
        linear(**changes)
    assert type(e.value) is kind
    if name is not None:
        assert str(e.value).startswith(f"argument '{name}': ")


def test_conversion_failures_come_before_validation():
    # An empty state would fail validation, but the bad horizon is found first.
    with pytest.raises(OverflowError):
        linear(x0=[], horizon=-1)


def test_class_shape():
    assert SystemModel.linear.__doc__ == (
        "A linear time-invariant model x_{t+1} = A x_t + B u_t over `horizon` steps.")
    assert SystemModel.linear.__text_signature__ == "(a, b, x0, variables, dt, horizon)"
    with pytest.raises(TypeError):
        SystemModel()
    m = linear()
    with pytest.raises(AttributeError):
        m.input_dimension = 3
    assert repr(m).startswith("<builtins.SystemModel object at ")


def test_missing_arguments_are_named_in_declaration_order():
    with pytest.raises(TypeError) as e:
        SystemModel.linear([[1.0]], [[1.0]], [0.0])
    assert str(e.value) == (
        "SystemModel.linear() missing 3 required positional arguments: 'variables', 'dt', and 'horizon'")
