#!/usr/bin/env python3
"""`dovra-elf compile COMPILER ARGS...` as a compiler launcher: real gcc, a
counting wrapper around it, real CMake (Ninja generator) and Make.

usage: launcher_test.py DOVRA_ELF
"""
import json
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from file_clock import FileClock  # noqa: E402
from run_counter import COUNT_LINE, RunCounter  # noqa: E402

DOVRA_ELF = os.path.abspath(sys.argv[1])
del sys.argv[1]

# gcc, counting its runs and logging its arguments beside itself; with
# SKIP_DWO set it removes the .dwo it was asked for, as a compiler that
# never made it.
COUNTING_GCC = f"""#!/bin/sh
{COUNT_LINE}
gcc "$@" || exit $?
if [ -n "$SKIP_DWO" ]; then rm -f *.dwo; fi
"""


class Launcher(unittest.TestCase):
    def setUp(self):
        self.work = pathlib.Path(tempfile.mkdtemp(prefix="dovra-elf-launcher-"))
        self.addCleanup(shutil.rmtree, self.work, ignore_errors=True)
        self.src = self.work / "src"
        self.clock = FileClock(self.work)
        (self.src / "inc").mkdir(parents=True)
        (self.src / "k.S").write_text('#include "abi.inc"\n.text\n.globl k\nk:\n  mov $TILE, %eax\n  ret\n')
        (self.src / "inc" / "abi.inc").write_text("#define TILE 16\n")
        self.bin = self.work / "bin"
        self.bin.mkdir()
        (self.bin / "cc").write_text(COUNTING_GCC)
        (self.bin / "cc").chmod(0o755)
        self.counter = RunCounter(self.work / "runs")
        self.addCleanup(self.counter.close)
        self.env = {k: v for k, v in os.environ.items() if not k.startswith("DOVRA_ELF_")}
        self.env.update(PATH=f"{self.bin}:{os.environ['PATH']}", DOVRA_ELF_CACHE_DIR=str(self.work / "store"))

    def runs(self):
        return self.counter.lines()

    def compile(self, *args, options=(), cwd=None, env=None):
        # A file as new as the compile's start is never stored: the sources, and the compiler itself.
        self.clock.settle(self.work)
        if cwd:
            self.clock.settle(cwd)
        command = [DOVRA_ELF, "compile", "--explain", *options, "cc", *args]
        result = subprocess.run(command, cwd=cwd or self.src, env=dict(self.env, **(env or {})),
                                capture_output=True, text=True)
        explained = [line for line in result.stderr.splitlines() if line.startswith("dovra-elf: compile: '")]
        self.assertEqual(len(explained), 1, result.stderr)
        return result, explained[0]

    def stats(self):
        out = subprocess.run([DOVRA_ELF, "cache", "stats", "--format", "json"], env=self.env,
                             capture_output=True, text=True, check=True).stdout
        return json.loads(out)

    def test_sources_and_outputs_come_from_the_arguments(self):
        (self.src / "k.asm").write_text((self.src / "k.S").read_text())
        cases = [  # arguments, the outputs they make
            (["-c", "k.S", "-Iinc", "-o", "out.o"], ["out.o"]),
            (["-Iinc", "-c", "k.S"], ["k.o"]),
            (["-c", "-Iinc", "-ofused.o", "k.S", "-MD"], ["fused.o", "fused.d"]),
            (["-c", "-I", "inc", "k.S", "-MMD", "-MF", "deps/k.dep", "-o", "m.o"], ["m.o", "deps/k.dep"]),
            (["-c", "-Iinc", "k.S", "-gsplit-dwarf", "-o", "split.o"], ["split.o", "split.dwo"]),
            (["-c", "-Iinc", "-x", "assembler-with-cpp", "k.asm", "-o", "asm.o"], ["asm.o"]),
        ]
        (self.src / "deps").mkdir()
        for args, outputs in cases:
            with self.subTest(args=args):
                runs = len(self.runs())
                result, line = self.compile(*args)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertTrue(line.endswith("miss: no entry for the key"), line)
                made = {name: (self.src / name).read_bytes() for name in outputs}
                for name in outputs:
                    (self.src / name).unlink()
                result, line = self.compile(*args)
                self.assertTrue(line.endswith(": hit"), line)
                self.assertEqual(len(self.runs()), runs + 1)
                self.assertEqual({name: (self.src / name).read_bytes() for name in outputs}, made)
        self.assertEqual(self.stats()["uncacheable"], 0)

    def test_what_cannot_be_cached_runs_and_is_counted_with_its_reason(self):
        cases = [  # arguments, the reason
            (["k.S", "-Iinc", "-nostdlib", "-o", "k"], "no -c (a link)"),
            (["-c", "k.S", "k.S", "-Iinc"], "several sources"),
            (["-c", "k.S", "-Iinc", "-E"], "-E (preprocessing only)"),
            (["-c", "-x", "assembler-with-cpp", "-", "-Iinc", "-o", "stdin.o"], "the source is standard input"),
            (["-c", "k.S", "-Iinc", "-M"], "-M or -MM without -MD (dependencies only)"),
            (["-c", "k.S", "-Iinc", "-MM"], "-M or -MM without -MD (dependencies only)"),
            (["-c", "@missing.rsp"], "a response file that cannot be read"),
        ]
        for count, (args, reason) in enumerate(cases, start=1):
            with self.subTest(args=args):
                runs = len(self.runs())
                stdin = (self.src / "k.S").read_text()
                result = subprocess.run([DOVRA_ELF, "compile", "--explain", "cc", *args], cwd=self.src,
                                        env=self.env, input=stdin, capture_output=True, text=True)
                self.assertIn(f": uncacheable: {reason}\n", result.stderr)
                self.assertEqual(len(self.runs()), runs + 1)  # it ran
                self.assertEqual(self.stats()["uncacheable"], count)
        # The compiler's status passes through: gcc refuses two sources with -o.
        result, _ = self.compile("-c", "k.S", "k.S", "-o", "two.o")
        self.assertNotEqual(result.returncode, 0)
        self.assertEqual(self.stats()["entries"], 0)

    def test_dependency_options_stay_out_of_the_key_and_the_depfile_names_this_compile(self):
        first, _ = self.compile("-c", "k.S", "-Iinc", "-o", "k.o", "-MD", "-MT", "first", "-MF", "first.d")
        self.assertEqual(first.returncode, 0, first.stderr)
        self.assertTrue((self.src / "first.d").read_text().startswith("first: k.S"))
        second, line = self.compile("-c", "k.S", "-Iinc", "-o", "k.o", "-MD", "-MQ", "$second", "-MP", "-MF",
                                    "second.d")
        self.assertTrue(line.endswith(": hit"), line)
        self.assertEqual(len(self.runs()), 1)
        # What gcc itself writes for these options.
        subprocess.run(["gcc", "-c", "k.S", "-Iinc", "-o", "gcc.o", "-MD", "-MQ", "$second", "-MP", "-MF",
                        "gcc.d"], cwd=self.src, check=True)
        made = subprocess.run(["make", "-pn", "-f", "second.d"], cwd=self.src, capture_output=True, text=True)
        self.assertEqual((self.src / "second.d").read_text().split(),
                         (self.src / "gcc.d").read_text().replace("\\\n", "").split())
        # -MMD's file leaves the system headers out: it is another entry.
        _, line = self.compile("-c", "k.S", "-Iinc", "-o", "k.o", "-MMD", "-MF", "third.d")
        self.assertTrue(line.endswith("miss: no entry for the key"), line)
        self.assertNotIn("stdc-predef.h", (self.src / "third.d").read_text())
        self.assertIn("$second: k.S", made.stdout)

    def test_response_files_are_read_and_passed_on_as_written(self):
        (self.src / "flags.rsp").write_text('-c k.S -I "inc" -DTILE=16 -o k.o\n')
        first, _ = self.compile("@flags.rsp")
        self.assertEqual(first.returncode, 0, first.stderr)
        # The compiler reads it itself (after it, what the cache asks of it).
        self.assertEqual(self.runs()[0].split()[0], "@flags.rsp")
        self.assertNotIn("-DTILE", self.runs()[0])
        _, line = self.compile("@flags.rsp")
        self.assertTrue(line.endswith(": hit"), line)
        (self.src / "flags.rsp").write_text('-c k.S -I "inc" -DTILE=99 -o k.o\n')
        _, line = self.compile("@flags.rsp")
        self.assertTrue(line.endswith("miss: argument '-DTILE=16' is now '-DTILE=99'"), line)
        self.assertEqual(len(self.runs()), 2)

    def test_identical_outputs_are_left_untouched_and_a_missing_one_is_noted(self):
        args = ("-c", "k.S", "-Iinc", "-o", "k.o")
        self.compile(*args)
        before = (self.src / "k.o").stat()
        _, line = self.compile(*args)
        self.assertTrue(line.endswith(": hit"), line)
        after = (self.src / "k.o").stat()
        self.assertEqual((after.st_ino, after.st_mtime_ns), (before.st_ino, before.st_mtime_ns))
        (self.src / "k.o").write_bytes(b"stale")
        self.compile(*args)
        self.assertEqual((self.src / "k.o").read_bytes()[:4], b"\x7fELF")

        entries = self.stats()["entries"]
        result, line = self.compile("-c", "k.S", "-Iinc", "-gsplit-dwarf", "-o", "s.o", env={"SKIP_DWO": "1"})
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("dovra-elf: compile: note: not stored: the compiler did not make 's.dwo'", result.stderr)
        self.assertTrue(line.endswith("uncacheable: the compiler did not make 's.dwo'"), line)
        self.assertEqual((self.stats()["uncacheable"], self.stats()["entries"]), (1, entries))

    def test_the_private_directory_is_removed_and_its_absence_costs_only_the_cache(self):
        # Made in TMPDIR for the observer's records, removed after each
        # compile, with anything else a compiler left in it; a file there that
        # is no process's records makes the compile uncacheable.
        tmp = self.work / "tmp"
        tmp.mkdir()
        leaving = self.bin / "leaving-gcc"
        leaving.write_text('#!/bin/sh\ntouch "$DOVRA_ELF_OBSERVE_DIR/left"\nexec gcc "$@"\n')
        leaving.chmod(0o755)
        for compiler, stored in (("cc", True), ("leaving-gcc", False)):
            with self.subTest(compiler=compiler):
                self.clock.settle(self.work)  # a file as new as the compile's start is never stored
                result = subprocess.run([DOVRA_ELF, "compile", compiler, "-c", "k.S", "-Iinc", "-o", f"{compiler}.o"],
                                        cwd=self.src, env=dict(self.env, TMPDIR=str(tmp)), capture_output=True,
                                        text=True)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(list(tmp.iterdir()), [])
                self.assertEqual("not cacheable" not in result.stderr, stored, result.stderr)
        self.assertEqual(self.stats()["entries"], 2)  # an entry and its manifest

        # TMPDIR names no directory: the compile runs as given and nothing is stored.
        missing = self.work / "no-such-dir"
        result, line = self.compile("-c", "k.S", "-Iinc", "-DFRESH", "-o", "k.o", env={"TMPDIR": str(missing)})
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual((self.src / "k.o").read_bytes()[:4], b"\x7fELF")
        reason = f"no directory for the observer's records could be made in '{missing}' (TMPDIR)"
        self.assertIn(f"note: not cacheable: {reason}", result.stderr)
        self.assertTrue(line.endswith(f"uncacheable: {reason}"), line)
        self.assertEqual((self.stats()["uncacheable"], self.stats()["entries"]), (2, 2))
        # A compile without a key is counted once, as without a key.
        _, line = self.compile("-c", "k.S", "-Iinc", "-DFRESH", "-o", "k.o", options=["--extra-file", "absent"],
                               env={"TMPDIR": str(missing)})
        self.assertIn("uncacheable: no key: ", line)
        self.assertEqual(self.stats()["uncacheable"], 3)

    def test_a_miss_after_an_include_edit_names_the_include(self):
        args = ("-c", "k.S", "-Iinc", "-o", "k.o")
        self.compile(*args)
        (self.src / "inc" / "abi.inc").write_text("#define TILE 99\n")
        _, line = self.compile(*args)
        self.assertTrue(line.endswith("miss: 'inc/abi.inc' changed"), line)
        _, line = self.compile(*args)
        self.assertTrue(line.endswith(": hit"), line)
        (self.src / "k.S").write_text((self.src / "k.S").read_text() + "  nop\n")
        _, line = self.compile(*args)
        self.assertTrue(line.endswith("miss: source 'k.S' changed"), line)  # the source is in the direct key

    def test_the_memos_of_a_store_are_never_written_through_a_link(self):
        # In a shared store, another user may put a link where the records' or the compilers' directory is.
        (self.src / "h.S").write_text(".text\nh:\n  ret\n")
        (self.work / "store").mkdir(exist_ok=True)
        for memo in ("inputs", "compilers"):
            elsewhere = self.work / ("elsewhere-" + memo)
            elsewhere.mkdir()
            (self.work / "store" / memo).symlink_to(elsewhere)
        for flag in ("-O1", "-O2"):
            result, _ = self.compile("-c", "h.S", flag, "-o", "h.o")
            self.assertEqual(result.returncode, 0, result.stderr)
        for memo in ("inputs", "compilers"):
            self.assertEqual(list((self.work / ("elsewhere-" + memo)).iterdir()), [], memo)

    def test_a_miss_names_what_changed_since_the_last_store(self):
        # h.S reads beside.inc beside it (in the direct key) and abi.inc through -Iinc (in the manifest).
        (self.src / "h.S").write_text('#include "beside.inc"\n#include "abi.inc"\n.text\nh:\n  mov $TILE, %eax\n')
        (self.src / "beside.inc").write_text("# first\n")
        args = ["-c", "h.S", "-Iinc", "-O1", "-DONE", "-o", "h.o"]
        env = {}
        edits = iter(range(100))

        def new_compiler():
            (self.bin / "cc").write_text(COUNTING_GCC + "# a new release\n")

        def new_header():
            (self.src / "beside.inc").write_text(f"# edit {next(edits)}\n")

        def evict_every_entry():  # the fan-out directories; what else the store keeps stays
            for held in (self.work / "store").iterdir():
                if re.fullmatch("[0-9a-f]{2}", held.name):
                    shutil.rmtree(held)

        def new_source():
            (self.src / "h.S").write_text((self.src / "h.S").read_text() + "  nop\n")

        cases = [  # what changes, the change, what the miss says after the source's name
            ("an argument", lambda: args.__setitem__(3, "-O2"), "miss: argument '-O1' is now '-O2'"),
            ("an argument added", lambda: args.insert(5, "-DTWO"), "miss: argument '-DTWO' added"),
            ("an argument removed", lambda: args.remove("-DONE"), "miss: argument '-DONE' removed"),
            ("the compiler", new_compiler, f"miss: compiler '{self.bin}/cc' changed"),
            ("a variable", lambda: env.update(TZ="UTC"), "miss: variable 'TZ' changed"),
            ("the source", new_source, "miss: source 'h.S' changed"),
            ("a header beside the source", new_header, "miss: header 'beside.inc' changed"),
            ("two inputs", lambda: (new_header(), args.__setitem__(3, "-O3")),
             "miss: header 'beside.inc' changed, argument '-O2' is now '-O3'"),
            ("nothing (the entry was evicted)", evict_every_entry, "miss: no entry for the key"),
        ]
        result, line = self.compile(*args)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertTrue(line.endswith("miss: no entry for the key"), line)
        for what, change, expected in cases:
            with self.subTest(what):
                change()
                result, line = self.compile(*args, env=env)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(line, f"dovra-elf: compile: 'h.S': {expected}")
                _, line = self.compile(*args, env=env)
                self.assertTrue(line.endswith(": hit"), line)  # stored: the next change is against it

    def test_a_miss_says_when_the_compiler_changed_or_the_remote_failed(self):
        args = ("-c", "k.S", "-Iinc", "-o", "k.o")
        self.compile(*args)
        (self.bin / "cc").write_text(COUNTING_GCC + "# a new release\n")
        _, line = self.compile(*args)
        self.assertTrue(line.endswith(f"miss: compiler '{self.bin}/cc' changed"), line)
        # Without the record of the last store (one made before records were kept), an entry
        # by one of the compiler's earlier versions still says that the compiler changed.
        shutil.rmtree(self.work / "store" / "inputs")
        (self.bin / "cc").write_text(COUNTING_GCC + "# another release\n")
        _, line = self.compile(*args)
        self.assertTrue(line.endswith("miss: the compiler changed"), line)
        _, line = self.compile("-c", "k.S", "-Iinc", "-o", "k.o", "-DNEW",
                               env={"DOVRA_ELF_REMOTE": f"redis+unix://{self.work}/no-server.sock"})
        self.assertIn("miss: remote error: ", line)
        self.assertIn("no-server.sock", line)

    def test_the_log_gets_the_same_line_and_is_never_followed_through_a_link(self):
        log = self.work / "log"
        first, line = self.compile("-c", "k.S", "-Iinc", env={"DOVRA_ELF_CACHE_LOG": str(log)})
        second, hit = self.compile("-c", "k.S", "-Iinc", env={"DOVRA_ELF_CACHE_LOG": str(log)})
        # Each line after the time (UTC, ISO 8601) and the id of the process that wrote it.
        stamped = [re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z (\d+) (.*)", entry)
                   for entry in log.read_text().splitlines()]
        self.assertTrue(all(stamped), log.read_text())
        self.assertEqual([m[2] for m in stamped], [line, hit])
        self.assertNotEqual(stamped[0][1], stamped[1][1])
        target = self.work / "target"
        target.write_text("")
        (self.work / "link").symlink_to(target)
        os.mkfifo(self.work / "fifo")
        for name in ("link", "fifo"):
            with self.subTest(log=name):
                result, _ = self.compile("-c", "k.S", "-Iinc", env={"DOVRA_ELF_CACHE_LOG": str(self.work / name)})
                self.assertEqual(result.returncode, 0)
                self.assertIn("warning: cannot append to the log", result.stderr)
        self.assertEqual(target.read_text(), "")

    def test_a_base_dir_lets_checkouts_at_different_paths_share_entries(self):
        for user in ("ann", "bob"):
            tree = self.work / user / "project"
            shutil.copytree(self.src, tree)
            (tree / "build").mkdir()
        def build(user, options=(), env=None):
            tree = self.work / user / "project"
            return self.compile("-c", str(tree / "k.S"), f"-I{tree}/inc", "-o", "k.o", "-MD", "-g",
                                f"-fdebug-prefix-map={tree}=.", options=options, cwd=tree / "build", env=env)
        self.assertTrue(build("ann")[1].endswith("miss: no entry for the key"))
        self.assertTrue(build("bob")[1].endswith("miss: no entry for the key"))  # the paths differ
        base = {"DOVRA_ELF_BASE_DIR": str(self.work)}
        # Keyed relative to the base directory, ann's arguments are not those of her last store.
        self.assertIn(f"miss: argument '{self.work}/ann/project/k.S' is now '../k.S', "
                      f"argument '-I{self.work}/ann/project/inc' is now '-I../inc'", build("ann", env=base)[1])
        _, line = build("bob", options=["--base-dir", str(self.work)])
        self.assertTrue(line.endswith(": hit"), line)
        subprocess.run([DOVRA_ELF, "cache", "config", "base_dir", str(self.work)], env=self.env, check=True)
        (self.work / "bob" / "project" / "build" / "k.o").unlink()
        _, line = build("bob")  # the config file's base_dir
        self.assertTrue(line.endswith(": hit"), line)
        depfile = (self.work / "bob" / "project" / "build" / "k.d").read_text()
        self.assertIn(f"{self.work}/bob/project/k.S", depfile)
        self.assertIn(f"{self.work}/bob/project/inc/abi.inc", depfile)
        self.assertNotIn("ann", depfile)
        # With the prefix map, no checkout's path is in the object either.
        self.assertNotIn(str(self.work).encode(), (self.work / "bob" / "project" / "build" / "k.o").read_bytes())
        self.assertEqual(len(self.runs()), 3)

    def test_a_base_dir_reaches_paths_inside_assembler_and_preprocessor_options(self):
        # a.S asks the assembler for its include (.include), k.S the preprocessor (#include).
        (self.src / "a.S").write_text('.include "gas.inc"\n.text\n.globl a\na:\n  mov $TILE, %eax\n  ret\n')
        (self.src / "inc" / "gas.inc").write_text(".set TILE, 16\n")
        for user in ("ann", "bob"):
            shutil.copytree(self.src, self.work / user)
            (self.work / user / "build").mkdir()
        base = {"DOVRA_ELF_BASE_DIR": str(self.work)}
        forms = [("-Wa,", "a.S", lambda inc: [f"-Wa,--noexecstack,-I{inc}"]),
                 ("-Xassembler", "a.S", lambda inc: ["-Xassembler", f"-I{inc}"]),
                 ("-Wp,", "k.S", lambda inc: [f"-Wp,-I,{inc}"]),
                 ("-Xpreprocessor", "k.S", lambda inc: ["-Xpreprocessor", "-I", "-Xpreprocessor", str(inc)]),
                 ("-I", "k.S", lambda inc: ["-I", str(inc)])]
        for form, source, flags in forms:
            with self.subTest(form):
                lines = []
                for user in ("ann", "bob"):
                    tree = self.work / user
                    result, line = self.compile("-c", str(tree / source), *flags(tree / "inc"), "-o", "k.o",
                                                cwd=tree / "build", env=base)
                    self.assertEqual(result.returncode, 0, result.stderr)
                    lines.append(line)
                # ann's first compile, or one whose arguments differ from her last store's.
                self.assertRegex(lines[0], ": miss: (no entry for the key|argument )")
                self.assertTrue(lines[1].endswith(": hit"), lines)

    def test_a_base_dir_is_a_directory_not_a_string_prefix(self):
        # /w/p is the base directory: /w/p2, whose name merely starts the same, is not under it.
        for name in ("p", "p2"):
            shutil.copytree(self.src, self.work / name)
            (self.work / name / "build").mkdir()
        base = {"DOVRA_ELF_BASE_DIR": str(self.work / "p")}
        def build(name):
            tree = self.work / name
            return self.compile("-c", str(tree / "k.S"), f"-I{tree}/inc", "-o", "k.o", cwd=tree / "build", env=base)
        self.assertTrue(build("p")[1].endswith("miss: no entry for the key"))
        _, line = build("p2")
        self.assertTrue(line.endswith("miss: no entry for the key"), line)
        self.assertEqual(len(self.runs()), 2)


class BuildSystems(unittest.TestCase):
    """The launcher in CMake and Make: a second build of the same tree only hits."""

    def setUp(self):
        self.work = pathlib.Path(tempfile.mkdtemp(prefix="dovra-elf-launcher-builds-"))
        self.addCleanup(shutil.rmtree, self.work, ignore_errors=True)
        self.tree = self.work / "tree"
        (self.tree / "inc").mkdir(parents=True)
        (self.tree / "inc" / "abi.inc").write_text("#define TILE 16\n")
        (self.tree / "gemm.S").write_text('#include "abi.inc"\n.text\n.globl gemm\ngemm:\n  mov $TILE, %eax\n'
                                          '  ret\n')
        (self.tree / "host.c").write_text('#include "abi.h"\nint host(void) { return TILE; }\n')
        (self.tree / "inc" / "abi.h").write_text('#include "abi.inc"\n')
        self.env = {k: v for k, v in os.environ.items() if not k.startswith("DOVRA_ELF_")}
        self.env["DOVRA_ELF_CACHE_DIR"] = str(self.work / "store")
        self.env["DOVRA_ELF_CACHE_LOG"] = str(self.work / "log")

    def stats(self):
        return json.loads(subprocess.run([DOVRA_ELF, "cache", "stats", "--format", "json"], env=self.env,
                                         capture_output=True, text=True, check=True).stdout)

    def log(self):
        log = self.work / "log"
        return log.read_text().splitlines() if log.exists() else []

    def test_cmake_with_ninja_two_build_directories_of_one_tree(self):
        (self.tree / "CMakeLists.txt").write_text("""cmake_minimum_required(VERSION 3.25)
project(kernels LANGUAGES C ASM)
add_library(host STATIC host.c)
add_library(kernels STATIC gemm.S)
include_directories(${CMAKE_CURRENT_SOURCE_DIR}/inc)
# A CMake that launches no assembler leaves this property unset.
get_target_property(launched kernels ASM_COMPILER_LAUNCHER)
if(NOT launched AND CMAKE_ASM_COMPILER_LAUNCHER)
  list(JOIN CMAKE_ASM_COMPILER_LAUNCHER " " launcher)
  set_property(TARGET kernels PROPERTY RULE_LAUNCH_COMPILE "${launcher}")
endif()
""")
        launcher = f"-DCMAKE_C_COMPILER_LAUNCHER={DOVRA_ELF};compile"
        asm = f"-DCMAKE_ASM_COMPILER_LAUNCHER={DOVRA_ELF};compile"
        for build in ("one", "two"):
            subprocess.run(["cmake", "-S", self.tree, "-B", self.work / build, "-G", "Ninja", launcher, asm,
                            "-DCMAKE_C_COMPILER=gcc", "-DCMAKE_ASM_COMPILER=gcc"], env=self.env, check=True,
                           capture_output=True)
        first = len(self.log())
        for build in ("one", "two"):
            subprocess.run(["cmake", "--build", self.work / build], env=self.env, check=True, capture_output=True)
        built = self.log()[first:]
        self.assertEqual(len(built), 4, built)
        self.assertTrue(all("miss" in line for line in built[:2]), built)
        self.assertTrue(all(line.endswith(": hit") for line in built[2:]), built)
        # The restored dependency files work: an include edit rebuilds both objects.
        (self.tree / "inc" / "abi.inc").write_text("#define TILE 99\n")
        again = subprocess.run(["ninja", "-C", self.work / "two", "-n", "-d", "explain"], env=self.env,
                               capture_output=True, text=True)
        self.assertIn("gemm.S.o", again.stdout)
        self.assertIn("host.c.o", again.stdout)

    def test_make_with_cc_set_to_the_launcher(self):
        makefile = f"""CC = {DOVRA_ELF} compile gcc
CFLAGS = -Iinc
objects = gemm.o host.o
all: $(objects)
%.o: %.S
\t$(CC) $(CFLAGS) -c $< -o $@
"""
        (self.tree / "Makefile").write_text(makefile)
        shutil.copytree(self.tree, self.work / "copy")
        for tree in (self.tree, self.work / "copy"):
            subprocess.run(["make", "-C", tree], env=self.env, check=True, capture_output=True)
        lines = self.log()
        self.assertEqual(len(lines), 4, lines)
        self.assertEqual([line.endswith(": hit") for line in lines], [False, False, True, True])
        self.assertEqual((self.work / "copy" / "gemm.o").read_bytes(), (self.tree / "gemm.o").read_bytes())


if __name__ == "__main__":
    unittest.main()
