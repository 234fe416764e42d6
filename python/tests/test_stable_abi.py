"""The module imports under every other CPython 3.8+ found on the machine."""
import glob
import os
import re
import subprocess
import sys

import pytest

import _korvel

MODULE_DIR = os.path.dirname(os.path.abspath(_korvel.__file__))


def other_interpreters():
    found = {}
    for path in sorted(glob.glob(os.path.expanduser("~/.pyenv/versions/*/bin/python3.*"))):
        m = re.search(r"python3\.(\d+)$", path)
        if not m or int(m.group(1)) < 8 or not os.access(path, os.X_OK):
            continue
        if os.path.realpath(path) == os.path.realpath(sys.executable):
            continue
        found.setdefault(int(m.group(1)), path)
    return [found[k] for k in sorted(found)]


INTERPRETERS = other_interpreters()


@pytest.mark.skipif(not INTERPRETERS, reason="no other CPython 3.8+ on this machine")
@pytest.mark.parametrize("python", INTERPRETERS,
                         ids=[os.path.basename(p) for p in INTERPRETERS])
def test_module_imports_under_other_interpreters(python):
    code = ("import _korvel\n"
            "print(_korvel.__version__, len(_korvel.__all__), repr(_korvel.TimeMode.Dense),\n"
            "      _korvel.Trace.__module__)\n"
            "print(_korvel.Trace.__text_signature__, _korvel.Trace.__doc__)\n"
            "print(_korvel.Formula.__text_signature__, _korvel.Formula.__doc__)\n")
    env = {k: v for k, v in os.environ.items() if not k.startswith("PYTHON")}
    env["PYTHONPATH"] = MODULE_DIR
    r = subprocess.run([python, "-c", code],
                       env=env, capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == [
        "0.3.1 55 TimeMode.Dense builtins",
        "(times, signals=None) A multivariate signal.",
        "None A signal temporal logic formula.",
    ]
