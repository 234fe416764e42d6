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


def defined_dynamic_symbols(path):
    """The names of the symbols an ELF64 little-endian shared object defines
    in its dynamic symbol table (what `nm -D --defined-only` lists)."""
    import struct
    with open(path, "rb") as f:
        data = f.read()
    assert data[:4] == b"\x7fELF" and data[4] == 2 and data[5] == 1, "not an ELF64 little-endian file"
    shoff, = struct.unpack_from("<Q", data, 0x28)
    shentsize, shnum = struct.unpack_from("<HH", data, 0x3A)
    sections = [struct.unpack_from("<IIQQQQIIQQ", data, shoff + i * shentsize) for i in range(shnum)]
    names = set()
    for _name, kind, _flags, _addr, offset, size, link, _info, _align, entsize in sections:
        if kind != 11:  # SHT_DYNSYM
            continue
        strtab = sections[link][4]
        for at in range(offset + entsize, offset + size, entsize):  # entry 0 is the null symbol
            st_name, st_info, _other, st_shndx = struct.unpack_from("<IBBH", data, at)
            # Local entries are no exports; SHN_UNDEF (0) is another object's.
            if st_info >> 4 != 0 and st_shndx != 0:
                end = data.index(b"\0", strtab + st_name)
                names.add(data[strtab + st_name:end].decode())
    return names


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads the ELF dynamic symbol table")
def test_the_module_exports_only_its_entry_point():
    # No test hook, no vague-linkage type information: one symbol.
    assert defined_dynamic_symbols(_korvel.__file__) == {"PyInit__korvel"}
