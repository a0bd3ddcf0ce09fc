"""The README's Python example runs as written, in a directory holding the
tree of its shell example."""
import contextlib
import io
import os
import pathlib
import re
import subprocess
import sys
import time

import dovra_elf

# The Python guide, where the README sends Python users.
README = pathlib.Path(__file__).resolve().parents[2] / "docs" / "python.md"


def test_the_python_example_runs_as_written(tmp_path, monkeypatch):
    text = README.read_text(encoding="utf-8")
    block = re.search(r"<!-- The block below is run as written by python/tests/test_readme\.py[^\n]*-->\n"
                      r"```python\n(.*?)```", text, re.S)
    assert block, "docs/python.md lost its Python example"
    (tmp_path / "kernels").mkdir()
    (tmp_path / "kernels" / "gemm.S").write_text('#include "tile.inc"\nmul r1, r2, r3\n')
    (tmp_path / "kernels" / "tile.inc").write_text("ld.w r4, [r5]\n")
    monkeypatch.chdir(tmp_path)
    printed = io.StringIO()
    with contextlib.redirect_stdout(printed):
        exec(compile(block.group(1), "docs/python.md", "exec"), {})
    lines = printed.getvalue().splitlines()
    assert re.fullmatch(r"[0-9a-f]{64}", lines[0]) and re.fullmatch(r"[0-9a-f]{64}", lines[1])
    assert lines[2:] == ["unrepresentable relocation type 7 value 0x40000", "kernels/missing.S"]
    assert os.getcwd() == str(tmp_path)


def test_the_python_depfile_example_is_read_by_make(tmp_path):
    text = README.read_text(encoding="utf-8")
    block = re.search(r"<!-- The Python depfile example: the block below is run as written by "
                      r"python/tests/test_readme\.py[^\n]*-->\n```python\n(.*?)```", text, re.S)
    assert block, "docs/python.md lost its Python depfile example"
    (tmp_path / "build_key.py").write_text(block.group(1))
    (tmp_path / "Makefile").write_text(f"gemm.key: ; {sys.executable} build_key.py\n-include gemm.key.d\n")
    (tmp_path / "kernels").mkdir()
    (tmp_path / "include").mkdir()
    (tmp_path / "kernels" / "gemm.S").write_text('#include "tile.inc"\n#include "config.inc"\nmul r1, r2, r3\n')
    (tmp_path / "kernels" / "tile.inc").write_text("ld.w r4, [r5]\n")

    def make(*args):
        return subprocess.run(["make", "-s", *args], cwd=tmp_path, capture_output=True, text=True)

    def built():
        """Makes gemm.key, then dates everything so that a change now is newer than it."""
        made = make()
        assert made.returncode == 0, made.stderr
        now = time.time()
        for path in tmp_path.rglob("*"):
            os.utime(path, (now - 200, now - 200))
        os.utime(tmp_path / "gemm.key", (now - 100, now - 100))
        assert make("-q").returncode == 0, "up to date right after it was made"
        return made.stdout

    assert built() == ("kernels/gemm.S: config.inc found nowhere; looked for "
                       "kernels/config.inc, include/config.inc\n")
    assert (tmp_path / "gemm.key").read_text() == dovra_elf.fingerprint(
        tmp_path / "kernels" / "gemm.S", include_dirs=[tmp_path / "include"]).hex() + "\n"

    (tmp_path / "kernels" / "tile.inc").touch()  # a file read
    assert make("-q").returncode == 1
    built()
    (tmp_path / "include" / "config.inc").write_text("nop\n")  # the missing include, where it was looked for
    assert make("-q").returncode == 1
    assert built() == "", "found now"
    (tmp_path / "include" / "config.inc").unlink()  # a file read, deleted: the rule for it stops nothing
    assert make("-q").returncode == 1
    assert make().returncode == 0
