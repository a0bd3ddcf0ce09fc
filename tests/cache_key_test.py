#!/usr/bin/env python3
"""What `dovra-elf compile` keys: every file a real compiler read (gcc with GNU as, clang with its own
assembler), the name it was called by, the declared outputs in order, and nothing stored from a compile whose
inputs changed while it ran. Each compile's object is judged against the same compiler run bare.

usage: cache_key_test.py DOVRA_ELF
"""
import json
import os
import pathlib
import random
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

DOVRA_ELF = os.path.abspath(sys.argv[1])
del sys.argv[1]
COMPILERS = ["gcc", "clang-16"]

SOURCE = "#include \"tile.h\"\n.text\n.globl gemm\ngemm:\n  mov $TILE, %eax\n  ret\n"


def write(path, text):
    """Writes `text` and waits until the file clock has moved past the file's times, as a save made before a
    compile starts has (the cache trusts nothing written after a compile's start)."""
    path = pathlib.Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(text.encode() if isinstance(text, str) else text)
    changed = os.stat(path).st_ctime_ns
    deadline = time.monotonic() + 10
    while time.time_ns() < changed + 30_000_000 and time.monotonic() < deadline:
        time.sleep(0.005)


# Each way a compile reaches a file, with the edit between two compiles:
# (name, files before, arguments, files written by the edit, arguments after the edit).
WAYS = [
    ("-I", {"k.S": SOURCE, "inc/tile.h": "#define TILE 16\n"}, ["-I", "inc"], {"inc/tile.h": "#define TILE 99\n"},
     None),
    ("-iquote", {"k.S": SOURCE, "q/tile.h": "#define TILE 16\n"}, ["-iquote", "q"],
     {"q/tile.h": "#define TILE 99\n"}, None),
    ("-isystem with <name>", {"k.S": SOURCE.replace('"tile.h"', "<tile.h>"), "sys/tile.h": "#define TILE 16\n"},
     ["-isystem", "sys"], {"sys/tile.h": "#define TILE 99\n"}, None),
    ("-include", {"k.S": SOURCE.replace('#include "tile.h"\n', ""), "forced.h": "#define TILE 16\n"},
     ["-include", "forced.h"], {"forced.h": "#define TILE 99\n"}, None),
    ("a nested relative name", {"k.S": SOURCE.replace("tile.h", "sub/tile.h"), "inc/sub/tile.h":
                                '#include "../size.h"\n', "inc/size.h": "#define TILE 16\n"},
     ["-I", "inc"], {"inc/size.h": "#define TILE 99\n"}, None),
    ("a name a dependency file escapes", {"k.S": SOURCE.replace("tile.h", "t i#$e.h"),
                                          "inc/t i#$e.h": "#define TILE 16\n"},
     ["-I", "inc"], {"inc/t i#$e.h": "#define TILE 99\n"}, None),
    ("a shadowing header created earlier in the search order", {"k.S": SOURCE, "late/tile.h": "#define TILE 16\n"},
     ["-I", "early", "-I", "late"], {"early/tile.h": "#define TILE 99\n"}, None),
    (".include", {"k.S": ".include \"ops.inc\"\n", "inc/ops.inc": "  nop\n"}, ["-I", "inc"],
     {"inc/ops.inc": "  ret\n  ret\n"}, None),
    (".include, shadowed", {"k.S": ".include \"ops.inc\"\n", "inc/ops.inc": "  nop\n"}, ["-I", "inc"],
     {"ops.inc": "  ret\n"}, None),
    (".incbin", {"k.S": ".data\n.incbin \"blob.bin\"\n", "inc/blob.bin": b"\x01\x02"}, ["-I", "inc"],
     {"inc/blob.bin": b"\x01\x03\x04"}, None),
    ("a -D change", {"k.S": SOURCE.replace('#include "tile.h"\n', "")}, ["-DTILE=16"], {}, ["-DTILE=99"]),
]


class Fixture(unittest.TestCase):
    def setUp(self):
        self.work = pathlib.Path(tempfile.mkdtemp(prefix="dovra-elf-key-"))
        self.addCleanup(shutil.rmtree, self.work, ignore_errors=True)
        self.src = self.work / "src"
        self.src.mkdir()
        self.bin = self.work / "bin"
        self.bin.mkdir()
        self.env = dict(os.environ, PATH=f"{self.bin}:{os.environ['PATH']}")
        for name in ("DOVRA_ELF_CACHE_DIR", "DOVRA_ELF_REMOTE", "DOVRA_ELF_REMOTE_SECRET_FILE"):
            self.env.pop(name, None)
        self.hits_seen = 0  # the store's hits when assert_compiled last looked

    def script(self, name, text):
        path = self.bin / name
        path.write_text("#!/bin/sh\n" + text)
        path.chmod(0o755)
        return path

    def compile(self, command, source="k.S", outputs=("k.o",), options=()):
        args = [DOVRA_ELF, "compile", "--cache-dir", str(self.work / "store"), "--source", source]
        for output in outputs:
            args += ["--output", output]
        result = subprocess.run(args + list(options) + ["--"] + list(command), cwd=self.src, env=self.env,
                                capture_output=True)
        self.assertEqual(result.returncode, 0, result.stderr)
        return result

    def bare(self, command):
        """The object the compiler makes when run bare."""
        subprocess.run(list(command) + ["-o", "bare.o"], cwd=self.src, env=self.env, check=True)
        return (self.src / "bare.o").read_bytes()

    def stats(self):
        out = subprocess.run([DOVRA_ELF, "cache", "stats", "--format", "json", "--cache-dir", str(self.work / "store")],
                             check=True, capture_output=True, text=True).stdout
        return json.loads(out)

    def assert_compiled(self, compiler, arguments, hit):
        """A compile through the cache gives the bare compiler's object, and hits or runs as expected."""
        command = [compiler, "-c", "k.S"] + arguments
        hits = self.hits_seen
        result = self.compile(command + ["-o", "k.o"])
        self.assertEqual((self.src / "k.o").read_bytes(), self.bare(command), result.stderr)
        self.hits_seen = self.stats()["hits"]
        self.assertEqual(self.hits_seen - hits, 1 if hit else 0, result.stderr)
        return result


class WhatTheCompilerReads(Fixture):
    def test_an_edit_reached_any_way_gives_the_bare_compilers_object(self):
        for compiler in COMPILERS:
            for name, files, arguments, edit, edited_arguments in WAYS:
                with self.subTest(compiler=compiler, way=name):
                    for tree in (self.src, self.work / "store"):
                        shutil.rmtree(tree, ignore_errors=True)
                    self.src.mkdir()
                    self.hits_seen = 0
                    for path, text in files.items():
                        write(self.src / path, text)
                    self.assert_compiled(compiler, arguments, hit=False)
                    self.assert_compiled(compiler, arguments, hit=True)
                    for path, text in edit.items():
                        write(self.src / path, text)
                    arguments = edited_arguments or arguments
                    self.assert_compiled(compiler, arguments, hit=False)
                    self.assert_compiled(compiler, arguments, hit=True)

    def test_going_back_to_an_earlier_state_hits_its_entry(self):
        write(self.src / "k.S", SOURCE)
        for text, hit in (("#define TILE 1\n", False), ("#define TILE 2\n", False), ("#define TILE 1\n", True)):
            write(self.src / "inc/tile.h", text)
            self.assert_compiled("gcc", ["-I", "inc"], hit=hit)

    def test_randomised_edits_never_give_a_stale_object(self):
        rng = random.Random(int(os.environ.get("DOVRA_ELF_SEED", "25")))
        files = {"k.S": '#include "a.h"\n#include <b.h>\n.include "c.inc"\n.data\n.incbin "d.bin"\n.text\n'
                        "mov $A, %eax\nmov $B, %ebx\n",
                 "inc/a.h": "#define A 1\n", "sys/b.h": "#define B 1\n", "inc/c.inc": "  nop\n",
                 "inc/d.bin": "d"}
        for path, text in files.items():
            write(self.src / path, text)
        places = {"inc/a.h": "#define A {}\n", "sys/b.h": "#define B {}\n", "inc/c.inc": "  .byte {}\n",
                  "inc/d.bin": "{}", "a.h": "#define A {}\n", "c.inc": "  .byte {}\n"}
        arguments = ["-I", "inc", "-isystem", "sys"]
        for _ in range(12):
            for path in rng.sample(sorted(places), rng.randint(1, 2)):
                if rng.random() < 0.2 and path in ("a.h", "c.inc"):
                    (self.src / path).unlink(missing_ok=True)
                else:
                    write(self.src / path, places[path].format(rng.randint(0, 3)))
            for compiler in COMPILERS:
                command = [compiler, "-c", "k.S"] + arguments
                self.compile(command + ["-o", "k.o"])
                self.assertEqual((self.src / "k.o").read_bytes(), self.bare(command))

    def test_a_damaged_manifest_is_a_miss(self):
        write(self.src / "k.S", SOURCE)
        write(self.src / "inc/tile.h", "#define TILE 16\n")
        self.assert_compiled("gcc", ["-I", "inc"], hit=False)
        [manifest] = [p for p in (self.work / "store").glob("??/*") if b"DOVRAKM\n" in p.read_bytes()]
        good = manifest.read_bytes()
        at = good.index(b"DOVRAKM\n") + 20
        manifest.write_bytes(good[:at] + bytes([good[at] ^ 0x40]) + good[at + 1:])
        self.assert_compiled("gcc", ["-I", "inc"], hit=False)
        self.assert_compiled("gcc", ["-I", "inc"], hit=True)

    def test_a_compiler_of_another_kind_names_its_dependency_file(self):
        # It reads its own -I directory, which the include walk does not know.
        self.script("kcc", 'src=$1; out=$2; dep=$3\n'
                           'cat "$src" inc/tile.h > "$out"\n'
                           'printf "%s: %s inc/tile.h\\n" "$out" "$src" > "$dep"\n')
        write(self.src / "k.S", SOURCE)
        write(self.src / "inc/tile.h", "#define TILE 16\n")
        command = ["kcc", "k.S", "k.o", "k.d"]
        for tile, hit in (("16", False), ("16", True), ("99", False), ("99", True)):
            write(self.src / "inc/tile.h", f"#define TILE {tile}\n")
            hits = self.stats()["hits"]
            self.compile(command, options=("--depfile-from", "k.d"))
            self.assertEqual(self.stats()["hits"] - hits, int(hit))
            self.assertEqual((self.src / "k.o").read_text(), SOURCE + f"#define TILE {tile}\n")
        with self.subTest("without its dependency file, an include found nowhere is never cached"):
            for tile in ("1", "2"):
                write(self.src / "inc/tile.h", f"#define TILE {tile}\n")
                result = self.compile(command)
                self.assertEqual((self.src / "k.o").read_text(), SOURCE + f"#define TILE {tile}\n")
                [note] = result.stderr.decode().splitlines()
                self.assertIn("not cacheable: the include 'tile.h'", note)
            self.assertEqual(self.stats()["uncacheable"], 2)

    def test_the_compiler_type_overrides_the_guess(self):
        # Named like no compiler, it writes dependency files as gcc does when asked.
        self.script("kernel-tool", 'exec gcc "$@"\n')
        write(self.src / "k.S", SOURCE)
        write(self.src / "inc/tile.h", "#define TILE 16\n")
        command = ["kernel-tool", "-c", "k.S", "-I", "inc", "-o", "k.o"]
        uncacheable = self.compile(command)
        self.assertIn(b"not cacheable", uncacheable.stderr)
        self.compile(command, options=("--compiler-type", "gcc"))
        write(self.src / "inc/tile.h", "#define TILE 99\n")
        self.compile(command, options=("--compiler-type", "gcc"))
        self.assertEqual((self.src / "k.o").read_bytes(), self.bare(["gcc", "-c", "k.S", "-I", "inc"]))
        self.assertEqual((self.stats()["hits"], self.stats()["uncacheable"]), (0, 1))

    def test_which_names_are_guessed_to_be_gcc_style(self):
        write(self.src / "k.S", SOURCE)
        write(self.src / "inc/tile.h", "#define TILE 16\n")
        names = [("x86_64-linux-gnu-gcc-12", True), ("arm-none-eabi-g++", True), ("clang++-16", True),
                 ("cc", True), ("gcc-12.2", True), ("mygcc", False), ("gccgo", False), ("gcc-", False),
                 ("gcc-x1", False), ("clang-tidy", False)]
        for name, gcc_style in names:
            with self.subTest(name=name):
                self.script(name, 'exec gcc "$@"\n')
                result = self.compile([name, "-c", "k.S", "-I", "inc", "-o", "k.o"])
                self.assertEqual(b"not cacheable" not in result.stderr, gcc_style, result.stderr)


class WhatElseTheKeyHolds(Fixture):
    def test_argv0_as_written(self):
        # One file, two names: it compiles by the name it was called.
        self.script("namer", 'echo "$(basename "$0")" > "$2"\n')
        os.symlink("namer", self.bin / "namer-plus")
        write(self.src / "k.S", SOURCE.replace('#include "tile.h"\n', ""))
        for name in ("namer", "namer-plus", "namer"):
            self.compile([name, "k.S", "k.o"])
            self.assertEqual((self.src / "k.o").read_text(), name + "\n")
        self.assertEqual(self.stats()["hits"], 1)

    def test_outputs_in_either_order(self):
        # Outputs the arguments never name: the compiler knows them itself.
        self.script("pair", 'echo object > k.o; echo dependencies > k.d\n')
        write(self.src / "k.S", SOURCE.replace('#include "tile.h"\n', ""))
        for outputs in (("k.o", "k.d"), ("k.d", "k.o"), ("k.o", "k.d"), ("k.d", "k.o")):
            (self.src / "k.o").unlink(missing_ok=True)
            (self.src / "k.d").unlink(missing_ok=True)
            self.compile(["pair", "k.S"], outputs=outputs)
            self.assertEqual((self.src / "k.o").read_text(), "object\n")
            self.assertEqual((self.src / "k.d").read_text(), "dependencies\n")
        self.assertEqual(self.stats()["hits"], 2)


class ChangedWhileItRan(Fixture):
    def test_a_save_during_the_compile_stores_nothing(self):
        # Each compiler, once, sees a header saved anew after the key was made, before it reads it: as an
        # editor's save lands while a slow compile runs, but in a fixed order. The compiler's own bytes never
        # change, since they are keyed.
        save = 'if [ -e save-once ]; then rm save-once; printf "#define TILE 99\\n" > inc/tile.h; fi\n'
        cases = [
            ("a header of the walk", "copier", 'cat k.S inc/tile.h > "$2"\n', ["copier", "k.S"], ("-I", "inc"),
             "src/inc/tile.h'"),
            ("a header the compiler reported", "cc", 'exec gcc "$@"\n', ["cc", "-c", "k.S", "-I", "inc", "-o"], (),
             "'inc/tile.h'"),
        ]
        for what, name, compiles, command, options, changed in cases:
            with self.subTest(what):
                self.script(name, save + compiles)
                (self.src / "save-once").touch()
                write(self.src / "k.S", SOURCE)
                write(self.src / "inc/tile.h", "#define TILE 16\n")
                before = self.stats().get("uncacheable", 0)
                first = self.compile(command + ["k.o"], options=options)
                [note] = first.stderr.decode().splitlines()
                self.assertIn("not stored: ", note)
                self.assertIn(f"{changed} changed while the compiler ran", note)
                self.assertEqual(self.stats().get("uncacheable"), before + 1)
                # Back to what the key was made of: only the compiler can say what that makes.
                write(self.src / "inc/tile.h", "#define TILE 16\n")
                subprocess.run(command + ["bare.o"], cwd=self.src, env=self.env, check=True)
                hits = self.stats()["hits"]
                self.compile(command + ["k.o"], options=options)
                self.assertEqual((self.src / "k.o").read_bytes(), (self.src / "bare.o").read_bytes())
                self.assertEqual(self.stats()["hits"], hits)
                self.compile(command + ["k.o"], options=options)
                self.assertEqual(self.stats()["hits"], hits + 1)


if __name__ == "__main__":
    unittest.main(verbosity=2)
