"""The README's Python example runs as written, in a directory holding the
tree of its shell example."""
import contextlib
import io
import os
import pathlib
import re

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"


def test_the_python_example_runs_as_written(tmp_path, monkeypatch):
    text = README.read_text(encoding="utf-8")
    block = re.search(r"<!-- The block below is run as written by python/tests/test_readme\.py[^\n]*-->\n"
                      r"```python\n(.*?)```", text, re.S)
    assert block, "the README lost its Python example"
    (tmp_path / "kernels").mkdir()
    (tmp_path / "kernels" / "gemm.S").write_text('#include "tile.inc"\nmul r1, r2, r3\n')
    (tmp_path / "kernels" / "tile.inc").write_text("ld.w r4, [r5]\n")
    monkeypatch.chdir(tmp_path)
    printed = io.StringIO()
    with contextlib.redirect_stdout(printed):
        exec(compile(block.group(1), "README.md", "exec"), {})
    lines = printed.getvalue().splitlines()
    assert re.fullmatch(r"[0-9a-f]{64}", lines[0]) and re.fullmatch(r"[0-9a-f]{64}", lines[1])
    assert lines[2:] == ["unrepresentable relocation type 7 value 0x40000", "kernels/missing.S"]
    assert os.getcwd() == str(tmp_path)
