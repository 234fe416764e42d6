"""SpecBuilder construction: library names, paths, KORVEL_SPECS_DIR, the
process-wide cache, available() and every failure message."""
import os
import subprocess
import sys
import textwrap

import pytest

import korvel
from helpers import SPEC_PREFIX, expect_spec_error
from korvel import EvaluationError, SpecBuilder


def toml_named(name):
    return (f'[metadata]\nname = "{name}"\ndomain = "test"\n[parameters]\n'
            f'[formulas]\ndeterministic = "x > 0"\n')


def run_fresh(code, cwd, specs_dir=None):
    """Run code in a new interpreter, whose registry and cache start empty."""
    env = dict(os.environ)
    env.pop("KORVEL_SPECS_DIR", None)
    # The package as this interpreter found it; the code runs elsewhere.
    env["PYTHONPATH"] = os.path.dirname(os.path.dirname(os.path.abspath(korvel.__file__)))
    if specs_dir is not None:
        env["KORVEL_SPECS_DIR"] = specs_dir
    script = "from korvel import SpecBuilder, EvaluationError\n" + textwrap.dedent(code)
    r = subprocess.run([sys.executable, "-c", script], cwd=cwd, env=env, capture_output=True, text=True,
                       timeout=120)
    assert r.returncode == 0, r.stderr
    return r.stdout


def test_library_names_need_no_file(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    assert isinstance(SpecBuilder("controls/overshoot"), SpecBuilder)
    assert isinstance(SpecBuilder(name="uav/geofence"), SpecBuilder)
    assert isinstance(SpecBuilder("controls\\settling_time"), SpecBuilder)


def test_available_lists_the_library_in_byte_order():
    names = SpecBuilder.available()
    assert len(names) == 54
    assert names == sorted(names)
    assert names[0] == "aerospace/airspeed_envelope"
    assert names[-1] == "uav/waypoint_arrival"
    assert "controls/overshoot" in names
    assert not any(n.startswith(("README", "references")) or "." in n for n in names)
    assert SpecBuilder.available() is not names


@pytest.mark.parametrize("name, message", [
    ("", "specification name cannot be empty; use a library key like 'controls/overshoot' or a path like "
         "'./my_spec.toml'"),
    ("Controls/Overshoot",
     "specification 'Controls/Overshoot' not found in the embedded library or KORVEL_SPECS_DIR"),
    ("controls/overshoot.TOML",
     "specification 'controls/overshoot.TOML' not found in the embedded library or KORVEL_SPECS_DIR"),
    ("controls/overshoot.toml",
     "failed to read specification file 'controls/overshoot.toml': No such file or directory (os error 2)"),
    ("/dev/zero", "failed to read specification file '/dev/zero': not a regular file"),
    ("README.md", "could not parse 'README.md' as TOML, JSON, or YAML; use a recognized file extension "
                  "(.toml, .yaml, .json) for a clearer error"),
])
def test_name_failures(tmp_path, monkeypatch, name, message):
    monkeypatch.chdir(tmp_path)
    monkeypatch.delenv("KORVEL_SPECS_DIR", raising=False)
    expect_spec_error(message, SpecBuilder, name)


def test_file_failures(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    os.mkfifo("pipe.toml")
    os.mkdir("folder.toml")
    with open("big.toml", "wb") as f:
        f.truncate(16 * 1024 * 1024 + 1)
    (tmp_path / "broken.json").write_text("{")
    cases = [
        ("./pipe.toml", "failed to read specification file './pipe.toml': not a regular file"),
        ("./folder.toml", "failed to read specification file './folder.toml': Is a directory (os error 21)"),
        ("./big.toml", "failed to read specification file './big.toml': file is larger than 16777216 bytes"),
    ]
    for path, message in cases:
        expect_spec_error(message, SpecBuilder, path)
        expect_spec_error(message, SpecBuilder.from_file, path)
    expect_spec_error("failed to read specification file '': No such file or directory (os error 2)",
                 SpecBuilder.from_file, "")
    with pytest.raises(EvaluationError) as e:
        SpecBuilder("./broken.json")
    assert str(e.value).startswith(SPEC_PREFIX + "failed to parse JSON from './broken.json': ")


@pytest.mark.parametrize("call", [SpecBuilder, SpecBuilder.from_file])
def test_non_str_names_are_type_errors(call):
    with pytest.raises(TypeError):
        call(1)
    with pytest.raises(TypeError):
        call(None)


def test_directory_candidates_and_their_order(tmp_path):
    specs = tmp_path / "specs"
    (specs / "controls").mkdir(parents=True)
    # Invalid on purpose: the message names the file that was chosen.
    (specs / "controls" / "overshoot.yaml").write_text("metadata: [")
    (specs / "pick.toml").write_text("[metadata\n")
    (specs / "pick.json").write_text("{")
    (specs / "skip.toml").mkdir()
    (specs / "skip.json").write_text("{")
    out = run_fresh("""
        for name in ["controls/overshoot", "pick", "skip"]:
            try:
                SpecBuilder(name)
                print("ok")
            except EvaluationError as e:
                print(str(e).split(": ")[1])
        """, cwd=tmp_path, specs_dir=str(specs))
    assert out.splitlines() == [
        f"failed to parse YAML from '{specs}/controls/overshoot.yaml'",
        f"failed to parse TOML from '{specs}/pick.toml'",
        f"failed to parse JSON from '{specs}/skip.json'",
    ]


def test_directory_file_shadows_the_library_and_empty_value_is_relative(tmp_path):
    (tmp_path / "controls").mkdir()
    (tmp_path / "controls" / "overshoot.toml").write_text(toml_named("Local"))
    (tmp_path / "controls" / "rise_time.json").write_text("{")
    out = run_fresh("""
        SpecBuilder("controls/overshoot")
        print("found")
        try:
            SpecBuilder("controls/rise_time")
        except EvaluationError as e:
            print(str(e).split(": ")[1])
        """, cwd=tmp_path, specs_dir="")
    assert out.splitlines() == ["found", "failed to parse JSON from 'controls/rise_time.json'"]


def test_cached_names_stay_as_first_resolved(tmp_path):
    (tmp_path / "my_spec.toml").write_text(toml_named("First"))
    (tmp_path / "specs" / "controls").mkdir(parents=True)
    out = run_fresh("""
        import os
        SpecBuilder("./my_spec.toml")
        SpecBuilder("controls/overshoot")
        open("my_spec.toml", "w").write("not a template")
        os.makedirs("specs/controls", exist_ok=True)
        open("specs/controls/overshoot.toml", "w").write("[metadata\\n")
        os.environ["KORVEL_SPECS_DIR"] = "specs"
        SpecBuilder("./my_spec.toml")        # cached: the edit is not read
        SpecBuilder("controls/overshoot")    # cached: the directory is not searched
        for call, arg in [(SpecBuilder.from_file, "./my_spec.toml"), (SpecBuilder, "my_spec.toml"),
                          (SpecBuilder, "controls\\\\overshoot")]:
            try:
                call(arg)
                print("ok")
            except EvaluationError as e:
                print(str(e).split(": ")[1])
        os.remove("my_spec.toml")
        SpecBuilder("./my_spec.toml")
        print("still cached")
        """, cwd=tmp_path)
    assert out.splitlines() == [
        "failed to parse TOML from './my_spec.toml'",
        "failed to parse TOML from 'my_spec.toml'",
        "ok",
        "still cached",
    ]


def test_failed_resolution_is_retried(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(EvaluationError):
        SpecBuilder("./later_spec.toml")
    (tmp_path / "later_spec.toml").write_text(toml_named("Later"))
    assert isinstance(SpecBuilder("./later_spec.toml"), SpecBuilder)


def test_docstrings():
    assert SpecBuilder.from_file.__doc__ == "Load a specification template from a TOML file."
    assert SpecBuilder.available.__doc__ == "The names of every specification in the library."
    assert korvel.SpecBuilder is SpecBuilder
