#!/usr/bin/env python3
"""The runner's JUnit report, read with a real XML parser; and a check that
crashes the process, named in what the runner writes before it ends.

usage: junit_test.py RUNNER_DEMO DOVRA_ELF_CHECKS
"""
import os
import re
import stat
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET

DEMO, CHECKS = (os.path.abspath(a) for a in sys.argv[1:3])
del sys.argv[1:3]


def listed_checks():
    """The checks the executable has, as it lists them."""
    return subprocess.run([CHECKS, "--list"], capture_output=True, text=True, check=True).stdout.splitlines()


def run(*args):
    return subprocess.run(args, capture_output=True, text=True, errors="replace")


class Junit(unittest.TestCase):
    def test_every_outcome(self):
        result = run(DEMO, "--format", "junit", "--skip", "nothing-matches", "--exact", "demo::passes",
                     "demo::fails", "demo::fails_with_markup", "demo::crashes")
        self.assertEqual(result.returncode, 101)
        root = ET.fromstring(result.stdout)
        self.assertEqual(root.tag, "testsuites")
        suite = root.find("testsuite")
        self.assertEqual(suite.get("name"), "runner_demo")
        self.assertEqual((suite.get("tests"), suite.get("failures"), suite.get("skipped")), ("4", "2", "1"))
        float(suite.get("time"))
        cases = {c.get("name"): c for c in suite.findall("testcase")}
        self.assertEqual(sorted(cases), ["demo::crashes", "demo::fails", "demo::fails_with_markup", "demo::passes"])
        for case in cases.values():
            self.assertEqual(case.get("classname"), "demo")
            float(case.get("time"))
        self.assertEqual(len(cases["demo::passes"]), 0)
        self.assertEqual(cases["demo::crashes"].find("skipped").get("message"), "crashes on purpose")
        failure = cases["demo::fails"].find("failure")
        self.assertEqual(failure.get("message"), "assertion `left == right` failed")
        self.assertIn(" right: 311520", failure.text)
        self.assertRegex(failure.text, r"at tests/support/runner_demo\.cpp:\d+:\d+$")
        markup = cases["demo::fails_with_markup"].find("failure")
        self.assertEqual(markup.get("message"), "assertion failed: a < b && \"c\" > 'd' \ufffd")

    def test_hostile_names_and_messages_still_give_well_formed_xml(self):
        with tempfile.TemporaryDirectory() as work:
            # A program name that is not UTF-8 and holds characters XML forbids.
            hostile = os.path.join(os.fsencode(work), b"demo\xff\xfe\xef\xbf\xbf\x01<&")
            os.symlink(DEMO, hostile)
            result = subprocess.run([hostile, "--format", "junit", "--exact", "demo::fails_with_bytes"],
                                    capture_output=True)
        self.assertEqual(result.returncode, 101)
        root = ET.fromstring(result.stdout)  # raises on a document that is not well-formed
        self.assertEqual(root.get("name"), "demo\ufffd\ufffd\ufffd\ufffd<&")
        failure = root.find("testsuite/testcase/failure")
        self.assertEqual(failure.get("message"), "assertion failed: not UTF-8 \ufffd( \ufffd\ufffd\ufffd "
                         "\ufffd\ufffd\ufffd\ufffd, not XML \ufffd\ufffd\ufffd, kept \u00e9, hidden \u009b\u202e")

    def test_the_real_checks(self):
        result = run(CHECKS, "--format", "junit")
        self.assertEqual(result.returncode, 0, result.stderr)
        suite = ET.fromstring(result.stdout).find("testsuite")
        self.assertEqual((suite.get("tests"), suite.get("failures")), (str(len(listed_checks())), "0"))
        self.assertEqual(len(suite.findall("testcase/failure")), 0)


class JunitFile(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.file = os.path.join(self.dir.name, "report.xml")

    def tearDown(self):
        self.dir.cleanup()

    def cases(self):
        suite = ET.parse(self.file).getroot().find("testsuite")
        self.assertEqual(os.listdir(self.dir.name), ["report.xml"], "a temporary file was left")
        return suite, {c.get("name"): c for c in suite.findall("testcase")}

    def test_the_same_document_as_on_standard_output(self):
        result = run(DEMO, "--format", "junit", "--junit", self.file)
        self.assertEqual(result.returncode, 101)
        with open(self.file, encoding="utf-8") as f:
            written = f.read()
        without_times = lambda text: re.sub(r'time="[0-9.]+"', 'time=""', text)
        self.assertEqual(without_times(written), without_times(result.stdout))
        result = run(CHECKS, "--junit=" + self.file)
        self.assertEqual(result.returncode, 0, result.stderr)
        suite, cases = self.cases()
        self.assertEqual((suite.get("tests"), suite.get("failures")), (str(len(listed_checks())), "0"))

    def test_a_crashing_check_is_in_the_file_as_failed(self):
        # One worker, in table order: what ended before the crash keeps its
        # outcome, the check that crashed fails, what was not started is skipped.
        for args, expected in (
                (["--include-ignored", "--skip", "demo::aborts", "--skip", "demo::crashes"],
                 {"demo::fails": "failure", "demo::fails_with_bytes": "failure", "demo::fails_with_markup": "failure",
                  "demo::passes": None, "demo::segfaults": "crash"}),
                (["--include-ignored", "--exact", "demo::crashes", "demo::passes"],
                 {"demo::crashes": "crash", "demo::passes": "not run"}),
        ):
            with self.subTest(args=args):
                result = run(DEMO, "--test-threads", "1", "--junit", self.file, *args)
                self.assertEqual(result.returncode, 101)
                self.assertIn("fatal: signal SIGSEGV while running:", result.stderr)
                suite, cases = self.cases()
                self.assertEqual(sorted(cases), sorted(expected))
                for name, outcome in expected.items():
                    case = cases[name]
                    if outcome is None:
                        self.assertEqual(len(case), 0, name)
                    elif outcome == "not run":
                        self.assertEqual(case.find("skipped").get("message"), "not run: the process ended at a crash")
                    else:
                        self.assertEqual(case.find("failure").get("type"), outcome, name)
                crashed = [c.find("failure") for c in cases.values() if c.find("failure") is not None and
                           c.find("failure").get("type") == "crash"]
                self.assertEqual([f.get("message") for f in crashed],
                                 ["fatal: signal SIGSEGV while running this check"])
                failures = sum(1 for o in expected.values() if o in ("failure", "crash"))
                skipped = sum(1 for o in expected.values() if o == "not run")
                self.assertEqual((suite.get("tests"), suite.get("failures"), suite.get("skipped")),
                                 (str(len(expected)), str(failures), str(skipped)))

    def test_a_file_that_cannot_be_made_runs_nothing(self):
        result = run(DEMO, "--junit", os.path.join(self.dir.name, "missing", "report.xml"))
        self.assertEqual((result.returncode, result.stdout), (101, ""))
        self.assertIn("error: cannot create a file beside", result.stderr)
        result = run(DEMO, "--junit")
        self.assertEqual(result.returncode, 101)
        self.assertIn("--junit needs a value", result.stderr)
        os.mkfifo(self.file)
        result = run(DEMO, "--junit", self.file)
        self.assertEqual((result.returncode, result.stdout), (101, ""))
        self.assertEqual(result.stderr, f"error: '{self.file}' is not a regular file\n")
        self.assertTrue(stat.S_ISFIFO(os.lstat(self.file).st_mode))
        self.assertEqual(os.listdir(self.dir.name), ["report.xml"])


class Crash(unittest.TestCase):
    def test_a_crash_names_the_check_and_the_signal(self):
        for name, signal in (("demo::crashes", "SIGSEGV"), ("demo::aborts", "SIGABRT")):
            result = run(DEMO, "--ignored", "--exact", name, "--test-threads", "1")
            self.assertEqual(result.returncode, 101)
            self.assertIn(f"fatal: signal {signal} while running:\n  {name}\n", result.stderr)


class Pretty(unittest.TestCase):
    def test_messages_reach_the_terminal_escaped(self):
        result = subprocess.run([DEMO, "--exact", "demo::fails_with_bytes"], capture_output=True)
        self.assertEqual(result.returncode, 101)
        self.assertIn(b"\nassertion failed: not UTF-8 \\xc3( \\xed\\xa0\\x80 \\xf4\\x90\\x80\\x80, not XML "
                      b"\xef\xbf\xbe\xef\xbf\xbf\\x1b, kept \xc3\xa9, hidden \\xc2\\x9b\\xe2\\x80\\xae\n  at ",
                      result.stdout)


class Terse(unittest.TestCase):
    def test_one_character_per_check(self):
        result = run(DEMO, "--format", "terse")
        self.assertEqual(result.returncode, 101)
        self.assertTrue(result.stdout.startswith("iiFFF.i\n"), result.stdout)
        self.assertIn("3 failed; 3 ignored", result.stdout)

    def test_report_time(self):
        result = run(CHECKS, "--report-time", "--test-threads", "1")
        self.assertEqual(result.returncode, 0)
        self.assertRegex(result.stdout, r"check tests::applies_ostrel_fields \.\.\. ok <\d+\.\d{3}s>\n")

    def test_list_runs_nothing(self):
        env = dict(os.environ, TMPDIR="/nonexistent-dir-for-list")
        result = subprocess.run([CHECKS, "--list"], capture_output=True, text=True, env=env)
        self.assertEqual(result.returncode, 0)
        self.assertEqual(result.stdout.splitlines(), listed_checks())
        self.assertGreater(len(result.stdout.splitlines()), 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
