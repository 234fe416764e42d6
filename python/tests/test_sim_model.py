"""SimExpr, SimModel and StochasticSystem: building terms, checking models,
evaluation guards, draw order and simulation."""
import math
import textwrap

import pytest

import stats_rng_model as model
from helpers import run_in_thread, run_on_small_stack
from korvel import EvaluationError, KorvelError, NoiseModel, SimExpr, SimModel, StochasticSystem

inf, nan = math.inf, math.nan
x = SimExpr.prev(0)
y = SimExpr.prev(1)


def walk(horizon=10, dt=0.1):
    return SimModel(["x"], dt, horizon, [SimExpr.constant(0)], [x + SimExpr.noise(0)], [NoiseModel.gaussian(0, 1)])


def test_classes_without_constructor():
    for cls in (SimExpr, StochasticSystem):
        with pytest.raises(TypeError, match=rf"cannot create '(builtins|_korvel)\.{cls.__name__}' instances"):
            cls()


@pytest.mark.parametrize("make, text", [
    (lambda: x * 0.9 + SimExpr.noise(0), "SimExpr(Add(Mul(Prev(0), Const(0.9)), Noise(0)))"),
    (lambda: SimExpr.time().sin(), 'SimExpr(Call("sin", [Time]))'),
    (lambda: 2 - x, "SimExpr(Sub(Const(2.0), Prev(0)))"),
    (lambda: 1 / x, "SimExpr(Div(Const(1.0), Prev(0)))"),
    (lambda: 3 * x, "SimExpr(Mul(Const(3.0), Prev(0)))"),
    (lambda: 0.5 + x, "SimExpr(Add(Const(0.5), Prev(0)))"),
    (lambda: x / y - x, "SimExpr(Sub(Div(Prev(0), Prev(1)), Prev(0)))"),
    (lambda: abs(x), 'SimExpr(Call("abs", [Prev(0)]))'),
    (lambda: x.min(3), 'SimExpr(Call("min", [Prev(0), Const(3.0)]))'),
    (lambda: x.max(y), 'SimExpr(Call("max", [Prev(0), Prev(1)]))'),
    (lambda: x.cos().tan().sqrt().exp().log().ln().floor().ceil(),
     'SimExpr(Call("ceil", [Call("floor", [Call("ln", [Call("log", [Call("exp", [Call("sqrt", [Call("tan", '
     '[Call("cos", [Prev(0)])])])])])])])]))'),
    (lambda: x.call('a"b\\c\n\r\t\0\x07'), 'SimExpr(Call("a\\"b\\\\c\\n\\r\\t\\0\\u{7}", [Prev(0)]))'),
    (lambda: SimExpr.constant(1e-7) + SimExpr.constant(1e16), "SimExpr(Add(Const(1e-7), Const(1e16)))"),
    (lambda: SimExpr.constant(nan) * SimExpr.constant(-inf), "SimExpr(Mul(Const(NaN), Const(-inf)))"),
    (lambda: SimExpr.prev(2**64 - 1), "SimExpr(Prev(18446744073709551615))"),
    (lambda: SimExpr.noise(True), "SimExpr(Noise(1))"),
])
def test_terms_and_their_repr(make, text):
    assert repr(make()) == text


def test_operands_stay_usable_and_identity_is_equality():
    a = x + 1
    b = a * a
    assert repr(a) == "SimExpr(Add(Prev(0), Const(1.0)))"
    assert repr(b) == "SimExpr(Mul(Add(Prev(0), Const(1.0)), Add(Prev(0), Const(1.0))))"
    assert x == x and x != SimExpr.prev(0)
    assert hash(x) == hash(x)


@pytest.mark.parametrize("call, exc, message", [
    (lambda: SimExpr.prev(1.0), TypeError, "argument 'index'"),
    (lambda: SimExpr.prev("0"), TypeError, "argument 'index'"),
    (lambda: SimExpr.prev(-1), OverflowError, "can't convert negative int to unsigned"),
    (lambda: SimExpr.noise(2**64), OverflowError, "int too big to convert"),
    (lambda: SimExpr.constant("a"), TypeError, "argument 'value'"),
    (lambda: x.call(3), TypeError, "argument 'name'"),
    (lambda: x * "a", TypeError, "expected a sim expression or a number"),
    (lambda: "a" * x, TypeError, "expected a sim expression or a number"),
    (lambda: x + None, TypeError, "expected a sim expression or a number"),
    (lambda: x.min("a"), TypeError, "expected a sim expression or a number"),
    (lambda: x.max(10**400), TypeError, "expected a sim expression or a number"),
    (lambda: -x, TypeError, "bad operand"),
    (lambda: x ** 2, TypeError, "unsupported operand"),
    (lambda: x < 1, TypeError, "not supported"),
])
def test_argument_errors(call, exc, message):
    with pytest.raises(exc, match=message):
        call()


# ---------------------------------------------------------------------------
# SimModel checks.

MODEL_ERRORS = [
    (dict(variables=["a", "a"], dt=0.0, horizon=0), "dt must be finite and positive, got 0"),
    (dict(dt=-1.0), "dt must be finite and positive, got -1"),
    (dict(dt=-0.5), "dt must be finite and positive, got -0.5"),
    (dict(dt=nan), "dt must be finite and positive, got NaN"),
    (dict(dt=inf), "dt must be finite and positive, got inf"),
    (dict(horizon=0), "horizon must be positive"),
    (dict(variables=[], init=[], advance=[]), "at least one variable is required"),
    (dict(variables=["a", "b", "a", "b"]), "variable names must be unique, but `a` is repeated"),
    (dict(variables=["a", "b"], advance=[x, y, x]),
     "init and advance each need one expression per variable, got 1 and 3 for 2 variables"),
    (dict(init=[SimExpr.prev(0)]), "an init expression cannot read Prev; the initial state has no previous step"),
    (dict(variables=["a", "b"], init=[SimExpr.time(), 1 + SimExpr.time()], advance=[x, SimExpr.prev(2)]),
     "Prev(2) is out of range for 2 variables"),
    (dict(noise=[], advance=[SimExpr.noise(0)]), "Noise(0) is out of range for 0 noise sources"),
    (dict(advance=[x.call("pow")]), "`pow` takes 2 argument(s), got 1"),
    (dict(advance=[x.call("sinh")]), "unknown function `sinh`"),
    (dict(advance=[x.call("Sin")]), "unknown function `Sin`"),
    (dict(advance=[SimExpr.noise(3) + SimExpr.prev(3)]), "Noise(3) is out of range for 1 noise sources"),
    (dict(init=[SimExpr.noise(4)], advance=[SimExpr.prev(9)]), "Noise(4) is out of range for 1 noise sources"),
]


@pytest.mark.parametrize("changes, message", MODEL_ERRORS)
def test_model_checks_in_order(changes, message):
    args = dict(variables=["x"], dt=0.1, horizon=5, init=[SimExpr.constant(0)], advance=[x],
                noise=[NoiseModel.gaussian(0, 1)])
    args.update(changes)
    with pytest.raises(EvaluationError) as info:
        SimModel(**args)
    assert info.value.args == ("invalid sim model configuration: " + message,)


@pytest.mark.parametrize("args, exc, name", [
    (("x", 1.0, 1, [x], [x], []), TypeError, "variables"),
    ((["x"], "a", 1, [x], [x], []), TypeError, "dt"),
    ((["x"], 1.0, -1, [x], [x], []), OverflowError, None),
    ((["x"], 1.0, 1.0, [x], [x], []), TypeError, "horizon"),
    ((["x"], 1.0, 1, [1.0], [x], []), TypeError, "init"),
    ((["x"], 1.0, 1, [x], x, []), TypeError, "advance"),
    ((["x"], 1.0, 1, [x], [x], [x]), TypeError, "noise"),
])
def test_model_argument_errors(args, exc, name):
    with pytest.raises(exc, match=None if name is None else f"argument '{name}'"):
        SimModel(*args)
    with pytest.raises(TypeError):
        SimModel(["x"], 1.0, 1, [x], [x])


def test_model_and_system_attributes():
    m = SimModel(["b", 'q"1'], 0.25, 7, [SimExpr.constant(0)] * 2, [x, y], [])
    assert (m.variables, m.dt, m.horizon) == (["b", 'q"1'], 0.25, 7)
    assert repr(m) == 'SimModel(variables=["b", "q\\"1"], horizon=7)'
    s = m.to_stochastic_system()
    assert isinstance(s, StochasticSystem)
    assert (s.variables, s.dt, s.horizon) == (["b", 'q"1'], 0.25, 7)
    assert repr(s) == 'StochasticSystem(variables=["b", "q\\"1"])'
    with pytest.raises(AttributeError):
        m.dt = 1.0


# ---------------------------------------------------------------------------
# Simulation.

def test_walk_simulates_accumulated_times_and_seeded_draws():
    m = walk()
    t = m.simulate(42)
    assert len(t) == 11
    expected, acc = [], 0.0
    for _ in range(11):
        expected.append(acc)
        acc = acc + 0.1
    assert t.times.tolist() == expected
    rng, value, values = model.Rng(42), 0.0, []
    for _ in range(11):
        values.append(value)
        value = value + model.sample(("gaussian", 0.0, 1.0), rng)
    assert t["x"].tolist() == values
    assert m.simulate().times.tolist() == t.times.tolist() and m.simulate()["x"].tolist() == values
    system = m.to_stochastic_system()
    assert system.simulate(42)["x"].tolist() == values
    assert system.simulate(seed=7)["x"].tolist() == m.simulate(seed=7)["x"].tolist()
    assert m.simulate(43)["x"].tolist() != values


def test_horizon_one_and_time_of_the_advanced_state():
    m = SimModel(["t", "u"], 0.5, 1, [SimExpr.time(), SimExpr.constant(7)], [SimExpr.time(), x], [])
    t = m.simulate()
    assert t.times.tolist() == [0.0, 0.5]
    assert t["t"].tolist() == [0.0, 0.0]
    assert t["u"].tolist() == [7.0, 0.0]
    t3 = SimModel(["t"], 0.5, 3, [SimExpr.time()], [SimExpr.time()], []).simulate()
    assert t3["t"].tolist() == [0.0, 0.0, 0.5, 1.0]


def first_value(expr):
    return SimModel(["v"], 1.0, 1, [expr], [x], []).simulate()["v"][0]


C = SimExpr.constant


@pytest.mark.parametrize("expr, value", [
    (C(5) / 0, 1e38),
    (C(-5) / 1e-10, 1e38),
    (C(-5) / -1e-10, 1e38),
    (C(1) / 4, 0.25),
    (C(100).exp(), math.exp(87)),
    (C(-100).exp(), math.exp(-87)),
    (C(0).log(), -38.0),
    (C(-1).ln(), math.log(1e-38)),
    (C(nan).ln(), math.log(1e-38)),
    (C(-4).sqrt(), 0.0),
    (C(nan).sqrt(), 0.0),
    (C(nan).min(3), 3.0),
    (C(2).max(nan), 2.0),
    (C(2).min(5).max(1), 2.0),
    (abs(C(-3)), 3.0),
    (C(-1.5).floor(), -2.0),
    (C(-1.5).ceil(), -1.0),
    (C(0).cos(), 1.0),
    (C(1).sin(), math.sin(1)),
    (C(1).tan(), math.tan(1)),
])
def test_evaluation_guards_and_functions(expr, value):
    assert first_value(expr) == value


@pytest.mark.parametrize("init, advance, message", [
    (C(nan), x, "a trace value was not finite: NaN"),
    (C(1e200), x * 1e200, "a trace value was not finite: inf"),
    (C(nan) / 1, x, "a trace value was not finite: NaN"),
    (C(1).exp(), x, None),
])
def test_non_finite_values_fail_the_simulation(init, advance, message):
    m = SimModel(["v"], 1.0, 2, [init], [advance], [])
    if message is None:
        m.simulate()
        return
    for sim in (m.simulate, m.to_stochastic_system().simulate):
        with pytest.raises(EvaluationError) as info:
            sim()
        assert info.value.args == (message,)


def test_non_finite_time_fails_the_simulation():
    m = SimModel(["v"], 1e308, 2, [C(0)], [x], [])
    with pytest.raises(EvaluationError) as info:
        m.simulate()
    assert info.value.args == ("a trace time was not finite: inf",)


def test_draws_follow_evaluation_order():
    noise = [NoiseModel.gaussian(0, 1), NoiseModel.uniform(10, 20)]
    n0, n1 = SimExpr.noise(0), SimExpr.noise(1)
    g, u = ("gaussian", 0.0, 1.0), ("uniform", 10.0, 20.0)

    def drawn(expr):
        return SimModel(["v"], 1.0, 1, [expr], [x], noise).simulate(5)["v"][0]

    rng = model.Rng(5)
    a = model.sample(g, rng)
    b = model.sample(u, rng)
    assert drawn(n0 - n1) == a - b
    rng = model.Rng(5)
    b2 = model.sample(u, rng)
    a2 = model.sample(g, rng)
    assert drawn(n1 - n0) == b2 - a2
    rng = model.Rng(5)
    first = model.sample(g, rng)
    second = model.sample(g, rng)
    assert drawn(n0 + n0) == first + second
    # init expressions in list order, then each step's advance expressions in list order
    m = SimModel(["p", "q"], 1.0, 1, [n0, n1], [n1 + SimExpr.prev(1), n0], noise)
    rng = model.Rng(9)
    p0, q0 = model.sample(g, rng), model.sample(u, rng)
    p1, q1 = model.sample(u, rng) + q0, model.sample(g, rng)
    t = m.simulate(9)
    assert t["p"].tolist() == [p0, p1] and t["q"].tolist() == [q0, q1]


def test_huge_horizon_is_a_memory_error():
    for horizon in (2**64 - 1, 2**60, 2**58, 2**36):
        m = SimModel(["v"], 1.0, horizon, [C(0)], [x], [])
        with pytest.raises(MemoryError):
            m.simulate()
        with pytest.raises(MemoryError):
            m.to_stochastic_system().simulate()


def test_system_is_bound_to_its_thread():
    system = walk().to_stochastic_system()
    out = run_in_thread(lambda: system.simulate())
    assert "error" in out and not isinstance(out["error"], KorvelError)
    assert "StochasticSystem" in str(out["error"])
    assert len(system.simulate()) == 11


DEEP = textwrap.dedent("""
    from korvel import SimExpr, SimModel

    x = SimExpr.prev(0)
    e = x
    for _ in range(100000):
        e = e + x
    r = e
    for _ in range(100000):
        r = 1 - r
    copy = e * 1
    text = repr(e)
    assert text.startswith("SimExpr(Add(Add(") and text.endswith(", Prev(0)))"), text[:40]
    assert len(repr(r)) > 100000 * 10
    m = SimModel(["x"], 1.0, 2, [SimExpr.constant(1)], [e.max(r) * 0 + x], [])
    assert m.simulate()["x"].tolist() == [1.0, 1.0, 1.0]
    assert m.to_stochastic_system().simulate()["x"].tolist() == [1.0, 1.0, 1.0]
    try:
        SimModel(["x"], 1.0, 1, [SimExpr.constant(0)], [e + SimExpr.prev(5)], [])
    except Exception as exc:
        assert "Prev(5) is out of range for 1 variables" in str(exc)
    else:
        raise AssertionError("validation passed")
    del e, r, copy, m
    print("ok")
""")


def test_deep_terms_on_a_small_stack():
    # Copy, destruction, evaluation, validation and repr of 100000-deep
    # terms built by Python loops, on a thread with a 512 KiB stack.
    r = run_on_small_stack(DEEP, stack=512 * 1024)
    assert r.returncode == 0, r.stderr[-2000:]
    assert r.stdout.strip() == "ok", r.stderr[-2000:]
