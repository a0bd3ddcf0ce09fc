#!/usr/bin/env python3
"""The README's example of the dovra-elf command runs as written.

usage: readme_test.py README DOVRA_ELF
"""
import os
import re
import subprocess
import sys
import tempfile
import unittest

README, DOVRA_ELF = (os.path.abspath(a) for a in sys.argv[1:3])
del sys.argv[1:3]


class Readme(unittest.TestCase):
    def test_the_example_runs_as_written(self):
        text = open(README, encoding="utf-8").read()
        block = re.search(r"<!-- The block below is run as written[^\n]*-->\n```sh\n(.*?)```", text, re.S)
        self.assertIsNotNone(block, "the README lost its runnable example")
        with tempfile.TemporaryDirectory() as work:
            env = dict(os.environ, PATH=os.path.dirname(DOVRA_ELF) + os.pathsep + os.environ["PATH"])
            result = subprocess.run(["bash", "-euo", "pipefail", "-c", block.group(1)], cwd=work, env=env,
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


if __name__ == "__main__":
    unittest.main(verbosity=2)
