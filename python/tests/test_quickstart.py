"""The quick-start example runs to the end against the built module."""

import os
import pathlib
import subprocess
import sys

EXAMPLE = pathlib.Path(__file__).resolve().parents[2] / "examples" / "quickstart.py"


def test_quickstart_example_runs():
    # In its own process, with the module path this test run uses, so an API
    # change that breaks the example fails here rather than on a new machine.
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    done = subprocess.run([sys.executable, str(EXAMPLE)], env=env, capture_output=True, text=True,
                          timeout=300)
    assert done.returncode == 0, done.stderr
    assert "SmcResult(probability=" in done.stdout
    assert "SynthesisResult(robustness=" in done.stdout
    assert "SpecBuilder(" in done.stdout
