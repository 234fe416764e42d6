"""The user's guide cannot go stale: every Python example of README.md runs,
in order, in one fresh interpreter against the module under test."""
import os
import pathlib
import re
import subprocess
import sys

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"


def examples():
    return re.findall(r"^```python\n(.*?)^```", README.read_text(encoding="utf-8"), flags=re.S | re.M)


def test_every_python_fence_is_run():
    # A block the pattern missed (a fence indented, say) would silently stop
    # being checked.
    text = README.read_text(encoding="utf-8")
    assert examples() and len(examples()) == text.count("```python")


def test_readme_examples_run_in_order(tmp_path):
    # The examples write their temporary files under TMPDIR, here the test's
    # own folder, and run with the module path this test run uses.
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p), TMPDIR=str(tmp_path))
    done = subprocess.run([sys.executable, "-c", "\n".join(examples())], env=env, cwd=tmp_path,
                          capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr
