"""The user's guides cannot go stale: every Python example of README.md runs,
in order, in one fresh interpreter against the module under test, and so do
the examples and the command lines of specs/README.md."""
import os
import pathlib
import re
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]
README = ROOT / "README.md"
SPECS_README = ROOT / "specs" / "README.md"

# How the guides write a command that uses the built module: from the
# repository root, after the set-up.
COMMAND_PREFIX = "PYTHONPATH=build/python /usr/bin/python3 "


def fences(path, language):
    return re.findall(rf"^```{language}\n(.*?)^```", path.read_text(encoding="utf-8"), flags=re.S | re.M)


def examples():
    return fences(README, "python")


def module_env(tmp_path):
    # The module path this test run uses, and temporary files under the
    # test's own folder.
    return dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p), TMPDIR=str(tmp_path))


def test_every_python_fence_is_run():
    # A block the pattern missed (a fence indented, say) would silently stop
    # being checked.
    for path in (README, SPECS_README):
        text = path.read_text(encoding="utf-8")
        assert fences(path, "python") and len(fences(path, "python")) == text.count("```python"), path


def test_readme_examples_run_in_order(tmp_path):
    done = subprocess.run([sys.executable, "-c", "\n".join(examples())], env=module_env(tmp_path), cwd=tmp_path,
                          capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr


def test_specs_readme_example_reads_the_documented_file(tmp_path):
    # The example reads the file-format section's template as my_spec.toml,
    # so the format it documents is read and built too.
    (template,) = fences(SPECS_README, "toml")
    (tmp_path / "my_spec.toml").write_text(template, encoding="utf-8")
    done = subprocess.run([sys.executable, "-c", "\n".join(fences(SPECS_README, "python"))],
                          env=module_env(tmp_path), cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert "P>=0.99(always[0, 30](level < 0.9 - 0.1))" in done.stdout


def test_specs_readme_command_lines_run_from_the_root(tmp_path):
    (block,) = fences(SPECS_README, "sh")
    lines = [line for line in block.splitlines() if line.strip()]
    assert lines
    for line in lines:
        # Run as written from the repository root, with this run's module
        # path and interpreter in place of the set-up's.
        assert line.startswith(COMMAND_PREFIX), line
        done = subprocess.run(["sh", "-c", '"$KORVEL_TEST_PYTHON" ' + line[len(COMMAND_PREFIX):]],
                              env=dict(module_env(tmp_path), KORVEL_TEST_PYTHON=sys.executable), cwd=ROOT,
                              capture_output=True, text=True, timeout=60)
        assert done.returncode == 0 and done.stdout.strip(), (line, done.stderr)
        assert not done.stderr, (line, done.stderr)
