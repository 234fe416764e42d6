"""The eight enum classes: members, repr, int, comparison, hashing."""
import pytest

import _korvel

ENUMS = [
    ("TimeMode", ["Discrete", "Dense"]),
    ("Interpolation", ["Linear", "ZeroOrderHold", "CubicSpline"]),
    ("IntervalMethod", ["Wilson", "ClopperPearson", "Jeffreys", "AgrestiCoull"]),
    ("NoiseInteraction", ["Additive", "Multiplicative"]),
    ("SprtVerdict", ["AcceptH0", "AcceptH1", "Inconclusive"]),
    ("BayesVerdict", ["Holds", "Fails", "Inconclusive"]),
    ("SoftKind", ["LogSumExp", "ArithmeticGeometricMean"]),
    ("Backend", ["Auto", "Gradient", "CmaEs", "Milp"]),
]


@pytest.mark.parametrize("name, members", ENUMS, ids=[e[0] for e in ENUMS])
def test_members(name, members):
    cls = getattr(_korvel, name)
    for value, member in enumerate(members):
        m = getattr(cls, member)
        assert type(m) is cls
        assert m is getattr(cls, member)
        assert repr(m) == f"{name}.{member}" and str(m) == repr(m)
        assert int(m) == value
        assert m == value and not (m != value)
        assert m == m and bool(m)
        for other_value, other in enumerate(members):
            assert (m == getattr(cls, other)) == (value == other_value)
            assert (m != getattr(cls, other)) == (value != other_value)
    with pytest.raises(TypeError, match=f"^cannot create 'builtins.{name}' instances$"):
        cls()


@pytest.mark.parametrize("expr, expected", [
    (lambda: _korvel.TimeMode.Dense == 1, True),
    (lambda: _korvel.TimeMode.Dense == True, True),  # noqa: E712 - bool is an int
    (lambda: _korvel.TimeMode.Dense == 1.0, False),
    (lambda: _korvel.TimeMode.Dense == "Dense", False),
    (lambda: _korvel.TimeMode.Dense != 1.0, True),
    (lambda: _korvel.TimeMode.Dense == _korvel.Interpolation.ZeroOrderHold, False),
    (lambda: 1 == _korvel.TimeMode.Dense, True),
    (lambda: _korvel.TimeMode.Dense == 2**70, False),
    (lambda: _korvel.TimeMode.Discrete == None, False),  # noqa: E711
    (lambda: bool(_korvel.TimeMode.Discrete), True),
])
def test_comparisons(expr, expected):
    assert expr() is expected


@pytest.mark.parametrize("expr", [
    lambda: _korvel.TimeMode.Discrete < _korvel.TimeMode.Dense,
    lambda: _korvel.TimeMode.Dense >= 1,
    lambda: hash(_korvel.TimeMode.Dense),
    lambda: {_korvel.TimeMode.Dense},
    lambda: {_korvel.Backend.Auto: 1},
    lambda: [1, 2][_korvel.TimeMode.Dense],
    lambda: float(_korvel.TimeMode.Dense),
])
def test_refused_operations(expr):
    with pytest.raises(TypeError):
        expr()
