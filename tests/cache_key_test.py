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


class Link(str):
    """A symbolic link to the path it holds, as `write` makes it."""


def write(path, text, program=False):
    """Writes `text` (executable when a `program`; a symbolic link when a `Link`) and waits until the file clock
    has moved past the file's times, as a save made before a compile starts has (the cache trusts nothing
    written after a compile's start)."""
    path = pathlib.Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    if isinstance(text, Link):
        path.symlink_to(text)
    else:
        path.write_bytes(text.encode() if isinstance(text, str) else text)
    if program:
        path.chmod(0o755)
    changed = os.lstat(path).st_ctime_ns
    deadline = time.monotonic() + 10
    while time.time_ns() < changed + 30_000_000 and time.monotonic() < deadline:
        time.sleep(0.005)


# A compiler linked statically: `static-cc -c SRC -o OUT` writes SRC, then tile.h, to OUT.
STATIC_COMPILER = r"""
#include <stdio.h>
#include <string.h>
static void copy(const char* from, FILE* to) {
  FILE* in = fopen(from, "rb");
  int c;
  while (in && (c = fgetc(in)) != EOF) fputc(c, to);
  if (in) fclose(in);
}
int main(int argc, char** argv) {
  const char* source = 0; const char* object = 0;
  for (int i = 1; i < argc; ++i) {
    if (!strcmp(argv[i], "-o") && i + 1 < argc) object = argv[++i];
    else if (argv[i][0] != '-') source = argv[i];
  }
  FILE* out = fopen(object, "wb");
  if (!source || !out) return 1;
  copy(source, out);
  copy("tile.h", out);
  return fclose(out) != 0;
}
"""
HAS_INCLUDE = '#if __has_include("opt.h")\n#include "opt.h"\n#else\n#define TILE 16\n#endif\n'
BARE_TILE = ".text\n.globl gemm\ngemm:\n  mov $TILE, %eax\n  ret\n"
AS_WITH_TILE = '#!/bin/sh\nexec as --defsym TILE={} "$@"\n'

# Each way a compile reaches a file, with the edit between two compiles: (name, files before, arguments, files
# written by the edit, arguments after the edit[, the compilers it applies to]). A file under tools/ is a program.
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
    # Routes the argument table does not model: the compile is seen finding or missing each file.
    # Its place is empty while the link leads nowhere, and filled once the target is made, in another directory.
    ("a link to nothing in an earlier directory, its target made",
     {"k.S": SOURCE, "early/tile.h": Link("../made/tile.h"), "late/tile.h": "#define TILE 16\n"},
     ["-I", "early", "-I", "late"], {"made/tile.h": "#define TILE 99\n"}, None),
    ("#include_next, a header made between", {"k.S": SOURCE, "a/tile.h": "#include_next <tile.h>\n",
                                              "c/tile.h": "#define TILE 16\n"},
     ["-I", "a", "-I", "b", "-I", "c"], {"b/tile.h": "#define TILE 99\n"}, None),
    ("__has_include, the header made", {"k.S": SOURCE.replace('#include "tile.h"\n', HAS_INCLUDE)}, [],
     {"opt.h": "#define TILE 99\n"}, None),
    ("--include-directory DIR", {"k.S": SOURCE, "inc/tile.h": "#define TILE 16\n"},
     ["--include-directory", "inc"], {"inc/tile.h": "#define TILE 99\n"}, None),
    ("-I=DIR under a sysroot", {"k.S": SOURCE, "root/inc/tile.h": "#define TILE 16\n"},
     ["--sysroot=root", "-I=/inc"], {"root/inc/tile.h": "#define TILE 99\n"}, None),
    (".include of a macro's name", {"k.S": '#define OPS "ops.inc"\n.include OPS\n', "inc/ops.inc": "  nop\n"},
     ["-I", "inc"], {"inc/ops.inc": "  ret\n  ret\n"}, None),
    ("-Wa,-I, shadowed", {"k.S": ".include \"ops.inc\"\n", "b/ops.inc": "  nop\n"}, ["-Wa,-Ia", "-Wa,-Ib"],
     {"a/ops.inc": "  ret\n"}, None, ("gcc",)),
    ("a -specs= file", {"k.S": BARE_TILE, "k.specs": "*cpp_options:\n+ -DTILE=16\n"}, ["-specs=k.specs"],
     {"k.specs": "*cpp_options:\n+ -DTILE=99\n"}, None, ("gcc",)),
    ("a tool from -B DIR", {"k.S": BARE_TILE, "tools/as": AS_WITH_TILE.format(16)}, ["-B", "tools/"],
     {"tools/as": AS_WITH_TILE.format(99)}, None, ("gcc",)),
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

    def compile(self, command, source="k.S", outputs=("k.o",), options=(), pass_fds=()):
        args = [DOVRA_ELF, "compile", "--cache-dir", str(self.work / "store"), "--source", source]
        for output in outputs:
            args += ["--output", output]
        result = subprocess.run(args + list(options) + ["--"] + list(command), cwd=self.src, env=self.env,
                                capture_output=True, pass_fds=pass_fds)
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
            for name, files, arguments, edit, edited_arguments, *only in WAYS:
                if only and compiler not in only[0]:
                    continue
                with self.subTest(compiler=compiler, way=name):
                    for tree in (self.src, self.work / "store"):
                        shutil.rmtree(tree, ignore_errors=True)
                    self.src.mkdir()
                    self.hits_seen = 0
                    for path, text in files.items():
                        write(self.src / path, text, program=path.startswith("tools/"))
                    self.assert_compiled(compiler, arguments, hit=False)
                    self.assert_compiled(compiler, arguments, hit=True)
                    for path, text in edit.items():
                        write(self.src / path, text, program=path.startswith("tools/"))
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
        # Each file read, and a file of each name created, or removed again, in every other directory the
        # compile looks in: the includer's, -I, -isystem, and the working directory of .include and .incbin.
        places = {"inc/a.h": "#define A {}\n", "sys/b.h": "#define B {}\n", "inc/c.inc": "  .byte {}\n",
                  "inc/d.bin": "{}", "a.h": "#define A {}\n", "sys/a.h": "#define A {}\n",
                  "inc/b.h": "#define B {}\n", "c.inc": "  .byte {}\n", "sys/c.inc": "  .byte {}\n",
                  "d.bin": "{}", "sys/d.bin": "{}"}
        created = {"a.h", "sys/a.h", "inc/b.h", "c.inc", "sys/c.inc", "d.bin", "sys/d.bin"}
        arguments = ["-I", "inc", "-isystem", "sys"]
        for _ in range(16):
            for path in rng.sample(sorted(places), rng.randint(1, 2)):
                if rng.random() < 0.3 and path in created:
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
        with self.subTest("observed instead, the dependency file it writes is no declared output"):
            for tile in ("1", "2"):
                write(self.src / "inc/tile.h", f"#define TILE {tile}\n")
                result = self.compile(command)
                self.assertEqual((self.src / "k.o").read_text(), SOURCE + f"#define TILE {tile}\n")
                [note] = result.stderr.decode().splitlines()
                self.assertIn("not cacheable: the compiler wrote or removed 'k.d', which is not one of its outputs",
                              note)
            self.assertEqual(self.stats()["uncacheable"], 2)

    def test_any_compiler_is_observed(self):
        # Named like a compiler or like none, a program that runs gcc is seen reading what gcc reads.
        write(self.src / "k.S", SOURCE)
        for name in ("x86_64-linux-gnu-gcc-12", "mygcc", "clang-tidy", "kernel-tool"):
            with self.subTest(name=name):
                write(self.script(name, 'exec gcc "$@"\n'), '#!/bin/sh\nexec gcc "$@"\n')
                command = [name, "-c", "k.S", "-I", "inc"]
                for tile, hit in (("16", False), ("16", True), ("99", False), ("99", True)):
                    write(self.src / "inc/tile.h", f"#define TILE {tile}\n")
                    hits = self.stats().get("hits", 0)
                    result = self.compile(command + ["-o", "k.o"])
                    self.assertEqual(self.stats()["hits"] - hits, int(hit), result.stderr)
                    self.assertEqual((self.src / "k.o").read_bytes(), self.bare(command))

def prerequisites(depfile):
    """The prerequisites of a dependency file's one rule, however its lines are split."""
    return sorted(pathlib.Path(depfile).read_text().replace("\\\n", " ").split(":", 1)[1].split())


class WhatTheArgumentsDoNotSay(Fixture):
    """Compiles through the launcher form, where the outputs come from the compiler's arguments: what the
    argument table misses costs a miss, never a stale object."""

    def launch(self, *args, env=None, cwd=None):
        """The compile's --explain verdict: "hit", "miss: ..." or "uncacheable: ..."."""
        result = subprocess.run([DOVRA_ELF, "compile", "--explain", "--cache-dir", str(self.work / "store"), *args],
                                cwd=cwd or self.src, env=dict(self.env, **(env or {})), capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stderr)
        [verdict] = [line for line in result.stderr.splitlines() if line.startswith("dovra-elf: compile: '")]
        return verdict.split("': ", 1)[1]

    def test_names_the_compiler_writes_into_the_object(self):
        # The source's name (file symbol), an output's (a recorded command line) and the working directory (debug
        # information's compile directory) are in the object: a compile that differs in one of them alone misses,
        # then hits, and each time gives what the bare compiler makes there.
        for tree in (self.src, self.work / "elsewhere"):
            for name in ("k.c", "copy.c"):
                write(tree / name, "#include \"tile.h\"\nint f(int x) { return x * TILE; }\n")
            write(tree / "inc/tile.h", "#define TILE 16\n")
        routes = [
            ("the same text under another source's name", ["-c", "k.c", "-o", "named.o"],
             ["-c", "copy.c", "-o", "named.o"], None, COMPILERS),
            ("another output's name, in the command line the object records",
             ["-frecord-command-line", "-c", "k.c", "-o", "a.o"], ["-frecord-command-line", "-c", "k.c", "-o", "b.o"],
             None, ["clang-16"]),
            ("the same compile in another directory", ["-g", "-c", "k.c", "-o", "k.o"], ["-g", "-c", "k.c", "-o", "k.o"],
             self.work / "elsewhere", COMPILERS),
        ]
        for route, first, then, cwd, compilers in routes:
            for compiler in compilers:
                with self.subTest(compiler=compiler, route=route):
                    made = (cwd or self.src) / then[-1]
                    self.launch(compiler, *first, "-Iinc")
                    for expected in ("miss", "hit"):
                        made.unlink(missing_ok=True)
                        self.assertTrue(self.launch(compiler, *then, "-Iinc", cwd=cwd).startswith(expected))
                        launched = made.read_bytes()
                        subprocess.run([compiler, *then, "-Iinc"], cwd=cwd or self.src, check=True)
                        self.assertEqual(launched, made.read_bytes())
                    shutil.rmtree(self.work / "store")

    def test_routes_around_the_table(self):
        write(self.src / "k.S", SOURCE)
        write(self.src / "inc/tile.h", "#define TILE 16\n")
        write(self.src / "b.sx", ".text\nnop\n")
        write(self.src / "t.S", SOURCE.replace("$TILE", "$__TIME__"))
        for compiler in COMPILERS:
            with self.subTest(compiler=compiler, route="--output=x.o, a stale k.o lying there"):
                write(self.src / "k.o", "stale")
                command = [compiler, "-c", "k.S", "-Iinc", "--output=x.o"]
                for expected in ("miss", "hit"):
                    (self.src / "x.o").unlink(missing_ok=True)
                    self.assertTrue(self.launch(*command).startswith(expected))
                    self.assertEqual((self.src / "x.o").read_bytes(),
                                     self.bare([compiler, "-c", "k.S", "-Iinc"]))
                    self.assertEqual((self.src / "k.o").read_text(), "stale")
            with self.subTest(compiler=compiler, route="a second source of a suffix no table lists"):
                for _ in range(2):
                    self.assertEqual(self.launch(compiler, "-c", "k.S", "b.sx", "-Iinc"),
                                     "uncacheable: several sources")
            with self.subTest(compiler=compiler, route="__TIME__, unless SOURCE_DATE_EPOCH fixes it"):
                for _ in range(2):
                    self.assertEqual(self.launch(compiler, "-c", "t.S", "-Iinc", "-o", "t.o"),
                                     "uncacheable: 't.S' uses __DATE__, __TIME__ or __TIMESTAMP__ (set "
                                     "SOURCE_DATE_EPOCH)")
                epoch = {"SOURCE_DATE_EPOCH": "1700000000"}
                fixed = (compiler, "-c", "t.S", "-Iinc", "-o", "t.o")
                self.assertTrue(self.launch(*fixed, env=epoch).startswith("miss"))
                self.assertEqual(self.launch(*fixed, env=epoch), "hit")

    def test_a_time_that_moves_is_never_restored(self):
        # gcc takes __TIMESTAMP__ from the source's time, whatever SOURCE_DATE_EPOCH says; and a time macro
        # can come from the arguments as well as from a file.
        write(self.src / "k.c", "const char* stamp = STAMP;\n")
        write(self.src / "t.c", "const char* stamp = __TIMESTAMP__;\n")
        epoch = {"SOURCE_DATE_EPOCH": "1700000000"}
        for when in (1_000_000_000, 1_100_000_000):
            os.utime(self.src / "t.c", (when, when))
            self.assertEqual(self.launch("gcc", "-c", "t.c", "-o", "t.o", env=epoch),
                             "uncacheable: 't.c' uses __TIMESTAMP__, the file's time whatever SOURCE_DATE_EPOCH says")
            subprocess.run(["gcc", "-c", "t.c", "-o", "bare.o"], cwd=self.src, env=dict(self.env, **epoch), check=True)
            self.assertEqual((self.src / "t.o").read_bytes(), (self.src / "bare.o").read_bytes())
        for macro in ("__TIME__", "__DATE__"):
            for _ in range(2):
                self.assertEqual(self.launch("gcc", "-c", "k.c", f"-DSTAMP={macro}", "-o", "k.o"),
                                 f"uncacheable: '-DSTAMP={macro}' uses __DATE__, __TIME__ or __TIMESTAMP__ (set "
                                 "SOURCE_DATE_EPOCH)")
        fixed = ("gcc", "-c", "k.c", "-DSTAMP=__TIME__", "-o", "k.o")
        self.assertTrue(self.launch(*fixed, env=epoch).startswith("miss"))
        self.assertEqual(self.launch(*fixed, env=epoch), "hit")

    def test_an_mmd_entry_is_never_restored_for_md(self):
        write(self.src / "k.c", "#include <stddef.h>\n#include \"inc/tile.h\"\nint k(void) { return TILE; }\n")
        write(self.src / "inc/tile.h", "#define TILE 16\n")
        for compiler in COMPILERS:
            with self.subTest(compiler=compiler):
                shutil.rmtree(self.work / "store", ignore_errors=True)
                for flag in ("-MMD", "-MD"):
                    command = [compiler, "-c", "k.c", flag, "-MF", "k.d", "-o", "k.o"]
                    self.assertTrue(self.launch(*command).startswith("miss"))
                    self.assertEqual(self.launch(*command), "hit")
                    subprocess.run(command[:-1] + ["bare.o"], cwd=self.src, check=True)
                    bare = prerequisites(self.src / "k.d")
                    self.launch(*command)
                    self.assertEqual(prerequisites(self.src / "k.d"), bare)
                    self.assertEqual(any(name.endswith("/stddef.h") for name in bare), flag == "-MD")

    def test_the_dependency_file_names_the_assemblers_includes(self):
        # gcc's own names the preprocessor's files only: Make and Ninja would not rebuild for an .include.
        write(self.src / "k.S", '#include "tile.h"\n.include "ops.inc"\n.data\n.incbin "blob.bin"\n')
        write(self.src / "inc/tile.h", "#define TILE 16\n")
        write(self.src / "inc/ops.inc", "  nop\n")
        write(self.src / "inc/blob.bin", b"\x01\x02")
        for compiler in COMPILERS:
            with self.subTest(compiler=compiler):
                for expected in ("miss", "hit"):
                    (self.src / "k.d").unlink(missing_ok=True)
                    verdict = self.launch(compiler, "-c", "k.S", "-Iinc", "-MD", "-MF", "k.d", "-o", "k.o")
                    self.assertTrue(verdict.startswith(expected), verdict)
                    names = prerequisites(self.src / "k.d")
                    for name in ("k.S", "inc/tile.h", "inc/ops.inc", "inc/blob.bin"):
                        self.assertIn(name, names)

    def test_a_static_compiler_is_never_stale(self):
        # A static program is out of the preload's reach: it reads a header the arguments never name.
        (self.work / "static-cc.c").write_text(STATIC_COMPILER)
        subprocess.run(["gcc", "-static", "-O1", "-o", str(self.bin / "static-cc"), str(self.work / "static-cc.c")],
                       check=True)
        write(self.bin / "static-cc", (self.bin / "static-cc").read_bytes(), program=True)
        write(self.src / "k.S", SOURCE)
        for tile in ("16", "16", "99"):
            write(self.src / "tile.h", f"#define TILE {tile}\n")
            verdict = self.launch("static-cc", "-c", "k.S", "-o", "k.o")
            self.assertEqual(verdict, "uncacheable: the compiler ran without the observer (a static program, or one "
                                      "that cleared LD_PRELOAD)")
            self.assertEqual((self.src / "k.o").read_text(), SOURCE + f"#define TILE {tile}\n")


# Compiler wrappers that try to slip past the observer: (name, the wrapper, whether an unchanged compile may
# hit). A wrapper is called as `WRAPPER -c k.S -Iinc -o OUT`.
TRICKS = [
    ("clears LD_PRELOAD for the compiler", '#!/bin/sh\nexec env -u LD_PRELOAD gcc "$@"\n', False),
    ("clears the whole environment", '#!/bin/sh\nexec env -i PATH="$PATH" gcc "$@"\n', False),
    ("leaves a process running", '#!/bin/sh\n(sleep 1; cat inc/tile.h) </dev/null >/dev/null 2>&1 &\n'
     'exec gcc "$@"\n', False),
    ("writes through a link", '#!/bin/sh\nln -sf k.S.copy side.o\ngcc "$@" && cat k.S > side.o\n', False),
    ("opens a FIFO", '#!/bin/sh\nexec 3<>inc/pipe\nexec gcc "$@"\n', False),
    ("leaves a FIFO behind", '#!/bin/sh\nrm -f side.pipe\nmkfifo side.pipe\nexec gcc "$@"\n', False),
    ("removes the records of what it read, unobserved",
     '#!/bin/sh\ngcc "$@" || exit\n[ -z "$DOVRA_ELF_OBSERVE_DIR" ] || env -u LD_PRELOAD sh -c '
     '\'rm -f $(grep -l tile.h "$DOVRA_ELF_OBSERVE_DIR"/*) "$DOVRA_ELF_OBSERVE_DIR/$$"\'\n', False),
    ("changes directory", '#!/bin/sh\ntop=$PWD\ncd inc && exec gcc -c "$top/$2" -I. -o "$top/$5"\n', True),
    # A forked subshell keeps its records until it exits: killed by SIGPIPE once head has its line, it leaves
    # no exit record, and must not leave no records at all.
    ("reads in a subshell that a signal kills",
     '#!/bin/sh\nline=$( { while read l; do echo "$l"; done < inc/tile.h; while :; do echo x; done; } | head -n1)\n'
     'echo "$line" > "$5"\n', False),
    ("closes every descriptor, then opens its own",
     "#!/usr/bin/python3\nimport os, subprocess, sys\n"
     "if os.fork() == 0:\n    os._exit(0)\nos.wait()\n"  # its records so far written, through a descriptor
     "os.closerange(3, 4096)\n"
     "held = [os.open('/dev/null', os.O_RDONLY) for _ in range(16)]\n"
     "sys.exit(subprocess.call(['gcc'] + sys.argv[1:]))\n", True),
]


# A preload library of another version: it writes a start record of its own and an exit record.
FOREIGN_OBSERVER = r"""
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>
static void put(char kind, const char* text, size_t n) {
  const char* dir = getenv("DOVRA_ELF_OBSERVE_DIR");
  char path[4096], head[5] = {kind, (char)n, 0, 0, 0};
  if (!dir) return;
  snprintf(path, sizeof path, "%s/%d", dir, (int)getpid());
  int fd = open(path, O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (fd < 0) return;
  if (write(fd, head, 5) != 5 || write(fd, text, n) != (ssize_t)n) {}
  close(fd);
}
__attribute__((constructor)) static void start(void) { put('S', "dovra-elf-observe 0", 19); }
__attribute__((destructor)) static void end(void) { put('T', "", 0); }
"""


# Compilers in C that reach files through the C library past its usual entry points, or past the library:
# (name, the code, whether an unchanged compile may hit). Each is called as `NAME -c k.S -Iinc -o OUT` and writes
# to OUT a count `n` and the `text` it read; between compiles inc/tile.h changes and inc/more.h and inc/opt.h are
# made.
LIBRARY_ROUTE = r"""
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <glob.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
static int n;
static char text[256];
static int visit(const char* p, const struct stat* s, int f, struct FTW* w) { (void)p, (void)s, (void)f, (void)w; return !++n; }
static int any(const struct dirent* d) { return d != NULL; }
static char stack[1 << 16];
static int look(void* unused) { (void)unused; exit(access("inc/opt.h", F_OK) == 0 ? 3 : 0); }
int main(int argc, char** argv) {
  ROUTE;
  FILE* out = fopen(argv[argc - 1], "w");
  fprintf(out, "%d %s", n, text);
  return fclose(out) != 0;
}
"""
LIBRARY_ROUTES = [
    ("glob", "glob_t g; if (glob(\"inc/*.h\", 0, NULL, &g) == 0) n = (int)g.gl_pathc", True),
    ("nftw", "nftw(\"inc\", visit, 4, 0)", False),
    ("scandir64", "struct dirent64** l; n = scandir64(\"inc\", &l, NULL, NULL)", True),
    ("scandirat", "struct dirent** l; n = scandirat(AT_FDCWD, \"inc\", &l, any, NULL)", True),
    ("getdents64 on a directory opened", "char b[4096]; n = (int)getdents64(open(\"inc\", O_RDONLY | O_DIRECTORY), b, "
     "sizeof b)", True),
    ("openat by syscall()", "n = (int)read((int)syscall(SYS_openat, AT_FDCWD, \"inc/tile.h\", O_RDONLY), text, 255)",
     False),
    ("a file a spawned process opens before it starts",
     "int p[2]; pid_t pid; char* args[] = {\"cat\", NULL}; posix_spawn_file_actions_t a;"
     "if (pipe(p)) return 1; posix_spawn_file_actions_init(&a);"
     "posix_spawn_file_actions_addopen(&a, 0, \"inc/tile.h\", O_RDONLY, 0);"
     "posix_spawn_file_actions_adddup2(&a, p[1], 1);"
     "posix_spawn(&pid, \"/bin/cat\", &a, NULL, args, environ); close(p[1]);"
     "n = (int)read(p[0], text, 255); waitpid(pid, NULL, 0)", True),
    ("a relative lookup in a process made by clone()",
     "int status; waitpid(clone(look, stack + sizeof stack, SIGCHLD, NULL), &status, 0); n = WEXITSTATUS(status)",
     True),
    # A child of vfork runs in its parent's memory: its records must reach a file of its own, named in its own
    # working directory, and the parent's, after it, its buffer.
    ("a relative lookup after chdir in a child of vfork()",
     "int status; pid_t pid = vfork(); if (pid == 0) { if (chdir(\"inc\")) _exit(9);"
     "_exit(access(\"opt.h\", F_OK) == 0 ? 3 : 0); } waitpid(pid, &status, 0); n = WEXITSTATUS(status)", True),
    ("a lookup by the parent once its child of vfork() has run",
     "int status; pid_t pid = vfork(); if (pid == 0) { if (chdir(\"inc\")) _exit(9); _exit(access(\"tile.h\", F_OK)); }"
     "waitpid(pid, &status, 0); n = WEXITSTATUS(status) + (access(\"inc/opt.h\", F_OK) == 0 ? 3 : 0)", True),
    # _Fork runs no fork handlers: its child must still keep its working directory out of its parent's records.
    ("a lookup by the parent once its child of _Fork() has changed directory",
     "int status; pid_t pid = _Fork(); if (pid == 0) { if (chdir(\"inc\")) _exit(9); _exit(access(\"none.h\", F_OK)); }"
     "waitpid(pid, &status, 0); n = access(\"inc/opt.h\", F_OK) == 0 ? 3 : 0", True),
    ("/proc/self/cwd in another directory than the cache's",
     "if (chdir(\"inc\")) return 1; n = (int)read(open(\"/proc/self/cwd/tile.h\", O_RDONLY), text, 255);"
     "if (chdir(\"..\")) return 1", True),
    ("a file read before execveat() replaces the program",
     "if (!getenv(\"READ\")) { if (read(open(\"inc/tile.h\", O_RDONLY), text, 255) < 0) return 1;"
     "setenv(\"READ\", text, 1); execveat(AT_FDCWD, \"/proc/self/exe\", argv, environ, 0); return 1; }"
     "strcpy(text, getenv(\"READ\"))", True),
]


class TheObserverHolds(Fixture):
    def test_no_route_through_the_c_library_gives_a_stale_object(self):
        write(self.src / "k.S", SOURCE)
        write(self.src / "tile.h", "what /proc/self/cwd/tile.h names in the cache's own directory")
        for i, (route, code, hits) in enumerate(LIBRARY_ROUTES):
            with self.subTest(route=route):
                name = f"route{i}"
                (self.work / f"{name}.c").write_text(LIBRARY_ROUTE.replace("ROUTE;", code + ";"))
                subprocess.run(["gcc", "-o", str(self.bin / name), str(self.work / f"{name}.c")], check=True)
                write(self.bin / name, (self.bin / name).read_bytes(), program=True)
                for path in ("inc/more.h", "inc/opt.h"):
                    (self.src / path).unlink(missing_ok=True)
                command = [name, "-c", "k.S", "-Iinc"]
                for tile, hit in (("16", False), ("16", hits), ("99", False), ("99", hits)):
                    write(self.src / "inc/tile.h", f"#define TILE {tile}\n")
                    if tile == "99":
                        for path in ("inc/more.h", "inc/opt.h"):
                            write(self.src / path, "")
                    result = subprocess.run([DOVRA_ELF, "compile", "--explain", "--cache-dir", str(self.work / "store"),
                                             *command, "-o", "k.o"], cwd=self.src, env=self.env, capture_output=True,
                                            text=True)
                    self.assertEqual(result.returncode, 0, result.stderr)
                    self.assertIn(": hit" if hit else "uncacheable" if not hits else ": miss", result.stderr)
                    self.assertEqual((self.src / "k.o").read_bytes(), self.bare(command))

    def test_a_signal_handler_that_records_never_hangs_the_compile(self):
        # The handler looks a file up while the program it interrupts holds the records' lock, as gcc's removes
        # its temporary files on SIGINT: it must not wait for itself.
        (self.work / "ticking.c").write_text(r"""
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
static void tick(int s) { (void)s; access("inc/none", F_OK); }
int main(int argc, char** argv) {
  struct sigaction a;
  memset(&a, 0, sizeof a);
  a.sa_handler = tick;
  a.sa_flags = SA_RESTART;
  sigaction(SIGALRM, &a, NULL);
  struct itimerval t = {{0, 20}, {0, 20}}, off = {{0, 0}, {0, 0}};
  setitimer(ITIMER_REAL, &t, NULL);
  struct stat st;
  for (int i = 0; i < 100000; ++i) stat("inc/nothere", &st);
  setitimer(ITIMER_REAL, &off, NULL);
  FILE* out = fopen(argv[argc - 1], "w");
  fputs("done", out);
  return fclose(out) != 0;
}
""")
        subprocess.run(["gcc", "-O1", "-o", str(self.bin / "ticking"), str(self.work / "ticking.c")], check=True)
        write(self.bin / "ticking", (self.bin / "ticking").read_bytes(), program=True)
        write(self.src / "k.S", ".text\n")
        compile = subprocess.Popen([DOVRA_ELF, "compile", "--explain", "--cache-dir", str(self.work / "store"),
                                    "ticking", "-c", "k.S", "-o", "k.o"], cwd=self.src, env=self.env,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True)
        try:
            _, err = compile.communicate(timeout=120)
        except subprocess.TimeoutExpired:
            os.killpg(compile.pid, 9)
            compile.communicate()
            self.fail("the compile hung")
        self.assertEqual(compile.returncode, 0, err)
        self.assertEqual((self.src / "k.o").read_text(), "done")
        self.assertNotIn(": hit", err)

    def test_a_file_on_standard_input_is_never_read_unseen(self):
        # Opened before the compile began, by whoever started it: no open of it is there to see.
        write(self.src / "k.S", SOURCE)
        write(self.script("cc", ""), '#!/bin/sh\nread line\necho "$line" > "$5"\n', program=True)
        for tile in ("16", "16", "99"):
            write(self.src / "inc/tile.h", f"#define TILE {tile}\n")
            with open(self.src / "inc/tile.h") as header:
                result = subprocess.run([DOVRA_ELF, "compile", "--explain", "--cache-dir", str(self.work / "store"),
                                         "cc", "-c", "k.S", "-Iinc", "-o", "k.o"], cwd=self.src, env=self.env,
                                        stdin=header, capture_output=True, text=True)
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertIn("descriptor 0", result.stderr)
            self.assertIn("uncacheable", result.stderr)
            self.assertEqual((self.src / "k.o").read_text(), f"#define TILE {tile}\n")

    def test_without_an_observer_of_this_version_every_compile_runs_uncached(self):
        (self.work / "foreign.c").write_text(FOREIGN_OBSERVER)
        foreign = self.work / "libforeign.so"
        subprocess.run(["gcc", "-shared", "-fPIC", "-o", str(foreign), str(self.work / "foreign.c")], check=True)
        write(self.src / "k.S", SOURCE)
        write(self.src / "inc/tile.h", "#define TILE 16\n")
        for observer, why in ((self.work / "missing.so", f"no observer library (looked for '{self.work}/missing.so')"),
                              (foreign, f"the observer library '{foreign}' is not this version's")):
            with self.subTest(observer=observer.name):
                self.env["DOVRA_ELF_OBSERVER"] = str(observer)
                for _ in range(2):
                    result = self.compile(["gcc", "-c", "k.S", "-Iinc", "-o", "k.o"])
                    self.assertEqual(result.stderr.decode(), f"dovra-elf: compile: note: not cacheable: {why}\n")
                    self.assertEqual((self.src / "k.o").read_bytes(), self.bare(["gcc", "-c", "k.S", "-Iinc"]))

    def test_a_shared_object_it_loads_is_an_input(self):
        # A plugin: loaded by the dynamic loader, whose reads no file entry point sees.
        # Optional: while it cannot be loaded, its place must stay empty.
        plugged = "#!/usr/bin/python3\nimport ctypes, sys\ntry:\n    value = ctypes.CDLL(sys.argv[1]).tile()\n" \
                  "except OSError:\n    value = 0\n" \
                  "open(sys.argv[3], 'w').write(open(sys.argv[2]).read() + str(value))\n"
        write(self.bin / "plugged", plugged, program=True)
        write(self.src / "k.S", ".text\n")
        plugin = self.work / "plugin" / "libtile.so"
        for value, hit in ((0, False), (0, True), (16, False), (16, True), (99, False), (99, True)):
            if not hit and value:
                (self.work / "tile.c").write_text(f"int tile(void) {{ return {value}; }}\n")
                subprocess.run(["gcc", "-shared", "-fPIC", "-o", str(self.work / "tile.so"), str(self.work / "tile.c")],
                               check=True)
                write(plugin, (self.work / "tile.so").read_bytes())
            result = self.compile(["plugged", str(plugin), "k.S", "k.o"], options=("--explain",))
            self.assertIn(": hit" if hit else ": miss", result.stderr.decode())
            self.assertEqual((self.src / "k.o").read_text(), f".text\n{value}")

    def test_no_trick_gives_a_stale_object(self):
        write(self.src / "k.S", SOURCE)
        (self.src / "inc").mkdir()
        os.mkfifo(self.src / "inc" / "pipe")  # a FIFO is no file whose content can be hashed
        for i, (trick, wrapper, hits) in enumerate(TRICKS):
            with self.subTest(trick=trick):
                name = f"cc{i}"
                write(self.script(name, ""), wrapper, program=True)
                command = [name, "-c", "k.S", "-Iinc"]
                for tile, hit in (("16", False), ("16", hits), ("99", False), ("99", hits)):
                    write(self.src / "inc/tile.h", f"#define TILE {tile}\n")
                    result = subprocess.run([DOVRA_ELF, "compile", "--explain", "--cache-dir", str(self.work / "store"),
                                             *command, "-o", "k.o"], cwd=self.src, env=self.env, capture_output=True,
                                            text=True)
                    self.assertEqual(result.returncode, 0, result.stderr)
                    verdict = result.stderr.splitlines()[-1] if hit else result.stderr
                    self.assertIn(": hit" if hit else "uncacheable" if not hits else ": miss", verdict)
                    self.assertEqual((self.src / "k.o").read_bytes(), self.bare(command))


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
        # editor's save lands while a slow compile runs, but in a fixed order. The save goes through
        # descriptor 8, open on the header, which only the first compile gets: a write by name would be the
        # compile's own, seen by the observer. The compiler's own bytes never change, since they are keyed.
        save = '{ printf "#define TILE 99\\n" >&8; } 2>/dev/null\n'
        cases = [
            ("a header of the walk", "copier", 'cat k.S inc/tile.h > "$2"\n', ["copier", "k.S"], ("-I", "inc")),
            ("a header the compiler read", "cc", 'exec gcc "$@"\n', ["cc", "-c", "k.S", "-I", "inc", "-o"], ()),
        ]
        for what, name, compiles, command, options in cases:
            with self.subTest(what):
                write(self.script(name, save + compiles), "#!/bin/sh\n" + save + compiles)
                write(self.src / "k.S", SOURCE)
                write(self.src / "inc/tile.h", "#define TILE 16\n")
                before = self.stats().get("uncacheable", 0)
                header = os.open(self.src / "inc/tile.h", os.O_WRONLY)
                try:
                    os.dup2(header, 8, inheritable=True)
                    first = self.compile(command + ["k.o"], options=options, pass_fds=(8,))
                finally:
                    os.close(8)
                    os.close(header)
                [note] = first.stderr.decode().splitlines()
                self.assertIn("not stored: ", note)
                self.assertIn("inc/tile.h' changed while the compiler ran", note)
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
