#!/usr/bin/env python3
"""Output that could not be written is a failure, never a success: every
command of dovra-elf, and the self-check executable's reports, given a full
disk (/dev/full) or a closed descriptor as standard output, say so on
standard error and end with a failure status.

usage: standard_output_test.py DOVRA_ELF DOVRA_ELF_CHECKS
"""
import os
import pathlib
import subprocess
import sys
import tempfile
import unittest

DOVRA_ELF, CHECKS = (os.path.abspath(a) for a in sys.argv[1:3])
del sys.argv[1:3]

# What standard output is, and the reason the message gives.
BROKEN_OUTPUTS = (("/dev/full", "No space left on device"), ("closed", "Bad file descriptor"))


def run_with_output(args, output, cwd=None, stdin=subprocess.DEVNULL):
    if output == "closed":
        return subprocess.run(args, cwd=cwd, stdin=stdin, stderr=subprocess.PIPE, preexec_fn=lambda: os.close(1))
    with open(output, "wb") as sink:
        return subprocess.run(args, cwd=cwd, stdin=stdin, stdout=sink, stderr=subprocess.PIPE)


class Command(unittest.TestCase):
    def test_every_command_that_prints_fails_when_its_output_is_lost(self):
        with tempfile.TemporaryDirectory() as work:
            work = pathlib.Path(work)
            (work / "a.S").write_text('#include "b.inc"\n')
            (work / "b.inc").write_text("b\n")
            sums = subprocess.run([DOVRA_ELF, "fingerprint", "a.S"], cwd=work, capture_output=True, check=True)
            (work / "sums").write_bytes(sums.stdout)
            cases = [
                (["--help"], "--help"),
                (["-h"], "-h"),
                (["--version"], "--version"),
                (["fingerprint", "--help"], "fingerprint"),
                (["fingerprint", "a.S"], "fingerprint"),
                (["fingerprint", "--list", "-j", "2", "a.S", "b.inc"], "fingerprint"),
                (["fingerprint", "--format", "json", "a.S"], "fingerprint"),
                (["fingerprint", "--depfile", "a.d", "--target", "a.fp", "a.S"], "fingerprint"),
                (["fingerprint", "-c", "sums"], "fingerprint"),
                (["align", "0x4c0dc", "16"], "align"),
                (["align", "--help"], "align"),
                (["patch", "--help"], "patch"),
            ]
            for args, command in cases:
                for output, reason in BROKEN_OUTPUTS:
                    with self.subTest(args=args, output=output):
                        result = run_with_output([DOVRA_ELF, *args], output, cwd=work)
                        self.assertEqual(result.returncode, 1, result.stderr)
                        self.assertEqual(result.stderr.decode().splitlines()[-1],
                                         f"dovra-elf: {command}: cannot write standard output: {reason}")
            self.assertFalse((work / "a.d").exists(), "a dependency file for output that was lost")

    def test_a_command_that_prints_nothing_still_succeeds(self):
        with tempfile.TemporaryDirectory() as work:
            work = pathlib.Path(work)
            (work / "a.S").write_text("a\n")
            (work / "image.bin").write_bytes(bytes(4))
            for args in (["fingerprint", "-o", "a.fp", "a.S"], ["patch", "image.bin", "--reloc", "0:4:1"]):
                for output, _ in BROKEN_OUTPUTS:
                    with self.subTest(args=args, output=output):
                        result = run_with_output([DOVRA_ELF, *args], output, cwd=work)
                        self.assertEqual((result.returncode, result.stderr), (0, b""))


class Checks(unittest.TestCase):
    def test_every_report_fails_when_it_is_lost(self):
        for args in ([], ["--list"], ["--help"], ["--format", "junit"], ["--format", "terse", "-q"]):
            for output, reason in BROKEN_OUTPUTS:
                with self.subTest(args=args, output=output):
                    result = run_with_output([CHECKS, *args], output)
                    self.assertEqual(result.returncode, 101, result.stderr)
                    self.assertEqual(result.stderr.decode(),
                                     f"error: cannot write the report to standard output: {reason}\n")


if __name__ == "__main__":
    unittest.main(verbosity=2)
