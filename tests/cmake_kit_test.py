#!/usr/bin/env python3
"""The installed CMake kit: a consumer project fingerprints a kernel with
dovra_elf_add_fingerprint(), built with Ninja and with Unix Makefiles. The
fingerprint is made again exactly when it may have changed.

usage: cmake_kit_test.py BUILD_DIR KIT_PROJECT_DIR
"""
import os
import pathlib
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from file_clock import FileClock  # noqa: E402
from installed import InstalledTestCase  # noqa: E402

BUILD_DIR, KIT = (os.path.abspath(a) for a in sys.argv[1:3])
del sys.argv[1:3]


class CMakeKit(InstalledTestCase):
    BUILD_DIR = BUILD_DIR

    def project(self, generator):
        source = self.work / generator.replace(" ", "-")
        shutil.copytree(KIT, source)
        (source / "kernels").mkdir()
        (source / "include").mkdir()
        (source / "other").mkdir()
        (source / "kernels" / "gemm.S").write_text('#include "tile.inc"\n#include "config.inc"\nmul\n')
        (source / "include" / "tile.inc").write_text("tile\n")
        (source / "other" / "unrelated.inc").write_text("unrelated\n")
        build = source / "build"
        subprocess.run(["cmake", "-S", str(source), "-B", str(build), "-G", generator,
                        f"-DCMAKE_PREFIX_PATH={self.prefix}"], check=True, stdout=subprocess.DEVNULL)
        return source, build

    def check_generator(self, generator):
        source, build = self.project(generator)
        clock = FileClock(self.work)
        output = build / "gemm.fp"

        def rebuild():
            before = output.stat() if output.exists() else None
            subprocess.run(["cmake", "--build", str(build)], check=True, capture_output=True)
            after = output.stat()
            return before is None or (after.st_ino, after.st_mtime_ns) != (before.st_ino, before.st_mtime_ns)

        self.assertTrue(rebuild(), "the first build makes the fingerprint")
        expected = subprocess.run([str(self.prefix / "bin" / "dovra-elf"), "fingerprint", "-I",
                                   str(source / "include"), str(source / "kernels" / "gemm.S")],
                                  check=True, capture_output=True, text=True).stdout
        self.assertEqual(output.read_text(), expected)
        self.assertFalse(rebuild(), "nothing changed")
        clock.touch(source / "other" / "unrelated.inc")
        self.assertFalse(rebuild(), "an unrelated file changed")
        clock.touch(source / "include" / "tile.inc")
        self.assertFalse(rebuild(), "an include touched, its bytes unchanged: the same fingerprint, left alone")
        clock.create(source / "include" / "tile.inc", "tile 2\n")
        self.assertTrue(rebuild(), "an include changed")
        first = output.read_text()
        clock.create(source / "kernels" / "config.inc", "config\n")
        self.assertTrue(rebuild(), "a missing include appeared")
        self.assertNotEqual(output.read_text(), first)
        self.assertFalse(rebuild())

    def test_ninja(self):
        self.check_generator("Ninja")

    def test_unix_makefiles(self):
        self.check_generator("Unix Makefiles")


if __name__ == "__main__":
    unittest.main(verbosity=2)
