"""The how-to of the binding layer shows real code: every C++ excerpt in
python/src/README.md stands, line for line, in the file it names."""
import pathlib
import re

SRC = pathlib.Path(__file__).resolve().parents[1] / "src"


def excerpts():
    text = (SRC / "README.md").read_text(encoding="utf-8")
    return re.findall(r"```cpp\n(.*?)```", text, flags=re.S)


def test_every_excerpt_is_a_run_of_lines_of_the_file_it_shows():
    text = (SRC / "README.md").read_text(encoding="utf-8")
    source = re.search(r"from `([\w/]+\.cpp)`", text).group(1)
    code = (SRC / source).read_text(encoding="utf-8")
    found = excerpts()
    assert found, "the README shows no code"
    for excerpt in found:
        assert excerpt in code, excerpt
