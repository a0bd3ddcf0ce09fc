#!/usr/bin/env python3
"""The installed CMake kit: a consumer project fingerprints a kernel with
dovra_elf_add_fingerprint(), built with Ninja and with Unix Makefiles. The
fingerprint is made again exactly when it may have changed. Another compiles a
kernel through the cache with dovra_elf_add_kernel(), and a third links such
kernels into an image with dovra_elf_add_image().

usage: cmake_kit_test.py BUILD_DIR KIT_PROJECT_DIR KERNEL_PROJECT_DIR IMAGE_PROJECT_DIR
"""
import json
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from file_clock import FileClock  # noqa: E402
from installed import InstalledTestCase  # noqa: E402
from run_counter import COUNT_LINE, RunCounter  # noqa: E402

BUILD_DIR, KIT, KERNEL_KIT, IMAGE_KIT = (os.path.abspath(a) for a in sys.argv[1:5])
del sys.argv[1:5]
# A compiler that counts its runs (see run_counter).
COUNTING_COMPILER = f'#!/bin/sh\n{COUNT_LINE}\nexec gcc "$@"\n'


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
        nested = build / "fingerprints" / "kernels" / "gemm.fp"
        command = [str(self.prefix / "bin" / "dovra-elf"), "fingerprint", str(source / "kernels" / "gemm.S")]
        plain = subprocess.run(command, check=True, capture_output=True, text=True).stdout
        self.assertEqual(nested.read_text(), plain, "the output's directories are made")
        shutil.rmtree(build / "fingerprints")
        self.assertFalse(rebuild(), "gemm.fp itself is up to date")
        self.assertEqual(nested.read_text(), plain, "and made again when removed")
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

    def test_a_path_holding_a_dollar_or_a_hash_is_refused_at_configure_time(self):
        kernel = "COMMAND cc -c <SOURCE> -o <OUTPUT>"
        cases = [("dovra_elf_add_fingerprint", "SOURCE", "kernels$1/gemm.S"),
                 ("dovra_elf_add_fingerprint", "SOURCE", "kernels/#gemm.S"),
                 ("dovra_elf_add_fingerprint", "OUTPUT", "gemm$.fp"),
                 ("dovra_elf_add_fingerprint", "OUTPUT", "out#/gemm.fp"),
                 ("dovra_elf_add_fingerprint", "INCLUDE_DIRS", "include$dir"),
                 ("dovra_elf_add_kernel", "SOURCE", "kernels$1/gemm.S"),
                 ("dovra_elf_add_kernel", "OUTPUT", "out#/gemm.o"),
                 ("dovra_elf_add_kernel", "INCLUDE_DIRS", "include#dir"),
                 ("dovra_elf_add_kernel", "EXTRA_FILES", "flags$.txt")]
        for function, argument, path in cases:
            with self.subTest(function=function, argument=argument, path=path):
                project = self.work / "refused"
                shutil.rmtree(project, ignore_errors=True)
                project.mkdir()
                call = {"SOURCE": f'OUTPUT k.o SOURCE "{path}"', "OUTPUT": f'OUTPUT "{path}" SOURCE k.S',
                        "INCLUDE_DIRS": f'OUTPUT k.o SOURCE k.S INCLUDE_DIRS "{path}"',
                        "EXTRA_FILES": f'OUTPUT k.o SOURCE k.S EXTRA_FILES "{path}"'}[argument]
                if function == "dovra_elf_add_kernel":
                    call += " " + kernel
                # '$' is escaped so that CMake's own parser passes it on.
                call = call.replace("$", "\\$")
                (project / "CMakeLists.txt").write_text(
                    "cmake_minimum_required(VERSION 3.25)\nproject(refused LANGUAGES NONE)\n"
                    f"find_package(dovra_elf CONFIG REQUIRED)\n{function}({call})\n")
                configured = subprocess.run(["cmake", "-S", str(project), "-B", str(project / "build"), "-G",
                                             "Ninja", f"-DCMAKE_PREFIX_PATH={self.prefix}"],
                                            capture_output=True, text=True)
                self.assertNotEqual(configured.returncode, 0)
                message = " ".join(configured.stderr.split())
                self.assertIn(f"{function}: {argument} '", message)
                self.assertIn(f"/{path}' holds", message)
                self.assertIn("holds '$' or '#', which CMake cannot carry through a dependency file", message)
                self.assertFalse((project / "build" / "build.ninja").exists())

    def test_the_helpers_write_normal_paths(self):
        # "a/../b" and "./b" name b: written so, a build tool sees one file where the dependency file names it
        # once more, and the build line shows the path a person would write.
        project = self.work / "normal"
        (project / "kernels").mkdir(parents=True)
        (project / "include").mkdir()
        (project / "kernels" / "gemm.S").write_text('#include "tile.inc"\n')
        (project / "include" / "tile.inc").write_text("tile\n")
        (project / "CMakeLists.txt").write_text(
            "cmake_minimum_required(VERSION 3.25)\nproject(normal LANGUAGES NONE)\n"
            "find_package(dovra_elf CONFIG REQUIRED)\n"
            "dovra_elf_add_fingerprint(OUTPUT out/../gemm.fp SOURCE kernels/../kernels/./gemm.S "
            "INCLUDE_DIRS include/../include)\n"
            "dovra_elf_add_kernel(OUTPUT ./k/../gemm.o SOURCE ./kernels/gemm.S INCLUDE_DIRS ./include "
            "CACHE_DIR store/../store COMMAND cc -c <SOURCE> -o <OUTPUT>)\n"
            "dovra_elf_add_image(image OUTPUT img/../k.img OBJECTS ./gemm.o MAP ./m/../k.map)\n"
            "add_custom_target(fingerprint ALL DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/gemm.fp)\n")
        build = project / "build"
        subprocess.run(["cmake", "-S", str(project), "-B", str(build), "-G", "Ninja",
                        f"-DCMAKE_PREFIX_PATH={self.prefix}"], check=True, stdout=subprocess.DEVNULL)
        rules = (build / "build.ninja").read_text()
        ours = [line for line in rules.splitlines() if re.search(r"gemm|k\.img|k\.map|include|store", line)]
        self.assertTrue(ours)
        for line in ours:
            self.assertNotRegex(line, r"/\.\.?/")
        for path in (project / "kernels" / "gemm.S", build / "gemm.fp", build / "gemm.o", build / "k.img",
                     build / "k.map", project / "include", build / "store"):
            self.assertIn(str(path), rules)

    def test_ninja(self):
        self.check_generator("Ninja")

    def test_unix_makefiles(self):
        self.check_generator("Unix Makefiles")


    def check_kernel(self, generator):
        source = self.work / ("kernel-" + generator.replace(" ", "-"))
        shutil.copytree(KERNEL_KIT, source)
        (source / "kernels").mkdir()
        (source / "include").mkdir()
        (source / "kernels" / "gemm.S").write_text('#include "tile.inc"\n.text\ngemm:\n  ret\n')
        (source / "include" / "tile.inc").write_text("  nop\n")
        bin_dir = source / "bin"
        bin_dir.mkdir()
        (bin_dir / "cc").write_text(COUNTING_COMPILER)
        (bin_dir / "cc").chmod(0o755)
        env = dict(os.environ, PATH=f"{bin_dir}:{self.prefix / 'bin'}:{os.environ['PATH']}",
                   DOVRA_ELF_CACHE_DIR=str(source / "store"))
        env.pop("DOVRA_ELF_REMOTE", None)
        clock = FileClock(self.work)

        counter = RunCounter(bin_dir / "runs")
        self.addCleanup(counter.close)
        runs = counter.count

        def build(build_dir):
            if not build_dir.exists():
                subprocess.run(["cmake", "-S", str(source), "-B", str(build_dir), "-G", generator,
                                f"-DCMAKE_PREFIX_PATH={self.prefix}"], check=True, stdout=subprocess.DEVNULL, env=env)
            subprocess.run(["cmake", "--build", str(build_dir)], check=True, capture_output=True, env=env)
            return (build_dir / "gemm.o").read_bytes()

        first = build(source / "build")
        self.assertEqual(runs(), 1)
        subprocess.run(["gcc", "-c", str(source / "kernels" / "gemm.S"), "-I", str(source / "include"), "-o",
                        str(self.work / "bare.o")], check=True)
        self.assertEqual(first, (self.work / "bare.o").read_bytes())
        build(source / "build")
        self.assertEqual(runs(), 1, "nothing changed")
        self.assertEqual(build(source / "fresh-build"), first)
        self.assertEqual(runs(), 1, "a fresh build tree is served from the cache")
        clock.create(source / "include" / "tile.inc", "  nop\n  nop\n")
        self.assertNotEqual(build(source / "build"), first)
        self.assertEqual(runs(), 2, "an include changed")

    def test_kernel_options_reach_the_cache(self):
        source = self.work / "kernel-options"
        source.mkdir()
        (source / "kernels").mkdir()
        (source / "include").mkdir()
        (source / "kernels" / "gemm.S").write_text('#include "tile.inc"\n.text\ngemm:\n  ret\n')
        (source / "include" / "tile.inc").write_text("  nop\n")
        (source / "flags.txt").write_text("a\n")
        (source / "CMakeLists.txt").write_text(
            "cmake_minimum_required(VERSION 3.25)\nproject(kernel_options LANGUAGES NONE)\n"
            "find_package(dovra_elf CONFIG REQUIRED)\n"
            "dovra_elf_add_kernel(OUTPUT gemm.o SOURCE kernels/gemm.S INCLUDE_DIRS include\n"
            "  CACHE_DIR ${STORE} REMOTE ${REMOTE} MAX_SIZE ${MAX} ENV KERNEL_MODE EXTRA_FILES flags.txt\n"
            "  KEY_EXTRA ${EXTRA} COMMAND cc -c <SOURCE> -I ${CMAKE_CURRENT_SOURCE_DIR}/include -o <OUTPUT>)\n"
            "add_custom_target(kernels ALL DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/gemm.o)\n")
        bin_dir = source / "bin"
        bin_dir.mkdir()
        (bin_dir / "cc").write_text(COUNTING_COMPILER)
        (bin_dir / "cc").chmod(0o755)
        redis_dir = pathlib.Path(tempfile.mkdtemp(prefix="redis-", dir="/tmp"))  # a short socket path
        socket = redis_dir / "redis.sock"
        server = subprocess.Popen(["redis-server", "--port", "0", "--unixsocket", str(socket), "--save", "",
                                   "--appendonly", "no", "--dir", str(redis_dir)], stdout=subprocess.DEVNULL)
        self.addCleanup(shutil.rmtree, redis_dir, ignore_errors=True)
        self.addCleanup(server.wait)
        self.addCleanup(server.terminate)
        for _ in range(3000):
            if socket.exists():
                break
            time.sleep(0.01)
        env = dict(os.environ, PATH=f"{bin_dir}:{self.prefix / 'bin'}:{os.environ['PATH']}",
                   DOVRA_ELF_CACHE_DIR=str(source / "unused-store"), KERNEL_MODE="fast")
        env.pop("DOVRA_ELF_REMOTE", None)
        clock = FileClock(self.work)

        counter = RunCounter(bin_dir / "runs")
        self.addCleanup(counter.close)
        runs = counter.count

        def build(build_dir, store="store", max_size="10M", extra="v1", **changed):
            if not build_dir.exists():
                subprocess.run(["cmake", "-S", str(source), "-B", str(build_dir), "-G", "Ninja",
                                f"-DCMAKE_PREFIX_PATH={self.prefix}", f"-DSTORE={source / store}",
                                f"-DREMOTE=redis+unix://{socket}", f"-DMAX={max_size}", f"-DEXTRA={extra}"],
                               check=True, stdout=subprocess.DEVNULL, env=env)
            built = subprocess.run(["cmake", "--build", str(build_dir)], capture_output=True, text=True,
                                   env=dict(env, **changed))
            self.assertEqual(built.returncode, 0, built.stdout + built.stderr)
            self.assertNotIn("warning", built.stdout + built.stderr)

        def entries(store="store"):
            return len(list((source / store).glob("??/*")))

        def remote_keys():
            return int(subprocess.run(["redis-cli", "-s", str(socket), "DBSIZE"], capture_output=True,
                                      text=True, check=True).stdout)

        build(source / "build")
        self.assertEqual((runs(), entries(), remote_keys()), (1, 2, 2), "CACHE_DIR and REMOTE hold the entry and its manifest")
        self.assertFalse((source / "unused-store").exists())
        build(source / "build")
        self.assertEqual(runs(), 1, "nothing changed")
        clock.create(source / "flags.txt", "b\n")
        build(source / "build")
        self.assertEqual(runs(), 2, "an EXTRA_FILES file changed: the command runs again, a miss")
        build(source / "mode", KERNEL_MODE="safe")
        self.assertEqual(runs(), 3, "an ENV variable's value is keyed")
        build(source / "extra", extra="v2")
        self.assertEqual(runs(), 4, "KEY_EXTRA is keyed")
        build(source / "again", extra="v2")
        self.assertEqual(runs(), 4, "a fresh build tree with the same key is served from the cache")
        redis_before = remote_keys()
        build(source / "small", store="small-store", max_size="100", extra="v3")
        self.assertEqual((runs(), entries("small-store")), (5, 0), "an object past MAX_SIZE is not stored")
        self.assertEqual(remote_keys(), redis_before, "nor on the remote")

    def test_the_compile_launcher_for_targets_and_for_a_directory(self):
        source = self.work / "launcher"
        (source / "sub").mkdir(parents=True)
        for name in ("a.c", "b.c", "c.c", "d.cpp"):
            (source / ("sub" if name == "c.c" else ".") / name).write_text("int f(void) { return 1; }\n")
        (source / "CMakeLists.txt").write_text(
            "cmake_minimum_required(VERSION 3.25)\nproject(launched LANGUAGES C CXX)\n"
            "find_package(dovra_elf CONFIG REQUIRED)\n"
            "add_library(before STATIC b.c)\n"
            "add_library(plain STATIC d.cpp)\n"
            "dovra_elf_use_compile_launcher(TARGETS before LANGUAGES C OPTIONS --cache-dir=/store/a)\n"
            "dovra_elf_use_compile_launcher(OPTIONS --cache-dir=/store/b)\n"
            "add_library(after STATIC a.c d.cpp)\n"
            "add_subdirectory(sub)\n")
        (source / "sub" / "CMakeLists.txt").write_text("add_library(nested STATIC c.c)\n")
        build = source / "build"
        subprocess.run(["cmake", "-S", str(source), "-B", str(build), "-G", "Ninja",
                        f"-DCMAKE_PREFIX_PATH={self.prefix}"], check=True, stdout=subprocess.DEVNULL)
        commands = subprocess.run(["ninja", "-C", str(build), "-t", "commands"], check=True, capture_output=True,
                                  text=True).stdout.splitlines()
        dovra_elf = str(self.prefix / "bin" / "dovra-elf")

        def launcher_of(source_name):
            [line] = [c for c in commands if c.endswith(source_name) and " -c " in c]
            words = line.split()
            return words[:3] if words[0] == dovra_elf else None

        self.assertEqual(launcher_of("/b.c"), [dovra_elf, "compile", "--cache-dir=/store/a"])
        launched = {name: launcher_of(name) for name in ("/a.c", "/sub/c.c")}
        self.assertEqual(launched, {name: [dovra_elf, "compile", "--cache-dir=/store/b"] for name in launched})
        cxx = [c for c in commands if c.endswith("/d.cpp") and " -c " in c]
        self.assertEqual(sorted(c.split()[0] == dovra_elf for c in cxx), [False, True],
                         "a target made before the directory form is left alone")

    def test_the_compile_launcher_for_assembly(self):
        source = self.work / "asm-launcher"
        source.mkdir()
        (source / "k.S").write_text(".globl k\nk:\n  ret\n")
        (source / "h.c").write_text("int h(void) { return 1; }\n")
        cases = [("TARGETS kernels LANGUAGES C ASM OPTIONS --cache-dir=/store/a", None),
                 ("LANGUAGES ASM C OPTIONS --cache-dir=/store/b", None),
                 ("TARGETS kernels LANGUAGES ASM", "C is enabled and not in LANGUAGES")]
        for i, (call, refused) in enumerate(cases):
            with self.subTest(call):
                (source / "CMakeLists.txt").write_text(
                    "cmake_minimum_required(VERSION 3.25)\nproject(launched LANGUAGES C ASM)\n"
                    "find_package(dovra_elf CONFIG REQUIRED)\n"
                    "add_library(kernels STATIC k.S h.c)\n"
                    f"dovra_elf_use_compile_launcher({call})\n")
                build = source / f"build{i}"
                configured = subprocess.run(["cmake", "-S", str(source), "-B", str(build), "-G", "Ninja",
                                             f"-DCMAKE_PREFIX_PATH={self.prefix}"], capture_output=True, text=True)
                if refused:
                    self.assertNotEqual(configured.returncode, 0)
                    self.assertIn(refused, " ".join(configured.stderr.split()))
                    continue
                self.assertEqual(configured.returncode, 0, configured.stderr)
                commands = subprocess.run(["ninja", "-C", str(build), "-t", "commands"], check=True,
                                          capture_output=True, text=True).stdout.splitlines()
                store = call.split("--cache-dir=")[1]
                for name in ("/k.S", "/h.c"):
                    [line] = [c for c in commands if c.endswith(name) and " -c " in c]
                    self.assertEqual(line.split()[:3], [str(self.prefix / "bin" / "dovra-elf"), "compile",
                                                        f"--cache-dir={store}"], line)

    def test_kernel_ninja(self):
        self.check_kernel("Ninja")

    def test_kernel_unix_makefiles(self):
        self.check_kernel("Unix Makefiles")

    def test_image_ninja(self):
        source = self.work / "image"
        shutil.copytree(IMAGE_KIT, source)
        (source / "kernels").mkdir()
        (source / "kernels" / "boot.S").write_text(".globl boot\nboot:\n  ret\n")
        (source / "kernels" / "tile.S").write_text(".globl tile\ntile:\n  nop\n  ret\n")
        (source / "layout.json").write_text('{"sections": [{"name": ".text", "inputs": [".text"]}]}\n')
        env = dict(os.environ, PATH=f"{self.prefix / 'bin'}:{os.environ['PATH']}",
                   DOVRA_ELF_CACHE_DIR=str(source / "store"))
        env.pop("DOVRA_ELF_REMOTE", None)
        build = source / "build"
        subprocess.run(["cmake", "-S", str(source), "-B", str(build), "-G", "Ninja",
                        f"-DCMAKE_PREFIX_PATH={self.prefix}"], check=True, stdout=subprocess.DEVNULL, env=env)
        clock = FileClock(self.work)
        image, copy = build / "kernel.img", build / "copy.img"

        def rebuild():
            done = subprocess.run(["cmake", "--build", str(build)], check=True, capture_output=True, text=True,
                                  env=env)
            return done.stdout

        def stamp(path):
            return path.stat().st_ino, path.stat().st_mtime_ns

        self.assertIn("Linking the image kernel.img", rebuild())
        self.assertEqual(image.read_bytes(), bytes.fromhex("c3 90 c3"))
        self.assertEqual(copy.read_bytes(), image.read_bytes())
        self.assertIn("entry boot at 0x00001000", (build / "kernel.map").read_text())
        self.assertEqual(json.loads((build / "kernel.json").read_text())["base"], 0x1000)
        self.assertIn("<svg", (build / "kernel.html").read_text())
        before = stamp(image)
        self.assertIn("no work to do", rebuild(), "the second build does nothing")
        self.assertEqual(stamp(image), before)
        clock.create(source / "kernels" / "tile.S", ".globl tile\ntile:\n  nop\n  nop\n  ret\n")
        self.assertIn("Linking the image kernel.img", rebuild(), "an edited object relinks")
        self.assertEqual(image.read_bytes(), bytes.fromhex("c3 90 90 c3"))
        self.assertEqual(copy.read_bytes(), image.read_bytes())
        image_stamp, copy_stamp = stamp(image), stamp(copy)
        clock.touch(source / "layout.json")
        self.assertIn("Linking the image kernel.img", rebuild(), "a touched layout relinks")
        self.assertEqual((stamp(image), stamp(copy)), (image_stamp, copy_stamp),
                         "the same image is left alone, and what uses it is not made again")
        self.assertIn("no work to do", rebuild())


if __name__ == "__main__":
    unittest.main(verbosity=2)
