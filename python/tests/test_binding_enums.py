"""The eight enum classes: members, repr, int, comparison, hashing."""
import pytest

import _korvel


def enum_classes():
    """Every class of the module whose attributes include members of itself."""
    return {name: cls for name, cls in vars(_korvel).items()
            if isinstance(cls, type) and any(type(v) is cls for v in vars(cls).values())}


def members_of(cls):
    return [v for v in vars(cls).values() if type(v) is cls]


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


def test_the_member_table_covers_every_enum_class():
    assert sorted(enum_classes()) == sorted(name for name, _ in ENUMS)


@pytest.mark.parametrize("name", sorted(enum_classes()))
def test_members_hash_as_their_values(name):
    cls = enum_classes()[name]
    members = members_of(cls)
    for m in members:
        assert hash(m) == hash(int(m))
    # Equal to its value with the same hash, a member and its value are one key.
    by_member = {m: int(m) for m in members}
    assert len(by_member) == len(members)
    assert all(by_member[m] == int(m) and by_member[int(m)] == int(m) for m in members)
    assert set(members) | {int(m) for m in members} == set(members)
    assert all(m in set(members) and int(m) in set(members) for m in members)
    # Members of different classes with one value are unequal, so both stay.
    other = _korvel.TimeMode if cls is not _korvel.TimeMode else _korvel.Backend
    assert len({m: 0 for m in members} | {o: 1 for o in members_of(other)}) == len(members) + len(members_of(other))


def test_a_new_member_object_finds_its_key():
    table = {_korvel.IntervalMethod.Jeffreys: "jeffreys"}
    config = _korvel.SmcConfig(method=_korvel.IntervalMethod.Jeffreys)
    assert config.method is not _korvel.IntervalMethod.Jeffreys
    assert table[config.method] == "jeffreys"
    assert config.method in {_korvel.IntervalMethod.Jeffreys}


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
    lambda: [1, 2][_korvel.TimeMode.Dense],
    lambda: float(_korvel.TimeMode.Dense),
])
def test_refused_operations(expr):
    with pytest.raises(TypeError):
        expr()
