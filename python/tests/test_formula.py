import random

import pytest

from helpers import random_formula
from korvel import EvaluationError, Expr, Formula, ParseError

x = Expr.var("x")
y = Expr.var("y")
f = Formula.parse("x > 0")
g = Formula.parse("y < 1")


# ---------------------------------------------------------------------------
# Builders and operators give the trees the parser gives.

BUILT = [
    (lambda: x > 0, "x > 0"),
    (lambda: 3 < x, "x > 3"),
    (lambda: x == 1, "x == 1"),
    (lambda: x != 1, "x != 1"),
    (lambda: x <= y, "x <= y"),
    (lambda: x + 1 > 2 * y, "x + 1 > 2 * y"),
    (lambda: (x + 1) * 2 < 0, "(x + 1) * 2 < 0"),
    (lambda: x - (y - 1) < 0, "x - (y - 1) < 0"),
    (lambda: x - y - 1 < 0, "x - y - 1 < 0"),
    (lambda: 2 ** x ** 2 > 0, "2 ^ x ^ 2 > 0"),
    (lambda: (x ** 2) ** 3 > 0, "(x ^ 2) ^ 3 > 0"),
    (lambda: -x ** 2 > 0, "0 - x ^ 2 > 0"),
    (lambda: (-x) ** 2 > 0, "(0 - x) ^ 2 > 0"),
    (lambda: 7 % x / y > 0, "7 % x / y > 0"),
    (lambda: abs(x - 1) < 0.5, "abs(x - 1) < 0.5"),
    (lambda: x.min(y).max(0) > x.sqrt(), "max(min(x, y), 0) > sqrt(x)"),
    (lambda: x.call("foo") > x.floor() + x.ceil(), "foo(x) > floor(x) + ceil(x)"),
    (lambda: x.sin() + x.cos() + x.tan() > x.exp() - x.log() - x.ln(),
     "sin(x) + cos(x) + tan(x) > exp(x) - log(x) - ln(x)"),
    (lambda: ~f, "not(x > 0)"),
    (lambda: f & g, "(x > 0 and y < 1)"),
    (lambda: f | g, "(x > 0 or y < 1)"),
    (lambda: f >> g, "(x > 0 implies y < 1)"),
    # Python's precedence: >> binds tighter than & and |.
    (lambda: f & g | ~f >> g, "((x > 0 and y < 1) or (not(x > 0) implies y < 1))"),
    (lambda: f.always(), "always[0, inf](x > 0)"),
    (lambda: f.always(1, 5), "always[1, 5](x > 0)"),
    (lambda: f.always(0, None), "always[0, inf](x > 0)"),
    (lambda: f.always(-0.0), "always[-0, inf](x > 0)"),
    (lambda: f.eventually(lower=2), "eventually[2, inf](x > 0)"),
    (lambda: f.eventually(upper=3), "eventually[0, 3](x > 0)"),
    (lambda: f.historically(2, 2), "historically[2, 2](x > 0)"),
    (lambda: f.once(True, 10), "once[1, 10](x > 0)"),
    (lambda: f.next(), "next(x > 0)"),
    (lambda: f.until(g, 0, 5), "(x > 0 until[0, 5] y < 1)"),
    (lambda: f.since(g, upper=2.5), "(x > 0 since[0, 2.5] y < 1)"),
    (lambda: f.probability(0.9), "P>=0.9(x > 0)"),
    (lambda: f.probability(0), "P>=0(x > 0)"),
    (lambda: f.probability(1, "<"), "P<1(x > 0)"),
    (lambda: f.probability(0.5, op=">"), "P>0.5(x > 0)"),
    (lambda: f.probability(0.5, "<="), "P<=0.5(x > 0)"),
    (lambda: f.until(g, 0, 5).probability(0.9), "P>=0.9((x > 0 until[0, 5] y < 1))"),
    (lambda: f.probability(0.9).probability(0.1), "P>=0.1(P>=0.9(x > 0))"),
]


@pytest.mark.parametrize("build,text", BUILT, ids=[t for _, t in BUILT])
def test_builders_print_as_the_parser_does(build, text):
    built = build()
    assert type(built) is Formula
    assert str(built) == text
    assert built.to_json() == Formula.parse(text).to_json()


def test_negative_constants_print_with_their_sign():
    built = x >= -1.5
    assert str(built) == "x >= -1.5"
    # The parser reads "-1.5" as a subtraction from 0: same value, other tree.
    assert str(Formula.parse(str(built))) == "x >= 0 - 1.5"


def test_operands_are_copied_not_shared():
    e = x + 1
    h = e > 0
    assert repr(e) == "Expr(x + 1)"
    both = h & h
    assert str(both) == "(x + 1 > 0 and x + 1 > 0)"
    assert str(h) == "x + 1 > 0"
    assert str(f.until(f)) == "(x > 0 until[0, inf] x > 0)"


# ---------------------------------------------------------------------------
# Representations.

REPRS = [
    (lambda: x + 1, "Expr(x + 1)"),
    (lambda: 1 - x, "Expr(1 - x)"),
    (lambda: -x, "Expr(0 - x)"),
    (lambda: abs(x), "Expr(abs(x))"),
    (lambda: x ** 2, "Expr(x ^ 2)"),
    (lambda: pow(x, 2, 7), "Expr(x ^ 2)"),
    (lambda: 2 ** x, "Expr(2 ^ x)"),
    (lambda: (x + 1) * 2, "Expr((x + 1) * 2)"),
    (lambda: x.min(3), "Expr(min(x, 3))"),
    (lambda: x.max(y), "Expr(max(x, y))"),
    (lambda: x.log(), "Expr(log(x))"),
    (lambda: x + True, "Expr(x + 1)"),
    (lambda: x + 0, "Expr(x + 0)"),
    (lambda: x / 1e-7, "Expr(x / 0.0000001)"),
    (lambda: x * 1e20, "Expr(x * 100000000000000000000)"),
    (lambda: Expr.constant(float("nan")), "Expr(NaN)"),
    (lambda: Expr.constant(float("-inf")), "Expr(-inf)"),
    (lambda: Expr.constant(-0.0), "Expr(-0)"),
    (lambda: Expr.constant(2), "Expr(2)"),
    (lambda: Expr.var(""), "Expr()"),
    (lambda: Expr.var("a b"), "Expr(a b)"),
    (lambda: Formula.parse("x>0"), 'Formula.parse("x > 0")'),
    (lambda: Formula.parse("G[0,5] (速度 > 1)"), 'Formula.parse("always[0, 5](速度 > 1)")'),
    (lambda: Expr.var('say "hi"') > 0, r'Formula.parse("say \"hi\" > 0")'),
    (lambda: Expr.var("back\\slash") > 0, r'Formula.parse("back\\slash > 0")'),
    (lambda: Expr.var("it's") > 0, "Formula.parse(\"it's > 0\")"),
    (lambda: Expr.var("a\tb\r\n\0") > 0, r'Formula.parse("a\tb\r\n\0 > 0")'),
    (lambda: Expr.var("\x01\x7f") > 0, r'Formula.parse("\u{1}\u{7f} > 0")'),
    (lambda: Expr.var("e\u0301") > 0, r'Formula.parse("e\u{301} > 0")'),
    (lambda: Expr.var("nb\u00a0sp") > 0, r'Formula.parse("nb\u{a0}sp > 0")'),
    (lambda: Expr.var("zw\u200bsp") > 0, r'Formula.parse("zw\u{200b}sp > 0")'),
    (lambda: Expr.var("é😀") > 0, 'Formula.parse("é😀 > 0")'),
]


@pytest.mark.parametrize("build,expected", REPRS, ids=[r for _, r in REPRS])
def test_repr(build, expected):
    assert repr(build()) == expected


def test_expr_has_no_str_of_its_own():
    assert str(x + 1) == "Expr(x + 1)"


# ---------------------------------------------------------------------------
# Properties.

@pytest.mark.parametrize("text,variables,depth,temporal", [
    ("x > 0", ["x"], 1, False),
    ("not(x > 0)", ["x"], 2, False),
    ("(b > 0 and a < 1)", ["a", "b"], 2, False),
    ("((a > 0 and b > 0) or c > 0)", ["a", "b", "c"], 3, False),
    ("(max(b, a) > 0 and a + c < 2)", ["a", "b", "c"], 2, False),
    ("a > 0 and B > 0", ["B", "a"], 2, False),
    ("f() > 1", [], 1, False),
    ("P>=0.9(always[0, 5](x > 0))", ["x"], 3, True),
    ("P>=0.9(x > 0)", ["x"], 2, False),
    ("x > 0 since y > 0", ["x", "y"], 2, True),
    ("next x > 0", ["x"], 2, True),
])
def test_properties(text, variables, depth, temporal):
    h = Formula.parse(text)
    assert h.variables == variables
    assert h.variables is not h.variables
    assert h.depth == depth
    assert h.is_temporal is temporal


def test_identity_equality_and_hashing():
    h = Formula.parse("x > 0")
    assert h == h
    assert h != Formula.parse("x > 0")
    assert hash(h) == hash(h)
    with pytest.raises(TypeError, match="unhashable"):
        hash(x)


def test_deep_builder_trees():
    h = f
    for _ in range(1000):
        h = ~h
    assert h.depth == 1001
    assert str(h).startswith("not(not(")
    e = x
    for _ in range(1000):
        e = e + 1
    assert repr(e).endswith(" + 1)")
    with pytest.raises(ParseError, match="formula nests deeper than the limit of 256"):
        Formula.parse(str(h))


# ---------------------------------------------------------------------------
# Errors.

ERRORS = [
    (lambda: f.always(5, 1), EvaluationError,
     "invalid interval configuration: interval lower bound 5 is greater than upper bound 1"),
    (lambda: f.always(-1), EvaluationError,
     "invalid interval configuration: an interval lower bound must be finite and at least 0, found -1"),
    (lambda: f.eventually(float("nan")), EvaluationError,
     "invalid interval configuration: an interval lower bound must be finite and at least 0, found NaN"),
    (lambda: f.always(0, float("inf")), EvaluationError,
     "invalid interval configuration: an interval upper bound must be finite; leave it unbounded for inf, found inf"),
    (lambda: f.until(g, 3, 2), EvaluationError,
     "invalid interval configuration: interval lower bound 3 is greater than upper bound 2"),
    (lambda: f.probability(1.5, "="), EvaluationError, "probability threshold 1.5 is outside [0, 1]"),
    (lambda: f.probability(-0.5), EvaluationError, "probability threshold -0.5 is outside [0, 1]"),
    (lambda: f.probability(float("nan")), EvaluationError, "probability threshold NaN is outside [0, 1]"),
    (lambda: f.probability(0.5, "=>"), EvaluationError,
     "probability comparison must be one of >=, >, <=, <, got '=>'"),
    (lambda: f.probability(0.5, " >="), EvaluationError,
     "probability comparison must be one of >=, >, <=, <, got ' >='"),
    (lambda: f.probability(0.5, "=="), EvaluationError,
     "probability comparison must be one of >=, >, <=, <, got '=='"),
    (lambda: Formula.parse("x = 1"), ParseError,
     "parse error at line 1, column 3: stray `=`; write `==` to compare for equality"),
    (lambda: Formula.parse("always eventually x > 0"), ParseError,
     "parse error at line 1, column 8: expected a value or `(`, found `eventually`; "
     "`F`, `finally`, and `eventually` are reserved for the eventually operator"),
    (lambda: Formula.parse("a > 0 and\n  é $"), ParseError,
     "parse error at line 2, column 5: unexpected character `$`"),
    (lambda: x + "a", TypeError, "expected an expression or a number"),
    (lambda: "a" + x, TypeError, "expected an expression or a number"),
    (lambda: x == None, TypeError, "expected an expression or a number"),  # noqa: E711
    (lambda: x < "3", TypeError, "expected an expression or a number"),
    (lambda: x * 10 ** 400, TypeError, "expected an expression or a number"),
    (lambda: x.min("a"), TypeError, "expected an expression or a number"),
    (lambda: x.max(None), TypeError, "expected an expression or a number"),
    (lambda: x ** [], TypeError, "expected an expression or a number"),
]


@pytest.mark.parametrize("call,exception,message", ERRORS, ids=[m for _, _, m in ERRORS])
def test_errors(call, exception, message):
    with pytest.raises(exception) as info:
        call()
    assert str(info.value) == message
    assert info.value.args == (message,)


@pytest.mark.parametrize("call,parameter", [
    (lambda: f.always(lower=None), "lower"),
    (lambda: f.always("0"), "lower"),
    (lambda: f.always(0, "5"), "upper"),
    (lambda: f.until("y > 0"), "other"),
    (lambda: f.since(x > 0, None), "lower"),
    (lambda: f.until(x), "other"),
    (lambda: f.probability("0.5"), "threshold"),
    (lambda: f.probability(0.5, None), "op"),
    (lambda: f.probability(0.5, 1), "op"),
    (lambda: Formula.parse(1), "text"),
    (lambda: Formula.from_json(None), "text"),
    (lambda: Expr.var(1), "name"),
    (lambda: Expr.constant("1"), "value"),
    (lambda: x.call(None), "name"),
])
def test_wrong_argument_types_name_the_parameter(call, parameter):
    with pytest.raises(TypeError, match=f"argument '{parameter}'"):
        call()


@pytest.mark.parametrize("call", [
    lambda: f & True,
    lambda: 1 | f,
    lambda: f >> "y > 0",
    lambda: f & x,
    lambda: x & f,
    lambda: x // 2,
    lambda: ~x,
    lambda: f < f,
])
def test_unsupported_operators(call):
    with pytest.raises(TypeError):
        call()


def test_no_constructors():
    for cls in (Formula, Expr):
        with pytest.raises(TypeError):
            cls()


def test_missing_and_extra_arguments():
    with pytest.raises(TypeError):
        Formula.parse()
    with pytest.raises(TypeError):
        f.next(1)
    with pytest.raises(TypeError):
        f.always(0, 1, 2)
    with pytest.raises(TypeError):
        x.min()


# ---------------------------------------------------------------------------
# JSON.

def test_generated_formulas_parse_back_from_their_printed_form():
    rng = random.Random(11)
    for i in range(300):
        h = random_formula(rng, i % 5, parsable=True)
        assert Formula.parse(str(h)).to_json() == h.to_json(), str(h)


def test_json_round_trip_of_generated_formulas():
    rng = random.Random(7)
    for i in range(300):
        h = random_formula(rng, i % 5)
        text = h.to_json()
        back = Formula.from_json(text)
        assert str(back) == str(h)
        assert back.to_json() == text
        assert Formula.from_json(text + " \n\t\r ").to_json() == text


PRED = '{"Predicate":{"lhs":{"Variable":"x"},"op":"Greater","rhs":{"Literal":0.0}}}'
UNBOUNDED = '{"lower":0,"upper":null}'


@pytest.mark.parametrize("text,message", [
    ("", "EOF while parsing a value at line 1 column 0"),
    (PRED + "x", "trailing characters at line 1 column 76"),
    ('{"Until":[' + UNBOUNDED + "," + PRED + "]}",
     "invalid length 2, expected tuple variant Formula::Until with 3 elements at line 1 column 111"),
    ('{"Foo":1}', "unknown variant `Foo`, expected one of `Predicate`, `Not`, `And`, `Or`, `Implies`, "
                  "`Always`, `Eventually`, `Until`, `Next`, `Since`, `Historically`, `Once`, `Probabilistic` "
                  "at line 1 column 6"),
    ('{"Always":[[0],' + PRED + "]}", "invalid length 1, expected struct Interval with 2 elements at line 1 column 14"),
    ('{"Always":[{"upper":5},' + PRED + "]}", "missing field `lower` at line 1 column 22"),
    ('{"Predicate":{"lhs":{"Variable":"x"},"op":"Greater","op":"Less","rhs":{"Literal":0.0}}}',
     "duplicate field `op` at line 1 column 56"),
    ('{"Predicate":[{"Variable":"x"},"Greater"]}',
     "invalid length 2, expected struct Predicate with 3 elements at line 1 column 41"),
])
def test_json_reader_faults(text, message):
    with pytest.raises(EvaluationError) as info:
        Formula.from_json(text)
    assert str(info.value) == "invalid formula JSON: " + message


def test_json_nesting_boundary():
    # Each negation adds one object; the predicate holds three nested objects.
    def nested(containers):
        nots = containers - 3
        return '{"Not":' * nots + PRED + "}" * nots

    assert Formula.from_json(nested(127)).depth == 125
    with pytest.raises(EvaluationError, match="^invalid formula JSON: recursion limit exceeded at line 1 column "):
        Formula.from_json(nested(128))


def test_json_shape_and_faults():
    assert Formula.parse("always[0, 10](x > 0.5)").to_json() == (
        '{"Always":[{"lower":0.0,"upper":10.0},{"Predicate":{"lhs":{"Variable":"x"},'
        '"op":"Greater","rhs":{"Literal":0.5}}}]}')
    for bad in ["[1", f.to_json() + "x", "", "{}"]:
        with pytest.raises(EvaluationError) as info:
            Formula.from_json(bad)
        assert str(info.value).startswith("invalid formula JSON: ")


# ---------------------------------------------------------------------------
# Docstrings and signatures.

@pytest.mark.parametrize("member,signature,doc", [
    (Formula.parse, "(text)", "Parse a formula from its textual syntax."),
    (Formula.from_json, "(text)", ""),
    (Formula.to_json, "($self)", ""),
    (Formula.always, "($self, lower=0.0, upper=None)", "Holds at every point of [lower, upper]."),
    (Formula.eventually, "($self, lower=0.0, upper=None)", "Holds at some point of [lower, upper]."),
    (Formula.historically, "($self, lower=0.0, upper=None)", "Held at every past point of [lower, upper]."),
    (Formula.once, "($self, lower=0.0, upper=None)", "Held at some past point of [lower, upper]."),
    (Formula.next, "($self)", ""),
    (Formula.until, "($self, other, lower=0.0, upper=None)", ""),
    (Formula.since, "($self, other, lower=0.0, upper=None)", ""),
    (Formula.probability, '($self, threshold, op=">=")', "Wrap the formula in a probabilistic operator."),
    (Expr.var, "(name)", "A reference to a trace variable."),
    (Expr.constant, "(value)", "A constant value."),
    (Expr.call, "($self, name)", ""),
    (Expr.min, "($self, other)", "The smaller of this term and another."),
    (Expr.max, "($self, other)", "The larger of this term and another."),
    (Expr.sqrt, "($self)", ""),
])
def test_signatures_and_docs(member, signature, doc):
    assert member.__text_signature__ == signature
    assert (member.__doc__ or "") == doc


def test_class_docs():
    assert Formula.__doc__ == "A signal temporal logic formula."
    assert Expr.__doc__ == "A term in a predicate."
    assert Formula.__module__ == "builtins"
    assert Expr.__module__ == "builtins"


def test_non_finite_constants_are_kept():
    assert str(Expr.constant(float("inf")) > 0) == "inf > 0"
    assert str(x < Expr.constant(float("nan"))) == "x < NaN"
