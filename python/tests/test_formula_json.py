"""Formula.to_json and Formula.from_json: the written form, round trips and
the reader's messages with their positions."""

import random

import pytest

from helpers import random_formula
from korvel import EvaluationError, Expr, Formula

P = '{"Predicate":{"lhs":{"Variable":"x"},"op":"Greater","rhs":{"Literal":0.0}}}'


@pytest.mark.parametrize(
    "text, json",
    [
        ("x > 0", P),
        (
            "always[0, 10](x > 0.5)",
            '{"Always":[{"lower":0.0,"upper":10.0},{"Predicate":{"lhs":{"Variable":"x"},'
            '"op":"Greater","rhs":{"Literal":0.5}}}]}',
        ),
        (
            "x > -1",
            '{"Predicate":{"lhs":{"Variable":"x"},"op":"Greater","rhs":'
            '{"Binary":["Sub",{"Literal":0.0},{"Literal":1.0}]}}}',
        ),
        (
            "min(a, b) + 1 <= f()",
            '{"Predicate":{"lhs":{"Binary":["Add",{"Call":["min",[{"Variable":"a"},{"Variable":"b"}]]},'
            '{"Literal":1.0}]},"op":"LessEqual","rhs":{"Call":["f",[]]}}}',
        ),
        ("eventually(x > 0)", '{"Eventually":[{"lower":0.0,"upper":null},' + P + "]}"),
        ("P>=0.95(x > 0)", '{"Probabilistic":["GreaterEqual",0.95,' + P + "]}"),
        ("x == 10000000000000000", '{"Predicate":{"lhs":{"Variable":"x"},"op":"Equal","rhs":{"Literal":1e+16}}}'),
        ("x != 0.0000001", '{"Predicate":{"lhs":{"Variable":"x"},"op":"NotEqual","rhs":{"Literal":1e-7}}}'),
        ("x < 123", '{"Predicate":{"lhs":{"Variable":"x"},"op":"Less","rhs":{"Literal":123.0}}}'),
    ],
)
def test_written_form(text, json):
    formula = Formula.parse(text)
    assert formula.to_json() == json
    assert str(Formula.from_json(json)) == str(formula)


def test_non_finite_numbers_are_written_as_null_and_refused_on_reading():
    formula = Expr.var("x") > Expr.constant(float("inf"))
    text = formula.to_json()
    assert text == '{"Predicate":{"lhs":{"Variable":"x"},"op":"Greater","rhs":{"Literal":null}}}'
    with pytest.raises(EvaluationError) as info:
        Formula.from_json(text)
    assert info.value.args == ("invalid formula JSON: invalid type: null, expected f64 at line 1 column 73",)


@pytest.mark.parametrize(
    "text, written",
    [
        ('{"Always":[{"lower":0},' + P + "]}", "always[0, inf](x > 0)"),
        ('{"Always":[{"upper":null,"lower":0},' + P + "]}", "always[0, inf](x > 0)"),
        ('{"Always":[{"lower":0,"upper":null,"note":1},' + P + "]}", "always[0, inf](x > 0)"),
        ('{"Always":[[1,2],' + P + "]}", "always[1, 2](x > 0)"),
        ('{"Predicate":[{"Variable":"x"},{"Greater":null},{"Literal":0}]}', "x > 0"),
        ('{"Probabilistic":["Greater",1.5,' + P + "]}", "P>1.5(x > 0)"),
        ('{"Once":[{"lower":-5,"upper":-1},' + P + "]}", "once[-5, -1](x > 0)"),
        (" \n" + P + " \t\r\n ", "x > 0"),
    ],
)
def test_reader_accepts_equivalent_forms(text, written):
    assert str(Formula.from_json(text)) == written


FORMULA_NAMES = (
    "`Predicate`, `Not`, `And`, `Or`, `Implies`, `Always`, `Eventually`, `Until`, `Next`, "
    "`Since`, `Historically`, `Once`, `Probabilistic`"
)


@pytest.mark.parametrize(
    "text, message",
    [
        ("", "EOF while parsing a value at line 1 column 0"),
        ("[1", "expected value at line 1 column 1"),
        (P + "x", "trailing characters at line 1 column 76"),
        ('{"Always":[[0],' + P + "]}", "invalid length 1, expected struct Interval with 2 elements at line 1 column 14"),
        ('{"Always":[{"upper":5},' + P + "]}", "missing field `lower` at line 1 column 22"),
        (
            '{"Once":[{"lower":5,"upper":-1},' + P + "]}",
            "invalid value: lower bound `5.0` above upper bound `-1.0`, expected an interval whose lower bound is at most "
            "its upper bound at line 1 column 31",
        ),
        (
            '{"Until":[{"lower":0},' + P + "]}",
            "invalid length 2, expected tuple variant Formula::Until with 3 elements at line 1 column 98",
        ),
        ('{"Foo":1}', "unknown variant `Foo`, expected one of " + FORMULA_NAMES + " at line 1 column 6"),
        ('{"And":[' + P + "," + P + '],"Or":[' + P + "," + P + "]}", "expected value at line 1 column 160"),
        ('{"Predicate":{"lhs":{"Variable":"x"},"lhs":{"Variable":"y"}}}', "duplicate field `lhs` at line 1 column 42"),
        ('{"Not":[' + P + "]}", "expected value at line 1 column 8"),
        ('"Not"', "invalid type: unit variant, expected newtype variant at line 1 column 5"),
        ('{"Next":\n "Not"}', "invalid type: unit variant, expected newtype variant at line 2 column 6"),
        ('{"Not":\n' + P + ",\n}", "expected value at line 2 column 75"),
        ("{\"Predicate\":{\n\"lhs\":{\"Variable\":\"x\"},\n\"op\":\"Less\"\n}}", "missing field `rhs` at line 4 column 1"),
    ],
)
def test_malformed_documents(text, message):
    with pytest.raises(EvaluationError) as info:
        Formula.from_json(text)
    assert info.value.args == ("invalid formula JSON: " + message,)


def negations(count):
    return '{"Not":' * count + P + "}" * count


def test_nesting_boundary():
    # Each negation opens one object and the predicate three: 124 negations
    # keep 127 open at once, one more is refused.
    assert Formula.from_json(negations(124)).depth == 125
    with pytest.raises(EvaluationError) as info:
        Formula.from_json(negations(125))
    assert info.value.args == ("invalid formula JSON: recursion limit exceeded at line 1 column 896",)


def test_formulas_deeper_than_the_reader_allows_are_written():
    # Every operator copies its operand, so a deep tree is built in
    # quadratic time; a few thousand levels are enough here.
    formula = Expr.var("x") > 0
    for _ in range(2000):
        formula = ~formula
    assert formula.to_json() == negations(2000)
    with pytest.raises(EvaluationError) as info:
        Formula.from_json(negations(2000))
    assert info.value.args == ("invalid formula JSON: recursion limit exceeded at line 1 column 890",)


def test_generated_formulas_round_trip():
    rng = random.Random(7)
    for _ in range(300):
        formula = random_formula(rng, rng.randrange(6))
        text = formula.to_json()
        back = Formula.from_json(text)
        assert str(back) == str(formula)
        assert back.to_json() == text
