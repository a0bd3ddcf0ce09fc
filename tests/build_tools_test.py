#!/usr/bin/env python3
"""Ninja and Make rebuild a fingerprint when, and only when, a file that went
into it changes: the rule writes a dependency file with --depfile.

usage: build_tools_test.py DOVRA_ELF
"""
import os
import pathlib
import shlex
import subprocess
import sys
import tempfile
import time
import unittest

DOVRA_ELF = os.path.abspath(sys.argv.pop(1))


def touch(path):
    time.sleep(0.01)  # past the file system's time stamp resolution
    os.utime(path)


class BuildTools(unittest.TestCase):
    def setUp(self):
        self.dir = pathlib.Path(tempfile.mkdtemp(prefix="dovra-elf-build-"))
        (self.dir / "kernels").mkdir()
        (self.dir / "kernels" / "gemm.S").write_text('#include "tile.inc"\nmul\n')
        (self.dir / "kernels" / "tile.inc").write_text('#include "common.inc"\ntile\n')
        (self.dir / "kernels" / "common.inc").write_text("common\n")
        (self.dir / "kernels" / "unrelated.inc").write_text("unrelated\n")

    def tearDown(self):
        subprocess.run(["rm", "-rf", str(self.dir)], check=True)

    def run_tool(self, *args):
        return subprocess.run(args, cwd=self.dir, capture_output=True, text=True, check=True).stdout

    def check_rebuilds(self, build, up_to_date):
        build()
        self.assertTrue(up_to_date(), "a fresh build is up to date")
        touch(self.dir / "kernels" / "unrelated.inc")
        self.assertTrue(up_to_date(), "an unrelated file does not trigger a rebuild")
        for included in ("common.inc", "tile.inc", "gemm.S"):
            touch(self.dir / "kernels" / included)
            self.assertFalse(up_to_date(), f"touching {included} triggers a rebuild")
            build()
            self.assertTrue(up_to_date())

    def test_ninja(self):
        command = shlex.quote(DOVRA_ELF) + " fingerprint --depfile $out.d --target $out $in > $out"
        (self.dir / "build.ninja").write_text(
            f"rule fingerprint\n  command = {command}\n  depfile = $out.d\n  deps = gcc\n\n"
            "build gemm.fp: fingerprint kernels/gemm.S\n")
        self.check_rebuilds(lambda: self.run_tool("ninja"),
                            lambda: "no work to do" in self.run_tool("ninja", "-n"))

    def test_make(self):
        (self.dir / "Makefile").write_text(
            "gemm.fp: kernels/gemm.S\n"
            f"\t{shlex.quote(DOVRA_ELF)} fingerprint --depfile $@.d --target $@ $< > $@\n"
            "-include gemm.fp.d\n")
        def up_to_date():
            return subprocess.run(["make", "-q", "gemm.fp"], cwd=self.dir).returncode == 0
        self.check_rebuilds(lambda: self.run_tool("make"), up_to_date)


if __name__ == "__main__":
    unittest.main(verbosity=2)
