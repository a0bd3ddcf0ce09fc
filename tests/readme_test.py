#!/usr/bin/env python3
"""The examples of the dovra-elf command in the README and the guides under
docs/ run as written, one after the other in one directory (the README's
first, then each guide's in PAGES order), with the command on PATH, after the
one step the README asks for first: the package installed into $HOME/.local.

usage: readme_test.py SOURCE_DIR DOVRA_ELF BUILD_DIR
"""
import os
import re
import subprocess
import sys
import tempfile
import unittest

SOURCE_DIR, DOVRA_ELF, BUILD_DIR = (os.path.abspath(a) for a in sys.argv[1:4])
del sys.argv[1:4]
PAGES = ["README.md", "docs/command.md", "docs/link.md", "docs/cache.md"]


class Readme(unittest.TestCase):
    def test_the_examples_run_as_written(self):
        blocks = []
        for page in PAGES:
            text = open(os.path.join(SOURCE_DIR, page), encoding="utf-8").read()
            blocks += re.findall(r"<!-- The block below is run as written by tests/readme_test\.py[^\n]*-->\n```sh\n(.*?)```",
                                 text, re.S)
        self.assertEqual(len(blocks), 9, "a page lost a runnable example, or gained one this test does not check")
        with tempfile.TemporaryDirectory() as work:
            home = os.path.join(work, "home")
            subprocess.run(["cmake", "--install", BUILD_DIR, "--prefix", os.path.join(home, ".local")], check=True,
                           stdout=subprocess.DEVNULL)
            env = {k: v for k, v in os.environ.items() if k != "CMAKE_PREFIX_PATH"}
            env.update(PATH=os.path.dirname(DOVRA_ELF) + os.pathsep + os.environ["PATH"], HOME=home)
            example = os.path.join(work, "example")
            os.mkdir(example)
            result = subprocess.run(["bash", "-euo", "pipefail", "-c", "\n".join(blocks)], cwd=example, env=env,
                                    capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stderr)
        out = result.stdout
        self.assertRegex(out, r"(?m)^[0-9a-f]{64}  kernels/gemm\.S$")
        self.assertRegex(out, r"(?m)^  /.*/kernels/tile\.inc$")
        self.assertRegex(out, r"(?m)^gemm\.fp: \\$")
        self.assertIn("0x4c0e0\n", out)
        self.assertIn(" de bc fa ff 00 f0 f1 ff\n", out)
        self.assertIn("refused; section.bin is unchanged\n", out)
        self.assertIn("dovra-elf: patch: relocation 1 (0:7:0x100000): unrepresentable relocation type 7 value 0x40000",
                      result.stderr)
        self.assertIn(" 08 c0 f4 ff 00 00 00 00 01 02 03 04 05 06 07 08\n", out)
        self.assertIn('{"name": "table", "address": 311304, "file": "kernel.o", "weak": false, "size": 0, "type": "notype"}', out)
        self.assertIn("0x0004c004        0xfc          *gap*\n", out)  # the layout's fixed address
        self.assertIn("0x0004c100         0x8     0x8      libk.a(kernel.o):(.data)\n", out)
        self.assertIn("make: up to date\n", out)
        self.assertIn("ninja: up to date\n", out)
        self.assertRegex(out, r"(?m)^[0-9a-f]{64}  /.*/kernels/gemm\.S$")
        self.assertRegex(out, r"(?m)^hits +1\n(.*\n)*misses +1$")
        self.assertIn("dovra-elf: compile: 'kernels/scale.S': hit\n", result.stderr)
        self.assertRegex(out, r"(?m)^2$")  # the second CMake build directory restored both objects
        self.assertIn("make: scale-make.o up to date\n", out)
        self.assertIn("ninja: scale-ninja.o up to date\n", out)
        self.assertRegex(out, r'"hits": 5, "misses": 8,')  # scale-make.o and scale-ninja.o are keys of their own


if __name__ == "__main__":
    unittest.main(verbosity=2)
