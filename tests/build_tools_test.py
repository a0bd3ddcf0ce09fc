#!/usr/bin/env python3
"""Ninja and Make rebuild a fingerprint when, and only when, it may have
changed: the rule writes a dependency file with --depfile, which names every
file read and every directory where a missing include was looked for.

usage: build_tools_test.py DOVRA_ELF
"""
import os
import pathlib
import shlex
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from file_clock import FileClock  # noqa: E402

DOVRA_ELF = os.path.abspath(sys.argv.pop(1))
COMMAND = shlex.quote(DOVRA_ELF) + " fingerprint -I include --depfile {out}.d --target {out} {src} > {out}"


class Tool:
    """One build tool driving the rule `gemm.fp: kernels/gemm.S`."""

    def __init__(self, name, directory):
        self.name, self.dir = name, directory
        if name == "ninja":
            command = COMMAND.format(out="$out", src="$in")
            (directory / "build.ninja").write_text(
                f"rule fingerprint\n  command = {command}\n  depfile = $out.d\n  deps = gcc\n\n"
                "build gemm.fp: fingerprint kernels/gemm.S\n")
        else:
            command = COMMAND.format(out="$@", src="$<")
            (directory / "Makefile").write_text(f"gemm.fp: kernels/gemm.S\n\t{command}\n-include gemm.fp.d\n")

    def build(self):
        result = subprocess.run([self.name], cwd=self.dir, capture_output=True, text=True)
        if result.returncode != 0:
            raise AssertionError(f"{self.name} failed:\n{result.stdout}{result.stderr}")

    def up_to_date(self):
        if self.name == "ninja":
            return "no work to do" in subprocess.run(["ninja", "-n"], cwd=self.dir, capture_output=True,
                                                     text=True, check=True).stdout
        return subprocess.run(["make", "-q", "gemm.fp"], cwd=self.dir).returncode == 0


class BuildTools(unittest.TestCase):
    def setUp(self):
        self.dir = pathlib.Path(tempfile.mkdtemp(prefix="dovra-elf-build-"))
        self.clock = FileClock(self.dir)
        for sub in ("kernels", "include", "other"):
            (self.dir / sub).mkdir()
        self.write("kernels/gemm.S", '#include "tile.inc"\n#include "config.inc"\n#include "gen/table.inc"\nmul\n')
        self.write("kernels/tile.inc", '#include "common.inc"\ntile\n')
        self.write("include/common.inc", "common\n")
        self.write("kernels/unrelated.inc", "unrelated\n")
        self.write("other/unrelated.inc", "unrelated\n")

    def tearDown(self):
        subprocess.run(["rm", "-rf", str(self.dir)], check=True)

    def write(self, name, text):
        (self.dir / name).write_text(text)

    def tools(self):
        for name in ("ninja", "make"):
            with self.subTest(name):
                for generated in ("build.ninja", "Makefile", "gemm.fp", "gemm.fp.d", ".ninja_log", ".ninja_deps"):
                    (self.dir / generated).unlink(missing_ok=True)
                yield Tool(name, self.dir)

    def test_a_changed_input_rebuilds_and_nothing_else_does(self):
        for tool in self.tools():
            tool.build()
            self.assertTrue(tool.up_to_date(), "a fresh build is up to date")
            for unrelated in ("kernels/unrelated.inc", "other/unrelated.inc"):
                self.clock.touch(self.dir / unrelated)
                self.assertTrue(tool.up_to_date(), f"touching {unrelated} rebuilds nothing")
            self.clock.create(self.dir / "other" / "new.inc", "new\n")
            self.assertTrue(tool.up_to_date(), "a new file in another directory rebuilds nothing")
            for included in ("include/common.inc", "kernels/tile.inc", "kernels/gemm.S"):
                self.clock.touch(self.dir / included)
                self.assertFalse(tool.up_to_date(), f"touching {included} rebuilds")
                tool.build()
                self.assertTrue(tool.up_to_date())

    def test_an_include_that_appears_later_rebuilds(self):
        for tool in self.tools():
            tool.build()
            before = (self.dir / "gemm.fp").read_text()
            self.assertTrue(tool.up_to_date())
            self.clock.create(self.dir / "kernels" / "config.inc", "config\n")
            self.assertFalse(tool.up_to_date(), "a missing include that appears rebuilds")
            tool.build()
            self.assertNotEqual((self.dir / "gemm.fp").read_text(), before)
            self.assertTrue(tool.up_to_date())
            # In a directory that does not exist yet, found through -I.
            (self.dir / "include" / "gen").mkdir()
            self.clock.create(self.dir / "include" / "gen" / "table.inc", "table\n")
            self.assertFalse(tool.up_to_date(), "an include in a new directory rebuilds")
            tool.build()
            self.assertTrue(tool.up_to_date())
            # Found through -I first, then shadowed next to its includer.
            self.clock.create(self.dir / "kernels" / "common.inc", "shadow\n")
            self.assertFalse(tool.up_to_date(), "an include shadowing one found through -I rebuilds")
            tool.build()
            for created in ("kernels/config.inc", "kernels/common.inc", "include/gen/table.inc"):
                (self.dir / created).unlink()
            (self.dir / "include" / "gen").rmdir()

    def test_a_deleted_include_and_its_line_rebuild_without_an_error(self):
        for tool in self.tools():
            self.write("kernels/gemm.S", '#include "tile.inc"\nmul\n')
            tool.build()
            self.assertTrue(tool.up_to_date())
            (self.dir / "kernels" / "tile.inc").unlink()
            self.clock.tick()
            self.write("kernels/gemm.S", "mul\n")
            self.clock.touch(self.dir / "kernels" / "gemm.S")
            self.assertFalse(tool.up_to_date())
            tool.build()  # Make would stop with "No rule to make target" without the phony targets
            self.assertTrue(tool.up_to_date())
            self.write("kernels/tile.inc", '#include "common.inc"\ntile\n')

    def test_the_depfile_names_only_what_is_needed(self):
        subprocess.run(COMMAND.format(out="gemm.fp", src="kernels/gemm.S"), shell=True, cwd=self.dir, check=True)
        depfile = (self.dir / "gemm.fp.d").read_text()
        real = os.path.realpath(self.dir)
        names = [line.strip(" \\") for line in depfile.splitlines()[1:] if line.strip(" \\") and
                 not line.endswith(":")]
        self.assertEqual(names, [f"{real}/kernels/gemm.S", f"{real}/kernels/tile.inc", f"{real}/include/common.inc",
                                 f"{real}/kernels", f"{real}/include"])
        for name in names:
            self.assertIn(f"\n{name}:\n", depfile, "each prerequisite is also a target of its own")

    def test_an_unchanged_fingerprint_stops_the_rebuild_chain(self):
        fingerprint = shlex.quote(DOVRA_ELF) + " fingerprint --depfile {out}.d --output {out} {src}"
        copy = "cp {src} {out} && echo copied >> copies.log"
        (self.dir / "build.ninja").write_text(
            f"rule fingerprint\n  command = {fingerprint.format(out='$out', src='$in')}\n  depfile = $out.d\n"
            f"  deps = gcc\n  restat = 1\nrule copy\n  command = {copy.format(out='$out', src='$in')}\n"
            "build gemm.fp: fingerprint kernels/gemm.S\nbuild gemm.copy: copy gemm.fp\n")
        (self.dir / "Makefile").write_text(
            f"gemm.copy: gemm.fp\n\t{copy.format(out='$@', src='$<')}\n"
            f"gemm.fp: kernels/gemm.S\n\t{fingerprint.format(out='$@', src='$<')}\n-include gemm.fp.d\n")
        for tool in ("ninja", "make"):
            with self.subTest(tool):
                for generated in ("gemm.fp", "gemm.fp.d", "gemm.copy", "copies.log", ".ninja_log", ".ninja_deps"):
                    (self.dir / generated).unlink(missing_ok=True)
                build = ["ninja"] if tool == "ninja" else ["make", "gemm.copy"]
                copies = lambda: (self.dir / "copies.log").read_text().count("copied")  # noqa: E731
                subprocess.run(build, cwd=self.dir, check=True, capture_output=True)
                self.clock.touch(self.dir / "kernels" / "tile.inc")
                subprocess.run(build, cwd=self.dir, check=True, capture_output=True)
                self.assertEqual(copies(), 1, "the same fingerprint copies nothing again")
                if tool == "ninja":
                    self.assertIn("no work to do", subprocess.run(["ninja", "-n"], cwd=self.dir, capture_output=True,
                                                                  text=True).stdout)
                self.clock.create(self.dir / "kernels" / "tile.inc", '#include "common.inc"\ntile 2\n')
                subprocess.run(build, cwd=self.dir, check=True, capture_output=True)
                self.assertEqual(copies(), 2, "a new fingerprint is copied")
                self.write("kernels/tile.inc", '#include "common.inc"\ntile\n')


if __name__ == "__main__":
    unittest.main(verbosity=2)
