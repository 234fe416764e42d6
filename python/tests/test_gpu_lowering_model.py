"""An independent model of the WGSL the GPU sampling estimate generates.

The model below writes, from the rules of the two lowerings alone, the text
that a formula lowers to: one "let" line per node of a pointwise formula, and
one node function per temporal node with its call in evaluate_temporal. It is
compared with the library's own lowering (reached through the private test
module) for a table of formulas covering every operator, function, window
shape, next, until and since, so any drift in the generated text shows as a
line-by-line difference.
"""
import math

import pytest

_korvel_testing = pytest.importorskip("_korvel_testing")
if not hasattr(_korvel_testing, "wgsl_fragment"):
    pytest.skip("the test module has no WGSL fragment hook", allow_module_level=True)



# ---------------------------------------------------------------------------
# Formula trees of the model, and their text for the library's parser.

def lit(x):
    return ("lit", float(x))


def var(name):
    return ("var", name)


def bin_(op, a, b):
    return ("bin", op, a, b)


def call(name, *args):
    return ("call", name, list(args))


def pred(l, cmp, r):
    return ("pred", cmp, l, r)


def unary(kind, f):
    return (kind, f)


def binary(kind, a, b):
    return (kind, a, b)


def window(kind, lo, hi, f):
    return (kind, float(lo), None if hi is None else float(hi), f)


def until(lo, hi, a, b):
    return ("until", float(lo), None if hi is None else float(hi), a, b)


def since(lo, hi, a, b):
    return ("since", float(lo), None if hi is None else float(hi), a, b)


def x_gt(name, c):
    return pred(var(name), ">", lit(c))


WINDOWS = ("always", "eventually", "historically", "once")
TEMPORAL = WINDOWS + ("next", "until", "since")


def number_text(x):
    """The library's shortest round-trip text of a bound in formula text."""
    return "inf" if math.isinf(x) else repr(x)


def expr_text(e):
    kind = e[0]
    if kind == "lit":
        return repr(e[1])
    if kind == "var":
        return e[1]
    if kind == "bin":
        return "(" + expr_text(e[2]) + " " + e[1] + " " + expr_text(e[3]) + ")"
    return e[1] + "(" + ", ".join(expr_text(a) for a in e[2]) + ")"


def formula_text(f):
    kind = f[0]
    if kind == "pred":
        return expr_text(f[2]) + " " + f[1] + " " + expr_text(f[3])
    if kind == "not":
        return "not (" + formula_text(f[1]) + ")"
    if kind in ("and", "or", "implies"):
        return "(" + formula_text(f[1]) + ") " + kind + " (" + formula_text(f[2]) + ")"
    if kind == "next":
        return "next (" + formula_text(f[1]) + ")"
    if kind == "P":
        return "P>=0.9(" + formula_text(f[1]) + ")"
    hi = "inf" if f[2] is None else number_text(f[2])
    interval = "[" + number_text(f[1]) + ", " + hi + "]"
    if kind in WINDOWS:
        return kind + interval + "(" + formula_text(f[3]) + ")"
    return "(" + formula_text(f[3]) + ") " + kind + interval + " (" + formula_text(f[4]) + ")"


def variables(f, out=None):
    out = set() if out is None else out
    if f[0] == "var":
        out.add(f[1])
    elif f[0] == "lit":
        pass
    elif f[0] == "bin":
        variables(f[2], out)
        variables(f[3], out)
    elif f[0] == "call":
        for a in f[2]:
            variables(a, out)
    elif f[0] == "pred":
        variables(f[2], out)
        variables(f[3], out)
    else:
        for part in f[1:]:
            if isinstance(part, tuple):
                variables(part, out)
    return out


def is_temporal(f):
    if f[0] in TEMPORAL:
        return True
    if f[0] in ("not", "P"):
        return is_temporal(f[1])
    if f[0] in ("and", "or", "implies"):
        return is_temporal(f[1]) or is_temporal(f[2])
    return False


# ---------------------------------------------------------------------------
# The model of the two lowerings.

class Refused(Exception):
    def __init__(self, kind, text):
        super().__init__(text)
        self.kind = kind
        self.text = text


def wgsl_number(x):
    """The second number form: a fraction digit in [1e-4, 1e16) and at 0,
    else the shortest mantissa with an e exponent."""
    if math.isnan(x):
        return "NaN"
    if math.isinf(x):
        return "inf" if x > 0 else "-inf"
    text = repr(x)  # Python switches to exponents at exactly these bounds
    if "e" in text:
        mantissa, exponent = text.split("e")
        sign = "-" if exponent.startswith("-") else ""
        text = mantissa + "e" + sign + exponent.lstrip("+-").lstrip("0")
    return text


PLAIN_CALLS = {"abs", "sin", "cos", "tan", "floor", "ceil"}
CALLS = {
    "sqrt": "sqrt(sqrt_argument({0}))",
    "exp": "exp(exp_argument({0}))",
    "ln": "log(log_argument({0}))",
    "log": "log(log_argument({0})) / ln_10",
}
BINARY = {
    "+": "{0} + {1}",
    "-": "{0} - {1}",
    "*": "{0} * {1}",
    "/": "select({0} / {1}, 1e38, divisor_vanishes({1}))",
    "%": "select({0} % {1}, 0.0, divisor_vanishes({1}))",
    "^": "power({0}, {1})",
}
PREDICATES = {
    "<": ("{} - {}", "rl"), "<=": ("{} - {}", "rl"),
    ">": ("{} - {}", "lr"), ">=": ("{} - {}", "lr"),
    "==": ("-abs({} - {})", "lr"), "!=": ("abs({} - {})", "lr"),
}
CONNECTIVES = {"not": "-{0}", "and": "min({0}, {1})", "or": "max({0}, {1})", "implies": "max(-{0}, {1})"}
OPERATOR_WORDS = {k: k for k in TEMPORAL}
OPERATOR_WORDS["P"] = "P"


class Body:
    def __init__(self):
        self.lines = []
        self.counter = 0

    def let(self, text):
        name = "v%d" % self.counter
        self.counter += 1
        self.lines.append("    let %s = %s;\n" % (name, text))
        return name


def check_calls(e):
    """A call's name and argument count are checked before its arguments."""
    if e[0] == "call":
        name, n = e[1], len(e[2])
        if not ((name in PLAIN_CALLS or name in CALLS) and n == 1 or name in ("min", "max") and n == 2):
            raise Refused("UnknownFunction", name)
        for a in e[2]:
            check_calls(a)
    elif e[0] == "bin":
        check_calls(e[2])
        check_calls(e[3])


def expr_lines(e, body, names, access):
    kind = e[0]
    if kind == "lit":
        return body.let("f32(%s)" % wgsl_number(e[1]))
    if kind == "var":
        if e[1] not in names:
            raise Refused("UnknownVariable", e[1])
        return body.let(access % names.index(e[1]))
    if kind == "bin":
        a = expr_lines(e[2], body, names, access)
        b = expr_lines(e[3], body, names, access)
        return body.let(BINARY[e[1]].format(a, b))
    args = [expr_lines(a, body, names, access) for a in e[2]]
    name = e[1]
    if name in PLAIN_CALLS:
        return body.let("%s(%s)" % (name, args[0]))
    if name in CALLS:
        return body.let(CALLS[name].format(*args))
    return body.let("%s(%s, %s)" % (name, args[0], args[1]))


def atemporal_lines(f, body, names, access):
    kind = f[0]
    if kind in OPERATOR_WORDS:
        raise Refused("TranspileFailed", "the GPU path cannot evaluate `%s` here; run this formula on the CPU monitor"
                      % OPERATOR_WORDS[kind])
    if kind == "pred":
        check_calls(f[2])
        l = expr_lines(f[2], body, names, access)
        check_calls(f[3])
        r = expr_lines(f[3], body, names, access)
        pattern, order = PREDICATES[f[1]]
        return body.let(pattern.format(*[{"l": l, "r": r}[c] for c in order]))
    operands = [atemporal_lines(g, body, names, access) for g in f[1:]]
    return body.let(CONNECTIVES[kind].format(*operands))


def atemporal_fragment(f, names):
    body = Body()
    value = atemporal_lines(f, body, names, "state[%du]")
    return ("fn evaluate_formula(state: array<f32, %d>) -> f32 {\n" % len(names) + "".join(body.lines)
            + "    return %s;\n}" % value)


INF = "bitcast<f32>(inf_bits)"
NEG_INF = "-bitcast<f32>(inf_bits)"
INF_LINE = "    let inf_bits = 0x7f800000u;\n"


class Temporal:
    def __init__(self, names, t):
        self.names, self.t, self.v = names, t, len(names)
        self.functions, self.calls, self.nodes = [], [], 0

    def arr(self):
        return "ptr<function, array<f32, %d>>" % self.t

    def header(self, n, params):
        return "fn node_%d(%s) {\n" % (n, ", ".join("%s: %s" % (p, self.arr()) for p in params))

    def loop(self):
        return "    for (var i = 0u; i < %du; i = i + 1u) {\n" % self.t

    def finish(self, text, args):
        n = self.nodes
        self.nodes += 1
        self.functions.append(text.replace("@N", str(n)) + "\n")
        self.calls.append("    var n%d: array<f32, %d>;\n" % (n, self.t))
        self.calls.append("    node_%d(%s);\n" % (n, ", ".join(args + ["&n%d" % n])))
        return "n%d" % n

    def leaf(self, f):
        body = Body()
        value = atemporal_lines(f, body, self.names, "(*trace)[%du][i]")
        text = ("fn node_@N(trace: ptr<function, array<array<f32, %d>, %d>>, out: %s) {\n" % (self.t, self.v, self.arr())
                + self.loop() + "".join(body.lines) + "        (*out)[i] = %s;\n    }\n}\n" % value)
        return self.finish(text, ["trace"])

    def lower(self, f):
        kind = f[0]
        if kind in ("pred", "P") or not is_temporal(f):
            return self.leaf(f)
        if kind in CONNECTIVES:
            children = [self.lower(g) for g in f[1:]]
            params = ["c0", "out"] if kind == "not" else ["c0", "c1", "out"]
            assign = {"not": "-(*c0)[i]", "and": "min((*c0)[i], (*c1)[i])", "or": "max((*c0)[i], (*c1)[i])",
                      "implies": "max(-(*c0)[i], (*c1)[i])"}[kind]
            text = (self.header(0, params).replace("node_0", "node_@N") + self.loop()
                    + "        (*out)[i] = %s;\n    }\n}\n" % assign)
            return self.finish(text, ["&" + c for c in children])
        if kind in WINDOWS:
            child = self.lower(f[3])
            lo, hi = f[1], f[2]
            b = lambda x: "f32(%s)" % wgsl_number(x)  # noqa: E731
            if kind in ("always", "eventually"):
                cond = "tj >= (*times)[i] + %s" % b(lo)
                if hi is not None:
                    cond += " && tj <= (*times)[i] + %s" % b(hi)
            elif hi is not None:
                cond = "tj >= (*times)[i] - %s && tj <= (*times)[i] - %s" % (b(hi), b(lo))
            else:
                cond = "tj <= (*times)[i] - %s" % b(lo)
            minimum = kind in ("always", "historically")
            text = (self.header(0, ["times", "child", "out"]).replace("node_0", "node_@N") + INF_LINE + self.loop()
                    + "        var acc = %s;\n" % (INF if minimum else NEG_INF)
                    + "        for (var j = 0u; j < %du; j = j + 1u) {\n" % self.t
                    + "            let tj = (*times)[j];\n"
                    + "            if (%s) {\n" % cond
                    + "                acc = %s(acc, (*child)[j]);\n" % ("min" if minimum else "max")
                    + "            }\n        }\n        (*out)[i] = acc;\n    }\n}\n")
            return self.finish(text, ["times", "&" + child])
        if kind == "next":
            child = self.lower(f[1])
            text = (self.header(0, ["child", "out"]).replace("node_0", "node_@N") + INF_LINE
                    + "    for (var i = 0u; i + 1u < %du; i = i + 1u) {\n" % self.t
                    + "        (*out)[i] = (*child)[i + 1u];\n    }\n"
                    + "    (*out)[%du] = %s;\n}\n" % (self.t - 1, NEG_INF))
            return self.finish(text, ["&" + child])
        lphi = self.lower(f[3])
        rpsi = self.lower(f[4])
        lo, hi = f[1], f[2]
        text = self.header(0, ["times", "lphi", "rpsi", "out"]).replace("node_0", "node_@N") + INF_LINE + self.loop()
        if kind == "until":
            text += "        let ws = (*times)[i] + f32(%s);\n" % wgsl_number(lo)
            text += "        var best = %s;\n        var min_phi = %s;\n" % (NEG_INF, INF)
            text += "        for (var j = i; ws <= (*times)[%du] && j < %du; j = j + 1u) {\n" % (self.t - 1, self.t)
            text += "            if (j > i) {\n                min_phi = min(min_phi, (*lphi)[j - 1u]);\n            }\n"
            if hi is not None:
                text += "            if ((*times)[j] > (*times)[i] + f32(%s) + window_tolerance) { break; }\n" % wgsl_number(hi)
            text += "            if ((*times)[j] >= ws - window_tolerance) {\n"
        else:
            text += "        let we = (*times)[i] - f32(%s);\n" % wgsl_number(lo)
            text += "        var best = %s;\n        var min_phi = %s;\n" % (NEG_INF, INF)
            text += "        for (var k = i + 1u; we >= (*times)[0u] && k > 0u; k = k - 1u) {\n"
            text += "            let j = k - 1u;\n"
            text += "            if (j < i) {\n                min_phi = min(min_phi, (*lphi)[j + 1u]);\n            }\n"
            if hi is not None:
                text += "            if ((*times)[j] < (*times)[i] - f32(%s) - window_tolerance) { break; }\n" % wgsl_number(hi)
            text += "            if ((*times)[j] <= we + window_tolerance) {\n"
        text += "                best = max(best, min((*rpsi)[j], min_phi));\n            }\n        }\n"
        text += "        (*out)[i] = best;\n    }\n}\n"
        return self.finish(text, ["times", "&" + lphi, "&" + rpsi])


def temporal_fragment(f, names, t):
    state = Temporal(names, t)
    root = state.lower(f)
    if state.nodes * t > 8192:
        raise Refused("TranspileFailed", "the formula lowers to %d temporal nodes over %d samples, past the GPU "
                      "private-memory budget; this runs on the CPU" % (state.nodes, t))
    return ("".join(state.functions)
            + "fn evaluate_temporal(trace: ptr<function, array<array<f32, %d>, %d>>, times: ptr<function, array<f32, %d>>) -> f32 {\n"
            % (t, len(names), t)
            + "".join(state.calls) + "    return %s[0];\n}" % root)


def model_fragment(f, t):
    names = sorted(variables(f), key=lambda s: s.encode())
    return atemporal_fragment(f, names) if t == 0 else temporal_fragment(f, names, t)


# ---------------------------------------------------------------------------
# The table.

x, y, z = var("x"), var("y"), var("z")
A = x_gt("x", 1)
B = pred(y, "<", lit(2))

ATEMPORAL = [
    pred(x, "<", lit(3)),
    pred(x, "<=", y),
    pred(y, ">", x),
    pred(x, ">=", lit(0)),
    pred(x, "==", lit(0.5)),
    pred(x, "!=", lit(1e-7)),
    unary("not", A),
    binary("and", A, B),
    binary("or", A, B),
    binary("implies", A, B),
    binary("implies", unary("not", binary("and", A, B)), binary("or", B, unary("not", A))),
    pred(bin_("+", bin_("*", x, lit(3)), bin_("-", y, lit(1))), ">", bin_("^", x, lit(2))),
    pred(bin_("/", x, y), ">", bin_("%", y, lit(4))),
    pred(call("abs", x), ">", call("sin", call("cos", call("tan", y)))),
    pred(call("floor", x), "<", call("ceil", y)),
    pred(call("sqrt", x), "<=", call("exp", y)),
    pred(call("ln", x), ">=", call("log", y)),
    pred(call("min", x, y), "==", call("max", y, lit(0))),
    # the second number form at its edges
    pred(x, ">", bin_("+", lit(1e16), lit(1e15))),
    pred(x, ">", bin_("+", lit(0.0001), lit(0.00009999))),
    pred(x, ">", bin_("+", lit(123456.789), lit(2.5e-300))),
    # byte order of the variable names: "Z" sorts before "a"
    pred(var("a"), ">", var("Z")),
]

TEMPORAL_CASES = [
    (window("always", 0, None, A), 3),
    (window("always", 0.5, 2, A), 3),
    (window("eventually", 1, None, B), 4),
    (window("eventually", 0, 0.25, binary("and", A, B)), 2),
    (window("historically", 0, None, A), 3),
    (window("historically", 1, 3, A), 3),
    (window("once", 2, None, B), 3),
    (window("once", 0, 1.5, B), 3),
    (unary("next", A), 3),
    (unary("next", unary("next", A)), 2),
    (until(0, None, A, B), 3),
    (until(0.5, 2, A, B), 3),
    (since(0, None, A, B), 3),
    (since(1, 4, A, B), 3),
    # Boolean combinations over node arrays, and maximal pointwise leaves
    (unary("not", window("always", 0, 1, A)), 3),
    (binary("and", A, window("eventually", 0, 1, B)), 3),
    (binary("or", window("always", 0, None, A), binary("and", A, B)), 3),
    (binary("implies", unary("not", unary("next", A)), binary("or", A, unary("next", B))), 3),
    (window("always", 0, 2, until(0, 1, window("once", 0, None, A), unary("not", B))), 4),
    (since(0, None, window("historically", 0, 1, pred(call("abs", z), "<", lit(5))), binary("implies", A, B)), 2),
]


@pytest.mark.parametrize("f", ATEMPORAL, ids=lambda f: formula_text(f))
def test_atemporal_fragment_matches_the_model(f):
    assert _korvel_testing.wgsl_fragment(formula_text(f), 0) == model_fragment(f, 0)


@pytest.mark.parametrize("f,t", TEMPORAL_CASES, ids=lambda c: formula_text(c) if isinstance(c, tuple) else str(c))
def test_temporal_fragment_matches_the_model(f, t):
    assert _korvel_testing.wgsl_fragment(formula_text(f), t) == model_fragment(f, t)


ERRORS = [
    # a temporal operator or P in a pointwise formula, with its word
    (binary("and", A, window("once", 0, None, B)), 0, "EvaluationError", "once"),
    (unary("not", unary("next", A)), 0, "EvaluationError", "next"),
    (until(0, None, A, B), 0, "EvaluationError", "until"),
    (("P", A), 0, "EvaluationError", "`P`"),
    # P inside a temporal formula ends in a leaf that cannot lower it
    (window("always", 0, None, ("P", A)), 3, "EvaluationError", "`P`"),
    # a function outside the table, or a known name with another count
    (pred(call("hypot", x, y), ">", lit(0)), 0, "EvaluationError", "hypot"),
    (pred(call("abs", x, y), ">", lit(0)), 0, "EvaluationError", "abs"),
]


@pytest.mark.parametrize("f,t,exc,word", ERRORS, ids=lambda c: formula_text(c) if isinstance(c, tuple) else str(c))
def test_refused_formulas_raise_as_the_model_does(f, t, exc, word):
    with pytest.raises(Refused) as expected:
        model_fragment(f, t)
    # The test module raises its own copies of the library's exception classes.
    with pytest.raises(Exception) as got:
        _korvel_testing.wgsl_fragment(formula_text(f), t)
    assert type(got.value).__name__ == exc
    assert word in str(got.value)
    if expected.value.kind == "TranspileFailed":
        assert str(got.value).endswith(expected.value.text)


def test_node_budget_counts_every_node_function():
    # 17 nodes over 512 samples pass 8192 cells; 16 nodes stay within it.
    def chain(n):
        f = A
        for _ in range(n - 1):
            f = unary("next", f)
        return f
    assert _korvel_testing.wgsl_fragment(formula_text(chain(16)), 512) == model_fragment(chain(16), 512)
    with pytest.raises(Refused) as expected:
        model_fragment(chain(17), 512)
    with pytest.raises(Exception) as got:
        _korvel_testing.wgsl_fragment(formula_text(chain(17)), 512)
    assert type(got.value).__name__ == "EvaluationError"
    assert str(got.value).endswith(expected.value.text)
