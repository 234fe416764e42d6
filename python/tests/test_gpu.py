"""gpu.is_available(): the once-only availability flag, the test-only CPU
adapter switch, silence, and a module without the WebGPU runtime."""
import os
import shutil
import subprocess
import sys

import _korvel

from helpers import MODULE_DIR, needs_lavapipe, needs_runtime


def run(code, path=MODULE_DIR):
    env = {k: v for k, v in os.environ.items() if not k.startswith("PYTHON")}
    env["PYTHONPATH"] = path
    return subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True,
                          timeout=120)


def test_is_available_is_a_settled_bool():
    first = _korvel.gpu.is_available()
    assert isinstance(first, bool)
    assert _korvel.gpu.is_available() is first


@needs_runtime
def test_the_flag_is_settled_once_and_never_recomputed():
    # Settled without the switch, the flag stays whatever it was when the
    # switch is turned on later.
    r = run("import _korvel, _korvel_testing as t\n"
            "a = _korvel.gpu.is_available()\n"
            "t.gpu_accept_cpu_adapters(True)\n"
            "print(a, _korvel.gpu.is_available())\n")
    assert r.returncode == 0, r.stderr
    a, b = r.stdout.split()
    assert a == b
    assert r.stderr == ""


@needs_runtime
@needs_lavapipe
def test_cpu_adapters_count_only_with_the_test_switch():
    r = run("import _korvel, _korvel_testing as t\n"
            "t.gpu_accept_cpu_adapters(True)\n"
            "print(_korvel.gpu.is_available())\n")
    assert r.returncode == 0, r.stderr
    assert r.stdout == "True\n"
    # Nothing of the runtime, the driver or Wayland reaches the terminal.
    assert r.stderr == ""


@needs_runtime
@needs_lavapipe
def test_the_switch_is_read_only_from_the_test_module_beside_the_module(tmp_path):
    # A copy of the test module elsewhere sets its own switch, which the
    # module never looks at: without a GPU it finds no adapter.
    shutil.copy(os.path.join(MODULE_DIR, "_korvel_testing.abi3.so"), tmp_path / "_korvel_testing.abi3.so")
    r = run("import sys\n"
            "sys.path.insert(0, %r)\n"
            "import _korvel, _korvel_testing as t\n"
            "assert t.__file__.startswith(%r)\n"
            "t.gpu_accept_cpu_adapters(True)\n"
            "print(_korvel.gpu.is_available())\n" % (str(tmp_path), str(tmp_path)))
    assert r.returncode == 0, r.stderr
    if r.stdout == "True\n":
        pytest.skip("this machine has a GPU")
    assert r.stdout == "False\n"


def test_without_the_runtime_the_module_imports_and_declines(tmp_path):
    # The module and the test module alone, the runtime hidden.
    for name in os.listdir(MODULE_DIR):
        if name.endswith(".so") and name.startswith("_korvel"):
            shutil.copy(os.path.join(MODULE_DIR, name), tmp_path / name)
    shutil.copytree(os.path.join(MODULE_DIR, "korvel"), tmp_path / "korvel")
    assert not (tmp_path / "libwebgpu_wrapper.so").exists()
    r = run("import korvel, _korvel, _korvel_testing as t\n"
            "t.gpu_accept_cpu_adapters(True)\n"
            "print(_korvel.gpu.is_available(), _korvel.gpu.is_available())\n"
            "print(_korvel.Formula.parse('x > 0').robustness(_korvel.Trace([0.0], {'x': [1.0]})))\n",
            path=str(tmp_path))
    assert r.returncode == 0, r.stderr
    assert r.stdout == "False False\n1.0\n"
    assert r.stderr == ""
