#!/usr/bin/env python3
"""Every file name either reaches a dependency file in a spelling that real
GNU Make and real Ninja read back as exactly that one path, or is refused with
the old dependency file left as it was. No name ever runs a command.

usage: depfile_names_test.py DOVRA_ELF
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

# (file name, whether it round-trips). A refused name is one that Make or Ninja
# would read as another path, as several, or as rule syntax.
NAMES = [
    (b"plain.S", True),
    (b"with space.S", True),
    (b"hash#sign.S", True),
    (b"dollar$sign.S", True),
    (b"$$double.S", True),
    (b"tilde~in.S", True),
    (b"punct+,-._@!{}.S", True),
    (b"caf\xc3\xa9.S", True),
    (b"not\xffutf8.S", True),
    (b"src.S;touch${IFS}PWNED;true", False),
    (b"percent%.S", False),
    (b"colon:.S", False),
    (b"semi;colon.S", False),
    (b"star*.S", False),
    (b"question?.S", False),
    (b"bracket[x].S", False),
    (b"pipe|.S", False),
    (b"equals=.S", False),
    (b"paren(x).S", False),
    (b"amp&.S", False),
    (b"quote'.S", False),
    (b'dquote".S', False),
    (b"tab\tname.S", False),
    (b"\\leading.S", False),
    (b"mid\\dle.S", False),
    (b"trailing\\", False),
    (b"backslash\\ space.S", False),
    (b"backslash\\#hash.S", False),
    (b"cr\rname.S", False),
    (b"lf\nname.S", False),
    (b"~leading.S", True),
    (b"PWNED$(shell touch PWNED).S", False),
    (b"`touch PWNED`.S", False),
]


def later(path, seconds):
    """Sets the file's time stamps `seconds` into the future."""
    stamp = time.time_ns() + seconds * 10**9
    os.utime(path, ns=(stamp, stamp))


class DepfileNames(unittest.TestCase):
    def setUp(self):
        self.dir = pathlib.Path(tempfile.mkdtemp(prefix="dovra-elf-names-"))

    def tearDown(self):
        subprocess.run(["rm", "-rf", str(self.dir)], check=True)

    def prepare(self, name):
        """A build directory whose one rule fingerprints the file `name`."""
        work = self.dir / f"case{len(list(self.dir.iterdir()))}"
        work.mkdir()
        os.chdir(work)
        source = os.path.join(os.fsencode(work), name)
        with open(source, "wb") as f:
            f.write(b"nop\n")
        source_word = shlex.quote(os.fsdecode(source))
        script = f'exec {shlex.quote(DOVRA_ELF)} fingerprint --depfile "$1.d" --target "$1" -- {source_word} >"$1"\n'
        (work / "fp.sh").write_bytes(os.fsencode(script))
        (work / "build.ninja").write_text(
            "rule fp\n  command = sh fp.sh $out\n  depfile = $out.d\n  deps = gcc\n\nbuild out.fp: fp\n")
        (work / "Makefile").write_text("out.fp:\n\t$(info DEPS[$^])sh fp.sh $@\n\n-include out.fp.d\n")
        return work, source

    def run_tool(self, *args, check=True):
        return subprocess.run(args, capture_output=True, check=check)

    def assert_refused(self, work, name):
        old = b"out.fp: \\\n  kept\n"
        (work / "out.fp.d").write_bytes(old)
        result = self.run_tool("sh", "fp.sh", "out.fp", check=False)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn(b"cannot name", result.stderr)
        self.assertIn(b"in a dependency file", result.stderr)
        self.assertEqual((work / "out.fp.d").read_bytes(), old, "a refused name left the old depfile")

    def assert_ninja_round_trips(self, work, source):
        self.run_tool("ninja")
        deps = self.run_tool("ninja", "-t", "deps", "out.fp").stdout
        listed = [line.strip() for line in deps.splitlines()[1:] if line.strip()]
        self.assertEqual(listed, [os.path.realpath(source)], deps)
        self.assertIn(b"no work to do", self.run_tool("ninja", "-n").stdout)
        later(source, 100)
        self.assertNotIn(b"no work to do", self.run_tool("ninja", "-n").stdout, "touching it rebuilds")

    def assert_make_round_trips(self, work, source):
        os.remove(work / "out.fp")
        later(source, -100)
        self.run_tool("make")
        self.assertEqual(subprocess.run(["make", "-q", "out.fp"]).returncode, 0, "a fresh build is up to date")
        later(source, 200)
        self.assertEqual(subprocess.run(["make", "-q", "out.fp"]).returncode, 1, "touching it rebuilds")
        printed = self.run_tool("make").stdout
        self.assertIn(b"DEPS[" + os.path.realpath(source) + b"]\n", printed, "Make reads back exactly the path")

    def test_each_name_round_trips_or_is_refused(self):
        for name, round_trips in NAMES:
            with self.subTest(name=name):
                work, source = self.prepare(name)
                if round_trips:
                    self.assert_ninja_round_trips(work, source)
                    self.assert_make_round_trips(work, source)
                else:
                    self.assert_refused(work, name)
                    self.run_tool("ninja", check=False)
                    self.run_tool("make", check=False)
                self.assertFalse((work / "PWNED").exists(), "a file name ran a command")

    def test_a_refused_include_names_the_file_and_keeps_the_old_depfile(self):
        work, _ = self.prepare(b"k.S")
        (work / "k.S").write_text('#include "h;rm -rf x.inc"\n')
        (work / "h;rm -rf x.inc").write_text("h\n")
        old = b"out.fp: k.S\n"
        (work / "out.fp.d").write_bytes(old)
        result = self.run_tool("sh", "fp.sh", "out.fp", check=False)
        self.assertEqual(result.returncode, 1)
        self.assertIn(b"h;rm -rf x.inc' in a dependency file: Make or Ninja would misread ';'", result.stderr)
        self.assertEqual((work / "out.fp.d").read_bytes(), old)


if __name__ == "__main__":
    unittest.main(verbosity=2)
